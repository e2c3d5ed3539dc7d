// The bloom and tone-map entries of hdr.hlsl on both native devices over
// synthetic HDR planes, against C++ references of the 13-tap pyramid, the
// soft threshold, the tent and the tone curve.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/native_scene_hdr.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

using State = nrhi::ResourceState;

// Rounds a float to the nearest half-float bit pattern. For 1.5, frexp gives 0.75 and exponent 1,
// so the mantissa is 512 and the exponent field 15, which makes 0x3E00. Input must be finite and
// below 65520 in magnitude, as larger values have no finite half; the planes here stay near 3.
std::uint16_t FloatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const float magnitude = std::fabs(value);
  // Below about 2^-14 a half has no implicit leading one, so the value is stored as a plain count
  // of 2^-24 steps with a zero exponent field.
  if (magnitude < 6.1035e-5f) {
    return static_cast<std::uint16_t>(sign | std::lround(magnitude / 5.9604645e-8f));
  }
  int exponent;
  const float mantissa = std::frexp(magnitude, &exponent);  // [0.5, 1)
  long m = std::lround((mantissa * 2.0f - 1.0f) * 1024.0f);
  // Rounding can carry out of the ten mantissa bits. For 1.9998 the mantissa becomes 1024, so it
  // turns into 0 with the next exponent, which encodes 2.0. Without the carry, the OR below would
  // merge 1024 into the exponent bits and give 1.0.
  if (m == 1024) {
    m = 0;
    ++exponent;
  }
  return static_cast<std::uint16_t>(sign | ((exponent - 1 + 15) << 10) | m);
}
// Gives the value a half-precision plane really holds for this float, so that references can start
// from the same number as the shader.
float Half(float value) { return HalfToFloat(FloatToHalf(value)); }

float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The squared term only acts below 1 and darkens the low end. An input of 0 gives 0, 0.5 gives
// sqrt(0.375) * 1.41 = 0.863, and 1 gives 0.997. Above 1 the linear term takes over, and the
// result clips to 1 from about 1.024.
Rgba ToneMapScene(Rgba x) {
  Rgba out{0, 0, 0, 1};
  for (int c = 0; c < 3; ++c) {
    const float t = Saturate(1.0f - x[c]);
    const float tm = std::max(0.25f * x[c] + 0.75f, 1.0f) - t * t;
    out[c] = Saturate(std::sqrt(std::max(0.5f * tm, 0.0f)) * 1.41f);
  }
  return out;
}

// One scale, taken from the brightest channel, is applied to all three, so the hue is kept. With
// threshold 0.9 and knee 0.08, a brightness of 0.9 gives rq = 0.08, then 0.0064 / 0.3201 = 0.02,
// and a scale of 0.022. From 0.98 up, the linear br - threshold takes over where the curve meets
// it. The small constants keep both divisions defined for black input or a zero knee.
Rgba SoftThreshold(Rgba c, float threshold, float knee) {
  const float br = std::max({c[0], c[1], c[2]});
  float rq = std::clamp(br - threshold + knee, 0.0f, 2.0f * knee);
  rq = rq * rq / (4.0f * knee + 0.0001f);
  const float scale = std::max(rq, br - threshold) / std::max(br, 0.0001f);
  return {c[0] * scale, c[1] * scale, c[2] * scale, 1};
}

// The factor s applies to b alone, and alpha is set to 1 rather than summed.
Rgba Add(Rgba a, Rgba b, float s = 1.0f) {
  return {a[0] + b[0] * s, a[1] + b[1] * s, a[2] + b[2] * s, 1};
}

