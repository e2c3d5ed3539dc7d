// The 2D overlay, video and spline shaders, built by their builders, drawn
// on both native devices and read back against C++ references.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "renderer/overlay_pipelines.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

// Draws small quads through the 2D, video and spline pipelines and compares pixels read back from
// the target with values worked out in C++. The 2D and video tests build their pipeline in a first
// frame, end it, upload textures and then begin a fresh frame for each draw. They share Quad2d,
// Constants2d and Draw2d, while the spline test fills its own constants and adds a depth buffer.
// GpuState() hands over the pipelines, so the Ensure call has to come before a draw that reads
// one. EndAndRead closes the frame, and its image feeds the comparisons.
constexpr nrhi::Format kOutput = nrhi::Format::RGB10A2_UNORM;

// The 28-byte vertices of both families.
struct Vertex2d {
  float position[4];
  float uv[2];
  // Four bytes where SplineVertex has one float, which is why both layouts come to 16 + 8 + 4 = 28
  // bytes.
  std::uint8_t color[4];
};
struct SplineVertex {
  float position[4];
  float uv[2];
  float fade;
};
// The vertex buffers are bound with a literal stride of 28, so padding or a new field would shift
// each vertex after the first.
static_assert(sizeof(Vertex2d) == 28 && sizeof(SplineVertex) == 28);

// Two triangles of the rectangle (x0, y0)-(x1, y1), uv (u0, v0) at the
// first corner and (u1, v1) at the opposite one.
std::vector<Vertex2d> Quad2d(float x0, float y0, float x1, float y1, float u0 = 0, float v0 = 0,
                             float u1 = 1, float v1 = 1) {
  // White in each corner leaves the constant colour as the only tint. Callers that draw in device
  // units pass (-1, 1, 1, -1): y points up there, so uv (0, 0) lands on the top row of the target.
  const Vertex2d a = {{x0, y0, 0, 1}, {u0, v0}, {255, 255, 255, 255}};
  const Vertex2d b = {{x1, y0, 0, 1}, {u1, v0}, {255, 255, 255, 255}};
  const Vertex2d c = {{x0, y1, 0, 1}, {u0, v1}, {255, 255, 255, 255}};
  const Vertex2d d = {{x1, y1, 0, 1}, {u1, v1}, {255, 255, 255, 255}};
  // Both triangles share the edge b-c and list their corners in the same turning direction.
  return {a, b, c, b, d, c};
}

// The 2D block: projection rows, identity transform, colour multiplier,
// row 9.
std::vector<float> Constants2d(const float (&projection)[16], const float (&color)[4],
                               const float (&row9)[4]) {
  // The result is 40 floats, or ten rows of four: projection in rows 0 to 3, identity in 4 to 7,
  // the colour in 8 and row9 in 9. The order is the layout, because Draw2d passes the block on as
  // it stands.
  std::vector<float> constants(projection, projection + 16);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  constants.insert(constants.end(), identity, identity + 16);
  constants.insert(constants.end(), color, color + 4);
  constants.insert(constants.end(), row9, row9 + 4);
  return constants;
}

class OverlayShadersTest : public ShaderPixelsTest {
 protected:
  // Records one draw into a frame that the caller has begun, and leaves ending it to the caller.
  // Null t1 and t4 leave those slots unset: 2D draws need t0 alone, while video brings its three
  // planes in t0, t1 and t4.
  void Draw2d(nrhi::Cmd* cmd, nrhi::Pipeline* pipeline, nrhi::Texture* target,
              const std::vector<Vertex2d>& vertices, const std::vector<float>& constants,
              nrhi::TextureView* t0, nrhi::TextureView* t1 = nullptr,
              nrhi::TextureView* t4 = nullptr) {
    nrhi::Buffer* buffer = VertexBuffer(vertices.data(), vertices.size() * sizeof(Vertex2d));
    ASSERT_NE(buffer, nullptr);
    Bind(cmd, target);
    cmd->SetBindingLayout(GpuState().scene_layout);
    cmd->SetPipeline(pipeline);
    // The count is in 32-bit values and not in bytes: 40 for a block from Constants2d.
    cmd->SetRootConstants(kParamConstants, static_cast<std::uint32_t>(constants.size()),
                          constants.data(), 0);
    cmd->SetTextureView(kParamTexture0, t0);
    if (t1) cmd->SetTextureView(kParamTexture1, t1);
    if (t4) cmd->SetTextureView(kParamTexture4, t4);
    cmd->SetVertexBuffer(buffer, 0, static_cast<std::uint32_t>(vertices.size() * 28), 28);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->Draw(static_cast<std::uint32_t>(vertices.size()), 0);
  }

};

