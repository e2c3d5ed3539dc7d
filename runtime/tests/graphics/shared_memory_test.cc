/*
 * Drives SharedMemory through FakeSharedMemory, which records the page runs handed to each upload
 * and each sparse allocation, and checks which guest pages count as valid. A request uploads the
 * invalid pages and makes them valid; CPU writes, trace downloads and cache clears make uploaded
 * pages invalid again, as does the frame-end refresh once a GPU-written change has made it due.
 * GPU writes turn pages valid without an upload. Most checks therefore change some state, request
 * a range again and compare the pages that had to be uploaded. Range and global watches are
 * observed through static callbacks that get their recorder back as the context pointer.
 */
#include "graphics/shared_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qel_test/fake_shared_memory.h"
#include "qel_test/guest_memory.h"

namespace {

using qel::graphics::SharedMemory;
using qel::test::FakeSharedMemory;
using Range = SharedMemory::Range;

// The tests treat the physical space as 0x20000000 bytes, so its pages run from 0 to 0x1FFFF.
constexpr std::uint32_t kPage = 0x1000;
// What MemoryInvalidationCallback returns for a write that is empty or starts past the space.
// Otherwise the pair is a start address and a byte length, not a start and an end.
constexpr std::pair<std::uint32_t, std::uint32_t> kNoBound{0, 0xFFFFFFFF};

// One record per watch callback, in firing order.
struct WatchLog {
  struct Fired {
    // The tag given to Watch, carried through the void* data argument as an integer and never
    // dereferenced.
    std::uintptr_t data;
    bool by_gpu;
  };
  std::vector<Fired> fired;

  // Static so that it can be passed as a plain function; the log is reached through `context`. The
  // lock must arrive held, which is checked on every firing.
  static void Callback(std::unique_lock<std::recursive_mutex>& lock, void* context, void* data,
                       std::uint64_t, bool invalidated_by_gpu) {
    EXPECT_TRUE(lock.owns_lock());
    static_cast<WatchLog*>(context)->fired.push_back(
        {reinterpret_cast<std::uintptr_t>(data), invalidated_by_gpu});
  }
};

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs on memory that was not
    // set up.
    ASSERT_TRUE(guest_.ok());
    ASSERT_TRUE(shared_.Initialize());
  }

  // Watches pages [first, last] with `tag` as its data.
  SharedMemory::WatchHandle Watch(std::uint32_t first, std::uint32_t last, std::uintptr_t tag) {
    // `last` is inclusive, hence the + 1: Watch(3, 5, 1) covers address 0x3000 for 0x3000 bytes.
    return shared_.WatchMemoryRange(first * kPage, (last - first + 1) * kPage, WatchLog::Callback,
                                    &watches_, reinterpret_cast<void*>(tag), 0);
  }
  // The pages a request of [first, last] uploads.
  std::vector<std::uint32_t> UploadsFor(std::uint32_t first, std::uint32_t last) {
    // Clearing first limits the result to this request. The call is not a pure query: it leaves
    // the pages valid, so asking twice in a row gives an empty list the second time.
    shared_.uploads.clear();
    EXPECT_TRUE(shared_.RequestRange(first * kPage, (last - first + 1) * kPage));
    return shared_.UploadedPages();
  }

  // Must be declared before shared_, whose initializer calls guest_.memory(). Members are
  // destroyed in reverse order, so the guest memory also outlives shared_.
  qel::test::GuestMemory guest_;
  FakeSharedMemory shared_{guest_.memory()};
  WatchLog watches_;
};

// Both ends are inclusive, as in UploadsFor: Pages(8, 12) gives five pages.
std::vector<std::uint32_t> Pages(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> pages;
  for (std::uint32_t page = first; page <= last; ++page) pages.push_back(page);
  return pages;
}

