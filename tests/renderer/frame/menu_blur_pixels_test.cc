// The settings menu's backdrop blur over a synthetic emulated output on
// both native devices, read back against a C++ reference of the half-size
// bilinear copy, the separable Gaussian and the bilinear stretch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "capture/hooks/scene_switch.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/menu_backdrop_blur.h"
#include "renderer/frame/render_scene.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

// Runs the menu blur on real devices and compares the read-back output with a CPU reference. Two
// frames are needed: the first lets the post-processor build its pipelines and half-size targets
// and starts the ease at 0; the second, 60 ms later, draws a known image with the blit pipeline
// built there and then blurs it. The reference repeats the four passes in the same order and
// rounds after each one, so errors accumulate in a similar way on both sides.
constexpr nrhi::Format kOutput = nrhi::Format::RGB10A2_UNORM;
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

std::uint64_t fake_ns = 0;
std::uint64_t FakeNs() { return fake_ns; }

// Rounds to the 1023 steps of a 10-bit channel: 0.5 becomes 512 / 1023, about 0.5005.
float Quantize(float v) { return std::round(std::clamp(v, 0.0f, 1.0f) * 1023.0f) / 1023.0f; }

// Takes the image by value, so the caller's copy stays unrounded. Alpha is forced to 1, which is
// why the Gaussian can leave it out.
Image Quantized(Image image) {
  for (Rgba& texel : image.texels) {
    for (int c = 0; c < 3; ++c) texel[c] = Quantize(texel[c]);
    texel[3] = 1.0f;
  }
  return image;
}

// `source` resampled bilinearly to width x height.
Image Resample(const Image& source, std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width;
  out.height = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Samples at pixel centres. When halving 64 to 32, x = 0 falls on source position 1.0,
      // midway between texels 0 and 1, so each result averages a 2x2 block. When doubling, x = 1
      // falls on 0.75 and mixes texels 0 and 1 at 3 to 1.
      out.texels.push_back(source.Bilinear((x + 0.5f) / width, (y + 0.5f) / height));
    }
  }
  return Quantized(out);
}

// One axis of the Gaussian with clamped addressing.
Image Gaussian(const Image& source, int dx, int dy, float sigma, int radius) {
  // Results go to a copy, so neighbours are read from the unfiltered source and not from pixels
  // already blurred.
  Image out = source;
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      Rgba sum = source.At(x, y);
      float weights = 1.0f;
      for (int k = 1; k <= radius; ++k) {
        const float g = std::exp(-0.5f * k * k / (sigma * sigma));
        // Coordinates are not limited here; clamping at the borders is left to At.
        const Rgba& a = source.At(x + k * dx, y + k * dy);
        const Rgba& b = source.At(x - k * dx, y - k * dy);
        for (int c = 0; c < 3; ++c) sum[c] += g * (a[c] + b[c]);
        // Counts both samples of the pair. With sigma 2.81 the weight is 0.94 at k = 1 and about
        // 0.006 at k = 9, so little is lost by stopping there.
        weights += 2.0f * g;
      }
      Rgba& texel = out.texels[static_cast<std::size_t>(y) * source.width + x];
      // Dividing by the summed weights keeps a flat colour unchanged despite the cut-off kernel.
      for (int c = 0; c < 3; ++c) texel[c] = sum[c] / weights;
    }
  }
  return Quantized(out);
}

class MenuBlurPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    fake_ns = 1'000'000'000;
    SetSceneTickSourceForTesting(&FakeNs, 1'000'000'000);
  }
  void TearDown() override {
    SetSettingsMenuBlur(false);
    qel::graphics::RequestNativeGuestOutputPostProcess(false);
    SetSceneTickSourceForTesting(nullptr, 0);
    // The targets belong to device_, so they are released before the base TearDown runs, each view
    // ahead of its texture. Entries the test never created are null and are skipped.
    if (device_) {
      BlurOutlineTargets& blur = GpuState().blur_outline;
      for (int i = 0; i < 2; ++i) {
        for (nrhi::TextureView* view : {blur.menu_views[i], blur.popup_views[i]}) {
          if (view) device_->DestroyTextureView(view);
        }
        for (nrhi::Texture* texture : {blur.menu[i], blur.popup[i]}) {
          if (texture) device_->DestroyTexture(texture);
        }
      }
      if (blur.outline_mask_view) device_->DestroyTextureView(blur.outline_mask_view);
      if (blur.outline_mask) device_->DestroyTexture(blur.outline_mask);
    }
    ShaderPixelsTest::TearDown();
  }
};

