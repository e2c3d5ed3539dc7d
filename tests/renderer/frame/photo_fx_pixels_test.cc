// The photo editor's post-effect passes, built by their setup, drawn on both
// native devices over small patterns with the chain's literals and read
// back against C++ references of their formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "renderer/frame/photo_fx.h"
#include "renderer/pipeline_set.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

using Row4 = std::array<float, 4>;

float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
// Rounds toward minus infinity, so negative input still lands in [0, 1): Frac(-0.25) is -0.25 -
// (-1) = 0.75.
float Frac(float v) { return v - std::floor(v); }
// `t` is not clamped, so a factor outside [0, 1] extrapolates past `a` or `b`; callers saturate it
// where the formula needs that.
float Lerp(float a, float b, float t) { return a + (b - a) * t; }
float Dot(const Row4& a, const Row4& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// A deterministic RGBA8 pattern; alpha kept within [alpha_low, 255].
std::vector<std::uint8_t> Pattern(std::uint32_t width, std::uint32_t height, std::uint32_t seed,
                                  std::uint8_t high = 255, std::uint8_t alpha_low = 255) {
  std::vector<std::uint8_t> texels;
  // The generator relies on unsigned 32-bit wraparound. The same seed gives the same bytes on
  // every run, so a failing pixel can be reproduced, and the tests pass different seeds so that
  // two inputs of one draw do not match by accident.
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    for (int c = 0; c < 4; ++c) {
      state = state * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      // `high + 1u` is computed as unsigned int, so 255 becomes 256 and leaves the byte unchanged,
      // while 140 limits colours to 0..140.
      const std::uint32_t value = (state >> 24) % (high + 1u);
      // Alpha ignores `high`. With the default alpha_low of 255 the modulus is 1, so alpha is 255
      // throughout; with 20 it is 20 + byte % 236, which ranges over 20..255.
      texels.push_back(c == 3 ? static_cast<std::uint8_t>(alpha_low + (state >> 24) %
                                                                          (256u - alpha_low))
                              : static_cast<std::uint8_t>(value));
    }
  }
  return texels;
}

// The CPU twin of an uploaded pattern. Build it from the very bytes given to Source, since the
// references sample this image while the shader samples the texture. The byte count must be a
// multiple of four, as each step reads four bytes.
Image ImageOf(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba8) {
  Image image;
  image.width = width;
  image.height = height;
  for (std::size_t i = 0; i < rgba8.size(); i += 4) {
    image.texels.push_back({rgba8[i] / 255.0f, rgba8[i + 1] / 255.0f, rgba8[i + 2] / 255.0f,
                            rgba8[i + 3] / 255.0f});
  }
  return image;
}

// Nearest-texel lookup: at a pixel centre of an equally sized image, (x + 0.5) / width * width
// floors back to x. Packed depth needs this, because blending neighbouring texels would mix bytes
// of different significance.
Rgba Point(const Image& image, float u, float v) {
  return image.At(static_cast<std::int32_t>(std::floor(u * image.width)),
                  static_cast<std::int32_t>(std::floor(v * image.height)));
}

Rgba BilinearWrap(const Image& image, float u, float v) {
  // Texel centres sit at half-integers, hence the shift by 0.5. For a width of 8 and u = 0, x is
  // -0.5, so x0 is -1 and fx is 0.5: an even blend of texel 7, wrapped round, and texel 0.
  const float x = u * image.width - 0.5f;
  const float y = v * image.height - 0.5f;
  const float x0 = std::floor(x);
  const float y0 = std::floor(y);
  const float fx = x - x0;
  const float fy = y - y0;
  auto at = [&](std::int32_t ix, std::int32_t iy) {
    const auto w = static_cast<std::int32_t>(image.width);
    const auto h = static_cast<std::int32_t>(image.height);
    // The remainder of a negative number is negative or zero in C++, so the width is added and the
    // remainder taken again: -1 gives (-1 + 8) % 8 = 7.
    return image.At(((ix % w) + w) % w, ((iy % h) + h) % h);
  };
  const auto ix = static_cast<std::int32_t>(x0);
  const auto iy = static_cast<std::int32_t>(y0);
  Rgba out{};
  for (int c = 0; c < 4; ++c) {
    const float top = at(ix, iy)[c] * (1 - fx) + at(ix + 1, iy)[c] * fx;
    const float bottom = at(ix, iy + 1)[c] * (1 - fx) + at(ix + 1, iy + 1)[c] * fx;
    out[c] = top * (1 - fy) + bottom * fy;
  }
  return out;
}

// Trilinear filtering of the lookup table's bytes, clamped.
Rgba LutSample(const std::vector<std::uint8_t>& lut, float u, float v, float w) {
  // Clamping each index here, rather than the coordinate, makes both corners of a lookup past the
  // border fall on the same edge texel.
  auto texel = [&](std::int32_t x, std::int32_t y, std::int32_t z, int c) {
    x = std::clamp(x, 0, 31);
    y = std::clamp(y, 0, 31);
    z = std::clamp(z, 0, 31);
    // The table is 32 x 32 x 32 RGBA8 texels with a row stride of 256 bytes and a slice stride of
    // 8192 = 32 * 256. A row holds only 128 bytes of texels, so indexing it as tightly packed
    // would read the wrong entries.
    return lut[z * 8192 + y * 256 + x * 4 + c] / 255.0f;
  };
  const float coords[3] = {u * 32 - 0.5f, v * 32 - 0.5f, w * 32 - 0.5f};
  std::int32_t base[3];
  float frac[3];
  for (int i = 0; i < 3; ++i) {
    const float floor = std::floor(coords[i]);
    base[i] = static_cast<std::int32_t>(floor);
    frac[i] = coords[i] - floor;
  }
  Rgba out{};
  // The three bits of `corner` choose the lower or upper texel on each axis: corner 5 is binary
  // 101, so dx = 1, dy = 0, dz = 1. The eight weights add up to 1.
  for (int corner = 0; corner < 8; ++corner) {
    const int dx = corner & 1, dy = (corner >> 1) & 1, dz = corner >> 2;
    const float weight = (dx ? frac[0] : 1 - frac[0]) * (dy ? frac[1] : 1 - frac[1]) *
                         (dz ? frac[2] : 1 - frac[2]);
    for (int c = 0; c < 4; ++c) {
      out[c] += weight * texel(base[0] + dx, base[1] + dy, base[2] + dz, c);
    }
  }
  return out;
}