TEST_F(SharedMemoryTest, RequestsUploadOnlyInvalidPagesInsideThePhysicalSpace) {
  // An empty range succeeds without an upload. The third request starts on the last page but ends
  // at 0x20001000, and it fails as a whole: not even its first page is uploaded.
  EXPECT_TRUE(shared_.RequestRange(0x5000, 0));
  EXPECT_FALSE(shared_.RequestRange(0x20000000, 1));
  EXPECT_FALSE(shared_.RequestRange(0x1FFFF000, 0x2000));
  EXPECT_TRUE(shared_.uploads.empty());

  EXPECT_EQ(UploadsFor(8, 12), Pages(8, 12));
  // Five adjacent invalid pages go out in one call, not in one call per page.
  EXPECT_EQ(shared_.uploads.size(), 1u);
  EXPECT_TRUE(UploadsFor(8, 12).empty());
  EXPECT_TRUE(shared_.uploads.empty()) << "an all-valid range makes no upload call";

  // A CPU write to page 10 alone leaves one hole in the valid range.
  shared_.MemoryInvalidationCallback(10 * kPage, 4, true);
  EXPECT_EQ(UploadsFor(8, 12), std::vector<std::uint32_t>{10});

  // The last page of the space is requestable.
  EXPECT_EQ(UploadsFor(0x1FFFF, 0x1FFFF), std::vector<std::uint32_t>{0x1FFFF});
}

