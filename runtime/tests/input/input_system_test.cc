// The input system over scripted drivers: the default driver list, the merge
// of state answers, first-answer requests, vibration filtering, the menu
// chord, the active callback and the program's UI pad.

#include "qel/input/input_system.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/menu_chord.h"
#include "input/nop/nop_input_driver.h"
#include "qel/core/status.h"
#include "qel/ui/window.h"
#include "qel/ui/window_listener.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::X_ERROR_BAD_ARGUMENTS;
using qel::X_ERROR_DEVICE_NOT_CONNECTED;
using qel::X_ERROR_EMPTY;
using qel::input::InputDriverMakers;
using qel::input::InputSystem;
using qel::input::X_INPUT_GAMEPAD;
using qel::input::X_INPUT_KEYSTROKE;
using qel::input::X_INPUT_STATE;
using qel::input::X_INPUT_VIBRATION;
using qel::test::MakeState;
using qel::test::Pad;
using qel::test::PadOf;
using qel::test::ScopedSetting;
using qel::test::ScriptedInputDriver;

// Button bits in host order, as they read from the record's buttons field. They are spelled out as
// numbers, so the expected masks below do not depend on the library's own constants.
constexpr std::uint16_t kA = 0x1000;
constexpr std::uint16_t kStart = 0x0010;
constexpr std::uint16_t kRightShoulder = 0x0200;

// A record the system must not touch reads back as this.
X_INPUT_STATE Untouched() { return MakeState(0xA5A5A5A5, {.buttons = 0x5A5A, .lx = 77}); }

// Compares the packet number and the decoded pad values, so a mismatch in either one counts as a
// change to the record.
bool Same(const X_INPUT_STATE& a, const X_INPUT_STATE& b) {
  return a.packet_number == b.packet_number && PadOf(a.gamepad) == PadOf(b.gamepad);
}

// Replaces the factory's makers for the test and restores them after.
class ScopedMakers {
 public:
  // Installing the new makers returns the old set, which is held here until destruction. The
  // object must therefore be alive when the factory is called.
  explicit ScopedMakers(InputDriverMakers makers)
      : previous_(qel::input::ReplaceInputDriverMakers(std::move(makers))) {}
  ~ScopedMakers() { qel::input::ReplaceInputDriverMakers(std::move(previous_)); }

 private:
  InputDriverMakers previous_;
};

// Builds a maker that logs its name and then returns a scripted driver with the given setup
// status. The name and status are copied into the closure, but the log is held by pointer and must
// outlive it.
qel::input::InputDriverMaker Maker(std::string name, std::uint32_t setup_status,
                                   std::vector<std::string>* made) {
  return [=](qel::ui::Window* window, std::size_t z_order) {
    // The name is logged on creation, before the setup status can matter, so a driver dropped for
    // a failed setup still shows up in the log.
    made->push_back(name);
    return std::make_unique<ScriptedInputDriver>(name, setup_status, window, z_order);
  };
}

std::vector<std::string> DriverNames(const InputSystem& system) {
  std::vector<std::string> names;
  for (const auto& driver : system.drivers()) {
    if (auto* scripted = dynamic_cast<ScriptedInputDriver*>(driver.get())) {
      names.push_back(scripted->name());
    } else if (dynamic_cast<qel::input::nop::NopInputDriver*>(driver.get())) {
      // The silent driver carries its z-order in the name, which lets the cases tell its place
      // behind the other drivers (1) from its place when alone (0).
      names.push_back("silent@" + std::to_string(driver->window_z_order()));
    } else {
      names.push_back("?");
    }
  }
  return names;
}

