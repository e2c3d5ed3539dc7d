#pragma once

// Tests of the Direct3D 12 native device on vkd3d and lavapipe (the
// validation layer in every instance): a graphics system holding the
// fixture's provider, a command processor whose submissions the test ends
// itself (the recorded deferred commands replayed onto a vkd3d list,
// executed and fenced), and the device over it.

#include <cstdint>
#include <memory>
#include <vector>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/graphics/native_rhi_d3d12.h"

namespace qel::test {

namespace nrhi = graphics::nrhi;

// A graphics system that holds a provider it is given.
class ProviderHoldingGraphicsSystem : public graphics::d3d12::D3D12GraphicsSystem {
 public:
  void HoldProvider(std::unique_ptr<ui::GraphicsProvider> provider) {
    provider_ = std::move(provider);
  }
  std::unique_ptr<ui::GraphicsProvider> TakeProvider() { return std::move(provider_); }
};

// The processor's submissions as the test ends them, and its GPU timing
// calls as it receives them.
class NativeTestCommandProcessor : public graphics::d3d12::D3D12CommandProcessor {
 public:
  NativeTestCommandProcessor(ProviderHoldingGraphicsSystem* system, ID3D12Device* device,
                             ID3D12CommandQueue* queue);
  ~NativeTestCommandProcessor() override;

  // Records the queued barriers, replays the deferred list onto a fresh
  // command list, executes it, signals the current submission, advances it
  // and, with wait, waits for the GPU and completes it. False after a test
  // failure.
  bool EndSubmission(bool wait = true);
  // Bookkeeping only, for tests of what waits on completion.
  void SetSubmissions(std::uint64_t current, std::uint64_t completed) {
    current_submission_ = current;
    completed_submission_ = completed;
  }

  struct TimingCall {
    bool begin;
    std::uint32_t value;  // the bucket of a begin, the slot of an end
  };
  std::uint32_t BeginGpuTimestampedDraw(std::uint32_t bucket) override;
  void EndGpuTimestampedDraw(std::uint32_t slot) override;
  const std::vector<TimingCall>& timing_calls() const { return timing_calls_; }

 private:
  ID3D12Device* device_;
  ID3D12CommandQueue* queue_;
  ID3D12Fence* fence_ = nullptr;
  std::vector<TimingCall> timing_calls_;
  std::uint32_t next_slot_ = 100;
};

class NativeRhiD3D12Test : public D3D12Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A committed 2D texture as a guest output would be (R10G10B10A2, a render
  // target, resting in the pixel-shader-resource state).
  ID3D12Resource* CreateOutputResource(std::uint32_t width, std::uint32_t height);
  // The reference count of a Direct3D 12 object (left unchanged).
  static ULONG ReferenceCount(IUnknown* object);
  nrhi::Cmd* BeginFrame(ID3D12Resource* output, std::uint32_t width, std::uint32_t height,
                        nrhi::Texture** texture);
  // Destroys the device now (its release worker joined), so that what the
  // worker released is seen as done before the test touches it again: the
  // objects' counts are atomics in a library the thread checker cannot see.
  void DestroyDevice();

  // The provider's, which the graphics system holds during the test.
  ID3D12Device* d3d12_device_ = nullptr;
  ID3D12CommandQueue* d3d12_queue_ = nullptr;
  std::unique_ptr<ProviderHoldingGraphicsSystem> system_;
  std::unique_ptr<NativeTestCommandProcessor> processor_;
  nrhi::Device* device_ = nullptr;
};

}  // namespace qel::test
