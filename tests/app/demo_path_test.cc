// The demo path's overrides in the function table over the game's code
// range, in front of stand-ins of the guest functions they replace: the
// boot automation, the probe's log, the intro-movie skip, the F10 marker
// from the program's own window, and the gameplay input worker's thread.

#include "app/demo_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/hooks/demo_path_hooks.h"
#include "capture/hooks/hook_sites.h"
#include "demo_path_fixture.h"
#include "qel/core/cvar.h"
#include "qel/kernel/xam_input.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/ppc_context.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel/ui/x11_window_id.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/xvfb.h"

namespace sorvane::demo_path {
namespace {

using qel::test::LogCapture;
using qel::test::Pad;
using qel::test::ScopedSetting;
using std::chrono::milliseconds;

// The game's code range and image, as the program registers them.
constexpr std::uint32_t kCodeBase = 0x82380000;
// The code range lies inside the image: it ends at 0x82F9E16C, the image at 0x831B0000.
constexpr std::uint32_t kCodeSize = 0xC1E16C;
constexpr std::uint32_t kImageBase = 0x82000000;
constexpr std::uint32_t kImageSize = 0x11B0000;

constexpr std::uint32_t kAddresses[] = {kFrontEndSetStateAddress, kLanguageSelectStateAddress,
                                        kShowPressStartModeAddress, kLanguageSelectUpdateAddress};

struct GuestCall {
  std::uint32_t address;
  std::uint64_t r3, r4, r5, lr;
  bool operator==(const GuestCall&) const = default;
};
std::vector<GuestCall> guest_calls;

// A stand-in of the translated function at `Address`.
template <std::uint32_t Address>
void StandIn(PPCContext& ctx, std::uint8_t*) {
  guest_calls.push_back({Address, ctx.r3, ctx.r4, ctx.r5, ctx.lr});
}

class DemoPathHooksTest : public test::DemoPathTestBase {
 protected:
  void SetUp() override {
    DemoPathTestBase::SetUp();
    // A failed assertion in the base's SetUp only returns from that function, so it has to be
    // asked for here.
    if (HasFatalFailure()) return;
    dispatcher_ = guest_.runtime().function_dispatcher();
    ASSERT_NE(dispatcher_, nullptr);
    ASSERT_TRUE(
        dispatcher_->InitializeFunctionTable(kCodeBase, kCodeSize, kImageBase, kImageSize, false));
    ASSERT_TRUE(dispatcher_->SetFunction(kFrontEndSetStateAddress, &StandIn<kFrontEndSetStateAddress>));
    ASSERT_TRUE(
        dispatcher_->SetFunction(kLanguageSelectStateAddress, &StandIn<kLanguageSelectStateAddress>));
    ASSERT_TRUE(
        dispatcher_->SetFunction(kShowPressStartModeAddress, &StandIn<kShowPressStartModeAddress>));
    ASSERT_TRUE(dispatcher_->SetFunction(kLanguageSelectUpdateAddress,
                                         &StandIn<kLanguageSelectUpdateAddress>));
    guest_calls.clear();
  }

  // A guest call through the function table, as the game's indirect calls
  // reach the functions.
  void Call(std::uint32_t address, std::uint32_t r3, std::uint32_t r4, std::uint32_t r5 = 0,
            std::uint32_t lr = 0x82400010) {
    PPCFunc* function = dispatcher_->GetFunction(address);
    ASSERT_NE(function, nullptr);
    PPCContext ctx{};
    ctx.r3 = r3;
    ctx.r4 = r4;
    ctx.r5 = r5;
    ctx.lr = lr;
    function(ctx, guest_.memory().virtual_membase());
  }
  // r3 is the object and r4 the event. Each helper passes an object address of its own, by which
  // the log lines can be told apart.
  void LanguageSelectEvent(std::int32_t event) {
    Call(kLanguageSelectStateAddress, 0x40001000, static_cast<std::uint32_t>(event));
  }
  void PressStartEvent(std::int32_t event) {
    Call(kShowPressStartModeAddress, 0x40002000, static_cast<std::uint32_t>(event));
  }
  // The 16 in r4 is the frame time that the log shows as dt=16.
  void LanguageSelectUpdate() { Call(kLanguageSelectUpdateAddress, 0x40003000, 16); }