TEST_P(OverlayShadersTest, TheHalfPixelShiftSnapsVerticesNearTheBandEdges) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(Ensure2dPso(context));
  // The first frame serves only to build the pipelines. It has to end here because each row below
  // begins its own.
  harness_->EndFrame();
  // A single white texel makes the drawn colour equal to the constant colour wherever the quad
  // covers a pixel.
  nrhi::TextureView* white = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, {255, 255, 255, 255}));
  ASSERT_NE(white, nullptr);

  // The game's orthographic projection of its 1280 x 720 movie space onto a
  // 1280-wide target: one guest pixel is one column.
  const float projection[16] = {2.0f / 1280, 0, 0, -1, 0, -2.0f / 720, 0, 1,
                                0,           0, 0, 0,  0, 0,           0, 1};
  const float colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};
  struct Row {
    const char* name;
    // Element 0 turns the half-pixel shift on, and element 2 gives the band's edge in device
    // units, 0 meaning no band. An edge of 0.75 lies at column 640 + 0.75 * 640 = 1120.
    float row9[4];
    float left;   // guest x before the shift
    float right;
    // A column is covered when its centre lies inside the quad. In the first row the right edge is
    // 1278.8, or 1279.3 after the shift of 0.5. That misses the centre of column 1279 at 1279.5,
    // so only a snap to 1280 can fill it.
    int column;   // the column that the snap decides
    bool covered;
    // Tells a quad that is missing altogether from one whose edge just did not snap.
    int control;  // a column covered either way
  } rows[] = {
      // Shifted right edge 0.7 guest pixels inside the target's edge: snaps.
      {"0.7 inside the right edge", {1, 0, 0, 0}, 1270.2f, 1280.0f - 1.2f, 1279, true, 1278},
      {"0.8 inside the right edge", {1, 0, 0, 0}, 1270.2f, 1280.0f - 1.3f, 1279, false, 1278},
      // The pillarboxed band's edges are at +-0.75: columns 160 and 1120.
      {"band's right edge", {1, 0, 0.75f, 0}, 1100.2f, 1120.0f - 1.2f, 1119, true, 1110},
      {"band's left edge", {1, 0, 0.75f, 0}, 160.2f, 180.2f, 160, true, 170},
      {"no band, near 0.75", {1, 0, 0, 0}, 1100.2f, 1120.0f - 1.2f, 1119, false, 1110},
      {"no half-pixel convention", {0, 0, 0, 0}, 1270.2f, 1280.0f - 0.7f, 1279, false, 1278},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Four rows are enough because only columns are under test. Guest y 100 to 620 of 720 falls at
    // 0.56 to 3.44 target rows, which covers the centres of rows 1 and 2, the two that are read.
    nrhi::Texture* target = Target(1280, 4, kOutput);
    ASSERT_NE(target, nullptr);
    context = Begin();
    const float clear[4] = {0, 0, 0, 0};
    // The clear differs from the drawn colour in all four channels, so a pixel left empty can't
    // pass for a drawn one.
    context.cmd->ClearColor(target, clear);
    Draw2d(context.cmd, GpuState().pso_2d, target, Quad2d(row.left, 100, row.right, 620),
           Constants2d(projection, colour, row.row9), white);
    const Image image = EndAndRead(target);
    ASSERT_EQ(image.texels.size(), 1280u * 4u);
    const Rgba drawn = {1.0f, 0.5f, 0.25f, 1.0f};
    const Rgba empty = {0, 0, 0, 0};
    ExpectNear(image.At(row.control, 1), drawn, "control column");
    ExpectNear(image.At(row.column, 1), row.covered ? drawn : empty, "decided column");
    ExpectNear(image.At(row.column, 2), row.covered ? drawn : empty, "decided column, row 2");
  }
}

