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
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

using State = nrhi::ResourceState;

float Frac(float v) { return v - std::floor(v); }
float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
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
  float rows[41][4] = {};
};

float Row3(const float (&row)[4], V3 p) { return row[0] * p.x + row[1] * p.y + row[2] * p.z + row[3]; }

// The march of ps_vol_shafts with uniform shadow maps (atlas depth and
// coverage, native sun map depth); `eps` moves every depth comparison so
// that two references bracket a sample that lands on a shadow edge.
float ShaftReference(const std::vector<float>& linear, std::uint32_t lw, std::uint32_t lh,
                     const HdrConstants& c, const ShadowRows& s, float atlas_depth,
                     float atlas_coverage, float nsm_depth, std::uint32_t x, std::uint32_t y,
                     float eps) {
  const float u = (x + 0.5f) / c.size[0];
  const float v = (y + 0.5f) / c.size[1];
  const auto lx = static_cast<std::uint32_t>(u * lw);
  const auto ly = static_cast<std::uint32_t>(v * lh);
  const float d = linear[ly * lw + lx];
  const float ndc_x = 2 * u - 1, ndc_y = 1 - 2 * v;
  const float zn = c.p1[0] + c.p1[1] / std::max(d, 0.0001f);
  const float clip[4] = {ndc_x * d, ndc_y * d, zn * d, d};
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
  const float reach = std::min(dist, c.src[3]);
  const float steps_max = std::clamp(c.p0[0], 8.0f, 64.0f);
  const float steps =
      std::clamp(std::ceil(steps_max * reach / std::max(c.src[3], 1.0f)), 8.0f, steps_max);
  const float jitter = Ign(x + 0.5f, y + 0.5f);
  float lit = 0, tot = 0;
  for (int k = 0; k < 64 && k < steps; ++k) {
    const float t = (k + jitter) / steps * reach;
    const V3 sp{cam.x + rdir.x * t, cam.y + rdir.y * t, cam.z + rdir.z * t};
    // The cascades: the test keeps every sample inside cascade 1.
    float cv = -1.0f;
    const float lsx = Row3(s.rows[kShX], sp), lsy = Row3(s.rows[kShY], sp);
    if (std::max(std::fabs(lsx), std::fabs(lsy)) < 0.99f) {
      const float reference = Row3(s.rows[kShZ], sp) - 0.007f;
      cv = Saturate((atlas_depth >= reference + eps ? 1.0f : 0.0f) + (1.0f - atlas_coverage));
    }
    float sv = -1.0f;
    if (s.rows[kNsmP][0] > 0.0f) {
      const float ux = Row3(s.rows[kNsmX], sp), uy = Row3(s.rows[kNsmY], sp);
      if (std::max(std::fabs(ux), std::fabs(uy)) < 0.99f) {
        const float reference = Row3(s.rows[kNsmZ], sp) - s.rows[kNsmP2][0];
        const float lit_here = nsm_depth >= reference + eps ? 1.0f : 0.0f;
        sv = 1.0f - s.rows[kNsmP][0] * (1.0f - lit_here);
      }
    }
    // The world map lies outside in these rows.
    if (cv >= 0 || sv >= 0) {
      lit += std::min(cv >= 0 ? cv : 1.0f, sv >= 0 ? sv : 1.0f);
      tot += 1;
    }
  }
  if (tot < 2.5f) return 0.0f;
  const float ct = Dot(rdir, {s.rows[kShSun][0], s.rows[kShSun][1], s.rows[kShSun][2]});
  const float g = c.p0[2];
  const float hg =
      std::min((1 - g * g) / std::pow(std::max(1 + g * g - 2 * g * ct, 0.001f), 1.5f), 2.0f);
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
    ResetHdrForTesting();
    ResetVolumetricForTesting();
    gpu_state.hdr_mode = true;
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    const bool built = EnsureHdrPipeline(context) && EnsureVolumetricPipeline(context);
    harness_->EndFrame();
    ASSERT_TRUE(built);
    nrhi::BufferDesc ring;
    ring.size = 0x1800;
    ring.memory = nrhi::MemoryKind::kUpload;
    ring_ = device_->CreateBuffer(ring);
    ASSERT_NE(ring_, nullptr);
    mapped_ = static_cast<std::uint8_t*>(device_->MapBuffer(ring_));
    std::memset(mapped_, 0, 0x1800);
    buffers_.push_back(ring_);
  }
  void TearDown() override {
    if (device_) {
      DestroyVolumetricResources(*device_);
      DestroyHdrResources(*device_);
    }
    ResetVolumetricForTesting();
    ResetHdrForTesting();
    ShaderPixelsTest::TearDown();
  }

  nrhi::TextureView* FloatPlane(std::uint32_t width, std::uint32_t height,
                                const std::vector<float>& values) {
    return View(Upload(width, height, nrhi::Format::R32_FLOAT, FloatBytes(values)));
  }

  Image Draw(nrhi::Pipeline* pipeline, nrhi::Texture* target, const HdrConstants& c,
             const std::vector<nrhi::TextureView*>& views, const ShadowRows& rows) {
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
    s.rows[kNsmZ][1] = -0.01f;
    s.rows[kNsmZ][3] = 0.6f;
    s.rows[kNsmP][0] = row.nsm_strength;
    s.rows[kNsmP2][0] = 0.001f;
    s.rows[kNsmP2][3] = 2.0f;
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
        const float low = ShaftReference(linear, kLw, kLh, c, s, row.atlas_depth, row.coverage,
                                         row.nsm_depth, x, y, -1e-4f);
        const float high = ShaftReference(linear, kLw, kLh, c, s, row.atlas_depth, row.coverage,
                                          row.nsm_depth, x, y, 1e-4f);
        const float value = got.At(x, y)[0];
        EXPECT_GE(value, std::min(low, high) - 2e-3f) << x << "," << y;
        EXPECT_LE(value, std::max(low, high) + 2e-3f) << x << "," << y;
        EXPECT_FLOAT_EQ(got.At(x, y)[1], value);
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

INSTANTIATE_TEST_SUITE_P(Backends, VolumetricPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
