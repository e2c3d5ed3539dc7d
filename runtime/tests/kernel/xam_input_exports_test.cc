// The XAM input exports through their shims over a runtime whose input
// system has one scripted driver: request routing, the synthetic pad, step
// sequences and auto-tap, keystrokes, the device context and the
// placeholders.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/status.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/xam_input.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/runtime_fakes.h"
#include "qel_test/scripted_input_driver.h"

namespace {

namespace xam = qel::kernel::xam;
using qel::X_ERROR_BAD_ARGUMENTS;
using qel::X_ERROR_DEVICE_NOT_CONNECTED;
using qel::X_ERROR_EMPTY;
using qel::input::X_INPUT_STATE;
using qel::test::GuestRuntime;
using qel::test::Pad;
using qel::test::PadOf;
using qel::test::ScriptedInputDriver;

constexpr std::uint16_t kA = 0x1000;
constexpr std::uint16_t kB = 0x2000;
constexpr std::uint16_t kX = 0x4000;
constexpr std::uint32_t kGamepad = 0x01;
// Fill pattern for words a call may or may not write. A word that still reads 0xA5A5A5A5 was left
// alone, and one that reads 0 was written.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;

// A test scripts user 0 through `driver_`, calls an export by name with `record_` as the guest
// address, and reads the answer back out of guest memory. The synthetic input sits behind free
// functions of `xam`, not in the fixture, so it is cleared both before and after a test; a step or
// pad left over would otherwise show up in the next one.
class XamInputExports : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    ASSERT_NE(driver_, nullptr);
    record_ = guest_.memory().SystemHeapAlloc(0x40);
    ASSERT_NE(record_, 0u);
    xam::ClearSyntheticInput();
    // User 0 starts out connected with device packet 0 and a neutral pad. Tests that need another
    // state call `Connect` again, which replaces both.
    driver_->Connect(0, 0, {});
  }
  void TearDown() override { xam::ClearSyntheticInput(); }

  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    return qel::test::CallGuestExport(guest_.memory(), name, args);
  }

  // The answer goes to the start of `record_` and overwrites the one before, so read it with
  // `Record` before the next call.
  std::uint32_t GetState(std::uint32_t user_index, std::uint32_t flags = kGamepad) {
    return Call("XamInputGetState", {user_index, flags, record_});
  }
  // Gives a host copy of the state, which later polls do not alter.
  X_INPUT_STATE Record() {
    X_INPUT_STATE state;
    std::memcpy(&state, guest_.memory().TranslateVirtual(record_), sizeof(state));
    return state;
  }
  // Covers the whole 0x40-byte allocation, 16 words, including the places at +0x20 and +0x30 that
  // some tests use for other arguments.
  void FillRecord() {
    for (std::uint32_t i = 0; i < 0x40; i += 4) guest_.Write32(record_ + i, kUntouched);
  }
  // Polls user 0 and gives (packet number, buttons).
  std::pair<std::uint32_t, std::uint16_t> Poll() {
    EXPECT_EQ(GetState(0), 0u);
    const X_INPUT_STATE state = Record();
    return {state.packet_number, state.gamepad.buttons};
  }
  // This costs a real poll: it uses up one poll of a queued step or auto-tap just as `Poll` does.
  // To check number and buttons of the same poll, take both from one `Poll`.
  std::uint32_t PacketNumber() { return Poll().first; }

  // Not owned: the input system inside `guest_` owns the driver, so the pointer is good only while
  // `guest_` lives. It must stay declared before `guest_`, whose factory assigns it; declared
  // after, its own `nullptr` initializer would run later and wipe the pointer.
  ScriptedInputDriver* driver_ = nullptr;
  GuestRuntime guest_{GuestRuntime::Kernel::kBare, [this](bool) {
                        auto system = std::make_unique<qel::input::InputSystem>(nullptr);
                        auto driver = std::make_unique<ScriptedInputDriver>("pad");
                        driver_ = driver.get();
                        system->AddDriver(std::move(driver));
                        return system;
                      }};
  std::uint32_t record_ = 0;
};

