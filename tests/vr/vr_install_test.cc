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
#include "capture/renderer_link.h"
#include "capture/hooks/scene_link.h"
#include "renderer/frame/render_scene.h"
#include "renderer/hooks/vr_frame_link.h"
#include "scene/frame/frame_scene.h"
#include "scene/vr_camera_link.h"
#include "vr/openxr_bridge.h"
#include "vr/vr.h"
#include "vr/vr_settings.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr {
namespace {

// Sends one key event through the bind dispatch and returns whether a bind took it, so false also
// proves that no bind answers that key.
bool Press(const char* key, bool ctrl = false) {
  qel::ui::KeyEvent event(nullptr, qel::ui::ParseVirtualKey(key), 1, false, false, ctrl, false,
                          false);
  return qel::ui::ProcessKeyEvent(event);
}

// The backend's shutdown call: the bridge's callback, when registered,
// shuts the bridge down, which hands the pad back once.
bool SubmissionCallbackRegistered() {
  // The check uses up what it looks for: a registered callback really shuts the bridge down. It
  // therefore belongs at the end of a test.
  const int before = GamepadReleaseCount();
  qel::graphics::InvokeNativeGuestOutputSubmissionCallback(
      qel::graphics::NativeGuestOutputRenderContext{}, false);
  return GamepadReleaseCount() != before;
}

// The bridge and the gameplay values outlive a test, so the fixture puts back the ones these tests
// change, both before and after each test.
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
    // The callback and the frame link are global as well; left in place they would make the VR-off
    // test find an installation it did not make.
    qel::graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
    native_scene::RegisterVrFrameLink({});
    // Each install appends its two key binds again, and one unregistration
    // empties one of them: a bind left behind would answer the next test's
    // keys.
    for (int i = 0; i < installs_; ++i) {
      qel::ui::UnregisterBind("bind_sorvane_vr_recenter");
      qel::ui::UnregisterBind("bind_sorvane_vr_seated_mode");
    }
    ResetInstalledState();
  }

  // Tests must install through this and not call Install directly, or the destructor would remove
  // too few binds. The count also rises when VR is off and no bind was added.
  void InstallBridge(qel::input::InputSystem* input_system) {
    Install(input_system);
    ++installs_;
  }

 private:
  int installs_ = 0;
};

TEST_F(VrInstallTest, WithVrOffNothingIsInstalledOrLogged) {
  qel::test::ScopedSetting off("sorvane_vr", "false");
  // SSAO and the cap get values that an installation with VR on would change to false and 0, so a
  // forced setting would show here.
  qel::test::ScopedSetting ssao("sorvane_native_render_scene_ssao", "true");
  qel::test::ScopedSetting cap("sorvane_guest_fps_cap", "30");
  // A real input system is passed, so it is the VR setting alone that keeps touch controls off.
  qel::input::InputSystem input(nullptr);
  // Capture starts after the settings are in place, so that only lines from the installation
  // count.
  qel::test::LogCapture log;
  InstallBridge(&input);
  EXPECT_FALSE(GetBridge().enabled);
  EXPECT_FALSE(GetBridge().touch_controls_enabled);
  // The streamed message is evaluated only when the check fails, that is when there is a line, so
  // front() is not called on an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_native_render_scene_ssao"), "true");
  EXPECT_EQ(qel::cvar::Query<double>("sorvane_guest_fps_cap"), 30.0);
  EXPECT_FALSE(Press("F8", true));
  EXPECT_FALSE(Press("F7"));
  EXPECT_EQ(native_scene::CurrentVrFrameLink().begin, native_scene::VrFrameLink{}.begin);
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
  // Held by pointer in a vector because each override has to last until the end of the test, not
  // just for one pass of the loop.
  std::vector<std::unique_ptr<qel::test::ScopedSetting>> set;
  for (const Forced& f : forced) {
    set.push_back(std::make_unique<qel::test::ScopedSetting>(f.name, f.before));
  }
  qel::test::ScopedSetting cap("sorvane_guest_fps_cap", "30");
  qel::test::LogCapture log;
  // Nothing in this test sets sorvane_vr; it relies on the registered default, which is true.
  InstallBridge(nullptr);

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
  const native_scene::VrFrameLink least;
  // Two members are enough to show that a link was registered; the frame link test below compares
  // the whole table.
  EXPECT_NE(native_scene::CurrentVrFrameLink().begin, least.begin);
  EXPECT_NE(native_scene::CurrentVrFrameLink().read_board_ride_input_intent,
            least.read_board_ride_input_intent);
  // Comes last because the helper shuts the bridge down when the callback is there.
  EXPECT_TRUE(SubmissionCallbackRegistered());
}

// Compares function pointers member by member. A new member of VrFrameLink needs a line here and
// one in the comparison with the least table below, or a wrong value in it goes unnoticed.
void ExpectTable(const native_scene::VrFrameLink& got, const native_scene::VrFrameLink& want) {
  EXPECT_EQ(got.begin, want.begin);
  EXPECT_EQ(got.is_camera_near_body_anchor, want.is_camera_near_body_anchor);
  EXPECT_EQ(got.set_challenge_spectator_turn_active, want.set_challenge_spectator_turn_active);
  EXPECT_EQ(got.set_first_person_body_scene_present, want.set_first_person_body_scene_present);
  EXPECT_EQ(got.set_on_foot_smooth_turn_state, want.set_on_foot_smooth_turn_state);
  EXPECT_EQ(got.set_body_heading_hint, want.set_body_heading_hint);
  EXPECT_EQ(got.set_body_heading_angle, want.set_body_heading_angle);
  EXPECT_EQ(got.read_board_ride_input_intent, want.read_board_ride_input_intent);
  EXPECT_EQ(got.set_wipeout_guard_state, want.set_wipeout_guard_state);
}

