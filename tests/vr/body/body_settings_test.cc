/*
 * Checks the body's settings through the flag registry: the first test compares what is registered
 * against a hand-written table, and the rest set flags by name and read them back. A value reaches
 * a flag by SetFlagByName, which judges text and range, or directly by its storage accessor, which
 * the tests use to plant a known start. Flag values outlive a test, so whatever a test changes it
 * must put back, by ResetToDefault or a ScopedSetting, because other tests here expect the
 * defaults. The last test reads the bone flags through BoneOverride, the lookup by slot number.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/body_settings.h"

namespace {

using qel::cvar::FlagType;
using qel::cvar::GetFlagByName;
using qel::cvar::SetFlagByName;
using qel::test::ExpectedSetting;

// This text is compared in each row and is also the key for the listing at the end of the first
// test, so it has to equal the registered category exactly.
constexpr const char* kCat = "Sorvane VR";
constexpr auto kLive = qel::cvar::Lifecycle::kHotReload;

// A setting that is added, dropped, reordered or reworded in the body's settings needs the same
// change in this table, since the two are compared field by field.
TEST(BodySettings, RegisterInOrderWithTypesDefaultsRangesAndTexts) {
  // The first row is defined by the renderer, which reads it too; it
  // registers apart from the body's own, so its order is not the body's.
  qel::test::ExpectSettings(
      {{"sorvane_vr_first_person_body",
        FlagType::kBool,
        kCat,
        "true",
        kLive,
        {},
        {},
        "Anchor the VR camera to the animated skater neck/body instead of the third-person "
        "camera"}});
  // A row holds name, type, category, default as text, lifecycle, range, one more list that is
  // empty here, and the help text. Defaults are written as the registry prints them: doubles with
  // six decimals, so 0.11 is "0.110000", and integers plain, as "-1". Empty braces in the range's
  // place mean that the setting has no range.
  const std::vector<ExpectedSetting> table = {
      {"sorvane_vr_body_ik",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Drive the rendered skater upper body from tracked controller targets while preserving "
       "native dozor animation"},
      {"sorvane_vr_body_ik_strength",
       FlagType::kDouble,
       kCat,
       "1.000000",
       kLive,
       {{0, 1}},
       {},
       "Tracked arm IK strength (0 = native animation, 1 = tracked hands)"},
      {"sorvane_vr_render_owned_upper_body",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Solve the VR-owned torso/head/arms after native scene interpolation on the XR render "
       "frame"},
      {"sorvane_vr_render_hand_late_latch",
       FlagType::kBool,
       kCat,
       "false",
       kLive,
       {},
       {},
       "Late-latch local hand/finger bones to the newest OpenXR controller poses in the native "
       "render pass"},
      {"sorvane_vr_render_hand_position_late_latch",
       FlagType::kBool,
       kCat,
       "false",
       kLive,
       {},
       {},
       "Late-latch controller POSITION only after character interpolation; wrist rotation "
       "remains owned by the stable gameplay-side IK"},
      {"sorvane_vr_roomscale_body",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Let the rendered skater follow roomscale HMD translation while retaining a lean zone"},
      {"sorvane_vr_roomscale_lean_radius",
       FlagType::kDouble,
       kCat,
       "0.110000",
       kLive,
       {{0, 1}},
       {},
       "Physical horizontal lean radius before the rendered skater follows, in metres"},
      {"sorvane_vr_roomscale_follow",
       FlagType::kDouble,
       kCat,
       "1.000000",
       kLive,
       {{0, 1.5}},
       {},
       "How strongly the rendered skater follows roomscale movement outside the lean radius"},
      {"sorvane_vr_locomotion_prediction",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Predict render-only skater locomotion between game animation updates to reduce VR body "
       "catch-up"},
      {"sorvane_vr_locomotion_prediction_ms",
       FlagType::kDouble,
       kCat,
       "50.000000",
       kLive,
       {{0, 100}},
       {},
       "Render-pose locomotion lead used to cancel the native character smoothing delay, in "
       "milliseconds"},
      {"sorvane_vr_wrist_smoothing_ms",
       FlagType::kDouble,
       kCat,
       "22.000000",
       kLive,
       {{0, 80}},
       {},
       "Rotation smoothing time for tracked wrists; keeps fast controller turns continuous "
       "without adding arm-position latency"},
      {"sorvane_vr_hand_forward_down_deg",
       FlagType::kDouble,
       kCat,
       "4.000000",
       kLive,
       {{-15, 15}},
       {},
       "Small controller-space downward pitch trim for tracked hands; keeps palms-inward basis "
       "while leveling slightly up-pointing fingers"},
      {"sorvane_vr_wrist_bend_limit_deg",
       FlagType::kDouble,
       kCat,
       "179.000000",
       kLive,
       {{45, 135}},
       {},
       "Soft maximum wrist bend away from the forearm axis; forearm roll remains available "
       "separately"},
      {"sorvane_vr_wrist_twist_limit_deg",
       FlagType::kDouble,
       kCat,
       "179.000000",
       kLive,
       {{90, 179}},
       {},
       "Soft maximum tracked forearm/wrist roll; distributed through Sorvane's explicit forearm "
       "twist bones"},
      {"sorvane_vr_neck_eye_up",
       FlagType::kDouble,
       kCat,
       "0.110000",
       kLive,
       {{-1, 1}},
       {},
       "Eye offset above the inferred neck point, in physical metres"},
      {"sorvane_vr_neck_eye_forward",
       FlagType::kDouble,
       kCat,
       "0.120000",
       kLive,
       {{-1, 1}},
       {},
       "Eye offset forward from the inferred neck point, in physical metres"},
      {"sorvane_vr_swap_hands",
       FlagType::kBool,
       kCat,
       "false",
       kLive,
       {},
       {},
       "Swap tracked left/right hands if a skeleton uses the opposite local-X convention"},
      {"sorvane_vr_flip_body_forward",
       FlagType::kBool,
       kCat,
       "false",
       kLive,
       {},
       {},
       "Flip the inferred skater forward axis if a skeleton/model faces the opposite local Z "
       "direction"},
      {"sorvane_vr_onfoot_body_yaw_offset_deg",
       FlagType::kDouble,
       kCat,
       "0.000000",
       kLive,
       {{-60, 60}},
       {},
       "Legacy compatibility value; on-foot body heading now follows HMD world yaw exactly"},
      {"sorvane_vr_torso_head_follow",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Carry the rendered chest/shoulders from the HMD while leaving hips/legs native"},
      {"sorvane_vr_torso_head_follow_strength",
       FlagType::kDouble,
       kCat,
       "1.000000",
       kLive,
       {{0, 1.5}},
       {},
       "Strength of HMD-carried chest/shoulder position and yaw follow"},
      {"sorvane_vr_torso_head_follow_max_deg",
       FlagType::kDouble,
       kCat,
       "85.000000",
       kLive,
       {{0, 120}},
       {},
       "Maximum head-relative yaw used to twist the torso while hips remain native"},
      {"sorvane_vr_torso_hmd_chest_down",
       FlagType::kDouble,
       kCat,
       "0.300000",
       kLive,
       {{0.1, 0.6}},
       {},
       "Minimum chest-center distance below the HMD, in world metres"},
      {"sorvane_vr_torso_hmd_chest_back",
       FlagType::kDouble,
       kCat,
       "0.120000",
       kLive,
       {{0, 0.4}},
       {},
       "Minimum chest-center distance behind the HMD, in world metres"},
      {"sorvane_vr_seated_chest_down",
       FlagType::kDouble,
       kCat,
       "0.140000",
       kLive,
       {{0.08, 0.4}},
       {},
       "Seated-mode chest-center distance below the HMD, in world metres"},
      {"sorvane_vr_seated_chest_back",
       FlagType::kDouble,
       kCat,
       "0.080000",
       kLive,
       {{0.02, 0.24}},
       {},
       "Seated-mode chest-center distance behind the HMD, in world metres"},
      {"sorvane_vr_riding_upper_body_drift_deadzone_m",
       FlagType::kDouble,
       kCat,
       "0.060000",
       kLive,
       {{0.01, 0.25}},
       {},
       "Residual riding upper-body/carrier drift allowed after accounting for real HMD "
       "translation and head yaw, in metres"},
      {"sorvane_vr_quest_upper_body_head_tether_strength",
       FlagType::kDouble,
       kCat,
       "0.350000",
       kLive,
       {{0, 1}},
       {},
       "Quest riding torso follow fraction for horizontal HMD movement; camera and lower body "
       "remain untouched"},
      {"sorvane_vr_quest_upper_body_head_tether_max_m",
       FlagType::kDouble,
       kCat,
       "0.060000",
       kLive,
       {{0, 0.15}},
       {},
       "Maximum Quest riding upper-torso horizontal offset toward the HMD, in physical metres"},
      {"sorvane_vr_riding_camera_shoulder_lock",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Keep the riding stereo camera stably above the shoulder frame using view-only drift "
       "correction"},
      {"sorvane_vr_riding_camera_extra_up",
       FlagType::kDouble,
       kCat,
       "0.030000",
       kLive,
       {{-0.05, 0.15}},
       {},
       "Additional vertical lift above the calibrated shoulder-relative riding eye height, in "
       "metres"},
      {"sorvane_vr_right_shoulder_lead_camera_forward",
       FlagType::kDouble,
       kCat,
       "0.030000",
       kLive,
       {{0, 0.1}},
       {},
       "Extra camera-only forward offset when the right shoulder is the confirmed lead shoulder "
       "while riding, in metres"},
      {"sorvane_vr_right_planted_torso_yaw_scale",
       FlagType::kDouble,
       kCat,
       "0.700000",
       kLive,
       {{0, 1}},
       {},
       "Scale the calibrated riding torso yaw toward HMD-forward while the right foot is the "
       "sole planted foot"},
      {"sorvane_vr_board_repair_interval_s",
       FlagType::kDouble,
       kCat,
       "2.000000",
       kLive,
       {{0.5, 10}},
       {},
       "Low-frequency watchdog interval for repairing a lost trusted board-to-IK-hand ownership "
       "latch"},
      {"sorvane_vr_body_ik_log",
       FlagType::kBool,
       kCat,
       "false",
       kLive,
       {},
       {},
       "Log auto-detected neck/shoulder/arm/hand source-palette indices"},
      {"sorvane_vr_riding_footlock_diag",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Rate-limited riding rigid-root/terminal-foot lock diagnostics"},
      {"sorvane_vr_rotation_timing_diag",
       FlagType::kBool,
       kCat,
       "false",
       kLive,
       {},
       {},
       "Diagnostic-only CSV for VR anchor/body/shoulder rotation timing"},
      {"sorvane_vr_neck_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Neck source-palette index (-1 = auto)"},
      {"sorvane_vr_left_shoulder_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Left shoulder source-palette index (-1 = auto)"},
      {"sorvane_vr_left_upperarm_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Left upper arm source-palette index (-1 = auto)"},
      {"sorvane_vr_left_forearm_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Left forearm source-palette index (-1 = auto)"},
      {"sorvane_vr_left_hand_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Left hand source-palette index (-1 = auto)"},
      {"sorvane_vr_right_shoulder_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Right shoulder source-palette index (-1 = auto)"},
      {"sorvane_vr_right_upperarm_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Right upper arm source-palette index (-1 = auto)"},
      {"sorvane_vr_right_forearm_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Right forearm source-palette index (-1 = auto)"},
      {"sorvane_vr_right_hand_bone",
       FlagType::kInt32,
       kCat,
       "-1",
       kLive,
       {{-1, 511}},
       {},
       "Right hand source-palette index (-1 = auto)"},
  };
  // An ASSERT, so that a row lost from the table stops the test here with a plain count instead of
  // a list of mismatches further down.
  ASSERT_EQ(table.size(), 46u);  // with the renderer's row, 47
  // Numeric settings all carry a range and bools carry none, so counting ranges counts the numeric
  // rows: 24 doubles and 9 integers make 33, and the remaining 13 of the 46 are bools.
  int numeric = 0;
  for (const ExpectedSetting& row : table) numeric += row.range ? 1 : 0;
  EXPECT_EQ(numeric, 33);
  qel::test::ExpectSettings(table);
  // The listing is searched for each name and not compared as a whole, because the renderer's row
  // shares this category and would upset an exact match of size or order.
  const auto listed = qel::cvar::ListFlagsByCategory(kCat);
  for (const ExpectedSetting& row : table) {
    // The name is added to the message because the failed comparison of two iterators would not
    // tell which setting is absent.
    EXPECT_NE(std::find(listed.begin(), listed.end(), row.name), listed.end()) << row.name;
  }
}

// The text rules of the three types, set by name through the registry.
TEST(BodySettings, TextConversionsByName) {
  // There is no column for acceptance, since a bool flag takes any of these texts: the set returns
  // true even where the text is no boolean word, and only the stored value differs.
  struct BoolCase {
    const char* text;
    bool stored;
  };
  // Of these texts only "yes", "1" and "true" in lower case store true. "TRUE" and "on" store
  // false just as "no" and the empty text do, so an unrecognised word switches the flag off and is
  // not refused.
  const BoolCase bools[] = {{"TRUE", false}, {"on", false}, {"no", false}, {"0", false},
                            {"", false},     {"yes", true}, {"1", true},   {"true", true}};
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.text);
    // From the opposite value, so that a set that stores nothing shows.
    FLAGS_sorvane_vr_swap_hands_storage_().store(!c.stored);
    // For "on" the storage starts at true, the set reports success, the storage then holds false
    // and the registry reads back "false".
    EXPECT_TRUE(SetFlagByName("sorvane_vr_swap_hands", c.text));
    EXPECT_EQ(FLAGS_sorvane_vr_swap_hands_storage_().load(), c.stored);
    // The text read back is the normal form and not what was typed: after "yes" or "1" the flag
    // reads "true".
    EXPECT_EQ(GetFlagByName("sorvane_vr_swap_hands"), c.stored ? "true" : "false");
  }
  // The last case leaves the flag at true while its default is false, so the reset is needed
  // before another test compares defaults.
  qel::cvar::ResetToDefault("sorvane_vr_swap_hands");

  // Integer flags can refuse a text, so `taken` is the expected return of the set, and `stored`
  // the value afterwards, which is the planted 7 for each refused text.
  struct IntCase {
    const char* text;
    bool taken;
    std::int32_t stored;
  };
  // Leading digits are enough, so "12abc" stores 12, while a lone minus, a plus sign, letters and
  // empty text are refused. The range -1 to 511 includes both ends: "-1" and "511" are taken and
  // "512" is refused, leaving 7.
  const IntCase ints[] = {{"12abc", true, 12}, {"-", false, 7},    {"+5", false, 7},
                          {"abc", false, 7},   {"", false, 7},     {"512", false, 7},
                          {"-1", true, -1},    {"511", true, 511}, {"0", true, 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    // 7 is none of the values that an accepted case stores (12, -1, 511, 0), so both a refused set
    // that writes and an accepted set that does not will show.
    FLAGS_sorvane_vr_left_hand_bone_storage_().store(7);
    EXPECT_EQ(SetFlagByName("sorvane_vr_left_hand_bone", c.text), c.taken);
    EXPECT_EQ(FLAGS_sorvane_vr_left_hand_bone_storage_().load(), c.stored);
  }
  // The last case leaves 0, which BoneOverride would report as an override; the slot test below
  // expects each bone flag to begin at -1.
  qel::cvar::ResetToDefault("sorvane_vr_left_hand_bone");
  EXPECT_EQ(GetFlagByName("sorvane_vr_left_hand_bone"), "-1");

  {
    // 0.5 is neither the default nor a value tried in this block, so a refused set can be told
    // from one that resets the flag. The guard puts the earlier value back when the block ends.
    qel::test::ScopedSetting lean("sorvane_vr_roomscale_lean_radius", "0.5");
    // A double must be a number to its end: "0.25m" is refused as a whole and 0.5 stays, unlike
    // the integer flag above, which took the 12 of "12abc".
    EXPECT_FALSE(SetFlagByName("sorvane_vr_roomscale_lean_radius", "0.25m"));
    EXPECT_DOUBLE_EQ(FLAGS_sorvane_vr_roomscale_lean_radius_storage_().load(), 0.5);
    // The same number without its suffix is taken, which shows that the suffix and not the value
    // caused the refusal; it reads back padded to six decimals.
    EXPECT_TRUE(SetFlagByName("sorvane_vr_roomscale_lean_radius", "0.25"));
    EXPECT_EQ(GetFlagByName("sorvane_vr_roomscale_lean_radius"), "0.250000");
  }
  // The guard restores the default even though the flag was set again by name while the guard was
  // alive.
  EXPECT_EQ(GetFlagByName("sorvane_vr_roomscale_lean_radius"), "0.110000");
}

// The wrist bend limit's default lies above its own range: only a set by
// name is bound by it, a reset is not.
TEST(BodySettings, DefaultsOutsideTheirRangeStayUntilSetByName) {
  // The capture has to exist before the refused set below, since the message is written during
  // that call.
  qel::test::LogCapture log;
  // Also the precondition of the steps that follow: the flag must still be at its default, which
  // holds only if earlier tests restored it.
  EXPECT_EQ(GetFlagByName("sorvane_vr_wrist_bend_limit_deg"), "179.000000");
  // The text names the value the flag already has, and is refused all the same: the check looks at
  // the range 45 to 135 and not at whether anything would change.
  EXPECT_FALSE(SetFlagByName("sorvane_vr_wrist_bend_limit_deg", "179"));
  EXPECT_TRUE(log.Contains("Flag 'sorvane_vr_wrist_bend_limit_deg': value 179 exceeds max (135)"));
  // A refused set leaves the stored value alone; it is not clamped to 135.
  EXPECT_DOUBLE_EQ(FLAGS_sorvane_vr_wrist_bend_limit_deg_storage_().load(), 179.0);
  // The maximum itself is allowed. This also moves the flag off its default, so that the reset
  // below has something to undo.
  EXPECT_TRUE(SetFlagByName("sorvane_vr_wrist_bend_limit_deg", "135"));
  EXPECT_DOUBLE_EQ(FLAGS_sorvane_vr_wrist_bend_limit_deg_storage_().load(), 135.0);
  // The reset takes the flag from 135 back to 179, a value that the set by name has just refused,
  // so it does not pass through the range check.
  qel::cvar::ResetToDefault("sorvane_vr_wrist_bend_limit_deg");
  EXPECT_EQ(GetFlagByName("sorvane_vr_wrist_bend_limit_deg"), "179.000000");

  // The twist limit's default is its maximum, so it may be set back to it.
  qel::test::ScopedSetting twist("sorvane_vr_wrist_twist_limit_deg", "179");
  EXPECT_DOUBLE_EQ(FLAGS_sorvane_vr_wrist_twist_limit_deg_storage_().load(), 179.0);
}

// The bone overrides read as one table in body-role slot order.
TEST(BodySettings, BoneOverridesInSlotOrder) {
  // The position in this array is the slot number: 0 for the neck, 1 to 4 for the left side from
  // shoulder to hand, 5 to 8 for the right side. The loop below indexes it up to
  // kBoneOverrideSlots, so it needs a name for each slot.
  const char* const names[] = {
      "sorvane_vr_neck_bone",           "sorvane_vr_left_shoulder_bone",
      "sorvane_vr_left_upperarm_bone",  "sorvane_vr_left_forearm_bone",
      "sorvane_vr_left_hand_bone",      "sorvane_vr_right_shoulder_bone",
      "sorvane_vr_right_upperarm_bone", "sorvane_vr_right_forearm_bone",
      "sorvane_vr_right_hand_bone",
  };
  using sorvane::vr::body_ik::BoneOverride;
  // Each round overrides one slot and then reads all of them, so two slots wired to each other's
  // flags would show twice.
  for (int slot = 0; slot < sorvane::vr::body_ik::kBoneOverrideSlots; ++slot) {
    SCOPED_TRACE(names[slot]);
    // -1 means no override. From the second round on, this also shows that the guard of the round
    // before has put its flag back.
    EXPECT_EQ(BoneOverride(slot), -1);
    // The value carries the slot number, so a wrong slot can be recognised from the message: slot
    // 3 is set to 103, and only BoneOverride(3) may return 103. The guard lasts until the end of
    // the round.
    qel::test::ScopedSetting set(names[slot], std::to_string(100 + slot));
    for (int other = 0; other < sorvane::vr::body_ik::kBoneOverrideSlots; ++other) {
      EXPECT_EQ(BoneOverride(other), other == slot ? 100 + slot : -1) << other;
    }
  }
  // A slot below the table gives the same -1 as a slot without an override, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(BoneOverride(-1), -1);
  // The last slot gets a value of its own before the slot one past it is read. An index clamped to
  // the table would return this 5, while a refused index gives -1.
  qel::test::ScopedSetting last("sorvane_vr_right_hand_bone", "5");
  EXPECT_EQ(BoneOverride(9), -1);
}

}  // namespace
