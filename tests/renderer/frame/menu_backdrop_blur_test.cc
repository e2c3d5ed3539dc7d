// The settings menu's backdrop blur on the recording device: its ease and
// kernel, the post-processor's request, log budget and failure paths, and
// the order of its passes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "capture/hooks/scene_switch.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/menu_backdrop_blur.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;
using qel::test::NrhiObject;
using State = nrhi::ResourceState;

// Drives the menu blur on a recording device under a fake clock, so easing, pass order and failure
// handling are checked from commands instead of pixels. The ease and the kernel are first tested
// as plain functions; the fixture then registers PostProcessGuestOutput and steps it in 16 ms
// frames. The post-process request links the two sides: opening the menu raises it at once, and
// after closing, the post-processor withdraws it when the blur has faded. Ease and targets live in
// shared renderer state, which the fixture resets around each test.
constexpr std::int64_t kMs = 1'000'000;

// Ticks handed to the scene clock. The fixture declares 1'000'000'000 ticks per second, so one
// tick is one nanosecond.
std::uint64_t fake_ns = 0;
std::uint64_t FakeNs() { return fake_ns; }

TEST(MenuBlurEaseTest, ApproachesTheTargetWithSixtyMillisecondsAndRestartsAfterAPause) {
  MenuBlurState state;
  StepMenuBlurEase(state, 9.0, 1000 * kMs);
  EXPECT_EQ(state.eased, 0.0f);  // the first call starts from nothing
  StepMenuBlurEase(state, 9.0, 1060 * kMs);
  // 60 ms is one time constant, so the gap to the target shrinks by a factor of e: 9 * (1 - 0.368)
  // is about 5.69.
  EXPECT_NEAR(state.eased, 9.0 * (1.0 - std::exp(-1.0)), 1e-5);
  // The last step lands on 1988 ms, because 2004 would pass the bound. The pause checks below
  // count from there: 2238 is exactly 250 ms later, and 2489 is 251 ms after that.
  for (std::int64_t t = 1076; t <= 2000; t += 16) StepMenuBlurEase(state, 9.0, t * kMs);
  EXPECT_NEAR(state.eased, 9.0f, 1e-3f);

  // A gap of exactly the limit continues; a longer one starts over.
  StepMenuBlurEase(state, 9.0, 2238 * kMs);
  EXPECT_NEAR(state.eased, 9.0f, 1e-3f);
  StepMenuBlurEase(state, 9.0, 2489 * kMs);
  EXPECT_EQ(state.eased, 0.0f);

  // Closing: the strength decays toward 0 and passes the visibility floor.
  state.eased = 9.0f;
  std::int64_t t = 2489;
  int steps = 0;
  // The step cap keeps an ease that never decays from hanging the test.
  while (state.eased > kMenuBlurVisible && steps < 1000) {
    t += 16;
    StepMenuBlurEase(state, 0.0, t * kMs);
    ++steps;
  }
  EXPECT_LE(state.eased, kMenuBlurVisible);
  // Falling from 9 to 0.05 takes 60 * ln(180), about 312 ms. Whole 16 ms steps overshoot that to
  // 20 steps or 320 ms, hence the tolerance of one step.
  EXPECT_NEAR(steps * 16.0, 60.0 * std::log(9.0 / 0.05), 16.0);
}

TEST(MenuBlurEaseTest, KernelScalesWithTheOutputHeightAndCapsItsRadius) {
  const struct Row {
    std::uint32_t height;
    float eased;
    float sigma;
    std::uint32_t radius;
  } rows[] = {
      {2160, 9.0f, 9.0f, 27},    // the default on a 2160-line output
      {1080, 9.0f, 4.5f, 14},
      {1080, 200.0f, 100.0f, 48},  // radius capped, sigma kept
      {720, 0.06f, 0.3f, 1},      // the sigma floor
  };
  // Sigma is height / 1080 * eased * 0.5, and the radius is three sigmas rounded up. At 1080
  // lines, 9 gives 4.5 and ceil(13.5) = 14. At 720 lines, 0.06 gives 0.02, which is raised to 0.3,
  // so the radius is ceil(0.9) = 1.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.height << " lines at " << row.eased);
    const MenuBlurKernel kernel = MenuBlurKernelFor(row.height, row.eased);
    EXPECT_NEAR(kernel.sigma, row.sigma, 1e-5f);
    EXPECT_EQ(kernel.radius, row.radius);
  }
}

class MenuBackdropBlurTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetRendererStores();
    fake_ns = 5000 * kMs;
    SetSceneTickSourceForTesting(&FakeNs, 1'000'000'000);
    qel::graphics::SetNativeGuestOutputPostProcessor(&PostProcessGuestOutput, nullptr);
  }
  void TearDown() override {
    SetSettingsMenuBlur(false);
    // Closing the menu does not withdraw the request by itself; that takes a further
    // post-processed frame, and none runs here. Dropping it explicitly keeps it from leaking into
    // the next test.
    qel::graphics::RequestNativeGuestOutputPostProcess(false);
    SetSceneTickSourceForTesting(nullptr, 0);
    ResetRendererStores();
    NativeFrameTest::TearDown();
  }

  // One emulated frame 16 ms after the last, the way the backend runs it:
  // only while the request stands. The number of draws it recorded.
  std::size_t EmulatedFrame() {
    fake_ns += 16 * kMs;
    // Clearing first makes the counts and command lists cover this frame alone.
    device_.cmd().Clear();
    if (qel::graphics::IsNativeGuestOutputPostProcessRequested()) {
      qel::graphics::InvokeNativeGuestOutputPostProcessor(Context());
    }
    return device_.cmd().Of("Draw").size();
  }
};

TEST_F(MenuBackdropBlurTest, BlursWhileOpenThenDropsTheRequestOnceEasedOut) {
  qel::test::ScopedSetting sigma("sorvane_menu_blur_sigma", "9");
  qel::test::LogCapture log;
  SetSettingsMenuBlur(true);
  ASSERT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());

  EXPECT_EQ(EmulatedFrame(), 0u);  // the ease starts at 0
  for (int frame = 0; frame < 30; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(EmulatedFrame(), 4u);
  }
  // 31 frames have run by now, so 8 is the log budget and not the number of invocations. The
  // first, undrawn frame already has its resources.
  EXPECT_EQ(log.Count("native-scene: emulated-post blur invoked (target=9.0 ensured=true pso=true "
                      "tex=true srv=true failed=false)"),
            8);

  // The last frame's passes: half-size copy, two Gaussian axes, stretch.
  const BlurOutlineTargets& blur = GpuState().blur_outline;
  ASSERT_NE(blur.menu[0], nullptr);
  EXPECT_EQ(blur.menu_width, 640u);
  EXPECT_EQ(blur.menu_height, 360u);
  const auto targets = device_.cmd().Of("SetRenderTargets");
  ASSERT_EQ(targets.size(), 4u);
  // The Gaussian ping-pongs between the two half-size targets: the copy fills menu[0], the first
  // axis writes menu[1], and the second writes menu[0] again, which the stretch then reads into
  // the output.
  const void* order[] = {blur.menu[0], blur.menu[1], blur.menu[0], output_};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(targets[i].objects[0], order[i]) << i;
  const auto pipelines = device_.cmd().Of("SetPipeline");
  ASSERT_EQ(pipelines.size(), 4u);
  EXPECT_EQ(pipelines[0].objects[0], GpuState().pso_blit);
  EXPECT_EQ(pipelines[1].objects[0], GpuState().pso_menu_gauss);
  EXPECT_EQ(pipelines[2].objects[0], GpuState().pso_menu_gauss);
  EXPECT_EQ(pipelines[3].objects[0], GpuState().pso_blit);
  const float eased = ReadMenuBlurState().eased;
  // The blur runs at half size, but its sigma is derived from the full output height of 720. After
  // 480 ms of easing, eased is about 8.997, so sigma is just under 3 and the radius is 9.
  const float sigma_half = 720.0f / 1080.0f * eased * 0.5f;
  const auto constants = device_.cmd().Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 4u);
  // Each row holds the step of one texel along the pass's axis in the 640x360 target, then sigma
  // and radius.
  const float expected_axes[2][4] = {
      {1.0f / 640.0f, 0.0f, sigma_half, std::ceil(3.0f * sigma_half)},
      {0.0f, 1.0f / 360.0f, sigma_half, std::ceil(3.0f * sigma_half)}};
  for (int pass = 0; pass < 2; ++pass) {
    // Entry 0 belongs to the half-size copy, so the Gaussian passes start at 1.
    const NrhiCommand& c = constants[1 + pass];
    ASSERT_GE(c.args.size(), 11u);  // parameter, count, first, 8 values
    for (int i = 0; i < 4; ++i) {
      float value;
      // Root constants are recorded as integers holding the float's bits. Indexing from the end
      // finds the eight values whatever precedes them.
      const auto bits = static_cast<std::uint32_t>(c.args[c.args.size() - 8 + i]);
      std::memcpy(&value, &bits, 4);
      EXPECT_NEAR(value, expected_axes[pass][i], 1e-4f) << pass << " " << i;
    }
  }
  // The output starts and ends in its resting state.
  const auto moves = device_.cmd().Of("TransitionTexture");
  std::vector<NrhiCommand> output_moves;
  for (const NrhiCommand& move : moves) {
    if (move.objects[0] == output_) output_moves.push_back(move);
  }
  // The output is read by the copy, then written by the stretch, then returned to rest, which
  // makes three moves. args[0] is the state before a move and args[1] the state after.
  ASSERT_EQ(output_moves.size(), 3u);
  EXPECT_EQ(output_moves.front().args[0], static_cast<std::uint64_t>(State::kGuestOutput));
  EXPECT_EQ(output_moves.back().args[1], static_cast<std::uint64_t>(State::kGuestOutput));

  // Closed: the blur eases out, the post-processor drops the request and
  // the next frame does not reach it.
  SetSettingsMenuBlur(false);
  int frames = 0;
  // Fading from about 9 takes some 20 frames; the cap of 100 ends the loop if the request never
  // drops.
  while (qel::graphics::IsNativeGuestOutputPostProcessRequested() && frames < 100) {
    EmulatedFrame();
    ++frames;
  }
  EXPECT_FALSE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
  EXPECT_LE(ReadMenuBlurState().eased, kMenuBlurVisible);
  EXPECT_GT(frames, 10);
  EXPECT_EQ(EmulatedFrame(), 0u);
  // With the request gone the post-processor is not called, so not even a barrier is recorded.
  EXPECT_EQ(device_.cmd().commands().size(), 0u);

  // Reopening opens a new log budget.
  log.Clear();
  SetSettingsMenuBlur(true);
  for (int frame = 0; frame < 12; ++frame) EmulatedFrame();
  EXPECT_EQ(log.Count("native-scene: emulated-post blur invoked"), 8);
}

