// The frame statistics' windows and lines, the occlusion grid's proof of a
// hidden item, the opaque distance key and the per-item draw wrapper.

#include "renderer/frame_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/renderer_state.h"

namespace sorvane::native_scene::test {
namespace {

// Samples and counters go into the frame statistics, and the tests read the log lines written at
// the end of a window to check the averages, maxima and resets. The other tests cover the geometry
// next to them: the occlusion grid's test of a box, the squared sort distance, and the draw
// wrapper that files each item under visible, occluded or outside. Statistics and grid are shared
// renderer state, so the fixture resets them before and after each test.
class FrameStatsTest : public testing::Test {
 protected:
  void SetUp() override { ResetRendererStateForTesting(); }
  void TearDown() override { ResetRendererStateForTesting(); }
};

// Returns copies of the matching messages in log order, so a caller can check both how many there
// are and what they say.
std::vector<std::string> LinesWith(const qel::test::LogCapture& log, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.message.find(text) != std::string::npos) out.push_back(line.message);
  }
  return out;
}

TEST_F(FrameStatsTest, LinesAppearOnlyAtWindowEnds) {
  struct Row {
    const char* interval;
    std::vector<std::uint64_t> logged;
    std::vector<std::uint64_t> silent;
  };
  const Row rows[] = {
      {"60", {60, 120}, {59, 61, 90}},
      {"600", {600, 1200}, {60, 120, 599}},
      {"1200", {1200, 2400}, {600, 1800}},
  };
  qel::test::ScopedSetting log_on("sorvane_native_render_scene_perf_log", "true");
  const FrameScene scene;
  // A window ends on each multiple of the interval: with 1200, frames 600 and 1800 stay silent
  // while 1200 and 2400 log.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interval);
    qel::test::ScopedSetting interval("sorvane_native_render_scene_perf_interval", row.interval);
    for (std::uint64_t frame : row.logged) {
      qel::test::LogCapture log;
      LogFrameStats(scene, {.native_frame = frame});
      EXPECT_EQ(LinesWith(log, "native-scene perf: ").size(), 1u) << frame;
      // The space after the number keeps frame 60 from matching a line for frame 600.
      EXPECT_EQ(LinesWith(log, "native-scene: frame " + std::to_string(frame) + " ").size(), 1u);
    }
    for (std::uint64_t frame : row.silent) {
      qel::test::LogCapture log;
      LogFrameStats(scene, {.native_frame = frame});
      EXPECT_TRUE(LinesWith(log, "native-scene").empty()) << frame;
    }
  }
  // With the log off nothing is written and nothing is reset.
  qel::test::ScopedSetting log_off("sorvane_native_render_scene_perf_log", "false");
  // A sample to be lost if the call below took the window: its count must still be 1 afterwards.
  WindowStatistic(WindowStat::kRender).Add(2'000'000);
  qel::test::LogCapture log;
  LogFrameStats(scene, {.native_frame = 600});
  EXPECT_TRUE(LinesWith(log, "native-scene").empty());
  EXPECT_EQ(WindowStatistic(WindowStat::kRender).count.load(), 1u);
}

