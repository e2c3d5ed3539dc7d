// The SDL window on a private X server: real windows, with keys, clicks and
// pointer movement from xdotool and close requests as a window manager sends
// them. Touch, drops and text that xdotool cannot produce are pushed into
// SDL's queue as the X11 driver would queue them.

#include "ui/window_sdl.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/ui/surface_xlib.h"
#include "qel/ui/window.h"
#include "qel/ui/window_listener.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/icon_builder.h"
#include "qel_test/log_capture.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/xvfb.h"
#include "ui/x11_desktop.h"

namespace {

using qel::test::XvfbDisplay;
using qel::ui::KeyEvent;
using qel::ui::MouseEvent;
using qel::ui::SDLWindow;
using qel::ui::SDLWindowedAppContext;
using qel::ui::Surface;
using qel::ui::TouchEvent;
using qel::ui::VirtualKey;
using qel::ui::Window;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A copy of the values of one key event, kept so that a test can check them after the event itself
// is gone.
struct KeyRecord {
  enum class Kind { kDown, kUp, kChar } kind;
  // For kChar records this holds a UTF-16 code unit instead of a key code: typing a gives 0x41 in
  // the kDown record and u'a' in the kChar one.
  VirtualKey key;
  // True when the key was already down before this event, which is how auto-repeat is told from a
  // first press.
  bool prev_state;
  bool shift;
  bool ctrl;
  bool alt;
  bool super;
};

// A copy of one mouse event. Positions are client pixels, with (0, 0) at the window's top left
// corner.
struct MouseRecord {
  enum class Kind { kDown, kMove, kUp, kWheel } kind;
  MouseEvent::Button button;
  int x;
  int y;
  // Wheel movement, where one notch counts 120: turning up gives scroll_y = 120 and turning down
  // gives -120. Button and move records carry zeros here.
  int scroll_x;
  int scroll_y;

  // Compares all six fields, so a wait can look for one exact record, position and button
  // included.
  bool operator==(const MouseRecord&) const = default;
};

// A copy of one touch event. Coordinates are client pixels as floats, already scaled from the 0 to
// 1 range that SDL reports.
struct TouchRecord {
  int id;
  TouchEvent::Action action;
  float x;
  float y;
};

// Stores incoming input in order of arrival. It never marks an event as handled, so recording does
// not by itself stop an event from going further.
class RecordingInput : public qel::ui::WindowInputListener {
 public:
  std::vector<KeyRecord> keys;
  std::vector<MouseRecord> mouse;
  std::vector<TouchRecord> touches;

  // Filters by kind and keeps the arrival order. The kinds have to be looked at apart because one
  // key press can yield a down, a character and an up record in the same list.
  std::vector<KeyRecord> Keys(KeyRecord::Kind kind) const {
    std::vector<KeyRecord> result;
    for (const KeyRecord& record : keys) {
      if (record.kind == kind) result.push_back(record);
    }
    return result;
  }
  // Returns the records of all kinds but the given one, in arrival order. Tests leave out kMove
  // with it, since the number of movement events is not something they can predict.
  std::vector<MouseRecord> MouseWithout(MouseRecord::Kind kind) const {
    std::vector<MouseRecord> result;
    for (const MouseRecord& record : mouse) {
      if (record.kind != kind) result.push_back(record);
    }
    return result;
  }

  void OnKeyDown(KeyEvent& e) override { Record(KeyRecord::Kind::kDown, e); }
  void OnKeyUp(KeyEvent& e) override { Record(KeyRecord::Kind::kUp, e); }
  void OnKeyChar(KeyEvent& e) override { Record(KeyRecord::Kind::kChar, e); }
  void OnMouseDown(MouseEvent& e) override { Record(MouseRecord::Kind::kDown, e); }
  void OnMouseMove(MouseEvent& e) override { Record(MouseRecord::Kind::kMove, e); }
  void OnMouseUp(MouseEvent& e) override { Record(MouseRecord::Kind::kUp, e); }
  void OnMouseWheel(MouseEvent& e) override { Record(MouseRecord::Kind::kWheel, e); }
  void OnTouchEvent(TouchEvent& e) override {
    touches.push_back({e.touch_id(), e.action(), e.x(), e.y()});
  }

 private:
  // Serves all three key callbacks. The modifier flags are read from the event, so they show the
  // state the window reported with it and not the state at the time of the check.
  void Record(KeyRecord::Kind kind, const KeyEvent& e) {
    keys.push_back({kind, e.virtual_key(), e.prev_state(), e.is_shift_pressed(),
                    e.is_ctrl_pressed(), e.is_alt_pressed(), e.is_super_pressed()});
  }
  void Record(MouseRecord::Kind kind, const MouseEvent& e) {
    mouse.push_back({kind, e.button(), e.x(), e.y(), e.scroll_x(), e.scroll_y()});
  }
};

// Logs window events by name in one list, so that their order can be compared as well as their
// number. Dropped paths go to a list of their own and do not show up among the events.
class RecordingListener : public qel::ui::WindowListener {
 public:
  std::vector<std::string> events;
  std::vector<std::string> drops;
  // Runs inside OnClosing, after "closing" has been logged. The count is therefore right even if
  // the callback destroys the window.
  std::function<void()> on_closing;

  // Counts exact matches since the list was last cleared. Tests clear events before the step they
  // want to measure.
  int Count(const std::string& name) const {
    return static_cast<int>(std::count(events.begin(), events.end(), name));
  }

  void OnOpened(qel::ui::UISetupEvent&) override { events.push_back("opened"); }
  void OnClosing(qel::ui::UIEvent&) override {
    events.push_back("closing");
    if (on_closing) on_closing();
  }
  void OnDpiChanged(qel::ui::UISetupEvent&) override { events.push_back("dpi"); }
  void OnResize(qel::ui::UISetupEvent&) override { events.push_back("resize"); }
  void OnGotFocus(qel::ui::UISetupEvent&) override { events.push_back("got focus"); }
  void OnLostFocus(qel::ui::UISetupEvent&) override { events.push_back("lost focus"); }
  void OnFileDrop(qel::ui::FileDropEvent& e) override { drops.push_back(e.path().string()); }
};

// Gives each test its own X server and an SDL app context connected to it. Tests create windows as
// locals, so the windows are gone before TearDown takes the context and the server away.
class SDLWindowTest : public ::testing::Test {
 protected:
  // Derived fixtures override this to get another display. SetUp calls it, not the constructor,
  // because a virtual call from the base constructor would not reach the override.
  virtual XvfbDisplay::Options DisplayOptions() const { return {}; }

  void SetUp() override {
    xvfb_ = std::make_unique<XvfbDisplay>(DisplayOptions());
    // A server that is not installed skips the test, while one that is there and does not run
    // fails it. TearDown runs in both cases, which is fine with context_ still null.
    if (xvfb_->missing()) GTEST_SKIP() << xvfb_->error();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
    // The context has to come after the server, because SDL connects to the display while it
    // initializes.
    context_ = std::make_unique<SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }

