// The ambient-occlusion entries of ssao.hlsl on both native devices over
// synthetic depth, luma and occlusion planes, against C++ references of
// their formulas with the same noise, taps and blur weights; and the whole
// chain through ApplySsaoPass with its targets' states checked by the
// validation layer and its grid read back through the ring.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "renderer/frame_stats.h"
#include "renderer/native_scene_post.h"
#include "renderer/post_pipelines.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

using State = nrhi::ResourceState;
constexpr float kPi = 3.14159265f;

// One float channel, row by row, clamped at the edges.
struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> values;
  // Signed coordinates let callers step past an edge: x = -1 clamps to 0 and x = width to width -
  // 1, as clamp addressing does on the GPU. Both dimensions must be at least 1, and values must
  // hold width * height entries.
  float At(std::int64_t x, std::int64_t y) const {
    x = std::clamp<std::int64_t>(x, 0, width - 1);
    y = std::clamp<std::int64_t>(y, 0, height - 1);
    return values[static_cast<std::size_t>(y) * width + x];
  }
  // Point sampling; `bias` moves the coordinate before the floor, so that a
  // tap on a texel edge can be taken on either side.
  float Point(float u, float v, float bias = 0.0f) const {
    // Floor rather than a cast, which would round towards zero: -0.2 must become texel -1 before
    // At clamps it. The bias is in texels, since it is added after the scaling.
    return At(static_cast<std::int64_t>(std::floor(u * width + bias)),
              static_cast<std::int64_t>(std::floor(v * height + bias)));
  }
};

