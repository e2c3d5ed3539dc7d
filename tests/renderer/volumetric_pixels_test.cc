// The volumetric entries of hdr.hlsl on both native devices: the shaft
// march over a synthetic linear-depth plane and shadow maps with `S` rows
// set by the test, against a C++ reference with the same jitter; and the
// tone map's depth-aware shaft upsample and haze.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/native_scene_hdr.h"
#include "renderer/native_scene_volumetric.h"
#include "renderer/renderer_state.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

using State = nrhi::ResourceState;

// Subtracting the floor keeps the result in [0, 1) for negative input too: -0.25 gives 0.75, where
// std::fmod would give -0.25.
float Frac(float v) { return v - std::floor(v); }
float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
// Interleaved gradient noise, a fixed function of the pixel position, so the reference can repeat
// the shader's jitter exactly. Callers must pass texel centres (x + 0.5), since a half-texel shift
// gives a different value.
float Ign(float px, float py) {
  return Frac(52.9829189f * Frac(px * 0.06711056f + py * 0.00583715f));
}

struct V3 {
  float x, y, z;
};
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rows of cbuffer S by index.
constexpr int kShX = 0, kShY = 1, kShZ = 2, kShC1 = 3, kShC2 = 4, kShSun = 7, kWsX = 16,
              kNsmX = 36, kNsmY = 37, kNsmZ = 38, kNsmP = 39, kNsmP2 = 40;
struct ShadowRows {
  // 41 rows reach index 40, kNsmP2, the highest one named above. Draw copies the struct whole into
  // the constant buffer, so the rows must stay tightly packed, four floats each, with nothing
  // placed before them.
  float rows[41][4] = {};
};

// Applies one affine row to a point with an implied w of 1, so row[3] is the offset. With the row
// (0, -0.01, 0, 0.5), a point at y = 20 gives 0.3.
float Row3(const float (&row)[4], V3 p) { return row[0] * p.x + row[1] * p.y + row[2] * p.z + row[3]; }