  void TearDown() override {
    // Reverse order of SetUp: SDL closes its connection while the server still answers.
    context_.reset();
    xvfb_.reset();
    // Flags are global to the process. Without this, the 1600x900 that one test sets would also
    // size the windows of later tests.
    qel::cvar::ResetAllToDefaults();
  }

  // Creates the window through the public factory and hands it out as the SDL type, which the
  // tests need for its extra queries. The window is not open yet.
  std::unique_ptr<SDLWindow> CreateWindow(std::uint32_t width = 1280, std::uint32_t height = 720) {
    std::unique_ptr<Window> window = Window::Create(*context_, "Sorvane", width, height);
    auto* sdl_window = dynamic_cast<SDLWindow*>(window.get());
    if (!sdl_window) return nullptr;
    // Ownership moves only after the cast has succeeded. If it fails, the base pointer still owns
    // the window and frees it, and the caller gets null.
    window.release();
    return std::unique_ptr<SDLWindow>(sdl_window);
  }

  // Returns the X server's id for the window, or 0 if there are no handles. X never uses 0 as a
  // window id, so OpenAndShow can test against it. A closed window has no SDL window any more, so
  // tests that watch one disappear save its id beforehand.
  static unsigned long XWindowOf(const SDLWindow& window) {
    std::optional<qel::ui::x11::WindowHandles> handles =
        qel::ui::x11::GetWindowHandles(window.sdl_window());
    return handles ? handles->window : 0;
  }

  // Runs the event loop on the test's own thread until the condition holds, or returns false at
  // the time limit. The condition is tested before the first pump, so one that already holds
  // returns at once without handling any event. It is also tested before the deadline, so success
  // in the last pump still counts.
  template <typename Condition>
  bool PumpUntil(Condition condition, milliseconds limit = milliseconds(10000)) {
    Clock::time_point deadline = Clock::now() + limit;
    while (!condition()) {
      if (Clock::now() >= deadline) return false;
      context_->PumpEventsFromUIThread(milliseconds(5));
    }
    return true;
  }

  // Pumps for a fixed time whatever happens. Tests use it to show that nothing more arrives, which
  // PumpUntil cannot do because it stops as soon as its condition holds.
  void PumpFor(milliseconds duration) {
    Clock::time_point deadline = Clock::now() + duration;
    while (Clock::now() < deadline) context_->PumpEventsFromUIThread(milliseconds(5));
  }

  // Asks the X server, not SDL, so that a test can compare what is really on screen with what the
  // window believes. The result is empty if the server has no such window.
  std::optional<XvfbDisplay::Geometry> Geometry(const SDLWindow& window) {
    return xvfb_->QueryGeometry(XWindowOf(window));
  }

  // Opens the window and waits until the server shows it.
  void OpenAndShow(SDLWindow& window) {
    // A failed ASSERT leaves this helper but not the test that called it. Callers therefore wrap
    // it in ASSERT_NO_FATAL_FAILURE; the other void helpers work the same way.
    ASSERT_TRUE(window.Open());
    ASSERT_NE(XWindowOf(window), 0u);
    // Opening returns before the server has necessarily mapped the window, and input sent to an
    // unmapped window would be lost.
    ASSERT_TRUE(PumpUntil([&] {
      std::optional<XvfbDisplay::Geometry> geometry = Geometry(window);
      return geometry && geometry->mapped;
    }));
  }

  // Runs the tool to its end and fails on a nonzero exit code. Success means the input was sent;
  // the window does not see it until events are pumped.
  void Xdotool(const std::vector<std::string>& args) {
    qel::test::ProcessResult result = xvfb_->Xdotool(args);
    ASSERT_EQ(result.exit_code, 0) << result.output;
  }

  // Gives the window keyboard focus, as clicking it under a window manager
  // would.
  void Focus(SDLWindow& window) {
    ASSERT_NO_FATAL_FAILURE(Xdotool({"windowfocus", "--sync", std::to_string(XWindowOf(window))}));
    // The tool's --sync waits for the server's focus change alone. The window learns of it from an
    // SDL event, so that has to be pumped in as well.
    ASSERT_TRUE(PumpUntil([&] { return window.HasFocus(); }));
  }

  // Coordinates are relative to the window. This does not wait for the movement to arrive, so
  // callers pump until they see the effect they need.
  void MovePointerTo(SDLWindow& window, int x, int y) {
    ASSERT_NO_FATAL_FAILURE(Xdotool({"mousemove", "--window", std::to_string(XWindowOf(window)),
                                     std::to_string(x), std::to_string(y)}));
  }

  // SDL copies the event into its queue and returns 1 if it was added, 0 if a filter dropped it
  // and a negative number on error. Pointers inside the event are copied as pointers, so what they
  // refer to has to stay valid until it is handled.
  void PushEvent(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 1) << SDL_GetError(); }

  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<SDLWindowedAppContext> context_;
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the test running.
#define QEL_REQUIRE_XDOTOOL()                                                  \
  if (!XvfbDisplay::HasXdotool()) {                                            \
    GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)"; \
  }

TEST_F(SDLWindowTest, OpensAtTheConfiguredLogicalSizeWithItsTitle) {
  struct Case {
    const char* window_width;
    const char* window_height;
    int width;
    int height;
  } cases[] = {
      {"0", "0", 1280, 720},       // the application's size
      {"1600", "900", 1600, 900},  // the startup size settings
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window_width << "x" << c.window_height);
    // Both flags are set in each row, since values from the row before would otherwise stay in
    // force. "0" leaves the size passed to CreateWindow as it is.
    ASSERT_TRUE(qel::cvar::SetFlagByName("window_width", c.window_width));
    ASSERT_TRUE(qel::cvar::SetFlagByName("window_height", c.window_height));
    std::unique_ptr<SDLWindow> window = CreateWindow();
    ASSERT_TRUE(window);
    RecordingListener listener;
    window->AddListener(&listener);
    ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));

    EXPECT_EQ(window->phase(), Window::Phase::kOpen);
    // Guards the begin() + 3 below. More events, such as a focus change, may follow the first
    // three, so the full list is not compared.
    ASSERT_GE(listener.events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(listener.events.begin(), listener.events.begin() + 3),
              (std::vector<std::string>{"opened", "dpi", "resize"}));
    std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
    ASSERT_TRUE(geometry);
    // The server's size and the window's own record are checked apart, as either could be wrong
    // alone. At 96 DPI, logical and physical sizes are equal.
    EXPECT_EQ(geometry->width, c.width);
    EXPECT_EQ(geometry->height, c.height);
    EXPECT_EQ(window->GetActualPhysicalWidth(), static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(window->GetActualPhysicalHeight(), static_cast<std::uint32_t>(c.height));
    EXPECT_EQ(window->GetLatestDpi(), 96u);

    // A plain condition in place of the skip macro, so the size checks still count on machines
    // without the tool.
    if (XvfbDisplay::HasXdotool()) {
      std::string id = std::to_string(XWindowOf(*window));
      EXPECT_EQ(xvfb_->Xdotool({"getwindowname", id}).output, "Sorvane\n");
      // No events are pumped before the title is read back by another process, so SetTitle itself
      // has to get the change to the server.
      window->SetTitle("Sorvane VR");
      EXPECT_EQ(xvfb_->Xdotool({"getwindowname", id}).output, "Sorvane VR\n");
    }
  }
}