float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
float Frac(float v) { return v - std::floor(v); }
float Lerp(float a, float b, float t) { return a + (b - a) * t; }
// Zero maps to 0, as in HLSL's sign. In GtaoReference this makes the angle 0 when the normal has
// no lean along the slice.
float Sign(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

struct V3 {
  float x, y, z;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Length(V3 a) { return std::sqrt(Dot(a, a)); }
// Has no guard for a zero-length vector, which would divide by zero. Callers pass directions that
// have a length.
V3 Normalize(V3 a) { return a * (1.0f / Length(a)); }

float LinearZ(float d, const float (&proj)[4]) {
  // Computes m32 / (d - m22). Capping the divisor at -1e-6 keeps it negative, so depth 1 neither
  // divides by zero nor flips the sign. With proj[2] = 1 and proj[3] = -0.5, depth 0.5 gives 1,
  // while depth 1 gives 500000 and is cut to 400000.
  return std::clamp(proj[3] / std::min(d - proj[2], -1e-6f), 0.05f, 400000.0f);
}
V3 ViewPos(float u, float v, float z, const float (&proj)[4]) {
  return {(u * 2 - 1) * z / proj[0], (1 - v * 2) * z / proj[1], z};
}
// Noise in [0, 1) that depends on the pixel position alone, so the reference can repeat the
// shader's choice of directions and offsets exactly where it was made.
float Ign(float px, float py) {
  return Frac(52.9829189f * Frac(px * 0.06711056f + py * 0.00583715f));
}

// ps_gtao at pixel (x, y) of a raster the size of L.
float GtaoReference(const Plane& depth, const Plane& luma_plane, const SsaoConstants& c, bool hdr,
                    std::uint32_t x, std::uint32_t y, float bias) {
  // The pixel centre, so the centre and neighbour reads below fall in the middle of a texel and
  // need no bias.
  const float u = (x + 0.5f) / c.size[0];
  const float v = (y + 0.5f) / c.size[1];
  const float zc = depth.Point(u, v);
  // 0 up to the distance p0[2], then rising linearly to 1 over a range of 1 / p0[3]. It is blended
  // in at the end, after the power.
  const float fade = Saturate((zc - c.p0[2]) * c.p0[3]);
  const float luma = luma_plane.Point(u, v);
  // Squaring keeps protection weak on mid tones. With p1[2] = 1.2, a luma of 40/255 gives 0.188
  // and then about 0.035, while a luma of 1 saturates at 1.
  float protect = Saturate(luma * c.p1[2]);
  protect *= protect;
  // Pixels past the fade, fully protected or near black stay unoccluded, and leave before any
  // normal or horizon is worked out. The luma cut is strict: 3/255 = 0.0118 falls under it, 4/255
  // = 0.0157 does not.
  if (fade >= 1.0f || protect >= 0.999f || luma < 0.015f) return 1.0f;
  const V3 p = ViewPos(u, v, zc, c.proj);
  // The normal from the nearer neighbour on each axis.
  const float dx = c.size[2], dy = c.size[3];
  // Taking the side with the smaller depth change keeps the normal off silhouettes: with zc = 2,
  // zl = 2.1 and zr = 5 the left one is used. Both choices give a difference pointing towards
  // growing u, or growing v, so the cross product does not depend on the side. A tie takes the
  // left or upper neighbour.
  const float zl = depth.Point(u - dx, v), zr = depth.Point(u + dx, v);
  const float zu = depth.Point(u, v - dy), zd = depth.Point(u, v + dy);
  const V3 th = std::fabs(zr - zc) < std::fabs(zl - zc) ? ViewPos(u + dx, v, zr, c.proj) - p
                                                        : p - ViewPos(u - dx, v, zl, c.proj);
  const V3 tv = std::fabs(zd - zc) < std::fabs(zu - zc) ? ViewPos(u, v + dy, zd, c.proj) - p
                                                        : p - ViewPos(u, v - dy, zu, c.proj);
  V3 n = Normalize(Cross(tv, th));
  // The camera sits at the origin, so -p points towards it. The flip makes the normal face the
  // camera whatever the signs in the projection do to the winding.
  if (Dot(n, p * -1.0f) < 0.0f) n = n * -1.0f;
  const V3 view = Normalize(p) * -1.0f;
  // Projects the view-space radius to pixels. With p0[0] = 0.8, proj[1] = 2, zc = 2 and 32 rows it
  // is 0.8 * 2 / 2 * 32 * 0.5 = 12.8. The clamp keeps very far pixels from searching under 2
  // pixels and very near ones from searching beyond 64.
  const float radius_px = std::clamp(c.p0[0] * c.proj[1] / zc * c.size[1] * 0.5f, 2.0f, 64.0f);
  const float noise_dir = Ign(x + 0.5f, y + 0.5f);
  // The shifted position gives a second value that differs from the first, so the step offset is
  // not tied to the slice direction.
  const float noise_off = Ign(x + 0.5f + 41.13f, y + 0.5f + 41.13f);
  const float inv_r = 1.0f / std::max(c.p0[0], 0.0001f);
  float vis = 0.0f;
  for (int s = 0; s < 3; ++s) {
    // Three slices share half a turn, because both sides of a slice are searched below. The noise
    // rotates them by up to one slice width.
    const float phi = (s + noise_dir) * kPi / 3.0f;
    const float sx = std::cos(phi), sy = std::sin(phi);
    // The slice's pixel direction turned into a view-space one. y is negated because v runs
    // downwards while view y runs upwards.
    const V3 d = Normalize({sx * c.size[2] / c.proj[0], -sy * c.size[3] / c.proj[1], 0.0f});
    // axis is the normal of the slice plane, ortho the direction in that plane at right angles to
    // the view vector, and np the surface normal projected into the plane. The angles below are
    // all measured within it, from view towards ortho.
    const V3 axis = Normalize(Cross(d, view));
    const V3 ortho = Normalize(d - view * Dot(d, view));
    const V3 np = n - axis * Dot(n, axis);
    const float npl = Length(np);
    // A normal along the axis has no usable projection, and dividing by its length would blow up.
    // Such a slice counts as fully open.
    if (npl < 0.0001f) {
      vis += 1.0f;
      continue;
    }
    // Rounding can push the quotient just past 1, where acos returns NaN, hence the clamp.
    const float cos_n = std::clamp(Dot(np, view) / npl, -1.0f, 1.0f);
    const float ang = Sign(Dot(np, ortho)) * std::acos(cos_n);
    float hcos[2];
    for (int side = 0; side < 2; ++side) {
      const float dir = side == 0 ? -1.0f : 1.0f;
      // A cosine of -1 means no horizon at all. Taps can only raise it.
      float h = -1.0f;
      for (int j = 0; j < 3; ++j) {
        // The power of 1.5 bunches taps near the pixel, and the added 1 keeps the first one off
        // the pixel itself. With radius_px = 12.8 and noise_off = 0.5, fj is 1/6, 1/2 and 5/6, and
        // t about 1.9, 5.5 and 10.7 pixels.
        const float fj = (j + noise_off) / 3.0f;
        const float t = radius_px * fj * std::sqrt(fj) + 1.0f;
        const float su = u + dir * sx * t * c.size[2];
        const float sv = v + dir * sy * t * c.size[3];
        // The bias applies to these taps alone: they can fall on a texel edge, where the CPU and
        // the GPU may round to different texels.
        const V3 ps = ViewPos(su, sv, depth.Point(su, sv, bias), c.proj);
        const V3 d3 = ps - p;
        const float dist2 = std::max(Dot(d3, d3), 1e-8f);
        float cc = Dot(d3, view) / std::sqrt(dist2);
        // Lets an occluder fade out over the last 30 percent of the radius: no change at 0.7 of
        // it, half at 0.85, and -1 from the full radius on. Without it, distant foreground would
        // darken everything behind it.
        cc = Lerp(cc, -1.0f, Saturate(std::sqrt(dist2) * inv_r * 3.333f - 2.333f));
        h = std::max(h, cc);
      }
      hcos[side] = std::clamp(h, -1.0f, 1.0f);
    }
    // The horizons become signed angles, negative on side 0, and are kept within a quarter turn of
    // the projected normal, since light from below the surface does not count.
    const float h1 = ang + std::max(-std::acos(hcos[0]) - ang, -kPi / 2);
    const float h2 = ang + std::min(std::acos(hcos[1]) - ang, kPi / 2);
    const float sin_n = std::sin(ang);
    // The closed-form arc integral of both sides, weighted by the projected normal's length.
    // Facing the camera (ang = 0, npl = 1) with open horizons at -90 and 90 degrees, it is 0.25 *
    // (2 + 2) = 1; with horizons at -60 and 60 degrees it is 0.25 * (1.5 + 1.5) = 0.75.
    vis += npl * 0.25f *
           ((-std::cos(2 * h1 - ang) + cos_n + 2 * h1 * sin_n) +
            (-std::cos(2 * h2 - ang) + cos_n + 2 * h2 * sin_n));
  }
  vis = Saturate(vis / 3.0f);
  // The classic path uses half the exponent, so the same visibility darkens less there than in
  // HDR. Protection and fade then pull the result towards 1, and either of them at 1 removes the
  // occlusion entirely.
  float a = std::pow(vis, hdr ? c.p0[1] : c.p0[1] * 0.5f);
  a = Lerp(a, 1.0f, protect);
  return Lerp(a, 1.0f, fade);
}

// A projection the passes accept (m00 negative, as the game's is).
FrameScene ProjectedScene() {
  // With these entries a depth d linearizes to 0.5 / (1 - d), so 0.5 lies at distance 1. Tests
  // override single entries to move the range.
  FrameScene scene;
  scene.proj[0] = -1.2f;
  scene.proj[5] = 2.0f;
  scene.proj[10] = 1.0f;
  scene.proj[11] = 1.0f;
  scene.proj[14] = -0.5f;
  return scene;
}

std::vector<std::uint8_t> FloatBytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A plane of R8 values as the GPU holds them.
Plane Quantized(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& bytes) {
  // Starting from the rounded b / 255 values gives the reference the same input as the shader, so
  // the tolerances need not cover input rounding.
  Plane plane{width, height, {}};
  for (std::uint8_t b : bytes) plane.values.push_back(b / 255.0f);
  return plane;
}

// Drives single entries of the pass: Build makes the pipelines, the plane helpers upload inputs,
// and Draw runs one entry and returns the raw texels for comparison with the references above.
// Build has to succeed before Draw, which takes its layout and pipelines from SsaoPassState.
class SsaoPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override { ShaderPixelsTest::SetUp(); }
  void TearDown() override {
    // Has to come before the base class's TearDown, while the device is still there to destroy the
    // resources with. The test for null covers a set-up that ended without a device.
    if (device_) DestroySsaoResources(*device_, true);
    ShaderPixelsTest::TearDown();
  }

  // Pipelines are created from a frame's context, so this opens a frame just for that. The frame
  // is ended even on failure, or the next Begin would meet an open one. Tests that switch hdr_mode
  // call it again after the switch.
  bool Build() {
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    const bool built = EnsureSsaoPipeline(context);
    harness_->EndFrame();
    return built;
  }

  nrhi::TextureView* FloatPlane(const Plane& plane) {
    return View(Upload(plane.width, plane.height, nrhi::Format::R32_FLOAT, FloatBytes(plane.values)));
  }
  nrhi::TextureView* BytePlane(std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint8_t>& bytes) {
    return View(Upload(width, height, nrhi::Format::R8_UNORM, bytes));
  }

  // One draw of `pipeline` into `target` (cleared to `clear` first when
  // given) with the block and t0, t1; the target's texels.
  std::vector<std::uint8_t> Draw(int pipeline, nrhi::Texture* target, const SsaoConstants& c,
                                 nrhi::TextureView* t0, nrhi::TextureView* t1,
                                 const float* clear = nullptr, nrhi::Pipeline* explicit_pso = nullptr) {
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    nrhi::Cmd& cmd = *context.cmd;
    if (clear) cmd.ClearColor(target, clear);
    Bind(&cmd, target);
    cmd.SetBindingLayout(SsaoPassState().layout);
    // With explicit_pso given, the pipeline index is ignored; the grid test uses this for a
    // pipeline of its own.
    cmd.SetPipeline(explicit_pso ? explicit_pso : SsaoPassState().pipelines[pipeline]);
    // The 16 counts 32-bit values, not bytes.
    cmd.SetRootConstants(kSsaoParamConstants, 16, &c, 0);
    cmd.SetTextureView(kSsaoParamTexture0, t0);
    // Entries that read a single plane still get both slots bound, the second repeating the first.
    cmd.SetTextureView(kSsaoParamTexture1, t1 ? t1 : t0);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd.Draw(3, 0);
    const std::vector<std::vector<std::uint8_t>> texels =
        harness_->EndFrame({{target, State::kRenderTarget}});
    // No read-back yields an empty vector instead of an out-of-range access, which is why callers
    // assert the size before indexing.
    return texels.empty() ? std::vector<std::uint8_t>{} : texels[0];
  }

  static std::vector<float> Floats(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  }
};

// A valley running down the middle with a gentle slope across, behind a
// base depth.
Plane ValleyDepth(std::uint32_t size, float base) {
  Plane plane{size, size, {}};
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      // Measured from texel centres, so the valley is symmetric. At size 32 and base 2 the first
      // row goes from 2.05 at the left edge to 3.55 at x = 15: the middle lies deepest and the
      // nearer sides occlude it.
      const float dx = std::fabs(static_cast<float>(x) + 0.5f - size * 0.5f);
      plane.values.push_back(base + 0.1f * (size * 0.5f - dx) + 0.02f * y);
    }
  }
  return plane;
}

