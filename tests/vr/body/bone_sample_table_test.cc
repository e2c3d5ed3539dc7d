// The bone sample table: palette acceptance, the mass a centroid needs, the
// height bound, the chest band and its medians, the world scale; and, on
// the synthetic rig with seeded random palettes, every centroid against the
// weighted mean computed here from the rig's own samples, the sums to the
// bit against the one-float-at-a-time forms, and the rebuild after palette
// and world changes against a build from nothing.

#include "vr/body/body_state.h"
#include "vr/body/bone_sample_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "skater_rig.h"
#include "vr/body/body_math.h"
#include "vr/body/guest_pass.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {
namespace {

using test::SkaterRig;
using test::WriteGuestMatrix;

// Base of the palette in guest memory. An entry is 64 bytes, so bone b lies at kPalette + 64 * b.
constexpr std::uint32_t kPalette = 0x40F00000;

// A sample moved by one bone only. The remaining influences stay as SkinSample starts them; a test
// that wants a second one fills index 1 itself.
SkinSample Sample(float x, float y, float z, std::int16_t bone, std::uint8_t weight) {
  SkinSample s;
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  s.bone[0] = bone;
  s.weight[0] = weight;
  return s;
}

// Holds guest memory with a palette, the sample store and one table that each Build fills again.
// The rig tests further down extend it.
class BoneSampleTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installed before anything reads guest memory and removed last, so that it covers each build
    // of the test, including the one over a partly mapped palette.
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    guest_.Commit(kPalette, 64 * kMaxSourceBones);
    // Only entries 0 to 7 are made identity, the same bones that Store maps; with them a sample's
    // posed position is its stored position.
    for (std::uint32_t b = 0; b < 8; ++b) WriteGuestMatrix(guest_, kPalette + 64 * b, kIdentityMatrix);
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }
  // The store holds `samples` over source bones 0..7.
  void Store(const std::vector<SkinSample>& samples) {
    // The mutex guards the sample store. Store and Build each take it for themselves, so a test
    // calls them without holding it.
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    SkaterSampleStore& store = SampleStore();
    store.samples = samples;
    // Source bones map to themselves, so the bone number in a sample is also the number of its
    // palette entry.
    for (std::uint16_t b = 0; b < 8; ++b) store.source_bones[b] = b;
    store.source_bone_count = 8;
  }
  // The table of the stored samples; the result in ok_.
  const BoneSampleTable& Build(const Matrix& world = kIdentityMatrix) {
    std::lock_guard lock(SampleMutex());
    *table_ = BoneSampleTable{};
    // The table was cleared just before, so nothing from an earlier Build can satisfy a check. The
    // reference returned is to this one table: the next Build overwrites what an earlier reference
    // shows.
    ok_ = BuildBoneSampleTable(guest_.base(), kPalette, world, table_.get());
    return *table_;
  }

  test::FakeHost fake_;
  qel::test::GuestAddressSpace guest_;
  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
  bool ok_ = false;
};

TEST_F(BoneSampleTableTest, PaletteEntriesNeedAnAffineColumnWithinATolerance) {
  // The last element of an affine entry should be 1. An error of 0.0005 is accepted and one of
  // 0.002 is refused, so the limit lies between them.
  Matrix near = kIdentityMatrix;
  near.m[15] = 1.0005f;
  Matrix far = kIdentityMatrix;
  far.m[15] = 1.002f;
  far.m[12] = 50.0f;  // would move its samples
  WriteGuestMatrix(guest_, kPalette + 64 * 1, near);
  WriteGuestMatrix(guest_, kPalette + 64 * 2, far);
  // Shared between the good bone 0 with weight 128 and the refused bone 2 with weight 127, to show
  // what is left of a sample when one of its bones cannot be used.
  SkinSample shared = Sample(0, 0.5f, 0, 0, 128);
  shared.bone[1] = 2;
  shared.weight[1] = 127;
  Store({Sample(0, 0, 0, 0, 255), Sample(0, 1, 0, 1, 255), Sample(1, 1, 0, 2, 255), shared});
  const BoneSampleTable& t = Build();
  ASSERT_TRUE(ok_);
  EXPECT_TRUE(t.palette_valid[1]);
  EXPECT_FALSE(t.palette_valid[2]);
  // Bone 2 gets nothing from either the sample it owns alone or its part of the shared one.
  EXPECT_EQ(t.bones[2].mass, 0.0f);
  EXPECT_FALSE(t.bones[2].valid);
  EXPECT_EQ(t.bones[0].mass, 255.0f + 128.0f);  // the shared sample posed by bone 0 alone
  // The full sample at height 0 adds nothing to the sum, so the mean height is 128 * 0.5 / 383,
  // about 0.167.
  EXPECT_FLOAT_EQ(t.bones[0].model_centroid[1], 128.0f * 0.5f / 383.0f);
}