// A display at 1.5 times the usual 96 DPI, large enough to hold the scaled 1920x1080 window.
class SDLWindowHighDpiTest : public SDLWindowTest {
 protected:
  XvfbDisplay::Options DisplayOptions() const override {
    XvfbDisplay::Options options;
    options.width = 2560;
    options.height = 1440;
    options.dpi = 144;
    return options;
  }
};

TEST_F(SDLWindowHighDpiTest, OpensAtTheDpiOfItsDisplay) {
  std::unique_ptr<SDLWindow> window = CreateWindow(1280, 720);
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  // The scale is 144 / 96 = 1.5, so 1280x720 logical opens at 1920x1080 physical. The desired size
  // checked at the end stays in logical pixels.
  EXPECT_EQ(window->GetLatestDpi(), 144u);
  std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1920);
  EXPECT_EQ(geometry->height, 1080);
  EXPECT_EQ(window->GetActualPhysicalWidth(), 1920u);
  EXPECT_EQ(window->GetActualPhysicalHeight(), 1080u);
  EXPECT_EQ(window->GetDesiredLogicalWidth(), 1280u);
  EXPECT_EQ(window->GetDesiredLogicalHeight(), 720u);
}

// A display whose resource text carries an Xft.dpi entry, placed after another entry so that the
// parser has to search for it.
class SDLWindowDesktopScalingTest : public SDLWindowTest {
 protected:
  XvfbDisplay::Options DisplayOptions() const override {
    XvfbDisplay::Options options;
    options.resources = "Xcursor.size:\t24\nXft.dpi:\t120\n";
    return options;
  }
};

TEST_F(SDLWindowDesktopScalingTest, TheDesktopsDpiSettingWinsOverTheScreens) {
  std::unique_ptr<SDLWindow> window = CreateWindow(1280, 720);
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  // 120 / 96 = 1.25, which turns 1280x720 into 1600x900. A size of 1280x720 here would mean that
  // the resource entry was ignored.
  EXPECT_EQ(window->GetLatestDpi(), 120u);
  std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1600);
  EXPECT_EQ(geometry->height, 900);
}

// Checks the round trip in three places that can disagree: the server's geometry, the window's own
// size and the number of resize reports.
TEST_F(SDLWindowTest, FullscreenAndBackRestoresSizeAndPosition) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingListener listener;
  window->AddListener(&listener);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(
      Xdotool({"windowmove", std::to_string(XWindowOf(*window)), "200", "150"}));
  // The move was made from outside, so SDL hears of it through an event. Going fullscreen before
  // that would leave SDL with an outdated position to come back to.
  ASSERT_TRUE(PumpUntil([&] {
    int x = 0;
    int y = 0;
    SDL_GetWindowPosition(window->sdl_window(), &x, &y);
    return x == 200 && y == 150;
  }));
  std::optional<XvfbDisplay::Geometry> framed = Geometry(*window);
  ASSERT_TRUE(framed);
  // The server has to agree with SDL before the switch, or the comparison after it would prove
  // nothing.
  ASSERT_EQ(framed->x, 200);
  ASSERT_EQ(framed->y, 150);

  // Drops the events of opening, so that the counts below cover this switch alone.
  listener.events.clear();
  window->SetFullscreen(true);
  // The state changes before SetFullscreen returns, while the geometry on the server may follow
  // later and is polled for.
  EXPECT_TRUE(window->IsFullscreenApplied());
  // Waits for the server and the window's own size together. Either one may be updated first, so
  // looking at just one could let the test go on halfway through the switch.
  ASSERT_TRUE(PumpUntil([&] {
    std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
    return geometry && geometry->x == 0 && geometry->y == 0 && geometry->width == 1920 &&
           geometry->height == 1080 && window->GetActualPhysicalWidth() == 1920 &&
           window->GetActualPhysicalHeight() == 1080;
  }));
  // Late events of the switch must not report the size again.
  PumpFor(milliseconds(300));
  EXPECT_EQ(listener.Count("resize"), 1);
  // The framed size stays what the window wants outside fullscreen.
  EXPECT_EQ(window->GetDesiredLogicalWidth(), 1280u);
  EXPECT_EQ(window->GetDesiredLogicalHeight(), 720u);

  listener.events.clear();
  window->SetFullscreen(false);
  EXPECT_FALSE(window->IsFullscreenApplied());
  ASSERT_TRUE(PumpUntil([&] {
    std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
    return geometry && geometry->x == framed->x && geometry->y == framed->y &&
           geometry->width == framed->width && geometry->height == framed->height &&
           window->GetActualPhysicalWidth() == 1280 && window->GetActualPhysicalHeight() == 720;
  }));
  PumpFor(milliseconds(300));
  // Leaving fullscreen changes the size once, from 1920x1080 to 1280x720, and has to be reported
  // once, not once per event that the server sends for it.
  EXPECT_EQ(listener.Count("resize"), 1);
  // Read again after the extra pumping, in case a late event moved or resized the window after the
  // wait had ended.
  std::optional<XvfbDisplay::Geometry> restored = Geometry(*window);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->x, 200);
  EXPECT_EQ(restored->y, 150);
  EXPECT_EQ(restored->width, 1280);
  EXPECT_EQ(restored->height, 720);
}

TEST_F(SDLWindowTest, AFullscreenRequestBeforeOpeningIsAppliedWhenItOpens) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  window->SetFullscreen(true);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  EXPECT_TRUE(window->IsFullscreenApplied());
  // The window may be mapped before it has its fullscreen size, so the size is waited for and not
  // checked at once.
  ASSERT_TRUE(PumpUntil([&] {
    std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
    return geometry && geometry->width == 1920 && geometry->height == 1080;
  }));
  // The fullscreen size must not replace the desired one, or there would be no framed size left to
  // go back to.
  EXPECT_EQ(window->GetDesiredLogicalWidth(), 1280u);
  EXPECT_EQ(window->GetDesiredLogicalHeight(), 720u);

  // Leaving gives the framed window it would have opened as.
  window->SetFullscreen(false);
  ASSERT_TRUE(PumpUntil([&] {
    std::optional<XvfbDisplay::Geometry> geometry = Geometry(*window);
    return geometry && geometry->width == 1280 && geometry->height == 720;
  }));
}

