// Garment shape blending and the wardrobe fit, with the body's answers
// scripted through its render-side operations: normalised weights and the
// half-weight floor, stale generations, the stride, the fit's quality
// limits, reuse of a cached fit and the wardrobe gate after a pause.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qel_test/scoped_setting.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "vr/body/body_render_ops.h"
#include "vr/body/presentation/scene_item_garment.h"

namespace sorvane::native_scene {
namespace {

using vr::body_ik::BodyRenderOps;
using vr::body_ik::RegisterBodyRenderOps;

constexpr std::uint32_t kMesh = 0x82000100;
constexpr std::uint32_t kVertices = 4;
int composed = 0;

bool HandPose(std::uint32_t, std::uint32_t, Matrix* out) {
  *out = kIdentityMatrix;
  return true;
}
// Every vertex moves 0.1 up onto the body.
bool Patch(std::uint32_t, std::uint32_t, const std::uint8_t*, const std::int8_t*, const float* p,
           float* out, float* scale) {
  out[0] = p[0];
  out[1] = p[1] + 0.1f;
  out[2] = p[2];
  if (scale) *scale = 1.0f;
  return true;
}
bool Compose(const Matrix&, const Matrix&, const Matrix&, const Matrix&, const float* vertices,
             std::uint32_t count, float* out) {
  ++composed;
  std::memcpy(out, vertices, count * kGarmentVertexFloats * sizeof(float));
  return true;
}

class SceneItemGarmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    ClearWardrobeState();
    composed = 0;
    ring_.assign(UploadRing::kSize, 0);
    GpuState().vertex_ring.mapped = ring_.data();
    entry_.vertex_view = {nullptr, 0, kVertices * kGarmentStride, kGarmentStride};
    item_.ropa = 1;
    item_.mesh = kMesh;
    item_.ctx = 0x4000;
    ctx_.frame_number = 100;
    ctx_.ring_slice_base = UploadRing::kSliceSize;
    BodyRenderOps link;
    link.get_solved_anchor_bone_matrix = &HandPose;
    link.deform_vertex_to_solved_pose = &Patch;
    link.rebase_vertex_array = &Compose;
    RegisterBodyRenderOps(link);
  }
  void TearDown() override {
    RegisterBodyRenderOps({});
    ClearWardrobeState();
    GpuState().vertex_ring.mapped = nullptr;
    ResetRendererStateForTesting();
  }
  // A generation whose vertices all sit at x = `x` with skinning bytes set.
  void Snapshot(std::uint64_t gen, double seconds, float x) {
    MeshSnapshotRecord record;
    record.stamp = gen;
    record.commit_seconds = seconds;
    record.vertices.assign(kVertices * kGarmentVertexFloats, 0.0f);
    for (std::uint32_t v = 0; v < kVertices; ++v) {
      float* vertex = &record.vertices[v * kGarmentVertexFloats];
      vertex[0] = x;
      vertex[1] = static_cast<float>(v) * 0.1f;
      vertex[7] = 1.0f;  // the skinning bytes (28-35): nonzero
      vertex[8] = 1.0f;
      vertex[13] = 5.0f;
    }
    GpuState().mesh_history[kMesh].push_back(std::move(record));
  }
  void Refer(std::initializer_list<std::pair<std::uint64_t, float>> refs) {
    item_.shape_count = 0;
    for (auto [gen, weight] : refs) {
      item_.shape_gens[item_.shape_count] = gen;
      item_.shape_weights[item_.shape_count++] = weight;
    }
  }
  const float* Ring(const GarmentVertices& v) {
    return reinterpret_cast<const float*>(ring_.data() + v.offset);
  }
  GarmentVertices Blend(bool skater = false) {
    return BlendGarment(ctx_, item_, entry_, kIdentityMatrix, skater);
  }
  void WardrobeOn() {
    ctx_.render_body_active = true;
    ctx_.wardrobe_ready = true;
  }

  std::vector<std::uint8_t> ring_;
  MeshEntry entry_;
  DrawItem item_;
  SceneItemContext ctx_;
};