// ps_bloom_down at destination pixel (x, y).
Rgba BloomDown(const Image& src, const HdrConstants& c, bool first, std::uint32_t x,
               std::uint32_t y) {
  const float u = (x + 0.5f) / c.size[0];
  const float v = (y + 0.5f) / c.size[1];
  // Tap offsets are counted in source texels and multiplied by the spread. With a spread of 2, a
  // tap at -2 lies four source texels away.
  const float tx = c.src[2] * c.p1[0], ty = c.src[3] * c.p1[0];
  const auto tap = [&](float dx, float dy) { return src.Bilinear(u + dx * tx, v + dy * ty); };
  const auto mean = [](Rgba a, Rgba b, Rgba d, Rgba e) {
    Rgba out{0, 0, 0, 1};
    for (int k = 0; k < 3; ++k) out[k] = (a[k] + b[k] + d[k] + e[k]) * 0.25f;
    return out;
  };
  const Rgba A = tap(-2, -2), B = tap(0, -2), C = tap(2, -2), D = tap(-1, -1), E = tap(1, -1),
             F = tap(-2, 0), G = tap(0, 0), H = tap(2, 0), I = tap(-1, 1), J = tap(1, 1),
             K = tap(-2, 2), L = tap(0, 2), M = tap(2, 2);
  // The first group is the inner box at one step from the centre; the other four are outer quads
  // that overlap and share the centre tap G. The weights are 0.5 + 4 * 0.125 = 1.
  const Rgba groups[5] = {mean(D, E, I, J), mean(A, B, F, G), mean(B, C, G, H), mean(F, G, K, L),
                          mean(G, H, L, M)};
  Rgba sum{0, 0, 0, 1};
  float wsum = 0.0f;
  for (int g = 0; g < 5; ++g) {
    float w = g == 0 ? 0.5f : 0.125f;
    if (first) {
      // On the first pass each group is also divided by 1 + its luminance, so a single very bright
      // group can't dominate. A group of luminance 3 keeps a quarter of its weight.
      w /= 1.0f + 0.2126f * groups[g][0] + 0.7152f * groups[g][1] + 0.0722f * groups[g][2];
    }
    sum = Add(sum, groups[g], w);
    wsum += w;
  }
  // Plain downsampling needs no division because its weights already sum to 1. The first pass must
  // divide by wsum, since the luminance weights no longer do.
  if (!first) return sum;
  for (int k = 0; k < 3; ++k) sum[k] = std::max(sum[k] / wsum, 0.0f);
  return SoftThreshold(sum, c.p0[0], c.p0[1]);
}

// ps_bloom_up at destination pixel (x, y).
Rgba BloomUp(const Image& src, const HdrConstants& c, std::uint32_t x, std::uint32_t y) {
  const float u = (x + 0.5f) / c.size[0];
  const float v = (y + 0.5f) / c.size[1];
  Rgba sum{0, 0, 0, 1};
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      // The weights are 4/16 in the centre, 2/16 on the edges and 1/16 in the corners, which sum
      // to 1. The offsets are one source texel each, and the spread in p1 plays no part.
      const float w = (dx == 0 ? 2.0f : 1.0f) * (dy == 0 ? 2.0f : 1.0f) / 16.0f;
      sum = Add(sum, src.Bilinear(u + dx * c.src[2], v + dy * c.src[3]), w);
    }
  }
  return sum;
}

// Fills the sizes with their reciprocals, the threshold 0.9, the knee 0.08 and the spread. It
// leaves p0[2] and p0[3], the bloom intensity and the debug view, untouched, so the tone-map tests
// set them afterwards.
HdrConstants Block(PostSize destination, PostSize source, float spread) {
  HdrConstants c;
  c.size[0] = static_cast<float>(destination.width);
  c.size[1] = static_cast<float>(destination.height);
  c.size[2] = 1.0f / c.size[0];
  c.size[3] = 1.0f / c.size[1];
  c.src[0] = static_cast<float>(source.width);
  c.src[1] = static_cast<float>(source.height);
  c.src[2] = 1.0f / c.src[0];
  c.src[3] = 1.0f / c.src[1];
  c.p0[0] = 0.9f;
  c.p0[1] = 0.08f;
  c.p1[0] = spread;
  return c;
}

class HdrPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    GpuState().hdr_mode = true;
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    built_ = EnsureHdrPipeline(context);
    // The frame opened by Begin is closed before built_ is asserted, so a failed pipeline build
    // doesn't leave it open.
    harness_->EndFrame();
    ASSERT_TRUE(built_);
    nrhi::BufferDesc ring;
    ring.size = 0x1800;
    ring.memory = nrhi::MemoryKind::kUpload;
    ring_ = device_->CreateBuffer(ring);
    ASSERT_NE(ring_, nullptr);
    // Zeros make the shadow constants defined for every draw that binds this buffer. The showcase
    // test later writes its own values into it.
    std::memset(device_->MapBuffer(ring_), 0, 0x1800);
    buffers_.push_back(ring_);
  }
  void TearDown() override {
    // SetUp may have stopped before there was a device, hence the check. The HDR resources are
    // released before the base fixture tears down.
    if (device_) DestroyHdrResources(*device_);
    ShaderPixelsTest::TearDown();
  }

  // An RGBA16F plane holding `image` (rounded to half precision in place).
  nrhi::TextureView* HalfPlane(Image& image) {
    std::vector<std::uint8_t> bytes(image.texels.size() * 8);
    for (std::size_t i = 0; i < image.texels.size(); ++i) {
      for (int c = 0; c < 4; ++c) {
        // The rounded value is written back into the caller's image, so a reference computed from
        // it afterwards samples the same texels as the shader. Reading the image before this call
        // would use unrounded values.
        image.texels[i][c] = Half(image.texels[i][c]);
        const std::uint16_t half = FloatToHalf(image.texels[i][c]);
        std::memcpy(&bytes[i * 8 + c * 2], &half, 2);
      }
    }
    return View(Upload(image.width, image.height, nrhi::Format::RGBA16_FLOAT, bytes));
  }
  nrhi::TextureView* BytePlane(std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint8_t>& bytes) {
    return View(Upload(width, height, nrhi::Format::R8_UNORM, bytes));
  }

  // One draw of `pipeline` into `target` with the block and t0-t4 (unset
  // ones take t0), optionally cleared first; the target read back.
  Image Draw(int pipeline, nrhi::Texture* target, const HdrConstants& c,
             std::vector<nrhi::TextureView*> views, const float* clear = nullptr) {
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    nrhi::Cmd& cmd = *context.cmd;
    // With a clear colour the target starts from a known value, which the additive upsample needs.
    // Without one, the draw relies on replacing every pixel.
    if (clear) cmd.ClearColor(target, clear);
    Bind(&cmd, target);
    cmd.SetBindingLayout(HdrPassState().layout);
    cmd.SetPipeline(HdrPassState().pipelines[pipeline]);
    cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
    for (std::uint32_t t = 0; t < 5; ++t) {
      // All five texture slots are filled even when a pass reads fewer, so views must hold at
      // least one entry.
      cmd.SetTextureView(kHdrParamTexture0 + t, t < views.size() ? views[t] : views[0]);
    }
    cmd.SetConstantBuffer(kHdrParamShadowConstants, ring_, 0);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    return EndAndRead(target);
  }

  bool built_ = false;
  nrhi::Buffer* ring_ = nullptr;
};

// A smooth HDR plane with values up to about 3.
Image SmoothPlane(std::uint32_t width, std::uint32_t height) {
  // Red runs between 0.1 and 2.9, green from 0.2 to 2 and blue from 0 to 2.5. No channel is
  // negative, and each varies in both directions, so swapped axes or a wrong offset would show.
  Image image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float u = (x + 0.5f) / width, v = (y + 0.5f) / height;
      image.texels.push_back({1.5f + 1.4f * std::sin(6.0f * u) * std::cos(4.0f * v),
                              0.2f + 1.8f * u * v, 2.5f * (1.0f - u) * v, 1.0f});
    }
  }
  return image;
}

// An absolute floor plus a relative part, because the spacing of half floats grows with the value.
// Near 2 it allows 0.004, about two steps of 0.00195.
float FloatTolerance(float expected) { return 1e-3f + std::fabs(expected) * 1.5e-3f; }

TEST_P(HdrPixelsTest, TheSoftThresholdCutsBelowTheKneeAndRampsQuadraticallyThroughIt) {
  // A uniform plane makes every group equal, so the extraction returns
  // SoftThreshold of the colour itself.
  struct Row {
    float max_channel;
    bool zero;
  };
  // With threshold 0.9 and knee 0.08 the knee spans 0.82 to 0.98. The rows sit below it, just
  // under its start, at three places inside it, just past its end and far above it.
  const Row rows[] = {{0.5f, true},   {0.815f, true}, {0.83f, false}, {0.9f, false},
                      {0.97f, false}, {0.99f, false}, {1.6f, false}};
  nrhi::Texture* target = Target(4, 4, nrhi::Format::RGBA16_FLOAT);
  const HdrConstants c = Block({4, 4}, {16, 16}, 2.0f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_channel);
    Image plane{16, 16, std::vector<Rgba>(256, Rgba{row.max_channel * 0.5f, row.max_channel,
                                                    row.max_channel * 0.25f, 1.0f})};
    nrhi::TextureView* view = HalfPlane(plane);
    const Image got = Draw(kHdrBloomExtract, target, c, {view});
    const Rgba colour = plane.texels[0];
    const Rgba expected = SoftThreshold(colour, 0.9f, 0.08f);
    if (row.zero) {
      // The rendered check has a tolerance, so the reference itself is pinned to exactly zero
      // below the knee.
      EXPECT_EQ(expected[1], 0.0f);
    }
    const float br = colour[1];
    if (br > 0.82f && br < 0.98f) {
      // Inside the knee the scale is the quadratic (br - 0.82)^2 / 0.32.
      EXPECT_NEAR(expected[1], (br - 0.82f) * (br - 0.82f) / 0.3201f, 1e-6f);
    }
    for (const Rgba& texel : got.texels) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(texel[k], expected[k], FloatTolerance(expected[k]));
    }
  }
}

