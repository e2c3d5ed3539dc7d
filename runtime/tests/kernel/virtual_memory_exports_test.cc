// The virtual-memory exports as translated code calls them: allocation with
// its rounding and refusals, zeroing and protection on commit, frees,
// protection changes and the queries, over a real guest address space.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kernel/xboxkrnl/xboxkrnl_memory_exports.h"
#include "memory_export_fixture.h"
#include "qel/core/status.h"
#include "qel/memory/heap.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

using qel::kernel::xboxkrnl::FromXdkProtectFlags;
using qel::kernel::xboxkrnl::ToXdkProtectFlags;
using qel::test::LogCapture;

// Passes base and size words to the virtual-memory exports and checks the status, the words
// written back and the state of the pages. The inherited fixture supplies the allocate and free
// calls; Query, QueryProtect and AllBytes read the outcome back. Tests place regions at fixed
// addresses so that rounding can be checked exactly, and table rows either use separate offsets or
// must leave the shared region unchanged. Protection comes in two encodings: console flags at the
// exports, and four heap bits that the ProtectFlags tests convert to and from them.
constexpr std::uint32_t kCommit = 0x1000;
constexpr std::uint32_t kReserve = 0x2000;
constexpr std::uint32_t kDecommit = 0x4000;
constexpr std::uint32_t kRelease = 0x8000;
constexpr std::uint32_t kReset = 0x80000;
constexpr std::uint32_t kTopDown = 0x100000;
// Matters together with kCommit: the pages then keep whatever bytes they held.
constexpr std::uint32_t kNoZero = 0x800000;
// Without a base this selects the 64 KiB heap instead of the 4 KiB one.
constexpr std::uint32_t kLargePages = 0x20000000;

constexpr std::uint32_t kNoAccess = 0x01;
constexpr std::uint32_t kReadOnly = 0x02;
constexpr std::uint32_t kReadWrite = 0x04;

// States as NtQueryVirtualMemory reports them. Two share their numbers with request bits, but
// kStateFree has no counterpart among the requests above.
constexpr std::uint32_t kStateCommit = 0x1000;
constexpr std::uint32_t kStateReserve = 0x2000;
constexpr std::uint32_t kStateFree = 0x10000;

// Free ranges of the 4 KiB and 64 KiB virtual heaps that the tests place
// fixed allocations in.
constexpr std::uint32_t kFixed4K = 0x1C000000;
// Allocations here round to 0x10000: an offset of 0x12345 becomes 0x10000.
constexpr std::uint32_t kFixed64K = 0x5C000000;

// Adds ways to look at pages from outside the call under test, so that a status is not the only
// evidence of what happened.
class VirtualMemoryExports : public qel::test::MemoryExportTest {
 protected:
  // `status` is the export's result; the other seven members follow the order of the words in the
  // guest record.
  struct Info {
    std::uint32_t status;
    std::uint32_t base_address, allocation_base, allocation_protect, region_size, state, protect,
        type;
  };
  // NtQueryVirtualMemory into a record at word(8).
  Info Query(std::uint32_t address, std::uint32_t region_type = 0) {
    // Words 8 to 14 hold the record, clear of words 0 to 3, in which the tests keep base, size and
    // previous protection.
    const std::uint32_t record = word(8);
    // The paint shows whether a refused query left the record alone; the members of Info then read
    // 0xDDDDDDDD.
    for (int i = 0; i < 7; ++i) Write32(record + 4 * i, 0xDDDDDDDD);
    const std::uint32_t status = Result("NtQueryVirtualMemory", {address, record, region_type});
    Info info{};
    info.status = status;
    // Maps each record word to its member by position, so the order of this array is the layout
    // being tested.
    std::uint32_t* fields[] = {&info.base_address, &info.allocation_base, &info.allocation_protect,
                               &info.region_size,  &info.state,           &info.protect,
                               &info.type};
    for (int i = 0; i < 7; ++i) *fields[i] = Read32(record + 4 * i);
    return info;
  }
  // Reports 0 both for a free page and for one without access. Use Query where the two must be
  // told apart.
  std::uint32_t QueryProtect(std::uint32_t address) {
    return Result("MmQueryAddressProtect", {address});
  }
  // Callers fill right after a read-write commit, while the pages can be written.
  void Fill(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
    memory().Fill(address, size, value);
  }
  // Whether every byte of the range holds `value`.
  bool AllBytes(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
    // Reads through a host pointer, so the pages must be readable at that moment; a page without
    // access has to be opened first. A size of 0 gives true.
    const std::uint8_t* host = memory().TranslateVirtual(address);
    for (std::uint32_t i = 0; i < size; ++i) {
      if (host[i] != value) return false;
    }
    return true;
  }
};

