// PollInput against scripted action states: sync and focus, sampling, the
// menu chord, the failure path; the pad is read back through player one's
// XamInputGetState.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/scripted_input_driver.h"
#include "touch_input_fixture.h"
#include "vr/openxr_bridge.h"

namespace sorvane::vr::test {
namespace {

// Action handles and hand paths the scripted functions recognise.
enum ActionId : std::uintptr_t {
  // Numbering starts at 1 because a handle made from 0 would be XR_NULL_HANDLE.
  kStick = 1,
  kTrigger,
  kGrip,
  kPrimary,
  kSecondary,
  kStickClick,
  kThumbrest,
  kMenu,
};
constexpr XrPath kLeftPath = 11;
constexpr XrPath kRightPath = 12;

// What the scripted runtime answers, with hand 0 as the left and hand 1 as the right. The tests
// change it between polls, and syncs counts the sync calls whether or not they succeed.
struct Script {
  ControllerHand hands[2];
  XrResult sync_result = XR_SUCCESS;
  XrResult boolean_result = XR_SUCCESS;
  int syncs = 0;
};
// Global because OpenXR functions are plain function pointers with no argument for user data.
Script script;

// A handle is just the id cast to a pointer type. It is never dereferenced, and Id turns it back.
XrAction Handle(ActionId id) { return reinterpret_cast<XrAction>(static_cast<std::uintptr_t>(id)); }
ActionId Id(XrAction a) { return static_cast<ActionId>(reinterpret_cast<std::uintptr_t>(a)); }
const ControllerHand& HandOf(const XrActionStateGetInfo* info) {
  // Every path other than the right hand's reads the left hand, a null path included.
  return script.hands[info->subactionPath == kRightPath ? 1 : 0];
}

XrResult XRAPI_CALL Sync(XrSession, const XrActionsSyncInfo* info) {
  ++script.syncs;
  EXPECT_EQ(info->countActiveActionSets, 1u);
  // A null subaction path syncs the action set for both hands in one call.
  EXPECT_EQ(info->activeActionSets[0].subactionPath, XR_NULL_PATH);
  return script.sync_result;
}
XrResult XRAPI_CALL Boolean(XrSession, const XrActionStateGetInfo* info,
                            XrActionStateBoolean* state) {
  // Negative results are the errors in OpenXR, so a positive code would still be answered with a
  // state. On an error the state is left untouched.
  if (script.boolean_result < 0) return script.boolean_result;
  const ControllerHand& h = HandOf(info);
  state->isActive = h.active;
  switch (Id(info->action)) {
    case kPrimary:
      state->currentState = h.primary;
      break;
    case kSecondary:
      state->currentState = h.secondary;
      break;
    case kStickClick:
      state->currentState = h.stickClick;
      break;
    case kThumbrest:
      state->currentState = h.thumbrest;
      break;
    case kMenu:
      state->currentState = h.menu;
      break;
    default:
      // Catches a trigger, grip or stick handle that is read with the boolean function.
      ADD_FAILURE() << "not a boolean action";
      break;
  }
  return XR_SUCCESS;
}
XrResult XRAPI_CALL Float(XrSession, const XrActionStateGetInfo* info, XrActionStateFloat* state) {
  const ControllerHand& h = HandOf(info);
  state->isActive = h.active;
  // Any action other than the trigger reads as the grip, without the check that Boolean makes.
  state->currentState = Id(info->action) == kTrigger ? h.trigger : h.grip;
  return XR_SUCCESS;
}
XrResult XRAPI_CALL Vector(XrSession, const XrActionStateGetInfo* info,
                           XrActionStateVector2f* state) {
  const ControllerHand& h = HandOf(info);
  state->isActive = h.active;
  state->currentState = {h.stickX, h.stickY};
  return XR_SUCCESS;
}

// Runs PollInput on a bridge whose handles and four input functions are scripted, then reads the
// pad through the guest's own export. A test sets the hands in script, calls Poll and looks at
// GamePad.
class PollInputTest : public TouchInputTest {
 protected:
  void SetUp() override {
    TouchInputTest::SetUp();
    ASSERT_TRUE(guest_.ok());
    record_ = guest_.memory().SystemHeapAlloc(0x40);
    driver_->Connect(0, 0, {});
    // The script outlives a test, so each one begins with a fresh copy.
    script = Script{};
    Bridge& b = GetBridge();
    // The action set and session only need to be non-null, since the scripted functions ignore
    // both.
    b.action_set = reinterpret_cast<XrActionSet>(std::uintptr_t{1});
    b.session = reinterpret_cast<XrSession>(std::uintptr_t{1});
    b.left_hand_path = kLeftPath;
    b.right_hand_path = kRightPath;
    b.stick_action = Handle(kStick);
    b.trigger_action = Handle(kTrigger);
    b.grip_action = Handle(kGrip);
    b.primary_action = Handle(kPrimary);
    b.secondary_action = Handle(kSecondary);
    b.stick_click_action = Handle(kStickClick);
    b.thumbrest_action = Handle(kThumbrest);
    b.menu_action = Handle(kMenu);
    b.xr.syncActions = &Sync;
    b.xr.getActionStateBoolean = &Boolean;
    b.xr.getActionStateFloat = &Float;
    b.xr.getActionStateVector2f = &Vector;
    b.touch_controls_enabled = true;
    b.input_disabled = false;
  }
  void TearDown() override {
    Bridge& b = GetBridge();
    b.action_set = XR_NULL_HANDLE;
    b.session = XR_NULL_HANDLE;
    b.left_hand_path = b.right_hand_path = XR_NULL_PATH;
    b.stick_action = b.trigger_action = b.grip_action = b.primary_action = XR_NULL_HANDLE;
    b.secondary_action = b.stick_click_action = b.thumbrest_action = b.menu_action = XR_NULL_HANDLE;
    // The bridge is shared with other tests, so neither the scripted functions nor the made-up
    // handles may stay in it.
    b.xr = XrFunctions{};
    b.touch_controls_enabled = false;
    TouchInputTest::TearDown();
  }

