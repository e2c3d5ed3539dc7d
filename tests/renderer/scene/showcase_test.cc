// The showcase sequencer: the step list the order and the available layers
// make, the wipe and hold timing on a stepped scene clock, the wait for the
// pipeline variants, and the cancel and finish of a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/renderer_state.h"
#include "renderer/scene/showcase.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene::test {
namespace {

// A comma starts a new step, and a plus joins layers into one step, so shadows and ambient
// occlusion appear together.
constexpr const char* kDefaultOrder = "albedo,lighting,materials,decals,dyn,shadows+ao,ssr,vol+bloom";

// The scene clock reads this variable through FakeTicks, so time moves only when a test writes it.
// With the frequency of 1'000'000'000 given in SetUp, one tick is one nanosecond.
std::uint64_t ticks_ns = 0;
std::uint64_t FakeTicks() { return ticks_ns; }

bool Ready(const NativeGuestOutputRenderContext&) { return true; }
// Every build step reports success at once, so a single EnsurePipeline call completes and no
// shader is compiled.
const PipelineSteps kReadySteps = {{Ready, Ready, Ready, Ready, Ready, Ready, Ready},
                                   Ready, Ready, Ready, Ready, Ready, Ready};

std::vector<std::string> Labels(const std::vector<ShowcaseStep>& steps) {
  std::vector<std::string> labels;
  for (const ShowcaseStep& step : steps) labels.push_back(step.label);
  return labels;
}
// The values are whole numbers held as floats; as integers a failed comparison prints readably.
std::vector<int> Values(const std::vector<ShowcaseStep>& steps) {
  std::vector<int> values;
  for (const ShowcaseStep& step : steps) values.push_back(static_cast<int>(step.value));
  return values;
}

// In the checked rows the value grows with the layers shown: 1 for albedo, 2 for lighting, 4 for
// materials, 24 for shadows with ambient occlusion, 32 for reflections and 192 for volumetrics
// with bloom. The rest is a multiple of 256: 256 with neither decals nor dynamic entities, 512
// with decals, 768 with dynamic entities and 1024 with both. So 1055 is 1024 + 7 + 24. The full
// render is 0 and the end marker 1280.
TEST(ShowcaseSteps, OrderAndAvailableLayersMakeTheSteps) {
  const std::string shadows_ao = "dynamic shadows & ambient occlusion";
  const std::string vol_bloom = "volumetrics & bloom";
  // An available decal or dynamic layer that the order omits is shown from the clay step on, which
  // is why clay is 512 in one row and 1024 in the last. A layer that is switched off is not
  // folded. The full render step is added when another available layer was never listed, such as
  // materials in the row with the disabled token. A token without any available layer makes no
  // step.
  struct Row {
    const char* name;
    const char* order;
    bool hdr;
    bool ssr;
    bool decals;
    std::vector<std::string> labels;
    std::vector<int> values;  // empty: not checked
  } rows[] = {
      {"default order with HDR", kDefaultOrder, true, false, true,
       {"black (start marker)", "clay geometry", "albedo textures", "baked lighting",
        "materials & surface detail", "decals & grime", "dynamic entities", shadows_ao, vol_bloom,
        "black (end marker)"},
       {1280, 256, 257, 259, 263, 519, 1031, 1055, 1247, 1280}},
      {"reflections on", kDefaultOrder, true, true, true,
       {"black (start marker)", "clay geometry", "albedo textures", "baked lighting",
        "materials & surface detail", "decals & grime", "dynamic entities", shadows_ao,
        "reflections", vol_bloom, "black (end marker)"},
       {1280, 256, 257, 259, 263, 519, 1031, 1055, 1087, 1279, 1280}},
      {"no HDR intermediate", kDefaultOrder, false, true, true,
       {"black (start marker)", "clay geometry", "albedo textures", "baked lighting",
        "materials & surface detail", "decals & grime", "dynamic entities", "dynamic shadows",
        "black (end marker)"},
       {}},
      {"decals left out fold into the earlier steps",
       "albedo,lighting,materials,dyn,shadows+ao,ssr,vol+bloom", true, false, true,
       {"black (start marker)", "clay geometry", "albedo textures", "baked lighting",
        "materials & surface detail", "dynamic entities", shadows_ao, vol_bloom,
        "black (end marker)"},
       {1536, 512, 513, 515, 519, 1031, 1055, 1247, 1280}},
      {"decals off are not folded", "albedo,lighting,materials,dyn,shadows+ao,vol+bloom", true,
       false, false,
       {"black (start marker)", "clay geometry", "albedo textures", "baked lighting",
        "materials & surface detail", "dynamic entities", shadows_ao, vol_bloom,
        "black (end marker)"},
       {1280, 256, 257, 259, 263, 775, 799, 991, 1280}},
      {"duplicates, case, blanks, disabled and unknown tokens",
       "albedo, ALBEDO ,\t LIGHTING \t,-materials,bogus+,,decals+dyn+shadows+ao+vol+bloom", true,
       false, true,
       {"black (start marker)", "clay geometry", "albedo textures", "baked lighting",
        "decals & grime & dynamic entities & dynamic shadows & ambient occlusion & volumetrics "
        "& bloom",
        "full render", "black (end marker)"},
       {1280, 256, 257, 259, 1243, 0, 1280}},
      {"no valid token", "nothing,-albedo", true, false, true,
       {"black (start marker)", "clay geometry", "full render", "black (end marker)"},
       {2048, 1024, 0, 1280}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both settings are read when the available layers are collected, so they have to be in place
    // before the call below. The scoped objects restore them at the end of each row.
    qel::test::ScopedSetting ssr("sorvane_native_render_scene_ssr", row.ssr ? "true" : "false");
    qel::test::ScopedSetting decals("sorvane_native_render_scene_decals",
                                    row.decals ? "true" : "false");
    const auto steps = BuildShowcaseSteps(row.order, AvailableShowcaseLayers(row.hdr));
    EXPECT_EQ(Labels(steps), row.labels);
    if (!row.values.empty()) {
      EXPECT_EQ(Values(steps), row.values);
    }
  }
}

// Drives TickShowcase by hand on the fake clock. The setting members are built before SetUp and
// destroyed after TearDown, so each test begins with the showcase off and the default order.
class ShowcaseRunTest : public NativeFrameTest {
 protected:
  // The stores are reset first so that no run from an earlier test is left, then the clock and the
  // pipeline steps are replaced.
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetRendererStores();
    ticks_ns = 1'000'000'000;
    SetSceneTickSourceForTesting(&FakeTicks, 1'000'000'000);
    SetPipelineStepsForTesting(&kReadySteps);
  }
  void TearDown() override {
    ResetRendererStores();
    SetSceneTickSourceForTesting(nullptr, 0);
    NativeFrameTest::TearDown();
  }

  // Turns the setting on and starts the run at the current time, after the
  // pipelines were rebuilt with the variants.
  void StartRun() {
    // The first tick only registers the wish, because the pipelines lack the variants.
    // EnsurePipeline rebuilds them, and the second tick starts the run. The clock stands still
    // throughout, so the run's time zero is the value stored at the end.
    QEL_FLAG(sorvane_native_render_scene_showcase).store(true);
    TickShowcase(kWidth, true);
    ASSERT_FALSE(ShowcaseRunning());
    ASSERT_TRUE(EnsurePipeline(Context()));
    TickShowcase(kWidth, true);
    ASSERT_TRUE(ShowcaseRunning());
    start_ns_ = ticks_ns;
  }
  // Takes seconds since the start of the run, not since the last tick. Adding 0.5 rounds to the
  // nearest nanosecond; truncation could put a time one tick before a step boundary and into the
  // wrong step.
  void TickAt(double seconds) {
    ticks_ns = start_ns_ + static_cast<std::uint64_t>(seconds * 1e9 + 0.5);
    TickShowcase(kWidth, true);
  }
  // Three floats: the position of the wipe in pixels, the value of the current step and that of
  // the previous one. A current value of 0 means no showcase layer view.
  static const float* Published() { return GpuState().showcase_split; }

  static constexpr std::uint32_t kWidth = 1000;
  std::uint64_t start_ns_ = 0;
  qel::test::ScopedSetting on_{"sorvane_native_render_scene_showcase", "false"};
  qel::test::ScopedSetting order_{"sorvane_native_render_scene_showcase_order", kDefaultOrder};
};

// However many frames pass, the run does not start before the variants are built. It counts as
// wanted meanwhile, and nothing is published, so the picture stays normal while waiting.
TEST_F(ShowcaseRunTest, TheRunWaitsForTheVariants) {
  QEL_FLAG(sorvane_native_render_scene_showcase).store(true);
  for (int frame = 0; frame < 3; ++frame) TickShowcase(kWidth, true);
  EXPECT_FALSE(ShowcaseRunning());
  EXPECT_TRUE(IsShowcaseWanted());
  EXPECT_EQ(Published()[1], 0.0f);
  ASSERT_TRUE(EnsurePipeline(Context()));
  qel::test::LogCapture log;
  TickShowcase(kWidth, true);
  EXPECT_TRUE(ShowcaseRunning());
  // The start marker is published in the frame the run starts.
  EXPECT_EQ(Published()[1], 1280.0f);
  EXPECT_EQ(log.Count("showcase started (10 steps, wipe 3.0s, hold 2.5s, hdr=1"), 1);
}

// The start marker has a hold of 2.5 s and no wipe. Each later step wipes for 3 s and holds for
// 2.5 s, so step n from the second on begins at 2.5 + 5.5 x (n - 2): step 2 at 2.5 s and step 3 at
// 8 s. During a hold the split is 0 and both values are equal.
TEST_F(ShowcaseRunTest, WipesAndHoldsFollowTheClock) {
  qel::test::LogCapture log;
  StartRun();
  struct Row {
    double t;
    float split, current, previous;
  } rows[] = {
      {2.0, 0.0f, 1280.0f, 1280.0f},   // the start marker holds
      {2.5, 0.0f, 256.0f, 1280.0f},    // the wipe to clay begins
      {4.0, 510.0f, 256.0f, 1280.0f},  // u = 0.5: 0.51 x width
      {5.5, 0.0f, 256.0f, 256.0f},     // clay holds
      {8.0, 0.0f, 257.0f, 256.0f},     // the next wipe starts
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.t);
    TickAt(row.t);
    EXPECT_NEAR(Published()[0], row.split, 0.01f);
    EXPECT_EQ(Published()[1], row.current);
    EXPECT_EQ(Published()[2], row.previous);
  }
  // Three of the ticks above fall into step 2, yet it is logged once: the message belongs to the
  // change of step and not to the frame.
  EXPECT_EQ(log.Count("showcase step 2/10 - clay geometry"), 1);
  EXPECT_EQ(log.Count("showcase step 3/10 - albedo textures"), 1);
  // Ten steps: the last one ends 2.5 + 9 x 5.5 s after the start.
  TickAt(51.99);
  EXPECT_TRUE(ShowcaseRunning());
  TickAt(52.0);
  EXPECT_FALSE(ShowcaseRunning());
  // The sequencer clears the setting itself when it finishes; otherwise the next tick would find
  // it on and could start again.
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene_showcase).load());
  EXPECT_FALSE(IsShowcaseWanted());
  EXPECT_EQ(Published()[1], 0.0f);
  EXPECT_EQ(log.Count("native-scene: showcase finished"), 1);
}