// A constant block as the shaders see it.
struct Block {
  float c[256][4] = {};
  Row4 Get(int row) const { return {c[row][0], c[row][1], c[row][2], c[row][3]}; }
  void Set(int row, Row4 value) { std::memcpy(c[row], value.data(), 16); }
};

// A block staged for pass `pass` from a scene with these pixel rows (vertex
// rows 240 to 243 in `vertex`).
Block Staged(int pass, const std::vector<std::pair<int, Row4>>& rows,
             const std::vector<std::pair<int, Row4>>& vertex = {}) {
  // Rows are copied in list order, so a later entry for the same row replaces an earlier one. Pass
  // -1 is for blocks without pass rows: both lists must then be empty, because `pass` indexes the
  // scene's arrays.
  FrameScene scene;
  for (const auto& [row, value] : rows) std::memcpy(scene.photo_fx_ps[pass][row], value.data(), 16);
  for (const auto& [row, value] : vertex) {
    std::memcpy(scene.photo_fx_vs[pass][row - 240], value.data(), 16);
  }
  Block block;
  // The references take their constants out of the staged block instead of repeating them, so the
  // 1280 x 720 given here need not match the small targets the tests draw to.
  StagePhotoFxBlock(reinterpret_cast<std::uint8_t*>(block.c), &scene, pass, 1280.0f, 720.0f, 0.0f);
  return block;
}

// Weighs green, alpha and red, in that order. Blue takes no part, which leaves it free to carry
// the stencil value in the tests that use it.
float PackedDepth(const Rgba& p, const Row4& weights_yw_x) {
  return p[1] * weights_yw_x[0] + p[3] * weights_yw_x[1] + p[0] * weights_yw_x[2];
}

// Each test makes byte patterns, stages a constant block, has Draw run one pipeline over them, and
// passes the image read back to ExpectPixels with a lambda that recomputes the shader's formula.
// SetUp leaves the photo pipelines, the lookup table and a white view ready, and every Draw relies
// on all three.
class PhotoFxPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    // Pipeline creation and the table upload both need a frame's context, so they run in a frame
    // of their own, which is ended before the white texture is uploaded.
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    // Kept for later draws: the fisheye and debug tests ask Draw for a target in the output's
    // format, the other single-pass tests use RGBA8.
    output_format_ = context.output->GetFormat();
    ASSERT_TRUE(EnsurePhotoFxPipeline(context));
    EXPECT_TRUE(UploadPhotoFxLut(*device_, *context.cmd));
    harness_->EndFrame();
    white_ = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, {255, 255, 255, 255}));
    ASSERT_NE(white_, nullptr);
    lut_bytes_.resize(kPhotoLutBytes);
    // The CPU copy that LutSample reads. The shader reads the copy made by UploadPhotoFxLut, so
    // the uber test passes only while the two agree.
    FillPhotoFxLut(lut_bytes_.data());
  }
  void TearDown() override {
    // Must come before the base class's TearDown, while the device is still there to release the
    // resources on. The check covers a setup that ended without a device.
    if (device_) DestroyPhotoFxResources(*device_);
    ShaderPixelsTest::TearDown();
  }

  // An uploaded RGBA8 pattern and its view.
  nrhi::TextureView* Source(std::uint32_t width, std::uint32_t height,
                            const std::vector<std::uint8_t>& texels) {
    return View(Upload(width, height, nrhi::Format::RGBA8_UNORM, texels));
  }

  // One pass of pipeline `pipeline` over a width x height target with the
  // block and the views (null: white; slot 4 the lookup table).
  Image Draw(int pipeline, std::uint32_t width, std::uint32_t height, const Block& block,
             std::array<nrhi::TextureView*, 8> views, bool output_format = false) {
    nrhi::BufferDesc desc;
    desc.size = kPhotoBlockSize;
    desc.memory = nrhi::MemoryKind::kUpload;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return {};
    // Recorded at once, so that the early return below for a missing target does not lose track of
    // the buffer.
    buffers_.push_back(buffer);
    std::memcpy(device_->MapBuffer(buffer), block.c, kPhotoBlockSize);
    device_->UnmapBuffer(buffer);
    nrhi::Texture* target =
        Target(width, height, output_format ? output_format_ : nrhi::Format::RGBA8_UNORM);
    EXPECT_NE(target, nullptr);
    if (!target) return {};
    for (nrhi::TextureView*& view : views) {
      if (!view) view = white_;
    }
    // Slot 4 is overwritten whatever the caller passed, which is why the tests leave it null.
    views[4] = PhotoFxState().lut_view;
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    Bind(context.cmd, target);
    context.cmd->SetBindingLayout(PhotoFxState().layout);
    context.cmd->SetPipeline(PhotoFxChainState().pipelines[pipeline]);
    context.cmd->SetConstantBuffer(0, buffer, 0);
    context.cmd->SetTextureViews(1, views.data(), 8);
    context.cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    // One triangle covers the whole target; ExpectPixels compares every pixel, so an uncovered
    // corner would show up as a mismatch.
    context.cmd->Draw(3, 0);
    return EndAndRead(target);
  }

  // Compares every pixel with the reference at its centre's t.
  template <typename Reference>
  void ExpectPixels(const Image& image, std::uint32_t width, std::uint32_t height,
                    Reference reference, bool with_alpha = true) {
    ASSERT_EQ(image.texels.size(), static_cast<std::size_t>(width) * height);
    // Counts channels that are off, not pixels, and stops the scan once six are reached, so that a
    // wrong formula does not flood the log.
    int failures = 0;
    for (std::uint32_t y = 0; y < height && failures < 6; ++y) {
      for (std::uint32_t x = 0; x < width && failures < 6; ++x) {
        Rgba expected = reference((x + 0.5f) / width, (y + 0.5f) / height);
        // A unorm target cannot store values outside [0, 1], so the reference is clamped the same
        // way before the comparison.
        for (float& value : expected) value = Saturate(value);
        const Rgba& got = image.At(x, y);
        for (int c = 0; c < (with_alpha ? 4 : 3); ++c) {
          // Two 8-bit steps, about 0.0078, leave room for rounding on write and for the limited
          // precision of hardware filtering.
          if (std::fabs(got[c] - expected[c]) > 2.0f / 255.0f) ++failures;
        }
        // From the first miss on, each further pixel visited also goes through ExpectNear, whose
        // message carries the pixel's position.
        if (failures) {
          ExpectNear(got, expected, "pixel " + std::to_string(x) + "," + std::to_string(y),
                     2.0f / 255.0f, with_alpha);
        }
      }
    }
    EXPECT_EQ(failures, 0);
  }

  nrhi::Format output_format_ = nrhi::Format::NONE;
  nrhi::TextureView* white_ = nullptr;
  std::vector<std::uint8_t> lut_bytes_;
};

