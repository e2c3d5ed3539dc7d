/*
 * Wraps a RecordingNrhiDevice and forwards the device calls to it, stepping in only when a buffer
 * is mapped. A test names the failing maps by number before it hands the device to the code under
 * test, then reads what happened through the inner device. One counter runs over the maps of all
 * buffers, so a number depends on the order in which the code under test maps them.
 */
#pragma once

// A recording device whose chosen buffer maps return null, for the paths
// that must treat a failed map as a failed creation.

#include <cstdint>
#include <set>

#include "qel/graphics/native_rhi.h"
#include "qel_test/recording_nrhi_device.h"

namespace sorvane::native_scene::test {

class MapFailingDevice final : public qel::graphics::nrhi::Device {
 public:
  // The `index`-th map (from 0) returns null.
  void FailMap(std::uint32_t index) { failing_.insert(index); }
  // For reading the records. A map made directly on the inner device is not counted here and
  // cannot fail through FailMap.
  qel::test::RecordingNrhiDevice& inner() { return inner_; }

  qel::graphics::nrhi::Backend GetBackend() const override { return inner_.GetBackend(); }
  qel::graphics::nrhi::Buffer* CreateBuffer(const qel::graphics::nrhi::BufferDesc& d) override {
    return inner_.CreateBuffer(d);
  }
  qel::graphics::nrhi::Texture* CreateTexture(const qel::graphics::nrhi::TextureDesc& d) override {
    return inner_.CreateTexture(d);
  }
  // The inner map runs even when null is returned, so the inner device still sees the call. With
  // FailMap(1), the first map looks up 0 and returns its pointer, the second looks up 1 and
  // returns null, and the third succeeds again.
  void* MapBuffer(qel::graphics::nrhi::Buffer* buffer) override {
    void* mapped = inner_.MapBuffer(buffer);
    return failing_.count(maps_++) ? nullptr : mapped;
  }
  void UnmapBuffer(qel::graphics::nrhi::Buffer* b) override { inner_.UnmapBuffer(b); }
  void InvalidateBufferRange(qel::graphics::nrhi::Buffer* b, std::uint64_t offset,
                             std::uint64_t size) override {
    inner_.InvalidateBufferRange(b, offset, size);
  }
  void DestroyShader(qel::graphics::nrhi::Shader* s) override { inner_.DestroyShader(s); }
  void DestroyPipeline(qel::graphics::nrhi::Pipeline* p) override { inner_.DestroyPipeline(p); }
  void DestroyTextureView(qel::graphics::nrhi::TextureView* v) override {
    inner_.DestroyTextureView(v);
  }
  void DestroyTexture(qel::graphics::nrhi::Texture* t) override { inner_.DestroyTexture(t); }
  void DestroyBuffer(qel::graphics::nrhi::Buffer* b) override { inner_.DestroyBuffer(b); }
  qel::graphics::nrhi::TextureView* CreateTextureView(
      qel::graphics::nrhi::Texture* t, const qel::graphics::nrhi::TextureViewDesc& d) override {
    return inner_.CreateTextureView(t, d);
  }
  qel::graphics::nrhi::BindingLayout* CreateBindingLayout(
      const qel::graphics::nrhi::BindingLayoutDesc& d) override {
    return inner_.CreateBindingLayout(d);
  }
  qel::graphics::nrhi::Shader* CreateShader(const qel::graphics::nrhi::ShaderDesc& d) override {
    return inner_.CreateShader(d);
  }
  qel::graphics::nrhi::Pipeline* CreateGraphicsPipeline(
      const qel::graphics::nrhi::GraphicsPipelineDesc& d) override {
    return inner_.CreateGraphicsPipeline(d);
  }
  std::uint32_t GetSupportedSampleCount(qel::graphics::nrhi::Format f,
                                        std::uint32_t requested) override {
    return inner_.GetSupportedSampleCount(f, requested);
  }
  std::uint64_t GetCurrentSubmission() override { return inner_.GetCurrentSubmission(); }
  std::uint64_t GetCompletedSubmission() override { return inner_.GetCompletedSubmission(); }

 private:
  qel::test::RecordingNrhiDevice inner_;
  // A set, so several failures can be chosen in any order and naming one twice changes nothing.
  std::set<std::uint32_t> failing_;
  // Goes up on failed maps too and is not reset, so each number in `failing_` fails at most one
  // map.
  std::uint32_t maps_ = 0;
};

}  // namespace sorvane::native_scene::test
