#pragma once

// Short-lived CPU-written memory for the GPU (vertices, indices, constants,
// texture uploads), handed out from fixed-size pages and taken back once the
// GPU submission that used a page has completed.
//
// Backend-neutral: the host graphics providers' pools derive from it, create
// the pages (mapped upload buffers) and flush CPU writes. Submissions are
// numbered by a growing 64-bit index; each allocation names the submission
// that will use it, and Reclaim says which submission has completed. Pages
// are created on demand, recycled in completion order and destroyed only by
// ClearCache or the destructor.
//
// A pool is used by one thread at a time (the thread that records the
// user's submissions); it has no lock.

#include <algorithm>
#include <cstdint>

namespace qel::ui {

class GraphicsUploadBufferPool {
 public:
  // Backend pages add the buffer, its mapping and its GPU address.
  struct Page {
    virtual ~Page() = default;
    // The newest submission that uses the page.
    std::uint64_t last_submission = 0;
    // The next page of the list the page is in.
    Page* next = nullptr;
  };

  // Destroys every page (ClearCache).
  virtual ~GraphicsUploadBufferPool();
  GraphicsUploadBufferPool(const GraphicsUploadBufferPool&) = delete;
  GraphicsUploadBufferPool& operator=(const GraphicsUploadBufferPool&) = delete;

  std::uint64_t page_size() const { return page_size_; }

  // Flushes the current page's unflushed writes; users call it before
  // submitting.
  void FlushWrites();
  // Makes the pages of every submission up to and including this one
  // writable again.
  void Reclaim(std::uint64_t completed_submission_index);
  // For a user that starts numbering its submissions anew, after all earlier
  // submissions have completed: every page becomes writable.
  void ChangeSubmissionTimeline();
  // Destroys every page; only while no submission uses the pool's memory.
  void ClearCache();

 protected:
  explicit GraphicsUploadBufferPool(std::uint64_t page_size) : page_size_(page_size) {}

  // size bytes at the returned page's offset, for the submission; alignment
  // is a power of two (0 counts as 1). Null, with the pool unchanged, when
  // the size exceeds a page or a page cannot be created (a current page that
  // had no room stays retired).
  Page* Request(std::uint64_t submission_index, std::uint64_t size, std::uint64_t alignment,
                std::uint64_t& offset_out);
  // Request where the current page has room, inline for the many small
  // uploads of a draw: the same result as Request. Null, with the pool
  // unchanged, where Request would need more (a new page, or a size it
  // refuses); the caller then calls Request.
  Page* RequestInCurrentPage(std::uint64_t submission_index, std::uint64_t size,
                             std::uint64_t alignment, std::uint64_t& offset_out) {
    Page* page = writable_first_;
    if (!page || size > page_size_) return nullptr;
    const std::uint64_t alignment_mask = (alignment ? alignment : 1) - 1;
    const std::uint64_t size_aligned = (size + alignment_mask) & ~alignment_mask;
    const std::uint64_t offset = (current_page_used_ + alignment_mask) & ~alignment_mask;
    if (offset > page_size_ || size_aligned > page_size_ - offset) return nullptr;
    page->last_submission = submission_index;
    offset_out = offset;
    current_page_used_ = offset + size_aligned;
    return page;
  }
  // As Request, but may hand out less than size (what is left of the
  // current page, or at most a page); size_out says how much. The caller
  // uploads the rest with further calls.
  Page* RequestPartial(std::uint64_t submission_index, std::uint64_t size,
                       std::uint64_t alignment, std::uint64_t& offset_out,
                       std::uint64_t& size_out);

  // A mapped page of page_size() bytes, or null after logging why.
  virtual Page* CreatePageImplementation() = 0;
  // For a backend whose first page turns out to hold more than asked (its
  // memory granularity): only from the first CreatePageImplementation, only
  // to grow.
  void GrowPageSize(std::uint64_t page_size) {
    page_size_ = std::max(page_size_, page_size);
  }
  virtual void FlushPageWrites(Page* /*page*/, std::uint64_t /*offset*/,
                               std::uint64_t /*size*/) {}

 private:
  void RetireCurrentPage();

  std::uint64_t page_size_;
  // Pages that may be written; writable_first_ is the current page.
  Page* writable_first_ = nullptr;
  Page* writable_last_ = nullptr;
  // Pages handed to submissions and not yet reclaimed, oldest first.
  Page* submitted_first_ = nullptr;
  Page* submitted_last_ = nullptr;
  // current_page_flushed_ <= current_page_used_ <= page_size_; both 0 while
  // there is no current page.
  std::uint64_t current_page_used_ = 0;
  std::uint64_t current_page_flushed_ = 0;
};

}  // namespace qel::ui
