// Guest mesh decoding over a recording device: element formats and the
// native vertex slots, tangent frames, the blend-range and bounds reports,
// skinned samples, quad-list and guest indices, two-sided sheet detection,
// the refusals (oversized, unsupported, past the stride, faulting reads)
// and what each failure does with the buffers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "map_failing_device.h"
#include "qel/core/byte_order.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/recording_nrhi_device.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/texture_lifetime.h"
#include "scene/skinned_samples.h"

namespace sorvane::native_scene::test {
namespace {

namespace nrhi = qel::graphics::nrhi;

// Guest vertex bytes, big-endian, one vertex of `stride` bytes at a time.
class Vertices {
 public:
  explicit Vertices(std::uint32_t stride) : stride_(stride) {}
  // Must come before any writer below, as they all fill the vertex appended last. The new bytes
  // are zero, so an element a test leaves out reads as zero.
  Vertices& Next() {
    bytes_.resize(bytes_.size() + stride_, 0);
    return *this;
  }
  // Values go two bytes apart from offset on; the caller keeps them within the stride.
  Vertices& S16(std::uint32_t offset, std::initializer_list<std::int16_t> values) {
    for (std::int16_t v : values) {
      qel::StoreBigEndian<std::int16_t>(At(offset), v);
      offset += 2;
    }
    return *this;
  }
  Vertices& U16(std::uint32_t offset, std::initializer_list<std::uint16_t> values) {
    for (std::uint16_t v : values) {
      qel::StoreBigEndian<std::uint16_t>(At(offset), v);
      offset += 2;
    }
    return *this;
  }
  Vertices& F32(std::uint32_t offset, std::initializer_list<float> values) {
    for (float v : values) {
      qel::StoreBigEndian<std::uint32_t>(At(offset), std::bit_cast<std::uint32_t>(v));
      offset += 4;
    }
    return *this;
  }
  Vertices& U32(std::uint32_t offset, std::uint32_t value) {
    qel::StoreBigEndian<std::uint32_t>(At(offset), value);
    return *this;
  }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

 private:
  // Counts back from the end: with two 12-byte vertices, offset 4 is 24 - 12 + 4 = 16, the second
  // vertex's y.
  std::uint8_t* At(std::uint32_t offset) { return &bytes_[bytes_.size() - stride_ + offset]; }
  std::uint32_t stride_;
  std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> BigEndianIndices(const std::vector<std::uint16_t>& indices) {
  std::vector<std::uint8_t> bytes(indices.size() * 2);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    qel::StoreBigEndian<std::uint16_t>(&bytes[2 * i], indices[i]);
  }
  return bytes;
}

// An 11:11:10 word of the given signed fields.
std::uint32_t Packed(std::int32_t x, std::int32_t y, std::int32_t z) {
  // Masking keeps each field's two's complement bits: x in bits 0-10, y in 11-21, z in 22-31.
  // Packed(0, 0, -512) is 0x200 << 22 = 0x80000000. x and y take -1024 to 1023, z only -512 to
  // 511; beyond that a value wraps.
  return (static_cast<std::uint32_t>(x) & 0x7FF) | ((static_cast<std::uint32_t>(y) & 0x7FF) << 11) |
         ((static_cast<std::uint32_t>(z) & 0x3FF) << 22);
}

DrawItem ItemFor(const Vertices& vertices, std::uint8_t stride, std::uint32_t ib_count) {
  // No sub-draws are set. The index check goes by sub-draw, so without one a test's indices pass
  // through as written.
  DrawItem item;
  item.mesh = 0x4000'1000;
  item.stride = stride;
  item.vb_bytes = vertices.size();
  item.ib_count = ib_count;
  item.pos_fmt = 57;
  for (int axis = 0; axis < 3; ++axis) {
    item.bounds_min[axis] = -100.0f;
    item.bounds_max[axis] = 100.0f;
  }
  return item;
}

class MeshDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    ClearSkinnedSamples();
  }
  void TearDown() override {
    ResetRendererStateForTesting();
    ClearSkinnedSamples();
  }

