// The guarded copy: faults in its source become false, on any number of
// threads; faults anywhere else still end the process; and the pointer rule.

#include "capture/guest/guarded_guest_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/guest/guest_value_reads.h"
#include "guest_space_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"

namespace sorvane::native_scene {
namespace {

// A committed host page at 0x40010000 with uncommitted pages after it.
constexpr std::uint32_t kCommitted = 0x40010000;
constexpr std::uint32_t kUncommitted = 0x40011000;

class GuardedGuestReadTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space_.Commit(kCommitted, 0x1000);
    for (std::uint32_t i = 0; i < 0x1000; i += 4) space_.Write32(kCommitted + i, 0xA0000000 | i);
  }
};

TEST_F(GuardedGuestReadTest, AReadIntoAnUncommittedPageFailsEveryTime) {
  std::uint8_t out[4096];
  // Wholly in the uncommitted page, and crossing into it; twice each, so
  // that the first failure leaves the thread able to catch the next.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(GuardedGuestRead(out, space_.at(kUncommitted), 16));
    EXPECT_FALSE(GuardedGuestRead(out, space_.at(kUncommitted - 8), 16));
    EXPECT_FALSE(GuardedGuestRead(out, space_.at(kUncommitted - 4000), 4096));
  }
  ASSERT_TRUE(GuardedGuestRead(out, space_.at(kUncommitted - 16), 16));
  EXPECT_EQ(out[0], 0xA0);
  EXPECT_EQ(out[3], 0xF0);  // the big-endian word 0xA0000FF0
}

TEST_F(GuardedGuestReadTest, ZeroBytesSucceedWithoutTouchingTheSource) {
  std::uint8_t out = 0x5A;
  EXPECT_TRUE(GuardedGuestRead(&out, space_.at(kUncommitted), 0));
  EXPECT_EQ(out, 0x5A);
}