TEST_F(SDLWindowTest, TypedKeysArriveAsVirtualKeyCodesWithModifiers) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingInput input;
  window->AddInputListener(&input, 0);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(Focus(*window));

  // Twelve arguments produce 16 key presses, because a modifier in a chord is a key of its own:
  // ctrl+alt+c presses Control, Alt and C.
  ASSERT_NO_FATAL_FAILURE(
      Xdotool({"key", "--delay", "20", "a", "shift+b", "ctrl+alt+c", "super+F1", "F10", "Return",
               "KP_Enter", "Escape", "grave", "minus", "Left", "Next"}));
  // The expected presses in order. A modifier already counts itself in its own press, so the Alt
  // row has both ctrl and alt set.
  struct Down {
    VirtualKey key;
    bool shift, ctrl, alt, super;
  } expected_downs[] = {
      {0x41, false, false, false, false},  // a
      {0x10, true, false, false, false},   // Shift
      {0x42, true, false, false, false},   // B
      {0x11, false, true, false, false},   // Control
      {0x12, false, true, true, false},    // Alt
      {0x43, false, true, true, false},    // C
      {0x5B, false, false, false, true},   // left Windows key
      {0x70, false, false, false, true},   // F1
      {0x79, false, false, false, false},  // F10
      {0x0D, false, false, false, false},  // Return
      {0x0D, false, false, false, false},  // keypad Enter
      {0x1B, false, false, false, false},  // Escape
      {0xC0, false, false, false, false},  // `
      {0xBD, false, false, false, false},  // -
      {0x25, false, false, false, false},  // Left
      {0x22, false, false, false, false},  // Page Down
  };
  std::size_t count = std::size(expected_downs);
  // Downs and ups are both awaited, since the last release arrives after the last press.
  ASSERT_TRUE(PumpUntil([&] {
    return input.Keys(KeyRecord::Kind::kDown).size() >= count &&
           input.Keys(KeyRecord::Kind::kUp).size() >= count;
  }));
  // Lets any surplus events arrive, so that the exact size checks below can catch them.
  PumpFor(milliseconds(100));
  std::vector<KeyRecord> downs = input.Keys(KeyRecord::Kind::kDown);
  ASSERT_EQ(downs.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message()
                 << "key down " << i << " 0x" << std::hex << expected_downs[i].key);
    EXPECT_EQ(downs[i].key, expected_downs[i].key);
    // Each key was released before the next press of the same code, even for Return and keypad
    // Enter, which share 0x0D. None of these presses may look like a repeat.
    EXPECT_FALSE(downs[i].prev_state);
    EXPECT_EQ(downs[i].shift, expected_downs[i].shift);
    EXPECT_EQ(downs[i].ctrl, expected_downs[i].ctrl);
    EXPECT_EQ(downs[i].alt, expected_downs[i].alt);
    EXPECT_EQ(downs[i].super, expected_downs[i].super);
  }
  // Every key comes up again; a modifier's own release no longer counts it.
  std::vector<KeyRecord> ups = input.Keys(KeyRecord::Kind::kUp);
  ASSERT_EQ(ups.size(), count);
  // Releases are checked by key and not by position, so the test does not depend on the order in
  // which the tool lets go of a chord. Shift and the Windows key are each the sole modifier of
  // their chord, so their flag has to be clear after their own release.
  for (const KeyRecord& up : ups) {
    if (up.key == 0x10) {
      EXPECT_FALSE(up.shift);
    }
    if (up.key == 0x5B) {
      EXPECT_FALSE(up.super);
    }
  }
  // Characters as a Windows keyboard gives them: text, and the control
  // characters of Return, Enter and Escape; none for Ctrl+Alt+C.
  std::vector<VirtualKey> characters;
  for (const KeyRecord& record : input.Keys(KeyRecord::Kind::kChar)) {
    characters.push_back(record.key);
  }
  // Seven characters from 16 presses: modifiers, function keys, Left and Page Down give none.
  // Shift shows in the character itself, as b arrives as u'B'.
  EXPECT_EQ(characters, (std::vector<VirtualKey>{u'a', u'B', u'\r', u'\r', 0x1B, u'`', u'-'}));
}

TEST_F(SDLWindowTest, AHeldKeyRepeatsWithItsPreviousState) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingInput input;
  window->AddInputListener(&input, 0);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(Focus(*window));

  // One run of the tool presses, waits and releases. It ends before the test pumps again, so the
  // repeats are waiting in the queue by then.
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "x", "sleep", "1.5", "keyup", "x"}));
  // The release is the last event of the hold, so once it has arrived all the repeats have been
  // recorded too.
  ASSERT_TRUE(PumpUntil([&] { return !input.Keys(KeyRecord::Kind::kUp).empty(); }));
  std::vector<KeyRecord> downs = input.Keys(KeyRecord::Kind::kDown);
  // The number of repeats depends on the server's delay and rate, so just a first press and one
  // repeat are required.
  ASSERT_GE(downs.size(), 2u) << "the X server sent no auto-repeat";
  EXPECT_FALSE(downs.front().prev_state);
  for (std::size_t i = 1; i < downs.size(); ++i) {
    EXPECT_EQ(downs[i].key, 0x58);
    EXPECT_TRUE(downs[i].prev_state);
  }
  // X reports auto-repeat as pairs of release and press. Those releases must not reach listeners,
  // so the whole hold ends in a single key up.
  EXPECT_EQ(input.Keys(KeyRecord::Kind::kUp).size(), 1u);
}

// The key-down table that guest threads poll for marker keys: kept from the
// window's own events, read from another thread as they read it.
TEST_F(SDLWindowTest, KeysAreDownFromTheirPressUntilReleasedOrFocusIsLost) {
  QEL_REQUIRE_XDOTOOL();
  // One press however long a key is held, so that no repeat arrives behind
  // the checks.
  ASSERT_TRUE(xvfb_->SetKeyRepeat(false));
  std::unique_ptr<SDLWindow> window = CreateWindow();
  // A second window that exists to take the focus away later.
  std::unique_ptr<SDLWindow> other = CreateWindow(320, 200);
  ASSERT_TRUE(window && other);
  // A listener that takes every key does not hide it from the table.
  struct Swallow : qel::ui::WindowInputListener {
    void OnKeyDown(KeyEvent& e) override { e.set_handled(true); }
    void OnKeyUp(KeyEvent& e) override { e.set_handled(true); }
  } swallow;
  window->AddInputListener(&swallow, 0);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*other));
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(Focus(*window));
  constexpr VirtualKey kF6 = 0x75;
  constexpr VirtualKey kF10 = 0x79;
  // Asks from a new thread each time. The join ends that thread before result is read, so the
  // local needs no lock.
  auto down = [](VirtualKey key) {
    bool result = false;
    std::thread([&] { result = qel::ui::IsHostKeyDown(key); }).join();
    return result;
  };
  EXPECT_FALSE(down(kF10));

  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "F10"}));
  // The table changes while the test thread handles events, so the question is repeated between
  // pumps.
  ASSERT_TRUE(PumpUntil([&] { return down(kF10); }));
  EXPECT_FALSE(down(kF6));
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keydown", "F6"}));
  ASSERT_TRUE(PumpUntil([&] { return down(kF6); }));
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keyup", "F10"}));
  ASSERT_TRUE(PumpUntil([&] { return !down(kF10); }));
  // Releasing F10 must clear its own entry and leave the one for F6 alone.
  EXPECT_TRUE(down(kF6));

  // F6 is still held when focus moves away: the window will not hear it
  // come up, so it counts as released at once.
  ASSERT_NO_FATAL_FAILURE(Focus(*other));
  // Focus returned once the other window had the focus. The loss is an event of its own for this
  // window, so it is awaited separately.
  ASSERT_TRUE(PumpUntil([&] { return !window->HasFocus(); }));
  EXPECT_FALSE(down(kF6));
  // This release goes to the window that now has the focus. It must not bring the key back or
  // upset the table.
  ASSERT_NO_FATAL_FAILURE(Xdotool({"keyup", "F6"}));
  PumpFor(milliseconds(50));
  EXPECT_FALSE(down(kF6));
  // Codes past the keyboard's (controller keystrokes) are never down.
  EXPECT_FALSE(down(0x5814));
}