// The march of ps_vol_shafts with uniform shadow maps (atlas depth and
// coverage, native sun map depth); `eps` moves every depth comparison so
// that two references bracket a sample that lands on a shadow edge.
float ShaftReference(const std::vector<float>& linear, std::uint32_t lw, std::uint32_t lh,
                     const HdrConstants& c, const ShadowRows& s, float atlas_depth,
                     float atlas_coverage, float nsm_depth, std::uint32_t x, std::uint32_t y,
                     float eps) {
  // Texel centres map between the two planes by their uv. With a 48-wide depth plane and a 16-wide
  // shaft plane, x = 0 gives u * lw = 1.5, the centre of depth texel 1, so truncation never falls
  // on a texel border.
  const float u = (x + 0.5f) / c.size[0];
  const float v = (y + 0.5f) / c.size[1];
  const auto lx = static_cast<std::uint32_t>(u * lw);
  const auto ly = static_cast<std::uint32_t>(v * lh);
  const float d = linear[ly * lw + lx];
  const float ndc_x = 2 * u - 1, ndc_y = 1 - 2 * v;
  // Rebuilds projected depth from linear depth, so p1 must hold the same two terms as the
  // projection behind the inverse matrix. With p1 = (1, -0.5) and d = 4, zn is 0.875 and clip z is
  // 3.5. Scaling by d makes clip w equal to the view depth.
  const float zn = c.p1[0] + c.p1[1] / std::max(d, 0.0001f);
  const float clip[4] = {ndc_x * d, ndc_y * d, zn * d, d};
  // vp, vs0, vs1 and vs2 are the four rows of the inverse view-projection here, and the product
  // treats clip as a row vector. Swapping rows for columns would move every reconstructed point.
  const float* rows[4] = {c.vp, c.vs0, c.vs1, c.vs2};
  float wp4[4] = {};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) wp4[k] += clip[i] * rows[i][k];
  }
  const float w = std::max(wp4[3], 1e-6f);
  const V3 wp{wp4[0] / w, wp4[1] / w, wp4[2] / w};
  const V3 cam{c.src[0], c.src[1], c.src[2]};
  const V3 ray{wp.x - cam.x, wp.y - cam.y, wp.z - cam.z};
  const float dist = std::sqrt(Dot(ray, ray));
  const float inv = 1.0f / std::max(dist, 0.0001f);
  const V3 rdir{ray.x * inv, ray.y * inv, ray.z * inv};
  // The march stops at the surface or at src[3], whichever is nearer, so air behind geometry is
  // never sampled.
  const float reach = std::min(dist, c.src[3]);
  const float steps_max = std::clamp(c.p0[0], 8.0f, 64.0f);
  // The step count shrinks with the reach so that spacing stays roughly even, but never drops
  // below 8. With steps_max = 64 and src[3] = 40, a reach of 20 takes 32 steps, while a reach of 2
  // asks for 4 and gets 8.
  const float steps =
      std::clamp(std::ceil(steps_max * reach / std::max(c.src[3], 1.0f)), 8.0f, steps_max);
  const float jitter = Ign(x + 0.5f, y + 0.5f);
  float lit = 0, tot = 0;
  for (int k = 0; k < 64 && k < steps; ++k) {
    // The jitter is below 1, so step k samples somewhere within its own slice of the ray and the
    // last sample does not pass the reach.
    const float t = (k + jitter) / steps * reach;
    const V3 sp{cam.x + rdir.x * t, cam.y + rdir.y * t, cam.z + rdir.z * t};
    // The cascades: the test keeps every sample inside cascade 1.
    float cv = -1.0f;
    const float lsx = Row3(s.rows[kShX], sp), lsy = Row3(s.rows[kShY], sp);
    if (std::max(std::fabs(lsx), std::fabs(lsy)) < 0.99f) {
      const float reference = Row3(s.rows[kShZ], sp) - 0.007f;
      // Missing coverage lets light through: a shadowed sample with coverage 0.5 gives 0.5, and
      // with coverage 1 gives 0. A lit sample would exceed 1 at partial coverage, hence the clamp.
      cv = Saturate((atlas_depth >= reference + eps ? 1.0f : 0.0f) + (1.0f - atlas_coverage));
    }
    float sv = -1.0f;
    if (s.rows[kNsmP][0] > 0.0f) {
      const float ux = Row3(s.rows[kNsmX], sp), uy = Row3(s.rows[kNsmY], sp);
      if (std::max(std::fabs(ux), std::fabs(uy)) < 0.99f) {
        const float reference = Row3(s.rows[kNsmZ], sp) - s.rows[kNsmP2][0];
        const float lit_here = nsm_depth >= reference + eps ? 1.0f : 0.0f;
        // The strength limits how dark this map can make a sample: at 0.7 a shadowed sample still
        // keeps 0.3 of its light.
        sv = 1.0f - s.rows[kNsmP][0] * (1.0f - lit_here);
      }
    }
    // The world map lies outside in these rows.
    if (cv >= 0 || sv >= 0) {
      // The darker of the two maps wins, and a map that does not cover the sample counts as fully
      // lit. Samples covered by neither are left out of both sums, so they do not dilute the
      // average.
      lit += std::min(cv >= 0 ? cv : 1.0f, sv >= 0 ? sv : 1.0f);
      tot += 1;
    }
  }
  // tot counts whole samples, so this asks for at least three covered ones. It also keeps the
  // division by tot below away from zero.
  if (tot < 2.5f) return 0.0f;
  const float ct = Dot(rdir, {s.rows[kShSun][0], s.rows[kShSun][1], s.rows[kShSun][2]});
  const float g = c.p0[2];
  // A Henyey-Greenstein lobe without its 1/(4 pi) factor, capped at 2. With g = 0.6, looking
  // straight at the sun gives 0.64 / 0.064 = 10, cut to 2; at right angles to it the value is
  // about 0.40.
  const float hg =
      std::min((1 - g * g) / std::pow(std::max(1 + g * g - 2 * g * ct, 0.001f), 1.5f), 2.0f);
  // The result measures shadowed air, not lit air: it is 0 when every counted sample is lit. The
  // last factor fades it out for short rays, so a reach of 10 out of 40 keeps a quarter.
  return (1 - lit / tot) * hg * Saturate(reach / std::max(c.src[3], 1.0f));
}

std::vector<std::uint8_t> FloatBytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

class VolumetricPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    GpuState().hdr_mode = true;
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    const bool built = EnsureHdrPipeline(context) && EnsureVolumetricPipeline(context);
    // The frame is closed before the assertion, because a failed ASSERT returns from SetUp at once
    // and would leave the frame open.
    harness_->EndFrame();
    ASSERT_TRUE(built);
    nrhi::BufferDesc ring;
    ring.size = 0x1800;
    ring.memory = nrhi::MemoryKind::kUpload;
    ring_ = device_->CreateBuffer(ring);
    ASSERT_NE(ring_, nullptr);
    mapped_ = static_cast<std::uint8_t*>(device_->MapBuffer(ring_));
    // Zeroing matters for tests that bind the buffer without going through Draw: they see zero
    // rows rather than whatever the memory held.
    std::memset(mapped_, 0, 0x1800);
    buffers_.push_back(ring_);
  }
  // Runs even when SetUp stopped early, hence the null check. The pipelines are destroyed before
  // the base class tears down, while the device they need is still at hand.
  void TearDown() override {
    if (device_) {
      DestroyVolumetricResources(*device_);
      DestroyHdrResources(*device_);
    }
    ShaderPixelsTest::TearDown();
  }

  nrhi::TextureView* FloatPlane(std::uint32_t width, std::uint32_t height,
                                const std::vector<float>& values) {
    return View(Upload(width, height, nrhi::Format::R32_FLOAT, FloatBytes(values)));
  }

  // Records one three-vertex draw in a frame of its own and returns the target's texels. views
  // must hold at least five entries, in slot order, because the loop indexes them unchecked.
  Image Draw(nrhi::Pipeline* pipeline, nrhi::Texture* target, const HdrConstants& c,
             const std::vector<nrhi::TextureView*>& views, const ShadowRows& rows) {
    // Every draw reuses offset 0 of the mapped buffer. That works because EndAndRead returns the
    // finished pixels before the next call can overwrite the rows; recording several draws into
    // one frame would need separate offsets.
    std::memcpy(mapped_, &rows, sizeof(rows));
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    nrhi::Cmd& cmd = *context.cmd;
    Bind(&cmd, target);
    cmd.SetBindingLayout(HdrPassState().layout);
    cmd.SetPipeline(pipeline);
    cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
    for (std::uint32_t t = 0; t < 5; ++t) cmd.SetTextureView(kHdrParamTexture0 + t, views[t]);
    cmd.SetConstantBuffer(kHdrParamShadowConstants, ring_, 0);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    return EndAndRead(target);
  }

  nrhi::Buffer* ring_ = nullptr;
  std::uint8_t* mapped_ = nullptr;
};