TEST_F(GuardedGuestReadTest, EightThreadsAtOnceEachGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        std::uint32_t word = 0;
        // Alternate between a read that faults and one that does not, at
        // an offset of this thread's own.
        const std::uint32_t offset = 4 * std::uint32_t((t * 97 + i) % 1000);
        if (GuardedGuestRead(&word, space_.at(kUncommitted + offset), 4)) wrong.fetch_add(1);
        if (!ReadGuestU32(space_.base(), kCommitted + offset, word) ||
            word != (0xA0000000 | offset)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

using GuardedGuestReadDeathTest = GuardedGuestReadTest;

// Died of the fault itself: its signal, or a sanitizer's report of it
// (which exits), but not the abort of a failed check.
bool DiedOfTheFault(int status) {
  return testing::KilledBySignal(SIGSEGV)(status) ||
         (!testing::KilledBySignal(SIGABRT)(status) && !testing::ExitedWithCode(0)(status));
}

TEST_F(GuardedGuestReadDeathTest, FaultsOutsideTheCopysSourceEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Outside any copy.
  EXPECT_EXIT(
      {
        volatile const std::uint8_t* p = space_.at(kUncommitted);
        std::uint8_t value = *p;
        std::fprintf(stderr, "read %u\n", value);
      },
      DiedOfTheFault, "");
  // In the copy's destination.
  EXPECT_EXIT(
      {
        GuardedGuestRead(space_.at(kUncommitted), space_.at(kCommitted), 16);
        std::fprintf(stderr, "returned\n");
      },
      DiedOfTheFault, "");
}

TEST(GuardedGuestReadWithoutHandler, AReadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(IsGuardedReadHandlerInstalled());
  std::uint32_t source = 7, out = 0;
  EXPECT_DEATH(GuardedGuestRead(&out, &source, 4), "fault handler is not installed");
}

// On the runtime's own guest memory its fault handler sees every fault
// first and declines this one, a reserved page that was never committed.
TEST(GuardedGuestReadOnGuestMemory, AReservedUncommittedPageReadsFalse) {
  qel::test::GuestMemory guest;
  ASSERT_TRUE(guest.ok());
  InstallGuardedReadHandler();
  constexpr std::uint32_t kReserved = 0x40200000;
  qel::memory::BaseHeap* heap = guest->LookupHeap(kReserved);
  ASSERT_NE(heap, nullptr);
  ASSERT_TRUE(heap->AllocFixed(kReserved, 0x20000, 0x10000, qel::memory::kAllocReserve,
                               qel::memory::kProtectRead | qel::memory::kProtectWrite));
  ASSERT_TRUE(heap->AllocFixed(kReserved, 0x10000, 0x10000, qel::memory::kAllocCommit,
                               qel::memory::kProtectRead | qel::memory::kProtectWrite));
  guest.Write32(kReserved + 0xFFFC, 0x11223344);
  std::uint32_t word = 0;
  EXPECT_FALSE(ReadGuestU32(guest->virtual_membase(), kReserved + 0x10000, word));
  EXPECT_FALSE(ReadGuestU32(guest->virtual_membase(), kReserved + 0x10000, word));
  EXPECT_TRUE(ReadGuestU32(guest->virtual_membase(), kReserved + 0xFFFC, word));
  EXPECT_EQ(word, 0x11223344u);
  UninstallGuardedReadHandler();
}

TEST(GuestDataPointer, OnlyAlignedAddressesOfTheGuestsDataRangePass) {
  struct Case {
    std::uint32_t value;
    bool pointer;
  } cases[] = {
      {0x00000000, false}, {0x0000FFFC, false}, {0x00010000, true},  {0x00010002, false},
      {0x40000001, false}, {0x84A0FFFC, true},  {0x84A10000, false}, {0xFFFFFFFC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    EXPECT_EQ(IsGuestDataPointer(c.value), c.pointer);
  }
}

TEST_F(GuardedGuestReadTest, GuestRangesBelowTheFloorOrPastTheTopAreNotRead) {
  space_.Commit(0xFFFF0000, 0x10000);
  std::uint8_t out[8] = {};
  EXPECT_FALSE(ReadGuestBytes(base(), 0xFFFC, out, 4));
  EXPECT_TRUE(ReadGuestBytes(base(), 0xFFFFFFF8, out, 8));
  EXPECT_FALSE(ReadGuestBytes(base(), 0xFFFFFFFC, out, 8));
}

// The gathered read: one guard over many spans, failing as a whole when
// any span faults or lies outside the guest's range, and able to catch the
// next fault after a caught one.
TEST_F(GuardedGuestReadTest, AGatherFailsWholeWhenAnySpanFaultsOrIsOutOfRange) {
  struct Case {
    const char* name;
    std::uint32_t middle;  // the second of three spans; the others are readable
    std::size_t size;
    bool read;
    bool untouched;  // nothing copied: refused before any copy
  } cases[] = {
      {"all readable", kCommitted + 0x100, 8, true, false},
      {"a word", kCommitted + 0x200, 4, true, false},
      {"an odd size", kCommitted + 0x300, 12, true, false},
      {"faults", kUncommitted + 0x10, 8, false, false},
      {"crosses into the fault", kUncommitted - 4, 8, false, false},
      {"below the floor", 0xFFF8, 8, false, true},
      {"past the top", 0xFFFFFFFC, 8, false, true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      std::uint8_t out[3][12];
      std::memset(out, 0x5A, sizeof(out));
      const GuestSpan spans[3] = {{kCommitted + 0x10, out[0], 8},
                                  {c.middle, out[1], c.size},
                                  {kCommitted + 0x40, out[2], 4}};
      EXPECT_EQ(ReadGuestGather(base(), spans, 3), c.read);
      if (c.read) {
        EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(out[0] + 4), 0xA0000014u);
        EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(out[1]), 0xA0000000u | (c.middle & 0xFFF));
        EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(out[2]), 0xA0000040u);
        if (c.size < sizeof(out[1])) {
          EXPECT_EQ(out[1][c.size], 0x5A) << "copied past the span";
        }
      } else if (c.untouched) {
        EXPECT_EQ(out[0][0], 0x5A);
      }
    }
  }
  // Afterwards a plain read still works, and so does one that faults.
  std::uint32_t word = 0;
  EXPECT_TRUE(ReadGuestU32(base(), kCommitted + 0x80, word));
  EXPECT_EQ(word, 0xA0000080u);
  EXPECT_FALSE(ReadGuestU32(base(), kUncommitted, word));
}

