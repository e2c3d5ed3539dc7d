/*
 * Checks that a heap, and then the whole guest address space, can be written to a byte stream and
 * read back. The fixture builds regions with known contents and sizes a buffer for them; a test
 * saves, changes the heap through Disturb, restores from the same buffer and compares guest data,
 * page table, host protection and free-page count. The refusal test feeds shortened or altered
 * copies of a good stream and expects the disturbed state to survive. The last test goes through
 * the memory object instead of one heap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/core/byte_stream.h"
#include "qel/core/memory.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

namespace mem = qel::memory;
using mem::BaseHeap;
using mem::HeapAllocationInfo;
using mem::kAllocCommit;
using mem::kAllocReserve;
using mem::kProtectRead;
using mem::kProtectWrite;
using mem::PageAccess;
using qel::stream::ByteStream;

constexpr std::uint32_t kRW = kProtectRead | kProtectWrite;
constexpr std::uint32_t kBoth = kAllocReserve | kAllocCommit;

// The saved size of a heap: every entry, and the bytes of committed pages.
std::size_t SavedSize(BaseHeap& heap, std::size_t committed_pages) {
  // An entry takes 8 bytes whatever its page's state. For the fixture's 0x10000 pages of 4 KiB
  // with 4 committed, that is 0x80000 + 0x4000 = 0x84000 bytes.
  return std::size_t{heap.GetTotalPageCount()} * 8 + committed_pages * heap.page_size();
}

class HeapState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // Regions of every kind: read-write, read-only and inaccessible
    // committed pages, and a reservation.
    ASSERT_TRUE(heap().AllocFixed(0x90000000, 0x2000, 0, kBoth, kRW));
    ASSERT_TRUE(heap().AllocFixed(0x90010000, 0x1000, 0, kBoth, kRW));
    ASSERT_TRUE(heap().AllocFixed(0x90020000, 0x1000, 0, kBoth, kRW));
    ASSERT_TRUE(heap().AllocFixed(0x90030000, 0x3000, 0, kAllocReserve, kRW));
    // The data must go in before the Protect calls below, which take write access away from two of
    // these pages.
    for (std::uint32_t i = 0; i < 0x2000; i += 4) guest_.Write32(0x90000000 + i, 0xA0000000 + i);
    guest_.Write32(0x90010010, 0xB0B0B0B0);
    guest_.Write32(0x90020020, 0xC0C0C0C0);
    ASSERT_TRUE(heap().Protect(0x90010000, 0x1000, kProtectRead));
    ASSERT_TRUE(heap().Protect(0x90020000, 0x1000, 0));
    // Four pages carry bytes: two at 0x90000000 and one each at 0x90010000 and 0x90020000. The
    // three reserved pages add only their entries.
    buffer_.resize(SavedSize(heap(), 4));
  }

  BaseHeap& heap() { return *guest_->LookupHeap(0x90000000); }
  // Asks the host about the page behind a guest address, so a test can tell the real protection
  // from what the heap's table records.
  PageAccess HostAccess(std::uint32_t address) {
    std::size_t length = 0;
    PageAccess access = PageAccess::kReadWrite;
    EXPECT_TRUE(mem::QueryProtect(guest_->TranslateVirtual(address), length, access));
    return access;
  }
  // Moves the heap away from the saved state.
  void Disturb() {
    // The release has to come first, because the one-page region allocated at the end of this
    // method reuses the same address.
    ASSERT_TRUE(heap().Release(0x90000000));
    ASSERT_TRUE(heap().AllocFixed(0x90040000, 0x5000, 0, kBoth, kRW));
    // The saved state has this page read-only; it must be writable again before the marker can be
    // stored.
    ASSERT_TRUE(heap().Protect(0x90010000, 0x1000, kRW));
    guest_.Write32(0x90010010, 0xDEADDEAD);
    ASSERT_TRUE(heap().AllocFixed(0x90000000, 0x1000, 0, kBoth, kRW));
    guest_.Write32(0x90000000, 0xDEADDEAD);
  }

  qel::test::GuestMemory guest_;
  std::vector<std::uint8_t> buffer_;
};

TEST_F(HeapState, SaveAndRestoreKeepBytesProtectionAndCounts) {
  ByteStream out(buffer_.data(), buffer_.size());
  ASSERT_TRUE(heap().Save(&out));
  // The stream ends exactly at the buffer's end, which confirms the layout SavedSize assumes.
  EXPECT_EQ(out.offset(), buffer_.size());
  EXPECT_FALSE(out.failed());
  // Saving leaves the host protection as it was.
  EXPECT_EQ(HostAccess(0x90010000), PageAccess::kReadOnly);
  EXPECT_EQ(HostAccess(0x90020000), PageAccess::kNoAccess);

  Disturb();
  // After Disturb 11 pages are taken (1 + 1 + 1 + 3 + 5) instead of 7, so the count checked after
  // the restore cannot match by accident.
  ASSERT_NE(heap().unreserved_page_count(), 0x10000u - 7);

  ByteStream in(buffer_.data(), buffer_.size());
  ASSERT_TRUE(heap().Restore(&in));
  EXPECT_EQ(in.offset(), buffer_.size());
  for (std::uint32_t i = 0; i < 0x2000; i += 4) {
    ASSERT_EQ(guest_.Read32(0x90000000 + i), 0xA0000000 + i) << i;
  }
  EXPECT_EQ(guest_.Read32(0x90010010), 0xB0B0B0B0u);
  struct Case {
    std::uint32_t address;
    std::uint32_t state, protect, allocation_base, allocation_size;
    PageAccess host;
  } cases[] = {
      {0x90000000, mem::kPageStateCommitted, kRW, 0x90000000, 0x2000, PageAccess::kReadWrite},
      {0x90001000, mem::kPageStateCommitted, kRW, 0x90000000, 0x2000, PageAccess::kReadWrite},
      {0x90010000, mem::kPageStateCommitted, kProtectRead, 0x90010000, 0x1000,
       PageAccess::kReadOnly},
      {0x90020000, mem::kPageStateCommitted, 0, 0x90020000, 0x1000, PageAccess::kNoAccess},
      {0x90032000, mem::kPageStateReserved, kRW, 0x90030000, 0x3000, PageAccess::kNoAccess},
      {0x90040000, mem::kPageStateFree, 0, 0, 0, PageAccess::kNoAccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    HeapAllocationInfo info;
    ASSERT_TRUE(heap().QueryRegionInfo(c.address, &info));
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.protect, c.protect);
    EXPECT_EQ(info.allocation_base, c.allocation_base);
    EXPECT_EQ(info.allocation_size, c.allocation_size);
    // Host access is compared for committed pages only; the host column of the reserved and free
    // rows is not used.
    if (c.state == mem::kPageStateCommitted) {
      EXPECT_EQ(HostAccess(c.address), c.host);
    }
  }
  // The free-page counter describes the restored table, not the one before.
  EXPECT_EQ(heap().unreserved_page_count(), 0x10000u - 7);
  EXPECT_EQ(heap().GetUnreservedPageCount(), 0x10000u - 7);
  // The page at 0x90020000 is inaccessible again, so its contents are read at 0x80020020, through
  // the other view of the same memory.
  EXPECT_EQ(guest_.Read32(0x90020020 - 0x90000000 + 0x80000000), 0xC0C0C0C0u);
}

TEST_F(HeapState, ATruncatedOrCorruptStreamIsRefusedAndChangesNothing) {
  ByteStream out(buffer_.data(), buffer_.size());
  ASSERT_TRUE(heap().Save(&out));
  Disturb();
  // Taken after Disturb: a refused restore must leave this count, not the saved one.
  const std::uint32_t unreserved = heap().unreserved_page_count();

  // Byte offset of word `word` of page `page`'s entry, for the pages below
  // 0x10: pages 0 and 1 are committed, so their bytes follow their entries.
  auto entry_offset = [](std::size_t page, std::size_t word) {
    // Page 1, word 1 gives 8 + 0x1000 + 4 = 0x100C; page 5, word 1 gives 40 + 0x2000 + 4 = 0x202C,
    // since pages 2 to 5 have no bytes in the stream.
    return page * 8 + std::min<std::size_t>(page, 2) * 0x1000 + word * 4;
  };
  // A row either shortens the stream or replaces one word in it. A length of 8 + 0x800 stops
  // halfway through page 0's bytes, and a length of 0x100C stops between the two words of page 1's
  // entry.
  struct Case {
    const char* name;
    std::size_t length;         // 0 keeps the whole stream
    std::size_t corrupt_at;     // byte offset of a word to replace, or SIZE_MAX
    std::uint32_t corrupt_value;
    const char* message;
  } cases[] = {
      {"ends inside an entry", entry_offset(1, 1), SIZE_MAX, 0, "saved state ends at page 1"},
      {"ends inside a page's bytes", 8 + 0x800, SIZE_MAX, 0, "saved state ends at page 0"},
      // Page 1's region claims to start after it.
      {"region starts after the page", 0, entry_offset(1, 0), 5,
       "saved page 1 describes no region of the heap"},
      // Page 0's region runs past the end of the table.
      {"region past the end", 0, entry_offset(0, 1),
       0xFFFFF | (3u << 20) | (3u << 24) | (1u << 28) | (1u << 29),
       "saved page 0 describes no region of the heap"},
      // A free page that says it is committed.
      {"committed free page", 0, entry_offset(5, 1), 1u << 29,
       "saved page 5 describes no region of the heap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one corruption from reaching the next.
    std::vector<std::uint8_t> bytes = buffer_;
    if (c.length) bytes.resize(c.length);
    if (c.corrupt_at != SIZE_MAX) std::memcpy(bytes.data() + c.corrupt_at, &c.corrupt_value, 4);
    qel::test::LogCapture log;
    ByteStream in(bytes.data(), bytes.size());
    EXPECT_FALSE(heap().Restore(&in));
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "sys"), 1);
    // Both markers come from Disturb. Page 0 is intact in the stream in several rows, so restoring
    // pages while still reading would already have overwritten the first marker.
    EXPECT_EQ(guest_.Read32(0x90000000), 0xDEADDEADu);
    EXPECT_EQ(guest_.Read32(0x90010010), 0xDEADDEADu);
    HeapAllocationInfo info;
    ASSERT_TRUE(heap().QueryRegionInfo(0x90040000, &info));
    EXPECT_EQ(info.state, mem::kPageStateCommitted);
    EXPECT_EQ(heap().unreserved_page_count(), unreserved);
  }
}

TEST(MemoryState, TheWholeAddressSpaceRoundTrips) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  std::uint32_t address = 0;
  ASSERT_TRUE(guest->LookupHeap(0)->Alloc(0x3000, 0, kBoth, kRW, false, &address));
  // The last word of the three pages, so the region's final page has to be saved in full.
  guest.Write32(address + 0x2FFC, 0x12345678);
  guest.Write32(0xC0000100, 0x0FEDCBA9);  // physical 0x100, saved by the physical heap

  // The buffer is only an upper bound of 64 MiB; the offset after Save gives the real length, and
  // the restore gets just that many bytes.
  std::vector<std::uint8_t> buffer(64 << 20);
  ByteStream out(buffer.data(), buffer.size());
  ASSERT_TRUE(guest->Save(&out));
  const std::size_t saved = out.offset();

  // Releasing the region and clearing the physical word means the values read later can only come
  // from the stream.
  ASSERT_TRUE(guest->LookupHeap(0)->Release(address));
  guest.Write32(0xC0000100, 0);
  ByteStream in(buffer.data(), saved);
  ASSERT_TRUE(guest->Restore(&in));
  EXPECT_EQ(in.offset(), saved);
  EXPECT_EQ(guest.Read32(address + 0x2FFC), 0x12345678u);
  EXPECT_EQ(guest.Read32(0xC0000100), 0x0FEDCBA9u);
  HeapAllocationInfo info;
  ASSERT_TRUE(guest->LookupHeap(address)->QueryRegionInfo(address, &info));
  EXPECT_EQ(info.allocation_size, 0x3000u);

  // A stream too short for every heap is refused.
  ByteStream short_stream(buffer.data(), saved - 1);
  // One missing byte at the very end is enough to fail.
  EXPECT_FALSE(guest->Restore(&short_stream));
  // The 0x10000 entries of the 0x90000000 heap alone need 512 KiB, so 1024 bytes cannot hold the
  // state and Save has to report it.
  ByteStream too_small(buffer.data(), 1024);
  EXPECT_FALSE(guest->Save(&too_small));
}

}  // namespace