TEST_F(SceneItemGarmentTest, WeightsAreNormalisedAndNeedHalfInAll) {
  Snapshot(1, 10.0, 1.0f);
  Snapshot(2, 10.1, 3.0f);
  Refer({{1, 0.3f}, {2, 0.3f}});
  const GarmentVertices blended = Blend();
  ASSERT_TRUE(blended.used);
  EXPECT_EQ(blended.offset, UploadRing::kSliceSize);
  EXPECT_EQ(blended.bytes, kVertices * kGarmentStride);
  EXPECT_FLOAT_EQ(Ring(blended)[0], 2.0f);
  EXPECT_EQ(Ring(blended)[7], 0.0f);  // rigid: no skinning
  EXPECT_EQ(Ring(blended)[13], 5.0f);
  EXPECT_EQ(GpuState().vertex_ring_used, 256u);

  const std::uint64_t misses = FrameCount(FrameCounter::kRopaBlendMiss).load();
  Refer({{1, 0.2f}, {2, 0.2f}});
  EXPECT_FALSE(Blend().used);
  EXPECT_EQ(FrameCount(FrameCounter::kRopaBlendMiss).load(), misses + 1);
}

TEST_F(SceneItemGarmentTest, StaleGenerationsAndOtherStridesNeverBlend) {
  Snapshot(1, 10.0, 1.0f);
  Snapshot(2, 10.36, 3.0f);
  Refer({{1, 1.0f}, {2, 0.4f}});
  EXPECT_FALSE(Blend().used);  // generation 1 is 0.36 s old: only 0.4 is left
  Refer({{1, 0.2f}, {2, 1.0f}});
  const GarmentVertices fresh = Blend();
  ASSERT_TRUE(fresh.used);
  EXPECT_FLOAT_EQ(Ring(fresh)[0], 3.0f);
  entry_.vertex_view.stride = 48;
  EXPECT_FALSE(Blend().used);
}

TEST_F(SceneItemGarmentTest, FitQualityLimits) {
  struct Row {
    const char* name;
    std::uint32_t applied, rejected;
    double rms;
    float diag_before, diag_after;
    bool passes;
  };
  const Row rows[] = {
      {"diagonal within 1.25", 100, 0, 0.1, 0.5f, 1.2f, true},
      {"diagonal beyond 1.25", 100, 0, 0.1, 0.5f, 1.3f, false},
      {"79% coverage", 79, 21, 0.1, 1.0f, 1.0f, false},
      {"80% coverage, rms 0.4", 80, 20, 0.4, 1.0f, 1.0f, true},
      {"rms above 0.4", 100, 0, 0.41, 1.0f, 1.0f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WardrobeFitStats stats;
    stats.applied = row.applied;
    stats.rejected = row.rejected;
    stats.vertex_count = row.applied + row.rejected;
    stats.sum_squared_shift = row.rms * row.rms * row.applied;
    stats.diag_before = row.diag_before;
    stats.diag_after = row.diag_after;
    EXPECT_EQ(WardrobeFitPasses(stats), row.passes);
  }
  WardrobeFitStats unaccounted;
  unaccounted.vertex_count = 2;
  unaccounted.applied = 1;
  EXPECT_FALSE(WardrobeFitPasses(unaccounted));
}

TEST_F(SceneItemGarmentTest, TheWardrobeWaitsForTheBodyThenReusesItsFit) {
  Snapshot(1, 10.0, 1.0f);
  Refer({{1, 1.0f}});
  WardrobeOn();
  // First drawn at frame 100: unfitted until frame 118.
  for (std::uint64_t frame : {100u, 117u}) {
    ctx_.frame_number = frame;
    const GarmentVertices v = Blend(true);
    ASSERT_TRUE(v.used);
    EXPECT_FLOAT_EQ(Ring(v)[1], 0.0f);
  }
  EXPECT_EQ(WardrobeFitCount(), 0u);
  ctx_.frame_number = 118;
  GarmentVertices fitted = Blend(true);
  ASSERT_TRUE(fitted.used);
  EXPECT_FLOAT_EQ(Ring(fitted)[1], 0.1f);
  EXPECT_EQ(WardrobeFitCount(), 1u);
  EXPECT_EQ(composed, 0);
  // The same source: the cached fit is carried to the body, not rebuilt.
  ctx_.frame_number = 119;
  GpuState().vertex_ring_used = 0;
  fitted = Blend(true);
  EXPECT_EQ(composed, 1);
  EXPECT_FLOAT_EQ(Ring(fitted)[1], 0.1f);

  // A frame without the body forgets it all; the gate needs 18 frames again
  // and the frame callback's 30-frame readiness.
  ClearWardrobeState();
  ctx_.wardrobe_ready = false;
  ctx_.frame_number = 200;
  Blend(true);
  ctx_.frame_number = 230;
  EXPECT_FLOAT_EQ(Ring(Blend(true))[1], 0.0f);
  ctx_.wardrobe_ready = true;
  GpuState().vertex_ring_used = 0;
  EXPECT_FLOAT_EQ(Ring(Blend(true))[1], 0.1f);
}

}  // namespace
}  // namespace sorvane::native_scene