TEST_F(BoneSampleTableTest, MassHeightAndWorldScaleBounds) {
  // The limit is inclusive: total weight 79 leaves bone 3 without a valid centroid and 80 gives it
  // one. The first two samples only make the body tall enough for the build to succeed.
  for (float mass : {79.0f, 80.0f}) {
    SCOPED_TRACE(mass);
    Store({Sample(0, 0, 0, 0, 255), Sample(0, 1, 0, 0, 255),
           Sample(0, 0.5f, 0, 3, static_cast<std::uint8_t>(mass))});
    const BoneSampleTable& t = Build();
    ASSERT_TRUE(ok_);
    EXPECT_EQ(t.bones[3].valid, mass >= 80.0f ? 1 : 0);
  }
  // Here the whole build fails, not one bone: samples spanning 0.24 are refused and 0.25 is just
  // enough.
  for (float height : {0.24f, 0.25f}) {
    SCOPED_TRACE(height);
    Store({Sample(0, 0, 0, 0, 255), Sample(0, height, 0, 0, 255)});
    Build();
    EXPECT_EQ(ok_, height >= 0.25f);
  }
  // Doubles all axes and then shifts x by 3, so model and world values differ and cannot be mixed
  // up.
  Matrix scaled = kIdentityMatrix;
  scaled.m[0] = scaled.m[5] = scaled.m[10] = 2.0f;
  scaled.m[12] = 3.0f;
  // The span from 0.2 to 1.2 gives height 1 in the model and 2 in the world. The mean height 0.7
  // doubles to 1.4, and x becomes 0 * 2 + 3 = 3.
  Store({Sample(0, 0.2f, 0, 0, 255), Sample(0, 1.2f, 0, 0, 255)});
  const BoneSampleTable& t = Build(scaled);
  ASSERT_TRUE(ok_);
  EXPECT_FLOAT_EQ(t.min_y, 0.2f);
  EXPECT_FLOAT_EQ(t.height, 1.0f);
  EXPECT_FLOAT_EQ(t.world_height, 2.0f);
  EXPECT_FLOAT_EQ(t.bones[0].world_centroid[0], 3.0f);
  EXPECT_FLOAT_EQ(t.bones[0].world_centroid[1], 1.4f);
  // A world matrix without an inverse fails.
  Matrix flat = kIdentityMatrix;
  // A zero scale on y flattens the body, so the matrix cannot be inverted.
  flat.m[5] = 0.0f;
  Build(flat);
  EXPECT_FALSE(ok_);
}

