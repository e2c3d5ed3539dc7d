// The function entry table: creation, the wait for a pending entry across
// threads, lookups by address.

#include "qel/system/function_entry_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "qel/core/global_critical_region.h"

namespace {

using qel::runtime::Entry_t;
using qel::runtime::EntryTable;
using qel::runtime::Function;

// Stand-ins for prepared functions: the table never looks into them.
Function* FakeFunction(int index) {
  // The array is static, so one index gives the same pointer on every call and tests can compare
  // results with a fresh FakeFunction(index). The index must stay below 64, and the pointer must
  // never be called or read through as a Function.
  static std::uint8_t storage[64];
  return reinterpret_cast<Function*>(&storage[index]);
}

// What a creator does once it has prepared its function.
void Finish(Entry_t* entry, std::uint32_t end_address, Function* function,
            Entry_t::Status status = Entry_t::kEntryReady) {
  // The range and the function go in before the status changes under the region's lock. With the
  // status first, a waiter could come back from GetOrCreate and still read an end_address of 0 or
  // a null function. The lock is also taken when the caller already holds the region, as the last
  // test here does, so the region has to allow nested acquisition by one thread.
  entry->end_address = end_address;
  entry->function = function;
  auto global_lock = qel::thread::global_critical_region::AcquireDirect();
  entry->status = status;
}

TEST(EntryTable, FirstCallerCreatesAPendingEntryThatGetDoesNotReturn) {
  EntryTable table;
  Entry_t* entry = nullptr;
  EXPECT_EQ(table.GetOrCreate(0x82000100, &entry), Entry_t::kEntryCreated);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->address, 0x82000100u);
  EXPECT_EQ(entry->end_address, 0u);
  EXPECT_EQ(entry->status, Entry_t::kEntryPending);
  EXPECT_EQ(entry->function, nullptr);
  // The address is already in the table at this point, yet Get answers null as if it were unknown.
  // GetOrCreate is the one call here that hands out a pending entry.
  EXPECT_EQ(table.Get(0x82000100), nullptr);
  EXPECT_EQ(table.Get(0x82000104), nullptr);
  EXPECT_TRUE(table.FindWithAddress(0x82000100).empty());

  Entry_t* other = nullptr;
  EXPECT_EQ(table.GetOrCreate(0x82000200, &other), Entry_t::kEntryCreated);
  EXPECT_NE(other, entry);
}

TEST(EntryTable, ReadyEntryIsFoundAndReturnedWithItsStatus) {
  EntryTable table;
  Entry_t* entry = nullptr;
  ASSERT_EQ(table.GetOrCreate(0x100, &entry), Entry_t::kEntryCreated);
  Finish(entry, 0x110, FakeFunction(1));
  EXPECT_EQ(table.Get(0x100), entry);
  Entry_t* again = nullptr;
  EXPECT_EQ(table.GetOrCreate(0x100, &again), Entry_t::kEntryReady);
  EXPECT_EQ(again, entry);
}

TEST(EntryTable, SecondCallerWaitsWhileTheEntryIsPending) {
  EntryTable table;
  Entry_t* created = nullptr;
  ASSERT_EQ(table.GetOrCreate(0x100, &created), Entry_t::kEntryCreated);

  // Only this flag is read while the waiter may still be running, so only it needs to be atomic.
  // The plain variables waited and status are read after join(), which orders the waiter's writes
  // before those reads.
  std::atomic<bool> returned{false};
  Entry_t* waited = nullptr;
  // Starts as a value the waiter must not receive, so the later check for kEntryReady cannot pass
  // unless GetOrCreate's result was stored.
  Entry_t::Status status = Entry_t::kEntryCreated;
  std::thread waiter([&] {
    status = table.GetOrCreate(0x100, &waited);
    returned.store(true);
  });
  // The waiter polls with the region released, so this thread can take it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // The inner scope gives the region back before the join. Held any longer, it would keep the
    // waiter from seeing the new status, and join() would never return.
    auto global_lock = qel::thread::global_critical_region::AcquireDirect();
    EXPECT_FALSE(returned.load());
  }
  Finish(created, 0x110, FakeFunction(2));
  waiter.join();
  EXPECT_EQ(status, Entry_t::kEntryReady);
  EXPECT_EQ(waited, created);
  EXPECT_EQ(waited->end_address, 0x110u);
  EXPECT_EQ(waited->function, FakeFunction(2));
}

