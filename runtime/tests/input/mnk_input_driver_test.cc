// The keyboard-and-mouse driver over a fake window (its events sent as the
// UI thread would) and a fake host pointer.

#include "input/mnk/mnk_input_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/status.h"
#include "qel/input/input_records.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/window.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::X_ERROR_DEVICE_NOT_CONNECTED;
using qel::X_ERROR_EMPTY;
using qel::input::X_INPUT_CAPABILITIES;
using qel::input::X_INPUT_KEYSTROKE;
using qel::input::X_INPUT_STATE;
using qel::input::X_INPUT_VIBRATION;
using qel::input::mnk::MnkInputDriver;
using qel::input::mnk::PointerControl;
using qel::test::Pad;
using qel::test::PadOf;
using qel::test::ScopedSetting;
using qel::ui::KeyEvent;
using qel::ui::MouseEvent;
using qel::ui::Window;

// Plays the host's side of the pointer. The three flags answer the driver's question whether a
// physical button is down, and all start false, so a press sent through the window counts as
// released at the next poll unless the test has raised the matching flag.
class FakePointer : public PointerControl {
 public:
  bool swapped = false;
  bool left = false;
  bool right = false;
  bool middle = false;
  // One entry for each MoveTo, in order, so the size counts the centrings and the last entry is
  // the newest.
  std::vector<std::pair<int, int>> moves;

  bool AreButtonsSwapped() override { return swapped; }
  bool IsButtonDown(Button button) override {
    return button == Button::kLeft ? left : button == Button::kRight ? right : middle;
  }
  void MoveTo(Window& /*window*/, std::int32_t x, std::int32_t y) override {
    moves.emplace_back(x, y);
  }
};

// A fake window whose DPI a test can change. Writing the field tells nobody by itself; the test
// has to follow it with ReportDpiChange.
class DpiWindow : public qel::test::FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  std::uint32_t dpi = 96;

 protected:
  std::uint32_t GetLatestDpiImpl() const override { return dpi; }
};

class MnkDriverTest : public testing::Test {
 protected:
  // The window is open before the driver hears of it. Every later event goes through window_, as
  // the driver listens there from OnWindowAvailable on.
  void SetUp() override {
    ASSERT_TRUE(window_.Open());
    auto pointer = std::make_unique<FakePointer>();
    // Taken before the move below hands the fake to the driver. The driver owns it from then on,
    // so pointer_ is good for as long as driver_ lives.
    pointer_ = pointer.get();
    driver_ = std::make_unique<MnkInputDriver>(nullptr, 0, std::move(pointer));
    ASSERT_EQ(driver_->Setup(), 0u);
    driver_->OnWindowAvailable(&window_);
  }

  void Key(std::uint16_t key, bool down) {
    KeyEvent e(&window_, key, 1, false, false, false, false, false);
    down ? window_.SendKeyDown(e) : window_.SendKeyUp(e);
  }
  void Mouse(MouseEvent::Button button, bool down) {
    MouseEvent e(&window_, button, 10, 10);
    down ? window_.SendMouseDown(e) : window_.SendMouseUp(e);
  }
  void MoveMouse(int x, int y) {
    MouseEvent e(&window_, MouseEvent::Button::kNone, x, y);
    window_.SendMouseMove(e);
  }
  // Asks for user 0, which is the driver's user when a test leaves mnk_user_index alone. A failed
  // call is recorded but does not stop the test, and the caller then gets whatever is in the
  // zeroed record.
  X_INPUT_STATE Poll() {
    X_INPUT_STATE state{};
    EXPECT_EQ(driver_->GetState(0, &state), 0u);
    return state;
  }

  // Declared first so that the mode is on before the driver exists and is restored after it is
  // gone. For the same reason driver_ comes last: it is destroyed while window_ and context_ are
  // still there.
  ScopedSetting mode_{"mnk_mode", "true"};
  qel::test::HeadlessAppContext context_;
  DpiWindow window_{context_, "game", 1280, 720};
  FakePointer* pointer_ = nullptr;
  std::unique_ptr<MnkInputDriver> driver_;
};

