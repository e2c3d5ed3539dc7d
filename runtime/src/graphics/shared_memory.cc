/*
 * Tracks page by page which parts of guest physical memory the GPU buffer holds, and uploads what
 * is missing when a range is requested. One bitmap marks valid pages and a second marks those
 * whose content the GPU wrote. Uploads and GPU writes set valid bits through MakeRangeValid, which
 * also arms access callbacks, and a guest write then comes back through
 * MemoryInvalidationCallback, which clears the bits and fires the watches on those pages. The
 * valid bitmap exists twice, so a refresh can prepare the spare and swap the pointers while
 * readers test pages without the lock. Changes to the bitmaps and watch lists happen under the
 * global critical region, which has to be recursive because some paths fire watches while holding
 * it. InitializeCommon must come before requests, since without a valid bitmap they fail.
 */
#include "graphics/shared_memory.h"

#include <algorithm>
#include <bit>

#include "qel/core/bit_range.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/memory.h"

namespace qel::graphics {

namespace {

constexpr std::uint64_t kAllBits = ~std::uint64_t(0);

// Valid words are read by AreAllPagesValid without the lock while other threads change them, so
// every access goes through an atomic. The GPU-written bitmap is touched only under the lock and
// uses plain words.
std::uint64_t LoadWord(const std::uint64_t& word) {
  return std::atomic_ref<const std::uint64_t>(word).load(std::memory_order_relaxed);
}

void StoreWord(std::uint64_t& word, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(word).store(value, std::memory_order_relaxed);
}

// Bits [first % 64, 63] of a word.
std::uint64_t MaskFrom(std::uint32_t first) { return kAllBits << (first & 63); }
// Bits [0, last % 64] of a word.
std::uint64_t MaskTo(std::uint32_t last) { return kAllBits >> (63 - (last & 63)); }

// The pages of one word that lie in [page_first, page_last].
std::uint64_t WordRangeMask(std::uint32_t word_index, std::uint32_t page_first,
                            std::uint32_t page_last) {
  // Words strictly inside the range keep all bits, and only the border words are trimmed. For
  // pages 60 to 70, word 0 keeps bits 60 to 63 and word 1 bits 0 to 6; if both ends fall in one
  // word, both masks apply.
  std::uint64_t mask = kAllBits;
  if (word_index == page_first >> 6) mask &= MaskFrom(page_first);
  if (word_index == page_last >> 6) mask &= MaskTo(page_last);
  return mask;
}

// Calls run(first, end) for every maximal run of set bits of word(i) over
// words [0, word_count), runs crossing word borders joined; a run still open
// after the last word ends at word_count * 64.
template <typename WordFunction, typename RunFunction>
void ForEachSetRun(std::uint32_t word_count, WordFunction&& word, RunFunction&& run) {
  // The open flag survives the step to the next word, which is how runs are joined: bits 62 and 63
  // of word 0 and bit 0 of word 1 give a single run(62, 65).
  bool open = false;
  std::uint32_t run_first = 0;
  for (std::uint32_t i = 0; i < word_count; ++i) {
    std::uint64_t bits = word(i);
    std::uint32_t bit = 0;
    while (bit < 64) {
      std::uint64_t rest = bits >> bit;
      if (!open) {
        if (rest == 0) break;
        bit += std::uint32_t(std::countr_zero(rest));
        run_first = i * 64 + bit;
        open = true;
      } else {
        std::uint64_t clear = ~rest;
        // The shift filled the top with zeros, which the inversion turned into ones. Without this
        // mask they would look like clear pages and end a run that goes on into the next word.
        if (bit != 0) clear &= kAllBits >> bit;
        if (clear == 0) break;
        bit += std::uint32_t(std::countr_zero(clear));
        run(run_first, i * 64 + bit);
        open = false;
      }
    }
  }
  if (open) run(run_first, word_count * 64);
}

}  // namespace

// Takes a returned record first, then the next one of the newest block, and allocates a block only
// when that is used up. Blocks are never moved, so record pointers stay valid until Clear. A
// reused record keeps its old content, so the caller must set the fields it relies on.
template <typename T>
T* SharedMemory::WatchPool<T>::Allocate() {
  if (free_list != nullptr) {
    T* record = free_list;
    free_list = record->next_free;
    return record;
  }
  if (newest_used >= kWatchPoolBlockSize) {
    blocks.push_back(std::make_unique<T[]>(kWatchPoolBlockSize));
    newest_used = 0;
  }
  return &blocks.back()[newest_used++];
}

template <typename T>
void SharedMemory::WatchPool<T>::Clear() {
  blocks.clear();
  // Marks the newest block as full, so the next Allocate creates one instead of reaching into the
  // empty block list.
  newest_used = kWatchPoolBlockSize;
  free_list = nullptr;
}

SharedMemory::SharedMemory(memory::Memory& memory) : memory_(memory) {
  // Counts the bits of size - 1, which is the logarithm for a power of two: 4096 - 1 has 12
  // significant bits, 20 leading zeros, and 32 - 20 = 12.
  page_size_log2_ = 32 - std::uint32_t(std::countl_zero(std::uint32_t(memory::page_size() - 1)));
}

SharedMemory::~SharedMemory() { ShutdownCommon(); }

bool SharedMemory::InitializeCommon() {
  // Rounded up to whole words, so 100 pages would take 2 words.
  bitmap_word_count_ = ((kBufferSize >> page_size_log2_) + 63) / 64;
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    for (std::vector<std::uint64_t>& bitmap : page_bitmaps_) {
      bitmap.assign(bitmap_word_count_, 0);
    }
    gpu_written_bitmap_.assign(bitmap_word_count_, 0);
    spare_bitmap_ = page_bitmaps_[1].data();
    // Published with release order after both bitmaps are filled, pairing with the acquire loads
    // of readers that do not take the lock.
    valid_bitmap_.store(page_bitmaps_[0].data(), std::memory_order_release);
    valid_refresh_pending_.store(false, std::memory_order_relaxed);
    dirty_groups_.store(0, std::memory_order_relaxed);
    spare_stale_groups_ = 0;
  }
  // Registered last, because an invalidation may arrive as soon as the callback is known and needs
  // the bitmaps in place.
  invalidation_callback_handle_ =
      memory_.RegisterPhysicalMemoryInvalidationCallback(MemoryInvalidationCallbackThunk, this);
  return invalidation_callback_handle_ != nullptr;
}

