#include "system/function_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using qel::runtime::internal::FunctionMap;
using qel::runtime::internal::HazardRecordsInUse;

// Distinct stand-ins per address and generation; the map never calls them.
PPCFunc* FakeFunction(std::uint32_t address, std::uint32_t generation) {
  return reinterpret_cast<PPCFunc*>(
      static_cast<std::uintptr_t>((std::uint64_t{address} << 16) | ((generation & 0xFFF) << 4) | 8));
}

TEST(FunctionMap, SetFindEraseAndRebuildKeepEveryLiveEntry) {
  FunctionMap map;
  const std::size_t initial_capacity = map.capacity();
  constexpr std::uint32_t kCount = 20000;
  // Addresses 0 and the top of the address space are keys like any other.
  std::vector<std::uint32_t> addresses = {0, 0xFFFFFFFC};
  for (std::uint32_t k = 0; k < kCount; ++k) addresses.push_back(0x82000000 + 4 * k);
  for (std::uint32_t address : addresses) map.Set(address, FakeFunction(address, 1));
  EXPECT_GT(map.capacity(), initial_capacity);
  // Every rebuild happened with no reader: nothing stays retired.
  EXPECT_EQ(map.retired_table_count(), 0u);

  struct Row {
    const char* name;
    std::uint32_t address;
    PPCFunc* expected;
  } rows[] = {
      {"address 0", 0, FakeFunction(0, 1)},
      {"top address", 0xFFFFFFFC, FakeFunction(0xFFFFFFFC, 1)},
      {"first", 0x82000000, FakeFunction(0x82000000, 1)},
      {"last", 0x82000000 + 4 * (kCount - 1), FakeFunction(0x82000000 + 4 * (kCount - 1), 1)},
      {"after the last", 0x82000000 + 4 * kCount, nullptr},
      {"between two", 0x82000002, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(map.Find(row.address), row.expected);
  }

  // Changed in place, removed, set again.
  map.Set(0x82000010, FakeFunction(0x82000010, 2));
  EXPECT_EQ(map.Find(0x82000010), FakeFunction(0x82000010, 2));
  map.Erase(0x82000010);
  EXPECT_EQ(map.Find(0x82000010), nullptr);
  map.Erase(0x90000000);  // never set: nothing happens
  EXPECT_EQ(map.Find(0x90000000), nullptr);
  map.Set(0x82000010, FakeFunction(0x82000010, 3));
  EXPECT_EQ(map.Find(0x82000010), FakeFunction(0x82000010, 3));

  // Removing and adding over and over (a module unloaded and loaded again)
  // rebuilds without the removed entries: the table does not grow without
  // bound.
  for (std::uint32_t k = 0; k < kCount; ++k) map.Erase(0x82000000 + 4 * k);
  const std::size_t capacity = map.capacity();
  for (std::uint32_t round = 0; round < 8; ++round) {
    for (std::uint32_t k = 0; k < 4096; ++k) {
      map.Set(0x84000000 + 4 * k, FakeFunction(0x84000000 + 4 * k, round));
    }
    for (std::uint32_t k = 0; k < 4096; ++k) map.Erase(0x84000000 + 4 * k);
  }
  EXPECT_LE(map.capacity(), capacity);
  EXPECT_EQ(map.Find(0x84000000), nullptr);
  EXPECT_EQ(map.Find(0), FakeFunction(0, 1));
}

// Readers look addresses up while a writer adds, changes and removes them,
// rebuilding the table many times: a reader sees only nothing or a function
// set for that very address, and a table is never freed under a reader
// (AddressSanitizer and ThreadSanitizer check the latter).
TEST(FunctionMap, LookUpsRacingRebuildsSeeOnlyFunctionsOfTheirAddress) {
  FunctionMap map;
  constexpr std::uint32_t kBase = 0x84000000;
  constexpr std::uint32_t kCount = 6000;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<std::uint64_t> found{0};
  std::atomic<int> started{0};
  constexpr int kReaders = 3;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::uint32_t k = static_cast<std::uint32_t>(r) * 997;
      started.fetch_add(1, std::memory_order_acq_rel);
      while (!done.load(std::memory_order_acquire)) {
        const std::uint32_t address = kBase + 4 * (k % kCount);
        k = k * 1103515245u + 12345u;
        PPCFunc* function = map.Find(address);
        if (!function) continue;
        found.fetch_add(1, std::memory_order_relaxed);
        const auto bits = reinterpret_cast<std::uintptr_t>(function);
        if ((bits >> 16) != address || (bits & 0xF) != 8) wrong.fetch_add(1);
      }
    });
  }
  auto rebuild_round = [&](std::uint32_t round) {
    for (std::uint32_t k = 0; k < kCount; ++k) {
      map.Set(kBase + 4 * k, FakeFunction(kBase + 4 * k, round));
    }
    for (std::uint32_t k = round % 2; k < kCount; k += 2) map.Erase(kBase + 4 * k);
    // Unrelated addresses force rebuilds while readers hold tables.
    for (std::uint32_t k = 0; k < 2000; ++k) {
      const std::uint32_t other = 0x90000000 + 4 * (round * 2000 + k);
      map.Set(other, FakeFunction(other, round));
    }
  };
  // The rounds race the readers only once they run; on a busy host the
  // rounds go on until some reader has found a function.
  while (started.load(std::memory_order_acquire) < kReaders) std::this_thread::yield();
  std::uint32_t round = 0;
  for (; round < 40; ++round) rebuild_round(round);
  for (; round < 240 && found.load(std::memory_order_relaxed) == 0; ++round) rebuild_round(round);
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0u);
  // The readers are gone: the next rebuild frees every retired table.
  for (std::uint32_t k = 0; k < 200000 && map.retired_table_count() != 0; ++k) {
    map.Set(0xA0000000 + 4 * k, FakeFunction(0xA0000000 + 4 * k, 0));
  }
  EXPECT_EQ(map.retired_table_count(), 0u);
}

// Each thread's look-ups take a hazard record, which goes back when the
// thread ends, for the next thread to take.
TEST(FunctionMap, AThreadsHazardRecordGoesBackWhenItEnds) {
  FunctionMap map;
  map.Set(0x82000000, FakeFunction(0x82000000, 1));
  EXPECT_EQ(map.Find(0x82000000), FakeFunction(0x82000000, 1));
  const std::size_t held = HazardRecordsInUse();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::thread([&] {
      EXPECT_EQ(map.Find(0x82000000), FakeFunction(0x82000000, 1));
      EXPECT_EQ(HazardRecordsInUse(), held + 1);
    }).join();
    EXPECT_EQ(HazardRecordsInUse(), held);
  }
}

}  // namespace
