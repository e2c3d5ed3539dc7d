#pragma once

// Native frames on either backend for tests that compare pixels: the
// Vulkan native device on lavapipe over NativeRhiTestProcessor, or the
// Direct3D 12 native device on vkd3d (d3d12_adapter -2) over
// NativeTestCommandProcessor, with the validation layer in every instance.
// A frame opens on an output image of a given size, hands out the context
// the native renderer receives, and ends with submitting, waiting and
// reading textures back through CopyTextureToBuffer; the validation log
// must stay empty (a message is a test failure). Use it inside a
// VulkanTest, on one thread.
//
//   NativeFrameHarness harness(NativeFrameHarness::Backend::kVulkan);
//   const auto* context = harness.BeginFrame(8, 8);
//   ... draw with context->device and context->cmd into context->output ...
//   auto texels = harness.EndFrame({{context->output, ResourceState::kGuestOutput}});

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "qel/graphics/native_rhi.h"

namespace qel::test {

class NativeFrameHarness {
 public:
  enum class Backend { kVulkan, kD3D12 };

  // Makes the backend's device; device() stays null after a test failure.
  explicit NativeFrameHarness(Backend backend);
  // Waits for the GPU and destroys the device with what it still holds.
  ~NativeFrameHarness();
  NativeFrameHarness(const NativeFrameHarness&) = delete;
  NativeFrameHarness& operator=(const NativeFrameHarness&) = delete;

  Backend backend() const { return backend_; }
  graphics::nrhi::Device* device() const { return device_; }

  // Opens a frame on an output image of the size and format (RGB10A2_UNORM;
  // RGBA8_UNORM too on Direct3D 12), made anew when either changes. Null
  // after a test failure, or when a frame is open already.
  const graphics::NativeGuestOutputRenderContext* BeginFrame(
      std::uint32_t width, std::uint32_t height,
      graphics::nrhi::Format format = graphics::nrhi::Format::RGB10A2_UNORM);
  // A 2D render target of any colour format, also copied from and sampled;
  // the caller destroys it through device().
  graphics::nrhi::Texture* CreateTarget(std::uint32_t width, std::uint32_t height,
                                        graphics::nrhi::Format format);
  // A texture to read back and the state it rests in after the frame's
  // drawing (the output's is kGuestOutput); it is moved to kCopySource for
  // the copy and back.
  struct ReadBack {
    graphics::nrhi::Texture* texture = nullptr;
    graphics::nrhi::ResourceState state = graphics::nrhi::ResourceState::kGuestOutput;
  };
  // Copies each texture into a readback buffer, ends the frame, submits,
  // waits and checks the validation log: the texels of each, rows tightly
  // packed. Empty vectors after a test failure.
  std::vector<std::vector<std::uint8_t>> EndFrame(std::initializer_list<ReadBack> read_back = {});

  // Bytes of one texel of an uncompressed colour format; 0 for others.
  static std::uint32_t BytesPerTexel(graphics::nrhi::Format format);

 private:
  class Backing;
  class VulkanBacking;
  class D3D12Backing;

  Backend backend_;
  std::unique_ptr<Backing> backing_;
  graphics::nrhi::Device* device_ = nullptr;
  graphics::NativeGuestOutputRenderContext context_;
  bool frame_open_ = false;
};

}  // namespace qel::test
