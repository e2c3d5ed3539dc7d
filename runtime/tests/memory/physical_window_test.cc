// Allocations through the three physical windows: each window region covers
// exactly the physical pages the physical heap holds for it, whatever the
// alignment, so that no window page reaches memory another owner is given,
// before and after frees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

namespace mem = qel::memory;
using mem::HeapAllocationInfo;
using mem::kAllocCommit;
using mem::kAllocReserve;
using mem::kProtectRead;
using mem::kProtectWrite;
using mem::PhysicalHeap;

constexpr std::uint32_t kRW = kProtectRead | kProtectWrite;
constexpr std::uint32_t kBoth = kAllocReserve | kAllocCommit;
// Smallest page step used in the checks below. The parent heap's page counts are compared in this
// unit, so an allocation of 0x20000 bytes has to lower them by 0x20.
constexpr std::uint32_t kHostPage = 0x1000;

// One physical window: a label for traces, the guest address where it starts, and the page size
// that its allocations are rounded up to.
struct WindowRow {
  const char* name;
  std::uint32_t base;
  std::uint32_t page_size;
};
// The order matters to the random test, which picks rows by index: 1 has to stay the 16 MiB window
// and 2 the one whose addresses are shifted by 0x1000.
constexpr WindowRow kWindows[] = {
    {"0xA0000000", 0xA0000000, 0x10000},
    {"0xC0000000", 0xC0000000, 0x1000000},
    {"0xE0000000", 0xE0000000, 0x1000},
};
// 1 and 0x10001 are not multiples of any window's page size, so they exercise rounding: 0x10001
// becomes 0x11000 with 4 KiB pages, 0x20000 with 64 KiB pages and 0x1000000 with 16 MiB pages.
constexpr std::uint32_t kSizes[] = {1, 0x1000, 0x10000, 0x10001};
// The nonzero values exceed the page size of the 64 KiB and 4 KiB windows but stay below 16 MiB,
// so in the 0xC0000000 window the page size remains the stricter bound.
constexpr std::uint32_t kAlignments[] = {0, 0x20000, 0x100000};  // 0: the page size

// Rounds up to a whole number of units, with zero counted as one byte so the result is at least
// one unit. The sum is 32-bit and would wrap for values within a unit of 4 GiB, far above the
// sizes used here.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t unit) {
  return (std::max<std::uint32_t>(value, 1) + unit - 1) / unit * unit;
}

// Asks for the host protection instead of touching the page, since reading a closed page would
// fault. A failed query counts as unreadable.
bool Readable(const void* host_address) {
  std::size_t length = 0;
  mem::PageAccess access = mem::PageAccess::kNoAccess;
  return mem::QueryProtect(const_cast<void*>(host_address), length, access) &&
         access != mem::PageAccess::kNoAccess;
}

// The cast is unchecked and the pointer is dereferenced at once, so `base` has to lie in one of
// the kWindows rows.
PhysicalHeap& Window(mem::Memory& memory, std::uint32_t base) {
  return *static_cast<PhysicalHeap*>(memory.LookupHeap(base));
}

// Window address of a physical address, in the window at `base`.
std::uint32_t WindowAddress(const WindowRow& window, std::uint32_t physical) {
  // The 0xE0000000 window starts at physical 0x1000, so physical 0x04000000 is seen there at
  // 0xE3FFF000 and in the 0xA0000000 window at 0xA4000000. A physical address below 0x1000 has no
  // place in the 0xE0000000 window: the result would fall under its base.
  return window.base + physical - (window.base == 0xE0000000 ? 0x1000 : 0);
}