TEST_P(PhotoFxPixelsTest, DepthPackSplitsTheDepthIntoTheConsolesBytes) {
  struct Row {
    std::uint32_t samples;
    // Rows with the same sample count stand together, so the pipelines are rebuilt only when the
    // count really changes. Depths 1 and 0 test the ends of the range.
    float depth;
  } rows[] = {{1, 1.0f}, {1, 0.0f}, {1, 0.3f}, {1, 0.61803399f}, {4, 0.61803399f}, {4, 1.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.samples << " samples, depth " << row.depth);
    const float d = row.depth;
    if (row.samples != GpuState().msaa_samples) {
      // As a sample-count change does: the pipelines go, the rest stays.
      for (nrhi::Pipeline*& pipeline : PhotoFxChainState().pipelines) {
        device_->DestroyPipeline(pipeline);
        pipeline = nullptr;
      }
      // With the pipelines gone, the chain must not count as ready, or the call below could leave
      // the null pipelines in place. The new sample count has to be set before that call too.
      PhotoFxChainState().ready = false;
      GpuState().msaa_samples = row.samples;
      const qel::graphics::NativeGuestOutputRenderContext context = Begin();
      ASSERT_TRUE(EnsurePhotoFxPipeline(context));
      harness_->EndFrame();
    }
    nrhi::TextureDesc desc;
    desc.width = 4;
    desc.height = 4;
    desc.sample_count = row.samples;
    desc.format = nrhi::Format::D32_FLOAT;
    desc.usage = nrhi::TextureDesc::kUsageDepthStencil;
    desc.initial_state = nrhi::ResourceState::kDepthWrite;
    nrhi::Texture* depth = Texture(desc);
    ASSERT_NE(depth, nullptr);
    // The view kind has to match the texture: a multisampled depth target needs the multisample
    // kind, a single-sampled one the plain 2D kind.
    nrhi::TextureView* view =
        View(depth, row.samples > 1 ? nrhi::TextureViewDesc::kKind2DMultisample
                                    : nrhi::TextureViewDesc::kKind2D);
    qel::graphics::NativeGuestOutputRenderContext context = Begin();
    // The clear needs the depth-write state and the shader the read state, so the transition
    // stands between them and is flushed before the frame ends. Draw then samples the texture in a
    // frame of its own.
    context.cmd->ClearDepth(depth, d);
    context.cmd->TransitionTexture(depth, nrhi::ResourceState::kDepthWrite,
                                   nrhi::ResourceState::kPixelShaderRead);
    context.cmd->FlushBarriers();
    harness_->EndFrame();
    const Image image = Draw(kPfxDepthPack, 4, 4, Staged(-1, {}),
                             {nullptr, nullptr, nullptr, nullptr, nullptr, view});
    // Scales depth to 24 bits. Depth 1 would give 16777216, one more than three bytes hold, so it
    // is capped to 16777215, which is 255 in all three bytes.
    const double packed = std::min(std::floor(double{d} * 16777216.0), 16777215.0);
    // Splits the number into bytes. For 0.3 the packed value is 5033165: high is 76, the remainder
    // 52429 gives mid 204, and low is 205. They belong in alpha, red and green in that order, with
    // blue zero.
    const double high = std::floor(packed / 65536.0);
    const double mid = std::floor((packed - 65536.0 * high) / 256.0);
    const double low = packed - 65536.0 * high - 256.0 * mid;
    const Rgba expected = {static_cast<float>(mid / 255.0), static_cast<float>(low / 255.0), 0.0f,
                           static_cast<float>(high / 255.0)};
    ExpectPixels(image, 4, 4, [&](float, float) { return expected; });
    context = Begin();
    // Puts the texture back into the state its description declared as the initial one.
    context.cmd->TransitionTexture(depth, nrhi::ResourceState::kPixelShaderRead,
                                   nrhi::ResourceState::kDepthWrite);
    harness_->EndFrame();
  }
}