// With a hold of 0 the start marker takes no time and the first wipe begins at once. Had the wipe
// stayed at 0.1 s, it would be over at the time tested and the split would not be 510.
TEST_F(ShowcaseRunTest, WipeAndHoldAreClampedToTheirMinimum) {
  // Below the settings' own ranges, as a hand-edited file may leave them.
  qel::test::ScopedScalar<double> wipe(FLAGS_sorvane_native_render_scene_showcase_wipe_storage_(),
                                       0.1);
  qel::test::ScopedScalar<double> hold(FLAGS_sorvane_native_render_scene_showcase_hold_storage_(),
                                       -1.0);
  StartRun();
  // A 0.2 s wipe with no hold: 0.1 s in, the first wipe is half way.
  TickAt(0.1);
  EXPECT_NEAR(Published()[0], 510.0f, 0.01f);
  EXPECT_EQ(Published()[1], 256.0f);
  EXPECT_EQ(Published()[2], 1280.0f);
}

// The run is stopped in the middle of a wipe, so there are nonzero values to clear. The second
// tick with the setting off must find nothing left to cancel, which the log count of 1 proves.
TEST_F(ShowcaseRunTest, TurningItOffMidRunCancelsOnce) {
  qel::test::LogCapture log;
  StartRun();
  TickAt(4.0);
  ASSERT_GT(Published()[0], 0.0f);
  QEL_FLAG(sorvane_native_render_scene_showcase).store(false);
  TickAt(4.1);
  TickAt(4.2);
  EXPECT_FALSE(ShowcaseRunning());
  EXPECT_FALSE(IsShowcaseWanted());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Published()[i], 0.0f);
  EXPECT_EQ(log.Count("native-scene: showcase cancelled"), 1);
}

}  // namespace
}  // namespace sorvane::native_scene::test