// The pointer query that the drone camera reads on a guest thread: the
// focused window's last position and buttons, nothing once focus is gone.
TEST_F(SDLWindowTest, ThePointerIsTheFocusedWindowsOwn) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(Focus(*window));
  // SDL drops a click that comes within 10 ms of a focus change (the click
  // that focused the window); let any late focus event pass first.
  PumpFor(milliseconds(100));
  // Queries from another thread, as with the key table. The result says whether out can be used,
  // so the conditions below test it before they look at the fields.
  auto pointer = [](qel::ui::HostPointer& out) {
    bool result = false;
    std::thread([&] { result = qel::ui::GetHostPointer(out); }).join();
    return result;
  };
  qel::ui::HostPointer p;
  ASSERT_NO_FATAL_FAILURE(MovePointerTo(*window, 400, 300));
  ASSERT_TRUE(PumpUntil([&] { return pointer(p) && p.x == 400 && p.y == 300; }));
  EXPECT_FALSE(p.right);
  // Button 3 is the right button in X.
  ASSERT_NO_FATAL_FAILURE(Xdotool({"mousedown", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return pointer(p) && p.right; }));
  // Moves while the button is held: the position has to change and the button state has to survive
  // it.
  ASSERT_NO_FATAL_FAILURE(MovePointerTo(*window, 440, 260));
  ASSERT_TRUE(PumpUntil([&] { return pointer(p) && p.x == 440 && p.y == 260; }));
  EXPECT_TRUE(p.right);
  ASSERT_NO_FATAL_FAILURE(Xdotool({"mouseup", "3"}));
  ASSERT_TRUE(PumpUntil([&] { return pointer(p) && !p.right; }));

  std::unique_ptr<SDLWindow> other = CreateWindow(320, 200);
  ASSERT_TRUE(other);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*other));
  ASSERT_NO_FATAL_FAILURE(Focus(*other));
  ASSERT_TRUE(PumpUntil([&] { return !window->HasFocus(); }));
  // The last position belonged to the first window and is not passed off as that of the window
  // that took over the focus.
  EXPECT_FALSE(pointer(p));
}

TEST_F(SDLWindowTest, MouseButtonsAndTheWheelArriveWithTheirPosition) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingInput input;
  window->AddInputListener(&input, 0);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  // Puts the pointer at a known place first, since clicks report the position where the pointer
  // already is. No keyboard focus is needed: X sends button events to the window under the
  // pointer.
  ASSERT_NO_FATAL_FAILURE(MovePointerTo(*window, 100, 120));
  ASSERT_TRUE(PumpUntil([&] {
    return !input.mouse.empty() &&
           input.mouse.back() ==
               MouseRecord{MouseRecord::Kind::kMove, MouseEvent::Button::kNone, 100, 120, 0, 0};
  }));

  // X buttons 4 and 5 turn the wheel up and down; 8 and 9 are the extra
  // buttons.
  ASSERT_NO_FATAL_FAILURE(Xdotool({"click", "1", "click", "3", "click", "2", "click", "8", "click",
                                   "9", "click", "4", "click", "5"}));
  using Kind = MouseRecord::Kind;
  using Button = MouseEvent::Button;
  // Five buttons give a down and an up each and the two wheel turns give one record each, so 12 in
  // all. The wheel shows up as a scroll value and never as a button press.
  const std::vector<MouseRecord> expected = {
      {Kind::kDown, Button::kLeft, 100, 120, 0, 0},
      {Kind::kUp, Button::kLeft, 100, 120, 0, 0},
      {Kind::kDown, Button::kRight, 100, 120, 0, 0},
      {Kind::kUp, Button::kRight, 100, 120, 0, 0},
      {Kind::kDown, Button::kMiddle, 100, 120, 0, 0},
      {Kind::kUp, Button::kMiddle, 100, 120, 0, 0},
      {Kind::kDown, Button::kX1, 100, 120, 0, 0},
      {Kind::kUp, Button::kX1, 100, 120, 0, 0},
      {Kind::kDown, Button::kX2, 100, 120, 0, 0},
      {Kind::kUp, Button::kX2, 100, 120, 0, 0},
      {Kind::kWheel, Button::kNone, 100, 120, 0, 120},
      {Kind::kWheel, Button::kNone, 100, 120, 0, -120},
  };
  ASSERT_TRUE(PumpUntil([&] { return input.MouseWithout(Kind::kMove).size() >= expected.size(); }));
  PumpFor(milliseconds(100));
  std::vector<MouseRecord> got = input.MouseWithout(Kind::kMove);
  // Has to be fatal, because the loop below uses expected's size to index got.
  ASSERT_EQ(got.size(), expected.size());
  // Compared field by field, although the records have an equality operator, so that a failure
  // names the field that differs.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, expected[i].kind);
    EXPECT_EQ(got[i].button, expected[i].button);
    EXPECT_EQ(got[i].x, expected[i].x);
    EXPECT_EQ(got[i].y, expected[i].y);
    EXPECT_EQ(got[i].scroll_x, expected[i].scroll_x);
    EXPECT_EQ(got[i].scroll_y, expected[i].scroll_y);
  }
}

