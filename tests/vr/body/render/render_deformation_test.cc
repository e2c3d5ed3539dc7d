// The render-side deformation of the local skater after Finalize: the
// anchor bone of a draw, the rebase of a stored vertex array, skinning and
// seam deformation of single vertices, the hand position late latch and the
// shadow palette. References are worked out here from the frame's own
// matrices: position · inverse(native) · solved, and blends of them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "finalized_frame.h"
#include "vr/body/anchor_history.h"
#include "vr/body/body.h"
#include "vr/body/body_anchor.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/render/render_anchor.h"
#include "vr/body/render/render_deformation.h"
#include "vr/body/render/render_frame.h"
#include "vr/body/render/render_hand_late_latch.h"
#include "vr/body/render/render_palette.h"
#include "vr/body/render/shadow_palette.h"

namespace sorvane::vr::body_ik {
namespace {

using test::DrawPalette;
using test::DrawRow;
using test::Inverse;
using test::kArmModel;
using test::kBodyModel;
using test::kSkater;
using test::Map;
using test::Mul;
using test::NativePose;
using test::RotationX;
using test::RotationY;
using test::SameMatrix;
using test::SolveDelta;
using test::SourceRange;
using test::Translation;

// Puts a frame into its finalized state with a chosen set of solved bones, then compares each
// deformation call with a result computed separately from the native and solved matrices. The
// fixture publishes draws with known slot maps; in the body draw slot and bone numbers are equal.
// StartFrame begins, captures and finalizes in that order, and a bone left out of its list takes
// the fallback or refusal path. Frame, influence cache, hand records and flags persist between
// calls, so tables that disturb them set them up again for each row. The late-latch and shadow
// tests edit a copy of the drawn palette and check the slots that must stay put as well as those
// that move.
constexpr std::uint32_t kLegsModel = 0x41000200;
constexpr std::uint32_t kLegsShoulderModel = 0x41000300;
constexpr std::uint32_t kPartModel = 0x41000400;

// Unequal factors are the point of this helper: they make normals need the inverse transpose and
// push a blend past the accepted scale range.
Matrix Scale(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[0] = x;
  m.m[5] = y;
  m.m[10] = z;
  return m;
}

// Adds element by element without normalising, so callers pass shares that sum to one. The sum
// starts from a zero matrix, not identity.
Matrix Weighted(std::initializer_list<std::pair<float, Matrix>> parts) {
  Matrix out{};
  for (const auto& [w, m] : parts) {
    for (int k = 0; k < 16; ++k) out.m[k] += w * m.m[k];
  }
  return out;
}

// The tolerance bounds each component separately, not the distance between the points.
void ExpectPoint(const float actual[3], const float expected[3], float tolerance) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "axis " << k;
}

// Takes the list by value and appends to that copy, so the extra source lands in the last slot.
std::vector<std::uint16_t> With(std::vector<std::uint16_t> sources, std::uint16_t extra) {
  sources.push_back(extra);
  return sources;
}

class DeformationTest : public test::FinalizedFrameTest {
 protected:
  // The whole body (slot j is source j for 0..127) and the test draws.
  void SetUp() override {
    FinalizedFrameTest::SetUp();
    // The two leg draws differ in one slot: 17 to 31 in both, plus source 9 in slot 15 of the
    // second. The part draw has 0xFFFF in slot 1 as its unmapped slot.
    PublishDraws({{kBodyModel, SourceRange(0, 128)},
                  {kLegsModel, SourceRange(17, 15)},
                  {kLegsShoulderModel, With(SourceRange(17, 15), 9)},
                  {kPartModel, {3, 0xFFFF, 20}},
                  {kArmModel, {13, 15, 16, 9, 11, 12, 5}}});
  }

  // Capturing the body draw is enough for the other models too, since it supplies native matrices
  // for sources 0 to 127. An empty list gives a finalized frame in which this call solved nothing.
  static void StartFrame(std::initializer_list<std::uint32_t> solved) {
    BeginAndCapture({{kBodyModel, SourceRange(0, 128)}});
    FinishAsFinalize(solved);
  }

  // One vertex bound to body-draw slots (= source indices).
  static bool Skin(std::initializer_list<std::uint8_t> w, std::initializer_list<std::uint8_t> s,
                   const float p[3], int mode, float out[3], std::uint32_t model = kBodyModel) {
    // Unused influences stay at weight 0 and slot 0. The lists may hold four entries at most,
    // because the copy has no bound of its own. Mode 0 skins forward, mode 1 inverts, and mode 2
    // is refused.
    std::uint8_t weights[4] = {}, slots[4] = {};
    std::copy(w.begin(), w.end(), weights);
    std::copy(s.begin(), s.end(), slots);
    return SkinVertexToSolvedPose(kSkater, model, weights, slots, p, mode, out);
  }

