/*
 * Tests the emulated guest address space: how views of one backing map guest addresses to host and
 * physical ones, which heap owns an address, and what initialising leaves behind. Most tests run
 * on a fresh GuestMemory from the AddressSpace fixture; the protect_zero test builds its own,
 * because that setting has to be in place first. Many write through one view or helper and read
 * through another, so that a wrong offset or byte order cannot cancel itself out. The rest cover
 * system allocations, block operations, searching, statistics, dumps, reset and the function
 * tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/memory.h"
#include "qel/memory/xmemory.h"
#include "qel/system/ppc_context.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

// These declarations give the tests access to the settings' storage, which ScopedScalar changes
// for one scope.
QEL_DECLARE_BOOL(protect_zero);
QEL_DECLARE_BOOL(scribble_heap);

namespace {

namespace mem = qel::memory;
using mem::BaseHeap;
using mem::HeapType;
using mem::kAllocCommit;
using mem::kAllocReserve;
using mem::kProtectRead;
using mem::kProtectWrite;

constexpr std::uint32_t kRW = kProtectRead | kProtectWrite;
// GetPhysicalAddress gives this for addresses outside the three physical windows.
constexpr std::uint32_t kNoPhysical = 0xFFFFFFFF;

// Sets a boolean setting for the scope and puts the old value back.
mem::PageAccess HostAccess(const void* address) {
  std::size_t length = 0;
  // The value is preset so that a failed query, which is only an EXPECT, still returns something
  // defined.
  mem::PageAccess access = mem::PageAccess::kReadWrite;
  EXPECT_TRUE(mem::QueryProtect(const_cast<void*>(address), length, access));
  return access;
}

class AddressSpace : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests need not check the
  // address space themselves.
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }
  mem::Memory& memory() { return guest_.memory(); }
  qel::test::GuestMemory guest_;
};

TEST_F(AddressSpace, NineViewsOfOneBackingShareOneHostBase) {
  auto base = reinterpret_cast<std::uintptr_t>(memory().virtual_membase());
  EXPECT_EQ(base % 0x100000000ull, 0u) << "the base is a power of two of at least 4 GiB";
  // The physical view starts right after the 4 GiB of guest addresses, so it has host addresses
  // that no 32-bit guest address plus the base can reach.
  EXPECT_EQ(memory().physical_membase(), memory().virtual_membase() + 0x100000000ull);
  EXPECT_EQ(memory().file_name().string().rfind("pellin_memory_", 0), 0u);
  EXPECT_EQ(memory().system_page_size(), 4096u);
  EXPECT_EQ(memory().system_allocation_granularity(), 65536u);

  // Every view is mapped from its first to its last byte, and nothing lies
  // past the physical view.
  const std::uint64_t view_starts[] = {0x00000000, 0x40000000, 0x7F000000,
                                       0x80000000, 0x90000000, 0xA0000000,
                                       0xC0000000, 0xE0000000, 0x100000000};
  const std::uint64_t view_ends[] = {0x3FFFFFFF, 0x7EFFFFFF, 0x7FFFFFFF, 0x8FFFFFFF, 0x9FFFFFFF,
                                     0xBFFFFFFF, 0xDFFFFFFF, 0xFFFFFFFF, 0x11FFFFFFF};
  // The first and last bytes are probed separately, because a view mapped too short would still
  // pass at its start.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    std::size_t length = 0;
    mem::PageAccess access;
    EXPECT_TRUE(mem::QueryProtect(memory().virtual_membase() + view_starts[i], length, access));
    EXPECT_TRUE(mem::QueryProtect(memory().virtual_membase() + view_ends[i], length, access));
  }
  std::size_t length = 0;
  mem::PageAccess access;
  // The physical view is 0x20000000 bytes long, so 0x120000000 is the first offset past it.
  EXPECT_FALSE(mem::QueryProtect(memory().virtual_membase() + 0x120000000ull, length, access));
}

TEST_F(AddressSpace, TheImageHeapsShowTheSameBytes) {
  // Only this heap is allocated here: the first 0x40000 bytes at 0x80000000 are committed from the
  // start, as InitializeLeavesTheConsoleLayout checks.
  ASSERT_TRUE(memory().LookupHeap(0x90000000)->AllocFixed(0x90000000, 0x40000, 0x1000,
                                                          kAllocReserve | kAllocCommit, kRW));
  const std::uint32_t offsets[] = {0x0, 0x1234, 0x20000, 0x3FFFC};
  std::uint32_t value = 0x10203040;
  for (std::uint32_t x : offsets) {
    SCOPED_TRACE(x);
    guest_.Write32(0x80000000 + x, value);
    EXPECT_EQ(guest_.Read32(0x90000000 + x), value);
    // Writing back a different value through the other heap shows that sharing works in both
    // directions, not just as a copy made once.
    guest_.Write32(0x90000000 + x, value + 1);
    EXPECT_EQ(guest_.Read32(0x80000000 + x), value + 1);
    value += 0x01010101;
  }
}

TEST_F(AddressSpace, TheWindowsShowPhysicalMemoryWithTheE0Offset) {
  // Physical 0-16 MiB belongs to the 0xC0000000 window from the start; the
  // other two windows commit views of it.
  ASSERT_TRUE(memory().LookupHeap(0xA0000000)->AllocFixed(0xA0000000, 0x100000, 0x10000,
                                                          kAllocCommit, kRW));
  // This window commits 0x1000-byte pages, while the 0xA0000000 one above uses 0x10000.
  ASSERT_TRUE(memory().LookupHeap(0xE0000000)->AllocFixed(0xE0000000, 0x100000, 0x1000,
                                                          kAllocCommit, kRW));
  // The last offset is 0xFEFFC because the other views add 0x1000: 0xFFFFC is the final word of
  // the 1 MiB committed in the 0xA0000000 window.
  const std::uint32_t offsets[] = {0x0, 0x1234, 0x7FFFC, 0xFEFFC};
  std::uint8_t value = 0x11;
  for (std::uint32_t x : offsets) {
    SCOPED_TRACE(x);
    *memory().TranslateVirtual(0xE0000000 + x) = value;
    // A byte at 0xE0000000 + x lies at physical x + 0x1000, so the other windows show it 0x1000
    // further on. For x = 0x1234 that is 0xA0002234.
    EXPECT_EQ(*memory().TranslateVirtual(0xA0000000 + x + 0x1000), value);
    EXPECT_EQ(*memory().TranslateVirtual(0xC0000000 + x + 0x1000), value);
    EXPECT_EQ(*(memory().physical_membase() + x + 0x1000), value);
    EXPECT_EQ(*memory().TranslatePhysical(x + 0x1000), value);
    EXPECT_EQ(memory().GetPhysicalAddress(0xE0000000 + x), x + 0x1000);
    EXPECT_EQ(memory().GetPhysicalAddress(0xA0000000 + x + 0x1000), x + 0x1000);
    // The value changes with each offset, so a byte left from the previous round cannot satisfy
    // the checks.
    value = static_cast<std::uint8_t>(value + 0x22);
  }
}

TEST_F(AddressSpace, TranslationsAgreeAcrossAllHeaps) {
  // The host offset equals the guest address except in the 0xE0000000 heap, where 0x1000 is added:
  // 0xE0ABC000 gives host offset 0xE0ABD000 and physical 0x00ABD000. Entries at range edges show
  // where the rule starts and stops.
  struct Case {
    std::uint32_t address;
    std::uint64_t host_offset;  // from the virtual membase
    std::uint32_t physical;
    bool has_heap;
  } cases[] = {
      {0x00000000, 0x00000000, kNoPhysical, true},
      {0x00012345, 0x00012345, kNoPhysical, true},
      {0x3FFFFFFF, 0x3FFFFFFF, kNoPhysical, true},
      {0x40010000, 0x40010000, kNoPhysical, true},
      {0x7EFFFFFC, 0x7EFFFFFC, kNoPhysical, true},
      {0x7F000000, 0x7F000000, kNoPhysical, false},
      {0x7FC80000, 0x7FC80000, kNoPhysical, false},
      {0x8000001C, 0x8000001C, kNoPhysical, true},
      {0x9FFFFFFF, 0x9FFFFFFF, kNoPhysical, true},
      {0xA0000000, 0xA0000000, 0x00000000, true},
      {0xA0001000, 0xA0001000, 0x00001000, true},
      {0xBFFFFFFF, 0xBFFFFFFF, 0x1FFFFFFF, true},
      {0xC0000000, 0xC0000000, 0x00000000, true},
      {0xC1234568, 0xC1234568, 0x01234568, true},
      {0xE0000000, 0xE0001000, 0x00001000, true},
      {0xE0ABC000, 0xE0ABD000, 0x00ABD000, true},
      {0xFFCFFFFF, 0xFFD00FFF, 0x1FD00FFF, true},
      {0xFFD00000, 0xFFD00000, kNoPhysical, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    std::uint8_t* host = memory().TranslateVirtual(c.address);
    EXPECT_EQ(static_cast<std::uint64_t>(host - memory().virtual_membase()), c.host_offset);
    EXPECT_EQ(memory().GetPhysicalAddress(c.address), c.physical);
    BaseHeap* heap = memory().LookupHeap(c.address);
    ASSERT_EQ(heap != nullptr, c.has_heap);
    // Addresses without a heap still translate to a host address, but the round trip and the
    // heap's own translation hold only where a heap exists.
    if (!heap) continue;
    EXPECT_EQ(memory().HostToGuestVirtual(host), c.address);
    // The heap's own host addresses follow the same rule.
    EXPECT_EQ(heap->TranslateRelative(c.address - heap->heap_base()), host);
    if (c.physical != kNoPhysical) {
      EXPECT_EQ(memory().TranslatePhysical(c.physical),
                memory().physical_membase() + c.physical);
    }
  }
  // Above the 0xE0000000 heap the host address is one the heap also shows:
  // the reverse rule gives that heap's address.
  EXPECT_EQ(memory().HostToGuestVirtual(memory().TranslateVirtual(0xFFD00000)), 0xFFCFF000u);
}

TEST_F(AddressSpace, HeapsAreFoundByFixedRanges) {
  // The cases pair first and last addresses of several ranges with their neighbours. The
  // 0xE0000000 heap is 0x1FD00000 bytes long, so 0xFFCFFFFF is its last address and 0xFFD00000 has
  // no heap.
  struct Case {
    std::uint32_t address;
    bool has_heap;
    std::uint32_t base;
    std::uint32_t size;
    std::uint32_t page_size;
    HeapType type;
  } cases[] = {
      {0x00000000, true, 0x00000000, 0x40000000, 0x1000, HeapType::kVirtual},
      {0x3FFFFFFF, true, 0x00000000, 0x40000000, 0x1000, HeapType::kVirtual},
      {0x40000000, true, 0x40000000, 0x3F000000, 0x10000, HeapType::kVirtual},
      {0x7EFFFFFF, true, 0x40000000, 0x3F000000, 0x10000, HeapType::kVirtual},
      {0x7F000000, false, 0, 0, 0, HeapType::kVirtual},
      {0x7FFFFFFF, false, 0, 0, 0, HeapType::kVirtual},
      {0x80000000, true, 0x80000000, 0x10000000, 0x10000, HeapType::kImage},
      {0x8FFFFFFF, true, 0x80000000, 0x10000000, 0x10000, HeapType::kImage},
      {0x90000000, true, 0x90000000, 0x10000000, 0x1000, HeapType::kImage},
      {0xA0000000, true, 0xA0000000, 0x20000000, 0x10000, HeapType::kPhysical},
      {0xBFFFFFFF, true, 0xA0000000, 0x20000000, 0x10000, HeapType::kPhysical},
      {0xC0000000, true, 0xC0000000, 0x20000000, 0x1000000, HeapType::kPhysical},
      {0xDFFFFFFF, true, 0xC0000000, 0x20000000, 0x1000000, HeapType::kPhysical},
      {0xE0000000, true, 0xE0000000, 0x1FD00000, 0x1000, HeapType::kPhysical},
      {0xFFCFFFFF, true, 0xE0000000, 0x1FD00000, 0x1000, HeapType::kPhysical},
      {0xFFD00000, false, 0, 0, 0, HeapType::kVirtual},
      {0xFFFFFFFF, false, 0, 0, 0, HeapType::kVirtual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    const BaseHeap* heap = memory().LookupHeap(c.address);
    ASSERT_EQ(heap != nullptr, c.has_heap);
    if (!heap) continue;
    EXPECT_EQ(heap->heap_base(), c.base);
    EXPECT_EQ(heap->heap_size(), c.size);
    EXPECT_EQ(heap->page_size(), c.page_size);
    EXPECT_EQ(heap->heap_type(), c.type);
    // This per-heap offset is the 0x1000 that the translation tests see in host and physical
    // addresses.
    EXPECT_EQ(heap->host_address_offset(), c.base == 0xE0000000 ? 0x1000u : 0u);
  }
  // This heap keeps the page table of physical memory itself and starts at physical address 0. The
  // address lookup above does not return it: address 0 belongs to the virtual heap there.
  mem::VirtualHeap* physical = memory().GetPhysicalHeap();
  EXPECT_EQ(physical->heap_base(), 0u);
  EXPECT_EQ(physical->heap_size(), 0x20000000u);
  EXPECT_EQ(physical->page_size(), 0x1000u);
  EXPECT_EQ(physical->heap_type(), HeapType::kPhysical);

  struct ByType {
    bool physical;
    std::uint32_t page_size;
    std::uint32_t base;
  } by_type[] = {
      {true, 0x1000, 0xE0000000},   {true, 0x10000, 0xA0000000}, {true, 0x10001, 0xC0000000},
      {true, 0x1000000, 0xC0000000}, {false, 0x1000, 0x00000000}, {false, 0x1001, 0x40000000},
      {false, 0x10000, 0x40000000},
  };
  // A page size between two heaps' sizes goes to the next larger one: 0x1001 gives the 0x10000
  // heap at 0x40000000, and physical 0x10001 the 0x1000000 heap at 0xC0000000.
  for (const ByType& c : by_type) {
    SCOPED_TRACE(testing::Message() << c.physical << " " << std::hex << c.page_size);
    EXPECT_EQ(memory().LookupHeapByType(c.physical, c.page_size)->heap_base(), c.base);
  }
}

TEST_F(AddressSpace, InitializeLeavesTheConsoleLayout) {
  // ASecondAddressSpaceCannotInstallItsFaultHandler reads this word again to show that the first
  // address space survived.
  EXPECT_EQ(guest_.Read32(0x8000001C), 0x2A6E3F38u);
  mem::HeapAllocationInfo info;
  ASSERT_TRUE(memory().LookupHeap(0x80000000)->QueryRegionInfo(0x80000000, &info));
  EXPECT_EQ(info.state, mem::kPageStateCommitted);
  EXPECT_EQ(info.allocation_size, 0x40000u);

  // The low null-offset page is usable although no page table lists it.
  guest_.Write32(0x00010000, 0xDEADBEEF);
  // 0x0001FFFC is the last word of the 64 KiB that starts at 0x10000, so both ends of the range
  // are tried.
  guest_.Write32(0x0001FFFC, 0x01020304);
  EXPECT_EQ(guest_.Read32(0x00010000), 0xDEADBEEFu);
  EXPECT_EQ(guest_.Read32(0x0001FFFC), 0x01020304u);
  ASSERT_TRUE(memory().LookupHeap(0x10000)->QueryRegionInfo(0x10000, &info));
  // Access and bookkeeping differ here: the writes above worked, yet the heap's table still calls
  // the region free.
  EXPECT_EQ(info.state, mem::kPageStateFree);

  // The zero page is readable and writable by default.
  guest_.Write32(0, 0x12345678);
  EXPECT_EQ(guest_.Read32(0), 0x12345678u);

  // The last 64 KiB of physical memory are reserved, the first 16 MiB are
  // the 0xC0000000 window's, and the 0xA0000000 window holds the highest
  // free 0x340000 bytes below them.
  mem::VirtualHeap* physical = memory().GetPhysicalHeap();
  // 0x1FFF0000 plus 64 KiB is 0x20000000, the end of physical memory.
  ASSERT_TRUE(physical->QueryRegionInfo(0x1FFF0000, &info));
  EXPECT_EQ(info.state, mem::kPageStateReserved);
  ASSERT_TRUE(physical->QueryRegionInfo(0x00000000, &info));
  EXPECT_EQ(info.state, mem::kPageStateCommitted);
  EXPECT_EQ(info.allocation_size, 0x1000000u);
  // 0x1FCB0000 + 0x340000 = 0x1FFF0000, so this block ends exactly where the reserved last 64 KiB
  // begin.
  ASSERT_TRUE(physical->QueryRegionInfo(0x1FCB0000, &info));
  EXPECT_EQ(info.state, mem::kPageStateReserved);
  EXPECT_EQ(info.allocation_size, 0x340000u);
  // The same block seen from its window: 0xA0000000 + 0x1FCB0000. Both tables have to list it, the
  // physical heap's and the window's.
  ASSERT_TRUE(memory().LookupHeap(0xBFCB0000)->QueryRegionInfo(0xBFCB0000, &info));
  EXPECT_EQ(info.allocation_base, 0xBFCB0000u);
  EXPECT_EQ(info.state, mem::kPageStateReserved);
  ASSERT_TRUE(memory().LookupHeap(0xC0000000)->QueryRegionInfo(0xC0000000, &info));
  EXPECT_EQ(info.state, mem::kPageStateCommitted);
  EXPECT_EQ(info.protect, kRW);
}

TEST_F(AddressSpace, ASecondAddressSpaceCannotInstallItsFaultHandler) {
  qel::test::LogCapture log;
  {
    // The inner scope destroys the second address space before the checks below, so they also
    // cover what its destructor does to shared state.
    mem::Memory second;
    // The fixture's memory already holds the process-wide fault handler, so a second
    // initialisation has to fail.
    EXPECT_FALSE(second.Initialize());
    // The failure comes after the views are mapped, so the second object has a base of its own by
    // then and must not share the first one's.
    EXPECT_NE(second.virtual_membase(), memory().virtual_membase());
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "Unable to install MMIO handlers", "sys"), 1);
  // The first one is untouched, and the second left nothing mapped behind.
  EXPECT_EQ(qel::runtime::MMIOHandler::global_handler(), memory().mmio_handler());
  EXPECT_EQ(guest_.Read32(0x8000001C), 0x2A6E3F38u);
}

TEST(AddressSpaceSettings, ProtectZeroMakesTheZeroPageInaccessible) {
  struct Case {
    bool protect_zero;
    mem::PageAccess host_access;
    std::uint32_t guest_protect;
  } cases[] = {
      {false, mem::PageAccess::kReadWrite, kRW},
      {true, mem::PageAccess::kNoAccess, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protect_zero);
    // The setting must change before GuestMemory is built, since the zero page's protection is set
    // up during initialisation. That is why this test does not use the fixture.
    qel::test::ScopedScalar<bool> flag(FLAGS_protect_zero_storage_(), c.protect_zero);
    qel::test::GuestMemory guest;
    ASSERT_TRUE(guest.ok());
    EXPECT_EQ(HostAccess(guest->TranslateVirtual(0)), c.host_access);
    // 0xFFFC is the last word of the first 64 KiB, so the whole region has to have the access, not
    // only its first 4 KiB page.
    EXPECT_EQ(HostAccess(guest->TranslateVirtual(0xFFFC)), c.host_access);
    // 0xFF is neither of the expected values, so a query that succeeds without storing anything is
    // caught.
    std::uint32_t protect = 0xFF;
    EXPECT_TRUE(guest->LookupHeap(0)->QueryProtect(0, &protect));
    EXPECT_EQ(protect, c.guest_protect);
    // The page after it stays usable either way.
    EXPECT_EQ(HostAccess(guest->TranslateVirtual(0x10000)), mem::PageAccess::kReadWrite);
  }
}

TEST_F(AddressSpace, SystemHeapAllocationsAreZeroedAndPlaced) {
  // Scribbled pages show which bytes the allocation itself zeroes.
  qel::test::ScopedScalar<bool> scribble(FLAGS_scribble_heap_storage_(), true);
  std::uint32_t address = memory().SystemHeapAlloc(16, 32, mem::kSystemHeapVirtual);
  ASSERT_NE(address, 0u);
  EXPECT_GE(address, 0x30000000u);
  EXPECT_LE(address, 0x3FFFFFFFu);
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(guest_.Read8(address + i), 0) << i;
  // Only the 16 requested bytes are zeroed; the rest of the page keeps the scribble pattern.
  // Callers cannot count on zeroes past the size they asked for.
  EXPECT_EQ(guest_.Read8(address + 16), 0xCD);

  // The physical flag places the block at 0xE0000000 or above, where GetPhysicalAddress works on
  // it. Its first and last words are checked for zero.
  std::uint32_t physical = memory().SystemHeapAlloc(0x2000, 0x1000, mem::kSystemHeapPhysical);
  ASSERT_NE(physical, 0u);
  EXPECT_GE(physical, 0xE0000000u);
  EXPECT_EQ(guest_.Read32(physical), 0u);
  EXPECT_EQ(guest_.Read32(physical + 0x1FFC), 0u);

  std::uint32_t size = 0;
  memory().SystemHeapFree(address, &size);
  // The freed size is the size in pages, not the size requested: 16 bytes took up one page of
  // 0x1000.
  EXPECT_EQ(size, 0x1000u);
  mem::HeapAllocationInfo info;
  ASSERT_TRUE(memory().LookupHeap(address)->QueryRegionInfo(address, &info));
  EXPECT_EQ(info.state, mem::kPageStateFree);
  size = 0;
  memory().SystemHeapFree(physical, &size);
  EXPECT_EQ(size, 0x2000u);

  // Address 0 and addresses no heap owns are ignored.
  size = 0x1234;
  // The size keeps its earlier value through all three calls, so an ignored free does not write to
  // it either. 0xFFF00000 lies above the end of the 0xE0000000 heap.
  memory().SystemHeapFree(0, &size);
  memory().SystemHeapFree(0x7F000000, &size);
  memory().SystemHeapFree(0xFFF00000, &size);
  EXPECT_EQ(size, 0x1234u);
}

TEST_F(AddressSpace, ZeroFillAndCopyWorkOnGuestAddresses) {
  ASSERT_TRUE(memory().LookupHeap(0x90000000)->AllocFixed(0x90000000, 0x3000, 0x1000,
                                                          kAllocReserve | kAllocCommit, kRW));
  // The arguments are address, length, value. The fill covers 0x90000100 to 0x9000011F, and the
  // bytes just outside are checked to still be zero.
  memory().Fill(0x90000100, 0x20, 0xAB);
  EXPECT_EQ(guest_.Read8(0x900000FF), 0);
  EXPECT_EQ(guest_.Read8(0x90000100), 0xAB);
  EXPECT_EQ(guest_.Read8(0x9000011F), 0xAB);
  EXPECT_EQ(guest_.Read8(0x90000120), 0);
  // The destination comes first. The copy runs from 0x90001FF0 to 0x9000200F, so its last word, at
  // 0x9000200C, lies on the next page.
  memory().Copy(0x90001FF0, 0x90000100, 0x20);  // across a page boundary
  EXPECT_EQ(guest_.Read32(0x90001FF0), 0xABABABABu);
  EXPECT_EQ(guest_.Read32(0x9000200C), 0xABABABABu);
  // Eight bytes from 0x90000104 clear exactly two words; the words on either side must keep
  // 0xABABABAB.
  memory().Zero(0x90000104, 0x8);
  EXPECT_EQ(guest_.Read32(0x90000100), 0xABABABABu);
  EXPECT_EQ(guest_.Read32(0x90000104), 0u);
  EXPECT_EQ(guest_.Read32(0x90000108), 0u);
  EXPECT_EQ(guest_.Read32(0x9000010C), 0xABABABABu);
  // The 0xE0000000 heap's offset applies to both ends of a copy.
  std::uint32_t physical = memory().SystemHeapAlloc(0x1000, 0x1000, mem::kSystemHeapPhysical);
  ASSERT_NE(physical, 0u);
  memory().Copy(physical + 0x10, 0x90000100, 4);
  // Reading through the physical view bypasses the heap's own translation. A copy that forgot the
  // 0x1000 offset would put the word elsewhere, and this read would miss it.
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(memory().TranslatePhysical(
                memory().GetPhysicalAddress(physical) + 0x10)),
            0xABABABABu);
  // The other direction: here the heap with the offset is the source.
  guest_.Write32(physical + 0x20, 0x600DF00D);
  memory().Copy(0x90000200, physical + 0x20, 4);
  EXPECT_EQ(guest_.Read32(0x90000200), 0x600DF00Du);
}

TEST_F(AddressSpace, SearchAlignedFindsWordRunsAsStored) {
  ASSERT_TRUE(memory().LookupHeap(0x90000000)->AllocFixed(0x90000000, 0x1000, 0x1000,
                                                          kAllocReserve | kAllocCommit, kRW));
  guest_.Write32(0x90000010, 0x11111111);
  guest_.Write32(0x90000014, 0xCAFEBABE);
  guest_.Write32(0x90000018, 0x0BADF00D);
  guest_.Write32(0x90000102, 0xCAFEBABE);  // not word-aligned
  // Compared as stored: the needle holds the guest's big-endian bytes.
  const std::uint32_t pair[] = {qel::ByteSwap(0xCAFEBABEu), qel::ByteSwap(0x0BADF00Du)};
  const std::uint32_t host_order[] = {0xCAFEBABE};
  // The whole run has to lie before the end, which is exclusive: the pair at 0x90000014 needs 8
  // bytes, so an end of 0x90000018 gives no match. Zero is returned for "not found", for an empty
  // range and for an empty list of values.
  struct Case {
    const char* name;
    std::uint32_t start, end;
    const std::uint32_t* values;
    std::size_t count;
    std::uint32_t expected;
  } cases[] = {
      {"pair", 0x90000000, 0x90001000, pair, 2, 0x90000014},
      {"first word", 0x90000000, 0x90001000, pair, 1, 0x90000014},
      {"ends before the match", 0x90000000, 0x90000018, pair, 2, 0},
      {"starts after it", 0x90000018, 0x90001000, pair, 1, 0},
      {"host order is not found", 0x90000000, 0x90001000, host_order, 1, 0},
      {"start equals end", 0x90000014, 0x90000014, pair, 1, 0},
      {"no values", 0x90000000, 0x90001000, pair, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory().SearchAligned(c.start, c.end, c.values, c.count), c.expected);
  }
}

TEST_F(AddressSpace, PageStatisticsSumTheHeaps) {
  // The two heaps have different page sizes, 0x1000 and 0x10000, so the totals show which counters
  // are in pages, in 4 KiB units or in bytes.
  BaseHeap* heaps[] = {memory().LookupHeap(0x90000000), memory().LookupHeap(0x40000000)};
  std::uint32_t before[4] = {};
  mem::Memory::GetHeapsPageStatsSummary(heaps, 2, before[0], before[1], before[2], before[3]);
  // The first counter is free pages and the second reserved ones, so together they give every
  // page: 0x10000000 / 0x1000 = 0x10000 and 0x3F000000 / 0x10000 = 0x3F00.
  EXPECT_EQ(before[0] + before[1], 0x10000u + 0x3F00u);  // every page of both heaps
  std::uint32_t address;
  // One heap only reserves and the other also commits, yet both must count as reserved below.
  ASSERT_TRUE(heaps[0]->Alloc(0x3000, 0, kAllocReserve, kRW, false, &address));
  ASSERT_TRUE(heaps[1]->Alloc(0x20000, 0, kAllocReserve | kAllocCommit, kRW, false, &address));
  std::uint32_t after[4] = {};
  mem::Memory::GetHeapsPageStatsSummary(heaps, 2, after[0], after[1], after[2], after[3]);
  // 0x3000 bytes are 3 pages in the first heap and 0x20000 bytes are 2 in the second. In 4 KiB
  // units the second counts 16 for each page, giving 3 + 32 = 35.
  EXPECT_EQ(before[0] - after[0], 3u + 2u);
  EXPECT_EQ(after[1] - before[1], 3u + 2u);
  EXPECT_EQ(after[2] - before[2], 3u + 2u * 16u);  // in 4 KiB units
  EXPECT_EQ(after[3] - before[3], 0x3000u + 0x20000u);
}

TEST_F(AddressSpace, DumpMapListsEveryHeap) {
  qel::test::LogCapture log;
  memory().DumpMap();
  // The texts are matched with their spacing, so a change to the dump's layout has to be repeated
  // here. The region at 80000000 is 0x40000 bytes, or 4 pages of 64 KiB; its end is printed
  // exclusive, while the heap ranges print their last address.
  const char* expected[] = {
      "Memory Dump",
      "Virtual Heaps",
      "Physical Heaps",
      "               System Page Size: 4096 (00001000)",
      "  System Allocation Granularity: 65536 (00010000)",
      "Heap: 00000000-3FFFFFFF",
      "Heap: 90000000-9FFFFFFF",
      "Heap: E0000000-FFCFFFFF",
      "  Host Address Offset: 4096 (00001000)",
      "  80000000-80040000      4p     262144b COM RW",
      "  90000000-9FFFFFFF - 65536 unreserved pages)",
  };
  for (const char* text : expected) {
    SCOPED_TRACE(text);
    // A text may occur more than once, as several heaps can print the same kind of line, so only
    // its presence is required.
    EXPECT_GE(log.Count(spdlog::level::err, text, "sys"), 1);
  }
  EXPECT_EQ(log.Count(spdlog::level::err, std::string(66, '='), "sys"), 2);
  // CrashDump takes no address space, so it has to find the active one by itself. The equal line
  // count shows that it writes as much as DumpMap.
  int lines = static_cast<int>(log.lines().size());
  log.Clear();
  mem::CrashDump();
  EXPECT_EQ(static_cast<int>(log.lines().size()), lines);
}

TEST_F(AddressSpace, ResetFreesTheVirtualAndPhysicalPageTables) {
  std::uint32_t address;
  // An allocation of the test's own, so that Reset has more to free than what initialising left
  // behind.
  ASSERT_TRUE(memory().LookupHeap(0x40000000)->Alloc(0x10000, 0, kAllocReserve, kRW, false,
                                                     &address));
  memory().Reset();
  mem::HeapAllocationInfo info;
  // One region from each of four heaps that are in use after initialising or were just allocated
  // from, including the last 64 KiB of physical memory, which start out reserved. Address 0 stands
  // for the lowest heap.
  struct Case {
    BaseHeap* heap;
    std::uint32_t address;
  } cases[] = {
      {memory().LookupHeap(0), 0},
      {memory().LookupHeap(address), address},
      {memory().LookupHeap(0x80000000), 0x80000000},
      {memory().GetPhysicalHeap(), 0x1FFF0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    ASSERT_TRUE(c.heap->QueryRegionInfo(c.address, &info));
    EXPECT_EQ(info.state, mem::kPageStateFree);
  }
  // The windows keep their own tables.
  ASSERT_TRUE(memory().LookupHeap(0xC0000000)->QueryRegionInfo(0xC0000000, &info));
  EXPECT_EQ(info.state, mem::kPageStateCommitted);
}

// Size 0 still counts as one page. The largest size guards against overflow: adding 0xFFF to
// 0xFFFFFFFF in 32 bits would wrap to 0xFFE and give 0 pages instead of 0x100000.
TEST(AddressSpacePages, PageCountsRoundUp) {
  struct Case {
    std::uint32_t size, page_size, shift, expected;
  } cases[] = {
      {0, 0x1000, 12, 1},      {1, 0x1000, 12, 1},       {0x1000, 0x1000, 12, 1},
      {0x1001, 0x1000, 12, 2}, {0x10000, 0x10000, 16, 1}, {0xFFFFFFFF, 0x1000, 12, 0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(mem::Memory::get_page_count(c.size, c.page_size, c.shift), c.expected);
  }
}

// Two separate functions, so that a pointer stored in the neighbouring word's slot can be told
// from the right one. They are only stored and compared, not called.
void GuestFunctionA(PPCContext&, std::uint8_t*) {}
void GuestFunctionB(PPCContext&, std::uint8_t*) {}

// The table lies directly after the image and has an 8-byte host pointer for each 4-byte code
// word, so a code offset is doubled to get its table offset.
TEST_F(AddressSpace, FunctionTablesHoldOneHostPointerPerCodeWord) {
  constexpr std::uint32_t kCode = 0x82000000;
  constexpr std::uint32_t kCodeSize = 0x1000;
  constexpr std::uint32_t kTable = 0x82100000;  // image base + image size
  EXPECT_FALSE(memory().HasAnyFunctionTable());
  ASSERT_TRUE(memory().InitializeFunctionTable(kCode, kCodeSize, 0x82000000, 0x100000));
  EXPECT_TRUE(memory().HasAnyFunctionTable());
  std::uint32_t size = 0;
  ASSERT_TRUE(memory().LookupHeap(kTable)->QuerySize(kTable, &size));
  // The table covers 0x1000 bytes of code and a thunk reserve of 0x10000, together 0x11000, and
  // twice that is 0x22000.
  EXPECT_EQ(size, 0x30000u);  // 0x22000 rounded to 64 KiB pages

  struct Case {
    std::uint32_t address;
    bool accepted;
  } cases[] = {
      {kCode, true},
      {kCode + 4, true},
      {kCode + kCodeSize - 4, true},
      {kCode + kCodeSize, true},            // the thunk reserve
      {kCode + kCodeSize + 0xFFFC, true},
      {kCode + kCodeSize + 0x10000, false},  // past it
      {kCode - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    // Bit 2 of the address picks the function, so neighbouring code words such as kCode and kCode
    // + 4 get different ones.
    auto* function = (c.address & 4) ? &GuestFunctionA : &GuestFunctionB;
    EXPECT_EQ(memory().SetFunction(c.address, function), c.accepted);
    if (!c.accepted) continue;
    mem::Memory::GuestFunction* stored = nullptr;
    // The slot holds a plain host pointer in host byte order, so it is copied as raw bytes instead
    // of going through the big-endian guest reads.
    std::memcpy(&stored, memory().TranslateVirtual(kTable + (c.address - kCode) * 2),
                sizeof(stored));
    EXPECT_EQ(stored, function);
  }

  // A table that would not lie in the 0x80000000 heap is refused.
  qel::test::LogCapture log;
  // Image base 0x8FF00000 plus size 0x100000 puts the table at 0x90000000, the first address past
  // the 0x80000000 heap.
  EXPECT_FALSE(memory().InitializeFunctionTable(0x8FE00000, 0x1000, 0x8FF00000, 0x100000));
  EXPECT_EQ(log.Count(spdlog::level::err, "Failed to allocate function table at 90000000", "sys"),
            1);
  // The refused call must not leave its code range registered, or this would write through a table
  // that has no memory.
  EXPECT_FALSE(memory().SetFunction(0x8FE00000, &GuestFunctionA));

  // A table is named by its code base, not by its own address. Destroying it frees its pages and
  // makes SetFunction refuse that code again.
  EXPECT_TRUE(memory().DestroyFunctionTable(kCode));
  EXPECT_FALSE(memory().HasAnyFunctionTable());
  mem::HeapAllocationInfo info;
  ASSERT_TRUE(memory().LookupHeap(kTable)->QueryRegionInfo(kTable, &info));
  EXPECT_EQ(info.state, mem::kPageStateFree);
  EXPECT_FALSE(memory().SetFunction(kCode, &GuestFunctionA));
  log.Clear();
  EXPECT_FALSE(memory().DestroyFunctionTable(kCode));
  // Destroying a table that is already gone returns false but is not logged as an error.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
