// The XInput driver over a scripted library and clock (set-up, back-off,
// record conversion, the guide button, keystrokes), and the host's library
// layer over SDL with a virtual controller.

#include "input/xinput/xinput_input_driver.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "input/xinput/xinput_library.h"
#include "qel/core/status.h"
#include "qel/input/input_records.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/virtual_gamepad.h"

namespace {

using qel::X_ERROR_BAD_ARGUMENTS;
using qel::X_ERROR_DEVICE_NOT_CONNECTED;
using qel::X_ERROR_EMPTY;
using qel::input::X_INPUT_CAPABILITIES;
using qel::input::X_INPUT_KEYSTROKE;
using qel::input::X_INPUT_STATE;
using qel::input::X_INPUT_VIBRATION;
using qel::input::xinput::XInputCapabilities;
using qel::input::xinput::XinputInputDriver;
using qel::input::xinput::XInputKeystroke;
using qel::input::xinput::XInputLibrary;
using qel::input::xinput::XInputState;
using qel::input::xinput::XInputVibration;
using qel::test::ScopedSetting;

// A library whose answers the test scripts and whose calls it counts.
struct FakeLibrary {
  // The one status that the capability, state and vibration functions return. With 0 the scripted
  // record is copied out; with anything else the output stays untouched, so a test can tell
  // whether the driver used it.
  std::uint32_t result = 0;
  XInputState state{};
  XInputState state_ex{};
  XInputCapabilities caps{};
  // Kept apart from result, so a slot can be present (result 0) while its keystroke queue is
  // empty.
  std::uint32_t keystroke_result = X_ERROR_EMPTY;
  XInputKeystroke keystroke{};
  int calls = 0;  // of the capability, state and vibration functions
  int keystroke_calls = 0;
  // Starts at a nonzero value, so a test that expects flags 0 fails if get_capabilities was never
  // called.
  std::uint32_t last_flags = 0xFFFFFFFF;
  std::vector<XInputVibration> vibrations;

  // The functions capture this and read the fields at call time. A test can therefore change an
  // answer after Setup() has taken the table, and the FakeLibrary must outlive each driver that
  // holds one. The enable member is not filled in here.
  XInputLibrary Table() {
    XInputLibrary table;
    table.get_capabilities = [this](std::uint32_t, std::uint32_t flags, XInputCapabilities* out) {
      ++calls;
      last_flags = flags;
      if (result == 0) *out = caps;
      return result;
    };
    table.get_state = [this](std::uint32_t, XInputState* out) {
      ++calls;
      if (result == 0) *out = state;
      return result;
    };
    table.get_state_ex = [this](std::uint32_t, XInputState* out) {
      ++calls;
      if (result == 0) *out = state_ex;
      return result;
    };
    table.get_keystroke = [this](std::uint32_t, std::uint32_t, XInputKeystroke* out) {
      ++keystroke_calls;
      if (keystroke_result == 0) *out = keystroke;
      return keystroke_result;
    };
    table.set_state = [this](std::uint32_t, XInputVibration* vibration) {
      ++calls;
      // Recorded whatever result says, so a request that is answered with an error still shows up
      // here.
      vibrations.push_back(*vibration);
      return result;
    };
    return table;
  }
};

// Runs the driver over the scripted library and a clock that moves only when a test assigns now_.
class XinputDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    // The back-off is reset through a free function that takes no driver, so it is not tied to
    // driver_. Without the reset here and in TearDown, a slot that failed in one test could still
    // be refused in the next.
    qel::input::xinput::internal::ResetXInputBackoff();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a driver
    // that is set up.
    ASSERT_EQ(driver_.Setup(), 0u);
  }
  void TearDown() override { qel::input::xinput::internal::ResetXInputBackoff(); }

  // Declared before driver_, whose lambdas reach library_ and now_ through this. Members are
  // destroyed in reverse order, so the driver goes first.
  FakeLibrary library_;
  // Milliseconds. A back-off that starts here covers 5000 to 6099 and is over at 6100.
  std::uint64_t now_ = 5000;
  XinputInputDriver driver_{nullptr, 0, [this] { return std::optional(library_.Table()); },
                            [this] { return now_; }};
};

