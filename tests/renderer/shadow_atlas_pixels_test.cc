// The shadow atlas and the static sun map drawn on both native devices
// (Vulkan on lavapipe, Direct3D 12 on vkd3d, validation on): a caster cube's
// depths in every tile read back against the light transforms worked out
// here, the blurred atlas against a reference of the blur, and the static
// map's depths against its exported depth row.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/shader_table.h"
#include "renderer/shadow_atlas.h"
#include "renderer/shadow_pipelines.h"
#include "renderer/static_sun_map.h"
#include "scene/frame/frame_scene.h"
#include "shadow_test_shader_table.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// Key and fingerprint of the cube mesh. SetUp stores the mesh under this pair and CubeItem hands
// the same pair to its item. They must match on both sides, since a mesh whose fingerprint differs
// from the item's is skipped.
constexpr std::uint32_t kMesh = 0x8240'0000;
constexpr std::uint64_t kFingerprint = 0x0123'4567'89ab'cdefull;

// Vertex layout read by the caster pipelines: position at byte 0, uv at 12, uv2 at 20, weights at
// 28, indices at 32, normal at 36, uv3 at 48. The size doubles as the stride of the vertex view,
// hence the assertion below.
struct SceneVertex {
  float position[3];
  float uv[2];
  float uv2[2];
  std::uint8_t weights[4];
  std::uint8_t indices[4];
  float normal[3];
  float uv3[2];
};
static_assert(sizeof(SceneVertex) == 56);

using Row = std::array<double, 4>;

// A unit cube (-1..1) placed by `world`: rows 0-2 the scaled axes, row 3
// the translation.
struct Box {
  float world[16];
  double scale;
};

// The cube turned by `yaw` about y, scaled by `scale` and moved to `t`.
Box MakeBox(double yaw, double scale, const double (&t)[3]) {
  Box box{};
  const double c = std::cos(yaw), s = std::sin(yaw);
  // The axes are perpendicular unit vectors, so once scaled each row has length `scale`, and Cast
  // relies on that. For yaw 0.5 and scale 2.5, row 0 becomes about (2.194, 0, -1.199).
  const double axes[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 3; ++i) box.world[4 * r + i] = static_cast<float>(scale * axes[r][i]);
  }
  for (int i = 0; i < 3; ++i) box.world[12 + i] = static_cast<float>(t[i]);
  box.world[15] = 1.0f;
  box.scale = scale;
  return box;
}

double Dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Where the light column through clip (u, v) meets the box, for the light
// rows x, y (clip) and z (depth) of world points: the nearest depth, or
// none. `ambiguous` is set near the box's outline.
struct Hit {
  bool covered = false;
  double depth = 0.0;
};
// A slab test: the light column is the line p0 + t * dir, each pair of cube faces limits t to an
// interval, and the column meets the cube when the three intervals overlap. Rows x and y must not
// be parallel, or the determinant d is zero.
Hit Cast(const Box& box, const Row& x, const Row& y, const Row& z, double u, double v) {
  const double ax[3] = {x[0], x[1], x[2]};
  const double ay[3] = {y[0], y[1], y[2]};
  // The cross product of the two clip axes. Moving along it changes neither clip x nor clip y, so
  // it is the direction of the light column. It is not normalised, so t counts in lengths of dir.
  const double dir[3] = {ax[1] * ay[2] - ax[2] * ay[1], ax[2] * ay[0] - ax[0] * ay[2],
                         ax[0] * ay[1] - ax[1] * ay[0]};
  // p0: ax.p = u - x.w, ay.p = v - y.w, dir.p = 0 (Cramer).
  const double rhs[3] = {u - x[3], v - y[3], 0.0};
  const double* m[3] = {ax, ay, dir};
  const auto det = [](const double* a, const double* b, const double* c) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
  };
  const double d = det(m[0], m[1], m[2]);
  double p0[3];
  for (int col = 0; col < 3; ++col) {
    double a[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; i < 3; ++i) a[r][i] = i == col ? rhs[r] : m[r][i];
    }
    p0[col] = det(a[0], a[1], a[2]) / d;
  }
  double t_in = -1e30, t_out = 1e30;
  for (int axis = 0; axis < 3; ++axis) {
    const double row[3] = {box.world[4 * axis], box.world[4 * axis + 1], box.world[4 * axis + 2]};
    const double rel[3] = {p0[0] - box.world[12], p0[1] - box.world[13], p0[2] - box.world[14]};
    // A row is `scale` times a unit axis, so its dot product with an offset is the local
    // coordinate times scale squared. At scale 2.5, a point 2.5 units out along an axis gives 6.25
    // / 6.25 = 1, exactly on the face.
    const double s2 = box.scale * box.scale;
    const double l0 = Dot3(rel, row) / s2;
    const double ld = Dot3(dir, row) / s2;
    // The line runs parallel to this pair of faces, so it either misses the cube or the pair puts
    // no limit on t. Dividing by ld here could give infinities or NaN.
    if (std::fabs(ld) < 1e-12) {
      if (std::fabs(l0) > 1.0) return {};
      continue;
    }
    double t0 = (-1.0 - l0) / ld, t1 = (1.0 - l0) / ld;
    // With a negative ld the line enters through the +1 face: l0 = 0 and ld = -0.5 give t0 = 2 and
    // t1 = -2, which must be put in order before the intervals are intersected.
    if (t0 > t1) std::swap(t0, t1);
    t_in = std::max(t_in, t0);
    t_out = std::min(t_out, t1);
  }
  if (t_in > t_out) return {};
  const auto depth = [&](double t) {
    double p[3];
    for (int i = 0; i < 3; ++i) p[i] = p0[i] + t * dir[i];
    return z[0] * p[0] + z[1] * p[1] + z[2] * p[2] + z[3];
  };
  // Depth is linear along the line, so its minimum lies at one end. The sign of dir is not tied to
  // the light's direction, so both ends are tried.
  return {true, std::min(depth(t_in), depth(t_out))};
}

