// The renderer's registration with the backend and its link, the sticky
// failure's reset, and the frame render callback's declines, frame slots,
// ring counters, once-only line, touch-panel mark and timing buckets.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/hooks/vr_frame_link.h"
#include "vr/body/presentation/vr_presentation.h"
#include "scene/overlay_publication.h"
#include "scene/frame/scene_state.h"

namespace sorvane::native_scene::test {
namespace {

// Runs the renderer's link and its frame callback against a recording device and reads the outcome
// from counters, log lines and recorded commands. A frame renders natively when the scene setting
// is on, the guest memory base is kept, a scene with items is published and no sticky failure is
// set; tests arrange these first and then call RenderScene or the backend's entry point. Renderer
// state is shared between frames, so the table tests reset it before each row. The bucket helper
// lists the timing buckets in recording order, which lets a test check both their set and their
// sequence.
std::vector<std::uint64_t> Buckets(const qel::test::RecordingNrhiCmd& cmd) {
  std::vector<std::uint64_t> buckets;
  for (const qel::test::NrhiCommand& command : cmd.Of("SetGpuTimestampBucket")) {
    buckets.push_back(command.args.at(0));
  }
  return buckets;
}

// Both callbacks are registered whether the scene is on or off; the setting changes the log line
// alone at this point.
TEST_F(NativeFrameTest, InstallRegistersBothCallbacksAndSaysWhetherTheSceneIsOn) {
  for (const char* value : {"true", "false"}) {
    SCOPED_TRACE(value);
    ResetRendererState();
    qel::test::ScopedSetting scene("sorvane_native_render_scene", value);
    qel::test::LogCapture log;
    InstallRendererLink();
    const RendererLink link = CurrentRendererLink();
    ASSERT_NE(link.install, nullptr);
    link.install();
    EXPECT_TRUE(qel::graphics::HasNativeGuestOutputRenderer());
    EXPECT_TRUE(qel::graphics::HasNativeGuestOutputPostProcessor());
    const std::string line = std::string("native-scene: guest output renderer registered (scene ") +
                             (std::string(value) == "true" ? "on" : "off") + ")";
    EXPECT_EQ(log.Count(spdlog::level::info, line, "core"), 1);
  }

  // The registered renderer is the frame callback: a drawable frame through
  // the backend's entry point completes natively.
  KeepGuestMemoryBase();
  PublishScene(2);
  // The last registration was made with the setting off. Turning it on now is enough for a native
  // frame, so the setting is read per frame and not fixed at installation.
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "true");
  EXPECT_TRUE(qel::graphics::TryRenderNativeGuestOutput(Context()));
  EXPECT_EQ(NativeFrameCounter(), 1u);
}

TEST_F(NativeFrameTest, TheLinkReachesTheRendererQueries) {
  InstallRendererLink();
  const RendererLink link = CurrentRendererLink();
  ASSERT_NE(link.add_suppressed_emulated_draws, nullptr);
  // Two calls with different amounts show that the link adds to the total, 3 + 7 = 10, and does
  // not replace it.
  link.add_suppressed_emulated_draws(3);
  link.add_suppressed_emulated_draws(7);
  EXPECT_EQ(SuppressedEmulatedDraws(), 10u);

  EXPECT_FALSE(link.has_scene_failure());
  SetSceneFailure();
  EXPECT_TRUE(link.has_scene_failure());

  SetParkEditorUiLatched(true);
  EXPECT_TRUE(link.is_park_editor_ui_latched());

  // The time is passed in milliseconds, hence the division of the nanosecond clock by 1,000,000.
  PublishNativeCoveredDraws({4, 9}, SteadyNanoseconds() / 1'000'000);
  std::vector<std::uint32_t> covered;
  // The list comes back through the reference argument; the return value says whether there was
  // one.
  EXPECT_TRUE(link.get_native_covered_draws(covered));
  EXPECT_EQ(covered, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(link.photo_mode_active_reason(nullptr), nullptr);
}

// The reset is called on a switch press whether or not something failed, so the line must depend
// on the flag having been set, or it would appear on ordinary presses.
TEST_F(NativeFrameTest, ResetSceneFailureSpeaksOnlyWhenItClearsAFailure) {
  InstallRendererLink();
  const RendererLink link = CurrentRendererLink();
  const char* kCleared =
      "native-scene: sticky pipeline failure cleared; the next frame retries the full pipeline "
      "build";
  qel::test::LogCapture log;
  link.reset_scene_failure();
  EXPECT_EQ(log.Count(kCleared), 0);

  // A failure, then the switch's two presses (to emulated, back to native):
  // the flag is cleared once, with one line.
  SetSceneFailure();
  link.reset_scene_failure();
  // The second call finds the flag already clear and stays silent, which keeps the count at one.
  link.reset_scene_failure();
  EXPECT_FALSE(HasSceneFailure());
  EXPECT_EQ(log.Count(spdlog::level::info, kCleared, "core"), 1);
}

// Each row breaks one condition and leaves the others good, so each decline is tested by itself.
// All of them must happen before the frame touches the device, the rings or the frame counter.
TEST_F(NativeFrameTest, DeclinesAtItsStepsQuietlyAndMarksTheTouchPanelHidden) {
  struct Row {
    const char* name;
    const char* scene_setting;
    std::uint32_t api;
    bool base;
    int items;  // -1: nothing published
    bool sticky;
  } rows[] = {
      {"scene off", "false", 2, true, 3, false},    {"backend 0", "true", 0, true, 3, false},
      {"backend 3", "true", 3, true, 3, false},     {"no memory base", "true", 2, false, 3, false},
      {"no scene", "true", 1, true, -1, false},     {"empty scene", "true", 2, true, 0, false},
      {"sticky failure", "true", 2, true, 3, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRendererState();
    qel::test::ScopedSetting scene("sorvane_native_render_scene", row.scene_setting);
    if (row.base) KeepGuestMemoryBase();
    // Zero items publishes an empty scene, which is a different case from -1, where no scene
    // exists at all.
    if (row.items >= 0) PublishScene(static_cast<std::size_t>(row.items));
    if (row.sticky) SetSceneFailure();
    // Set to visible first, so the hidden mark read below must come from the declined call.
    SetTouchPanelVisible(true);
    // An arbitrary nonzero value: a decline that had already begun the frame would have reset it
    // to 0.
    GpuState().constant_ring_used = 99;
    // Clears the setup's own records, so the empty lists below speak for RenderScene.
    device_.ClearRecords();
    qel::test::LogCapture log;

    EXPECT_FALSE(RenderScene(Context(row.api), nullptr));
    EXPECT_EQ(NativeFrameCounter(), 0u);
    EXPECT_EQ(log.Count("native-scene"), 0);
    EXPECT_TRUE(device_.calls().empty());
    EXPECT_TRUE(device_.cmd().commands().empty());
    EXPECT_EQ(GpuState().constant_ring_used, 99u);
    const TouchPanelMark mark = ReadTouchPanelMark();
    EXPECT_FALSE(mark.visible);
    // The mark carries a time even for a declined frame, so a reader can tell that it was
    // refreshed.
    EXPECT_GE(mark.stamp_ns, 0);
  }
}

// Nine frames go one past the eight slots: frames 0 to 7 use slots 0 to 7, and frame 8 returns to
// slot 0.
TEST_F(NativeFrameTest, NativeFramesWalkTheEightSlotsAndResetTheRingCounters) {
  for (const nrhi::Backend backend : {nrhi::Backend::kD3D12, nrhi::Backend::kVulkan}) {
    SCOPED_TRACE(static_cast<int>(backend));
    // Restarts the frame counter, the slot and the once-only line, so the second backend meets the
    // same expectations as the first.
    ResetRendererState();
    qel::test::RecordingNrhiDevice device(backend);
    NativeGuestOutputRenderContext context =
        Context(backend == nrhi::Backend::kD3D12 ? NativeGuestOutputRenderContext::kApiD3D12
                                                 : NativeGuestOutputRenderContext::kApiVulkan);
    context.device = &device;
    context.cmd = &device.cmd();
    context.output = device.MakeOutputTexture(1280, 720, nrhi::Format::RGBA8_UNORM);
    qel::test::ScopedSetting scene("sorvane_native_render_scene", "true");
    KeepGuestMemoryBase();
    PublishScene(3);
    qel::test::LogCapture log;

    for (std::uint32_t frame = 0; frame < 9; ++frame) {
      // The counters are made nonzero before each frame, since a reset could not be seen if they
      // were already 0.
      GpuState().constant_ring_used = 512;
      GpuState().vertex_ring_used = 1024;
      ASSERT_TRUE(RenderScene(context, nullptr)) << frame;
      EXPECT_EQ(GpuState().frame_slot, frame % 8);
      EXPECT_EQ(GpuState().constant_ring_used, 0u);
      EXPECT_EQ(GpuState().vertex_ring_used, 0u);
      EXPECT_EQ(NativeFrameCounter(), frame + 1);
      EXPECT_TRUE(ReadTouchPanelMark().stamp_ns >= 0);
    }
    EXPECT_EQ(log.Count(spdlog::level::info, "native-scene: rendering natively (3 items, 1280x720)",
                        "core"),
              1);
    // The shorter text would also match a line with another item count or size, so this rules out
    // a second line with different numbers.
    EXPECT_EQ(log.Count("native-scene: rendering natively"), 1);
  }
}

// The full list is compared, so a bucket that is missing, repeated or out of order fails the test.
TEST_F(NativeFrameTest, ANativeFrameSelectsTheTimingBucketsInOrder) {
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "true");
  KeepGuestMemoryBase();
  PublishScene(1);
  ASSERT_TRUE(RenderScene(Context(), nullptr));
  EXPECT_EQ(Buckets(device_.cmd()), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // The frame ends with the barriers flushed, after its last bucket.
  const std::vector<qel::test::NrhiCommand>& commands = device_.cmd().commands();
  // Guards the index below: with fewer than two commands, size() - 2 would wrap around to a huge
  // value.
  ASSERT_GE(commands.size(), 2u);
  // The flush is the last command but one, so exactly one more command follows it.
  EXPECT_EQ(commands[commands.size() - 2].op, "FlushBarriers");
  EXPECT_EQ(FrameTimeStatistic().count, 1u);

  // A declined frame adds no bucket and no statistic.
  device_.cmd().Clear();
  // Publishing an empty scene over the old one makes the next frame decline with the other
  // conditions unchanged.
  PublishScene(0);
  EXPECT_FALSE(RenderScene(Context(), nullptr));
  EXPECT_TRUE(Buckets(device_.cmd()).empty());
  EXPECT_EQ(FrameTimeStatistic().count, 1u);
}

// The bridge's begin of the test below: a stereo record with two eyes.
VrFrameRecord StereoBegin(const NativeGuestOutputRenderContext&, const float*, const float*,
                          const float*, bool) {
  VrFrameRecord record;
  record.stereo = true;
  record.views_valid = true;
  record.eye_width = 640.0f;
  for (int e = 0; e < 2; ++e) {
    // Entry i is 10 + i for the first eye and 20 + i for the second. The eyes differ at each
    // index, so a swapped or reused matrix is noticed.
    for (int i = 0; i < 16; ++i) record.eyes[e].view_proj.m[i] = 10.0f * (e + 1) + i;
  }
  return record;
}

TEST_F(NativeFrameTest, AStereoFrameDrawsEachEyeWithTheBridgesMatrices) {
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "true");
  KeepGuestMemoryBase();
  PublishScene(1);
  SplineRecord spline;
  spline.kind = 1;
  spline.vertex_count = 4;
  // The vertices are all zero because the test looks at the constants of the draw and not at its
  // geometry.
  spline.vertices.assign(4 * 12, 0);
  AppendSplineRecordForTesting(spline);
  PublishSplines();
  VrFrameLink link;
  link.begin = StereoBegin;
  RegisterVrFrameLink(link);
  RegisterVrFrameHooks({PresentVrFrame, ClearVrPresentationLatches});
  // The result is kept and asserted after the cleanup. An ASSERT leaves the test at once, so
  // asserting here would leave the hooks, the link and the spline in place for later tests.
  const bool rendered = RenderScene(Context(), nullptr);
  RegisterVrFrameHooks({});
  RegisterVrFrameLink({});
  ResetCaptureStateForTesting();
  ResetSceneStateForTesting();
  ASSERT_TRUE(rendered);

  // The spline draws once per eye, its first 16 constants the eye's
  // view-projection (after the parameter, count and first words).
  const auto constants = device_.cmd().Of("SetRootConstants");
  std::vector<std::vector<float>> spline_matrices;
  for (const qel::test::NrhiCommand& command : constants) {
    // Picks out the spline draws by size: three leading words and 20 constants, 23 in all.
    if (command.args.size() != 3 + 20) continue;
    std::vector<float> m;
    for (int i = 0; i < 16; ++i)
      m.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(command.args[3 + i])));
    spline_matrices.push_back(m);
  }
  // One entry per eye. A mono frame would give one.
  ASSERT_EQ(spline_matrices.size(), 2u);
  for (int e = 0; e < 2; ++e) {
    SCOPED_TRACE(e);
    // An exact comparison is fine here, since small whole numbers have an exact float form. It
    // also fixes the order: the first eye is drawn first.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(spline_matrices[e][i], 10.0f * (e + 1) + i) << i;
  }
}

}  // namespace
}  // namespace sorvane::native_scene::test