TEST_F(BoneSampleTableTest, TheChestBandGivesItsCentreAndUpperMedians) {
  Matrix world = kIdentityMatrix;
  // The shift shows that the chest centre is in world space: a band sample at x 0.3 gives 5.3.
  world.m[12] = 5.0f;
  // These two fix the lowest point at 0 and the height at 1, so the y of any other sample is
  // directly its fraction of the height. Both lie outside the chest band themselves.
  const SkinSample low = Sample(0, 0, 0, 0, 255);
  const SkinSample high = Sample(0, 1, 0, 0, 255);
  {
    Store({low, high, Sample(0.3f, 0.8f, 0.2f, 1, 255)});
    const BoneSampleTable& t = Build(world);
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(t.chest_valid);
    EXPECT_FLOAT_EQ(t.chest_centre[0], 5.3f);
    EXPECT_FLOAT_EQ(t.chest_centre[1], 0.8f);
    EXPECT_FLOAT_EQ(t.chest_centre[2], 0.2f);
  }
  {
    // Two samples close together are averaged: x is 5 + (0.01 + 0.03) / 2 = 5.02, y is 0.8 and z
    // is 0.01.
    Store({low, high, Sample(0.01f, 0.75f, 0, 1, 255), Sample(0.03f, 0.85f, 0.02f, 1, 255)});
    const BoneSampleTable& t = Build(world);
    ASSERT_TRUE(ok_);
    EXPECT_FLOAT_EQ(t.chest_centre[0], 5.02f);
    EXPECT_FLOAT_EQ(t.chest_centre[1], 0.8f);
    EXPECT_FLOAT_EQ(t.chest_centre[2], 0.01f);
  }
  {
    // Four band samples: the upper middle; the outlier at x 4 is left out.
    Store({low, high, Sample(1, 0.8f, 0, 1, 255), Sample(1.1f, 0.8f, 0, 1, 255),
           Sample(1.2f, 0.8f, 0, 1, 255), Sample(4, 0.8f, 0, 1, 255)});
    const BoneSampleTable& t = Build();
    ASSERT_TRUE(ok_);
    EXPECT_TRUE(t.median_valid);
    // Of the sorted x values 1, 1.1, 1.2 and 4 the one at index 4 / 2 = 2 is taken. Around 1.2 the
    // reach is 0.24 of the height, which drops the 4 and leaves the mean of 1, 1.1 and 1.2, that
    // is 1.1.
    EXPECT_FLOAT_EQ(t.median_x, 1.2f);
    EXPECT_FLOAT_EQ(t.chest_centre[0], 1.1f);
  }
  {
    Store({low, high});  // nothing in the band
    const BoneSampleTable& t = Build();
    ASSERT_TRUE(ok_);
    // An empty band is no failure: the build succeeds and only the two chest flags stay false.
    EXPECT_FALSE(t.chest_valid);
    EXPECT_FALSE(t.median_valid);
  }
}

// Random affine palettes over the rig: each centroid is the weighted mean
// of the posed samples that the bone influences.
TEST_F(BoneSampleTableTest, CentroidsAreTheWeightedMeansOfTheRigsSamplesUnderRandomPalettes) {
  SkaterRig rig(guest_);
  rig.AddStandardSkater();
  rig.Finish();
  {
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    // Fills the store from the rig's draw instances in place of Store. The lock ends with this
    // block, because Build takes the mutex again.
    ASSERT_TRUE(BuildSamples(rig.base(), rig.instances(), rig.count(), rig.source_tables()));
  }
  // A fixed seed, so a failing round comes back with the same palettes on the next run.
  std::mt19937 random(206);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Matrix> palette(131);
    for (Matrix& m : palette) {
      m = kIdentityMatrix;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m.m[4 * r + c] += 0.2f * unit(random);
        m.m[12 + r] = unit(random);
      }
      m.m[13] += 2.0f;  // keeps the body tall enough under any rotation
    }
    rig.WritePalette(palette);
    Matrix world = kIdentityMatrix;
    world.m[12] = 10.0f * unit(random);
    const BoneSampleTable& t = Build(world);
    ASSERT_TRUE(ok_);

    // The reference is summed in double, so that its own rounding stays far below the tolerance of
    // 1e-4.
    double sum[131][3] = {};
    double mass[131] = {};
    for (const SkinSample& s : rig.samples()) {
      double posed[3] = {};
      double w_sum = 0.0;
      for (int i = 0; i < 4; ++i) {
        if (s.weight[i] == 0) continue;
        // Points are row vectors: x, y and z scale the elements from 0, 4 and 8 on, and the
        // translation is in 12 to 14.
        const Matrix& m = palette[s.bone[i]];
        for (int c = 0; c < 3; ++c) {
          posed[c] += s.weight[i] * (double{s.position[0]} * m.m[c] +
                                     double{s.position[1]} * m.m[4 + c] +
                                     double{s.position[2]} * m.m[8 + c] + m.m[12 + c]);
        }
        w_sum += s.weight[i];
      }
      for (int i = 0; i < 4; ++i) {
        if (s.weight[i] == 0) continue;
        // Each influencing bone receives the fully blended position, scaled by that bone's weight,
        // and not the position that the bone alone would give. Dividing by w_sum finishes the
        // blend first.
        for (int c = 0; c < 3; ++c) sum[s.bone[i]][c] += s.weight[i] * posed[c] / w_sum;
        mass[s.bone[i]] += s.weight[i];
      }
    }
    for (int b = 0; b <= 130; ++b) {
      SCOPED_TRACE(b);
      ASSERT_TRUE(t.bones[b].valid);
      EXPECT_FLOAT_EQ(t.bones[b].mass, static_cast<float>(mass[b]));
      for (int c = 0; c < 3; ++c) {
        const double want = sum[b][c] / mass[b];
        EXPECT_NEAR(t.bones[b].model_centroid[c], want, 1e-4);
        // This world matrix only shifts along x, so the other two axes must equal the model
        // centroid.
        EXPECT_NEAR(t.bones[b].world_centroid[c], want + (c == 0 ? world.m[12] : 0.0), 1e-4);
      }
    }
  }
}


