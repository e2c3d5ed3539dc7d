// The guest-side named arm over the arm rig: reachable targets are met by
// the patched palette with both segments kept, the roomscale shift comes
// after the solve, refused arms write nothing, the hand keeps its pose to
// the controller it was calibrated with, the stretch line is rate-limited;
// and, through whole passes, the swap of the hands, the wipeout guard and
// the role-map line.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "arm_rig.h"
#include "guest_matrices.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/body_math.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"
#include "vr/body/named_arm.h"
#include "vr/body/palette_patches.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {
namespace {

using native_scene::MulMatrix4x4;
using qel::test::ScopedScalar;
using test::kLeftArm;
using test::kRightArm;
using test::SkaterRig;

// Nanoseconds in a millisecond, the unit in which the fake clock is advanced.
constexpr std::int64_t kMs = 1'000'000;

// The zero defaults matter: an empty V3 passed to Solve means no roomscale offset.
struct V3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Len(V3 a) { return std::sqrt(Dot(a, a)); }
V3 Of(const float p[3]) { return {p[0], p[1], p[2]}; }

// Includes the translation, so it suits points and not directions.
V3 Apply(V3 p, const Matrix& m) {
  const float in[3] = {p.x, p.y, p.z};
  float out[3];
  TransformPoint(in, m, out);
  return Of(out);
}

Matrix Translation(V3 t) {
  Matrix m = kIdentityMatrix;
  m.m[12] = t.x;
  m.m[13] = t.y;
  m.m[14] = t.z;
  return m;
}

// Rotation by `angle` about the unit axis, row-vector convention.
Matrix Rotation(V3 k, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  const float kv[3] = {k.x, k.y, k.z};
  Matrix m = kIdentityMatrix;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Rodrigues' formula, element by element. Off the diagonal the sine term uses the remaining
      // axis, index 3 - i - j, and is positive when j follows i cyclically. For the y axis, i = 2
      // and j = 0 give (0 - 2 + 3) % 3 = 1, so m[8] gets +s, while m[2] gets -s. The axis must
      // have length 1, or the result is no rotation.
      float e = (1.0f - c) * kv[i] * kv[j] + (i == j ? c : 0.0f);
      if (i != j) e += ((j - i + 3) % 3 == 1 ? s : -s) * kv[3 - i - j];
      m.m[4 * i + j] = e;
    }
  }
  return m;
}

// The inverse of a rotation followed by a translation.
Matrix RigidInverse(const Matrix& m) {
  // For p·R + t the inverse is p·Rᵀ - t·Rᵀ. This holds for orthonormal rotations only; a scale in
  // the matrix would make the result wrong.
  Matrix r = kIdentityMatrix;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r.m[4 * i + j] = m.m[4 * j + i];
  }
  // Computed while r still has no translation, so Apply yields just t·Rᵀ. Filling in elements 12
  // to 14 first would spoil it.
  const V3 t = Apply({m.m[12], m.m[13], m.m[14]}, r);
  r.m[12] = -t.x;
  r.m[13] = -t.y;
  r.m[14] = -t.z;
  return r;
}

Matrix RotationPart(const Matrix& m) {
  Matrix r = m;
  r.m[12] = r.m[13] = r.m[14] = 0.0f;
  return r;
}

// The largest absolute difference between elements of the 3x3 parts; translations do not count, so
// hands at different places can be compared.
float MaxRotationDifference(const Matrix& a, const Matrix& b) {
  float d = 0.0f;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) d = std::max(d, std::fabs(a.m[4 * i + j] - b.m[4 * i + j]));
  }
  return d;
}

// The array parameter has exactly seven elements, so a list of another length does not compile.
// The last bone is the hand and is also the sole entry of the hand chain.
ArmChainSide Chain(const std::int32_t (&bones)[7]) {
  ArmChainSide side;
  for (int k = 0; k < 7; ++k) side.chain[k] = bones[k];
  side.hand_chain[0] = bones[6];
  side.hand_chain_count = 1;
  side.valid = true;
  return side;
}