TEST_P(PhotoFxPixelsTest, VisualEffectsGradeAndCircleOfConfusion) {
  constexpr std::uint32_t kW = 16, kH = 8;
  // Ceilings of 140 and 50 hold down the sum of scene and accumulation formed below, so that fewer
  // pixels clip, where a wrong formula would go unnoticed.
  const std::vector<std::uint8_t> scene_bytes = Pattern(kW, kH, 1, 140);
  const std::vector<std::uint8_t> accum_bytes = Pattern(kW, kH, 2, 50);
  std::vector<std::uint8_t> depth_bytes = Pattern(kW, kH, 3);
  for (std::size_t i = 0; i < depth_bytes.size(); i += 4) {
    // Every third texel gets the value 100, the rest 0. As 16 is not a multiple of 3, the marked
    // columns shift from row to row, and both stencil cases occur all over the image.
    depth_bytes[i + 2] = (i / 4) % 3 == 0 ? 100 : 0;  // some stencil
  }
  const Image scene = ImageOf(kW, kH, scene_bytes);
  const Image accum = ImageOf(kW, kH, accum_bytes);
  const Image depth = ImageOf(kW, kH, depth_bytes);
  // Rows 7 to 9 and 10 to 12 are two colour matrices, and rows 13 and 14 give the slope and offset
  // of their blend weights. All differ, so that swapped rows or channels change the picture.
  const Block block = Staged(
      0,
      {{0, {0.9f, 1.1f, 0.8f, 0.5f}},
       {1, {2.0f, 0.3f, 0, 0}},
       {2, {1.5f, 0.6f, 0, 0}},
       {3, {0.2f, 0, 0, 0}},
       {4, {-0.5f, 0, 0, 0}},
       {5, {0.8f, 0, 0, 0}},
       {6, {0.1f, -0.2f, 0.5f, 0}},
       {7, {0.6f, 0.1f, 0.05f, 0.02f}},
       {8, {0.1f, 0.5f, 0.1f, 0.01f}},
       {9, {0.05f, 0.1f, 0.6f, 0.03f}},
       {10, {0.3f, 0.2f, 0.1f, 0.1f}},
       {11, {0.2f, 0.3f, 0.1f, 0.05f}},
       {12, {0.1f, 0.2f, 0.3f, 0.0f}},
       {13, {0.5f, -0.5f, 0, 0}},
       {14, {0.2f, 0.6f, 0, 0}},
       {15, {0.9f, 0, 0, 0}},
       {16, {0.5f, 0, 0, 0}}},
      {{240, {0.1f, 0, 0.2f, 0}}, {241, {0, 0.1f, -0.1f, 0}}, {242, {0.05f, 0.05f, 0.3f, 0}}});
  const Image image = Draw(kPfxVisualFx, kW, kH, block,
                           {Source(kW, kH, scene_bytes), Source(kW, kH, depth_bytes), nullptr,
                            Source(kW, kH, accum_bytes)});
  auto c = [&](int row) { return block.Get(row); };
  ExpectPixels(image, kW, kH, [&](float tx, float ty) {
    const Rgba s_rgb = scene.Bilinear(tx, ty);
    const Rgba a_rgb = accum.Bilinear(tx, ty);
    const Rgba p = Point(depth, tx, ty);
    const float d = PackedDepth(p, c(254));
    const float s = Saturate(p[2]);
    float m[3], x[3];
    // The scene is scaled and the accumulated image added before any grading, so both go through
    // the same colour matrices.
    for (int i = 0; i < 3; ++i) m[i] = c(253)[2] * s_rgb[i] + a_rgb[i];
    // The weights are applied in the order blue, red, green. Keep this order, or the luma comes
    // out wrong for every colour that is not grey.
    const float luma = m[2] * c(255)[0] + m[0] * c(255)[1] + m[1] * c(255)[2];
    // Moves the colour toward its tinted luma; with 0.5 in the fourth component of row 0, it goes
    // exactly halfway.
    for (int i = 0; i < 3; ++i) x[i] = m[i] + c(0)[3] * (luma * c(0)[i] - m[i]);
    float pos[3];
    const float r1[3] = {tx * c(240)[0] + ty * c(241)[0] + c(242)[0],
                         tx * c(240)[1] + ty * c(241)[1] + c(242)[1],
                         tx * c(240)[2] + ty * c(241)[2] + c(242)[2]};
    for (int i = 0; i < 3; ++i) pos[i] = r1[i] + d * c(6)[i];
    const float u = c(5)[0] * (pos[0] + pos[2] * tx);
    const float v = c(5)[0] * (pos[1] + pos[2] * ty);
    // Row 4 holds -0.5, so the divisor is d + 0.5 and stays away from zero for any depth that is
    // not negative.
    const float e = 1.0f / (d - c(4)[0]);
    const float a = e * c(253)[0] * c(3)[0];
    const float b = e * c(253)[1] * c(3)[0];
    const float wn = Saturate(b * c(13)[0] + c(14)[0]);
    const float wf = Saturate(b * c(13)[1] + c(14)[1]);
    const Row4 xh = {x[0], x[1], x[2], c(255)[3]};
    Rgba out{};
    for (int i = 0; i < 3; ++i) {
      const float graded = wn * Dot(xh, c(7 + i)) + wf * Dot(xh, c(10 + i));
      // The stencil pulls the result back toward the ungraded colour. A marked pixel has s =
      // 100/255, so 2s is about 0.78, and with 0.5 in row 16 it goes about 39% of the way back;
      // the others keep the full grade.
      out[i] = graded + c(16)[0] * Saturate(2 * s) * (x[i] - graded);
    }
    // Chooses one of two ramps by comparing b with 0.3. Below it, focus is (0.3 - b) * 2, so b =
    // 0.1 gives 0.4; from 0.3 on it is (0.6 - b) * 1.5, so b = 0.5 gives 0.15, and past 0.6 it
    // clamps to 0.
    const float sel = b >= c(1)[1] ? 1.0f : 0.0f;
    const float focus = Saturate((Lerp(c(1)[1], c(2)[1], sel) - b) * Lerp(c(1)[0], c(2)[0], sel));
    const float st = Saturate((c(253)[3] + a) * Saturate(2 * s - c(255)[3]));
    const float vig = Saturate((u * u + v * v) * (c(255)[3] - st) * Saturate(c(255)[3] - 2 * s));
    // Alpha carries the blur amount to the later passes: the largest of the vignette term, a
    // constant floor and the scaled focus term.
    out[3] = Saturate(std::max({vig, c(254)[3], c(15)[0] * c(255)[2] * focus}));
    return out;
  });
}

TEST_P(PhotoFxPixelsTest, DepthOfFieldDownsampleWeighsByTheCircleOfConfusion) {
  constexpr std::uint32_t kW = 32, kH = 16;
  // Alpha spans the whole range here, since it is what weighs the taps in this pass.
  const std::vector<std::uint8_t> bytes = Pattern(kW, kH, 4, 255, 0);
  const Image source = ImageOf(kW, kH, bytes);
  const Block block = Staged(1, {});
  const Image image = Draw(kPfxDofDown, kW, kH, block, {Source(kW, kH, bytes)});
  const Row4 k = block.Get(255);
  ExpectPixels(image, kW, kH, [&](float u, float v) {
    const Rgba taps[4] = {source.Bilinear(u, v), source.Bilinear(u + k[0], v),
                          source.Bilinear(u, v + k[1]), source.Bilinear(u + k[0], v + k[1])};
    // Each tap counts by its alpha, and only the first gets the extra bias. The bias is also part
    // of `sum`, so it affects both the normalised colour and the alpha written out.
    const float weights[4] = {taps[0][3] + k[3], taps[1][3], taps[2][3], taps[3][3]};
    const float sum = weights[0] + weights[1] + weights[2] + weights[3];
    Rgba out{};
    for (int t = 0; t < 4; ++t) {
      for (int ch = 0; ch < 3; ++ch) out[ch] += weights[t] * taps[t][ch] / sum;
    }
    out[3] = k[2] * sum;
    return out;
  });
}

