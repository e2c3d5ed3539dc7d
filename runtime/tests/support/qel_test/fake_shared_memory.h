#pragma once

// A shared-memory backend for tests: no host buffer, only a record of what
// the base asked of it. Uploads mark their pages valid as a backend's must;
// sparse allocations are recorded; either can be made to fail.

#include <cstdint>
#include <utility>
#include <vector>

#include "graphics/shared_memory.h"

namespace qel::test {

class FakeSharedMemory : public graphics::SharedMemory {
 public:
  explicit FakeSharedMemory(memory::Memory& memory) : SharedMemory(memory) {}
  ~FakeSharedMemory() override { ShutdownCommon(); }

  // granularity_log2 = kNotSparse for a buffer that is always backed.
  bool Initialize(std::uint32_t sparse_granularity_log2 = kNotSparse);
  void Shutdown() { ShutdownCommon(); }

  // Each UploadRanges call's (first page, page count) list, in call order.
  std::vector<std::vector<Range>> uploads;
  // Each AllocateSparseHostGpuMemoryRange call's (first granule, count).
  std::vector<Range> sparse_allocations;
  bool fail_uploads = false;
  // The next this many UploadRanges calls fail.
  std::uint32_t fail_next_uploads = 0;
  bool fail_sparse_allocations = false;

  // Every page uploaded, flattened, in upload order.
  std::vector<std::uint32_t> UploadedPages() const;

  // Access for tests of the trace download path.
  using SharedMemory::PrepareForTraceDownload;
  const std::vector<Range>& trace_download_ranges() const { return trace_download_ranges_; }
  std::uint32_t trace_download_page_count() const { return trace_download_page_count_; }

 protected:
  bool AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                        std::uint32_t length_allocations) override;
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;
};

}  // namespace qel::test