TEST_P(SsaoPixelsTest, LinearizeMatchesLinearZWithItsClamps) {
  ASSERT_TRUE(Build());
  // The unclamped rows work out by hand as 1 for depth 0.5, 5 for 0.9, and -1 / (0.1 - 0.2) = 10
  // for the last. The near-clamp row gives 0.01, raised to 0.05.
  struct Row {
    float m22, m32, depth;
  };
  // 0.999999 and 1 hit the far clamp, 0 with a small m32 the near one.
  const Row rows[] = {{1.0f, -0.5f, 0.5f}, {1.0f, -0.5f, 0.9f}, {1.0f, -0.5f, 0.999999f},
                      {1.0f, -0.5f, 1.0f}, {1.0f, -0.01f, 0.0f}, {0.2f, -1.0f, 0.1f}};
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.depth);
    FrameScene scene = ProjectedScene();
    scene.proj[10] = row.m22;
    scene.proj[14] = row.m32;
    const SsaoConstants c = MakeSsaoConstants(scene.proj, {4, 4});
    {
      const qel::graphics::NativeGuestOutputRenderContext context = Begin();
      context.cmd->ClearDepth(depth, row.depth);
      // The entry samples the depth texture, so it has to leave the depth-write state between the
      // clear and the draw. The transition back after the draw lets the next row clear it again.
      context.cmd->TransitionTexture(depth, State::kDepthWrite, State::kPixelShaderRead);
      context.cmd->FlushBarriers();
      Bind(context.cmd, target);
      context.cmd->SetBindingLayout(SsaoPassState().layout);
      context.cmd->SetPipeline(SsaoPassState().pipelines[kSsaoLinearize]);
      context.cmd->SetRootConstants(kSsaoParamConstants, 16, &c, 0);
      context.cmd->SetTextureView(kSsaoParamTexture0, depth_view);
      context.cmd->SetTextureView(kSsaoParamTexture1, depth_view);
      context.cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
      context.cmd->Draw(3, 0);
      context.cmd->TransitionTexture(depth, State::kPixelShaderRead, State::kDepthWrite);
      const auto texels = harness_->EndFrame({{target, State::kRenderTarget}});
      ASSERT_EQ(texels.size(), 1u);
      const float expected = LinearZ(row.depth, c.proj);
      // The relative part allows about 4 at the far clamp of 400000, where float steps are coarse.
      // The absolute part still tells the near clamp's 0.05 from an unclamped 0.01.
      for (float value : Floats(texels[0])) EXPECT_NEAR(value, expected, expected * 1e-5f + 1e-3f);
    }
  }
}

