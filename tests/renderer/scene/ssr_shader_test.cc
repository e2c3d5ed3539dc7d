// The reflection march on both native devices: texels without
// reflectivity, hidden texels, rays pointing back at the camera, rays that
// run out of steps, crossings thicker than the limit and a thin crossing
// that reads the scene plane, in the debug view that colours each ray's end
// and in the plain view.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/edram_model.h"
#include "renderer/binding_layouts.h"
#include "renderer/post_pipelines.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

// Renders one reflection pass per table row and compares a single texel with the colour expected
// for the way that ray ends. The G-buffer is built once with a different case in each chosen
// texel, so the rows vary only the scene depth plane, the debug value and the texel read back. The
// test body must create the layout and the pipeline before its first march, because the march
// helper uses both members. The suite runs once on Vulkan and once on D3D12.
constexpr std::uint32_t kSize = 4;

std::uint16_t Half(float value) {
  return static_cast<std::uint16_t>(qel::test::EdramFloatToHalf(value));
}

// Octahedral encoding of a unit normal, as the G-buffer stores it.
void OctEncode(float x, float y, float z, float& ex, float& ey) {
  // Dividing by the sum of absolute values makes the input's length cancel out, so only its
  // direction matters; a zero vector would divide by zero.
  const float sum = std::fabs(x) + std::fabs(y) + std::fabs(z);
  x /= sum;
  y /= sum;
  z /= sum;
  auto s = [](float v) { return v >= 0.0f ? 1.0f : -1.0f; };
  // Normals with negative z fold over the diagonals into the corners of the square. For (0, 0, -1)
  // both x and y are 0 and count as positive, so the result is (1, 1), while (1, 0, 0) is not
  // folded and gives (1, 0).
  ex = z < 0.0f ? (1.0f - std::fabs(y)) * s(x) : x;
  ey = z < 0.0f ? (1.0f - std::fabs(x)) * s(y) : y;
}

// The defaults describe a texel nothing was drawn to: weight 0 and depth 0, with a valid normal so
// that the encoding never divides by zero.
struct GbufTexel {
  float n[3] = {0.0f, 0.0f, -1.0f};
  float depth = 0.0f;
  float weight = 0.0f;
};

class SsrShaderTest : public ShaderPixelsTest {
 protected:
  // Packs four half floats per texel, low byte first, which makes 8 bytes in the order encoded x,
  // encoded y, depth, weight. The vector must hold kSize * kSize texels in row order.
  nrhi::Texture* Gbuffer(const std::vector<GbufTexel>& texels) {
    std::vector<std::uint8_t> bytes;
    for (const GbufTexel& t : texels) {
      float ex = 0.0f;
      float ey = 0.0f;
      OctEncode(t.n[0], t.n[1], t.n[2], ex, ey);
      for (float v : {ex, ey, t.depth, t.weight}) {
        const std::uint16_t h = Half(v);
        bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8));
      }
    }
    return Upload(kSize, kSize, nrhi::Format::RGBA16_FLOAT, bytes);
  }
  nrhi::Texture* Depth(const std::vector<float>& depths) {
    std::vector<std::uint8_t> bytes(depths.size() * 4);
    std::memcpy(bytes.data(), depths.data(), bytes.size());
    return Upload(kSize, kSize, nrhi::Format::R32_FLOAT, bytes);
  }

  // One march over the G-buffer and depth plane in debug view `debug`.
  Image March(nrhi::TextureView* gbuf, nrhi::TextureView* depth, nrhi::TextureView* hdr,
              float debug) {
    const auto context = harness_->BeginFrame(kSize, kSize);
    // The half-float target stores the plain view's colours without 8-bit rounding.
    nrhi::Texture* target = Target(kSize, kSize, nrhi::Format::RGBA16_FLOAT);
    nrhi::Cmd* cmd = context->cmd;
    cmd->SetBindingLayout(layout_);
    Bind(cmd, target);
    cmd->SetPipeline(march_);
    // The leading 4, 4 and 0.25, 0.25 are kSize and its reciprocal written out, so a change of
    // kSize must be repeated here. Only the debug value differs between marches.
    const float constants[32] = {4, 4, 0.25f, 0.25f, 1, 1, 0, 1,  1,   0, 0, 0, 0, 1, 0, 0,
                                 0, 0, 1,     0,     48, 1, 1, debug, 250, 0, 0, 0, 0, 0, 0, 0};
    cmd->SetRootConstants(0, 32, constants, 0);
    cmd->SetTextureView(1, gbuf);
    cmd->SetTextureView(2, depth);
    cmd->SetTextureView(3, hdr);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->Draw(3, 0);
    // EndFrame is told that the target is in the shader-read state, so this transition has to be
    // recorded first.
    cmd->TransitionTexture(target, nrhi::ResourceState::kRenderTarget,
                           nrhi::ResourceState::kPixelShaderRead);
    cmd->FlushBarriers();
    const auto read = harness_->EndFrame({{target, nrhi::ResourceState::kPixelShaderRead}});
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed read yields a
    // default image and the caller checks its texel count.
    EXPECT_EQ(read.size(), 1u);
    return read.empty() ? Image{} : Decode(read[0], kSize, kSize, nrhi::Format::RGBA16_FLOAT);
  }

  // Binding layouts live as long as the device.
  nrhi::BindingLayout* layout_ = nullptr;
  // Set by the test body before the first call to March.
  nrhi::Pipeline* march_ = nullptr;
};