TEST_P(PhotoFxPixelsTest, MotionBlurredDepthOfFieldFollowsTheMotionVector) {
  constexpr std::uint32_t kW = 32, kH = 16;
  const std::vector<std::uint8_t> bytes = Pattern(kW, kH, 5, 255, 20);
  const std::vector<std::uint8_t> depth_bytes = Pattern(kW, kH, 6);
  const Image source = ImageOf(kW, kH, bytes);
  const Image depth = ImageOf(kW, kH, depth_bytes);
  std::vector<std::pair<int, Row4>> rows = {{0, {0.06f, 0, 0, 0}},
                                            {1, {0.5f, 0.3f, 0.2f, 0}},
                                            {2, {0.7f, 0, 0, 0}}};
  for (int k = 3; k <= 11; ++k) {
    // Offsets along the motion run from -0.04 at row 3 to 0.04 at row 11, with 0 at row 7. The
    // third component rises from -0.15 to 0.25, so the taps get different weights.
    rows.push_back({k, {0, 0, -0.3f + 0.05f * k, (k - 7) * 0.01f}});
  }
  // Replaces the row 7 pushed by the loop, as Staged lets the later entry win. It keeps the loop's
  // third and fourth components, 0.05 and 0, and adds the offset at which the reference reads the
  // alpha for `m`.
  rows.push_back({7, {0.02f, -0.03f, -0.3f + 0.35f, 0.0f}});
  const Block block = Staged(2, rows);
  const Image image = Draw(kPfxDofMotionBlur, kW, kH, block,
                           {Source(kW, kH, bytes), Source(kW, kH, depth_bytes)});
  auto c = [&](int row) { return block.Get(row); };
  ExpectPixels(image, kW, kH, [&](float u, float v) {
    const float a7 = source.Bilinear(u + c(7)[0], v + c(7)[1])[3];
    const float d = PackedDepth(Point(depth, u, v), c(255));
    const float m = std::max(c(2)[0] * a7, c(254)[1]);
    const float wx = c(0)[0] * d * (c(1)[0] + c(1)[2] * u);
    const float wy = c(0)[0] * d * (c(1)[1] + c(1)[2] * v);
    const float len = Saturate(std::sqrt(std::fabs(wx * wx + wy * wy + c(255)[3])));
    // Only the horizontal step is blended, from m at len 0 to wx at len 1; the vertical step is
    // simply scaled by len.
    const float step[2] = {(wx - m) * len + m, wy * len};
    const float base = c(254)[2] + len;
    Rgba out{};
    float weights = 0, last = 0;
    for (int k = 3; k <= 11; ++k) {
      const Rgba tap = source.Bilinear(u + step[0] * c(k)[3], v + step[1] * c(k)[3]);
      // A tap's alpha adds to its weight only as far as the inner clamp allows, while `base` grows
      // with the motion, so a fast-moving pixel weighs its taps more evenly.
      const float w = Saturate(base + Saturate(base + c(k)[2]) * tap[3]);
      // Row 11 is kept out of the main sum because the divisor below scales only the first eight
      // weights. Adding it to `weights` would change the brightness of the result.
      for (int ch = 0; ch < 3; ++ch) out[ch] += w * tap[ch];
      (k < 11 ? weights : last) += w;
    }
    for (int ch = 0; ch < 3; ++ch) out[ch] /= c(254)[0] * weights + last;
    // Alpha comes from the pixel itself and not from the blurred taps, and is raised to a constant
    // minimum.
    out[3] = std::max(source.Bilinear(u, v)[3], c(254)[3]);
    return out;
  });
}

TEST_P(PhotoFxPixelsTest, DepthOfFieldGathersAroundTheCentre) {
  constexpr std::uint32_t kW = 32, kH = 16;
  // An alpha of at least 30 keeps each tap weight above zero, so the division by their sum is well
  // defined.
  const std::vector<std::uint8_t> bytes = Pattern(kW, kH, 7, 255, 30);
  const Image source = ImageOf(kW, kH, bytes);
  std::vector<std::pair<int, Row4>> rows = {{0, {0.15f, 0, 0, 0}}};
  for (int k = 1; k <= 9; ++k) {
    // Row 5 gets the offset (0.1, 0) although the reference takes the centre for that tap, so the
    // test fails if the shader applies the row's offset. Weights rise from 0.15 to 0.95.
    rows.push_back({k, {0.1f * ((k % 3) - 1), 0.08f * ((k / 3) - 1), 0.05f + 0.1f * k, 0}});
  }
  const Block block = Staged(3, rows);
  const Image image = Draw(kPfxDof, kW, kH, block, {Source(kW, kH, bytes)});
  auto c = [&](int row) { return block.Get(row); };
  ExpectPixels(image, kW, kH, [&](float u, float v) {
    const Rgba centre = source.Bilinear(u, v);
    // The gather radius follows the centre pixel's alpha and never falls below a constant minimum.
    const float radius = std::max(c(0)[0] * centre[3], c(255)[0]);
    Rgba out{};
    float weights = 0;
    for (int k = 1; k <= 9; ++k) {
      const Rgba tap = k == 5 ? centre : source.Bilinear(u + radius * c(k)[0], v + radius * c(k)[1]);
      const float w = c(k)[2] * tap[3];
      for (int ch = 0; ch < 3; ++ch) out[ch] += w * tap[ch];
      weights += w;
    }
    for (int ch = 0; ch < 3; ++ch) out[ch] /= weights;
    out[3] = centre[3];
    return out;
  });
}

