// The keyboard-and-mouse driver on a real SDL window of a private X server,
// with keys, pointer motion and buttons from xdotool, and the host pointer:
// capture, centring and the repair of buttons the host no longer holds.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/mnk/mnk_input_driver.h"
#include "qel/input/input_records.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/window.h"
#include "qel/ui/window_listener.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/xvfb.h"
#include "ui/window_sdl.h"
#include "ui/x11_desktop.h"

namespace {

using qel::input::X_INPUT_STATE;
using qel::input::mnk::MnkInputDriver;
using qel::test::PadOf;
using qel::test::ScopedSetting;
using qel::test::XvfbDisplay;
using qel::ui::MouseEvent;
using qel::ui::SDLWindow;
using qel::ui::Window;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sees the mouse buttons the window delivers, below the driver.
class ButtonRecorder : public qel::ui::WindowInputListener {
 public:
  // Presses in order of arrival; releases are not kept. A test that waits for a second press of
  // the same button has to clear this first.
  std::vector<MouseEvent::Button> downs;
  void OnMouseDown(MouseEvent& e) override { downs.push_back(e.button()); }
};

// Runs the driver against real input. Since xdotool, the X server and SDL work at their own pace,
// the tests wait for a condition while pumping events and do not expect a result straight after a
// command.
class MnkWindowTest : public testing::Test {
 protected:
  // The order matters: the X server has to run before SDL connects to it, the window has to be
  // mapped before it can take the focus, and it needs the focus before keys reach it.
  void SetUp() override {
    xvfb_ = std::make_unique<XvfbDisplay>();
    // A machine without the server program skips the test, while a server that is present but did
    // not start fails it.
    if (xvfb_->missing()) GTEST_SKIP() << xvfb_->error();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
    if (!XvfbDisplay::HasXdotool()) GTEST_SKIP() << "xdotool is not installed";
    // SDL drops a click that comes within 10 ms of the window gaining the
    // focus; the tests click right after focusing.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    context_ = std::make_unique<qel::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
    std::unique_ptr<Window> window = Window::Create(*context_, "Sorvane", 1280, 720);
    // The tests need the SDL window handle, which the base class does not offer. If the cast gives
    // null, the assertion below ends the test.
    window_.reset(dynamic_cast<SDLWindow*>(window.release()));
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->Open());
    // X refuses to give the input focus to a window that is not viewable, so the windowfocus
    // command has to wait for this.
    ASSERT_TRUE(PumpUntil([&] {
      const auto geometry = xvfb_->QueryGeometry(XWindow());
      return geometry && geometry->mapped;
    }));
    // An ASSERT inside a helper leaves just the helper. This wrapper is what makes the caller stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(Xdotool({"windowfocus", "--sync", std::to_string(XWindow())}));
    ASSERT_TRUE(PumpUntil([&] { return window_->HasFocus(); }));
    window_->AddInputListener(&recorder_, 0);
    // No pointer object is passed, unlike in the fake-window tests, so the driver works with the
    // host's own pointer.
    driver_ = std::make_unique<MnkInputDriver>(nullptr, 1);
    ASSERT_EQ(driver_->Setup(), 0u);
    driver_->OnWindowAvailable(window_.get());
  }

  // GoogleTest also runs this after a skipped or failed SetUp, hence the null checks. The driver
  // lets go of the window first, the recorder is removed while the window exists, and the X server
  // goes last because SDL is connected to it.
  void TearDown() override {
    if (driver_ && window_) {
      qel::ui::UIEvent e(window_.get());
      driver_->OnClosing(e);
    }
    driver_.reset();
    if (window_) window_->RemoveInputListener(&recorder_);
    window_.reset();
    context_.reset();
    xvfb_.reset();
  }

  unsigned long XWindow() const {
    const auto handles = qel::ui::x11::GetWindowHandles(window_->sdl_window());
    return handles ? handles->window : 0;
  }

  // Tests the condition before the deadline, so something already true returns without pumping,
  // and the last 5 ms of events still count. The condition may run many times; one that calls Poll
  // also consumes mouse motion every time.
  template <typename Condition>
  bool PumpUntil(Condition condition, milliseconds limit = milliseconds(10000)) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      context_->PumpEventsFromUIThread(milliseconds(5));
    }
    return true;
  }

  void Xdotool(const std::vector<std::string>& args) {
    const qel::test::ProcessResult result = xvfb_->Xdotool(args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }
  // Coordinates are relative to the window's corner, not to the screen.
  void MovePointer(int x, int y) {
    ASSERT_NO_FATAL_FAILURE(Xdotool(
        {"mousemove", "--window", std::to_string(XWindow()), std::to_string(x), std::to_string(y)}));
  }

  X_INPUT_STATE Poll() {
    X_INPUT_STATE state{};
    EXPECT_EQ(driver_->GetState(0, &state), 0u);
    return state;
  }

  // Until a button of `button` reached the window.
  bool PumpUntilPressed(MouseEvent::Button button) {
    return PumpUntil([&] {
      for (MouseEvent::Button seen : recorder_.downs) {
        if (seen == button) return true;
      }
      return false;
    });
  }

  ScopedSetting mode_{"mnk_mode", "true"};
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<qel::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<SDLWindow> window_;
  ButtonRecorder recorder_;
  std::unique_ptr<MnkInputDriver> driver_;
};

