// The reflection pass's march and composite pipelines on both native
// devices, validation on: a water quad's G-buffer in front of a coloured
// wall marched and composited against a C++ reference of both entries;
// intensity 0 leaving the scene plane as it was and the debug views
// replacing it; and the scene shader's octahedral encoding read back
// through the composite's normal view.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/edram_model.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/scene/native_scene_ssr.h"
#include "scene_probe_table.h"
#include "shader_pixels_fixture.h"

namespace sorvane::native_scene::test {
namespace {

// Output and half size.
constexpr std::uint32_t kW = 32;
constexpr std::uint32_t kH = 16;
// Depth of the wall. The water must be nearer than this to show in front of it.
constexpr float kWall = 8.0f;
constexpr Rgba kScene{0.2f, 0.3f, 0.4f, 1.0f};

// Sends a value through half precision and back, so that the reference works with the numbers the
// texture really holds. A depth of 16/3, for example, has no exact half.
float RoundHalf(float v) {
  return HalfToFloat(static_cast<std::uint16_t>(qel::test::EdramFloatToHalf(v)));
}
float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
float Frac(float v) { return v - std::floor(v); }
// The shader function of the same name: 0 up to a, 1 from b on, with a flat slope at both ends. a
// and b must differ.
float SmoothStep(float a, float b, float x) {
  const float t = Saturate((x - a) / (b - a));
  return t * t * (3.0f - 2.0f * t);
}

struct V3 {
  float x = 0, y = 0, z = 0;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Normalize(V3 a) { return a * (1.0f / std::sqrt(Dot(a, a))); }

// Turns two octahedral coordinates into a unit normal. The lower hemisphere is folded over the
// corners, so a negative z has to be unfolded: (1, 1) gives z = -1 and then x = y = 0, the pole
// (0, 0, -1). Both new values are computed before either is stored, since each needs the old ones.
// The sign of 0 counts as +1, unlike the shader's sign(), which would yield 0 there.
V3 OctDecode(float ex, float ey) {
  V3 n{ex, ey, 1.0f - std::fabs(ex) - std::fabs(ey)};
  auto s = [](float v) { return v >= 0.0f ? 1.0f : -1.0f; };
  if (n.z < 0.0f) {
    const float x = (1.0f - std::fabs(ey)) * s(ex);
    const float y = (1.0f - std::fabs(ex)) * s(ey);
    n.x = x;
    n.y = y;
  }
  return Normalize(n);
}

// View space = world space here: |m00| = |m11| = 1 and identity rows.
V3 ViewPos(float u, float v, float z) { return {(u * 2 - 1) * z, (1 - v * 2) * z, z}; }
// The inverse of ViewPos. v runs downwards while y runs upwards, hence the minus. z must not be 0.
void ViewUv(V3 q, float& u, float& v) {
  u = q.x / q.z * 0.5f + 0.5f;
  v = 0.5f - q.y / q.z * 0.5f;
}
// Tells whether the G-buffer surface is the one to be seen at this pixel. A negative weight, as
// the water has, asks only that it is not clearly behind the stored depth, because the water is
// absent from the depth buffer. Other surfaces have to match the depth from both sides. The
// tolerance is 4 % of the depth but at least 0.3, and grows up to nine times at a grazing angle:
// at depth 2 from 0.3 to 2.7.
bool GbufVisible(float gz, float sz, float signed_w, float grazing) {
  const float eps = std::max(gz * 0.04f, 0.3f) * (1.0f + 8.0f * grazing * grazing);
  if (signed_w < 0.0f) return gz < sz + eps;
  return std::fabs(gz - sz) < eps;
}

// The scene of the test: a wall at depth 8 filling the screen and a water
// quad (weight -1, normal up) lying on the plane y = -1 in front of its
// lower part, rows 9 to 15 of the G-buffer.
struct Fixture {
  Image gbuffer;              // kH x kH, values as stored (half precision)
  std::vector<float> depth;   // kW x kW
  Image hdr;                  // kW x kW, the wall's colours
};

// On the plane y = -1 the view position gives (1 - 2v) z = -1, so z = 1 / (2v - 1). Row 9 has v =
// 0.59375 and z = 5.33, in front of the wall. Row 8 would give z = 16, behind it, which is why the
// water starts at row 9.
Fixture MakeFixture() {
  Fixture f;
  f.gbuffer.width = f.gbuffer.height = kH;
  f.gbuffer.texels.assign(kH * kH, Rgba{0, 0, 0, 0});
  for (std::uint32_t j = 9; j < kH; ++j) {
    const float v = (j + 0.5f) / kH;
    const float z = 1.0f / (2.0f * v - 1.0f);
    for (std::uint32_t i = 0; i < kH; ++i) {
      // The encoded normal (0, 1) decodes to straight up, followed by the depth and the signed
      // weight. The texels above stay at weight 0 and reflect nothing.
      f.gbuffer.texels[j * kH + i] = {0.0f, 1.0f, RoundHalf(z), -1.0f};
    }
  }
  f.depth.assign(kW * kW, kWall);
  f.hdr.width = f.hdr.height = kW;
  for (std::uint32_t y = 0; y < kW; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // Red follows the column and green the row, so a hit that is off in either direction changes
      // the colour.
      f.hdr.texels.push_back({RoundHalf(x / 32.0f), RoundHalf(0.25f + y / 64.0f), 0.5f, 1.0f});
    }
  }
  return f;
}

// ps_march for G-buffer texel (i, j); `hit` tells whether a ray was
// accepted.
Rgba MarchReference(const Fixture& f, const float (&c)[32], std::uint32_t i, std::uint32_t j,
                    bool& hit) {
  hit = false;
  const float debug = c[23];
  // An early exit has a colour of its own in debug view 4. In the other views it returns zero,
  // confidence included, so the composite gives the texel no weight.
  auto autopsy = [&](Rgba colour) { return debug > 3.5f ? colour : Rgba{0, 0, 0, 0}; };
  const float u = (i + 0.5f) / kH;
  const float v = (j + 0.5f) / kH;
  const Rgba g = f.gbuffer.texels[j * kH + i];
  const float wrefl = std::fabs(g[3]);
  const float gz = g[2];
  // Comes before the debug colours: a texel without reflection is black in view 4 as well.
  if (wrefl < 0.004f) return {0, 0, 0, 0};
  V3 p = ViewPos(u, v, gz);
  const V3 n = OctDecode(g[0], g[1]);
  const V3 view = Normalize(p);
  const float grazing = 1.0f - Saturate(std::fabs(Dot(n, view)));
  // Reads the nearest texel without filtering, since blending two depths would invent a surface
  // between them. The clamp keeps u or v of exactly 1 inside the image.
  const auto depth_at = [&](float su, float sv) {
    const auto x = std::clamp<std::int32_t>(static_cast<std::int32_t>(su * kW), 0, kW - 1);
    const auto y = std::clamp<std::int32_t>(static_cast<std::int32_t>(sv * kW), 0, kW - 1);
    return f.depth[y * kW + x];
  };
  if (!GbufVisible(gz, depth_at(u, v), g[3], grazing)) return autopsy({0, 1, 0, 1});
  const V3 r = view - n * (2.0f * Dot(view, n));
  // Fades out rays that turn back to the viewer, where the screen holds no picture of what they
  // would meet: full strength up to a cosine of 0.95, none from 0.995 on.
  const float degen = 1.0f - SmoothStep(0.95f, 0.995f, Dot(r, view * -1.0f));
  if (degen <= 0.0f) return autopsy({0, 0, 1, 1});
  // Lifts the start off the surface along the normal, so the ray does not at once hit the surface
  // it leaves. The distance grows with depth, as the depth error does.
  p = p + n * (0.02f + gz * 0.004f);
  float t_far = c[24];
  // A ray coming towards the camera is cut where its depth falls to 0.2. Beyond the camera plane
  // the projection below would divide by zero or flip sign.
  if (r.z < 0.0f) t_far = std::min(t_far, (p.z - 0.2f) / -r.z);
  t_far = std::max(t_far, 0.05f);
  const V3 q1 = p + r * t_far;
  float uv0[2], uv1[2];
  ViewUv(p, uv0[0], uv0[1]);
  ViewUv(q1, uv1[0], uv1[1]);
  const float dseg[2] = {uv1[0] - uv0[0], uv1[1] - uv0[1]};
  float s_max = 1.0f;
  // Shortens the segment so that it ends at the border of the screen. Axes along which the ray
  // hardly moves are left out, which also avoids a division by almost zero.
  for (int a = 0; a < 2; ++a) {
    if (dseg[a] > 1e-6f) s_max = std::min(s_max, (1.0f - uv0[a]) / dseg[a]);
    if (dseg[a] < -1e-6f) s_max = std::min(s_max, -uv0[a] / dseg[a]);
  }
  // The ray starts at the border heading out, or covers no distance on the screen, as when it runs
  // along the view direction.
  if (s_max <= 0.0f || dseg[0] * dseg[0] + dseg[1] * dseg[1] < 1e-10f) {
    return autopsy({0, 1, 1, 1});
  }
  // Along a straight line on the screen 1/z is linear and z is not, so the reciprocals are
  // interpolated. Half way between depths 2 and 8 the ray is at 3.2, not at 5.
  const float w0 = 1.0f / p.z;
  const float w1 = 1.0f / q1.z;
  const float steps = std::max(c[20], 8.0f);
  // A fixed pattern per texel between 0 and 0.5, which moves the samples and breaks up banding.
  // Sample k lies at (k + 0.5 + jitter) / steps, so the last one still falls short of s_max.
  const float jitter =
      0.5f * Frac(52.9829189f * Frac((i + 0.5f) * 0.06711056f + (j + 0.5f) * 0.00583715f));
  // Depth of the ray minus depth of the scene at a point of the segment; positive means that the
  // ray has gone behind a surface.
  const auto ray_dz = [&](float s, float& su, float& sv, float& z) {
    su = uv0[0] + dseg[0] * s;
    sv = uv0[1] + dseg[1] * s;
    z = 1.0f / (w0 + (w1 - w0) * s);
    return z - depth_at(su, sv);
  };
  bool too_thick = false;
  float hit_u = 0, hit_v = 0;
  float prev_s = 0.0f;
  for (int k = 0; k < 64 && k < steps; ++k) {
    const float s = (k + 0.5f + jitter) / steps * s_max;
    float su, sv, z;
    const float dz = ray_dz(s, su, sv, z);
    if (dz > 0.0f) {
      // The surface was crossed between the previous sample and this one. Six halvings narrow that
      // to 1/64 of the gap, and hi and the h values keep the nearest point found that is still
      // behind the surface.
      float lo = prev_s, hi = s;
      float hu = su, hv = sv, hz = z, hdz = dz;
      for (int b = 0; b < 6; ++b) {
        const float mid = 0.5f * (lo + hi);
        float mu, mv, mz;
        const float mdz = ray_dz(mid, mu, mv, mz);
        if (mdz > 0.0f) {
          hi = mid;
          hu = mu;
          hv = mv;
          hz = mz;
          hdz = mdz;
        } else {
          lo = mid;
        }
      }
      // A crossing counts while the ray is less than the thickness behind the surface. At the wall
      // that is about 1 x (1 + 8 x 0.03) = 1.24. A ray deeper than that passes behind the object,
      // and the march goes on to look for another hit.
      if (hdz < c[21] * (1.0f + hz * 0.03f)) {
        hit = true;
        hit_u = hu;
        hit_v = hv;
        break;
      }
      too_thick = true;
    }
    prev_s = s;
  }
  if (!hit) return autopsy(too_thick ? Rgba{1, 0, 0, 1} : Rgba{1, 1, 0, 1});
  // The confidence falls to 0 over the last twelfth of the screen, so a reflection fades out
  // instead of stopping at the border. A hit at u = 0.03125 gets 12 x 0.03125 = 0.375.
  const float edge = Saturate(std::min(std::min(hit_u, 1 - hit_u), std::min(hit_v, 1 - hit_v)) * 12);
  const float conf = degen * edge;
  if (debug > 3.5f) return {conf, conf, conf, 1};
  const Rgba colour = f.hdr.Bilinear(hit_u, hit_v);
  // The limit of 3 keeps a very bright texel from dominating the blur of the composite. The
  // confidence goes along as alpha.
  return {std::min(colour[0], 3.0f), std::min(colour[1], 3.0f), std::min(colour[2], 3.0f), conf};
}

// ps_composite blended over the scene colour for output pixel (x, y),
// from the march's read-back result.
Rgba CompositeReference(const Fixture& f, const Image& result, const float (&c)[32],
                        std::uint32_t x, std::uint32_t y) {
  const float debug = c[23];
  const float u = (x + 0.5f) / kW;
  const float v = (y + 0.5f) / kW;
  // Two output pixels in each direction share one G-buffer texel, which is read without filtering:
  // a blend of two encoded normals could decode to an unrelated direction.
  const Rgba g = f.gbuffer.texels[(y / 2) * kH + x / 2];
  const float wrefl = std::fabs(g[3]);
  // Without reflection the normal is (-1, -1, -1), which the normal view maps to black.
  const V3 nw = wrefl < 0.004f ? V3{-1, -1, -1} : OctDecode(g[0], g[1]);
  if (debug > 1.5f && debug < 2.5f) return {nw.x * 0.5f + 0.5f, nw.y * 0.5f + 0.5f, nw.z * 0.5f + 0.5f, 1};
  // Has to return before the blur, so that the ray colours are shown texel by texel and unmixed.
  if (debug > 3.5f) return result.At(x / 2, y / 2);
  float vis = 0.0f;
  if (wrefl >= 0.004f) {
    const float grazing = 1.0f - Saturate(std::fabs(Dot(nw, Normalize(ViewPos(u, v, g[2])))));
    // Tested against the full-size depth of this very pixel, so the edge of the reflecting surface
    // is sharper than the half-size result alone allows.
    vis = GbufVisible(g[2], f.depth[y * kW + x], g[3], grazing) ? 1.0f : 0.0f;
  }
  if (debug > 2.5f) return {wrefl, vis, 0, 1};
  const float d = 1.0f / kW;
  const Rgba centre = result.Bilinear(u, v);
  const Rgba taps[4] = {result.Bilinear(u + d, v), result.Bilinear(u - d, v),
                        result.Bilinear(u, v + d), result.Bilinear(u, v - d)};
  // The centre counts six times and each of the four neighbours once, each multiplied by its
  // confidence. Texels whose ray missed therefore do not darken their neighbours. The taps are one
  // output pixel away, half a texel of the result.
  float wsum = 6.0f * centre[3];
  float sum[3] = {centre[0] * wsum, centre[1] * wsum, centre[2] * wsum};
  for (const Rgba& t : taps) {
    for (int k = 0; k < 3; ++k) sum[k] += t[k] * t[3];
    wsum += t[3];
  }
  Rgba rgb = centre;
  // Where no ray hit nearby, the sum is 0 and the division is skipped.
  if (wsum > 0.0001f) {
    for (int k = 0; k < 3; ++k) rgb[k] = sum[k] / wsum;
  }
  // With full confidence everywhere the sum is 6 + 4 = 10, so this brings it back to 0 to 1.
  const float a = wsum / 10.0f;
  if (debug > 0.5f && debug < 1.5f) return {rgb[0], rgb[1], rgb[2] + 0.15f * a, 1};
  const float alpha = Saturate(a * wrefl * vis * c[22]);
  Rgba out;
  // The blend that the pipeline's fixed function does on the device: source times alpha plus scene
  // times the rest. The scene's own alpha is left alone.
  for (int k = 0; k < 3; ++k) out[k] = rgb[k] * alpha + kScene[k] * (1 - alpha);
  out[3] = kScene[3];
  return out;
}

// Packs the four channels as 16-bit halves, low byte first, without padding between rows: 8 bytes
// for each texel.
std::vector<std::uint8_t> HalfBytes(const Image& image) {
  std::vector<std::uint8_t> bytes;
  for (const Rgba& texel : image.texels) {
    for (float value : texel) {
      const auto h = static_cast<std::uint16_t>(qel::test::EdramFloatToHalf(value));
      bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(h >> 8));
    }
  }
  return bytes;
}

// The program's rows and the scene probes' in one table, for the Direct3D
// 12 compiler.
const ShaderTable& CombinedTable() {
  // Static locals are set up once and in order, so rows and texts are filled before the table is
  // made from them. They live until the program ends, which keeps the pointer given to Install
  // valid across tests.
  static const std::vector<PrecompiledShader> rows = [] {
    std::vector<PrecompiledShader> all;
    for (const ShaderTable* table : {&NativeShaderTable(), &SceneProbeShaderTable()}) {
      all.insert(all.end(), table->rows.begin(), table->rows.end());
    }
    return all;
  }();
  static const std::vector<EmbeddedShaderText> texts = [] {
    std::vector<EmbeddedShaderText> all;
    for (const ShaderTable* table : {&NativeShaderTable(), &SceneProbeShaderTable()}) {
      all.insert(all.end(), table->texts.begin(), table->texts.end());
    }
    return all;
  }();
  static const ShaderTable table{rows, texts};
  return table;
}

class SsrPixelsTest : public ShaderPixelsTest {
 protected:
  void SetUp() override {
    ShaderPixelsTest::SetUp();
    // The table and the HDR state below have to be set before EnsureSsrPipeline, which builds its
    // pipelines from them.
    shader_table::Install(&CombinedTable());
    GpuState().hdr_mode = true;
    GpuState().hdr_format = static_cast<std::uint32_t>(nrhi::Format::RGBA16_FLOAT);
    GpuState().msaa_samples = 1;
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    // The result is kept and the frame ended before the check, because an assertion that returns
    // in between would leave the frame open.
    const bool built = EnsureSsrPipeline(context);
    harness_->EndFrame();
    ASSERT_TRUE(built);
    fixture_ = MakeFixture();
    gbuffer_ = View(Upload(kH, kH, nrhi::Format::RGBA16_FLOAT, HalfBytes(fixture_.gbuffer)));
    std::vector<std::uint8_t> depth(kW * kW * 4);
    std::memcpy(depth.data(), fixture_.depth.data(), depth.size());
    depth_ = View(Upload(kW, kW, nrhi::Format::R32_FLOAT, depth));
    hdr_ = View(Upload(kW, kW, nrhi::Format::RGBA16_FLOAT, HalfBytes(fixture_.hdr)));
    ASSERT_TRUE(gbuffer_ && depth_ && hdr_);
  }
  void TearDown() override {
    // The device can be null when the base set-up did not get as far as making one. The pass's
    // resources go before the base class releases what they were created on.
    if (device_) DestroySsrResources(*device_);
    ShaderPixelsTest::TearDown();
  }

