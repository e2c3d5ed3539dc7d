/*
 * Checks how a window reports its life cycle and input to listeners, keeps its state and pairs
 * with a presenter, using a fake window and a fake presenter in place of a real platform.
 * Recording listeners append a line for an event to a log, and the tests compare the log as a
 * whole, so order, repeats and gaps count alike. Many tests give a listener an action that changes
 * the window or its listeners in the middle of a dispatch. The fixture's window starts closed, and
 * a test opens it before expecting events, then clears the log when the opening events are not
 * wanted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/ui/menu_item.h"
#include "qel/ui/window.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/log_capture.h"
#include "qel_test/ui_fakes.h"

// The program's demo-path settings, which the window reads by name.
QEL_DEFINE_BOOL(sorvane_demo_path, false, "Test", "Demo path");
QEL_DEFINE_BOOL(sorvane_demo_path_probe, false, "Test", "Demo path probe");

namespace {

using qel::test::FakePresenter;
using qel::test::FakeWindow;
using qel::test::HeadlessAppContext;
using qel::ui::KeyEvent;
using qel::ui::MenuItem;
using qel::ui::MouseEvent;
using qel::ui::TouchEvent;
using qel::ui::UIEvent;
using qel::ui::UISetupEvent;
using qel::ui::Window;
using Phase = qel::ui::Window::Phase;
using Log = std::vector<std::string>;

// Records every life-cycle event as "<name>:<event>" (with ":initial" for the
// opening sequence) and then runs its action, if any.
class RecordingListener : public qel::ui::WindowListener {
 public:
  // The log is held by reference, so it must outlive the listener. Several listeners share one
  // log, which is how a test sees their relative order.
  RecordingListener(std::string name, Log& log) : name_(std::move(name)), log_(log) {}

  // Receives the event name without the listener's name, such as "resize", so that an action can
  // pick the event it reacts to.
  std::function<void(const std::string& event)> action;

  void OnOpened(UISetupEvent& e) override { Record("opened", e); }
  void OnClosing(UIEvent& e) override { Record("closing", e); }
  void OnDpiChanged(UISetupEvent& e) override { Record("dpi", e); }
  void OnResize(UISetupEvent& e) override { Record("resize", e); }
  void OnGotFocus(UISetupEvent& e) override { Record("got_focus", e); }
  void OnLostFocus(UISetupEvent& e) override { Record("lost_focus", e); }
  // The path becomes part of the entry, so the log shows which file was reported and not just that
  // a drop took place.
  void OnFileDrop(qel::ui::FileDropEvent& e) override {
    Record("drop " + e.path().string(), e);
  }

 private:
  // The cast gives null for an event that is not a setup event, and such an event is logged
  // without the suffix. The entry is written before the action runs, so it is kept even if the
  // action destroys the window, and nothing touches the event after the action.
  void Record(const std::string& event, UIEvent& e) {
    auto* setup = dynamic_cast<UISetupEvent*>(&e);
    log_.push_back(name_ + ":" + event + (setup && setup->is_initial_setup() ? ":initial" : ""));
    if (action) action(event);
  }

  std::string name_;
  Log& log_;
};

// Records "<name>:<event>", runs its action, then marks the event handled
// when asked to.
class RecordingInputListener : public qel::ui::WindowInputListener {
 public:
  RecordingInputListener(std::string name, Log& log, bool handles = false)
      : name_(std::move(name)), log_(log), handles_(handles) {}

  // Runs while the event is still unmarked by this listener. Tests use it to add or remove
  // listeners, or to close the window, while the event is on its way down.
  std::function<void()> action;

  void OnKeyDown(KeyEvent& e) override { Record("key_down", e); }
  void OnKeyUp(KeyEvent& e) override { Record("key_up", e); }
  void OnKeyChar(KeyEvent& e) override { Record("key_char", e); }
  void OnMouseDown(MouseEvent& e) override { Record("mouse_down", e); }
  void OnMouseMove(MouseEvent& e) override { Record("mouse_move", e); }
  void OnMouseUp(MouseEvent& e) override { Record("mouse_up", e); }
  void OnMouseWheel(MouseEvent& e) override { Record("mouse_wheel", e); }
  void OnTouchEvent(TouchEvent& e) override { Record("touch", e); }

 private:
  // A template because key, mouse and touch events are separate types that share set_handled. The
  // mark is only set and never cleared here, so a listener without handles_ leaves the event as it
  // found it.
  template <typename Event>
  void Record(const char* event, Event& e) {
    log_.push_back(name_ + ":" + event);
    if (action) action();
    if (handles_) e.set_handled(true);
  }

  std::string name_;
  Log& log_;
  bool handles_;
};

// Builds a key event with no modifiers of interest to these tests. Passing true for prev_state
// describes a key that was already down, which the F10 test uses as auto-repeat.
KeyEvent Key(Window* window, qel::ui::VirtualKey key, bool prev_state = false) {
  return KeyEvent(window, key, 1, prev_state, false, false, false, false);
}

// The window sits behind a pointer so that a test can destroy it in the middle of a call; after
// window_.reset() the window() accessor must not be used, as it dereferences the pointer. The
// context is declared before the window because the window's constructor takes it, and members are
// destroyed in reverse order, so the context also outlives the window.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : window_(std::make_unique<FakeWindow>(context_, "Title", 1280, 720)) {}

  FakeWindow& window() { return *window_; }

  HeadlessAppContext context_;
  std::unique_ptr<FakeWindow> window_;
  Log log_;
};

TEST_F(WindowTest, OpenSendsTheOpeningEventsInOrder) {
  RecordingListener a("a", log_);
  window().AddListener(&a);
  Phase phase_seen = Phase::kClosed;
  // Overwritten at each event, so the value checked below is the phase during the last one,
  // got_focus. Starting from kClosed proves that the action ran.
  a.action = [&](const std::string&) { phase_seen = window().phase(); };

  ASSERT_TRUE(window().Open());

  EXPECT_EQ(log_, (Log{"a:opened:initial", "a:dpi:initial", "a:resize:initial",
                       "a:got_focus:initial"}));
  EXPECT_EQ(phase_seen, Phase::kOpen);
  EXPECT_EQ(window().phase(), Phase::kOpen);
  EXPECT_EQ(window().GetActualPhysicalWidth(), 1280u);
  EXPECT_EQ(window().GetActualPhysicalHeight(), 720u);
  EXPECT_TRUE(window().HasFocus());
}

TEST_F(WindowTest, OpenWithoutFocusSendsNoFocusEvent) {
  RecordingListener a("a", log_);
  window().AddListener(&a);
  // With the fake opening unfocused, the sequence ends after resize. A focus event is therefore a
  // report of real focus and not a fixed part of opening.
  window().open_with_focus = false;
  ASSERT_TRUE(window().Open());
  EXPECT_EQ(log_, (Log{"a:opened:initial", "a:dpi:initial", "a:resize:initial"}));
  EXPECT_FALSE(window().HasFocus());
}

TEST_F(WindowTest, OpenDoesNothingUnlessClosed) {
  ASSERT_TRUE(window().Open());
  // A second Open reports success because the window is already open, but the platform count stays
  // at 1.
  EXPECT_TRUE(window().Open());
  EXPECT_EQ(window().calls().open, 1);
}

TEST_F(WindowTest, FailedOpenLeavesTheWindowClosedAndReopenable) {
  RecordingListener a("a", log_);
  window().AddListener(&a);
  // A refused platform open must leave no trace: no event is sent and the phase returns to
  // kClosed. That is what lets the second attempt below start afresh on the same object.
  window().open_succeeds = false;
  EXPECT_FALSE(window().Open());
  EXPECT_EQ(window().phase(), Phase::kClosed);
  EXPECT_TRUE(log_.empty());

  window().open_succeeds = true;
  EXPECT_TRUE(window().Open());
  EXPECT_EQ(window().phase(), Phase::kOpen);
}

TEST_F(WindowTest, PlatformCloseDuringOpenEndsClosedWithoutEvents) {
  RecordingListener a("a", log_);
  window().AddListener(&a);
  // The hook closes the window from within Open, before an opening event has gone out. Since the
  // listeners never heard of an opening, they hear of no closing either.
  window().during_open = [](FakeWindow& w) {
    w.PlatformClose();
    EXPECT_EQ(w.phase(), Phase::kClosed);
  };
  // Open still returns true here, so a true result alone does not prove that the window is open; a
  // caller that depends on it has to look at phase().
  EXPECT_TRUE(window().Open());
  EXPECT_EQ(window().phase(), Phase::kClosed);
  EXPECT_TRUE(log_.empty());
}

TEST_F(WindowTest, CloseSendsLostFocusThenClosingAndEndsClosed) {
  RecordingListener a("a", log_);
  ASSERT_TRUE(window().Open());
  // Added only after opening, so the log starts empty and needs no clearing.
  window().AddListener(&a);
  Phase phase_seen = Phase::kClosed;
  a.action = [&](const std::string&) { phase_seen = window().phase(); };

  window().RequestClose();

  // Focus is given up first, while the window is still in kClosing. The phase becomes kClosed only
  // after the closing event has been delivered, so a listener can tell a window that is going from
  // one that is gone.
  EXPECT_EQ(log_, (Log{"a:lost_focus", "a:closing"}));
  EXPECT_EQ(phase_seen, Phase::kClosing);
  EXPECT_EQ(window().phase(), Phase::kClosed);
  EXPECT_FALSE(window().HasFocus());
}

TEST_F(WindowTest, ListenersReceiveEventsInOrderOfAdditionOnce) {
  RecordingListener a("a", log_), b("b", log_), c("c", log_);
  window().AddListener(&a);
  window().AddListener(&b);
  // Adding a listener twice neither repeats it nor moves it: the order stays a, b, c, where a move
  // to the end would give b, a, c.
  window().AddListener(&a);  // already present
  window().AddListener(&c);
  ASSERT_TRUE(window().Open());
  log_.clear();

  window().ReportDpiChange();

  EXPECT_EQ(log_, (Log{"a:dpi", "b:dpi", "c:dpi"}));
}

TEST_F(WindowTest, RemovingAListenerDuringDispatchSkipsOnlyThatListener) {
  // Each row removes one listener from inside another's callback. When 1 removes 2, the walk must
  // go on to 3. When 2 removes 0, which has already been called, the list gets shorter behind the
  // walk, and 3 must still be called exactly once.
  struct Case {
    const char* name;
    int remover;  // index of the listener that removes
    int removed;
    Log expected;
  } cases[] = {
      {"itself", 1, 1, {"0:dpi", "1:dpi", "2:dpi", "3:dpi"}},
      {"the next one", 1, 2, {"0:dpi", "1:dpi", "3:dpi"}},
      {"a later one", 0, 3, {"0:dpi", "1:dpi", "2:dpi"}},
      {"an earlier one", 2, 0, {"0:dpi", "1:dpi", "2:dpi", "3:dpi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessAppContext context;
    FakeWindow window(context, "Title", 640, 480);
    Log log;
    // The window keeps the raw pointers, so each listener is allocated on its own: growing the
    // vector moves the unique_ptrs but not the listeners.
    std::vector<std::unique_ptr<RecordingListener>> listeners;
    for (int i = 0; i < 4; ++i) {
      listeners.push_back(std::make_unique<RecordingListener>(std::to_string(i), log));
      window.AddListener(listeners.back().get());
    }
    ASSERT_TRUE(window.Open());
    // Drops the opening events, which would otherwise come before the expected entries. The action
    // is attached only after this, so the removal happens during the DPI event and not during
    // opening.
    log.clear();
    RecordingListener* removed = listeners[c.removed].get();
    listeners[c.remover]->action = [&](const std::string&) { window.RemoveListener(removed); };

    window.ReportDpiChange();
    EXPECT_EQ(log, c.expected);

    // The removed listener stays removed for later events.
    listeners[c.remover]->action = nullptr;
    // One of four listeners was removed in each row, so three entries are expected even where all
    // four saw the first event.
    log.clear();
    window.ReportDpiChange();
    EXPECT_EQ(log.size(), 3u);
  }
}

TEST_F(WindowTest, AListenerAddedDuringDispatchReceivesTheSameEvent) {
  RecordingListener a("a", log_), b("b", log_), late("late", log_);
  window().AddListener(&a);
  window().AddListener(&b);
  ASSERT_TRUE(window().Open());
  log_.clear();
  // The walk cannot fix its end before it starts: late joins the list while a is being called and
  // still gets the event, after b, in its order of addition.
  a.action = [&](const std::string&) { window().AddListener(&late); };

  window().ReportDpiChange();

  EXPECT_EQ(log_, (Log{"a:dpi", "b:dpi", "late:dpi"}));
}

TEST_F(WindowTest, InputListenersRunFromTheLargestZOrderAndLaterFirstAmongEquals) {
  RecordingInputListener low("low", log_), first("first", log_), second("second", log_),
      high("high", log_);
  // The additions run from low to high while delivery runs the other way: 9, then the two at 5
  // with the later one first, then 1. Nobody marks the event handled, so it travels all the way
  // down.
  window().AddInputListener(&low, 1);
  window().AddInputListener(&first, 5);
  window().AddInputListener(&second, 5);
  window().AddInputListener(&high, 9);
  ASSERT_TRUE(window().Open());

  MouseEvent e(&window(), MouseEvent::Button::kLeft, 3, 4);
  window().SendMouseDown(e);

  EXPECT_EQ(log_, (Log{"high:mouse_down", "second:mouse_down", "first:mouse_down",
                       "low:mouse_down"}));
}

TEST_F(WindowTest, AHandledInputEventStopsAtTheListenerThatHandledIt) {
  // Only middle marks events as handled. It has z-order 2, so high at 3 is called before it and
  // low at 1 is cut off.
  RecordingInputListener low("low", log_), middle("middle", log_, true), high("high", log_);
  window().AddInputListener(&low, 1);
  window().AddInputListener(&middle, 2);
  window().AddInputListener(&high, 3);
  ASSERT_TRUE(window().Open());

  KeyEvent e = Key(&window(), 0x41);
  window().SendKeyDown(e);

  EXPECT_EQ(log_, (Log{"high:key_down", "middle:key_down"}));
  // The mark stays on the caller's own event object, which is how the sender learns that a
  // listener consumed the input.
  EXPECT_TRUE(e.is_handled());
}

TEST_F(WindowTest, EachInputNotificationReachesItsListenerOperation) {
  RecordingInputListener listener("l", log_);
  window().AddInputListener(&listener, 0);
  ASSERT_TRUE(window().Open());

  // One listener logs a different name for each operation, so a notification sent to the wrong
  // operation shows up as a wrong entry and not just as a wrong count.
  KeyEvent down = Key(&window(), 0x41), up = Key(&window(), 0x41), character = Key(&window(), 'a');
  MouseEvent mouse_down(&window(), MouseEvent::Button::kRight, 1, 2);
  MouseEvent move(&window(), MouseEvent::Button::kNone, 1, 2);
  MouseEvent mouse_up(&window(), MouseEvent::Button::kRight, 1, 2);
  MouseEvent wheel(&window(), MouseEvent::Button::kNone, 1, 2, 0, -120);
  TouchEvent touch(&window(), 7, TouchEvent::Action::kMove, 1.5f, 2.5f);
  window().SendKeyDown(down);
  window().SendKeyUp(up);
  window().SendKeyChar(character);
  window().SendMouseDown(mouse_down);
  window().SendMouseMove(move);
  window().SendMouseUp(mouse_up);
  window().SendMouseWheel(wheel);
  window().SendTouch(touch);

  EXPECT_EQ(log_, (Log{"l:key_down", "l:key_up", "l:key_char", "l:mouse_down", "l:mouse_move",
                       "l:mouse_up", "l:mouse_wheel", "l:touch"}));
}

// A held key counts as down until its key-up, or until the window can no
// longer hear the key-up: focus lost, the window closed or destroyed.
TEST_F(WindowTest, KeysStayDownUntilReleasedOrTheWindowStopsHearingThem) {
  constexpr qel::ui::VirtualKey kF6 = 0x75;
  constexpr qel::ui::VirtualKey kF10 = 0x79;
  // The ending takes the owning pointer by reference so that the "destroyed" row can reset it. The
  // lambdas capture nothing, which is what allows them to be stored as plain function pointers.
  struct Row {
    const char* name;
    void (*end)(std::unique_ptr<FakeWindow>& window);
    // F10 must be up after every ending, but F6 differs: releasing F10 says nothing about F6,
    // while losing focus, closing or destroying the window clears both.
    bool f6_still_down;
  } rows[] = {
      {"F10 released",
       [](std::unique_ptr<FakeWindow>& window) {
         KeyEvent up = Key(window.get(), kF10);
         window->SendKeyUp(up);
       },
       true},
      {"focus lost", [](std::unique_ptr<FakeWindow>& window) { window->ReportFocus(false); }, false},
      {"closed", [](std::unique_ptr<FakeWindow>& window) { window->RequestClose(); }, false},
      {"destroyed", [](std::unique_ptr<FakeWindow>& window) { window.reset(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto window = std::make_unique<FakeWindow>(context_, "Title", 1280, 720);
    // Handled keys count too.
    RecordingInputListener swallow("s", log_, true);
    window->AddInputListener(&swallow, 0);
    ASSERT_TRUE(window->Open());
    KeyEvent f10 = Key(window.get(), kF10), f6 = Key(window.get(), kF6);
    window->SendKeyDown(f10);
    window->SendKeyDown(f6);
    // The query takes no window: the key state belongs to the program, which is why a window has
    // to clear its keys when it goes. Otherwise a row would start with keys left over from the one
    // before.
    EXPECT_TRUE(qel::ui::IsHostKeyDown(kF10));
    EXPECT_TRUE(qel::ui::IsHostKeyDown(kF6));
    EXPECT_FALSE(qel::ui::IsHostKeyDown(0x41));

    row.end(window);
    EXPECT_FALSE(qel::ui::IsHostKeyDown(kF10));
    EXPECT_EQ(qel::ui::IsHostKeyDown(kF6), row.f6_still_down);
    // The window is null after the "destroyed" row. In the rows where F6 was already cleared, a
    // late key-up must do no harm and leave it up.
    if (window) {
      KeyEvent up = Key(window.get(), kF6);
      window->SendKeyUp(up);
      EXPECT_FALSE(qel::ui::IsHostKeyDown(kF6));
      // The listener is declared after the window and so is destroyed before it. Removing it first
      // keeps the window from holding a pointer to a dead listener.
      window->RemoveInputListener(&swallow);
    }
  }
  // Codes beyond the keyboard's (controller keystrokes) are never down.
  KeyEvent start = Key(&window(), 0x5814);
  window().SendKeyDown(start);
  EXPECT_FALSE(qel::ui::IsHostKeyDown(0x5814));
}

// The pointer follows the focused window's mouse events, handled or not,
// and is forgotten when the window stops hearing them.
TEST_F(WindowTest, ThePointerFollowsTheFocusedWindowUntilItStopsHearingIt) {
  using Button = MouseEvent::Button;
  // Each ending must make the program forget the pointer. The check at the start of the next row,
  // before a mouse event is sent, would also notice a position left behind.
  struct Row {
    const char* name;
    void (*end)(std::unique_ptr<FakeWindow>& window);
  } rows[] = {
      {"focus lost", [](std::unique_ptr<FakeWindow>& window) { window->ReportFocus(false); }},
      {"closed", [](std::unique_ptr<FakeWindow>& window) { window->RequestClose(); }},
      {"destroyed", [](std::unique_ptr<FakeWindow>& window) { window.reset(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto window = std::make_unique<FakeWindow>(context_, "Title", 1280, 720);
    RecordingInputListener swallow("s", log_, true);
    window->AddInputListener(&swallow, 0);
    ASSERT_TRUE(window->Open());
    qel::ui::HostPointer pointer;
    // A marker value: when there is no pointer to report, the call must return false and leave the
    // caller's structure as it was.
    pointer.x = -99;
    EXPECT_FALSE(qel::ui::GetHostPointer(pointer));  // no event yet
    EXPECT_EQ(pointer.x, -99);

    MouseEvent move(window.get(), Button::kNone, 10, 20);
    window->SendMouseMove(move);
    ASSERT_TRUE(qel::ui::GetHostPointer(pointer));
    EXPECT_EQ(pointer.x, 10);
    EXPECT_EQ(pointer.y, 20);
    EXPECT_FALSE(pointer.right);
    // Button state builds up over events. After right down and left down both are held, and the
    // move that follows names no button yet must not release either of them.
    MouseEvent right_down(window.get(), Button::kRight, 30, 40);
    window->SendMouseDown(right_down);
    MouseEvent left_down(window.get(), Button::kLeft, 30, 40);
    window->SendMouseDown(left_down);
    MouseEvent drag(window.get(), Button::kNone, -5, 50);  // captured beyond the edge
    window->SendMouseMove(drag);
    ASSERT_TRUE(qel::ui::GetHostPointer(pointer));
    // Positions outside the window are passed on as they are, with -5 neither clamped to 0 nor
    // dropped, so a drag can be followed past the edge.
    EXPECT_EQ(pointer.x, -5);
    EXPECT_EQ(pointer.y, 50);
    EXPECT_TRUE(pointer.right);
    EXPECT_TRUE(pointer.left);
    EXPECT_FALSE(pointer.middle);
    // Releasing the left button clears that button alone; the right one stays held because its own
    // release has not come.
    MouseEvent left_up(window.get(), Button::kLeft, -5, 50);
    window->SendMouseUp(left_up);
    ASSERT_TRUE(qel::ui::GetHostPointer(pointer));
    EXPECT_FALSE(pointer.left);
    EXPECT_TRUE(pointer.right);

    row.end(window);
    EXPECT_FALSE(qel::ui::GetHostPointer(pointer));
    if (window) {
      // Unfocused, the window's mouse events are not the program's pointer.
      MouseEvent hover(window.get(), Button::kNone, 1, 2);
      // The move is sent to a window that is unfocused or closed. If it counted, a window in the
      // background could bring back the pointer that the ending had just cleared.
      window->SendMouseMove(hover);
      EXPECT_FALSE(qel::ui::GetHostPointer(pointer));
      window->RemoveInputListener(&swallow);
    }
  }
}

// From the top, the first three additions give c, b, a. Adding b again with the same z-order
// changes nothing, where a fresh insertion would put it above c as the later of equals. Adding a
// with 3 takes it out of its old place and puts it above both, giving a, c, b.
TEST_F(WindowTest, ReaddingAnInputListenerMovesItOnlyForAnotherZOrder) {
  RecordingInputListener a("a", log_), b("b", log_), c("c", log_);
  window().AddInputListener(&a, 1);
  window().AddInputListener(&b, 2);
  window().AddInputListener(&c, 2);
  window().AddInputListener(&b, 2);  // same z-order: stays below c
  window().AddInputListener(&a, 3);  // moves to the top
  ASSERT_TRUE(window().Open());

  KeyEvent e = Key(&window(), 0x41);
  window().SendKeyDown(e);

  EXPECT_EQ(log_, (Log{"a:key_down", "c:key_down", "b:key_down"}));
}

TEST_F(WindowTest, RemovingInputListenersDuringPropagation) {
  // Removing the listener below takes away the very next step of the walk, so 2 removing 1 must
  // lead straight to 0. Removing 3 from 1 changes the part already walked, and 0 must still be
  // reached once, without a repeat of 1.
  struct Case {
    const char* name;
    int remover;
    int removed;
    Log expected;
  } cases[] = {
      // Listener i has z-order i, so 3 is called first.
      {"itself", 2, 2, {"3:key_down", "2:key_down", "1:key_down", "0:key_down"}},
      {"the one below", 2, 1, {"3:key_down", "2:key_down", "0:key_down"}},
      {"one already called", 1, 3, {"3:key_down", "2:key_down", "1:key_down", "0:key_down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessAppContext context;
    FakeWindow window(context, "Title", 640, 480);
    Log log;
    std::vector<std::unique_ptr<RecordingInputListener>> listeners;
    for (int i = 0; i < 4; ++i) {
      listeners.push_back(std::make_unique<RecordingInputListener>(std::to_string(i), log));
      // The z-order equals the index, so the walk runs through the vector backwards.
      window.AddInputListener(listeners.back().get(), static_cast<std::size_t>(i));
    }
    ASSERT_TRUE(window.Open());
    RecordingInputListener* removed = listeners[c.removed].get();
    listeners[c.remover]->action = [&] { window.RemoveInputListener(removed); };

    KeyEvent e = Key(&window, 0x41);
    window.SendKeyDown(e);
    EXPECT_EQ(log, c.expected);
  }
}

TEST_F(WindowTest, AnInputListenerAddedBelowDuringPropagationIsReached) {
  RecordingInputListener top("top", log_), bottom("bottom", log_), added("added", log_),
      above("above", log_);
  window().AddInputListener(&top, 5);
  window().AddInputListener(&bottom, 1);
  ASSERT_TRUE(window().Open());
  // The walk stands at z-order 5 when both are added. The one at 3 lies between it and bottom at
  // 1, so it is called next; the one at 7 lies behind the walk, and going back for it would break
  // the top-down order.
  top.action = [&] {
    window().AddInputListener(&added, 3);
    window().AddInputListener(&above, 7);  // above the walk: not this time
  };

  KeyEvent e = Key(&window(), 0x41);
  window().SendKeyDown(e);

  EXPECT_EQ(log_, (Log{"top:key_down", "added:key_down", "bottom:key_down"}));
}

TEST_F(WindowTest, ClosingInsideADispatchStaysClosedDispatchingUntilItReturns) {
  RecordingListener watcher("w", log_);
  RecordingInputListener closer("closer", log_), lower("lower", log_);
  window().AddListener(&watcher);
  window().AddInputListener(&closer, 2);
  window().AddInputListener(&lower, 1);
  ASSERT_TRUE(window().Open());
  log_.clear();
  Phase phase_after_close = Phase::kOpen;
  bool reopen_result = false;
  // The close runs to its end inside the key event: lost_focus and closing are delivered before
  // RequestClose returns, so their entries follow closer's own. The phase is then
  // kClosedDispatching and not kClosed, because SendKeyDown is still on the stack.
  closer.action = [&] {
    window().RequestClose();
    phase_after_close = window().phase();
    reopen_result = window().Open();
  };

  KeyEvent e = Key(&window(), 0x41);
  window().SendKeyDown(e);

  EXPECT_EQ(phase_after_close, Phase::kClosedDispatching);
  // As with an open window, Open returns true without doing anything. A caller that wants to
  // reopen has to wait until the dispatch has returned.
  EXPECT_TRUE(reopen_result);
  EXPECT_EQ(window().calls().open, 1);  // the reopen did nothing
  // The lower listener no longer receives the event of a closed window.
  EXPECT_EQ(log_, (Log{"closer:key_down", "w:lost_focus", "w:closing"}));
  // Once SendKeyDown has returned, the phase settles at kClosed and the same window can be opened
  // again, which brings the platform count to 2.
  EXPECT_EQ(window().phase(), Phase::kClosed);
  EXPECT_TRUE(window().Open());
  EXPECT_EQ(window().calls().open, 2);
}

TEST_F(WindowTest, DestroyingTheWindowInsideAListenerEndsEveryDispatch) {
  RecordingListener destroyer("destroyer", log_), after("after", log_);
  FakePresenter presenter;
  window().AddListener(&destroyer);
  window().AddListener(&after);
  window().SetPresenter(&presenter);
  ASSERT_TRUE(window().Open());
  log_.clear();
  destroyer.action = [&](const std::string& event) {
    // Deletes the window while its ReportSize is still running. From here on the dispatch must not
    // touch the window, nor call the listener that is next in line.
    if (event == "resize") window_.reset();
  };

  // Keeps the address for the call, since window_ becomes null during it. The pointer dangles
  // afterwards, so the checks below look only at window_, the log and the presenter.
  FakeWindow* raw = window_.get();
  EXPECT_TRUE(raw->ReportSize(800, 600));

  EXPECT_EQ(window_, nullptr);
  // Destroying an open window sends no lost_focus or closing: the log ends with the event whose
  // listener destroyed it. The presenter is still detached and loses its surface.
  EXPECT_EQ(log_, (Log{"destroyer:resize"}));
  EXPECT_EQ(presenter.window(), nullptr);
  EXPECT_EQ(presenter.surface(), nullptr);
}

TEST_F(WindowTest, DestroyingTheWindowWhileClosingEndsTheClose) {
  RecordingListener destroyer("destroyer", log_), after("after", log_);
  window().AddListener(&destroyer);
  window().AddListener(&after);
  ASSERT_TRUE(window().Open());
  log_.clear();
  // Both listeners get lost_focus, because the window is destroyed only at the closing event.
  // PlatformClose then has to stop at once: after gets no closing event, and no later step may use
  // the window.
  destroyer.action = [&](const std::string& event) {
    if (event == "closing") window_.reset();
  };

  window_->PlatformClose();

  EXPECT_EQ(window_, nullptr);
  EXPECT_EQ(log_, (Log{"destroyer:lost_focus", "after:lost_focus", "destroyer:closing"}));
}

TEST_F(WindowTest, StateIsKeptWhileClosedAndPushedOnlyWhileOpen) {
  RecordingListener a("a", log_);
  window().AddListener(&a);
  // These calls change only the window's own record, as there is no platform window to receive
  // them yet. Focus is different: it is a request and not a state, so nothing of it is checked
  // later.
  window().SetTitle("Closed title");
  window().SetFullscreen(true);
  window().SetCursorVisibility(Window::CursorVisibility::kHidden);
  window().CaptureMouse();
  window().SetMainMenu(MenuItem::Create(MenuItem::Type::kMenuBar));
  window().Focus();

  // The counters are added up so that a single push from any of the six calls makes the sum differ
  // from zero.
  const auto& calls = window().calls();
  EXPECT_EQ(calls.title + calls.fullscreen + calls.cursor_visibility + calls.mouse_capture +
                calls.main_menu + calls.focus,
            0);

  // A full round of opening and closing, to show that closing drops neither the settings, nor the
  // capture count, nor the menu.
  ASSERT_TRUE(window().Open());
  window().RequestClose();
  ASSERT_EQ(window().phase(), Phase::kClosed);

  EXPECT_EQ(window().title(), "Closed title");
  EXPECT_TRUE(window().IsFullscreen());
  EXPECT_EQ(window().cursor_visibility(), Window::CursorVisibility::kHidden);
  EXPECT_EQ(window().mouse_capture_request_count(), 1u);
  EXPECT_NE(window().main_menu(), nullptr);

  log_.clear();
  ASSERT_TRUE(window().Open());
  EXPECT_EQ(log_.front(), "a:opened:initial");  // listeners survive closing
}

TEST_F(WindowTest, SettersPushOnlyChanges) {
  ASSERT_TRUE(window().Open());
  // The title given by the fixture, full screen off and a visible cursor are the starting values,
  // so none of these three calls may reach the platform.
  window().SetTitle("Title");  // unchanged
  window().SetFullscreen(false);
  window().SetCursorVisibility(Window::CursorVisibility::kVisible);
  EXPECT_EQ(window().calls().title, 0);
  EXPECT_EQ(window().calls().fullscreen, 0);
  EXPECT_EQ(window().calls().cursor_visibility, 0);

  window().SetTitle("Other");
  window().SetFullscreen(true);
  window().SetCursorVisibility(Window::CursorVisibility::kAutoHidden);
  // The cursor goes from visible to auto-hidden to hidden, which is two changes and two pushes.
  // The platform is told the value being replaced, so the last old value is kAutoHidden and not
  // the original kVisible.
  window().SetCursorVisibility(Window::CursorVisibility::kHidden);
  EXPECT_EQ(window().calls().title, 1);
  EXPECT_EQ(window().calls().fullscreen, 1);
  EXPECT_EQ(window().calls().cursor_visibility, 2);
  EXPECT_EQ(window().last_old_cursor_visibility(), Window::CursorVisibility::kAutoHidden);
}

TEST_F(WindowTest, MouseCaptureIsCounted) {
  ASSERT_TRUE(window().Open());
  // The count is unsigned, so an unmatched release must stop at 0; going below would wrap to a
  // huge number and the mouse could not be released again.
  window().ReleaseMouse();  // more releases than captures
  EXPECT_EQ(window().mouse_capture_request_count(), 0u);
  EXPECT_EQ(window().calls().mouse_release, 0);

  window().CaptureMouse();
  window().CaptureMouse();
  // Each capture reaches the platform, but a release does so only when the count falls to 0: from
  // 2 to 1 nothing is sent, from 1 to 0 one release is.
  EXPECT_EQ(window().calls().mouse_capture, 2);
  window().ReleaseMouse();
  EXPECT_EQ(window().calls().mouse_release, 0);
  window().ReleaseMouse();
  EXPECT_EQ(window().calls().mouse_release, 1);
  EXPECT_EQ(window().mouse_capture_request_count(), 0u);
}

TEST_F(WindowTest, IconWithoutDataOrSizeMeansTheDefaultIcon) {
  const unsigned char data[4] = {1, 2, 3, 4};
  // A missing buffer or a zero size turns both values into null and 0, so the platform side never
  // sees a half-valid pair such as a null pointer with size 4.
  struct Case {
    const char* name;
    const void* buffer;
    std::size_t size;
    const void* expected_buffer;
    std::size_t expected_size;
  } cases[] = {
      {"data", data, sizeof(data), data, sizeof(data)},
      {"null data", nullptr, 4, nullptr, 0},
      {"zero size", data, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window().SetIcon(c.buffer, c.size);
    EXPECT_EQ(window().last_icon_buffer(), c.expected_buffer);
    EXPECT_EQ(window().last_icon_size(), c.expected_size);
    EXPECT_FALSE(window().last_icon_applied_to_platform());  // closed
  }
  ASSERT_TRUE(window().Open());
  window().SetIcon(data, sizeof(data));
  EXPECT_TRUE(window().last_icon_applied_to_platform());
  // Three calls while closed and one while open make 4: unlike the title, an icon is handed on
  // even when the window is closed, with a flag that tells whether to apply it to the platform.
  EXPECT_EQ(window().calls().icon, 4);
}

TEST_F(WindowTest, ANewMainMenuIsAppliedWhileTheOldOneIsStillAlive) {
  bool old_destroyed = false;
  auto old_menu = MenuItem::Create(MenuItem::Type::kMenuBar);
  // Used below only to compare addresses. The old menu has been destroyed by then, so the pointer
  // must not be followed.
  MenuItem* old_raw = old_menu.get();
  // A child whose deleter tells when the old menu lets it go.
  old_menu->AddChild(MenuItem::Create(MenuItem::Type::kString, "x").release(),
                     [&old_destroyed](MenuItem* item) {
                       old_destroyed = true;
                       delete item;
                     });
  window().SetMainMenu(std::move(old_menu));
  ASSERT_TRUE(window().Open());

  auto new_menu = MenuItem::Create(MenuItem::Type::kMenuBar);
  MenuItem* new_raw = new_menu.get();
  window().SetMainMenu(std::move(new_menu));

  // Only the second menu counts. The first was set while the window was closed, and opening the
  // window does not count as a menu change.
  EXPECT_EQ(window().calls().main_menu, 1);
  EXPECT_EQ(window().last_old_main_menu(), old_raw);
  // The fake can count the old menu's one child only if that menu is still whole during the call.
  // It is released afterwards, which the child's deleter records.
  EXPECT_EQ(window().last_old_main_menu_children(), 1u);  // read during the call
  EXPECT_TRUE(old_destroyed);
  EXPECT_EQ(window().main_menu(), new_raw);

  window().SetMainMenuEnabled(false);
  window().CompleteMainMenuItemsUpdate();
  // Enabling or disabling the menu and completing an update of its items each cause one update of
  // the existing menu, and neither counts as a new menu.
  EXPECT_EQ(window().calls().main_menu_update, 2);
}

TEST_F(WindowTest, FocusIsRequestedOnlyWhenOpenWithoutFocus) {
  window().open_with_focus = false;
  // The count goes 0, 1, 1: a closed window cannot ask for focus, an open one without it asks
  // once, and after the platform has reported focus there is nothing left to ask for.
  window().Focus();
  EXPECT_EQ(window().calls().focus, 0);
  ASSERT_TRUE(window().Open());
  window().Focus();
  EXPECT_EQ(window().calls().focus, 1);
  window().ReportFocus(true);
  window().Focus();
  EXPECT_EQ(window().calls().focus, 1);
}

TEST_F(WindowTest, SizeAndFocusReportsSendEventsOnlyForChanges) {
  RecordingListener a("a", log_);
  ASSERT_TRUE(window().Open());
  window().AddListener(&a);

  // The same size as at opening, so the report returns false and sends nothing; likewise focus
  // that the window already has.
  EXPECT_FALSE(window().ReportSize(1280, 720));
  window().ReportFocus(true);
  EXPECT_TRUE(log_.empty());

  EXPECT_TRUE(window().ReportSize(1920, 1080));
  // Leaving and regaining focus are two real changes and give two events. The file drop has no
  // earlier state to compare with and is simply passed on.
  window().ReportFocus(false);
  window().ReportFocus(true);
  window().ReportFileDrop("/tmp/a.bin");
  EXPECT_EQ(log_, (Log{"a:resize", "a:lost_focus", "a:got_focus", "a:drop /tmp/a.bin"}));
  EXPECT_EQ(window().GetActualPhysicalWidth(), 1920u);
}

TEST_F(WindowTest, EventsOfAClosedWindowReachNoListener) {
  RecordingListener a("a", log_);
  RecordingInputListener input("input", log_);
  window().AddListener(&a);
  window().AddInputListener(&input, 0);
  // The window has never been opened, so both kinds of dispatch must drop the event, even though
  // the listeners are registered.
  window().ReportDpiChange();
  KeyEvent e = Key(&window(), 0x41);
  window().SendKeyDown(e);
  EXPECT_TRUE(log_.empty());
}

TEST_F(WindowTest, PresenterSetBeforeOpenGetsItsSurfaceWhenTheWindowOpens) {
  FakePresenter presenter;
  window().SetPresenter(&presenter);
  // The two are linked as soon as the presenter is set, but a surface needs a platform window and
  // so stays null until Open.
  EXPECT_EQ(presenter.window(), &window());
  EXPECT_EQ(presenter.surface(), nullptr);
  EXPECT_EQ(window().presenter_surface(), nullptr);

  ASSERT_TRUE(window().Open());
  ASSERT_NE(window().presenter_surface(), nullptr);
  EXPECT_EQ(presenter.surface(), window().presenter_surface());
  // The window asks for a surface of the types that the presenter supports, so the presenter
  // decides what it can be given.
  EXPECT_EQ(window().last_surface_types(), presenter.GetSupportedSurfaceTypes());
  std::uint32_t width = 0, height = 0;
  ASSERT_TRUE(window().presenter_surface()->GetSize(width, height));
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);

  // Closing takes away only the surface. The link between window and presenter stays, so both
  // sides still name each other.
  window().RequestClose();
  EXPECT_EQ(window().presenter_surface(), nullptr);
  EXPECT_EQ(presenter.surface(), nullptr);
  EXPECT_EQ(presenter.window(), &window());
  EXPECT_EQ(window().presenter(), &presenter);
}

TEST_F(WindowTest, PresenterSetWhileOpenGetsASurfaceAtOnce) {
  ASSERT_TRUE(window().Open());
  FakePresenter presenter;
  window().SetPresenter(&presenter);
  EXPECT_NE(presenter.surface(), nullptr);
  EXPECT_EQ(presenter.surface(), window().presenter_surface());

  // The presenter asks for its first paint when it connects to the surface.
  int requests = window().calls().request_paint;
  window().RequestPaint();
  EXPECT_EQ(window().calls().request_paint, requests + 1);

  // Detaching clears both sides. With no presenter there is nobody to paint, so the request that
  // follows leaves the count where it was.
  window().SetPresenter(nullptr);
  EXPECT_EQ(presenter.window(), nullptr);
  EXPECT_EQ(presenter.surface(), nullptr);
  EXPECT_EQ(window().presenter_surface(), nullptr);
  window().RequestPaint();
  EXPECT_EQ(window().calls().request_paint, requests + 1);
}

TEST_F(WindowTest, APresenterWithoutAMatchingSurfaceTypeGetsNoSurface) {
  // This presenter accepts only a Win32 window handle, which the fake window does not offer. The
  // window tries once, gets nothing, and still opens with the presenter attached, so a presenter
  // has to cope with a null surface.
  FakePresenter presenter(qel::ui::Surface::TypeBit(qel::ui::Surface::TypeIndex::kWin32Hwnd));
  window().SetPresenter(&presenter);
  ASSERT_TRUE(window().Open());
  EXPECT_EQ(window().calls().create_surface, 1);
  EXPECT_EQ(window().presenter_surface(), nullptr);
  EXPECT_EQ(presenter.window(), &window());
}

TEST_F(WindowTest, MovingAPresenterToAnotherWindowDetachesItFromTheFirst) {
  FakePresenter presenter;
  FakeWindow other(context_, "Other", 640, 480);
  ASSERT_TRUE(window().Open());
  ASSERT_TRUE(other.Open());
  window().SetPresenter(&presenter);

  // A presenter serves one window at a time. Setting it on the second window must also clear the
  // first one's presenter and surface, or two windows would claim the same presenter.
  other.SetPresenter(&presenter);

  EXPECT_EQ(presenter.window(), &other);
  EXPECT_EQ(presenter.surface(), other.presenter_surface());
  EXPECT_EQ(window().presenter(), nullptr);
  EXPECT_EQ(window().presenter_surface(), nullptr);
}

TEST_F(WindowTest, APresenterAndItsWindowForgetEachOtherWhenEitherGoes) {
  {
    auto presenter = std::make_unique<FakePresenter>();
    ASSERT_TRUE(window().Open());
    window().SetPresenter(presenter.get());
    // The presenter goes first here and the window must drop its pointer. The second half turns
    // this round: the window goes first and the presenter must be left without window and surface.
    presenter.reset();
    EXPECT_EQ(window().presenter(), nullptr);
    EXPECT_EQ(window().presenter_surface(), nullptr);
  }
  FakePresenter presenter;
  window().SetPresenter(&presenter);
  window_.reset();
  EXPECT_EQ(presenter.window(), nullptr);
  EXPECT_EQ(presenter.surface(), nullptr);
}

TEST_F(WindowTest, TheDisplayRefreshRateIsCachedWhenKnown) {
  window().display_refresh_hz = 144.0f;
  ASSERT_TRUE(window().Open());
  // The cache belongs to the class and not to a window, so it can be read without one and the last
  // known rate wins.
  EXPECT_EQ(Window::CachedDisplayRefreshHz(), 144.0f);

  FakeWindow unknown(context_, "Unknown", 640, 480);  // reports 0: keeps the cache
  ASSERT_TRUE(unknown.Open());
  EXPECT_EQ(Window::CachedDisplayRefreshHz(), 144.0f);

  // Changing the rate has no effect by itself. The window reads it again when the focus changes,
  // as after a move to another display.
  window().display_refresh_hz = 75.0f;
  window().ReportFocus(false);
  window().ReportFocus(true);
  EXPECT_EQ(Window::CachedDisplayRefreshHz(), 75.0f);
}

TEST(WindowFrameCap, FollowsTheRefreshRate) {
  // The rows fit one rule: take the larger of 4 and 5 percent off the rate and round down. At 144
  // that is 144 - 7.2 = 136.8, so 136; at 59.94 it is 59.94 - 4 = 55.94, so 55. Below 30, as at
  // 29.9, the result is 0.
  struct Case {
    float refresh_hz;
    float cap;
  } cases[] = {
      {60.0f, 56.0f}, {30.0f, 26.0f}, {29.9f, 0.0f},  {144.0f, 136.0f},
      {240.0f, 228.0f}, {0.0f, 0.0f},  {59.94f, 55.0f}, {120.0f, 114.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refresh_hz);
    EXPECT_EQ(Window::AutoFrameCapHz(c.refresh_hz), c.cap);
  }
}

TEST_F(WindowTest, RawF10LogsTheDemoMilestoneOnlyWhenADemoSettingIsOn) {
  // Either setting alone is enough. Only a fresh press of 0x79, the F10 key, counts: the same key
  // with prev_state set gives no line, and neither does 0x78.
  struct Case {
    const char* name;
    const char* setting;  // turned on, or null
    qel::ui::VirtualKey key;
    bool prev_state;
    int lines;
  } cases[] = {
      {"settings off", nullptr, 0x79, false, 0},
      {"demo path", "sorvane_demo_path", 0x79, false, 1},
      {"demo path probe", "sorvane_demo_path_probe", 0x79, false, 1},
      {"auto-repeat", "sorvane_demo_path", 0x79, true, 0},
      {"another key", "sorvane_demo_path", 0x78, false, 0},
  };
  RecordingInputListener listener("l", log_);
  window().AddInputListener(&listener, 0);
  ASSERT_TRUE(window().Open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setting) {
      ASSERT_TRUE(qel::cvar::SetFlagByName(c.setting, "true"));
    }
    // A new capture for each row, so a line logged in one row is not counted in the next.
    qel::test::LogCapture capture;
    log_.clear();
    KeyEvent e = Key(&window(), c.key, c.prev_state);
    window().SendKeyDown(e);
    EXPECT_EQ(capture.Count(spdlog::level::warn, "Sorvane demo path: raw F10 milestone marker",
                            "core"),
              c.lines);
    EXPECT_EQ(log_, Log{"l:key_down"});  // never consumed
    EXPECT_FALSE(e.is_handled());
    // The settings are shared by the whole program, so both are put back here; one left on would
    // make a later row log a line it should not.
    qel::cvar::ResetToDefault("sorvane_demo_path");
    qel::cvar::ResetToDefault("sorvane_demo_path_probe");
  }
}

TEST_F(WindowTest, EventsNameTheirWindow) {
  Window* target = nullptr;
  // Overrides one operation and inherits the rest, so a listener need only implement what it wants
  // to hear. The target is written through a pointer because a local struct cannot use the test's
  // local variables directly.
  struct TargetListener : qel::ui::WindowInputListener {
    Window** target;
    void OnKeyDown(KeyEvent& e) override { *target = e.target(); }
  } target_listener;
  target_listener.target = &target;
  window().AddInputListener(&target_listener, 0);
  ASSERT_TRUE(window().Open());
  KeyEvent e = Key(&window(), 0x41);
  window().SendKeyDown(e);
  EXPECT_EQ(target, &window());
}

}  // namespace
