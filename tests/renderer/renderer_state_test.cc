#include "renderer/renderer_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "qel/graphics/command_processor.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/overlay/radial_menu.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/resources/store_eviction.h"
#include "renderer/scene_queries.h"

namespace sorvane::native_scene {
namespace {

class RendererStateTest : public testing::Test {
 protected:
  void SetUp() override { ResetRendererStateForTesting(); }
  void TearDown() override { ResetRendererStateForTesting(); }
};

// Records of several files and the GPU state, each moved off its start and
// all put back by the one reset.
TEST_F(RendererStateTest, OneResetPutsEveryRecordBackToItsStart) {
  struct Row {
    const char* name;
    std::function<void()> change;
    std::function<bool()> at_start;
  };
  const Row rows[] = {
      {"frame counts", [] { FrameCount(FrameCounter::kFlips).store(5); },
       [] { return FrameCount(FrameCounter::kFlips).load() == 0; }},
      {"touch panel mark", [] { SetTouchPanelVisible(true); },
       [] {
         const TouchPanelMark mark = ReadTouchPanelMark();
         return !mark.visible && mark.stamp_ns == -1;
       }},
      {"suppressed draws", [] { AddSuppressedEmulatedDraws(3); },
       [] { return SuppressedEmulatedDraws() == 0; }},
      {"editor latch", [] { SetParkEditorUiLatched(true); },
       [] { return !IsParkEditorUiLatched(); }},
      {"covered draws", [] { PublishNativeCoveredDraws({1, 2}, 1000); },
       [] {
         std::vector<std::uint32_t> keys;
         return !GetNativeCoveredDrawsAt(keys, 1000);
       }},
      {"radial menu", [] { PublishParkUiActive(true); },
       [] { return !RadialMenuAccess().park_ui_active(); }},
      {"frame rate estimate", [] { SetFrameRateEstimateForTesting(60.0); },
       [] { return FrameRateEstimate() == 240.0; }},
      {"GPU state", [] {
         GpuState().frame_slot = 5;
         GpuState().scene_failed.store(true);
       },
       [] { return GpuState().frame_slot == 0 && !GpuState().scene_failed.load(); }},
  };
  for (const Row& row : rows) row.change();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.at_start());
  }
  GpuSceneState* const gpu = &GpuState();
  ResetRendererStateForTesting();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.at_start());
  }
  // Rebuilt in place: what callers hold stays valid.
  EXPECT_EQ(&GpuState(), gpu);
}

// A hold still taken at the reset gives its setting back, so that no test
// inherits an overridden setting; a setting that was already at the
// override is left as it is.
TEST_F(RendererStateTest, TheResetGivesBackWhatAHoldStillOverrides) {
  auto& setting = FLAGS_native_render_suppress_emulated_draws_storage_();
  struct Row {
    const char* name;
    bool initial;
  } rows[] = {{"overridden by the holds", true}, {"already at the override", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedScalar<bool> scoped(setting, row.initial);
    SuppressDrawsHold().Take();
    SuppressDrawsHold().Take();
    ASSERT_FALSE(setting.load());
    ResetRendererStateForTesting();
    EXPECT_EQ(SuppressDrawsHold().holders(), 0);
    EXPECT_EQ(setting.load(), row.initial);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
