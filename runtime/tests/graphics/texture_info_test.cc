/*
 * Tests the decoding of texture fetch constants and resolve parameters into TextureInfo records,
 * and the size, address and offset queries answered from those records. The usual path is to build
 * a constant with TextureFetchBuilder, pass it to TextureInfo::Prepare and compare the decoded
 * fields, the extent and the two memory ranges (base and mips) with numbers worked out by hand.
 * The rejection tests also count error messages, so their log capture has to exist before the
 * constant is prepared. The last test feeds in seeded random words and checks relations between
 * the results instead of fixed values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qel/graphics/texture_info.h"
#include "qel_test/log_capture.h"
#include "qel_test/texture_fetch_builder.h"

namespace {

using qel::graphics::FormatInfo;
using qel::graphics::TextureExtent;
using qel::graphics::TextureInfo;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::Endian;
using qel::graphics::xenos::TextureFormat;
using qel::test::TextureFetchBuilder;

// Drops the result of Prepare and hands back the record. A rejected constant comes back from here
// as well, so a caller that needs an accepted one has to check is_valid.
TextureInfo Prepared(const TextureFetchBuilder& fetch) {
  TextureInfo info;
  TextureInfo::Prepare(fetch, &info);
  return info;
}

// The expected numbers are all std::uint32_t, so the compiler cannot notice two swapped arguments:
// pitch and height in texels, size in blocks, aligned pitch and height in blocks, depth. EXPECT
// rather than ASSERT lets one call report every field that differs.
void ExpectExtent(const TextureExtent& extent, std::uint32_t pitch_texels,
                  std::uint32_t height_texels, std::uint32_t width_blocks,
                  std::uint32_t height_blocks, std::uint32_t pitch_blocks,
                  std::uint32_t height_blocks_aligned, std::uint32_t depth) {
  EXPECT_EQ(extent.pitch_texels, pitch_texels);
  EXPECT_EQ(extent.height_texels, height_texels);
  EXPECT_EQ(extent.width_blocks, width_blocks);
  EXPECT_EQ(extent.height_blocks, height_blocks);
  EXPECT_EQ(extent.pitch_blocks, pitch_blocks);
  EXPECT_EQ(extent.height_blocks_aligned, height_blocks_aligned);
  EXPECT_EQ(extent.depth, depth);
}

TEST(TextureInfo, DecodesATiled2DFetchConstant) {
  // The pitch is given in units of 32 texels: 8 x 32 = 256, which equals the width, so the rows
  // have no padding here.
  const TextureFetchBuilder fetch = TextureFetchBuilder()
                                        .Format(TextureFormat::k_8_8_8_8)
                                        .Endianness(Endian::k8in32)
                                        .Size2D(256, 128)
                                        .Pitch(8)
                                        .Tiled(true)
                                        .BaseAddress(0x10000000)
                                        .MipAddress(0x10200000)
                                        .MipLevels(0, 8);
  TextureInfo info;
  ASSERT_TRUE(TextureInfo::Prepare(fetch, &info));
  EXPECT_TRUE(info.is_valid);
  EXPECT_EQ(info.format, TextureFormat::k_8_8_8_8);
  EXPECT_EQ(info.endianness, Endian::k8in32);
  EXPECT_EQ(info.dimension, DataDimension::k2D);
  EXPECT_EQ(info.width_minus_1, 255u);
  EXPECT_EQ(info.height_minus_1, 127u);
  EXPECT_EQ(info.depth_minus_1, 0u);
  EXPECT_EQ(info.pitch_texels, 256u);
  EXPECT_EQ(info.mip_min_level, 0u);
  EXPECT_EQ(info.mip_max_level, 8u);
  EXPECT_FALSE(info.is_stacked);
  EXPECT_TRUE(info.is_tiled);
  EXPECT_FALSE(info.has_packed_mips);
  // Block and texel numbers agree because this format has one texel per block, and 256 and 128 are
  // already multiples of 32, so aligning changes nothing.
  ExpectExtent(info.extent, 256, 128, 256, 128, 256, 128, 1);
  EXPECT_EQ(info.memory.base_address, 0x10000000u);
  EXPECT_EQ(info.memory.base_size, 131072u);
  EXPECT_EQ(info.memory.mip_address, 0x10200000u);
  // Levels 1 to 7 aligned to 32 x 32 blocks, the last (1 x 1) level only to
  // its pitch: 32768 + 8192 + 5 x 4096 + 128.
  EXPECT_EQ(info.memory.mip_size, 61568u);
  // A longest side of 256 gives the levels 256, 128 and so on down to 1, nine in all, which makes
  // 8 the highest level index.
  EXPECT_EQ(info.GetMaxMipLevels(), 9u);

  // Both start non-zero so that the zero checks below prove that GetMipLocation writes the offsets
  // even when the level is not packed.
  std::uint32_t x = 7, y = 7;
  EXPECT_EQ(info.GetMipLocation(0, &x, &y, true), 0x10000000u);
  EXPECT_EQ(x + y, 0u);
  // Level 0 lives in the base range and level 1 opens the mip range. A later level lies behind the
  // levels from 1 up to the one before it: level 3 skips level 1 (128 x 64 x 4 = 32768 bytes) and
  // level 2 (64 x 32 x 4 = 8192 bytes).
  EXPECT_EQ(info.GetMipLocation(1, &x, &y, true), 0x10200000u);
  EXPECT_EQ(info.GetMipLocation(3, &x, &y, true), 0x10200000u + 32768 + 8192);
  EXPECT_EQ(x + y, 0u);
}

TEST(TextureInfo, Decodes3DAndCubeMipChains) {
  // Sizes are written as products so that the factors can be followed. The 3D base is 32 x 32 x 8
  // = 8192 bytes. The cube base counts 16 block rows, not 32: the size of level 0 is aligned in
  // pitch only, while the mips before the last are aligned in both directions.
  struct Case {
    const char* what;
    TextureFetchBuilder fetch;
    DataDimension dimension;
    // Slices less one; a cube counts its six faces here, hence 5.
    std::uint32_t depth_minus_1;
    std::uint32_t base_size;
    std::uint32_t mip_size;
    std::uint32_t max_mip_levels;
  } cases[] = {
      // The depth is the same for every level: 4 x 8192 + the 1 x 1 x 8
      // last level's 32 x 1 x 8 bytes.
      {"3D", TextureFetchBuilder().Format(TextureFormat::k_8).Size3D(32, 32, 8).Pitch(1)
                 .Tiled(true).BaseAddress(0x01000000).MipAddress(0x01100000).MipLevels(0, 5),
       DataDimension::k3D, 7, 8192, 4 * 8192 + 256, 6},
      // Six faces of 16 x 16 blocks (8 bytes each) at a 32-block pitch; mips
      // 1 to 5 aligned to 32 x 32 blocks, level 6 one block row.
      {"cube", TextureFetchBuilder().Format(TextureFormat::k_DXT1).SizeCube(64, 64).Pitch(2)
                   .Tiled(true).BaseAddress(0x02000000).MipAddress(0x02100000).MipLevels(0, 6),
       DataDimension::kCube, 5, 8 * 16 * 32 * 6, 5 * 8 * 32 * 32 * 6 + 8 * 32 * 6, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextureInfo info;
    // A failed ASSERT leaves the test function, not just this pass of the loop, so the rows after
    // it then go unchecked.
    ASSERT_TRUE(TextureInfo::Prepare(c.fetch, &info));
    EXPECT_EQ(info.dimension, c.dimension);
    EXPECT_EQ(info.depth_minus_1, c.depth_minus_1);
    EXPECT_EQ(info.memory.base_size, c.base_size);
    EXPECT_EQ(info.memory.mip_size, c.mip_size);
    EXPECT_EQ(info.GetMaxMipLevels(), c.max_mip_levels);
  }
}

TEST(TextureInfo, OneDimensionalTexturesAreDescribedAs2D) {
  // 157 x 32 = 5024 texels is the smallest pitch that holds 5000; with 156 the row would be
  // narrower than the width and the constant rejected.
  const TextureInfo info = Prepared(
      TextureFetchBuilder().Size1D(5000).Pitch(157).BaseAddress(0x1000).Format(
          TextureFormat::k_8));
  EXPECT_TRUE(info.is_valid);
  EXPECT_EQ(info.dimension, DataDimension::k2D);
  EXPECT_EQ(info.width_minus_1, 4999u);
  EXPECT_EQ(info.height_minus_1, 0u);
}

TEST(TextureInfo, StackedBitCountsOnlyFor2D) {
  // The third argument of Size2D is a slice count. It reaches the record only with the stacked bit
  // set: 64 slices give 63, and without the bit the same size reads as a single slice, 0. For 3D
  // and cube textures the depth follows from the dimension (4 - 1 = 3 and 6 - 1 = 5), whatever the
  // bit says.
  struct Case {
    const char* what;
    TextureFetchBuilder fetch;
    bool is_stacked;
    std::uint32_t depth_minus_1;
  } cases[] = {
      {"2D", TextureFetchBuilder().Size2D(16, 16, 64).Stacked(true), true, 63},
      {"2D without the bit", TextureFetchBuilder().Size2D(16, 16, 64), false, 0},
      {"3D", TextureFetchBuilder().Size3D(16, 16, 4).Stacked(true), false, 3},
      {"cube", TextureFetchBuilder().SizeCube(16, 16).Stacked(true), false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row is const and the setters change the builder, so the settings common to the rows go
    // on a copy. A pitch of 1 means 32 texels, enough for a width of 16.
    TextureFetchBuilder fetch = c.fetch;
    fetch.Pitch(1).BaseAddress(0x1000);
    const TextureInfo info = Prepared(fetch);
    EXPECT_EQ(info.is_stacked, c.is_stacked);
    EXPECT_EQ(info.depth_minus_1, c.depth_minus_1);
  }
}

TEST(TextureInfo, MaxMipLevelCountsStackedSlices) {
  const TextureInfo info =
      Prepared(TextureFetchBuilder().Size2D(16, 16, 64).Stacked(true).Pitch(1).BaseAddress(
          0x1000));
  // The slices take part in the longest side: 64 halves down to 1 in seven levels. From 16 x 16
  // alone the result would be 5.
  EXPECT_EQ(info.GetMaxMipLevels(), 7u);
}

TEST(TextureInfo, MipRangeIsOrderedAndNeedsAMipAddress) {
  // The base, 64 x 64 x 4 = 16384 bytes, is described only when the range starts at level 0; with
  // a later first level its address and size are 0. Levels below the first are left out of the mip
  // size: in the row that starts at 2, levels 2 and 3 take 4096 bytes each and level 4 takes 4 x
  // 32 x 4 = 512.
  struct Case {
    const char* what;
    TextureFetchBuilder fetch;
    std::uint32_t min_level, max_level;
    std::uint32_t base_address, base_size, mip_address, mip_size;
  } cases[] = {
      {"max below min is raised",
       TextureFetchBuilder().Size2D(64, 64).Pitch(2).BaseAddress(0x10000).MipAddress(0x20000)
           .MipLevels(3, 1),
       // Only the last level, 8 x 8 texels: a 32-texel pitch times 8 rows.
       3, 3, 0, 0, 0x20000, 4 * 32 * 8},
      // Without a mip address the sizes of levels 1 to 5 are still summed,
      // but the level range collapses to level 0.
      {"no mip address",
       TextureFetchBuilder().Size2D(64, 64).Pitch(2).BaseAddress(0x10000).MipLevels(0, 5),
       0, 0, 0x10000, 16384, 0, 4 * 4096 + 4 * 32 * 2},
      {"first level 2 uses the base address for the mips",
       TextureFetchBuilder().Size2D(64, 64).Pitch(2).BaseAddress(0x10000).MipLevels(2, 4),
       2, 4, 0, 0, 0x10000, 4096 + 4096 + 4 * 32 * 4},
      {"equal base and mip addresses describe only the base",
       TextureFetchBuilder().Size2D(64, 64).Pitch(2).BaseAddress(0x10000).MipAddress(0x10000)
           .MipLevels(0, 6),
       0, 0, 0x10000, 16384, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextureFetchBuilder fetch = c.fetch;
    // The byte counts in the table rest on both settings: 4 bytes per block, and mips before the
    // last aligned to 32 x 32 blocks.
    fetch.Format(TextureFormat::k_8_8_8_8).Tiled(true);
    TextureInfo info;
    ASSERT_TRUE(TextureInfo::Prepare(fetch, &info));
    EXPECT_EQ(info.mip_min_level, c.min_level);
    EXPECT_EQ(info.mip_max_level, c.max_level);
    EXPECT_EQ(info.memory.base_address, c.base_address);
    EXPECT_EQ(info.memory.base_size, c.base_size);
    EXPECT_EQ(info.memory.mip_address, c.mip_address);
    EXPECT_EQ(info.memory.mip_size, c.mip_size);
  }
}

TEST(TextureInfo, LinearRowsArePaddedTo256Bytes) {
  const TextureInfo info = Prepared(TextureFetchBuilder()
                                        .Format(TextureFormat::k_8_8_8_8)
                                        .Size2D(32, 32)
                                        .Pitch(1)
                                        .Tiled(false)
                                        .BaseAddress(0x1000));
  // 32 blocks of 4 bytes make 128 bytes. Padding that to 256 doubles the pitch to 64 blocks,
  // although the constant itself says 32 texels.
  EXPECT_EQ(info.extent.pitch_blocks, 64u);
  EXPECT_EQ(info.extent.pitch_texels, 64u);
  EXPECT_EQ(info.memory.base_size, 256u * 32);
}

TEST(TextureExtent, CalculatesGuestAndHostExtents) {
  // Host extents stop at whole blocks. Guest extents go on to a multiple of 32 blocks, and linear
  // guest rows further to a multiple of 256 bytes: in the 16-bit row, 40 blocks become 64, which
  // is 128 bytes, padded to 256 bytes or 128 blocks.
  struct Case {
    const char* what;
    TextureFormat format;
    std::uint32_t width, height, depth;
    bool is_tiled, is_guest;
    // Filled by position, in the same order as the arguments of ExpectExtent. The texel pitch
    // follows from the block pitch: 32 DXT1 blocks of 4 texels make 128.
    TextureExtent expected;
  } cases[] = {
      {"host DXT1 rounds to blocks", TextureFormat::k_DXT1, 10, 6, 1, true, false,
       {12, 8, 3, 2, 3, 2, 1}},
      {"guest DXT1 aligns to 32 blocks", TextureFormat::k_DXT1, 10, 6, 1, true, true,
       {128, 128, 3, 2, 32, 32, 1}},
      {"zero sizes count as one block", TextureFormat::k_DXT1, 0, 0, 1, true, true,
       {128, 128, 1, 1, 32, 32, 1}},
      {"linear 16-bit rows of 256 bytes", TextureFormat::k_5_6_5, 40, 3, 2, false, true,
       {128, 32, 40, 3, 128, 32, 2}},
      {"linear 96-bit rows", TextureFormat::k_32_32_32_FLOAT, 1, 1, 1, false, true,
       // 32 blocks x 12 bytes = 384, padded to 512 bytes = 42 whole blocks.
       {42, 32, 1, 1, 42, 32, 1}},
      {"linear 1-bit rows are padded too", TextureFormat::k_1, 100, 1, 1, false, true,
       {2048, 32, 100, 1, 2048, 32, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextureExtent e = TextureExtent::Calculate(FormatInfo::Get(c.format), c.width,
                                                     c.height, c.depth, c.is_tiled, c.is_guest);
    ExpectExtent(e, c.expected.pitch_texels, c.expected.height_texels, c.expected.width_blocks,
                 c.expected.height_blocks, c.expected.pitch_blocks,
                 c.expected.height_blocks_aligned, c.expected.depth);
  }
}

TEST(TextureInfo, MipSizesAndExtents) {
  const TextureInfo info = Prepared(TextureFetchBuilder()
                                        .Format(TextureFormat::k_DXT1)
                                        .Size2D(100, 60)
                                        .Pitch(4)
                                        .Tiled(true)
                                        .BaseAddress(0x1000)
                                        .MipAddress(0x100000)
                                        .MipLevels(0, 6));
  std::uint32_t w, h;
  // Level 0 reports the real size. The later levels halve the size rounded up to powers of two;
  // halving 100 x 60 directly would give 50 x 30 for level 1.
  info.GetMipSize(0, &w, &h);
  EXPECT_EQ(w, 100u);
  EXPECT_EQ(h, 60u);
  info.GetMipSize(1, &w, &h);  // from 128 x 64
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 32u);
  // 128 and 64 shifted right by 7 give 1 and 0, and the height is held at 1.
  info.GetMipSize(7, &w, &h);
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(h, 1u);
  info.GetMipSize(40, &w, &h);  // shifts past 32 bits stay defined
  EXPECT_EQ(w, 1u);
  EXPECT_EQ(h, 1u);

  // Level 0 is the stored (guest-aligned) extent, whatever is_guest says.
  const TextureExtent level0 = info.GetMipExtent(0, false);
  // Compares the whole record at once, so a field added to TextureExtent later is covered too.
  EXPECT_EQ(std::memcmp(&level0, &info.extent, sizeof(level0)), 0);
  EXPECT_EQ(level0.pitch_blocks, 32u);

  // Guest: from the power-of-two size; host: from the real size.
  ExpectExtent(info.GetMipExtent(1, true), 128, 128, 16, 8, 32, 32, 1);
  // Host level 1 is 50 x 30 texels, rounded up to 13 x 8 blocks or 52 x 32 texels. The guest one
  // above starts from 64 x 32 texels, 16 x 8 blocks, and is then aligned to 32 x 32 blocks.
  ExpectExtent(info.GetMipExtent(1, false), 52, 32, 13, 8, 13, 8, 1);
}

TEST(TextureInfo, PackedMipsLieInsideThePackedTile) {
  const TextureInfo info = Prepared(TextureFetchBuilder()
                                        .Format(TextureFormat::k_DXT1)
                                        .Size2D(64, 64)
                                        .Pitch(2)
                                        .Tiled(true)
                                        .PackedMips(true)
                                        .BaseAddress(0x40000)
                                        .MipAddress(0x80000)
                                        .MipLevels(0, 6));
  ASSERT_TRUE(info.is_valid);
  // Only level 1 (32 x 32) is stored outside the packed tile.
  EXPECT_EQ(info.memory.mip_size, 8u * 32 * 32);
  // The packed levels share one address, 8192 bytes past the mip address, and only the offsets
  // tell them apart. Offsets count blocks, not texels: level 2 begins 16 texels into the tile, and
  // 16 / 4 = 4.
  struct Case {
    std::uint32_t mip;
    std::uint32_t address;
    std::uint32_t x, y;
  } cases[] = {
      {0, 0x40000, 0, 0},
      {1, 0x80000, 0, 0},
      // Level 2 (16 x 16) is the first packed level.
      {2, 0x80000 + 8192, 4, 0},
      {3, 0x80000 + 8192, 2, 0},
      {4, 0x80000 + 8192, 1, 0},
      {5, 0x80000 + 8192, 0, 2},
      {6, 0x80000 + 8192, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mip);
    // 99 is none of the expected offsets, so an output that is left unwritten shows up as a
    // failure.
    std::uint32_t x = 99, y = 99;
    EXPECT_EQ(info.GetMipLocation(c.mip, &x, &y, true), c.address);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(TextureInfo, PackedTileOffsetsOfSmallTextures) {
  const FormatInfo* rgba = FormatInfo::Get(TextureFormat::k_8_8_8_8);
  const FormatInfo* dxt = FormatInfo::Get(TextureFormat::k_DXT1);
  // The same 16 x 16 tile 0 has x = 16 for the one-texel blocks of k_8_8_8_8 and x = 4 for the
  // four-texel blocks of DXT1. A wide 32 x 8 texture has tile 0 below the origin (y = 16), the
  // square one to the right of it (x = 16). At 32 x 32 tile 0 is not packed: the call returns
  // false and still sets both offsets to 0.
  struct Case {
    std::uint32_t width, height;
    const FormatInfo* format;
    std::uint32_t tile;
    bool result;
    std::uint32_t x, y;
  } cases[] = {
      {16, 16, rgba, 0, true, 16, 0},  {16, 16, rgba, 1, true, 8, 0},
      {16, 16, rgba, 3, true, 0, 8},   {16, 16, dxt, 0, true, 4, 0},
      {32, 8, rgba, 0, true, 0, 16},   {32, 8, rgba, 4, true, 4, 0},
      {32, 32, rgba, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tile " << c.tile);
    std::uint32_t x = 99, y = 99;
    EXPECT_EQ(TextureInfo::GetPackedTileOffset(c.width, c.height, c.format, c.tile, &x, &y),
              c.result);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }

  // The member form needs the packed flag.
  TextureFetchBuilder fetch = TextureFetchBuilder()
                                  .Format(TextureFormat::k_8_8_8_8)
                                  .Size2D(16, 16)
                                  .Pitch(1)
                                  .Tiled(true)
                                  .BaseAddress(0x1000);
  std::uint32_t x = 99, y = 99;
  EXPECT_FALSE(Prepared(fetch).GetPackedTileOffset(0, &x, &y));
  EXPECT_EQ(x + y, 0u);
  fetch.PackedMips(true);
  const TextureInfo packed = Prepared(fetch);
  EXPECT_TRUE(packed.GetPackedTileOffset(0, &x, &y));
  EXPECT_EQ(x, 16u);
  // A texture this small has its base level inside the packed tile. The returned address is the
  // plain base address, and the position in the tile comes back only through x and y, so a caller
  // that ignores them would read the wrong texels.
  EXPECT_EQ(packed.GetMipLocation(0, &x, &y, true), 0x1000u);
  EXPECT_EQ(x, 16u);
  EXPECT_EQ(y, 0u);
}

TEST(TextureInfo, PrepareResolveDescribesATiled2DDestination) {
  TextureInfo info;
  // The numbers after the endianness are pitch, width, height and depth. The pitch is in texels
  // here, not in units of 32 as in a fetch constant.
  ASSERT_TRUE(TextureInfo::PrepareResolve(0x01000000, TextureFormat::k_8_8_8_8, Endian::k8in32,
                                          1280, 1280, 720, 1, &info));
  EXPECT_EQ(info.dimension, DataDimension::k2D);
  EXPECT_TRUE(info.is_tiled);
  EXPECT_EQ(info.width_minus_1, 1279u);
  EXPECT_EQ(info.height_minus_1, 719u);
  EXPECT_EQ(info.mip_max_level, 0u);
  EXPECT_EQ(info.memory.base_address, 0x01000000u);
  // 720 is not a multiple of 32, yet the size counts just 720 rows, since the base range is not
  // aligned in height.
  EXPECT_EQ(info.memory.base_size, 4u * 1280 * 720);
  EXPECT_EQ(info.memory.mip_address, 0u);
  EXPECT_EQ(info.memory.mip_size, 0u);
}

TEST(TextureInfo, EqualConstantsGiveEqualRecordsAndHashes) {
  TextureFetchBuilder fetch = TextureFetchBuilder()
                                  .Format(TextureFormat::k_DXT4_5)
                                  .Size2D(128, 64)
                                  .Pitch(4)
                                  .Tiled(true)
                                  .BaseAddress(0x3000)
                                  .MipAddress(0x9000)
                                  .MipLevels(0, 3);
  // The two records start from different bytes, so the comparison below also covers padding and
  // any field that Prepare would leave alone.
  TextureInfo a, b;
  std::memset(&b, 0xCD, sizeof(b));  // stale bytes must not survive
  TextureInfo::Prepare(fetch, &a);
  TextureInfo::Prepare(fetch, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_EQ(a.hash(), b.hash());
  // One setting changes before b is prepared again, so a different hash can only come from the
  // endianness.
  fetch.Endianness(Endian::k8in16);
  TextureInfo::Prepare(fetch, &b);
  EXPECT_NE(a.hash(), b.hash());
}

TEST(TextureInfo, OutOfRangeConstantsAreMarkedInvalid) {
  // In the first row the pitch is wide enough (300 x 32 = 9600), which leaves the width as the
  // reason. Level 0 of the 8192 x 8192 row takes 8192 x 8192 x 16 bytes = 1 GiB, twice the size of
  // guest memory. In the last row the base alone, 16352 x 2048 x 1024 x 16 bytes, is about 2^39,
  // so sums kept in 32 bits would wrap and could look acceptable.
  struct Case {
    const char* what;
    TextureFetchBuilder fetch;
    const char* reason;
  } cases[] = {
      {"1D wider than 8192", TextureFetchBuilder().Size1D(8193).Pitch(300).BaseAddress(0x1000),
       "outside 1 to 8192"},
      {"pitch narrower than the width",
       TextureFetchBuilder().Size2D(256, 16).Pitch(4).BaseAddress(0x1000), "narrower"},
      {"no pitch at all", TextureFetchBuilder().Size2D(64, 16).Pitch(0).BaseAddress(0x1000),
       "narrower"},
      {"first mip level beyond the chain",
       TextureFetchBuilder().Size2D(64, 64).Pitch(2).BaseAddress(0x1000).MipAddress(0x8000)
           .MipLevels(10, 12),
       "first mip level"},
      {"level 0 beyond guest physical memory",
       TextureFetchBuilder().Format(TextureFormat::k_32_32_32_32_FLOAT).Size2D(8192, 8192)
           .Pitch(256).BaseAddress(0x10000000),
       "beyond guest physical memory"},
      {"sizes beyond 32 bits",
       TextureFetchBuilder().Format(TextureFormat::k_32_32_32_32_FLOAT).Size3D(2048, 2048, 1024)
           .Pitch(511).BaseAddress(0x1000).MipAddress(0x2000).MipLevels(0, 11),
       "beyond guest physical memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each row starts the counts at zero.
    qel::test::LogCapture capture;
    TextureInfo info;
    EXPECT_FALSE(TextureInfo::Prepare(c.fetch, &info));
    EXPECT_FALSE(info.is_valid);
    // A rejected record keeps no address or size, so code that walks the ranges without looking at
    // is_valid finds them empty.
    EXPECT_EQ(info.memory.base_address, 0u);
    EXPECT_EQ(info.memory.base_size, 0u);
    EXPECT_EQ(info.memory.mip_address, 0u);
    EXPECT_EQ(info.memory.mip_size, 0u);
    EXPECT_EQ(capture.Count(spdlog::level::err, "is out of range", "gpu"), 1);
    EXPECT_EQ(capture.Count(spdlog::level::err, c.reason, "gpu"), 1);
  }
}

TEST(TextureInfo, OutOfRangeResolveDestinationsAreMarkedInvalid) {
  // In the last row the address lies 64 KiB below the end of guest memory at 0x20000000, while
  // 8192 x 8192 x 4 bytes are 256 MiB. The other rows would fit in memory and fail on their sizes
  // alone.
  struct Case {
    const char* what;
    std::uint32_t address, pitch, width, height, depth;
  } cases[] = {
      {"zero width", 0x1000, 32, 0, 32, 1},
      {"zero height", 0x1000, 32, 32, 0, 1},
      {"zero depth", 0x1000, 32, 32, 32, 0},
      {"pitch narrower than width", 0x1000, 32, 64, 32, 1},
      {"beyond guest memory", 0x1FFF0000, 8192, 8192, 8192, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::LogCapture capture;
    TextureInfo info;
    EXPECT_FALSE(TextureInfo::PrepareResolve(c.address, TextureFormat::k_8_8_8_8, Endian::kNone,
                                             c.pitch, c.width, c.height, c.depth, &info));
    EXPECT_FALSE(info.is_valid);
    EXPECT_EQ(info.memory.base_size, 0u);
    EXPECT_EQ(capture.Count(spdlog::level::err, "Resolve destination", "gpu"), 1);
  }
}

TEST(TextureInfo, RandomConstantsGiveConsistentDescriptions) {
  // Every bit pattern decodes without faults; a valid description's ranges
  // lie inside guest memory and its mip levels inside the mip range.
  qel::test::LogCapture capture;  // keeps the expected errors off the console
  // With a fixed seed each run draws the same words, so a failure can be repeated.
  std::mt19937 rng(20240601);
  int valid = 0;
  for (int i = 0; i < 50000; ++i) {
    qel::graphics::xenos::pl_gpu_texture_fetch_t fetch;
    fetch.dword_0 = rng();
    fetch.dword_1 = rng();
    fetch.dword_2 = rng();
    fetch.dword_3 = rng();
    fetch.dword_4 = rng();
    fetch.dword_5 = rng();
    if (i & 1) {
      // Keep half of them plausible: small physical addresses.
      fetch.dword_1 &= 0x0FFFFFFF;
      fetch.dword_5 &= 0x0FFFFFFF;
    }
    TextureInfo info;
    const bool ok = TextureInfo::Prepare(fetch, &info);
    ASSERT_EQ(ok, info.is_valid);
    std::uint32_t x, y;
    // Runs for rejected constants too, and for levels past the end of the chain. The results are
    // not looked at: the calls only have to return, whatever Prepare left in the record.
    for (std::uint32_t mip = 0; mip < 16; ++mip) {
      info.GetMipLocation(mip, &x, &y, true);
      info.GetMipExtent(mip, true);
    }
    if (!ok) {
      continue;
    }
    ++valid;
    // The mask drops the top three address bits and leaves the offset within 512 MiB of physical
    // memory. The sum is made in 64 bits because in 32 bits it could wrap and pass. LE, not LT,
    // since a range may stop exactly at the end of memory.
    ASSERT_LE(std::uint64_t(info.memory.base_address & 0x1FFFFFFF) + info.memory.base_size,
              0x20000000u);
    ASSERT_LE(std::uint64_t(info.memory.mip_address & 0x1FFFFFFF) + info.memory.mip_size,
              0x20000000u);
    ASSERT_LT(info.mip_min_level, info.GetMaxMipLevels());
    // The end can be computed this way only where the mip range begins with level 1 and the levels
    // follow one another. Packed levels share a tile, and a first level above 1 leaves the earlier
    // levels out of the size.
    if (!info.has_packed_mips && info.mip_min_level <= 1 && info.mip_max_level >= 1 &&
        info.memory.mip_address != 0) {
      // The last level ends exactly where the mip range ends.
      const TextureExtent last = info.GetMipExtent(info.mip_max_level, true);
      // The last level is aligned in pitch but not in height, hence height_blocks; with
      // height_blocks_aligned the end could lie past the range.
      const std::uint32_t end = info.GetMipLocation(info.mip_max_level, &x, &y, true) +
                                info.format_info()->bytes_per_block() * last.pitch_blocks *
                                    last.height_blocks * last.depth;
      ASSERT_EQ(end, info.memory.mip_address + info.memory.mip_size);
    }
  }
  // Rejected constants skip the checks above, so without a minimum the test could pass having
  // checked next to nothing.
  EXPECT_GT(valid, 100);
}

}  // namespace