// Coverage at the texel centre, or -1 when a nudge of a tenth of a texel
// changes it (the rasteriser may go either way there).
int CoverageAt(const Box& box, const Row& x, const Row& y, const Row& z, std::uint32_t px,
               std::uint32_t py, std::uint32_t size, Hit* hit) {
  // Clip y points up while texel rows count down. At size 64 a texel is 0.03125 wide, so texel (0,
  // 0) has its centre at (-0.984375, 0.984375).
  const double texel = 2.0 / size;
  const double u = -1.0 + (px + 0.5) * texel;
  const double v = 1.0 - (py + 0.5) * texel;
  *hit = Cast(box, x, y, z, u, v);
  for (const auto& nudge :
       {std::array<double, 2>{0.1, 0.1}, {-0.1, 0.1}, {0.1, -0.1}, {-0.1, -0.1}}) {
    if (Cast(box, x, y, z, u + nudge[0] * texel, v + nudge[1] * texel).covered != hit->covered) {
      return -1;
    }
  }
  return hit->covered ? 1 : 0;
}

// One blur pass of the tile shader over RG16 texels, as the GPU does it.
std::vector<std::uint16_t> BlurReference(const std::vector<std::uint16_t>& src, std::uint32_t tile,
                                         bool horizontal, bool raw) {
  const std::uint32_t width = 3 * tile;
  // Weights by tile and by distance from the centre texel; taps[] is the reach to either side.
  // Tile 0 adds up to 0.292082 + 2 * 0.233881 + 2 * 0.120078 = 1, so full coverage stays full.
  // Tile 2 is not blurred.
  const float weights[3][3] = {
      {0.292082f, 0.233881f, 0.120078f}, {0.667243f, 0.166379f, 0.0f}, {1.0f, 0.0f, 0.0f}};
  const int taps[3] = {2, 1, 0};
  std::vector<std::uint16_t> out(src.size());
  const auto texel = [&](int x, int y, int c) { return src[2 * (y * width + x) + c] / 65535.0f; };
  // In the raw atlas the second channel is 0 where a caster was drawn and 65535 elsewhere, the
  // reverse of coverage. The first pass writes true coverage, so the second pass is run with `raw`
  // false.
  const auto coverage = [&](int x, int y) { return raw ? 1.0f - texel(x, y, 1) : texel(x, y, 1); };
  for (std::uint32_t y = 0; y < tile; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const int j = static_cast<int>(x / tile);
      // Taps are clamped to the texel's own tile, columns 64 to 127 for tile 1 of size 64, so one
      // cascade does not bleed into its neighbour. Near a border the edge texel is counted more
      // than once.
      const int first = j * static_cast<int>(tile), last = first + static_cast<int>(tile) - 1;
      float sum = 0.0f, depth_sum = 0.0f, hard = 0.0f;
      for (int k = -taps[j]; k <= taps[j]; ++k) {
        const int qx = std::clamp(static_cast<int>(x) + (horizontal ? k : 0), first, last);
        const int qy =
            std::clamp(static_cast<int>(y) + (horizontal ? 0 : k), 0, static_cast<int>(tile) - 1);
        const float c = coverage(qx, qy);
        sum += weights[j][std::abs(k)] * c;
        // Depth is not weighted: an uncovered texel takes the plain mean of its covered
        // neighbours, a covered one keeps its own. In tile 0 with just the neighbour at k = 2
        // fully covered, at depth 0.4, the centre gets depth 0.4 and coverage 0.120078.
        if (k != 0 && c > 0.001f) {
          depth_sum += texel(qx, qy, 0);
          hard += 1.0f;
        }
      }
      float depth = texel(x, y, 0);
      if (coverage(x, y) <= 0.001f && hard > 0.0f) depth = depth_sum / hard;
      out[2 * (y * width + x)] = static_cast<std::uint16_t>(std::lround(depth * 65535.0f));
      out[2 * (y * width + x) + 1] =
          static_cast<std::uint16_t>(std::lround(std::clamp(sum, 0.0f, 1.0f) * 65535.0f));
    }
  }
  return out;
}

