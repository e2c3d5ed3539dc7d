/*
 * Checks the guest texture arithmetic of texture_util: tiled block offsets, upper bounds on tiled
 * data, packed mip positions, level layouts and the decoding of fetch constants. The parts build
 * on one another. Offsets are first compared with fixed numbers and searched for collisions, then
 * they serve as the measure for the upper bounds and for the data sizes of 3D layouts. Inputs are
 * plain arguments or a TextureFetchBuilder, and no test leaves state for the next. Table-driven
 * tests name the failing row through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include <fmt/format.h>

#include "qel/graphics/texture_util.h"
#include "qel_test/texture_fetch_builder.h"

namespace {

using qel::graphics::xenos::ClampMode;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::TextureFormat;
using qel::test::TextureFetchBuilder;
namespace texture_util = qel::graphics::texture_util;
using texture_util::TextureGuestLayout;

// Compares raw bytes, so a field added to the layout is covered without a change here, and so is
// any padding. The reference object is static, which means its storage is zeroed before anything
// else happens to it. A layout passes only if its whole memory was cleared, not just its named
// fields.
bool IsAllZero(const TextureGuestLayout& layout) {
  static const TextureGuestLayout kZero = {};
  return std::memcmp(&layout, &kZero, sizeof(layout)) == 0;
}

// Pins the tiling order with single blocks. With 4-byte blocks a macro tile of 32 x 32 blocks
// takes 0x1000 bytes, so block (32, 0) starts at 0x1000. At a pitch of 64 a row of macro tiles
// holds two of them, so block (0, 32) starts at 0x2000. Inside a tile the order is not linear: (0,
// 1) is at 0x10, only four blocks after (0, 0).
TEST(TiledOffset2D, MatchesKnownOffsets) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t pitch, bpb_log2;
    std::int32_t offset;
  } cases[] = {
      {0, 0, 32, 2, 0x0},     {1, 0, 32, 2, 0x4},     {0, 1, 32, 2, 0x10},
      {8, 0, 32, 2, 0x40},    {0, 2, 32, 2, 0x100},   {32, 0, 64, 2, 0x1000},
      {0, 32, 64, 2, 0x2000}, {5, 3, 32, 0, 0x1D},
      // The pitch is rounded up to whole 32-block macro tiles.
      {0, 32, 40, 2, 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("({}, {}) pitch {} bpb_log2 {}", c.x, c.y, c.pitch, c.bpb_log2));
    EXPECT_EQ(texture_util::GetTiledOffset2D(c.x, c.y, c.pitch, c.bpb_log2), c.offset);
  }
}

// Fixed numbers cannot show that two blocks never share an address, so this walks 96 x 96 blocks,
// three macro tiles each way, for block sizes of 1 to 16 bytes. The set must accept each offset as
// new, and each offset must be a multiple of the block size.
TEST(TiledOffset2D, GivesEveryBlockItsOwnAlignedSlot) {
  for (std::uint32_t bpb_log2 = 0; bpb_log2 <= 4; ++bpb_log2) {
    SCOPED_TRACE(bpb_log2);
    std::set<std::int32_t> offsets;
    for (std::int32_t y = 0; y < 96; ++y) {
      for (std::int32_t x = 0; x < 96; ++x) {
        const std::int32_t offset = texture_util::GetTiledOffset2D(x, y, 96, bpb_log2);
        // Sign and alignment stop the test at the first bad block, because a wrong formula would
        // otherwise report thousands of them. A collision is only recorded and the walk goes on.
        ASSERT_GE(offset, 0);
        ASSERT_EQ(offset % (1 << bpb_log2), 0) << "(" << x << ", " << y << ")";
        EXPECT_TRUE(offsets.insert(offset).second) << "(" << x << ", " << y << ")";
      }
    }
  }
}

// The same property for volumes. The 40 x 40 area inside a 64 x 64 surface crosses the macro tile
// edge at 32 on both axes, and nine slices reach past slices 4 and 8, where the pattern does more
// than repeat within a group of slices. That makes 14400 different offsets for each block size.
TEST(TiledOffset3D, GivesEveryBlockItsOwnAlignedSlot) {
  for (std::uint32_t bpb_log2 = 0; bpb_log2 <= 4; ++bpb_log2) {
    SCOPED_TRACE(bpb_log2);
    std::set<std::int32_t> offsets;
    for (std::int32_t z = 0; z < 9; ++z) {
      for (std::int32_t y = 0; y < 40; ++y) {
        for (std::int32_t x = 0; x < 40; ++x) {
          const std::int32_t offset = texture_util::GetTiledOffset3D(x, y, z, 64, 64, bpb_log2);
          ASSERT_GE(offset, 0);
          ASSERT_EQ(offset % (1 << bpb_log2), 0);
          EXPECT_TRUE(offsets.insert(offset).second) << "(" << x << ", " << y << ", " << z << ")";
        }
      }
    }
  }
}

// The depth step is not a slice size. Slice 1 starts at 0x400, inside the space that a 2D tile
// would fill. Four slices of 32 x 32 four-byte blocks hold 0x4000 bytes, yet slice 4 starts at
// 0x4880, which is 0x880 further, the same distance that row 8 of slice 0 has from the start.
TEST(TiledOffset3D, MatchesKnownOffsets) {
  struct Case {
    std::int32_t x, y, z;
    std::uint32_t pitch, height, bpb_log2;
    std::int32_t offset;
  } cases[] = {
      {0, 0, 0, 32, 32, 2, 0x0},    {1, 0, 0, 32, 32, 2, 0x4},
      {0, 8, 0, 32, 32, 2, 0x880},  {0, 0, 1, 32, 32, 2, 0x400},
      {0, 0, 4, 32, 32, 2, 0x4880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("({}, {}, {})", c.x, c.y, c.z));
    EXPECT_EQ(texture_util::GetTiledOffset3D(c.x, c.y, c.z, c.pitch, c.height, c.bpb_log2),
              c.offset);
  }
}

TEST(TiledAddressUpperBound, MatchesKnownBounds) {
  // The bound is not the number of bytes in use. One 1-byte block gives 0xA00, more than the 0x400
  // bytes of blocks in its whole macro tile, while one 4-byte block gives exactly the tile's
  // 0x1000.
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound2D(1, 1, 32, 0), 0xA00u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound2D(1, 1, 32, 1), 0xC00u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound2D(1, 1, 32, 2), 0x1000u);
  // For whole macro tiles of 4-byte blocks the bound is tight: 256 x 128 x 4 = 131072.
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound2D(256, 128, 256, 2), 131072u);
  // In 3D even a full region ends later than its byte count: 32 x 32 x 8 is 8192 bytes, and the
  // bound is 10368, which is 0x880 more.
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound3D(32, 32, 8, 32, 32, 0), 10368u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound3D(16, 16, 4, 32, 32, 0), 4096u);
}

// Each extent is set to zero in turn while the others stay at 5, so a check on one axis alone does
// not pass. Zero means that no guest memory is touched at all, not one tile.
TEST(TiledAddressUpperBound, EmptyRegionIsZero) {
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound2D(0, 5, 32, 2), 0u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound2D(5, 0, 32, 2), 0u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound3D(0, 5, 5, 32, 32, 2), 0u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound3D(5, 0, 5, 32, 32, 2), 0u);
  EXPECT_EQ(texture_util::GetTiledAddressUpperBound3D(5, 5, 0, 32, 32, 2), 0u);
}

// Ties the bounds to the offset functions: the furthest byte reached by any block of the region
// must lie within the bound. The comparison is less-or-equal because a bound may be larger than
// needed, as the fixed numbers above show, but a smaller one would leave texture data out of the
// range.
TEST(TiledAddressUpperBound, CoversEveryBlockOfTheRegion) {
  struct Size {
    std::uint32_t width, height, depth;
  } sizes[] = {{1, 1, 1}, {7, 3, 1}, {32, 32, 2}, {33, 65, 5}, {100, 40, 9}, {64, 64, 16}};
  for (const Size& s : sizes) {
    for (std::uint32_t bpb_log2 = 0; bpb_log2 <= 4; ++bpb_log2) {
      SCOPED_TRACE(fmt::format("{}x{}x{} bpb_log2 {}", s.width, s.height, s.depth, bpb_log2));
      // Pitch and height are rounded up to whole macro tiles: a width of 33 gives a pitch of 64,
      // and a height of 65 gives 96. The loops below still visit just the unrounded region.
      const std::uint32_t pitch = (s.width + 31) & ~31u;
      const std::uint32_t height = (s.height + 31) & ~31u;
      std::int64_t end_2d = 0;
      std::int64_t end_3d = 0;
      for (std::uint32_t z = 0; z < s.depth; ++z) {
        for (std::uint32_t y = 0; y < s.height; ++y) {
          for (std::uint32_t x = 0; x < s.width; ++x) {
            // The 2D offset has no depth, so measuring it in the first slice is enough. The block
            // size is added to get the end of the block, one past its last byte, and not its
            // start.
            if (z == 0) {
              end_2d = std::max<std::int64_t>(
                  end_2d, texture_util::GetTiledOffset2D(x, y, pitch, bpb_log2) + (1 << bpb_log2));
            }
            end_3d = std::max<std::int64_t>(
                end_3d, texture_util::GetTiledOffset3D(x, y, z, pitch, height, bpb_log2) +
                            (1 << bpb_log2));
          }
        }
      }
      EXPECT_LE(end_2d, texture_util::GetTiledAddressUpperBound2D(s.width, s.height, pitch,
                                                                  bpb_log2));
      EXPECT_LE(end_3d, texture_util::GetTiledAddressUpperBound3D(s.width, s.height, s.depth,
                                                                  pitch, height, bpb_log2));
    }
  }
}

// Small mip levels share one tile, and the function tells where in it a level starts. For 64 x 16
// texels, level 1 is 8 rows down. With k_DXT1 the same place is reported as 2, because a block is
// 4 texels high. For 256 x 256, level 4 is the first to be packed, since 256 >> 4 is 16.
TEST(PackedMipOffset, PlacesLevelsInThePackedTail) {
  struct Case {
    std::uint32_t width, height, depth;
    TextureFormat format;
    std::uint32_t level;
    bool packed;
    std::uint32_t x, y, z;
  } cases[] = {
      // 64 x 16: the first packed level is 0, wider than tall.
      {64, 16, 1, TextureFormat::k_8, 0, true, 0, 16, 0},
      {64, 16, 1, TextureFormat::k_8, 1, true, 0, 8, 0},
      {64, 16, 1, TextureFormat::k_8, 4, true, 16, 0, 0},
      // Offsets are returned in blocks.
      {64, 16, 1, TextureFormat::k_DXT1, 1, true, 0, 2, 0},
      {64, 16, 1, TextureFormat::k_DXT1, 4, true, 4, 0, 0},
      // Square: the first three packed levels step along X.
      {256, 256, 1, TextureFormat::k_8_8_8_8, 1, false, 0, 0, 0},
      {256, 256, 1, TextureFormat::k_8_8_8_8, 4, true, 16, 0, 0},
      {256, 256, 1, TextureFormat::k_8_8_8_8, 6, true, 4, 0, 0},
      {256, 256, 1, TextureFormat::k_8_8_8_8, 7, true, 0, 8, 0},
      // Small offsets of deep 3D textures move to later depth slices.
      {4, 4, 64, TextureFormat::k_8, 2, true, 4, 0, 0},
      {4, 4, 16, TextureFormat::k_8, 3, true, 0, 2, 4},
      {8, 8, 64, TextureFormat::k_8, 4, true, 0, 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}x{} format {} level {}", c.width, c.height, c.depth,
                             std::uint32_t(c.format), c.level));
    // The outputs start at 99 so that one the function leaves alone shows up. This matters for the
    // unpacked row as well: it returns false and must still write three zeros.
    std::uint32_t x = 99, y = 99, z = 99;
    EXPECT_EQ(texture_util::GetPackedMipOffset(c.width, c.height, c.depth, c.format, c.level, &x,
                                               &y, &z),
              c.packed);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(z, c.z);
  }
}

TEST(PackedMipOffset, DegenerateSizesDoNotMisbehave) {
  // Left uninitialised on purpose of the checks: the sum below has a defined value only because
  // the call writes all three outputs even when it returns false.
  std::uint32_t x, y, z;
  // A zero size has a log size of 32: never packed at small levels.
  EXPECT_FALSE(texture_util::GetPackedMipOffset(0, 0, 0, TextureFormat::k_8, 3, &x, &y, &z));
  EXPECT_EQ(x + y + z, 0u);
  // At level 31 a log size of 32 has shrunk to 1, small enough to count as packed.
  EXPECT_TRUE(texture_util::GetPackedMipOffset(0, 0, 0, TextureFormat::k_8, 31, &x, &y, &z));
}

// Compares one level record field by field, going on after a mismatch so that one run shows all
// wrong fields. Failures are reported at these lines, so the level is known only if the caller set
// a trace. The arguments share one type: two in the wrong order still compile. slice_data_bytes
// covers one array layer, level_data_bytes all of them, so for a cube the second is larger.
void ExpectLevel(const TextureGuestLayout::Level& level, std::uint32_t row_pitch_bytes,
                 std::uint32_t slice_stride_rows, std::uint32_t array_stride_bytes,
                 std::uint32_t extent_x, std::uint32_t extent_y, std::uint32_t extent_z,
                 std::uint32_t slice_data_bytes, std::uint32_t level_data_bytes) {
  EXPECT_EQ(level.row_pitch_bytes, row_pitch_bytes);
  EXPECT_EQ(level.slice_stride_rows, slice_stride_rows);
  EXPECT_EQ(level.array_stride_bytes, array_stride_bytes);
  EXPECT_EQ(level.extent_x_blocks, extent_x);
  EXPECT_EQ(level.extent_y_blocks, extent_y);
  EXPECT_EQ(level.extent_z, extent_z);
  EXPECT_EQ(level.slice_data_bytes, slice_data_bytes);
  EXPECT_EQ(level.level_data_bytes, level_data_bytes);
}

TEST(GuestTextureLayout, Tiled2DMipChain) {
  // The second argument is the pitch in units of 32 texels, here 8 for 256 texels. The last one
  // asks for 15 levels, more than the size allows: 256 >> 8 is 1, so the chain is cut at level 8.
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::k2D, 8, 256, 128, 1, true, TextureFormat::k_8_8_8_8, false, true, 15);
  EXPECT_EQ(layout.max_level, 8u);
  EXPECT_EQ(layout.packed_level, texture_util::kNoPackedLevel);
  EXPECT_EQ(layout.array_size, 1u);
  {
    SCOPED_TRACE("base");
    ExpectLevel(layout.base, 1024, 128, 131072, 256, 128, 1, 131072, 131072);
  }
  {
    SCOPED_TRACE("level 1");
    ExpectLevel(layout.mips[1], 512, 64, 32768, 128, 64, 1, 32768, 32768);
  }
  {
    SCOPED_TRACE("level 3");
    // Level 3 has 16 rows of data but is stored in whole macro tiles, so its slice has 32 rows:
    // 128 x 32 = 4096 bytes.
    ExpectLevel(layout.mips[3], 128, 32, 4096, 32, 16, 1, 4096, 4096);
  }
  // Each level starts where the one before it ends: level 1 takes 32768 bytes, level 2 takes 8192,
  // and from level 3 on each takes a single tile of 4096. The last starts at 61440 and ends at
  // 65536, the total checked below. Entry 0 just keeps the index equal to the level.
  const std::uint32_t offsets[] = {0, 0, 32768, 40960, 45056, 49152, 53248, 57344, 61440};
  for (std::uint32_t level = 1; level <= 8; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(layout.mip_offsets[level], offsets[level]);
  }
  EXPECT_EQ(layout.mips_total_bytes, 65536u);
  // Nothing beyond the last level, and no packed tail in entry 0.
  for (std::uint32_t level = 9; level < texture_util::kMaxMipLevelCount; ++level) {
    EXPECT_EQ(layout.mips[level].level_data_bytes, 0u);
    EXPECT_EQ(layout.mip_offsets[level], 0u);
  }
  EXPECT_EQ(layout.mips[0].level_data_bytes, 0u);
}

// Six faces are stored as array layers of each level. 64 x 64 texels of k_DXT1 are 16 x 16 blocks
// of 8 bytes, padded to a tile of 32 x 32: 256 x 32 = 8192 bytes a face and 49152 a level. Smaller
// mips fill the same tile, so the levels are evenly spaced.
TEST(GuestTextureLayout, CubeMipChainHasSixFaces) {
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::kCube, 2, 64, 64, 1, true, TextureFormat::k_DXT1, false, true, 15);
  EXPECT_EQ(layout.array_size, 6u);
  EXPECT_EQ(layout.max_level, 6u);
  ExpectLevel(layout.base, 256, 32, 8192, 16, 16, 1, 8192, 49152);
  for (std::uint32_t level = 1; level <= 6; ++level) {
    SCOPED_TRACE(level);
    // From level 5 on the texel size divided by 4 is zero, and a level still has one block: 64 >>
    // 5 is 2, and 2 / 4 gives 0, raised to 1.
    const std::uint32_t blocks = std::max(1u, (64u >> level) / 4);
    ExpectLevel(layout.mips[level], 256, 32, 8192, blocks, blocks, 1, 8192, 49152);
    EXPECT_EQ(layout.mip_offsets[level], (level - 1) * 49152);
  }
  EXPECT_EQ(layout.mips_total_bytes, 294912u);
}

// The face count comes from the dimension, not from the argument. Zero is among the values because
// it is refused for 2D and 3D textures, as the test of invalid sizes shows, and must not be
// refused here.
TEST(GuestTextureLayout, CubeIgnoresTheDepthArgument) {
  for (std::uint32_t depth : {0u, 1u, 6u, 40u}) {
    SCOPED_TRACE(depth);
    const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
        DataDimension::kCube, 1, 32, 32, depth, true, TextureFormat::k_8_8_8_8, false, true, 0);
    EXPECT_EQ(layout.array_size, 6u);
    EXPECT_NE(layout.base.level_data_bytes, 0u);
  }
}

// Depth halves with each level like the other axes and stops at 1. The base shows that data may
// reach past the stride: 32 x 32 x 8 gives a stride of 8192, while the tiled data ends at 10368.
TEST(GuestTextureLayout, Tiled3DKeepsDepthPerLevel) {
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::k3D, 1, 32, 32, 8, true, TextureFormat::k_8, false, true, 15);
  EXPECT_EQ(layout.array_size, 1u);
  EXPECT_EQ(layout.max_level, 5u);
  ExpectLevel(layout.base, 32, 32, 8192, 32, 32, 8, 10368, 10368);
  ExpectLevel(layout.mips[1], 32, 32, 8192, 16, 16, 4, 4096, 4096);
  ExpectLevel(layout.mips[2], 32, 32, 8192, 8, 8, 2, 4096, 4096);
  ExpectLevel(layout.mips[5], 32, 32, 8192, 1, 1, 1, 4096, 4096);
  const std::uint32_t offsets[] = {0, 0, 8192, 16384, 24576, 32768};
  for (std::uint32_t level = 1; level <= 5; ++level) {
    EXPECT_EQ(layout.mip_offsets[level], offsets[level]);
  }
  // The levels are spaced by their stride, but the total ends with the data of the last one: 32768
  // + 4096 = 36864, not 32768 + 8192.
  EXPECT_EQ(layout.mips_total_bytes, 36864u);
}

TEST(GuestTextureLayout, LinearMipRowsArePaddedTo256Bytes) {
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::k2D, 1, 32, 32, 1, false, TextureFormat::k_8, false, true, 1);
  // The base keeps its 32-block row, the mip is padded.
  EXPECT_EQ(layout.base.row_pitch_bytes, 32u);
  EXPECT_EQ(layout.mips[1].row_pitch_bytes, 256u);
  // Linear data ends after the last row's last block.
  EXPECT_EQ(layout.base.slice_data_bytes, 31u * 32 + 32);
  // The last row counts its own blocks and not the padding: 15 rows of 256 bytes and 16 bytes more
  // are 3856, not 16 x 256 = 4096.
  EXPECT_EQ(layout.mips[1].slice_data_bytes, 15u * 256 + 16);
}

// A 16 x 16 texture is small enough for level 0 itself to be packed, so both records describe the
// shared tile. Their width of 32 is the offset of 16 plus 16 texels of data.
TEST(GuestTextureLayout, SmallPackedTextureKeepsItsTailInEntryZero) {
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::k2D, 1, 16, 16, 1, true, TextureFormat::k_8_8_8_8, true, true, 15);
  EXPECT_EQ(layout.max_level, 4u);
  EXPECT_EQ(layout.packed_level, 0u);
  // The base sits in the packed tile at X 16.
  ExpectLevel(layout.base, 128, 32, 4096, 32, 16, 1, 4096, 4096);
  // Entry 0 covers levels 0 to 4 of the tail at the mip address.
  ExpectLevel(layout.mips[0], 128, 32, 4096, 32, 16, 1, 4096, 4096);
  EXPECT_EQ(layout.mip_offsets[0], 0u);
  EXPECT_EQ(layout.mips_total_bytes, 4096u);
  // Packed levels have no record of their own. A reader of the layout finds levels 1 to 4 through
  // the entry at packed_level.
  for (std::uint32_t level = 1; level < texture_util::kMaxMipLevelCount; ++level) {
    EXPECT_EQ(layout.mips[level].level_data_bytes, 0u);
  }
}

// Here the tail begins below the base: 64 >> 2 is 16, so level 2 is the first packed one. Level 1
// keeps a normal record of 32 / 4 = 8 blocks, and levels 3 to 6 live inside level 2's tile.
TEST(GuestTextureLayout, LargerPackedTextureStopsAtThePackedLevel) {
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::k2D, 2, 64, 64, 1, true, TextureFormat::k_DXT1, true, true, 15);
  EXPECT_EQ(layout.max_level, 6u);
  EXPECT_EQ(layout.packed_level, 2u);
  // Level 2 is the tail, reaching level 6's offset inside the tile.
  EXPECT_EQ(layout.mips[1].extent_x_blocks, 8u);
  // Level 2 is 4 blocks wide and starts 4 blocks into the tile, so the record must span at least
  // 8, more than the level's own width.
  EXPECT_GE(layout.mips[2].extent_x_blocks, 4u + 4u);
  EXPECT_EQ(layout.mip_offsets[2], layout.mips[1].array_stride_bytes);
  EXPECT_EQ(layout.mips[3].level_data_bytes, 0u);
  EXPECT_EQ(layout.mips_total_bytes, layout.mip_offsets[2] + layout.mips[2].level_data_bytes);
}

// Same texture as in Tiled2DMipChain, but without a base. Its record stays zero, and the mips
// still add up to 65536 because their offsets count from the mip address.
TEST(GuestTextureLayout, WithoutBaseOnlyTheMipsAreDescribed) {
  const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
      DataDimension::k2D, 8, 256, 128, 1, true, TextureFormat::k_8_8_8_8, false, false, 15);
  EXPECT_EQ(layout.base.level_data_bytes, 0u);
  EXPECT_EQ(layout.base.row_pitch_bytes, 0u);
  EXPECT_EQ(layout.mips_total_bytes, 65536u);
}

// A refused texture gives zeros throughout, never a partly filled layout, so a caller can tell
// from any size field. The row with large byte counts needs 2048 x 2048 x 1024 x 16 = 2^36 bytes,
// which would wrap to a small and plausible number in 32 bits.
TEST(GuestTextureLayout, InvalidSizesGiveAnAllZeroLayout) {
  struct Case {
    const char* what;
    DataDimension dimension;
    std::uint32_t pitch, width, height, depth;
    TextureFormat format;
  } cases[] = {
      {"2D without slices", DataDimension::k2D, 1, 32, 32, 0, TextureFormat::k_8_8_8_8},
      {"zero width", DataDimension::k2D, 1, 0, 32, 1, TextureFormat::k_8_8_8_8},
      {"zero height", DataDimension::k2D, 1, 32, 0, 1, TextureFormat::k_8_8_8_8},
      {"3D without depth", DataDimension::k3D, 1, 32, 32, 0, TextureFormat::k_8_8_8_8},
      {"wider than any guest texture", DataDimension::k1D, 511, 1u << 20, 1, 1,
       TextureFormat::k_8},
      {"byte counts beyond 32 bits", DataDimension::k3D, 511, 2048, 2048, 1024,
       TextureFormat::k_32_32_32_32_FLOAT},
      {"dimension out of range", static_cast<DataDimension>(7), 1, 32, 32, 1,
       TextureFormat::k_8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
        c.dimension, c.pitch, c.width, c.height, c.depth, true, c.format, false, true, 15);
    EXPECT_TRUE(IsAllZero(layout));
  }
}

TEST(GuestTextureLayout, Tiled3DDataCoversEveryBlockAsTheLoadersAddressIt) {
  // Loaders address a 3D level with its slice stride as the surface height;
  // the data size must reach the last block so addressed, also for heights
  // whose mips hold fewer block rows than the power-of-two row height.
  struct Case {
    std::uint32_t width, height, depth;
    TextureFormat format;
  } cases[] = {
      {32, 32, 8, TextureFormat::k_8},
      {64, 65, 16, TextureFormat::k_8},
      {48, 130, 12, TextureFormat::k_8_8_8_8},
      {128, 97, 9, TextureFormat::k_DXT1},
  };
  for (const Case& c : cases) {
    const qel::graphics::FormatInfo* info = qel::graphics::FormatInfo::Get(c.format);
    const std::uint32_t bytes_per_block = info->bytes_per_block();
    // The trailing zero count is the log2 only because block sizes are powers of two: 8 bytes for
    // k_DXT1 give 3.
    const std::uint32_t bpb_log2 = std::countr_zero(bytes_per_block);
    // Packing is off, so each level up to max_level has a record of its own and can be walked the
    // same way. The pitch is rounded up to units of 32 texels: a width of 48 gives 2.
    const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
        DataDimension::k3D, (c.width + 31) / 32, c.width, c.height, c.depth, true, c.format,
        false, true, 15);
    ASSERT_FALSE(IsAllZero(layout));
    for (std::uint32_t level = 0; level <= layout.max_level; ++level) {
      SCOPED_TRACE(fmt::format("{}x{}x{} level {}", c.width, c.height, c.depth, level));
      // The base has its own record. Entry 0 of mips is used for a packed tail and is empty here.
      const TextureGuestLayout::Level& record = level == 0 ? layout.base : layout.mips[level];
      const std::uint32_t pitch_blocks = record.row_pitch_bytes / bytes_per_block;
      std::int64_t end = 0;
      // Addresses each block with the pitch and the slice stride of the record, not with the
      // level's own size. With a height of 65, level 1 has 65 >> 1 = 32 rows, while half of the
      // next power of two, 128, is 64. A size computed from the rows alone would end too early.
      for (std::uint32_t z = 0; z < record.extent_z; ++z) {
        for (std::uint32_t y = 0; y < record.extent_y_blocks; ++y) {
          for (std::uint32_t x = 0; x < record.extent_x_blocks; ++x) {
            end = std::max<std::int64_t>(
                end, texture_util::GetTiledOffset3D(x, y, z, pitch_blocks,
                                                    record.slice_stride_rows, bpb_log2) +
                         bytes_per_block);
          }
        }
      }
      EXPECT_LE(end, record.slice_data_bytes);
    }
  }
}

// Sizes come back minus one, and addresses as 4 KB pages: 0x100000 becomes page 0x100. The level
// range and the two pages depend on each other. Without a base page the range starts at 1 or
// later, without a mip page it is 0 to 0 whatever was asked for, and a page that the range does
// not need is reported as 0.
TEST(SubresourcesFromFetchConstant, DecodesSizesPagesAndLevels) {
  struct Case {
    const char* what;
    TextureFetchBuilder fetch;
    std::uint32_t width_minus_1, height_minus_1, depth_minus_1;
    std::uint32_t base_page, mip_page, min_level, max_level;
  } cases[] = {
      {"2D with base and mips",
       TextureFetchBuilder().Size2D(256, 128).BaseAddress(0x100000).MipAddress(0x200000)
           .MipLevels(0, 5),
       255, 127, 0, 0x100, 0x200, 0, 5},
      {"no base address: the first level becomes 1",
       TextureFetchBuilder().Size2D(256, 256).MipAddress(0x200000).MipLevels(0, 5),
       255, 255, 0, 0, 0x200, 1, 5},
      {"no mip address: base only",
       TextureFetchBuilder().Size2D(256, 256).BaseAddress(0x100000).MipLevels(2, 5),
       255, 255, 0, 0x100, 0, 0, 0},
      {"levels cut to the size",
       TextureFetchBuilder().Size2D(64, 64).BaseAddress(0x1000).MipAddress(0x2000)
           .MipLevels(0, 15),
       63, 63, 0, 1, 2, 0, 6},
      {"max level 0 drops the mip page",
       TextureFetchBuilder().Size2D(64, 64).BaseAddress(0x1000).MipAddress(0x2000),
       63, 63, 0, 1, 0, 0, 0},
      {"a first level above 0 drops the base page",
       TextureFetchBuilder().Size2D(64, 64).BaseAddress(0x1000).MipAddress(0x2000)
           .MipLevels(2, 4),
       63, 63, 0, 0, 2, 2, 4},
      {"1D width has 24 bits",
       TextureFetchBuilder().Size1D(100000).BaseAddress(0x1000), 99999, 0, 0, 1, 0, 0, 0},
      {"stacked 2D slices", TextureFetchBuilder().Size2D(16, 16, 64).Stacked(true)
                                .BaseAddress(0x1000),
       15, 15, 63, 1, 0, 0, 0},
      {"unstacked 2D ignores the slice bits",
       TextureFetchBuilder().Size2D(16, 16, 64).BaseAddress(0x1000), 15, 15, 0, 1, 0, 0, 0},
      {"cube has six faces", TextureFetchBuilder().SizeCube(32, 32, 1).BaseAddress(0x1000),
       31, 31, 5, 1, 0, 0, 0},
      {"3D depth counts for the levels",
       TextureFetchBuilder().Size3D(4, 4, 64).BaseAddress(0x1000).MipAddress(0x2000)
           .MipLevels(0, 15),
       3, 3, 63, 1, 2, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Uninitialised, since the function has to write all eight, those reported as zero included.
    std::uint32_t w, h, d, base, mip, min_level, max_level;
    texture_util::GetSubresourcesFromFetchConstant(c.fetch, &w, &h, &d, &base, &mip, &min_level,
                                                   &max_level);
    EXPECT_EQ(w, c.width_minus_1);
    EXPECT_EQ(h, c.height_minus_1);
    EXPECT_EQ(d, c.depth_minus_1);
    EXPECT_EQ(base, c.base_page);
    EXPECT_EQ(mip, c.mip_page);
    EXPECT_EQ(min_level, c.min_level);
    EXPECT_EQ(max_level, c.max_level);
  }
}

// Callers may ask for some of the results only. The level is still worked out in full: 3 is within
// the limit of 6 for 64 x 64, and the mip address is set, so it is neither cut nor dropped.
TEST(SubresourcesFromFetchConstant, NullOutputsAreSkipped) {
  const TextureFetchBuilder fetch = TextureFetchBuilder().Size2D(64, 64).BaseAddress(0x1000)
                                        .MipAddress(0x2000).MipLevels(1, 3);
  std::uint32_t max_level = 0;
  texture_util::GetSubresourcesFromFetchConstant(fetch, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, &max_level);
  EXPECT_EQ(max_level, 3u);
}

// Packs four selectors of three bits each, x in the lowest. Swizzle(0, 1, 2, 3) is 0 + 8 + 128 +
// 1536 = 0x688. Codes 0 to 3 pick a component and 4 to 7 give a constant. A larger value would
// spill into the next field.
constexpr std::uint32_t Swizzle(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                std::uint32_t w) {
  return x | (y << 3) | (z << 6) | (w << 9);
}

// The result holds two bits per output, x in the lowest. In the reordered row, output x reads
// component 3 and gets code 3, y gets 2, z gets 0 and w gets 1, which is 0b01'00'10'11. A constant
// has no sign of its own: it counts as signed when the outputs that read components are all signed
// or, if there are none, when all four components are.
TEST(SwizzleSigns, FollowTheSwizzle) {
  struct Case {
    const char* what;
    std::uint32_t signs[4];
    std::uint32_t swizzle;
    std::uint8_t result;
  } cases[] = {
      {"all signed, identity", {1, 1, 1, 1}, Swizzle(0, 1, 2, 3), 0x55},
      {"one signed component replicated", {1, 0, 0, 0}, Swizzle(0, 0, 0, 0), 0x55},
      {"reordered", {1, 0, 2, 3}, Swizzle(3, 2, 1, 0), 0b01'00'10'11},
      {"constants follow signed outputs", {1, 1, 0, 0}, Swizzle(0, 1, 4, 5), 0x55},
      {"constants unsigned beside an unsigned output", {1, 0, 0, 0}, Swizzle(0, 1, 6, 7),
       0b00'00'00'01},
      {"all constants of a signed texture", {1, 1, 1, 1}, Swizzle(4, 5, 6, 7), 0x55},
      {"all constants otherwise", {1, 1, 1, 0}, Swizzle(4, 5, 6, 7), 0x00},
      {"other codes are passed on", {2, 3, 0, 0}, Swizzle(0, 1, 4, 4), 0b00'00'11'10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextureFetchBuilder fetch = TextureFetchBuilder()
                                          .Signs(c.signs[0], c.signs[1], c.signs[2], c.signs[3])
                                          .Swizzle(c.swizzle);
    EXPECT_EQ(texture_util::SwizzleSigns(fetch), c.result);
  }
}

// The fetch constant carries a different mode for each axis, so a swapped axis would show. Axes
// that the dimension lacks become clamp to edge, and a cube gets that on all three, whatever the
// constant says.
TEST(ClampModesForDimension, OnlyTheTexturesAxesAreTaken) {
  struct Case {
    DataDimension dimension;
    ClampMode x, y, z;
  } cases[] = {
      {DataDimension::k1D, ClampMode::kRepeat, ClampMode::kClampToEdge, ClampMode::kClampToEdge},
      {DataDimension::k2D, ClampMode::kRepeat, ClampMode::kMirroredRepeat,
       ClampMode::kClampToEdge},
      {DataDimension::k3D, ClampMode::kRepeat, ClampMode::kMirroredRepeat,
       ClampMode::kClampToBorder},
      {DataDimension::kCube, ClampMode::kClampToEdge, ClampMode::kClampToEdge,
       ClampMode::kClampToEdge},
  };
  for (const Case& c : cases) {
    // Found through the namespace of its argument's type, so it needs no using line.
    SCOPED_TRACE(GetDataDimensionName(c.dimension));
    const TextureFetchBuilder fetch =
        TextureFetchBuilder()
            .Clamp(ClampMode::kRepeat, ClampMode::kMirroredRepeat, ClampMode::kClampToBorder)
            .Dimension(c.dimension);
    ClampMode x, y, z;
    texture_util::GetClampModesForDimension(fetch, &x, &y, &z);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(z, c.z);
  }
}

// Throws mostly odd combinations at the layout code, with a fixed seed so that the numbers repeat
// from run to run. Refused inputs come back all zero and are passed over. For the others max_level
// must be a valid index, since loops elsewhere use it to step through mips and mip_offsets.
TEST(GuestTextureLayout, RandomInputsNeverOverrunTheLevelRecords) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    const auto dimension = static_cast<DataDimension>(rng() & 3);
    // Half of the widths stay below 0x4000, where a layout is more likely to be accepted. The
    // others use all 24 bits, the range of a 1D width.
    const std::uint32_t width = (rng() & 1) ? (rng() & 0x3FFF) : (rng() & 0xFFFFFF);
    const std::uint32_t height = rng() & 0x3FFF;
    const std::uint32_t depth = rng() & 0x7FF;
    const auto format = static_cast<TextureFormat>(rng() & 63);
    const TextureGuestLayout layout = texture_util::GetGuestTextureLayout(
        dimension, rng() & 0x1FF, width, height, depth, rng() & 1, format, rng() & 1, rng() & 1,
        rng() & 15);
    if (!IsAllZero(layout)) {
      ASSERT_LT(layout.max_level, texture_util::kMaxMipLevelCount);
    }
  }
}

}  // namespace
