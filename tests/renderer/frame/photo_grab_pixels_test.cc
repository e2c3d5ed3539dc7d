// The native photo grab on both native devices: a known output is
// downsampled by the program's own pipeline into the grab target, read
// back over frames and written into a stand-in guest address space; the
// guest's tiled big-endian words are compared with a C++ reference of the
// downsample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "qel/graphics/texture_util.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/photo_grab.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

constexpr std::uint32_t kObject = 0x40200000;
constexpr std::int64_t kNow = 5'000'000'000;

// Time stands still at the value that is also passed to the grab, so the window opened at the
// start of a row cannot run out while the frames are drawn.
std::int64_t FakeClock() { return kNow; }

bool Ready(const qel::graphics::NativeGuestOutputRenderContext&) { return true; }
// The scene's own setup steps are stubbed out; the blur pipelines that the grab draws with are
// built separately through EnsureBlurPsos.
const PipelineSteps kReadySteps = {{Ready, Ready, Ready, Ready, Ready, Ready, Ready},
                                   Ready, Ready, Ready, Ready, Ready, Ready};

// Smooth ramps in red and green (a wrong crop or scale moves them far),
// blocks in blue.
std::vector<std::uint8_t> Pattern(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> texels;
  texels.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Runs from exactly 0 at the left edge to 255 at the right. The divisor is width - 1, so the
      // width must be at least 2, and the height likewise.
      texels.push_back(static_cast<std::uint8_t>(x * 255 / (width - 1)));
      texels.push_back(static_cast<std::uint8_t>(y * 255 / (height - 1)));
      // Changes every 64 pixels: at x 130, y 70 it is 2 * 23 + 1 * 41 = 87. The remainder keeps it
      // within a byte.
      texels.push_back(static_cast<std::uint8_t>(((x / 64) * 23 + (y / 64) * 41) % 256));
      texels.push_back(255);
    }
  }
  return texels;
}

Image ImageOf(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba8) {
  Image image;
  image.width = width;
  image.height = height;
  image.texels.reserve(rgba8.size() / 4);
  // Takes four bytes at a time, so the input length has to be a multiple of four.
  for (std::size_t i = 0; i < rgba8.size(); i += 4) {
    image.texels.push_back({rgba8[i] / 255.0f, rgba8[i + 1] / 255.0f, rgba8[i + 2] / 255.0f,
                            rgba8[i + 3] / 255.0f});
  }
  return image;
}

class PhotoGrabPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    ResetCaptureStateForTesting();
    SetCaptureClockForTesting(&FakeClock);
    InstallGuardedReadHandler();
    // Rounded down to its 4 KiB page, because the pointer itself need not lie at the start of one.
    space_.Commit(kGrabObjectPointer & ~0xFFFu, 0x1000);
    space_.Commit(kObject, 0x1000);
    space_.Commit(kGrabTargetAddress, kGrabBytes);
    // The guest's grab object is reached through a pointer, so both the pointer and the object
    // with its size fields are laid out in guest memory.
    space_.Write32(kGrabObjectPointer, kObject);
    space_.Write32(kObject + kGrabObjectWidthOffset, kGrabWidth);
    space_.Write32(kObject + kGrabObjectHeightOffset, kGrabHeight);
    SetPipelineStepsForTesting(&kReadySteps);
  }
  void TearDown() override {
    // The device can be null when the base setup did not get one. The grab's buffers belong to the
    // device and go before the base fixture is taken down.
    if (device_) DropPhotoGrabBuffers(*device_);
    ResetCaptureStateForTesting();
    SetCaptureClockForTesting(nullptr);
    UninstallGuardedReadHandler();
    ShaderPixelsTest::TearDown();
  }

  qel::test::GuestAddressSpace space_;
  // Members are constructed before SetUp runs, so both settings already hold when the base fixture
  // starts the renderer.
  qel::test::ScopedSetting suppression_{"native_render_suppress_emulated_draws", "true"};
  qel::test::ScopedSetting async_{"async_shader_compilation", "true"};
};

