// The physical-memory, statistics, pool, kernel-stack, image-page and
// encrypted-memory exports as translated code calls them, over a real guest
// address space; and the registration of the memory export file.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/xboxkrnl/xboxkrnl_memory_exports.h"
#include "memory_export_fixture.h"
#include "qel/core/status.h"
#include "qel/memory/heap.h"
#include "qel/system/export_registry.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

using qel::test::LogCapture;

// The low bits of the protect argument give the access and the high ones the page size; a call
// combines one of each with |.
constexpr std::uint32_t kReadOnly = 0x02;
constexpr std::uint32_t kReadWrite = 0x04;
constexpr std::uint32_t k64KPages = 0x20000000;
constexpr std::uint32_t k16MPages = 0x80000000;

// Thin wrappers around the exports, so a test reads as a sequence of guest calls. They return the
// 32-bit result, with 0 meaning failure or no such block.
class PhysicalMemoryExports : public qel::test::MemoryExportTest {
 protected:
  std::uint32_t AllocatePhysical(std::uint32_t size, std::uint32_t protect) {
    // The short form passes no bounds. The trace test below shows it running as the Ex form with
    // minimum 0, maximum 0xffffffff and alignment 0.
    return Result("MmAllocatePhysicalMemory", {0, size, protect});
  }
  std::uint32_t AllocatePhysicalEx(std::uint32_t size, std::uint32_t protect, std::uint32_t low,
                                   std::uint32_t high, std::uint32_t alignment) {
    return Result("MmAllocatePhysicalMemoryEx", {0, size, protect, low, high, alignment});
  }
  std::uint32_t PhysicalAddress(std::uint32_t address) {
    return Result("MmGetPhysicalAddress", {address});
  }
  // Gives 0 when nothing is allocated at the address, which is how the tests below find out that a
  // block was freed.
  std::uint32_t AllocationSize(std::uint32_t address) {
    return Result("MmQueryAllocationSize", {address});
  }
  std::uint32_t QueryProtect(std::uint32_t address) {
    return Result("MmQueryAddressProtect", {address});
  }
};

TEST_F(PhysicalMemoryExports, AllocationNeedsReadOrReadWriteAccess) {
  // None of these has bit 0x02 or 0x04 set. The last one adds a valid page-size bit, which does
  // not make up for the missing access.
  for (std::uint32_t protect : {0x20u, 0x40u, 0x01u, 0u, 0x200u, 0x20000020u}) {
    SCOPED_TRACE(protect);
    // Created in each round, so the expected count of 1 applies to a single call.
    LogCapture log;
    EXPECT_EQ(AllocatePhysical(0x1000, protect), 0u);
    EXPECT_EQ(
        log.Count(spdlog::level::err, "MmAllocatePhysicalMemoryEx: bad protection bits", "krnl"),
        1);
  }
}

