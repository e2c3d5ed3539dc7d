/*
 * Checks byte swapping, block conversion and untiling of guest textures against results worked out
 * separately in the tests. Host-order blocks, mostly random, are put into guest byte order by
 * ToGuest and, where a surface is needed, scattered to their tiled offsets by BuildTiledSurface.
 * The texture_conversion call under test must then bring them back, and the outcome is compared
 * with the host blocks either byte by byte or after decoding both sides with libsquish. Every
 * random generator has a fixed seed, so a failure repeats at the same block. Several outputs are
 * prefilled with 0xEE to expose bytes that were skipped or overrun.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include <squish.h>

#include <fmt/format.h>

#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_util.h"

namespace {

using qel::graphics::FormatInfo;
using qel::graphics::xenos::Endian;
using qel::graphics::xenos::TextureFormat;
namespace texture_conversion = qel::graphics::texture_conversion;
namespace texture_util = qel::graphics::texture_util;

using Bytes = std::vector<std::uint8_t>;

// Leaves out kNone, so loops over this list only run modes that move bytes. Plain copies are
// covered by the tests that use `i & 3` or list all four modes themselves.
constexpr Endian kSwappingModes[] = {Endian::k8in16, Endian::k8in32, Endian::k16in32};

// Host bytes as the guest stores them under `endian`, from the definition
// of the modes (byte i comes from byte i ^ 1, i ^ 3 or i ^ 2).
Bytes ToGuest(const std::uint8_t* host, std::size_t length, Endian endian) {
  std::size_t flip = 0;
  switch (endian) {
    case Endian::k8in16:
      flip = 1;
      break;
    case Endian::k8in32:
      flip = 3;
      break;
    case Endian::k16in32:
      flip = 2;
      break;
    // kNone and values without a case keep flip at 0, which makes the loop a plain copy.
    default:
      break;
  }
  Bytes guest(length);
  for (std::size_t i = 0; i < length; ++i) {
    // XOR undoes itself, so the same mapping also turns guest bytes back into host bytes. The
    // length must be a multiple of the swap unit: with flip 3 and length 6, i = 4 would read
    // host[7], past the end.
    guest[i] = host[i ^ flip];
  }
  return guest;
}

// Advances the caller's generator, so the contents of a buffer depend on every call made before
// it. Adding or reordering calls in a test changes the data of all the later ones.
Bytes RandomBytes(std::mt19937& rng, std::size_t length) {
  Bytes bytes(length);
  for (std::uint8_t& b : bytes) {
    b = std::uint8_t(rng());
  }
  return bytes;
}

TEST(CopySwapBlock, SwapsByMode) {
  const std::uint8_t input[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // The last row casts 5 to the mode, a value with no swap of its own, and expects the bytes to
  // come through unchanged.
  struct Case {
    Endian endian;
    std::array<std::uint8_t, 8> output;
  } cases[] = {
      {Endian::kNone, {0, 1, 2, 3, 4, 5, 6, 7}},
      {Endian::k8in16, {1, 0, 3, 2, 5, 4, 7, 6}},
      {Endian::k8in32, {3, 2, 1, 0, 7, 6, 5, 4}},
      {Endian::k16in32, {2, 3, 0, 1, 6, 7, 4, 5}},
      {static_cast<Endian>(5), {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::uint32_t(c.endian));
    std::array<std::uint8_t, 8> output{};
    texture_conversion::CopySwapBlock(c.endian, output.data(), input, 8);
    EXPECT_EQ(output, c.output);
  }
}

TEST(CopySwapBlock, NeedsNoAlignment) {
  std::mt19937 rng(7);
  // The copy reads bytes 1 to 64 of these 67, so an odd start still leaves room at the end.
  const Bytes source = RandomBytes(rng, 64 + 3);
  for (Endian endian : kSwappingModes) {
    SCOPED_TRACE(std::uint32_t(endian));
    Bytes destination(64 + 5, 0);
    // Odd source and destination addresses, 64 bytes.
    texture_conversion::CopySwapBlock(endian, destination.data() + 3, source.data() + 1, 64);
    EXPECT_EQ(Bytes(destination.begin() + 3, destination.begin() + 67),
              ToGuest(source.data() + 1, 64, endian));
    // The copy fills bytes 3 to 66. Its two neighbours, 2 and 67, must keep their initial zero,
    // which catches a wide store that spills over either end.
    EXPECT_EQ(destination[2], 0);
    EXPECT_EQ(destination[67], 0);
  }
}

TEST(CopySwapBlock, BytesBeyondTheLastWholeUnitAreCopied) {
  const std::uint8_t input[6] = {0, 1, 2, 3, 4, 5};
  struct Case {
    Endian endian;
    std::size_t length;
    std::array<std::uint8_t, 6> output;
  } cases[] = {
      {Endian::k8in32, 6, {3, 2, 1, 0, 4, 5}},
      {Endian::k16in32, 6, {2, 3, 0, 1, 4, 5}},
      {Endian::k8in16, 5, {1, 0, 3, 2, 4, 0xEE}},
      // A 16-bit block under a 32-bit swap has no whole unit.
      {Endian::k8in32, 2, {0, 1, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {} length {}", std::uint32_t(c.endian), c.length));
    std::array<std::uint8_t, 6> output;
    // The input holds only 0 to 5, so a remaining 0xEE means the byte was never written. With
    // length 5 that is what byte 5 must show, while byte 4, the odd one out of the 16-bit swap,
    // must be copied as it is.
    output.fill(0xEE);
    texture_conversion::CopySwapBlock(c.endian, output.data(), input, c.length);
    EXPECT_EQ(output, c.output);
  }
}

TEST(ConvertTexelCTX1ToR8G8, InterpolatesBothChannels) {
  // b0 = 0, b2 = 255 (second channel), b1 = 255, b3 = 0 (first channel),
  // every index 2.
  const std::uint8_t block[8] = {0, 255, 255, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  // Four rows of four texels at two bytes each. The pitch of 8 leaves no gap between rows, so
  // texel n starts at byte 2 * n.
  std::uint8_t output[4 * 8];
  texture_conversion::ConvertTexelCTX1ToR8G8(Endian::kNone, output, block, 8);
  for (int texel = 0; texel < 16; ++texel) {
    SCOPED_TRACE(texel);
    // Index 2 is two thirds of the first endpoint plus one third of the second: (2 * 255 + 0) / 3
    // = 170 for the first channel and (0 + 255) / 3 = 85 for the second.
    EXPECT_EQ(output[2 * texel], 170);
    EXPECT_EQ(output[2 * texel + 1], 85);
  }
}

TEST(ConvertTexelCTX1ToR8G8, MatchesTheExactPaletteOnRandomBlocks) {
  std::mt19937 rng(99);
  constexpr std::size_t kPitch = 11;  // rows further apart than 8 bytes
  for (int i = 0; i < 2000; ++i) {
    // Cycles through mode values 0 to 3, giving each of them 500 of the 2000 blocks.
    const Endian endian = static_cast<Endian>(i & 3);
    const Bytes host = RandomBytes(rng, 8);
    const Bytes guest = ToGuest(host.data(), 8, endian);
    // Palette entries by exact arithmetic: truncated thirds.
    auto entry = [](std::uint32_t a, std::uint32_t b, std::uint32_t index) -> std::uint8_t {
      switch (index) {
        case 0:
          return a;
        case 1:
          return b;
        case 2:
          return (2 * a + b) / 3;
        default:
          return (a + 2 * b) / 3;
      }
    };
    std::uint8_t output[4 * kPitch];
    std::memset(output, 0xEE, sizeof(output));
    texture_conversion::ConvertTexelCTX1ToR8G8(endian, output, guest.data(), kPitch);
    // Assembles the index word with host[4] lowest. The last byte is widened to unsigned first
    // because shifting it by 24 as an int could reach the sign bit.
    const std::uint32_t indices = host[4] | (host[5] << 8) | (host[6] << 16) |
                                  (std::uint32_t(host[7]) << 24);
    for (std::uint32_t texel = 0; texel < 16; ++texel) {
      // Texel 5, for example, takes index bits 10 and 11 and sits in row 1, column 1, so its two
      // bytes start at 1 * 11 + 1 * 2 = 13.
      const std::uint32_t index = (indices >> (2 * texel)) & 3;
      const std::uint8_t* texel_bytes = output + (texel / 4) * kPitch + (texel % 4) * 2;
      ASSERT_EQ(texel_bytes[0], entry(host[1], host[3], index)) << "block " << i;
      ASSERT_EQ(texel_bytes[1], entry(host[0], host[2], index)) << "block " << i;
    }
    // Each row uses 8 of its 11 bytes. The remaining three belong to the caller and must still
    // hold the fill value.
    for (std::size_t row = 0; row < 4; ++row) {
      for (std::size_t column = 8; column < kPitch; ++column) {
        ASSERT_EQ(output[row * kPitch + column], 0xEE);
      }
    }
  }
}

TEST(ConvertTexelDXT3AToDXT3, WritesTheAlphaAndABlackColourHalf) {
  const std::uint8_t block[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  std::uint8_t output[16];
  std::memset(output, 0xEE, sizeof(output));
  texture_conversion::ConvertTexelDXT3AToDXT3(Endian::kNone, output, block, 16);
  EXPECT_EQ(std::memcmp(output, block, 8), 0);
  // Zero in the colour half means both endpoints are black and every index is 0, so the block
  // decodes to black whatever its alpha. The 0xEE fill proves that these bytes are really written.
  for (int i = 8; i < 16; ++i) {
    EXPECT_EQ(output[i], 0) << i;
  }
}

TEST(ConvertTexelDXT3AToDXT3, DecodesToTheGuestAlpha) {
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    const Endian endian = static_cast<Endian>(i & 3);
    const Bytes alpha = RandomBytes(rng, 8);
    const Bytes guest = ToGuest(alpha.data(), 8, endian);
    std::uint8_t dxt3[16];
    texture_conversion::ConvertTexelDXT3AToDXT3(endian, dxt3, guest.data(), 16);
    std::uint8_t rgba[64];
    squish::Decompress(rgba, dxt3, squish::kDxt3);
    for (int texel = 0; texel < 16; ++texel) {
      // Each alpha byte holds two texels, the low nibble first. Texel 5 therefore comes from the
      // high nibble of alpha[2].
      const std::uint32_t nibble = (alpha[texel / 2] >> (4 * (texel & 1))) & 0xF;
      // Multiplying by 17 repeats the nibble in both halves of the byte, the usual widening from 4
      // to 8 bits: 0xA becomes 0xAA, or 170.
      ASSERT_EQ(rgba[4 * texel + 3], nibble * 17) << "block " << i << " texel " << texel;
      // The OR of the three colour channels is zero only if each of them is zero.
      ASSERT_EQ(rgba[4 * texel + 0] | rgba[4 * texel + 1] | rgba[4 * texel + 2], 0);
    }
  }
}

// One compressed format with what the tests need to decode it. A zero in squish_flags can serve as
// a marker because the libsquish format flags are nonzero bits.
struct BlockFormat {
  const char* name;
  TextureFormat guest_format;
  // 0: every 8 bytes are one interpolated-alpha block (BC4, and BC5's two
  // halves).
  int squish_flags;
  std::size_t block_bytes;
};

// The order matters: the alpha reference test picks DXT5A by its index, 3, so new rows belong
// after it.
constexpr BlockFormat kBlockFormats[] = {
    {"DXT1", TextureFormat::k_DXT1, squish::kDxt1, 8},
    {"DXT2_3", TextureFormat::k_DXT2_3, squish::kDxt3, 16},
    {"DXT4_5", TextureFormat::k_DXT4_5, squish::kDxt5, 16},
    {"DXT5A", TextureFormat::k_DXT5A, 0, 8},
    {"DXN", TextureFormat::k_DXN, 0, 16},
};

// Debian's libsquish takes its kBc4 and kBc5 flags as colour blocks, so
// those blocks go through its DXT5 alpha decoder, one 8-byte half at a time.
void DecodeBlock(const BlockFormat& format, const std::uint8_t* block, std::uint8_t* rgba) {
  if (format.squish_flags) {
    squish::Decompress(rgba, block, format.squish_flags);
    return;
  }
  // An 8-byte block runs once and fills only red; a 16-byte DXN block runs twice and fills red,
  // then green. The other channels are not written on this path, so callers that compare whole
  // texels must clear rgba first.
  for (std::size_t half = 0; half * 8 < format.block_bytes; ++half) {
    // Only the decoded alpha is read below, so the colour half can stay zero.
    std::uint8_t dxt5[16] = {};
    std::memcpy(dxt5, block + 8 * half, 8);
    std::uint8_t decoded[64];
    squish::Decompress(decoded, dxt5, squish::kDxt5);
    for (int texel = 0; texel < 16; ++texel) rgba[4 * texel + half] = decoded[4 * texel + 3];
  }
}

// Exercises DecodeBlock alone. The comparisons that follow decode both sides with the same
// function, so a decoder that reads these blocks wrongly could go unnoticed there.
TEST(CopySwapBlock, InterpolatedAlphaReferenceDecodesTheAlphaRules) {
  // a0 > a1: eight-step ramp; a0 <= a1: six steps, then 0 and 255.
  const std::uint8_t eight[8] = {200, 100, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88};
  const std::uint8_t six[8] = {100, 200, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t rgba[64] = {};
  DecodeBlock(kBlockFormats[3], eight, rgba);
  // The index bits of 0x88 repeated give texel 0 index 0 and texel 1 index 1.
  EXPECT_EQ(rgba[0], 200);
  EXPECT_EQ(rgba[4], 100);
  DecodeBlock(kBlockFormats[3], six, rgba);
  // Every index 7: 255 in the six-step mode.
  for (int texel = 0; texel < 16; ++texel) EXPECT_EQ(rgba[4 * texel], 255) << texel;
}

TEST(CopySwapBlock, GuestBlockCompressedBlocksDecodeLikeTheHostBlocks) {
  std::mt19937 rng(2024);
  for (const BlockFormat& format : kBlockFormats) {
    // The buffers below are sized from block_bytes, so a mismatch with the format table stops the
    // test before any conversion.
    ASSERT_EQ(FormatInfo::Get(format.guest_format)->bytes_per_block(), format.block_bytes);
    for (Endian endian : kSwappingModes) {
      SCOPED_TRACE(fmt::format("{} mode {}", format.name, std::uint32_t(endian)));
      for (int i = 0; i < 300; ++i) {
        const Bytes host = RandomBytes(rng, format.block_bytes);
        const Bytes guest = ToGuest(host.data(), host.size(), endian);
        Bytes converted(format.block_bytes);
        texture_conversion::CopySwapBlock(endian, converted.data(), guest.data(),
                                          converted.size());
        // Both buffers start at zero because DecodeBlock leaves some channels alone for DXT5A and
        // DXN, yet the memcmp covers all 64 bytes.
        std::uint8_t expected[64] = {};
        std::uint8_t actual[64] = {};
        DecodeBlock(format, host.data(), expected);
        DecodeBlock(format, converted.data(), actual);
        ASSERT_EQ(std::memcmp(expected, actual, sizeof(expected)), 0) << "block " << i;
      }
    }
  }
}

// A tiled guest surface of `pitch` x `rows` blocks holding `blocks` (host
// order, row-major) at their tiled offsets, in guest byte order.
Bytes BuildTiledSurface(const Bytes& blocks, std::uint32_t width, std::uint32_t height,
                        std::uint32_t pitch, std::size_t block_bytes, Endian endian) {
  // This is the base-2 logarithm only for powers of two: 4, 8 and 16 bytes give 2, 3 and 4.
  const std::uint32_t bpb_log2 = std::countr_zero(block_bytes);
  // Rounds the height up to whole groups of 32 rows, since tiling can place blocks of a partial
  // group anywhere within the full one. A height of 40 gives 64, and 8 gives 32.
  const std::uint32_t rows = (height + 31) & ~31u;
  Bytes surface(texture_util::GetTiledAddressUpperBound2D(pitch, rows, pitch, bpb_log2), 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int32_t offset = texture_util::GetTiledOffset2D(x, y, pitch, bpb_log2);
      // The source is packed by width while the tiled offset uses pitch, so the two may differ as
      // long as width does not exceed pitch. Bytes of the surface that receive no block stay zero.
      const Bytes guest =
          ToGuest(&blocks[(std::size_t(y) * width + x) * block_bytes], block_bytes, endian);
      std::memcpy(&surface[offset], guest.data(), block_bytes);
    }
  }
  return surface;
}

TEST(Untile, CopiesTheFirstBlockOfAOneBlockRectangle) {
  std::mt19937 rng(5);
  const FormatInfo* info = FormatInfo::Get(TextureFormat::k_8_8_8_8);
  const Bytes blocks = RandomBytes(rng, 32 * 32 * 4);
  const Bytes surface = BuildTiledSurface(blocks, 32, 32, 32, 4, Endian::kNone);
  std::uint8_t output[4] = {};
  int calls = 0;
  texture_conversion::UntileInfo untile{};
  untile.width = 1;
  untile.height = 1;
  untile.input_pitch = 32;
  untile.output_pitch = 1;
  untile.input_format_info = info;
  untile.output_format_info = info;
  // Counts its calls, so the test sees both that the single block is copied once and that an empty
  // rectangle copies nothing.
  untile.copy_callback = [&](void* out, const void* in, std::size_t length) {
    ++calls;
    std::memcpy(out, in, length);
  };
  texture_conversion::Untile(output, surface.data(), &untile);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::memcmp(output, surface.data(), 4), 0);
  // Block (0, 0) lies at tiled offset 0 and the surface was built without a swap, so the output
  // must equal the start of both the surface and the source blocks.
  EXPECT_EQ(std::memcmp(output, blocks.data(), 4), 0);

  // With no rows to copy the callback must not run, which leaves the count at 1.
  untile.height = 0;
  texture_conversion::Untile(output, surface.data(), &untile);
  EXPECT_EQ(calls, 1);
}

TEST(Untile, TiledBlockCompressedSurfacesDecodeLikeTheHostImage) {
  std::mt19937 rng(77);
  // The second case starts inside a 32 x 32 group and runs over columns 13 to 52, so its rows
  // cross the boundary at column 32.
  struct Case {
    std::uint32_t width, height, pitch;  // in blocks
    std::uint32_t offset_x, offset_y, rect_width, rect_height;
  } cases[] = {
      {64, 48, 64, 0, 0, 64, 48},
      {64, 48, 64, 13, 35, 40, 9},
      // A pitch that is not a multiple of 32 blocks.
      {40, 40, 40, 0, 0, 40, 40},
      {8, 40, 8, 0, 0, 8, 40},
  };
  for (const BlockFormat& format : kBlockFormats) {
    const FormatInfo* info = FormatInfo::Get(format.guest_format);
    for (const Case& c : cases) {
      for (Endian endian : kSwappingModes) {
        SCOPED_TRACE(fmt::format("{} {}x{} pitch {} rect ({}, {}) {}x{} mode {}", format.name,
                                 c.width, c.height, c.pitch, c.offset_x, c.offset_y,
                                 c.rect_width, c.rect_height, std::uint32_t(endian)));
        const Bytes blocks = RandomBytes(rng, std::size_t(c.width) * c.height * format.block_bytes);
        const Bytes surface =
            BuildTiledSurface(blocks, c.width, c.height, c.pitch, format.block_bytes, endian);
        Bytes untiled(std::size_t(c.rect_width) * c.rect_height * format.block_bytes, 0xEE);
        texture_conversion::UntileInfo untile{};
        untile.offset_x = c.offset_x;
        untile.offset_y = c.offset_y;
        untile.width = c.rect_width;
        untile.height = c.rect_height;
        untile.input_pitch = c.pitch;
        // An output pitch equal to the rectangle's width packs the rows without gaps, the same
        // layout as expected_blocks.
        untile.output_pitch = c.rect_width;
        untile.input_format_info = info;
        untile.output_format_info = info;
        untile.copy_callback = [endian](void* out, const void* in, std::size_t length) {
          texture_conversion::CopySwapBlock(endian, out, in, length);
        };
        texture_conversion::Untile(untiled.data(), surface.data(), &untile);

        // The same rectangle of the host blocks, decoded by the reference.
        Bytes expected_blocks;
        for (std::uint32_t y = 0; y < c.rect_height; ++y) {
          // Here the row step is the image width, as the host blocks are not tiled. For the
          // rectangle at (13, 35) in a 64-block-wide image the first row starts at block 35 * 64 +
          // 13 = 2253.
          const auto* row = &blocks[((std::size_t(c.offset_y) + y) * c.width + c.offset_x) *
                                    format.block_bytes];
          expected_blocks.insert(expected_blocks.end(), row,
                                 row + std::size_t(c.rect_width) * format.block_bytes);
        }
        // Each block covers 4 x 4 texels, so a rectangle of 40 x 9 blocks becomes 160 x 36 texels
        // of four bytes each.
        const int texel_width = int(c.rect_width) * 4;
        const int texel_height = int(c.rect_height) * 4;
        std::vector<std::uint8_t> expected(std::size_t(texel_width) * texel_height * 4);
        std::vector<std::uint8_t> actual(expected.size());
        squish::DecompressImage(expected.data(), texel_width, texel_height,
                                expected_blocks.data(), format.squish_flags);
        squish::DecompressImage(actual.data(), texel_width, texel_height, untiled.data(),
                                format.squish_flags);
        ASSERT_EQ(expected, actual);
      }
    }
  }
}

TEST(Untile, SwappedCopiesOfRunsMatchTheCopyOfEachBlock) {
  std::mt19937 rng(3);
  // Blocks of 1 to 16 bytes; some smaller than the swap unit, which the
  // per-block copy leaves unswapped.
  const TextureFormat formats[] = {TextureFormat::k_8, TextureFormat::k_5_6_5,
                                   TextureFormat::k_8_8_8_8, TextureFormat::k_DXT1,
                                   TextureFormat::k_32_32_32_32_FLOAT};
  // The last rectangle covers columns 29 to 47 and rows 30 to 38 and so crosses a 32-block
  // boundary both ways. The third is a single column, where no two copied blocks are neighbours in
  // a row.
  struct Rect {
    std::uint32_t offset_x, offset_y, width, height, pitch;
  } rects[] = {{0, 0, 64, 40, 64}, {3, 5, 37, 11, 64}, {7, 1, 1, 3, 40}, {29, 30, 19, 9, 72}};
  constexpr Endian kModes[] = {Endian::kNone, Endian::k8in16, Endian::k8in32, Endian::k16in32};
  for (TextureFormat format : formats) {
    const FormatInfo* info = FormatInfo::Get(format);
    const std::uint32_t block_bytes = info->bytes_per_block();
    for (const Rect& rect : rects) {
      // Plain random bytes are enough, because two results of Untile are compared with each other
      // and not with a known image. The 64 rows cover the lowest rectangle, which ends at row 40.
      const Bytes surface = RandomBytes(
          rng, texture_util::GetTiledAddressUpperBound2D(rect.pitch, 64, rect.pitch,
                                                         std::countr_zero(block_bytes)));
      for (Endian endian : kModes) {
        SCOPED_TRACE(fmt::format("{} rect ({}, {}) {}x{} pitch {} mode {}", info->name,
                                 rect.offset_x, rect.offset_y, rect.width, rect.height,
                                 rect.pitch, std::uint32_t(endian)));
        texture_conversion::UntileInfo untile{};
        untile.offset_x = rect.offset_x;
        untile.offset_y = rect.offset_y;
        untile.width = rect.width;
        untile.height = rect.height;
        untile.input_pitch = rect.pitch;
        // Three spare blocks at the end of each row bring the padding into the comparison, so a
        // pass that alone wrote past the rectangle would differ.
        untile.output_pitch = rect.width + 3;
        untile.input_format_info = info;
        untile.output_format_info = info;
        const std::size_t output_bytes = std::size_t(untile.output_pitch) * rect.height *
                                         block_bytes;
        Bytes runs(output_bytes, 0xEE);
        // Only the callback differs between the two passes: a CopySwap object here, then a lambda
        // that hands each length it receives to CopySwapBlock. For a two-byte k_5_6_5 block under
        // k8in32 the expected result is an unswapped copy.
        untile.copy_callback = texture_conversion::CopySwap{endian};
        texture_conversion::Untile(runs.data(), surface.data(), &untile);
        Bytes blocks(output_bytes, 0xEE);
        untile.copy_callback = [endian](void* out, const void* in, std::size_t length) {
          texture_conversion::CopySwapBlock(endian, out, in, length);
        };
        texture_conversion::Untile(blocks.data(), surface.data(), &untile);
        ASSERT_EQ(runs, blocks);
      }
    }
  }
}

TEST(Untile, ExpandsDXT3AIntoDXT3Blocks) {
  std::mt19937 rng(11);
  constexpr std::uint32_t kWidth = 32, kHeight = 8;
  const Bytes alpha_blocks = RandomBytes(rng, kWidth * kHeight * 8);
  const Bytes surface = BuildTiledSurface(alpha_blocks, kWidth, kHeight, kWidth, 8,
                                          Endian::k8in16);
  Bytes output(kWidth * kHeight * 16, 0xEE);
  texture_conversion::UntileInfo untile{};
  untile.width = kWidth;
  untile.height = kHeight;
  untile.input_pitch = kWidth;
  untile.output_pitch = kWidth;
  // The two formats differ in block size, 8 bytes in and 16 out, while both pitches stay 32
  // because they count blocks, not bytes.
  untile.input_format_info = FormatInfo::Get(TextureFormat::k_DXT3A);
  untile.output_format_info = FormatInfo::Get(TextureFormat::k_DXT2_3);
  untile.copy_callback = [](void* out, const void* in, std::size_t length) {
    // The mode must match the one the surface was built with, since the check below reads
    // alpha_blocks in host order.
    texture_conversion::ConvertTexelDXT3AToDXT3(Endian::k8in16, out, in, length);
  };
  texture_conversion::Untile(output.data(), surface.data(), &untile);
  for (std::uint32_t block = 0; block < kWidth * kHeight; ++block) {
    std::uint8_t rgba[64];
    squish::Decompress(rgba, &output[block * 16], squish::kDxt3);
    for (int texel = 0; texel < 16; ++texel) {
      // Input blocks are 8 bytes apart and output blocks 16. Texel 5 of block 2 is the high nibble
      // of alpha_blocks[2 * 8 + 2], byte 18.
      const std::uint32_t nibble =
          (alpha_blocks[block * 8 + texel / 2] >> (4 * (texel & 1))) & 0xF;
      ASSERT_EQ(rgba[4 * texel + 3], nibble * 17) << "block " << block << " texel " << texel;
    }
  }
}

}  // namespace