// Serves as a recognisable address: if it is still in the table after an installation, the old
// table was not replaced.
native_scene::VrFrameRecord StaleBegin(const qel::graphics::NativeGuestOutputRenderContext&,
                                       const float*, const float*, const float*, bool) {
  native_scene::VrFrameRecord record;
  record.stereo = true;
  return record;
}

TEST_F(VrInstallTest, TheFrameLinkIsTheBridgesWholeTableInEitherInstallOrder) {
  // Taken before any installation, as the reference that both orders have to match.
  const native_scene::VrFrameLink bridge = RendererFrameLink();
  // Every member reaches the bridge, none is left at its least form.
  {
    const native_scene::VrFrameLink least;
    EXPECT_NE(bridge.begin, least.begin);
    EXPECT_NE(bridge.is_camera_near_body_anchor, least.is_camera_near_body_anchor);
    EXPECT_NE(bridge.set_challenge_spectator_turn_active,
              least.set_challenge_spectator_turn_active);
    EXPECT_NE(bridge.set_first_person_body_scene_present,
              least.set_first_person_body_scene_present);
    EXPECT_NE(bridge.set_on_foot_smooth_turn_state, least.set_on_foot_smooth_turn_state);
    EXPECT_NE(bridge.set_body_heading_hint, least.set_body_heading_hint);
    EXPECT_NE(bridge.set_body_heading_angle, least.set_body_heading_angle);
    EXPECT_NE(bridge.read_board_ride_input_intent, least.read_board_ride_input_intent);
    EXPECT_NE(bridge.set_wipeout_guard_state, least.set_wipeout_guard_state);
  }
  // A table left from before (a stale begin) is replaced whole, whether the
  // bridge installs before or after the scene's and the renderer's links.
  const struct {
    const char* name;
    bool vr_first;
  } rows[] = {{"vr first", true}, {"vr last", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only begin is stale; the other members keep their least form. An installation that filled in
    // just some members would therefore differ from the bridge's table too.
    native_scene::VrFrameLink stale;
    stale.begin = &StaleBegin;
    native_scene::RegisterVrFrameLink(stale);
    if (row.vr_first) InstallBridge(nullptr);
    native_scene::InstallSceneLink();
    native_scene::InstallRendererLink();
    RegisterCameraOverrideLink();
    if (!row.vr_first) InstallBridge(nullptr);
    ExpectTable(native_scene::CurrentVrFrameLink(), bridge);
    // The fixture only puts the VR frame link back, so these three are emptied here, which also
    // gives the second row the same start as the first.
    native_scene::RegisterSceneLink({});
    native_scene::RegisterRendererLink({});
    native_scene::RegisterVrCameraLink({});
  }
}

TEST_F(VrInstallTest, AnInputSystemTurnsTouchControlsOnAsTheirSettingSays) {
  qel::input::InputSystem input(nullptr);
  {
    // The inner scope ends this capture before the second installation, so the missing input line
    // below is not confused with the one logged here.
    qel::test::LogCapture log;
    InstallBridge(&input);
    EXPECT_TRUE(GetBridge().touch_controls_enabled);
    EXPECT_TRUE(
        log.Contains("Sorvane VR input: direct XAM synthetic gamepad enabled for player one"));
  }
  qel::test::ScopedSetting touch("sorvane_vr_touch_controls", "false");
  qel::test::LogCapture log;
  // The flag is still true from the first installation, so Install has to write false and not
  // merely leave the flag alone.
  InstallBridge(&input);
  EXPECT_FALSE(GetBridge().touch_controls_enabled);
  EXPECT_FALSE(log.Contains("Sorvane VR input:"));
}

TEST_F(VrInstallTest, TheWorldScaleIsClampedAndNonFiniteValuesGiveOne) {
  // Finite values are clamped to 0.01 to 100, so -3 gives 0.01. An infinity is not clamped to the
  // nearer end but gives 1, like NaN. The NaN row follows one that left 0.01 in the bridge, so its
  // 1 has to come from the installation.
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
    // Each row installs again and adds another pair of binds; the helper's count lets the
    // destructor remove them all.
    InstallBridge(nullptr);
    EXPECT_EQ(GetBridge().world_scale, row.scale);
  }
}

TEST_F(VrInstallTest, F7TogglesTheSeatedPostureAndCtrlF8RequestsOneRecentre) {
  InstallBridge(nullptr);
  // Created after the installation, so the two toggles account for both lines expected below. The
  // posture starts off because the fixture resets it.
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

  // Three presses set the same flag, so one exchange takes the request and nothing is left:
  // requests do not queue up.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Press("F8", true));
  EXPECT_TRUE(Gameplay().recenter_requested.exchange(false));
  EXPECT_FALSE(Gameplay().recenter_requested.load());
  EXPECT_FALSE(Press("F8")) << "Ctrl+F8 only";
}

}  // namespace
}  // namespace sorvane::vr
