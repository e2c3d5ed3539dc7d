/*
 * Exercises the host memory layer: reserving, committing, protecting and releasing pages, and
 * mapping views of shared memory objects. The HostMemory tests follow a region through its states
 * and use QueryProtect to see how far each run of equal pages reaches. The HostMapping tests
 * create one object per test, map views of it and check that the views share bytes, access limits
 * and commit state. Reserved pages must be committed before they are touched, and a region is
 * released by its base address. Views recorded by the fixture's Map are unmapped in TearDown.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qel/core/memory.h"
#include "qel_test/host.h"

namespace {

namespace mem = qel::memory;
using mem::PageAccess;

// Both sizes are written out instead of being asked from the library, so the arithmetic below is
// independent of it; PageFacts checks that the two agree. One granule is 16 pages.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kGranularity = 0x10000;

std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }

// A free, granularity-aligned stretch of address space: reserved and
// released again, so views can be placed there.
std::uint8_t* FreeAddress(std::size_t length) {
  // A null base lets the platform choose the place. After the release nothing holds the range, so
  // a caller should use the address at once, before another allocation can land there.
  void* p = mem::AllocFixed(nullptr, length, mem::AllocationType::kReserve, PageAccess::kNoAccess);
  EXPECT_NE(p, nullptr);
  EXPECT_TRUE(mem::DeallocFixed(p, 0, mem::DeallocationType::kRelease));
  return Bytes(p);
}

TEST(HostMemory, PageFacts) {
  EXPECT_EQ(mem::page_size(), 4096u);
  EXPECT_EQ(mem::allocation_granularity(), 65536u);
}

TEST(HostMemory, ProtectionTables) {
  // Access 1 and 5 both give 0x02, and 3 and 7 both give 0x04, so the bit worth 4 changes nothing
  // here. Values without the lowest bit, or above 7, end as 0x01.
  struct Case {
    std::uint32_t access;
    std::uint32_t win32;
  } to_win32[] = {
      {0, 0x01}, {1, 0x02}, {2, 0x01}, {3, 0x04}, {4, 0x01},
      {5, 0x02}, {6, 0x01}, {7, 0x04}, {8, 0x01}, {0xFFFFFFFF, 0x01},
  };
  for (const Case& c : to_win32) {
    SCOPED_TRACE(c.access);
    EXPECT_EQ(mem::ToWin32ProtectFlags(static_cast<PageAccess>(c.access)), c.win32);
  }
  // The way back is not a plain inverse: it tells the execute kinds 0x20 and 0x40 apart from the
  // others, although the table above yields neither. 0x140 reads as 0x40 because the 0x100 bit is
  // dropped first.
  struct Back {
    std::uint32_t win32;
    PageAccess access;
  } back[] = {
      {0x01, PageAccess::kNoAccess},
      {0x02, PageAccess::kReadOnly},
      {0x04, PageAccess::kReadWrite},
      {0x08, PageAccess::kNoAccess},  // write-copy is not one of ours
      {0x20, PageAccess::kExecuteReadOnly},
      {0x40, PageAccess::kExecuteReadWrite},
      {0x40 | 0x100, PageAccess::kExecuteReadWrite},  // guard bit ignored
      {0x04 | 0x100, PageAccess::kReadWrite},
      {0x10, PageAccess::kNoAccess},
      {0, PageAccess::kNoAccess},
  };
  for (const Back& c : back) {
    SCOPED_TRACE(c.win32);
    EXPECT_EQ(mem::ToPellinProtectFlags(c.win32), c.access);
  }
}

TEST(HostMemory, ReserveCommitProtectAndQuery) {
  constexpr std::size_t kLength = 16 * kPage;
  void* region = mem::AllocFixed(nullptr, kLength, mem::AllocationType::kReserve,
                                 PageAccess::kReadWrite);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region) % kGranularity, 0u);
  std::uint8_t* base = Bytes(region);

  std::size_t length = 0;
  // Preset to a value the query must overwrite. The reservation asked for read-write, but pages
  // that are only reserved report no access.
  PageAccess access = PageAccess::kReadWrite;
  ASSERT_TRUE(mem::QueryProtect(base, length, access));
  EXPECT_EQ(length, kLength);
  EXPECT_EQ(access, PageAccess::kNoAccess);

  // Commit pages 2 and 3 from an address inside page 2.
  void* committed = mem::AllocFixed(base + 2 * kPage + 10, kPage, mem::AllocationType::kCommit,
                                    PageAccess::kReadWrite);
  // The request runs from byte 8202 up to 12298, and page 3 starts at 12288, so its last 10 bytes
  // pull page 3 in as well. The result is rounded down to the start of page 2, byte 8192.
  EXPECT_EQ(committed, base + 2 * kPage);
  base[2 * kPage] = 0x5A;
  base[4 * kPage - 1] = 0xA5;
  EXPECT_EQ(base[2 * kPage], 0x5A);
  EXPECT_EQ(base[3 * kPage + 100], 0);  // newly committed pages read zero

  // The run is counted from the start of the page holding the address, not from base + 100, and
  // ends where the state changes: pages 0 and 1.
  ASSERT_TRUE(mem::QueryProtect(base + 100, length, access));
  EXPECT_EQ(length, 2 * kPage);
  EXPECT_EQ(access, PageAccess::kNoAccess);
  ASSERT_TRUE(mem::QueryProtect(base + 2 * kPage, length, access));
  EXPECT_EQ(length, 2 * kPage);
  EXPECT_EQ(access, PageAccess::kReadWrite);

  // Execute + read-write is given as read-write and reads back as such.
  PageAccess old = PageAccess::kNoAccess;
  ASSERT_TRUE(mem::Protect(base + 2 * kPage, kPage, PageAccess::kExecuteReadWrite, &old));
  EXPECT_EQ(old, PageAccess::kReadWrite);
  // The old value from this second call shows what the first one really set: read-write, without
  // execute.
  ASSERT_TRUE(mem::Protect(base + 2 * kPage, kPage, PageAccess::kReadOnly, &old));
  EXPECT_EQ(old, PageAccess::kReadWrite);
  ASSERT_TRUE(mem::QueryProtect(base + 2 * kPage, length, access));
  // Page 3 is still read-write, so the run of read-only pages ends after one page.
  EXPECT_EQ(length, kPage);
  EXPECT_EQ(access, PageAccess::kReadOnly);
  EXPECT_EQ(base[2 * kPage], 0x5A);  // contents kept
  // Pages 2 and 3 have different access now; the old output reports that of the first page,
  // read-only.
  ASSERT_TRUE(mem::Protect(base + 2 * kPage, 2 * kPage, PageAccess::kExecuteReadOnly, &old));
  EXPECT_EQ(old, PageAccess::kReadOnly);
  ASSERT_TRUE(mem::QueryProtect(base + 3 * kPage, length, access));
  EXPECT_EQ(access, PageAccess::kReadOnly);

  // Reserved pages cannot be protected; the old output is still reset.
  old = PageAccess::kReadWrite;
  EXPECT_FALSE(mem::Protect(base, kPage, PageAccess::kReadWrite, &old));
  EXPECT_EQ(old, PageAccess::kNoAccess);
  // Page 1 is reserved and page 2 committed; a single reserved page in the range is enough to
  // refuse the call. Null is accepted for the old output.
  EXPECT_FALSE(mem::Protect(base + kPage, 2 * kPage, PageAccess::kReadWrite, nullptr));

  // Release frees the whole reservation whatever length is given.
  EXPECT_FALSE(mem::DeallocFixed(base + kPage, 0, mem::DeallocationType::kRelease));
  EXPECT_TRUE(mem::DeallocFixed(base, 12345, mem::DeallocationType::kRelease));
  EXPECT_FALSE(mem::QueryProtect(base + 2 * kPage, length, access));
  // The failed query resets the output, which still held read-only from the earlier one.
  EXPECT_EQ(access, PageAccess::kNoAccess);
}

TEST(HostMemory, RefusesWhatThePlatformRefuses) {
  std::uint8_t* free_base = FreeAddress(kGranularity);
  std::size_t length = 0;
  PageAccess access;
  // The calls run while this table is being filled, from top to bottom; the loop below only
  // reports their results by name.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"commit outside any region",
       mem::AllocFixed(free_base, kPage, mem::AllocationType::kCommit, PageAccess::kReadWrite) !=
           nullptr},
      {"zero length",
       mem::AllocFixed(nullptr, 0, mem::AllocationType::kReserve, PageAccess::kReadWrite) !=
           nullptr},
      {"unknown allocation type",
       mem::AllocFixed(nullptr, kPage, static_cast<mem::AllocationType>(4),
                       PageAccess::kReadWrite) != nullptr},
      {"unknown deallocation type",
       mem::DeallocFixed(free_base, kPage, static_cast<mem::DeallocationType>(3))},
      {"query outside any region", mem::QueryProtect(free_base, length, access)},
      {"protect outside any region",
       mem::Protect(free_base, kPage, PageAccess::kReadOnly, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.ok);
  }
}

TEST(HostMemory, FixedReservationNeverReplacesMemory) {
  void* a = mem::AllocFixed(nullptr, kGranularity, mem::AllocationType::kReserveCommit,
                            PageAccess::kReadWrite);
  ASSERT_NE(a, nullptr);
  Bytes(a)[0] = 7;
  // The range is still in use, so the call must fail instead of mapping over it; the 7 written
  // before shows that the contents survived.
  EXPECT_EQ(mem::AllocFixed(a, kGranularity, mem::AllocationType::kReserve,
                            PageAccess::kNoAccess),
            nullptr);
  EXPECT_EQ(Bytes(a)[0], 7);
  EXPECT_TRUE(mem::DeallocFixed(a, 0, mem::DeallocationType::kRelease));

  // A base inside a granule is rounded down to it.
  void* b = mem::AllocFixed(Bytes(a) + 3 * kPage + 5, kPage, mem::AllocationType::kReserveCommit,
                            PageAccess::kReadWrite);
  ASSERT_EQ(b, a);
  std::size_t length = 0;
  PageAccess access;
  ASSERT_TRUE(mem::QueryProtect(b, length, access));
  // The request ends at 3 * 4096 + 5 + 4096 = 16389, 5 bytes into page 4, so pages 0 to 4 are
  // committed.
  EXPECT_EQ(length, 5 * kPage);  // up to the page holding the last requested byte
  EXPECT_EQ(access, PageAccess::kReadWrite);
  EXPECT_TRUE(mem::DeallocFixed(b, 0, mem::DeallocationType::kRelease));
}

TEST(HostMemory, DecommittedPageReadsZeroWhenCommittedAgain) {
  void* region = mem::AllocFixed(nullptr, 4 * kPage, mem::AllocationType::kReserveCommit,
                                 PageAccess::kReadWrite);
  ASSERT_NE(region, nullptr);
  std::uint8_t* base = Bytes(region);
  // A non-zero fill, so that a zero read later can only come from a page that was replaced.
  std::memset(base, 0xEE, 4 * kPage);
  ASSERT_TRUE(mem::DeallocFixed(base + kPage, kPage, mem::DeallocationType::kDecommit));
  std::size_t length = 0;
  PageAccess access;
  ASSERT_TRUE(mem::QueryProtect(base + kPage, length, access));
  EXPECT_EQ(length, kPage);
  EXPECT_EQ(access, PageAccess::kNoAccess);
  // The page has to be committed again before it may be read; the bytes on either side of it must
  // keep the fill.
  ASSERT_NE(mem::AllocFixed(base + kPage, kPage, mem::AllocationType::kCommit,
                            PageAccess::kReadWrite),
            nullptr);
  EXPECT_EQ(base[kPage], 0);
  EXPECT_EQ(base[2 * kPage - 1], 0);
  EXPECT_EQ(base[kPage - 1], 0xEE);
  EXPECT_EQ(base[2 * kPage], 0xEE);
  // Length 0 decommits the region from its start.
  ASSERT_TRUE(mem::DeallocFixed(base, 0, mem::DeallocationType::kDecommit));
  ASSERT_TRUE(mem::QueryProtect(base, length, access));
  // All four pages form one run again, including page 1, which had been committed a second time.
  EXPECT_EQ(length, 4 * kPage);
  EXPECT_EQ(access, PageAccess::kNoAccess);
  EXPECT_TRUE(mem::DeallocFixed(base, 0, mem::DeallocationType::kRelease));
}

// Holds one mapping object and the views made through Map. A test that calls mem::MapFileView
// directly must unmap a successful view itself, and one that closes the handle must set handle_
// back to the invalid value, or TearDown would close it twice.
class HostMapping : public ::testing::Test {
 protected:
  void TearDown() override {
    // Views go before the handle. The result is not checked.
    for (auto [p, n] : views_) mem::UnmapFileView(handle_, p, n);
    if (handle_ != mem::kFileMappingHandleInvalid) mem::CloseFileMappingHandle(handle_, "test");
  }
  void Create(std::uint64_t length, PageAccess access, bool commit) {
    handle_ = mem::CreateFileMappingHandle("qel_test_mapping", length, access, commit);
    ASSERT_NE(handle_, mem::kFileMappingHandleInvalid);
  }
  std::uint8_t* Map(void* base, std::size_t length, PageAccess access, std::size_t offset) {
    void* p = mem::MapFileView(handle_, base, length, access, offset);
    // The length is kept as it was passed, so a view mapped with length 0 is also unmapped with 0.
    if (p) views_.push_back({p, length});
    return Bytes(p);
  }
  mem::FileMappingHandle handle_ = mem::kFileMappingHandleInvalid;
  std::vector<std::pair<void*, std::size_t>> views_;
};

TEST_F(HostMapping, TwoFixedViewsShowTheSameBytes) {
  Create(4 * kGranularity, PageAccess::kReadWrite, true);
  std::uint8_t* at = FreeAddress(4 * kGranularity);
  std::uint8_t* first = Map(at, 2 * kGranularity, PageAccess::kReadWrite, 0);
  // Both views start at offset 0 of the object and lie side by side, so the same object byte
  // appears at two addresses 2 * kGranularity apart.
  std::uint8_t* second = Map(at + 2 * kGranularity, 2 * kGranularity, PageAccess::kReadWrite, 0);
  ASSERT_EQ(first, at);
  ASSERT_EQ(second, at + 2 * kGranularity);
  first[0x1234] = 0x42;
  EXPECT_EQ(second[0x1234], 0x42);
  second[kGranularity + 1] = 0x17;
  EXPECT_EQ(first[kGranularity + 1], 0x17);

  // A view at an offset shows the object from there.
  std::uint8_t* third = Map(nullptr, 0, PageAccess::kReadOnly, kGranularity);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(third) % kGranularity, 0u);
  // Index 1 here is object byte kGranularity + 1, which was written through the second view.
  EXPECT_EQ(third[1], 0x17);
  std::size_t length = 0;
  PageAccess access;
  ASSERT_TRUE(mem::QueryProtect(third, length, access));
  // Length 0 maps the rest of the object: four granules less the one skipped by the offset.
  EXPECT_EQ(length, 3 * kGranularity);
  EXPECT_EQ(access, PageAccess::kReadOnly);

  // A view never replaces memory that is mapped already.
  EXPECT_EQ(mem::MapFileView(handle_, at, kGranularity, PageAccess::kReadWrite, 0), nullptr);
  EXPECT_EQ(first[0x1234], 0x42);

  // Views are not reservations and stay after the handle is closed.
  EXPECT_FALSE(mem::DeallocFixed(first, 0, mem::DeallocationType::kRelease));
  mem::CloseFileMappingHandle(handle_, "qel_test_mapping");
  handle_ = mem::kFileMappingHandleInvalid;
  first[5] = 9;
  EXPECT_EQ(second[5], 9);
}

TEST_F(HostMapping, ViewAccessRules) {
  Create(2 * kGranularity, PageAccess::kReadWrite, true);
  // Views need the lowest access bit: 1, 3, 5 and 7 map, while 2, 4, 6 and 8 do not.
  struct Case {
    std::uint32_t access;
    bool maps;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, false},
               {5, true},  {6, false}, {7, true}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    void* p = mem::MapFileView(handle_, nullptr, kGranularity, static_cast<PageAccess>(c.access), 0);
    EXPECT_EQ(p != nullptr, c.maps);
    if (p) {
      // Mapped without the fixture's Map, so each view is released here and TearDown knows nothing
      // of it.
      EXPECT_TRUE(mem::UnmapFileView(handle_, p, kGranularity));
    }
  }
  // Offsets and bases off the granularity, and views past the end.
  EXPECT_EQ(mem::MapFileView(handle_, nullptr, kPage, PageAccess::kReadWrite, kPage), nullptr);
  // The address comes from a free stretch of two granules, so being one page off the boundary is
  // the reason for the refusal, not memory in the way.
  EXPECT_EQ(mem::MapFileView(handle_, FreeAddress(2 * kGranularity) + kPage, kPage,
                             PageAccess::kReadWrite, 0),
            nullptr);
  EXPECT_EQ(mem::MapFileView(handle_, nullptr, 3 * kGranularity, PageAccess::kReadWrite, 0),
            nullptr);
  // An offset equal to the object's length leaves nothing to map, even when length 0 asks for the
  // rest.
  EXPECT_EQ(mem::MapFileView(handle_, nullptr, 0, PageAccess::kReadWrite, 2 * kGranularity),
            nullptr);
  EXPECT_EQ(mem::MapFileView(12345, nullptr, kPage, PageAccess::kReadWrite, 0), nullptr);
  EXPECT_FALSE(mem::UnmapFileView(handle_, FreeAddress(kGranularity), kGranularity));
}

TEST_F(HostMapping, ReadOnlyObjectGivesOnlyReadOnlyViews) {
  Create(kGranularity, PageAccess::kReadOnly, true);
  EXPECT_EQ(Map(nullptr, kGranularity, PageAccess::kReadWrite, 0), nullptr);
  std::uint8_t* view = Map(nullptr, kGranularity, PageAccess::kReadOnly, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[100], 0);
  // Protect cannot raise a view above the access its object was created with.
  EXPECT_FALSE(mem::Protect(view, kPage, PageAccess::kReadWrite, nullptr));
}

TEST(HostMappingObject, RefusesObjectsWithoutReadAccessOrLength) {
  // 0, 2, 4 and 6 lack the lowest bit; 9 has it but lies above 7.
  for (std::uint32_t access : {0u, 2u, 4u, 6u, 9u}) {
    SCOPED_TRACE(access);
    EXPECT_EQ(mem::CreateFileMappingHandle("qel_test_bad", kGranularity,
                                           static_cast<PageAccess>(access), true),
              mem::kFileMappingHandleInvalid);
  }
  EXPECT_EQ(mem::CreateFileMappingHandle("qel_test_bad", 0, PageAccess::kReadWrite, true),
            mem::kFileMappingHandleInvalid);
}

TEST_F(HostMapping, ReservedObjectPagesNeedACommit) {
  Create(2 * kGranularity, PageAccess::kReadWrite, false);
  std::uint8_t* view = Map(nullptr, 2 * kGranularity, PageAccess::kReadWrite, 0);
  ASSERT_NE(view, nullptr);
  std::size_t length = 0;
  PageAccess access;
  ASSERT_TRUE(mem::QueryProtect(view, length, access));
  EXPECT_EQ(length, 2 * kGranularity);
  // The view was mapped read-write, yet its pages report no access until they are committed.
  EXPECT_EQ(access, PageAccess::kNoAccess);
  // wine leaves a section's reserved pages accessible (Windows does not).
  if (!qel::test::RunningUnderWine()) {
    // The statement runs in a child process, so the fault does not end this one and the view stays
    // usable below. The volatile pointer keeps the compiler from dropping the store.
    EXPECT_DEATH(
        {
          volatile std::uint8_t* p = view + kPage;
          *p = 1;
        },
        "");
  }
  // Pages of a view are committed through AllocFixed at the view's own address, just like those of
  // a private reservation.
  ASSERT_EQ(mem::AllocFixed(view + kPage, kPage, mem::AllocationType::kCommit,
                            PageAccess::kReadWrite),
            view + kPage);
  view[kPage] = 1;
  EXPECT_EQ(view[kPage], 1);
}

TEST_F(HostMapping, DecommitZeroesThePageInEveryView) {
  Create(kGranularity, PageAccess::kReadWrite, true);
  std::uint8_t* a = Map(nullptr, kGranularity, PageAccess::kReadWrite, 0);
  std::uint8_t* b = Map(nullptr, kGranularity, PageAccess::kReadWrite, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::memset(a, 0xCD, kGranularity);
  ASSERT_TRUE(mem::DeallocFixed(a + kPage, kPage, mem::DeallocationType::kDecommit));
  ASSERT_EQ(mem::AllocFixed(a + kPage, kPage, mem::AllocationType::kCommit,
                            PageAccess::kReadWrite),
            a + kPage);
  EXPECT_EQ(a[kPage], 0);
  EXPECT_EQ(a[2 * kPage - 1], 0);
  // Nothing was decommitted through b, but the page belongs to the shared object, so it reads zero
  // here too. The next page keeps its fill in both views.
  EXPECT_EQ(b[kPage + 7], 0);
  EXPECT_EQ(a[kPage - 1], 0xCD);
  EXPECT_EQ(b[2 * kPage], 0xCD);
}

TEST_F(HostMapping, GuestSizedObjectIsSparse) {
  // The guest address space: 4 GiB + 512 MiB + 4 KiB, reserve-only.
  Create(0x120001000, PageAccess::kReadWrite, false);
  // The offset is exactly 4 GiB and would become 0 if it were cut to 32 bits. The 512 MiB view
  // ends at 0x120000000, one page before the end of the object.
  std::uint8_t* view = Map(nullptr, 0x20000000, PageAccess::kReadWrite, 0x100000000);
  ASSERT_NE(view, nullptr);
  // Only this one page, 16 MiB into the view, is committed, so the test needs little real memory
  // despite the object's size.
  ASSERT_NE(mem::AllocFixed(view + 0x1000000, kPage, mem::AllocationType::kCommit,
                            PageAccess::kReadWrite),
            nullptr);
  view[0x1000000] = 3;
  EXPECT_EQ(view[0x1000000], 3);
}

}  // namespace