// One bit per block of 2^granularity_log2 bytes. For 64 KB blocks (16) this gives 1 << 7 = 128
// words, or 8192 blocks covering 512 MB; from 23 upwards a single word is enough.
void SharedMemory::InitializeSparseHostGpuMemory(std::uint32_t granularity_log2) {
  sparse_granularity_log2_ = granularity_log2;
  const std::uint32_t words =
      granularity_log2 >= 23 ? 1 : std::uint32_t(1) << (23 - granularity_log2);
  sparse_allocated_.resize(words, 0);
}

// Fires the watches first, while their records still exist, so that owners learn that their data
// is gone. Running it again is possible: the callback handle is set to null after unregistering
// and the containers are simply empty.
void SharedMemory::ShutdownCommon() {
  ReleaseTraceDownloadRanges();
  FireWatches(0, (kBufferSize - 1) >> page_size_log2_, false);
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    watch_range_pool_.Clear();
    watch_node_pool_.Clear();
    std::fill(std::begin(watch_buckets_), std::end(watch_buckets_), nullptr);
  }
  if (invalidation_callback_handle_ != nullptr) {
    memory_.UnregisterPhysicalMemoryInvalidationCallback(invalidation_callback_handle_);
    invalidation_callback_handle_ = nullptr;
  }
  sparse_allocation_count_ = 0;
  sparse_allocated_bytes_ = 0;
  sparse_allocated_.clear();
  sparse_granularity_log2_ = kNotSparse;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // The pointer becomes null before the storage is released, so that later requests and
  // invalidations see that there is no bitmap and return early.
  valid_bitmap_.store(nullptr, std::memory_order_release);
  CountPageInvalidation();
  spare_bitmap_ = nullptr;
  for (std::vector<std::uint64_t>& bitmap : page_bitmaps_) {
    bitmap.clear();
    bitmap.shrink_to_fit();
  }
  gpu_written_bitmap_.clear();
  gpu_written_bitmap_.shrink_to_fit();
  bitmap_word_count_ = 0;
  valid_refresh_pending_.store(false, std::memory_order_relaxed);
  dirty_groups_.store(0, std::memory_order_relaxed);
}