// Catmull-Rom of nine bilinear taps, as the 2D pixel stage reconstructs.
Rgba CatmullRom(const Image& source, float u, float v) {
  const float size[2] = {static_cast<float>(source.width), static_cast<float>(source.height)};
  const float uv[2] = {u, v};
  float t[3][2];
  float w[3][2];
  for (int axis = 0; axis < 2; ++axis) {
    const float sp = uv[axis] * size[axis];
    // The centre of the texel at or before the sample, which keeps f within 0 to 1. For sp = 3.2
    // this gives tc = 2.5 and f = 0.7.
    const float tc = std::floor(sp - 0.5f) + 0.5f;
    const float f = sp - tc;
    const float f2 = f * f;
    const float f3 = f2 * f;
    const float w0 = f2 - 0.5f * (f3 + f);
    const float w1 = 1.5f * f3 - 2.5f * f2 + 1.0f;
    const float w3 = 0.5f * (f3 - f2);
    // Taken as the remainder so that the four weights sum to one and a flat area keeps its colour.
    const float w2 = 1.0f - w0 - w1 - w3;
    // The outer weights w0 and w3 are zero or negative for f within 0 to 1, so w12 is at least 1
    // and the division below can't meet zero. At f = 0.5 the weights are -0.0625, 0.5625, 0.5625
    // and -0.0625, and w12 is 1.125.
    const float w12 = w1 + w2;
    t[0][axis] = (tc - 1.0f) / size[axis];
    // The offset makes the bilinear filter split the tap in the ratio w1 to w2. With both at
    // 0.5625 it is 0.5, halfway between the two middle texels.
    t[1][axis] = (tc + w2 / w12) / size[axis];
    t[2][axis] = (tc + 2.0f) / size[axis];
    w[0][axis] = w0;
    w[1][axis] = w12;
    w[2][axis] = w3;
  }
  Rgba result{};
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      const Rgba tap = source.Bilinear(t[i][0], t[j][1]);
      // The negative outer weights can carry the sum below 0 or above 1, so it isn't clamped here
      // and the caller has to deal with that.
      for (int c = 0; c < 4; ++c) result[c] += tap[c] * w[i][0] * w[j][1];
    }
  }
  return result;
}