TEST_F(MenuBackdropBlurTest, MissingPipelinesKeepTheRequestAndAreBuiltOnce) {
  qel::test::ScopedSetting sigma("sorvane_menu_blur_sigma", "9");
  device_.FailCreation(NrhiObject::kPipeline, 3);  // the Gaussian
  SetSettingsMenuBlur(true);
  EXPECT_EQ(EmulatedFrame(), 0u);
  // The shader count stands for build attempts: if it stays at 5 over the next frames, the failed
  // build was not retried.
  const std::uint32_t shaders = device_.CallCount("CreateShader");
  EXPECT_EQ(shaders, 5u);
  for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(EmulatedFrame(), 0u);
  EXPECT_EQ(device_.CallCount("CreateShader"), shaders);
  EXPECT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
  SetSettingsMenuBlur(false);
  // With no blur on screen there is nothing to fade, so a single frame after closing is enough to
  // drop the request.
  EmulatedFrame();
  EXPECT_FALSE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
}

TEST_F(MenuBackdropBlurTest, StickyFailureNeverBlursAndDropsOnceTheTargetIsZero) {
  qel::test::ScopedSetting sigma("sorvane_menu_blur_sigma", "9");
  qel::test::LogCapture log;
  SetSceneFailure();
  SetSettingsMenuBlur(true);
  for (int frame = 0; frame < 10; ++frame) EXPECT_EQ(EmulatedFrame(), 0u);
  EXPECT_EQ(device_.CallCount("CreateShader"), 0u);
  EXPECT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
  // The budget of 8 lines also holds for frames that fail, here 8 out of 10.
  EXPECT_EQ(log.Count("ensured=false pso=false tex=false srv=false failed=true"), 8);
  SetSettingsMenuBlur(false);
  EmulatedFrame();
  EXPECT_FALSE(qel::graphics::IsNativeGuestOutputPostProcessRequested());
}

TEST_F(MenuBackdropBlurTest, NativePathBlursFromAndBackToTheRenderTarget) {
  ASSERT_TRUE(EnsureEmulatedPostResources(Context()));
  nrhi::Cmd& cmd = device_.cmd();
  // Starts the ease at 0. The result is true because a blur is still wanted, even though none is
  // visible yet.
  EXPECT_TRUE(ApplyMenuBackdropBlur(Context(), cmd, 9.0, false));
  // 100 ms is below the 250 ms pause limit, so the ease carries on from the first call and reaches
  // about 7.3.
  fake_ns += 100 * kMs;
  device_.cmd().Clear();
  EXPECT_TRUE(ApplyMenuBackdropBlur(Context(), cmd, 9.0, false));
  EXPECT_EQ(device_.cmd().Of("Draw").size(), 4u);
  std::vector<NrhiCommand> output_moves;
  for (const NrhiCommand& move : device_.cmd().Of("TransitionTexture")) {
    if (move.objects[0] == output_) output_moves.push_back(move);
  }
  // Here the output arrives as a render target and must leave as one, so it makes two moves
  // instead of the three on the emulated path.
  ASSERT_EQ(output_moves.size(), 2u);
  EXPECT_EQ(output_moves[0].args[0], static_cast<std::uint64_t>(State::kRenderTarget));
  EXPECT_EQ(output_moves[1].args[1], static_cast<std::uint64_t>(State::kRenderTarget));
  // Target 0 after a long pause: nothing visible, nothing wanted.
  fake_ns += 1000 * kMs;
  device_.cmd().Clear();
  // The pause exceeds the limit, so the ease starts over at 0. With a target of 0 as well, the
  // call reports that no blur is needed.
  EXPECT_FALSE(ApplyMenuBackdropBlur(Context(), cmd, 0.0, false));
  EXPECT_TRUE(device_.cmd().Of("Draw").empty());
}

}  // namespace
}  // namespace sorvane::native_scene::test