bool SharedMemory::AllocateSparseHostGpuMemoryRange(std::uint32_t, std::uint32_t) { return false; }

// Finds the unallocated runs among the blocks that the range touches and has the derived class
// back each one. With 64 KB blocks, start 0x18000 and length 0x10000 touch blocks 1 and 2. A
// buffer that is not sparse needs nothing.
bool SharedMemory::EnsureHostGpuMemoryAllocated(std::uint32_t start, std::uint32_t length) {
  if (sparse_granularity_log2_ == kNotSparse || length == 0) {
    return true;
  }
  // Written as a subtraction because start + length could wrap around in 32 bits.
  if (start > kBufferSize || length > kBufferSize - start) {
    return false;
  }
  const std::uint32_t page_mask = ~((std::uint32_t(1) << page_size_log2_) - 1);
  const std::uint32_t first = (start & page_mask) >> sparse_granularity_log2_;
  const std::uint32_t end = (((start + length - 1) & page_mask) >> sparse_granularity_log2_) + 1;
  std::uint32_t current = first;
  while (current < end) {
    auto [run_start, run_length] =
        bit::GetNextRangeUnset(sparse_allocated_.data(), current, end - current);
    if (run_length == 0) {
      return true;
    }
    // Bits are set only after the allocation succeeded. After a failure the runs allocated before
    // it stay recorded, so a later call asks only for the rest.
    if (!AllocateSparseHostGpuMemoryRange(std::uint32_t(run_start), std::uint32_t(run_length))) {
      return false;
    }
    for (std::size_t i = run_start; i < run_start + run_length; ++i) {
      sparse_allocated_[i >> 6] |= std::uint64_t(1) << (i & 63);
    }
    // Counts allocated runs, not blocks.
    ++sparse_allocation_count_;
    sparse_allocated_bytes_ += std::uint32_t(run_length) << sparse_granularity_log2_;
    current = std::uint32_t(run_start + run_length);
  }
  return true;
}

// Takes no lock, so the common case of a resident range stays cheap. Both page numbers are
// inclusive, and a missing bitmap counts as not valid.
bool SharedMemory::AreAllPagesValid(std::uint32_t page_first, std::uint32_t page_last) const {
  const std::uint64_t* valid = valid_bitmap_.load(std::memory_order_acquire);
  if (valid == nullptr) {
    return false;
  }
  for (std::uint32_t i = page_first >> 6; i <= page_last >> 6; ++i) {
    const std::uint64_t mask = WordRangeMask(i, page_first, page_last);
    if ((LoadWord(valid[i]) & mask) != mask) {
      return false;
    }
  }
  return true;
}

// Appends the invalid pages of an inclusive range to upload_page_ranges_ as pairs of first page
// and page count. The caller holds the global lock, has checked that the bitmap exists and has
// cleared the list beforehand.
void SharedMemory::CollectInvalidRuns(std::uint32_t page_first, std::uint32_t page_last) {
  const std::uint64_t* valid = valid_bitmap_.load(std::memory_order_relaxed);
  for (std::uint32_t i = page_first >> 6; i <= page_last >> 6; ++i) {
    std::uint64_t invalid = ~LoadWord(valid[i]) & WordRangeMask(i, page_first, page_last);
    while (invalid != 0) {
      const std::uint32_t run_first = std::uint32_t(std::countr_zero(invalid));
      const std::uint32_t run_length = std::uint32_t(std::countr_one(invalid >> run_first));
      const std::uint32_t page = i * 64 + run_first;
      // A run that starts where the last one ended extends it, so invalid pages 60 to 70 become
      // one entry (60, 11) although they span two words.
      if (!upload_page_ranges_.empty() &&
          upload_page_ranges_.back().first + upload_page_ranges_.back().second == page) {
        upload_page_ranges_.back().second += run_length;
      } else {
        upload_page_ranges_.emplace_back(page, run_length);
      }
      // Leaves before the shift below would be by 64 bits, which is undefined in C++.
      if (run_first + run_length >= 64) break;
      invalid &= kAllBits << (run_first + run_length);
    }
  }
}

bool SharedMemory::UploadCollectedRuns() {
  if (upload_page_ranges_.empty()) {
    return true;
  }
  std::uint64_t pages = 0;
  for (const Range& range : upload_page_ranges_) pages += range.second;
  // The counters go up before the upload, so they include uploads that fail.
  upload_count_.fetch_add(1, std::memory_order_relaxed);
  uploaded_page_count_.fetch_add(pages, std::memory_order_relaxed);
  return UploadRanges(upload_page_ranges_);
}