TEST_P(HdrPixelsTest, ThePyramidMatchesTheThirteenTapAndTentReferences) {
  Image plane = SmoothPlane(64, 36);
  nrhi::TextureView* plane_view = HalfPlane(plane);
  // Extraction to a quarter, a plain downsample, then the tent added onto
  // a level that already holds a value.
  nrhi::Texture* level0 = Target(16, 9, nrhi::Format::RGBA16_FLOAT);
  // Nine rows halve to five, so the vertical ratio is not exactly two and the taps fall between
  // texel centres.
  nrhi::Texture* level1 = Target(8, 5, nrhi::Format::RGBA16_FLOAT);
  const HdrConstants extract = Block({16, 9}, {64, 36}, 2.0f);
  const Image got0 = Draw(kHdrBloomExtract, level0, extract, {plane_view});
  for (std::uint32_t y = 0; y < 9; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const Rgba expected = BloomDown(plane, extract, true, x, y);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got0.At(x, y)[k], expected[k], FloatTolerance(expected[k]))
            << x << "," << y << " channel " << k;
      }
    }
  }

  // The next levels read the previous as the GPU stored it.
  Image source0 = got0;
  // The values read back are already halves, so uploading them again changes nothing. Each level
  // is compared on its own input, and errors of one level don't add up in the next.
  nrhi::TextureView* level0_view = HalfPlane(source0);
  const HdrConstants down = Block({8, 5}, {16, 9}, 1.0f);
  const Image got1 = Draw(kHdrBloomDown, level1, down, {level0_view});
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const Rgba expected = BloomDown(source0, down, false, x, y);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got1.At(x, y)[k], expected[k], FloatTolerance(expected[k]))
            << x << "," << y << " channel " << k;
      }
    }
  }

  Image source1 = got1;
  nrhi::TextureView* level1_view = HalfPlane(source1);
  const HdrConstants up = Block({16, 9}, {8, 5}, 1.0f);
  // Each channel gets a different base, so a pass that overwrote the target instead of adding to
  // it, or mixed up channels, would miss the expected base + tent.
  const float base[4] = {0.25f, 0.5f, 0.125f, 1.0f};
  nrhi::Texture* accumulated = Target(16, 9, nrhi::Format::RGBA16_FLOAT);
  const Image got_up = Draw(kHdrBloomUp, accumulated, up, {level1_view}, base);
  for (std::uint32_t y = 0; y < 9; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const Rgba tent = BloomUp(source1, up, x, y);
      for (int k = 0; k < 3; ++k) {
        const float expected = base[k] + tent[k];
        EXPECT_NEAR(got_up.At(x, y)[k], expected, FloatTolerance(expected))
            << x << "," << y << " channel " << k;
      }
    }
  }
}

