// The guest palette patches over a guest address space: the patch rule and
// its list, the composing patch of the arm solvers, the restore after the
// game's routine, the bounds every palette write keeps, and the entry
// writer's words on either side of the 0xE0000000 shift.

#include "vr/body/palette_patches.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "vr/body/body.h"
#include "vr/body/bone_sample_table.h"

namespace sorvane::vr::body_ik {
namespace {

using test::ReadGuestMatrix;
using test::WriteGuestMatrix;

constexpr std::uint32_t kPalette = 0x40020000;

// A distinct affine matrix for each seed: a small shear and a translation.
Matrix Pose(float seed) {
  Matrix m = kIdentityMatrix;
  m.m[1] = 0.01f * seed;
  m.m[6] = -0.02f * seed;
  m.m[12] = 0.1f * seed;
  m.m[13] = 1.0f + 0.01f * seed;
  m.m[14] = -0.3f * seed;
  return m;
}

bool SameBytes(const Matrix& a, const Matrix& b) { return std::memcmp(a.m, b.m, 64) == 0; }

class PalettePatchTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) {
      WriteGuestMatrix(guest_, kPalette + 64 * b, Pose(static_cast<float>(b)));
      table_->palette[b] = Pose(static_cast<float>(b));
      table_->palette_valid[b] = 1;
    }
    list_.palette = kPalette;
  }
  void TearDown() override { native_scene::UninstallGuardedReadHandler(); }

  Matrix Guest(std::uint32_t bone) { return ReadGuestMatrix(guest_, kPalette + 64 * bone); }

  qel::test::GuestAddressSpace guest_;
  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
  BoneTransformPatchList list_;
};

TEST_F(PalettePatchTest, ABonePatchedTwiceKeepsItsFirstValueAndTheRestoreWritesItBack) {
  const Matrix native = Guest(40);
  ASSERT_TRUE(PatchPaletteBone(guest_.base(), &list_, *table_, 40, Pose(1000)));
  // The table still holds the frame's value; a second patch keeps the
  // entry saved before the first.
  ASSERT_TRUE(PatchPaletteBone(guest_.base(), &list_, *table_, 40, Pose(2000)));
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(list_.entries[0].bone, 40u);
  EXPECT_EQ(std::memcmp(list_.entries[0].saved.m, native.m, 64), 0);
  EXPECT_TRUE(SameBytes(Guest(40), Pose(2000)));

  ApplyBoneTransformPatches(guest_.base(), list_);
  EXPECT_TRUE(SameBytes(Guest(40), native));
}

TEST_F(PalettePatchTest, TwoComposingPatchesWriteBaseTimesBothDeltas) {
  Matrix d1 = Pose(3);
  d1.m[0] = 0.8f;
  d1.m[2] = 0.6f;
  Matrix d2 = Pose(-7);
  d2.m[9] = 0.25f;
  // The sampled value differs from the guest's: the first patch composes
  // on the sample, the second on what the first wrote.
  const Matrix sampled = Pose(55);
  AppendPalettePatch(guest_.base(), &list_, 12, &sampled, d1);
  AppendPalettePatch(guest_.base(), &list_, 12, &sampled, d2);
  const Matrix expected = native_scene::MulMatrix4x4(native_scene::MulMatrix4x4(sampled, d1), d2);
  EXPECT_TRUE(SameBytes(Guest(12), expected));
  ASSERT_EQ(list_.count, 1u);
  EXPECT_EQ(std::memcmp(list_.entries[0].saved.m, sampled.m, 64), 0);

  // The patch rule's writers and the composing one share the list.
  ASSERT_TRUE(PatchPaletteBone(guest_.base(), &list_, *table_, 13, Pose(900)));
  AppendPalettePatch(guest_.base(), &list_, 13, &sampled, d1);
  EXPECT_TRUE(SameBytes(Guest(13), native_scene::MulMatrix4x4(Pose(900), d1)));
  EXPECT_EQ(list_.count, 2u);
  EXPECT_TRUE(SameBytes(Guest(12), expected));
}