  // Whether the intro movie would report itself over, asked twice as the
  // movie's update asks every frame.
  static bool MovieForced() {
    // An armed override must answer the same both times. A press by the user counts only once, so
    // tests that expect one call ShouldForceIntroMovieComplete themselves.
    const bool first = ShouldForceIntroMovieComplete();
    EXPECT_EQ(ShouldForceIntroMovieComplete(), first);
    return first;
  }

  // Stops the worker (if any) and says whether one ever reached gameplay.
  bool WorkerRan() {
    // Stopped before the log is read, so that the worker cannot add a line after the answer.
    StopGameplayInputWorker();
    return log_.Contains("gameplay reached");
  }

  qel::runtime::FunctionDispatcher* dispatcher_ = nullptr;
  LogCapture log_;
};

TEST_F(DemoPathHooksTest, EachOverrideTakesItsFunctionsPlaceAndCallsItUnchanged) {
  // Must be on before InstallHooks, which installs nothing when both demo path settings are off.
  ScopedSetting demo_path("sorvane_demo_path", "true");
  InstallHooks(dispatcher_);
  EXPECT_EQ(log_.Count("Sorvane demo path: frontend probe hooks installed"), 1);
  // Installed again, the overrides do not replace themselves.
  InstallHooks(dispatcher_);
  std::vector<GuestCall> expected;
  for (std::uint32_t address : kAddresses) {
    SCOPED_TRACE(testing::Message() << std::hex << address);
    guest_calls.clear();
    Call(address, 0x40000100, 9, 0x77, 0x82500000);
    // Exactly one call, with the registers as they were passed: the override hands them on
    // untouched, and the second installation did not make it call itself.
    EXPECT_EQ(guest_calls, (std::vector<GuestCall>{{address, 0x40000100, 9, 0x77, 0x82500000}}));
  }
}

TEST_F(DemoPathHooksTest, NothingIsInstalledWithoutTheSettingsOrADispatcher) {
  // Neither setting is on yet, so having a dispatcher makes no difference. Further down the probe
  // is on but there is no dispatcher.
  InstallHooks(dispatcher_);
  InstallHooks(nullptr);
  {
    ScopedSetting probe("sorvane_demo_path_probe", "true");
    InstallHooks(nullptr);
  }
  EXPECT_EQ(dispatcher_->GetFunction(kFrontEndSetStateAddress), &StandIn<kFrontEndSetStateAddress>);
  EXPECT_EQ(dispatcher_->GetFunction(kLanguageSelectUpdateAddress),
            &StandIn<kLanguageSelectUpdateAddress>);
  EXPECT_FALSE(log_.Contains("hooks installed"));

  // An address with no function keeps none; the others are installed.
  ASSERT_TRUE(dispatcher_->SetFunction(kShowPressStartModeAddress, nullptr));
  ScopedSetting probe("sorvane_demo_path_probe", "true");
  InstallHooks(dispatcher_);
  EXPECT_EQ(dispatcher_->GetFunction(kShowPressStartModeAddress), nullptr);
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "Sorvane demo path: no guest function at 0x826FE1D8; its hook is left out"),
            1);
  Call(kLanguageSelectStateAddress, 1, 2);
  EXPECT_EQ(guest_calls.size(), 1u);
  EXPECT_TRUE(log_.Contains("BootFlow LanguageSelectState event=2"));
}