// The statistics count every UploadRanges call and its pages, failed ones
// too, and nothing for a request whose pages are all valid; the page
// invalidation count grows with each change that can make valid pages
// invalid, and with nothing else.
TEST_F(SharedMemoryTest, StatisticsCountUploadsAndPageInvalidations) {
  // One action and the amount by which it must raise each of the three counters.
  struct Row {
    const char* name;
    std::function<void()> act;
    std::uint64_t uploads;
    std::uint64_t pages;
    std::uint64_t invalidations;
  };
  // Pages 0x30-0x31 and 0x32 touch, so requesting both must count as one upload of three pages.
  const Range two[] = {{0x30000, 0x2000}, {0x32000, 0x1000}};
  // The order of the rows matters, since they share one fixture: the repeated request relies on
  // the pages the first row uploaded, the refresh on the GPU write just before it, and the last
  // row on the trace download that already dropped the uploaded pages.
  const Row rows[] = {
      {"a request of invalid pages", [&] { shared_.RequestRange(0x10000, 3 * kPage); }, 1, 3, 0},
      {"the same range again", [&] { shared_.RequestRange(0x10000, 3 * kPage); }, 0, 0, 0},
      {"touching ranges at once", [&] { shared_.RequestRanges(two, 2); }, 1, 3, 0},
      {"an exact CPU write", [&] { shared_.MemoryInvalidationCallback(0x11000, 4, true); }, 0, 0,
       1},
      {"its page requested", [&] { shared_.RequestRange(0x10000, 3 * kPage); }, 1, 1, 0},
      {"a write outside the space",
       [&] { shared_.MemoryInvalidationCallback(0x20000000, 4, false); }, 0, 0, 0},
      {"a GPU write", [&] { shared_.RangeWrittenByGpu(0x40000, kPage); }, 0, 0, 0},
      {"the frame-end refresh after it",
       [&] { shared_.SetSystemPageBlocksValidWithGpuDataWritten(); }, 0, 0, 1},
      {"a refresh with nothing pending",
       [&] { shared_.SetSystemPageBlocksValidWithGpuDataWritten(); }, 0, 0, 0},
      {"a failed upload",
       [&] {
         // Makes a single upload fail, so the rows after it upload normally again.
         shared_.fail_next_uploads = 1;
         shared_.RequestRange(0x50000, kPage);
       },
       1, 1, 0},
      {"every page invalidated", [&] { shared_.InvalidateAllPages(); }, 0, 0, 1},
      {"a trace download with uploaded pages",
       [&] {
         // InvalidateAllPages ran in the row before, so this page has to be uploaded, and the
         // download then has an uploaded page to invalidate.
         shared_.RequestRange(0x60000, kPage);
         shared_.PrepareForTraceDownload();
       },
       1, 1, 1},
      {"a trace download with none", [&] { shared_.PrepareForTraceDownload(); }, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The counters run on across rows, so each row compares differences from these snapshots.
    const std::uint64_t uploads = shared_.upload_count();
    const std::uint64_t pages = shared_.uploaded_page_count();
    const std::uint64_t invalidations = shared_.page_invalidation_count();
    row.act();
    EXPECT_EQ(shared_.upload_count() - uploads, row.uploads);
    EXPECT_EQ(shared_.uploaded_page_count() - pages, row.pages);
    EXPECT_EQ(shared_.page_invalidation_count() - invalidations, row.invalidations);
  }
}

TEST_F(SharedMemoryTest, RequestRangesMergesTouchingRangesIntoOneUpload) {
  // Given out of order and with an empty entry. Requests are in bytes, but recorded uploads are in
  // pages: pages 2 and 1 become the run {1, 2}, first page 1 and two pages long.
  const Range touching[] = {{0x2000, 0x1000}, {0x1000, 0x1000}, {0x9000, 0}};
  ASSERT_TRUE(shared_.RequestRanges(touching, 3));
  ASSERT_EQ(shared_.uploads.size(), 1u);
  EXPECT_EQ(shared_.uploads[0], (std::vector<Range>{{1, 2}}));

  const Range empty[] = {{0x4000, 0}, {0x8000, 0}};
  EXPECT_TRUE(shared_.RequestRanges(empty, 2));
  // One range past the end fails the whole call. The upload count stays at 1, so page 4, which is
  // inside the space, was not uploaded either.
  const Range outside[] = {{0x4000, 0x1000}, {0x1FFFF000, 0x2000}};
  EXPECT_FALSE(shared_.RequestRanges(outside, 2));
  EXPECT_EQ(shared_.uploads.size(), 1u);

  // Overlapping ranges and a hole: one call, sorted runs of invalid pages.
  shared_.uploads.clear();
  // Pages 6-8 and 1-6 together cover 1-8. Pages 1 and 2 are still valid from the first request,
  // which leaves 3-8: first page 3, six pages.
  const Range overlapping[] = {{0x6000, 0x3000}, {0x1000, 0x6000}};
  ASSERT_TRUE(shared_.RequestRanges(overlapping, 2));
  ASSERT_EQ(shared_.uploads.size(), 1u);
  EXPECT_EQ(shared_.uploads[0], (std::vector<Range>{{3, 6}}));
}

TEST_F(SharedMemoryTest, FailedUploadsAndAllocationsFailTheRequest) {
  // Stays in force until it is reset, so both the single-range and the multi-range request meet
  // it.
  shared_.fail_uploads = true;
  EXPECT_FALSE(shared_.RequestRange(0x3000, 0x1000));
  const Range two[] = {{0x3000, 0x1000}, {0x8000, 0x1000}};
  EXPECT_FALSE(shared_.RequestRanges(two, 2));
  shared_.fail_uploads = false;
  EXPECT_EQ(UploadsFor(3, 3), std::vector<std::uint32_t>{3}) << "a failed upload left it invalid";
}

TEST(SharedMemorySparse, GranulesAreBackedOnceInRuns) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  FakeSharedMemory shared(guest.memory());
  ASSERT_TRUE(shared.Initialize(22));  // 4 MiB granules

  // The range ends at 0x800000, exactly on a granule border, so it touches granules 0 and 1 and
  // not 2. Two granules of 4 MiB give the 0x800000 allocated bytes.
  ASSERT_TRUE(shared.RequestRange(0x200000, 0x600000));
  EXPECT_EQ(shared.sparse_allocations, (std::vector<Range>{{0, 2}}));
  EXPECT_EQ(shared.sparse_allocated_bytes(), 0x800000u);
  // Both granules are backed already, so the list of allocations must not grow.
  ASSERT_TRUE(shared.RequestRange(0x200000, 0x600000));
  EXPECT_EQ(shared.sparse_allocations.size(), 1u);

  // A range over granules 1-4 backs only 2-4, in one call.
  ASSERT_TRUE(shared.RequestRange(0x700000, 0xA00000));
  EXPECT_EQ(shared.sparse_allocations.back(), (Range{2, 3}));
  EXPECT_EQ(shared.sparse_allocation_count(), 2u);

  shared.fail_sparse_allocations = true;
  shared.uploads.clear();
  // 0x1400000 >> 22 is granule 5, the first one not yet backed, so this request cannot avoid an
  // allocation.
  EXPECT_FALSE(shared.RequestRange(0x1400000, 0x1000));
  EXPECT_TRUE(shared.uploads.empty()) << "nothing is uploaded into an unbacked granule";
  shared.fail_sparse_allocations = false;
  EXPECT_TRUE(shared.RequestRange(0x1400000, 0x1000));
}

TEST_F(SharedMemoryTest, CpuWritesInvalidateTheRunOfCpuPagesAroundThem) {
  struct Case {
    bool exact;
    std::uint32_t first, last;
  };
  // Pages 10 and 20 will be GPU-written and bound the run. A write to page 15 that is not exact
  // invalidates 11-19; an exact one stays within page 15.
  const Case cases[] = {{false, 11, 19}, {true, 15, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exact ? "exact" : "not exact");
    // Requires all 64 pages to be invalid at the top of each row. The exact invalidation of the
    // whole range that ends the loop body provides this, and it covers the GPU-written pages too.
    ASSERT_EQ(UploadsFor(0, 63).size(), 64u);
    shared_.RangeWrittenByGpu(10 * kPage, kPage);
    shared_.RangeWrittenByGpu(20 * kPage, kPage);
    // The returned bound is in bytes: for 11-19 it is start 0xB000 and length 0x9000.
    EXPECT_EQ(shared_.MemoryInvalidationCallback(15 * kPage + 0x10, 8, c.exact),
              std::make_pair(c.first * kPage, (c.last - c.first + 1) * kPage));
    // The GPU-written pages 10 and 20 are missing from the uploads, so they stayed valid.
    EXPECT_EQ(UploadsFor(0, 63), Pages(c.first, c.last));
    // Re-validate for the next row.
    shared_.MemoryInvalidationCallback(0, 64 * kPage, true);
  }
  EXPECT_EQ(shared_.MemoryInvalidationCallback(0x20000000, 4, false), kNoBound);
  EXPECT_EQ(shared_.MemoryInvalidationCallback(0x1000, 0, false), kNoBound);
}