// A seeded random affine palette over the rig's 131 bones, tall under any
// of its rotations.
std::vector<Matrix> RandomPalette(std::mt19937& random) {
  // Each element of the 3 by 3 part moves by at most 0.2 from identity and each translation by at
  // most 1, so the entries stay affine and can be inverted in general but are not pure rotations.
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Matrix> palette(131);
  for (Matrix& m : palette) {
    m = kIdentityMatrix;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m.m[4 * r + c] += 0.2f * unit(random);
      m.m[12 + r] = unit(random);
    }
    m.m[13] += 2.0f;
  }
  return palette;
}

// Comparing bit patterns is stricter than comparing floats: it tells 0 from -0, and it treats two
// NaNs of the same pattern as equal.
std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Every field of two tables, to the bit.
void ExpectSameTable(const BoneSampleTable& got, const BoneSampleTable& want) {
  // The ASSERTs leave this helper at the first difference, so one wrong bone does not report all
  // the bones after it. Only the helper returns; the calling test goes on.
  for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) {
    SCOPED_TRACE(b);
    ASSERT_EQ(got.palette_valid[b], want.palette_valid[b]);
    // Entries that were refused are compared too, so a table filled over old contents must not
    // keep stale matrices for them.
    ASSERT_EQ(std::memcmp(got.palette[b].m, want.palette[b].m, sizeof(Matrix::m)), 0);
    const BoneStats& g = got.bones[b];
    const BoneStats& w = want.bones[b];
    ASSERT_EQ(g.valid, w.valid);
    ASSERT_EQ(Bits(g.sum_wx), Bits(w.sum_wx));
    ASSERT_EQ(Bits(g.sum_wy), Bits(w.sum_wy));
    ASSERT_EQ(Bits(g.sum_wz), Bits(w.sum_wz));
    ASSERT_EQ(Bits(g.mass), Bits(w.mass));
    for (int a = 0; a < 3; ++a) {
      ASSERT_EQ(Bits(g.model_centroid[a]), Bits(w.model_centroid[a]));
      ASSERT_EQ(Bits(g.world_centroid[a]), Bits(w.world_centroid[a]));
    }
  }
  EXPECT_EQ(std::memcmp(got.world.m, want.world.m, sizeof(Matrix::m)), 0);
  EXPECT_EQ(std::memcmp(got.world_inverse.m, want.world_inverse.m, sizeof(Matrix::m)), 0);
  EXPECT_EQ(Bits(got.min_y), Bits(want.min_y));
  EXPECT_EQ(Bits(got.height), Bits(want.height));
  EXPECT_EQ(Bits(got.world_height), Bits(want.world_height));
  for (int a = 0; a < 3; ++a) EXPECT_EQ(Bits(got.chest_centre[a]), Bits(want.chest_centre[a]));
  EXPECT_EQ(got.chest_valid, want.chest_valid);
  EXPECT_EQ(Bits(got.median_x), Bits(want.median_x));
  EXPECT_EQ(Bits(got.median_z), Bits(want.median_z));
  EXPECT_EQ(got.median_valid, want.median_valid);
}