TEST_P(OverlayShadersTest, SharpMagnificationStartsAboveOneAndAQuarterAndStaysInRange) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(Ensure2dPso(context));
  harness_->EndFrame();
  constexpr std::uint32_t kSize = 8;
  std::vector<std::uint8_t> texels;
  Image source;
  source.width = source.height = kSize;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // Neighbours differ by at most about half the range: the sampler's
      // eight-bit filter weights stay within the tolerance.
      const std::uint8_t texel[4] = {static_cast<std::uint8_t>(((x + y) % 2) * 120 + 60),
                                     static_cast<std::uint8_t>(x * 30),
                                     static_cast<std::uint8_t>(x * 20 + y * 9 + 10), 255};
      texels.insert(texels.end(), texel, texel + 4);
      // The reference holds the same bytes as the upload, scaled to 0 to 1, so that
      // Image::Bilinear filters what the device samples.
      source.texels.push_back(
          {texel[0] / 255.0f, texel[1] / 255.0f, texel[2] / 255.0f, texel[3] / 255.0f});
    }
  }
  nrhi::TextureView* view = View(Upload(kSize, kSize, nrhi::Format::RGBA8_UNORM, texels));
  ASSERT_NE(view, nullptr);
  // Positions straight in normalised device units.
  const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float colour[4] = {1, 1, 1, 1};

  struct Row {
    std::uint32_t target;  // pixels across: magnification target / 8
    float sharp;
    // The expected shares fit a ramp over magnification from 1.25 to 2, times the sharp value.
    // Twelve pixels are a magnification of 1.5, and (1.5 - 1.25) / 0.75 is 1/3, while 9 pixels at
    // 1.125 stay below the start. The -1 for sharp 0 takes the same path as 0: the plain bilinear
    // value.
    float amount;  // the share of the sharpening expected
  } rows[] = {{8, 1.0f, 0.0f},  {9, 1.0f, 0.0f},  {12, 1.0f, 1.0f / 3.0f},
              {16, 1.0f, 1.0f}, {24, 1.0f, 1.0f}, {16, 2.0f, 2.0f},
              {16, 0.0f, -1.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.target << " pixels, sharp " << row.sharp);
    nrhi::Texture* target = Target(row.target, row.target, kOutput);
    ASSERT_NE(target, nullptr);
    context = Begin();
    // Element 0 stays 0 so that no half-pixel shift moves the quad; element 1 carries the sharp
    // value.
    const float row9[4] = {0, row.sharp, 0, 0};
    Draw2d(context.cmd, GpuState().pso_2d, target, Quad2d(-1, 1, 1, -1),
           Constants2d(projection, colour, row9), view);
    const Image image = EndAndRead(target);
    ASSERT_EQ(image.texels.size(), static_cast<std::size_t>(row.target) * row.target);
    for (std::uint32_t y = 0; y < row.target; ++y) {
      for (std::uint32_t x = 0; x < row.target; ++x) {
        // Sampled at the pixel's centre. On a 16-pixel target x = 0 gives u = 0.03125, a quarter
        // of a source texel in.
        const float u = (x + 0.5f) / row.target;
        const float v = (y + 0.5f) / row.target;
        Rgba expected = source.Bilinear(u, v);
        if (row.amount > 0.0f) {
          const Rgba cr = CatmullRom(source, u, v);
          // Half a source texel, 0.0625 here, so the four diagonal taps lie one texel apart and
          // their mean is the blur to sharpen against.
          const float h = 0.5f / kSize;
          const Rgba taps[4] = {source.Bilinear(u - h, v - h), source.Bilinear(u + h, v - h),
                                source.Bilinear(u - h, v + h), source.Bilinear(u + h, v + h)};
          for (int c = 0; c < 4; ++c) {
            float blur = 0.0f;
            // Starting both bounds at the Catmull-Rom value keeps it inside the range, so the
            // clamp limits only what the sharpening adds.
            float lo = cr[c];
            float hi = cr[c];
            for (const Rgba& tap : taps) {
              blur += tap[c] / 4.0f;
              lo = std::min(lo, tap[c]);
              hi = std::max(hi, tap[c]);
            }
            expected[c] = std::clamp(cr[c] + (cr[c] - blur) * row.amount, lo, hi);
            // Never outside its four samples and the Catmull-Rom value.
            EXPECT_GE(image.At(x, y)[c], lo - 2.0f / 255.0f);
            // These bounds test the ringing limit on the image itself, with two 8-bit steps of
            // slack for filtering and rounding.
            EXPECT_LE(image.At(x, y)[c], hi + 2.0f / 255.0f);
          }
        }
        // Catmull-Rom overshoots below 0 and above 1; the target clamps.
        for (float& channel : expected) channel = std::clamp(channel, 0.0f, 1.0f);
        ExpectNear(image.At(x, y), expected,
                   "pixel " + std::to_string(x) + "," + std::to_string(y));
      }
    }
  }
}