  // Constant block C of the march (the composite's size row is set
  // before its draw).
  static void Constants(float (&c)[32], float intensity, float debug) {
    // The reference functions read the same block by index: 20 is the number of steps (48), 21 the
    // thickness (1), 22 the intensity, 23 the debug view and 24 the longest ray (250). The first
    // four entries are the target size and its reciprocal.
    const float block[32] = {kH, kH, 1.0f / kH, 1.0f / kH, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0,
                             0,  0,  1,         0,         48, 1, intensity, debug,
                             250, 0, 0, 0, 0, 1, 1, 0};
    std::memcpy(c, block, sizeof(block));
  }

  // The march into a half-size result and the composite over a scene
  // plane cleared to kScene, in one frame; both read back.
  void Run(const float (&c)[32], nrhi::TextureView* gbuffer, Image& result, Image& out) {
    nrhi::Texture* result_target = Target(kH, kH, nrhi::Format::RGBA16_FLOAT);
    nrhi::Texture* plane = Target(kW, kW, nrhi::Format::RGBA16_FLOAT);
    ASSERT_TRUE(result_target && plane);
    nrhi::TextureView* result_view = View(result_target);
    const SsrState& pass = SsrPassState();
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    nrhi::Cmd* cmd = context.cmd;
    cmd->ClearColor(plane, kScene.data());
    cmd->SetBindingLayout(pass.layout);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->SetRootConstants(0, 32, c, 0);
    Bind(cmd, result_target);
    cmd->SetPipeline(pass.pipelines[kSsrMarch]);
    cmd->SetTextureView(1, gbuffer);
    cmd->SetTextureView(2, depth_);
    cmd->SetTextureView(3, hdr_);
    cmd->Draw(3, 0);
    // The composite samples what the march has just drawn, so the result changes state, and the
    // barrier is flushed before the next draw.
    cmd->TransitionTexture(result_target, nrhi::ResourceState::kRenderTarget,
                           nrhi::ResourceState::kPixelShaderRead);
    cmd->FlushBarriers();
    const float size[4] = {kW, kW, 1.0f / kW, 1.0f / kW};
    // Replaces the first four constants by the full output size. The other 28 stay as the march
    // had them, so intensity and debug view reach the composite too.
    cmd->SetRootConstants(0, 4, size, 0);
    Bind(cmd, plane);
    cmd->SetPipeline(pass.pipelines[kSsrComposite]);
    // The slots shift between the passes: the G-buffer moves from 1 to 2 and the depth from 2 to
    // 3, so all three have to be bound again.
    cmd->SetTextureView(1, result_view);
    cmd->SetTextureView(2, gbuffer);
    cmd->SetTextureView(3, depth_);
    cmd->Draw(3, 0);
    // Each texture is listed with the state it is in at this point: the result was made readable,
    // the plane is still a render target.
    const auto read = harness_->EndFrame({{result_target, nrhi::ResourceState::kPixelShaderRead},
                                          {plane, nrhi::ResourceState::kRenderTarget}});
    ASSERT_EQ(read.size(), 2u);
    result = Decode(read[0], kH, kH, nrhi::Format::RGBA16_FLOAT);
    out = Decode(read[1], kW, kW, nrhi::Format::RGBA16_FLOAT);
  }