// True means that the range is resident or that its upload succeeded. Host memory is allocated
// first, because the upload needs backing for its pages.
bool SharedMemory::RequestRange(std::uint32_t start, std::uint32_t length) {
  if (length == 0) {
    return true;
  }
  if (start > kBufferSize || length > kBufferSize - start) {
    return false;
  }
  if (!EnsureHostGpuMemoryAllocated(start, length)) {
    return false;
  }
  const std::uint32_t page_first = start >> page_size_log2_;
  const std::uint32_t page_last = (start + length - 1) >> page_size_log2_;
  if (valid_bitmap_.load(std::memory_order_acquire) == nullptr) {
    return false;
  }
  if (AreAllPagesValid(page_first, page_last)) {
    return true;
  }
  upload_page_ranges_.clear();
  {
    // The lock covers only the collection of the runs; the upload itself runs after it is
    // released.
    auto global_lock = thread::global_critical_region::AcquireDirect();
    CollectInvalidRuns(page_first, page_last);
  }
  return UploadCollectedRuns();
}

// Handles many ranges with a single upload. The ranges are sorted and merged first, so overlapping
// requests are checked and collected once per merged range. Empty ranges are skipped, and one that
// lies outside the buffer fails the whole call before anything is allocated.
bool SharedMemory::RequestRanges(const Range* ranges, std::size_t count) {
  if (ranges == nullptr || count == 0) {
    return true;
  }
  if (count == 1) {
    return RequestRange(ranges[0].first, ranges[0].second);
  }
  std::vector<Range> merged;
  merged.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto [start, length] = ranges[i];
    if (length == 0) continue;
    if (start > kBufferSize || length > kBufferSize - start) {
      return false;
    }
    merged.push_back(ranges[i]);
  }
  if (merged.empty()) {
    return true;
  }
  std::sort(merged.begin(), merged.end());
  std::size_t out = 0;
  for (std::size_t i = 1; i < merged.size(); ++i) {
    const std::uint64_t end = std::uint64_t(merged[out].first) + merged[out].second;
    // Ranges that only touch are joined as well: (0x1000, 0x800) and (0x1800, 0x100) become
    // (0x1000, 0x900). Taking the larger end keeps a range that encloses the next one from
    // shrinking.
    if (merged[i].first <= end) {
      const std::uint64_t new_end =
          std::max<std::uint64_t>(end, std::uint64_t(merged[i].first) + merged[i].second);
      merged[out].second = std::uint32_t(new_end - merged[out].first);
    } else {
      merged[++out] = merged[i];
    }
  }
  merged.resize(out + 1);
  for (const auto& [start, length] : merged) {
    if (!EnsureHostGpuMemoryAllocated(start, length)) {
      return false;
    }
  }
  if (valid_bitmap_.load(std::memory_order_acquire) == nullptr) {
    return false;
  }
  const bool all_valid = std::all_of(merged.begin(), merged.end(), [&](const Range& range) {
    return AreAllPagesValid(range.first >> page_size_log2_,
                            (range.first + range.second - 1) >> page_size_log2_);
  });
  if (all_valid) {
    return true;
  }
  upload_page_ranges_.clear();
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    for (const auto& [start, length] : merged) {
      CollectInvalidRuns(start >> page_size_log2_, (start + length - 1) >> page_size_log2_);
    }
  }
  return UploadCollectedRuns();
}

