// The VR bridge's installation: nothing at all with VR off; with it on the
// run-long values, the forced renderer settings, the renderer's frame link,
// the submission callback and the two binds.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "qel/input/input_system.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/ui_event.h"
#include "qel/ui/virtual_key.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/vr_frame_link.h"
#include "vr/openxr_bridge.h"
#include "vr/vr.h"
#include "vr/vr_settings.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {
namespace {

bool Press(const char* key, bool ctrl = false) {
  qel::ui::KeyEvent event(nullptr, qel::ui::ParseVirtualKey(key), 1, false, false, ctrl, false,
                          false);
  return qel::ui::ProcessKeyEvent(event);
}

// The backend's shutdown call: the bridge's callback, when registered,
// shuts the bridge down, which hands the pad back once.
bool SubmissionCallbackRegistered() {
  const int before = GamepadReleaseCount();
  qel::graphics::InvokeNativeGuestOutputSubmissionCallback(
      qel::graphics::NativeGuestOutputRenderContext{}, false);
  return GamepadReleaseCount() != before;
}

void ResetInstalledState() {
  Bridge& b = GetBridge();
  b.enabled = false;
  b.touch_controls_enabled = false;
  b.world_scale = 1.0f;
  Gameplay().seated_posture.store(false);
  Gameplay().recenter_requested.store(false);
}

class VrInstallTest : public ::testing::Test {
 protected:
  VrInstallTest() { ResetInstalledState(); }
  ~VrInstallTest() override {
    qel::graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
    native_scene::RegisterVrFrameLink({});
    ResetInstalledState();
  }
};

TEST_F(VrInstallTest, WithVrOffNothingIsInstalledOrLogged) {
  qel::test::ScopedSetting off("sorvane_vr", "false");
  qel::test::ScopedSetting ssao("sorvane_native_render_scene_ssao", "true");
  qel::test::ScopedSetting cap("sorvane_guest_fps_cap", "30");
  qel::input::InputSystem input(nullptr);
  qel::test::LogCapture log;
  Install(&input);
  EXPECT_FALSE(GetBridge().enabled);
  EXPECT_FALSE(GetBridge().touch_controls_enabled);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_ssao"), "true");
  EXPECT_EQ(qel::cvar::Query<double>("sorvane_guest_fps_cap"), 30.0);
  EXPECT_FALSE(Press("F8", true));
  EXPECT_FALSE(Press("F7"));
  EXPECT_EQ(native_scene::CurrentVrFrameLink().begin, nullptr);
  EXPECT_FALSE(SubmissionCallbackRegistered());
}

TEST_F(VrInstallTest, WithVrOnTheSettingsAreForcedAndTheLinksRegistered) {
  // Set as a configuration file would; Install's values replace them.
  struct Forced {
    const char* name;
    const char* before;
    const char* after;
  } forced[] = {
      {"sorvane_native_render_scene_hdr", "true", "false"},
      {"sorvane_native_render_scene_ssao", "true", "false"},
      {"sorvane_native_render_scene_ssr", "true", "false"},
      {"sorvane_native_render_scene_occlusion_cull", "true", "false"},
      {"sorvane_native_render_scene_occlusion_cull_guest", "true", "false"},
      {"sorvane_native_render_scene_occlusion_cull_build", "true", "false"},
      {"sorvane_native_render_scene_selection_outline", "true", "false"},
      {"sorvane_native_render_scene_showcase", "true", "false"},
      {"sorvane_native_render_scene_freecam", "true", "false"},
      {"sorvane_guest_fps_cap_auto", "true", "false"},
  };
  std::vector<std::unique_ptr<qel::test::ScopedSetting>> set;
  for (const Forced& f : forced) {
    set.push_back(std::make_unique<qel::test::ScopedSetting>(f.name, f.before));
  }
  qel::test::ScopedSetting cap("sorvane_guest_fps_cap", "30");
  qel::test::LogCapture log;
  Install(nullptr);

  EXPECT_TRUE(GetBridge().enabled);
  for (const Forced& f : forced) {
    EXPECT_EQ(qel::cvar::GetFlagByName(f.name), f.after) << f.name;
  }
  EXPECT_EQ(qel::cvar::Query<double>("sorvane_guest_fps_cap"), 0.0);
  // No input system: touch controls off, no input line; the rest goes on.
  EXPECT_FALSE(GetBridge().touch_controls_enabled);
  EXPECT_FALSE(log.Contains("Sorvane VR input:"));
  EXPECT_TRUE(log.Contains(
      "Sorvane VR: opt-in prototype enabled; gamepad controls, F7 seated posture, Ctrl+F8 "
      "recenter"));
  EXPECT_NE(native_scene::CurrentVrFrameLink().begin, nullptr);
  EXPECT_NE(native_scene::CurrentVrFrameLink().read_board_ride_input_intent, nullptr);
  EXPECT_TRUE(SubmissionCallbackRegistered());
}

TEST_F(VrInstallTest, AnInputSystemTurnsTouchControlsOnAsTheirSettingSays) {
  qel::input::InputSystem input(nullptr);
  {
    qel::test::LogCapture log;
    Install(&input);
    EXPECT_TRUE(GetBridge().touch_controls_enabled);
    EXPECT_TRUE(
        log.Contains("Sorvane VR input: direct XAM synthetic gamepad enabled for player one"));
  }
  qel::test::ScopedSetting touch("sorvane_vr_touch_controls", "false");
  qel::test::LogCapture log;
  Install(&input);
  EXPECT_FALSE(GetBridge().touch_controls_enabled);
  EXPECT_FALSE(log.Contains("Sorvane VR input:"));
}

TEST_F(VrInstallTest, TheWorldScaleIsClampedAndNonFiniteValuesGiveOne) {
  const struct {
    double setting;
    float scale;
  } rows[] = {
      {0.0, 0.01f},
      {1000.0, 100.0f},
      {0.5, 0.5f},
      {-3.0, 0.01f},
      {std::numeric_limits<double>::quiet_NaN(), 1.0f},
      {std::numeric_limits<double>::infinity(), 1.0f},
      {-std::numeric_limits<double>::infinity(), 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    qel::test::ScopedScalar<double> scale(QEL_FLAG(sorvane_vr_world_scale), row.setting);
    Install(nullptr);
    EXPECT_EQ(GetBridge().world_scale, row.scale);
  }
}

TEST_F(VrInstallTest, F7TogglesTheSeatedPostureAndCtrlF8RequestsOneRecentre) {
  Install(nullptr);
  qel::test::LogCapture log;
  ASSERT_TRUE(Press("F7"));
  EXPECT_TRUE(IsSeatedPostureEnabled());
  ASSERT_TRUE(Press("F7"));
  EXPECT_FALSE(IsSeatedPostureEnabled());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("VRSEATED safe posture toggle enabled=true (F7); raw OpenXR "
                                  "tracking/origin unchanged"),
            std::string::npos);
  EXPECT_NE(lines[1].message.find("VRSEATED safe posture toggle enabled=false (F7)"),
            std::string::npos);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Press("F8", true));
  EXPECT_TRUE(Gameplay().recenter_requested.exchange(false));
  EXPECT_FALSE(Gameplay().recenter_requested.load());
  EXPECT_FALSE(Press("F8")) << "Ctrl+F8 only";
}

}  // namespace
}  // namespace sorvane::vr