TEST(XinputDriverSetup, NeedsTheLibraryAndItsFourFunctions) {
  FakeLibrary library;
  struct Case {
    const char* name;
    // Takes a complete table and returns what the loader hands to the driver; an empty optional
    // stands for a library that could not be loaded. The lambdas below capture nothing, so they
    // convert to this plain function pointer.
    std::optional<XInputLibrary> (*edit)(XInputLibrary);
    std::uint32_t status;
  } cases[] = {
      {"all", [](XInputLibrary t) { return std::optional(t); }, 0},
      {"without the optional ones",
       [](XInputLibrary t) {
         t.get_state_ex = nullptr;
         t.enable = nullptr;
         return std::optional(t);
       },
       0},
      {"no library", [](XInputLibrary) { return std::optional<XInputLibrary>(); }, 0xC0000135},
      {"no XInputSetState",
       [](XInputLibrary t) {
         t.set_state = nullptr;
         return std::optional(t);
       },
       0xC000007A},
      {"no XInputGetKeystroke",
       [](XInputLibrary t) {
         t.get_keystroke = nullptr;
         return std::optional(t);
       },
       0xC000007A},
      {"no XInputGetCapabilities",
       [](XInputLibrary t) {
         t.get_capabilities = nullptr;
         return std::optional(t);
       },
       0xC000007A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new driver and a new table for each case, so an entry cleared by one case is present again
    // in the next.
    XinputInputDriver driver(
        nullptr, 0, [&] { return c.edit(library.Table()); }, [] { return std::uint64_t{1}; });
    EXPECT_EQ(driver.Setup(), c.status);
  }
}

TEST_F(XinputDriverTest, AnEmptySlotIsNotAskedAgainFor1100Ms) {
  library_.result = X_ERROR_DEVICE_NOT_CONNECTED;
  X_INPUT_STATE state{};
  ASSERT_EQ(driver_.GetState(2, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_EQ(library_.calls, 1);
  // From here the library would answer with success, so a "not connected" result can only come
  // from the driver's own back-off.
  library_.result = 0;
  X_INPUT_CAPABILITIES caps{};
  X_INPUT_VIBRATION vibration{};
  // 1099 is the last millisecond inside the window. The failure came from GetState, yet
  // GetCapabilities and SetState are refused too: the three share one back-off per slot.
  for (std::uint64_t later : {0u, 500u, 1099u}) {
    SCOPED_TRACE(later);
    now_ = 5000 + later;
    EXPECT_EQ(driver_.GetState(2, &state), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(driver_.GetCapabilities(2, 0, &caps), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(driver_.SetState(2, &vibration), X_ERROR_DEVICE_NOT_CONNECTED);
  }
  // Nine refused calls later the count is still 1, that of the first GetState.
  EXPECT_EQ(library_.calls, 1);
  // Other slots are asked meanwhile.
  EXPECT_EQ(driver_.GetState(1, &state), 0u);
  EXPECT_EQ(library_.calls, 2);
  // 5000 + 1100, the first millisecond at which the slot is asked again. The refusals up to 6099
  // did not push the end of the window further out.
  now_ = 6100;
  EXPECT_EQ(driver_.GetState(2, &state), 0u);
  EXPECT_EQ(library_.calls, 3);
  // A success starts no back-off.
  EXPECT_EQ(driver_.GetState(2, &state), 0u);
  EXPECT_EQ(library_.calls, 4);
  // Other errors pass through and start none either.
  library_.result = X_ERROR_BAD_ARGUMENTS;
  // Both calls must reach the library, which takes the count from 4 to 6. Had the first error
  // started a back-off, the second call would have returned "not connected".
  EXPECT_EQ(driver_.SetState(2, &vibration), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(driver_.SetState(2, &vibration), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(library_.calls, 6);
  // Slot 4 is past the last one and the driver refuses it itself. The library is scripted to give
  // the same status, so it is the unchanged count that proves this.
  EXPECT_EQ(driver_.GetState(4, &state), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(library_.calls, 6);
}

TEST_F(XinputDriverTest, StateBecomesTheGuestsBytes) {
  library_.state.packet_number = 7;
  // Buttons, left and right trigger, then the left and right sticks as x, y pairs. The values have
  // unequal bytes where possible, so a missing byte swap or a mixed-up field shows.
  library_.state.gamepad = {0x1010, 3, 250, -2, 256, 32767, -32768};
  X_INPUT_STATE state;
  // Filled with a pattern so that a byte the driver fails to write differs from the expected one.
  std::memset(&state, 0xA5, sizeof(state));
  ASSERT_EQ(driver_.GetState(0, &state), 0u);
  std::uint8_t bytes[16];
  std::memcpy(bytes, &state, sizeof(bytes));
  // Big-endian words: packet 7 is 00 00 00 07, -2 is FF FE, 256 is 01 00 and -32768 is 80 00. The
  // triggers 3 and 250 are single bytes and keep their value.
  const std::uint8_t expected[16] = {0, 0, 0, 7, 0x10, 0x10, 3, 250,
                                     0xFF, 0xFE, 0x01, 0x00, 0x7F, 0xFF, 0x80, 0x00};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
  // Failures leave the record as it was.
  library_.result = X_ERROR_BAD_ARGUMENTS;
  std::memset(&state, 0xA5, sizeof(state));
  EXPECT_EQ(driver_.GetState(0, &state), X_ERROR_BAD_ARGUMENTS);
  // The pattern reads the same in either byte order, so this comparison needs no swap.
  EXPECT_EQ(state.packet_number, 0xA5A5A5A5u);
}

TEST_F(XinputDriverTest, TheGuideButtonComesOnlyFromTheExtendedFunctionWhenAsked) {
  library_.state.gamepad.buttons = 0x1000;
  // Differs from the plain state by 0x0400, the guide bit, so the buttons reveal which function
  // was called.
  library_.state_ex.gamepad.buttons = 0x1400;
  X_INPUT_STATE state{};
  ASSERT_EQ(driver_.GetState(0, &state), 0u);
  EXPECT_EQ(state.gamepad.buttons, 0x1000);
  // Takes effect on a driver that is already set up, so the setting is looked at after Setup(). It
  // stays on until the end of the test and so covers the second driver too.
  ScopedSetting guide("guide_button", "true");
  ASSERT_EQ(driver_.GetState(0, &state), 0u);
  EXPECT_EQ(state.gamepad.buttons, 0x1400);

  FakeLibrary without_ex;
  without_ex.state.gamepad.buttons = 0x1000;
  XinputInputDriver driver(
      nullptr, 0,
      [&] {
        XInputLibrary table = without_ex.Table();
        // With the setting on but no extended function, GetState has to fall back to the plain
        // one.
        table.get_state_ex = nullptr;
        return std::optional(table);
      },
      [] { return std::uint64_t{1}; });
  ASSERT_EQ(driver.Setup(), 0u);
  ASSERT_EQ(driver.GetState(0, &state), 0u);
  EXPECT_EQ(state.gamepad.buttons, 0x1000);
}

TEST_F(XinputDriverTest, CapabilitiesAndVibrationConvertFieldByField) {
  library_.caps = {1, 2, 0x0012, {0xF3FF, 255, 254, 0x7FFF, -1, 3, 4}, {0xFFFF, 0x00FF}};
  X_INPUT_CAPABILITIES caps{};
  ASSERT_EQ(driver_.GetCapabilities(1, 0x40000003, &caps), 0u);
  // Bit 1 of the guest's flags is dropped and the rest passed on: 0x40000003 becomes 0x40000001.
  EXPECT_EQ(library_.last_flags, 0x40000001u);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.sub_type, 2);
  EXPECT_EQ(caps.flags, 0x0012);
  EXPECT_EQ(qel::test::PadOf(caps.gamepad),
            (qel::test::Pad{0xF3FF, 255, 254, 0x7FFF, -1, 3, 4}));
  EXPECT_EQ(caps.vibration.right_motor_speed, 0x00FF);

  X_INPUT_VIBRATION vibration{};
  vibration.left_motor_speed = 0x1234;
  vibration.right_motor_speed = 0xFFFF;
  ASSERT_EQ(driver_.SetState(1, &vibration), 0u);
  // One record from one call; the two motors have different speeds, so swapping them would fail
  // below.
  ASSERT_EQ(library_.vibrations.size(), 1u);
  EXPECT_EQ(library_.vibrations[0].left_motor_speed, 0x1234);
  EXPECT_EQ(library_.vibrations[0].right_motor_speed, 0xFFFF);
}

TEST_F(XinputDriverTest, KeystrokesAskAboutTheSlotFirst) {
  X_INPUT_KEYSTROKE key{};
  library_.result = X_ERROR_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(driver_.GetKeystroke(3, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);
  // The slot check failed, so the keystroke function must not be reached.
  EXPECT_EQ(library_.keystroke_calls, 0);
  // Shows that the check goes through get_capabilities, with flags 0.
  EXPECT_EQ(library_.last_flags, 0u);
  // Keystrokes neither read nor start the back-off.
  EXPECT_EQ(driver_.GetKeystroke(3, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);
  // The clock still stands at 5000, so a back-off would have left this at 1.
  EXPECT_EQ(library_.calls, 2);
  library_.result = 0;
  EXPECT_EQ(driver_.GetKeystroke(3, 0, &key), X_ERROR_EMPTY);
  library_.keystroke_result = 0;
  library_.keystroke = {0x5801, 0x41, 0x0005, 3, 9};
  const int capability_calls = library_.calls;
  ASSERT_EQ(driver_.GetKeystroke(255, 0, &key), 0u);
  EXPECT_EQ(library_.calls, capability_calls) << "any user skips the slot check";
  std::uint8_t bytes[8];
  std::memcpy(bytes, &key, sizeof(bytes));
  // Three big-endian words, 0x5801, 0x0041 and 0x0005, followed by two single bytes.
  const std::uint8_t expected[8] = {0x58, 0x01, 0x00, 0x41, 0x00, 0x05, 3, 9};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
}

// The host library over SDL, with a virtual controller in slot 0.
TEST(XinputSdlLibrary, AVirtualPadsStateAndVibrationPassThrough) {
  std::optional<XInputLibrary> library = qel::input::xinput::LoadXInputLibrary();
  ASSERT_TRUE(library);
  ASSERT_TRUE(library->get_state_ex && library->enable);
  qel::test::VirtualGamepad pad;
  ASSERT_TRUE(pad.ok()) << pad.error();
  // The calls below address slot 0, so the pad must have been given that index.
  ASSERT_EQ(pad.player_index(), 0);

  XInputState state{};
  ASSERT_EQ(library->get_state(0, &state), 0u);
  const std::uint32_t first_packet = state.packet_number;
  ASSERT_EQ(library->get_state(0, &state), 0u);
  // Reading an unchanged pad must not advance the packet number.
  EXPECT_EQ(state.packet_number, first_packet);
  pad.SetButton(SDL_CONTROLLER_BUTTON_A, true);
  pad.SetButton(SDL_CONTROLLER_BUTTON_GUIDE, true);
  pad.SetAxis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
  pad.SetAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  ASSERT_EQ(library->get_state(0, &state), 0u);
  // Four inputs changed since the last read, yet the number rises by one: it counts reads that
  // find a change, not the changes.
  EXPECT_EQ(state.packet_number, first_packet + 1);
  EXPECT_EQ(state.gamepad.buttons, 0x1000) << "no guide through the plain function";
  // SDL's y axis grows downwards and XInput's upwards. Full down, 32767, becomes -1 - 32767 =
  // -32768; plain negation would give -32767.
  EXPECT_EQ(state.gamepad.thumb_ly, -32768);
  EXPECT_EQ(state.gamepad.right_trigger, 255);
  ASSERT_EQ(library->get_state_ex(0, &state), 0u);
  EXPECT_EQ(state.gamepad.buttons, 0x1400);
  // An empty slot and a slot number out of range get different errors.
  EXPECT_EQ(library->get_state(1, &state), X_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(library->get_state(4, &state), X_ERROR_BAD_ARGUMENTS);

  XInputCapabilities caps{};
  ASSERT_EQ(library->get_capabilities(0, 0, &caps), 0u);
  EXPECT_EQ(caps.type, 1);
  EXPECT_EQ(caps.gamepad.buttons, 0xF3FF);

  XInputKeystroke key{};
  // The first keystroke is the press of the A button set above.
  ASSERT_EQ(library->get_keystroke(0, 0, &key), 0u);
  EXPECT_EQ(key.virtual_key, 0x5800);
  EXPECT_EQ(key.flags, 0x0001);
  EXPECT_EQ(library->get_keystroke(1, 0, &key), X_ERROR_DEVICE_NOT_CONNECTED);

  XInputVibration vibration{0x1234, 0xFFFF};
  ASSERT_EQ(library->set_state(0, &vibration), 0u);
  ASSERT_FALSE(pad.rumbles().empty());
  EXPECT_EQ(pad.rumbles().back(), (qel::test::VirtualGamepad::Rumble{0x1234, 0xFFFF}));
  // Held: later updates do not end it.
  ASSERT_EQ(library->get_state(0, &state), 0u);
  EXPECT_EQ(pad.rumbles().back(), (qel::test::VirtualGamepad::Rumble{0x1234, 0xFFFF}));
  vibration = {0, 0};
  ASSERT_EQ(library->set_state(0, &vibration), 0u);
  EXPECT_EQ(pad.rumbles().back(), (qel::test::VirtualGamepad::Rumble{0, 0}));

  pad.Detach();
  EXPECT_EQ(library->get_state(0, &state), X_ERROR_DEVICE_NOT_CONNECTED);
}

}  // namespace