TEST(ProtectFlags, ToConsoleFlags) {
  // Heap bit 1 is read, 2 is write, 4 becomes 0x200 and 8 becomes 0x400. So 0xF gives 0x004 |
  // 0x200 | 0x400 = 0x604. Write without read (0x2) has no console flag of its own and comes out
  // as read-write, 0x004.
  struct Case {
    std::uint32_t heap;
    std::uint32_t console;
  } cases[] = {
      {0x0, 0x001}, {0x1, 0x002}, {0x2, 0x004}, {0x3, 0x004}, {0x4, 0x201},
      {0x5, 0x202}, {0x7, 0x204}, {0x8, 0x401}, {0xB, 0x404}, {0xF, 0x604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heap);
    EXPECT_EQ(ToXdkProtectFlags(c.heap), c.console);
  }
}

TEST(ProtectFlags, FromConsoleFlags) {
  // The execute variants 0x20 and 0x40 map to plain read and read-write, and a read-only kind wins
  // whenever both are present. 0x10 and 0x80 contribute nothing, while 0x200 and 0x400 carry over
  // without any access kind: 0x200 alone gives 0x4.
  struct Case {
    std::uint32_t console;
    std::uint32_t heap;
  } cases[] = {
      {0x001, 0x0}, {0x002, 0x1}, {0x004, 0x3}, {0x020, 0x1}, {0x040, 0x3},
      {0x006, 0x1},  // read-only wins over read-write
      {0x044, 0x3}, {0x060, 0x1}, {0x010, 0x0}, {0x080, 0x0}, {0x000, 0x0},
      {0x204, 0x7}, {0x402, 0x9}, {0x604, 0xF}, {0x200, 0x4}, {0x400, 0x8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    EXPECT_EQ(FromXdkProtectFlags(c.console), c.heap);
  }
}

TEST(ProtectFlags, RoundTripKeepsEveryHeapProtectionButWriteOnly) {
  for (std::uint32_t heap = 0; heap < 16; ++heap) {
    SCOPED_TRACE(heap);
    // Four of the 16 values change: 2, 6, 10 and 14 gain the read bit. For example 6 becomes 0x204
    // and returns as 7.
    const std::uint32_t expected = (heap & 3) == 2 ? heap | 1 : heap;
    EXPECT_EQ(FromXdkProtectFlags(ToXdkProtectFlags(heap)), expected);
  }
}

TEST_F(VirtualMemoryExports, AllocationRoundsBaseAndSize) {
  // Base and size are rounded separately: 0x1C001234 with size 0x1000 becomes 0x1C001000 with size
  // 0x1000, although the range as asked reached into the next page. Without a base the size goes
  // to 64 KiB even in the 4 KiB heap, so 0x1234 gives 0x10000 and not 0x2000. A size with the top
  // bit set is negated: 0xFFFFF000 gives 0x1000.
  struct Case {
    const char* name;
    std::uint32_t base, size, type;
    std::uint32_t expected_size;
    std::uint32_t expected_base;  // 0: anywhere in [low, high]
    // Needed by rows whose expected_base is 0. Such a row must set `alignment`, since the check
    // takes the remainder by it.
    std::uint32_t low = 0, high = 0, alignment = 0;
  } cases[] = {
      {"no base: 64 KiB of the 4 KiB heap", 0, 0x1234, kReserve | kCommit, 0x10000, 0, 0x1000,
       0x2FFFFFFF, 0x1000},
      {"no base, large pages: the 64 KiB heap", 0, 0x1234, kReserve | kCommit | kLargePages,
       0x10000, 0, 0x40000000, 0x6FFFFFFF, 0x10000},
      {"a base inside the first page is no base", 0x10, 0x1234, kReserve | kCommit, 0x10000, 0,
       0x1000, 0x2FFFFFFF, 0x1000},
      {"base rounded down to its page", kFixed4K + 0x1234, 0x1000, kReserve | kCommit, 0x1000,
       kFixed4K + 0x1000},
      {"size rounded up to the page", kFixed4K + 0x10000, 0x1001, kReserve, 0x2000,
       kFixed4K + 0x10000},
      {"a negative size counts back from 4 GiB", kFixed4K + 0x20000, 0xFFFFF000, kReserve | kCommit,
       0x1000, kFixed4K + 0x20000},
      {"the 64 KiB heap rounds to 64 KiB", kFixed64K + 0x12345, 0x1000, kReserve | kCommit, 0x10000,
       kFixed64K + 0x10000},
      {"commit alone reserves too", kFixed4K + 0x30000, 0x1000, kCommit, 0x1000,
       kFixed4K + 0x30000},
  };
  // Nothing is freed between rows, so each fixed row needs a range of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Allocation a = AllocateVirtual(c.base, c.size, c.type, kReadWrite);
    ASSERT_EQ(a.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(a.size, c.expected_size);
    if (c.expected_base != 0) {
      EXPECT_EQ(a.base, c.expected_base);
    } else {
      EXPECT_GE(a.base, c.low);
      EXPECT_LE(a.base, c.high);
      EXPECT_EQ(a.base % c.alignment, 0u);
    }
    // Reports the whole region for reserved pages as well as for committed ones.
    EXPECT_EQ(Result("MmQueryAllocationSize", {a.base}), c.expected_size);
    const Info info = Query(a.base);
    EXPECT_EQ(info.allocation_base, a.base);
    EXPECT_EQ(info.state, (c.type & kCommit) ? kStateCommit : kStateReserve);
  }
}

TEST_F(VirtualMemoryExports, TopDownAllocationComesFromTheTopOfTheHeap) {
  const Allocation bottom_up = AllocateVirtual(0, 0x1000, kReserve, kReadWrite);
  // Differs from the first request only in kTopDown, so that bit alone accounts for the different
  // placement.
  const Allocation top_down = AllocateVirtual(0, 0x1000, kReserve | kTopDown, kReadWrite);
  ASSERT_EQ(bottom_up.status, qel::X_STATUS_SUCCESS);
  ASSERT_EQ(top_down.status, qel::X_STATUS_SUCCESS);
  EXPECT_GT(top_down.base, bottom_up.base);
  // Below the system heap at the top of the 4 KiB heap.
  EXPECT_LE(top_down.base + top_down.size - 1, 0x2FFFFFFFu);
  // Together with the check above this confines the region to the 16 MiB below 0x30000000.
  EXPECT_GE(top_down.base, 0x2F000000u);
}

TEST_F(VirtualMemoryExports, AllocationRefusalsLeaveTheGuestWordsAlone) {
  // Addresses outside the virtual heaps and malformed requests give INVALID_PARAMETER. The last
  // row starts inside a heap but would end at 0x40001000, beyond its end at 0x40000000, and so
  // gives NO_MEMORY instead.
  struct Case {
    const char* name;
    // The flags replace only the pointer in the call. Both words are still written beforehand, so
    // they can be checked for change in these rows too.
    bool null_base;
    bool null_size;
    std::uint32_t base, size, type;
    std::uint32_t status;
  } cases[] = {
      {"null base pointer", true, false, 0, 0x1000, kReserve, qel::X_STATUS_INVALID_PARAMETER},
      {"null size pointer", false, true, 0, 0x1000, kReserve, qel::X_STATUS_INVALID_PARAMETER},
      {"no allocation type", false, false, 0, 0x1000, 0, qel::X_STATUS_INVALID_PARAMETER},
      {"only top-down", false, false, 0, 0x1000, kTopDown, qel::X_STATUS_INVALID_PARAMETER},
      {"size 0", false, false, 0, 0, kReserve | kCommit, qel::X_STATUS_INVALID_PARAMETER},
      {"reset with commit", false, false, 0, 0x1000, kReset | kCommit,
       qel::X_STATUS_INVALID_PARAMETER},
      {"reset with top-down", false, false, 0, 0x1000, kReset | kTopDown,
       qel::X_STATUS_INVALID_PARAMETER},
      {"64 KiB image heap", false, false, 0x82000000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"4 KiB image heap", false, false, 0x90000000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"64 KiB physical view", false, false, 0xA0000000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"16 MiB physical view", false, false, 0xC0000000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"4 KiB physical view", false, false, 0xE0000000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"register window", false, false, 0x7F000000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"above the heaps", false, false, 0xFFE00000, 0x1000, kReserve,
       qel::X_STATUS_INVALID_PARAMETER},
      {"range past the heap", false, false, 0x3FFFF000, 0x2000, kReserve, qel::X_STATUS_NO_MEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write32(word(0), c.base);
    Write32(word(1), c.size);
    const std::uint32_t status =
        Result("NtAllocateVirtualMemory",
               {c.null_base ? 0 : word(0), c.null_size ? 0 : word(1), c.type, kReadWrite, 0});
    EXPECT_EQ(status, c.status);
    // Base and size are in-out words, so a refusal must not leave a rounded value in them.
    EXPECT_EQ(Read32(word(0)), c.base);
    EXPECT_EQ(Read32(word(1)), c.size);
  }
}

TEST_F(VirtualMemoryExports, ReservingATakenRangeFailsWithNoMemory) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x2000, kReserve, kReadWrite).status, qel::X_STATUS_SUCCESS);
  // The second page of the reservation above, so the two ranges overlap only in part.
  Write32(word(0), kFixed4K + 0x1000);
  Write32(word(1), 0x1000);
  EXPECT_EQ(Result("NtAllocateVirtualMemory", {word(0), word(1), kReserve, kReadWrite, 0}),
            qel::X_STATUS_NO_MEMORY);
  EXPECT_EQ(Read32(word(0)), kFixed4K + 0x1000);
  EXPECT_EQ(Read32(word(1)), 0x1000u);
  // Committing inside the reservation is allowed.
  const Allocation commit = AllocateVirtual(kFixed4K + 0x1000, 0x1000, kCommit, kReadWrite);
  EXPECT_EQ(commit.status, qel::X_STATUS_SUCCESS);
  // State is kept per page: the commit changes the second page, and the first stays merely
  // reserved.
  EXPECT_EQ(Query(kFixed4K + 0x1000).state, kStateCommit);
  EXPECT_EQ(Query(kFixed4K).state, kStateReserve);
}