// The page size decides which address range the block comes from, and with it the rounding of the
// size. If both page-size bits are set, 64 KiB is used.
TEST_F(PhysicalMemoryExports, PageSizeBitsChooseTheView) {
  struct Case {
    const char* name;
    std::uint32_t protect;
    std::uint32_t low, high;  // the view
    std::uint32_t page_size;
    std::uint32_t heap_protect;
  } cases[] = {
      {"4 KiB", kReadWrite, 0xE0000000, 0xFFCFFFFF, 0x1000, kReadWrite},
      {"64 KiB", k64KPages | kReadWrite, 0xA0000000, 0xBFFFFFFF, 0x10000, kReadWrite},
      {"16 MiB", k16MPages | kReadWrite, 0xC0000000, 0xDFFFFFFF, 0x1000000, kReadWrite},
      {"64 KiB wins over 16 MiB", k64KPages | k16MPages | kReadOnly, 0xA0000000, 0xBFFFFFFF,
       0x10000, kReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t address = AllocatePhysical(0x1234, c.protect);
    ASSERT_NE(address, 0u);
    EXPECT_GE(address, c.low);
    EXPECT_LE(address, c.high);
    EXPECT_EQ(address % c.page_size, 0u);
    // 0x1234 bytes take two 4 KiB pages but a single page of either larger size.
    EXPECT_EQ(AllocationSize(address), c.page_size == 0x1000 ? 0x2000u : c.page_size);
    // The page-size bits are not part of the protection that is reported back.
    EXPECT_EQ(QueryProtect(address), c.heap_protect);
    EXPECT_NE(PhysicalAddress(address), 0u);
  }
}

TEST_F(PhysicalMemoryExports, PhysicalBoundsAndAlignmentPlaceTheBlock) {
  // Top-down inside [low, high] of physical memory.
  const std::uint32_t a = AllocatePhysicalEx(0x3000, kReadWrite, 0x01000000, 0x01FFFFFF, 0);
  ASSERT_NE(a, 0u);
  EXPECT_GE(PhysicalAddress(a), 0x01000000u);
  EXPECT_LE(PhysicalAddress(a) + 0x3000 - 1, 0x01FFFFFFu);
  // The highest fit: 0x02000000 - 0x3000 = 0x01FFD000.
  EXPECT_EQ(PhysicalAddress(a), 0x01FFD000u);
  // The alignment rounds up to a multiple of the page size.
  const std::uint32_t b =
      AllocatePhysicalEx(0x10000, k64KPages | kReadWrite, 0x02000000, 0x03FFFFFF, 0x30001);
  ASSERT_NE(b, 0u);
  // 0x30001 rounded up to a multiple of 0x10000 is 0x40000, and the alignment holds for the guest
  // address as well as for the physical one.
  EXPECT_EQ(b % 0x40000, 0u);
  EXPECT_EQ(PhysicalAddress(b) % 0x40000, 0u);
  EXPECT_GE(PhysicalAddress(b), 0x02000000u);
  EXPECT_LE(PhysicalAddress(b), 0x03FFFFFFu);
  // A lowest address beyond the view leaves no room at its last byte.
  EXPECT_EQ(AllocatePhysicalEx(0x1000, kReadWrite, 0x30000000, 0xFFFFFFFF, 0), 0u);
  // Physical memory ends at 0x1FFFFFFF, so 0x20000000 is the first address with no room left.
  EXPECT_EQ(AllocatePhysicalEx(0x10000, k64KPages | kReadWrite, 0x20000000, 0xFFFFFFFF, 0), 0u);
}

// Rounding 0xFFFFFFFF up to a page gives 0x100000000, which wraps to 0 in 32 bits. The call has to
// fail instead of treating the size, or in the last line the alignment, as 0.
TEST_F(PhysicalMemoryExports, SizesThatCannotBeRoundedFail) {
  EXPECT_EQ(AllocatePhysical(0xFFFFFFFF, k16MPages | kReadWrite), 0u);
  EXPECT_EQ(AllocatePhysical(0xFFFFFFFF, kReadWrite), 0u);
  EXPECT_EQ(AllocatePhysicalEx(0x1000, k16MPages | kReadWrite, 0, 0xFFFFFFFF, 0xFFFFFFFF), 0u);
}

TEST_F(PhysicalMemoryExports, FreeReleasesTheBlock) {
  const std::uint32_t address = AllocatePhysical(0x4000, kReadWrite);
  ASSERT_NE(address, 0u);
  ASSERT_EQ(AllocationSize(address), 0x4000u);
  // The export returns nothing, so r3 must still hold the argument it was loaded with. This
  // context has the same arguments and gives the value to compare with.
  const PPCContext before = qel::test::ExportCallContext({0, address});
  const PPCContext after = Call("MmFreePhysicalMemory", {0, address});
  EXPECT_EQ(after.r3, before.r3) << "no result";
  EXPECT_EQ(AllocationSize(address), 0u);
  // The physical pages are free again: the same block comes back.
  EXPECT_EQ(AllocatePhysical(0x4000, kReadWrite), address);
  // Addresses no heap holds are ignored.
  Call("MmFreePhysicalMemory", {0, 0x7F000000});
  Call("MmFreePhysicalMemory", {0, 0xFFE00000});
  // The block handed out again above is still there, so the two ignored frees did not touch it.
  EXPECT_EQ(AllocationSize(address), 0x4000u);
}

// The views at 0xA0000000 and 0xC0000000 map by their low 29 bits, while the one at 0xE0000000
// lies 0x1000 further on: 0xE0012345 gives 0x12345 + 0x1000 = 0x13345. Addresses outside the three
// views give 0, as does 0xFFD00000, the first one past the last view.
TEST_F(PhysicalMemoryExports, PhysicalAddressOfGuestAddresses) {
  struct Case {
    std::uint32_t address;
    std::uint32_t physical;
  } cases[] = {
      {0xA0012345, 0x00012345}, {0xBFFFFFFF, 0x1FFFFFFF}, {0xC1000000, 0x01000000},
      {0xE0012345, 0x00013345}, {0xE0000000, 0x00001000}, {0x40000000, 0},
      {0x00012345, 0},          {0x82000000, 0},          {0x7F000000, 0},
      {0xFFD00000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(PhysicalAddress(c.address), c.physical);
  }
}

TEST_F(PhysicalMemoryExports, TraceLinesOnlyWhileNoisyLoggingIsOn) {
  {
    // Lives in its own block, so the quiet capture has ended before noisy logging is switched on.
    LogCapture log;
    const std::uint32_t address = AllocatePhysical(0x1000, kReadWrite);
    ASSERT_NE(address, 0u);
    PhysicalAddress(address);
    Call("MmFreePhysicalMemory", {0, address});
    EXPECT_EQ(log.Count("[Mm"), 0);
  }
  qel::test::ScopedSetting noisy("log_noisy", "true");
  LogCapture log;
  const std::uint32_t address = AllocatePhysical(0x1000, kReadWrite);
  ASSERT_NE(address, 0u);
  const std::uint32_t physical = PhysicalAddress(address);
  // A type other than 0, so that the trace line is seen to carry the argument.
  Call("MmFreePhysicalMemory", {2, address});
  EXPECT_EQ(log.Count(spdlog::level::trace,
                      "[MmAllocatePhysicalMemoryEx] flags=0x0 size=0x1000 protect=0x4 min=0x0 "
                      "max=0xffffffff align=0x0",
                      "krnl"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::trace,
                      fmt::format("[MmAllocatePhysicalMemoryEx] -> addr={:#x}", address), "krnl"),
            1);
  EXPECT_EQ(
      log.Count(spdlog::level::trace,
                fmt::format("[MmGetPhysicalAddress] -> addr={:#x} -> {:#x}", address, physical),
                "krnl"),
      1);
  EXPECT_EQ(log.Count(spdlog::level::trace,
                      fmt::format("[MmFreePhysicalMemory] type=0x2 addr={:#x}", address), "krnl"),
            1);
}

// The address comes back unchanged, whatever it is, including 0.
TEST_F(PhysicalMemoryExports, MapIoSpaceReturnsTheAddressItIsGiven) {
  for (std::uint32_t address : {0x7FC80000u, 0xEC800000u, 0u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Result("MmMapIoSpace", {0x11, address, 0x1000, 0x404}), address);
  }
}

TEST_F(PhysicalMemoryExports, StatisticsRefusals) {
  EXPECT_EQ(Result("MmQueryStatistics", {0}), qel::X_STATUS_INVALID_PARAMETER);
  // Only a size of exactly 104 is accepted, so its neighbours fail as well. 0x68000000 is 104 with
  // its bytes reversed, which catches a size read in the wrong byte order.
  for (std::uint32_t size : {0u, 103u, 105u, 0x68000000u}) {
    SCOPED_TRACE(size);
    const std::uint32_t record = word(16);
    memory().Fill(record, 104, 0xDD);
    Write32(record, size);
    EXPECT_EQ(Result("MmQueryStatistics", {record}), qel::X_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Read32(record), size);
    // Starts after the size word. A refused call may not write any part of the record.
    for (std::uint32_t offset = 4; offset < 104; offset += 4) {
      EXPECT_EQ(Read32(record + offset), 0xDDDDDDDDu) << offset;
    }
  }
}

TEST_F(PhysicalMemoryExports, StatisticsRecordIsFilled) {
  // Used pages of the three views, counted here from their page tables.
  auto used_4k_units = [&] {
    std::uint64_t units = 0;
    for (std::uint32_t view : {0xE0000000u, 0xA0000000u, 0xC0000000u}) {
      qel::memory::BaseHeap* heap = memory().LookupHeap(view);
      // Reserved pages converted to units of 4 KiB, so that the three views can be added up: one
      // 64 KiB page counts as 16 and one 16 MiB page as 4096.
      units += std::uint64_t{heap->GetTotalPageCount() - heap->GetUnreservedPageCount()} *
               heap->page_size() / 0x1000;
    }
    return static_cast<std::uint32_t>(units);
  };
  const std::uint32_t record = word(16);
  auto query = [&] {
    // The fill goes past the 104 bytes of the record, which lets the test see a write beyond its
    // end.
    memory().Fill(record, 0x100, 0xDD);
    Write32(record, 104);
    EXPECT_EQ(Result("MmQueryStatistics", {record}), qel::X_STATUS_SUCCESS);
  };

  query();
  // Nothing is allocated between the query and this count, so both describe the same state.
  const std::uint32_t used = used_4k_units();
  struct Field {
    std::uint32_t offset;
    std::uint32_t value;
  } fields[] = {
      {0, 104},         {4, 0x20000},        {8, 0x100},     {12, 0x20000 - 0x100 - used},
      {16, 0x2FFE0000}, {20, used * 0x1000}, {24, 0x1000},   {28, 0x10},
      {32, 0x100},      {36, 0x100},         {40, 0x100},    {44, 0x100},
      {48, 0x100},      {52, 0x100},         {100, 0x1FFFF},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(Read32(record + f.offset), f.value);
  }
  for (std::uint32_t offset = 56; offset <= 96; offset += 4) {
    EXPECT_EQ(Read32(record + offset), 0u) << offset;
  }
  EXPECT_EQ(Read32(record + 104), 0xDDDDDDDDu) << "nothing past the record";

  // A 64 KiB block takes 16 pages from those available.
  ASSERT_NE(AllocatePhysical(0x10000, k64KPages | kReadWrite), 0u);
  // The variable used still holds the count from before the allocation, so the expected values
  // below spell out the difference themselves.
  query();
  EXPECT_EQ(Read32(record + 12), 0x20000 - 0x100 - used - 16);
  EXPECT_EQ(Read32(record + 20), used * 0x1000 + 0x10000);
}

// A small block starts with 8 bytes of header whose second half is the tag, in the byte order of
// the argument: 0x54616731 is stored as "Tag1". The guest gets the address after the header. A
// size of 0 still yields a block.
TEST_F(PhysicalMemoryExports, SmallPoolBlocksCarryTheirHeaderAndTag) {
  struct Case {
    const char* name;
    std::string_view export_name;
    std::vector<std::uint64_t> args;
    std::uint8_t tag[4];
  } cases[] = {
      {"default tag", "ExAllocatePool", {4056}, {0x65, 0x6E, 0x6F, 0x4E}},
      {"with tag", "ExAllocatePoolWithTag", {16, 0x54616731}, {'T', 'a', 'g', '1'}},
      {"with type and tag", "ExAllocatePoolTypeWithTag", {1, 0x506F6F6C, 1}, {'P', 'o', 'o', 'l'}},
      {"size 0", "ExAllocatePoolWithTag", {0, 0x5A65726F}, {'Z', 'e', 'r', 'o'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PPCContext ctx = qel::test::ExportCallContext({});
    // The number of arguments differs from case to case, so they are placed in the registers by
    // hand. Three registers are enough for the longest list.
    std::uint64_t* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5};
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      *registers[i] = c.args[i];
    }
    PPCFunc* function = qel::ppc::LookupExportFunction(c.export_name);
    ASSERT_NE(function, nullptr);
    function(ctx, memory().virtual_membase());
    const auto address = static_cast<std::uint32_t>(ctx.r3);
    ASSERT_NE(address, 0u);
    const std::uint32_t block = address - 8;
    EXPECT_EQ(block % 0x40, 0u);
    // The header keeps a small block off a page boundary, whereas the large blocks in the next
    // test start exactly on one.
    EXPECT_NE(address % 0x1000, 0u);
    // In the kernel's system heap.
    EXPECT_GE(block, 0x30000000u);
    EXPECT_LE(block, 0x3FFFFFFFu);
    const std::uint8_t header[8] = {0, 0, 0xAA, 0, c.tag[0], c.tag[1], c.tag[2], c.tag[3]};
    for (std::uint32_t i = 0; i < 8; ++i) {
      EXPECT_EQ(Read8(block + i), header[i]) << "header byte " << i;
    }
    EXPECT_EQ(Read8(address), 0u) << "the block is zeroed";
    EXPECT_EQ(Result("MmIsAddressValid", {address + static_cast<std::uint32_t>(c.args[0])}), 1u);
  }
}

TEST_F(PhysicalMemoryExports, LargePoolBlocksArePagesWithoutHeader) {
  // One byte more than the 4056 that still got a header in the test above, so the two tests pin
  // down the limit from both sides.
  const std::uint32_t address = Result("ExAllocatePool", {4057});
  ASSERT_NE(address, 0u);
  EXPECT_EQ(address % 0x1000, 0u);
  EXPECT_GE(address, 0x30000000u);
  EXPECT_EQ(Read8(address), 0u);
  EXPECT_EQ(AllocationSize(address), 0x1000u);
  const std::uint32_t tagged = Result("ExAllocatePoolWithTag", {0x3000, 0x54616731});
  ASSERT_NE(tagged, 0u);
  EXPECT_EQ(tagged % 0x1000, 0u);
  EXPECT_EQ(AllocationSize(tagged), 0x3000u);
}

TEST_F(PhysicalMemoryExports, FreePoolFreesTheRightBlock) {
  const std::uint32_t small = Result("ExAllocatePool", {4056});
  const std::uint32_t large = Result("ExAllocatePool", {4057});
  const std::uint32_t other = Result("ExAllocatePool", {32});
  ASSERT_NE(small, 0u);
  ASSERT_NE(large, 0u);
  ASSERT_NE(other, 0u);
  // The allocation starts at the header, 8 bytes before the address the guest holds. Checked here
  // so that the 0 after the free means something.
  ASSERT_NE(AllocationSize(small - 8), 0u);

  const PPCContext before = qel::test::ExportCallContext({small});
  EXPECT_EQ(Call("ExFreePool", {small}).r3, before.r3) << "no result";
  EXPECT_EQ(AllocationSize(small - 8), 0u);
  EXPECT_NE(AllocationSize(large), 0u);
  Call("ExFreePool", {large});
  EXPECT_EQ(AllocationSize(large), 0u);
  EXPECT_NE(AllocationSize(other - 8), 0u) << "the other block stays";
  // Freeing a null pointer must not affect any other block.
  Call("ExFreePool", {0});
  EXPECT_NE(AllocationSize(other - 8), 0u);
}

// From 0x90000000 the entry is the 4 KiB page number with 0x40000000 added: 0x90005123 gives
// 0x40000005. From 0x80000000 it is the 64 KiB page number alone: 0x80030123 gives 3. Other
// addresses give 0, the same value as the first page at 0x80000000.
TEST_F(PhysicalMemoryExports, ImagePageTableEntries) {
  struct Case {
    std::uint32_t address;
    std::uint32_t entry;
  } cases[] = {
      {0x90000000, 0x40000000}, {0x90005123, 0x40000005}, {0x9FFFF000, 0x4000FFFF}, {0x80000000, 0},
      {0x80030123, 3},          {0x8FFF0000, 0xFFF},      {0x40000000, 0},          {0x10000000, 0},
      {0xA0010000, 0},          {0xE0001000, 0},          {0x7F000000, 0},          {0xFFE00000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Result("KeGetImagePageTableEntry", {c.address}), c.entry);
  }
}

// Locking reports 0, while unlocking has no result and leaves its argument in r3.
TEST_F(PhysicalMemoryExports, L2LockingDoesNothing) {
  EXPECT_EQ(Call("KeLockL2", {0x1234}).r3, 0u);
  EXPECT_EQ(Call("KeUnlockL2", {0x1234}).r3, 0x1234u);
}

TEST_F(PhysicalMemoryExports, KernelStacksLieInTheirRange) {
  struct Case {
    std::uint32_t size;
    std::uint32_t allocated;
  } cases[] = {
      {0x10000, 0x10000},
      {0x3000, 0x10000},
      {0x11000, 0x20000},
      {0x40000, 0x40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::uint32_t top = Result("MmCreateKernelStack", {c.size, 0});
    ASSERT_NE(top, 0u);
    // The export returns the upper end of the stack. The limit is found with the requested size,
    // not the rounded one: 0x3000 bytes lie at the bottom of a 0x10000 allocation, and the padding
    // is above the top.
    const std::uint32_t limit = top - c.size;
    EXPECT_GE(limit, 0x70000000u);
    // The top is the first address past the stack, so the last byte that must lie in the range is
    // one below it.
    EXPECT_LE(top - 1, 0x7EFFFFFFu);
    EXPECT_EQ(limit % 0x10000, 0u);
    EXPECT_EQ(AllocationSize(limit), c.allocated);
    EXPECT_EQ(QueryProtect(top - 4), kReadWrite);
    EXPECT_EQ(Result("MmIsAddressValid", {limit}), 1u);
  }
}

TEST_F(PhysicalMemoryExports, KernelStacksAreDeletedByTheirLimit) {
  const std::uint32_t top = Result("MmCreateKernelStack", {0x10000, 0});
  ASSERT_NE(top, 0u);
  const std::uint32_t limit = top - 0x10000;
  EXPECT_EQ(Result("MmDeleteKernelStack", {top, limit}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(AllocationSize(limit), 0u);
  // The range is already free, so deleting it again fails, as does a limit outside the stack
  // range.
  EXPECT_EQ(Result("MmDeleteKernelStack", {top, limit}), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Result("MmDeleteKernelStack", {0, 0x10000000}), qel::X_STATUS_UNSUCCESSFUL);
  // The freed range is handed out again.
  EXPECT_EQ(Result("MmCreateKernelStack", {0x10000, 0}), top);
}

TEST_F(PhysicalMemoryExports, KernelStackSizesPastTheRangeFail) {
  EXPECT_EQ(Result("MmCreateKernelStack", {0xFFFFFFFF, 0}), 0u);
  // The range 0x70000000 to 0x7EFFFFFF holds 0x0F000000 bytes, and this asks for one 4 KiB page
  // more. The size above cannot even be rounded up in 32 bits.
  EXPECT_EQ(Result("MmCreateKernelStack", {0x0F001000, 0}), 0u);
}

// Sizes from 1 byte to 16 MiB are accepted and rounded up to 64 KiB, so 0x10001 takes 0x20000. A
// refused call leaves the out word alone.
TEST_F(PhysicalMemoryExports, EncryptedMemoryIsAllocatedInTheTopOfTheImageHeap) {
  struct Case {
    std::uint32_t size;
    std::uint32_t status;
    std::uint32_t allocated;
  } cases[] = {
      {0x10001, qel::X_STATUS_SUCCESS, 0x20000},
      {0x1000000, qel::X_STATUS_SUCCESS, 0x1000000},
      {0x1, qel::X_STATUS_SUCCESS, 0x10000},
      {0, qel::X_STATUS_INVALID_PARAMETER, 0},
      {0x1000001, qel::X_STATUS_INVALID_PARAMETER, 0},
      {0xFFFFFFFF, qel::X_STATUS_INVALID_PARAMETER, 0},
  };
  std::uint32_t expected_address = 0x8C000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Write32(word(0), 0xDDDDDDDD);
    EXPECT_EQ(Result("NtAllocateEncryptedMemory", {0, c.size, word(0)}), c.status);
    if (c.status != qel::X_STATUS_SUCCESS) {
      EXPECT_EQ(Read32(word(0)), 0xDDDDDDDDu);
      continue;
    }
    const std::uint32_t address = Read32(word(0));
    EXPECT_EQ(address, expected_address) << "bottom-up from 0x8C000000";
    EXPECT_EQ(AllocationSize(address), c.allocated);
    EXPECT_EQ(QueryProtect(address), kReadWrite);
    // Blocks follow one another without a gap: 0x8C000000, then 0x8C020000, then 0x8D020000.
    // Refused cases leave the loop round early and do not move the address.
    expected_address += c.allocated;
  }
  EXPECT_EQ(Result("NtAllocateEncryptedMemory", {0, 0x1000, 0}), qel::X_STATUS_INVALID_PARAMETER);
}

TEST_F(PhysicalMemoryExports, EncryptedMemoryRunsOut) {
  // 0x8C000000-0x8FFFFFFF holds four blocks of 16 MiB.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Result("NtAllocateEncryptedMemory", {0, 0x1000000, word(0)}), qel::X_STATUS_SUCCESS);
  }
  // A valid size that no longer fits is reported as unsuccessful, not as a bad parameter.
  EXPECT_EQ(Result("NtAllocateEncryptedMemory", {0, 0x10000, word(0)}), qel::X_STATUS_UNSUCCESSFUL);
}

// The export reads a 64 KiB page number, counted from 0x80000000, through a pointer: 0xC00 stands
// for 0x8C000000. The refused numbers come first, while the block still exists, so that the test
// can show they did not free it.
TEST_F(PhysicalMemoryExports, EncryptedMemoryIsFreedByPageNumber) {
  ASSERT_EQ(Result("NtAllocateEncryptedMemory", {0, 0x20000, word(0)}), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(Read32(word(0)), 0x8C000000u);
  struct Case {
    const char* name;
    std::uint32_t page;
    std::uint32_t status;
  } cases[] = {
      {"outside the image heaps", 0x2000, qel::X_STATUS_INVALID_PARAMETER},
      {"past 4 GiB (would wrap onto 0x8C000000)", 0x10C00, qel::X_STATUS_INVALID_PARAMETER},
      {"the block", 0xC00, qel::X_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool before = AllocationSize(0x8C000000) != 0;
    Write32(word(1), c.page);
    EXPECT_EQ(Result("NtFreeEncryptedMemory", {0, word(1)}), c.status);
    EXPECT_TRUE(before);
    EXPECT_EQ(AllocationSize(0x8C000000) != 0, c.status != qel::X_STATUS_SUCCESS);
  }
  EXPECT_EQ(Result("NtFreeEncryptedMemory", {0, 0}), qel::X_STATUS_INVALID_PARAMETER);
}

}  // namespace
