/*
 * Runs the SDL main loop without a display and checks how posted work, loop timers and quit
 * requests reach the UI thread, which here is the test's own thread. Work goes into a queue and an
 * SDL user event wakes the loop, which then runs what is waiting; pumping does the same for a
 * limited time. A context has to be initialized before its loop can run, and the loop returns only
 * on a quit, so the tests that run it arrange for one.
 */
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/thread.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::ui::SDLWindowedAppContext;

// SDL's display-less video driver: the loop needs no display.
class SDLAppContextTest : public ::testing::Test {
 protected:
  // A fixture member, so the variable is set before a test body creates its context and stays set
  // until that context is gone.
  qel::test::ScopedEnv video_driver_{"SDL_VIDEODRIVER", "dummy"};
};

// Pumping first moves pending input into SDL's queue. With a null buffer SDL_PeepEvents only
// counts, so the events stay queued for the loop. The range covers every user event type,
// whichever one the context uses.
int CountQueuedUserEvents() {
  SDL_PumpEvents();
  return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT);
}

// Without a display SDL would fall back to a driver that shows nothing; the
// context takes one only when SDL_VIDEODRIVER asks for it.
TEST(SDLAppContextDisplay, ScreenlessDriversAreTakenOnlyWhenAskedFor) {
  // Hides a real display of the machine that runs the test; with one present, the row without a
  // driver would start.
  qel::test::ScopedEnv display("DISPLAY", nullptr);
  qel::test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  struct Case {
    const char* driver;  // SDL_VIDEODRIVER; null: unset
    bool starts;
  } cases[] = {
      {nullptr, false},
      {"offscreen", true},
      {"dummy", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver ? c.driver : "unset");
    // Declared before the context, so the variable is in place for Initialize and is restored only
    // after the context has been destroyed.
    qel::test::ScopedEnv driver("SDL_VIDEODRIVER", c.driver);
    SDLWindowedAppContext context;
    EXPECT_EQ(context.Initialize(), c.starts);
    EXPECT_EQ(context.initialize_failure(),
              c.starts ? SDLWindowedAppContext::InitializeFailure::kNone
                       : SDLWindowedAppContext::InitializeFailure::kNoDisplay);
  }
}

TEST_F(SDLAppContextTest, PostedWorkRunsInOrderOnTheLoopUntilQuit) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  std::vector<int> ran;
  std::vector<std::uint32_t> threads;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      // The index is captured by value because the work may run after the loop has moved on. The
      // vectors need no lock: only work on the UI thread writes to them, and they are read after
      // the loop has ended.
      EXPECT_TRUE(context.CallInUIThread([&, i] {
        ran.push_back(i);
        threads.push_back(qel::thread::current_thread_system_id());
      }));
    }
    // Posted last, so with work run in order all 200 entries come before the quit.
    EXPECT_TRUE(context.CallInUIThread([&] { context.QuitFromUIThread(); }));
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  poster.join();

  ASSERT_EQ(ran.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  for (std::uint32_t id : threads) EXPECT_EQ(id, qel::thread::current_thread_system_id());
  EXPECT_TRUE(context.IsQuitRequested());
}

TEST_F(SDLAppContextTest, PostsWaitingForTheLoopQueueASingleEvent) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  int ran = 0;
  std::thread poster([&] {
    for (int i = 0; i < 1000; ++i) context.CallInUIThreadDeferred([&ran] { ++ran; });
  });
  // Joining before the loop starts means that nothing has been taken from the queue yet. The 1000
  // posts then share one wake-up, which keeps SDL's limited event queue from filling up, and one
  // pass must still run them all.
  poster.join();
  EXPECT_EQ(CountQueuedUserEvents(), 1);

  context.CallInUIThreadDeferred([&] { context.QuitFromUIThread(); });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_EQ(ran, 1000);
}