// The arm rig posed by one rigid palette transform and placed in the world
// by another, so that model space, palette and world all differ.
class NamedArmTest : public test::ArmRigTest {
 protected:
  // The order matters: the palette is written before the bone table is built from it, and the
  // samples are built before the table. The table then keeps the palette as it was before a solve,
  // which Carried depends on.
  void SetUp() override {
    ArmRigTest::SetUp();
    WriteSkater();
    // With row vectors the left factor acts first, so this turns and then translates, the form
    // RigidInverse expects.
    pose_ = MulMatrix4x4(Rotation({0.0f, 1.0f, 0.0f}, 0.45f), Translation({0.2f, 0.1f, -0.3f}));
    world_ = MulMatrix4x4(Rotation({0.0f, 1.0f, 0.0f}, -0.7f), Translation({3.0f, 0.0f, -7.0f}));
    rig_.WritePalette(std::vector<Matrix>(kBones, pose_));
    // The sample store is shared, so it is emptied and rebuilt under one hold of its mutex. A
    // failed assertion here keeps the test body from running.
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    ASSERT_TRUE(BuildSamples(rig_.base(), rig_.instances(), rig_.count(), rig_.source_tables()));
    ASSERT_TRUE(BuildBoneSampleTable(rig_.base(), SkaterRig::kPalette, world_, table_.get()));
  }

  V3 Centroid(std::int32_t bone) const { return Of(table_->bones[bone].model_centroid); }
  // The joint is taken as the midpoint between the centroids of the two bones that meet there. The
  // tests measure the segments between these points, so shoulder and elbow must be formed in this
  // way throughout.
  V3 Shoulder(const ArmChainSide& c) const {
    return (Centroid(c.chain[0]) + Centroid(c.chain[1])) * 0.5f;
  }
  // Between chain entries 1 and 3; entry 2 is passed over.
  V3 Elbow(const ArmChainSide& c) const {
    return (Centroid(c.chain[1]) + Centroid(c.chain[3])) * 0.5f;
  }
  V3 Wrist(const ArmChainSide& c) const { return Centroid(c.chain[6]); }

  // A controller in the world whose model-space point is `model_point`.
  Matrix Controller(V3 model_point, const Matrix& rotation = kIdentityMatrix) const {
    // Only the rotation of the argument is used; the position is replaced by the model point
    // carried into the world, because the solver is given controllers in world space.
    Matrix m = RotationPart(rotation);
    const V3 w = Apply(model_point, world_);
    m.m[12] = w.x;
    m.m[13] = w.y;
    m.m[14] = w.z;
    return m;
  }

  // Runs one solve for a hand and returns its patches. The solve also writes the guest palette at
  // once, so a test that solves repeatedly has to restore the palette in between. `side` picks the
  // record that is kept for the arm and `index` names the controller, which the calibration
  // remembers. The mutex is taken here, so callers must not hold it.
  BoneTransformPatchList Solve(const ArmChainSide& chain, const Matrix& controller,
                               std::int32_t side = 0, std::int32_t index = 0,
                               V3 offset = {}) {
    BoneTransformPatchList list;
    list.palette = SkaterRig::kPalette;
    const float o[3] = {offset.x, offset.y, offset.z};
    std::lock_guard lock(SampleMutex());
    SolveNamedArm(guest_.base(), &list, table_.get(), &chain, &controller, side, index, 1.0f, o);
    return list;
  }

  // Reads the live palette in guest memory. An entry is 16 floats, 64 bytes, so bone 2 starts at
  // byte 128.
  Matrix Entry(std::int32_t bone) {
    return test::ReadGuestMatrix(guest_, SkaterRig::kPalette + 64 * static_cast<std::uint32_t>(bone));
  }
  // `point` carried by the change of `bone`'s palette entry: old⁻¹·new.
  V3 Carried(V3 point, std::int32_t bone) {
    // The inverse of the old entry takes the point back to where the bone's skin is defined, and
    // the new entry brings it out again. If the entry was not patched, the point comes back
    // unchanged apart from rounding.
    return Apply(Apply(point, RigidInverse(table_->palette[bone])), Entry(bone));
  }
  // A copy and not a view, so it can be compared with the palette after a solve to catch a change
  // in any byte.
  std::vector<std::uint8_t> PaletteBytes() {
    const std::uint8_t* at = guest_.at(SkaterRig::kPalette);
    return {at, at + 64 * kBones};
  }
  void RestorePalette() { rig_.WritePalette(std::vector<Matrix>(kBones, pose_)); }

