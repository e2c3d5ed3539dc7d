#include "qel/system/xtimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kernel_fixture.h"
#include "qel/core/clock.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/system/xthread.h"
#include "qel_test/log_capture.h"

namespace {

using qel::X_STATUS_TIMEOUT;
using qel::system::object_ref;
using qel::system::XThread;
using qel::system::XTimer;
using namespace std::chrono_literals;

constexpr std::int64_t kPoll = 0;
constexpr std::int64_t kTicksPerMs = 10'000;

class XTimerTest : public qel::test::KernelObjectTest {
 protected:
  object_ref<XTimer> Make(std::uint32_t type) {
    object_ref<XTimer> timer(new XTimer(kernel()));
    timer->Initialize(type);
    return timer;
  }
  // A guest wait on the timer that ends by its firing or after `limit`.
  qel::X_STATUS WaitFor(XTimer* timer, std::chrono::milliseconds limit = 10s) {
    const std::int64_t timeout = -limit.count() * kTicksPerMs;
    return timer->Wait(0, 0, 0, &timeout);
  }
};

TEST_F(XTimerTest, SettingWithResumeIsIgnored) {
  auto timer = Make(1);
  EXPECT_EQ(timer->SetTimer(-1, 0, 0, 0, true), qel::X_STATUS_TIMER_RESUME_IGNORED);
  EXPECT_EQ(WaitFor(timer.get(), 100ms), X_STATUS_TIMEOUT);  // never armed
}

TEST_F(XTimerTest, ARelativeOneShotTimerFiresOnceAfterItsDueTime) {
  auto timer = Make(1);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(timer->SetTimer(-1000 * kTicksPerMs, 0, 0, 0, false), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(timer->Wait(0, 0, 0, &kPoll), X_STATUS_TIMEOUT);
  EXPECT_EQ(WaitFor(timer.get()), qel::X_STATUS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  // A synchronization timer is reset by the wait that took it, and a
  // one-shot timer does not fire again.
  EXPECT_EQ(WaitFor(timer.get(), 200ms), X_STATUS_TIMEOUT);
}

TEST_F(XTimerTest, AnAbsoluteDueTimeIsAGuestSystemTime) {
  auto timer = Make(0);
  const auto due =
      static_cast<std::int64_t>(qel::chrono::Clock::QueryGuestSystemTime()) + 50 * kTicksPerMs;
  ASSERT_EQ(timer->SetTimer(due, 0, 0, 0, false), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(WaitFor(timer.get()), qel::X_STATUS_SUCCESS);
  // A notification timer stays signalled.
  EXPECT_EQ(timer->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
}

TEST_F(XTimerTest, APeriodicTimerFiresAgainUntilCancelled) {
  auto timer = Make(1);
  ASSERT_EQ(timer->SetTimer(-10 * kTicksPerMs, 20, 0, 0, false), qel::X_STATUS_SUCCESS);
  for (int firing = 0; firing < 3; ++firing) {
    SCOPED_TRACE(firing);
    EXPECT_EQ(WaitFor(timer.get()), qel::X_STATUS_SUCCESS);
  }
  EXPECT_EQ(timer->Cancel(), qel::X_STATUS_SUCCESS);
  timer->Wait(0, 0, 0, &kPoll);  // a firing that raced the cancel
  EXPECT_EQ(WaitFor(timer.get(), 200ms), X_STATUS_TIMEOUT);
}

TEST_F(XTimerTest, ATimerOfAnotherTypeHasNoHostTimer) {
  auto timer = Make(2);
  EXPECT_EQ(timer->GetWaitHandle(), nullptr);
  EXPECT_EQ(timer->SetTimer(-kTicksPerMs, 0, 0, 0, false), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(timer->Cancel(), qel::X_STATUS_UNSUCCESSFUL);
}

// The APC values a firing logged: routine, argument and the two halves of
// the guest system time.
struct LoggedApc {
  std::uint32_t routine = 0, argument = 0, time_low = 0, time_high = 0;
  std::uint64_t time() const { return std::uint64_t{time_high} << 32 | time_low; }
};

bool ParseEnqueueLine(const std::string& message, LoggedApc* out) {
  unsigned routine, argument, low, high;
  if (std::sscanf(message.c_str(), "XTimer enqueuing timer callback to %08X(%08X, %08X, %08X)",
                  &routine, &argument, &low, &high) != 4) {
    return false;
  }
  *out = {routine, argument, low, high};
  return true;
}

TEST_F(XTimerTest, AFiringQueuesTheApcToTheSettingThreadWithTheTimeHalves) {
  qel::test::LogCapture log;
  object_ref<XThread> thread(new XThread(kernel()));
  XThread::SetCurrentThread(thread.get());
  auto timer = Make(1);
  const std::uint64_t before = qel::chrono::Clock::QueryGuestSystemTime();
  ASSERT_EQ(timer->SetTimer(-5 * kTicksPerMs, 0, 0x82001000, 0xABCD, false), qel::X_STATUS_SUCCESS);
  // The callback runs on this host thread at its next alertable wait.
  EXPECT_EQ(qel::thread::AlertableSleep(10s), qel::thread::SleepResult::kAlerted);
  const std::uint64_t after = qel::chrono::Clock::QueryGuestSystemTime();
  XThread::SetCurrentThread(nullptr);

  int firings = 0;
  LoggedApc apc;
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::info && line.category == "sys" &&
        ParseEnqueueLine(line.message, &apc)) {
      ++firings;
    }
  }
  ASSERT_EQ(firings, 1);
  EXPECT_EQ(apc.routine, 0x82001000u);
  EXPECT_EQ(apc.argument, 0xABCDu);
  EXPECT_GE(apc.time(), before);
  EXPECT_LE(apc.time(), after);
  // EnqueueApc received exactly those values for the setting thread (whose
  // queues accept nothing until guest threads have their records).
  EXPECT_EQ(log.Count(fmt::format("EnqueueApc: queue rejected (thid={}, normal=82001000, "
                                  "ctx=0000ABCD, arg1={:08X}, arg2={:08X})",
                                  thread->thread_id(), apc.time_low, apc.time_high)),
            1);
}

TEST_F(XTimerTest, APendingApcKeepsTheSettingThreadAlive) {
  qel::test::LogCapture log;
  std::uint32_t thread_id = 0;
  {
    object_ref<XThread> thread(new XThread(kernel()));
    thread_id = thread->thread_id();
    XThread::SetCurrentThread(thread.get());
    auto timer = Make(1);
    ASSERT_EQ(timer->SetTimer(-5 * kTicksPerMs, 0, 0x82002000, 7, false), qel::X_STATUS_SUCCESS);
    XThread::SetCurrentThread(nullptr);
    // The thread's handle and its creator's reference go; only the timer
    // still holds it.
    ASSERT_TRUE(thread->ReleaseHandle());
    thread.reset();
    ASSERT_EQ(qel::thread::AlertableSleep(10s), qel::thread::SleepResult::kAlerted);
    // Without a reference this would queue to freed memory (the sanitizer
    // builds catch it); with one the APC still names the thread.
    EXPECT_EQ(
        log.Count(fmt::format("EnqueueApc: queue rejected (thid={}, normal=82002000", thread_id)),
        1);
  }
}

TEST_F(XTimerTest, TimersSetOffGuestThreadsQueueNoApc) {
  qel::test::LogCapture log;
  auto timer = Make(1);
  ASSERT_EQ(timer->SetTimer(-5 * kTicksPerMs, 0, 0x82003000, 1, false), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(qel::thread::AlertableSleep(10s), qel::thread::SleepResult::kAlerted);
  EXPECT_EQ(log.Count(spdlog::level::info, "XTimer enqueuing timer callback to 82003000(00000001,"),
            1);
  EXPECT_EQ(log.Count("EnqueueApc"), 0);
}

TEST_F(XTimerTest, FarDueTimesAreHeldAtACentury) {
  auto timer = Make(1);
  for (std::int64_t due : {INT64_MIN, INT64_MIN + 1, INT64_MAX}) {
    SCOPED_TRACE(due);
    EXPECT_EQ(timer->SetTimer(due, 0, 0, 0, false), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(timer->Wait(0, 0, 0, &kPoll), X_STATUS_TIMEOUT);
  }
  EXPECT_EQ(timer->Cancel(), qel::X_STATUS_SUCCESS);
}

}  // namespace