TEST_P(HdrPixelsTest, TheToneMapCurvesTheOccludedPlanePlusBloomAndShowsItsDebugViews) {
  constexpr std::uint32_t kWidth = 32, kHeight = 8;
  // A ramp from 0 to 2.5 across, darker towards the bottom.
  Image plane{kWidth, kHeight, {}};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float t = 2.5f * x / (kWidth - 1);
      plane.texels.push_back({t, t * (1.0f - 0.1f * y), t * 0.3f, 1.0f});
    }
  }
  nrhi::TextureView* plane_view = HalfPlane(plane);
  std::vector<std::uint8_t> ao_bytes(kWidth * kHeight);
  // Occlusion falls from 255 in the first column to 255 - 31 * 4 = 131 in the last, and is the
  // same in every row.
  for (std::uint32_t i = 0; i < ao_bytes.size(); ++i) ao_bytes[i] = static_cast<std::uint8_t>(255 - (i % kWidth) * 4);
  nrhi::TextureView* ao_view = BytePlane(kWidth, kHeight, ao_bytes);
  Image bloom{kWidth, kHeight, std::vector<Rgba>(kWidth * kHeight, Rgba{0.5f, 0.25f, 1.0f, 1.0f})};
  nrhi::TextureView* bloom_view = HalfPlane(bloom);
  const std::vector<std::uint8_t> white_bytes(4, 255);
  nrhi::TextureView* white = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, white_bytes));
  nrhi::Texture* target = Target(kWidth, kHeight, nrhi::Format::RGB10A2_UNORM);

  struct Row {
    const char* name;
    float intensity;
    float debug;
    bool with_ao;
  };
  // Debug 0 runs the full curve. Views 2 and 3 bypass it, while view 1 sends the bloom term alone
  // through it.
  const Row rows[] = {{"curve of x * ao", 0.0f, 0.0f, true},
                      {"with bloom", 0.2f, 0.0f, true},
                      {"debug 2: saturate(x)", 0.0f, 2.0f, true},
                      {"debug 3: the occlusion plane", 0.0f, 3.0f, true},
                      {"debug 3 without occlusion: white", 0.0f, 3.0f, false},
                      {"debug 1: the bloom term", 0.2f, 1.0f, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HdrConstants c = Block({kWidth, kHeight}, {kWidth, kHeight}, 1.0f);
    c.p0[2] = row.intensity;
    c.p0[3] = row.debug;
    const Image got = Draw(kHdrToneMap, target, c,
                           {plane_view, bloom_view, row.with_ao ? ao_view : white, white, white});
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const float ao = row.with_ao ? ao_bytes[y * kWidth + x] / 255.0f : 1.0f;
        const Rgba p = plane.At(x, y);
        const Rgba occluded{p[0] * ao, p[1] * ao, p[2] * ao, 1.0f};
        Rgba expected;
        if (row.debug == 3.0f) {
          expected = {ao, ao, ao, 1.0f};
        } else if (row.debug == 2.0f) {
          expected = {Saturate(occluded[0]), Saturate(occluded[1]), Saturate(occluded[2]), 1.0f};
        } else if (row.debug == 1.0f) {
          // The bloom plane is uniform, so the expected input is constant: 0.2 times (0.5, 0.25,
          // 1) gives (0.1, 0.05, 0.2) before the curve.
          expected = ToneMapScene({0.5f * row.intensity, 0.25f * row.intensity, row.intensity, 1});
        } else {
          expected = ToneMapScene(Add(occluded, bloom.At(x, y), row.intensity));
        }
        // The tolerance is 2.5 steps of the 10-bit target plus one 8-bit step, about 0.0064.
        ExpectNear(got.At(x, y), expected, std::to_string(x) + "," + std::to_string(y),
                   2.5f / 1023.0f + 1.0f / 255.0f);
      }
    }
  }
}