// Marks every page the range touches as valid and records who wrote it. The length is cut at the
// end of the buffer instead of failing. Together with the invalidation, which clears both bits,
// this keeps GPU-written pages a subset of the valid ones.
void SharedMemory::MakeRangeValid(std::uint32_t start, std::uint32_t length, bool written_by_gpu) {
  if (start >= kBufferSize || length == 0) {
    return;
  }
  length = std::min(length, kBufferSize - start);
  const std::uint32_t page_first = start >> page_size_log2_;
  const std::uint32_t page_last = (start + length - 1) >> page_size_log2_;
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    std::uint64_t* valid = valid_bitmap_.load(std::memory_order_relaxed);
    if (valid == nullptr) {
      return;
    }
    for (std::uint32_t i = page_first >> 6; i <= page_last >> 6; ++i) {
      const std::uint64_t mask = WordRangeMask(i, page_first, page_last);
      const std::uint64_t valid_old = LoadWord(valid[i]);
      StoreWord(valid[i], valid_old | mask);
      const std::uint64_t gpu_old = gpu_written_bitmap_[i];
      // An upload from the guest clears the GPU mark, since the content is now the CPU's again.
      const std::uint64_t gpu_new = written_by_gpu ? gpu_old | mask : gpu_old & ~mask;
      gpu_written_bitmap_[i] = gpu_new;
      if (gpu_new != gpu_old) {
        // A refresh rebuilds validity from the GPU-written bitmap, so only a change there asks for
        // one; an upload that leaves those bits alone does not.
        valid_refresh_pending_.store(true, std::memory_order_relaxed);
      }
      // The spare copies only the groups marked here, so a change of either
      // bitmap marks its group.
      if (gpu_new != gpu_old || (valid_old | mask) != valid_old) {
        MarkDirtyGroup(i);
      }
    }
  }
  // Asks for a callback on the next guest access of the kind selected, for whole pages. Without a
  // registered callback there is nobody to notify.
  if (invalidation_callback_handle_ != nullptr) {
    memory_.EnablePhysicalMemoryAccessCallbacks(page_first << page_size_log2_,
                                                (page_last - page_first + 1) << page_size_log2_,
                                                true, false);
  }
}

void SharedMemory::RangeWrittenByGpu(std::uint32_t start, std::uint32_t length) {
  if (start >= kBufferSize || length == 0) {
    return;
  }
  length = std::min(length, kBufferSize - start);
  // Watches fire before the new validity is recorded, so their owners drop what they derived from
  // the old content. The range is cut first because FireWatches indexes the buckets without a
  // bounds check.
  FireWatches(start >> page_size_log2_, (start + length - 1) >> page_size_log2_, true);
  MakeRangeValid(start, length, true);
}

std::pair<std::uint32_t, std::uint32_t> SharedMemory::MemoryInvalidationCallbackThunk(
    void* context, std::uint32_t start, std::uint32_t length, bool exact_range) {
  return static_cast<SharedMemory*>(context)->MemoryInvalidationCallback(start, length,
                                                                         exact_range);
}

// Clears the valid and GPU-written bits of the pages, fires their watches and returns the start
// and length in bytes that it really invalidated, which may be more than was asked for. Ranges
// outside the buffer, or a call without bitmaps, change nothing and return start 0 with the
// largest length.
std::pair<std::uint32_t, std::uint32_t> SharedMemory::MemoryInvalidationCallback(
    std::uint32_t start, std::uint32_t length, bool exact_range) {
  if (length == 0 || start >= kBufferSize) {
    return {0, 0xFFFFFFFF};
  }
  length = std::min(length, kBufferSize - start);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  std::uint64_t* valid = valid_bitmap_.load(std::memory_order_relaxed);
  if (valid == nullptr) {
    return {0, 0xFFFFFFFF};
  }
  std::uint32_t page_first = start >> page_size_log2_;
  std::uint32_t page_last = (start + length - 1) >> page_size_log2_;
  if (!exact_range) {
    // A CPU write invalidates the whole run of CPU-side pages around it in
    // its 64-page word, but never a further GPU-written page.
    const std::uint64_t below = gpu_written_bitmap_[page_first >> 6] & ~MaskFrom(page_first);
    // Starts just after the nearest GPU-written page below, or at the start of the word. With page
    // 10 written and page 3 GPU-written, 60 leading zeros give 64 - 60 = page 4.
    page_first = below != 0 ? (page_first & ~63u) + 64 - std::uint32_t(std::countl_zero(below))
                            : page_first & ~63u;
    const std::uint64_t above =
        (page_last & 63) == 63 ? 0 : gpu_written_bitmap_[page_last >> 6] & ~MaskTo(page_last);
    // Ends just before the nearest GPU-written page above, or at the end of the word: with page 12
    // written and page 20 GPU-written, the last page is 19.
    page_last = above != 0 ? (page_last & ~63u) + std::uint32_t(std::countr_zero(above)) - 1
                           : page_last | 63u;
  }
  for (std::uint32_t i = page_first >> 6; i <= page_last >> 6; ++i) {
    const std::uint64_t mask = WordRangeMask(i, page_first, page_last);
    StoreWord(valid[i], LoadWord(valid[i]) & ~mask);
    gpu_written_bitmap_[i] &= ~mask;
    // The spare bitmap still has the old bits, so the group is marked for the next refresh to
    // copy.
    MarkDirtyGroup(i);
  }
  valid_refresh_pending_.store(true, std::memory_order_relaxed);
  CountPageInvalidation();
  // Fires for the widened range, because watches on the neighbouring pages lose their validity
  // too. The bits are already cleared, so a callback that checks them sees the new state.
  FireWatches(page_first, page_last, false);
  return {page_first << page_size_log2_, (page_last - page_first + 1) << page_size_log2_};
}