  Fixture fixture_;
  nrhi::TextureView* gbuffer_ = nullptr;
  nrhi::TextureView* depth_ = nullptr;
  nrhi::TextureView* hdr_ = nullptr;
};

TEST_P(SsrPixelsTest, AWaterQuadBeforeAColouredWallMarchesAndCompositesAsTheReference) {
  float c[32];
  Constants(c, 1.0f, 0.0f);
  Image result, out;
  Run(c, gbuffer_, result, out);
  ASSERT_EQ(result.texels.size(), kH * kH);
  ASSERT_EQ(out.texels.size(), kW * kW);
  int hits = 0;
  for (std::uint32_t j = 0; j < kH; ++j) {
    for (std::uint32_t i = 0; i < kH; ++i) {
      bool hit = false;
      const Rgba expected = MarchReference(fixture_, c, i, j, hit);
      hits += hit ? 1 : 0;
      ExpectNear(result.At(i, j), expected,
                 "march " + std::to_string(i) + "," + std::to_string(j), 2.0f / 255.0f, true);
    }
  }
  // Every water texel sees the wall above it; a ray keeps its column, so
  // the outer columns' hits lie within 1/12 of the screen's side and fade.
  EXPECT_EQ(hits, 112);
  // Column 0 has its centre at u = 0.5 / 16 = 0.03125, and 12 times that is 0.375. Column 15
  // mirrors it, and column 8 is far enough inside for full confidence.
  EXPECT_NEAR(result.At(0, 14)[3], 0.375f, 0.01f);
  EXPECT_NEAR(result.At(15, 14)[3], 0.375f, 0.01f);
  EXPECT_NEAR(result.At(8, 14)[3], 1.0f, 0.01f);
  int replaced = 0;
  for (std::uint32_t y = 0; y < kW; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // The reference starts from the march as read back, not as computed, so a small difference
      // in the march is not counted a second time here.
      const Rgba expected = CompositeReference(fixture_, result, c, x, y);
      ExpectNear(out.At(x, y), expected, "composite " + std::to_string(x) + "," + std::to_string(y));
      if (std::fabs(expected[0] - kScene[0]) > 0.1f) ++replaced;
    }
  }
  // Guards against a comparison that passes because both sides leave the scene untouched: well
  // over a hundred pixels must differ visibly in red.
  EXPECT_GT(replaced, 150);
}