TEST_F(DemoPathHooksTest, TheBootAutomationRunsEachStepOnce) {
  ScopedSetting demo_path("sorvane_demo_path", "true");
  InstallHooks(dispatcher_);
  EXPECT_FALSE(MovieForced());

  // LanguageSelectState event 4 arms the movie override.
  LanguageSelectEvent(3);
  EXPECT_FALSE(MovieForced());
  LanguageSelectEvent(4);
  EXPECT_TRUE(MovieForced());
  EXPECT_EQ(log_.Count("Sorvane demo path: enabled intro movie completion override"), 1);
  // MovieForced has asked twice by now, but the line is written only the first time.
  EXPECT_EQ(log_.Count("Sorvane demo path: forcing frontend intro movie complete"), 1);

  // The first language-select update accepts the language: A for 8 polls.
  LanguageSelectUpdate();
  EXPECT_EQ(PollsOf({.buttons = 0x1000}), 8);
  // The accept is queued once, so a second update leaves the pad at rest.
  LanguageSelectUpdate();
  EXPECT_EQ(Poll(), Pad{});
  EXPECT_EQ(log_.Count("Sorvane demo path: queued language-select A pulse"), 1);
  EXPECT_EQ(log_.Count("Sorvane demo path: FrontEndState_LanguageSelect::OnUpdate first seen "
                       "dt=16 this=0x40003000"),
            1);

  // ShowPressStartMode event 1 disarms the override and taps Start.
  PressStartEvent(0);
  // Event 0 changes nothing; only event 1 ends the override.
  EXPECT_TRUE(MovieForced());
  PressStartEvent(1);
  EXPECT_FALSE(MovieForced());
  // Held for 5 of every 20 polls.
  std::vector<std::uint16_t> tap;
  // Each poll moves the tap's cycle on, so the readings are gathered first and compared
  // afterwards. Start is down in polls 0 to 4 and 20 to 24.
  for (int i = 0; i < 40; ++i) tap.push_back(Poll().buttons);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(tap[i], i % 20 < 5 ? 0x0010 : 0) << "poll " << i;
  PressStartEvent(2);
  // A second event 1 does not start the tap again, as the count of its log line shows.
  PressStartEvent(1);
  EXPECT_EQ(log_.Count("Sorvane demo path: enabled press-start auto-tap (press-start state)"), 1);

  // The next event 4 arms it again.
  LanguageSelectEvent(4);
  EXPECT_TRUE(MovieForced());
  EXPECT_EQ(log_.Count("Sorvane demo path: enabled intro movie completion override"), 2);
  // The stand-ins saw every call.
  EXPECT_EQ(guest_calls.size(), 9u);
}

TEST_F(DemoPathHooksTest, ThePressStartTapEndsTheChanceOfTheLanguageAccept) {
  ScopedSetting demo_path("sorvane_demo_path", "true");
  InstallHooks(dispatcher_);
  PressStartEvent(1);
  // Removes the tap that event 1 queued, so whatever the next poll reads could only come from the
  // update.
  qel::kernel::xam::ClearSyntheticInput();
  LanguageSelectUpdate();
  EXPECT_EQ(Poll(), Pad{});
  EXPECT_FALSE(log_.Contains("queued language-select A pulse"));
}

