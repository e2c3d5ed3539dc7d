// The captured constants of the frame scene: the defaults without captures,
// the popup blur's hold, the lighting-lab sun override and the photo
// post-effects' freshness.

#include "capture/stores/native_scene_settings.h"
#include "scene/frame/captured_constants.h"
#include "scene/frame/scene_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/renderer_link.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

using qel::test::ScopedScalar;

const char* PhotoActive(const std::uint8_t*) { return "test"; }

class CapturedConstantsTest : public test::CaptureStateTest {
 protected:
  void SetUp() override {
    CaptureStateTest::SetUp();
    ResetCaptureStateForTesting();
    ResetSceneStateForTesting();
  }
  void TearDown() override {
    RegisterRendererLink({});
    SetPhotoFlowActive(false);
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    CaptureStateTest::TearDown();
  }
  FrameScene Apply() {
    FrameScene scene;
    scene.cam[0] = 10.0f;
    scene.cam[1] = 2.0f;
    scene.cam[2] = -30.0f;
    ApplyCapturedConstants(scene, base());
    return scene;
  }
};

float Length3(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

TEST_F(CapturedConstantsTest, WithoutCapturesTheSceneCarriesTheDefaults) {
  const FrameScene scene = Apply();
  EXPECT_EQ(scene.fog[2], 1.0f);
  const float env[4] = {0.3435f, 0.02f, 1.0f, 0.45f};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(scene.env_rows[k], env[k]) << k;
  EXPECT_EQ(scene.sky_height, 165.0f);
  for (float f : scene.blur_fade) EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(scene.blur_scale, 0.0f);
  const bool flags[] = {scene.shadow_rows_valid,   scene.water_valid,  scene.ocean_valid,
                        scene.ocean_refl_valid,    scene.scroll_valid, scene.dynobj_rows_valid,
                        scene.dynobj_shadow_valid, scene.sky_valid,    scene.photo_fx_live};
  for (bool f : flags) EXPECT_FALSE(f);
}

TEST_F(CapturedConstantsTest, ABlurSeenOnceHoldsForTwoMoreFrames) {
  SetPublishedBlurRampForTesting({4.0f, {0.5f, 0.6f, 0.7f}});
  qel::test::LogCapture log;
  MarkBlurSeenForTesting();
  const float expected[] = {4.0f, 4.0f, 4.0f, 0.0f, 0.0f};
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(Apply().blur_scale, expected[frame]);
  }
  EXPECT_EQ(log.Count("native-scene: popup background blur ON (kernel scale 4.0"), 1);
  EXPECT_EQ(log.Count("native-scene: popup background blur off"), 1);
  // Turning off put the fade back to (1, 1, 1).
  for (float f : PublishedBlurRamp().c1) EXPECT_EQ(f, 1.0f);
}

TEST_F(CapturedConstantsTest, SunOverrideWithoutAShadowBankChangesOnlyTheSunRows) {
  DynamicObjectCapture dynobj;
  dynobj.valid = true;
  dynobj.sun[1] = 1.0f;
  dynobj.expo = 0.8f;
  dynobj.rows_valid = true;
  const float rows[12] = {2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3};
  std::memcpy(dynobj.rows, rows, sizeof(rows));
  SetPublishedDynamicObjectForTesting(dynobj);
  SkyCapture sky;
  sky.valid = true;
  sky.sun[2] = 1.0f;
  sky.params[0] = 7.0f;
  SetPublishedSkyForTesting(sky);

  ScopedScalar on(FLAGS_sorvane_native_render_scene_sun_override_storage_(), true);
  ScopedScalar az(FLAGS_sorvane_native_render_scene_sun_azimuth_storage_(), 90.0);
  ScopedScalar el(FLAGS_sorvane_native_render_scene_sun_elevation_storage_(), 30.0);
  const FrameScene scene = Apply();
  // S = (sin 90 cos 30, sin 30, cos 90 cos 30).
  const float s[3] = {std::cos(0.5235988f), 0.5f, 0.0f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(scene.dynobj_rows[k], s[k], 1e-4f) << k;
    EXPECT_NEAR(scene.sky_rows[k], s[k], 1e-4f) << k;
  }
  EXPECT_EQ(scene.dynobj_rows[3], 0.8f);
  EXPECT_EQ(scene.sky_rows[3], 7.0f);
  EXPECT_FALSE(scene.shadow_rows_valid);
  for (int r = 0; r < 12; ++r) EXPECT_EQ(scene.shadow_rows[r / 4][r % 4], 0.0f);
  // The world-shadow rows turned to X', Y' and L with their lengths, each
  // keeping its value at the camera.
  const float length[3] = {2, 3, 4};
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    const float* row = scene.dynobj_shadow_rows[r];
    EXPECT_NEAR(Length3(row), length[r], 1e-4f);
    EXPECT_NEAR(Dot3(row, scene.cam) + row[3], Dot3(rows + 4 * r, scene.cam) + rows[4 * r + 3],
                1e-3f);
  }
  // The depth row points away from the sun.
  EXPECT_NEAR(Dot3(scene.dynobj_shadow_rows[2], s), -4.0f, 1e-4f);
  // The debug dialog sees the captured sun, not the override.
  float last[3];
  LastSunDirection(last);
  EXPECT_EQ(last[0], 0.0f);
  EXPECT_EQ(last[2], 1.0f);
}

