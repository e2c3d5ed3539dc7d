/*
 * Checks the primitive processor's index rewriting against results worked out by hand and against
 * plain loops. The first tests feed short index lists through the single-primitive converters, the
 * scan that splits at reset indices and the reset replacement, and compare with literal outputs.
 * The fixture tests fill 16-byte-aligned buffers with random indices, run the scans and
 * replacements over many start offsets and lengths, and recompute the answer one element at a
 * time. Those expectations are taken from the stored data, so a random index that happens to equal
 * the reset index is still judged correctly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qel/graphics/primitive_processor.h"

namespace {

using qel::graphics::PrimitiveProcessor;
using qel::graphics::xenos::Endian;
using qel::graphics::xenos::PrimitiveType;
using Range = PrimitiveProcessor::SinglePrimitiveRange;

template <typename Index>
std::vector<Index> Fan(const std::vector<Index>& source) {
  // The count function sizes the output before the conversion writes through a bare pointer, so
  // the two must agree. A fan of n indices gives 3 * (n - 2): 4 give 6, and 2 give 0.
  std::vector<Index> out(
      PrimitiveProcessor::GetTriangleFanListIndexCount(std::uint32_t(source.size())));
  PrimitiveProcessor::TriangleFanToList(out.data(), source.data(), std::uint32_t(source.size()),
                                        PrimitiveProcessor::PassthroughIndexTransform());
  return out;
}

TEST(IndexConversion, SinglePrimitiveConversions) {
  using V16 = std::vector<std::uint16_t>;
  // Triangle i of a fan is source[i + 1], source[i + 2], source[0]; the shared centre comes last.
  // The winding is the same as with the centre first.
  EXPECT_EQ(Fan(V16{10, 11, 12}), (V16{11, 12, 10}));
  EXPECT_EQ(Fan(V16{10, 11, 12, 13}), (V16{11, 12, 10, 12, 13, 10}));
  EXPECT_TRUE(Fan(V16{10, 11}).empty());

  V16 loop = {7, 8, 9};
  // A loop of 3 needs 4 strip indices because the first is repeated to close it. A single index
  // makes no line, so its count is 0 rather than 2.
  V16 strip(PrimitiveProcessor::GetLineLoopStripIndexCount(3));
  PrimitiveProcessor::LineLoopToStrip(strip.data(), loop.data(), 3,
                                      PrimitiveProcessor::PassthroughIndexTransform());
  EXPECT_EQ(strip, (V16{7, 8, 9, 7}));
  EXPECT_EQ(PrimitiveProcessor::GetLineLoopStripIndexCount(1), 0u);

  std::vector<std::uint32_t> quads = {0, 1, 2, 3, 4, 5};
  // Six indices hold one whole quad and two leftovers. The leftovers produce nothing, so the count
  // is 6 and not 9.
  std::vector<std::uint32_t> triangles(PrimitiveProcessor::GetQuadListTriangleListIndexCount(6));
  ASSERT_EQ(triangles.size(), 6u);
  PrimitiveProcessor::QuadListToTriangleList(triangles.data(), quads.data(), 6,
                                             PrimitiveProcessor::PassthroughIndexTransform());
  EXPECT_EQ(triangles, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));

  // 24-bit transforms: the raw word 0x11223344 read from each byte order.
  const std::uint32_t raw = 0x11223344;
  EXPECT_EQ(PrimitiveProcessor::To24NonSwappingIndexTransform()(raw), 0x223344u);
  // Swapping the bytes in each half of 0x11223344 gives 0x22114433, and dropping the top byte
  // leaves 0x114433. The swap comes before the cut to 24 bits; the other order would lose 0x11 and
  // keep 0x22.
  EXPECT_EQ(PrimitiveProcessor::To24Swapping8In16IndexTransform()(raw), 0x114433u);
  EXPECT_EQ(PrimitiveProcessor::To24Swapping8In32IndexTransform()(raw), 0x332211u);
  EXPECT_EQ(PrimitiveProcessor::To24Swapping16In32IndexTransform()(raw), 0x441122u);
}

TEST(IndexConversion, FanWithResetsSplitsIntoPrimitives) {
  constexpr std::uint16_t kReset = 0xABCD;
  const std::vector<std::uint16_t> source = {0, 1, kReset, 2, 3, 4, kReset};
  std::vector<Range> ranges;
  const std::uint32_t host_count = PrimitiveProcessor::GetMultiPrimitiveHostIndexCountAndRanges(
      PrimitiveProcessor::GetTriangleFanListIndexCount, source.data(), std::uint32_t(source.size()),
      kReset, ranges);
  EXPECT_EQ(host_count, 3u);
  // The first run, 0 and 1, is too short for a fan and leaves no range. The second starts at
  // element 3, has 3 guest indices and yields 3 host indices. The closing reset adds no empty
  // range.
  ASSERT_EQ(ranges, (std::vector<Range>{{3, 3, 3}}));
  std::vector<std::uint16_t> out(host_count);
  PrimitiveProcessor::ConvertSinglePrimitiveRanges(out.data(), source.data(),
                                                   PrimitiveType::kTriangleFan,
                                                   PrimitiveProcessor::PassthroughIndexTransform(),
                                                   ranges.data(), ranges.data() + ranges.size());
  EXPECT_EQ(out, (std::vector<std::uint16_t>{3, 4, 2}));

  // 32-bit: the mask applies to the comparison, the transform to the output.
  const std::vector<std::uint32_t> wide = {0x05000000, 0x06000000, 0x0700FF00,
                                           0xEE0000AA, 0x08000000, 0x09000000};
  // The fan's range is removed so that the comparison below sees the line loop's ranges alone.
  ranges.clear();
  const std::uint32_t wide_count = PrimitiveProcessor::GetMultiPrimitiveHostIndexCountAndRanges(
      PrimitiveProcessor::GetLineLoopStripIndexCount, wide.data(), std::uint32_t(wide.size()), 0xAA,
      0xFF, ranges);
  // 0xEE0000AA & 0xFF is 0xAA, so element 3 is the reset although its upper bytes differ. The runs
  // of 3 and 2 around it close into strips of 4 and 3 indices, 7 in all.
  ASSERT_EQ(ranges, (std::vector<Range>{{0, 3, 4}, {4, 2, 3}}));
  std::vector<std::uint32_t> wide_out(wide_count);
  PrimitiveProcessor::ConvertSinglePrimitiveRanges(
      wide_out.data(), wide.data(), PrimitiveType::kLineLoop,
      PrimitiveProcessor::To24Swapping8In32IndexTransform(), ranges.data(),
      ranges.data() + ranges.size());
  EXPECT_EQ(wide_out, (std::vector<std::uint32_t>{5, 6, 0xFF0007, 5, 8, 9, 8}));
}

TEST(IndexConversion, ResetIndexReplacementExamples) {
  const std::uint32_t source[] = {0x01000000, 0x12345699, 0x12345600, 0xAB};
  std::uint32_t dest[4];
  PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k8in32>(dest, source, 4, 0x12345600,
                                                              0xFFFFFF00);
  // Byte-reversing 0x01000000 gives 1. The next two words both equal 0x12345600 under the mask,
  // whatever their low byte, and become the all-ones marker. 0xAB has no bits inside the mask and
  // so ends as index 0.
  EXPECT_EQ(dest[0], 0x00000001u);
  EXPECT_EQ(dest[1], 0xFFFFFFFFu);
  EXPECT_EQ(dest[2], 0xFFFFFFFFu);
  EXPECT_EQ(dest[3], 0u);

  const std::uint16_t ffff_and_five[] = {0xFFFF, 5};
  // Both flags start as the opposite of what is expected, so the call has to write each of them to
  // pass.
  bool reset_used = true, ffff_used = false;
  PrimitiveProcessor::Get16BitResetIndexUsage(ffff_and_five, 2, 0x1234, reset_used, ffff_used);
  EXPECT_FALSE(reset_used);
  EXPECT_TRUE(ffff_used);
  PrimitiveProcessor::Get16BitResetIndexUsage(ffff_and_five, 2, 0xFFFF, reset_used, ffff_used);
  EXPECT_TRUE(reset_used);
  EXPECT_FALSE(ffff_used) << "0xFFFF as the reset index is never a vertex index";
}

// Every scan and replacement against a plain loop, over random data at
// every start offset inside a 16-byte block and lengths around a block.
class IndexRoutines : public ::testing::Test {
 protected:
  // Forty indices span five 16-byte blocks at 16 bits and ten at 32 bits, enough for an unaligned
  // head, whole blocks and a tail.
  static constexpr std::uint32_t kMaxCount = 40;
  static constexpr std::uint16_t kReset16 = 0x1234;
  static constexpr std::uint32_t kReset32 = 0x00563412;

  // Random indices with resets (and 0xFFFF) sprinkled in with the given
  // chance out of 64.
  template <typename Index>
  void Fill(Index* data, std::uint32_t count, Index reset, int reset_chance) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const int roll = int(random_() % 64);
      // A roll below the chance stores the reset and a roll of 63 stores all ones, cut to the
      // index width. With chance 16 about a quarter of the elements are resets; with 0 one can
      // still appear among the random values.
      data[i] = roll < reset_chance ? reset : roll == 63 ? Index(0xFFFFFFFF) : Index(random_());
    }
  }

  template <typename Body>
  void ForEachLayout(std::uint32_t index_size, Body&& body) {
    // Steps by the index size, giving 8 starts for 16-bit data and 4 for 32-bit. With 41 counts,
    // empty input included, and 3 chances that is 984 or 492 layouts. The body receives the start
    // in elements, not bytes.
    for (std::uint32_t offset = 0; offset < 16; offset += index_size) {
      for (std::uint32_t count = 0; count <= kMaxCount; ++count) {
        for (int reset_chance : {0, 1, 16}) {
          SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count
                                          << " reset chance " << reset_chance);
          body(offset / index_size, count, reset_chance);
        }
      }
    }
  }

  // The fixed seed makes a failing layout come back on the next run.
  std::mt19937 random_{11};
  alignas(16) std::uint16_t source16_[kMaxCount + 8];
  alignas(16) std::uint32_t source32_[kMaxCount + 4];
  alignas(16) std::uint16_t dest16_[kMaxCount + 8];
  // Eight spare elements here, unlike source32_, because the 16-bit test also indexes this array
  // by its own start, which goes up to 7.
  alignas(16) std::uint32_t dest32_[kMaxCount + 8];
};

TEST_F(IndexRoutines, SixteenBitScansAndReplacementsMatchPlainLoops) {
  ForEachLayout(2, [&](std::uint32_t first, std::uint32_t count, int reset_chance) {
    std::uint16_t* source = source16_ + first;
    Fill(source, count, kReset16, reset_chance);
    bool expect_reset = false, expect_ffff = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      expect_reset |= source[i] == kReset16;
      expect_ffff |= source[i] == 0xFFFF;
    }
    // A failed assertion leaves the lambda only, so the remaining layouts still run and report.
    ASSERT_EQ(PrimitiveProcessor::IsResetUsed(source, count, kReset16), expect_reset);
    bool reset_used, ffff_used;
    PrimitiveProcessor::Get16BitResetIndexUsage(source, count, kReset16, reset_used, ffff_used);
    ASSERT_EQ(reset_used, expect_reset);
    ASSERT_EQ(ffff_used, expect_ffff);
    PrimitiveProcessor::Get16BitResetIndexUsage(source, count, 0xFFFF, reset_used, ffff_used);
    // With 0xFFFF as the reset index, the reset flag has to answer what the 0xFFFF flag answered
    // before.
    ASSERT_EQ(reset_used, expect_ffff);

    // Destinations co-aligned with the source, as the draw path asks.
    std::uint16_t* dest16 = dest16_ + first;
    std::uint32_t* dest32 = dest32_ + first;
    PrimitiveProcessor::ReplaceResetIndex16To16(dest16, source, count, kReset16);
    PrimitiveProcessor::ReplaceResetIndex16To24(dest32, source, count, kReset16);
    for (std::uint32_t i = 0; i < count; ++i) {
      const bool is_reset = source[i] == kReset16;
      ASSERT_EQ(dest16[i], is_reset ? 0xFFFF : source[i]) << i;
      // A stored 0xFFFF that is not the reset widens to 0x0000FFFF, so it stays distinct from the
      // 32-bit marker 0xFFFFFFFF. In the 16-bit output the two look the same.
      ASSERT_EQ(dest32[i], is_reset ? 0xFFFFFFFFu : source[i]) << i;
    }
  });
}

// Deliberately byte by byte, as an independent reference for the swaps. For 0x11223344 the modes
// give 0x22114433 (8 in 16), 0x44332211 (8 in 32) and 0x33441122 (16 in 32).
std::uint32_t SwapPlain(std::uint32_t value, Endian endian) {
  const std::uint8_t b0 = value & 0xFF, b1 = (value >> 8) & 0xFF, b2 = (value >> 16) & 0xFF,
                     b3 = value >> 24;
  auto pack = [](std::uint32_t x0, std::uint32_t x1, std::uint32_t x2, std::uint32_t x3) {
    return x0 | (x1 << 8) | (x2 << 16) | (x3 << 24);
  };
  switch (endian) {
    case Endian::k8in16:
      return pack(b1, b0, b3, b2);
    case Endian::k8in32:
      return pack(b3, b2, b1, b0);
    case Endian::k16in32:
      return pack(b2, b3, b0, b1);
    case Endian::kNone:
      break;
  }
  return value;
}

TEST_F(IndexRoutines, ThirtyTwoBitScansAndReplacementsMatchPlainLoops) {
  using Replace =
      void (*)(std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t);
  struct Mode {
    Endian endian;
    Replace replace;
    std::uint32_t mask;  // the 24 meaningful bits in the guest's byte order
  };
  // Each mask is 0x00FFFFFF put through its own mode's swap, so the zero byte marks where the
  // ignored top byte sits in the stored word. A new mode needs its mask derived the same way.
  const Mode modes[] = {
      {Endian::kNone, PrimitiveProcessor::ReplaceResetIndex32To24<Endian::kNone>, 0x00FFFFFF},
      {Endian::k8in16, PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k8in16>, 0xFF00FFFF},
      {Endian::k8in32, PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k8in32>, 0xFFFFFF00},
      {Endian::k16in32, PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k16in32>, 0xFFFF00FF},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(testing::Message() << "endian " << int(mode.endian));
    // The reset index as the guest stores it, so that unmasked words with
    // other high bits match it too.
    const std::uint32_t reset = SwapPlain(kReset32, mode.endian) & mode.mask;
    ForEachLayout(4, [&](std::uint32_t first, std::uint32_t count, int reset_chance) {
      std::uint32_t* source = source32_ + first;
      // The ignored byte of a stored reset is filled with 0x5A, for example 0x5A563412 without a
      // swap. A comparison that forgot the mask would miss these resets.
      Fill(source, count, reset | (~mode.mask & 0x5A5A5A5A), reset_chance);
      bool expect_reset = false;
      for (std::uint32_t i = 0; i < count; ++i) expect_reset |= (source[i] & mode.mask) == reset;
      ASSERT_EQ(PrimitiveProcessor::IsResetUsed(source, count, reset, mode.mask), expect_reset);

      std::uint32_t* dest = dest32_ + first;
      mode.replace(dest, source, count, reset, mode.mask);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t masked = source[i] & mode.mask;
        const std::uint32_t expected =
            masked == reset ? 0xFFFFFFFF : SwapPlain(masked, mode.endian);
        ASSERT_EQ(dest[i], expected) << i;
        if (masked != reset) {
          // The zero top byte keeps every ordinary index apart from the 0xFFFFFFFF marker, even
          // when the source word was all ones.
          ASSERT_EQ(dest[i] >> 24, 0u) << "a 24-bit index";
        }
      }
    });
  }
}

}  // namespace