TEST_F(SharedMemoryTest, RangeWatchesFireOnceForPagesTheyCover) {
  // Two neighbouring watches, so that an exact write to page 4 can show that only the first one
  // fires.
  Watch(3, 5, 1);
  Watch(6, 9, 2);
  shared_.MemoryInvalidationCallback(4 * kPage, 4, true);
  ASSERT_EQ(watches_.fired.size(), 1u);
  EXPECT_EQ(watches_.fired[0].data, 1u);
  EXPECT_FALSE(watches_.fired[0].by_gpu);
  shared_.MemoryInvalidationCallback(4 * kPage, 4, true);
  EXPECT_EQ(watches_.fired.size(), 1u) << "a range watch fires at most once";

  // Without GPU-written pages in the word a CPU write reaches all of it.
  Watch(3, 5, 3);
  shared_.MemoryInvalidationCallback(4 * kPage, 4, false);
  ASSERT_EQ(watches_.fired.size(), 3u);
  // Watch 2 is still armed and fires along with watch 3. Adding the tags, 2 + 3, keeps the check
  // independent of the order in which they fire.
  EXPECT_EQ(watches_.fired[1].data + watches_.fired[2].data, 5u);

  // An unwatched range never fires; one spanning two 4 MiB buckets fires
  // once and leaves both buckets.
  SharedMemory::WatchHandle gone = Watch(30, 31, 4);
  shared_.UnwatchMemoryRange(gone);
  // A 4 MiB bucket holds 0x400 pages, so this watch lies in buckets 0 and 1. The write to page
  // 0x400 fires it through the second bucket; the one to 0x3FF must then find nothing left in the
  // first.
  Watch(0x3FF, 0x401, 5);
  shared_.MemoryInvalidationCallback(30 * kPage, kPage, true);
  shared_.MemoryInvalidationCallback(0x400 * kPage, kPage, true);
  shared_.MemoryInvalidationCallback(0x3FF * kPage, kPage, true);
  ASSERT_EQ(watches_.fired.size(), 4u);
  EXPECT_EQ(watches_.fired[3].data, 5u);
  // A range outside the space or of zero length gets no watch, which the null handle reports.
  EXPECT_EQ(shared_.WatchMemoryRange(0x20000000, 4, WatchLog::Callback, &watches_, nullptr, 0),
            nullptr);
  EXPECT_EQ(shared_.WatchMemoryRange(0x1000, 0, WatchLog::Callback, &watches_, nullptr, 0),
            nullptr);
}

TEST_F(SharedMemoryTest, GpuWritesFireWatchesBeforeThePagesTurnGpuWritten) {
  // Calls back into RequestRange from inside a watch callback. The lock is already held there, and
  // a recursive mutex lets the same thread take it again.
  struct Probe {
    FakeSharedMemory* shared;
    std::vector<std::uint32_t> uploaded_inside;
    bool by_gpu = false;
    static void Callback(std::unique_lock<std::recursive_mutex>&, void* context, void*,
                         std::uint64_t, bool invalidated_by_gpu) {
      auto* self = static_cast<Probe*>(context);
      self->by_gpu = invalidated_by_gpu;
      // Not yet valid: the request inside the callback uploads it.
      self->shared->uploads.clear();
      EXPECT_TRUE(self->shared->RequestRange(7 * kPage, kPage));
      self->uploaded_inside = self->shared->UploadedPages();
    }
  } probe{&shared_, {}};
  shared_.WatchMemoryRange(7 * kPage, kPage, Probe::Callback, &probe, nullptr, 0);
  // Sixteen bytes are enough to mark the whole page as GPU-written. Had the page been marked
  // before the watches fired, the request in the callback would have found it valid and uploaded
  // nothing.
  shared_.RangeWrittenByGpu(7 * kPage, 0x10);
  EXPECT_TRUE(probe.by_gpu);
  EXPECT_EQ(probe.uploaded_inside, std::vector<std::uint32_t>{7});
  // Afterwards the page is GPU-written: it survives the frame-end refresh.
  shared_.SetSystemPageBlocksValidWithGpuDataWritten();
  EXPECT_TRUE(UploadsFor(7, 7).empty());
}

TEST_F(SharedMemoryTest, GlobalWatchesHearEveryInvalidationUntilUnregistered) {
  struct Heard {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::vector<bool> by_gpu;
    // Unlike a range watch, this gets the address range itself, rounded out to whole pages with an
    // inclusive end: four bytes at 0x5010 are reported as 0x5000 to 0x5FFF.
    static void Callback(std::unique_lock<std::recursive_mutex>&, void* context,
                         std::uint32_t first, std::uint32_t last, bool invalidated_by_gpu) {
      auto* self = static_cast<Heard*>(context);
      self->ranges.emplace_back(first, last);
      self->by_gpu.push_back(invalidated_by_gpu);
    }
  } heard;
  SharedMemory::GlobalWatchHandle handle = shared_.RegisterGlobalWatch(Heard::Callback, &heard);
  shared_.MemoryInvalidationCallback(0x5010, 4, true);
  shared_.RangeWrittenByGpu(0x8000, 0x2000);
  shared_.UnregisterGlobalWatch(handle);
  // Repeats the first write after unregistering; a third entry in `ranges` would mean the watch
  // was still connected.
  shared_.MemoryInvalidationCallback(0x5010, 4, true);
  EXPECT_EQ(heard.ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x5000, 0x5FFF},
                                                                                {0x8000, 0x9FFF}}));
  EXPECT_EQ(heard.by_gpu, (std::vector<bool>{false, true}));
}