TEST_P(MenuBlurPixelsTest, EmulatedOutputMatchesTheSeparableGaussianReference) {
  // At 48 lines the default strength of 9 would fall under the sigma floor. 200 gives a kernel
  // wide enough to measure.
  qel::test::ScopedSetting sigma_setting("sorvane_menu_blur_sigma", "200");
  std::vector<std::uint8_t> texels;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // The ramps reach 252 and 235, so they fit a byte without wrapping, and they reveal a
      // shifted or flipped image. The 8x8 checker in blue supplies hard edges for the blur to
      // soften.
      texels.push_back(static_cast<std::uint8_t>(x * 4));
      texels.push_back(static_cast<std::uint8_t>(y * 5));
      texels.push_back(((x / 8 + y / 8) & 1) ? 255 : 0);
      texels.push_back(255);
    }
  }
  nrhi::Texture* source = Upload(kWidth, kHeight, nrhi::Format::RGBA8_UNORM, texels);
  nrhi::TextureView* source_view = View(source);
  ASSERT_NE(source_view, nullptr);
  SetSettingsMenuBlur(true);

  // The first post-process builds what it needs; its ease starts at 0, so
  // it draws nothing.
  const qel::graphics::NativeGuestOutputRenderContext* first =
      harness_->BeginFrame(kWidth, kHeight);
  ASSERT_NE(first, nullptr);
  // An emulated frame always leaves an image in the output.
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  first->cmd->TransitionTexture(first->output, nrhi::ResourceState::kGuestOutput,
                                nrhi::ResourceState::kRenderTarget);
  first->cmd->FlushBarriers();
  first->cmd->ClearColor(first->output, grey);
  first->cmd->TransitionTexture(first->output, nrhi::ResourceState::kRenderTarget,
                                nrhi::ResourceState::kGuestOutput);
  first->cmd->FlushBarriers();
  PostProcessGuestOutput(*first, nullptr);
  harness_->EndFrame();
  // The second frame draws its input with pso_blit itself, so the pipelines have to exist before
  // it begins.
  ASSERT_NE(GpuState().pso_menu_gauss, nullptr);
  ASSERT_NE(GpuState().pso_blit, nullptr);
  ASSERT_EQ(GpuState().blur_outline.menu_width, kWidth / 2);
  ASSERT_EQ(GpuState().blur_outline.menu_height, kHeight / 2);

  // 60 ms later: the emulated image is in the output, then post-processed.
  fake_ns += 60'000'000;
  const qel::graphics::NativeGuestOutputRenderContext context =
      *harness_->BeginFrame(kWidth, kHeight);
  nrhi::Cmd* cmd = context.cmd;
  cmd->TransitionTexture(context.output, nrhi::ResourceState::kGuestOutput,
                         nrhi::ResourceState::kRenderTarget);
  cmd->FlushBarriers();
  cmd->SetBindingLayout(GpuState().scene_layout);
  Bind(cmd, context.output);
  cmd->SetPipeline(GpuState().pso_blit);
  cmd->SetTextureView(kParamTexture0, source_view);
  const float none[8] = {};
  cmd->SetRootConstants(kParamConstants, 8, none, 0);
  cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  // A single triangle covers the whole output.
  cmd->Draw(3, 0);
  cmd->TransitionTexture(context.output, nrhi::ResourceState::kRenderTarget,
                         nrhi::ResourceState::kGuestOutput);
  cmd->FlushBarriers();
  PostProcessGuestOutput(context, nullptr);
  // It hands the output back in its resting state.
  const auto read = harness_->EndFrame({{context.output, nrhi::ResourceState::kGuestOutput}});
  ASSERT_EQ(read.size(), 1u);
  const Image image = Decode(read[0], kWidth, kHeight, kOutput);
  EXPECT_TRUE(qel::graphics::IsNativeGuestOutputPostProcessRequested());

  const float eased = 200.0f * (1.0f - std::exp(-1.0f));
  EXPECT_NEAR(ReadMenuBlurState().eased, eased, 1e-3f);
  // 48 / 1080 * 126.4 * 0.5 is about 2.81, and three sigmas come to 8.43, which rounds up to the 9
  // asserted below.
  const float sigma = kHeight / 1080.0f * eased * 0.5f;
  const int radius = static_cast<int>(std::ceil(3.0f * sigma));
  ASSERT_EQ(radius, 9);

  Image emulated;
  emulated.width = kWidth;
  emulated.height = kHeight;
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    emulated.texels.push_back({texels[i] / 255.0f, texels[i + 1] / 255.0f, texels[i + 2] / 255.0f,
                               1.0f});
  }
  // The input image passed through the 10-bit output before the blur read it, so the reference is
  // rounded at this point too.
  emulated = Quantized(emulated);
  const Image half = Resample(emulated, kWidth / 2, kHeight / 2);
  const Image across = Gaussian(half, 1, 0, sigma, radius);
  const Image down = Gaussian(across, 0, 1, sigma, radius);
  const Image expected = Resample(down, kWidth, kHeight);

  int failures = 0;
  // Stops after 8 bad pixels, so a broken pass does not flood the log with 3072 messages.
  for (std::uint32_t y = 0; y < kHeight && failures < 8; ++y) {
    for (std::uint32_t x = 0; x < kWidth && failures < 8; ++x) {
      const Rgba& got = image.At(x, y);
      const Rgba& want = expected.At(x, y);
      bool off = std::fabs(got[3] - 1.0f) > 1e-6f;
      // 2/255 is about 8 steps of a 10-bit channel, which leaves room for rounding and filtering
      // differences between devices. Alpha has no such slack.
      for (int c = 0; c < 3; ++c) off |= std::fabs(got[c] - want[c]) > 2.0f / 255.0f;
      if (off) {
        ++failures;
        ExpectNear(got, want, "pixel " + std::to_string(x) + "," + std::to_string(y),
                   2.0f / 255.0f, true);
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // The blur changed the image: the checker's edges are softened.
  EXPECT_GT(std::fabs(image.At(7, 4)[2] - emulated.At(7, 4)[2]), 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Backends, MenuBlurPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