  Matrix pose_ = kIdentityMatrix;
  Matrix world_ = kIdentityMatrix;
};

TEST_F(NamedArmTest, ReachableTargetsAreMetWithBothSegmentsKept) {
  // The fixed seed makes a failing trial repeatable with the same library; the trace below names
  // the hand and the trial.
  std::mt19937 rng(211);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float height = table_->height;
  for (const auto* bones : {&kLeftArm, &kRightArm}) {
    const ArmChainSide chain = Chain(*bones);
    const V3 s = Shoulder(chain), e = Elbow(chain), w = Wrist(chain);
    const float l1 = Len(e - s), l2 = Len(w - e);
    // By the triangle inequality two segments reach distances from |l1 - l2| to l1 + l2. The small
    // margins keep targets off the fully folded and the fully straight arm.
    const float near = std::fabs(l1 - l2) + 0.0001f, far = 0.995f * (l1 + l2);
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(fmt::format("hand {} trial {}", (*bones)[6], trial));
      // Three normal variates scaled to length 1 give a direction with no preferred axis.
      V3 dir{normal(rng), normal(rng), normal(rng)};
      dir = dir * (1.0f / Len(dir));
      // Stays between 5 % and 95 % of the range. With near = 0.1 and far = 0.5, the reach runs
      // from 0.12 to 0.48.
      const float reach = near + (far - near) * (0.05f + 0.9f * unit(rng));
      const V3 target = s + dir * reach;
      const Matrix turn = Rotation(V3{0.6f, 0.0f, 0.8f}, 3.0f * unit(rng));
      // The bone table still describes the original palette, so a solve on top of the previous
      // trial's patches would start from a mismatch.
      RestorePalette();
      const BoneTransformPatchList list = Solve(chain, Controller(target, turn));
      ASSERT_GE(list.count, 6u);

      // Each joint is followed through a bone that moves with it: the shoulder through entry 1,
      // the elbow through entry 3 and the wrist through the hand.
      const V3 s2 = Carried(s, chain.chain[1]);
      const V3 e2 = Carried(e, chain.chain[3]);
      const V3 w2 = Carried(w, chain.chain[6]);
      // The wrist has to land on the target while the shoulder stays put and both lengths survive.
      // The tolerances scale with the height of the model.
      EXPECT_LT(Len(w2 - target), 1e-4f * height);
      EXPECT_LT(Len(s2 - s), 1e-4f * height);
      EXPECT_NEAR(Len(e2 - s2), l1, 1e-4f * height);
      EXPECT_NEAR(Len(w2 - e2), l2, 1e-4f * height);
    }
  }
}

