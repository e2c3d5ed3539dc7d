#pragma once

// The Direct3D 12 backend as its tests need it: a guest runtime (for the
// kernel state), a graphics system holding the provider the test gives (one
// over vkd3d, or one from CreateFakeD3D12Provider), and the Direct3D 12
// command processor with its context set up on the test's thread, which
// acts as the "GPU Commands" thread. Losses of the GPU are recorded rather
// than ending the process.
//
// One thread: the test's.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/guest_runtime.h"

namespace qel::test {

class D3D12BackendGraphicsSystem : public graphics::d3d12::D3D12GraphicsSystem {
 public:
  void HoldProvider(std::unique_ptr<ui::GraphicsProvider> provider) {
    provider_ = std::move(provider);
  }
  std::unique_ptr<ui::GraphicsProvider> TakeProvider() { return std::move(provider_); }
  void OnHostGpuLossFromAnyThread(bool is_responsible) override {
    losses.push_back(is_responsible);
  }
  // is_responsible of each loss reported, in order.
  std::vector<bool> losses;
};

// The processor with its submission and context calls open to the test.
class D3D12BackendCommandProcessor : public graphics::d3d12::D3D12CommandProcessor {
 public:
  D3D12BackendCommandProcessor(D3D12BackendGraphicsSystem* system,
                               system::KernelState* kernel_state)
      : D3D12CommandProcessor(system, kernel_state) {}
  using D3D12CommandProcessor::BeginSubmission;
  using D3D12CommandProcessor::EndSubmission;
  using D3D12CommandProcessor::OnPrimaryBufferEnd;
  using D3D12CommandProcessor::SetupContext;
  using D3D12CommandProcessor::ShutdownContext;

  std::uint64_t closing_submission(std::uint64_t frame) const {
    return closed_frame_submissions_[frame % kQueueFrames];
  }
  std::size_t allocator_count() const {
    return command_allocator_writable_.size() + command_allocator_submitted_.size();
  }
  ID3D12GraphicsCommandList* command_list() const { return command_list_; }
};

class D3D12BackendFixture {
 public:
  // Sets the context up; ok() says whether that worked.
  explicit D3D12BackendFixture(std::unique_ptr<ui::d3d12::D3D12Provider> provider) {
    system_.HoldProvider(std::move(provider));
    processor_ = std::make_unique<D3D12BackendCommandProcessor>(&system_, runtime_.kernel_state());
    ok_ = runtime_.ok() && processor_->SetupContext();
  }
  ~D3D12BackendFixture() { Shutdown(); }
  D3D12BackendFixture(const D3D12BackendFixture&) = delete;
  D3D12BackendFixture& operator=(const D3D12BackendFixture&) = delete;

  bool ok() const { return ok_; }
  GuestRuntime& runtime() { return runtime_; }
  D3D12BackendGraphicsSystem& system() { return system_; }
  D3D12BackendCommandProcessor& processor() { return *processor_; }

  // Shuts the context down (awaiting the GPU) and destroys the processor;
  // the provider goes back to the caller.
  std::unique_ptr<ui::d3d12::D3D12Provider> Shutdown() {
    if (processor_) {
      if (ok_) processor_->ShutdownContext();
      processor_.reset();
    }
    return std::unique_ptr<ui::d3d12::D3D12Provider>(
        static_cast<ui::d3d12::D3D12Provider*>(system_.TakeProvider().release()));
  }

 private:
  GuestRuntime runtime_;
  D3D12BackendGraphicsSystem system_;
  std::unique_ptr<D3D12BackendCommandProcessor> processor_;
  bool ok_ = false;
};

}  // namespace qel::test