// Clears both copies of the valid bitmap, so the result holds whichever of them is current.
void SharedMemory::InvalidateAllPages() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (std::vector<std::uint64_t>& bitmap : page_bitmaps_) {
    for (std::uint64_t& word : bitmap) StoreWord(word, 0);
  }
  std::fill(gpu_written_bitmap_.begin(), gpu_written_bitmap_.end(), 0);
  dirty_groups_.store(~std::uint32_t(0), std::memory_order_relaxed);
  valid_refresh_pending_.store(true, std::memory_order_relaxed);
  CountPageInvalidation();
}

// Reduces validity to the pages written by the GPU, so pages uploaded from the guest are uploaded
// again when next requested. The test without the lock makes the call cheap when nothing is
// pending; the locked part tests again.
void SharedMemory::SetSystemPageBlocksValidWithGpuDataWritten() {
  if (!valid_refresh_pending_.load(std::memory_order_relaxed)) {
    return;
  }
  auto global_lock = thread::global_critical_region::AcquireDirect();
  RefreshValidBitmapLocked();
}

// Copies the GPU-written bitmap into the spare and makes the spare the valid bitmap. The caller
// must hold the global lock.
void SharedMemory::RefreshValidBitmapLocked() {
  if (!valid_refresh_pending_.load(std::memory_order_relaxed)) {
    return;
  }
  if (spare_bitmap_ == nullptr || bitmap_word_count_ == 0) {
    valid_refresh_pending_.store(false, std::memory_order_relaxed);
    dirty_groups_.store(0, std::memory_order_relaxed);
    return;
  }
  // The spare was the valid bitmap before the last refresh: besides the
  // groups changed since then, those changed before it may differ too.
  const std::uint32_t dirty = dirty_groups_.exchange(0, std::memory_order_relaxed);
  const std::uint32_t groups = dirty | spare_stale_groups_;
  const int group_count = std::popcount(groups);
  // Up to 16 changed groups are copied one by one; with more, or with none marked, the whole
  // bitmap is copied.
  if (group_count >= 1 && group_count <= 16) {
    // Each step removes the lowest set bit: 0b1010 handles group 1, then group 3.
    for (std::uint32_t remaining = groups; remaining != 0; remaining &= remaining - 1) {
      const std::uint32_t group = std::uint32_t(std::countr_zero(remaining));
      const std::uint32_t first = group << kDirtyGroupWordsLog2;
      const std::uint32_t end =
          std::min(first + (std::uint32_t(1) << kDirtyGroupWordsLog2), bitmap_word_count_);
      for (std::uint32_t i = first; i < end; ++i) {
        StoreWord(spare_bitmap_[i], gpu_written_bitmap_[i]);
      }
    }
  } else {
    for (std::uint32_t i = 0; i < bitmap_word_count_; ++i) {
      StoreWord(spare_bitmap_[i], gpu_written_bitmap_[i]);
    }
  }
  // The exchange hands back the old valid bitmap, which becomes the spare. Readers see either the
  // old or the complete new pointer.
  spare_bitmap_ = valid_bitmap_.exchange(spare_bitmap_, std::memory_order_acq_rel);
  // The old bitmap missed exactly the groups just copied, so they are remembered and copied into
  // it next time.
  spare_stale_groups_ = dirty;
  valid_refresh_pending_.store(false, std::memory_order_relaxed);
  // Pages uploaded from the guest are invalid in the new bitmap.
  CountPageInvalidation();
}