TEST_P(VolumetricPixelsTest, TheShaftMarchMatchesItsReference) {
  // Linear depth at three times the shaft plane, so that each shaft
  // texel's centre is a depth texel's centre.
  constexpr std::uint32_t kLw = 48, kLh = 24, kSw = 16, kSh = 8;
  std::vector<float> linear;
  for (std::uint32_t y = 0; y < kLh; ++y) {
    for (std::uint32_t x = 0; x < kLw; ++x) linear.push_back(4.0f + 1.5f * x + 0.8f * y);
  }
  // Camera at (0, 10, 0) looking along +z; view-projection = translate *
  // projection, row vectors.
  float proj[16] = {1.2f, 0, 0, 0, 0, 2.0f, 0, 0, 0, 0, 1.0f, 1.0f, 0, 0, -0.5f, 0};
  float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -10.0f, 0, 1};
  float view_proj[16] = {};
  for (int r = 0; r < 4; ++r) {
    for (int col = 0; col < 4; ++col) {
      for (int k = 0; k < 4; ++k) view_proj[r * 4 + col] += translate[r * 4 + k] * proj[k * 4 + col];
    }
  }
  float inverse[16];
  ASSERT_TRUE(InvertMatrixGaussJordan(view_proj, inverse));

  HdrConstants c;
  c.size[0] = kSw;
  c.size[1] = kSh;
  c.size[2] = 1.0f / kSw;
  c.size[3] = 1.0f / kSh;
  c.src[0] = 0.0f;
  c.src[1] = 10.0f;
  c.src[2] = 0.0f;
  c.src[3] = 40.0f;
  c.p0[2] = 0.6f;
  c.p1[0] = 1.0f;
  c.p1[1] = -0.5f;
  // The inverse is split by rows in the order that ShaftReference multiplies them.
  std::copy_n(inverse, 4, c.vp);
  std::copy_n(inverse + 4, 4, c.vs0);
  std::copy_n(inverse + 8, 4, c.vs1);
  std::copy_n(inverse + 12, 4, c.vs2);

  nrhi::TextureView* linear_view = FloatPlane(kLw, kLh, linear);
  const std::vector<std::uint8_t> white_bytes(4, 255);
  nrhi::TextureView* white = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, white_bytes));
  nrhi::Texture* target = Target(kSw, kSh, nrhi::Format::RGBA16_FLOAT);

  struct Row {
    const char* name;
    float steps;
    float atlas_depth, coverage;
    float nsm_strength, nsm_depth;
    bool outside;
  };
  const Row rows[] = {
      {"cascade only", 64, 0.3f, 1.0f, 0.0f, 0.0f, false},
      {"cascade at 16 steps", 16, 0.3f, 1.0f, 0.0f, 0.0f, false},
      {"half coverage", 64, 0.3f, 0.5f, 0.0f, 0.0f, false},
      {"with the native sun map", 32, 0.3f, 1.0f, 0.7f, 0.45f, false},
      {"no map covers the air", 64, 0.3f, 1.0f, 0.0f, 0.0f, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    c.p0[0] = row.steps;
    ShadowRows s;
    // Cascade 1 spans +-100 in x and z; the depth row falls with height,
    // so air above y = 19.3 is lit (0.3 >= 0.5 - 0.01 y - 0.007).
    s.rows[kShX][0] = 0.01f;
    s.rows[kShY][2] = 0.01f;
    s.rows[kShZ][1] = -0.01f;
    s.rows[kShZ][3] = 0.5f;
    s.rows[kShC1][0] = s.rows[kShC1][1] = 0.5f;
    s.rows[kShC2][0] = s.rows[kShC2][1] = 0.25f;
    if (row.outside) {
      // Every cascade out of reach.
      s.rows[kShX][3] = 5.0f;
      s.rows[kShC1][2] = s.rows[kShC2][2] = 50.0f;
    }
    s.rows[kShSun][0] = 0.0f;
    s.rows[kShSun][1] = 0.6f;
    s.rows[kShSun][2] = 0.8f;
    s.rows[kWsX][3] = 5.0f;  // the world map lies outside
    s.rows[kNsmX][0] = 0.004f;
    s.rows[kNsmY][2] = 0.004f;
    // Here too the stored depth falls with height: at a map depth of 0.45, air is lit from y =
    // 14.9 upwards (0.45 >= 0.6 - 0.01 y - 0.001). The map spans +-250 in x and z, so it covers
    // the whole march.
    s.rows[kNsmZ][1] = -0.01f;
    s.rows[kNsmZ][3] = 0.6f;
    s.rows[kNsmP][0] = row.nsm_strength;
    s.rows[kNsmP2][0] = 0.001f;
    s.rows[kNsmP2][3] = 2.0f;
    // Depth goes in red and coverage in green. All twelve texels are equal, so the result does not
    // depend on which part of the atlas a sample reads.
    Image atlas{6, 2, std::vector<Rgba>(12, Rgba{row.atlas_depth, row.coverage, 0.0f, 1.0f})};
    std::vector<std::uint8_t> atlas_bytes;
    for (const Rgba& texel : atlas.texels) {
      for (int k = 0; k < 4; ++k) {
        float value = texel[k];
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        atlas_bytes.insert(atlas_bytes.end(), reinterpret_cast<std::uint8_t*>(&bits),
                           reinterpret_cast<std::uint8_t*>(&bits) + 4);
      }
    }
    nrhi::TextureView* atlas_view =
        View(Upload(6, 2, nrhi::Format::RGBA32_FLOAT, atlas_bytes));
    nrhi::TextureView* nsm_view = FloatPlane(6, 2, std::vector<float>(12, row.nsm_depth));
    const Image got = Draw(VolumetricPassState().pipelines[kVolShafts], target, c,
                           {white, linear_view, atlas_view, white, nsm_view}, s);
    int nonzero = 0;
    for (std::uint32_t y = 0; y < kSh; ++y) {
      for (std::uint32_t x = 0; x < kSw; ++x) {
        // The two references differ in the sign of eps. A sample lying almost on a shadow edge may
        // fall either way on the GPU, and one flipped sample moves the average far more than the
        // 2e-3 tolerance; the bracket accepts both outcomes.
        const float low = ShaftReference(linear, kLw, kLh, c, s, row.atlas_depth, row.coverage,
                                         row.nsm_depth, x, y, -1e-4f);
        const float high = ShaftReference(linear, kLw, kLh, c, s, row.atlas_depth, row.coverage,
                                          row.nsm_depth, x, y, 1e-4f);
        const float value = got.At(x, y)[0];
        EXPECT_GE(value, std::min(low, high) - 2e-3f) << x << "," << y;
        EXPECT_LE(value, std::max(low, high) + 2e-3f) << x << "," << y;
        EXPECT_FLOAT_EQ(got.At(x, y)[1], value);
        // Counting visible shafts keeps the comparison from passing on an image and a reference
        // that are both black.
        if (value > 0.01f) ++nonzero;
      }
    }
    if (row.outside) {
      EXPECT_EQ(nonzero, 0);
    } else {
      // The scene has shadowed air in it.
      EXPECT_GT(nonzero, 0);
    }
  }
}