// The rig whose arms share skin along their chains, its samples stored.
class BoneSampleTableRigTest : public BoneSampleTableTest {
 protected:
  void SetUp() override {
    // The base part has to come first: it installs the read handler, empties the body state and
    // commits the palette that the rig tests write to.
    BoneSampleTableTest::SetUp();
    // The arms get samples with several influences, without which blending and shared sums would
    // go untested.
    rig_.AddStandardSkater(test::SkaterArms::kAlongChains, 4);
    rig_.Finish();
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    ASSERT_TRUE(BuildSamples(rig_.base(), rig_.instances(), rig_.count(), rig_.source_tables()));
  }
  // A fresh table built from the palette as it is now.
  bool BuildFresh(const Matrix& world, BoneSampleTable* out) {
    // Clears the output and builds with no earlier table to lean on, which makes the result the
    // reference for a rebuild. It takes the sample mutex, so the caller must not hold it.
    std::lock_guard lock(SampleMutex());
    *out = BoneSampleTable{};
    return BuildBoneSampleTable(guest_.base(), kPalette, world, out);
  }

  // The chest band of the rig's samples posed by the table's palette: its
  // upper medians and centre, one float at a time.
  void ExpectChest(const BoneSampleTable& t, const Matrix& world, float min_y, float height) {
    // The two lists run in step: index k is the same sample in the model and in the world. Medians
    // and reach are judged in the model, while the centre is averaged in the world.
    std::vector<std::array<float, 3>> model, in_world;
    for (const SkinSample& s : rig_.samples()) {
      float sum[3] = {};
      float w_sum = 0.0f;
      for (int i = 0; i < 4; ++i) {
        if (s.weight[i] == 0) continue;
        const Matrix& m = t.palette[s.bone[i]];
        const float w = s.weight[i];
        for (int c = 0; c < 3; ++c) {
          // Float sums depend on their order, so the terms are added here as the bit comparison
          // needs them; regrouping this expression can change the last bits and fail the test.
          sum[c] += w * (s.position[0] * m.m[c] + s.position[1] * m.m[4 + c] +
                         s.position[2] * m.m[8 + c] + m.m[12 + c]);
        }
        w_sum += w;
      }
      std::array<float, 3> p;
      for (int c = 0; c < 3; ++c) p[c] = sum[c] / w_sum;
      // Fraction of the body height above the lowest point. Both band limits belong to the band.
      // The lowest point and height come from the caller's own sums and not from the table under
      // test.
      const float h = (p[1] - min_y) / height;
      if (h < 0.70f || h > 0.93f) continue;
      std::array<float, 3> q;
      TransformPoint(p.data(), world, q.data());
      model.push_back(p);
      in_world.push_back(q);
    }
    ASSERT_FALSE(model.empty());
    std::vector<float> xs, zs;
    for (const auto& p : model) {
      xs.push_back(p[0]);
      zs.push_back(p[2]);
    }
    std::sort(xs.begin(), xs.end());
    std::sort(zs.begin(), zs.end());
    // With an even count this is the upper of the two middle values: index 2 of 4. With an odd
    // count it is the middle one, index 2 of 5.
    const float median_x = xs[xs.size() / 2];
    const float median_z = zs[zs.size() / 2];
    EXPECT_EQ(Bits(t.median_x), Bits(median_x));
    EXPECT_EQ(Bits(t.median_z), Bits(median_z));
    // The reach grows with the height but has a floor: at height 2 it is 0.48 in x and 0.60 in z,
    // and below a height of one third the floors 0.08 and 0.10 apply.
    const float reach_x = std::max(0.08f, 0.24f * height);
    const float reach_z = std::max(0.10f, 0.30f * height);
    float inlier_sum[3] = {};
    float all_sum[3] = {};
    std::size_t inliers = 0;
    for (std::size_t k = 0; k < model.size(); ++k) {
      for (int a = 0; a < 3; ++a) all_sum[a] += in_world[k][a];
      if (std::fabs(model[k][0] - median_x) <= reach_x &&
          std::fabs(model[k][2] - median_z) <= reach_z) {
        for (int a = 0; a < 3; ++a) inlier_sum[a] += in_world[k][a];
        ++inliers;
      }
    }
    ASSERT_TRUE(t.chest_valid);
    for (int a = 0; a < 3; ++a) {
      // A mean of inliers needs at least two of them; with fewer, all samples of the band are
      // averaged.
      const float want = inliers >= 2 ? inlier_sum[a] / static_cast<float>(inliers)
                                      : all_sum[a] / static_cast<float>(model.size());
      EXPECT_EQ(Bits(t.chest_centre[a]), Bits(want));
    }
  }