// Fires every watch before the pools are released, since the callbacks are read from the pool
// records. All watch handles are invalid afterwards.
void SharedMemory::ClearCache() {
  FireWatches(0, (kBufferSize - 1) >> page_size_log2_, true);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // Empties the buckets so that no list points into the released blocks.
  std::fill(std::begin(watch_buckets_), std::end(watch_buckets_), nullptr);
  watch_range_pool_.Clear();
  watch_node_pool_.Clear();
  RefreshValidBitmapLocked();
}

SharedMemory::GlobalWatchHandle SharedMemory::RegisterGlobalWatch(GlobalWatchCallback callback,
                                                                  void* context) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // Held by unique_ptr because the address is the handle and must not change when the vector
  // grows.
  global_watches_.push_back(std::make_unique<GlobalWatch>(GlobalWatch{callback, context}));
  return global_watches_.back().get();
}

void SharedMemory::UnregisterGlobalWatch(GlobalWatchHandle handle) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto it = std::find_if(global_watches_.begin(), global_watches_.end(),
                         [handle](const auto& watch) { return watch.get() == handle; });
  // An unknown or already removed handle is ignored.
  if (it != global_watches_.end()) {
    global_watches_.erase(it);
  }
}

// Registers a watch that fires once for the pages touched by the range. The range gets one node in
// each bucket it covers, so firing has to look only at the buckets of the changed pages. Returns
// null for an empty range or one starting outside the buffer.
SharedMemory::WatchHandle SharedMemory::WatchMemoryRange(std::uint32_t start, std::uint32_t length,
                                                         WatchCallback callback,
                                                         void* callback_context,
                                                         void* callback_data,
                                                         std::uint64_t callback_argument) {
  if (start >= kBufferSize || length == 0) {
    return nullptr;
  }
  auto global_lock = thread::global_critical_region::AcquireDirect();
  length = std::min(length, kBufferSize - start);
  WatchRange* range = watch_range_pool_.Allocate();
  range->callback = callback;
  range->callback_context = callback_context;
  range->callback_data = callback_data;
  range->callback_argument = callback_argument;
  range->list_head = nullptr;
  range->page_first = start >> page_size_log2_;
  range->page_last = (start + length - 1) >> page_size_log2_;
  const std::uint32_t bucket_first = (range->page_first << page_size_log2_) >> kWatchBucketSizeLog2;
  const std::uint32_t bucket_last = (range->page_last << page_size_log2_) >> kWatchBucketSizeLog2;
  WatchNode** tail = &range->list_head;
  for (std::uint32_t bucket = bucket_first; bucket <= bucket_last; ++bucket) {
    WatchNode* node = watch_node_pool_.Allocate();
    node->range = range;
    node->range_node_next = nullptr;
    node->bucket_node_previous = nullptr;
    // New nodes go to the head of the bucket list, which needs no walk; a null previous pointer
    // marks the head.
    node->bucket_node_next = watch_buckets_[bucket];
    if (watch_buckets_[bucket] != nullptr) {
      watch_buckets_[bucket]->bucket_node_previous = node;
    }
    watch_buckets_[bucket] = node;
    *tail = node;
    // Nodes are chained in ascending bucket order, and UnlinkWatchRange relies on this to know
    // each node's bucket.
    tail = &node->range_node_next;
  }
  return range;
}

// Removes a watch without calling it. The handle must belong to a watch that has not fired,
// because firing already returned its records to the pool for reuse.
void SharedMemory::UnwatchMemoryRange(WatchHandle handle) {
  if (handle == nullptr) {
    return;
  }
  auto global_lock = thread::global_critical_region::AcquireDirect();
  UnlinkWatchRange(static_cast<WatchRange*>(handle));
}

void SharedMemory::UnlinkWatchRange(WatchRange* range) {
  // Nodes do not store their bucket. It is derived from the first page and counted up along the
  // chain, and is needed when a node is the head of its list.
  std::uint32_t bucket = (range->page_first << page_size_log2_) >> kWatchBucketSizeLog2;
  WatchNode* node = range->list_head;
  while (node != nullptr) {
    WatchNode* next = node->range_node_next;
    if (node->bucket_node_previous != nullptr) {
      node->bucket_node_previous->bucket_node_next = node->bucket_node_next;
    } else {
      watch_buckets_[bucket] = node->bucket_node_next;
    }
    if (node->bucket_node_next != nullptr) {
      node->bucket_node_next->bucket_node_previous = node->bucket_node_previous;
    }
    // The node joins the free list only after its next pointer was read and its neighbours were
    // joined.
    node->next_free = watch_node_pool_.free_list;
    watch_node_pool_.free_list = node;
    node = next;
    ++bucket;
  }
  range->next_free = watch_range_pool_.free_list;
  watch_range_pool_.free_list = range;
}