TEST_P(SsaoPixelsTest, GtaoFadesWithDepthAndSparesBrightAndDarkPixels) {
  for (const bool hdr : {false, true}) {
    SCOPED_TRACE(hdr ? "HDR" : "classic");
    // Set before Build, so that the pipelines are made for the mode under test.
    GpuState().hdr_mode = hdr;
    ASSERT_TRUE(Build());
    constexpr std::uint32_t kSize = 32;
    // Luma: column 0 near black, column 1 sun-lit, the rest mid grey.
    std::vector<std::uint8_t> luma_bytes(kSize * kSize, 40);
    for (std::uint32_t y = 0; y < kSize; ++y) {
      luma_bytes[y * kSize] = 3;      // 0.0118 < 0.015
      luma_bytes[y * kSize + 1] = 255;  // protection (1 * 1.2) saturates
    }
    const Plane luma = Quantized(kSize, kSize, luma_bytes);
    nrhi::TextureView* luma_view = BytePlane(kSize, kSize, luma_bytes);
    nrhi::Texture* target = Target(kSize, kSize, nrhi::Format::R8_UNORM);
    qel::test::ScopedSetting radius("sorvane_native_render_scene_ssao_radius", "0.8");
    float darkest_at[4] = {};
    const float bases[4] = {2.0f, 150.0f, 200.0f, 250.0f};
    for (int b = 0; b < 4; ++b) {
      const float base = bases[b];
      SCOPED_TRACE(base);
      const Plane depth = ValleyDepth(kSize, base);
      // A narrower view for the far rows keeps the valley's shape on
      // screen, so only the fade tells the rows apart.
      FrameScene scene = ProjectedScene();
      // Scaling by base / 2 cancels the distance: at base 150 proj[5] is 150, and the search
      // radius 0.8 * 150 / 150 * 16 stays at the 12.8 pixels of base 2.
      scene.proj[0] *= base / 2.0f;
      scene.proj[5] *= base / 2.0f;
      const SsaoConstants c = MakeSsaoConstants(scene.proj, {kSize, kSize});
      const std::vector<std::uint8_t> texels =
          Draw(kSsaoGtao, target, c, FloatPlane(depth), luma_view);
      ASSERT_EQ(texels.size(), kSize * kSize);
      float darkest = 1.0f;
      for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
          const float got = texels[y * kSize + x] / 255.0f;
          darkest = std::min(darkest, got);
          // A tap on a texel edge may land on either side.
          float best = 1e9f;
          // The reference is evaluated with the taps unmoved and moved a thousandth of a texel
          // either way, and the closest result counts.
          for (const float bias : {0.0f, 1e-3f, -1e-3f}) {
            best = std::min(best, std::fabs(got - GtaoReference(depth, luma, c, hdr, x, y, bias)));
          }
          EXPECT_LE(best, 2.0f / 255.0f) << x << "," << y;
          // The two special luma columns and the rows past the fade must be exactly white, not
          // merely within the tolerance.
          if (x < 2 || base >= 250.0f) {
            EXPECT_EQ(texels[y * kSize + x], 255) << x << "," << y;
          }
        }
      }
      darkest_at[b] = darkest;
    }
    // Full strength up to 150, about half way at 200, none from 250.
    EXPECT_LT(darkest_at[0], 0.9f);
    EXPECT_LT(darkest_at[1], 0.9f);
    EXPECT_GT(darkest_at[2], darkest_at[1] + 0.1f);
    // Some occlusion must remain half way through the fade, so a fade that ended too early would
    // fail here.
    EXPECT_LT(darkest_at[2], 0.99f);
    EXPECT_EQ(darkest_at[3], 1.0f);
  }
}