// The window region at `address` is one allocation of `size` bytes, and the
// physical heap holds one allocation of the same size at its physical
// address, both committed: no window page maps a physical page the physical
// heap keeps for anyone else.
testing::AssertionResult PinIsExact(mem::Memory& memory, PhysicalHeap& window,
                                    std::uint32_t address, std::uint32_t size) {
  // Filled by the window query first and then reused for the parent queries, so the window's
  // values have to be checked before the loop overwrites them.
  HeapAllocationInfo info{};
  if (!window.QueryRegionInfo(address, &info)) return testing::AssertionFailure() << "no region";
  // `size` is the rounded size, not the one the caller asked for; passing an unrounded size would
  // make the comparison fail.
  if (info.allocation_base != address || info.allocation_size != size ||
      info.state != mem::kPageStateCommitted) {
    return testing::AssertionFailure()
           << fmt::format("window region {:08X} of {:#x} bytes, state {}; expected {:08X} of {:#x}",
                          info.allocation_base, info.allocation_size, info.state, address, size);
  }
  const std::uint32_t physical = window.GetPhysicalAddress(address);
  mem::VirtualHeap& parent = *memory.GetPhysicalHeap();
  // The first and last physical page behind every window page.
  for (std::uint32_t offset = 0; offset < size; offset += window.page_size()) {
    // For a 64 KiB window page these are offsets 0 and 0xF000; for a 4 KiB page both are 0 and the
    // same page is checked twice. Looking at both ends catches a parent allocation that covers
    // just part of a window page.
    for (std::uint32_t at : {offset, offset + window.page_size() - kHostPage}) {
      // Comparing base and size, not just the state, rejects a parent region that is larger than
      // the window's, starts elsewhere, or is split into several allocations.
      if (!parent.QueryRegionInfo(physical + at, &info) || info.allocation_base != physical ||
          info.allocation_size != size || info.state != mem::kPageStateCommitted) {
        return testing::AssertionFailure() << fmt::format(
                   "window {:08X} maps physical {:08X}, held as {:08X} of {:#x} bytes, state {}",
                   address + at, physical + at, info.allocation_base, info.allocation_size,
                   info.state);
      }
    }
  }
  return testing::AssertionSuccess();
}

// Writes `value` through the window at the first and last byte of every
// window page of [address, address + size).
void WriteEveryPage(mem::Memory& memory, PhysicalHeap& window, std::uint32_t address,
                    std::uint32_t size, std::uint8_t value) {
  // `size` has to be a multiple of the window's page size, or the last store would land past the
  // range. The stores go straight to host memory with no protection check.
  for (std::uint32_t offset = 0; offset < size; offset += window.page_size()) {
    *memory.TranslateVirtual(address + offset) = value;
    *memory.TranslateVirtual(address + offset + window.page_size() - 1) = value;
  }
}

// Whether every byte WriteEveryPage wrote still holds `value`, through the
// window and through the physical view.
testing::AssertionResult EveryPageHolds(mem::Memory& memory, PhysicalHeap& window,
                                        std::uint32_t address, std::uint32_t size,
                                        std::uint8_t value) {
  for (std::uint32_t offset = 0; offset < size; offset += window.page_size()) {
    // The same two offsets that WriteEveryPage stores to; the two loops have to change together.
    for (std::uint32_t at : {offset, offset + window.page_size() - 1}) {
      const std::uint8_t seen = *memory.TranslateVirtual(address + at);
      // The second read takes the other route to the same byte, so a window page mapped to the
      // wrong physical page shows up even when the window reads back its own write.
      const std::uint8_t physical =
          *memory.TranslatePhysical(window.GetPhysicalAddress(address + at));
      if (seen != value || physical != value) {
        return testing::AssertionFailure()
               << fmt::format("{:08X} holds {:02X} (physical view {:02X}), expected {:02X}",
                              address + at, seen, physical, value);
      }
    }
  }
  return testing::AssertionSuccess();
}