TEST_F(MnkWindowTest, KeysPushTheLeftStickAndMotionTheRightOne) {
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "w"}));
  EXPECT_TRUE(PumpUntil([&] { return PadOf(Poll().gamepad).ly == 32767; }));
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keyup", "w"}));
  EXPECT_TRUE(PumpUntil([&] { return PadOf(Poll().gamepad).ly == 0; }));

  ASSERT_NO_FATAL_FAILURE(MovePointer(100, 100));
  // Uses up the jump to the starting point. Its size depends on where the pointer was before, so
  // the test waits for any deflection and not for a number.
  ASSERT_TRUE(PumpUntil([&] { return PadOf(Poll().gamepad).rx != 0; }));
  ASSERT_NO_FATAL_FAILURE(MovePointer(103, 99));
  std::int16_t rx = 0;
  std::int16_t ry = 0;
  // The poll that sees the motion also consumes it, so both axes are saved from that same poll.
  // Asking again after the wait would read 0. From 100, 100 to 103, 99 is 3 right and 1 up: 600
  // and 200.
  EXPECT_TRUE(PumpUntil([&] {
    const qel::test::Pad pad = PadOf(Poll().gamepad);
    rx = pad.rx;
    ry = pad.ry;
    return rx != 0;
  }));
  EXPECT_EQ(rx, 600);
  EXPECT_EQ(ry, 200);
}

TEST_F(MnkWindowTest, ACapturedPointerIsHiddenAndPutBackAtTheCentre) {
  Poll();
  // SDL_QUERY reads the cursor's state without changing it.
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  ScopedSetting capture("mnk_capture_mouse", "true");
  const auto geometry = xvfb_->QueryGeometry(XWindow());
  ASSERT_TRUE(geometry);
  // QueryPointer answers in screen coordinates, so the window's own position is added to half its
  // size.
  const std::pair<int, int> centre{geometry->x + 640, geometry->y + 360};
  // The second round shows that a later poll centres the pointer again while the number of capture
  // requests stays at 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(MovePointer(50, 600));
    // Waits until the move has really happened. Otherwise the check after the poll could pass on a
    // pointer that had not yet left the centre.
    ASSERT_TRUE(PumpUntil([&] { return xvfb_->QueryPointer() != centre; }));
    Poll();
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    EXPECT_EQ(window_->mouse_capture_request_count(), 1u);
    // The condition does not poll the driver, so the single Poll above has to be what moved the
    // pointer.
    EXPECT_TRUE(PumpUntil([&] { return xvfb_->QueryPointer() == centre; }));
  }
  ASSERT_TRUE(qel::cvar::SetFlagByName("mnk_capture_mouse", "false"));
  Poll();
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  EXPECT_EQ(window_->mouse_capture_request_count(), 0u);
}

TEST_F(MnkWindowTest, APressTheHostDoesNotHoldIsDroppedAtThePoll) {
  ASSERT_NO_FATAL_FAILURE(MovePointer(200, 200));
  // An event no button is behind, as when the release happened elsewhere.
  SDL_Event event{};
  event.button.type = SDL_MOUSEBUTTONDOWN;
  // Ties the event to the test's window. Pushing it into SDL's queue leaves the X server's button
  // state untouched, so the host reports the button as up.
  event.button.windowID = SDL_GetWindowID(window_->sdl_window());
  event.button.button = SDL_BUTTON_LEFT;
  event.button.state = SDL_PRESSED;
  event.button.x = 200;
  event.button.y = 200;
  ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError();
  // Proves that the press reached the window, so that the trigger's 0 below means it was dropped
  // and not that it was late.
  ASSERT_TRUE(PumpUntilPressed(MouseEvent::Button::kLeft));
  EXPECT_EQ(PadOf(Poll().gamepad).right_trigger, 0);

  // The pushed press is still recorded and would end the next wait at once.
  recorder_.downs.clear();
  ASSERT_NO_FATAL_FAILURE(Xdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntilPressed(MouseEvent::Button::kLeft));
  EXPECT_EQ(PadOf(Poll().gamepad).right_trigger, 255);
  // Asked twice because the host is checked at every poll, and a button that is really down must
  // survive each check.
  EXPECT_EQ(PadOf(Poll().gamepad).right_trigger, 255);
  ASSERT_NO_FATAL_FAILURE(Xdotool({"mouseup", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return PadOf(Poll().gamepad).right_trigger == 0; }));
}

TEST_F(MnkWindowTest, UnderSwappedButtonsThePhysicalRightButtonHoldsTheLeftClick) {
  ASSERT_NO_FATAL_FAILURE(MovePointer(200, 200));
  // The list gives the logical button for physical buttons 1, 2 and 3 in turn, so physical 3 now
  // acts as logical 1. xdotool presses the physical one, the window sees a left click, and the
  // driver has to look at the right button to find it held.
  ASSERT_TRUE(xvfb_->SetPointerMapping({3, 2, 1}));
  recorder_.downs.clear();
  ASSERT_NO_FATAL_FAILURE(Xdotool({"mousedown", "3"}));
  ASSERT_TRUE(PumpUntilPressed(MouseEvent::Button::kLeft));
  EXPECT_EQ(PadOf(Poll().gamepad).right_trigger, 255);
  EXPECT_EQ(PadOf(Poll().gamepad).right_trigger, 255);
  ASSERT_NO_FATAL_FAILURE(Xdotool({"mouseup", "3"}));
  EXPECT_TRUE(PumpUntil([&] { return PadOf(Poll().gamepad).right_trigger == 0; }));
  EXPECT_TRUE(xvfb_->SetPointerMapping({1, 2, 3}));
}

}  // namespace