TEST_F(DemoPathHooksTest, TheProbeAloneLogsButNeverDrivesTheGame) {
  ScopedSetting probe("sorvane_demo_path_probe", "true");
  // A script, no settle time and gameplay presence: with these a worker would start at once if the
  // probe setting were enough for it.
  ScopedSetting script("sorvane_demo_path_gameplay_inputs", "a");
  ScopedSetting settle("sorvane_demo_path_input_settle_ms", "0");
  SetPresence(1);
  InstallHooks(dispatcher_);

  // r3 is the manager, r4 the state and r5 the mode; lr is logged to show the caller.
  Call(kFrontEndSetStateAddress, 0x40004000, 47, 3, 0x8263AB10);
  Call(kFrontEndSetStateAddress, 0x40004000, 24, 0, 0x8263AB10);
  Call(kFrontEndSetStateAddress, 0x40004000, 5, 0, 0x8263AB10);
  EXPECT_TRUE(log_.Contains("Sorvane demo path: FE SetState state=47 (language-select) mode=3 "
                            "manager=0x40004000 lr=0x8263AB10"));
  EXPECT_TRUE(log_.Contains("FE SetState state=24 (press-start) mode=0"));
  EXPECT_TRUE(log_.Contains("FE SetState state=5 (unknown) mode=0"));

  // Each kind's first event logs, a repeat does not, a change does.
  for (std::int32_t event : {4, 4, 4, 1, 1}) LanguageSelectEvent(event);
  // Event 1 is logged here although it was also the last language-select event: each kind
  // remembers its own last event.
  for (std::int32_t event : {1, 1}) PressStartEvent(event);
  LanguageSelectUpdate();
  EXPECT_EQ(log_.Count("Sorvane demo path: BootFlow LanguageSelectState event=4 this=0x40001000"),
            1);
  EXPECT_EQ(log_.Count("BootFlow LanguageSelectState event=1"), 1);
  EXPECT_EQ(log_.Count("Sorvane demo path: BootFlow ShowPressStartMode event=1 this=0x40002000"),
            1);
  EXPECT_TRUE(log_.Contains("OnUpdate first seen"));

  // No input, no forced movie, no worker.
  LanguageSelectEvent(4);
  EXPECT_FALSE(MovieForced());
  EXPECT_EQ(Poll(), Pad{});
  EXPECT_FALSE(log_.Contains("enabled intro movie"));
  EXPECT_FALSE(log_.Contains("enabled press-start"));
  EXPECT_FALSE(log_.Contains("queued"));
  EXPECT_FALSE(WorkerRan());
  // Three SetState calls, six language-select events, two press-start events and one update.
  EXPECT_EQ(guest_calls.size(), 12u);
}

// No hooks are installed and the demo path is off: the user's skip works without them. It reacts
// to the moment a button goes down and answers true once for each press.
TEST_F(DemoPathHooksTest, OnlyAFreshPressOfAOrStartSkipsTheMovie) {
  // Without an input system nothing skips.
  driver_->Connect(0, 0, {.buttons = 0x1000});
  EXPECT_FALSE(MovieForced());
  SetInputSystemProvider([] { return qel::kernel::xam::input_system(); });
  ASSERT_NE(CurrentInputSystem(), nullptr);

  // A held from before the movie started must come up first.
  EXPECT_FALSE(MovieForced());
  driver_->Connect(0, 1, {});
  EXPECT_FALSE(ShouldForceIntroMovieComplete());
  driver_->Connect(0, 2, {.buttons = 0x1000});
  EXPECT_TRUE(ShouldForceIntroMovieComplete());
  EXPECT_FALSE(ShouldForceIntroMovieComplete());  // still held
  driver_->Connect(0, 3, {.buttons = 0x0020});     // Back does not count
  EXPECT_FALSE(ShouldForceIntroMovieComplete());
  driver_->Connect(0, 4, {.buttons = 0x0010});
  EXPECT_TRUE(ShouldForceIntroMovieComplete());
  // One line for A and one for Start.
  EXPECT_EQ(log_.Count("Sorvane: frontend movie skipped by user input"), 2);

  // A pad that stops answering lets a held button count as fresh again.
  driver_->user(0).ui_result = qel::X_ERROR_DEVICE_NOT_CONNECTED;
  EXPECT_FALSE(ShouldForceIntroMovieComplete());
  // The same Start that was held at the last good reading. The failed read in between cleared what
  // was remembered, so it counts as a new press.
  driver_->Connect(0, 5, {.buttons = 0x0010});
  EXPECT_TRUE(ShouldForceIntroMovieComplete());

  // With the skip off, nothing skips.
  ScopedSetting off("sorvane_intro_movie_skip", "false");
  driver_->Connect(0, 6, {});
  EXPECT_FALSE(ShouldForceIntroMovieComplete());
  // A press that would have counted with the setting on.
  driver_->Connect(0, 7, {.buttons = 0x1000});
  EXPECT_FALSE(ShouldForceIntroMovieComplete());
}