// Only user 0 is connected, so a row that succeeds was routed there. A low byte of 0xFF means any
// user, whatever the upper bytes hold (0x123456FF), and so does flag 0x40000000, which lets index
// 3 succeed. That flag does not widen the device kind: 0x40000002 is refused just like 0x02, while
// flags of 0 are accepted.
TEST_F(XamInputExports, StateRequestsMapAnyUserAndRefuseOtherDevices) {
  driver_->Connect(0, 0, {.buttons = kA, .lx = -5});
  struct Case {
    std::uint32_t user_index;
    std::uint32_t flags;
    std::uint32_t result;
  } cases[] = {
      {0, 0x01, 0},
      {0, 0x00, 0},
      {0xFF, 0x01, 0},
      {0x123456FF, 0x01, 0},
      {3, 0x40000001, 0},
      {0, 0x02, X_ERROR_DEVICE_NOT_CONNECTED},
      {0, 0x40000002, X_ERROR_DEVICE_NOT_CONNECTED},
      {1, 0x01, X_ERROR_DEVICE_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.user_index << " flags " << c.flags);
    // Wipes the answer of the row before, which would otherwise satisfy the checks of a call that
    // wrote nothing.
    FillRecord();
    EXPECT_EQ(GetState(c.user_index, c.flags), c.result);
    if (c.result == 0) {
      EXPECT_EQ(PadOf(Record().gamepad), (Pad{.buttons = kA, .lx = -5}));
    } else {
      // A refused request must not write the record. Offsets 0 and 12 are the first and last words
      // of the 16-byte state.
      EXPECT_EQ(guest_.Read32(record_), kUntouched);
      EXPECT_EQ(guest_.Read32(record_ + 12), kUntouched);
    }
  }
  // A null record is answered without synthetic input.
  EXPECT_EQ(Call("XamInputGetState", {0, kGamepad, 0}), 0u);
}

TEST_F(XamInputExports, ThePacketNumberFollowsTheDevicesAndTheSyntheticGeneration) {
  driver_->Connect(0, 777, {});
  const std::uint32_t first = PacketNumber();
  EXPECT_EQ(PacketNumber(), first);
  // Each change of the generation moves the guest's number by 2.
  xam::SetSyntheticGamepadState({.thumb_lx = 1000});
  // Setting an equal pad is not a change: two calls with 1000 move the number by 2 in total, not
  // 4. The 1001 below does count and brings it to `first + 4`.
  xam::SetSyntheticGamepadState({.thumb_lx = 1000});
  EXPECT_EQ(PacketNumber(), first + 2);
  xam::SetSyntheticGamepadState({.thumb_lx = 1001});
  EXPECT_EQ(PacketNumber(), first + 4);

  // The rows run in order; `changes` compares with the row before.
  struct Row {
    const char* name;
    std::uint32_t devices_packet;
    void (*synthetic)();
    bool changes;
  } rows[] = {
      {"nothing", 777, [] {}, false},
      {"the devices' packet", 778, [] {}, true},
      {"a jump of the devices' packet", 0xFFFFFFFF, [] {}, true},
      {"the devices' packet wraps", 0, [] {}, true},
      {"the synthetic pad", 0, [] { xam::SetSyntheticGamepadState({.buttons = kB}); }, true},
      {"the same synthetic pad", 0, [] { xam::SetSyntheticGamepadState({.buttons = kB}); },
       false},
      {"both", 1, [] { xam::SetSyntheticGamepadState({.buttons = kX}); }, true},
      {"a step starts", 1, [] { xam::QueueSyntheticInput(kA, 2); }, true},
      {"the step's second poll", 1, [] {}, false},
      // With a plain sum the devices' +1 would cancel the step's -1.
      {"the step ends as the devices' packet rises", 2, [] {}, true},
      {"a step starts as the devices' packet rises", 3, [] { xam::QueueSyntheticInput(kA, 1); },
       true},
      {"it ends", 3, [] {}, true},
      {"nothing again", 3, [] {}, false},
  };
  std::uint32_t last = PacketNumber();
  // One row is exactly one poll, and the step rows depend on that: the step queued for 2 polls is
  // held in its own row and the next, and ends in the third. An extra poll or an inserted row
  // would shift where it ends.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The device packet and the synthetic change are both in place before the single poll, so a
    // row with both shows their combined effect on the number.
    driver_->Connect(0, row.devices_packet, {});
    row.synthetic();
    const std::uint32_t seen = PacketNumber();
    if (row.changes) {
      EXPECT_NE(seen, last);
    } else {
      EXPECT_EQ(seen, last);
    }
    last = seen;
  }
}

