// The controller actions: one action set of nine actions, Touch and Index
// bindings with their fallbacks, grip poses for the other profiles, and one
// grip-pose space per hand.

#include <cstring>
#include <string>
#include <vector>

#include "qel/core/logging.h"
#include "vr/openxr_bridge.h"

namespace sorvane::vr {

namespace {

// Index 0 is the left hand and 1 the right. The strings serve both as subaction paths and as
// prefixes for the per-hand binding paths, so they have no trailing slash and the row paths begin
// with one.
constexpr const char* kHands[2] = {"/user/hand/left", "/user/hand/right"};

// A row names its action by pointer to member, not by handle. The handle is read only when
// BuildSet evaluates b.*row.action, so a set has to be built after the createAction loop has
// filled those fields.
struct BindingRow {
  XrAction Bridge::*action;
  const char* path;  // after the hand, or whole when per_hand is false
  bool per_hand;
};

// The text is also the label for the result check, so an error report can name the exact path that
// was refused.
XrPath ToPath(Bridge& b, const std::string& text) {
  XrPath path = XR_NULL_PATH;
  CheckXrResult(b.xr.stringToPath(b.instance, text.c_str(), &path), text);
  return path;
}

// The per-hand rows for the left hand, then the right, then the fixed rows.
std::vector<XrActionSuggestedBinding> BuildSet(Bridge& b, const std::vector<BindingRow>& rows) {
  // Each per-hand row yields two bindings and each fixed row one. The touch table has six per-hand
  // and five fixed rows, so its set holds 6 * 2 + 5 = 17 bindings; the grip-only table gives 2.
  std::vector<XrActionSuggestedBinding> set;
  for (const char* hand : kHands) {
    for (const BindingRow& row : rows) {
      if (row.per_hand) set.push_back({b.*row.action, ToPath(b, std::string(hand) + row.path)});
    }
  }
  for (const BindingRow& row : rows) {
    if (!row.per_hand) set.push_back({b.*row.action, ToPath(b, row.path)});
  }
  return set;
}

// Reports a refusal through the return value instead of CheckXrResult, so the caller can try a
// smaller set. A runtime refuses the whole suggestion when it does not support one of its paths,
// which is why one optional input can cost a profile all its bindings.
bool SuggestProfile(Bridge& b, const char* profile_path,
                    const std::vector<XrActionSuggestedBinding>& bindings, const char* label) {
  auto suggested =
      XrStruct<XrInteractionProfileSuggestedBinding>(XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING);
  suggested.interactionProfile = ToPath(b, profile_path);
  suggested.countSuggestedBindings = static_cast<std::uint32_t>(bindings.size());
  // Borrowed pointer: the vector only has to live through the call below, so callers may pass a
  // temporary straight from BuildSet.
  suggested.suggestedBindings = bindings.data();
  const XrResult result = b.xr.suggestInteractionProfileBindings(b.instance, &suggested);
  // OpenXR errors are negative; zero and positive codes count as success.
  if (result < 0) {
    QEL_LOG_WARN(qel::log::core(),
                 "Sorvane VR input: {} profile suggestion unavailable (XrResult={})", label,
                 static_cast<std::int32_t>(result));
    return false;
  }
  return true;
}

}  // namespace

// Needs a live instance and session. The order is fixed: paths, action set, actions, suggestions,
// attach, spaces. OpenXR accepts no new actions or binding suggestions for the set once it is
// attached, so additions belong above the attach call.
void BridgeCreateInput() {
  Bridge& b = GetBridge();
  b.left_hand_path = ToPath(b, kHands[0]);
  b.right_hand_path = ToPath(b, kHands[1]);

  auto set_info = XrStruct<XrActionSetCreateInfo>(XR_TYPE_ACTION_SET_CREATE_INFO);
  std::strncpy(set_info.actionSetName, "sorvane_controls", XR_MAX_ACTION_SET_NAME_SIZE - 1);
  std::strncpy(set_info.localizedActionSetName, "Sorvane Touch Controls",
               XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE - 1);
  set_info.priority = 0;
  CheckXrResult(b.xr.createActionSet(b.instance, &set_info, &b.action_set), "xrCreateActionSet");

  struct ActionRow {
    const char* name;
    XrAction Bridge::*field;
    XrActionType type;
    bool both_hands;
    const char* localized;
  };
  const ActionRow actions[] = {
      {"grip_pose", &Bridge::grip_pose_action, XR_ACTION_TYPE_POSE_INPUT, true, "Tracked Hands"},
      {"stick", &Bridge::stick_action, XR_ACTION_TYPE_VECTOR2F_INPUT, true,
       "Steering / Flickit / D-pad"},
      {"trigger", &Bridge::trigger_action, XR_ACTION_TYPE_FLOAT_INPUT, true, "Left / Right Bumper"},
      {"grip", &Bridge::grip_action, XR_ACTION_TYPE_FLOAT_INPUT, true,
       "Left / Right Grab (LT / RT)"},
      {"primary", &Bridge::primary_action, XR_ACTION_TYPE_BOOLEAN_INPUT, true, "X / A"},
      {"secondary", &Bridge::secondary_action, XR_ACTION_TYPE_BOOLEAN_INPUT, true, "Y / B"},
      {"stick_click", &Bridge::stick_click_action, XR_ACTION_TYPE_BOOLEAN_INPUT, true,
       "Left / Right Stick Click"},
      {"thumbrest", &Bridge::thumbrest_action, XR_ACTION_TYPE_BOOLEAN_INPUT, true,
       "D-pad Modifier"},
      {"menu", &Bridge::menu_action, XR_ACTION_TYPE_BOOLEAN_INPUT, false, "Pause / Modified Back"},
  };
  const XrPath hands[2] = {b.left_hand_path, b.right_hand_path};
  for (const ActionRow& row : actions) {
    auto info = XrStruct<XrActionCreateInfo>(XR_TYPE_ACTION_CREATE_INFO);
    std::strncpy(info.actionName, row.name, XR_MAX_ACTION_NAME_SIZE - 1);
    std::strncpy(info.localizedActionName, row.localized, XR_MAX_LOCALIZED_ACTION_NAME_SIZE - 1);
    info.actionType = row.type;
    // With a count of 1 the runtime sees only hands[0], so the menu action exists for the left
    // hand alone and can be queried only with that subaction path.
    info.countSubactionPaths = row.both_hands ? 2 : 1;
    info.subactionPaths = hands;
    // The new handle is written straight into the Bridge field named by the row, where BuildSet
    // and the poll code read it.
    CheckXrResult(b.xr.createAction(b.action_set, &info, &(b.*row.field)), row.name);
  }

  using B = Bridge;
  // X and Y exist only on the left controller and A and B only on the right, so these are fixed
  // rows. Both sides still feed the same action; the subaction path tells the hands apart when the
  // state is read.
  const std::vector<BindingRow> touch = {
      {&B::grip_pose_action, "/input/grip/pose", true},
      {&B::stick_action, "/input/thumbstick", true},
      {&B::trigger_action, "/input/trigger/value", true},
      {&B::grip_action, "/input/squeeze/value", true},
      {&B::stick_click_action, "/input/thumbstick/click", true},
      {&B::thumbrest_action, "/input/thumbrest/touch", true},
      {&B::primary_action, "/user/hand/left/input/x/click", false},
      {&B::primary_action, "/user/hand/right/input/a/click", false},
      {&B::secondary_action, "/user/hand/left/input/y/click", false},
      {&B::secondary_action, "/user/hand/right/input/b/click", false},
      {&B::menu_action, "/user/hand/left/input/menu/click", false},
  };
  // Dropping the one thumbrest row removes a binding per hand, which leaves 15 of the 17 for the
  // second attempt.
  std::vector<BindingRow> touch_without_thumbrest;
  for (const BindingRow& row : touch) {
    if (row.action != &B::thumbrest_action) touch_without_thumbrest.push_back(row);
  }
  const std::vector<BindingRow> grip_only = {{&B::grip_pose_action, "/input/grip/pose", true}};
  const std::vector<BindingRow> index = {
      {&B::grip_pose_action, "/input/grip/pose", true},
      {&B::stick_action, "/input/thumbstick", true},
      {&B::trigger_action, "/input/trigger/value", true},
      {&B::grip_action, "/input/squeeze/force", true},
      {&B::stick_click_action, "/input/thumbstick/click", true},
      {&B::primary_action, "/input/a/click", true},
      {&B::secondary_action, "/input/b/click", true},
      {&B::thumbrest_action, "/user/hand/right/input/trackpad/touch", false},
      {&B::menu_action, "/user/hand/left/input/trackpad/force", false},
  };

  const auto touch_full = BuildSet(b, touch);
  const auto grip_set = BuildSet(b, grip_only);
  constexpr const char* kTouch = "/interaction_profiles/oculus/touch_controller";
  // Short-circuiting makes this a ladder: the second set is tried only if the first is refused,
  // and the grip-only set only if both are. Stopping at the first success matters because a later
  // suggestion for the same profile replaces the earlier one.
  if (!SuggestProfile(b, kTouch, touch_full, "Touch full controls") &&
      !SuggestProfile(b, kTouch, BuildSet(b, touch_without_thumbrest),
                      "Touch controls without capacitive thumbrest")) {
    SuggestProfile(b, kTouch, grip_set, "Touch grip pose only (gameplay bindings rejected)");
  }
  constexpr const char* kIndex = "/interaction_profiles/valve/index_controller";
  if (!SuggestProfile(b, kIndex, BuildSet(b, index), "Valve Index full controls")) {
    SuggestProfile(b, kIndex, grip_set, "Valve Index grip pose only (gameplay bindings rejected)");
  }
  // These profiles bind only the grip pose. The actions ReadHand queries get no source from them,
  // so such controllers are tracked but leave the gamepad inactive.
  SuggestProfile(b, "/interaction_profiles/htc/vive_controller", grip_set, "HTC Vive");
  SuggestProfile(b, "/interaction_profiles/microsoft/motion_controller", grip_set, "WMR");
  SuggestProfile(b, "/interaction_profiles/khr/simple_controller", grip_set, "Simple controller");

  // A session accepts this attach once, so every action set it will ever use has to be in this
  // call.
  auto attach = XrStruct<XrSessionActionSetsAttachInfo>(XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO);
  attach.countActionSets = 1;
  attach.actionSets = &b.action_set;
  CheckXrResult(b.xr.attachSessionActionSets(b.session, &attach), "xrAttachSessionActionSets");

  auto space_info = XrStruct<XrActionSpaceCreateInfo>(XR_TYPE_ACTION_SPACE_CREATE_INFO);
  space_info.action = b.grip_pose_action;
  // Identity rotation, so the space coincides with the grip pose. An all-zero quaternion is not a
  // valid orientation.
  space_info.poseInActionSpace.orientation.w = 1.0f;
  space_info.subactionPath = b.left_hand_path;
  CheckXrResult(b.xr.createActionSpace(b.session, &space_info, &b.left_grip_space),
                "left grip action space");
  // One pose action serves both spaces; only the subaction path changes between the two calls, and
  // the rest of the struct is reused.
  space_info.subactionPath = b.right_hand_path;
  CheckXrResult(b.xr.createActionSpace(b.session, &space_info, &b.right_grip_space),
                "right grip action space");

  QEL_LOG_INFO(qel::log::core(),
               "Sorvane VR input: tracked grip spaces attached; Touch/Index gamepad bindings "
               "ready; thumbrest + right stick = D-pad");
  QEL_LOG_INFO(qel::log::core(), "SORVANE VR PCVR INPUT BUILD = V20-XAM-DIRECT");
}

}  // namespace sorvane::vr