TEST_F(SDLAppContextTest, WorkQueuedBeforeInitializeRunsAtTheFirstPass) {
  SDLWindowedAppContext context;
  bool ran = false;
  // Nothing can wake an SDL loop that does not exist yet, so the work waits in the queue and
  // Initialize has to see that the loop gets to it.
  std::thread([&] { context.CallInUIThreadDeferred([&] { ran = true; }); }).join();
  ASSERT_TRUE(context.Initialize());
  context.CallInUIThreadDeferred([&] { context.QuitFromUIThread(); });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_TRUE(ran);
}

TEST_F(SDLAppContextTest, TheHostsQuitRequestQuitsTheContext) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  bool ran = false;
  // Pushed from inside the loop, so the quit arrives as an ordinary event while the loop is
  // running. No one calls QuitFromUIThread in this test.
  context.CallInUIThreadDeferred([&] {
    // The last window closed, or an interrupt: SDL asks the program to quit.
    SDL_Event quit;
    SDL_zero(quit);
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_TRUE(context.IsQuitRequested());
  // Quitting ran the final pass: later work is refused.
  bool accepted = true;
  std::thread([&] { accepted = context.CallInUIThreadDeferred([&] { ran = true; }); }).join();
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(ran);
}

TEST_F(SDLAppContextTest, TheLoopReturnsAtOnceAfterAQuit) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  // The quit comes before the loop has begun. No event follows, so a loop that waited first and
  // looked at the quit afterwards would hang.
  context.QuitFromUIThread();
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
}

TEST_F(SDLAppContextTest, LoopTimersFireOnTheUIThreadInDeadlineOrder) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  std::vector<int> fired;
  std::vector<std::uint32_t> threads;
  auto record = [&](int id) {
    fired.push_back(id);
    threads.push_back(qel::thread::current_thread_system_id());
  };
  SDLWindowedAppContext::LoopTimer late(context, [&] {
    record(3);
    context.QuitFromUIThread();
  });
  SDLWindowedAppContext::LoopTimer early(context, [&] { record(1); });
  SDLWindowedAppContext::LoopTimer middle(context, [&] { record(2); });
  // Started in the order 60, 10, 30 but expected as 1, 2, 3, so it is the deadline that counts and
  // not the order of starting. The last one to fire also quits the loop.
  late.Start(std::chrono::milliseconds(60));
  early.Start(std::chrono::milliseconds(10));
  middle.Start(std::chrono::milliseconds(30));
  EXPECT_EQ(context.pending_timer_count(), 3u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  for (std::uint32_t id : threads) EXPECT_EQ(id, qel::thread::current_thread_system_id());
  EXPECT_EQ(context.pending_timer_count(), 0u);
  EXPECT_FALSE(early.IsPending());
}

TEST_F(SDLAppContextTest, StoppedOrDestroyedLoopTimersNeverFire) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  int fired = 0;
  SDLWindowedAppContext::LoopTimer stopped(context, [&] { ++fired; });
  auto destroyed = std::make_unique<SDLWindowedAppContext::LoopTimer>(context, [&] { ++fired; });
  std::unique_ptr<SDLWindowedAppContext::LoopTimer> victim =
      std::make_unique<SDLWindowedAppContext::LoopTimer>(context, [&] { ++fired; });
  // Due at the same time as the victim, and first in line: it destroys the
  // victim before the victim's turn.
  SDLWindowedAppContext::LoopTimer killer(context, [&] { victim.reset(); });
  killer.Start(std::chrono::milliseconds(5));
  victim->Start(std::chrono::milliseconds(5));
  stopped.Start(std::chrono::milliseconds(5));
  destroyed->Start(std::chrono::milliseconds(5));
  // Stopping or destroying a timer removes its entry at once, so of the four started two remain
  // pending.
  stopped.Stop();
  destroyed.reset();
  EXPECT_EQ(context.pending_timer_count(), 2u);

  // Sleeping past the 5 ms makes killer and victim both due in the same pass. The loop must
  // therefore check again before each call, and not work through a list of due timers made
  // earlier.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(context.PumpEventsFromUIThread(std::chrono::milliseconds(20)));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(victim, nullptr);
  EXPECT_EQ(context.pending_timer_count(), 0u);
}