// Runs 72 combinations of window, size, alignment and direction. Two allocations of the same kind
// are live together in each, so that they can be compared with one another before both are
// released.
TEST(PhysicalWindowPins, AllocHoldsExactlyThePhysicalPagesItPins) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  mem::Memory& memory = guest.memory();
  mem::VirtualHeap& parent = *memory.GetPhysicalHeap();
  // Baseline taken before the first allocation; each combination has to bring the parent back to
  // it.
  const std::uint32_t unreserved = parent.unreserved_page_count();
  for (const WindowRow& w : kWindows) {
    PhysicalHeap& window = Window(memory, w.base);
    for (std::uint32_t size : kSizes) {
      for (std::uint32_t alignment : kAlignments) {
        for (bool top_down : {false, true}) {
          SCOPED_TRACE(fmt::format("window {}, size {:#x}, alignment {:#x}, {}", w.name, size,
                                   alignment, top_down ? "top-down" : "bottom-up"));
          const std::uint32_t expected = RoundUp(size, w.page_size);
          // Declared inside the innermost loop so that the captured lines belong to the
          // combination named in the trace.
          qel::test::LogCapture log;
          std::uint32_t first = 0;
          std::uint32_t second = 0;
          ASSERT_TRUE(window.Alloc(size, alignment, kBoth, kRW, top_down, &first));
          ASSERT_TRUE(window.Alloc(size, alignment, kBoth, kRW, top_down, &second));
          // The caller's alignment places the physical pages and nothing
          // more: no clamping, no refusal.
          for (const qel::test::CapturedLine& line : log.lines()) {
            EXPECT_LT(line.level, spdlog::level::warn) << line.message;
          }
          for (std::uint32_t address : {first, second}) {
            EXPECT_TRUE(PinIsExact(memory, window, address, expected));
            // Alignment is checked on the physical address because the window address may not
            // share it: physical 0x04000000 is a multiple of 0x100000, while its 0xE0000000 window
            // address 0xE3FFF000 is not. The maximum also handles alignment 0, which would
            // otherwise divide by zero, and 0x20000 in the 16 MiB window, where the page size
            // governs.
            EXPECT_EQ(window.GetPhysicalAddress(address) % std::max(alignment, w.page_size), 0u);
          }
          // Two allocations of one kind share no physical page, and the
          // bytes of each stay its own.
          const std::uint32_t a = window.GetPhysicalAddress(first);
          const std::uint32_t b = window.GetPhysicalAddress(second);
          // Accepts either order, since top-down and bottom-up placement may put the second
          // allocation on either side of the first.
          EXPECT_TRUE(a + expected <= b || b + expected <= a) << std::hex << a << " " << b;
          // Both fills come before both checks: if the two shared a page, the later 0x22 would
          // replace the 0x11 and the check of the first allocation would fail.
          WriteEveryPage(memory, window, first, expected, 0x11);
          WriteEveryPage(memory, window, second, expected, 0x22);
          EXPECT_TRUE(EveryPageHolds(memory, window, first, expected, 0x11));
          EXPECT_TRUE(EveryPageHolds(memory, window, second, expected, 0x22));
          ASSERT_TRUE(window.Release(first));
          ASSERT_TRUE(window.Release(second));
          // Checked per combination, so a leaked physical page is reported with the combination
          // that leaked it and does not carry over into the next.
          ASSERT_EQ(parent.unreserved_page_count(), unreserved);
        }
      }
    }
  }
}