TEST(EntryTable, ConcurrentCallersShareOneEntryPerAddress) {
  EntryTable table;
  constexpr int kThreads = 8;
  constexpr std::uint32_t kAddresses = 16;
  struct Result {
    Entry_t* entry[kAddresses] = {};
    Entry_t::Status status[kAddresses] = {};
  };
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock.
  std::vector<Result> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A start barrier: each thread counts itself in and spins until all eight have arrived, so
      // that the calls overlap instead of running one thread after another.
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      for (std::uint32_t i = 0; i < kAddresses; ++i) {
        // Threads walk the addresses in different orders.
        std::uint32_t index = (i + static_cast<std::uint32_t>(t)) % kAddresses;
        // Ranges do not overlap: index 1 covers 0x82000040 to 0x8200007C and index 2 starts at
        // 0x82000080.
        std::uint32_t address = 0x82000000 + index * 0x40;
        Entry_t* entry = nullptr;
        Entry_t::Status status = table.GetOrCreate(address, &entry);
        // The creator finishes its entry before it asks for the next address. A thread therefore
        // never waits while it owes others a pending entry, and the different walking orders
        // cannot deadlock.
        if (status == Entry_t::kEntryCreated) {
          Finish(entry, address + 0x3C, FakeFunction(static_cast<int>(index)));
        }
        results[t].entry[index] = entry;
        results[t].status[index] = status;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::uint32_t index = 0; index < kAddresses; ++index) {
    SCOPED_TRACE(index);
    int creators = 0;
    for (const Result& result : results) {
      EXPECT_EQ(result.entry[index], results[0].entry[index]);
      if (result.status[index] == Entry_t::kEntryCreated) {
        ++creators;
      } else {
        EXPECT_EQ(result.status[index], Entry_t::kEntryReady);
      }
    }
    // Exactly one of the eight calls per address may report creation. Two would mean two functions
    // prepared for one address, and none would mean that the entry was never filled.
    EXPECT_EQ(creators, 1);
    Entry_t* entry = table.Get(0x82000000 + index * 0x40);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry, results[0].entry[index]);
    EXPECT_EQ(entry->function, FakeFunction(static_cast<int>(index)));
  }
}

TEST(EntryTable, FindWithAddressReturnsReadyFunctionsWhoseRangeHoldsIt) {
  EntryTable table;
  Entry_t* entry = nullptr;
  ASSERT_EQ(table.GetOrCreate(0x100, &entry), Entry_t::kEntryCreated);
  Finish(entry, 0x110, FakeFunction(1));
  // A second function inside the first one's range, and a pending entry
  // whose range would hold 0x10C.
  ASSERT_EQ(table.GetOrCreate(0x108, &entry), Entry_t::kEntryCreated);
  Finish(entry, 0x10C, FakeFunction(2));
  ASSERT_EQ(table.GetOrCreate(0x104, &entry), Entry_t::kEntryCreated);
  // Only the end is set and the status stays pending. The range 0x104 to 0x120 would hold 0x114
  // and 0x120, so the empty results expected for those two show that pending entries are skipped.
  entry->end_address = 0x120;

  // The end address belongs to the range: 0x10C is the end of the second function and still finds
  // both, and 0x110 still finds the first. At 0x114 both ranges are over.
  struct Case {
    std::uint32_t address;
    std::vector<Function*> expected;
  } cases[] = {
      {0xFC, {}},
      {0x100, {FakeFunction(1)}},
      {0x104, {FakeFunction(1)}},
      {0x108, {FakeFunction(1), FakeFunction(2)}},
      {0x10C, {FakeFunction(1), FakeFunction(2)}},
      {0x110, {FakeFunction(1)}},
      {0x114, {}},
      {0x120, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<Function*> found = table.FindWithAddress(c.address);
    std::vector<Function*> expected = c.expected;
    // No order is promised among overlapping functions, so both lists are sorted before they are
    // compared.
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
}

TEST(EntryTable, OtherStatusesAreHandedOnButNotFound) {
  EntryTable table;
  Entry_t* entry = nullptr;
  ASSERT_EQ(table.GetOrCreate(0x100, &entry), Entry_t::kEntryCreated);
  // Any status other than pending ends the wait, so GetOrCreate returns this one unchanged along
  // with the entry. Get and FindWithAddress accept ready entries only, even though the range and
  // the function are filled in.
  Finish(entry, 0x110, FakeFunction(3), static_cast<Entry_t::Status>(3));
  Entry_t* again = nullptr;
  EXPECT_EQ(table.GetOrCreate(0x100, &again), static_cast<Entry_t::Status>(3));
  EXPECT_EQ(again, entry);
  EXPECT_EQ(table.Get(0x100), nullptr);
  EXPECT_TRUE(table.FindWithAddress(0x100).empty());
  EXPECT_TRUE(table.FindWithAddress(0x108).empty());
}

TEST(EntryTable, HolderOfTheGlobalRegionMayUseTheTable) {
  EntryTable table;
  auto global_lock = qel::thread::global_critical_region::AcquireDirect();
  Entry_t* entry = nullptr;
  ASSERT_EQ(table.GetOrCreate(0x100, &entry), Entry_t::kEntryCreated);
  // Takes the region a second time on this thread. The entry must be finished before the second
  // GetOrCreate below, since nobody else could finish it while this thread holds the region.
  Finish(entry, 0x104, FakeFunction(4));
  EXPECT_EQ(table.Get(0x100), entry);
  EXPECT_EQ(table.FindWithAddress(0x104), std::vector<Function*>{FakeFunction(4)});
  Entry_t* again = nullptr;
  EXPECT_EQ(table.GetOrCreate(0x100, &again), Entry_t::kEntryReady);
}

}  // namespace
