// Vertex decoding, even sampling and skinning of captured draws.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "guest_space_fixture.h"

namespace sorvane::native_scene {
namespace {

// Writes vertices and bone rows into emulated guest memory, or builds them in host arrays, and
// checks what the geometry functions make of them. The guest tests share one fixture with a page
// for vertices and a page for the palette; the host tests need no fixture. Decoding turns raw
// bytes into a VertexSample, sampling repeats that at evenly spaced vertices, and skinning moves
// samples by weighted bones. Expected values are worked by hand, and refusals are checked for what
// they leave in the output arguments.
constexpr std::uint32_t kVertices = 0x40020000;
constexpr std::uint32_t kPalette = 0x40030000;
// Equals 2 / 32767, so the largest short lands on 2.0 give or take rounding.
constexpr float kShortScale = 6.103701889514923e-05f;

class MeshGeometryTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    // Just one page is committed at each address, and the refusal tests rely on it: reads from
    // 0x1000 bytes past either base must fail.
    space_.Commit(kVertices, 0x1000);
    space_.Commit(kPalette, 0x1000);
  }

  // An item of `count` vertices of `stride` bytes, position at +0 in
  // `format`.
  CapturedItem Item(std::uint8_t format, std::uint8_t stride, std::uint32_t count) {
    CapturedItem item;
    item.vb_addr = kVertices;
    item.stride = stride;
    item.vb_bytes = stride * count;
    item.pos_fmt = format;
    return item;
  }
  void WriteHalves(std::uint32_t address, std::uint16_t x, std::uint16_t y, std::uint16_t z) {
    space_.Write16(address, x);
    space_.Write16(address + 2, y);
    space_.Write16(address + 4, z);
  }
  // Bone `bone` of a guest palette whose first row is `first`: the identity
  // scaled by `scale`, translated by t.
  void WriteGuestBone(std::uint32_t first, std::uint32_t bone, float scale, const float (&t)[3]) {
    // A bone takes three consecutive rows of 16 bytes, with the translation in the fourth column.
    // With first = 4, bone 1 fills rows 7 to 9, that is bytes 112 to 159 of the palette.
    for (std::uint32_t r = 0; r < 3; ++r) {
      float row[4] = {0.0f, 0.0f, 0.0f, t[r]};
      row[r] = scale;
      WriteRow(kPalette + 16 * (first + 3 * bone + r), row[0], row[1], row[2], row[3]);
    }
  }
};

// Builds a sample already marked valid, with at most two influences. The tests count on the other
// two weights being zero, since the returned weight sums include nothing for them.
VertexSample Sample(float x, float y, float z, std::uint8_t weight0, std::uint8_t index0,
                    std::uint8_t weight1 = 0, std::uint8_t index1 = 0) {
  VertexSample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.weights[0] = weight0;
  s.indices[0] = index0;
  s.weights[1] = weight1;
  s.indices[1] = index1;
  s.valid = 1;
  return s;
}

TEST_F(MeshGeometryTest, NormalizedShortPositionsScaleAndLiftY) {
  const CapturedItem item = Item(26, 8, 2);
  WriteHalves(kVertices, 0, 0, 0);
  WriteHalves(kVertices + 8, 32767, 0x8000, 0xFFFF);  // 32767, -32768, -1
  VertexSample sample;
  ASSERT_TRUE(DecodeVertexPosition(base(), item, 0, sample));
  EXPECT_EQ(sample.x, 0.0f);
  // The lift is added to Y alone and after scaling, so a raw zero gives exactly 0.8.
  EXPECT_EQ(sample.y, 0.8f);
  EXPECT_EQ(sample.z, 0.0f);
  EXPECT_EQ(sample.valid, 1);
  ASSERT_TRUE(DecodeVertexPosition(base(), item, 1, sample));
  EXPECT_EQ(sample.x, 32767.0f * kShortScale);
  EXPECT_NEAR(sample.x, 2.0f, 1e-3f);
  // The most negative short is not clamped to the range of the positive side: it scales to about
  // -2.00006, and the lift brings it to about -1.20006.
  EXPECT_EQ(sample.y, -32768.0f * kShortScale + 0.8f);
  EXPECT_EQ(sample.z, -kShortScale);
}