// Calls the global watches for the address range, then every range watch that overlaps the
// inclusive page range. A range watch is removed after its callback, from all its buckets, so one
// that spans several buckets is called only once.
void SharedMemory::FireWatches(std::uint32_t page_first, std::uint32_t page_last,
                               bool invalidated_by_gpu) {
  const std::uint32_t address_first = page_first << page_size_log2_;
  const std::uint32_t address_last =
      (page_last << page_size_log2_) + ((std::uint32_t(1) << page_size_log2_) - 1);
  const std::uint32_t bucket_first = address_first >> kWatchBucketSizeLog2;
  const std::uint32_t bucket_last = address_last >> kWatchBucketSizeLog2;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (const std::unique_ptr<GlobalWatch>& watch : global_watches_) {
    watch->callback(global_lock, watch->context, address_first, address_last, invalidated_by_gpu);
  }
  for (std::uint32_t bucket = bucket_first; bucket <= bucket_last; ++bucket) {
    WatchNode* node = watch_buckets_[bucket];
    while (node != nullptr) {
      // Read before the unlinking, which recycles this node. A range has one node per bucket, so
      // the next node belongs to another range and stays linked.
      WatchNode* next = node->bucket_node_next;
      WatchRange* range = node->range;
      // Buckets are coarser than pages, so sharing a bucket is not enough; the page ranges have to
      // overlap.
      if (range->page_last >= page_first && range->page_first <= page_last) {
        range->callback(global_lock, range->callback_context, range->callback_data,
                        range->callback_argument, invalidated_by_gpu);
        UnlinkWatchRange(range);
      }
      node = next;
    }
  }
}

// Reduces the valid pages to those written by the GPU and lists them as byte ranges for the
// download. Ranges from an earlier call are released first, so they do not add up.
void SharedMemory::PrepareForTraceDownload() {
  ReleaseTraceDownloadRanges();
  auto global_lock = thread::global_critical_region::AcquireDirect();
  std::uint64_t* valid = valid_bitmap_.load(std::memory_order_relaxed);
  if (valid == nullptr) {
    return;
  }
  // Pages uploaded from the guest are dropped: the trace replays them from
  // its own memory records.
  std::vector<std::uint64_t> uploaded(bitmap_word_count_);
  bool dropped = false;
  for (std::uint32_t i = 0; i < bitmap_word_count_; ++i) {
    const std::uint64_t valid_word = LoadWord(valid[i]);
    // Kept in a copy because the valid bits are cleared right away, while the watches fire only
    // after the whole bitmap has been updated.
    uploaded[i] = valid_word & ~gpu_written_bitmap_[i];
    if (uploaded[i] != 0) {
      StoreWord(valid[i], gpu_written_bitmap_[i]);
      MarkDirtyGroup(i);
      dropped = true;
    }
  }
  if (dropped) CountPageInvalidation();
  ForEachSetRun(
      bitmap_word_count_, [&](std::uint32_t i) { return uploaded[i]; },
      [&](std::uint32_t first, std::uint32_t end) { FireWatches(first, end - 1, false); });
  ForEachSetRun(
      bitmap_word_count_, [&](std::uint32_t i) { return gpu_written_bitmap_[i]; },
      [&](std::uint32_t first, std::uint32_t end) {
        const std::uint32_t start = first << page_size_log2_;
        const std::uint32_t length = (end - first) << page_size_log2_;
        // A run whose host memory cannot be allocated is left out of the list and the page count.
        if (EnsureHostGpuMemoryAllocated(start, length)) {
          trace_download_ranges_.emplace_back(start, length);
          trace_download_page_count_ += end - first;
        }
      });
}

void SharedMemory::ReleaseTraceDownloadRanges() {
  trace_download_ranges_.clear();
  // Clearing alone keeps the capacity; this asks for the memory back once the download is over.
  trace_download_ranges_.shrink_to_fit();
  trace_download_page_count_ = 0;
}

}  // namespace qel::graphics