// The materials' tone chain after exposure.
float ToneMap(float x) {
  // Below 1 the curve is 1 - (1 - x)^2 under the root, and above 1 it is a slow linear rise. An
  // input of 0 gives 0, 0.6 gives about 0.914 and 1 gives about 0.997.
  const float t = Saturate(1.0f - x);
  const float tm = std::max(0.25f * x + 0.75f, 1.0f) - t * t;
  return Saturate(std::sqrt(std::max(0.5f * tm, 0.0f)) * 1.41f);
}

TEST_P(VolumetricPixelsTest, TheToneMapUpsamplesTheShaftsByDepthAndAddsTheHaze) {
  constexpr std::uint32_t kW = 32, kH = 16, kN = 4, kSw = kW / kN, kSh = kH / kN;
  // Depth in blocks whose edges sit between the upsample's taps (texels
  // 4k + 1 and 4k + 2 always agree), with a near object on the left.
  std::vector<float> depth;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // A shaft texel's centre falls at full-resolution position 4k + 2, exactly on the border
      // between texels 4k + 1 and 4k + 2. Shifting the blocks by one gives both the same depth, so
      // rounding to either side reads the same value.
      const std::uint32_t bx = (x + 1) / 4, by = (y + 1) / 4;
      depth.push_back(bx < 3 ? 3.0f + by : 60.0f + 20.0f * bx + 5.0f * by);
    }
  }
  std::vector<float> shafts;
  for (std::uint32_t y = 0; y < kSh; ++y) {
    for (std::uint32_t x = 0; x < kSw; ++x) shafts.push_back(0.1f * x + 0.15f * y);
  }
  std::vector<std::uint8_t> shaft_bytes;
  for (float value : shafts) {
    const float texel[4] = {value, value, value, 1.0f};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(texel);
    shaft_bytes.insert(shaft_bytes.end(), bytes, bytes + 16);
  }
  nrhi::TextureView* depth_view = FloatPlane(kW, kH, depth);
  nrhi::TextureView* shaft_view = View(Upload(kSw, kSh, nrhi::Format::RGBA32_FLOAT, shaft_bytes));
  const float scene_value = 0.6f;
  std::vector<std::uint8_t> scene_bytes;
  for (std::uint32_t i = 0; i < kW * kH; ++i) {
    const float texel[4] = {scene_value, scene_value, scene_value, 1.0f};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(texel);
    scene_bytes.insert(scene_bytes.end(), bytes, bytes + 16);
  }
  nrhi::TextureView* scene_view = View(Upload(kW, kH, nrhi::Format::RGBA32_FLOAT, scene_bytes));
  const std::vector<std::uint8_t> white_bytes(4, 255);
  nrhi::TextureView* white = View(Upload(1, 1, nrhi::Format::RGBA8_UNORM, white_bytes));
  nrhi::Texture* target = Target(kW, kH, nrhi::Format::RGB10A2_UNORM);

  HdrConstants c;
  c.size[0] = c.src[0] = kW;
  c.size[1] = c.src[1] = kH;
  c.size[2] = c.src[2] = 1.0f / kW;
  c.size[3] = c.src[3] = 1.0f / kH;
  c.p1[0] = 1.0f;
  const float vp[4] = {1.2f, 2.0f, 1.0f, -0.5f};
  std::copy_n(vp, 4, c.vp);
  const float sun[3] = {0.3f, 0.2f, 0.933f};
  const float sun_len = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
  const float tint[3] = {0.5f, 0.75f, 1.25f};

  struct Row {
    const char* name;
    float shaft_intensity, haze_intensity, density, debug;
  };
  const Row rows[] = {{"shafts and haze", 0.6f, 0.8f, 0.01f, 0.0f},
                      {"shafts only", 0.9f, 0.0f, 0.01f, 0.0f},
                      {"debug 4: the shaft term", 0.6f, 0.8f, 0.01f, 4.0f},
                      {"debug 5: the haze term", 0.6f, 0.8f, 0.0f, 5.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    c.vs0[0] = static_cast<float>(kN);
    c.vs0[3] = row.shaft_intensity;
    for (int i = 0; i < 3; ++i) {
      c.vs1[i] = tint[i];
      c.vs2[i] = sun[i] / sun_len;
    }
    c.vs1[3] = row.haze_intensity;
    c.vs2[3] = row.density;
    c.p0[3] = row.debug;
    const Image got = Draw(HdrPassState().pipelines[kHdrToneMap], target, c,
                           {scene_view, white, white, shaft_view, depth_view}, ShadowRows{});
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const float u = (x + 0.5f) / kW, v = (y + 0.5f) / kH;
        const auto depth_at = [&](float su, float sv) {
          const auto ix = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(su * kW)), 0, kW - 1);
          const auto iy = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(sv * kH)), 0, kH - 1);
          return depth[iy * kW + ix];
        };
        const float dp = depth_at(u, v);
        const float vtx = c.size[2] * kN, vty = c.size[3] * kN;
        // Finds the centre of the shaft texel up and to the left of the pixel. For x = 5, u / vtx
        // is 1.375, so bx is the centre of column 0 and fx is 0.875. At x = 0 the tap lies outside
        // the plane, and the clamp below brings it back to column 0.
        const float bx = (std::floor(u / vtx - 0.5f) + 0.5f) * vtx;
        const float by = (std::floor(v / vty - 0.5f) + 0.5f) * vty;
        const float fx = Saturate((u - bx) / vtx), fy = Saturate((v - by) / vty);
        float sum = 0.0f, wsum = 0.0f;
        for (int k = 0; k < 4; ++k) {
          const int cx = k & 1, cy = k >> 1;
          const float su = bx + cx * vtx, sv = by + cy * vty;
          // Bilinear weight divided by a penalty on the depth difference relative to the pixel's
          // own depth. A near pixel at 3 weighs a tap at 120 down by 313, while the far pixel
          // weighs the near tap down by 8.8, so shafts do not bleed across the object's edge.
          const float w = (cx ? fx : 1 - fx) * (cy ? fy : 1 - fy) /
                          (1.0f + 8.0f * std::fabs(depth_at(su, sv) - dp) / std::max(dp, 1.0f));
          const auto sx = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(su * kSw)), 0, kSw - 1);
          const auto sy = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(sv * kSh)), 0, kSh - 1);
          sum += shafts[sy * kSw + sx] * w;
          wsum += w;
        }
        const float shaft = sum / std::max(wsum, 0.0001f) * row.shaft_intensity;
        float haze[3] = {};
        if (row.haze_intensity > 0.0f) {
          const float path = 1.0f - std::exp(-std::max(row.density, 0.0005f) * dp);
          const float px = (u * 2 - 1) / vp[0], py = (1 - v * 2) / vp[1];
          const float len = std::sqrt(px * px + py * py + 1.0f);
          const float cosv = (px * c.vs2[0] + py * c.vs2[1] + c.vs2[2]) / len;
          // The phase is shifted to reach zero at right angles to the sun and is clamped there for
          // directions facing away. A cosine of 0.5 gives about 0.68; a cosine of 1 would give
          // 6.56 and is capped at 3.
          const float q = std::max(1.0f - 0.75f * cosv, 0.001f);
          const float phase = std::min(std::max(0.4375f / (q * q) - 0.4375f, 0.0f), 3.0f);
          for (int i = 0; i < 3; ++i) haze[i] = tint[i] * phase * path * row.haze_intensity;
        }
        Rgba expected{0, 0, 0, 1};
        for (int i = 0; i < 3; ++i) {
          if (row.debug == 5.0f) {
            expected[i] = ToneMap(haze[i]);
          } else if (row.debug == 4.0f) {
            expected[i] = ToneMap(shaft);
          } else {
            // Shafts darken the scene after the haze is added, so they cut through the haze as
            // well. A shaft of 0.5 keeps 0.725 of the light, and the clamp limits the loss to 55
            // percent.
            expected[i] = ToneMap((scene_value + haze[i]) * (1.0f - 0.55f * Saturate(shaft)));
          }
        }
        ExpectNear(got.At(x, y), expected, std::to_string(x) + "," + std::to_string(y),
                   2.5f / 1023.0f + 1.0f / 255.0f);
      }
    }
  }
}

