/*
 * Hands out runs of shader-visible descriptors from fixed-size heaps held as pages in two linked
 * lists. Request fills the first writable page and moves it to the submitted list once a run does
 * not fit. Reclaim puts pages whose last submission has completed back at the end of the writable
 * list. The returned heap index names one filling of a page, not a heap object, so a change of
 * index tells the caller that its earlier descriptors cannot be used further.
 */
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"

#include "qel/core/logging.h"

namespace qel::ui::d3d12 {

std::uint64_t D3D12DescriptorHeapPool::Request(std::uint64_t submission,
                                               std::uint64_t previous_heap_index,
                                               std::uint32_t partial_count,
                                               std::uint32_t full_count,
                                               std::uint32_t& index_out) {
  if (partial_count > full_count || full_count > page_size_) return kHeapIndexInvalid;
  // A caller still on the current page needs room only for what changed. On a full page a partial
  // count of 0 still fits, while 1 moves on to a new page and takes full_count.
  std::uint32_t run = previous_heap_index == current_heap_index_ ? partial_count : full_count;
  if (page_size_ - current_page_used_ < run) {
    // The run does not fit: leave the current page behind. A new heap means
    // the caller writes all its descriptors again.
    Page* left = writable_first_;
    writable_first_ = left->next;
    if (!writable_first_) writable_last_ = nullptr;
    left->next = nullptr;
    if (submitted_last_) {
      submitted_last_->next = left;
    } else {
      submitted_first_ = left;
    }
    submitted_last_ = left;
    ++current_heap_index_;
    current_page_used_ = 0;
    run = full_count;
  }
  if (!writable_first_) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = heap_type_;
    desc.NumDescriptors = page_size_;
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    if (FAILED(device_->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&heap)))) {
      QEL_LOG_ERROR(log::core(), "Failed to create a heap for {} shader-visible descriptors",
                    page_size_);
      return kHeapIndexInvalid;
    }
    Page* page = new Page{heap, heap->GetCPUDescriptorHandleForHeapStart(),
                          heap->GetGPUDescriptorHandleForHeapStart(), 0, nullptr};
    writable_first_ = page;
    writable_last_ = page;
  }
  writable_first_->last_submission = submission;
  index_out = current_page_used_;
  current_page_used_ += run;
  return current_heap_index_;
}

void D3D12DescriptorHeapPool::Reclaim(std::uint64_t completed_submission) {
  // Pages were appended in order of use, so the first one still in flight ends the search.
  while (submitted_first_ && submitted_first_->last_submission <= completed_submission) {
    Page* page = submitted_first_;
    submitted_first_ = page->next;
    if (!submitted_first_) submitted_last_ = nullptr;
    page->next = nullptr;
    if (writable_last_) {
      writable_last_->next = page;
    } else {
      writable_first_ = page;
    }
    writable_last_ = page;
  }
}

void D3D12DescriptorHeapPool::ChangeSubmissionTimeline() {
  if (submitted_first_) {
    if (writable_last_) {
      writable_last_->next = submitted_first_;
    } else {
      writable_first_ = submitted_first_;
    }
    writable_last_ = submitted_last_;
    submitted_first_ = nullptr;
    submitted_last_ = nullptr;
  }
  // 0 keeps numbers of the old timeline from being compared with the new one. The caller must have
  // waited for the GPU, as all pages become writable here.
  for (Page* page = writable_first_; page; page = page->next) page->last_submission = 0;
}

void D3D12DescriptorHeapPool::ClearCache() {
  for (Page* list : {writable_first_, submitted_first_}) {
    while (list) {
      Page* next = list->next;
      list->heap->Release();
      delete list;
      list = next;
    }
  }
  writable_first_ = writable_last_ = nullptr;
  submitted_first_ = submitted_last_ = nullptr;
  // A new index makes callers that remember the old one write their descriptors again.
  ++current_heap_index_;
  current_page_used_ = 0;
}

}  // namespace qel::ui::d3d12
