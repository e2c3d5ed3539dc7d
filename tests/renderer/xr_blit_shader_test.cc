// The VR bridge's eye blit drawn on both native devices: each eye samples
// its own half of the side-by-side frame, never filtering across the middle,
// and decodes sRGB when asked.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "renderer/post_pipelines.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

using XrBlitShaderTest = ShaderPixelsTest;

// The standard sRGB curve for a value from 0 to 1: a straight line up to 0.04045 and a power curve
// above it. An input of 0.5 comes out near 0.214.
float SrgbToLinear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

TEST_P(XrBlitShaderTest, EachEyeSamplesItsOwnHalf) {
  Begin();
  nrhi::Shader* vertex =
      CreateProgramShader(*device_, nrhi::ShaderDesc::kStageVertex, "xr_blit.hlsl", "vs", nullptr);
  nrhi::Shader* pixel =
      CreateProgramShader(*device_, nrhi::ShaderDesc::kStagePixel, "xr_blit.hlsl", "ps", nullptr);
  ASSERT_TRUE(vertex && pixel);
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_format = nrhi::Format::RGBA8_UNORM;
  nrhi::Pipeline* blit = Pipeline(desc);
  // The shaders are destroyed before the pipeline is checked, so a failed creation does not leave
  // them behind.
  device_->DestroyShader(vertex);
  device_->DestroyShader(pixel);
  ASSERT_NE(blit, nullptr);
  harness_->EndFrame();

  // Four texels across: two per eye, sharply different at the middle.
  const std::vector<std::uint8_t> texels = {200, 100, 50, 7, 10, 20,  30,  7,
                                            250, 240, 5,  7, 90, 180, 250, 7};
  Image source;
  source.width = 4;
  source.height = 1;
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    source.texels.push_back({texels[i] / 255.0f, texels[i + 1] / 255.0f, texels[i + 2] / 255.0f,
                             texels[i + 3] / 255.0f});
  }
  nrhi::TextureView* view = View(Upload(4, 1, nrhi::Format::RGBA8_UNORM, texels));
  ASSERT_NE(view, nullptr);

  struct Row {
    const char* name;
    float offset;
    bool decode;
  } rows[] = {
      {"left eye", 0.0f, false}, {"right eye", 0.5f, false}, {"right eye, sRGB", 0.5f, true}};
  // Eight pixels spread over an eye's two texels put four pixels on each, so u moves by 1/16 per
  // pixel.
  constexpr std::uint32_t kWidth = 8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    nrhi::Texture* target = Target(kWidth, 1, nrhi::Format::RGBA8_UNORM);
    ASSERT_NE(target, nullptr);
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    Fullscreen(context.cmd, blit, target, {0.5f, row.offset, row.decode ? 1.0f : 0.0f, 0.0f}, view);
    const Image image = EndAndRead(target);
    ASSERT_EQ(image.texels.size(), kWidth);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float uv = (x + 0.5f) / kWidth;
      // Half a texel inside the eye's half at both ends.
      const float u =
          std::clamp(uv * 0.5f + row.offset, row.offset + 0.125f, row.offset + 0.5f - 0.125f);
      // In the left eye, pixel 7 has uv 0.9375 and an unclamped u of 0.46875, which would mix in
      // texel 2 from the other eye. The clamp to 0.375, the centre of texel 1, leaves the pure 10,
      // 20, 30.
      Rgba expected = source.Bilinear(u, 0.5f);
      // The decode comes after the filter: texels are mixed as stored and the mixed value goes
      // through the curve. Alpha stays out of it.
      if (row.decode) {
        for (int c = 0; c < 3; ++c) expected[c] = SrgbToLinear(expected[c]);
      }
      // Each source texel has alpha 7, so an alpha of 1 shows that the blit writes its own and
      // does not copy.
      expected[3] = 1.0f;
      ExpectNear(image.At(static_cast<std::int32_t>(x), 0), expected, "pixel " + std::to_string(x),
                 2.0f / 255.0f, true);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, XrBlitShaderTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
