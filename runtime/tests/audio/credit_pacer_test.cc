// Credits for consumed frames, paced to slightly above real time on a clock
// the test drives.

#include "audio/sdl/credit_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "qel/core/wait_handle.h"
#include "semaphore_drain.h"

namespace {

using qel::audio::sdl::CreditPacer;

constexpr std::uint64_t kStart = 1'000'000'000;


class CreditPacerTest : public testing::Test {
 protected:
  std::unique_ptr<qel::thread::Semaphore> semaphore_ = qel::thread::Semaphore::Create(0, 128);
};

TEST_F(CreditPacerTest, AllowanceBelowOneHoldsTheCreditUntilTimeRaisesIt) {
  CreditPacer pacer(0.9);
  EXPECT_EQ(pacer.Release(1, kStart, true, semaphore_.get()), 0u);
  EXPECT_EQ(pacer.pending(), 1u);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 0);
  // 0.5 ms adds 0.0947 (187.5 x 1.01 per second): still short of one.
  EXPECT_EQ(pacer.Release(0, kStart + 500'000, true, semaphore_.get()), 0u);
  // Another 0.1 ms passes 1.0.
  EXPECT_EQ(pacer.Release(0, kStart + 600'000, true, semaphore_.get()), 1u);
  EXPECT_EQ(pacer.pending(), 0u);
  EXPECT_NEAR(pacer.allowance(), 0.9 + 0.0006 * 187.5 * 1.01 - 1.0, 1e-9);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 1);
}

TEST_F(CreditPacerTest, TheAllowanceStartsAtFourAndIsCappedAt64) {
  CreditPacer pacer;
  EXPECT_EQ(pacer.Release(10, kStart, true, semaphore_.get()), 4u);
  EXPECT_EQ(pacer.pending(), 6u);
  // Ten idle seconds would earn 1893 credits; 64 at most can go in a burst.
  EXPECT_EQ(pacer.Release(100, kStart + 10'000'000'000, true, semaphore_.get()), 64u);
  EXPECT_EQ(pacer.pending(), 42u);
  EXPECT_DOUBLE_EQ(pacer.allowance(), 0.0);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 68);
}

TEST_F(CreditPacerTest, WithoutPacingEverythingPendingGoesAtOnce) {
  CreditPacer pacer(0.0);
  EXPECT_EQ(pacer.Release(40, kStart, false, semaphore_.get()), 40u);
  EXPECT_EQ(pacer.pending(), 0u);
  EXPECT_EQ(qel::test::DrainSemaphore(semaphore_.get()), 40);
}

TEST_F(CreditPacerTest, AFullSemaphoreKeepsTheCreditsPending) {
  auto full = qel::thread::Semaphore::Create(2, 2);
  for (bool pacing : {false, true}) {
    SCOPED_TRACE(pacing);
    CreditPacer pacer;
    EXPECT_EQ(pacer.Release(1, kStart, pacing, full.get()), 0u);
    EXPECT_EQ(pacer.pending(), 1u);
    EXPECT_DOUBLE_EQ(pacer.allowance(), 4.0);
    // Room again: the next call, even one that earns nothing, hands it over.
    ASSERT_EQ(qel::thread::Wait(full.get(), false, std::chrono::milliseconds(0)),
              qel::thread::WaitResult::kSuccess);
    EXPECT_EQ(pacer.Release(0, kStart, pacing, full.get()), 1u);
    EXPECT_EQ(pacer.pending(), 0u);
  }
}

}  // namespace