  // Decodes from the given bytes (indices 0, 1, 2, ... when none given).
  bool Decode(const DrawItem& item, const Vertices& vertices,
              std::vector<std::uint16_t> indices = {}) {
    if (indices.empty()) {
      // The indices cycle, so six are 0, 1, 2, 0, 1, 2. On a one-vertex mesh 1 and 2 name nothing,
      // which still decodes because the item has no sub-draws.
      for (std::uint32_t i = 0; i < item.ib_count; ++i)
        indices.push_back(static_cast<std::uint16_t>(i % 3));
    }
    index_bytes_ = BigEndianIndices(indices);
    // A fresh entry, so that a second decode in one test cannot show values of the first.
    entry_ = MeshEntry{};
    return DecodeMesh(&device_, nullptr, item, entry_, vertices.data(), index_bytes_.data());
  }
  // Slots of decoded vertex `i`.
  const float* Slots(std::uint32_t i) {
    // Maps the buffer at each call and reads native floats: the decoded data is in host order, 56
    // bytes or 14 slots a vertex.
    auto* bytes = static_cast<const std::uint8_t*>(device_.MapBuffer(entry_.vertex_buffer));
    return reinterpret_cast<const float*>(bytes + i * kMeshVertexStride);
  }
  std::uint32_t Word(std::uint32_t i, int slot) {
    // Slots 7 and 8 can hold packed words, which as floats might be NaN and never compare equal;
    // the raw bits do.
    return std::bit_cast<std::uint32_t>(Slots(i)[slot]);
  }
  const std::uint16_t* Indices() {
    return static_cast<const std::uint16_t*>(device_.MapBuffer(entry_.index_buffer));
  }

  qel::test::RecordingNrhiDevice device_;
  MeshEntry entry_;
  std::vector<std::uint8_t> index_bytes_;
};

TEST_F(MeshDecodeTest, PositionsTexcoordsAndViews) {
  struct Row {
    const char* name;
    std::uint8_t pos_fmt;
    std::int16_t s;  // format 26: every axis
    // s / 32767 is scaled by 2 and y gains 0.8: 32767 gives 2 and 2.8, -32767 gives -2 and -1.2.
    float expected[3];
  } rows[] = {
      {"16-bit zero", 26, 0, {0.0f, 0.8f, 0.0f}},
      {"16-bit full", 26, 32767, {2.0f, 2.8f, 2.0f}},
      {"16-bit negative", 26, -32767, {-2.0f, -1.2f, -2.0f}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vertices v(16);
    v.Next().S16(0, {row.s, row.s, row.s, 0});
    DrawItem item = ItemFor(v, 16, 3);
    item.pos_fmt = row.pos_fmt;
    ASSERT_TRUE(Decode(item, v));
    for (int axis = 0; axis < 3; ++axis) EXPECT_FLOAT_EQ(Slots(0)[axis], row.expected[axis]);
  }

  // Floats, halves, both texture coordinates and the second pair of a
  // four-half coordinate; the views cover the whole buffers.
  Vertices v(40);
  // The halves 0x3C00, 0xC000, 0x3800 and 0xBC00 are 1, -2, 0.5 and -1: the first pair goes to
  // slots 3 and 4, the second to 12 and 13. The signed shorts, over 32767, go to slots 5 and 6.
  v.Next()
      .F32(0, {1.5f, -2.25f, 3.0f})
      .U16(12, {0x3C00, 0xC000, 0x3800, 0xBC00})
      .S16(20, {-32767, 16384});
  v.Next().F32(0, {0, 0, 0}).U16(12, {0, 0, 0, 0}).S16(20, {0, 0});
  DrawItem item = ItemFor(v, 40, 6);
  item.tc0_off = 12;
  item.tc0_fmt = 32;
  item.tc1_off = 20;
  item.tc1_fmt = 25;
  item.fam = 5;  // keeps the sign of coordinate 1
  ASSERT_TRUE(Decode(item, v));
  const float* s = Slots(0);
  EXPECT_EQ(s[0], 1.5f);
  EXPECT_EQ(s[1], -2.25f);
  EXPECT_EQ(s[2], 3.0f);
  EXPECT_EQ(s[3], 1.0f);
  EXPECT_EQ(s[4], -2.0f);
  EXPECT_FLOAT_EQ(s[5], -1.0f);
  EXPECT_FLOAT_EQ(s[6], 16384.0f / 32767.0f);
  EXPECT_EQ(s[12], 0.5f);
  EXPECT_EQ(s[13], -1.0f);
  EXPECT_EQ(entry_.vertex_view.buffer, entry_.vertex_buffer);
  EXPECT_EQ(entry_.vertex_view.size, 2 * kMeshVertexStride);
  EXPECT_EQ(entry_.vertex_view.stride, kMeshVertexStride);
  EXPECT_EQ(entry_.index_view.size, 12u);
  EXPECT_EQ(entry_.vertex_buffer->GetSize(), 112u);
  EXPECT_EQ(entry_.index_buffer->GetSize(), 12u);

  // Family 3 or below outside the ocean takes coordinate 1's magnitudes.
  item.fam = 3;
  ASSERT_TRUE(Decode(item, v));
  EXPECT_FLOAT_EQ(Slots(0)[5], 1.0f);
  // fam is still 3; ocean_kind alone brings the sign back, so -32767 reads as -1 again.
  item.ocean_kind = 1;
  ASSERT_TRUE(Decode(item, v));
  EXPECT_FLOAT_EQ(Slots(0)[5], -1.0f);
}

// The compiler's own half type where it has one on this target (g++); else
// (clang on x86-64) the binary16 definition, value by value.
float ReferenceHalf(std::uint16_t half) {
#if defined(__FLT16_MAX__) && !defined(__clang__)
  return static_cast<float>(std::bit_cast<_Float16>(half));
#else
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  float value = 0.0f;
  if (exponent == 0) {
    // Subnormals have no hidden bit: 0x0001 is 1 * 2^-24. Zero comes out of the same branch.
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? std::numeric_limits<float>::quiet_NaN()
                     : std::numeric_limits<float>::infinity();
  } else {
    // The hidden bit joins the mantissa as 0x400, and 25 is the bias 15 plus the 10 mantissa bits:
    // 0x3C00 gives 1024 * 2^(15 - 25) = 1.
    value = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  // The sign comes last, so that 0x8000 becomes -0 rather than 0.
  return (half & 0x8000) ? -value : value;
#endif
}

TEST_F(MeshDecodeTest, EveryHalfConvertsAsTheCompilersFloat16) {
  // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    const float expected = ReferenceHalf(half);
    const float got = HalfToFloat(half);
    // A NaN differs even from itself and payloads may vary, so the test asks only that both are
    // NaN.
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(got)) << std::hex << bits;
      continue;
    }
    // Compared as bits, since 0 and -0 are equal as floats.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected))
        << std::hex << bits;
  }
}