// Runs the passes on a real device and reads the images back. SetUp fills the global renderer
// state that the passes work from, the test bodies add targets of their own size, and TearDown
// destroys pipelines, targets and buffers while the harness still holds the device.
class ShadowAtlasPixelsTest : public qel::test::VulkanTest,
                              public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetRendererStateForTesting();
    shader_table::Install(&ShadowTestShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
    GpuState().device = device_;
    GpuState().scene_layout = device_->CreateBindingLayout(SceneBindingLayoutDesc());
    ASSERT_NE(GpuState().scene_layout, nullptr);
    qel::graphics::NativeGuestOutputRenderContext context;
    context.device = device_;
    ASSERT_TRUE(EnsureShadowPsosFrom(
        context, {&ShadowTestShaderTable(), "shadow_entries.hlsl", "shadow_blur.hlsl"}));

    nrhi::BufferDesc ring;
    ring.size = 1u << 20;
    ring.memory = nrhi::MemoryKind::kUpload;
    GpuState().constant_ring.buffer = device_->CreateBuffer(ring);
    ASSERT_NE(GpuState().constant_ring.buffer, nullptr);
    GpuState().constant_ring.mapped =
        static_cast<std::uint8_t*>(device_->MapBuffer(GpuState().constant_ring.buffer));
    std::memset(GpuState().constant_ring.mapped, 0, ring.size);

    // The cube: 24 vertices, 36 indices.
    std::vector<SceneVertex> vertices;
    std::vector<std::uint16_t> indices;
    // Each face has four vertices of its own, because a corner needs a different normal on each
    // face it touches. `axis` and `sign` choose the face and the two bits of `corner` the other
    // coordinates: corner 1 of the +x face is (1, 1, -1).
    for (int axis = 0; axis < 3; ++axis) {
      for (int sign = -1; sign <= 1; sign += 2) {
        const std::uint16_t first = static_cast<std::uint16_t>(vertices.size());
        for (int corner = 0; corner < 4; ++corner) {
          SceneVertex vertex = {};
          const float a = (corner & 1) ? 1.0f : -1.0f, b = (corner & 2) ? 1.0f : -1.0f;
          vertex.position[axis] = static_cast<float>(sign);
          vertex.position[(axis + 1) % 3] = a;
          vertex.position[(axis + 2) % 3] = b;
          vertex.normal[axis] = static_cast<float>(sign);
          vertices.push_back(vertex);
        }
        // Two triangles sharing the edge 1-2. The order is the same for both signs, so three faces
        // wind outward and three inward; the expected depths assume that faces of either winding
        // are drawn.
        for (int index : {0, 1, 2, 2, 1, 3}) indices.push_back(first + index);
      }
    }
    MeshEntry& mesh = GpuState().mesh_store[kMesh];
    mesh.vertex_buffer = Upload(vertices.data(), vertices.size() * sizeof(SceneVertex));
    mesh.index_buffer = Upload(indices.data(), indices.size() * 2);
    ASSERT_TRUE(mesh.vertex_buffer && mesh.index_buffer);
    mesh.vertex_view = {mesh.vertex_buffer, 0,
                        static_cast<std::uint32_t>(vertices.size() * sizeof(SceneVertex)),
                        sizeof(SceneVertex)};
    mesh.index_view = {mesh.index_buffer, 0, static_cast<std::uint32_t>(indices.size() * 2)};
    mesh.fingerprint = kFingerprint;
  }

  // GoogleTest calls this even after a failed assertion in SetUp, so handles may still be null and
  // are tested first. Views go before the textures they look at. The constant ring is destroyed
  // separately because it did not come from Upload.
  void TearDown() override {
    if (device_) {
      for (nrhi::Pipeline* pipeline :
           {GpuState().shadow.caster, GpuState().shadow.caster_clip, GpuState().shadow.blur}) {
        if (pipeline) device_->DestroyPipeline(pipeline);
      }
      ShadowTargets& t = GpuState().shadow_targets;
      for (nrhi::TextureView* view :
           {t.atlas_raw_view, t.atlas_scratch_view, t.atlas_blurred_view, t.static_map_view}) {
        if (view) device_->DestroyTextureView(view);
      }
      for (nrhi::Texture* texture : {t.atlas_raw, t.atlas_scratch, t.atlas_blurred, t.static_map}) {
        if (texture) device_->DestroyTexture(texture);
      }
      for (nrhi::Buffer* buffer : buffers_) device_->DestroyBuffer(buffer);
      if (GpuState().constant_ring.buffer) device_->DestroyBuffer(GpuState().constant_ring.buffer);
      // With the device alive: the shadow dump's readbacks go with the state.
      ResetRendererStateForTesting();
    }
    GpuState().mesh_store.clear();
    harness_.reset();
    ResetRendererStateForTesting();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }

  // Makes a filled vertex or index buffer that buffers_ owns until TearDown, or returns null if
  // creation fails, which SetUp asserts on. Small sizes are raised to 256: the 72 bytes of indices
  // get a 256-byte buffer, though just 72 are copied.
  nrhi::Buffer* Upload(const void* bytes, std::size_t size) {
    nrhi::BufferDesc desc;
    desc.size = std::max<std::size_t>(size, 256);
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageVertexIndex;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    if (!buffer) return nullptr;
    std::memcpy(device_->MapBuffer(buffer), bytes, size);
    buffers_.push_back(buffer);
    return buffer;
  }

  // An RG16 target with its view, in the render-target state.
  void Target(std::uint32_t width, std::uint32_t height, nrhi::Texture** texture,
              nrhi::TextureView** view) {
    *texture = harness_->CreateTarget(width, height, nrhi::Format::RG16_UNORM);
    // A fatal assertion in a helper returns from the helper, not from the test, so callers follow
    // up with HasFatalFailure().
    ASSERT_NE(*texture, nullptr);
    nrhi::TextureViewDesc desc;
    desc.mip_count = 1;
    *view = device_->CreateTextureView(*texture, desc);
    ASSERT_NE(*view, nullptr);
  }

  static DrawItem CubeItem(const Box& box) {
    DrawItem item;
    item.mesh = kMesh;
    item.fp = kFingerprint;
    std::memcpy(item.world, box.world, sizeof(item.world));
    for (int i = 0; i < 3; ++i) {
      item.bounds_min[i] = -1.0f;
      item.bounds_max[i] = 1.0f;
    }
    item.draws = {{4, 0, 0, 36}};
    return item;
  }

  static std::vector<std::uint16_t> Halves(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint16_t> values(bytes.size() / 2);
    std::memcpy(values.data(), bytes.data(), values.size() * 2);
    return values;
  }

  // Checks tile `k` of an RG16 image of 3 x size by size against the box
  // under rows x, y, z; returns the covered texels checked.
  static int ExpectTile(const std::vector<std::uint16_t>& texels, std::uint32_t size,
                        std::uint32_t k, const Box& box, const Row& x, const Row& y, const Row& z) {
    int covered = 0;
    for (std::uint32_t py = 0; py < size; ++py) {
      for (std::uint32_t px = 0; px < size; ++px) {
        Hit hit;
        const int c = CoverageAt(box, x, y, z, px, py, size, &hit);
        if (c < 0) continue;
        // The tiles lie side by side, so a row holds 3 * size texels of two values. For size 64,
        // tile 1 and texel (5, 2) this is 2 * (2 * 192 + 64 + 5) = 906.
        const std::size_t at = 2 * (py * 3 * size + k * size + px);
        if (c == 1) {
          ++covered;
          EXPECT_NEAR(texels[at], hit.depth * 65535.0, 2.0)
              << "tile " << k << " " << px << "," << py;
          EXPECT_EQ(texels[at + 1], 0) << "tile " << k << " " << px << "," << py;
        } else {
          EXPECT_EQ(texels[at], 65535) << "tile " << k << " " << px << "," << py;
          EXPECT_EQ(texels[at + 1], 65535) << "tile " << k << " " << px << "," << py;
        }
        // One wrong matrix would fail thousands of texels, so the scan stops at the first failure.
        // The count is then incomplete, and the callers leave as well.
        if (::testing::Test::HasFailure()) return covered;
      }
    }
    return covered;
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
  std::vector<nrhi::Buffer*> buffers_;
};