TEST_F(VirtualMemoryExports, ResetAloneIsLoggedAndReservesTheRange) {
  LogCapture log;
  // Reset is accepted only by itself; the refusal table covers it combined with commit and with
  // top-down.
  const Allocation a = AllocateVirtual(kFixed4K, 0x1000, kReset, kReadWrite);
  EXPECT_EQ(a.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(a.base, kFixed4K);
  EXPECT_EQ(log.Count(spdlog::level::err, "X_MEM_RESET not implemented", "krnl"), 1);
  EXPECT_EQ(Query(kFixed4K).state, kStateReserve);
}

TEST_F(VirtualMemoryExports, ExecuteAndDevkitRequestsAreLoggedAndServed) {
  LogCapture log;
  // One call triggers both messages: protection 0x40 the first, the last argument of 1 the second.
  // NtProtectVirtualMemory refuses the same 0x40, whereas an allocation is served.
  const Allocation a = AllocateVirtual(0, 0x1000, kReserve | kCommit, 0x40, 1);
  ASSERT_EQ(a.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Game setting EXECUTE bit on allocation", "krnl"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "attmpted allocation to devkit memory area (debug_memory=1)", "krnl"),
            1);
  // Execute-read-write is served as read-write.
  EXPECT_EQ(QueryProtect(a.base), kReadWrite);
}

TEST_F(VirtualMemoryExports, TraceLinesOnlyWhileNoisyLoggingIsOn) {
  // type=0x3000 is kReserve | kCommit. The texts are compared as logged, so a change to the
  // export's format has to be repeated here.
  const std::string request = fmt::format(
      "[NtAllocateVirtualMemory] base={:#x} size=0x1000 type=0x3000 protect=0x4 debug=0", kFixed4K);
  const std::string answer =
      fmt::format("[NtAllocateVirtualMemory] -> 0x0 addr={:#x} size=0x1000", kFixed4K);
  const std::string free_request =
      fmt::format("[NtFreeVirtualMemory] base={:#x} size=0x0 type=0x8000 debug=0", kFixed4K);
  {
    LogCapture log;
    ASSERT_EQ(AllocateVirtual(kFixed4K, 0x1000, kReserve | kCommit, kReadWrite).status,
              qel::X_STATUS_SUCCESS);
    // Releasing the region frees the fixed address, which the second half of the test allocates
    // again.
    ASSERT_EQ(FreeVirtual(kFixed4K, 0, kRelease).status, qel::X_STATUS_SUCCESS);
    // Looks for the bare prefix without a level, so any trace line of the export would be counted.
    EXPECT_EQ(log.Count("[NtAllocateVirtualMemory]"), 0);
    EXPECT_EQ(log.Count("[NtFreeVirtualMemory]"), 0);
  }
  // The block above has ended the first capture, so lines logged from here on reach only the new
  // one.
  qel::test::ScopedSetting noisy("log_noisy", "true");
  LogCapture log;
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x1000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  ASSERT_EQ(FreeVirtual(kFixed4K, 0, kRelease).status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(log.Count(spdlog::level::trace, request, "krnl"), 1);
  EXPECT_EQ(log.Count(spdlog::level::trace, answer, "krnl"), 1);
  EXPECT_EQ(log.Count(spdlog::level::trace, free_request, "krnl"), 1);
  EXPECT_EQ(log.Count(spdlog::level::trace, "[NtFreeVirtualMemory] -> 0x0", "krnl"), 1);
}

// Each row fills two pages with 0x5A, optionally releases them, and commits the range again. Pages
// that were free must read 0 unless kNoZero was given; pages still committed must keep 0x5A, also
// when the second commit changes their protection.
TEST_F(VirtualMemoryExports, CommittedPagesAreZeroedUnlessAlreadyCommittedOrAskedNotTo) {
  // Released pages keep their bytes on the host, so a new commit over them
  // shows whether the export zeroed it.
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint32_t protect;
    bool release_first;  // false: commit again over the committed range
    std::uint8_t expected;
    std::uint32_t expected_protect;  // as MmQueryAddressProtect reports it
  } cases[] = {
      {"read-write commit zeroes", kReserve | kCommit, kReadWrite, true, 0, kReadWrite},
      {"read-only commit zeroes and stays read-only", kReserve | kCommit, kReadOnly, true, 0,
       kReadOnly},
      // A page without access reads as 0, like a free one.
      {"no-access commit zeroes", kReserve | kCommit, kNoAccess, true, 0, 0},
      {"no-zero keeps the old bytes", kReserve | kCommit | kNoZero, kReadWrite, true, 0x5A,
       kReadWrite},
      {"committed range keeps its bytes", kCommit, kReadWrite, false, 0x5A, kReadWrite},
      {"committed range made read-only keeps its bytes", kCommit, kReadOnly, false, 0x5A,
       kReadOnly},
  };
  std::uint32_t base = kFixed4K;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves on before the first use, so each row works in its own 64 KiB step and what an earlier
    // row left allocated is not in the way.
    base += 0x10000;
    ASSERT_EQ(AllocateVirtual(base, 0x2000, kReserve | kCommit, kReadWrite).status,
              qel::X_STATUS_SUCCESS);
    Fill(base, 0x2000, 0x5A);
    if (c.release_first) {
      ASSERT_EQ(FreeVirtual(base, 0, kRelease).status, qel::X_STATUS_SUCCESS);
      // Confirms that the range is really free, as otherwise the next call would test a repeated
      // commit instead of a new one.
      ASSERT_EQ(Query(base).state, kStateFree);
    }
    const Allocation a = AllocateVirtual(base, 0x2000, c.type, c.protect);
    ASSERT_EQ(a.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(a.base, base);
    EXPECT_EQ(QueryProtect(base), c.expected_protect);
    // The second page is checked as well, since the protection must cover the full range.
    EXPECT_EQ(QueryProtect(base + 0x1000), c.expected_protect);
    if (c.protect != kNoAccess) {
      EXPECT_TRUE(AllBytes(base, 0x2000, c.expected));
    } else {
      // Unreadable now: open it again to look.
      Write32(word(2), base);
      Write32(word(3), 0x2000);
      // Read access is enough for AllBytes. The pointer for the previous protection is optional
      // and left null.
      ASSERT_EQ(Result("NtProtectVirtualMemory", {word(2), word(3), kReadOnly, 0, 0}),
                qel::X_STATUS_SUCCESS);
      EXPECT_TRUE(AllBytes(base, 0x2000, c.expected));
    }
  }
}

TEST_F(VirtualMemoryExports, FreeRefusals) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x3000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // The statuses separate three cases: base 0 gives MEMORY_NOT_ALLOCATED, an address outside the
  // virtual heaps INVALID_PARAMETER, and an address inside one that does not start a region
  // UNSUCCESSFUL.
  struct Case {
    const char* name;
    std::uint32_t base, size, type;
    std::uint32_t status;
  } cases[] = {
      {"base 0", 0, 0x1000, kRelease, qel::X_STATUS_MEMORY_NOT_ALLOCATED},
      {"image heap", 0x82000000, 0, kRelease, qel::X_STATUS_INVALID_PARAMETER},
      {"physical view", 0xE0000000, 0, kRelease, qel::X_STATUS_INVALID_PARAMETER},
      {"register window", 0x7F000000, 0, kRelease, qel::X_STATUS_INVALID_PARAMETER},
      {"above the heaps", 0xFFF00000, 0, kRelease, qel::X_STATUS_INVALID_PARAMETER},
      {"not a region start", kFixed4K + 0x1000, 0, kRelease, qel::X_STATUS_UNSUCCESSFUL},
      {"a free page", kFixed4K + 0x100000, 0, kRelease, qel::X_STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Allocation f = FreeVirtual(c.base, c.size, c.type);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.base, c.base);
    EXPECT_EQ(f.size, c.size);
  }
  // The row that passed the region's second page must not have released any of it.
  EXPECT_EQ(Query(kFixed4K).state, kStateCommit);
  // Null pointers are refused rather than followed.
  EXPECT_EQ(Result("NtFreeVirtualMemory", {0, word(1), kRelease, 0}),
            qel::X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Result("NtFreeVirtualMemory", {word(0), 0, kRelease, 0}),
            qel::X_STATUS_INVALID_PARAMETER);
}

