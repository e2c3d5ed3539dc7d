/*
 * Checks the process-wide recursive lock and the atomic helpers by running real threads against
 * them. The lock tests reach one mutex by three routes, Acquire on a region object, the static
 * AcquireDirect and the raw mutex(), and ask a probe on another thread whether it is held. The
 * atomic tests pin return values on one thread first, then run the helpers from several threads
 * and compare the totals.
 */
#include "qel/core/global_critical_region.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "qel/core/atomic.h"

namespace {

using qel::thread::global_critical_region;

TEST(GlobalCriticalRegion, SerialisesIncrementsAcrossThreads) {
  constexpr int kIncrements = 1000000;
  long counter = 0;  // deliberately not atomic: the region alone protects it
  auto work = [&counter] {
    // Each thread builds its own region object, so the exact total depends on all objects sharing
    // one mutex. With a mutex per object the threads would race on counter.
    global_critical_region region;
    for (int i = 0; i < kIncrements; ++i) {
      auto lock = region.Acquire();
      ++counter;
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2L * kIncrements);
}

void TakesTheRegionAgain(bool* ran) {
  auto lock = global_critical_region::AcquireDirect();
  EXPECT_TRUE(lock.owns_lock());
  *ran = true;
}

// Probes from a new thread because the mutex is recursive: try_lock on the owning thread would
// succeed and hide that it is held. A successful probe unlocks again, and get() waits for the
// probe to end.
bool LockedElsewhere() {
  return std::async(std::launch::async,
                    [] {
                      bool took = global_critical_region::mutex().try_lock();
                      if (took) {
                        global_critical_region::mutex().unlock();
                      }
                      return !took;
                    })
      .get();
}

TEST(GlobalCriticalRegion, IsRecursiveAndFreeOnlyAfterTheLastUnlock) {
  global_critical_region region;
  bool ran = false;
  {
    auto outer = region.Acquire();
    ASSERT_TRUE(outer.owns_lock());
    TakesTheRegionAgain(&ran);  // no deadlock
    EXPECT_TRUE(ran);
    EXPECT_TRUE(LockedElsewhere());  // the inner release did not free it
    {
      auto inner = global_critical_region::AcquireDirect();
      EXPECT_TRUE(LockedElsewhere());
    }
    EXPECT_TRUE(LockedElsewhere());
  }
  // Both guards are gone, so the lock count is back to zero and another thread can take the mutex.
  EXPECT_FALSE(LockedElsewhere());
}

TEST(GlobalCriticalRegion, MutexIsOneObjectForEveryThread) {
  std::recursive_mutex* here = &global_critical_region::mutex();
  EXPECT_EQ(here, &global_critical_region::mutex());
  std::vector<std::future<std::recursive_mutex*>> others;
  for (int i = 0; i < 4; ++i) {
    // The async policy forces a separate thread; the default policy could run the lambda inside
    // get() on this thread.
    others.push_back(
        std::async(std::launch::async, [] { return &global_critical_region::mutex(); }));
  }
  for (auto& other : others) {
    EXPECT_EQ(other.get(), here);
  }
  // Translated code locks the raw mutex directly; the region sees it.
  global_critical_region::mutex().lock();
  EXPECT_TRUE(LockedElsewhere());
  global_critical_region::mutex().unlock();
  EXPECT_FALSE(LockedElsewhere());
}

TEST(Atomics, ReturnValuesAndMemoryEffects) {
  volatile std::int32_t value32 = 10;
  EXPECT_EQ(qel::thread::atomic_inc(&value32), 11);
  EXPECT_EQ(qel::thread::atomic_dec(&value32), 10);
  EXPECT_EQ(qel::thread::atomic_exchange_add(5, &value32), 10);  // the value before
  EXPECT_EQ(value32, 15);
  EXPECT_EQ(qel::thread::atomic_exchange(-3, &value32), 15);
  EXPECT_EQ(value32, -3);
  EXPECT_FALSE(qel::thread::atomic_cas(99, 7, &value32));  // wrong expected value
  EXPECT_EQ(value32, -3);                                  // unchanged
  EXPECT_TRUE(qel::thread::atomic_cas(-3, 7, &value32));
  EXPECT_EQ(value32, 7);
  qel::thread::atomic_store_release(42, &value32);
  EXPECT_EQ(value32, 42);

  // 2^32 needs more than 32 bits: a helper that narrowed the value would return 0 below.
  volatile std::int64_t value64 = 0x100000000ll;
  EXPECT_EQ(qel::thread::atomic_exchange_add(std::int64_t{1}, &value64), 0x100000000ll);
  EXPECT_EQ(qel::thread::atomic_exchange(std::int64_t{-1}, &value64), 0x100000001ll);
  EXPECT_FALSE(qel::thread::atomic_cas(std::int64_t{0}, std::int64_t{5}, &value64));
  EXPECT_EQ(value64, -1);
  EXPECT_TRUE(qel::thread::atomic_cas(std::int64_t{-1}, std::int64_t{0x7FFFFFFFFFFFll}, &value64));
  EXPECT_EQ(value64, 0x7FFFFFFFFFFFll);
}

TEST(Atomics, ConcurrentIncrementsAndCasLoopsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 100000;
  volatile std::int32_t counter = 0;
  volatile std::int64_t sum = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        qel::thread::atomic_inc(&counter);
        std::int64_t seen;
        do {
          // Adding 0 is an atomic read. If another thread changes sum before the cas, the cas
          // fails and the loop reads again; with seen = 6 a successful pass stores 9.
          seen = qel::thread::atomic_exchange_add(std::int64_t{0}, &sum);
        } while (!qel::thread::atomic_cas(seen, seen + 3, &sum));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, kThreads * kIterations);
  // 3 * 4 * 100000 = 1200000; an overwritten update would leave less.
  EXPECT_EQ(sum, 3ll * kThreads * kIterations);
}

}  // namespace