TEST_F(NamedArmTest, TheRoomscaleOffsetMovesTheTargetThenEverySourceBone) {
  const ArmChainSide chain = Chain(kLeftArm);
  const V3 s = Shoulder(chain), e = Elbow(chain), w = Wrist(chain);
  const V3 offset{0.1f, 0.0f, 0.0f};
  // A point the arm reaches both from where it is and moved by the offset.
  const V3 controller = s + V3{0.05f, -0.25f, 0.15f};
  // All entries as they were before the solve, the reference for the bones outside the arm.
  const std::vector<Matrix> before = [&] {
    std::vector<Matrix> m;
    for (std::int32_t b = 0; b < static_cast<std::int32_t>(kBones); ++b) m.push_back(Entry(b));
    return m;
  }();

  // The solver aims at the controller minus the offset, since the later shift adds it back. On x
  // the controller is 0.05 from the shoulder, so the solve goes for 0.05 - 0.1 = -0.05.
  BoneTransformPatchList list = Solve(chain, Controller(controller), 0, 0, offset);
  const V3 moved_target = controller - offset;
  EXPECT_LT(Len(Carried(w, chain.chain[6]) - moved_target), 1e-4f * table_->height);
  // Has to be read between the two steps, as the shift is about to move the elbow by the offset.
  const V3 elbow = Carried(e, chain.chain[3]);

  const float o[3] = {offset.x, offset.y, offset.z};
  std::vector<std::uint32_t> sources;
  {
    // The source bones are copied out under the same lock, because they are used after it is
    // released.
    std::lock_guard lock(SampleMutex());
    ApplyRoomscaleOffsetPatches(guest_.base(), &list, table_.get(), o);
    const SkaterSampleStore& store = SampleStore();
    sources.assign(store.source_bones, store.source_bones + store.source_bone_count);
  }
  // Keeps the loop below from passing emptily: with no source bones it would merely compare
  // unchanged entries.
  ASSERT_GT(sources.size(), 20u);
  // The shifted arm ends on the controller, its elbow moved with it.
  EXPECT_LT(Len(Carried(w, chain.chain[6]) - controller), 1e-4f * table_->height);
  EXPECT_LT(Len(Carried(e, chain.chain[3]) - (elbow + offset)), 1e-4f * table_->height);
  std::vector<bool> is_source(kBones, false);
  for (std::uint32_t b : sources) is_source[b] = true;
  for (std::int32_t b = 0; b < static_cast<std::int32_t>(kBones); ++b) {
    SCOPED_TRACE(b);
    bool in_arm = false;
    for (std::int32_t a : kLeftArm) in_arm = in_arm || a == b;
    // The solve has already rewritten the arm's own entries, so they have no simple expected
    // value; the carried wrist and elbow above cover them.
    if (in_arm) continue;
    const Matrix now = Entry(b);
    Matrix expected = before[b];
    // A source bone gains the offset in its translation and nothing else, and a bone that is no
    // source stays as it was.
    if (is_source[b]) {
      expected.m[12] += offset.x;
      expected.m[13] += offset.y;
      expected.m[14] += offset.z;
    }
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(now.m[i], expected.m[i], 1e-6f) << i;
  }
}

TEST_F(NamedArmTest, ARefusedArmWritesNothing) {
  const ArmChainSide chain = Chain(kLeftArm);
  const V3 s = Shoulder(chain), e = Elbow(chain), w = Wrist(chain);
  const float shortest = std::min(Len(e - s), Len(w - e));
  const V3 reachable = s + V3{0.0f, -0.3f, 0.1f};
  // The references let a row alter the very table, chain or target that is then passed to Solve;
  // the last two members are only input for the changes.
  struct Case {
    BoneSampleTable& table;
    ArmChainSide& chain;
    V3& target;
    float shortest;
    V3 shoulder;
  };
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; whatever a row needs
    // has to come through Case.
    void (*change)(Case&);
  } rows[] = {
      {"a segment just under 2.5 % of the height",
       [](Case& k) { k.table.height = k.shortest / 0.025f * 1.001f; }},
      {"second forearm twist not read this pass",
       [](Case& k) { k.table.palette_valid[k.chain.chain[4]] = 0; }},
      {"elbow twist without skin", [](Case& k) { k.table.bones[k.chain.chain[3]].valid = 0; }},
      {"chain not valid", [](Case& k) { k.chain.valid = false; }},
      {"upper arm beyond the palette", [](Case& k) { k.chain.chain[2] = 600; }},
      {"target on the shoulder", [](Case& k) { k.target = k.shoulder; }},
      {"target not finite",
       [](Case& k) { k.target.y = std::numeric_limits<float>::quiet_NaN(); }},
  };
  // Restored before each row, so a row is refused for its own change and not for one left by the
  // row before.
  const BoneSampleTable original = *table_;
  // One copy serves all rows, because none of them may write to the palette.
  const std::vector<std::uint8_t> palette = PaletteBytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    *table_ = original;
    ArmChainSide c = chain;
    V3 target = reachable;
    Case k{*table_, c, target, shortest, s};
    row.change(k);
    const BoneTransformPatchList list = Solve(c, Controller(target));
    // An empty patch list alone would not do: the bytes show that the solver did not write before
    // it gave up.
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(PaletteBytes(), palette);
  }
  // Just over the share the same arm is solved.
  *table_ = original;
  // A height of shortest / 0.025 · 0.999 makes the segment about 2.5025 % of it, against about
  // 2.4975 % in the first row. The pair encloses the limit and shows that the first row failed on
  // the share alone.
  table_->height = shortest / 0.025f * 0.999f;
  EXPECT_GE(Solve(chain, Controller(reachable)).count, 6u);
  EXPECT_NE(PaletteBytes(), palette);
}