TEST_P(SsaoPixelsTest, BlurIsDepthAwareAndSeparable) {
  ASSERT_TRUE(Build());
  constexpr std::uint32_t kW = 24, kH = 12;
  std::vector<std::uint8_t> occlusion(kW * kH);
  Plane depth{kW, kH, {}};
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // Neighbours differ widely in this pattern, so a wrong weight or a missed tap shows up in
      // the result.
      occlusion[y * kW + x] = static_cast<std::uint8_t>((x * 37 + y * 91) % 256);
      // A depth step at x = 12 and y = 6 stops the blur.
      depth.values.push_back((x < 12 ? 10.0f : 14.0f) + (y < 6 ? 0.0f : 0.4f) + 0.01f * x);
    }
  }
  const Plane source = Quantized(kW, kH, occlusion);
  nrhi::TextureView* source_view = BytePlane(kW, kH, occlusion);
  nrhi::TextureView* depth_view = FloatPlane(depth);
  nrhi::Texture* target = Target(kW, kH, nrhi::Format::R8_UNORM);
  // These follow exp(-k * k / 8), a Gaussian with a sigma of 2 texels. The centre's weight of 1
  // enters through the starting values of sum and total.
  const float weights[5] = {1.0f, 0.8825f, 0.6065f, 0.3247f, 0.1353f};
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    SsaoConstants c = MakeSsaoConstants(ProjectedScene().proj, {kW, kH});
    // p1[0] and p1[1] are the blur's step in texels, so one pass works along a single axis.
    c.p1[0] = vertical ? 0.0f : 1.0f;
    c.p1[1] = vertical ? 1.0f : 0.0f;
    const std::vector<std::uint8_t> texels = Draw(kSsaoBlur, target, c, source_view, depth_view);
    ASSERT_EQ(texels.size(), kW * kH);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const float zc = depth.At(x, y);
        float sum = source.At(x, y), total = 1.0f;
        for (int k = 1; k <= 4; ++k) {
          for (const int s : {1, -1}) {
            // Past an edge At repeats the border texel with full depth weight: at x = 0 all four
            // taps to the left read column 0.
            const std::int64_t sx = static_cast<std::int64_t>(x) + (vertical ? 0 : s * k);
            const std::int64_t sy = static_cast<std::int64_t>(y) + (vertical ? s * k : 0);
            // The tolerated depth difference grows with distance. Across x = 12 a step of about 4
            // against a tolerance of 0.56 gives weight 0. Across y = 6 the step is 0.4, and seen
            // from depth 10 against 0.55 it leaves about 0.27, so that edge is only weakened.
            const float wz = Saturate(1.0f - std::fabs(depth.At(sx, sy) - zc) / (zc * 0.05f + 0.05f));
            sum += source.At(sx, sy) * weights[k] * wz;
            total += weights[k] * wz;
          }
        }
        // total starts at 1, so the division is defined even when the depth rejects every
        // neighbour; the pixel then keeps its own value.
        EXPECT_NEAR(texels[y * kW + x] / 255.0f, sum / total, 2.0f / 255.0f) << x << "," << y;
      }
    }
  }
}