TEST_F(GuardedGuestReadTest, AGatherOverManySpansReadsEachInOrder) {
  // More spans than one guard takes at once.
  std::vector<std::uint32_t> out(100, 0);
  std::vector<GuestSpan> spans;
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    spans.push_back({kCommitted + 4 * ((i * 37) % 1000), &out[i], 4});
  }
  ASSERT_TRUE(ReadGuestGather(base(), spans.data(), spans.size()));
  for (std::uint32_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(&out[i]), 0xA0000000u | (4 * ((i * 37) % 1000)));
  }
  // The last span faulting fails the whole read.
  spans.back().address = kUncommitted;
  EXPECT_FALSE(ReadGuestGather(base(), spans.data(), spans.size()));
  EXPECT_TRUE(ReadGuestGather(base(), spans.data(), 0));
}

// The guarded chain: one guard over a body that follows pointers it reads,
// ending where a read faults; refused ranges are the body's to see.
struct Walk {
  const std::uint8_t* base;
  std::uint32_t first;
  int links = 0;  // reads that completed
  bool refused = false;
};
void FollowThreeLinks(void* context) {
  Walk& walk = *static_cast<Walk*>(context);
  std::uint32_t address = walk.first;
  for (int i = 0; i < 3; ++i) {
    std::uint8_t word[4];
    if (!ReadGuestBytesInRegion(walk.base, address, word, sizeof(word))) {
      walk.refused = true;
      return;
    }
    ++walk.links;
    address = qel::LoadBigEndian<std::uint32_t>(word);
  }
}

TEST_F(GuardedGuestReadTest, AChainStopsAtTheFirstLinkThatFaults) {
  struct Case {
    const char* name;
    std::uint32_t second;  // the first link's value
    std::uint32_t third;   // the second link's value
    bool ran;
    int links;
    bool refused;
  } cases[] = {
      {"every link readable", kCommitted + 0x200, kCommitted + 0x300, true, 3, false},
      {"the second link faults", kUncommitted + 0x40, kCommitted + 0x300, false, 1, false},
      {"the third link faults", kCommitted + 0x200, kUncommitted - 2, false, 2, false},
      {"the second below the floor", 0x8000, kCommitted + 0x300, true, 1, true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      space_.Write32(kCommitted + 0x100, c.second);
      space_.Write32(kCommitted + 0x200, c.third);
      Walk walk{base(), kCommitted + 0x100};
      EXPECT_EQ(GuardedGuestChain(base(), &FollowThreeLinks, &walk), c.ran);
      EXPECT_EQ(walk.links, c.links);
      EXPECT_EQ(walk.refused, c.refused);
    }
  }
  // A plain read afterwards still catches its fault.
  std::uint32_t word = 0;
  EXPECT_FALSE(ReadGuestU32(base(), kUncommitted, word));
  EXPECT_TRUE(ReadGuestU32(base(), kCommitted + 0x300, word));
  EXPECT_EQ(word, 0xA0000300u);
}

void ReadTheUncommittedPage(void* context) {
  Walk& walk = *static_cast<Walk*>(context);
  volatile const std::uint8_t* p = walk.base + kUncommitted;
  walk.links = *p;
}

TEST_F(GuardedGuestReadDeathTest, ARegionCatchesNoFaultOutsideItsRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A region of the one committed page: a fault on the next is not its own.
  Walk walk{base(), kCommitted};
  EXPECT_EXIT(
      {
        GuardedGuestRegion(space_.at(kCommitted), 0x1000, &ReadTheUncommittedPage, &walk);
        std::fprintf(stderr, "returned\n");
      },
      DiedOfTheFault, "");
}

}  // namespace
}  // namespace sorvane::native_scene