TEST_P(HdrPixelsTest, TheShowcaseMaskPicksTheLayersOfEachSideAndDrawsTheWipeLine) {
  constexpr std::uint32_t kWidth = 64, kHeight = 2;
  // The showcase variant, as the pipeline set builds it while the
  // showcase runs.
  const nrhi::ShaderDefine showcase[] = {{"SHOWCASE", "1"}, {}};
  nrhi::Shader* vertex = CreateProgramShader(*device_, nrhi::ShaderDesc::kStageVertex, "hdr.hlsl",
                                             "vs_main", nullptr);
  nrhi::Shader* pixel = CreateProgramShader(*device_, nrhi::ShaderDesc::kStagePixel, "hdr.hlsl",
                                            "ps_tonemap", showcase);
  ASSERT_NE(vertex, nullptr);
  ASSERT_NE(pixel, nullptr);
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = HdrPassState().layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
  desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
  desc.depth_clip = true;
  desc.color_format = nrhi::Format::RGB10A2_UNORM;
  desc.sample_count = 1;
  nrhi::Pipeline* pipeline = Pipeline(desc);
  // The pipeline no longer needs its shaders once it is created. They are destroyed before the
  // assertion, so they are released even if creation failed.
  device_->DestroyShader(vertex);
  device_->DestroyShader(pixel);
  ASSERT_NE(pipeline, nullptr);

  Image plane{kWidth, kHeight, std::vector<Rgba>(kWidth * kHeight, Rgba{0.5f, 0.5f, 0.5f, 1})};
  nrhi::TextureView* plane_view = HalfPlane(plane);
  Image bloom{kWidth, kHeight, std::vector<Rgba>(kWidth * kHeight, Rgba{1, 1, 1, 1})};
  nrhi::TextureView* bloom_view = HalfPlane(bloom);
  std::vector<std::uint8_t> ao_bytes(kWidth * kHeight, 128);
  nrhi::TextureView* ao_view = BytePlane(kWidth, kHeight, ao_bytes);
  nrhi::Texture* target = Target(kWidth, kHeight, nrhi::Format::RGB10A2_UNORM);

  struct Row {
    const char* name;
    float left, right, split;
    bool wipe;
  };
  // 256 + 16: occlusion only; 256 + 128: bloom only; 255: showcase off.
  const Row rows[] = {{"occlusion left, every layer right", 272.0f, 255.0f, 32.0f, true},
                      {"bloom left, occlusion right", 384.0f, 272.0f, 20.0f, true},
                      {"one side everywhere: no line", 272.0f, 272.0f, 32.0f, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The values go into the vector at byte 240 of the buffer, from its second component on. Each
    // row rewrites all three, as the buffer keeps what the previous row left.
    float* sh_v2 = reinterpret_cast<float*>(static_cast<std::uint8_t*>(device_->MapBuffer(ring_)) +
                                            15 * 16);
    sh_v2[1] = row.left;
    sh_v2[2] = row.right;
    sh_v2[3] = row.split;
    HdrConstants c = Block({kWidth, kHeight}, {kWidth, kHeight}, 1.0f);
    c.p0[2] = 0.25f;
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    nrhi::Cmd& cmd = *context.cmd;
    Bind(&cmd, target);
    cmd.SetBindingLayout(HdrPassState().layout);
    cmd.SetPipeline(pipeline);
    cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
    nrhi::TextureView* views[5] = {plane_view, bloom_view, ao_view, plane_view, plane_view};
    for (std::uint32_t t = 0; t < 5; ++t) cmd.SetTextureView(kHdrParamTexture0 + t, views[t]);
    cmd.SetConstantBuffer(kHdrParamShadowConstants, ring_, 0);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    const Image got = EndAndRead(target);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float px = x + 0.5f;
      // The comparison uses pixel centres: with a split of 32, pixel 31 at 31.5 is on the left and
      // pixel 32 at 32.5 on the right.
      const float value = px < row.split ? row.left : row.right;
      // A side of 272 becomes mask 16 and 384 becomes 128, while 255 becomes -1, which means no
      // mask and leaves every layer on.
      const int mask = value < 255.5f ? -1 : static_cast<int>(std::floor(value + 0.5f)) - 256;
      // A masked-out layer takes its neutral value, 1 for occlusion and 0 for bloom. In the first
      // row the left input is 0.5 * 0.502 = 0.251, and the right adds 0.25 for 0.501.
      const float ao = mask >= 0 && !(mask & 16) ? 1.0f : 128.0f / 255.0f;
      const float bloom_term = mask >= 0 && !(mask & 128) ? 0.0f : 0.25f;
      Rgba expected = ToneMapScene({0.5f * ao + bloom_term, 0.5f * ao + bloom_term,
                                    0.5f * ao + bloom_term, 1});
      if (row.wipe) {
        // The line fades to nothing 1.5 pixels from the split. At a whole-number split only the
        // two pixels beside it are touched, each 0.5 away, and they move (1 - 1/3) * 0.85 = 0.567
        // of the way to white.
        const float line = Saturate(1.0f - std::fabs(px - row.split) / 1.5f) * 0.85f;
        for (int k = 0; k < 3; ++k) expected[k] += (1.0f - expected[k]) * line;
      }
      ExpectNear(got.At(x, 0), expected, std::to_string(x), 2.5f / 1023.0f + 1.0f / 255.0f);
    }
  }
}

// Every test of the suite runs once per backend against the same references, so both must agree
// with them within the same tolerances.
INSTANTIATE_TEST_SUITE_P(Backends, HdrPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
