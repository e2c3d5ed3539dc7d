/*
 * Hands out upload space from a chain of pages. The head of the writable list is the current page,
 * filled from its start upward; when a request does not fit, that page is flushed and moved to the
 * tail of the submitted list. Reclaim brings pages back once their submission has completed, so a
 * page is created only when no writable one is left. The used and flushed positions describe the
 * current page alone and return to zero when another page becomes the head.
 */
#include "qel/ui/graphics_upload_buffer_pool.h"

#include <algorithm>

#include "qel/core/bit_math.h"

namespace qel::ui {

GraphicsUploadBufferPool::~GraphicsUploadBufferPool() { ClearCache(); }

void GraphicsUploadBufferPool::ClearCache() {
  for (Page* list : {writable_first_, submitted_first_}) {
    while (list) {
      Page* next = list->next;
      delete list;
      list = next;
    }
  }
  // The loop walked copies of the head pointers, so the members still point at deleted pages until
  // they are reset here.
  writable_first_ = writable_last_ = nullptr;
  submitted_first_ = submitted_last_ = nullptr;
  current_page_used_ = 0;
  current_page_flushed_ = 0;
}

void GraphicsUploadBufferPool::FlushWrites() {
  if (writable_first_ && current_page_flushed_ < current_page_used_) {
    FlushPageWrites(writable_first_, current_page_flushed_,
                    current_page_used_ - current_page_flushed_);
    current_page_flushed_ = current_page_used_;
  }
}

// Needs a current page. The flush comes first because it works on the list head, which changes
// next.
void GraphicsUploadBufferPool::RetireCurrentPage() {
  FlushWrites();
  Page* page = writable_first_;
  writable_first_ = page->next;
  if (!writable_first_) writable_last_ = nullptr;
  page->next = nullptr;
  if (submitted_last_) {
    submitted_last_->next = page;
  } else {
    submitted_first_ = page;
  }
  submitted_last_ = page;
  current_page_used_ = 0;
  current_page_flushed_ = 0;
}

GraphicsUploadBufferPool::Page* GraphicsUploadBufferPool::Request(
    std::uint64_t submission_index, std::uint64_t size, std::uint64_t alignment,
    std::uint64_t& offset_out) {
  // A power of two: rounded with a mask, as every constant upload of a
  // draw comes through here.
  const std::uint64_t alignment_mask = std::max<std::uint64_t>(alignment, 1) - 1;
  // An allocation never spans pages (compared before aligning, which could
  // wrap around for a huge size).
  if (size > page_size_) return nullptr;
  const std::uint64_t size_aligned = (size + alignment_mask) & ~alignment_mask;
  if (size_aligned > page_size_) return nullptr;
  std::uint64_t offset = (current_page_used_ + alignment_mask) & ~alignment_mask;
  // With 1000 of 1024 bytes used, 32 bytes at alignment 16 would start at 1008 where 16 remain, so
  // they go to offset 0 of the next page. Testing offset first keeps the subtraction from
  // wrapping.
  if (!writable_first_ || offset > page_size_ || size_aligned > page_size_ - offset) {
    if (writable_first_) RetireCurrentPage();
    if (!writable_first_) {
      Page* page = CreatePageImplementation();
      if (!page) return nullptr;
      page->next = nullptr;
      writable_first_ = writable_last_ = page;
    }
    current_page_used_ = 0;
    current_page_flushed_ = 0;
    offset = 0;
  }
  writable_first_->last_submission = submission_index;
  offset_out = offset;
  current_page_used_ = offset + size_aligned;
  return writable_first_;
}

// Grants a rounded size: 10 bytes at alignment 16 report 16. With 1008 of 1024 bytes used, a wish
// for 256 gets 16, and the caller asks again for the rest. On failure size_out is left alone.
GraphicsUploadBufferPool::Page* GraphicsUploadBufferPool::RequestPartial(
    std::uint64_t submission_index, std::uint64_t size, std::uint64_t alignment,
    std::uint64_t& offset_out, std::uint64_t& size_out) {
  alignment = std::max<std::uint64_t>(alignment, 1);
  std::uint64_t wanted = std::min(size, page_size_);
  wanted = std::min(RoundUp(wanted, alignment), page_size_);
  const std::uint64_t offset = RoundUp(current_page_used_, alignment);
  const std::uint64_t remaining =
      offset < page_size_ ? RoundDown(page_size_ - offset, alignment) : 0;
  // What is left of the current page is used up first, as long as at least
  // one alignment unit fits.
  std::uint64_t granted = wanted;
  if (writable_first_ && offset <= page_size_ && alignment <= page_size_ - offset &&
      remaining < wanted) {
    granted = remaining;
  }
  Page* page = Request(submission_index, granted, alignment, offset_out);
  if (page) size_out = granted;
  return page;
}

void GraphicsUploadBufferPool::Reclaim(std::uint64_t completed_submission_index) {
  // Stopping at the first unfinished page relies on submission indices not going down from one
  // request to the next.
  while (submitted_first_ && submitted_first_->last_submission <= completed_submission_index) {
    Page* page = submitted_first_;
    submitted_first_ = page->next;
    page->next = nullptr;
    // Reused before new pages are created; their content is overwritten.
    if (writable_last_) {
      // The head may be partly filled, so its positions are kept and the page joins at the tail.
      writable_last_->next = page;
    } else {
      writable_first_ = page;
      current_page_used_ = 0;
      current_page_flushed_ = 0;
    }
    writable_last_ = page;
  }
  if (!submitted_first_) submitted_last_ = nullptr;
}

// Indices of the old timeline cannot be compared with new ones, so submitted pages become writable
// with no completion check. The caller must know that their contents are no longer in use.
void GraphicsUploadBufferPool::ChangeSubmissionTimeline() {
  if (submitted_first_) {
    if (writable_last_) {
      writable_last_->next = submitted_first_;
    } else {
      writable_first_ = submitted_first_;
      current_page_used_ = 0;
      current_page_flushed_ = 0;
    }
    writable_last_ = submitted_last_;
    submitted_first_ = submitted_last_ = nullptr;
  }
  for (Page* page = writable_first_; page; page = page->next) page->last_submission = 0;
}

}  // namespace qel::ui