TEST_F(SDLAppContextTest, ALoopTimerRearmedFromItsCallbackDoesNotHoldUpTheLoop) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  int fired = 0;
  // Filled in before the timer is started, so the callback never runs with a null pointer.
  SDLWindowedAppContext::LoopTimer* self = nullptr;
  SDLWindowedAppContext::LoopTimer timer(context, [&] {
    ++fired;
    self->Start(std::chrono::milliseconds(0));
  });
  self = &timer;
  timer.Start(std::chrono::milliseconds(0));
  // The timer is always due, yet posted work still gets its turn.
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    context.CallInUIThread([&] { context.QuitFromUIThread(); });
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  poster.join();
  EXPECT_GT(fired, 1);
}

TEST_F(SDLAppContextTest, RestartingAPendingLoopTimerMovesItsExpiry) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  int fired = 0;
  SDLWindowedAppContext::LoopTimer timer(context, [&] { ++fired; });
  timer.Start(std::chrono::milliseconds(0));
  // Starting again replaces the expiry and does not add a second one: the count stays 1 and the
  // earlier deadline of 0 ms must not fire. Moving it back to 0 then fires it once.
  timer.Start(std::chrono::seconds(60));
  EXPECT_EQ(context.pending_timer_count(), 1u);
  EXPECT_TRUE(context.PumpEventsFromUIThread(std::chrono::milliseconds(20)));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(timer.IsPending());
  timer.Start(std::chrono::milliseconds(0));
  EXPECT_TRUE(context.PumpEventsFromUIThread());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.IsPending());
  EXPECT_EQ(context.pending_timer_count(), 0u);
}

TEST_F(SDLAppContextTest, PumpingRunsPostedWorkAndStopsAtAQuit) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  int ran = 0;
  std::thread([&] { context.CallInUIThreadDeferred([&] { ++ran; }); }).join();
  EXPECT_TRUE(context.PumpEventsFromUIThread(std::chrono::milliseconds(1000)));
  EXPECT_EQ(ran, 1);
  // The host's quit request, as a modal loop sees it.
  SDL_Event quit;
  SDL_zero(quit);
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  EXPECT_FALSE(context.PumpEventsFromUIThread());
  EXPECT_TRUE(context.IsQuitRequested());
  // The quit is permanent: the event was consumed by the first call, yet later calls go on
  // returning false, so a modal loop can rely on the result to leave.
  EXPECT_FALSE(context.PumpEventsFromUIThread());
}

TEST_F(SDLAppContextTest, PumpingWaitsForAnEventNoLongerThanAsked) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  // Initialize's own wake-up.
  EXPECT_TRUE(context.PumpEventsFromUIThread());
  int ran = 0;
  std::thread poster([&] {
    // Gives the pump time to start waiting, so that the post has to wake it. The 30 seconds are
    // only an upper limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    context.CallInUIThreadDeferred([&] { ++ran; });
  });
  // The posted work ends the wait.
  EXPECT_TRUE(context.PumpEventsFromUIThread(std::chrono::seconds(30)));
  poster.join();
  EXPECT_EQ(ran, 1);
  // Nothing arrives: the wait ends after the time given.
  auto start = std::chrono::steady_clock::now();
  // Running out of time is not a quit, so the result is still true.
  EXPECT_TRUE(context.PumpEventsFromUIThread(std::chrono::milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(SDLAppContextTest, WithoutInitializeTheLoopFailsWithExitCode1) {
  SDLWindowedAppContext context;
  // Failure shows in the exit code, 1 instead of the 0 of a normal quit, and the context counts as
  // quitting afterwards.
  EXPECT_EQ(context.RunMainMessageLoop(), 1);
  EXPECT_TRUE(context.IsQuitRequested());
}

}  // namespace