TEST_F(SDLWindowTest, TheAutoHiddenCursorHidesAfterThePauseAndShowsOnMovementOrClick) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(Focus(*window));
  ASSERT_NO_FATAL_FAILURE(MovePointerTo(*window, 50, 50));
  // Handles the movement before auto-hide is switched on. If it arrived later, it would show the
  // cursor again and upset the check that it hides at once.
  PumpFor(milliseconds(100));
  // SDL_QUERY reads the cursor state without changing it. That state is global to SDL, not kept
  // per window.
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

  // Hidden at once; the next movement shows it.
  window->SetCursorVisibility(Window::CursorVisibility::kAutoHidden);
  EXPECT_TRUE(window->IsCursorAutoHidden());
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after a movement" : "after a click");
    // Taken before the input is sent, so the measured time covers at least the full pause, however
    // slowly the input arrives.
    Clock::time_point before = Clock::now();
    if (round == 0) {
      ASSERT_NO_FATAL_FAILURE(MovePointerTo(*window, 60, 70));
    } else {
      ASSERT_NO_FATAL_FAILURE(Xdotool({"click", "1"}));
    }
    ASSERT_TRUE(PumpUntil([&] { return !window->IsCursorAutoHidden(); }));
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    // The same input that shows the cursor has to start the pause, or the cursor would stay
    // visible for good.
    EXPECT_TRUE(window->IsCursorAutoHideTimerPending());

    // A longer limit than the default, because this wait includes the whole hide delay.
    ASSERT_TRUE(PumpUntil([&] { return window->IsCursorAutoHidden(); }, milliseconds(15000)));
    EXPECT_GE(Clock::now() - before, milliseconds(SDLWindow::kCursorAutoHideDelayMs));
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    // The timer fires once and is not repeated. The second round shows that the next input starts
    // a new one.
    EXPECT_FALSE(window->IsCursorAutoHideTimerPending());
  }

  // Back to visible: shown, and no timer left.
  window->SetCursorVisibility(Window::CursorVisibility::kVisible);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  EXPECT_EQ(context_->pending_timer_count(), 0u);
}

TEST_F(SDLWindowTest, AHiddenCursorIsHiddenOnlyWhileTheWindowHasFocus) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  // Set before the window is open, so the mode has to be remembered and take effect when the focus
  // arrives.
  window->SetCursorVisibility(Window::CursorVisibility::kHidden);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  ASSERT_NO_FATAL_FAILURE(Focus(*window));
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

  // Focus moves to another window.
  std::unique_ptr<SDLWindow> other = CreateWindow(320, 200);
  ASSERT_TRUE(other);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*other));
  ASSERT_NO_FATAL_FAILURE(Focus(*other));
  ASSERT_TRUE(PumpUntil([&] { return !window->HasFocus(); }));
  // The cursor state is shared by all windows of the process, so a window that hides it has to
  // give it back when it loses focus.
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

  // The mode is not set again here: the return of focus alone has to hide the cursor.
  ASSERT_NO_FATAL_FAILURE(Focus(*window));
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  window->SetCursorVisibility(Window::CursorVisibility::kVisible);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

TEST_F(SDLWindowTest, ACloseRequestRunsTheCloseSequenceAndTheWindowCanReopen) {
  QEL_REQUIRE_XDOTOOL();
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  // The bit mask names the surface types this presenter accepts. With the Xlib bit set, it gets a
  // surface when the window opens.
  qel::test::FakePresenter presenter(Surface::TypeBit(Surface::TypeIndex::kXlibWindow));
  window->SetPresenter(&presenter);
  RecordingListener listener;
  window->AddListener(&listener);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  // The focus matters for the event list below: a window without it would have no "lost focus" to
  // report before "closing".
  ASSERT_NO_FATAL_FAILURE(Focus(*window));
  ASSERT_NE(presenter.surface(), nullptr);
  // Saved now, because a closed window can no longer tell its X id.
  unsigned long x_window = XWindowOf(*window);

  listener.events.clear();
  ASSERT_TRUE(xvfb_->SendCloseRequest(x_window));
  ASSERT_TRUE(PumpUntil([&] { return window->phase() == Window::Phase::kClosed; }));
  // The whole list is compared: the focus loss comes first, the closing follows, and each is
  // reported once.
  EXPECT_EQ(listener.events, (std::vector<std::string>{"lost focus", "closing"}));
  EXPECT_EQ(window->sdl_window(), nullptr);
  // The server may take a moment to drop it.
  EXPECT_TRUE(PumpUntil([&] { return !xvfb_->QueryGeometry(x_window); }));
  // The presenter lost the surface but stays attached for the next opening.
  EXPECT_EQ(presenter.surface(), nullptr);
  EXPECT_EQ(presenter.window(), window.get());
  // Closing the window is the application's business, not a quit.
  PumpFor(milliseconds(100));
  EXPECT_FALSE(context_->IsQuitRequested());

  listener.events.clear();
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  EXPECT_EQ(window->phase(), Window::Phase::kOpen);
  // Opening again creates a new X window, so an id kept from the first opening is of no use
  // afterwards.
  EXPECT_NE(XWindowOf(*window), x_window);
  // The presenter was not set again. Staying attached through the close is what gets it a new
  // surface here.
  EXPECT_NE(presenter.surface(), nullptr);
  EXPECT_EQ(listener.Count("opened"), 1);
}

TEST_F(SDLWindowTest, RequestCloseRunsTheCloseSequenceBeforeReturning) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingListener listener;
  window->AddListener(&listener);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  unsigned long x_window = XWindowOf(*window);

  // No events are pumped between the request and the checks, so the whole sequence has to run
  // inside this call.
  window->RequestClose();
  EXPECT_EQ(window->phase(), Window::Phase::kClosed);
  EXPECT_EQ(listener.Count("closing"), 1);
  EXPECT_EQ(window->sdl_window(), nullptr);
  // The server may take a moment to drop it.
  EXPECT_TRUE(PumpUntil([&] { return !xvfb_->QueryGeometry(x_window); }));
  // Closed windows ignore further requests.
  window->RequestClose();
  EXPECT_EQ(listener.Count("closing"), 1);
}

TEST_F(SDLWindowTest, AListenerMayDestroyTheWindowWhileItCloses) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingListener listener;
  window->AddListener(&listener);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  unsigned long x_window = XWindowOf(*window);
  // Destroys the window from within its own close handling. Whatever called the listener must not
  // touch the window after the callback returns.
  listener.on_closing = [&] { window.reset(); };

  // Uses the saved id, since the window pointer becomes null while the request is being handled.
  ASSERT_TRUE(xvfb_->SendCloseRequest(x_window));
  ASSERT_TRUE(PumpUntil([&] { return window == nullptr; }));
  // The destructor runs in the middle of the close and must not report the closing a second time.
  EXPECT_EQ(listener.Count("closing"), 1);
  // The destructor took the platform window along.
  // The server may take a moment to drop it.
  EXPECT_TRUE(PumpUntil([&] { return !xvfb_->QueryGeometry(x_window); }));
  // Events still queued for it reach nobody.
  PumpFor(milliseconds(200));
}