TEST_P(OverlayShadersTest, VideoTurnsStudioRangeBlackAndWhiteIntoFullRange) {
  qel::graphics::NativeGuestOutputRenderContext context = Begin();
  ASSERT_TRUE(Ensure2dPso(context));
  ASSERT_NE(GpuState().pso_video, nullptr);
  harness_->EndFrame();
  // Y 16 and 235 with neutral chroma, then a red-leaning sample.
  const std::vector<std::uint8_t> y_plane = {16, 235, 81};
  const std::vector<std::uint8_t> u_plane = {128, 128, 90};
  const std::vector<std::uint8_t> v_plane = {128, 128, 240};
  nrhi::TextureView* y_view = View(Upload(3, 1, nrhi::Format::R8_UNORM, y_plane));
  nrhi::TextureView* u_view = View(Upload(3, 1, nrhi::Format::R8_UNORM, u_plane));
  nrhi::TextureView* v_view = View(Upload(3, 1, nrhi::Format::R8_UNORM, v_plane));
  ASSERT_TRUE(y_view && u_view && v_view);
  nrhi::Texture* target = Target(3, 1, kOutput);
  ASSERT_NE(target, nullptr);
  const float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Neither applies to video.
  const float colour[4] = {0.25f, 0.5f, 0.5f, 0.5f};
  const float row9[4] = {0, 0, 0, 0};
  context = Begin();
  std::vector<Vertex2d> quad = Quad2d(-1, 1, 1, -1);
  // Zero green in the vertices would remove that channel if the stage multiplied by vertex colour.
  // The expected values below leave it in.
  for (Vertex2d& vertex : quad) vertex.color[1] = 0;
  Draw2d(context.cmd, GpuState().pso_video, target, quad, Constants2d(projection, colour, row9),
         y_view, u_view, v_view);
  const Image image = EndAndRead(target);
  ASSERT_EQ(image.texels.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Y 16 maps to 0 and Y 235 to 219 / 219 = 1. The third sample has Y = 65 / 219 = 0.297, u =
    // -0.147 and v = 0.441, which gives about (1.001, -0.004, 0.000) and clamps to pure red.
    const float y = (y_plane[i] / 255.0f - 16.0f / 255.0f) * (255.0f / 219.0f);
    const float u = u_plane[i] / 255.0f - 0.5f;
    const float v = v_plane[i] / 255.0f - 0.5f;
    const Rgba expected = {std::clamp(y + 1.596f * v, 0.0f, 1.0f),
                           std::clamp(y - 0.813f * v - 0.391f * u, 0.0f, 1.0f),
                           std::clamp(y + 2.018f * u, 0.0f, 1.0f), 1.0f};
    ExpectNear(image.texels[i], expected, "sample " + std::to_string(i));
  }
  // Fixed colours, so that a mistake shared by the shader and the formula above would still show.
  // Chroma 128 is 0.002 above one half, which lifts blue by about 0.004 and has to fit in the
  // tolerance.
  ExpectNear(image.texels[0], {0, 0, 0, 1}, "black");
  ExpectNear(image.texels[1], {1, 1, 1, 1}, "white");
}

// The curve expected of the spline stage in HDR; without HDR the value passes through. The two
// branches meet at m = 1 with the value 1. An input of 0.5 gives m = 0.2515 and a result of about
// 0.135, while 1.0 gives m = 1.006 and about 1.024.
float Passthrough(float c, bool hdr) {
  if (!hdr) return c;
  const float m = c * c * 2.0f / (1.41f * 1.41f);
  return m < 1.0f ? 1.0f - std::sqrt(std::clamp(1.0f - m, 0.0f, 1.0f)) : 4.0f * m - 3.0f;
}