TEST_P(PhotoFxPixelsTest, UberCombinesLookupGrainJitterAndBorder) {
  constexpr std::uint32_t kW = 32, kH = 16;
  const std::vector<std::uint8_t> sharp_bytes = Pattern(kW, kH, 8, 200);
  // The blurred image needs varied alpha, because that alpha decides how much of it replaces the
  // sharp image.
  const std::vector<std::uint8_t> blur_bytes = Pattern(kW, kH, 9, 200, 0);
  const std::vector<std::uint8_t> grain_bytes = Pattern(8, 8, 10);
  std::vector<std::uint8_t> depth_bytes = Pattern(kW, kH, 11);
  for (std::size_t i = 0; i < depth_bytes.size(); i += 4) {
    // Every fourth texel is marked, which at a width of 32 makes vertical stripes, each with a
    // stencil value of 200/255, about 0.78.
    depth_bytes[i + 2] = (i / 4) % 4 == 0 ? 200 : 0;
  }
  const Image sharp = ImageOf(kW, kH, sharp_bytes);
  const Image blur = ImageOf(kW, kH, blur_bytes);
  const Image grain = ImageOf(8, 8, grain_bytes);
  const Image depth = ImageOf(kW, kH, depth_bytes);
  const Block block = Staged(4, {{0, {0.4f, 1.05f, 0.5f, 0.3f}},
                                 {1, {0.8f, 0.9f, 1.1f, 0.6f}},
                                 {2, {0.1f, 0, 0, 0}},
                                 {3, {0.7f, 0, 0, 0}},
                                 {4, {0.05f, 0.04f, 0.06f, 0.02f}},
                                 {5, {1.0f, 0.95f, 0.9f, 1.0f}}});
  const Image image = Draw(kPfxUber, kW, kH, block,
                           {Source(kW, kH, sharp_bytes), Source(kW, kH, depth_bytes), nullptr,
                            nullptr, nullptr, nullptr, Source(8, 8, grain_bytes),
                            Source(kW, kH, blur_bytes)});
  auto c = [&](int row) { return block.Get(row); };
  ExpectPixels(image, kW, kH, [&](float tx, float ty) {
    // The picture rolls vertically by 0.1 and wraps: a pixel at ty = 0.95 reads from 0.05. Apart
    // from the horizontal coordinate of `z`, the lookups below go through s, depth and grain
    // included.
    const float s[2] = {tx, Frac(ty + c(2)[0])};
    float q[2], jitter[2];
    for (int i = 0; i < 2; ++i) {
      q[i] = s[i] * c(253)[0] + c(253)[2];
      // Displacement grows with the distance from the centre and is scaled by 1.05 - 1 = 0.05, so
      // a value of 1 in row 0's second component turns it off.
      jitter[i] = q[i] * (c(0)[1] - 1) * std::max((std::fabs(q[i]) - c(0)[2]) * c(0)[2], c(253)[3]);
    }
    // The border mask adds up how far each axis goes beyond 0.6, so corners, where both axes
    // count, are tinted most.
    const float mask = c(0)[3] * (std::max(std::fabs(q[0]) - c(1)[3], c(253)[3]) +
                                  std::max(std::fabs(q[1]) - c(1)[3], c(253)[3]));
    const Rgba blurred = blur.Bilinear(s[0], s[1]);
    const Rgba base = sharp.Bilinear(s[0], s[1]);
    Rgba col{};
    for (int i = 0; i < 4; ++i) col[i] = Lerp(base[i], blurred[i], blurred[3]);
    // The table's first axis is indexed by green and its second by red. Passing the channels in
    // RGB order would look up the wrong colours.
    const Rgba lut = LutSample(lut_bytes_, col[1] * c(254)[2] + c(254)[0],
                               col[0] * c(254)[3] + c(254)[1], col[2] * c(254)[2] + c(254)[0]);
    const Rgba z = sharp.Bilinear((2 * tx + jitter[0]) * c(253)[1], (2 * s[1] + jitter[1]) * c(253)[1]);
    // The grain texture is only 8 x 8 and is sampled with wrapping, so lookups near its border
    // blend with the opposite edge.
    const Rgba g = BilinearWrap(grain, s[0], s[1]);
    const float stencil = Point(depth, s[0], s[1])[2];
    Rgba y{};
    for (int i = 0; i < 4; ++i) {
      const float graded = Lerp(col[i], lut[i], c(3)[0]);
      float h = graded * ((g[i] * c(253)[0] + c(253)[2]) * c(4)[i] + c(255)[0]);
      // Row 4 serves twice, as grain strength and as the share by which the stencil pulls the
      // pixel back to the colour before lookup and grain.
      h = Lerp(h, col[i], stencil * c(4)[i]);
      y[i] = (h + Lerp(z[i], h, c(0)[0])) * c(253)[1];
    }
    Rgba out{};
    for (int i = 0; i < 3; ++i) out[i] = Lerp(y[i], c(1)[i] * y[i], mask) * c(5)[i];
    // Alpha skips the border tint and is only scaled by row 5.
    out[3] = y[3] * c(5)[3];
    return out;
  });
}