TEST_P(VolumetricPixelsTest, LinearizeGivesLinearZOfTheSceneDepth) {
  nrhi::TextureDesc desc;
  desc.width = 4;
  desc.height = 4;
  desc.format = nrhi::Format::D32_FLOAT;
  desc.usage = nrhi::TextureDesc::kUsageDepthStencil;
  desc.initial_state = State::kDepthWrite;
  nrhi::Texture* depth = Texture(desc);
  ASSERT_NE(depth, nullptr);
  nrhi::TextureViewDesc view_desc;
  view_desc.mip_count = 1;
  nrhi::TextureView* depth_view = device_->CreateTextureView(depth, view_desc);
  ASSERT_NE(depth_view, nullptr);
  views_.push_back(depth_view);
  nrhi::Texture* target = Target(4, 4, nrhi::Format::R32_FLOAT);
  HdrConstants c;
  const float vp[4] = {1.2f, 2.0f, 1.0f, -0.5f};
  std::copy_n(vp, 4, c.vp);
  for (const float d : {0.5f, 0.9f, 0.999f, 1.0f}) {
    SCOPED_TRACE(d);
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    nrhi::Cmd& cmd = *context.cmd;
    cmd.ClearDepth(depth, d);
    cmd.TransitionTexture(depth, State::kDepthWrite, State::kPixelShaderRead);
    cmd.FlushBarriers();
    Bind(&cmd, target);
    cmd.SetBindingLayout(HdrPassState().layout);
    cmd.SetPipeline(VolumetricPassState().pipelines[kVolLinearize]);
    cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
    // The same depth view fills all five texture slots, so every slot Draw would set is bound here
    // too.
    for (std::uint32_t t = 0; t < 5; ++t) cmd.SetTextureView(kHdrParamTexture0 + t, depth_view);
    cmd.SetConstantBuffer(kHdrParamShadowConstants, ring_, 0);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    // The next pass of the loop clears this texture again, so it must go back to the depth-write
    // state before the frame ends.
    cmd.TransitionTexture(depth, State::kPixelShaderRead, State::kDepthWrite);
    const auto texels = harness_->EndFrame({{target, State::kRenderTarget}});
    ASSERT_EQ(texels.size(), 1u);
    // Inverts the projection: 0.5 gives 1, 0.9 gives 5 and 0.999 gives 500. At a cleared depth of
    // 1 the denominator would be zero; the -1e-6 limit turns it into 500000, which the clamp cuts
    // to 400000.
    const float expected = std::clamp(vp[3] / std::min(d - vp[2], -1e-6f), 0.05f, 400000.0f);
    for (std::size_t i = 0; i < texels[0].size(); i += 4) {
      float value;
      std::memcpy(&value, &texels[0][i], 4);
      // Mostly a relative tolerance, because the expected values run from 1 to 400000; the
      // absolute part covers the small ones.
      EXPECT_NEAR(value, expected, expected * 1e-5f + 1e-3f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, VolumetricPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