TEST_P(OverlayShadersTest, SplinesGlowDarkenAndFollowTheirVariants) {
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "1");
  qel::test::ScopedSetting packed("sorvane_native_render_scene_hdr_packed", "false");
  const PipelineStep splines = [](const NativeGuestOutputRenderContext& context) {
    return EnsureSplinePsos(context);
  };
  const PipelineStep ready = [](const NativeGuestOutputRenderContext&) { return true; };
  // Only the first step builds something. The others report success at once, so EnsurePipeline
  // gets through without the rest of the scene's pipelines.
  const PipelineSteps steps = {{splines, ready, ready, ready, ready, ready, ready},
                               ready, ready, ready, ready, ready, ready};
  SetPipelineStepsForTesting(&steps);

  struct Row {
    const char* name;
    bool hdr;
    bool showcase;
    bool darken;
    std::uint8_t texel[4];
    // Goes into the first constant after the matrix for glow and into the second for darken, with
    // the other one zero.
    float gain;
    float fade;
    // The column, in target pixels, where the left side ends: 4 halves the 8-pixel target.
    float split;
    // Bit 1 shows the left side and bit 2 the right, so 3 shows both.
    float sides;  // showcase visibility bits
  } rows[] = {
      {"alpha 0 counts as 1/255", false, false, false, {51, 26, 102, 0}, 0.01f, 0.5f, 0, 0},
      {"opaque texel", false, false, false, {200, 26, 102, 255}, 0.6f, 0.5f, 0, 0},
      {"darken", false, false, true, {200, 100, 50, 128}, 0.8f, 0.6f, 0, 0},
      {"HDR glow", true, false, false, {128, 64, 200, 255}, 1.0f, 1.0f, 0, 0},
      {"HDR darken", true, false, true, {180, 90, 30, 255}, 0.7f, 0.9f, 0, 0},
      {"showcase left", false, true, false, {200, 26, 102, 255}, 1.0f, 1.0f, 4, 1},
      {"showcase right", false, true, false, {200, 26, 102, 255}, 1.0f, 1.0f, 4, 2},
      {"showcase both, HDR", true, true, false, {200, 26, 102, 255}, 1.0f, 1.0f, 4, 3},
  };
  const float base[4] = {0.5f, 0.25f, 0.125f, 1.0f};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The setting and the showcase request have to be in place before EnsurePipeline, which runs
    // anew for each row.
    qel::test::ScopedSetting hdr("sorvane_native_render_scene_hdr", row.hdr ? "true" : "false");
    SetShowcaseWanted(row.showcase);
    qel::graphics::NativeGuestOutputRenderContext context = Begin();
    ASSERT_TRUE(EnsurePipeline(context));
    ASSERT_EQ(IsShowcaseActive(), row.showcase);
    harness_->EndFrame();
    nrhi::Pipeline* pipeline =
        row.darken ? GpuState().pso_spline_darken : GpuState().pso_spline_default;

    nrhi::TextureView* gradient = View(Upload(
        1, 1, nrhi::Format::RGBA8_UNORM,
        std::vector<std::uint8_t>(row.texel, row.texel + 4)));
    // The float target can hold sums above 1, which the 10-bit one cuts off.
    const nrhi::Format format = row.hdr ? nrhi::Format::RGBA16_FLOAT : kOutput;
    nrhi::Texture* target = Target(8, 2, format);
    nrhi::TextureDesc depth_desc;
    depth_desc.width = 8;
    depth_desc.height = 2;
    depth_desc.format = nrhi::Format::D32_FLOAT;
    depth_desc.usage = nrhi::TextureDesc::kUsageDepthStencil;
    depth_desc.initial_state = nrhi::ResourceState::kDepthWrite;
    nrhi::Texture* depth = Texture(depth_desc);
    ASSERT_TRUE(gradient && target && depth);

    // The quad lies at depth 0.5, in front of the 1.0 that the depth buffer is cleared to. Equal
    // fade in all four corners makes the result the same across the quad, so one expected colour
    // serves each visible pixel.
    const SplineVertex a = {{-1, 1, 0.5f, 1}, {0.25f, 0.5f}, row.fade};
    const SplineVertex b = {{1, 1, 0.5f, 1}, {0.75f, 0.5f}, row.fade};
    const SplineVertex c = {{-1, -1, 0.5f, 1}, {0.25f, 0.5f}, row.fade};
    const SplineVertex d = {{1, -1, 0.5f, 1}, {0.75f, 0.5f}, row.fade};
    const SplineVertex quad[6] = {a, b, c, b, d, c};
    nrhi::Buffer* buffer = VertexBuffer(quad, sizeof(quad));
    ASSERT_NE(buffer, nullptr);
    const float constants[20] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                 row.darken ? 0.0f : row.gain, row.darken ? row.gain : 0.0f,
                                 row.split, row.sides};

    context = Begin();
    nrhi::Cmd* cmd = context.cmd;
    // A clear that isn't black shows how the draw combines with what lies beneath it: added for
    // glow, mixed by alpha for darken.
    cmd->ClearColor(target, base);
    cmd->ClearDepth(depth, 1.0f);
    Bind(cmd, target, depth);
    cmd->SetBindingLayout(GpuState().scene_layout);
    cmd->SetPipeline(pipeline);
    cmd->SetRootConstants(kParamConstants, 20, constants, 0);
    cmd->SetTextureView(kParamTexture0, gradient);
    cmd->SetVertexBuffer(buffer, 0, sizeof(quad), 28);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->Draw(6, 0);
    const Image image = EndAndRead(target);
    ASSERT_EQ(image.texels.size(), 16u);

    float texel[4];
    for (int i = 0; i < 4; ++i) texel[i] = row.texel[i] / 255.0f;
    Rgba drawn{};
    if (row.darken) {
      // For the plain darken row this is sqrt(0.502 * 0.8 * 0.6) = 0.491. Red is then 0.784 *
      // sqrt(0.8) = 0.702, and mixing it with the base 0.5 gives about 0.599.
      const float alpha = std::sqrt(std::fabs(texel[3] * row.gain * row.fade));
      for (int i = 0; i < 3; ++i) {
        const float rgb = Passthrough(std::sqrt(std::fabs(texel[i] * texel[i] * row.gain)), row.hdr);
        drawn[i] = rgb * alpha + base[i] * (1.0f - alpha);
      }
    } else {
      for (int i = 0; i < 3; ++i) {
        // The floor of 1/255 keeps alpha 0 from dividing by zero. In the first row red is 0.2 *
        // 0.2 * 0.01 * 0.5 * 255 = 0.051, whose root 0.226 is added to the base.
        const float s = texel[i] * texel[i] * row.gain * row.fade / std::max(texel[3], 1.0f / 255.0f);
        drawn[i] = base[i] + Passthrough(std::sqrt(std::fabs(s)), row.hdr);
        // The 10-bit target saturates: showcase left would reach 0.5 + 0.784 = 1.284 in red and is
        // stored as 1.
        if (!row.hdr) drawn[i] = std::min(drawn[i], 1.0f);
      }
    }
    const Rgba untouched = {base[0], base[1], base[2], base[3]};
    const float tolerance = 2.0f / 255.0f;
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 8; ++x) {
        bool visible = true;
        if (row.showcase) {
          // Decided at pixel centres: column 3 at 3.5 is left of a split at 4, and column 4 at 4.5
          // is right of it. The bits arrive as a float and are rounded before the mask test.
          const int side = x + 0.5f < row.split ? 1 : 2;
          visible = (side & static_cast<int>(std::floor(row.sides + 0.5f))) != 0;
        }
        // In HDR the slack grows with the red value once that passes about 2, where a fixed step
        // would be too strict for a half float.
        ExpectNear(image.At(x, y), visible ? drawn : untouched,
                   "pixel " + std::to_string(x) + "," + std::to_string(y),
                   row.hdr ? std::max(tolerance, drawn[0] / 256.0f) : tolerance);
      }
    }
  }
  // Unlike the scoped settings, this request has to be put back by hand, or later tests would ask
  // for the showcase too.
  SetShowcaseWanted(false);
}

// Each test above runs once per backend, against the same expected values.
INSTANTIATE_TEST_SUITE_P(Backends, OverlayShadersTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