TEST_F(SharedMemoryTest, FrameEndRefreshKeepsOnlyGpuWrittenPagesValid) {
  // Uploaded pages in groups 0 and 2 (4096 pages per group), GPU-written
  // pages in group 1.
  ASSERT_EQ(UploadsFor(5, 6).size(), 2u);
  // Page 0x2005 is in group 2 (0x2005 / 0x1000), and 0x1005 below is in group 1, so groups with
  // and without GPU-written pages are refreshed together.
  ASSERT_EQ(UploadsFor(0x2005, 0x2005).size(), 1u);
  shared_.RangeWrittenByGpu(0x1005 * kPage, kPage);
  shared_.SetSystemPageBlocksValidWithGpuDataWritten();
  EXPECT_EQ(UploadsFor(5, 6), Pages(5, 6));
  EXPECT_EQ(UploadsFor(0x2005, 0x2005), std::vector<std::uint32_t>{0x2005});
  EXPECT_TRUE(UploadsFor(0x1005, 0x1005).empty());

  // Only a GPU-written change makes the next refresh due; the refresh after
  // that still drops the pages uploaded before the previous one, though the
  // bitmap it fills was not the one they were uploaded into.
  shared_.SetSystemPageBlocksValidWithGpuDataWritten();
  // No GPU write came since the last refresh, so this one did nothing and the pages uploaded again
  // above are still valid.
  EXPECT_TRUE(UploadsFor(5, 6).empty());
  shared_.RangeWrittenByGpu(0x3000 * kPage, kPage);
  shared_.SetSystemPageBlocksValidWithGpuDataWritten();
  shared_.RangeWrittenByGpu(0x4000 * kPage, kPage);
  shared_.SetSystemPageBlocksValidWithGpuDataWritten();
  EXPECT_EQ(UploadsFor(5, 6), Pages(5, 6));
  // Written by the GPU before the first of the two refreshes, so it has to survive both.
  EXPECT_TRUE(UploadsFor(0x3000, 0x3000).empty());

  // Drops GPU-written pages as well as uploaded ones; the loop samples both kinds and the last
  // page of the space.
  shared_.InvalidateAllPages();
  for (std::uint32_t page : {5u, 0x1005u, 0x3000u, 0x1FFFFu}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(UploadsFor(page, page), std::vector<std::uint32_t>{page});
  }
  // Page 0x1005 is now merely uploaded. Its being dropped here shows that InvalidateAllPages also
  // cleared its GPU-written state.
  shared_.SetSystemPageBlocksValidWithGpuDataWritten();
  EXPECT_EQ(UploadsFor(0x1005, 0x1005), std::vector<std::uint32_t>{0x1005});
}

TEST_F(SharedMemoryTest, ClearCacheFiresEveryWatchAsAGpuWrite) {
  Watch(1, 1, 1);
  Watch(0x1FFFF, 0x1FFFF, 2);
  ASSERT_EQ(UploadsFor(1, 1).size(), 1u);
  // Page 0x800 lies outside both watches, so `fired` is still empty and both firings counted later
  // come from ClearCache.
  shared_.RangeWrittenByGpu(0x800 * kPage, kPage);
  ASSERT_TRUE(watches_.fired.empty());
  shared_.ClearCache();
  ASSERT_EQ(watches_.fired.size(), 2u);
  EXPECT_TRUE(watches_.fired[0].by_gpu && watches_.fired[1].by_gpu);
  // The uploaded page is lost but the GPU-written page 0x800 is kept, the same split as in a
  // frame-end refresh.
  EXPECT_EQ(UploadsFor(1, 1), std::vector<std::uint32_t>{1});
  EXPECT_TRUE(UploadsFor(0x800, 0x800).empty());
  // Watches made after the pools were dropped work.
  Watch(2, 2, 3);
  shared_.MemoryInvalidationCallback(2 * kPage, 4, true);
  ASSERT_EQ(watches_.fired.size(), 3u);
}