  // Built on guest_ of the base class, which exists by then because base members are constructed
  // first.
  SkaterRig rig_{guest_};
};

// The posed samples, the bone sums, the centroids, the height and the
// chest band, against the same sums taken here one float at a time in the
// same order.
TEST_F(BoneSampleTableRigTest, SumsAreTheOneFloatAtATimeSumsToTheBit) {
  std::mt19937 random(311);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::vector<Matrix> palette = RandomPalette(random);
    rig_.WritePalette(palette);
    // Turned and sheared, so that every product of the world matrix
    // counts in each coordinate.
    const float turn = 0.05f * static_cast<float>(round);
    Matrix world = kIdentityMatrix;
    const float rows[3][3] = {{1.1f, 0.2f + turn, -0.3f},
                              {-0.25f, 0.9f, 0.4f - turn},
                              {0.35f + turn, -0.15f, 1.2f}};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) world.m[4 * r + c] = rows[r][c];
    }
    world.m[12] = 4.0f + static_cast<float>(round);
    world.m[13] = 0.375f;
    const BoneSampleTable& t = Build(world);
    ASSERT_TRUE(ok_);

    // Per bone the three weighted position sums, and the mass at index 3.
    float sums[131][4] = {};
    float low = INFINITY;
    float high = -INFINITY;
    std::size_t multi = 0;
    for (const SkinSample& s : rig_.samples()) {
      float sum[3] = {};
      float w_sum = 0.0f;
      int influences = 0;
      for (int i = 0; i < 4; ++i) {
        if (s.weight[i] == 0) continue;
        const Matrix& m = palette[s.bone[i]];
        const float w = s.weight[i];
        for (int c = 0; c < 3; ++c) {
          const float p = s.position[0] * m.m[c] + s.position[1] * m.m[4 + c] +
                          s.position[2] * m.m[8 + c] + m.m[12 + c];
          // The position under one bone is finished before it is multiplied by the weight.
          // Multiplying the terms one by one would round differently.
          sum[c] += w * p;
        }
        w_sum += w;
        ++influences;
      }
      // Counts the samples that really blend bones; the check after the loop needs some, or the
      // comparison would prove nothing about blending.
      multi += influences > 1;
      float posed[3];
      for (int c = 0; c < 3; ++c) posed[c] = sum[c] / w_sum;
      for (int i = 0; i < 4; ++i) {
        if (s.weight[i] == 0) continue;
        const float w = s.weight[i];
        // Added in the order of the rig's samples, since another order could round to other bits.
        for (int c = 0; c < 3; ++c) sums[s.bone[i]][c] += w * posed[c];
        sums[s.bone[i]][3] += w;
      }
      low = std::min(low, posed[1]);
      high = std::max(high, posed[1]);
    }
    ASSERT_GT(multi, 0u);  // the shared skin of the arms
    EXPECT_EQ(Bits(t.min_y), Bits(low));
    EXPECT_EQ(Bits(t.height), Bits(high - low));
    ExpectChest(t, world, low, high - low);
    for (int b = 0; b <= 130; ++b) {
      SCOPED_TRACE(b);
      ASSERT_TRUE(t.bones[b].valid);
      EXPECT_EQ(Bits(t.bones[b].sum_wx), Bits(sums[b][0]));
      EXPECT_EQ(Bits(t.bones[b].sum_wy), Bits(sums[b][1]));
      EXPECT_EQ(Bits(t.bones[b].sum_wz), Bits(sums[b][2]));
      EXPECT_EQ(Bits(t.bones[b].mass), Bits(sums[b][3]));
      for (int c = 0; c < 3; ++c) {
        // The model centroid is the sum over the mass, and the world centroid is that point
        // transformed. Averaging transformed samples would be equal in exact arithmetic but not to
        // the bit.
        EXPECT_EQ(Bits(t.bones[b].model_centroid[c]), Bits(sums[b][c] / sums[b][3]));
      }
      float world_centroid[3];
      TransformPoint(t.bones[b].model_centroid, world, world_centroid);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(Bits(t.bones[b].world_centroid[c]), Bits(world_centroid[c]));
      }
    }
  }
}