TEST_F(MeshGeometryTest, HalfPositionsKeepSignsAndFlushSubnormalsAndSpecials) {
  const CapturedItem item = Item(32, 8, 3);
  WriteHalves(kVertices, 0x3C00, 0xC000, 0x8001);      // 1, -2, a negative subnormal
  WriteHalves(kVertices + 8, 0x7C00, 0x7E00, 0x3555);  // infinity, a NaN, 0.33325
  VertexSample sample;
  ASSERT_TRUE(DecodeVertexPosition(base(), item, 0, sample));
  EXPECT_EQ(sample.x, 1.0f);
  EXPECT_EQ(sample.y, -2.0f);
  // The subnormal is flushed to zero but keeps its sign. Since -0.0f == 0.0f holds, comparing the
  // bits is what proves the sign survived.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(sample.z), 0x80000000u);
  EXPECT_EQ(sample.valid, 1);
  // Exponent 31 is an infinity whatever its mantissa: decoded, not valid.
  ASSERT_TRUE(DecodeVertexPosition(base(), item, 1, sample));
  EXPECT_EQ(sample.x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(sample.y, std::numeric_limits<float>::infinity());
  EXPECT_NEAR(sample.z, 0.33325f, 1e-5f);
  EXPECT_EQ(sample.valid, 0);
}

TEST_F(MeshGeometryTest, FloatPositionsAndBlendBytesAndTheRefusals) {
  CapturedItem item = Item(57, 20, 2);
  item.bw_off = 12;
  item.bi_off = 16;
  // Vertex 1 starts at byte 20. This row also covers bytes 32 to 35 with its fourth float, so it
  // has to be written before the blend weights that go there.
  WriteRow(kVertices + 20, 1.5f, -2.5f, 3.5f, 0.0f);
  // The most significant byte of each blend word belongs to influence 0, so 0x10 becomes
  // weights[0] and 0x40 becomes weights[3].
  space_.Write32(kVertices + 32, 0x10203040);
  space_.Write32(kVertices + 36, 0x01020304);
  VertexSample sample;
  ASSERT_TRUE(DecodeVertexPosition(base(), item, 1, sample));
  EXPECT_EQ(sample.x, 1.5f);
  EXPECT_EQ(sample.y, -2.5f);
  EXPECT_EQ(sample.z, 3.5f);
  EXPECT_EQ(sample.weights[0], 0x10);
  EXPECT_EQ(sample.weights[3], 0x40);
  EXPECT_EQ(sample.indices[0], 1);
  EXPECT_EQ(sample.indices[3], 4);

  // Without a blend-index offset the blend bytes are zero.
  item.bi_off = 0;
  ASSERT_TRUE(DecodeVertexPosition(base(), item, 1, sample));
  EXPECT_EQ(sample.weights[0], 0);

  // Another format, or a vertex on an uncommitted page: false, untouched.
  sample.x = 99.0f;
  item.pos_fmt = 6;
  EXPECT_FALSE(DecodeVertexPosition(base(), item, 1, sample));
  item.pos_fmt = 57;
  // 4096 / 20 + 1 is 205, and vertex 205 starts at byte 4100, beyond the committed page.
  EXPECT_FALSE(DecodeVertexPosition(base(), item, 0x1000 / 20 + 1, sample));
  EXPECT_EQ(sample.x, 99.0f);
}

TEST_F(MeshGeometryTest, SamplingSpreadsFromTheFirstToTheLastVertex) {
  const CapturedItem item = Item(57, 12, 10);
  // X holds the vertex number, so each sampled x tells which vertex was picked.
  for (std::uint32_t v = 0; v < 10; ++v) WriteFloat(kVertices + 12 * v, float(v));
  VertexSample samples[4];
  ASSERT_TRUE(SampleVertexPositions(base(), item, 2, samples));
  EXPECT_EQ(samples[0].x, 0.0f);
  EXPECT_EQ(samples[1].x, 9.0f);
  // Four samples over vertices 0 to 9 are 9 / 3 = 3 apart, giving 0, 3, 6 and 9.
  ASSERT_TRUE(SampleVertexPositions(base(), item, 4, samples));
  EXPECT_EQ(samples[1].x, 3.0f);
  EXPECT_EQ(samples[2].x, 6.0f);
  EXPECT_EQ(samples[3].x, 9.0f);

  struct Refusal {
    const char* name;
    std::uint32_t vertices;
    std::uint8_t stride;
    std::uint32_t count;
  } refusals[] = {{"one sample", 10, 12, 1}, {"one vertex", 1, 12, 2}, {"no stride", 10, 0, 2}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    CapturedItem refused = Item(57, 12, r.vertices);
    // The stride is replaced after Item has computed vb_bytes, so the zero-stride case still has a
    // buffer of 120 bytes and is not merely an empty one.
    refused.stride = r.stride;
    EXPECT_FALSE(SampleVertexPositions(base(), refused, r.count, samples));
  }
}

TEST_F(MeshGeometryTest, GuestSkinningWeighsTheBonesOfTheConstantRows) {
  WriteGuestBone(4, 0, 1.0f, {10.0f, 0.0f, 0.0f});
  WriteGuestBone(4, 1, 2.0f, {0.0f, 0.0f, 4.0f});
  float position[3];
  bool plausible = true;
  // Weights 192 and 64 on bones 0 and 1 of the point (1, 1, 1).
  EXPECT_EQ(
      SkinPositionGuest(base(), kPalette, 4, Sample(1, 1, 1, 192, 0, 64, 1), position, plausible),
      256u);
  EXPECT_TRUE(plausible);
  // Bone 0 moves the point to (11, 1, 1) and bone 1 to (2, 2, 6). The sum is divided by the total
  // weight of 256, not by 255, so x is 2240 / 256 = 8.75.
  EXPECT_FLOAT_EQ(position[0], (192 * 11.0f + 64 * 2.0f) / 256);
  EXPECT_FLOAT_EQ(position[1], (192 * 1.0f + 64 * 2.0f) / 256);
  EXPECT_FLOAT_EQ(position[2], (192 * 1.0f + 64 * 6.0f) / 256);

  // No weight: no sum, the origin.
  EXPECT_EQ(SkinPositionGuest(base(), kPalette, 4, Sample(1, 1, 1, 0, 0), position, plausible), 0u);
  EXPECT_EQ(position[0], 0.0f);

  // A bone whose first row lies past row 253 is left out.
  EXPECT_EQ(
      SkinPositionGuest(base(), kPalette, 4, Sample(1, 1, 1, 10, 0, 20, 84), position, plausible),
      10u);
  // Row 4 + 3 * 84 = 256 is too far, while bone 83 would start at 253, the last allowed. The
  // skipped weight of 20 also stays out of the divisor, so bone 0 alone gives 11.
  EXPECT_FLOAT_EQ(position[0], 11.0f);

  // A degenerate axis is used but marks the result implausible.
  WriteGuestBone(4, 2, 0.1f, {0.0f, 0.0f, 0.0f});
  EXPECT_EQ(SkinPositionGuest(base(), kPalette, 4, Sample(1, 1, 1, 5, 2), position, plausible), 5u);
  EXPECT_FALSE(plausible);
  EXPECT_FLOAT_EQ(position[0], 0.1f);

  // A palette that cannot be read: implausible, the influence left out.
  plausible = true;
  EXPECT_EQ(
      SkinPositionGuest(base(), kPalette + 0x1000, 0, Sample(1, 1, 1, 5, 0), position, plausible),
      0u);
  EXPECT_FALSE(plausible);
}

TEST(SkinnedSampleExtent, MeasuresTheSkinnedBoxAndCountsTheSamples) {
  // Bone 0: identity; bone 1: translated by (0, 10, 0).
  std::vector<float> palette = {1, 0, 0, 0, 0, 1, 0, 0,  0, 0, 1, 0,
                                1, 0, 0, 0, 0, 1, 0, 10, 0, 0, 1, 0};
  const VertexSample samples[] = {
      Sample(0, 0, 0, 255, 0), Sample(3, 0, 0, 255, 1),
      Sample(0, 4, 0, 0, 0),            // no weight: not counted
      Sample(5, 5, 5, 255, 2, 255, 0),  // bone 2 is past the palette: bone 0 alone
  };
  float extent = -1.0f;
  int skinned = -1;
  // At least 2 samples must be skinned here, and 3 are. They land on (0, 0, 0), (3, 10, 0) and (5,
  // 5, 5).
  ASSERT_EQ(
      SkinnedSampleExtent(samples, 4, palette.data(), palette.size(), 2, false, extent, &skinned),
      1);
  EXPECT_EQ(skinned, 3);
  // Box (0, 0, 0)..(5, 10, 5).
  EXPECT_FLOAT_EQ(extent, std::sqrt(25.0f + 100.0f + 25.0f));

  // Asking for 4 skinned samples when only 3 qualify returns 0 and leaves the extent alone.
  extent = -1.0f;
  EXPECT_EQ(
      SkinnedSampleExtent(samples, 4, palette.data(), palette.size(), 4, false, extent, &skinned),
      0);
  EXPECT_EQ(extent, -1.0f);
  // A minimum of zero does not make an empty result acceptable: the one weightless sample still
  // gives 0. The skinned count may be omitted.
  EXPECT_EQ(SkinnedSampleExtent(samples + 2, 1, palette.data(), palette.size(), 0, false, extent),
            0);
}

TEST(SkinnedSampleExtent, StrictModeRefusesAnyInvalidSample) {
  const std::vector<float> palette = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  VertexSample samples[] = {Sample(0, 0, 0, 255, 0), Sample(1, 1, 1, 255, 0),
                            Sample(2, 2, 2, 255, 0)};
  samples[1].valid = 0;
  float extent = -1.0f;
  int skinned = -1;
  // Strict mode returns -1, distinct from the 0 for too few samples, and writes neither output.
  EXPECT_EQ(
      SkinnedSampleExtent(samples, 3, palette.data(), palette.size(), 1, true, extent, &skinned),
      -1);
  EXPECT_EQ(extent, -1.0f);
  EXPECT_EQ(skinned, -1);
  EXPECT_EQ(
      SkinnedSampleExtent(samples, 3, palette.data(), palette.size(), 1, false, extent, &skinned),
      1);
  // The dropped middle sample lies inside the box of the other two, so the extent would be the
  // same with it; the count is what shows it was skipped.
  EXPECT_EQ(skinned, 2);
  EXPECT_FLOAT_EQ(extent, std::sqrt(12.0f));
}

TEST(MeshBoundsDiagonal, IsTheLengthOfTheBoxDiagonal) {
  CapturedItem item;
  item.bounds_min[0] = -1.0f;
  item.bounds_max[0] = 2.0f;
  item.bounds_max[1] = 4.0f;
  item.bounds_min[2] = 1.0f;
  item.bounds_max[2] = 1.0f;
  // The sides are 3, 4 and 0, with the unset minimum Y counting as 0, so the diagonal is 5. A flat
  // box is still measured.
  EXPECT_FLOAT_EQ(MeshBoundsDiagonal(item), 5.0f);
}

}  // namespace
}  // namespace sorvane::native_scene
