/*
 * Checks the controller input that the bridge sets up at start-up: its actions, the bindings it
 * suggests per controller profile, and what is left when one of these calls fails. Each test
 * scripts the null runtime, calls BridgeInitialize and compares what the runtime recorded, without
 * running a frame. The expected bindings come from a few builders, and a cut-down list is made
 * from the full one. Tests that start the bridge repeatedly must shut it down, reset the runtime
 * and set the physical device again before each start.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "openxr_fixture.h"
#include "qel_test/log_capture.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::test {
namespace {

constexpr const char* kTouch = "/interaction_profiles/oculus/touch_controller";
constexpr const char* kIndex = "/interaction_profiles/valve/index_controller";
constexpr const char* kVive = "/interaction_profiles/htc/vive_controller";
constexpr const char* kWmr = "/interaction_profiles/microsoft/motion_controller";
constexpr const char* kSimple = "/interaction_profiles/khr/simple_controller";

using Bindings = std::vector<std::pair<std::string, std::string>>;

// The smallest useful set, with the hands tracked but no gameplay controls. It is the last
// fallback for the Touch and Index profiles, and the only suggestion for the other three.
const Bindings kGripOnly = {{"grip_pose", "/user/hand/left/input/grip/pose"},
                            {"grip_pose", "/user/hand/right/input/grip/pose"}};

// The order counts, because the lists are compared as vectors: six bindings for the left hand, the
// same six for the right, then five single ones, 17 in all.
Bindings TouchFull() {
  Bindings b;
  for (std::string hand : {"/user/hand/left", "/user/hand/right"}) {
    b.insert(b.end(), {{"grip_pose", hand + "/input/grip/pose"},
                       {"stick", hand + "/input/thumbstick"},
                       {"trigger", hand + "/input/trigger/value"},
                       {"grip", hand + "/input/squeeze/value"},
                       {"stick_click", hand + "/input/thumbstick/click"},
                       {"thumbrest", hand + "/input/thumbrest/touch"}});
  }
  // Kept out of the loop because the button names differ by hand, x and y on the left against a
  // and b on the right, and the menu button is on the left only.
  b.insert(b.end(), {{"primary", "/user/hand/left/input/x/click"},
                     {"primary", "/user/hand/right/input/a/click"},
                     {"secondary", "/user/hand/left/input/y/click"},
                     {"secondary", "/user/hand/right/input/b/click"},
                     {"menu", "/user/hand/left/input/menu/click"}});
  return b;
}

// Works on its own copy and keeps the order of the rest. Removing "thumbrest" takes out both
// hands' entries, so 17 bindings become 15.
Bindings Without(Bindings b, const std::string& action) {
  std::erase_if(b, [&](const auto& e) { return e.first == action; });
  return b;
}

// Differs from Touch in its paths: the grip reads force instead of value, and both hands have a
// and b. The trackpads stand in for the rest, with a touch on the right as thumbrest and force on
// the left as menu.
Bindings IndexFull() {
  Bindings b;
  for (std::string hand : {"/user/hand/left", "/user/hand/right"}) {
    b.insert(b.end(), {{"grip_pose", hand + "/input/grip/pose"},
                       {"stick", hand + "/input/thumbstick"},
                       {"trigger", hand + "/input/trigger/value"},
                       {"grip", hand + "/input/squeeze/force"},
                       {"stick_click", hand + "/input/thumbstick/click"},
                       {"primary", hand + "/input/a/click"},
                       {"secondary", hand + "/input/b/click"}});
  }
  b.insert(b.end(), {{"thumbrest", "/user/hand/right/input/trackpad/touch"},
                     {"menu", "/user/hand/left/input/trackpad/force"}});
  return b;
}

// One expected call to the runtime. Refused suggestions are recorded too, so a fallback shows up
// as several entries for the same profile.
struct Suggested {
  std::string profile;
  Bindings bindings;
  bool accepted;
};

TEST_F(OpenXrTest, ActionsAndTheirSubactionPaths) {
  ASSERT_TRUE(BridgeInitialize(*ctx_));
  const NullXrRecord& r = NullXrRecordState();
  EXPECT_EQ(r.action_set_name, "sorvane_controls");
  EXPECT_EQ(r.action_set_localized_name, "Sorvane Touch Controls");
  const std::vector<std::string> both = {"/user/hand/left", "/user/hand/right"};
  // Listed in order of creation, since the loop below compares by index. The menu action has the
  // left hand as its only subaction path.
  const std::vector<NullXrAction> want = {
      {"grip_pose", XR_ACTION_TYPE_POSE_INPUT, both, "Tracked Hands"},
      {"stick", XR_ACTION_TYPE_VECTOR2F_INPUT, both, "Steering / Flickit / D-pad"},
      {"trigger", XR_ACTION_TYPE_FLOAT_INPUT, both, "Left / Right Bumper"},
      {"grip", XR_ACTION_TYPE_FLOAT_INPUT, both, "Left / Right Grab (LT / RT)"},
      {"primary", XR_ACTION_TYPE_BOOLEAN_INPUT, both, "X / A"},
      {"secondary", XR_ACTION_TYPE_BOOLEAN_INPUT, both, "Y / B"},
      {"stick_click", XR_ACTION_TYPE_BOOLEAN_INPUT, both, "Left / Right Stick Click"},
      {"thumbrest", XR_ACTION_TYPE_BOOLEAN_INPUT, both, "D-pad Modifier"},
      {"menu", XR_ACTION_TYPE_BOOLEAN_INPUT, {"/user/hand/left"}, "Pause / Modified Back"},
  };
  ASSERT_EQ(r.actions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.actions[i].name, want[i].name);
    EXPECT_EQ(r.actions[i].type, want[i].type);
    EXPECT_EQ(r.actions[i].subaction_paths, want[i].subaction_paths);
    EXPECT_EQ(r.actions[i].localized_name, want[i].localized_name);
  }
  EXPECT_EQ(r.action_space_hands, both);
  EXPECT_EQ(NullXrCallCount("xrAttachSessionActionSets"), 1);
  EXPECT_FALSE(GetBridge().input_disabled);
}

TEST_F(OpenXrTest, SuggestionsFallBackProfileByProfile) {
  struct Row {
    const char* name;
    // One refused path makes the runtime reject the whole suggestion that contains it, so the
    // bridge has to try again with a shorter list.
    std::vector<std::string> refused;
    std::vector<Suggested> want;
  };
  const std::vector<Suggested> others = {
      {kVive, kGripOnly, true}, {kWmr, kGripOnly, true}, {kSimple, kGripOnly, true}};
  auto with_others = [&](std::vector<Suggested> head) {
    head.insert(head.end(), others.begin(), others.end());
    return head;
  };
  // Touch falls back in two steps, first without the thumbrest and then to grips only, while Index
  // goes straight to grips. The last row thus has three refusals: Touch with 17 bindings, Touch
  // with 15, and the full Index list.
  const Row rows[] = {
      {"everything taken",
       {},
       with_others({{kTouch, TouchFull(), true}, {kIndex, IndexFull(), true}})},
      {"thumbrest refused",
       {"/user/hand/left/input/thumbrest/touch"},
       with_others({{kTouch, TouchFull(), false},
                    {kTouch, Without(TouchFull(), "thumbrest"), true},
                    {kIndex, IndexFull(), true}})},
      {"Touch gameplay refused",
       {"/user/hand/left/input/thumbrest/touch", "/user/hand/right/input/a/click",
        "/user/hand/left/input/trackpad/force"},
       with_others({{kTouch, TouchFull(), false},
                    {kTouch, Without(TouchFull(), "thumbrest"), false},
                    {kTouch, kGripOnly, true},
                    {kIndex, IndexFull(), false},
                    {kIndex, kGripOnly, true}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeShutdown();
    ResetNullXr();
    NullXrScriptState().physical_device = handles_.physical_device;
    for (const std::string& path : row.refused) NullXrScriptState().refused_bindings.insert(path);
    qel::test::LogCapture log;
    ASSERT_TRUE(BridgeInitialize(*ctx_));
    const auto& got = NullXrRecordState().suggestions;
    ASSERT_EQ(got.size(), row.want.size());
    int refusals = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].profile, row.want[i].profile);
      EXPECT_EQ(got[i].bindings, row.want[i].bindings);
      EXPECT_EQ(got[i].result == XR_SUCCESS, row.want[i].accepted);
      // Adds 1 for each refused entry. The warning must appear as many times, with -22, the OpenXR
      // code for an unsupported path.
      refusals += !row.want[i].accepted;
    }
    EXPECT_EQ(log.Count(spdlog::level::warn, "profile suggestion unavailable (XrResult=-22)"),
              refusals);
    // Ending up with grips only still counts as working input. Only a failing action call turns
    // input off, as the next test shows.
    EXPECT_FALSE(GetBridge().input_disabled);
  }
}

TEST_F(OpenXrTest, FailingActionsLeaveTheSessionUp) {
  const char* failing[] = {"xrCreateActionSet", "xrCreateAction", "xrAttachSessionActionSets",
                           "xrCreateActionSpace"};
  for (const char* call : failing) {
    SCOPED_TRACE(call);
    BridgeShutdown();
    ResetNullXr();
    // The row before left input switched off, so the flag is cleared by hand. Otherwise the check
    // below would pass without this row's failure.
    GetBridge().input_disabled = false;
    NullXrScriptState().physical_device = handles_.physical_device;
    NullXrScriptState().failures[call] = XR_ERROR_RUNTIME_FAILURE;
    const int releases = GamepadReleaseCount();
    qel::test::LogCapture log;
    ASSERT_TRUE(BridgeInitialize(*ctx_));
    EXPECT_TRUE(GetBridge().input_disabled);
    // Exactly one release per failed setup, counted from the value taken before the start, so no
    // button stays held once input is off.
    EXPECT_EQ(GamepadReleaseCount(), releases + 1);
    // The message is checked in two pieces, which leaves the text between them free to differ with
    // the call that failed. The -2 is the runtime failure scripted above.
    EXPECT_EQ(log.Count(spdlog::level::err, "Sorvane VR controller actions disabled: "), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, "XrResult=-2. Stereo/head tracking remain enabled."),
              1);
    EXPECT_TRUE(log.Contains("OpenXR Vulkan session created"));
    EXPECT_NE(GetBridge().session, XR_NULL_HANDLE);
  }
}

}  // namespace
}  // namespace sorvane::vr::test