TEST_F(NamedArmTest, TheHandKeepsItsPoseToTheControllerItWasCalibratedWith) {
  // One hand_chain entry: too few for the hand's own axes.
  const ArmChainSide chain = Chain(kRightArm);
  const V3 target = Shoulder(chain) + V3{-0.1f, -0.3f, 0.1f};
  const Matrix first = Rotation(V3{0.0f, 0.6f, 0.8f}, 0.9f);
  // The first pose followed by another half radian about x, so only that extra turn should reach
  // the hand.
  const Matrix turned = MulMatrix4x4(first, Rotation(V3{1.0f, 0.0f, 0.0f}, 0.5f));
  // The controllers' rotations in model space.
  const Matrix to_model = RotationPart(RigidInverse(world_));
  // Multiplying on the right by the inverse world rotation takes a controller's rotation from
  // world to model space, where the palette is compared.
  const Matrix first_model = MulMatrix4x4(first, to_model);
  const Matrix turned_model = MulMatrix4x4(turned, to_model);
  // Every palette entry starts as pose_, so this is the hand's animated rotation.
  const Matrix hand = RotationPart(pose_);
  auto transpose = [](const Matrix& m) { return RigidInverse(RotationPart(m)); };

  // Calibrated now: the hand keeps its animated rotation.
  Solve(chain, Controller(target, first), 1, 1);
  EXPECT_LT(MaxRotationDifference(Entry(kRightArm[6]), hand), 1e-4f);
  // The controller turns: the hand turns with it, the offset kept.
  RestorePalette();
  // Same side and same controller index as before, so the stored calibration is used and not taken
  // anew.
  Solve(chain, Controller(target, turned), 1, 1);
  // The calibration amounts to hand · first⁻¹, which is then applied to the turned controller.
  // Were the controller not turned, the two factors would cancel and leave the animated rotation.
  const Matrix followed = MulMatrix4x4(MulMatrix4x4(hand, transpose(first_model)), turned_model);
  EXPECT_LT(MaxRotationDifference(Entry(kRightArm[6]), followed), 1e-4f);
  // The other controller index calibrates again.
  RestorePalette();
  // The calibration belongs to a controller index. With index 0 the turned pose becomes the new
  // reference, so the hand is back at its animated rotation.
  Solve(chain, Controller(target, turned), 1, 0);
  EXPECT_LT(MaxRotationDifference(Entry(kRightArm[6]), hand), 1e-4f);
  // Taken only after the last solve, because Solve locks the same mutex. It then covers the reads
  // and the reset.
  std::lock_guard lock(SampleMutex());
  EXPECT_EQ(NamedArms().calibration[1].controller, 0);
  // No solve in this test used side 0, so its record must still be empty.
  EXPECT_FALSE(NamedArms().calibration[0].valid);
  // The reset of a new skater or a recentre drops the calibration.
  ResetNamedArmCalibration();
  EXPECT_FALSE(NamedArms().calibration[1].valid);
  // An empty record holds -1, which no controller index matches; the twist key is cleared to the
  // same value.
  EXPECT_EQ(NamedArms().calibration[1].controller, -1);
  EXPECT_FALSE(NamedArms().twist[1].valid);
  EXPECT_EQ(NamedArms().twist[1].key_b, -1);
}

