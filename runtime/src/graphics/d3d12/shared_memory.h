#pragma once

// The Direct3D 12 side of the GPU copy of guest physical memory. The page
// tracking, watches and invalidation are the base's; this class owns the one
// 512 MiB buffer that shaders, index fetches, resolves and copies address as
// guest memory, backs it with 4 MiB tile heaps as the base asks when the
// device has tiled resources (else it is one committed buffer), copies guest
// bytes into it through an upload pool, keeps the state the next barrier on
// it assumes, holds its eight buffer views and reads GPU-written ranges back
// when a frame trace starts.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/shared_memory.h"
#include "qel/graphics/trace_writer.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12 {
class D3D12UploadBufferPool;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class D3D12SharedMemory : public SharedMemory {
 public:
  // Upload pages are this size, rounded up to the guest page size.
  static constexpr std::uint32_t kUploadPageSize = 0x200000;
  // Allocation units of the tiled buffer: 4 MiB, a multiple of the 64 KiB
  // tile.
  static constexpr std::uint32_t kSparseGranularityLog2 = 22;
  static constexpr std::uint32_t kTileSizeLog2 = 16;

  // Slots of the view heap.
  enum class SharedMemoryViewIndex : std::uint32_t {
    kRawSRV,
    kR32UintSRV,
    kR32G32UintSRV,
    kR32G32B32A32UintSRV,
    kRawUAV,
    kR32UintUAV,
    kR32G32UintUAV,
    kR32G32B32A32UintUAV,
    kCount,
  };

  D3D12SharedMemory(D3D12CommandProcessor& command_processor, memory::Memory& memory,
                    TraceWriter& trace_writer);
  ~D3D12SharedMemory() override;

  // False after an error line, with everything released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  void ClearCache() override;
  // Upload pages of completed submissions become writable again.
  void CompletedSubmissionUpdated();
  // Executing a command list orders every earlier UAV write.
  void BeginSubmission() { uav_writes_commit_needed_ = false; }

  ID3D12Resource* GetBuffer() const { return buffer_; }
  D3D12_GPU_VIRTUAL_ADDRESS GetGpuAddress() const { return buffer_gpu_address_; }
  bool is_tiled() const { return tiled_; }
  const std::vector<ID3D12Heap*>& tile_heaps() const { return tile_heaps_; }
  D3D12_RESOURCE_STATES buffer_state() const { return buffer_state_; }

  void TransitionToReadState() {
    CommitUAVWritesAndTransitionBuffer(D3D12_RESOURCE_STATE_INDEX_BUFFER |
                                       D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE |
                                       D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  }
  void TransitionToWriteState() {
    CommitUAVWritesAndTransitionBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
  void TransitionToCopySourceState() {
    CommitUAVWritesAndTransitionBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
  }
  // After recording work that writes the buffer through a UAV.
  void MarkPendingUAVWrites() {
    if (buffer_state_ == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) uav_writes_commit_needed_ = true;
  }

  void WriteRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  void WriteRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle);
  // element_size_bytes_pow2 2, 3 or 4; any other writes nothing.
  void WriteUintPow2SRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                  std::uint32_t element_size_bytes_pow2);
  void WriteUintPow2UAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                  std::uint32_t element_size_bytes_pow2);

  // The two halves of capturing GPU-written memory when a frame trace
  // starts: copies into a readback buffer (false when the GPU wrote
  // nothing), then, once that submission completed, the bytes into the
  // trace.
  bool InitializeTraceSubmitDownloads();
  void InitializeTraceCompleteDownloads();
  ID3D12Resource* trace_download_buffer() const { return trace_download_buffer_; }

  TraceWriter& trace_writer() const { return trace_writer_; }
  ui::d3d12::D3D12UploadBufferPool* upload_buffer_pool() const {
    return upload_buffer_pool_.get();
  }

 protected:
  bool AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                        std::uint32_t length_allocations) override;
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;

 private:
  void CommitUAVWritesAndTransitionBuffer(D3D12_RESOURCE_STATES new_state);
  void WriteView(D3D12_CPU_DESCRIPTOR_HANDLE handle, SharedMemoryViewIndex index);
  void ResetTraceDownload();

  D3D12CommandProcessor& command_processor_;
  TraceWriter& trace_writer_;
  ID3D12Resource* buffer_ = nullptr;
  D3D12_GPU_VIRTUAL_ADDRESS buffer_gpu_address_ = 0;
  bool tiled_ = false;
  // One reference each; released after the buffer so it detaches first.
  std::vector<ID3D12Heap*> tile_heaps_;
  D3D12_RESOURCE_STATES buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  bool uav_writes_commit_needed_ = false;
  ID3D12DescriptorHeap* view_heap_ = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE view_heap_start_ = {};
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> upload_buffer_pool_;
  ID3D12Resource* trace_download_buffer_ = nullptr;
};

}  // namespace qel::graphics::d3d12