TEST_F(SharedMemoryTest, TraceDownloadListsGpuWrittenRunsAndDropsUploads) {
  ASSERT_EQ(UploadsFor(60, 70).size(), 11u);
  shared_.RangeWrittenByGpu(62 * kPage, 4 * kPage);  // 62-65, across a word
  // A run that reaches the very end of the space must still be closed and listed.
  shared_.RangeWrittenByGpu(0x1FFFE * kPage, 2 * kPage);
  Watch(60, 60, 1);
  shared_.PrepareForTraceDownload();
  // These ranges are in bytes, unlike the recorded uploads. Pages 62-65 cross the word border at
  // 64 and still form one range.
  EXPECT_EQ(shared_.trace_download_ranges(),
            (std::vector<Range>{{62 * kPage, 4 * kPage}, {0x1FFFE * kPage, 2 * kPage}}));
  EXPECT_EQ(shared_.trace_download_page_count(), 6u);
  // Page 60 was uploaded but not GPU-written, so dropping it fires its watch.
  EXPECT_EQ(watches_.fired.size(), 1u);
  EXPECT_EQ(UploadsFor(60, 70), (std::vector<std::uint32_t>{60, 61, 66, 67, 68, 69, 70}));
}

TEST_F(SharedMemoryTest, AGuestStoreIntoAnUploadedPageMakesItUploadAgain) {
  ASSERT_TRUE(guest_.CommitPhysicalWindow(0x10000));
  // Page 2 GPU-written, page 3 uploaded: the write's run starts at page 3.
  shared_.RangeWrittenByGpu(2 * kPage, kPage);
  ASSERT_EQ(UploadsFor(3, 3).size(), 1u);
  // Both pages must be valid before the store, or the upload of page 3 afterwards would prove
  // nothing.
  ASSERT_TRUE(UploadsFor(2, 3).empty());

  guest_.Write32(0xA0003004, 0x12345678);  // a real store: the page is watched

  // The store must take effect as well as invalidate the page.
  EXPECT_EQ(guest_.Read32(0xA0003004), 0x12345678u);
  EXPECT_EQ(UploadsFor(2, 3), std::vector<std::uint32_t>{3});
}

// The frame-end refresh and a CPU write on another thread: whichever comes
// first, a page the CPU wrote last is never left valid.
TEST_F(SharedMemoryTest, ACpuWriteDuringTheFrameEndRefreshIsNotLost) {
  constexpr std::uint32_t kWrittenPage = 0x123;
  // The interleaving is left to the scheduler, so many rounds are run to meet different ones. The
  // GPU write at the start of each round makes the page valid and a refresh due.
  for (int round = 0; round < 2000; ++round) {
    shared_.RangeWrittenByGpu(kWrittenPage * kPage, kPage);
    std::thread refresh([&] { shared_.SetSystemPageBlocksValidWithGpuDataWritten(); });
    std::thread cpu_write(
        [&] { shared_.MemoryInvalidationCallback(kWrittenPage * kPage + 8, 4, true); });
    // Both threads are joined before the ASSERT, because it can return from the test and
    // destroying a joinable std::thread terminates the process.
    refresh.join();
    cpu_write.join();
    ASSERT_EQ(UploadsFor(kWrittenPage, kWrittenPage), std::vector<std::uint32_t>{kWrittenPage})
        << "round " << round;
  }
}

}  // namespace