TEST_F(NamedArmTest, AStretchedArmIsBoundedAndLoggedAtMostOncePerSecond) {
  qel::test::LogCapture log;
  const ArmChainSide chain = Chain(kRightArm);
  const V3 s = Shoulder(chain), e = Elbow(chain), w = Wrist(chain);
  const float total = Len(e - s) + Len(w - e);
  // Already of length 1 (0.36 + 0.64), so the factors below are distances.
  const V3 dir{-0.6f, -0.8f, 0.0f};
  const V3 far = s + dir * (3.0f * total);

  // A target within reach logs nothing.
  Solve(chain, Controller(s + dir * (0.5f * total)), 1, 1);
  EXPECT_EQ(log.Count("VRARM_STRETCH"), 0);

  // Ten solves 300 ms apart: lines at 0, 1.2 and 2.4 s.
  for (int i = 0; i < 10; ++i) {
    // Each solve starts from the same palette, so the lines logged carry identical numbers. It is
    // not restored after the last solve, since the hand position checked below comes from that
    // one.
    RestorePalette();
    Solve(chain, Controller(far), 1, 1);
    fake_.AdvanceNs(300 * kMs);
  }
  // After the line at 0 the solve at 900 ms is too early and the one at 1200 ms logs; the same
  // spacing gives 2400 ms, and the loop ends at 2700 ms.
  EXPECT_EQ(log.Count(spdlog::level::info, "VRARM_STRETCH side=1 ", "core"), 3);
  // The request exceeds the natural reach by 3 - 0.995 = 2.005 arm lengths, but the stretch is
  // capped at 0.45, so extra equals maxExtra.
  EXPECT_EQ(log.Count(fmt::format("natural={:.4f} requested={:.4f} extra={:.4f} maxExtra={:.4f}",
                                  0.995f * total, 3.0f * total, 0.45f * total, 0.45f * total)),
            3);
  // The hand stops on the reach line at the natural reach plus the bound.
  const V3 hand = Carried(w, chain.chain[6]);
  // 0.995 + 0.45 = 1.445 arm lengths from the shoulder.
  EXPECT_NEAR(Len(hand - s), 1.445f * total, 1e-4f * table_->height);
  // The cosine of the angle to the target direction: the arm falls short of the target but must
  // still point straight at it.
  EXPECT_NEAR(Dot(hand - s, dir) / Len(hand - s), 1.0f, 1e-5f);
}

// Whole passes over the arm rig (identity world and palette).
class NamedArmPassTest : public test::ArmRigTest {
 protected:
  static constexpr std::uint32_t kOwner = SkaterRig::kOwner;

  void SetUp() override {
    ArmRigTest::SetUp();
    WriteSkater();
    // A whole pass is given the owner and not a world matrix, so the matrix is placed in the
    // owner's guest memory.
    test::WriteGuestMatrix(guest_, kOwner + 352, kIdentityMatrix);
    fake_.snapshot.headValid = true;
    fake_.snapshot.gameCameraFresh = true;
    fake_.snapshot.leftHandValid = true;
    fake_.snapshot.rightHandValid = true;
    // The hands lie far apart on x, so that the directions from a shoulder to the two controllers
    // can be told apart.
    fake_.snapshot.leftHandPose = Translation({0.9f, -0.2f, -0.3f});
    fake_.snapshot.rightHandPose = Translation({-0.9f, -0.2f, -0.3f});
  }

  // The clock moves by 16 ms before each pass, about one frame, which stays far below the 500 ms
  // after which a skater counts as stale.
  BoneTransformPatchList Pass() {
    fake_.AdvanceNs(16 * kMs);
    return BeginBoneTransforms(guest_.base(), rig_.instances(), rig_.count(), SkaterRig::kPalette,
                               rig_.source_tables(), kOwner);
  }
  Matrix Entry(std::int32_t bone) {
    return test::ReadGuestMatrix(guest_, SkaterRig::kPalette + 64 * static_cast<std::uint32_t>(bone));
  }
  // The bone table of the palette as the game left it before `list`
  // patched it; the patched palette is put back afterwards.
  const BoneSampleTable& TableBefore(const BoneTransformPatchList& list) {
    const std::uint8_t* at = guest_.at(SkaterRig::kPalette);
    const std::vector<std::uint8_t> patched(at, at + 64 * kBones);
    // Applying the returned list puts the game's own entries back, so the list carries the old
    // matrices and not the new ones. The order is fixed: save the patched bytes, undo, build the
    // table, then copy the patched bytes back so that Entry still reads the solved arm.
    ApplyBoneTransformPatches(guest_.base(), list);
    *table_ = BoneSampleTable{};
    {
      std::lock_guard lock(SampleMutex());
      // A fatal assertion cannot be used in a function that returns a value, so a failure is only
      // noted and the test goes on.
      EXPECT_TRUE(BuildBoneSampleTable(guest_.base(), SkaterRig::kPalette, kIdentityMatrix,
                                       table_.get()));
    }
    std::memcpy(guest_.at(SkaterRig::kPalette), patched.data(), patched.size());
    return *table_;
  }
  Matrix LastAnchor() {
    // The fake's records are read under its own lock; with no anchor published yet the result is
    // the identity.
    auto lock = fake_.Lock();
    return fake_.body_anchors.empty() ? kIdentityMatrix : fake_.body_anchors.back();
  }