// One driver serves all the cases while the two settings change around it, so it has to follow
// them call by call and not keep what it found at Setup.
TEST_F(MnkDriverTest, AnswersOnlyItsUserAndOnlyWhileEnabled) {
  struct Case {
    const char* mode;
    // The value for mnk_user_index; `asked` is the index passed to the calls. The driver answers
    // when the mode is on and the two agree.
    const char* user;
    std::uint32_t asked;
    bool answers;
  } cases[] = {
      {"false", "0", 0, false}, {"true", "2", 0, false}, {"true", "2", 1, false},
      {"true", "2", 3, false},  {"true", "2", 2, true},  {"true", "0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " user " << c.user << " asked " << c.asked);
    ScopedSetting mode("mnk_mode", c.mode);
    ScopedSetting user("mnk_user_index", c.user);
    // Filled with a pattern so that a refused GetState that wrote to the record would show: the
    // packet number must still be 0xAAAA5555 afterwards.
    X_INPUT_STATE state = qel::test::MakeState(0xAAAA5555, {.buttons = 0x5A5A});
    X_INPUT_CAPABILITIES caps{};
    X_INPUT_VIBRATION vibration{};
    X_INPUT_KEYSTROKE key{};
    const std::uint32_t none = X_ERROR_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(driver_->GetState(c.asked, &state), c.answers ? 0u : none);
    EXPECT_EQ(driver_->GetCapabilities(c.asked, 0, &caps), c.answers ? 0u : none);
    EXPECT_EQ(driver_->SetState(c.asked, &vibration), c.answers ? 0u : none);
    // An answering driver has no keystroke to give and says so with X_ERROR_EMPTY, which differs
    // from the result for a user it does not serve.
    EXPECT_EQ(driver_->GetKeystroke(c.asked, 0, &key), c.answers ? X_ERROR_EMPTY : none);
    if (!c.answers) {
      EXPECT_EQ(state.packet_number, 0xAAAA5555u);
      EXPECT_EQ(caps.type, 0);
    } else {
      EXPECT_EQ(caps.type, 1);
      EXPECT_EQ(caps.gamepad.buttons, 0xFFFF);
      EXPECT_EQ(caps.gamepad.thumb_rx, 32767);
      EXPECT_EQ(caps.vibration.left_motor_speed, 0xFFFF);
      // A null record is accepted here and still reports success, unlike in the SDL driver, which
      // returns X_ERROR_BAD_ARGUMENTS for it.
      EXPECT_EQ(driver_->GetCapabilities(c.asked, 0, nullptr), 0u);
    }
    // Never the program's UI pad.
    EXPECT_EQ(driver_->GetStateUi(c.asked, &state), none);
  }
}

// Each case presses its whole set, polls, releases the set and polls again. Opposite keys cancel:
// A gives -32767 and D gives 32767, so both together leave the stick at 0. Using -32767 and not
// -32768 is what makes that sum come out even.
TEST_F(MnkDriverTest, HeldKeysAndButtonsDriveTheirControls) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> keys;             // virtual keys held
    std::vector<MouseEvent::Button> buttons;     // mouse buttons held
    Pad pad;
  } cases[] = {
      {"A and D", {'A', 'D'}, {}, {}},
      {"A", {'A'}, {}, {.lx = -32767}},
      {"D", {'D'}, {}, {.lx = 32767}},
      {"W", {'W'}, {}, {.ly = 32767}},
      {"S", {'S'}, {}, {.ly = -32767}},
      {"W and S", {'W', 'S'}, {}, {}},
      {"Space, Return and Tab", {0x20, 0x0D, 0x09}, {}, {.buttons = 0x1000 | 0x0010 | 0x0020}},
      {"Shift and the arrows", {0x10, 0x26, 0x28, 0x25, 0x27}, {}, {.buttons = 0x0040 | 0x000F}},
      {"C E F Q R", {'C', 'E', 'F', 'Q', 'R'}, {}, {.buttons = 0x2000 | 0x4000 | 0x8000 | 0x0300}},
      {"right button", {}, {MouseEvent::Button::kRight}, {.left_trigger = 255}},
      {"left button", {}, {MouseEvent::Button::kLeft}, {.right_trigger = 255}},
      {"middle button", {}, {MouseEvent::Button::kMiddle}, {.buttons = 0x0080}},
      {"extra buttons", {}, {MouseEvent::Button::kX1, MouseEvent::Button::kX2}, {}},
  };
  // The host must seem to hold the buttons too, or the poll would release them and the three
  // button cases would find an empty pad.
  pointer_->left = pointer_->right = pointer_->middle = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint16_t key : c.keys) Key(key, true);
    for (MouseEvent::Button button : c.buttons) Mouse(button, true);
    EXPECT_EQ(PadOf(Poll().gamepad), c.pad);
    for (std::uint16_t key : c.keys) Key(key, false);
    for (MouseEvent::Button button : c.buttons) Mouse(button, false);
    // Also guards the next case, which shares the driver and would inherit a key that stayed held.
    EXPECT_EQ(PadOf(Poll().gamepad), Pad{});
  }
  // The wheel changes nothing.
  MouseEvent wheel(&window_, MouseEvent::Button::kNone, 0, 0, 0, 120);
  window_.SendMouseWheel(wheel);
  EXPECT_EQ(PadOf(Poll().gamepad), Pad{});
}