TEST_P(SsaoPixelsTest, LumaBoxesHalfResolutionAndFollowsTheToneCurveInHdr) {
  constexpr std::uint32_t kW = 16, kH = 8;
  std::vector<std::uint8_t> colour;
  for (std::uint32_t i = 0; i < kW * kH; ++i) {
    for (int ch = 0; ch < 4; ++ch) colour.push_back(static_cast<std::uint8_t>((i * 53 + ch * 97) % 256));
  }
  const Image image = [&] {
    Image out;
    out.width = kW;
    out.height = kH;
    for (std::size_t i = 0; i < colour.size(); i += 4) {
      out.texels.push_back({colour[i] / 255.0f, colour[i + 1] / 255.0f, colour[i + 2] / 255.0f, 1});
    }
    return out;
  }();
  for (const bool hdr : {false, true}) {
    SCOPED_TRACE(hdr ? "HDR" : "classic");
    GpuState().hdr_mode = hdr;
    ASSERT_TRUE(Build());
    nrhi::TextureView* source = View(Upload(kW, kH, nrhi::Format::RGBA8_UNORM, colour));
    nrhi::Texture* target = Target(kW / 2, kH / 2, nrhi::Format::R8_UNORM);
    const SsaoConstants c = MakeSsaoConstants(ProjectedScene().proj, {kW / 2, kH / 2});
    const std::vector<std::uint8_t> texels = Draw(kSsaoLuma, target, c, source, nullptr);
    ASSERT_EQ(texels.size(), kW * kH / 4);
    for (std::uint32_t y = 0; y < kH / 2; ++y) {
      for (std::uint32_t x = 0; x < kW / 2; ++x) {
        float rgb[3];
        for (int ch = 0; ch < 3; ++ch) {
          // The four source texels under a target texel are averaged first, and the tone curve is
          // applied to the average. The other order would give different values, since the curve
          // is not linear.
          rgb[ch] = (image.At(2 * x, 2 * y)[ch] + image.At(2 * x + 1, 2 * y)[ch] +
                     image.At(2 * x, 2 * y + 1)[ch] + image.At(2 * x + 1, 2 * y + 1)[ch]) /
                    4.0f;
          if (hdr) {
            const float v = std::max(rgb[ch], 0.0f);
            const float t1 = Saturate(1.0f - v);
            // Worked values: v = 0 gives tm = 0 and black, v = 0.5 gives tm = 0.75 and about 0.86,
            // v = 1 gives tm = 1 and about 0.997. For this unorm source the max stays at 1.
            const float tm = std::max(v * 0.25f + 0.75f, 1.0f) - t1 * t1;
            rgb[ch] = Saturate(std::sqrt(std::max(tm * 0.5f, 0.0f)) * 1.41f);
          }
        }
        const float expected = rgb[0] * 0.299f + rgb[1] * 0.587f + rgb[2] * 0.114f;
        EXPECT_NEAR(texels[y * (kW / 2) + x] / 255.0f, expected, 2.0f / 255.0f) << x << "," << y;
      }
    }
  }
}

TEST_P(SsaoPixelsTest, CompositeMultipliesTheColourAndDebugShowsTheTerm) {
  ASSERT_TRUE(Build());
  constexpr std::uint32_t kSize = 8;
  std::vector<std::uint8_t> occlusion(kSize * kSize);
  // A ramp from 0 to 252 in steps of 4, so each texel checks a different factor.
  for (std::uint32_t i = 0; i < occlusion.size(); ++i) occlusion[i] = static_cast<std::uint8_t>(i * 4);
  nrhi::TextureView* a_view = BytePlane(kSize, kSize, occlusion);
  const SsaoConstants c = MakeSsaoConstants(ProjectedScene().proj, {kSize, kSize});
  // This frame is opened only to learn the output's format, which the targets for these two
  // pipelines have to share.
  const qel::graphics::NativeGuestOutputRenderContext probe = Begin();
  const nrhi::Format format = probe.output->GetFormat();
  harness_->EndFrame();
  // An alpha of 1/3 is exact in 2-bit and 8-bit unorm alike, and differs from the 1 that the debug
  // entry writes. It shows that the composite leaves alpha alone.
  const float clear[4] = {0.8f, 0.4f, 0.2f, 1.0f / 3.0f};
  for (const int pipeline : {static_cast<int>(kSsaoComposite), static_cast<int>(kSsaoDebug)}) {
    SCOPED_TRACE(pipeline == kSsaoComposite ? "composite" : "debug");
    nrhi::Texture* target = Target(kSize, kSize, format);
    const std::vector<std::uint8_t> bytes = Draw(pipeline, target, c, a_view, nullptr, clear);
    const Image image = Decode(bytes, kSize, kSize, format);
    ASSERT_EQ(image.texels.size(), kSize * kSize);
    for (std::uint32_t i = 0; i < kSize * kSize; ++i) {
      const float a = occlusion[i] / 255.0f;
      // For example i = 32 holds 128/255 = 0.502, so the composite turns red 0.8 into about 0.40,
      // while debug shows 0.502 in all three channels.
      const Rgba expected = pipeline == kSsaoComposite
                                ? Rgba{clear[0] * a, clear[1] * a, clear[2] * a, clear[3]}
                                : Rgba{a, a, a, 1.0f};
      ExpectNear(image.texels[i], expected, std::to_string(i), 2.0f / 255.0f, true);
    }
  }
}