TEST_F(DemoPathHooksTest, TheWorkerThreadPlaysTheScriptOnceGameplayIsReached) {
  ScopedSetting demo_path("sorvane_demo_path", "true");
  // The blank items drop out, which leaves the single step x.
  ScopedSetting script("sorvane_demo_path_gameplay_inputs", " , x ,");
  ScopedSetting settle("sorvane_demo_path_input_settle_ms", "0");
  ScopedSetting delay("sorvane_demo_path_input_delay_ms", "50");
  SetPresence(1);
  InstallHooks(dispatcher_);
  // The worker runs on a real thread here, so the test has to wait for it. A pulse lasts a number
  // of polls and not a time, so a slow test cannot miss it.
  ASSERT_TRUE(qel::test::PollUntil([&] { return Poll() == Pad{.buttons = 0x4000}; }));
  ASSERT_TRUE(qel::test::PollUntil([&] { return log_.Contains("sequence complete"); }));
  EXPECT_TRUE(log_.Contains("Sorvane demo path: injected gameplay input 1/1 'x' (delay 50 ms)"));
  // Once a run.
  InstallHooks(dispatcher_);
  // A second worker would have found gameplay reached as well, so the count below would be 2.
  StopGameplayInputWorker();
  EXPECT_EQ(log_.Count("gameplay reached"), 1);
}

