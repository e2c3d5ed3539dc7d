/*
 * Pins down the settings of the VR bridge as the registry holds them. The first test lists them in
 * registration order with type, default, range and description, and hands the list to a shared
 * checker. The second sends texts through the registry by name, checks which are accepted and what
 * is stored, and then reads two settings through QEL_FLAG, as the bridge does. The registry is
 * shared by the whole test program, so a test that changes a setting has to put it back, by a
 * reset to the default or by a scoped override.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/expect_settings.h"
#include "qel_test/scoped_setting.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/vr_settings.h"

namespace {

using qel::cvar::FlagType;
using qel::test::ExpectedSetting;

// The category is part of what is checked, and the settings in the table all share this one.
constexpr const char* kCat = "Sorvane VR";
// The description shared by the three recenter settings and the recovery confirm time. They are
// still registered, so their defaults and ranges are checked like those of the others.
constexpr const char* kLegacy =
    "Legacy compatibility setting; grounded native-forward recovery is disabled by the "
    "travel-direction lock";
// The lifecycle in every row, also for settings whose text asks for a restart. The world scale,
// for one, is copied into the bridge when Install runs, so a later change in the registry does not
// by itself reach that copy.
constexpr auto kLive = qel::cvar::Lifecycle::kHotReload;

// The order of the rows matters, so a new setting goes in at the place where it is registered.
// Names, defaults and descriptions are compared as text, which means that a reworded description
// has to be changed here too.
TEST(VrSettings, RegisterInOrderWithTypesDefaultsRangesAndTexts) {
  // Defaults are written as the registry formats them: a double has six decimals, so 0.025 is
  // "0.025000". Range ends are plain numbers, and empty braces in that place mean that the setting
  // has no range, as for the world scale.
  std::vector<ExpectedSetting> table = {
      {"sorvane_vr",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Experimental D3D12 OpenXR mode (restart required)"},
      {"sorvane_vr_world_scale",
       FlagType::kDouble,
       kCat,
       "1.000000",
       kLive,
       {},
       {},
       "Game units per physical metre (restart required)"},
      {"sorvane_vr_render_late_latch",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Advance first-person body locomotion on the XR render clock instead of holding the "
       "latest guest-frame anchor"},
      {"sorvane_vr_render_late_latch_response_ms",
       FlagType::kDouble,
       kCat,
       "14.000000",
       kLive,
       {{1, 80}},
       {},
       "Correction response for render-clock body-anchor late latching, in milliseconds"},
      {"sorvane_vr_render_late_latch_max_predict_ms",
       FlagType::kDouble,
       kCat,
       "35.000000",
       kLive,
       {{0, 80}},
       {},
       "Maximum time the XR renderer may advance a stale body-anchor sample"},
      {"sorvane_vr_quest_camera_carrier_smoothing",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Quest only: smooth game-driven camera locomotion between render-anchor samples without "
       "filtering live HMD tracking"},
      {"sorvane_vr_quest_camera_carrier_max_offset_m",
       FlagType::kDouble,
       kCat,
       "0.025000",
       kLive,
       {{0, 0.15}},
       {},
       "Quest only: maximum camera-only carrier smoothing correction in horizontal metres"},
      {"sorvane_vr_quest_cutscene_body_camera",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Quest only: keep scripted character cutscenes on the fresh local IK/body anchor instead "
       "of moving to the authored camera position"},
      {"sorvane_vr_quest_cutscene_authored_yaw",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Quest only: while a scripted cutscene uses the IK/body camera position, use Sorvane's "
       "authored camera yaw to face the featured/speaking character while keeping live HMD look "
       "free"},
      {"sorvane_vr_touch_controls",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Touch controllers as player-one gamepad (restart required)"},
      {"sorvane_vr_onfoot_smooth_turn",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Use horizontal right-stick input as smooth VR turning while the skater is on foot"},
      {"sorvane_vr_onfoot_turn_speed",
       FlagType::kDouble,
       kCat,
       "120.000000",
       kLive,
       {{30, 360}},
       {},
       "On-foot VR smooth-turn speed in degrees per second"},
      {"sorvane_vr_onfoot_turn_deadzone",
       FlagType::kDouble,
       kCat,
       "0.200000",
       kLive,
       {{0, 0.75}},
       {},
       "Horizontal right-stick deadzone for on-foot VR smooth turning"},
      {"sorvane_vr_riding_upper_body_forward",
       FlagType::kDouble,
       kCat,
       "0.040000",
       kLive,
       {{-0.1, 0.15}},
       {},
       "Riding-only forward offset for the VR camera and tracked upper body, in metres"},
      {"sorvane_vr_riding_body_heading",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "While riding, align grounded neutral yaw to measured skateboard travel; only actual "
       "airborne trick rotation uses body yaw"},
      {"sorvane_vr_riding_recenter_speed",
       FlagType::kDouble,
       kCat,
       "200.000000",
       kLive,
       {{0, 360}},
       {},
       kLegacy},
      {"sorvane_vr_riding_recenter_trigger_deg",
       FlagType::kDouble,
       kCat,
       "120.000000",
       kLive,
       {{45, 170}},
       {},
       kLegacy},
      {"sorvane_vr_riding_recenter_release_deg",
       FlagType::kDouble,
       kCat,
       "6.000000",
       kLive,
       {{1, 45}},
       {},
       kLegacy},
      {"sorvane_vr_riding_spin_guard_speed",
       FlagType::kDouble,
       kCat,
       "100.000000",
       kLive,
       {{30, 360}},
       {},
       "Body yaw speed threshold used to nominate a real riding spin/trick"},
      {"sorvane_vr_riding_kick_yaw_hold_ms",
       FlagType::kDouble,
       kCat,
       "750.000000",
       kLive,
       {{100, 1500}},
       {},
       "How long a riding push/kick freezes neutral camera yaw after A/X is pressed"},
      {"sorvane_vr_riding_trick_follow_tail_ms",
       FlagType::kDouble,
       kCat,
       "350.000000",
       kLive,
       {{100, 750}},
       {},
       "How long to keep following a confirmed trick/spin after body yaw falls below the "
       "real-spin threshold"},
      {"sorvane_vr_riding_trick_confirm_ms",
       FlagType::kDouble,
       kCat,
       "55.000000",
       kLive,
       {{20, 200}},
       {},
       "How long body yaw must remain above the trick threshold before riding camera yaw is "
       "released"},
      {"sorvane_vr_riding_recovery_confirm_ms",
       FlagType::kDouble,
       kCat,
       "350.000000",
       kLive,
       {{100, 1200}},
       {},
       kLegacy},
      {"sorvane_vr_deployed_walk_diag",
       FlagType::kBool,
       kCat,
       "true",
       kLive,
       {},
       {},
       "Log deployed/on-foot VR anchor and board-state diagnostics"},
  };
  qel::test::ExpectSettings(table);
}

// A bool setting takes any of these texts and treats one it does not know as false, while a double
// setting refuses a text that is not wholly a number or lies outside its range.
TEST(VrSettings, TextRulesOfBothTypes) {
  struct Row {
    const char* name;
    const char* text;
    // Whether the text was taken, not the value it gave: "0" is accepted for a bool and stored as
    // false.
    bool accepted;
    const char* stored;  // what the registry formats afterwards
  };
  // "yes" is true but "True" is stored as false, so case matters, and the empty text is false as
  // well. Range ends belong to the range: 80 and -0.1 pass, 80.5 and -0.11 do not. A leading blank
  // is allowed, a trailing unit is not. The world scale has no range, so 1e9 and 0 are stored as
  // they are; it is the installation that clamps them to 100 and 0.01.
  const Row rows[] = {
      {"sorvane_vr_touch_controls", "yes", true, "true"},
      {"sorvane_vr_touch_controls", "True", true, "false"},
      {"sorvane_vr_touch_controls", "0", true, "false"},
      {"sorvane_vr_onfoot_smooth_turn", "", true, "false"},
      {"sorvane_vr_render_late_latch_max_predict_ms", "80", true, "80.000000"},
      {"sorvane_vr_render_late_latch_max_predict_ms", "80.5", false, "35.000000"},
      {"sorvane_vr_riding_upper_body_forward", "-0.1", true, "-0.100000"},
      {"sorvane_vr_riding_upper_body_forward", "-0.11", false, "0.040000"},
      {"sorvane_vr_onfoot_turn_speed", "12ms", false, "120.000000"},
      {"sorvane_vr_onfoot_turn_speed", " 45", true, "45.000000"},
      {"sorvane_vr_world_scale", "1e9", true, "1000000000.000000"},
      {"sorvane_vr_world_scale", "0", true, "0.000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " <- '" + row.text + "'");
    // Starts each row from the default, because a refused text leaves the stored value alone:
    // "80.5" is expected to leave 35, not the 80 set by the row before.
    qel::cvar::ResetToDefault(row.name);
    EXPECT_EQ(qel::cvar::SetFlagByName(row.name, row.text), row.accepted);
    EXPECT_EQ(qel::cvar::GetFlagByName(row.name), row.stored);
    // Keeps the row's value from reaching tests that run later in the same program and rely on the
    // defaults.
    qel::cvar::ResetToDefault(row.name);
  }
  // The bridge reads the stored value itself.
  qel::test::ScopedSetting scale("sorvane_vr_world_scale", "2.5");
  // A text set by name arrives here as a double. 2.5 has an exact binary form, so the comparison
  // needs no tolerance.
  EXPECT_EQ(QEL_FLAG(sorvane_vr_world_scale).load(), 2.5);
  qel::test::ScopedSetting diag("sorvane_vr_deployed_walk_diag", "false");
  // The default is true, so reading false shows that the override reached the value the code
  // loads.
  EXPECT_FALSE(QEL_FLAG(sorvane_vr_deployed_walk_diag).load());
}

}  // namespace