  // One focused frame 11 ms after the previous one.
  void Poll(XrSessionState state = XR_SESSION_STATE_FOCUSED, bool render = true) {
    // The clock stands still by itself. A step of 11 ms keeps consecutive polls far below the 250
    // ms gap that resets the mapping.
    Advance(Ms(11));
    PollInput(state, render);
  }
  // Both hands at rest, armed.
  void Arm() {
    // The mapping arms only after it has seen the hands at rest, so a test calls this before it
    // presses anything. It costs two polls, and with them two syncs.
    script.hands[0] = script.hands[1] = Rest();
    Poll();
    Poll();
  }
  // Player one's pad as the game reads it.
  qel::test::Pad GamePad() {
    // Going through the export checks the pad where the game would see it, after the input system
    // has merged the driver's state. A result of 0 means success.
    EXPECT_EQ(qel::test::CallGuestExport(guest_.memory(), "XamInputGetState", {0, 1, record_}), 0u);
    qel::input::X_INPUT_STATE state;
    std::memcpy(&state, guest_.memory().TranslateVirtual(record_), sizeof(state));
    return qel::test::PadOf(state.gamepad);
  }

  // Declared ahead of guest_ because the factory below writes it. Placed after, its initialiser
  // could set it back to null once guest_ had been constructed.
  qel::test::ScriptedInputDriver* driver_ = nullptr;
  qel::test::GuestRuntime guest_{qel::test::GuestRuntime::Kernel::kBare, [this](bool) {
                                   auto system = std::make_unique<qel::input::InputSystem>(nullptr);
                                   auto driver =
                                       std::make_unique<qel::test::ScriptedInputDriver>("pad");
                                   // The pointer is taken before the move, which leaves the
                                   // unique_ptr empty; the input system owns the driver from then
                                   // on.
                                   driver_ = driver.get();
                                   system->AddDriver(std::move(driver));
                                   return system;
                                 }};
  std::uint32_t record_ = 0;
};

TEST_F(PollInputTest, ArmedHandsReachPlayerOneAndNoActiveHandClearsThePad) {
  script.hands[0] = Rest();
  script.hands[0].primary = true;  // held as the headset goes on
  script.hands[0].stickY = 1.0f;
  Poll();
  Poll();
  // The button was down from the first poll, so the left hand never armed and neither the button
  // nor the stick gets through.
  EXPECT_EQ(GamePad().buttons, 0);
  EXPECT_EQ(GamePad().ly, 0);
  Arm();
  script.hands[0].primary = true;
  script.hands[0].stickY = 1.0f;
  script.hands[1].grip = 1.0f;
  Poll();
  const qel::test::Pad pad = GamePad();
  // The left primary button is X, a full stick is 32767, and the right grip at 1.0 is a right
  // trigger of 255.
  EXPECT_EQ(pad.buttons, kPadX);
  EXPECT_EQ(pad.ly, 32767);
  EXPECT_EQ(pad.right_trigger, 255);
  // Both put down: every poll clears the pad.
  script.hands[0] = script.hands[1] = ControllerHand{};
  Poll();
  EXPECT_EQ(GamePad().buttons, 0);
  EXPECT_EQ(GamePad().ly, 0);
  // Two polls before arming, two inside Arm and two after it; the polls with no active hand still
  // sync.
  EXPECT_EQ(script.syncs, 6);
}

TEST_F(PollInputTest, MenuIsStartOrBackForItsWholePress) {
  Arm();
  script.hands[0].menu = true;
  Poll();
  EXPECT_EQ(GamePad().buttons, kPadStart);
  script.hands[0].menu = false;
  Poll();
  EXPECT_EQ(GamePad().buttons, 0);
  // Pressed while the right stick clicks: BACK, no START, no RIGHT_THUMB,
  // even after the click is let go.
  script.hands[1].stickClick = true;
  // Both buttons go down in the same poll, and the click must already count when the menu press is
  // judged.
  script.hands[0].menu = true;
  Poll();
  EXPECT_EQ(GamePad().buttons, kPadBack);
  script.hands[1].stickClick = false;
  Poll();
  // The choice between START and BACK is made when the menu button goes down and holds until it is
  // let go.
  EXPECT_EQ(GamePad().buttons, kPadBack);
  script.hands[0].menu = false;
  Poll();
  EXPECT_EQ(GamePad().buttons, 0);
}

TEST_F(PollInputTest, FocusLossAndSyncGapsResetTheMappingAndTheEdges) {
  Arm();
  // Set by hand so that the reset of the edges can be seen.
  TouchInput().prevBoardToggle = TouchInput().prevKick = true;
  // This is a success code in OpenXR, not an error, so it takes the path for lost focus and not
  // the one that waits a second.
  script.sync_result = XR_SESSION_NOT_FOCUSED;
  script.hands[0].primary = true;
  const int releases = GamepadReleaseCount();
  Poll();
  EXPECT_EQ(GamepadReleaseCount(), releases + 1);
  EXPECT_FALSE(TouchInput().padMapper.armed[0]);
  EXPECT_FALSE(TouchInput().prevBoardToggle);
  EXPECT_FALSE(TouchInput().prevKick);
  EXPECT_EQ(GamePad().buttons, 0);

  // Not rendering: reset and release without a sync; the edges stay.
  script.sync_result = XR_SUCCESS;
  Arm();
  TouchInput().prevBoardToggle = true;
  const int syncs = script.syncs;
  // Only the session state differs here, as render keeps its default of true.
  Poll(XR_SESSION_STATE_VISIBLE);
  EXPECT_EQ(script.syncs, syncs);
  EXPECT_FALSE(TouchInput().padMapper.armed[0]);
  EXPECT_TRUE(TouchInput().prevBoardToggle);

  // A gap over 250 ms re-arms: a button held across it is not seen.
  Arm();
  script.hands[0].primary = true;
  // Poll adds its own 11 ms, so the gap is 261 ms.
  Advance(Ms(250));
  Poll();
  EXPECT_EQ(GamePad().buttons, 0);
  EXPECT_FALSE(TouchInput().padMapper.armed[0]);
}

TEST_F(PollInputTest, AFailingReadReleasesAndRetriesAfterOneSecond) {
  qel::test::LogCapture log;
  Arm();
  script.hands[0].primary = true;
  Poll();
  EXPECT_EQ(GamePad().buttons, kPadX);
  // Only the boolean reads fail, but that is enough to drop the whole sample and release the pad.
  script.boolean_result = XR_ERROR_RUNTIME_FAILURE;
  Poll();
  EXPECT_TRUE(
      log.Contains("Sorvane VR input poll failed: boolean input XrResult=-2. Released "
                   "controls; retrying in one second."));
  EXPECT_EQ(GamePad().buttons, 0);
  EXPECT_FALSE(TouchInput().padMapper.armed[0]);
  script.boolean_result = XR_SUCCESS;
  const int syncs = script.syncs;
  // PollInput is called directly from here on, because Poll would add 11 ms and step over the
  // limit: 999 ms after the failure is still too early.
  Advance(Ms(999));
  PollInput(XR_SESSION_STATE_FOCUSED, true);
  EXPECT_EQ(script.syncs, syncs);
  Advance(Ms(1));
  PollInput(XR_SESSION_STATE_FOCUSED, true);
  // Exactly 1000 ms after the failure the poll runs again, so the limit itself counts as elapsed.
  EXPECT_EQ(script.syncs, syncs + 1);
}

}  // namespace
}  // namespace sorvane::vr::test
