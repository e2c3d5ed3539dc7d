#pragma once

// The processor side of a Direct3D 12 native device in tests: a graphics
// system holding a provider it is given, and a command processor whose
// submissions the test ends itself (the recorded deferred commands replayed
// onto a vkd3d list, executed and fenced).

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"

namespace qel::test {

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

}  // namespace qel::test