// AllocRange and AllocFixed through a window, then a free of one of two
// neighbouring allocations: the other's bytes survive writes through every
// window page the freed one had.
TEST(PhysicalWindowPins, RangeAndFixedPinsAndTheirFreesKeepTheNeighboursBytes) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  mem::Memory& memory = guest.memory();
  mem::VirtualHeap& parent = *memory.GetPhysicalHeap();
  const std::uint32_t unreserved = parent.unreserved_page_count();
  // Free physical memory, 64 MiB on: aligned for every window and alignment.
  constexpr std::uint32_t kLow = 0x04000000;
  // Inclusive end, giving 64 MiB or four pages of the 16 MiB window. A top-down allocation can end
  // at 0x08000000, which puts its neighbour past this limit; that works because the neighbour is
  // placed with AllocFixed, which takes no range.
  constexpr std::uint32_t kHigh = 0x07FFFFFF;

  enum class Api { kRangeBottomUp, kRangeTopDown, kFixed };
  struct ApiRow {
    const char* name;
    Api api;
  } apis[] = {{"AllocRange bottom-up", Api::kRangeBottomUp},
              {"AllocRange top-down", Api::kRangeTopDown},
              {"AllocFixed", Api::kFixed}};
  struct FreeRow {
    const char* name;
    bool second;  // frees the second allocation, else the first
    // One signature for all five rows: the releases ignore the size, and the one-byte decommit
    // ignores it too and starts 0x10 into the page, so its address is unaligned.
    std::function<bool(PhysicalHeap&, std::uint32_t address, std::uint32_t size)> free;
  } frees[] = {
      {"release the first", false,
       [](PhysicalHeap& w, std::uint32_t a, std::uint32_t) { return w.Release(a); }},
      {"release the second", true,
       [](PhysicalHeap& w, std::uint32_t a, std::uint32_t) { return w.Release(a); }},
      {"decommit the first", false,
       [](PhysicalHeap& w, std::uint32_t a, std::uint32_t s) { return w.Decommit(a, s); }},
      {"decommit the second", true,
       [](PhysicalHeap& w, std::uint32_t a, std::uint32_t s) { return w.Decommit(a, s); }},
      // One byte: the window drops its whole page, and so must the parent.
      {"decommit a byte of the first", false,
       [](PhysicalHeap& w, std::uint32_t a, std::uint32_t) { return w.Decommit(a + 0x10, 1); }},
  };

  for (const WindowRow& w : kWindows) {
    PhysicalHeap& window = Window(memory, w.base);
    for (const ApiRow& api : apis) {
      for (std::uint32_t size : kSizes) {
        for (std::uint32_t alignment : kAlignments) {
          for (const FreeRow& free : frees) {
            SCOPED_TRACE(fmt::format("window {}, {}, size {:#x}, alignment {:#x}, {}", w.name,
                                     api.name, size, alignment, free.name));
            const std::uint32_t expected = RoundUp(size, w.page_size);
            std::uint32_t first = 0;
            switch (api.api) {
              case Api::kRangeBottomUp:
              case Api::kRangeTopDown:
                // The physical limits are converted for the window in use; for 0xE0000000 they
                // become 0xE3FFF000 and 0xE7FFEFFF.
                ASSERT_TRUE(window.AllocRange(WindowAddress(w, kLow), WindowAddress(w, kHigh), size,
                                              alignment, kBoth, kRW, api.api == Api::kRangeTopDown,
                                              &first));
                break;
              case Api::kFixed:
                first = WindowAddress(w, kLow);
                ASSERT_TRUE(window.AllocFixed(first, size, alignment, kBoth, kRW));
                break;
            }
            // The neighbour starts where the first allocation's pages end.
            const std::uint32_t second = first + expected;
            ASSERT_TRUE(window.AllocFixed(second, w.page_size, 0, kBoth, kRW));
            ASSERT_TRUE(PinIsExact(memory, window, first, expected));
            ASSERT_TRUE(PinIsExact(memory, window, second, w.page_size));

            // With AllocFixed in the 0xA0000000 window and size 0x10001, the first allocation is
            // 0x20000 bytes at 0xA4000000 and the second is 0x10000 bytes at 0xA4020000. Freeing
            // the second then leaves 0x20000 bytes to verify.
            const std::uint32_t freed = free.second ? second : first;
            const std::uint32_t freed_size = free.second ? w.page_size : expected;
            const std::uint32_t kept = free.second ? first : second;
            const std::uint32_t kept_size = free.second ? expected : w.page_size;
            WriteEveryPage(memory, window, kept, kept_size, 0x5A);
            ASSERT_TRUE(free.free(window, freed, freed_size));
            // The order is the point of the test: the kept bytes are written before the free, and
            // the freed addresses after it. Had the free given up or remapped the neighbour's
            // memory, the kept range would show 0xA5 or lose its 0x5A.
            WriteEveryPage(memory, window, freed, freed_size, 0xA5);
            EXPECT_TRUE(EveryPageHolds(memory, window, kept, kept_size, 0x5A));
            EXPECT_TRUE(PinIsExact(memory, window, kept, kept_size));

            // Whatever the window decommitted, the parent decommitted too.
            HeapAllocationInfo window_info{};
            HeapAllocationInfo parent_info{};
            // The two states are compared with each other instead of with a fixed value, so one
            // loop serves every kind of free. After the one-byte decommit of a two-page
            // allocation, the first page has to be decommitted in both heaps and the second still
            // committed in both.
            for (std::uint32_t page = 0; page < freed_size; page += w.page_size) {
              for (std::uint32_t at : {page, page + w.page_size - kHostPage}) {
                ASSERT_TRUE(window.QueryRegionInfo(freed + at, &window_info));
                ASSERT_TRUE(
                    parent.QueryRegionInfo(window.GetPhysicalAddress(freed + at), &parent_info));
                ASSERT_EQ(window_info.state, parent_info.state) << std::hex << freed + at;
              }
            }
            for (std::uint32_t address : {first, second}) {
              // A released allocation reports state 0 and is skipped, while a decommitted one is
              // still reserved and has to be released here to get its pages back. The query result
              // is tested first because the state means nothing if it failed.
              if (window.QueryRegionInfo(address, &window_info) && window_info.state != 0) {
                ASSERT_TRUE(window.Release(address));
              }
            }
            ASSERT_EQ(parent.unreserved_page_count(), unreserved);
          }
        }
      }
    }
  }
}