  // As members these settings are in force before SetUp runs and for the whole test.
  ScopedScalar<bool> guest_owned_{FLAGS_sorvane_vr_render_owned_upper_body_storage_(), false};
  ScopedScalar<bool> ik_{FLAGS_sorvane_vr_body_ik_storage_(), true};
  ScopedScalar<bool> fp_{FLAGS_sorvane_vr_first_person_body_storage_(), true};
};

TEST_F(NamedArmPassTest, WithSwappedHandsTheFirstSideFollowsTheRightController) {
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    // The second round needs the reset: otherwise the skater would already be confirmed, the
    // calibration would carry over and the counters would not start from 0.
    ResetBodyStateForTesting();
    ScopedScalar<bool> swapped(FLAGS_sorvane_vr_swap_hands_storage_(), swap);
    rig_.WritePalette(std::vector<Matrix>(kBones, kIdentityMatrix));
    Pass();  // the first sighting only confirms the skater
    const BoneTransformPatchList list = Pass();
    const GuestPassCounters& c = GuestCounters();
    // One attempt from two passes, because the first of them solves no arm.
    EXPECT_EQ(c.ik_attempts, 1u);
    EXPECT_EQ(c.left_hand, 1u);
    EXPECT_EQ(c.right_hand, 1u);

    // The first side's reach points at the controller it follows.
    const Matrix anchor = LastAnchor();
    const Matrix& followed = swap ? fake_.snapshot.rightHandPose : fake_.snapshot.leftHandPose;
    const Matrix& other = swap ? fake_.snapshot.leftHandPose : fake_.snapshot.rightHandPose;
    const BoneSampleTable& before = TableBefore(list);
    const V3 s = (Of(before.bones[kLeftArm[0]].model_centroid) +
                  Of(before.bones[kLeftArm[1]].model_centroid)) *
                 0.5f;
    const V3 w = Of(before.bones[kLeftArm[6]].model_centroid);
    // The same step as Carried in the other fixture, with the old entries from the rebuilt table
    // and the new ones from the live palette.
    const V3 s2 = Apply(Apply(s, RigidInverse(before.palette[kLeftArm[1]])), Entry(kLeftArm[1]));
    const V3 w2 = Apply(Apply(w, RigidInverse(before.palette[kLeftArm[6]])), Entry(kLeftArm[6]));
    const V3 reach = w2 - s2;
    auto cosine = [&](const Matrix& pose) {
      // The controller pose is taken through the published anchor, which places it in the space of
      // the centroids; world and model space coincide here.
      const Matrix target = MulMatrix4x4(pose, anchor);
      const V3 to = V3{target.m[12], target.m[13], target.m[14]} - s2;
      return Dot(reach, to) / (Len(reach) * Len(to));
    };
    // Compares directions and not distances, so it also holds for a controller beyond the arm's
    // reach. A cosine of 0.999 allows about 2.6 degrees, while the other controller must be more
    // than about 8 degrees away.
    EXPECT_GT(cosine(followed), 0.999f);
    EXPECT_LT(cosine(other), 0.99f);
  }
}

TEST_F(NamedArmPassTest, UnderTheWipeoutGuardNoArmIsSolved) {
  Pass();
  Pass();
  const GuestPassCounters& c = GuestCounters();
  // The baseline: one attempt, so a count that stays at 1 under the guard means no arm was tried.
  ASSERT_EQ(c.ik_attempts, 1u);
  ASSERT_EQ(c.left_hand, 1u);
  fake_.wipeout_guard = true;
  // Clears the patches of the last pass, so the bytes copied next are an unpatched palette.
  rig_.WritePalette(std::vector<Matrix>(kBones, kIdentityMatrix));
  const std::uint8_t* at = guest_.at(SkaterRig::kPalette);
  const std::vector<std::uint8_t> palette(at, at + 64 * kBones);
  // The first of these passes must bring the published count to 2 and the later ones to 3 and 4:
  // one anchor for each guarded pass, on top of the one from before the guard.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    Pass();
    EXPECT_EQ(c.ik_attempts, 1u);
    EXPECT_EQ(c.left_hand + c.right_hand, 2u);
    // The ragdoll camera gives the anchor meanwhile.
    EXPECT_EQ(c.published, 2u + pass);
    EXPECT_EQ(c.anchor_fail, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(at, at + 64 * kBones), palette);
  }
  fake_.wipeout_guard = false;
  Pass();
  // A single pass is enough to solve again, as the skater stayed confirmed under the guard.
  EXPECT_EQ(c.ik_attempts, 2u);
}