// A non-zero setup status removes that driver alone. With xinput failing, the list is mnk and
// silent, and no other controller driver is tried in its place.
TEST(InputSystemFactory, BuildsTheDriverListForTheBackendAndDropsFailedSetups) {
  struct Case {
    const char* backend;
    bool tool_mode;
    // Given to both controller makers, though only the one the backend selects is run.
    std::uint32_t controller_setup;
    std::uint32_t mnk_setup;
    std::vector<std::string> drivers;
  } cases[] = {
      {"xinput", false, 0, 0, {"xinput", "mnk", "silent@1"}},
      {"sdl", false, 0, 0, {"sdl", "mnk", "silent@1"}},
      {"xinput", false, 0xC0000135, 0, {"mnk", "silent@1"}},
      {"sdl", false, 0, 0xC0000001, {"sdl", "silent@1"}},
      {"xinput", true, 0, 0, {"silent@0"}},
      {"sdl", true, 0, 0, {"silent@0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.backend << (c.tool_mode ? " tool mode" : ""));
    std::vector<std::string> made;
    // The makers are filled by position: xinput, sdl, mnk. They keep a pointer to the log declared
    // above, which is destroyed after them.
    ScopedMakers makers({Maker("xinput", c.controller_setup, &made),
                         Maker("sdl", c.controller_setup, &made), Maker("mnk", c.mnk_setup, &made)});
    ScopedSetting backend("input_backend", c.backend);
    std::unique_ptr<InputSystem> system = qel::input::CreateDefaultInputSystem(c.tool_mode);
    EXPECT_EQ(DriverNames(*system), c.drivers);
    // Only the chosen controller driver is made at all.
    if (c.tool_mode) {
      EXPECT_TRUE(made.empty());
    } else {
      // This holds for the failing cases too: with an xinput setup of 0xC0000135 both names are
      // logged, although the finished list lacks xinput.
      EXPECT_EQ(made, (std::vector<std::string>{c.backend, "mnk"}));
    }
    EXPECT_EQ(system->window(), nullptr);
    // Failed drivers were already dropped by the factory, so setting up the system succeeds even
    // in the cases with a bad status.
    EXPECT_EQ(system->Setup(), 0u);
  }
}

// User 0 must get a real answer that overwrites the marker record with zeros, while users 1 to 3
// must leave the marker alone. Keystrokes draw the same line: a connected pad without a key is
// empty, an absent one is not connected.
TEST(InputSystemFactory, ToolModeAnswersUserZeroWithANeutralPadAndNoOtherUser) {
  std::unique_ptr<InputSystem> system = qel::input::CreateDefaultInputSystem(true);
  X_INPUT_STATE state = Untouched();
  ASSERT_EQ(system->GetState(0, &state), 0u);
  EXPECT_TRUE(Same(state, MakeState(0, {})));
  for (std::uint32_t user = 1; user < 4; ++user) {
    SCOPED_TRACE(user);
    state = Untouched();
    EXPECT_EQ(system->GetState(user, &state), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Same(state, Untouched()));
  }
  X_INPUT_KEYSTROKE key{};
  EXPECT_EQ(system->GetKeystroke(0, 0, &key), X_ERROR_EMPTY);
  EXPECT_EQ(system->GetKeystroke(1, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);
}

// The silent driver answers game polls for user 0 but does not count as a UI pad. The record is
// zeroed even though the call returns false, unlike a failed GetState, and a null pointer is
// accepted.
TEST(InputSystemFactory, WithOnlyTheSilentDriverTheUiPadIsUnansweredAndZero) {
  std::unique_ptr<InputSystem> system = qel::input::CreateDefaultInputSystem(true);
  X_INPUT_GAMEPAD pad = Untouched().gamepad;
  EXPECT_FALSE(system->GetUiGamepadState(&pad));
  EXPECT_EQ(PadOf(pad), Pad{});
  EXPECT_FALSE(system->GetUiGamepadState(nullptr));
}

// An input system over scripted drivers the test keeps pointers to.
class InputSystemTest : public testing::Test {
 protected:
  // The reference is taken before ownership moves into the system. It stays valid because the move
  // passes on the pointer and not the object, and it ends when the system drops its drivers.
  ScriptedInputDriver& Add(const std::string& name) {
    auto driver = std::make_unique<ScriptedInputDriver>(name);
    ScriptedInputDriver& ref = *driver;
    system_.AddDriver(std::move(driver));
    return ref;
  }

  InputSystem system_{nullptr};
};

// The two kinds of failure treat the output differently: GetState leaves the caller's record as it
// was, while GetUiGamepadState clears it.
TEST_F(InputSystemTest, WithoutDriversEveryRequestIsNotConnected) {
  X_INPUT_STATE state = Untouched();
  EXPECT_EQ(system_.GetState(0, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(Same(state, Untouched()));
  qel::input::X_INPUT_CAPABILITIES caps{};
  EXPECT_EQ(system_.GetCapabilities(0, 0, &caps), X_ERROR_DEVICE_NOT_CONNECTED);
  X_INPUT_VIBRATION vibration{};
  EXPECT_EQ(system_.SetState(0, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
  X_INPUT_KEYSTROKE key{};
  EXPECT_EQ(system_.GetKeystroke(0, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);
  X_INPUT_GAMEPAD pad = Untouched().gamepad;
  EXPECT_FALSE(system_.GetUiGamepadState(&pad));
  EXPECT_EQ(PadOf(pad), Pad{});
}

// The merged packet number is the larger one whichever driver comes first. It must be compared as
// a host value: read as raw little-endian words, the stored 5 would be 0x05000000 and beat 0x100,
// which would be 0x00010000.
TEST_F(InputSystemTest, StateMergesEveryAnsweringDriver) {
  struct Case {
    std::uint32_t first_packet;
    Pad first;
    std::uint32_t second_packet;
    Pad second;
    std::uint32_t packet;
    Pad merged;
  } cases[] = {
      {0, {.lx = -20000}, 0, {.lx = 30000}, 0, {.lx = 30000}},
      {0, {.lx = -30000}, 0, {.lx = 30000}, 0, {.lx = -30000}},
      {0, {.lx = -32768}, 0, {.lx = 32767}, 0, {.lx = -32768}},
      {5, {}, 0x100, {}, 0x100, {}},
      {0x100, {}, 5, {}, 0x100, {}},
      {1, {.buttons = kA, .left_trigger = 10, .ry = -3},
       2, {.buttons = kStart, .left_trigger = 20, .right_trigger = 4, .ry = 3},
       2, {.buttons = kA | kStart, .left_trigger = 20, .right_trigger = 4, .ry = -3}},
  };
  ScriptedInputDriver& first = Add("first");
  // Sits between the two answering drivers, so the merge has to carry on past a failure to reach
  // the second one.
  ScriptedInputDriver& absent = Add("absent");
  ScriptedInputDriver& second = Add("second");
  absent.user(0).state_result = X_ERROR_DEVICE_NOT_CONNECTED;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first.lx << "/" << c.second.lx << " packets "
                                    << c.first_packet << "/" << c.second_packet);
    // Both pads are scripted anew for each case, since the drivers are shared by the whole table.
    first.Connect(0, c.first_packet, c.first);
    second.Connect(0, c.second_packet, c.second);
    X_INPUT_STATE state = Untouched();
    ASSERT_EQ(system_.GetState(0, &state), 0u);
    EXPECT_TRUE(Same(state, MakeState(c.packet, c.merged)))
        << state.packet_number << " " << PadOf(state.gamepad).lx;
  }
}

// Not connected is returned only if each driver says so. Any other failure turns the result into
// empty, and the driver's own code is not passed on: bad arguments from the first driver comes out
// as X_ERROR_EMPTY.
TEST_F(InputSystemTest, StateWithoutAnAnswerReportsEmptyOnlyWhenADriverSaidMoreThanAbsent) {
  ScriptedInputDriver& first = Add("first");
  ScriptedInputDriver& second = Add("second");
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t result;
  } cases[] = {
      {X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_DEVICE_NOT_CONNECTED},
      {X_ERROR_BAD_ARGUMENTS, X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_EMPTY},
      {X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_EMPTY, X_ERROR_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second);
    first.user(1).state_result = c.first;
    second.user(1).state_result = c.second;
    X_INPUT_STATE state = Untouched();
    EXPECT_EQ(system_.GetState(1, &state), c.result);
    EXPECT_TRUE(Same(state, Untouched()));
  }
}

// Success and empty both end the search, because either one means the driver has a pad for this
// user. Not connected and other errors move on to the next driver, and an error such as bad
// arguments makes the final result empty if nobody answers.
TEST_F(InputSystemTest, KeystrokeEndsAtTheFirstDriverWithAPadOrAKey) {
  struct Case {
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t result;
    int second_calls;
    std::uint16_t key;  // of the record afterwards
  } cases[] = {
      {X_ERROR_EMPTY, 0, X_ERROR_EMPTY, 0, 0},
      {0, 0, 0, 0, 0x5801},
      {X_ERROR_DEVICE_NOT_CONNECTED, 0, 0, 1, 0x5802},
      {X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_DEVICE_NOT_CONNECTED,
       1, 0},
      {X_ERROR_BAD_ARGUMENTS, X_ERROR_DEVICE_NOT_CONNECTED, X_ERROR_EMPTY, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second);
    // Each case gets its own system and drivers instead of the fixture's, so the call count starts
    // from zero.
    InputSystem system(nullptr);
    auto first = std::make_unique<ScriptedInputDriver>("first");
    auto second = std::make_unique<ScriptedInputDriver>("second");
    first->user(2).keystroke_result = c.first;
    // The two drivers hold different key codes, so the code in the record tells whose keystroke
    // arrived. It stays 0 when the request ends without one.
    first->user(2).keystroke.virtual_key = 0x5801;
    second->user(2).keystroke_result = c.second;
    second->user(2).keystroke.virtual_key = 0x5802;
    ScriptedInputDriver& second_ref = *second;
    system.AddDriver(std::move(first));
    system.AddDriver(std::move(second));
    X_INPUT_KEYSTROKE key{};
    EXPECT_EQ(system.GetKeystroke(2, 0, &key), c.result);
    EXPECT_EQ(second_ref.keystroke_calls(), c.second_calls);
    EXPECT_EQ(key.virtual_key, c.key);
  }
}

// Capabilities are taken whole from one driver and not merged. An error from an earlier driver is
// skipped as long as a later one succeeds.
TEST_F(InputSystemTest, CapabilitiesComeFromTheFirstDriverThatAnswers) {
  ScriptedInputDriver& first = Add("first");
  ScriptedInputDriver& second = Add("second");
  first.user(1).caps_result = X_ERROR_BAD_ARGUMENTS;
  second.user(1).caps_result = 0;
  second.user(1).caps_type = 7;
  qel::input::X_INPUT_CAPABILITIES caps{};
  EXPECT_EQ(system_.GetCapabilities(1, 0, &caps), 0u);
  EXPECT_EQ(caps.type, 7);
  // Now nobody answers. The first driver's bad arguments is more than absence, so the result is
  // empty, as it is for GetState.
  second.user(1).caps_result = X_ERROR_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(system_.GetCapabilities(1, 0, &caps), X_ERROR_EMPTY);
}

// Each motor is filtered by itself: 4095 falls below the limit and becomes 0, while 4096 passes
// unchanged. With rumble disabled the drivers still receive a request, with both speeds at 0.
TEST_F(InputSystemTest, VibrationReachesTheDriversFilteredAndLeavesTheGuestRecord) {
  ScriptedInputDriver& absent = Add("absent");
  ScriptedInputDriver& pad = Add("pad");
  pad.user(0).set_state_result = 0;
  struct Case {
    const char* enabled;
    std::uint16_t left;
    std::uint16_t right;
    std::uint16_t sent_left;
    std::uint16_t sent_right;
  } cases[] = {
      {"true", 4095, 4096, 0, 4096},
      {"true", 0xFFFF, 0, 0xFFFF, 0},
      {"false", 4095, 4096, 0, 0},
      {"false", 0xFFFF, 0xFFFF, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << " " << c.left << "/" << c.right);
    ScopedSetting enabled("hid_rumble_enabled", c.enabled);
    X_INPUT_VIBRATION vibration{};
    vibration.left_motor_speed = c.left;
    vibration.right_motor_speed = c.right;
    EXPECT_EQ(system_.SetState(0, &vibration), 0u);
    // The filtered speeds must go into a copy, since the guest's own record has to keep the values
    // it was given.
    EXPECT_EQ(vibration.left_motor_speed, c.left);
    EXPECT_EQ(vibration.right_motor_speed, c.right);
    // Both drivers must have been sent the speeds, including the one that was not given a success
    // result, so the request does not stop at the first answer or failure.
    for (const ScriptedInputDriver* driver : {&absent, &pad}) {
      ASSERT_FALSE(driver->vibrations().empty()) << driver->name();
      EXPECT_EQ(driver->vibrations().back().left, c.sent_left) << driver->name();
      EXPECT_EQ(driver->vibrations().back().right, c.sent_right) << driver->name();
    }
  }
  const std::size_t sent = pad.vibrations().size();
  // A null record is refused before any driver is asked, which the unchanged request count shows.
  EXPECT_EQ(system_.SetState(0, nullptr), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(pad.vibrations().size(), sent);
}

TEST_F(InputSystemTest, MinimumMotorSpeedIsRead) {
  ScriptedInputDriver& pad = Add("pad");
  pad.user(0).set_state_result = 0;
  // With the limit at 0 a speed of 1 gets through, where the test above sees even 4095 dropped.
  ScopedSetting minimum("hid_rumble_min_motor_speed", "0");
  X_INPUT_VIBRATION vibration{};
  vibration.left_motor_speed = 1;
  ASSERT_EQ(system_.SetState(0, &vibration), 0u);
  EXPECT_EQ(pad.vibrations().back().left, 1);
}

// Plus signs, commas and spaces all separate, and runs of them add no token. Unknown words
// contribute no bits, so "rb+trigger" is just the shoulder. Several names may share a bit: select,
// view and back all give 0x0020.
TEST(MenuChord, ParsesTokensCaseInsensitivelyBetweenSeparators) {
  struct Case {
    const char* text;
    std::uint16_t mask;
  } cases[] = {
      {"rb+start", kRightShoulder | kStart},
      {"RB + Start", kRightShoulder | kStart},
      {"rb++start", kRightShoulder | kStart},
      {"a,b x", 0x3000 | 0x4000},
      {"select+view+back", 0x0020},
      {"menu+dpad_up+DPAD_Right", 0x0010 | 0x0001 | 0x0008},
      {"lb+l3+r3+y", 0x0100 | 0x0040 | 0x0080 | 0x8000},
      {"rb+trigger", kRightShoulder},
      {"guide", 0},
      {"", 0},
      {" + ,", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qel::input::internal::ParseMenuChord(c.text), c.mask);
  }
}

// The callback fires when the chord becomes held, and extra buttons do not disturb it. Letting go
// of the shoulder in the fifth step rearms it, so the sixth step fires again although A is down
// too.
TEST_F(InputSystemTest, MenuChordFiresOncePerPress) {
  ScriptedInputDriver& pad = Add("pad");
  int fired = 0;
  system_.SetMenuChordCallback([&] { ++fired; });
  ScopedSetting chord("menu_chord", "RB + Start");
  struct Step {
    std::uint16_t buttons;
    int fired;
  } steps[] = {
      {kRightShoulder, 0},
      {kRightShoulder | kStart, 1},
      {kRightShoulder | kStart, 1},
      {kRightShoulder | kStart | kA, 1},
      {kStart, 1},
      {kRightShoulder | kStart | kA, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.buttons);
    pad.Connect(0, 0, {.buttons = s.buttons});
    // A null record is allowed: the poll still succeeds and still checks the chord.
    ASSERT_EQ(system_.GetState(0, nullptr), 0u);
    EXPECT_EQ(fired, s.fired);
  }
}

// The latch is shared between users and not kept for each one. User 0 holds the chord throughout,
// yet user 1's poll without it clears the latch, and user 0's next poll fires a second time.
TEST_F(InputSystemTest, APollOfAnotherUserWithoutTheChordRearmsIt) {
  ScriptedInputDriver& pads = Add("pads");
  pads.Connect(0, 0, {.buttons = kRightShoulder | kStart});
  pads.Connect(1, 0, {});
  int fired = 0;
  system_.SetMenuChordCallback([&] { ++fired; });
  X_INPUT_STATE state{};
  ASSERT_EQ(system_.GetState(0, &state), 0u);
  ASSERT_EQ(system_.GetState(0, &state), 0u);
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(system_.GetState(1, &state), 0u);
  ASSERT_EQ(system_.GetState(0, &state), 0u);
  EXPECT_EQ(fired, 2);
  // A poll that fails leaves the latch as it was.
  ASSERT_EQ(system_.GetState(3, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_EQ(system_.GetState(0, &state), 0u);
  EXPECT_EQ(fired, 2);
}

// Text without a known button gives a mask of 0. A plain test that all the mask's bits are held
// would then be true on each poll, so a zero mask needs its own check. The pad holds every button
// to provoke it.
TEST_F(InputSystemTest, AChordWithoutButtonsNeverFires) {
  ScriptedInputDriver& pad = Add("pad");
  pad.Connect(0, 0, {.buttons = 0xFFFF});
  int fired = 0;
  system_.SetMenuChordCallback([&] { ++fired; });
  for (const char* text : {"guide", ""}) {
    SCOPED_TRACE(text);
    ScopedSetting chord("menu_chord", text);
    ASSERT_EQ(system_.GetState(0, nullptr), 0u);
    ASSERT_EQ(system_.GetState(0, nullptr), 0u);
  }
  EXPECT_EQ(fired, 0);
}

// The chord has to be checked on the real buttons before the pad is cleared, or it could not fire
// while input is inactive. The guest still sees packet 41, with a neutral pad.
TEST_F(InputSystemTest, InactiveInputZeroesThePadButKeepsThePacketAndTheChord) {
  ScriptedInputDriver& pad = Add("pad");
  pad.Connect(0, 41, {.buttons = kRightShoulder | kStart, .left_trigger = 255, .lx = -3,
                      .ly = 4, .rx = 5, .ry = -6});
  int fired = 0;
  bool active = false;
  system_.SetMenuChordCallback([&] { ++fired; });
  // The lambda captures the flag by reference, so changing it later takes effect at the next poll
  // without setting the callback again.
  system_.SetActiveCallback([&] { return active; });
  EXPECT_FALSE(pad.active());
  X_INPUT_STATE state = Untouched();
  ASSERT_EQ(system_.GetState(0, &state), 0u);
  EXPECT_TRUE(Same(state, MakeState(41, {})));
  EXPECT_EQ(fired, 1);
  active = true;
  ASSERT_EQ(system_.GetState(0, &state), 0u);
  EXPECT_EQ(PadOf(state.gamepad).buttons, kRightShoulder | kStart);
  // The program's pad ignores the callback.
  active = false;
  X_INPUT_GAMEPAD ui{};
  EXPECT_TRUE(system_.GetUiGamepadState(&ui));
  EXPECT_EQ(PadOf(ui).lx, -3);
}

// The merge spans users 0, 2 and 3 over two drivers with the same rule as the game's state: -200
// beats 100 by magnitude, and the buttons are combined. The 0x0001 put only into the game's state
// must not appear.
TEST_F(InputSystemTest, UiPadMergesEveryDriverAndUser) {
  ScriptedInputDriver& first = Add("first");
  ScriptedInputDriver& second = Add("second");
  first.Connect(0, 9, {.buttons = kA, .lx = 100});
  first.Connect(3, 9, {.lx = -200});
  second.Connect(2, 9, {.buttons = kStart, .left_trigger = 80, .ry = 1});
  // The game's state is not the UI's.
  second.user(2).state = MakeState(1, {.buttons = 0x0001});
  X_INPUT_GAMEPAD pad{};
  EXPECT_TRUE(system_.GetUiGamepadState(&pad));
  EXPECT_EQ(PadOf(pad), (Pad{.buttons = kA | kStart, .left_trigger = 80, .lx = -200, .ry = 1}));
}

// A driver that also listens to the window, as the SDL and keyboard drivers do.
class ListeningDriver : public ScriptedInputDriver, public qel::ui::WindowListener {
 public:
  // The log is borrowed and is written to as late as the destructor, so it has to outlive the
  // driver.
  ListeningDriver(std::vector<std::string>* log) : ScriptedInputDriver("listening"), log_(log) {}
  ~ListeningDriver() override { log_->push_back("destroyed"); }
  void OnClosing(qel::ui::UIEvent& e) override {
    // The event's target shows whether a window was still attached when the driver heard of the
    // closing.
    log_->push_back(e.target() ? "closing with window" : "closing without window");
  }

 private:
  std::vector<std::string>* log_;
};

TEST(InputSystemLifecycle, WindowAndCallbacksReachTheDriversAndShutdownClosesThem) {
  qel::test::HeadlessAppContext context;
  std::unique_ptr<qel::ui::Window> window = qel::ui::Window::Create(context, "t", 64, 64);
  ASSERT_TRUE(window);
  // Declared before the system, so it is still alive if the system's destruction is what destroys
  // the listening driver.
  std::vector<std::string> log;
  InputSystem system(nullptr);
  auto plain = std::make_unique<ScriptedInputDriver>("plain");
  ScriptedInputDriver& plain_ref = *plain;
  system.AddDriver(std::move(plain));
  system.AddDriver(std::make_unique<ListeningDriver>(&log));
  // Set between two additions on purpose: it reaches the drivers already in the list, and the
  // later one must do without it.
  system.SetActiveCallback([] { return false; });
  auto late = std::make_unique<ScriptedInputDriver>("late");
  ScriptedInputDriver& late_ref = *late;
  system.AddDriver(std::move(late));

  // Attaching, unlike the active callback, comes after all the additions here, so each scripted
  // driver must see the window exactly once.
  system.AttachWindow(window.get());
  EXPECT_EQ(system.window(), window.get());
  EXPECT_EQ(plain_ref.windows(), std::vector<qel::ui::Window*>{window.get()});
  EXPECT_EQ(late_ref.windows(), std::vector<qel::ui::Window*>{window.get()});
  EXPECT_FALSE(plain_ref.active());
  EXPECT_TRUE(late_ref.active()) << "a driver added later gets no callback";

  // The listener must be told of the closing while the window is still attached, and destroyed
  // only after that. The references to the other drivers dangle from here on, so later checks go
  // through the system alone.
  system.Shutdown();
  EXPECT_EQ(log, (std::vector<std::string>{"closing with window", "destroyed"}));
  EXPECT_EQ(system.window(), nullptr);
  EXPECT_TRUE(system.drivers().empty());
  X_INPUT_STATE state{};
  // After shutdown the system can still be called and behaves like one that never had a driver.
  EXPECT_EQ(system.GetState(0, &state), X_ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace
