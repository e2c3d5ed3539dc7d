#pragma once

// The backend-independent half of the host GPU buffer that mirrors the
// guest's 512 MiB of physical memory (guest physical 0x00000000-0x1FFFFFFF).
//
// Per host page it keeps whether the host copy is valid and whether the GPU
// wrote it last (a resolve or a memory export). Requests upload the invalid
// pages of a range through the backend; guest CPU writes to uploaded pages
// reach MemoryInvalidationCallback through guest memory's write watches and
// make them invalid; watchers (the texture cache's global watch and its
// per-texture range watches) hear when pages become invalid or are written
// by the GPU. Page states: invalid (neither bit), valid (valid bit only) and
// GPU-written (both bits).
//
// Ownership: each backend derives from SharedMemory, owns the host buffer,
// calls InitializeCommon (and InitializeSparseHostGpuMemory for a sparse
// buffer) once the buffer exists and ShutdownCommon at its shutdown; it
// uploads in UploadRanges and may back granules lazily in
// AllocateSparseHostGpuMemoryRange.
//
// Threads: everything runs on the GPU command thread except
// MemoryInvalidationCallback, which runs on whichever guest thread wrote
// watched memory. One lock guards all page and watch state: the process-wide
// global critical region, held around every change of the bitmaps and the
// watch lists, and handed (held) to watch callbacks, which must not take
// locks in an order that conflicts with it. The all-valid fast tests of the
// requests read the valid bitmap without it (relaxed atomic words); the
// frame-end refresh copies and swaps the bitmaps under it, so a CPU write
// landing meanwhile is never lost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "qel/memory/xmemory.h"

namespace qel::graphics {

class SharedMemory {
 public:
  static constexpr std::uint32_t kBufferSizeLog2 = 29;
  static constexpr std::uint32_t kBufferSize = std::uint32_t(1) << kBufferSizeLog2;
  // Range watches are found through buckets of 4 MiB of guest addresses.
  static constexpr std::uint32_t kWatchBucketSizeLog2 = 22;
  static constexpr std::uint32_t kWatchBucketCount = kBufferSize >> kWatchBucketSizeLog2;
  // The frame-end refresh tracks changes in groups of 64 bitmap words.
  static constexpr std::uint32_t kDirtyGroupWordsLog2 = 6;
  static constexpr std::uint32_t kWatchPoolBlockSize = 8192;
  // The granularity log2 of a buffer that is not sparse.
  static constexpr std::uint32_t kNotSparse = 0xFFFFFFFF;

  // (start, length) pairs of guest physical bytes, or (first page, count).
  using Range = std::pair<std::uint32_t, std::uint32_t>;

  // Receives the held global lock, the context, the first and last byte
  // (inclusive) of the affected range, and whether the GPU wrote it (else
  // the CPU, or the watch list is being torn down).
  using GlobalWatchCallback = void (*)(std::unique_lock<std::recursive_mutex>& global_lock,
                                       void* context, std::uint32_t address_first,
                                       std::uint32_t address_last, bool invalidated_by_gpu);
  using GlobalWatchHandle = void*;
  // Receives the held global lock and the values given to WatchMemoryRange.
  using WatchCallback = void (*)(std::unique_lock<std::recursive_mutex>& global_lock, void* context,
                                 void* data, std::uint64_t argument, bool invalidated_by_gpu);
  using WatchHandle = void*;

  virtual ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Fires every range watch (as GPU writes) and drops the watch pools (global
  // watches stay), then refreshes the valid bitmap as
  // SetSystemPageBlocksValidWithGpuDataWritten does. Backends that override
  // it call this.
  virtual void ClearCache();

  // The part of [start, start + length) inside the buffer, (kBufferSize, 0)
  // when none: all of a guest range that the translated shaders can reach,
  // as they read zero outside the buffer and drop stores there.
  static Range ClampToBuffer(std::uint32_t start, std::uint32_t length) {
    if (start >= kBufferSize) return {kBufferSize, 0};
    return {start, length < kBufferSize - start ? length : kBufferSize - start};
  }

  // Makes the pages of [start, start + length) valid on the host, uploading
  // what is invalid. False for a range outside the 512 MiB, a failed sparse
  // allocation or a failed upload. Length 0 is true.
  bool RequestRange(std::uint32_t start, std::uint32_t length);
  // The same for several (start, length) ranges at once; overlapping and
  // touching ranges merge into one upload list.
  bool RequestRanges(const Range* ranges, std::size_t count);

  // The GPU has written the range: watches fire (invalidated_by_gpu), then
  // the pages turn GPU-written.
  void RangeWrittenByGpu(std::uint32_t start, std::uint32_t length);

  // Every page invalid, nothing GPU-written; no watch fires.
  void InvalidateAllPages();

  // The valid bitmap becomes the GPU-written bitmap (pages uploaded from the
  // guest turn invalid, GPU-written ones stay valid), when the GPU-written
  // bitmap changed since the last refresh. The backends call it at the end
  // of a submission that ends a guest frame.
  void SetSystemPageBlocksValidWithGpuDataWritten();

  // The guest CPU wrote [start, start + length): the pages become invalid
  // and their watches fire. Unless exact_range, the range widens to the run
  // of pages around it in its 64-page word that are not GPU-written. Returns
  // the invalidated page-aligned bytes, or (0, 0xFFFFFFFF) (no bound) for an
  // empty range or one outside the 512 MiB. Called with the global critical
  // region held by guest memory, and directly by trace playback.
  std::pair<std::uint32_t, std::uint32_t> MemoryInvalidationCallback(std::uint32_t start,
                                                                     std::uint32_t length,
                                                                     bool exact_range);

  // Global watches hear every invalidation and GPU write, in registration
  // order.
  GlobalWatchHandle RegisterGlobalWatch(GlobalWatchCallback callback, void* context);
  void UnregisterGlobalWatch(GlobalWatchHandle handle);
  // Watches the pages of a range until the first time any of them becomes
  // invalid or is written by the GPU; the callback runs once. Null for an
  // empty range or one starting outside the 512 MiB.
  WatchHandle WatchMemoryRange(std::uint32_t start, std::uint32_t length, WatchCallback callback,
                               void* callback_context, void* callback_data,
                               std::uint64_t callback_argument);
  // Removes a range watch that has not fired.
  void UnwatchMemoryRange(WatchHandle handle);

  memory::Memory& memory() const { return memory_; }
  std::uint32_t page_size_log2() const { return page_size_log2_; }
  // Sparse statistics: successful allocation calls and bytes backed.
  std::uint32_t sparse_allocation_count() const { return sparse_allocation_count_; }
  std::uint32_t sparse_allocated_bytes() const { return sparse_allocated_bytes_; }
  // Upload statistics: the UploadRanges calls the requests made and the
  // pages they handed over, whether or not the backend managed to copy
  // them. A request over pages that are all valid counts nothing.
  std::uint64_t upload_count() const { return upload_count_.load(std::memory_order_relaxed); }
  std::uint64_t uploaded_page_count() const {
    return uploaded_page_count_.load(std::memory_order_relaxed);
  }
  // Grows each time pages may have lost their validity: a guest CPU write,
  // InvalidateAllPages, the frame-end refresh, a trace download. Whoever
  // keeps ranges it knows to be valid (the draw paths' vertex buffer
  // residency) reads it before requesting them and asks again once it
  // moved; a request over still-valid pages returns at once. Any thread;
  // the growth is published after the bitmap change it stands for.
  std::uint64_t page_invalidation_count() const {
    return page_invalidation_count_.load(std::memory_order_acquire);
  }

 protected:
  explicit SharedMemory(memory::Memory& memory);

  // Creates the bitmaps and registers the invalidation callback with guest
  // memory. False when guest memory refuses the registration.
  bool InitializeCommon();
  // For a sparse buffer: granules of 2^granularity_log2 bytes start unbacked.
  void InitializeSparseHostGpuMemory(std::uint32_t granularity_log2);
  // Fires every watch (not by the GPU), frees the pools, unregisters the
  // callback and drops the bitmaps. Safe to call more than once.
  void ShutdownCommon();

  // Gives host memory to granules [offset, offset + length); the base has
  // none to give.
  virtual bool AllocateSparseHostGpuMemoryRange(std::uint32_t offset_allocations,
                                                std::uint32_t length_allocations);
  // Copies guest physical pages into the buffer: (first page, page count)
  // ranges, sorted and merged where they touch. For each piece it copies,
  // the backend first calls MakeRangeValid (piece bytes, false). False when
  // it cannot upload.
  virtual bool UploadRanges(const std::vector<Range>& upload_page_ranges) = 0;

  // Marks the pages of a byte range valid (and GPU-written or not) and
  // watches them for CPU writes.
  void MakeRangeValid(std::uint32_t start, std::uint32_t length, bool written_by_gpu);

  // For a trace download: pages valid but not GPU-written become invalid
  // (their watches fire), and each run of GPU-written pages goes into
  // trace_download_ranges_ as (start byte, length).
  void PrepareForTraceDownload();
  void ReleaseTraceDownloadRanges();

  memory::Memory& memory_;
  std::uint32_t page_size_log2_;
  std::vector<Range> trace_download_ranges_;
  std::uint32_t trace_download_page_count_ = 0;

 private:
  struct GlobalWatch {
    GlobalWatchCallback callback;
    void* context;
  };
  struct WatchNode;
  struct WatchRange {
    union {
      WatchCallback callback;
      WatchRange* next_free;
    };
    void* callback_context;
    void* callback_data;
    std::uint64_t callback_argument;
    WatchNode* list_head;
    std::uint32_t page_first;
    std::uint32_t page_last;
  };
  struct WatchNode {
    union {
      WatchRange* range;
      WatchNode* next_free;
    };
    WatchNode* range_node_next;
    WatchNode* bucket_node_previous;
    WatchNode* bucket_node_next;
  };
  // Blocks of kWatchPoolBlockSize records, a used count of the newest block
  // and a free list.
  template <typename T>
  struct WatchPool {
    std::vector<std::unique_ptr<T[]>> blocks;
    std::uint32_t newest_used = kWatchPoolBlockSize;
    T* free_list = nullptr;
    T* Allocate();
    void Clear();
  };

  static std::pair<std::uint32_t, std::uint32_t> MemoryInvalidationCallbackThunk(
      void* context, std::uint32_t start, std::uint32_t length, bool exact_range);

  bool EnsureHostGpuMemoryAllocated(std::uint32_t start, std::uint32_t length);
  // Appends the invalid runs of pages [first, last] to upload_page_ranges_,
  // merging a run with the previous one where they touch. Lock held.
  void CollectInvalidRuns(std::uint32_t page_first, std::uint32_t page_last);
  bool AreAllPagesValid(std::uint32_t page_first, std::uint32_t page_last) const;
  // UploadRanges of the collected runs, counted in the upload statistics.
  bool UploadCollectedRuns();
  void CountPageInvalidation() {
    page_invalidation_count_.fetch_add(1, std::memory_order_acq_rel);
  }
  void FireWatches(std::uint32_t page_first, std::uint32_t page_last, bool invalidated_by_gpu);
  // Unlinks a range's nodes from their buckets and frees the range. Lock
  // held.
  void UnlinkWatchRange(WatchRange* range);
  // The frame-end refresh, with the global lock held.
  void RefreshValidBitmapLocked();
  void MarkDirtyGroup(std::uint32_t word_index) {
    dirty_groups_.fetch_or(std::uint32_t(1) << (word_index >> kDirtyGroupWordsLog2),
                           std::memory_order_relaxed);
  }

  std::uint32_t sparse_granularity_log2_ = kNotSparse;
  std::vector<std::uint64_t> sparse_allocated_;
  std::uint32_t sparse_allocation_count_ = 0;
  std::uint32_t sparse_allocated_bytes_ = 0;

  memory::Memory::InvalidationCallbackHandle invalidation_callback_handle_ = nullptr;

  // Reused by every request; GPU command thread only.
  std::vector<Range> upload_page_ranges_;
  // Written by the GPU command thread, read by anyone.
  std::atomic<std::uint64_t> upload_count_{0};
  std::atomic<std::uint64_t> uploaded_page_count_{0};
  std::atomic<std::uint64_t> page_invalidation_count_{0};

  // The two page bitmaps, used in turn as the valid bitmap and its spare.
  // Words are changed under the global lock and read with relaxed atomics,
  // so that the unlocked fast tests never race a writer.
  std::vector<std::uint64_t> page_bitmaps_[2];
  std::atomic<std::uint64_t*> valid_bitmap_{nullptr};
  std::uint64_t* spare_bitmap_ = nullptr;
  // Guarded by the global lock.
  std::vector<std::uint64_t> gpu_written_bitmap_;
  std::atomic<bool> valid_refresh_pending_{false};
  // Groups whose GPU-written or valid words changed since the last refresh.
  std::atomic<std::uint32_t> dirty_groups_{0};
  // Groups that changed before the last refresh: they may still differ in
  // the spare, which was the valid bitmap then. Guarded by the global lock.
  std::uint32_t spare_stale_groups_ = ~std::uint32_t(0);
  std::uint32_t bitmap_word_count_ = 0;

  // Guarded by the global lock.
  std::vector<std::unique_ptr<GlobalWatch>> global_watches_;
  WatchNode* watch_buckets_[kWatchBucketCount] = {};
  WatchPool<WatchRange> watch_range_pool_;
  WatchPool<WatchNode> watch_node_pool_;
};

}  // namespace qel::graphics