TEST_F(NamedArmPassTest, ARecentreDropsTheArmRecordsAndARebindOnlyTheirTwist) {
  Pass();
  Pass();
  // Returns a copy made under the lock, so the checks can read it while later passes change the
  // originals.
  auto records = [] {
    std::lock_guard lock(SampleMutex());
    return NamedArms();
  };
  NamedArmRecords r = records();
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    EXPECT_TRUE(r.calibration[side].valid);
    EXPECT_EQ(r.calibration[side].controller, side);
    EXPECT_EQ(r.twist[side].valid, 1);
    // The twist record is keyed by the owner, which ties it to one skater.
    EXPECT_EQ(r.twist[side].key_a, static_cast<std::int32_t>(kOwner));
  }

  {
    // The rebind touches the arm records, so the mutex is held around it. Its effect on them is
    // immediate: the checks below run with no pass in between.
    std::lock_guard lock(SampleMutex());
    RebindPersistentVrBodyStateToEntity(kOwner, kOwner + 0x10000);
  }
  r = records();
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    // The calibration relates a hand to a controller and survives the change of skater; the twist,
    // kept per owner, does not.
    EXPECT_TRUE(r.calibration[side].valid);
    EXPECT_EQ(r.twist[side].valid, 0);
    EXPECT_EQ(r.twist[side].key_b, -1);
  }

  // The controllers drop out, so the pass solves no arm after the reset.
  fake_.snapshot.leftHandValid = false;
  fake_.snapshot.rightHandValid = false;
  // The generation differs from the one the earlier passes saw, and that change is what the next
  // pass takes as a recentre.
  fake_.snapshot.recenterGeneration = 7;
  Pass();
  r = records();
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    EXPECT_FALSE(r.calibration[side].valid);
    EXPECT_EQ(r.calibration[side].controller, -1);
    EXPECT_EQ(r.twist[side].valid, 0);
  }
}

TEST_F(NamedArmPassTest, TheRoleMapLineComesAfterTenVoteFramesOncePerSampleBuild) {
  qel::test::LogCapture log;
  ScopedScalar<bool> log_on(FLAGS_sorvane_vr_body_ik_log_storage_(), true);
  // Counts since the capture began, so the second half of the test expects 1 and then 2.
  auto lines = [&] { return log.Count(spdlog::level::info, "Sorvane VR body RX2 map:", "core"); };
  // Pass 1 only confirms the skater; passes 2 to 11 are the ten votes.
  for (int pass = 1; pass <= 16; ++pass) {
    SCOPED_TRACE(pass);
    Pass();
    // Ten votes after the confirming pass end at pass 1 + 10 = 11; the later passes up to 16 show
    // that the line is not repeated.
    EXPECT_EQ(lines(), pass >= 11 ? 1 : 0);
  }
  // A new model for the instance changes the layout: the samples are built
  // again and the votes start over.
  const std::uint32_t model = guest_.Read32(rig_.instances());
  // The copy has the same contents at another address, so the changed pointer by itself must bring
  // about the rebuild.
  const std::uint32_t copy = rig_.Alloc(0x40);
  std::memcpy(guest_.at(copy), guest_.at(model), 0x40);
  guest_.Write32(rig_.instances(), copy);
  // The skater is still confirmed, so pass 17 already votes and the tenth vote falls on 17 + 9 =
  // 26.
  for (int pass = 17; pass <= 30; ++pass) {
    SCOPED_TRACE(pass);
    Pass();
    EXPECT_EQ(lines(), pass >= 26 ? 2 : 1);
  }
  // Two builds over thirty passes: the samples are kept from pass to pass until the layout
  // changes.
  EXPECT_EQ(log.Count("weighted skater samples"), 2);
  EXPECT_EQ(log.Count("Sorvane VR body RX2 map: named=1 direct_fallback=1 score="), 2);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