TEST_P(SsrPixelsTest, IntensityZeroLeavesThePlaneAndTheDebugViewsReplaceIt) {
  const struct Row {
    const char* what;
    float intensity, debug;
  } rows[] = {{"intensity 0", 0.0f, 0.0f},
              {"debug 1, the blended result", 1.0f, 1.0f},
              {"debug 2, the normal", 1.0f, 2.0f},
              {"debug 3, weight and visibility", 1.0f, 3.0f},
              {"debug 4, the ray ends", 1.0f, 4.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    float c[32];
    Constants(c, row.intensity, row.debug);
    Image result, out;
    Run(c, gbuffer_, result, out);
    ASSERT_EQ(out.texels.size(), kW * kW);
    for (std::uint32_t y = 0; y < kW; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        const std::string where = std::to_string(x) + "," + std::to_string(y);
        // With intensity 0 the blend's alpha is 0 everywhere, so the cleared colour has to
        // survive, here within a closer tolerance than the default comparison needs to show.
        if (row.debug == 0.0f) {
          ExpectNear(out.At(x, y), kScene, where, 1e-3f);
        } else {
          // Alpha 1: nothing of the plane's colour is left.
          ExpectNear(out.At(x, y), CompositeReference(fixture_, result, c, x, y), where);
        }
      }
    }
    if (row.debug == 4.0f) {
      // The ray ends: a reflected ray's confidence, black without water.
      EXPECT_NEAR(out.At(16, 28)[0], 1.0f, 2.0f / 255.0f);
      EXPECT_NEAR(out.At(16, 2)[0], 0.0f, 2.0f / 255.0f);
    }
  }
}

