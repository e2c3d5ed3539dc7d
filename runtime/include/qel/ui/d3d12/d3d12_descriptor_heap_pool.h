#pragma once

// Shader-visible descriptors for one submission, handed out in contiguous
// runs from heap pages that are recycled by submission number: a page, once
// left, returns to the free pages after Reclaim with a completed number at
// or above the newest submission that used it. All descriptors of one
// request lie in one heap, so a draw binds one heap; the heap index tells a
// caller whether it got a new heap (and must then rewrite all descriptors).
//
// Owned by its user (the immediate drawer, the GPU backend), which awaits
// all its submissions before ClearCache or destruction. One thread at a
// time; no locks.

#include <cstdint>

#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12 {

class D3D12DescriptorHeapPool {
 public:
  static constexpr std::uint64_t kHeapIndexInvalid = UINT64_MAX;

  // The device is not owned and must outlive the pool.
  D3D12DescriptorHeapPool(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE heap_type,
                          std::uint32_t page_size)
      : device_(device), heap_type_(heap_type), page_size_(page_size) {}
  ~D3D12DescriptorHeapPool() { ClearCache(); }
  D3D12DescriptorHeapPool(const D3D12DescriptorHeapPool&) = delete;
  D3D12DescriptorHeapPool& operator=(const D3D12DescriptorHeapPool&) = delete;

  // A run for one draw or dispatch: partial_count descriptors when the
  // caller's previous ones still lie in the current heap (previous_heap_index
  // is the current one), else, or when a new heap opens, full_count. The
  // heap index of the run (kHeapIndexInvalid on failure, index_out then
  // untouched), with the offset of its first descriptor in index_out.
  std::uint64_t Request(std::uint64_t submission, std::uint64_t previous_heap_index,
                        std::uint32_t partial_count, std::uint32_t full_count,
                        std::uint32_t& index_out);

  // The current page, after a successful Request.
  ID3D12DescriptorHeap* GetCurrentHeap() const {
    return writable_first_ ? writable_first_->heap : nullptr;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE GetCurrentHeapCpuStart() const {
    return writable_first_ ? writable_first_->cpu_start : D3D12_CPU_DESCRIPTOR_HANDLE{};
  }
  D3D12_GPU_DESCRIPTOR_HANDLE GetCurrentHeapGpuStart() const {
    return writable_first_ ? writable_first_->gpu_start : D3D12_GPU_DESCRIPTOR_HANDLE{};
  }
  std::uint64_t current_heap_index() const { return current_heap_index_; }

  void Reclaim(std::uint64_t completed_submission);
  // For a user that numbers its submissions anew after awaiting all of them.
  void ChangeSubmissionTimeline();
  // Releases every page; the next request opens a new heap index.
  void ClearCache();

 private:
  struct Page {
    // One reference held.
    ID3D12DescriptorHeap* heap;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu_start;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu_start;
    std::uint64_t last_submission;
    Page* next;
  };

  ID3D12Device* device_;
  D3D12_DESCRIPTOR_HEAP_TYPE heap_type_;
  std::uint32_t page_size_;
  // Free pages; writable_first_ is the current page.
  Page* writable_first_ = nullptr;
  Page* writable_last_ = nullptr;
  // Pages left behind, oldest first.
  Page* submitted_first_ = nullptr;
  Page* submitted_last_ = nullptr;
  std::uint64_t current_heap_index_ = 0;
  std::uint32_t current_page_used_ = 0;
};

}  // namespace qel::ui::d3d12