TEST_F(SDLWindowTest, EndingTheWindowWithTheHideTimerPendingLeavesNoTimer) {
  QEL_REQUIRE_XDOTOOL();
  enum class Ending { kDestroy, kCloseRequest, kRequestClose };
  const Ending endings[] = {Ending::kDestroy, Ending::kCloseRequest, Ending::kRequestClose};
  // Raised before its use in each round, so the pointer goes to (40, 50), then (50, 60), then (60,
  // 70) in window coordinates.
  int round = 0;
  for (Ending ending : endings) {
    SCOPED_TRACE(static_cast<int>(ending));
    // A new place each round: the pointer must move to start the pause.
    int offset = 10 * ++round;
    std::unique_ptr<SDLWindow> window = CreateWindow();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
    ASSERT_NO_FATAL_FAILURE(Focus(*window));
    // Hides the cursor at once, so each ending starts from a state in which it also has to bring
    // the cursor back.
    window->SetCursorVisibility(Window::CursorVisibility::kAutoHidden);
    ASSERT_NO_FATAL_FAILURE(MovePointerTo(*window, 30 + offset, 40 + offset));
    ASSERT_TRUE(PumpUntil([&] { return window->IsCursorAutoHideTimerPending(); }));
    // One timer in the whole context, so the zero checked after the ending can only mean that this
    // window's timer was removed.
    EXPECT_EQ(context_->pending_timer_count(), 1u);

    switch (ending) {
      case Ending::kDestroy:
        window.reset();
        break;
      case Ending::kCloseRequest:
        // The close request travels through the server and needs pumping, while the other two
        // endings are complete when their call returns.
        ASSERT_TRUE(xvfb_->SendCloseRequest(XWindowOf(*window)));
        ASSERT_TRUE(PumpUntil([&] { return window->phase() == Window::Phase::kClosed; }));
        break;
      case Ending::kRequestClose:
        window->RequestClose();
        break;
    }
    EXPECT_EQ(context_->pending_timer_count(), 0u);
    // The cursor is not left hidden by a window that is gone.
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    // Destroying leaves no window to ask. The other two endings leave a closed one, whose own
    // record of the timer has to be cleared as well.
    if (window) {
      EXPECT_FALSE(window->IsCursorAutoHideTimerPending());
    }
  }
  // Past the delay: nothing fires for any of them.
  PumpFor(milliseconds(SDLWindow::kCursorAutoHideDelayMs + 300));
  // The three windows are destroyed by now, so a timer left behind would have fired for a window
  // that no longer exists.
  EXPECT_EQ(context_->pending_timer_count(), 0u);
}

TEST_F(SDLWindowTest, PresentersThatTakeXlibSurfacesGetTheWindowsDisplayAndWindow) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  qel::test::FakePresenter xlib_presenter(Surface::TypeBit(Surface::TypeIndex::kXlibWindow));
  // Attached while the window is closed; the surface comes with the opening.
  window->SetPresenter(&xlib_presenter);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));

  Surface* surface = window->presenter_surface();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(xlib_presenter.surface(), surface);
  ASSERT_EQ(surface->GetType(), Surface::TypeIndex::kXlibWindow);
  // The cast is unchecked and relies on the type test above, which is why that one is fatal.
  auto* xlib_surface = static_cast<qel::ui::XlibWindowSurface*>(surface);
  EXPECT_NE(xlib_surface->display(), nullptr);
  // The surface has to name the same X window that the window's own handles do, or the presenter
  // would draw somewhere else.
  EXPECT_EQ(xlib_surface->window(), XWindowOf(*window));
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ASSERT_TRUE(surface->GetSize(width, height));
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);

  // A presenter of other surface types gets none.
  qel::test::FakePresenter other_presenter;
  // Replaces the presenter while the window is open. The surface goes away, yet the new presenter
  // is still attached to the window.
  window->SetPresenter(&other_presenter);
  EXPECT_EQ(window->presenter_surface(), nullptr);
  EXPECT_EQ(other_presenter.window(), window.get());
  // Detaches while both objects are alive: other_presenter is declared after window and so is
  // destroyed before it.
  window->SetPresenter(nullptr);
}

TEST_F(SDLWindowTest, PaintRequestsQueueOneExposeUntilItIsHandled) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  qel::test::FakePresenter presenter(Surface::TypeBit(Surface::TypeIndex::kXlibWindow));
  window->SetPresenter(&presenter);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  // Opening causes exposes of its own. They are handled here so that the count starts from zero.
  PumpFor(milliseconds(100));
  Uint32 window_id = SDL_GetWindowID(window->sdl_window());
  // Looks into SDL's queue without taking anything out. SDL_PEEKEVENT leaves the events in place,
  // and the window id keeps other windows' exposes out of the count.
  auto queued_exposes = [&] {
    SDL_Event events[256];
    int count = SDL_PeepEvents(events, 256, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    int exposes = 0;
    for (int i = 0; i < count; ++i) {
      if (events[i].window.windowID == window_id &&
          events[i].window.event == SDL_WINDOWEVENT_EXPOSED) {
        ++exposes;
      }
    }
    return exposes;
  };
  ASSERT_EQ(queued_exposes(), 0);
  // Three requests with no pump in between have to share one queued expose.
  for (int i = 0; i < 3; ++i) window->RequestPaint();
  EXPECT_EQ(queued_exposes(), 1);
  context_->PumpEventsFromUIThread();
  EXPECT_EQ(queued_exposes(), 0);
  // Once the expose has been handled, a new request has to queue another; otherwise the window
  // would paint once and then never again.
  window->RequestPaint();
  EXPECT_EQ(queued_exposes(), 1);
}

// SDL gives finger positions as fractions of the window, which are multiplied by its size: 0.25 *
// 1280 = 320 and 0.5 * 720 = 360. A value of 1.0 gives 1280, the right edge itself, and is not
// pulled back to the last pixel.
TEST_F(SDLWindowTest, TouchEventsArriveInClientPixels) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingInput input;
  window->AddInputListener(&input, 0);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  Uint32 window_id = SDL_GetWindowID(window->sdl_window());
  struct Case {
    Uint32 type;
    SDL_FingerID finger;
    float x, y;
    TouchEvent::Action action;
    float client_x, client_y;
  } cases[] = {
      {SDL_FINGERDOWN, 7, 0.25f, 0.5f, TouchEvent::Action::kDown, 320.0f, 360.0f},
      {SDL_FINGERMOTION, 7, 0.5f, 0.75f, TouchEvent::Action::kMove, 640.0f, 540.0f},
      {SDL_FINGERUP, 7, 1.0f, 0.0f, TouchEvent::Action::kUp, 1280.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SDL_Event event;
    SDL_zero(event);
    event.type = c.type;
    // The touch device's id differs from the finger's id of 7, so passing on the wrong one would
    // fail the id check below.
    event.tfinger.touchId = 1;
    event.tfinger.fingerId = c.finger;
    event.tfinger.x = c.x;
    event.tfinger.y = c.y;
    event.tfinger.pressure = 1.0f;
    // Names the window that is to receive the event, as with SDL's own events.
    event.tfinger.windowID = window_id;
    ASSERT_NO_FATAL_FAILURE(PushEvent(event));
  }
  ASSERT_TRUE(PumpUntil([&] { return input.touches.size() >= std::size(cases); }));
  ASSERT_EQ(input.touches.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(input.touches[i].id, 7);
    EXPECT_EQ(input.touches[i].action, cases[i].action);
    EXPECT_FLOAT_EQ(input.touches[i].x, cases[i].client_x);
    EXPECT_FLOAT_EQ(input.touches[i].y, cases[i].client_y);
  }
}