TEST_P(PhotoGrabPixelsTest, TheGuestReadsTheDownsampledOutputTiled) {
  struct Row {
    const char* name;
    std::uint32_t width, height;
    nrhi::Format format;
    // The horizontal crop to 16:9: 1080 lines give 1920 columns, 1920 / 2560 = 0.75, and half of
    // the remaining quarter, 0.125, lies on each side.
    float scale, offset;
  } rows[] = {
      {"2560x1080 RGB10A2: the centred 16:9 part", 2560, 1080, nrhi::Format::RGB10A2_UNORM,
       0.75f, 0.125f},
      {"1280x720 RGB10A2: the whole output", 1280, 720, nrhi::Format::RGB10A2_UNORM, 1.0f, 0.0f},
      {"2560x1080 RGBA8", 2560, 1080, nrhi::Format::RGBA8_UNORM, 0.75f, 0.125f},
  };
  for (const Row& row : rows) {
    // The Vulkan frame's output is RGB10A2 only.
    if (GetParam() == Backend::kVulkan && row.format != nrhi::Format::RGB10A2_UNORM) continue;
    SCOPED_TRACE(row.name);
    // The buffers of the row before are released before the renderer is restarted.
    if (device_) DropPhotoGrabBuffers(*device_);
    RestartRenderer();
    SetPipelineStepsForTesting(&kReadySteps);
    // Zeroed for each row, so pixels left by the previous one cannot pass for this row's result;
    // the alpha check below would find a texel that was not written.
    std::memset(space_.at(kGrabTargetAddress), 0, kGrabBytes);
    StampPhotoActivity();
    UpdatePhotoGrabWindow(kNow);
    ASSERT_TRUE(NativeGrabArmed());

    const std::vector<std::uint8_t> texels = Pattern(row.width, row.height);
    nrhi::Texture* source = Upload(row.width, row.height, nrhi::Format::RGBA8_UNORM, texels);
    nrhi::TextureView* source_view = View(source);
    ASSERT_NE(source_view, nullptr);
    nrhi::Texture* target = Target(kGrabWidth, kGrabHeight, row.format);
    ASSERT_NE(target, nullptr);
    GpuState().blur_outline.popup[0] = target;

    // Each frame draws the pattern into the output and grabs it; the
    // readback lands a frame or two later.
    for (int frame = 0; frame < 6 && NativeGrabFrames() == 0; ++frame) {
      const auto* context = harness_->BeginFrame(row.width, row.height, row.format);
      ASSERT_NE(context, nullptr);
      ASSERT_TRUE(EnsurePipeline(*context));
      // The fullscreen pipelines follow the output format, once a row.
      if (frame == 0) {
        ASSERT_TRUE(EnsureBlurPsos(*context));
      }
      ASSERT_NE(GpuState().pso_down, nullptr);
      nrhi::Cmd* cmd = context->cmd;
      cmd->TransitionTexture(context->output, nrhi::ResourceState::kGuestOutput,
                             nrhi::ResourceState::kRenderTarget);
      cmd->FlushBarriers();
      Fullscreen(cmd, GpuState().pso_blit, context->output, {}, source_view);
      // Passed by reference: the grab may leave the output in another state, and the transition
      // after it starts from whatever state is reported here.
      nrhi::ResourceState state = nrhi::ResourceState::kRenderTarget;
      GrabNativePhoto(*context, space_.base(), state, kNow);
      cmd->TransitionTexture(context->output, state, nrhi::ResourceState::kGuestOutput);
      cmd->FlushBarriers();
      harness_->EndFrame();
    }
    ASSERT_EQ(NativeGrabFrames(), 1u);

    // The reference: ps_down's 4 x 4 bilinear taps, one output texel apart,
    // around each grab pixel's centre in the cropped rectangle.
    const Image image = ImageOf(row.width, row.height, texels);
    const float du = 1.0f / row.width, dv = 1.0f / row.height;
    int checked = 0;
    float worst = 0.0f;
    std::string worst_where;
    // Every third pixel each way keeps the check quick, and as 3 does not divide the power-of-two
    // tile sizes, the samples still fall on varying places inside the tiles.
    for (std::uint32_t y = 0; y < kGrabHeight; y += 3) {
      for (std::uint32_t x = 0; x < kGrabWidth; x += 3) {
        // With the 2560 wide output, u runs between 0.125 and 0.875, so the taps centre on columns
        // 320 to 2240.
        const float u = (x + 0.5f) / kGrabWidth * row.scale + row.offset;
        const float v = (y + 0.5f) / kGrabHeight;
        Rgba expected{};
        for (int j = 0; j < 4; ++j) {
          for (int i = 0; i < 4; ++i) {
            // The offsets are -1.5, -0.5, 0.5 and 1.5 output texels, so the sixteen taps lie
            // evenly around the centre, each weighing a sixteenth.
            const Rgba tap = image.Bilinear(u + (i - 1.5f) * du, v + (j - 1.5f) * dv);
            for (int c = 0; c < 3; ++c) expected[c] += tap[c] / 16.0f;
          }
        }
        // The last argument is the base-two logarithm of the texel size, 2 for four bytes; the
        // result is a byte offset.
        const std::int32_t offset = qel::graphics::texture_util::GetTiledOffset2D(
            std::int32_t(x), std::int32_t(y), kGrabWidth, 2);
        const std::uint32_t word = space_.Read32(kGrabTargetAddress + std::uint32_t(offset));
        ASSERT_EQ(word >> 24, 0xFFu) << x << "," << y;
        for (int c = 0; c < 3; ++c) {
          // The word holds alpha, red, green and blue from the top byte down, so channels 0, 1 and
          // 2 are shifted by 16, 8 and 0.
          const float got = ((word >> (16 - 8 * c)) & 0xFF) / 255.0f;
          const float error = std::abs(got - expected[c]);
          if (error > worst) {
            worst = error;
            worst_where = std::to_string(x) + "," + std::to_string(y) + " channel " +
                          std::to_string(c);
          }
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 80000);
    // Two steps of an 8-bit channel are allowed, for rounding in the output, the grab target and
    // the filtering.
    EXPECT_LE(worst, 2.0f / 255.0f) << "worst at " << worst_where;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PhotoGrabPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