TEST_P(SsaoPixelsTest, TheChainLeavesItsTargetsAtRestAndItsGridReadsBack) {
  qel::test::ScopedSetting cull("sorvane_native_render_scene_occlusion_cull", "true");
  constexpr std::uint32_t kW = 64, kH = 36;
  FrameScene scene = ProjectedScene();
  scene.proj[14] = -0.1f;  // L = 0.2 at depth 0.5, shown through a unorm target
  scene.cam[1] = 4.0f;
  struct Row {
    const char* hdr;
    const char* msaa;
  };
  const Row rows[] = {{"false", "1"}, {"false", "4"}, {"true", "4"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("hdr ") + row.hdr + " msaa " + row.msaa);
    qel::test::ScopedSetting hdr_setting("sorvane_native_render_scene_hdr", row.hdr);
    qel::test::ScopedSetting msaa_setting("sorvane_native_render_scene_msaa", row.msaa);
    const bool hdr = std::string(row.hdr) == "true";
    // The second frame starts from the states the first one left behind, so a target not returned
    // to its resting state is caught here.
    for (std::uint64_t frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      const qel::graphics::NativeGuestOutputRenderContext* context = harness_->BeginFrame(kW, kH);
      ASSERT_NE(context, nullptr);
      ASSERT_TRUE(EnsurePipeline(*context));
      // EnsurePipeline takes the mode from the setting; this makes sure the rows really run on the
      // path they name.
      ASSERT_EQ(GpuState().hdr_mode, hdr);
      nrhi::Cmd& cmd = *context->cmd;
      cmd.TransitionTexture(context->output, State::kGuestOutput, State::kRenderTarget);
      cmd.FlushBarriers();
      // Dark enough that no pixel is occluded: the output keeps its colour.
      const float dark[4] = {0.01f, 0.01f, 0.01f, 1.0f};
      // In the classic path this luma is under the 0.015 cut of the occlusion entry. The HDR tone
      // curve lifts it to about 0.14, but there the checks only ask that the output stays
      // untouched.
      cmd.ClearColor(context->output, dark);
      cmd.ClearDepth(GpuState().output_targets.depth, 0.5f);
      if (hdr) cmd.ClearColor(GpuState().hdr_plane, dark);
      nrhi::Viewport viewport;
      viewport.width = kW;
      viewport.height = kH;
      nrhi::ScissorRect scissor;
      scissor.right = kW;
      scissor.bottom = kH;
      State output_state = State::kRenderTarget;
      ASSERT_TRUE(ApplySsaoPass(*context, cmd, scene, viewport, scissor, output_state));
      EXPECT_EQ(output_state, State::kRenderTarget);
      EXPECT_EQ(SsaoPassState().occlusion_plane_ready, hdr);
      // No tone map runs in this test to use up the plane, so the flag is dropped by hand before
      // the next frame.
      ClearOcclusionPlaneReady();
      cmd.TransitionTexture(context->output, output_state, State::kGuestOutput);
      const SsaoState& pass = SsaoPassState();
      // Each plane shown through the debug entry from the state it should
      // rest in (A stays readable for the tone map on the HDR path); a
      // wrong state fails validation at the frame's end.
      const PostTarget* planes[4] = {&pass.linear_depth, &pass.plane_a, &pass.plane_b, &pass.luma};
      nrhi::Texture* shown[4] = {};
      const SsaoConstants c = MakeSsaoConstants(scene.proj, pass.raster);
      for (int i = 0; i < 4; ++i) {
        nrhi::Texture* plane = planes[i]->texture;
        const State rest = hdr && i == 1 ? State::kPixelShaderRead : State::kRenderTarget;
        // The size follows the plane, since some are half resolution. The format has to be the one
        // the debug pipeline was made for.
        shown[i] = Target(plane->GetWidth(), plane->GetHeight(), pass.key_format);
        ASSERT_NE(shown[i], nullptr);
        if (rest != State::kPixelShaderRead) {
          cmd.TransitionTexture(plane, rest, State::kPixelShaderRead);
        }
        cmd.FlushBarriers();
        Bind(&cmd, shown[i]);
        cmd.SetBindingLayout(pass.layout);
        cmd.SetPipeline(pass.pipelines[kSsaoDebug]);
        cmd.SetRootConstants(kSsaoParamConstants, 16, &c, 0);
        cmd.SetTextureView(kSsaoParamTexture0, planes[i]->view);
        cmd.SetTextureView(kSsaoParamTexture1, planes[i]->view);
        cmd.Draw(3, 0);
        // All four planes go back to render target, A included, because its ready flag has been
        // cleared and the next frame draws into it again.
        cmd.TransitionTexture(plane, State::kPixelShaderRead, State::kRenderTarget);
      }
      const nrhi::Format format = context->output->GetFormat();
      if (hdr) {
        const auto texels = harness_->EndFrame({{context->output, State::kGuestOutput}});
        ASSERT_EQ(texels.size(), 1u);
        // The HDR path leaves the output to the tone map.
        for (const Rgba& texel : Decode(texels[0], kW, kH, format).texels) {
          ExpectNear(texel, {0.01f, 0.01f, 0.01f, 1}, "output");
        }
        continue;
      }
      // B and luma are drawn for the state check alone; their texels are not read back.
      const auto texels = harness_->EndFrame({{shown[0], State::kRenderTarget},
                                              {shown[1], State::kRenderTarget},
                                              {context->output, State::kGuestOutput}});
      ASSERT_EQ(texels.size(), 3u);
      const float z = LinearZ(0.5f, c.proj);
      for (const Rgba& texel : Decode(texels[0], kW, kH, format).texels) {
        ExpectNear(texel, {z, z, z, 1}, "L");
      }
      // Dark pixels are spared: A holds no occlusion.
      for (const Rgba& texel : Decode(texels[1], kW / 2, kH / 2, format).texels) {
        ExpectNear(texel, {1, 1, 1, 1}, "A");
      }
      for (const Rgba& texel : Decode(texels[2], kW, kH, format).texels) {
        ExpectNear(texel, {0.01f, 0.01f, 0.01f, 1}, "output");
      }
    }
    // Both frames drew the grid; the GPU has finished both copies.
    SceneOcclusionGrid() = OcclusionGrid{};
    ASSERT_TRUE(ConsumeOcclusionGrid(*device_, 10));
    const OcclusionGrid& grid = SceneOcclusionGrid();
    EXPECT_TRUE(grid.valid);
    // The grid has to carry the camera of the frame it was drawn from, not just its depths.
    EXPECT_EQ(grid.cam[1], 4.0f);
    const float z = LinearZ(0.5f, MakeSsaoConstants(scene.proj, {1, 1}).proj);
    // The depth was cleared to one value, so the farthest tap of every tile is the same z.
    for (float cell : grid.cells) ASSERT_NEAR(cell, z, 1e-6f);
  }
}