TEST_F(VirtualMemoryExports, DecommitRoundsTheSizeAndKeepsTheBase) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x4000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  Fill(kFixed4K, 0x4000, 0x77);
  // Size 0 decommits one page.
  const Allocation one = FreeVirtual(kFixed4K, 0, kDecommit);
  EXPECT_EQ(one.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(one.base, kFixed4K);
  EXPECT_EQ(one.size, 0x1000u);
  EXPECT_EQ(Query(kFixed4K).state, kStateReserve);
  EXPECT_EQ(Query(kFixed4K + 0x1000).state, kStateCommit);
  // A base inside a page stays unrounded; the size is rounded up.
  const Allocation two = FreeVirtual(kFixed4K + 0x2010, 0x10, kDecommit);
  EXPECT_EQ(two.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(two.base, kFixed4K + 0x2010);
  EXPECT_EQ(two.size, 0x1000u);
  EXPECT_EQ(Query(kFixed4K + 0x2000).state, kStateReserve);
  EXPECT_EQ(Query(kFixed4K + 0x3000).state, kStateCommit);
  // Committed again, the decommitted page reads zero.
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x1000, kCommit | kNoZero, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // The commit above passed kNoZero, so the zeros come from the decommit itself. A release
  // differs: its pages keep their old bytes until a commit clears them.
  EXPECT_TRUE(AllBytes(kFixed4K, 0x1000, 0));
  EXPECT_TRUE(AllBytes(kFixed4K + 0x1000, 0x1000, 0x77));
}

TEST_F(VirtualMemoryExports, ReleaseReportsTheRegionSize) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x3000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // Size 0 goes in, and the size of the region found at the base comes back.
  const Allocation f = FreeVirtual(kFixed4K, 0, kRelease);
  EXPECT_EQ(f.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(f.base, kFixed4K);
  EXPECT_EQ(f.size, 0x3000u);
  const Info info = Query(kFixed4K);
  EXPECT_EQ(info.state, kStateFree);
  EXPECT_EQ(Result("MmQueryAllocationSize", {kFixed4K}), 0u);
}

TEST_F(VirtualMemoryExports, ProtectChangesCommittedPagesAndReportsThePreviousProtection) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x3000, kReserve | kCommit, kReadOnly).status,
            qel::X_STATUS_SUCCESS);
  // An address and a size inside the middle page. Here, unlike on decommit, the base is rounded as
  // well: 0x1C001010 and 0x10 come back as 0x1C001000 and 0x1000.
  Write32(word(0), kFixed4K + 0x1010);
  Write32(word(1), 0x10);
  Write32(word(2), 0xDDDDDDDD);
  EXPECT_EQ(Result("NtProtectVirtualMemory", {word(0), word(1), kReadWrite, word(2), 0}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(word(0)), kFixed4K + 0x1000);
  EXPECT_EQ(Read32(word(1)), 0x1000u);
  EXPECT_EQ(Read32(word(2)), kReadOnly);
  EXPECT_EQ(QueryProtect(kFixed4K + 0x1000), kReadWrite);
  // The pages on both sides keep their protection, so the change stops at the rounded range.
  EXPECT_EQ(QueryProtect(kFixed4K), kReadOnly);
  EXPECT_EQ(QueryProtect(kFixed4K + 0x2000), kReadOnly);
  // Back again; the previous protection word is optional.
  Write32(word(0), kFixed4K + 0x1000);
  Write32(word(1), 0x1000);
  EXPECT_EQ(Result("NtProtectVirtualMemory", {word(0), word(1), kNoAccess, 0, 0}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(QueryProtect(kFixed4K + 0x1000), 0u);
  EXPECT_EQ(Result("MmIsAddressValid", {kFixed4K + 0x1000}), 0u);
  Write32(word(0), kFixed4K + 0x1000);
  Write32(word(1), 0x1000);
  EXPECT_EQ(Result("NtProtectVirtualMemory", {word(0), word(1), kReadWrite, word(2), 0}),
            qel::X_STATUS_SUCCESS);
  // The previous protection is given as 0x01, while MmQueryAddressProtect answered 0 for the same
  // page.
  EXPECT_EQ(Read32(word(2)), kNoAccess);
}

TEST_F(VirtualMemoryExports, ProtectRefusals) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x1000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // A second region, reserved but not committed, with free pages between it and the first. The
  // rows for a reserved page and for two regions rely on it.
  ASSERT_EQ(AllocateVirtual(kFixed4K + 0x10000, 0x1000, kReserve, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // Any execute kind gives INVALID_PAGE_PROTECTION, even 0x12, which also contains read-only. The
  // last row starts in a valid region, but its 0x11000 bytes run across the gap into the second
  // one and are refused as a whole.
  struct Case {
    const char* name;
    bool null_base, null_size;
    std::uint32_t base, size, protect;
    std::uint32_t status;
  } cases[] = {
      {"null base pointer", true, false, kFixed4K, 0x1000, kReadOnly,
       qel::X_STATUS_INVALID_PARAMETER},
      {"null size pointer", false, true, kFixed4K, 0x1000, kReadOnly,
       qel::X_STATUS_INVALID_PARAMETER},
      {"size 0", false, false, kFixed4K, 0, kReadOnly, qel::X_STATUS_INVALID_PARAMETER},
      {"execute-read", false, false, kFixed4K, 0x1000, 0x20, qel::X_STATUS_INVALID_PAGE_PROTECTION},
      {"execute-read-write", false, false, kFixed4K, 0x1000, 0x40,
       qel::X_STATUS_INVALID_PAGE_PROTECTION},
      {"execute bit 0x10", false, false, kFixed4K, 0x1000, 0x12,
       qel::X_STATUS_INVALID_PAGE_PROTECTION},
      {"image heap", false, false, 0x82000000, 0x1000, kReadOnly, qel::X_STATUS_INVALID_PARAMETER},
      {"physical view", false, false, 0xA0000000, 0x1000, kReadOnly,
       qel::X_STATUS_INVALID_PARAMETER},
      {"register window", false, false, 0x7F000000, 0x1000, kReadOnly,
       qel::X_STATUS_INVALID_PARAMETER},
      {"free page", false, false, kFixed4K + 0x100000, 0x1000, kReadOnly,
       qel::X_STATUS_ACCESS_DENIED},
      {"reserved page", false, false, kFixed4K + 0x10000, 0x1000, kReadOnly,
       qel::X_STATUS_ACCESS_DENIED},
      {"two regions", false, false, kFixed4K, 0x11000, kReadOnly, qel::X_STATUS_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write32(word(0), c.base);
    Write32(word(1), c.size);
    Write32(word(2), 0xDDDDDDDD);
    EXPECT_EQ(Result("NtProtectVirtualMemory",
                     {c.null_base ? 0 : word(0), c.null_size ? 0 : word(1), c.protect, word(2), 0}),
              c.status);
    EXPECT_EQ(Read32(word(0)), c.base);
    EXPECT_EQ(Read32(word(1)), c.size);
    // The word for the previous protection must stay painted as well: a refusal reports none.
    EXPECT_EQ(Read32(word(2)), 0xDDDDDDDDu);
  }
  EXPECT_EQ(QueryProtect(kFixed4K), kReadWrite);
}

TEST_F(VirtualMemoryExports, ProtectWithExecuteIsLogged) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x1000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // Started after the allocation, so only the protection call is observed.
  LogCapture log;
  Write32(word(0), kFixed4K);
  Write32(word(1), 0x1000);
  EXPECT_EQ(Result("NtProtectVirtualMemory", {word(0), word(1), 0x20, 0, 0}),
            qel::X_STATUS_INVALID_PAGE_PROTECTION);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Game setting EXECUTE bit on protect", "krnl"), 1);
}

TEST_F(VirtualMemoryExports, QueryOfAFreePage) {
  const Info info = Query(kFixed4K + 0x123);
  EXPECT_EQ(info.status, qel::X_STATUS_SUCCESS);
  // The address comes back as it was asked for, without rounding to the page.
  EXPECT_EQ(info.base_address, kFixed4K + 0x123);
  EXPECT_EQ(info.allocation_base, 0u);
  // For a free page the record says 0x01, not the 0 that MmQueryAddressProtect gives.
  EXPECT_EQ(info.allocation_protect, kNoAccess);
  EXPECT_EQ(info.protect, kNoAccess);
  EXPECT_EQ(info.state, kStateFree);
  EXPECT_EQ(info.type, 0x20000u);
  // The length of the free run depends on what else occupies the heap, so only its minimum and its
  // granularity are checked.
  EXPECT_GE(info.region_size, 0x1000u);
  EXPECT_EQ(info.region_size % 0x1000, 0u);
}

TEST_F(VirtualMemoryExports, QueryDescribesTheRunFromTheQueriedPage) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x5000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  // Makes the fourth of five pages read-only. One region now has three runs: three pages, one page
  // and one page.
  Write32(word(0), kFixed4K + 0x3000);
  Write32(word(1), 0x1000);
  ASSERT_EQ(Result("NtProtectVirtualMemory", {word(0), word(1), kReadOnly, 0, 0}),
            qel::X_STATUS_SUCCESS);
  // The run is counted from the page that holds the address to the next change of protection or
  // the end of the region. 0x1234 lies in the second page, which leaves two read-write pages,
  // 0x2000; 0x3FFF is the last byte of the read-only page and gives 0x1000.
  struct Case {
    std::uint32_t address;
    std::uint32_t region_size;
    std::uint32_t protect;
  } cases[] = {
      {kFixed4K, 0x3000, kReadWrite},
      {kFixed4K + 0x1234, 0x2000, kReadWrite},
      {kFixed4K + 0x3FFF, 0x1000, kReadOnly},
      {kFixed4K + 0x4000, 0x1000, kReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Info info = Query(c.address);
    EXPECT_EQ(info.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(info.base_address, c.address);
    EXPECT_EQ(info.allocation_base, kFixed4K);
    // Stays at the protection given on allocation, also for the page that was changed later.
    EXPECT_EQ(info.allocation_protect, kReadWrite);
    EXPECT_EQ(info.region_size, c.region_size);
    EXPECT_EQ(info.state, kStateCommit);
    EXPECT_EQ(info.protect, c.protect);
    EXPECT_EQ(info.type, 0x20000u);
  }
}

TEST_F(VirtualMemoryExports, QueryAnswersForEveryHeapKind) {
  // Region types 0 to 2 are accepted and other heaps than the virtual ones
  // are described too.
  for (std::uint32_t region_type : {0u, 1u, 2u}) {
    SCOPED_TRACE(region_type);
    EXPECT_EQ(Query(0x90000000, region_type).status, qel::X_STATUS_SUCCESS);
  }
  const Info physical = Query(scratch_ + 0x10);
  EXPECT_EQ(physical.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(physical.state, kStateCommit);
  // Asked 0x10 bytes into the scratch area, the query still finds where the allocation starts.
  EXPECT_EQ(physical.allocation_base, scratch_);
}

TEST_F(VirtualMemoryExports, QueryRefusals) {
  // Type 3 is the first value past the accepted 0 to 2. 0xFFFFFFFF would slip through a signed
  // upper-limit check, being -1.
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t region_type;
  } cases[] = {
      {"region type 3", kFixed4K, 3},
      {"region type 0xFFFFFFFF", kFixed4K, 0xFFFFFFFF},
      {"register window", 0x7F000000, 0},
      {"above the heaps", 0xFFD00000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Info info = Query(c.address, c.region_type);
    EXPECT_EQ(info.status, qel::X_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(info.base_address, 0xDDDDDDDDu) << "the record stays unwritten";
  }
  // A null record pointer is refused in the same way.
  EXPECT_EQ(Result("NtQueryVirtualMemory", {kFixed4K, 0, 0}), qel::X_STATUS_INVALID_PARAMETER);
}

TEST_F(VirtualMemoryExports, AddressProtectQueries) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x1000, kReserve | kCommit, kReadWrite).status,
            qel::X_STATUS_SUCCESS);
  ASSERT_EQ(AllocateVirtual(kFixed4K + 0x1000, 0x1000, kReserve | kCommit, kReadOnly).status,
            qel::X_STATUS_SUCCESS);
  ASSERT_EQ(AllocateVirtual(kFixed4K + 0x2000, 0x1000, kReserve | kCommit, kNoAccess).status,
            qel::X_STATUS_SUCCESS);
  // Three adjacent one-page allocations with different protection. An address is valid exactly in
  // the rows where the protection is not 0, so a committed page without access counts as invalid.
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t protect;
    std::uint32_t valid;
  } cases[] = {
      {"read-write", kFixed4K + 0x10, kReadWrite, 1},
      {"read-only", kFixed4K + 0x1FFF, kReadOnly, 1},
      {"no access reads as free", kFixed4K + 0x2000, 0, 0},
      {"free page", kFixed4K + 0x3000, 0, 0},
      {"register window", 0x7F000000, 0, 0},
      {"above the heaps", 0xFFE00000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryProtect(c.address), c.protect);
    EXPECT_EQ(Result("MmIsAddressValid", {c.address}), c.valid);
  }
}

TEST_F(VirtualMemoryExports, AllocationSizeQueries) {
  ASSERT_EQ(AllocateVirtual(kFixed4K, 0x3000, kReserve, kReadWrite).status, qel::X_STATUS_SUCCESS);
  // Any address in the region gives its full size: the last byte, at 0x2FFF, answers 0x3000 and
  // not what remains. The byte after it belongs to no region and gives 0.
  struct Case {
    std::uint32_t address;
    std::uint32_t size;
  } cases[] = {
      {kFixed4K, 0x3000}, {kFixed4K + 0x2FFF, 0x3000}, {kFixed4K + 0x3000, 0}, {0x7F000000, 0},
      {0xFFF00000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Result("MmQueryAllocationSize", {c.address}), c.size);
  }
}

TEST_F(VirtualMemoryExports, SetAddressProtectNeedsExactlyOneAccessKind) {
  // Rows that expect kReadWrite beside another request are those in which the call changes
  // nothing: two access kinds, or none. 0x20 is accepted here and becomes read-only, while
  // NtProtectVirtualMemory refuses it.
  struct Case {
    const char* name;
    std::uint32_t protect;
    std::uint32_t expected;
  } cases[] = {
      {"read-only", kReadOnly, kReadOnly},
      {"execute-read", 0x20, kReadOnly},
      {"no access", kNoAccess, 0},
      {"read-only with no-cache", kReadOnly | 0x200, kReadOnly | 0x200},
      {"two access kinds", 0x06, kReadWrite},
      {"no-cache alone", 0x200, kReadWrite},
      {"none", 0, kReadWrite},
  };
  std::uint32_t base = kFixed4K;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base += 0x10000;
    ASSERT_EQ(AllocateVirtual(base, 0x2000, kReserve | kCommit, kReadWrite).status,
              qel::X_STATUS_SUCCESS);
    const PPCContext before = qel::test::ExportCallContext({base, 0x1000, c.protect});
    const PPCContext after = Call("MmSetAddressProtect", {base, 0x1000, c.protect});
    // r3 still holds the first argument, the base, so a caller cannot learn from it whether the
    // change was made.
    EXPECT_EQ(after.r3, before.r3) << "r3 is not written";
    EXPECT_EQ(QueryProtect(base), c.expected);
    // The region has two pages and the call names one, so the second must keep its protection.
    EXPECT_EQ(QueryProtect(base + 0x1000), kReadWrite);
  }
}

TEST_F(VirtualMemoryExports, SetAddressProtectLeavesImageHeapsAlone) {
  qel::memory::BaseHeap* image = memory().LookupHeap(0x90000000);
  // Allocated directly on the heap, because NtAllocateVirtualMemory refuses image addresses. Read
  // and write together are 3 in heap bits, which the query reports as kReadWrite.
  ASSERT_TRUE(image->AllocFixed(0x9F000000, 0x1000, 0x1000, 3, 3));
  Call("MmSetAddressProtect", {0x9F000000, 0x1000, kReadOnly});
  EXPECT_EQ(QueryProtect(0x9F000000), kReadWrite);
  // The physical views are changed.
  const std::uint32_t physical = Result("MmAllocatePhysicalMemory", {0, 0x1000, kReadWrite});
  ASSERT_NE(physical, 0u);
  Call("MmSetAddressProtect", {physical, 0x1000, kReadOnly});
  // The same call that left the image page alone takes effect here, so the kind of heap decides.
  EXPECT_EQ(QueryProtect(physical), kReadOnly);
}

}  // namespace