  static bool Deform(std::initializer_list<std::uint8_t> w, std::initializer_list<std::int8_t> s,
                     const float p[3], float out[3], float* share) {
    // Slots are signed here, unlike in Skin: negative values can be passed as rejected influences,
    // and the top value 127 still reaches the last slot of the body draw.
    std::uint8_t weights[4] = {};
    std::int8_t slots[4] = {};
    std::copy(w.begin(), w.end(), weights);
    std::copy(s.begin(), s.end(), slots);
    return DeformVertexToSolvedPose(kSkater, kBodyModel, weights, slots, p, out, share);
  }
};

// --- The cache's map.

TEST(InfluenceCacheMap, KeepsEveryEntryAcrossGrowthUntilCleared) {
  InfluenceCacheMap map;
  // Keys as the cache makes them: weight bytes low, slot bytes high.
  auto key = [](std::uint64_t k) { return (k % 251 + 1) | ((k / 251) << 32); };
  // k = 999 gives a low part of 247 and a high part of 3. Remainder and quotient together are
  // unique, so the 1000 keys are distinct, and the +1 keeps the low part off zero.
  for (std::uint64_t k = 0; k < 1000; ++k) {
    // Starts as the opposite of the expected answer, here and in the second loop, so a call that
    // does not write it fails.
    bool added = false;
    // Use the reference before the next FindOrAdd, since that call may grow the table.
    RenderPaletteCacheEntry& entry = map.FindOrAdd(key(k), &added);
    ASSERT_TRUE(added) << k;
    EXPECT_FALSE(entry.valid);
    entry.delta.m[0] = static_cast<float>(k);
  }
  EXPECT_EQ(map.size(), 1000u);
  // The stored number equals k, so an entry that growth attached to a different key would be
  // noticed.
  for (std::uint64_t k = 0; k < 1000; ++k) {
    bool added = true;
    EXPECT_EQ(map.FindOrAdd(key(k), &added).delta.m[0], static_cast<float>(k));
    EXPECT_FALSE(added);
  }
  map.Clear();
  EXPECT_EQ(map.size(), 0u);
  bool added = false;
  // Key 7 held 7.0 before the clear. Reading 1.0 shows a fresh entry with its default delta and
  // not the old one.
  EXPECT_EQ(map.FindOrAdd(key(7), &added).delta.m[0], 1.0f);
  EXPECT_TRUE(added);
}

// --- Anchor bone and rebase.

TEST_F(DeformationTest, AnchorBoneIsTheChestOnceADrawReachesTheShoulders) {
  // Both candidate anchors are solved, so the rows test the choice between them and not which one
  // happens to be available.
  StartFrame({1, 5});
  struct Row {
    const char* name;
    std::uint32_t model;
    bool found;
    std::uint32_t bone;
  };
  // The choice follows from the draw's slot map: adding source 9 to the leg sources is enough to
  // turn bone 1 into bone 5.
  const Row rows[] = {
      {"legs only hang from the pelvis", kLegsModel, true, 1},
      {"one slot mapped to 9 moves it to the chest", kLegsShoulderModel, true, 5},
      {"the arm draw (13, 9, 5)", kArmModel, true, 5},
      {"a draw without a remap", 0x41009999, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The preset value must come back unchanged from a refused call.
    Matrix out = Translation(9, 9, 9);
    EXPECT_EQ(GetSolvedAnchorBoneMatrix(kSkater, row.model, &out), row.found);
    EXPECT_TRUE(SameMatrix(out, row.found ? Frame().solved_bone[row.bone] : Translation(9, 9, 9)));
  }
  // If these two were equal, the rows above could not tell pelvis from chest.
  EXPECT_FALSE(SameMatrix(Frame().solved_bone[1], Frame().solved_bone[5]));

  Matrix out;
  EXPECT_FALSE(GetSolvedAnchorBoneMatrix(kSkater, kLegsModel, nullptr));
  // Bone 5 is still solved, yet a leg draw gets no matrix: there is no switch to the chest when
  // the pelvis is missing.
  Frame().solved_bone_valid[1] = false;
  EXPECT_FALSE(GetSolvedAnchorBoneMatrix(kSkater, kLegsModel, &out));
  // Bone 5 is still valid here; the finalized flag alone blocks the lookup.
  Frame().finalized = false;
  EXPECT_FALSE(GetSolvedAnchorBoneMatrix(kSkater, kArmModel, &out));
}

TEST_F(DeformationTest, RebaseCarriesPositionsAndNormalsOrWritesNothing) {
  // The four inputs mix rotations about different axes with translations, so multiplying them in a
  // wrong order changes the result.
  const Matrix target = Mul(RotationY(0.3f), Translation(0.1f, 1.2f, -0.4f));
  const Matrix captured = Mul(RotationX(0.2f), Translation(0.0f, 1.0f, 0.0f));
  const Matrix world = Mul(RotationY(-0.7f), Translation(3.0f, 0.0f, 2.0f));
  const Matrix solved = Mul(Scale(2.0f, 1.0f, 0.5f), Translation(0.0f, 1.1f, 0.2f));
  // Points are row vectors, so this reads left to right: the target anchor first, then out of the
  // captured anchor, onto the solved one, and finally out of the world matrix.
  const Matrix t = Mul(Mul(Mul(target, Inverse(captured)), solved), Inverse(world));
  const Matrix t_inverse = Inverse(t);

  // A vertex takes 14 floats: position at 0 to 2, normal at 9 to 11, and eight others that the
  // rebase must copy unchanged.
  std::vector<float> in(3 * 14);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.01f * static_cast<float>(i);
  const float normals[3][3] = {{0.6f, 0.8f, 0.0f}, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  for (int v = 0; v < 3; ++v) std::copy(normals[v], normals[v] + 3, &in[14 * v + 9]);
  // The value -5 occurs nowhere in the input, so an element left unwritten stands out.
  std::vector<float> out(in.size(), -5.0f);
  ASSERT_TRUE(RebaseVertexArray(target, captured, world, solved, in.data(), 3, out.data()));
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE("vertex " + std::to_string(v));
    const float* src = &in[14 * v];
    const float* dst = &out[14 * v];
    float p[3];
    Map(src, t, p);
    ExpectPoint(dst, p, 1e-5f);
    // The inverse transpose, normalised; a zero normal falls back to +y.
    float n[3];
    for (int j = 0; j < 3; ++j) {
      n[j] = t_inverse.m[4 * j] * src[9] + t_inverse.m[4 * j + 1] * src[10] +
             t_inverse.m[4 * j + 2] * src[11];
    }
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Vertex 2 has a zero normal, so its length is 0 and the division would give NaN; the
    // conditional puts in the fallback axis instead.
    const float expected[3] = {v == 2 ? 0.0f : n[0] / length, v == 2 ? 1.0f : n[1] / length,
                               v == 2 ? 0.0f : n[2] / length};
    ExpectPoint(dst + 9, expected, 1e-5f);
    for (int k : {3, 4, 5, 6, 7, 8, 12, 13}) EXPECT_EQ(dst[k], src[k]) << k;
  }
  // The scale of the solved anchor makes the plain rotation of a normal
  // wrong: the test above would not hold for t itself.
  float plain[3];
  // Uses the first normal (0.6, 0.8, 0), so the z row drops out of the sum. The result is compared
  // with out[9], the x of that vertex's normal.
  for (int j = 0; j < 3; ++j) {
    plain[j] = t.m[j] * 0.6f + t.m[4 + j] * 0.8f;
  }
  const float plain_length = std::sqrt(plain[0] * plain[0] + plain[1] * plain[1] + plain[2] * plain[2]);
  EXPECT_GT(std::fabs(plain[0] / plain_length - out[9]), 0.01f);

  struct Row {
    const char* name;
    float last_x;
    Matrix captured;
    std::uint32_t count;
  };
  // The first two rows break just the last vertex. By then two good vertices have been processed,
  // so an untouched output shows that nothing is written until the whole array has passed.
  const Row rows[] = {
      {"the last vertex overflows", std::numeric_limits<float>::max(), captured, 3},
      {"the last vertex is NaN", std::numeric_limits<float>::quiet_NaN(), captured, 3},
      {"a singular captured anchor", 0.0f, Scale(0.0f, 1.0f, 1.0f), 3},
      {"no vertices", 0.0f, captured, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> bad = in;
    // The x position of vertex 2. In the rows with 0.0 this is an ordinary value, and the refusal
    // comes from the matrix or the count.
    bad[14 * 2] = row.last_x;
    std::vector<float> untouched(in.size(), -5.0f);
    EXPECT_FALSE(
        RebaseVertexArray(target, row.captured, world, solved, bad.data(), row.count,
                          untouched.data()));
    EXPECT_EQ(untouched, std::vector<float>(in.size(), -5.0f));
  }
  Matrix projective = target;
  // Makes the transform projective, with w depending on x. The rebase accepts affine matrices, so
  // it refuses this one.
  projective.m[3] = 0.5f;
  EXPECT_FALSE(RebaseVertexArray(projective, captured, world, solved, in.data(), 3, out.data()));
}

// --- Skinning to the solved pose.

TEST_F(DeformationTest, SkinningRefusesArmsUnmappedSlotsAndZeroWeights) {
  // Bone 20 is left unsolved on purpose: the last row then mixes its native matrix with the solved
  // ones of 2 and 4.
  StartFrame({2, 3, 4, 5});
  const float p[3] = {0.1f, 1.0f, 0.05f};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> weights;
    std::vector<std::uint8_t> slots;
    std::uint32_t model;
    bool ok;
  };
  // One nonzero weight on source 16 refuses the whole vertex, even at 55 of 255, while the same
  // slot at weight 0 is ignored. Slot 130 lies past the 128 slots of the body draw, and the part
  // draw's slot 1 has no source.
  const Row rows[] = {
      {"one bone", {255}, {3}, kBodyModel, true},
      {"a weight on the left hand", {255}, {16}, kBodyModel, false},
      {"part of the weight on the left hand", {200, 55}, {3, 16}, kBodyModel, false},
      {"a zero weight on the hand does not count", {255, 0}, {3, 16}, kBodyModel, true},
      {"all weights zero", {0, 0, 0, 0}, {3, 4, 5, 2}, kBodyModel, false},
      {"a slot past the draw's 128", {255}, {130}, kBodyModel, false},
      {"an unmapped slot", {128, 127}, {0, 1}, kPartModel, false},
      {"legs and spine", {100, 80, 75}, {2, 20, 4}, kBodyModel, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint8_t w[4] = {}, s[4] = {};
    std::copy(row.weights.begin(), row.weights.end(), w);
    std::copy(row.slots.begin(), row.slots.end(), s);
    float out[3] = {7, 7, 7};
    EXPECT_EQ(SkinVertexToSolvedPose(kSkater, row.model, w, s, p, 0, out), row.ok);
    if (!row.ok) {
      EXPECT_EQ(out[0], 7.0f);
      continue;
    }
    // p · (the weighted blend of the chosen matrices).
    const BodyFrameState& f = Frame();
    Matrix blend{};
    float total = 0.0f;
    for (std::size_t i = 0; i < row.weights.size(); ++i) total += row.weights[i];
    for (std::size_t i = 0; i < row.weights.size(); ++i) {
      const std::uint32_t b = row.slots[i];
      // The same choice the skinning makes for these rows: the solved matrix where there is one,
      // otherwise the drawn one. Slot and bone number coincide in the body draw.
      const Matrix& chosen = f.solved_bone_valid[b] ? f.solved_bone[b] : f.native_bone[b];
      // Passing the running blend with weight 1 turns Weighted into an accumulator. For the last
      // row the shares are 100/255, 80/255 and 75/255.
      blend = Weighted({{1.0f, blend}, {row.weights[i] / total, chosen}});
    }
    float expected[3];
    Map(p, blend, expected);
    ExpectPoint(out, expected, 1e-5f);
  }
  float out[3];
  const std::uint8_t w[4] = {255}, s[4] = {3};
  EXPECT_FALSE(SkinVertexToSolvedPose(kSkater, kBodyModel, nullptr, s, p, 0, out));
  EXPECT_FALSE(SkinVertexToSolvedPose(kSkater, kBodyModel, w, nullptr, p, 0, out));
  EXPECT_FALSE(SkinVertexToSolvedPose(kSkater, kBodyModel, w, s, p, 2, out));
  EXPECT_FALSE(SkinVertexToSolvedPose(kSkater, 0x41009999, w, s, p, 0, out));
}

TEST_F(DeformationTest, MissingSolvedBoneFallsBackToTheDrawnOneOnlyInTheNativeGroup) {
  StartFrame({2});
  const BodyFrameState& f = Frame();
  // Guards the test's premise: if the fixture solved 20 or 3 by itself, the fallback would not be
  // exercised.
  ASSERT_FALSE(f.solved_bone_valid[20] || f.solved_bone_valid[3]);
  const float p[3] = {0.2f, 0.5f, -0.1f};
  float out[3];
  float expected[3];
  // Bone 20 (a leg) as drawn.
  ASSERT_TRUE(Skin({255}, {20}, p, 0, out));
  Map(p, f.native_bone[20], expected);
  ExpectPoint(out, expected, 1e-5f);
  // Bone 3 (spine) has no stand-in.
  EXPECT_FALSE(Skin({255}, {3}, p, 0, out));
  EXPECT_FALSE(Skin({128, 127}, {20, 3}, p, 0, out));
  // A leg blended with a solved spine bone.
  ASSERT_TRUE(Skin({128, 127}, {20, 2}, p, 0, out));
  Map(p, Weighted({{128.0f / 255.0f, f.native_bone[20]}, {127.0f / 255.0f, f.solved_bone[2]}}),
      expected);
  ExpectPoint(out, expected, 1e-5f);
}

TEST_F(DeformationTest, InverseThenForwardSkinningReturnsThePosition) {
  StartFrame({0, 1, 2, 3, 4, 5, 20, 24, 80});
  const float points[][3] = {{0.0f, 0.0f, 0.0f}, {0.3f, 1.2f, -0.2f}, {-1.0f, 0.4f, 2.0f}};
  // Sets of one, two and four influences, each summing to 255. The third mixes bones 0, 3, 5 and
  // 80, so a blend of several matrices has to be inverted, not a single bone.
  const std::vector<std::vector<std::uint8_t>> weights = {{255}, {128, 127}, {100, 60, 50, 45}};
  const std::vector<std::vector<std::uint8_t>> slots = {{1}, {20, 24}, {0, 3, 5, 80}};
  for (std::size_t r = 0; r < weights.size(); ++r) {
    for (const auto& p : points) {
      SCOPED_TRACE("set " + std::to_string(r));
      std::uint8_t w[4] = {}, s[4] = {};
      std::copy(weights[r].begin(), weights[r].end(), w);
      std::copy(slots[r].begin(), slots[r].end(), s);
      float offset[3], back[3];
      // Mode 1 takes the position into the blend's frame and mode 0 brings it back. Both calls
      // need the same weights and slots, since these define the blend.
      ASSERT_TRUE(SkinVertexToSolvedPose(kSkater, kBodyModel, w, s, p, 1, offset));
      ASSERT_TRUE(SkinVertexToSolvedPose(kSkater, kBodyModel, w, s, offset, 0, back));
      ExpectPoint(back, p, 1e-4f);
      // Not the identity: the offset lies in the blend's frame.
      EXPECT_GT(std::fabs(offset[0] - p[0]) + std::fabs(offset[1] - p[1]) +
                    std::fabs(offset[2] - p[2]),
                1e-3f);
    }
  }
  // A blend whose scale is far from uniform is refused.
  Solve(4, Scale(20.0f, 1.0f, 1.0f));
  float out[3];
  const float p[3] = {0.1f, 0.2f, 0.3f};
  EXPECT_FALSE(Skin({255}, {4}, p, 0, out));
  // A factor of 2 passes where 20 is refused, so the limit lies between them. Another bone is used
  // because the failed set for bone 4 would keep failing for the rest of this frame.
  Solve(83, Scale(2.0f, 1.0f, 1.0f));
  EXPECT_TRUE(Skin({255}, {83}, p, 0, out));
}

TEST_F(DeformationTest, FailedCacheEntryKeepsFailingUntilTheCacheIsEmptied) {
  const float p[3] = {0.1f, 0.9f, 0.0f};
  struct Row {
    const char* name;
    std::function<void()> empty;
  };
  const Row rows[] = {
      {"Begin of the next frame",
       [] {
         BeginAndCapture({{kBodyModel, SourceRange(0, 128)}});
         FinishAsFinalize({3});
       }},
      {"another draw key",
       [&p] {
         // The result is ignored. The call matters because another model changes the draw key,
         // which empties the cache, while bone 3 stays solved as the test left it.
         float out[3];
         Skin({255}, {2}, p, 0, out, kLegsModel);
       }},
      {"the presentation reset",
       [] {
         ResetRenderOwnedBodyPresentation();
         // Begin would wait for a new anchor now: the frame is filled as
         // Begin and Finalize would leave it.
         Frame().active = true;
         // Capture stores nothing for an inactive frame, so active has to be set before this
         // point.
         const std::vector<float> palette = DrawPalette(SourceRange(0, 128));
         CaptureRenderPalette(kSkater, kBodyModel, palette.data(), 128);
         FinishAsFinalize({3});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Put in place for each row, so the Begin inside StartFrame does not depend on what the
    // previous row left.
    test::PutHandoff(kSkater);
    StartFrame({});
    float out[3];
    // Nothing is solved yet, so this lookup fails, and the failure is stored under this set of
    // weights and slots.
    EXPECT_FALSE(Skin({255}, {3}, p, 0, out));
    Solve(3, SolveDelta(3));
    // The set failed once this frame: it keeps failing.
    EXPECT_FALSE(Skin({255}, {3}, p, 0, out));
    row.empty();
    // Rules out a missing solve as the reason, should the next call fail.
    ASSERT_TRUE(Frame().solved_bone_valid[3]);
    ASSERT_TRUE(Skin({255}, {3}, p, 0, out));
    float expected[3];
    Map(p, Frame().solved_bone[3], expected);
    ExpectPoint(out, expected, 1e-5f);
  }
}

// --- Seam deformation.

TEST_F(DeformationTest, SeamVerticesMoveWithTheShoulderOrTheFirstTwistBone) {
  StartFrame({2, 5, 9, 11, 13, 15, 40, 71, 75});
  const float p[3] = {0.15f, 1.35f, 0.05f};
  struct Influence {
    std::uint8_t weight;
    std::int8_t slot;   // the source index in the body draw
    std::uint32_t bone;  // the bone it must move with
  };
  struct Row {
    const char* name;
    std::vector<Influence> influences;
  };
  // The heavier side decides. With 100 on the torso and 150 on slot 15 the arm leads and slot 15
  // moves with bone 75; with 200 against 50 the torso leads and it moves with 13. Once both arms
  // and the torso share a vertex, at 100, 80 and 75, each influence keeps its own bone.
  const Row rows[] = {
      {"left arm leads: its skin follows twist bone 75", {{100, 5, 5}, {150, 15, 75}}},
      {"torso leads: the arm's skin follows shoulder 13", {{200, 5, 5}, {50, 15, 13}}},
      {"a left finger beside the torso", {{100, 5, 5}, {150, 40, 75}}},
      {"right arm leads: twist bone 71", {{100, 5, 5}, {150, 11, 71}}},
      {"torso leads the right arm: shoulder 9", {{200, 5, 5}, {50, 11, 9}}},
      {"both arms and torso: no seam", {{100, 5, 5}, {80, 15, 15}, {75, 11, 11}}},
      {"74 folds onto 13", {{255, 74, 13}}},
      {"70 folds onto 9", {{200, 70, 9}, {55, 2, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint8_t w[4] = {};
    std::int8_t s[4] = {};
    float expected[3] = {};
    float total = 0.0f;
    for (std::size_t i = 0; i < row.influences.size(); ++i) {
      const Influence& in = row.influences[i];
      w[i] = in.weight;
      s[i] = in.slot;
      float q[3];
      // Carries p with the bone the influence is expected to follow, not with its slot's bone. The
      // first row becomes (100 · q5 + 150 · q75) / 250.
      Moved(p, in.bone, q);
      for (int k = 0; k < 3; ++k) expected[k] += in.weight * q[k];
      total += in.weight;
    }
    for (float& e : expected) e /= total;
    float out[3], share = -1.0f;
    ASSERT_TRUE(DeformVertexToSolvedPose(kSkater, kBodyModel, w, s, p, out, &share));
    ExpectPoint(out, expected, 1e-5f);
    // None of the rows has a leg influence, so the whole weight counts as moved by the solve.
    EXPECT_EQ(share, 1.0f);
  }
}

TEST_F(DeformationTest, RejectedInfluencesDropOutOrFailTheVertex) {
  StartFrame({2, 5, 20, 24});
  // A pure translation moves each point equally far, so the distance tested does not depend on p.
  // The pair 0.85 and 0.75 brackets the limit.
  Solve(4, Translation(0.85f, 0.0f, 0.0f));
  Solve(6, Translation(0.75f, 0.0f, 0.0f));
  const float p[3] = {0.0f, 1.2f, 0.1f};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> weights;
    std::vector<std::int8_t> slots;
    bool ok;
    std::vector<std::uint32_t> accepted;  // the bones of the accepted influences, in order
    float share;
  };
  // Rejected weight is judged by its share of the total: 20 of 220 (0.091) and 25 of 255 (0.098)
  // are tolerated, while 30 of 230 (0.130) and 55 of 255 fail the vertex. A bone that moves too
  // far counts as rejected, harmless at 5 of 255 and fatal at the full weight.
  const Row rows[] = {
      {"bone 3 (no solve) holds 30 of 230", {200, 30}, {5, 3}, false, {}, 0.0f},
      {"bone 3 holds 20 of 220", {200, 20}, {5, 3}, true, {5}, 1.0f},
      {"a move of 0.85 is dropped", {250, 5}, {5, 4}, true, {5}, 1.0f},
      {"a move of 0.75 is kept", {250, 5}, {5, 6}, true, {5, 6}, 1.0f},
      {"a move of 0.85 carrying the vertex", {255}, {4}, false, {}, 0.0f},
      {"a negative slot holds 25 of 255", {230, 25}, {5, -1}, true, {5}, 1.0f},
      {"a negative slot holds 55 of 255", {200, 55}, {5, -1}, false, {}, 0.0f},
      {"legs only move nothing of their own", {128, 127}, {20, 24}, true, {20, 24}, 0.0f},
      {"legs and chest", {128, 127}, {5, 20}, true, {5, 20}, 128.0f / 255.0f},
      {"all weights zero", {0, 0}, {5, 20}, false, {}, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint8_t w[4] = {};
    std::int8_t s[4] = {};
    std::copy(row.weights.begin(), row.weights.end(), w);
    std::copy(row.slots.begin(), row.slots.end(), s);
    float out[3] = {7, 7, 7};
    float share = 7.0f;
    EXPECT_EQ(DeformVertexToSolvedPose(kSkater, kBodyModel, w, s, p, out, &share), row.ok);
    if (!row.ok) {
      // A refusal still writes the share, as 0, but leaves the position alone. Callers can
      // therefore read the share without looking at the result first.
      EXPECT_EQ(share, 0.0f);
      EXPECT_EQ(out[0], 7.0f);
      continue;
    }
    float expected[3] = {};
    float total = 0.0f;
    // Index i serves both lists, so the accepted bones must come first in a row's slots. A new row
    // with a rejected influence in front would pair the wrong weights.
    for (std::size_t i = 0; i < row.accepted.size(); ++i) {
      float q[3];
      Moved(p, row.accepted[i], q);
      for (int k = 0; k < 3; ++k) expected[k] += row.weights[i] * q[k];
      total += row.weights[i];
    }
    for (float& e : expected) e /= total;
    ExpectPoint(out, expected, 1e-5f);
    // The share is taken over the accepted weight, so a dropped influence does not lower it. Chest
    // at 128 and leg at 127 give 128/255, because the leg stays as drawn.
    EXPECT_FLOAT_EQ(share, row.share);
  }
  float out[3];
  // The share output is optional.
  EXPECT_TRUE(Deform({255}, {5}, p, out, nullptr));
  Frame().finalized = false;
  float share = 3.0f;
  EXPECT_FALSE(Deform({255}, {5}, p, out, &share));
  EXPECT_EQ(share, 0.0f);
}

// --- Hand late latch.

class LateLatchTest : public DeformationTest {
 protected:
  // The feature is switched on for each test of this fixture; one row of the last late-latch test
  // turns it off again.
  void SetUp() override {
    DeformationTest::SetUp();
    FLAGS_sorvane_vr_render_hand_position_late_latch_storage_().store(true);
  }
  // Flag storage outlives the fixture object, so both flags are put back here. Otherwise the swap
  // set by one test would leak into the next.
  void TearDown() override {
    FLAGS_sorvane_vr_render_hand_position_late_latch_storage_().store(false);
    FLAGS_sorvane_vr_swap_hands_storage_().store(false);
    DeformationTest::TearDown();
  }

  // The smoothed hands as the scene publishes them, with the left hand
  // at `left` (tracking space).
  void PublishSmoothedLeftHand(const Matrix& left) {
    // A copy, so the live controller pose in fake_.snapshot stays as the test set it and can
    // differ from the smoothed hand.
    TrackingSnapshot snapshot = fake_.snapshot;
    snapshot.leftHandValid = true;
    snapshot.leftHandPose = left;
    // Moves the clock 10 ms, so a repeated call records its sample at a later time.
    fake_.AdvanceNs(10'000'000);
    RecordBodyAnchorSample(kSkater, Translation(0.0f, 1.6f, 0.0f), snapshot);
    PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
    // A fatal assertion leaves just this helper; the calling test goes on after it.
    ASSERT_EQ(ReadSmoothedHands().hand_valid[0], 1);
    ASSERT_TRUE(SameMatrix(ReadSmoothedHands().hand[0], left));
  }
};

TEST_F(LateLatchTest, HandChainSlotsMoveByTheirChainWeight) {
  // The arm draw: slots 13, 15, 16, 9, 11, 12, 5.
  const Matrix anchor = Mul(RotationY(0.5f), Translation(1.0f, 0.0f, 2.0f));
  const std::vector<float> drawn = DrawPalette({13, 15, 16, 9, 11, 12, 5});
  const float* hand = &drawn[12 * 2];
  // A slot is three rows of four floats with the translation last in each row, hence elements 3, 7
  // and 11. Slot 2 is source 16, the left hand.
  const float hand_world[3] = {hand[3], hand[7], hand[11]};
  const float drift = 0.2f;

  struct Row {
    const char* name;
    float palette_offset[3];  // controller minus the palette's left hand (world)
    bool moved;
    bool from_palette;  // else the smoothed hand's drift, turned by the anchor
  };
  // The first offset is about 0.23 long, near enough to measure from the drawn hand. At 0.9 that
  // distance is too large, and the 0.2 between controller and smoothed hand is used instead.
  const Row rows[] = {
      {"near the palette hand", {0.1f, -0.05f, 0.2f}, true, true},
      {"0.9 from the palette hand: the smoothed hand's drift", {0.9f, 0.0f, 0.0f}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The controller in world space, and in tracking space through the
    // anchor; the smoothed hand trails it by `drift` along tracking x.
    const Matrix controller_world = Translation(hand_world[0] + row.palette_offset[0],
                                                hand_world[1] + row.palette_offset[1],
                                                hand_world[2] + row.palette_offset[2]);
    // Takes the world pose back through the anchor, because the snapshot holds tracking-space
    // poses; applying the anchor restores the wanted offset.
    const Matrix controller = Mul(controller_world, Inverse(anchor));
    PublishSmoothedLeftHand(Mul(controller, Translation(-drift, 0.0f, 0.0f)));
    fake_.snapshot.leftHandValid = true;
    fake_.snapshot.leftHandPose = controller;
    // With the right controller untracked, the slots of 9, 11 and 12 must not move.
    fake_.snapshot.rightHandValid = false;

    std::vector<float> palette = drawn;
    EXPECT_EQ(ApplyRenderHandPositionLateLatch(kSkater, kArmModel, palette.data(), 7, anchor),
              row.moved);
    float offset[3];
    if (row.from_palette) {
      std::copy(row.palette_offset, row.palette_offset + 3, offset);
    } else {
      // The drift runs along tracking x, so in world space it follows the anchor's first row: with
      // a turn of 0.5 the x part is 0.2 · cos 0.5, about 0.176. The anchor's translation plays no
      // part.
      for (int c = 0; c < 3; ++c) offset[c] = drift * anchor.m[c];
    }
    // Source 15 takes 244/255 of the offset and source 16 the full offset: 0.1 along x moves them
    // by about 0.096 and 0.1. Shoulder and chest stay.
    const float weights[7] = {0.0f, 244.0f / 255.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int slot = 0; slot < 7; ++slot) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      const float share = row.moved ? weights[slot] : 0.0f;
      for (int i = 0; i < 12; ++i) {
        // Picks out the three translation elements; the other nine must keep their drawn values,
        // as the latch changes position and not rotation.
        const int axis = i == 3 ? 0 : i == 7 ? 1 : i == 11 ? 2 : -1;
        const float expected = drawn[12 * slot + i] + (axis >= 0 ? share * offset[axis] : 0.0f);
        EXPECT_NEAR(palette[12 * slot + i], expected, 1e-5f) << i;
      }
    }
  }
}

TEST_F(LateLatchTest, SwappedHandsDriveEachChainByTheOtherController) {
  FLAGS_sorvane_vr_swap_hands_storage_().store(true);
  const std::vector<float> drawn = DrawPalette({13, 15, 16, 9, 11, 12, 5});
  // Only the physical left controller is tracked, 0.1 beside the drawn left
  // hand: with the hands swapped it drives the right chain, measured from
  // the drawn right hand (slot 5, source 12).
  const float* left_hand = &drawn[12 * 2];
  const float* right_hand = &drawn[12 * 5];
  fake_.snapshot.leftHandValid = true;
  fake_.snapshot.leftHandPose =
      Translation(left_hand[3] + 0.1f, left_hand[7], left_hand[11]);
  fake_.snapshot.rightHandValid = false;
  // Smoothed hand and controller coincide, so the drift is zero and the expected offset can come
  // just from the drawn right hand. The helper still finds the pose under index 0, so the
  // published record is not swapped.
  PublishSmoothedLeftHand(fake_.snapshot.leftHandPose);
  const float offset[3] = {left_hand[3] + 0.1f - right_hand[3], left_hand[7] - right_hand[7],
                           left_hand[11] - right_hand[11]};
  std::vector<float> palette = drawn;
  ASSERT_TRUE(ApplyRenderHandPositionLateLatch(kSkater, kArmModel, palette.data(), 7,
                                               kIdentityMatrix));
  // The weights sit on slots 4 and 5, sources 11 and 12. The left chain stays put although the
  // left controller is the tracked one.
  const float weights[7] = {0.0f, 0.0f, 0.0f, 0.0f, 244.0f / 255.0f, 1.0f, 0.0f};
  for (int slot = 0; slot < 7; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_NEAR(palette[12 * slot + 3], drawn[12 * slot + 3] + weights[slot] * offset[0], 1e-5f);
    EXPECT_NEAR(palette[12 * slot + 7], drawn[12 * slot + 7] + weights[slot] * offset[1], 1e-5f);
    EXPECT_NEAR(palette[12 * slot + 11], drawn[12 * slot + 11] + weights[slot] * offset[2],
                1e-5f);
  }
}

TEST_F(LateLatchTest, NoOffsetWithoutTheSettingTrackingOrAHandCloseEnough) {
  const Matrix anchor = Translation(0.0f, 0.0f, 0.0f);
  const std::vector<float> drawn = DrawPalette({13, 15, 16, 9, 11, 12, 5});
  // The anchor is a zero translation, so world and tracking space coincide and the drawn hand can
  // serve directly as a controller pose.
  const Matrix hand = Translation(drawn[12 * 2 + 3], drawn[12 * 2 + 7], drawn[12 * 2 + 11]);
  struct Row {
    const char* name;
    std::function<void()> setup;
  };
  const Row rows[] = {
      {"setting off",
       [] { FLAGS_sorvane_vr_render_hand_position_late_latch_storage_().store(false); }},
      {"head not tracked", [this] { fake_.snapshot.headValid = false; }},
      {"controller not tracked", [this] { fake_.snapshot.leftHandValid = false; }},
      {"0.9 away and drifted 0.4",
       [this, hand] {
         // The controller is 0.9 from the drawn hand and 0.4 from the smoothed one (0.9 - 0.5).
         // The second distance is also too large, where 0.2 was accepted before.
         fake_.snapshot.leftHandPose = Mul(hand, Translation(0.9f, 0.0f, 0.0f));
         PublishSmoothedLeftHand(Mul(hand, Translation(0.5f, 0.0f, 0.0f)));
       }},
      {"0.9 away without a smoothed hand",
       [this, hand] {
         fake_.snapshot.leftHandPose = Mul(hand, Translation(0.9f, 0.0f, 0.0f));
         // History and published record are both emptied, because the common setup has just
         // published a left hand that would otherwise serve as the fallback.
         ResetBodyAnchorHistory();
         ResetPublishedRenderAnchor();
         // The right hand keeps the record alive without a left one.
         TrackingSnapshot snapshot = fake_.snapshot;
         snapshot.leftHandValid = false;
         snapshot.rightHandValid = true;
         RecordBodyAnchorSample(kSkater, Translation(0.0f, 1.6f, 0.0f), snapshot);
         PublishRenderSmoothedBodyAnchor(BodyNowSeconds());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restores a state in which the latch would apply, with the controller 0.1 from the drawn
    // hand. The row's setup then breaks it, so the refusal has a single cause.
    FLAGS_sorvane_vr_render_hand_position_late_latch_storage_().store(true);
    fake_.snapshot.headValid = true;
    fake_.snapshot.leftHandValid = true;
    fake_.snapshot.rightHandValid = false;
    fake_.snapshot.leftHandPose = Mul(hand, Translation(0.1f, 0.0f, 0.0f));
    PublishSmoothedLeftHand(hand);
    row.setup();
    std::vector<float> palette = drawn;
    EXPECT_FALSE(ApplyRenderHandPositionLateLatch(kSkater, kArmModel, palette.data(), 7, anchor));
    // Compared exactly: a refused latch must not touch the palette.
    EXPECT_EQ(palette, drawn);
  }
}

// --- Shadow palette.

TEST_F(DeformationTest, ShadowArmSlotsTakeTheSolvedArmRelativeToTheShoulder) {
  const std::vector<std::uint16_t> sources = {13, 14, 75, 15, 16, 76, 77, 40,
                                              9,  10, 71, 11, 12, 72, 55, 5};
  // Publishes a longer arm draw than the fixture's, with twist bones and fingers, and the body
  // draw again beside it.
  PublishDraws({{kBodyModel, SourceRange(0, 128)}, {kArmModel, sources}});
  struct Row {
    const char* name;
    std::vector<std::uint32_t> solved;
    std::function<void()> tweak;
    bool left, right;
  };
  // An arm is taken as a whole. Without bone 72 even the right upper slots, which would need just
  // 71, stay as drawn. A twist bone 1.3 away from its shoulder drops the left arm while the right
  // one still goes through.
  const Row rows[] = {
      {"both arms", {5, 9, 13, 71, 72, 75, 76}, [] {}, true, true},
      {"no arm solved", {5}, [] {}, false, false},
      {"the right arm's second twist bone missing", {9, 13, 71, 75, 76}, [] {}, true, false},
      {"the left upper arm shifted 1.3 from the shoulder", {9, 13, 71, 72, 75, 76},
       [] { Solve(75, Translation(1.3f, 0.0f, 0.0f)); }, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BeginAndCapture({{kBodyModel, SourceRange(0, 128)}});
    for (std::uint32_t b : row.solved) Solve(b, SolveDelta(b));
    FinishAsFinalize({});
    // Runs after the solves, so it can replace the delta of bone 75 that the loop has just set.
    row.tweak();
    const BodyFrameState& f = Frame();
    // The motion of one bone from its drawn to its solved pose; reads the frame as it stands after
    // the tweak.
    auto delta = [&](std::uint32_t b) { return Mul(Inverse(f.native_bone[b]), f.solved_bone[b]); };

    const std::vector<float> drawn = DrawPalette(sources);
    std::vector<float> palette = drawn;
    EXPECT_EQ(PrepareShadowPalette(kSkater, kArmModel, palette.data(),
                                   static_cast<std::uint32_t>(sources.size())),
              row.left || row.right);
    for (std::size_t j = 0; j < sources.size(); ++j) {
      const std::uint32_t m = sources[j];
      SCOPED_TRACE("source " + std::to_string(m));
      // Shoulders 13 and 9 and chest 5 are in neither list, so their slots are expected as drawn
      // even when both arms are replaced.
      const bool left = m == 14 || m == 75 || m == 15 || m == 16 || m == 76 || m == 77 || m == 40;
      const bool right = m == 10 || m == 71 || m == 11 || m == 12 || m == 72 || m == 55;
      const bool upper = m == 14 || m == 75 || m == 10 || m == 71;
      const Matrix p = NativePose(m);
      Matrix expected = p;
      if ((left && row.left) || (right && row.right)) {
        const std::uint32_t shoulder = left ? 13 : 9;
        // Upper slots follow the first twist bone and the rest of the arm the second: source 14
        // takes 75, while 15 and 40 take 76.
        const std::uint32_t twist = left ? (upper ? 75 : 76) : (upper ? 71 : 72);
        // Undoing the shoulder's motion before applying the twist bone's leaves the arm's movement
        // relative to the shoulder, which fits a shoulder that is still drawn in its native pose.
        expected = Mul(p, Mul(Inverse(delta(shoulder)), delta(twist)));
      }
      float rows_expected[12];
      MatrixToPaletteRows(expected, rows_expected);
      for (int i = 0; i < 12; ++i) EXPECT_NEAR(palette[12 * j + i], rows_expected[i], 1e-5f) << i;
    }
    if (!row.left && !row.right) {
      // With no arm replaced the buffer must be identical, not merely close.
      EXPECT_EQ(palette, drawn);
    }
  }
}

TEST_F(DeformationTest, SolvedDeltaOfASourceBone) {
  StartFrame({13});
  Matrix out = Translation(9, 9, 9);
  ASSERT_TRUE(GetSolvedDeltaForSourceBone(13, &out));
  const Matrix expected = SolveDelta(13);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(out.m[k], expected.m[k], 1e-5f) << k;
  // An unsolved bone, a negative index and one past the bone range; in each case the output has to
  // keep its preset value.
  const std::int32_t refused[] = {14, -1, 512};
  for (std::int32_t bone : refused) {
    SCOPED_TRACE(bone);
    out = Translation(9, 9, 9);
    EXPECT_FALSE(GetSolvedDeltaForSourceBone(bone, &out));
    EXPECT_TRUE(SameMatrix(out, Translation(9, 9, 9)));
  }
  EXPECT_FALSE(GetSolvedDeltaForSourceBone(13, nullptr));
  // Shadow work needs the finalized frame.
  Frame().finalized = false;
  std::vector<float> palette = DrawPalette({14});
  EXPECT_FALSE(PrepareShadowPalette(kSkater, kArmModel, palette.data(), 1));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