// The rebuild after each change leaves what a build from nothing leaves,
// whatever the table it fills held before.
TEST_F(BoneSampleTableRigTest, RebuildMatchesABuildFromNothing) {
  std::mt19937 random(577);
  const std::vector<Matrix> base = RandomPalette(random);
  const std::vector<Matrix> other = RandomPalette(random);
  Matrix world = kIdentityMatrix;
  world.m[12] = 30.0f;
  world.m[14] = -12.0f;
  // Differs from `world` only in its height, so a rebuild has to notice one changed element with
  // the palette untouched.
  Matrix moved = world;
  moved.m[13] = 0.25f;
  Matrix unreadable = kIdentityMatrix;
  unreadable.m[15] = 2.0f;  // not an affine entry: refused

  // One change between a build and its rebuild. `unchanged` tells which table must come back: the
  // previous one when neither palette nor world changed, otherwise the newly filled one.
  struct Row {
    const char* name;
    std::function<void(SkaterRig&)> before;  // after the base palette, before the first build
    std::function<void(SkaterRig&)> after;   // between the build and the rebuild
    bool move_world;
    bool build_between;  // another table is built between the two
    bool unchanged;      // the previous table stands
  };
  const auto none = [](SkaterRig&) {};
  const Row rows[] = {
      {"steady", none, none, false, false, true},
      {"one arm bone moved",
       none,
       [&](SkaterRig& r) {
         Matrix m = base[75];
         m.m[12] += 0.125f;
         r.WritePaletteEntry(75, m);
       },
       false, false, false},
      {"the legs and root moved",
       none,
       [&](SkaterRig& r) {
         for (std::uint32_t b : {0u, 1u, 17u, 18u, 19u, 20u, 78u, 79u}) r.WritePaletteEntry(b, other[b]);
       },
       false, false, false},
      {"every bone moved", none, [&](SkaterRig& r) { r.WritePalette(other); }, false, false, false},
      {"an arm entry refused",
       none,
       [&](SkaterRig& r) { r.WritePaletteEntry(76, unreadable); },
       false, false, false},
      {"a refused entry accepted again",
       [&](SkaterRig& r) { r.WritePaletteEntry(76, unreadable); },
       [&](SkaterRig& r) { r.WritePaletteEntry(76, base[76]); },
       false, false, false},
      {"the world moved", none, none, true, false, false},
      {"the world moved and a bone with it",
       none,
       [&](SkaterRig& r) { r.WritePaletteEntry(3, other[3]); },
       true, false, false},
      {"another table built between, then one bone moved",
       none,
       [&](SkaterRig& r) { r.WritePaletteEntry(75, other[75]); },
       false, true, false},
  };
  auto previous = std::make_unique<BoneSampleTable>();
  auto rebuilt = std::make_unique<BoneSampleTable>();
  auto fresh = std::make_unique<BoneSampleTable>();
  auto between = std::make_unique<BoneSampleTable>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the base palette, so what an earlier row wrote, such as a refused
    // entry, does not carry over.
    rig_.WritePalette(base);
    row.before(rig_);
    ASSERT_TRUE(BuildFresh(world, previous.get()));
    if (row.build_between) {
      // A full build of other values runs in between and the base palette is put back. The rebuild
      // must compare with the table it is handed and not with whatever was built last.
      rig_.WritePalette(other);
      ASSERT_TRUE(BuildFresh(world, between.get()));
      rig_.WritePalette(base);
    }
    row.after(rig_);
    const Matrix& now = row.move_world ? moved : world;
    // Fills the target with a pattern no build would leave, so that any field the rebuild forgets
    // to write differs from the fresh table.
    std::memset(static_cast<void*>(rebuilt.get()), 0xA5, sizeof(BoneSampleTable));
    const BoneSampleTable* got = nullptr;
    {
      std::lock_guard lock(SampleMutex());
      got = RebuildBoneSampleTable(guest_.base(), kPalette, now, *previous, rebuilt.get());
    }
    ASSERT_TRUE(BuildFresh(now, fresh.get()));
    ASSERT_NE(got, nullptr);
    // The result is a pointer to one of the two tables, so callers must use it and not assume that
    // the target was filled.
    EXPECT_EQ(got, row.unchanged ? previous.get() : rebuilt.get());
    ExpectSameTable(*got, *fresh);

    // A second rebuild on the first, the palette unchanged since: the
    // steady frame after a changed one.
    {
      std::lock_guard lock(SampleMutex());
      // The roles change: the fresh table is now the previous one and the old table is only the
      // target. As nothing changed since, the fresh table itself must come back.
      got = RebuildBoneSampleTable(guest_.base(), kPalette, now, *fresh, previous.get());
    }
    EXPECT_EQ(got, fresh.get());
  }
  {
    // A world without an inverse fails as the build does.
    Matrix flat = world;
    flat.m[5] = 0.0f;
    rig_.WritePalette(base);
    ASSERT_TRUE(BuildFresh(world, previous.get()));
    // Taken only after BuildFresh, which locks the same mutex itself.
    std::lock_guard lock(SampleMutex());
    EXPECT_EQ(RebuildBoneSampleTable(guest_.base(), kPalette, flat, *previous, rebuilt.get()),
              nullptr);
  }
}