TEST_F(DemoPathHooksTest, ScriptsWithoutStepsStartNoWorker) {
  // Everything else a worker needs is in place, so only the script can keep it from starting.
  ScopedSetting demo_path("sorvane_demo_path", "true");
  ScopedSetting settle("sorvane_demo_path_input_settle_ms", "0");
  SetPresence(1);
  struct Row {
    const char* script;
    const char* warning;  // null: none
  } rows[] = {
      {"", nullptr},
      {" ,\t, ", nullptr},
      {"a,b:0", "Sorvane demo path: bad delay in gameplay input token 'b:0' - sequence disabled"},
      {"a,B", "Sorvane demo path: unknown gameplay input token 'B' - sequence disabled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    log_.Clear();
    ScopedSetting script("sorvane_demo_path_gameplay_inputs", row.script);
    InstallHooks(dispatcher_);
    EXPECT_FALSE(WorkerRan());
    EXPECT_EQ(log_.Count(spdlog::level::warn, "sequence disabled"), row.warning ? 1 : 0);
    if (row.warning) {
      EXPECT_TRUE(log_.Contains(row.warning));
    }
  }
}

// F10 as the program's window sees it: pressed with the window focused,
// held until released or the window loses focus.
class DemoPathF10Test : public DemoPathHooksTest {
 protected:
  void SetUp() override {
    // A missing tool skips the test, while a display that is there but does not run fails it. Both
    // are settled before the runtime is set up.
    if (!qel::test::XvfbDisplay::HasXdotool()) {
      GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
    }
    xvfb_ = std::make_unique<qel::test::XvfbDisplay>();
    if (xvfb_->missing()) GTEST_SKIP() << xvfb_->error();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
    // One press however long F10 is held.
    ASSERT_TRUE(xvfb_->SetKeyRepeat(false));
    DemoPathHooksTest::SetUp();
    if (HasFatalFailure()) return;
    context_ = std::make_unique<qel::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
    // The second window is there only to take the focus away. The focus is then put on the first,
    // so a test starts with F10 going to window_.
    ASSERT_NO_FATAL_FAILURE(Open(window_, x_window_));
    ASSERT_NO_FATAL_FAILURE(Open(other_, other_x_window_));
    ASSERT_NO_FATAL_FAILURE(Focus(window_, x_window_));
  }
  // The windows go before the context they were made from, and the display last, after its
  // clients. This also runs after a skip, when the pointers are still null.
  void TearDown() override {
    other_.reset();
    window_.reset();
    context_.reset();
    DemoPathHooksTest::TearDown();
    xvfb_.reset();
  }

  template <typename Condition>
  bool PumpUntil(Condition condition) {
    // Focus and key changes arrive as events on this thread, so they must be pumped between two
    // looks at the condition.
    return qel::test::PollUntilWith(
        condition, [this] { context_->PumpEventsFromUIThread(milliseconds(5)); });
  }
  void Open(std::unique_ptr<qel::ui::Window>& window, unsigned long& x_window) {
    window = qel::ui::Window::Create(*context_, "Sorvane", 320, 200);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->Open());
    x_window = qel::ui::GetX11WindowId(window->GetNativeWindowHandle());
    ASSERT_NE(x_window, 0u);
    // X refuses to give the focus to a window that is not mapped, so Open waits until the server
    // reports it as mapped.
    ASSERT_TRUE(PumpUntil([&] {
      std::optional<qel::test::XvfbDisplay::Geometry> geometry = xvfb_->QueryGeometry(x_window);
      return geometry && geometry->mapped;
    }));
  }
  void Focus(std::unique_ptr<qel::ui::Window>& window, unsigned long x_window) {
    ASSERT_NO_FATAL_FAILURE(Xdotool({"windowfocus", "--sync", std::to_string(x_window)}));
    // xdotool waits for the server only; the window learns of the focus when its event is pumped.
    ASSERT_TRUE(PumpUntil([&] { return window->HasFocus(); }));
  }
  void Xdotool(const std::vector<std::string>& args) {
    qel::test::ProcessResult result = xvfb_->Xdotool(args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }
  void Press(bool down) {
    ASSERT_NO_FATAL_FAILURE(Xdotool({down ? "keydown" : "keyup", "F10"}));
    // 0x79 is the virtual-key code of F10. Without this wait the next poll could still see the old
    // state of the key.
    ASSERT_TRUE(PumpUntil([&] { return qel::ui::IsHostKeyDown(0x79) == down; }));
  }
  // The three overrides that poll the marker, each once.
  void PollMarker() {
    // Event 0 neither arms the movie override nor starts the tap, so these calls do no more than
    // poll and log.
    LanguageSelectEvent(0);
    PressStartEvent(0);
    LanguageSelectUpdate();
  }
  int Markers() const { return log_.Count(spdlog::level::warn, "polled F10 milestone marker"); }

  std::unique_ptr<qel::test::XvfbDisplay> xvfb_;
  std::unique_ptr<qel::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<qel::ui::Window> window_;
  std::unique_ptr<qel::ui::Window> other_;
  unsigned long x_window_ = 0;
  unsigned long other_x_window_ = 0;
};

TEST_F(DemoPathF10Test, AMarkerIsLoggedOncePerPressOnTheWindow) {
  ScopedSetting probe("sorvane_demo_path_probe", "true");
  InstallHooks(dispatcher_);
  PollMarker();
  EXPECT_EQ(Markers(), 0);

  ASSERT_NO_FATAL_FAILURE(Press(true));
  PollMarker();
  PollMarker();
  // Six polls by three overrides gave one marker, so the overrides share what they know of the
  // press.
  EXPECT_EQ(Markers(), 1);
  ASSERT_NO_FATAL_FAILURE(Press(false));
  PollMarker();
  ASSERT_NO_FATAL_FAILURE(Press(true));
  PollMarker();
  EXPECT_EQ(Markers(), 2);

  // Focus moves away while F10 is held: no longer down, and coming back
  // does not make it a new press.
  ASSERT_NO_FATAL_FAILURE(Focus(other_, other_x_window_));
  ASSERT_TRUE(PumpUntil([&] { return !window_->HasFocus(); }));
  // Polled while the key counts as up, so that coming back is put to the test as a possible new
  // press.
  PollMarker();
  ASSERT_NO_FATAL_FAILURE(Focus(window_, x_window_));
  PollMarker();
  EXPECT_EQ(Markers(), 2);
  // The display still holds F10 down from before the change of focus. It has to come up there
  // first, or the next keydown would be no new press.
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keyup", "F10"}));
  ASSERT_NO_FATAL_FAILURE(Press(true));
  PollMarker();
  EXPECT_EQ(Markers(), 3);
  ASSERT_NO_FATAL_FAILURE(Press(false));

  // With neither setting on, nothing is polled.
  qel::cvar::ResetToDefault("sorvane_demo_path_probe");
  ASSERT_NO_FATAL_FAILURE(Press(true));
  PollMarker();
  EXPECT_EQ(Markers(), 3);
  ASSERT_NO_FATAL_FAILURE(Press(false));
}

}  // namespace
}  // namespace sorvane::demo_path