TEST_P(ShadowAtlasPixelsTest, CubeDepthsInEveryTileAndTheBlurredAtlas) {
  constexpr std::uint32_t kTile = 64;
  ShadowTargets& targets = GpuState().shadow_targets;
  targets.tile_size = kTile;
  Target(3 * kTile, kTile, &targets.atlas_raw, &targets.atlas_raw_view);
  Target(3 * kTile, kTile, &targets.atlas_scratch, &targets.atlas_scratch_view);
  Target(3 * kTile, kTile, &targets.atlas_blurred, &targets.atlas_blurred_view);
  ASSERT_FALSE(HasFatalFailure());

  FrameScene scene;
  scene.shadow_rows_valid = true;
  // Rows 0, 3 and 4 give a world point's light x, y and depth. Rows 1 and 2 hold scale x, scale y,
  // offset x and offset y for tiles 1 and 2; tile 0 uses x and y unchanged.
  const float rows[5][4] = {{0.12f, 0.0f, 0.03f, 0.05f},
                            {0.5f, 0.5f, 0.2f, -0.1f},
                            {0.25f, 0.25f, -0.3f, 0.2f},
                            {0.02f, 0.11f, -0.04f, -0.02f},
                            {0.01f, 0.02f, 0.05f, 0.5f}};
  std::memcpy(scene.shadow_rows, rows, sizeof(rows));
  const Box box = MakeBox(0.5, 2.5, {1.0, -0.5, 0.5});
  DrawItem cube = CubeItem(box);
  cube.dynobj_kind = 1;
  scene.items = {cube};

  const auto* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  std::uint32_t draws = 0;
  // The cube has one draw range and is drawn once per tile, hence three draws. Both images are
  // then read back in the shader-read state that the pass leaves them in.
  EXPECT_TRUE(RenderShadowAtlas(*context, scene, 0, 0, {}, &draws));
  EXPECT_EQ(draws, 3u);
  const auto texels =
      harness_->EndFrame({{targets.atlas_raw, nrhi::ResourceState::kPixelShaderRead},
                          {targets.atlas_blurred, nrhi::ResourceState::kPixelShaderRead}});
  ASSERT_EQ(texels.size(), 2u);
  const std::vector<std::uint16_t> raw = Halves(texels[0]);
  const std::vector<std::uint16_t> blurred = Halves(texels[1]);
  ASSERT_EQ(raw.size(), 2u * 3 * kTile * kTile);
  ASSERT_EQ(blurred.size(), raw.size());

  const Row z = {rows[4][0], rows[4][1], rows[4][2], rows[4][3]};
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    double sx = 1, sy = 1, ox = 0, oy = 0;
    if (k > 0) {
      sx = rows[k][0];
      sy = rows[k][1];
      ox = rows[k][2];
      oy = rows[k][3];
    }
    // The offset is added after scaling, so it changes just the fourth element. The box centre (1,
    // -0.5, 0.5) has light x 0.185, which tile 1 moves to 0.5 * 0.185 + 0.2 = 0.2925.
    const Row x = {sx * rows[0][0], sx * rows[0][1], sx * rows[0][2], sx * rows[0][3] + ox};
    const Row y = {sy * rows[3][0], sy * rows[3][1], sy * rows[3][2], sy * rows[3][3] + oy};
    EXPECT_GT(ExpectTile(raw, kTile, k, box, x, y, z), 20);
    if (HasFailure()) return;
  }

  // Tiles 0 and 1 as the blur reference; tile 2 is the raw tile with its
  // coverage inverted.
  const std::vector<std::uint16_t> reference =
      BlurReference(BlurReference(raw, kTile, true, true), kTile, false, false);
  // Counts partly covered texels. The comparison would also succeed with no caster edge in the
  // first two tiles, so this shows that there was something to blur.
  int blurred_penumbra = 0;
  for (std::uint32_t py = 0; py < kTile; ++py) {
    for (std::uint32_t px = 0; px < 3 * kTile; ++px) {
      const std::size_t at = 2 * (py * 3 * kTile + px);
      if (px < 2 * kTile) {
        ASSERT_NEAR(blurred[at], reference[at], 2) << px << "," << py;
        ASSERT_NEAR(blurred[at + 1], reference[at + 1], 2) << px << "," << py;
        blurred_penumbra += reference[at + 1] > 0 && reference[at + 1] < 65535;
      } else {
        ASSERT_EQ(blurred[at], raw[at]) << px << "," << py;
        ASSERT_NEAR(blurred[at + 1], 65535 - raw[at + 1], 1) << px << "," << py;
      }
    }
  }
  EXPECT_GT(blurred_penumbra, 20);
}