// Buttons are combined, and for a trigger or stick axis the value farther from zero wins, sign
// kept: device -20000 beats synthetic 1000, and trigger 200 beats 30. Values are not added, so
// 1000 on both sides stays 1000 rather than 2000.
TEST_F(XamInputExports, TheSyntheticPadTakesTheStrongerAxes) {
  xam::SetSyntheticGamepadState({.buttons = kB, .left_trigger = 30, .thumb_lx = 1000});
  struct Case {
    Pad device;
    Pad seen;
  } cases[] = {
      {{}, {.buttons = kB, .left_trigger = 30, .lx = 1000}},
      {{.lx = -20000}, {.buttons = kB, .left_trigger = 30, .lx = -20000}},
      {{.lx = 1000, .ly = -7}, {.buttons = kB, .left_trigger = 30, .lx = 1000, .ly = -7}},
      {{.buttons = kA, .left_trigger = 200}, {.buttons = kA | kB, .left_trigger = 200, .lx = 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.lx);
    driver_->Connect(0, 0, c.device);
    ASSERT_EQ(GetState(0), 0u);
    EXPECT_EQ(PadOf(Record().gamepad), c.seen);
  }
  driver_->Connect(0, 0, {});
  ASSERT_EQ(GetState(0), 0u);
  // The left stick's X follows the 4-byte packet number, 2 bytes of buttons and 2 trigger bytes,
  // hence offset 8. Guest memory is big-endian: 1000 is 0x03E8, so 0x03 comes first.
  EXPECT_EQ(guest_.Read8(record_ + 8), 0x03);
  EXPECT_EQ(guest_.Read8(record_ + 9), 0xE8);
  // A missing pad stays missing.
  driver_->user(0).state_result = X_ERROR_DEVICE_NOT_CONNECTED;
  // The synthetic pad still holds kB here, but it only adds to a state the driver delivered and
  // does not stand in for a device.
  EXPECT_EQ(GetState(0), X_ERROR_DEVICE_NOT_CONNECTED);
}

// Queuing a step does not move the generation. The number reads `generation + 1` while the step
// holds, here for polls 1 to 3, and drops back to `generation` at poll 4. Generations are 2 apart,
// so a held step cannot be mistaken for the next generation.
TEST_F(XamInputExports, AQueuedStepHoldsForItsPollsOneAboveTheGeneration) {
  const std::uint32_t generation = PacketNumber();
  xam::QueueSyntheticInput(kA, 3);
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Poll(), std::make_pair(generation + 1, kA));
  }
  EXPECT_EQ(Poll(), std::make_pair(generation, std::uint16_t{0}));
  // A step held by triggers alone counts as held too.
  xam::QueueSyntheticInput(0, 0, 255, 1);
  ASSERT_EQ(GetState(0), 0u);
  EXPECT_EQ(Record().gamepad.right_trigger, 255);
  EXPECT_EQ(Record().packet_number, generation + 1);
}