TEST_F(FrameStatsTest, WindowsPrintAveragesAndMaximaAndThenStartAgain) {
  qel::test::ScopedSetting log_on("sorvane_native_render_scene_perf_log", "true");
  qel::test::ScopedSetting interval("sorvane_native_render_scene_perf_interval", "60");
  FrameScene scene;
  scene.items.resize(3);
  scene.shadow_rows_valid = true;

  {
    // Nothing sampled: zeros everywhere, guest_fps 0.
    qel::test::LogCapture log;
    LogFrameStats(scene, {.native_frame = 60});
    const auto perf = LinesWith(log, "native-scene perf: ");
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_NE(perf[0].find("guest_fps=0 guest_dt_max=0.0ms capture=0.00/0.00ms "
                           "build=0.00/0.00ms"),
              std::string::npos)
        << perf[0];
    EXPECT_NE(perf[0].find("dt[0|0|0|0|0]"), std::string::npos);
  }

  // 16 and 24 ms average 20 ms, which prints as guest_fps=50 with a maximum of 24.0 ms. Statistics
  // are fed in nanoseconds.
  WindowStatistic(WindowStat::kGuestFrameInterval).Add(16'000'000);
  WindowStatistic(WindowStat::kGuestFrameInterval).Add(24'000'000);
  WindowStatistic(WindowStat::kRender).Add(2'000'000);
  WindowStatistic(WindowStat::kRender).Add(4'000'000);
  WindowStatistic(WindowStat::kDecodeMesh).Add(1'500'000);
  // The histogram is fed apart from the interval statistic above, so 16 and 24 do not appear in
  // it. Of these four, 3 ms falls in the first bucket, 5 in the third, and 20 and 30 in the last:
  // dt[1|0|1|0|2].
  for (double ms : {3.0, 5.0, 20.0, 30.0}) CountGuestFrameInterval(ms);
  WindowCount(WindowCounter::kItemCacheHits).store(7);
  // Frame counters, unlike the window counter above, are only read by the line and not taken, so
  // the next window prints the same 5 and 9 again.
  FrameCount(FrameCounter::kRigidPending).store(5);
  FrameCount(FrameCounter::kRigidWorldProps).store(9);
  FrameCount(FrameCounter::kReflGate).store(0x2a);
  // Spent on purpose, so that the 3 read after the window's end shows that the line refills the
  // log budgets.
  FrameLogBudgets().slow_guest_frame.store(0);
  {
    qel::test::LogCapture log;
    LogFrameStats(scene, {.native_frame = 120, .drawn_items = 2, .drawn_splines = 1,
                          .atlas_drawn = true, .shadow_draws = 11});
    const auto perf = LinesWith(log, "native-scene perf: ");
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_NE(perf[0].find("guest_fps=50 guest_dt_max=24.0ms"), std::string::npos) << perf[0];
    EXPECT_NE(perf[0].find("render=3.00/4.00ms"), std::string::npos);
    EXPECT_NE(perf[0].find("dt[1|0|1|0|2]"), std::string::npos);
    EXPECT_NE(perf[0].find("decode[mesh n=1 avg=1.50 max=1.50ms tex n=0"), std::string::npos);
    EXPECT_NE(perf[0].find("itemcache[hit=7 build=0]"), std::string::npos);
    const auto frame = LinesWith(log, "native-scene: frame 120 ");
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_NE(frame[0].find("items=3 draws=2 "), std::string::npos) << frame[0];
    EXPECT_NE(frame[0].find("rigid[pending=5 dropped=0 worldprops=9]"), std::string::npos);
    EXPECT_NE(frame[0].find("shadow[valid=1 ready=1 draws=11]"), std::string::npos);
    EXPECT_NE(frame[0].find("gate=0x2a]"), std::string::npos);
    EXPECT_EQ(FrameLogBudgets().slow_guest_frame.load(), 3);
    EXPECT_EQ(FrameLogBudgets().mesh_revalidation.load(), 4);
  }
  {
    // The next window starts from zero: the histogram and the taken
    // counters are not repeated; the frame line's counters stand.
    qel::test::LogCapture log;
    LogFrameStats(scene, {.native_frame = 180});
    const auto perf = LinesWith(log, "native-scene perf: ");
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_NE(perf[0].find("guest_fps=0 "), std::string::npos) << perf[0];
    EXPECT_NE(perf[0].find("render=0.00/0.00ms"), std::string::npos);
    EXPECT_NE(perf[0].find("dt[0|0|0|0|0]"), std::string::npos);
    EXPECT_NE(perf[0].find("itemcache[hit=0 "), std::string::npos);
    const auto frame = LinesWith(log, "native-scene: frame 180 ");
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_NE(frame[0].find("rigid[pending=5 dropped=0 worldprops=9]"), std::string::npos);
  }
}

// A grid whose camera looks down +z: clip = (x, y, z, z).
void LookDownZ(OcclusionGrid& grid, float cell_value) {
  // Starting from a new grid clears what an earlier row left in the shared one.
  grid = OcclusionGrid{};
  grid.valid = true;
  grid.view_proj[0] = 1.0f;
  grid.view_proj[5] = 1.0f;
  grid.view_proj[10] = 1.0f;
  // This element carries z into w, so w is the distance ahead of the camera and a point is within
  // the side planes while x and y lie between -w and w.
  grid.view_proj[11] = 1.0f;
  for (float& cell : grid.cells) cell = cell_value;
}

DrawItem Box(float z_near, float z_far) {
  DrawItem item;
  // The identity placement makes the local bounds the world bounds: x and y from -1 to 1, z as
  // given.
  item.world[0] = item.world[5] = item.world[10] = item.world[15] = 1.0f;
  item.bounds_min[0] = item.bounds_min[1] = -1.0f;
  item.bounds_max[0] = item.bounds_max[1] = 1.0f;
  item.bounds_min[2] = z_near;
  item.bounds_max[2] = z_far;
  return item;
}

TEST_F(FrameStatsTest, TheGridHidesOnlyBoxesWhollyBehindEveryCoveredCell) {
  struct Row {
    const char* name;
    float cell;
    float z_near;
    bool hole_in_middle;
    bool valid;
    bool hidden;
  };
  const Row rows[] = {
      {"10 m behind 9.8", 9.8f, 10.0f, false, true, false},
      {"10 m behind 9.7", 9.7f, 10.0f, false, true, true},
      {"one covered cell far", 9.7f, 10.0f, true, true, false},
      {"corner at w 0.2", -100.0f, 0.2f, false, true, false},
      {"grid not valid", -100.0f, 10.0f, false, false, false},
  };
  // A box is hidden only if its nearest depth lies beyond the cell plus the margin of 0.25. At 10
  // m, a cell of 9.8 gives 10.05 and the box stays visible; 9.7 gives 9.95 and it is hidden. Cells
  // of -100 would hide anything, so those rows show that a corner too near the camera or an
  // invalid grid decides first.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OcclusionGrid& grid = SceneOcclusionGrid();
    LookDownZ(grid, row.cell);
    grid.valid = row.valid;
    // The box's centre lands in column 80, row 45.
    if (row.hole_in_middle) grid.cells[45 * kOcclusionGridWidth + 80] = 50.0f;
    EXPECT_EQ(IsOccludedByGrid(Box(row.z_near, 12.0f), 0.25f), row.hidden);
  }
  // A corner outside the side planes gives up too.
  LookDownZ(SceneOcclusionGrid(), -100.0f);
  DrawItem wide = Box(10.0f, 12.0f);
  // At z = 10 this corner has x = 11 and w = 10, so it lies outside the side plane. Its cells
  // cannot be looked up in full, and the box counts as visible whatever the grid holds.
  wide.bounds_max[0] = 11.0f;
  EXPECT_FALSE(IsOccludedByGrid(wide, 0.25f));
}