TEST_P(SsaoPixelsTest, DepthMaxTakesTheFarthestTapOfEachTile) {
  ASSERT_TRUE(Build());
  const qel::graphics::NativeGuestOutputRenderContext context = Begin();
  harness_->EndFrame();
  // The grid's pipeline, as the pass makes it on its first grid frame.
  nrhi::Shader* vertex = CreateProgramShader(*device_, nrhi::ShaderDesc::kStageVertex, "ssao.hlsl",
                                             "vs_main", nullptr);
  nrhi::Shader* pixel = CreateProgramShader(*device_, nrhi::ShaderDesc::kStagePixel, "ssao.hlsl",
                                            "ps_depth_max", nullptr);
  ASSERT_TRUE(vertex && pixel);
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = SsaoPassState().layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_format = nrhi::Format::R32_FLOAT;
  nrhi::Pipeline* pso = Pipeline(desc);
  // Once the pipeline exists it no longer needs the shader objects, so they can go before the
  // result is checked.
  device_->DestroyShader(vertex);
  device_->DestroyShader(pixel);
  ASSERT_NE(pso, nullptr);
  (void)context;

  constexpr std::uint32_t kW = 320, kH = 180;
  Plane depth{kW, kH, {}};
  std::uint32_t state = 12345;
  for (std::uint32_t i = 0; i < kW * kH; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same depths on every run. The shift
    // drops the low bits, which vary least, and the values run from 1 to about 1001.
    state = state * 1664525u + 1013904223u;
    depth.values.push_back(1.0f + (state >> 8) % 100000 * 0.01f);
  }
  nrhi::Texture* target = Target(kGridWidth, kGridHeight, nrhi::Format::R32_FLOAT);
  // Filled in by hand because this entry reads size differently: the last two values are the
  // grid's dimensions, not the texel steps used by the other entries.
  SsaoConstants c;
  c.size[0] = kW;
  c.size[1] = kH;
  c.size[2] = kGridWidth;
  c.size[3] = kGridHeight;
  const std::vector<float> cells = Floats(Draw(0, target, c, FloatPlane(depth), nullptr, nullptr, pso));
  ASSERT_EQ(cells.size(), kGridWidth * kGridHeight);
  for (std::uint32_t ty = 0; ty < kGridHeight; ++ty) {
    for (std::uint32_t tx = 0; tx < kGridWidth; ++tx) {
      // Zero works as a start because all depths are at least 1.
      float expected = 0.0f;
      for (std::uint32_t j = 0; j < 8; ++j) {
        for (std::uint32_t i = 0; i < 8; ++i) {
          // The 64 taps form an even lattice inside the tile: i = 0 sits at 0.0625 of its width
          // and i = 7 at 0.9375, so none reaches into a neighbouring tile.
          const float u = (tx + 0.5f) / kGridWidth + ((i + 0.5f) / 8 * 2 - 1) * 0.5f / kGridWidth;
          const float v = (ty + 0.5f) / kGridHeight + ((j + 0.5f) / 8 * 2 - 1) * 0.5f / kGridHeight;
          expected = std::max(expected, depth.Point(u, v));
        }
      }
      // Compared exactly: a maximum only passes on one of its inputs, and both planes hold 32-bit
      // floats, so nothing is rounded on the way.
      ASSERT_EQ(cells[ty * kGridWidth + tx], expected) << tx << "," << ty;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SsaoPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