TEST_F(PalettePatchTest, AFullListNeitherWritesNorListsAnotherBone) {
  for (std::uint32_t b = 0; b < kMaxBonePatches; ++b) {
    ASSERT_TRUE(PatchPaletteBone(guest_.base(), &list_, *table_, b, Pose(1000.0f + b)));
  }
  ASSERT_EQ(list_.count, kMaxBonePatches);
  const Matrix native = Guest(300);
  EXPECT_FALSE(PatchPaletteBone(guest_.base(), &list_, *table_, 300, Pose(5)));
  AppendPalettePatch(guest_.base(), &list_, 300, &table_->palette[300], Pose(5));
  EXPECT_EQ(list_.count, kMaxBonePatches);
  EXPECT_TRUE(SameBytes(Guest(300), native));
  // A listed bone is still written.
  EXPECT_TRUE(PatchPaletteBone(guest_.base(), &list_, *table_, 191, Pose(7)));
  EXPECT_TRUE(SameBytes(Guest(191), Pose(7)));

  ApplyBoneTransformPatches(guest_.base(), list_);
  for (std::uint32_t b = 0; b < kMaxSourceBones; ++b) {
    ASSERT_TRUE(SameBytes(Guest(b), Pose(static_cast<float>(b)))) << b;
  }
}

TEST_F(PalettePatchTest, AComposingPatchOverAnUnusableGuestValueWritesNothing) {
  const float kBad[] = {std::numeric_limits<float>::quiet_NaN(), 2e7f,
                        std::numeric_limits<float>::infinity()};
  for (const float bad : kBad) {
    SCOPED_TRACE(bad);
    BoneTransformPatchList list;
    list.palette = kPalette;
    const Matrix sampled = Pose(20);
    AppendPalettePatch(guest_.base(), &list, 20, &sampled, Pose(1));
    ASSERT_EQ(list.count, 1u);
    // The game's value changed under the patch.
    guest_.Write32(kPalette + 64 * 20 + 4 * 5, std::bit_cast<std::uint32_t>(bad));
    const std::uint32_t before = guest_.Read32(kPalette + 64 * 20);
    AppendPalettePatch(guest_.base(), &list, 20, &sampled, Pose(2));
    EXPECT_EQ(guest_.Read32(kPalette + 64 * 20), before);
    EXPECT_EQ(guest_.Read32(kPalette + 64 * 20 + 4 * 5), std::bit_cast<std::uint32_t>(bad));
    EXPECT_EQ(list.count, 1u);
  }
}

TEST_F(PalettePatchTest, EveryWriteStaysInsideAReadPaletteOfFiveHundredTwelveBones) {
  // Bones the rule refuses: beyond 511, not read this pass, or a value
  // that is not a bone matrix.
  table_->palette_valid[77] = 0;
  Matrix projective = Pose(1);
  projective.m[7] = 0.5f;
  Matrix nan = Pose(1);
  nan.m[0] = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::uint32_t bone;
    Matrix value;
    bool composing;  // the composing patch refuses it too (it reads the entry itself)
  } kRefused[] = {
      {"bone 512", 512, Pose(1), true},
      {"bone 2^32 - 1", 0xFFFFFFFFu, Pose(1), true},
      {"not read this pass", 77, Pose(1), false},
      {"column 3 off", 5, projective, true},
      {"a NaN", 6, nan, true},
  };
  guest_.Commit(kPalette + 64 * 512, 64);
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PatchPaletteBone(guest_.base(), &list_, *table_, c.bone, c.value));
    if (c.composing) AppendPalettePatch(guest_.base(), &list_, c.bone, &c.value, Pose(0));
    EXPECT_EQ(list_.count, 0u);
  }
  EXPECT_EQ(guest_.Read32(kPalette + 64 * 512), 0u);
  EXPECT_TRUE(SameBytes(Guest(5), Pose(5)));
  EXPECT_TRUE(SameBytes(Guest(6), Pose(6)));

  // A palette whose entry would reach past guest data, and one whose
  // entry is not mapped: nothing is written or listed, nothing faults.
  BoneTransformPatchList end;
  end.palette = 0x84A10000u - 64 * 4;
  const Matrix sampled = Pose(1);
  EXPECT_FALSE(PatchPaletteBone(guest_.base(), &end, *table_, 4, Pose(1)));
  AppendPalettePatch(guest_.base(), &end, 4, &sampled, Pose(2));
  BoneTransformPatchList unmapped;
  unmapped.palette = 0x40700000;
  AppendPalettePatch(guest_.base(), &unmapped, 3, &sampled, Pose(2));
  EXPECT_EQ(end.count + unmapped.count, 0u);
}

