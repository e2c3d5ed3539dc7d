/*
 * Exercises the page heaps of a guest address space: where allocations land, which requests are
 * refused, and how release, protection, queries, decommit and the map dump treat regions. Tests on
 * the fixture start with a new address space and reach its heaps by address. Results are checked
 * on two sides, the heap's own table through Info and the host's page protection through
 * HostAccess, since an operation has to keep both in step. Refused calls are also matched against
 * the log, where the expected message must appear exactly once. Two settings, protect_on_release
 * and scribble_heap, are switched case by case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qel/core/cvar.h"
#include "qel/core/memory.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/host.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

QEL_DECLARE_BOOL(protect_on_release);
QEL_DECLARE_BOOL(scribble_heap);

namespace {

namespace mem = qel::memory;
using mem::BaseHeap;
using mem::HeapAllocationInfo;
using mem::kAllocCommit;
using mem::kAllocReserve;
using mem::kProtectRead;
using mem::kProtectWrite;
using mem::PageAccess;
using spdlog::level::err;
using spdlog::level::warn;

constexpr std::uint32_t kRW = kProtectRead | kProtectWrite;
// Reserves and commits in one call. Committing inside an existing region takes kAllocCommit alone,
// because reserving pages that are already reserved is refused.
constexpr std::uint32_t kBoth = kAllocReserve | kAllocCommit;

// The heaps of a fresh guest address space: 0x90000000 (4 KiB pages, empty
// at start), 0x40000000 (64 KiB pages) and 0x00000000 (4 KiB pages, the
// system heap at its top).
class PageHeap : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the heaps without
  // checking the guest again.
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }
  BaseHeap& small() { return *guest_->LookupHeap(0x90000000); }
  BaseHeap& large() { return *guest_->LookupHeap(0x40000000); }
  BaseHeap& low() { return *guest_->LookupHeap(0x00000000); }
  // Reads the protection the host really applies to the page behind a guest address. It can differ
  // from the table: a decommitted page is only reserved in the table while the host still lets it
  // be read and written.
  PageAccess HostAccess(std::uint32_t guest_address) {
    std::size_t length = 0;
    PageAccess access = PageAccess::kReadWrite;
    EXPECT_TRUE(mem::QueryProtect(guest_->TranslateVirtual(guest_address), length, access));
    return access;
  }
  HeapAllocationInfo Info(BaseHeap& heap, std::uint32_t address) {
    // Zeroed first, so a failed query hands back zeros rather than leftover stack contents.
    HeapAllocationInfo info{};
    EXPECT_TRUE(heap.QueryRegionInfo(address, &info));
    return info;
  }

  qel::test::GuestMemory guest_;
};

TEST_F(PageHeap, OrdinaryAllocationsStayOutOfTheSystemHeap) {
  // In the low heap the top part starts at 0x30000000: an ordinary one-page allocation from the
  // top gets 0x2FFFF000, whose last byte is 0x2FFFFFFF, while a system allocation from the bottom
  // gets 0x30000000 itself.
  struct Case {
    const char* name;
    std::uint32_t heap;  // the heap holding this address
    bool system_heap;
    bool top_down;
    std::uint32_t expected;
  } cases[] = {
      // The highest ordinary page lies just below the top part.
      {"low, top-down", 0x00000000, false, true, 0x2FFFF000},
      {"large, top-down", 0x40000000, false, true, 0x6FFF0000},
      {"low, bottom-up", 0x00000000, false, false, 0x00010000},
      {"low system heap, bottom-up", 0x00000000, true, false, 0x30000000},
      {"low system heap, top-down", 0x00000000, true, true, 0x3FFFF000},
      {"large system heap, bottom-up", 0x40000000, true, false, 0x6F000000},
      {"small image heap, top-down", 0x90000000, false, true, 0x9FFFF000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseHeap& heap = *guest_->LookupHeap(c.heap);
    // No row expects this value, so a call that succeeds without storing an address is caught.
    std::uint32_t address = 0xFFFFFFFF;
    // A size of 1 is rounded up to one page of the heap, 4 KiB or 64 KiB, and an alignment of 0
    // means the page size.
    bool ok = c.system_heap ? heap.AllocSystemHeap(1, 0, kBoth, kRW, c.top_down, &address)
                            : heap.Alloc(1, 0, kBoth, kRW, c.top_down, &address);
    ASSERT_TRUE(ok);
    EXPECT_EQ(address, c.expected);
    // Several rows use the same heap; giving the page back lets the next one start from the same
    // state.
    EXPECT_TRUE(heap.Release(address));
  }
}

TEST(PageHeapAlignment, AllocationsStepByTheirAlignment) {
  // Two allocations per row show the step as well as the start. With 64 KiB alignment, a one-page
  // request from the top gets 0x9FFF0000 and then 0x9FFE0000, leaving the 15 pages above each one
  // free. In the row with 0x90001000 taken, the free page at 0x90000000 is too small a gap for two
  // pages, so the search moves on to 0x90002000.
  struct Case {
    const char* name;
    std::uint32_t occupied;  // one page taken first, 0 for none
    std::uint32_t size;
    std::uint32_t alignment;
    bool top_down;
    std::uint32_t first, second;
  } cases[] = {
      {"bottom-up, 64 KiB", 0, 0x1000, 0x10000, false, 0x90000000, 0x90010000},
      {"top-down, 64 KiB", 0, 0x1000, 0x10000, true, 0x9FFF0000, 0x9FFE0000},
      {"bottom-up past a used page", 0x90001000, 0x2000, 0x1000, false, 0x90002000, 0x90004000},
      {"top-down below a used page", 0x9FFFF000, 0x2000, 0x1000, true, 0x9FFFD000, 0x9FFFB000},
      {"bottom-up, aligned past a used page", 0x90000000, 0x1000, 0x10000, false, 0x90010000,
       0x90020000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own address space because its allocations are not released and would shift
    // the addresses of the next row.
    qel::test::GuestMemory guest;
    ASSERT_TRUE(guest.ok());
    BaseHeap& heap = *guest->LookupHeap(0x90000000);
    if (c.occupied) {
      // A reservation is enough to make the search pass over a page; it needs neither commitment
      // nor access.
      ASSERT_TRUE(heap.AllocFixed(c.occupied, 0x1000, 0, kAllocReserve, 0));
    }
    std::uint32_t first = 0, second = 0;
    ASSERT_TRUE(heap.Alloc(c.size, c.alignment, kAllocReserve, kRW, c.top_down, &first));
    ASSERT_TRUE(heap.Alloc(c.size, c.alignment, kAllocReserve, kRW, c.top_down, &second));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST_F(PageHeap, AllocRangeStaysInsideItsInclusiveRange) {
  // Bounds are clamped to the heap and then counted in whole pages: 0x90000000 to 0x90000FFF holds
  // one page, so a request for 0x2000 bytes is too big. A high address in the middle of a page
  // counts that page, so 0x90002800 yields 0x90002000.
  struct Case {
    const char* name;
    std::uint32_t low, high, size;
    bool top_down;
    bool ok;
    std::uint32_t expected;
    const char* message;
  } cases[] = {
      // The high address is the last usable byte: the page above it is not
      // handed out.
      {"top-down, one page", 0x90000000, 0x90000FFF, 0x1000, true, true, 0x90000000, nullptr},
      {"top-down, ends mid-page", 0x90000000, 0x90002800, 0x1000, true, true, 0x90002000, nullptr},
      {"bottom-up", 0x90003000, 0x90008FFF, 0x2000, false, true, 0x90003000, nullptr},
      {"high below low", 0x90005000, 0x90004000, 0x1000, false, false, 0,
       "BaseHeap::Alloc invalid requested range"},
      {"too small", 0x90000000, 0x90000FFF, 0x2000, false, false, 0,
       "BaseHeap::Alloc page count too big for requested range"},
      {"clamped to the heap", 0x10000000, 0xFFFFFFFF, 0x1000, true, true, 0x9FFFF000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::LogCapture log;
    // The refused rows expect 0 here, so a failing call must overwrite the caller's variable and
    // not leave the old value in it.
    std::uint32_t address = 0x1234;
    EXPECT_EQ(small().AllocRange(c.low, c.high, c.size, 0, kAllocReserve, kRW, c.top_down, &address),
              c.ok);
    EXPECT_EQ(address, c.expected);
    if (c.message) {
      EXPECT_EQ(log.Count(err, c.message, "sys"), 1);
    }
    if (c.ok) {
      // Released because the rows overlap: the first takes the only page of a range that later
      // rows use again.
      EXPECT_TRUE(small().Release(address));
    }
  }

  // A range that is full.
  ASSERT_TRUE(small().AllocFixed(0x90000000, 0x2000, 0, kAllocReserve, 0));
  qel::test::LogCapture log;
  std::uint32_t address;
  // Free pages follow directly at 0x90002000, but the search must not leave the range to reach
  // them.
  EXPECT_FALSE(small().AllocRange(0x90000000, 0x90001FFF, 0x1000, 0, kAllocReserve, kRW, false,
                                  &address));
  EXPECT_EQ(log.Count(err, "BaseHeap::Alloc failed to find contiguous range", "sys"), 1);
}

TEST_F(PageHeap, AllocFixedChecksAlignmentAndRange) {
  // An alignment above the page size is lowered with a warning, which is why 0x90001000 is
  // accepted although it is no multiple of 0x10000. The range check must also survive 32-bit
  // overflow: 0xFFFFFFFF rounded up to whole pages wraps to 0, and 0x90000000 + 0xFFFFFFFF wraps
  // to 0x8FFFFFFF, which lies below the heap's end.
  struct Case {
    const char* name;
    std::uint32_t base, size, alignment;
    bool ok;
    spdlog::level::level_enum level;
    const char* message;
  } cases[] = {
      {"clamped alignment", 0x90001000, 0x1000, 0x10000, true, warn,
       "BaseHeap::AllocFixed clamping alignment from 00010000 to page size 00001000 for "
       "base=90001000"},
      {"unaligned base", 0x90000800, 0x1000, 0, false, err,
       "BaseHeap::AllocFixed invalid base alignment: base=90000800 page_size=00001000 "
       "requested_alignment=00001000 heap=90000000-9FFFFFFF"},
      {"past the end", 0x9FFFF000, 0x2000, 0, false, err,
       "BaseHeap::AllocFixed passed out of range address range"},
      {"below the heap", 0x8FFFF000, 0x1000, 0, false, err,
       "BaseHeap::AllocFixed passed out of range address range"},
      {"size near 4 GiB", 0x90000000, 0xFFFFFFFF, 0, false, err,
       "BaseHeap::AllocFixed passed out of range address range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::LogCapture log;
    EXPECT_EQ(small().AllocFixed(c.base, c.size, c.alignment, kBoth, kRW), c.ok);
    EXPECT_EQ(log.Count(c.level, c.message, "sys"), 1);
  }
  // Only the first row allocated anything. Page 0x90000000 was touched by two refused rows, the
  // unaligned base and the huge size, and must still be free.
  EXPECT_EQ(Info(small(), 0x90001000).state, mem::kPageStateCommitted);
  EXPECT_EQ(Info(small(), 0x90000000).state, mem::kPageStateFree);
}

TEST_F(PageHeap, AllocFixedReservesOnceAndCommitsInsideRegions) {
  ASSERT_TRUE(small().AllocFixed(0x90010000, 0x4000, 0, kAllocReserve, kRW));
  // Where the views of a section share its commitment, the page is committed
  // already through the 0x80000000 view of the same pages.
  if (!qel::test::SectionViewsShareCommitment()) {
    EXPECT_EQ(HostAccess(0x90010000), PageAccess::kNoAccess);
  }
  {
    qel::test::LogCapture log;
    // The page is the third of the four reserved above; overlapping a region in part is enough for
    // a refusal.
    EXPECT_FALSE(small().AllocFixed(0x90012000, 0x1000, 0, kAllocReserve, kRW));
    EXPECT_EQ(log.Count(err, "BaseHeap::AllocFixed attempting to reserve an already reserved range",
                        "sys"),
              1);
  }
  // Committing inside the region keeps the region's base and size.
  ASSERT_TRUE(small().AllocFixed(0x90011000, 0x1000, 0, kAllocCommit, kRW));
  HeapAllocationInfo info = Info(small(), 0x90011000);
  EXPECT_EQ(info.allocation_base, 0x90010000u);
  EXPECT_EQ(info.allocation_size, 0x4000u);
  EXPECT_EQ(info.state, mem::kPageStateCommitted);
  // The allocation covers four pages, but the run of pages in the same state ends after one, at
  // 0x90012000, where the region is merely reserved.
  EXPECT_EQ(info.region_size, 0x1000u);
  EXPECT_EQ(HostAccess(0x90011000), PageAccess::kReadWrite);
  EXPECT_EQ(Info(small(), 0x90012000).state, mem::kPageStateReserved);

  // Committing free pages reserves them too.
  qel::test::LogCapture log;
  ASSERT_TRUE(small().AllocFixed(0x90020000, 0x2000, 0, kAllocCommit, kProtectRead));
  // This commit succeeds, with a warning only, and creates a region of its own with the two pages
  // it was given.
  EXPECT_EQ(log.Count(warn, "BaseHeap::AllocFixed attempting commit on unreserved page", "sys"), 1);
  info = Info(small(), 0x90020000);
  EXPECT_EQ(info.state, mem::kPageStateCommitted);
  EXPECT_EQ(info.allocation_size, 0x2000u);
  EXPECT_EQ(HostAccess(0x90021000), PageAccess::kReadOnly);
  // Four pages from the first region and two from the second. Committing 0x90011000 took nothing
  // more, as a reserved page already counts as taken.
  EXPECT_EQ(small().unreserved_page_count(), 0x10000u - 4 - 2);
  EXPECT_EQ(small().GetUnreservedPageCount(), 0x10000u - 4 - 2);
}

TEST_F(PageHeap, ReleaseFreesOnlyRegionStarts) {
  ASSERT_TRUE(small().AllocFixed(0x90004000, 0x3000, 0, kBoth, kRW));
  const std::uint32_t unreserved = small().unreserved_page_count();
  // A region can be released only by its first address. Guest address 0 has a message of its own
  // and is refused before it can be taken for the start of the low heap.
  struct Case {
    const char* name;
    std::uint32_t heap;  // the heap holding this address
    std::uint32_t address;
    const char* message;
  } refused[] = {
      {"second page", 0x90000000, 0x90005000,
       "BaseHeap::Release failed because address is not a region start"},
      {"free page", 0x90000000, 0x90020000,
       "BaseHeap::Release failed because address is not a region start"},
      {"guest zero", 0x00000000, 0x00000000, "BaseHeap::Release: Attempt to free 0!"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    qel::test::LogCapture log;
    std::uint32_t size = 0xAAAA;
    EXPECT_FALSE(guest_->LookupHeap(c.heap)->Release(c.address, &size));
    EXPECT_EQ(log.Count(err, c.message, "sys"), 1);
    // A refused release leaves the caller's size variable as it was.
    EXPECT_EQ(size, 0xAAAAu);
  }
  // A free region at the very start of a heap is no region either.
  qel::test::LogCapture log;
  // Free pages report an allocation base of 0, and for the first page of a heap a base page of 0
  // could pass for a region start. The page's state therefore has to count as well as its
  // position.
  EXPECT_FALSE(large().Release(0x40000000));
  EXPECT_EQ(log.Count(err, "BaseHeap::Release failed because address is not a region start",
                      "sys"),
            1);
  EXPECT_EQ(small().unreserved_page_count(), unreserved);
  EXPECT_EQ(Info(small(), 0x90005000).state, mem::kPageStateCommitted);

  std::uint32_t size = 0;
  EXPECT_TRUE(small().Release(0x90004000, &size));
  // The size comes back in bytes for the whole region, 3 pages of 0x1000, although the caller
  // passed only the address.
  EXPECT_EQ(size, 0x3000u);
  EXPECT_EQ(small().unreserved_page_count(), unreserved + 3);
  HeapAllocationInfo info = Info(small(), 0x90004000);
  EXPECT_EQ(info.state, mem::kPageStateFree);
  EXPECT_EQ(info.allocation_base, 0u);
}

TEST_F(PageHeap, ProtectChangesOneRegionsCommittedPages) {
  // Three adjoining regions: four committed pages, two committed pages, and two that are only
  // reserved. The refused rows below use the borders between them.
  ASSERT_TRUE(small().AllocFixed(0x90000000, 0x4000, 0, kBoth, kRW));
  ASSERT_TRUE(small().AllocFixed(0x90004000, 0x2000, 0, kBoth, kRW));
  ASSERT_TRUE(small().AllocFixed(0x90006000, 0x2000, 0, kAllocReserve, kRW));
  // The request in the "two regions" row covers 0x90003000 to 0x90004FFF, the last page of the
  // first region and the first page of the second. Both are committed with the same protection, so
  // the region border alone is the reason for refusing it.
  struct Case {
    const char* name;
    std::uint32_t address, size;
    const char* message;
  } refused[] = {
      {"zero size", 0x90000000, 0, "BaseHeap::Protect failed due to zero size"},
      {"base outside", 0xA0000000, 0x1000,
       "BaseHeap::Protect failed due to out-of-bounds base address A0000000"},
      {"range outside", 0x9FFFF000, 0x2000,
       "BaseHeap::Protect failed due to out-of-bounds range (00002000 bytes from 9ffff000)"},
      {"two regions", 0x90003000, 0x2000, "BaseHeap::Protect failed due to request spanning regions"},
      {"uncommitted", 0x90006000, 0x1000, "BaseHeap::Protect failed due to uncommitted page"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    qel::test::LogCapture log;
    EXPECT_FALSE(small().Protect(c.address, c.size, kProtectRead));
    EXPECT_EQ(log.Count(err, c.message, "sys"), 1);
  }
  // This page belonged to the request that spanned two regions. It is still writable, so the
  // checks have to finish before any page is changed.
  EXPECT_EQ(HostAccess(0x90003000), PageAccess::kReadWrite);

  std::uint32_t old_protect = 0;
  // Changes the two middle pages of the four, which leaves one untouched page on each side within
  // the same region.
  ASSERT_TRUE(small().Protect(0x90001000, 0x2000, kProtectRead, &old_protect));
  EXPECT_EQ(old_protect, kRW);
  EXPECT_EQ(HostAccess(0x90001000), PageAccess::kReadOnly);
  EXPECT_EQ(HostAccess(0x90002000), PageAccess::kReadOnly);
  EXPECT_EQ(HostAccess(0x90003000), PageAccess::kReadWrite);
  HeapAllocationInfo info = Info(small(), 0x90001000);
  EXPECT_EQ(info.protect, kProtectRead);
  // The protection given at allocation stays on record; only the current one changes.
  EXPECT_EQ(info.allocation_protect, kRW);
  // Counted from the queried page to the end of the run with equal protection, here 0x90001000 up
  // to 0x90003000.
  EXPECT_EQ(info.region_size, 0x2000u);
  ASSERT_TRUE(small().Protect(0x90001000, 0x1000, 0, &old_protect));
  // The old value is the page's current protection before this call, not the one from the
  // allocation.
  EXPECT_EQ(old_protect, kProtectRead);
  EXPECT_EQ(HostAccess(0x90001000), PageAccess::kNoAccess);
}

TEST_F(PageHeap, QueriesDescribeRegionsFromTheQueriedPage) {
  ASSERT_TRUE(small().AllocFixed(0x90010000, 0x4000, 0, kBoth, kRW));
  // Splits the region into two writable and two read-only pages, so that the extent of a run and
  // the size of the allocation differ in the queries below.
  ASSERT_TRUE(small().Protect(0x90012000, 0x2000, kProtectRead));

  HeapAllocationInfo info = Info(small(), 0x90005000);  // inside the first free run
  EXPECT_EQ(info.base_address, 0x90005000u);
  EXPECT_EQ(info.state, mem::kPageStateFree);
  // A free run is measured from the queried address onwards, not from its own start: 0x10000 -
  // 0x5000 = 0xB000 bytes, or 11 pages.
  EXPECT_EQ(info.region_size, 0x90010000u - 0x90005000u);
  EXPECT_EQ(info.allocation_base, 0u);

  info = Info(small(), 0x90010000);
  EXPECT_EQ(info.allocation_base, 0x90010000u);
  EXPECT_EQ(info.allocation_size, 0x4000u);
  EXPECT_EQ(info.region_size, 0x2000u);  // up to the pages with another protect
  EXPECT_EQ(info.protect, kRW);
  info = Info(small(), 0x90013000);
  // The queried page is the last of the region, so one page is left even though two share its
  // protection.
  EXPECT_EQ(info.region_size, 0x1000u);
  EXPECT_EQ(info.protect, kProtectRead);

  // The address is both input and output: any page inside the region goes in and the region's
  // start comes out.
  std::uint32_t address = 0x90013000, size = 0;
  EXPECT_TRUE(small().QueryBaseAndSize(&address, &size));
  EXPECT_EQ(address, 0x90010000u);
  EXPECT_EQ(size, 0x4000u);
  EXPECT_TRUE(small().QuerySize(0x90011000, &size));
  EXPECT_EQ(size, 0x4000u);
  std::uint32_t protect = 0;
  EXPECT_TRUE(small().QueryProtect(0x90013000, &protect));
  EXPECT_EQ(protect, kProtectRead);

  // The result is the weakest access found in the range, and both ends are inclusive. Read-write
  // next to read-only pages gives read-only, and 0x90014000 as the high end touches one byte of a
  // free page, which brings the answer down to no access.
  struct Range {
    std::uint32_t low, high;
    PageAccess expected;
  } ranges[] = {
      {0x90010000, 0x90011FFF, PageAccess::kReadWrite},
      {0x90010000, 0x90013FFF, PageAccess::kReadOnly},
      {0x90010000, 0x90014000, PageAccess::kNoAccess},  // one free page
      {0x90011000, 0x90010000, PageAccess::kNoAccess},  // high below low
      {0x8FFFF000, 0x90010000, PageAccess::kNoAccess},  // below the heap
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(testing::Message() << std::hex << r.low << "-" << r.high);
    EXPECT_EQ(small().QueryRangeAccess(r.low, r.high), r.expected);
  }

  // The lambdas capture nothing, so they fit a plain function pointer. Those with an output value
  // start it at 1 and return true if the query succeeded or failed to clear it; one EXPECT_FALSE
  // thus covers both the refusal and the zeroed result.
  struct OutOfRange {
    const char* message;
    bool (*query)(BaseHeap&);
  } out_of_range[] = {
      {"BaseHeap::QueryRegionInfo base page out of range",
       [](BaseHeap& h) { HeapAllocationInfo i; return h.QueryRegionInfo(0xA0000000, &i); }},
      {"BaseHeap::QuerySize base page out of range",
       [](BaseHeap& h) {
         std::uint32_t s = 1;
         bool ok = h.QuerySize(0xA0000000, &s);
         return ok || s != 0;
       }},
      {"BaseHeap::QuerySize base page out of range",
       [](BaseHeap& h) {
         // This address lies one page below the heap, while the other rows use the first address
         // above it. QueryBaseAndSize reports the failure under the name QuerySize.
         std::uint32_t a = 0x8FFFF000, s = 1;
         bool ok = h.QueryBaseAndSize(&a, &s);
         return ok || s != 0;
       }},
      {"BaseHeap::QueryProtect base page out of range",
       [](BaseHeap& h) {
         std::uint32_t p = 1;
         bool ok = h.QueryProtect(0xA0000000, &p);
         return ok || p != 0;
       }},
  };
  for (const OutOfRange& c : out_of_range) {
    SCOPED_TRACE(c.message);
    // Two rows expect the same message, so each needs its own capture for the count to be 1.
    qel::test::LogCapture log;
    EXPECT_FALSE(c.query(small()));
    EXPECT_EQ(log.Count(err, c.message, "sys"), 1);
  }
}

TEST_F(PageHeap, DecommitUncommitsAndDropsTheContents) {
  ASSERT_TRUE(small().AllocFixed(0x90000000, 0x3000, 0, kBoth, kRW));
  // One marker in each page shows that decommitting the middle page does not spill over to its
  // neighbours.
  guest_.Write32(0x90000010, 0x11111111);
  guest_.Write32(0x90001010, 0x22222222);
  guest_.Write32(0x90002010, 0x33333333);
  // Size 0 is one page.
  EXPECT_TRUE(small().Decommit(0x90001000, 0));
  EXPECT_EQ(Info(small(), 0x90000000).state, mem::kPageStateCommitted);
  EXPECT_EQ(Info(small(), 0x90001000).state, mem::kPageStateReserved);
  EXPECT_EQ(Info(small(), 0x90002000).state, mem::kPageStateCommitted);
  EXPECT_EQ(guest_.Read32(0x90000010), 0x11111111u);
  EXPECT_EQ(guest_.Read32(0x90002010), 0x33333333u);
  // The host access stays; the page reads zero, also once committed again,
  // and through the other image view.
  EXPECT_EQ(HostAccess(0x90001000), PageAccess::kReadWrite);
  EXPECT_EQ(guest_.Read32(0x90001010), 0u);
  // 0x80001010 is the same memory seen through the other view, so the contents must be gone from
  // the shared page and not just hidden in one mapping.
  EXPECT_EQ(guest_.Read32(0x80001010), 0u);
  ASSERT_TRUE(small().AllocFixed(0x90001000, 0x1000, 0, kAllocCommit, kRW));
  EXPECT_EQ(guest_.Read32(0x90001010), 0u);
  // Decommitting does not end the reservation: the page committed again still belongs to the
  // region that starts at 0x90000000.
  EXPECT_EQ(Info(small(), 0x90001000).allocation_base, 0x90000000u);
}

TEST_F(PageHeap, ProtectOnReleaseClosesReleasedPages) {
  // Without the setting a released page keeps its host access; with it the page becomes
  // inaccessible.
  struct Case {
    bool protect_on_release;
    PageAccess after;
  } cases[] = {{false, PageAccess::kReadWrite}, {true, PageAccess::kNoAccess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protect_on_release);
    qel::test::ScopedScalar<bool> flag(FLAGS_protect_on_release_storage_(), c.protect_on_release);
    std::uint32_t address = 0;
    // Two pages of 64 KiB. The checks at offset 0x1F000 fall in the second one, so closing only
    // the first page on release would be noticed.
    ASSERT_TRUE(large().Alloc(0x20000, 0, kBoth, kRW, false, &address));
    EXPECT_EQ(HostAccess(address + 0x1F000), PageAccess::kReadWrite);
    ASSERT_TRUE(large().Release(address));
    EXPECT_EQ(HostAccess(address), c.after);
    EXPECT_EQ(HostAccess(address + 0x1F000), c.after);
    // A new allocation there opens the pages again.
    ASSERT_TRUE(large().AllocFixed(address, 0x20000, 0, kBoth, kRW));
    EXPECT_EQ(HostAccess(address), PageAccess::kReadWrite);
    // Frees the range again so the next row can allocate it from the bottom of the heap.
    ASSERT_TRUE(large().Release(address));
  }
}

TEST_F(PageHeap, ScribbleHeapFillsNewWritablePages) {
  // Filling writes through the guest mapping, so it applies only where the new pages are writable.
  // Read-only pages keep the zeros of fresh memory even with the setting on.
  struct Case {
    const char* name;
    bool scribble;
    std::uint32_t protect;
    bool fixed;
    std::uint8_t expected;  // first byte, when readable
  } cases[] = {
      {"off", false, kRW, false, 0x00},
      {"read-write", true, kRW, false, 0xCD},
      {"read-write, fixed", true, kRW, true, 0xCD},
      {"read-only", true, kProtectRead, false, 0x00},
      // The host keeps a write-only page closed: nothing is written.
      {"write-only", true, kProtectWrite, false, 0x00},
  };
  // Nothing is released in this test, so each row sees pages not used before. The fixed addresses
  // start far above the searched ones, which need at most four times 0x2000 bytes from 0x90000000.
  std::uint32_t next_fixed = 0x90080000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::ScopedScalar<bool> flag(FLAGS_scribble_heap_storage_(), c.scribble);
    std::uint32_t address = 0;
    if (c.fixed) {
      address = next_fixed;
      next_fixed += 0x10000;
      ASSERT_TRUE(small().AllocFixed(address, 0x2000, 0, kBoth, c.protect));
    } else {
      ASSERT_TRUE(small().Alloc(0x2000, 0, kBoth, c.protect, false, &address));
    }
    // Such a page cannot be read without a fault, so only its host protection is checked.
    if (mem::ToPageAccess(c.protect) == PageAccess::kNoAccess) {
      EXPECT_EQ(HostAccess(address), PageAccess::kNoAccess);
      continue;
    }
    EXPECT_EQ(guest_.Read8(address), c.expected);
    // The last byte of the two pages; together with the first it shows that the fill reaches the
    // end of the allocation.
    EXPECT_EQ(guest_.Read8(address + 0x1FFF), c.expected);
  }
}

TEST_F(PageHeap, UnreservedCountFollowsAllocationAndRelease) {
  const std::uint32_t total = small().GetTotalPageCount();
  // 256 MiB in pages of 4 KiB.
  EXPECT_EQ(total, 0x10000u);
  std::uint32_t a = 0, b = 0;
  ASSERT_TRUE(small().Alloc(0x5000, 0, kAllocReserve, kRW, false, &a));
  ASSERT_TRUE(small().Alloc(0x1000, 0, kBoth, kRW, true, &b));
  // Five reserved pages and one committed page count alike. The stored counter and the method
  // GetUnreservedPageCount have to agree after each change.
  EXPECT_EQ(small().unreserved_page_count(), total - 6);
  EXPECT_EQ(small().GetUnreservedPageCount(), total - 6);
  ASSERT_TRUE(small().Release(a));
  // Releasing the first region returns its five pages and leaves the single page at the top taken.
  EXPECT_EQ(small().unreserved_page_count(), total - 1);
  EXPECT_EQ(small().GetUnreservedPageCount(), total - 1);
}

TEST_F(PageHeap, TheDumpOfAnEmptyHeapIsItsHeaderAndOneFreeRun) {
  qel::test::LogCapture log;
  small().DumpMap();
  std::vector<std::string> lines;
  // Keeps only the dump's own category and level, in order, because the comparison below is on the
  // complete list of lines.
  for (const auto& line : log.lines()) {
    if (line.category == "sys" && line.level == err) lines.push_back(line.message);
  }
  const std::vector<std::string> expected = {
      std::string(66, '-'),
      "Heap: 90000000-9FFFFFFF",
      std::string(66, '-'),
      "            Heap Base: 90000000",
      "            Heap Size: 268435456 (10000000)",
      "            Page Size: 4096 (00001000)",
      "           Page Count: 65536",
      "  Host Address Offset: 0 (00000000)",
      "  90000000-9FFFFFFF - 65536 unreserved pages)",
  };
  EXPECT_EQ(lines, expected);

  // Drops the first dump so that the counts below refer to the second one.
  log.Clear();
  ASSERT_TRUE(small().AllocFixed(0x90002000, 0x3000, 0, kAllocReserve, kRW));
  ASSERT_TRUE(small().AllocFixed(0x90005000, 0x1000, 0, kBoth, kProtectRead));
  small().DumpMap();
  // Runs before the last one are printed with an exclusive end, 90002000 for the two pages from
  // 90000000, whereas the final free run ends at the heap's last byte, 9FFFFFFF.
  EXPECT_EQ(log.Count(err, "  90000000-90002000      2p       8192b unreserved", "sys"), 1);
  EXPECT_EQ(log.Count(err, "  90002000-90005000      3p      12288b RES RW", "sys"), 1);
  // The protection column is two characters wide, so a read-only page has a trailing space that
  // belongs to the expected text.
  EXPECT_EQ(log.Count(err, "  90005000-90006000      1p       4096b COM R ", "sys"), 1);
  // The number is the length of this last run, 65536 - 2 - 3 - 1 = 65530, and not the heap's total
  // of free pages, which also includes the two at the start.
  EXPECT_EQ(log.Count(err, "  90006000-9FFFFFFF - 65530 unreserved pages)", "sys"), 1);
}

}  // namespace
