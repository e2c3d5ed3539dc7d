// The synthetic pan: engaging and leaving, the mode-3 fallback, the turned
// camera, the union of static items and the statistics line.

#include "scene/frame/scene_state.h"
#include "scene/frame/synthetic_pan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

// Passed next to kView in every call, so the first word of the resulting view_proj is simply the
// cosine of the turn.
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Eye at (0, 0, -5): row 3 = -(eye x R) = (0, 0, 5).
constexpr float kView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 5, 1};

// The engaged state, the union and the statistics carry over from one RunSyntheticPan call to the
// next, so each test resets them on both sides.
class SyntheticPanTest : public testing::Test {
 protected:
  void SetUp() override { ResetSceneStateForTesting(); }
  void TearDown() override { ResetSceneStateForTesting(); }

  static DrawItem Static(std::uint32_t mesh) {
    DrawItem item;
    item.mesh = mesh;
    item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
    return item;
  }
  static FrameScene Frame(std::vector<DrawItem> items = {}) {
    FrameScene scene;
    scene.items = std::move(items);
    return scene;
  }
};

TEST_F(SyntheticPanTest, ModeThreeWithoutSmoothingWarnsOnceAndRunsModeOne) {
  qel::test::LogCapture log;
  qel::test::ScopedSetting mode("sorvane_native_render_scene_synthetic_pan", "3");
  qel::test::ScopedSetting smoothing("sorvane_native_render_scene_smooth_camera", "false");
  for (int i = 0; i < 3; ++i) {
    // Each pass hands over a fresh scene, so the turn seen in the second one comes from the pan's
    // own state and the time passed.
    FrameScene scene = Frame();
    // The times are 1.0, 1.5 and 2.0 seconds. The first call engages the pan and sets the time the
    // angle is measured from.
    RunSyntheticPan(1.0 + 0.5 * i, kView, kIdentity, nullptr, scene);
    if (i == 1) {
      // Mode 1 at 90 deg/s, half a second in: a 45 degree turn about the
      // eye, which stays where it was at engage.
      EXPECT_NEAR(scene.cam[2], -5.0f, 1e-4f);
      // 0.785398 is 45 degrees in radians. The absolute value leaves the sign of the matrix entry
      // open.
      EXPECT_NEAR(std::fabs(scene.view_proj[0]), std::cos(0.785398f), 1e-4f);
    }
  }
  EXPECT_TRUE(SyntheticPanEngaged());
  // Three frames met the same unsupported setting, and only one of them may write the warning.
  EXPECT_EQ(log.Count("native-scene synthetic-pan: mode 3 needs smooth_camera ON; running mode 1 "
                      "instead"),
            1);
  EXPECT_EQ(log.Count("native-scene synthetic-pan: ENGAGED mode=1 (time-based) rate=90.0 deg/s "
                      "amp=+-0.0 deg"),
            1);
}

TEST_F(SyntheticPanTest, TheUnionKeepsStaticItemsAndLeavingRestoresTheGuestCamera) {
  qel::test::LogCapture log;
  {
    qel::test::ScopedSetting mode("sorvane_native_render_scene_synthetic_pan", "2");
    // This frame puts both items into the union. The next one draws only 0x200 and a skinned item,
    // so 0x100 must be added behind them, without a second 0x200.
    FrameScene first = Frame({Static(0x100), Static(0x200)});
    RunSyntheticPan(1.0, kView, kIdentity, nullptr, first);
    FrameScene second = Frame({Static(0x200)});
    DrawItem skinned = Static(0x300);
    skinned.skinned = 1;
    second.items.push_back(skinned);
    RunSyntheticPan(1.01, kView, kIdentity, nullptr, second);
    ASSERT_EQ(second.items.size(), 3u);
    EXPECT_EQ(second.items[2].mesh, 0x100u);
    // Statistics every 600 pan frames: 598 more make 600.
    for (int i = 0; i < 598; ++i) {
      // Frames without items add nothing to the union, so the statistics still report the two
      // static items. The skinned one was never counted.
      FrameScene scene = Frame();
      RunSyntheticPan(1.02 + 0.01 * i, kView, kIdentity, nullptr, scene);
    }
    EXPECT_EQ(log.Count("native-scene synthetic-pan: mode=2 frames=600 build_dt_ms"), 1);
    EXPECT_EQ(log.Count("union=2"), 1);
  }
  // The mode setting ended with the block above, so this call finds the pan switched off.
  FrameScene off = Frame({Static(0x400)});
  // A marker value: if leaving the pan still wrote a camera into the scene, the 7 would be gone.
  off.view_proj[0] = 7.0f;
  RunSyntheticPan(20.0, kView, kIdentity, nullptr, off);
  EXPECT_FALSE(SyntheticPanEngaged());
  // The remembered 0x100 and 0x200 must not be added once the pan is off.
  EXPECT_EQ(off.items.size(), 1u);
  EXPECT_EQ(off.view_proj[0], 7.0f);
  EXPECT_EQ(log.Count("native-scene synthetic-pan: off (guest camera restored)"), 1);
}

TEST_F(SyntheticPanTest, AnItemCarryingTheCaptureExclusionFlagStaysOutOfTheUnion) {
  qel::test::ScopedSetting mode("sorvane_native_render_scene_synthetic_pan", "2");
  DrawItem excluded = Static(0x100);
  excluded.quadlist = 1;
  // Both items are missing from the second frame, so the flag is the only reason for one to come
  // back and the other not.
  FrameScene first = Frame({excluded, Static(0x200)});
  RunSyntheticPan(1.0, kView, kIdentity, nullptr, first);
  FrameScene second = Frame({Static(0x300)});
  RunSyntheticPan(1.01, kView, kIdentity, nullptr, second);
  std::vector<std::uint32_t> meshes;
  for (const DrawItem& item : second.items) meshes.push_back(item.mesh);
  // The drawn item comes first and the one added from the union after it.
  EXPECT_EQ(meshes, (std::vector<std::uint32_t>{0x300, 0x200}));
}

}  // namespace
}  // namespace sorvane::native_scene