// Random window allocations, frees and writes: every byte written through a
// committed window address reads back through all views of its one physical
// page, and no other allocation's bytes change.
TEST(PhysicalWindowPins, RandomAllocationsFreesAndWritesKeepEachByteWithItsOwner) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  mem::Memory& memory = guest.memory();
  mem::VirtualHeap& parent = *memory.GetPhysicalHeap();
  const std::uint32_t parent_unreserved = parent.unreserved_page_count();
  std::uint32_t window_unreserved[3];
  for (int i = 0; i < 3; ++i) {
    window_unreserved[i] = Window(memory, kWindows[i].base).unreserved_page_count();
  }

  // `window` is an index into kWindows, and `size` is the rounded size, so `committed` has size /
  // page_size entries. No step commits a page again, so an entry goes from true to false and stays
  // there until the release.
  struct Allocation {
    int window;
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t physical;
    std::vector<bool> committed;  // per window page
  };
  std::vector<Allocation> live;
  // Ordered by address so that erase_written can drop a range with two lookups. Keyed by physical
  // address because that identifies a byte whichever window reached it.
  std::map<std::uint32_t, std::uint8_t> written;  // physical address -> byte
  // The fixed seed makes a failing step repeatable with the same standard library. Adding or
  // removing a pick call shifts the operations that follow it.
  std::mt19937 random(155);
  // Returns 0 to n - 1. `n` has to be at least 1, since 0 would wrap the upper bound to the
  // largest 32-bit value.
  auto pick = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(
        std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random));
  };
  // Both ranges are half-open, so neighbours that merely touch, such as [0x10000, 0x20000) and
  // [0x20000, 0x30000), do not overlap.
  auto overlaps_live = [&](std::uint32_t physical, std::uint32_t size) {
    return std::any_of(live.begin(), live.end(), [&](const Allocation& a) {
      return physical < a.physical + a.size && a.physical < physical + size;
    });
  };
  auto erase_written = [&](std::uint32_t physical, std::uint32_t size) {
    // The end bound is the first key at or past physical + size, so a byte recorded at the very
    // start of the next allocation is kept.
    written.erase(written.lower_bound(physical), written.lower_bound(physical + size));
  };

  // Every byte written so far, through the physical view and its owner's
  // window address.
  auto check_written = [&]() -> testing::AssertionResult {
    for (const auto& [physical, value] : written) {
      const Allocation* owner = nullptr;
      for (const Allocation& a : live) {
        if (physical >= a.physical && physical < a.physical + a.size) owner = &a;
      }
      // Releases erase their bytes from the model, so a recorded byte outside the live allocations
      // means that the two have drifted apart.
      if (!owner) return testing::AssertionFailure() << std::hex << physical << " has no owner";
      // Uses the distance from the owner's physical base as the distance from its window address,
      // which holds because a window maps its allocation linearly.
      const std::uint8_t through_window =
          *memory.TranslateVirtual(owner->address + (physical - owner->physical));
      const std::uint8_t through_physical = *memory.TranslatePhysical(physical);
      if (through_window != value || through_physical != value) {
        return testing::AssertionFailure() << fmt::format(
                   "physical {:08X} wrote {:02X}, reads {:02X} (window) {:02X} (physical)",
                   physical, value, through_window, through_physical);
      }
    }
    return testing::AssertionSuccess();
  };

  constexpr int kSteps = 3000;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    // Allocate on 0-29, release on 30-44, decommit on 45-54 and write on 55-99. With 32
    // allocations live, a draw below 30 falls through to the release branch; with none live, draws
    // from 30 up change nothing.
    const std::uint32_t action = pick(100);
    if (action < 30 && live.size() < 32) {
      // An allocation in a random window (the 16 MiB window less often).
      const int w = pick(10) == 0 ? 1 : (pick(2) ? 0 : 2);
      const WindowRow& row = kWindows[w];
      PhysicalHeap& window = Window(memory, row.base);
      // Allocations here take 16 to 64 MiB, so four of them can already hold 256 MiB of physical
      // memory; the cap leaves room for the other windows.
      if (w == 1 && std::count_if(live.begin(), live.end(),
                                  [](const Allocation& a) { return a.window == 1; }) >= 4) {
        continue;
      }
      const std::uint32_t size_choices[] = {1, 0x1000, 0x10000, 0x10001,
                                            (pick(4) + 1) * row.page_size};
      const std::uint32_t size = size_choices[pick(5)];
      const std::uint32_t alignment = kAlignments[pick(3)];
      const std::uint32_t expected = RoundUp(size, row.page_size);
      // Taken before the attempt so that both outcomes can be checked: a refusal has to leave the
      // count as it was, and a success has to lower it by exactly the rounded size.
      const std::uint32_t before = parent.unreserved_page_count();
      std::uint32_t address = 0;
      bool ok = false;
      bool aligned = true;
      switch (pick(3)) {
        case 0:
          ok = window.Alloc(size, alignment, kBoth, kRW, pick(2) != 0, &address);
          break;
        case 1: {
          // Starts on a 1 MiB boundary and spans 1 to 64 MiB. A span may be too small for the
          // request, for example 1 MiB for a 16 MiB page, so a refusal is a valid result here.
          const std::uint32_t low = WindowAddress(row, pick(0x1F0) << 20);
          const std::uint32_t span = (pick(64) + 1) << 20;
          ok = window.AllocRange(low, low + span - 1, size, alignment, kBoth, kRW, pick(2) != 0,
                                 &address);
          break;
        }
        default: {
          // A base whose physical pages are free: AllocFixed must take it.
          const std::uint32_t physical =
              (pick(0x1F000000 / row.page_size) * row.page_size) + (w == 2 ? 0x1000 : 0);
          HeapAllocationInfo info{};
          address = WindowAddress(row, physical);
          if (!parent.QueryRegionInfo(physical, &info) || info.state != mem::kPageStateFree ||
              info.region_size < expected) {
            // Occupied: a reservation there is refused and changes nothing.
            if (!overlaps_live(physical, expected)) continue;
            EXPECT_FALSE(window.AllocFixed(address, size, alignment, kAllocReserve, kRW));
            EXPECT_EQ(parent.unreserved_page_count(), before);
            continue;
          }
          ok = window.AllocFixed(address, size, alignment, kBoth, kRW);
          EXPECT_TRUE(ok);
          // The base was drawn in steps of the window's page size, so it need not be a multiple of
          // `alignment`, and the check below is skipped for it.
          aligned = false;
          break;
        }
      }
      if (!ok) {
        EXPECT_EQ(parent.unreserved_page_count(), before);
        continue;
      }
      const std::uint32_t physical = window.GetPhysicalAddress(address);
      ASSERT_TRUE(PinIsExact(memory, window, address, expected));
      if (aligned) {
        ASSERT_EQ(physical % std::max(alignment, row.page_size), 0u);
      }
      // Has to run before the push_back below, or the new allocation would be found overlapping
      // itself.
      ASSERT_FALSE(overlaps_live(physical, expected)) << std::hex << physical;
      ASSERT_EQ(parent.unreserved_page_count(), before - expected / kHostPage);
      live.push_back(
          {w, address, expected, physical, std::vector<bool>(expected / row.page_size, true)});
    } else if (action < 45 && !live.empty()) {
      const std::uint32_t index = pick(static_cast<std::uint32_t>(live.size()));
      const Allocation a = live[index];
      PhysicalHeap& window = Window(memory, kWindows[a.window].base);
      std::uint32_t region_size = 0;
      ASSERT_TRUE(window.Release(a.address, &region_size));
      // The full size is expected back even if some of the pages were decommitted earlier, because
      // decommitting does not shrink the allocation.
      EXPECT_EQ(region_size, a.size);
      HeapAllocationInfo info{};
      ASSERT_TRUE(parent.QueryRegionInfo(a.physical, &info));
      EXPECT_EQ(info.state, mem::kPageStateFree);
      // A stale entry would make check_written report a byte without an owner, or hold the next
      // owner of that memory to an old value.
      erase_written(a.physical, a.size);
      live.erase(live.begin() + index);
    } else if (action < 55 && !live.empty()) {
      // Decommit window pages i..j, asked for with an unaligned address and
      // size that touch exactly those pages.
      Allocation& a = live[pick(static_cast<std::uint32_t>(live.size()))];
      const std::uint32_t page = kWindows[a.window].page_size;
      PhysicalHeap& window = Window(memory, kWindows[a.window].base);
      const std::uint32_t pages = static_cast<std::uint32_t>(a.committed.size());
      const std::uint32_t i = pick(pages);
      const std::uint32_t j = i + pick(pages - i);
      const std::uint32_t start_offset = pick(page);
      // An exclusive end between start_offset + 1 and page, so a decommit inside a single page
      // covers at least one byte and never reaches the next page.
      const std::uint32_t end_in_page = start_offset + 1 + pick(page - start_offset);  // (i == j)
      const std::uint32_t start = a.address + i * page + start_offset;
      // With 64 KiB pages, i = 0, j = 1, start_offset 0x8000 and a final pick of 0, the range runs
      // from 0x8000 to 0x10001. Its 0x8001 bytes touch both pages, so both have to be decommitted.
      const std::uint32_t end = a.address + j * page + (i == j ? end_in_page : 1 + pick(page));
      ASSERT_TRUE(window.Decommit(start, end - start));
      for (std::uint32_t k = i; k <= j; ++k) {
        a.committed[k] = false;
        erase_written(a.physical + k * page, page);
        HeapAllocationInfo window_info{};
        HeapAllocationInfo parent_info{};
        for (std::uint32_t at : {0u, page - kHostPage}) {
          ASSERT_TRUE(window.QueryRegionInfo(a.address + k * page + at, &window_info));
          ASSERT_TRUE(parent.QueryRegionInfo(a.physical + k * page + at, &parent_info));
          // Reserved, not free: the allocation keeps its addresses and its physical pages until it
          // is released.
          ASSERT_EQ(window_info.state, mem::kPageStateReserved);
          ASSERT_EQ(parent_info.state, mem::kPageStateReserved) << std::hex << k;
        }
        // The physical view stays readable after the decommit and has to show zero in place of
        // whatever was written before.
        EXPECT_EQ(*memory.TranslatePhysical(a.physical + k * page), 0);
      }
    } else if (!live.empty()) {
      // A write through a committed window address of a random allocation,
      // anywhere in the region the window reports.
      const Allocation& a = live[pick(static_cast<std::uint32_t>(live.size()))];
      const std::uint32_t page = kWindows[a.window].page_size;
      PhysicalHeap& window = Window(memory, kWindows[a.window].base);
      HeapAllocationInfo info{};
      ASSERT_TRUE(window.QueryRegionInfo(a.address, &info));
      // Drawn from the size the window reports, not from the model's. If the window claimed too
      // much, some writes would aim past a.size and the ownership checks below would fail before
      // the store.
      const std::uint32_t offset = pick(info.allocation_size);
      // Writes to decommitted pages are skipped. The size comparison comes first so that the index
      // into `committed` stays in range.
      if (offset < a.size && !a.committed[offset / page]) continue;
      const std::uint32_t address = a.address + offset;
      const std::uint32_t physical = window.GetPhysicalAddress(address);
      // Only this allocation's addresses reach that physical byte.
      ASSERT_EQ(std::count_if(live.begin(), live.end(),
                              [&](const Allocation& other) {
                                return physical >= other.physical &&
                                       physical < other.physical + other.size;
                              }),
                1);
      // The count above shows that there is one owner; this shows that it is the allocation whose
      // window address was used.
      ASSERT_TRUE(physical >= a.physical && physical < a.physical + a.size);
      // 1 to 255, never 0, so a written byte can be told from a page that was dropped and reads as
      // zero.
      const auto value = static_cast<std::uint8_t>(1 + pick(255));
      *memory.TranslateVirtual(address) = value;
      written[physical] = value;
      // Every view of that physical page shows it: the physical view, and
      // each window view the host lets the test read (a window that never
      // committed the page keeps it closed).
      ASSERT_EQ(*memory.TranslatePhysical(physical), value);
      for (const WindowRow& view : kWindows) {
        // The 0xE0000000 window has no address for these physical bytes: 0x0FFF would fall just
        // under its base, and the upper bound corresponds to window address 0xFFD00000.
        if (view.base == 0xE0000000 && (physical < 0x1000 || physical >= 0x1FD01000)) continue;
        const std::uint8_t* host = memory.TranslateVirtual(WindowAddress(view, physical));
        if (Readable(host)) {
          ASSERT_EQ(*host, value) << view.name;
        }
      }
    }
    // Steps that leave through `continue` skip this check, but the next step to reach it still
    // covers them, since it goes through all recorded bytes.
    ASSERT_TRUE(check_written());
  }

  for (const Allocation& a : live) {
    ASSERT_TRUE(Window(memory, kWindows[a.window].base).Release(a.address));
  }
  // With everything released, the counts have to match their starting values in the parent and in
  // each window, and the two ways of asking for the count have to agree.
  EXPECT_EQ(parent.unreserved_page_count(), parent_unreserved);
  EXPECT_EQ(parent.GetUnreservedPageCount(), parent_unreserved);
  for (int i = 0; i < 3; ++i) {
    PhysicalHeap& window = Window(memory, kWindows[i].base);
    EXPECT_EQ(window.unreserved_page_count(), window_unreserved[i]);
    EXPECT_EQ(window.GetUnreservedPageCount(), window_unreserved[i]);
  }
}

}  // namespace