TEST_F(FrameStatsTest, SortDistanceIsFromTheCameraToThePlacedBoxCentre) {
  FrameScene scene;
  scene.cam[0] = scene.cam[1] = scene.cam[2] = 1.0f;
  DrawItem item;
  // Swap x and y, then move by (3, 4, 0).
  item.world[1] = 1.0f;
  item.world[4] = 1.0f;
  item.world[10] = 1.0f;
  item.world[12] = 3.0f;
  item.world[13] = 4.0f;
  item.world[15] = 1.0f;
  item.bounds_max[0] = 2.0f;  // centre (1, 0, 1) -> (0 + 3, 1 + 4, 1)
  item.bounds_max[2] = 2.0f;
  // The distance stays squared: the centre lands at (3, 5, 1), the camera is at (1, 1, 1), and 2,
  // 4 and 0 give 20.
  EXPECT_FLOAT_EQ(ItemSortDistance(scene, item), 4.0f + 16.0f + 0.0f);
}

void CountDraw(const DrawItem&, void* user) { ++*static_cast<int*>(user); }

TEST_F(FrameStatsTest, PerItemTimingClassesDrawsOnlyWhenProfiling) {
  qel::test::ScopedSetting log_on("sorvane_native_render_scene_perf_log", "true");
  qel::test::ScopedSetting interval("sorvane_native_render_scene_perf_interval", "60");
  FrameScene scene;  // the grid's camera: clip = (x, y, z, z)
  scene.view_proj[0] = scene.view_proj[5] = scene.view_proj[10] = scene.view_proj[11] = 1.0f;
  // With w between 0.2 and 0.4 and x from 4 to 6, the box is outside the view.
  DrawItem outside = Box(0.2f, 0.4f);
  outside.world[12] = 5.0f;  // x from 4 to 6, beyond w
  outside.retained = 1;
  outside.draws.push_back({4, 0, 0, 3000});
  // A copy with the same bounds outside the view, but skinned. It is expected among the visible
  // items, so a skinned item's bounds are not used to class it.
  DrawItem skinned = outside;
  skinned.skinned = 1;
  skinned.retained = 0;
  skinned.draws[0].index_count = 1500;
  DrawItem hidden = Box(10.0f, 12.0f);
  hidden.world[12] = 0.0f;
  LookDownZ(SceneOcclusionGrid(), 9.0f);
  // The scene camera sees `hidden` (w = 1, x within) but the grid proves it.
  hidden.bounds_min[2] = 0.1f;
  hidden.bounds_max[2] = 0.5f;
  hidden.world[14] = 10.0f;

  int draws = 0;
  {
    qel::test::ScopedSetting items_off("sorvane_native_render_scene_perf_items", "false");
    DrawItemTimed(scene, outside, &CountDraw, &draws);
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(WindowStatistic(WindowStat::kDrawOut).count.load(), 0u);
    qel::test::LogCapture log;
    LogFrameStats(scene, {.native_frame = 60});
    EXPECT_EQ(LinesWith(log, "native-scene perf: ").size(), 1u);
    EXPECT_TRUE(LinesWith(log, "perf-items").empty());
  }
  qel::test::ScopedSetting items_on("sorvane_native_render_scene_perf_items", "true");
  DrawItemTimed(scene, outside, &CountDraw, &draws);
  DrawItemTimed(scene, skinned, &CountDraw, &draws);
  DrawItemTimed(scene, hidden, &CountDraw, &draws);
  // One call with item timing off and three with it on: the wrapper sorts items into classes but
  // draws each of them, even those hidden or outside.
  EXPECT_EQ(draws, 4);
  qel::test::LogCapture log;
  LogFrameStats(scene, {.native_frame = 120});
  const auto line = LinesWith(log, "native-scene perf-items: ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find("draw[vis n=1 "), std::string::npos) << line[0];
  EXPECT_NE(line[0].find("| occ n=1 "), std::string::npos);
  EXPECT_NE(line[0].find("| out n=1 "), std::string::npos);
  // Index counts are in whole thousands: the skinned item's 1500 prints as 1 and the outside
  // item's 3000 as 3, while the hidden item has no draws. Only the outside item is retained, hence
  // ret_out=1.
  EXPECT_NE(line[0].find("ret_out=1] idx_k[vis=1 occ=0 out=3]"), std::string::npos);
  EXPECT_NE(line[0].find("grid[valid=1 age=120]"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::native_scene::test
