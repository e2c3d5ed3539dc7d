/*
 * Records the sparse allocations and page uploads asked of the backend and answers with success or
 * a failure set by the test. A successful upload copies no data and just marks its pages valid.
 */
#include "qel_test/fake_shared_memory.h"

namespace qel::test {

bool FakeSharedMemory::Initialize(std::uint32_t sparse_granularity_log2) {
  if (!InitializeCommon()) {
    return false;
  }
  if (sparse_granularity_log2 != kNotSparse) {
    InitializeSparseHostGpuMemory(sparse_granularity_log2);
  }
  return true;
}

std::vector<std::uint32_t> FakeSharedMemory::UploadedPages() const {
  std::vector<std::uint32_t> pages;
  // Keeps request order and repeats, and includes uploads that failed; the range {4, 3} gives
  // pages 4, 5 and 6.
  for (const std::vector<Range>& upload : uploads) {
    for (const auto& [first, count] : upload) {
      for (std::uint32_t i = 0; i < count; ++i) pages.push_back(first + i);
    }
  }
  return pages;
}

bool FakeSharedMemory::AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                                        std::uint32_t length_allocations) {
  sparse_allocations.emplace_back(offset_allocations, length_allocations);
  return !fail_sparse_allocations;
}

bool FakeSharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  uploads.push_back(upload_page_ranges);
  if (fail_uploads) {
    return false;
  }
  // Counts down one failure per call, and is left untouched while fail_uploads is set.
  if (fail_next_uploads) {
    --fail_next_uploads;
    return false;
  }
  for (const auto& [first, count] : upload_page_ranges) {
    // Converts pages to bytes: with a page size log2 of 12, the range {2, 3} becomes start 0x2000,
    // length 0x3000.
    MakeRangeValid(first << page_size_log2(), count << page_size_log2(), false);
  }
  return true;
}

}  // namespace qel::test