// A step of 0 polls in the middle is passed over without a neutral poll between its neighbours, so
// kX follows kA directly. As the first step it keeps the sequence from starting: kB is not seen.
// At most 16 steps play, so the 17th is dropped. A step without buttons but with polls is a real
// pause.
TEST_F(XamInputExports, SequencesPlayTheirStepsAndSkipEmptyOnes) {
  struct Case {
    const char* name;
    std::vector<xam::SyntheticInputStep> steps;
    std::vector<std::uint16_t> buttons;  // seen on consecutive calls
  } cases[] = {
      {"polls 2, 0, 3", {{kA, 2}, {kB, 0}, {kX, 3}}, {kA, kA, kX, kX, kX, 0}},
      {"polls 0, 5", {{kA, 0}, {kB, 5}}, {0, 0}},
      {"trailing 0", {{kA, 1}, {kB, 0}}, {kA, 0}},
      {"17 steps", std::vector<xam::SyntheticInputStep>(17, {kA, 1}),
       {kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, kA, 0}},
      {"a pause", {{kA, 1}, {0, 2}, {kB, 1}}, {kA, 0, 0, kB, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xam::QueueSyntheticInputSequence(c.steps.data(), c.steps.size());
    for (std::size_t call = 0; call < c.buttons.size(); ++call) {
      EXPECT_EQ(Poll().second, c.buttons[call]) << "call " << call + 1;
    }
  }
  // Nothing to queue changes nothing.
  xam::QueueSyntheticInput(kA, 2);
  // A null pointer, even with a count of 3, and a count of 0 both leave the queued step alone: kA
  // still holds for its 2 polls and kB does not appear.
  xam::QueueSyntheticInputSequence(nullptr, 3);
  const xam::SyntheticInputStep step{kB, 1};
  xam::QueueSyntheticInputSequence(&step, 0);
  EXPECT_EQ(Poll().second, kA);
  EXPECT_EQ(Poll().second, kA);
  EXPECT_EQ(Poll().second, 0);
}

TEST_F(XamInputExports, AutoTapHoldsFivePollsOfEveryTwenty) {
  xam::SetSyntheticAutoTap(kA, true);
  for (int call = 1; call <= 40; ++call) {
    // Two full cycles: held at polls 1 to 5, released at 6 to 20, held again at 21 to 25, released
    // at 26 to 40.
    const bool held = (call >= 1 && call <= 5) || (call >= 21 && call <= 25);
    EXPECT_EQ(Poll().second, held ? kA : 0) << "call " << call;
  }
  // Switching off lets the running cycle end and starts no other.
  Poll();
  xam::SetSyntheticAutoTap(kA, false);
  // The poll above was the first of a third cycle, so counting resumes at 2 and the tap still
  // holds through 5. The loop runs to 25 because a further cycle would hold at 21 to 25.
  for (int call = 2; call <= 25; ++call) {
    EXPECT_EQ(Poll().second, call <= 5 ? kA : 0) << "call " << call;
  }
}

TEST_F(XamInputExports, ClearingInputAlwaysCountsClearingAZeroPadDoesNot) {
  const std::uint32_t generation = PacketNumber();
  xam::ClearSyntheticGamepadState();
  EXPECT_EQ(PacketNumber(), generation);
  xam::ClearSyntheticInput();
  EXPECT_EQ(PacketNumber(), generation + 2);
  xam::SetSyntheticAutoTap(kA, true);
  EXPECT_EQ(Poll().second, kA);
  xam::ClearSyntheticInput();
  // The second clear accounts for the step from +2 to +4, so switching auto-tap on did not move
  // the generation. The clear also cuts the tap off after one of its five polls.
  EXPECT_EQ(Poll(), std::make_pair(generation + 4, std::uint16_t{0}));
  EXPECT_EQ(Poll().second, 0);
}

TEST_F(XamInputExports, VibrationAndCapabilitiesCheckTheirRecords) {
  driver_->user(0).set_state_result = 0;
  // The left motor speed is the upper half of this big-endian word and the right one the lower
  // half: 0x1234 and 0x5678.
  guest_.Write32(record_, 0x12345678);
  EXPECT_EQ(Call("XamInputSetState", {0xFF, 0, record_}), 0u);
  ASSERT_EQ(driver_->vibrations().size(), 1u);
  EXPECT_EQ(driver_->vibrations()[0].user_index, 0u);
  EXPECT_EQ(driver_->vibrations()[0].left, 0x1234);
  EXPECT_EQ(driver_->vibrations()[0].right, 0x5678);
  EXPECT_EQ(Call("XamInputSetState", {0, 0, 0}), X_ERROR_BAD_ARGUMENTS);

  driver_->user(0).caps_result = 0;
  driver_->user(0).caps_type = 9;
  for (const char* name : {"XamInputGetCapabilities", "XamInputGetCapabilitiesEx"}) {
    SCOPED_TRACE(name);
    const bool ex = std::string(name).ends_with("Ex");
    auto call = [&](std::uint32_t user, std::uint32_t flags, std::uint32_t address) {
      // The Ex form takes one more argument in front of the user. 0xDEAD there has no effect on
      // the results, which are the same for both exports.
      return ex ? Call(name, {0xDEAD, user, flags, address}) : Call(name, {user, flags, address});
    };
    // Resets the byte so that the 9 must come from this call and not from the export tried before
    // it.
    guest_.Write8(record_, 0);
    EXPECT_EQ(call(0xFF, kGamepad, record_), 0u);
    EXPECT_EQ(guest_.Read8(record_), 9);
    EXPECT_EQ(call(0, kGamepad, 0), X_ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(call(0, 0x04, record_), X_ERROR_DEVICE_NOT_CONNECTED);
  }
}

// The Ex form takes the user through a guest word and writes the key's user back to it. The word
// holds 0xFF, the request goes to user 0, and the word ends as 3, the user scripted in the
// keystroke.
TEST_F(XamInputExports, KeystrokeExAsksUserZeroForAnyUserAndReportsTheKeysUser) {
  const std::uint32_t word = record_ + 0x20;
  const std::uint32_t key = record_ + 0x30;
  driver_->user(0).keystroke_result = 0;
  driver_->user(0).keystroke.virtual_key = 0x5800;
  driver_->user(0).keystroke.user_index = 3;
  guest_.Write32(word, 0xFF);
  EXPECT_EQ(Call("XamInputGetKeystrokeEx", {word, kGamepad, key}), 0u);
  EXPECT_EQ(guest_.Read32(word), 3u);
  EXPECT_EQ(guest_.Read8(key), 0x58);
  // Also without a key the word takes the record's user byte.
  driver_->user(1).keystroke_result = X_ERROR_EMPTY;
  guest_.Write32(word, 1);
  // Byte 6 of the keystroke record is its user. With no key to deliver the preset 2 stays there,
  // and the word changes from 1 to 2.
  guest_.Write8(key + 6, 2);
  EXPECT_EQ(Call("XamInputGetKeystrokeEx", {word, kGamepad, key}), X_ERROR_EMPTY);
  EXPECT_EQ(guest_.Read32(word), 2u);

  guest_.Write32(word, 0xFF);
  EXPECT_EQ(Call("XamInputGetKeystrokeEx", {0, kGamepad, key}), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(Call("XamInputGetKeystrokeEx", {word, kGamepad, 0}), X_ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(Call("XamInputGetKeystrokeEx", {word, 0x02, key}), X_ERROR_DEVICE_NOT_CONNECTED);
  // The refused calls wrote nothing back, so the word still asks for any user.
  EXPECT_EQ(guest_.Read32(word), 0xFFu);
  // The plain form takes the user by value, so there is no word to write back to.
  EXPECT_EQ(Call("XamInputGetKeystroke", {0xFF, kGamepad, key}), 0u);
  EXPECT_EQ(Call("XamInputGetKeystroke", {0, kGamepad, 0}), X_ERROR_BAD_ARGUMENTS);
}

TEST_F(XamInputExports, DeviceContextIsZeroAndOnlyUserZeroHasOne) {
  const std::uint32_t word = record_ + 0x20;
  struct Case {
    std::uint32_t user_index;
    std::uint32_t result;
  } cases[] = {{0, 0}, {0xFF, 0}, {0xABCDEFFF, 0}, {1, 0x8007048F}, {3, 0x8007048F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_index);
    guest_.Write32(word, kUntouched);
    EXPECT_EQ(Call("XamUserGetDeviceContext", {c.user_index, 0, word}), c.result);
    // The word is zeroed on failure too: users 1 and 3 get an error and still lose the fill
    // pattern. Only the low byte decides for any user, as 0xABCDEFFF shows.
    EXPECT_EQ(guest_.Read32(word), 0u);
  }
  EXPECT_EQ(Call("XamUserGetDeviceContext", {0, 0, 0}), X_ERROR_BAD_ARGUMENTS);
}

// These two are silent, unlike the placeholders below, which log a STUB warning. The first returns
// 0 rather than its argument 7; the second hands its argument back.
TEST_F(XamInputExports, InactivityExportsDoNothing) {
  qel::test::LogCapture capture;
  EXPECT_EQ(Call("XamEnableInactivityProcessing", {7, 8}), 0u);
  EXPECT_EQ(Call("XamResetInactivity", {0x1234}), 0x1234u);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "STUB"), 0);
}

TEST_F(XamInputExports, PlaceholdersLogTheirNameAndKeepTheGuestsR3) {
  const char* names[] = {
      "XamInputControl",
      "XamInputEnableAutobind",
      "XamInputGetDeviceStats",
      "XamInputGetFailedConnectionOrBind",
      "XamInputGetKeyLocks",
      "XamInputGetKeystrokeHud",
      "XamInputGetKeystrokeHudEx",
      "XamInputGetUserVibrationLevel",
      "XamInputNonControllerGetRaw",
      "XamInputNonControllerGetRawEx",
      "XamInputNonControllerSetRaw",
      "XamInputNonControllerSetRawEx",
      "XamInputRawState",
      "XamInputResetLayoutKeyboard",
      "XamInputSendStayAliveRequest",
      "XamInputSendXenonButtonPress",
      "XamInputSetKeyLocks",
      "XamInputSetKeyboardTranslationHud",
      "XamInputSetLayoutKeyboard",
      "XamInputSetMinMaxAuthDelay",
      "XamInputSetTextMessengerIndicator",
      "XamInputToggleKeyLocks",
  };
  qel::test::LogCapture capture;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    capture.Clear();
    // r3 carries both the first argument and the return value, so a placeholder that leaves it
    // alone appears to return 0x1234.
    EXPECT_EQ(Call(name, {0x1234, 0x5678}), 0x1234u);
    EXPECT_EQ(capture.Count(spdlog::level::warn, std::string("__imp__") + name + " STUB", "krnl"),
              1);
  }
}

TEST(XamInputWithoutInputSystem, EveryRequestIsNotConnected) {
  // Declared ahead of the cases because a factory captures it by reference and the fake input
  // system keeps using it while a guest runs.
  qel::test::CallLog log;
  struct Case {
    const char* name;
    qel::RuntimeConfig::InputFactory factory;
  } cases[] = {
      {"no input system", {}},
      {"another kind of input system",
       [&log](bool) { return std::make_unique<qel::test::FakeInputSystem>(&log, 0); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory is moved out of the row, which is why the loop takes rows by non-const
    // reference. The guest ends with its iteration, before the next one is built.
    GuestRuntime guest(GuestRuntime::Kernel::kBare, std::move(c.factory));
    ASSERT_TRUE(guest.ok());
    // The second row does have an input system, but not a `qel::input::InputSystem`, so the
    // accessor gives null for it as well and the exports answer as if no pad were there.
    EXPECT_EQ(xam::input_system(), nullptr);
    const std::uint32_t record = guest.memory().SystemHeapAlloc(0x20);
    auto call = [&](const char* name, std::initializer_list<std::uint64_t> args) {
      return qel::test::CallGuestExport(guest.memory(), name, args);
    };
    EXPECT_EQ(call("XamInputGetState", {0, kGamepad, record}), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(call("XamInputGetCapabilities", {0, kGamepad, record}),
              X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(call("XamInputSetState", {0, 0, record}), X_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(call("XamInputGetKeystroke", {0, kGamepad, record}), X_ERROR_DEVICE_NOT_CONNECTED);
  }
}

}  // namespace