// Rebinds one control at a time and presses one key. Names are matched by exact case, and a
// binding with a modifier, a gamepad name or no text at all leaves the control without a key.
TEST_F(MnkDriverTest, BindingsNameOneKeyExactlyAsTheKeyTableDoes) {
  struct Case {
    const char* binding;
    std::uint16_t key;
    bool held;
  } cases[] = {
      {"Space", 0x20, true}, {"space", 0x20, false}, {"Ctrl+A", 'A', false},
      {"GamepadA", 'A', false}, {"", 0x20, false},  {"Numpad5", 0x65, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    // Lives for one round, so keybind_a is back at its default after the loop. The step after the
    // loop needs that: Space must still drive 0x1000 when it is also bound to 0x2000.
    ScopedSetting binding("keybind_a", c.binding);
    Key(c.key, true);
    // Masked to the one bit because the pressed key may have a binding of its own; 'A', for one,
    // still pushes the left stick.
    EXPECT_EQ(PadOf(Poll().gamepad).buttons & 0x1000, c.held ? 0x1000 : 0);
    Key(c.key, false);
  }
  // One key may drive several controls; guide is bound to nothing.
  ScopedSetting b("keybind_b", "Space");
  Key(0x20, true);
  EXPECT_EQ(PadOf(Poll().gamepad).buttons, 0x3000);
  ScopedSetting guide("keybind_guide", "G");
  Key('G', true);
  // Space is still down from the step before, so G adds its 0x0400 to 0x3000.
  EXPECT_EQ(PadOf(Poll().gamepad).buttons, 0x3400);
}

// One unit of motion is worth 200 at sensitivity 1.0, so 3 units at 0.5 give 3 * 0.5 * 200 = 300.
// Y is turned round, as the window counts downward and the stick upward. 500 units would be 100000
// and are clamped to 32767, or to -32768 the other way.
TEST_F(MnkDriverTest, MouseMotionSinceThePreviousPollDeflectsTheRightStickOnce) {
  struct Case {
    int dx;
    int dy;
    const char* sensitivity;
    std::int16_t rx;
    std::int16_t ry;
  } cases[] = {
      {1, 0, "1.0", 200, 0},     {0, -1, "1.0", 0, 200},     {0, 1, "1.0", 0, -200},
      {3, 0, "0.5", 300, 0},     {500, 0, "1.0", 32767, 0},  {-500, 0, "1.0", -32768, 0},
      {1, 1, "0.01", 2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " at " << c.sensitivity);
    ScopedSetting sensitivity("mnk_sensitivity", c.sensitivity);
    // Brings the pointer to a known place, and the poll after it uses up that jump. Without the
    // poll, the case after the 500-unit one would also count the way back from 600 to 100.
    MoveMouse(100, 100);
    Poll();
    MoveMouse(100 + c.dx, 100 + c.dy);
    const Pad pad = PadOf(Poll().gamepad);
    EXPECT_EQ(pad.rx, c.rx);
    EXPECT_EQ(pad.ry, c.ry);
    // No motion came in between, so the stick must be back at rest: a poll consumes the motion it
    // reports.
    const Pad again = PadOf(Poll().gamepad);
    EXPECT_EQ(again.rx, 0);
    EXPECT_EQ(again.ry, 0);
  }
}

TEST_F(MnkDriverTest, FocusLossAndInactiveInputLeaveNoKeyHeld) {
  Key('W', true);
  const std::uint32_t live = Poll().packet_number;
  window_.ReportFocus(false);
  X_INPUT_STATE state = Poll();
  // Losing the focus empties the pad but leaves the packet number where it was. The number moves
  // on at the first poll after the focus returns.
  EXPECT_EQ(state.packet_number, live);
  EXPECT_EQ(PadOf(state.gamepad), Pad{});
  Key('D', true);  // ignored while unfocused
  window_.ReportFocus(true);
  state = Poll();
  EXPECT_EQ(state.packet_number, live + 1);
  EXPECT_EQ(PadOf(state.gamepad), Pad{}) << "focus loss cleared W";

  bool active = true;
  // The callback reads the local variable each time it is asked, so flipping `active` below takes
  // effect at the driver's next question.
  driver_->set_is_active_callback([&] { return active; });
  Key('W', true);
  MoveMouse(5, 5);
  active = false;
  Key('W', false);  // key-up is taken while inactive
  MoveMouse(50, 5);  // motion while inactive is thrown away
  state = Poll();
  EXPECT_EQ(PadOf(state.gamepad), Pad{});
  // Active input must show neither a stuck W nor leftover motion. Had the 45 units from x 5 to 50
  // been kept, the right stick would read 9000 here.
  active = true;
  EXPECT_EQ(PadOf(Poll().gamepad), Pad{});
}

// The event names the logical left button, while the fake pointer reports physical ones. Without
// swapping the press stays if `left` is set; with swapping it stays if `right` is set. The right
// trigger shows the outcome, since the left button drives it.
TEST_F(MnkDriverTest, AButtonTheHostNoLongerHoldsIsReleasedAtThePoll) {
  struct Case {
    bool swapped;
    bool left;
    bool right;
    bool stays;
  } cases[] = {
      {false, false, false, false},
      {false, true, false, true},
      {true, false, true, true},   // logical left is the physical right button
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "swapped " << c.swapped << " left " << c.left << " right "
                                    << c.right);
    pointer_->swapped = c.swapped;
    pointer_->left = c.left;
    pointer_->right = c.right;
    Mouse(MouseEvent::Button::kLeft, true);
    EXPECT_EQ(PadOf(Poll().gamepad).right_trigger, c.stays ? 255 : 0);
    // Ends every case with the button up, also those where the press survived the poll.
    Mouse(MouseEvent::Button::kLeft, false);
  }
}

