#include <gtest/gtest.h>

#include <SDL2/SDL.h>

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
  qel::test::ScopedEnv video_driver_{"SDL_VIDEODRIVER", "dummy"};
};

int CountQueuedUserEvents() {
  SDL_PumpEvents();
  return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT);
}

TEST_F(SDLAppContextTest, PostedWorkRunsInOrderOnTheLoopUntilQuit) {
  SDLWindowedAppContext context;
  ASSERT_TRUE(context.Initialize());
  std::vector<int> ran;
  std::vector<std::uint32_t> threads;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_TRUE(context.CallInUIThread([&, i] {
        ran.push_back(i);
        threads.push_back(qel::thread::current_thread_system_id());
      }));
    }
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
  poster.join();
  EXPECT_EQ(CountQueuedUserEvents(), 1);

  context.CallInUIThreadDeferred([&] { context.QuitFromUIThread(); });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_EQ(ran, 1000);
}

TEST_F(SDLAppContextTest, WorkQueuedBeforeInitializeRunsAtTheFirstPass) {
  SDLWindowedAppContext context;
  bool ran = false;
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
  context.QuitFromUIThread();
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
}

TEST_F(SDLAppContextTest, WithoutInitializeTheLoopFailsWithExitCode1) {
  SDLWindowedAppContext context;
  EXPECT_EQ(context.RunMainMessageLoop(), 1);
  EXPECT_TRUE(context.IsQuitRequested());
}

}  // namespace