// A palette whose later entries lie on a page that is not mapped: the
// entries that can be read are taken, the others refused, by the build
// and the rebuild alike.
TEST_F(BoneSampleTableRigTest, APartlyMappedPaletteKeepsTheEntriesThatCanBeRead) {
  constexpr std::uint32_t kPartPalette = 0x40E40000;  // one page: bones 0..63
  std::mt19937 random(83);
  const std::vector<Matrix> palette = RandomPalette(random);
  for (std::uint32_t b = 0; b < 64; ++b) WriteGuestMatrix(guest_, kPartPalette + 64 * b, palette[b]);
  auto built = std::make_unique<BoneSampleTable>();
  auto rebuilt = std::make_unique<BoneSampleTable>();
  // Held for the rest of the test, which is why the build is called directly here and not through
  // BuildFresh.
  std::lock_guard lock(SampleMutex());
  BuildBoneSampleTable(guest_.base(), kPartPalette, kIdentityMatrix, built.get());
  // Gives entry 5 the matrix of bone 6, so the rebuild has a change to pick up while the later
  // entries remain unreadable.
  WriteGuestMatrix(guest_, kPartPalette + 64 * 5, palette[6]);
  const BoneSampleTable* again =
      RebuildBoneSampleTable(guest_.base(), kPartPalette, kIdentityMatrix, *built, rebuilt.get());
  for (std::uint32_t b = 0; b < 131; ++b) {
    SCOPED_TRACE(b);
    // 64 entries of 64 bytes fill the 4096 bytes of the page, so bone 63 is the last that can be
    // read and bone 64 the first refused.
    EXPECT_EQ(built->palette_valid[b], b < 64 ? 1 : 0);
    if (b < 64) {
      EXPECT_EQ(std::memcmp(built->palette[b].m, palette[b].m, sizeof(Matrix::m)), 0);
    }
    if (again) {
      EXPECT_EQ(again->palette_valid[b], b < 64 ? 1 : 0);
      // After the rebuild only entry 5 may differ from the palette first written.
      const Matrix& want = b == 5 ? palette[6] : palette[b];
      if (b < 64) {
        EXPECT_EQ(std::memcmp(again->palette[b].m, want.m, sizeof(Matrix::m)), 0);
      }
    }
  }
  // Unreadable entries are refused one by one and do not make the rebuild as a whole fail.
  EXPECT_NE(again, nullptr);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