TEST_F(MnkDriverTest, CaptureHidesThePointerAndCentresItAtEveryPoll) {
  Poll();
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  EXPECT_TRUE(pointer_->moves.empty());
  ScopedSetting capture("mnk_capture_mouse", "true");
  // Far from the centre, so that a later reading measured from here and not from the centre would
  // be plainly different.
  MoveMouse(900, 50);
  Poll();
  EXPECT_EQ(window_.cursor_visibility(), Window::CursorVisibility::kHidden);
  EXPECT_EQ(window_.mouse_capture_request_count(), 1u);
  ASSERT_EQ(pointer_->moves.size(), 1u);
  // Half of the 1280 by 720 window at the default 96 DPI.
  EXPECT_EQ(pointer_->moves[0], std::make_pair(640, 360));
  // Motion is measured from the centre.
  MoveMouse(641, 360);
  // One unit right of 640 gives 200. Measured from the 900 of the earlier move it would be 259
  // units to the left. The poll centres the pointer again but holds on to its one capture request.
  EXPECT_EQ(PadOf(Poll().gamepad).rx, 200);
  EXPECT_EQ(pointer_->moves.size(), 2u);
  EXPECT_EQ(window_.mouse_capture_request_count(), 1u);

  window_.ReportFocus(false);
  // Focus loss gives the pointer back at once, with no poll in between. Getting the focus again is
  // followed by a poll before the capture is expected back.
  EXPECT_EQ(window_.cursor_visibility(), Window::CursorVisibility::kVisible);
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  window_.ReportFocus(true);
  Poll();
  EXPECT_EQ(window_.mouse_capture_request_count(), 1u);
  ASSERT_TRUE(qel::cvar::SetFlagByName("mnk_capture_mouse", "false"));
  Poll();
  EXPECT_EQ(window_.cursor_visibility(), Window::CursorVisibility::kVisible);
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
}

TEST_F(MnkDriverTest, TheCentreIsInLogicalUnits) {
  // Set before the change is reported, so that the window finds the new value when it looks. 192
  // is twice 96, which makes 1920 by 1080 physical pixels 960 by 540 logical ones, with the centre
  // at 480, 270.
  window_.dpi = 192;
  window_.ReportSize(1920, 1080);
  window_.ReportDpiChange();
  ScopedSetting capture("mnk_capture_mouse", "true");
  Poll();
  ASSERT_FALSE(pointer_->moves.empty());
  EXPECT_EQ(pointer_->moves.back(), std::make_pair(480, 270));
}

TEST_F(MnkDriverTest, ClosingReleasesTheCaptureAndStopsListening) {
  ScopedSetting capture("mnk_capture_mouse", "true");
  Poll();
  ASSERT_EQ(window_.mouse_capture_request_count(), 1u);
  qel::ui::UIEvent e(&window_);
  // The capture must be given up inside this call, as the checks below come before any further
  // poll.
  driver_->OnClosing(e);
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u);
  EXPECT_EQ(window_.cursor_visibility(), Window::CursorVisibility::kVisible);
  Key('W', true);
  // The driver still answers its user after closing, with an empty pad: Poll expects success, but
  // the W sent through the window no longer arrives.
  EXPECT_EQ(PadOf(Poll().gamepad).ly, 0);
  EXPECT_EQ(window_.mouse_capture_request_count(), 0u) << "no window, no capture";
}

}  // namespace