TEST_P(ShadowAtlasPixelsTest, RebuiltStaticMapDepthsFollowItsDepthRow) {
  constexpr std::uint32_t kSize = 128;
  ShadowTargets& targets = GpuState().shadow_targets;
  targets.static_actual_size = kSize;
  Target(3 * kSize, kSize, &targets.static_map, &targets.static_map_view);
  ASSERT_FALSE(HasFatalFailure());
  // Sets the map's radius to 40 until the test ends. The expected rows below divide by 40 across
  // the map and by 4 * 40 = 160 in depth.
  qel::test::ScopedScalar<double> radius(QEL_FLAG(sorvane_native_render_scene_shadow_static_radius),
                                         40.0);

  FrameScene scene;
  scene.shadow_rows_valid = true;
  scene.shadow_rows[6][0] = 0.3f;
  scene.shadow_rows[6][1] = 0.8f;
  scene.shadow_rows[6][2] = 0.2f;
  scene.cam[0] = 1.3f;
  scene.cam[2] = -0.7f;
  const Box box = MakeBox(0.3, 2.0, {2.0, 0.5, 1.0});
  scene.items = {CubeItem(box)};

  const auto* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  RenderStaticSunMap(*context, scene, 0, 0, 1);
  const StaticSunMapResult result = StaticSunMapResults();
  EXPECT_TRUE(result.valid);
  // The rows from the sun direction s and the camera: E1 = (-s.z, 0, s.x)
  // / h across the sun, depth -s / 4D about the camera's own depth.
  const double length = std::sqrt(0.3 * 0.3 + 0.8 * 0.8 + 0.2 * 0.2);
  const double sun[3] = {0.3 / length, 0.8 / length, 0.2 / length};
  const double h = std::hypot(sun[0], sun[2]);
  const double e1[3] = {-sun[2] / h, 0.0, sun[0] / h};
  const double cam[3] = {1.3, 0.0, -0.7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(result.row0[i], e1[i] / 40.0, 1e-6) << i;
    EXPECT_NEAR(result.row2[i], -sun[i] / 160.0, 1e-6) << i;
  }
  // Depth is 0.5 at the camera and falls toward the sun. Camera dot sun is about 0.285 here, so
  // the constant term is 0.5 + 0.285 / 160 = 0.50178.
  EXPECT_NEAR(result.row2[3], 0.5 + Dot3(cam, sun) / 160.0, 1e-6);
  EXPECT_FLOAT_EQ(result.depth_extent, 160.0f);
  const auto texels =
      harness_->EndFrame({{targets.static_map, nrhi::ResourceState::kPixelShaderRead}});
  ASSERT_EQ(texels.size(), 1u);
  const std::vector<std::uint16_t> map = Halves(texels[0]);
  ASSERT_EQ(map.size(), 2u * 3 * kSize * kSize);
  // Zoom of each tile: at radius 40 they reach about 6.7, 20 and 40 units from the centre. The
  // fourth element is scaled too, which keeps the centre in the middle of the tile. The rows come
  // from the result, so the drawn map is held against what it exports.
  const double scales[3] = {6, 2, 1};
  const Row z = {result.row2[0], result.row2[1], result.row2[2], result.row2[3]};
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const double m = scales[k];
    const Row x = {m * result.row0[0], m * result.row0[1], m * result.row0[2], m * result.row0[3]};
    const Row y = {m * result.row1[0], m * result.row1[1], m * result.row1[2], m * result.row1[3]};
    EXPECT_GT(ExpectTile(map, kSize, k, box, x, y, z), 20);
    if (HasFailure()) return;
  }
}

// Runs both tests on both backends, with the backend's name in the test name instead of an index.
INSTANTIATE_TEST_SUITE_P(Backends, ShadowAtlasPixelsTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