TEST_F(MeshDecodeTest, NormalsAndTangentFrames) {
  const float kRoot = std::sqrt(0.001f);
  // x +1 (bits 0-7), y +1, z 0; tags in bits 24-31.
  const std::uint32_t kUnitX = 0x0080'80FF;
  struct Row {
    const char* name;
    void (*setup)(DrawItem&, Vertices&);
    float normal[3];
    // Slot 7 holds a unit vector in its low three bytes under a tag byte. 1 is stored as 0xFF and
    // 0 as 0x80, so (1, 0, 0) is 0x8080FF and (0, 1, 0) is 0x80FF80.
    std::uint32_t slot7;
  } rows[] = {
      {"packed normal 11:11:10",
       [](DrawItem& item, Vertices& v) {
         item.normal_fmt = 16;
         item.normal_off = 12;
         // x and y are divided by 1023 and z, a bit narrower, by 511.
         v.U32(12, Packed(300, -700, -200));
       },
       {300.0f / 1023.0f, -700.0f / 1023.0f, -200.0f / 511.0f},
       0},
      {"packed extremes",
       [](DrawItem& item, Vertices& v) {
         item.normal_fmt = 16;
         item.normal_off = 12;
         // The lowest values pass -1 slightly, -1024 / 1023 being about -1.001: the decode does
         // not clamp them.
         v.U32(12, Packed(-1024, 1023, -512));
       },
       {-1024.0f / 1023.0f, 1.0f, -512.0f / 511.0f},
       0},
      {"flowing water, s1 positive",
       [](DrawItem& item, Vertices& v) {
         item.water_flowing = 1;
         item.tc1_fmt = 26;
         item.tc1_off = 16;
         item.tangent_fmt = 16;
         item.tangent_off = 12;
         // The last two shorts become the first two normal components: 32767 and 0 give 1 and 0.
         // Here 5 and 7 go with a positive root and tag, while -5 and 0 in the next row go with
         // negative ones.
         v.U32(12, Packed(1023, 0, 0)).S16(16, {5, 7, 32767, 0});
       },
       {1.0f, 0.0f, kRoot},
       kUnitX | (kTangentTagPositive << 24)},
      {"flowing water, s1 zero, s0 negative",
       [](DrawItem& item, Vertices& v) {
         item.water_flowing = 1;
         item.tc1_fmt = 26;
         item.tc1_off = 16;
         item.tangent_fmt = 16;
         item.tangent_off = 12;
         v.U32(12, Packed(1023, 0, 0)).S16(16, {-5, 0, 0, -32767});
       },
       {0.0f, -1.0f, -kRoot},
       kUnitX | (kTangentTagNegative << 24)},
      {"reflective normal in texcoord 1",
       [](DrawItem& item, Vertices& v) {
         item.env_kind = 5;
         item.tc1_fmt = 26;
         item.tc1_off = 16;
         item.normal_fmt = 16;
         item.normal_off = 12;
         // The normal comes from the shorts at 16, and the packed vector at normal_off goes to
         // slot 7 instead.
         v.U32(12, Packed(1023, 0, 0)).S16(16, {1, 1, 32767, 0});
       },
       {1.0f, 0.0f, 0.0f},
       kUnitX | (kTangentTagPositive << 24)},
      {"dynamic object, right-handed",
       [](DrawItem& item, Vertices& v) {
         item.dynobj_kind = 1;
         item.normal_fmt = 16;
         item.binormal_fmt = 16;
         item.normal_off = 12;
         item.tangent_off = 16;
         item.binormal_off = 20;
         // Tangent x cross binormal y is +z, the same way as the normal, so the tag is positive.
         // Slot 7 keeps the binormal.
         v.U32(12, Packed(0, 0, 511)).U32(16, Packed(1023, 0, 0)).U32(20, Packed(0, 1023, 0));
       },
       {0.0f, 0.0f, 1.0f},
       0x0080'FF80 | (kTangentTagPositive << 24)},
      {"dynamic object, left-handed",
       [](DrawItem& item, Vertices& v) {
         item.dynobj_kind = 2;
         item.normal_fmt = 16;
         item.binormal_fmt = 16;
         item.normal_off = 12;
         item.tangent_off = 16;
         item.binormal_off = 20;
         // The normal is turned round while the cross product still points to +z, against it, and
         // the tag turns negative.
         v.U32(12, Packed(0, 0, -511)).U32(16, Packed(1023, 0, 0)).U32(20, Packed(0, 1023, 0));
       },
       {0.0f, 0.0f, -1.0f},
       0x0080'FF80 | (kTangentTagNegative << 24)},
      {"tangent and binormal only",
       [](DrawItem& item, Vertices& v) {
         item.binormal_fmt = 16;
         item.tangent_off = 16;
         item.binormal_off = 20;
         // With no normal of its own the vertex gets tangent cross binormal: x cross y is (0, 0,
         // 1).
         v.U32(16, Packed(1023, 0, 0)).U32(20, Packed(0, 1023, 0));
       },
       {0.0f, 0.0f, 1.0f},
       0},
      {"no normal", [](DrawItem&, Vertices&) {}, {0.0f, 0.0f, 0.0f}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Vertices v(24);
    v.Next().F32(0, {0, 0, 0});
    DrawItem item = ItemFor(v, 24, 3);
    row.setup(item, v);
    ASSERT_TRUE(Decode(item, v));
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(Slots(0)[9 + axis], row.normal[axis], 1e-6f);
    EXPECT_EQ(Word(0, 7), row.slot7) << std::hex << Word(0, 7);
  }
}

TEST_F(MeshDecodeTest, BlendRangeBoundsAndSamples) {
  struct Row {
    const char* name;
    std::uint32_t weights;
    std::uint32_t indices;
    // The first weight and index are the top bytes. A bone index counts only under a nonzero
    // weight: each row names bones past the palette's 4, but only the second gives one of them
    // weight.
    bool exceeds;
  } rows[] = {
      // Weights (0, 0, 0, 255): only the fourth index byte counts.
      {"fourth weight only", 0x0000'00FF, 0xC8C9'CA03, false},
      {"first weight", 0xFF00'0000, 0xC800'0000, true},
      {"no weight", 0, 0xFFFF'FFFF, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::LogCapture log;
    Vertices v(20);
    for (int i = 0; i < 40; ++i) {
      v.Next().F32(0, {static_cast<float>(i), 0, 0}).U32(12, row.weights).U32(16, row.indices);
    }
    DrawItem item = ItemFor(v, 20, 3);
    item.skinned = 1;
    item.bw_off = 12;
    item.bi_off = 16;
    item.bones.assign(4 * 12, 0.0f);
    item.fp = 0xABCD;
    ASSERT_TRUE(Decode(item, v));
    EXPECT_EQ(log.Count("exceeds captured palette of 4 bones"), row.exceeds ? 1 : 0);
    EXPECT_EQ(Word(5, 7), row.weights);
    EXPECT_EQ(Word(5, 8), row.indices);
    // 32 samples spread over 40 vertices, the first and last included.
    SkinnedSampleRecord record;
    ASSERT_TRUE(CopySkinnedSamples(item.mesh, record));
    ASSERT_EQ(record.count, 32u);
    EXPECT_EQ(record.fp, 0xABCDu);
    for (std::uint32_t j : {0u, 1u, 16u, 31u}) {
      // Sample j is vertex j * 39 / 31 in whole numbers: 1 gives 1, 16 gives 624 / 31 = 20 and 31
      // gives 39, the last.
      EXPECT_EQ(record.samples[j].x, static_cast<float>(j * 39 / 31));
      EXPECT_EQ(record.samples[j].weights, row.weights);
      EXPECT_EQ(record.samples[j].indices, row.indices);
    }
  }

  // Two units of margin around the box.
  for (float beyond : {1.9f, 2.1f}) {
    SCOPED_TRACE(beyond);
    qel::test::LogCapture log;
    Vertices v(12);
    v.Next().F32(0, {0, 0, 0});
    // The box ends at y = 5, so with the margin the limit is 7: 6.9 is let through and 7.1 is
    // reported.
    v.Next().F32(0, {0, 5.0f + beyond, 0});
    DrawItem item = ItemFor(v, 12, 3);
    item.bounds_max[1] = 5.0f;
    ASSERT_TRUE(Decode(item, v));
    EXPECT_EQ(log.Count("decoded 1 of 2 verts outside bbox"), beyond > 2.0f ? 1 : 0);
  }

  // A garment keeps a CPU copy whose slots 7 and 8 hold its blend words.
  Vertices v(20);
  v.Next().F32(0, {1, 2, 3}).U32(12, 0x01020304).U32(16, 0x05060708);
  DrawItem item = ItemFor(v, 20, 3);
  // skinned stays unset here, unlike in the rows above, so the vertex buffer's slot 7 is expected
  // to be zero.
  item.ropa = 1;
  item.bw_off = 12;
  item.bi_off = 16;
  ASSERT_TRUE(Decode(item, v));
  ASSERT_EQ(entry_.cpu_vertices.size(), kMeshVertexSlots);
  EXPECT_EQ(entry_.cpu_vertices[1], 2.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(entry_.cpu_vertices[7]), 0x01020304u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(entry_.cpu_vertices[8]), 0x05060708u);
  EXPECT_EQ(Word(0, 7), 0u);  // the GPU copy carries no blend words
}

TEST_F(MeshDecodeTest, QuadListAndGuestIndices) {
  Vertices v(12);
  for (int i = 0; i < 8; ++i) v.Next().F32(0, {0, 0, 0});
  DrawItem item = ItemFor(v, 12, 12);
  item.quadlist = 1;
  // 0x7777 would show in the result if the guest's indices were used; a quad list ignores them and
  // numbers its own.
  ASSERT_TRUE(Decode(item, v, std::vector<std::uint16_t>(12, 0x7777)));
  const std::vector<std::uint16_t> quads = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
  EXPECT_EQ(std::vector<std::uint16_t>(Indices(), Indices() + 12), quads);
  // Five indices do not make up one quad of six, so the whole output is zeros.
  item.ib_count = 5;
  ASSERT_TRUE(Decode(item, v, std::vector<std::uint16_t>(5, 0x7777)));
  EXPECT_EQ(std::vector<std::uint16_t>(Indices(), Indices() + 5), std::vector<std::uint16_t>(5, 0));

  item.quadlist = 0;
  item.ib_count = 3;
  // The swap to host order must leave the values as they are. 0xFF00 is far past the 8 vertices
  // and still stays, as the item has no sub-draw.
  ASSERT_TRUE(Decode(item, v, {0x0102, 0xFF00, 7}));
  EXPECT_EQ(std::vector<std::uint16_t>(Indices(), Indices() + 3),
            (std::vector<std::uint16_t>{0x0102, 0xFF00, 7}));
}

// Four vertices: a sub-draw's triangle naming vertex 4 or beyond (base
// vertex plus index, as the draw fetches it) would read past the buffer,
// so it is collapsed onto a vertex inside; the index count stays.
TEST_F(MeshDecodeTest, TrianglesPastTheVertexCountAreDropped) {
  Vertices v(12);
  for (int i = 0; i < 4; ++i) v.Next().F32(0, {static_cast<float>(i), 0, 0});
  constexpr std::uint32_t kList = 4;
  constexpr std::uint32_t kStrip = 6;
  struct Row {
    const char* name;
    std::uint32_t prim;
    // Added to each index before the check: with base 2, index 2 fetches vertex 4, past the last
    // vertex 3, and is out.
    std::uint32_t base_vertex;
    bool quadlist;
    std::vector<std::uint16_t> indices;
    // A bad list triangle collapses onto its first inside index, or onto 0 if it has none: 60000,
    // 2, 3 becomes 2, 2, 2. A strip index is shared by up to three triangles, so bad ones are
    // filled from their neighbours: 4, 5, 6 between 2 and 3 become 2, 3, 3, and each triangle
    // across them has two equal corners.
    std::vector<std::uint16_t> expected;
    // At most one line a mesh, however many triangles go. The partial triangle gives none, since a
    // list never draws its leftover index.
    int warnings;
  } rows[] = {
      {"list up to count - 1", kList, 0, false, {0, 1, 3, 1, 2, 3}, {0, 1, 3, 1, 2, 3}, 0},
      {"list at count", kList, 0, false, {0, 1, 2, 0, 2, 4}, {0, 1, 2, 0, 0, 0}, 1},
      {"list at 60000", kList, 0, false, {0, 1, 2, 60000, 2, 3}, {0, 1, 2, 2, 2, 2}, 1},
      {"list wholly outside", kList, 0, false, {4, 5, 60000}, {0, 0, 0}, 1},
      {"list past its base vertex", kList, 2, false, {0, 1, 2, 1, 0, 1}, {0, 0, 0, 1, 0, 1}, 1},
      {"list's partial triangle", kList, 0, false, {0, 1, 2, 9}, {0, 1, 2, 0}, 0},
      {"quads past the vertices", kList, 0, true, std::vector<std::uint16_t>(12, 0x7777),
       {0, 1, 2, 0, 2, 3, 0, 0, 0, 0, 0, 0}, 1},
      {"strip up to count - 1", kStrip, 0, false, {0, 1, 2, 3}, {0, 1, 2, 3}, 0},
      {"strip starting at count", kStrip, 0, false, {4, 0, 1, 2}, {0, 0, 1, 2}, 1},
      {"strip ending at 60000", kStrip, 0, false, {0, 1, 2, 60000}, {0, 1, 2, 2}, 1},
      {"strip past its base vertex", kStrip, 1, false, {0, 1, 2, 3}, {0, 1, 2, 2}, 1},
      // One bad index inside a strip takes its successor: B B C C.
      {"strip with 60000 inside", kStrip, 0, false, {0, 1, 2, 60000, 3, 1, 0},
       {0, 1, 2, 2, 1, 1, 0}, 1},
      {"strip with a run inside", kStrip, 0, false, {0, 1, 2, 4, 5, 6, 3, 1},
       {0, 1, 2, 2, 3, 3, 3, 1}, 1},
      // Kept triangles keep their positions, so their winding.
      {"strip with both ends outside", kStrip, 0, false, {4, 0, 1, 2, 3, 60000},
       {0, 0, 1, 2, 3, 3}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::LogCapture log;
    DrawItem item = ItemFor(v, 12, static_cast<std::uint32_t>(row.indices.size()));
    item.quadlist = row.quadlist ? 1 : 0;
    item.draws.push_back({row.prim, row.base_vertex, 0, item.ib_count});
    ASSERT_TRUE(Decode(item, v, row.indices));
    EXPECT_EQ(std::vector<std::uint16_t>(Indices(), Indices() + item.ib_count), row.expected);
    EXPECT_EQ(log.Count(spdlog::level::warn, "naming vertices outside its 4"), row.warnings);
  }

  // A base vertex that leaves no index inside, or two sub-draws over the
  // same indices that undo each other's repair: nothing can be drawn.
  struct Refusal {
    const char* name;
    // Base 4 puts even index 0 outside. 0xFFFFFFFC acts as -4: that sub-draw needs indices 4 to 7
    // and the other, over the same three, 0 to 3, so no value serves both.
    std::vector<DrawRange> draws;
  } refusals[] = {
      {"base vertex at count", {{kList, 4, 0, 3}}},
      {"negative base vertex past the indices", {{kList, 0x8000'0000u, 0, 3}}},
      {"overlapping sub-draws", {{kList, 0, 0, 3}, {kList, 0xFFFF'FFFCu, 0, 3}}},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    qel::test::LogCapture log;
    device_.ClearRecords();
    DrawItem item = ItemFor(v, 12, 3);
    item.draws = row.draws;
    EXPECT_FALSE(Decode(item, v, {0, 1, 2}));
    EXPECT_EQ(entry_.vertex_buffer, nullptr);
    EXPECT_EQ(entry_.index_buffer, nullptr);
    EXPECT_EQ(device_.CallCount("CreateBuffer"), 0u);
    EXPECT_EQ(log.Count(spdlog::level::warn, "cannot be kept inside its 4 vertices"), 1);
  }
}

TEST_F(MeshDecodeTest, TwoSidedSheetsAreCulled) {
  // A unit quad, and a unit cube.
  Vertices quad(12);
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
    quad.Next().F32(0, {static_cast<float>(x), static_cast<float>(y), 0});
  }
  Vertices cube(12);
  for (int i = 0; i < 8; ++i) {
    // Bit 0 of i is x, bit 1 y and bit 2 z: vertex 5 is (1, 0, 1).
    cube.Next().F32(0, {static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1),
                        static_cast<float>((i >> 2) & 1)});
  }
  // The second half repeats both triangles with reversed winding: 0, 1, 2 against 0, 2, 1 and 0,
  // 2, 3 against 0, 3, 2.
  const std::vector<std::uint16_t> sheet = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};
  const std::vector<std::uint16_t> box = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                          2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  auto padded = [](std::vector<std::uint16_t> indices, std::size_t count) {
    indices.resize(count, 0);
    return indices;
  };
  struct Row {
    const char* name;
    const Vertices* vertices;
    std::vector<std::uint16_t> indices;
    std::uint32_t prim;
    bool cull_back;
  } rows[] = {
      {"quad and its flipped copy", &quad, sheet, 4, true},
      {"one-sided quad", &quad, {0, 1, 2, 0, 2, 3}, 4, false},
      {"closed cube", &cube, box, 4, false},
      {"8192 indices", &quad, padded(sheet, 8192), 4, true},
      {"8193 indices", &quad, padded(sheet, 8193), 4, false},
      {"strip", &quad, sheet, 6, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DrawItem item = ItemFor(*row.vertices, 12, static_cast<std::uint32_t>(row.indices.size()));
    // Keeps the drawn range at 36 for both padded rows: 12 sheet indices and 24 zeros, which make
    // triangles without area. So the two differ only in ib_count, on which the 8192 limit acts.
    const std::uint32_t drawn = std::min<std::uint32_t>(item.ib_count, 36);
    item.draws.push_back({row.prim, 0, 0, drawn});
    ASSERT_TRUE(Decode(item, *row.vertices, row.indices));
    EXPECT_EQ(entry_.cull_back, row.cull_back);
  }
}

TEST_F(MeshDecodeTest, RefusalsLeaveNoBuffers) {
  Vertices v(16);
  v.Next().F32(0, {0, 0, 0}).F32(12, {7.0f});
  v.Next().F32(0, {0, 0, 0}).F32(12, {7.0f});

  // An element reaching past the stride reads as absent.
  DrawItem item = ItemFor(v, 16, 3);
  item.tc0_off = 12;
  item.tc0_fmt = 37;  // 8 bytes from 12 pass the 16-byte stride
  ASSERT_TRUE(Decode(item, v));
  EXPECT_EQ(Slots(0)[3], 0.0f);
  EXPECT_EQ(Slots(0)[4], 0.0f);
  item.tc0_fmt = 31;  // 4 bytes fit
  ASSERT_TRUE(Decode(item, v));
  // The 7.0f at offset 12 is the bytes 40 E0 00 00, so its first half is 0x40E0, or 2.4375. A zero
  // in slot 3 would mean the element was skipped.
  EXPECT_NE(Slots(0)[3], 0.0f);

  struct Row {
    const char* name;
    void (*setup)(DrawItem&);
    bool destroys;   // made buffers and destroyed them
    bool oversized;  // refused by the 64 MiB bound, with its line
  } rows[] = {
      {"unsupported position format", [](DrawItem& i) { i.pos_fmt = 25; }, true, false},
      {"position past the stride", [](DrawItem& i) { i.pos_off = 8; }, true, false},
      {"shorter than a stride", [](DrawItem& i) { i.vb_bytes = 15; }, false, false},
      {"vertex bytes above 64 MiB",
       [](DrawItem& i) { i.vb_bytes = static_cast<std::uint32_t>(kMaxMeshDecodeBytes + 16); },
       false, true},
      {"native vertices above 64 MiB",
       [](DrawItem& i) {
         // The guest bytes are few, 1198373 * 12 or about 14 million, but at 56 bytes a native
         // vertex they grow to 67108888, just over 67108864. So the bound has to hold for the
         // decoded size as well.
         i.stride = 12;
         i.vb_bytes = 12 * (kMaxMeshDecodeBytes / kMeshVertexStride + 1);
       },
       false, true},
      {"indices above 64 MiB",
       [](DrawItem& i) { i.ib_count = static_cast<std::uint32_t>(kMaxMeshDecodeBytes / 2 + 1); },
       false, true},
      {"no indices", [](DrawItem& i) { i.ib_count = 0; }, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::LogCapture log;
    device_.ClearRecords();
    DrawItem bad = ItemFor(v, 16, 3);
    row.setup(bad);
    // Only the first vertices and indices exist: a decode that read on
    // would leave them.
    index_bytes_ = BigEndianIndices({0, 1, 0});
    entry_ = MeshEntry{};
    EXPECT_FALSE(DecodeMesh(&device_, nullptr, bad, entry_, v.data(), index_bytes_.data()));
    EXPECT_EQ(entry_.vertex_buffer, nullptr);
    EXPECT_EQ(entry_.index_buffer, nullptr);
    // A bad position is found only once both buffers exist; the other refusals come before.
    EXPECT_EQ(device_.CallCount("CreateBuffer"), row.destroys ? 2u : 0u);
    EXPECT_EQ(device_.CallCount("DestroyBuffer"), row.destroys ? 2u : 0u);
    // The buffers were destroyed directly and not put on the retired list, unlike in the failures
    // below.
    EXPECT_EQ(RetiredBufferCount(), 0u);
    EXPECT_EQ(log.Count("pass the 64 MiB bound"), row.oversized ? 1 : 0);
  }

  // A failed creation retires the buffer that was made.
  qel::test::RecordingNrhiDevice refusing;
  refusing.FailCreation(qel::test::NrhiObject::kBuffer, 1);
  index_bytes_ = BigEndianIndices({0, 1, 0});
  entry_ = MeshEntry{};
  EXPECT_FALSE(
      DecodeMesh(&refusing, nullptr, ItemFor(v, 16, 3), entry_, v.data(), index_bytes_.data()));
  EXPECT_EQ(entry_.vertex_buffer, nullptr);
  EXPECT_EQ(RetiredBufferCount(), 1u);
  EXPECT_EQ(refusing.CallCount("DestroyBuffer"), 0u);
  // Empties the retired list, or the count of 2 below would start from 1.
  ResetRendererStateForTesting();

  // A buffer that cannot be mapped gives both back to the pool.
  for (std::uint32_t failing_map : {0u, 1u}) {
    SCOPED_TRACE(failing_map == 0 ? "vertex map" : "index map");
    MapFailingDevice unmappable;
    unmappable.FailMap(failing_map);
    entry_ = MeshEntry{};
    EXPECT_FALSE(
        DecodeMesh(&unmappable, nullptr, ItemFor(v, 16, 3), entry_, v.data(), index_bytes_.data()));
    EXPECT_EQ(entry_.vertex_buffer, nullptr);
    EXPECT_EQ(entry_.index_buffer, nullptr);
    // Both buffers exist before either is mapped, so two are retired whichever map fails.
    EXPECT_EQ(RetiredBufferCount(), 2u);
    EXPECT_EQ(unmappable.inner().CallCount("DestroyBuffer"), 0u);
    // Done inside the loop, while the device that made the retired buffers still exists.
    ResetRendererStateForTesting();
  }
}

TEST_F(MeshDecodeTest, GuestReadsAndTheirFaults) {
  // Must be in place before a read faults: without a handler the fault would end the process.
  InstallGuardedReadHandler();
  qel::test::GuestAddressSpace space;
  constexpr std::uint32_t kVertices = 0x4100'0000;
  constexpr std::uint32_t kIndices = 0x4100'2000;
  space.Commit(kVertices, 0x1000);
  space.Commit(kIndices, 0x1000);
  Vertices v(12);
  v.Next().F32(0, {1, 2, 3});
  v.Next().F32(0, {4, 5, 6});
  std::memcpy(space.at(kVertices), v.data(), v.size());
  space.Write16(kIndices, 1);
  space.Write16(kIndices + 2, 0);
  space.Write16(kIndices + 4, 1);
  DrawItem item = ItemFor(v, 12, 3);
  item.vb_addr = kVertices;
  item.ib_addr = kIndices;
  // Null data pointers make the decode read at base plus vb_addr and ib_addr.
  ASSERT_TRUE(DecodeMesh(&device_, space.base(), item, entry_, nullptr, nullptr));
  EXPECT_EQ(Slots(1)[2], 6.0f);
  EXPECT_EQ(std::vector<std::uint16_t>(Indices(), Indices() + 3),
            (std::vector<std::uint16_t>{1, 0, 1}));

  // Data running into an uncommitted page faults: no buffers are made.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "vertices" : "indices");
    // The moved address leaves 4 bytes in the committed page. The 24 vertex bytes run on past
    // 0x41001000, and the third of the 3 indices lies at 0x41003000, both in memory that is not
    // committed.
    DrawItem faulting = item;
    (which == 0 ? faulting.vb_addr : faulting.ib_addr) += 0x1000 - 4;
    device_.ClearRecords();
    EXPECT_FALSE(DecodeMesh(&device_, space.base(), faulting, entry_, nullptr, nullptr));
    // Both reads are tried before any buffer is made. entry_ still holds the buffers of the good
    // decode, so the test counts calls and does not look there.
    EXPECT_EQ(device_.CallCount("CreateBuffer"), 0u);
  }
  UninstallGuardedReadHandler();
}

}  // namespace
}  // namespace sorvane::native_scene::test