TEST_P(SsrShaderTest, MarchEndsColourTheDebugViewAndGiveZeroOrTheHitColour) {
  layout_ = device_->CreateBindingLayout(SsrBindingLayoutDesc());
  ASSERT_NE(layout_, nullptr);
  nrhi::Shader* vs =
      CreateProgramShader(*device_, nrhi::ShaderDesc::kStageVertex, "ssr.hlsl", "vs_main", nullptr);
  nrhi::Shader* ps =
      CreateProgramShader(*device_, nrhi::ShaderDesc::kStagePixel, "ssr.hlsl", "ps_march", nullptr);
  ASSERT_TRUE(vs && ps);
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = layout_;
  desc.vertex_shader = vs;
  desc.pixel_shader = ps;
  desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
  desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
  desc.color_format = nrhi::Format::RGBA16_FLOAT;
  desc.depth_format = nrhi::Format::NONE;
  desc.sample_count = 1;
  march_ = Pipeline(desc);
  // The shaders are released before the pipeline is checked, so a failed creation does not leave
  // them behind.
  device_->DestroyShader(vs);
  device_->DestroyShader(ps);
  ASSERT_NE(march_, nullptr);

  // View +z forward, |m00| = |m11| = 1, world = view.
  std::vector<GbufTexel> texels(kSize * kSize);
  auto at = [&](int x, int y) -> GbufTexel& { return texels[y * kSize + x]; };
  // The weight sits just under the 0.004 limit that the row for this texel names.
  at(0, 0) = {{0, 0, -1}, 10.0f, 0.003f};  // not reflective
  at(1, 1) = {{0, 0, -1}, 10.0f, -1.0f};   // a mirror facing the camera, off centre
  const float v = 1.0f / std::sqrt(18.0f) * 3.0f;  // |(0.25, -0.25, 1)|^-1
  // The centre of texel (2, 2) is at 2.5 / 4 = 0.625, which is 0.25 in x and -0.25 in y after the
  // flip. Its view ray runs along (0.25, -0.25, 1), and the normal points exactly against it.
  at(2, 2) = {{-0.25f * v, 0.25f * v, -v}, 10.0f, -1.0f};  // straight back at the camera
  at(3, 3) = {{0, 0, -1}, 10.0f, 1.0f};    // opaque, but the scene depth is elsewhere
  at(1, 2) = {{1, 0, 0}, 10.0f, -1.0f};    // reflects away from the camera
  const std::vector<GbufTexel> cases = texels;
  nrhi::TextureView* gbuf = View(Gbuffer(cases));
  std::vector<float> far_plane(kSize * kSize, 1e4f);
  std::vector<float> wall(kSize * kSize, 5.0f);
  // The two mirror texels see the far value at their own position, so the wall at depth 5 does not
  // hide their surface at depth 10; the rays can meet it only at other texels.
  wall[1 * kSize + 1] = 1e4f;
  wall[2 * kSize + 1] = 1e4f;
  nrhi::TextureView* far_view = View(Depth(far_plane));
  nrhi::TextureView* wall_view = View(Depth(wall));
  // With a single texel the hit colour is the same wherever the ray lands, so the expected value
  // does not depend on the exact crossing.
  nrhi::TextureView* hdr = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, {200, 100, 50, 255}));
  ASSERT_TRUE(gbuf && far_view && wall_view && hdr);

  const Rgba zero{0, 0, 0, 0};
  const Rgba yellow{1, 1, 0, 1};
  const Rgba red{1, 0, 0, 1};
  const Rgba blue{0, 0, 1, 1};
  const Rgba green{0, 1, 0, 1};
  const struct Row {
    const char* what;
    nrhi::TextureView* depth;
    float debug;
    int x, y;
    Rgba expected;
  } rows[] = {
      {"weight below 0.004", far_view, 4, 0, 0, zero},
      {"out of steps", far_view, 4, 1, 1, yellow},
      {"crossing too thick", wall_view, 4, 1, 2, red},
      {"thin crossing", wall_view, 0, 1, 1, Rgba{200 / 255.0f, 100 / 255.0f, 50 / 255.0f, 1}},
      {"back at the camera", far_view, 4, 2, 2, blue},
      {"hidden opaque texel", far_view, 4, 3, 3, green},
      {"uncovered texel", far_view, 4, 3, 0, zero},
      {"out of steps, plain", far_view, 0, 1, 1, zero},
      {"too thick, plain", wall_view, 0, 1, 2, zero},
      {"back at the camera, plain", far_view, 0, 2, 2, zero},
      {"hidden, plain", far_view, 0, 3, 3, zero},
  };
  // Each row renders a whole frame but checks one texel. The tolerance of 1e-3 covers half-float
  // rounding: near 200 / 255 = 0.784 neighbouring half values are about 0.0005 apart.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Image image = March(gbuf, row.depth, hdr, row.debug);
    ASSERT_EQ(image.texels.size(), kSize * kSize);
    ExpectNear(image.At(row.x, row.y), row.expected, row.what, 1e-3f, true);
  }
}

// Each backend becomes its own test case, so a failure names the device it came from.
INSTANTIATE_TEST_SUITE_P(Backends, SsrShaderTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