TEST_P(PhotoFxPixelsTest, FisheyeWarpsTheSceneUnderTheVignette) {
  constexpr std::uint32_t kW = 32, kH = 18;
  const std::vector<std::uint8_t> bytes = Pattern(kW, kH, 12);
  const std::vector<std::uint8_t> gradient_bytes = Pattern(64, 2, 13);
  const Image source = ImageOf(kW, kH, bytes);
  const Image gradient = ImageOf(64, 2, gradient_bytes);
  struct Row {
    // The white case passes a null view, which Draw replaces with the white texture.
    const char* name;
    bool white_art;
  } rows[] = {{"vignette art", false}, {"white fallback", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Block block = Staged(5, {{0, {0.1f, 0.25f, 0, 0.05f}},
                                   {1, {0.3f, 0.9f, 0.8f, 0}},
                                   {2, {0, 0.7f, 0, 0}}},
                               {{242, {0, 0, 0, 0}}, {243, {1, 1, 0, 0}}});
    const Image image =
        Draw(kPfxFisheye, kW, kH, block,
             {Source(kW, kH, bytes), nullptr, row.white_art ? nullptr : Source(64, 2, gradient_bytes)},
             true);
    auto c = [&](int r) { return block.Get(r); };
    ExpectPixels(
        image, kW, kH,
        [&](float u, float v) {
          // The horizontal coordinate is scaled in two ways: xa feeds the distance for the
          // vignette, za the distance for the warp. ya is shared, so the two effects can have
          // different shapes on screen.
          const float xa = u * c(255)[3] + c(255)[1];
          const float ya = v * c(255)[2] + c(255)[0];
          const float za = u * c(255)[2] + c(255)[0];
          const float r2 = za * za + ya * ya;
          // The warp grows with the fourth power of the distance: 0.9 at r2 = 0, and 0.3 + 0.9 =
          // 1.2 at r2 = 1.
          const float warp = c(1)[0] * r2 * r2 + c(1)[1];
          const Rgba scene = source.Bilinear(za * warp + c(254)[1], ya * warp + c(254)[1]);
          // The row coordinate 0.25 hits the centre of the first of the two texel rows (0.25 * 2 -
          // 0.5 = 0), so the second row does not contribute.
          const Rgba art = row.white_art ? Rgba{1, 1, 1, 1}
                                         : gradient.Bilinear(c(255)[2] + c(0)[0] -
                                                                 c(1)[2] * std::sqrt(xa * xa + ya * ya),
                                                             c(0)[1]);
          Rgba out{0, 0, 0, 1};
          for (int i = 0; i < 3; ++i) {
            // The clamp swallows the offset for white art: Saturate(1 + 0.05) is 1, and the
            // remaining terms then have to cancel to exactly 1 whatever the strength in row 2.
            const float vignette =
                (Saturate(art[i] + c(0)[3]) + c(254)[0]) * c(2)[1] + c(255)[2];
            out[i] = vignette * scene[i];
            // White art leaves the scene as it is.
            if (row.white_art) {
              EXPECT_NEAR(vignette, 1.0f, 1e-6f);
            }
          }
          return out;
        },
        false);
  }
}

TEST_P(PhotoFxPixelsTest, DebugViewShowsTheCircleOfConfusionOrTheDepth) {
  constexpr std::uint32_t kW = 16, kH = 8;
  const std::vector<std::uint8_t> bytes = Pattern(kW, kH, 14, 255, 0);
  const std::vector<std::uint8_t> depth_bytes = Pattern(kW, kH, 15);
  const Image source = ImageOf(kW, kH, bytes);
  const Image depth = ImageOf(kW, kH, depth_bytes);
  for (float view : {1.0f, 2.0f}) {
    SCOPED_TRACE(view);
    Block block;
    // No scene is given: the debug view is staged from the target size and the view number alone.
    // The number chooses between the alpha view (1) and the depth view (2).
    StagePhotoFxBlock(reinterpret_cast<std::uint8_t*>(block.c), nullptr, -1, kW, kH, view);
    const Image image = Draw(kPfxDebug, kW, kH, block,
                             {Source(kW, kH, bytes), Source(kW, kH, depth_bytes)}, true);
    ExpectPixels(
        image, kW, kH,
        [&](float u, float v) {
          if (view < 1.5f) {
            const float coc = source.Bilinear(u, v)[3];
            return Rgba{coc, coc, coc, 1};
          }
          const Rgba p = Point(depth, u, v);
          // The weights add up to about 1, so a texel with all bytes at 255 decodes to a depth of
          // about 1.
          const float d = p[1] * 0.0000151991853f + p[3] * 0.99609381f + p[0] * 0.00389099144f;
          // Red is full up to a depth of 0.99 and fades to 0 at depth 1; green and blue repeat 256
          // and 4096 times over the range, to make fine depth steps visible.
          return Rgba{Saturate(100 * (1 - d)), Frac(256 * d), Frac(4096 * d), 1};
        },
        false);
  }
}

// Reports success without building anything. The photo pipelines this test draws with already
// exist from SetUp.
bool Built(const qel::graphics::NativeGuestOutputRenderContext&) { return true; }

// Handed over by address, so it has to live longer than the test that installs it.
const PipelineSteps kBuiltSteps = {{Built, Built, Built, Built, Built, Built, Built},
                                   Built, Built, Built, Built, Built, Built};

TEST_P(PhotoFxPixelsTest, ModeTwoFeedsThePreviousUberResultIntoTheNextFrame) {
  constexpr std::uint32_t kW = 576, kH = 320;
  // The depth target below has one sample, as the set then builds for.
  qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "1");
  SetPipelineStepsForTesting(&kBuiltSteps);
  GpuState().white_texture.view = white_;
  nrhi::TextureDesc depth_desc;
  depth_desc.width = kW;
  depth_desc.height = kH;
  depth_desc.format = nrhi::Format::D32_FLOAT;
  depth_desc.usage = nrhi::TextureDesc::kUsageDepthStencil;
  depth_desc.initial_state = nrhi::ResourceState::kDepthWrite;
  GpuState().output_targets.depth = Texture(depth_desc);
  ASSERT_NE(GpuState().output_targets.depth, nullptr);

  // Visual effects pass the scene plus the accumulation input through
  // ungraded; the uber pass leaves its input as it is.
  FrameScene scene;
  scene.photo_fx_live = true;
  // Rows 7 to 9 form an identity matrix, and row 14 sets the first blend weight to 1 and the
  // second to 0, so the grade returns its input. Row 0 stays zero, which leaves out the luma tint.
  const std::pair<int, Row4> visualfx[] = {{7, {1, 0, 0, 0}}, {8, {0, 1, 0, 0}},
                                           {9, {0, 0, 1, 0}}, {14, {1, 0, 0, 0}}};
  for (const auto& [row, value] : visualfx) std::memcpy(scene.photo_fx_ps[0][row], value.data(), 16);
  // Gives the nine gather taps a weight. With zeros the depth-of-field pass would divide zero by
  // zero; as their offsets stay zero, the taps all read the centre.
  for (int k = 1; k <= 9; ++k) scene.photo_fx_ps[3][k][2] = 1.0f;
  // Row 0 turns off displacement (1 - 1 = 0), the second sharp sample and the border mask; row 5
  // is a neutral tint. Rows 3 and 4 stay zero, so neither lookup table nor grain shows.
  const std::pair<int, Row4> uber_rows[] = {{0, {1, 1, 0, 0}}, {5, {1, 1, 1, 1}}};
  for (const auto& [row, value] : uber_rows) std::memcpy(scene.photo_fx_ps[4][row], value.data(), 16);
  const Block blit_block = Staged(-1, {});
  nrhi::BufferDesc buffer_desc;
  buffer_desc.size = kPhotoBlockSize;
  buffer_desc.memory = nrhi::MemoryKind::kUpload;
  nrhi::Buffer* blit_buffer = device_->CreateBuffer(buffer_desc);
  ASSERT_NE(blit_buffer, nullptr);
  buffers_.push_back(blit_buffer);
  std::memcpy(device_->MapBuffer(blit_buffer), blit_block.c, kPhotoBlockSize);
  device_->UnmapBuffer(blit_buffer);

  // One frame of the chain over a cleared output; then `source` (one of the
  // chain's full-size targets) copied out with the chain's blit.
  auto frame = [&](std::uint64_t number, const float (&color)[4], int source) {
    const qel::graphics::NativeGuestOutputRenderContext* context = harness_->BeginFrame(kW, kH);
    EXPECT_NE(context, nullptr);
    // Returning an empty image here is enough, as the size checks in the loop below fail on it.
    if (!context || !EnsurePipeline(*context)) return Image{};
    nrhi::Cmd& cmd = *context->cmd;
    cmd.TransitionTexture(context->output, nrhi::ResourceState::kGuestOutput,
                          nrhi::ResourceState::kRenderTarget);
    cmd.FlushBarriers();
    cmd.ClearColor(context->output, color);
    cmd.ClearDepth(GpuState().output_targets.depth, 0.5f);
    PhotoFxFrame photo;
    photo.context = context;
    photo.scene = &scene;
    photo.native_frame = number;
    photo.scene_viewport.width = kW;
    photo.scene_viewport.height = kH;
    photo.scene_scissor.right = kW;
    photo.scene_scissor.bottom = kH;
    photo.output_state = nrhi::ResourceState::kRenderTarget;
    RunPhotoFxChain(photo);
    nrhi::Texture* copy = Target(kW, kH, nrhi::Format::RGBA8_UNORM);
    nrhi::Texture* from = PhotoFxState().full[source];
    EXPECT_TRUE(copy && from);
    if (!copy || !from) return Image{};
    // The chain leaves its full-size targets in the render-target state. The copy borrows one for
    // reading and puts it back afterwards, so that the next frame finds it as expected.
    cmd.TransitionTexture(from, nrhi::ResourceState::kRenderTarget,
                          nrhi::ResourceState::kPixelShaderRead);
    cmd.FlushBarriers();
    Bind(&cmd, copy);
    cmd.SetBindingLayout(PhotoFxState().layout);
    cmd.SetPipeline(PhotoFxChainState().pipelines[kPfxBlit]);
    cmd.SetConstantBuffer(0, blit_buffer, 0);
    std::array<nrhi::TextureView*, 8> views;
    views.fill(white_);
    views[0] = PhotoFxState().full_views[source];
    views[4] = PhotoFxState().lut_view;
    cmd.SetTextureViews(1, views.data(), 8);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    cmd.TransitionTexture(from, nrhi::ResourceState::kPixelShaderRead,
                          nrhi::ResourceState::kRenderTarget);
    // Starts from the state recorded in `photo` and not from a fixed one, then hands the output
    // back in the state in which the frame received it.
    cmd.TransitionTexture(context->output, photo.output_state, nrhi::ResourceState::kGuestOutput);
    return EndAndRead(copy);
  };

  constexpr int kT9 = 0, kT10 = 1;
  const float colour[4] = {0.3f, 0.5f, 0.2f, 1.0f};
  const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  struct Row {
    const char* mode;
    bool carries;
  } rows[] = {{"2", true}, {"0", false}};
  // Mode 2 must carry the uber result into the next frame; mode 0 is the control, which must show
  // nothing of it.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode);
    // A mode-0 frame first: the accumulation input starts cleared.
    qel::test::ScopedSetting accum("sorvane_native_render_scene_photo_native_accum", "0");
    frame(0, colour, kT9);
    ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_native_render_scene_photo_native_accum", row.mode));
    const Image uber = frame(1, colour, kT10);
    // The scene is black this time, so whatever the target at index 0 holds can only have come
    // through the accumulation input.
    const Image next = frame(2, black, kT9);
    ASSERT_EQ(uber.texels.size(), static_cast<std::size_t>(kW) * kH);
    ASSERT_EQ(next.texels.size(), uber.texels.size());
    // The uber result is the graded scene: 1.41412354 x the cleared colour.
    ExpectNear(uber.At(100, 100), {0.424f, 0.707f, 0.283f, 1.0f}, "uber", 3.0f / 255.0f);
    int failures = 0;
    // Steps of 7 and 5 sample 46 x 116 = 5336 pixels instead of all 184320.
    for (std::uint32_t y = 0; y < kH && failures < 6; y += 7) {
      for (std::uint32_t x = 0; x < kW && failures < 6; x += 5) {
        const Rgba expected = row.carries ? uber.At(x, y) : Rgba{0, 0, 0, 0};
        for (int c = 0; c < 3; ++c) {
          if (std::fabs(next.At(x, y)[c] - expected[c]) > 2.0f / 255.0f) ++failures;
        }
        if (failures) {
          ExpectNear(next.At(x, y), expected, "pixel " + std::to_string(x) + "," + std::to_string(y));
        }
      }
    }
    EXPECT_EQ(failures, 0);
  }
  // The view belongs to the fixture, so the shared state must not keep pointing to it once the
  // test is over.
  GpuState().white_texture.view = nullptr;
}

// Both backends are held to the same references, so a difference between their shaders shows as a
// failure on one of them.
INSTANTIATE_TEST_SUITE_P(Devices, PhotoFxPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