TEST_F(SDLWindowTest, OnlyTheFirstFileOfADropIsDelivered) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingListener listener;
  window->AddListener(&listener);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  Uint32 window_id = SDL_GetWindowID(window->sdl_window());
  // Queues one step of a drop. The begin and complete events carry no file, so their pointer stays
  // null.
  auto push_drop = [&](Uint32 type, const char* file) {
    SDL_Event event;
    SDL_zero(event);
    event.type = type;
    event.drop.windowID = window_id;
    // The loop frees drop payloads, as SDL's own are allocated.
    event.drop.file = file ? SDL_strdup(file) : nullptr;
    PushEvent(event);
  };
  // Three files, then a drop of text, then one file.
  push_drop(SDL_DROPBEGIN, nullptr);
  push_drop(SDL_DROPFILE, "/games/sorvane/first.iso");
  push_drop(SDL_DROPFILE, "/games/sorvane/second.iso");
  push_drop(SDL_DROPFILE, "/games/sorvane/third.iso");
  push_drop(SDL_DROPCOMPLETE, nullptr);
  push_drop(SDL_DROPBEGIN, nullptr);
  // A drop of text reports no path and must not use up the place of the first file in the drop
  // that follows.
  push_drop(SDL_DROPTEXT, "some text");
  push_drop(SDL_DROPCOMPLETE, nullptr);
  push_drop(SDL_DROPBEGIN, nullptr);
  push_drop(SDL_DROPFILE, "/games/sorvane/update.pkg");
  push_drop(SDL_DROPCOMPLETE, nullptr);
  // A fixed time and not a wait for two paths, so that a wrongly delivered second or third file
  // would also have arrived.
  PumpFor(milliseconds(100));
  EXPECT_EQ(listener.drops,
            (std::vector<std::string>{"/games/sorvane/first.iso", "/games/sorvane/update.pkg"}));
}

// Three characters become four code units: the first two take one each, and the last, U+1F600, is
// split into the surrogate pair 0xD83D and 0xDE00. Each unit arrives as a character event of its
// own.
TEST_F(SDLWindowTest, TextArrivesAsUtf16CodeUnits) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  RecordingInput input;
  window->AddInputListener(&input, 0);
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_TEXTINPUT;
  event.text.windowID = SDL_GetWindowID(window->sdl_window());
  // é, the euro sign and a character outside the basic plane.
  std::strcpy(event.text.text, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The text is stored inside the event and copied with it, so the same variable can be refilled
  // for the next push.
  ASSERT_NO_FATAL_FAILURE(PushEvent(event));
  // Malformed text is dropped.
  std::strcpy(event.text.text, "\xC3");
  ASSERT_NO_FATAL_FAILURE(PushEvent(event));
  ASSERT_TRUE(PumpUntil([&] { return input.keys.size() >= 4; }));
  // Leaves time for a character from the malformed text to turn up, which would make the list
  // below too long.
  PumpFor(milliseconds(50));
  std::vector<VirtualKey> units;
  for (const KeyRecord& record : input.Keys(KeyRecord::Kind::kChar)) units.push_back(record.key);
  EXPECT_EQ(units, (std::vector<VirtualKey>{0x00E9, 0x20AC, 0xD83D, 0xDE00}));
}

TEST_F(SDLWindowTest, IconsAreSetOnTheWindowAndTakenAwayAgain) {
  std::unique_ptr<SDLWindow> window = CreateWindow();
  ASSERT_TRUE(window);
  // Four pixels with differing alpha, among them half and fully transparent ones. Losing the
  // alpha, or clearing the colour where it is zero, would change the values read back.
  qel::test::IconBitmapSpec spec{2,  2,   32, {}, {0xFF112233, 0x80445566, 0xFF778899, 0x00AABBCC},
                                 {}, true};
  std::vector<std::uint8_t> icon = qel::test::BuildIconBitmap(spec);
  // Set while closed, applied when the window opens.
  window->SetIcon(icon.data(), icon.size());
  ASSERT_NO_FATAL_FAILURE(OpenAndShow(*window));
  unsigned long x_window = XWindowOf(*window);
  std::optional<std::vector<unsigned long>> property =
      xvfb_->ReadProperty(x_window, "_NET_WM_ICON");
  ASSERT_TRUE(property);
  // The property holds the width, the height and then one ARGB value per pixel, so 2 + 2 * 2 = 6
  // numbers.
  EXPECT_EQ(*property,
            (std::vector<unsigned long>{2, 2, 0xFF112233, 0x80445566, 0xFF778899, 0x00AABBCC}));

  // Data that is no icon leaves the icon as it was.
  qel::test::LogCapture log;
  // Eight bytes that form no valid icon. The call has to log one warning and leave the property as
  // it was read before.
  const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  window->SetIcon(garbage, sizeof(garbage));
  EXPECT_EQ(log.Count(spdlog::level::warn, "Window icon not changed", "core"), 1);
  EXPECT_EQ(xvfb_->ReadProperty(x_window, "_NET_WM_ICON"), property);

  // No data: back to the desktop's default.
  window->SetIcon(nullptr, 0);
  // An empty result means that the property is gone, not that it holds an empty icon.
  EXPECT_FALSE(xvfb_->ReadProperty(x_window, "_NET_WM_ICON"));
}

TEST_F(SDLWindowTest, OpeningFailsWithALogLineWithoutSDLVideo) {
  // A context that was never initialized has no SDL video.
  context_.reset();
  // SDL counts the users of each subsystem. This takes one more reference off video and events,
  // and does nothing where the count is already zero.
  SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  SDLWindowedAppContext uninitialized;
  // Calls the factory directly, because CreateWindow uses context_, which is null here. Creating
  // succeeds without SDL video, and the failure comes with Open.
  std::unique_ptr<Window> window = Window::Create(uninitialized, "Sorvane", 1280, 720);
  ASSERT_TRUE(window);
  qel::test::LogCapture log;
  EXPECT_FALSE(window->Open());
  // A failed opening leaves the window closed, not stuck between two phases, and the log gets one
  // error line.
  EXPECT_EQ(window->phase(), Window::Phase::kClosed);
  EXPECT_EQ(log.Count(spdlog::level::err, "SDL_CreateWindow failed", "core"), 1);
}

}  // namespace