TEST_F(CapturedConstantsTest, SunOverrideKeepsAShortRowAndRecentresTheBank) {
  WorldLightingCapture bank;
  bank.valid = true;
  bank.scene_frame = 0;
  // Register 0 too short to rebuild; 1 and 2 cascade scales; 3 a Y row.
  const float rows[12][4] = {{1e-9f, 0, 0, 5}, {0.5f, 0.25f, 9, 9}, {0.1f, 0.2f, 9, 9},
                             {0, 2, 0, 1},     {0, 0, 1, 0},        {},
                             {0, 1, 0, 0}};
  std::memcpy(bank.rows, rows, sizeof(rows));
  SetPublishedWorldLightingForTesting(bank);
  ScopedScalar on(FLAGS_sorvane_native_render_scene_sun_override_storage_(), true);
  ScopedScalar az(FLAGS_sorvane_native_render_scene_sun_azimuth_storage_(), 220.0);
  ScopedScalar el(FLAGS_sorvane_native_render_scene_sun_elevation_storage_(), 35.0);
  const FrameScene scene = Apply();
  ASSERT_TRUE(scene.shadow_rows_valid);
  EXPECT_TRUE(scene.shadow_rows_fresh);
  const auto& r = scene.shadow_rows;
  // The short row keeps its xyz; both rows get a w that makes them 0 at P0
  // = cam + D / max(|X|, |Y|), D 0.35 long away from the sun.
  EXPECT_EQ(r[0][0], 1e-9f);
  EXPECT_NEAR(Length3(r[3]), 2.0f, 1e-5f);
  const double a = 220.0 * 0.0174533, e = 35.0 * 0.0174533;
  const float d[3] = {float(-0.35 * std::sin(a)), 0.0f, float(-0.35 * std::cos(a))};
  float p0[3];
  for (int k = 0; k < 3; ++k) p0[k] = scene.cam[k] + d[k] / 2.0f;
  EXPECT_NEAR(Dot3(r[0], p0) + r[0][3], 0.0f, 1e-4f);
  EXPECT_NEAR(Dot3(r[3], p0) + r[3][3], 0.0f, 1e-4f);
  EXPECT_NE(r[0][3], 5.0f);
  // Cascade offsets recomputed (scales kept); the sun register is S.
  EXPECT_EQ(r[1][0], 0.5f);
  EXPECT_NE(r[1][2], 9.0f);
  EXPECT_NE(r[2][3], 9.0f);
  EXPECT_NEAR(r[6][1], std::sin(e), 1e-5f);
  // The captured sun stays the dialog's.
  float last[3];
  LastSunDirection(last);
  EXPECT_EQ(last[1], 1.0f);
}

TEST_F(CapturedConstantsTest, PhotoEffectsAreLiveOnlyWhenAllSixPassesAreFresh) {
  RendererLink link;
  link.photo_mode_active_reason = &PhotoActive;
  RegisterRendererLink(link);
  SetPhotoFlowActive(true);
  const auto stamp_all = [](bool one_stale) {
    for (int pass = 0; pass < kPfxPassCount; ++pass) {
      PfxConstantRecord& r = PfxConstantsForTesting(pass);
      r.captured_ns = FakeNow() - (one_stale && pass == 3 ? 1'000'000'001 : 1'000'000'000);
      r.vertex_captured = 1;
      r.pixel[0][0] = float(pass + 1);
    }
  };
  qel::test::LogCapture log;
  stamp_all(false);
  FrameScene scene = Apply();
  EXPECT_TRUE(scene.photo_fx_live);
  EXPECT_EQ(scene.photo_fx_ps[4][0][0], 5.0f);

  // Five fresh and one stale, a frame each 0.5 s for 4.5 s: never live,
  // and a line only more than 2 s after the last (at 0 s and 2.5 s).
  for (int frame = 0; frame < 10; ++frame) {
    stamp_all(true);
    EXPECT_FALSE(Apply().photo_fx_live) << frame;
    Advance(500'000'000);
  }
  EXPECT_EQ(log.Count("native-scene: pfx captures NOT fresh: p0[ps1000ms vs1] p1"), 2);
  EXPECT_EQ(log.Count("p3[ps1000ms vs1]"), 2);  // 1,000,000,001 ns is 1000 ms
  EXPECT_EQ(log.Count("native-scene: photo postfx captures LIVE"), 1);

  // Outside the photo flow nothing is decided.
  SetPhotoFlowActive(false);
  stamp_all(false);
  EXPECT_FALSE(Apply().photo_fx_live);
}

}  // namespace
}  // namespace sorvane::native_scene