TEST_F(PalettePatchTest, TheRestoreWritesOnlyToAValidPalette) {
  // Lists as the pass could not have made them: each entry is checked.
  const struct {
    const char* name;
    std::uint32_t palette;
    bool membase;
  } kCases[] = {
      {"end of guest data", 0x84A10000u, true},
      {"below the read floor", 0xFF00u, true},
      {"misaligned", kPalette + 2, true},
      {"no membase", kPalette, false},
  };
  guest_.Commit(0x84A10000u, 64 * 4);
  guest_.Commit(0xF000u, 64 * 8);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoneTransformPatchList list;
    list.palette = c.palette;
    list.count = 3;
    for (std::uint32_t i = 0; i < 3; ++i) {
      list.entries[i].bone = i;
      std::memcpy(list.entries[i].saved.m, Pose(99).m, 64);
    }
    ApplyBoneTransformPatches(c.membase ? guest_.base() : nullptr, list);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_NE(guest_.Read32(c.palette + 64 * i + 48), std::bit_cast<std::uint32_t>(Pose(99).m[12]));
    }
  }
  EXPECT_TRUE(SameBytes(Guest(0), Pose(0)));

  // Bones beyond 511, an entry past guest data, a count beyond the list
  // and an unmapped entry are skipped; the good entries are written.
  guest_.Commit(kPalette + 64 * 512, 64);
  BoneTransformPatchList list;
  list.palette = kPalette;
  list.count = 1000;
  for (std::uint32_t i = 0; i < kMaxBonePatches; ++i) {
    list.entries[i].bone = 512 + i;
    std::memcpy(list.entries[i].saved.m, Pose(99).m, 64);
  }
  list.entries[7].bone = 9;
  ApplyBoneTransformPatches(guest_.base(), list);
  EXPECT_TRUE(SameBytes(Guest(9), Pose(99)));
  EXPECT_EQ(guest_.Read32(kPalette + 64 * 512), 0u);
  guest_.Commit(0x84A10000u - 64 * 2, 64 * 2);
  BoneTransformPatchList far;
  far.palette = 0x84A10000u - 64 * 2;
  far.count = 2;
  far.entries[0].bone = 1;
  far.entries[1].bone = 2;  // past the end
  BoneTransformPatchList unmapped;
  unmapped.palette = 0x40700000;
  unmapped.count = 1;
  ApplyBoneTransformPatches(guest_.base(), far);
  ApplyBoneTransformPatches(guest_.base(), unmapped);
  EXPECT_EQ(guest_.Read32(0x84A10000u - 64 + 60), std::bit_cast<std::uint32_t>(1.0f));
  EXPECT_EQ(guest_.Read32(0x84A10000u), 0u);
}


// Each word of an entry lands where the translation puts its own address:
// an entry across 0xE0000000 splits, its upper words one page further on.
TEST(PaletteEntryWriter, EveryWordLandsAtItsOwnTranslatedAddress) {
  struct Row {
    const char* name;
    std::uint32_t address;
  };
  const Row rows[] = {
      {"low data", 0x40F00040},
      {"ending at the shift", 0xDFFFFFC0},
      {"across the shift, one word above", 0xDFFFFFC4},
      {"across the shift, half above", 0xDFFFFFE0},
      {"across the shift, one word below", 0xDFFFFFFC},
      {"at the shift", 0xE0000000},
      {"above the shift", 0xE0012340},
  };
  const Matrix value = Pose(7.0f);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::GuestAddressSpace guest;
    // Every host page a word of the entry could be put in, by either
    // translation (zero when first committed).
    const std::uint32_t page = row.address & ~0xFFFu;
    guest.Commit(page, 0x2000);
    guest.Commit(page + 0x1000, 0x2000);
    WriteGuestPaletteEntry(guest.base(), row.address, value);
    for (std::uint32_t k = 0; k < 16; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(guest.Read32(row.address + 4 * k), std::bit_cast<std::uint32_t>(value.m[k]));
    }
  }
}

}  // namespace
}  // namespace sorvane::vr::body_ik
