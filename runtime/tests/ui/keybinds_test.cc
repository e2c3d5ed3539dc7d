/*
 * Registers key binds, sends made-up key presses through ProcessKeyEvent and checks which
 * callbacks ran and whether the event was marked handled. Each bind owns a text setting named by
 * its id, and the chord in that setting decides what matches, so several tests change or reset the
 * setting instead of registering again. Callbacks only add to an int of the test, reached through
 * a pointer. Because binds are tried in the order they were registered, one left active could take
 * a key press meant for a later test, so the fixture unregisters every id it has seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/virtual_key.h"
#include "qel_test/log_capture.h"

namespace {

using qel::ui::KeyEvent;
using qel::ui::ParseVirtualKey;
using qel::ui::ProcessKeyEvent;
using qel::ui::RegisterBind;
using qel::ui::UnregisterBind;
using qel::ui::VirtualKey;

// The tests fill this by position, so the field order matters: {false, true, false, false} is Ctrl
// alone and {true, false, false, true} is Shift with Super.
struct Held {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
};

KeyEvent Press(VirtualKey key, Held held = {}) {
  return KeyEvent(nullptr, key, 1, false, held.shift, held.ctrl, held.alt, held.super);
}

// The registry is process-wide: each test uses ids of its own and leaves its
// binds without callbacks.
class KeybindTest : public ::testing::Test {
 protected:
  // The counters are locals of the test body and are gone by now, so a bind left active would
  // write through a dangling pointer at the next matching key. An id that the test already
  // unregistered is passed once more here.
  ~KeybindTest() override {
    for (const std::string& id : ids_) UnregisterBind(id);
  }

  void Bind(const std::string& id, const std::string& chord, int* counter) {
    ids_.push_back(id);
    // The callback keeps the bare pointer, so the counter has to live until the bind is
    // unregistered or no further key is sent.
    RegisterBind(id, chord, "Test bind", [counter] { ++*counter; });
  }

  std::vector<std::string> ids_;
};

TEST_F(KeybindTest, ABindIsATextSettingNamedByItsId) {
  int calls = 0;
  Bind("test_bind_setting", "Ctrl+F5", &calls);
  const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo("test_bind_setting");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, qel::cvar::FlagType::kString);
  EXPECT_EQ(entry->category, "Input/Keybinds/System");
  EXPECT_EQ(entry->description, "Test bind");
  EXPECT_EQ(entry->default_value, "Ctrl+F5");
  EXPECT_EQ(entry->lifecycle, qel::cvar::Lifecycle::kHotReload);
  EXPECT_EQ(qel::cvar::GetFlagByName("test_bind_setting"), "Ctrl+F5");
  // Registering a bind sets its default and does not count as a change by the user.
  EXPECT_FALSE(qel::cvar::HasNonDefaultValue("test_bind_setting"));
}

TEST_F(KeybindTest, ChordsMatchTheirKeyAndExactlyTheirModifiers) {
  const VirtualKey f5 = ParseVirtualKey("F5");
  struct Case {
    const char* chord;
    VirtualKey key;
    Held held;
    bool matches;
  } cases[] = {
      {"F5", f5, {}, true},
      {"F5", f5, {true, true, true, true}, true},  // no modifiers: any held
      {"F5", f5, {false, true, false, false}, true},
      {"F5", ParseVirtualKey("F6"), {}, false},
      {"Shift+F5", f5, {true, false, false, false}, true},
      {"Shift+F5", f5, {}, false},
      {"Shift+F5", f5, {true, true, false, false}, false},
      {"Shift+F5", f5, {true, false, true, false}, false},
      {"Shift+F5", f5, {true, false, false, true}, false},
      {"Ctrl+Shift+F5", f5, {true, true, false, false}, true},
      {"Shift+Ctrl+F5", f5, {true, true, false, false}, true},
      {"Control+Alt+Delete", ParseVirtualKey("Delete"), {false, true, true, false}, true},
      {"Ctrl+Alt+Delete", ParseVirtualKey("Delete"), {false, true, true, false}, true},
      {"Win+F5", f5, {false, false, false, true}, true},
      {"Super+F5", f5, {false, false, false, true}, true},
      {"Alt+F5", f5, {false, false, true, false}, true},
      {"ctrl+F5", f5, {false, true, false, false}, false},  // names are case-sensitive
      {"f5", f5, {}, false},
      {"Ctrl+", f5, {false, true, false, false}, false},
      {"Ctrl++F5", f5, {false, true, false, false}, false},
      {"+F5", f5, {}, false},
      {"Ctrl+Foo", f5, {false, true, false, false}, false},
      {"Meta+F5", f5, {false, false, false, true}, false},
      {"", f5, {}, false},
      {"NumpadEnter", ParseVirtualKey("Return"), {}, true},
      {"Return", ParseVirtualKey("NumpadEnter"), {}, true},
      {"Ctrl+Plus", ParseVirtualKey("Plus"), {false, true, false, false}, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chord);
    // The setting outlives its bind, so each case needs an id of its own: test_bind_chord_0,
    // test_bind_chord_1 and so on.
    std::string id = "test_bind_chord_" + std::to_string(index++);
    int calls = 0;
    Bind(id, c.chord, &calls);
    KeyEvent e = Press(c.key, c.held);
    // The return value, the handled flag and the callback have to agree: all three report a match,
    // or none does.
    EXPECT_EQ(ProcessKeyEvent(e), c.matches);
    EXPECT_EQ(e.is_handled(), c.matches);
    EXPECT_EQ(calls, c.matches ? 1 : 0);
    // Has to happen inside the loop: many cases share a chord and the first registered match wins,
    // so an earlier F5 bind would take the next case's key, and its counter ends with this
    // iteration.
    UnregisterBind(id);
  }
}

TEST_F(KeybindTest, OnlyTheFirstRegisteredOfTwoEqualChordsRuns) {
  int first = 0, second = 0;
  Bind("test_bind_first", "Ctrl+F7", &first);
  Bind("test_bind_second", "Ctrl+F7", &second);
  KeyEvent e = Press(ParseVirtualKey("F7"), {false, true, false, false});
  EXPECT_TRUE(ProcessKeyEvent(e));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);

  UnregisterBind("test_bind_first");
  // A fresh event, since the first one is already marked handled.
  KeyEvent again = Press(ParseVirtualKey("F7"), {false, true, false, false});
  EXPECT_TRUE(ProcessKeyEvent(again));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(KeybindTest, AnUnregisteredBindNoLongerRunsAndLeavesTheEventUnhandled) {
  int calls = 0;
  Bind("test_bind_unregistered", "Alt+F8", &calls);
  UnregisterBind("test_bind_unregistered");
  KeyEvent e = Press(ParseVirtualKey("F8"), {false, false, true, false});
  EXPECT_FALSE(ProcessKeyEvent(e));
  EXPECT_FALSE(e.is_handled());
  EXPECT_EQ(calls, 0);
  // The setting stays.
  EXPECT_NE(qel::cvar::GetFlagInfo("test_bind_unregistered"), nullptr);
}

TEST_F(KeybindTest, AnIdRegisteredAgainAfterItsUnregistrationUnregistersAgain) {
  // A second application in one process registers the framework's ids again.
  int first = 0, second = 0;
  Bind("test_bind_again", "Alt+F7", &first);
  UnregisterBind("test_bind_again");
  Bind("test_bind_again", "Alt+F7", &second);
  KeyEvent e = Press(ParseVirtualKey("F7"), {false, false, true, false});
  EXPECT_TRUE(ProcessKeyEvent(e));
  EXPECT_EQ(second, 1);
  // Has to find the second registration of this id; if it stopped at the spent first one, the key
  // below would still run a callback.
  UnregisterBind("test_bind_again");
  KeyEvent again = Press(ParseVirtualKey("F7"), {false, false, true, false});
  EXPECT_FALSE(ProcessKeyEvent(again));
  // The first callback was unregistered before any key was sent, so it stays at 0 throughout.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(KeybindTest, RebindingThroughTheSettingTakesEffectAtOnce) {
  int calls = 0;
  Bind("test_bind_rebind", "F9", &calls);
  // Nothing is registered again: the new chord reaches the existing bind through the setting
  // alone.
  ASSERT_TRUE(qel::cvar::SetFlagByName("test_bind_rebind", "Alt+F1"));
  EXPECT_EQ(qel::cvar::GetFlagByName("test_bind_rebind"), "Alt+F1");
  EXPECT_TRUE(qel::cvar::HasNonDefaultValue("test_bind_rebind"));

  KeyEvent old_key = Press(ParseVirtualKey("F9"));
  EXPECT_FALSE(ProcessKeyEvent(old_key));
  KeyEvent without_alt = Press(ParseVirtualKey("F1"));
  EXPECT_FALSE(ProcessKeyEvent(without_alt));
  KeyEvent new_key = Press(ParseVirtualKey("F1"), {false, false, true, false});
  EXPECT_TRUE(ProcessKeyEvent(new_key));
  EXPECT_EQ(calls, 1);

  // Any text is accepted; a malformed chord simply never matches.
  ASSERT_TRUE(qel::cvar::SetFlagByName("test_bind_rebind", "ctrl+F1"));
  // Ctrl really is held, so only the lower-case name in the chord can explain the missing match.
  KeyEvent ctrl = Press(ParseVirtualKey("F1"), {false, true, false, false});
  EXPECT_FALSE(ProcessKeyEvent(ctrl));

  // Brings back F9, the chord given at registration, and with it the match.
  qel::cvar::ResetToDefault("test_bind_rebind");
  KeyEvent restored = Press(ParseVirtualKey("F9"));
  EXPECT_TRUE(ProcessKeyEvent(restored));
  EXPECT_EQ(calls, 2);
}

TEST_F(KeybindTest, ASecondBindWithTheSameIdLeavesTheSettingOnTheFirst) {
  // Static: the second bind cannot be unregistered (its id finds the first).
  static int first = 0, second = 0;
  Bind("test_bind_duplicate", "F11", &first);
  // Begins after the first bind, so the count covers only what the second registration logs.
  qel::test::LogCapture capture;
  Bind("test_bind_duplicate", "F12", &second);
  EXPECT_EQ(capture.Count("duplicate registration of 'test_bind_duplicate'"), 1);

  // Moves the first bind from F11 to Shift+F11. The second keeps F12, the chord it was registered
  // with, as no setting is tied to it.
  ASSERT_TRUE(qel::cvar::SetFlagByName("test_bind_duplicate", "Shift+F11"));
  KeyEvent first_key = Press(ParseVirtualKey("F11"), {true, false, false, false});
  EXPECT_TRUE(ProcessKeyEvent(first_key));
  KeyEvent second_key = Press(ParseVirtualKey("F12"));
  EXPECT_TRUE(ProcessKeyEvent(second_key));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(KeybindTest, RebindingWhileKeysAreDispatchedOnAnotherThreadIsSafe) {
  int calls = 0;
  Bind("test_bind_threads", "Ctrl+F3", &calls);
  std::atomic<bool> stop{false};
  std::thread rebinder([&stop] {
    bool flip = false;
    while (!stop.load()) {
      // Swaps between a chord that matches the key sent below and one that does not, so a dispatch
      // may meet either.
      qel::cvar::SetFlagByName("test_bind_threads", flip ? "Ctrl+F3" : "Shift+Alt+Backspace");
      (void)qel::cvar::GetFlagByName("test_bind_threads");
      flip = !flip;
    }
  });
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    KeyEvent e = Press(ParseVirtualKey("F3"), {false, true, false, false});
    // Adds 1 for a handled event and 0 otherwise.
    matched += ProcessKeyEvent(e);
  }
  stop.store(true);
  // Joined before the reset below, or a late write could put the other chord back; the thread also
  // uses stop, a local of this test.
  rebinder.join();
  // How many presses match depends on timing, so the check is that each reported match ran the
  // callback once. The plain int is enough because the callback runs on the dispatching thread.
  EXPECT_EQ(matched, calls);
  qel::cvar::ResetToDefault("test_bind_threads");
}

}  // namespace
