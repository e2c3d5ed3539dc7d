#pragma once

// The Direct3D 12 backend's command processor. This file holds what the
// native rendering interface inside the backend's frame relies on: the
// provider, the submission numbers, the deferred command list into which
// all recording goes, the queue of pending resource barriers and the GPU
// timing hooks. Submissions, frames, allocators and the caches build on it
// in the same class.
//
// Threads: everything runs on the "GPU Commands" thread, except the two
// submission numbers, which other threads (the native device's users on
// workers) read; they are atomics for that reason.

#include <atomic>
#include <cstdint>
#include <vector>

#include "graphics/d3d12/deferred_command_list.h"
#include "qel/graphics/command_processor.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12 {
class D3D12Provider;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12GraphicsSystem;

class D3D12CommandProcessor : public CommandProcessor {
 public:
  // The deferred command list's reserved capacity.
  static constexpr std::uint64_t kDeferredCommandListInitialSize = 0x100000;
  // What BeginGpuTimestampedDraw returns for work that is not timed.
  static constexpr std::uint32_t kUntimed = 0xFFFFFFFFu;

  D3D12CommandProcessor(D3D12GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  ~D3D12CommandProcessor() override;

  void TracePlaybackWroteMemory(std::uint32_t base_ptr, std::uint32_t length) override;
  void RestoreEdramSnapshot(const void* snapshot) override;

  // The graphics system's provider; null before the system made one.
  ui::d3d12::D3D12Provider* GetD3D12Provider() const;

  // The submission being recorded (the next one to be submitted), and the
  // last one whose fence the GPU has signalled.
  std::uint64_t GetCurrentSubmission() const {
    return current_submission_.load(std::memory_order_acquire);
  }
  std::uint64_t GetCompletedSubmission() const {
    return completed_submission_.load(std::memory_order_acquire);
  }

  DeferredCommandList& GetDeferredCommandList() { return deferred_command_list_; }

  // Logs at error level why the device went and, where the device kept
  // them, its automatic breadcrumbs and page-fault address.
  static void LogDeviceRemovalDiagnostics(ID3D12Device* device, HRESULT removed_reason);
  // Whether a removal of this reason is reported as the host's doing: all
  // but a plain removal (driver error or hot-unplug).
  static bool IsDeviceRemovalResponsible(HRESULT removed_reason);

  // Queues a transition unless the two states are equal; whether one was
  // queued. 0xFFFFFFFF as subresource means all of them.
  bool PushTransitionBarrier(ID3D12Resource* resource, D3D12_RESOURCE_STATES old_state,
                             D3D12_RESOURCE_STATES new_state,
                             std::uint32_t subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
  // Records the queued barriers as one command, in push order, and empties
  // the queue; nothing when none is queued.
  void SubmitBarriers();
  std::size_t pending_barrier_count() const { return pending_barriers_.size(); }

  // Opens the GPU timing of a performance bucket; kUntimed while GPU
  // timestamps are not collected.
  virtual std::uint32_t BeginGpuTimestampedDraw(std::uint32_t bucket);
  virtual void EndGpuTimestampedDraw(std::uint32_t slot);

 protected:
  // Nothing constructs this processor for guest work yet (the graphics
  // system runs the null one): these refuse until the draw, resolve and
  // swap paths are built in.
  void IssueSwap(std::uint32_t frontbuffer_ptr, std::uint32_t frontbuffer_width,
                 std::uint32_t frontbuffer_height) override;
  Shader* LoadShader(xenos::ShaderType shader_type, std::uint32_t guest_address,
                     const std::uint32_t* host_address, std::uint32_t dword_count) override;
  bool IssueDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                 IndexBufferInfo* index_buffer_info, bool major_mode_explicit) override;
  bool IssueCopy() override;

  std::atomic<std::uint64_t> current_submission_{1};
  std::atomic<std::uint64_t> completed_submission_{0};

  DeferredCommandList deferred_command_list_;
  std::vector<D3D12_RESOURCE_BARRIER> pending_barriers_;
};

}  // namespace qel::graphics::d3d12