TEST_P(SsrPixelsTest, TheSceneShadersEncodingRoundTripsThroughTheDecodeOfTheCompositeView) {
  // The probe writes each G-buffer texel's encoded normal (see
  // scene_probe.hlsl); the composite's normal view decodes it.
  const ShaderTable& table = CombinedTable();
  const char* text = FindShaderText(table, "scene_probe.hlsl");
  nrhi::Shader* vs = device_->CreateShader(MakeShaderDesc(
      table, nrhi::ShaderDesc::kStageVertex, "scene_probe.hlsl", text, "vs_fullscreen_probe",
      nullptr, ""));
  nrhi::Shader* ps = device_->CreateShader(MakeShaderDesc(
      table, nrhi::ShaderDesc::kStagePixel, "scene_probe.hlsl", text, "ps_octahedral_probe",
      nullptr, ""));
  ASSERT_TRUE(vs && ps);
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = GpuState().scene_layout;
  desc.vertex_shader = vs;
  desc.pixel_shader = ps;
  desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
  desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
  desc.color_format = nrhi::Format::RGBA16_FLOAT;
  desc.sample_count = 1;
  nrhi::Pipeline* probe = Pipeline(desc);
  // The pipeline is already made, so the shaders can go. Doing it before the check releases them
  // even if the creation failed.
  device_->DestroyShader(vs);
  device_->DestroyShader(ps);
  ASSERT_NE(probe, nullptr);
  nrhi::Texture* encoded = Target(kH, kH, nrhi::Format::RGBA16_FLOAT);
  ASSERT_NE(encoded, nullptr);
  nrhi::TextureView* encoded_view = View(encoded);
  {
    // A frame of its own, which leaves the encoded texture in the readable state that Run expects
    // of a G-buffer.
    const qel::graphics::NativeGuestOutputRenderContext context = Begin();
    Bind(context.cmd, encoded);
    context.cmd->SetBindingLayout(GpuState().scene_layout);
    context.cmd->SetPipeline(probe);
    context.cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    context.cmd->Draw(3, 0);
    context.cmd->TransitionTexture(encoded, nrhi::ResourceState::kRenderTarget,
                                   nrhi::ResourceState::kPixelShaderRead);
    context.cmd->FlushBarriers();
    harness_->EndFrame();
  }
  float c[32];
  // Debug view 2 returns the decoded normal before visibility and the march result are used, so
  // the depth and the wall of the fixture have no influence here.
  Constants(c, 1.0f, 2.0f);
  Image result, out;
  Run(c, encoded_view, result, out);
  ASSERT_EQ(out.texels.size(), kW * kW);
  // The probe's normals: longitude from the column, latitude from the row,
  // both poles and the folded lower hemisphere included.
  for (std::uint32_t y = 0; y < kW; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      // Four output pixels share one texel, hence the halving before the centre offset. The angle
      // is measured from +z: row 0 gives 0.5 / 16 of pi, about 0.098.
      const float theta = ((y / 2) + 0.5f) / kH * 3.14159265f;
      const float phi = ((x / 2) + 0.5f) / kH * 6.28318531f;
      const V3 n{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                 std::cos(theta)};
      ExpectNear(out.At(x, y), {n.x * 0.5f + 0.5f, n.y * 0.5f + 0.5f, n.z * 0.5f + 0.5f, 1},
                 std::to_string(x) + "," + std::to_string(y), 3e-3f);
    }
  }
}

// Runs each test of the suite once for each device, with the device's name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, SsrPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12), BackendName);

}  // namespace
}  // namespace sorvane::native_scene::test
