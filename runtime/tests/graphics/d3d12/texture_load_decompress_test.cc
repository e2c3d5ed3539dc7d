// The Direct3D 12 texture loads that decode 4 x 4 blocks (DXT1-5, DXN,
// DXT5A, CTX1, the DXT3A expansions) and expand or reorder 4:2:2 data, on
// vkd3d and lavapipe: every blob converts to valid SPIR-V; every kind
// writes what the C++ load model writes over linear and tiled sources,
// every endianness and sizes that are not whole blocks; the decodes agree
// with libsquish and with the guest-texture conversions of CTX1 and DXT3A;
// and hand-worked blocks decode to the values the block rules give.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "d3d12_shaders.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_util.h"
#include "qel/graphics/xenos.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_tools.h"
#include "../texture_load_shaders_test_util.h"

namespace {

namespace shaders = qel::ui::d3d12::shaders;
namespace texture_util = qel::graphics::texture_util;
using qel::graphics::TextureCache;
using qel::graphics::vulkan::PlTextureLoadConstants;
using qel::graphics::vulkan::TextureLoadShaderVariant;
using qel::graphics::vulkan::test::GuestBlockBytesLog2;
using qel::graphics::vulkan::test::IsBlockDecompressor;
using qel::graphics::vulkan::test::ModelTextureLoad;
using qel::graphics::vulkan::test::TextureLoadGroupCounts;
using L = TextureCache::LoadShaderIndex;

// Dispatches the load shaders over random or hand-made guest blocks and compares the bytes they
// leave with independent references: a C++ model, worked values, libsquish, the guest conversions
// and the Vulkan shaders. MakeLoad turns a Geometry into shader constants and two random buffers,
// a test may then overwrite blocks in the source, and Run replaces the destination with what the
// shader wrote. A test that compares with the model must therefore copy the destination before
// calling Run. The random generators have fixed seeds, so a failure repeats with the same data.
struct Blob {
  const char* name;
  L index;
  std::span<const std::uint32_t> code;
};

const Blob kBlobs[] = {
    {"GBGR8 to GRGB8", L::kLoadGBGR8ToGRGB8, shaders::texture_load_gbgr8_grgb8_cs},
    {"GBGR8 to RGB8", L::kLoadGBGR8ToRGB8, shaders::texture_load_gbgr8_rgb8_cs},
    {"BGRG8 to RGBG8", L::kLoadBGRG8ToRGBG8, shaders::texture_load_bgrg8_rgbg8_cs},
    {"BGRG8 to RGB8", L::kLoadBGRG8ToRGB8, shaders::texture_load_bgrg8_rgb8_cs},
    {"DXT1 to RGBA8", L::kLoadDXT1ToRGBA8, shaders::texture_load_dxt1_rgba8_cs},
    {"DXT3 to RGBA8", L::kLoadDXT3ToRGBA8, shaders::texture_load_dxt3_rgba8_cs},
    {"DXT5 to RGBA8", L::kLoadDXT5ToRGBA8, shaders::texture_load_dxt5_rgba8_cs},
    {"DXN to RG8", L::kLoadDXNToRG8, shaders::texture_load_dxn_rg8_cs},
    {"DXT3A", L::kLoadDXT3A, shaders::texture_load_dxt3a_cs},
    {"DXT3A as 1111 to BGRA4", L::kLoadDXT3AAs1111ToBGRA4,
     shaders::texture_load_dxt3a_as_1111_bgra4_cs},
    {"DXT5A to R8", L::kLoadDXT5AToR8, shaders::texture_load_dxt5a_r8_cs},
    {"CTX1", L::kLoadCTX1, shaders::texture_load_ctx1_cs},
};

// Returns a reference, so a miss needs some entry to give back: it records a failure and falls
// through to the first blob, and the caller goes on.
const Blob& BlobOf(L index) {
  for (const Blob& blob : kBlobs) {
    if (blob.index == index) return blob;
  }
  ADD_FAILURE() << "no blob for load shader " << std::uint32_t(index);
  return kBlobs[0];
}

TEST(D3D12TextureLoadDecompressBlobs, EveryBlobConvertsToValidSpirv) {
  // Without the conversion tools the test is skipped, not failed.
  if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  for (const Blob& blob : kBlobs) {
    SCOPED_TRACE(blob.name);
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(blob.code));
  }
}

// Works for multiples that are not powers of two as well. 37 to a multiple of 32 gives (37 + 31) /
// 32 * 32 = 64, and an exact multiple is unchanged. The sum must stay within 32 bits.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// The order matters: Describe uses the values as indices into its array of names.
enum class Layout { kLinear, kTiled2D, kTiled3D };

struct Geometry {
  Layout layout;
  // 0 to 3, stored in two bits of the shader's info word and cast to xenos::Endian where a test
  // swaps bytes itself.
  std::uint32_t endian;
  // In texels.
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
};

std::string Describe(const Geometry& g) {
  static const char* const kLayouts[] = {"linear", "tiled 2D", "tiled 3D"};
  return fmt::format("{} endian {} {}x{}x{}", kLayouts[std::uint32_t(g.layout)], g.endian, g.width,
                     g.height, g.depth);
}

// One dispatch of a load shader over a texture of the geometry's size, with
// the source and destination it works on.
struct Load {
  // Offsets, pitches and sizes as the shader gets them. Texel and the tests locate blocks through
  // the same numbers.
  PlTextureLoadConstants constants = {};
  std::vector<std::uint8_t> source;
  // Random bytes until Run, the shader's result afterwards.
  std::vector<std::uint8_t> dest;
  // Host bytes per texel, by which Texel steps along x. The 4:2:2 kinds that keep their blocks
  // store two texels in 4 bytes, so Texel does not fit them and their tests compute addresses by
  // block.
  std::uint32_t texel_bytes = 0;
};

// Guest block size in texels of a kind.
std::uint32_t BlockWidth(L index) { return IsBlockDecompressor(index) ? 4 : 2; }
// A 4:2:2 block is two texels wide and one high, so its block rows are texel rows.
std::uint32_t BlockHeight(L index) { return IsBlockDecompressor(index) ? 4 : 1; }

// The constants of the geometry, the source and destination sized for it
// and filled with `random` bytes.
Load MakeLoad(L index, const Geometry& g, std::mt19937& random) {
  Load load;
  PlTextureLoadConstants& c = load.constants;
  const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
  const std::uint32_t bpb_log2 = GuestBlockBytesLog2(index);
  // A thread handles this many blocks side by side, so the pitches below are rounded up to leave
  // room for a thread's whole run at the right edge.
  const std::uint32_t blocks = 1u << info.guest_x_blocks_per_thread_log2;
  // Partial blocks count as whole ones: a width of 37 is 10 blocks of 4 texels or 19 blocks of 2.
  const std::uint32_t width_blocks = (g.width + BlockWidth(index) - 1) / BlockWidth(index);
  const std::uint32_t height_blocks = (g.height + BlockHeight(index) - 1) / BlockHeight(index);
  // Bit 0 is set for tiled sources, bit 1 for 3D tiling, and the endianness goes in bits 2 and 3.
  // Tiled 3D with endian 3 gives 1 + 2 + 12 + 16 + 128 = 0x9F.
  c.info = (g.layout != Layout::kLinear ? 1u : 0u) | (g.layout == Layout::kTiled3D ? 2u : 0u) |
           (g.endian << 2) | (1u << 4) | (1u << 7);
  // Not zero, so a shader that ignored the offset would read other bytes and fail.
  c.guest_offset = 4096;
  std::uint64_t source_bytes;
  if (g.layout == Layout::kLinear) {
    // The pitch of a linear source is in bytes, while that of a tiled one, below, is in blocks.
    // Code that locates a source block has to treat the two apart.
    c.guest_pitch_aligned = RoundUp(RoundUp(width_blocks, blocks) << bpb_log2, 256);
    // One spare row makes the slice stride differ from the height in blocks, so mixing the two up
    // shows as soon as there is a second slice.
    c.guest_z_stride_block_rows_aligned = height_blocks + 1;
    source_bytes =
        std::uint64_t(c.guest_pitch_aligned) * c.guest_z_stride_block_rows_aligned * g.depth;
  } else {
    // Tiled surfaces are laid out in tiles of 32 x 32 blocks, so both extents are rounded to that.
    // 130 texels are 33 blocks of 4, with a pitch of 64.
    c.guest_pitch_aligned = RoundUp(width_blocks, 32);
    c.guest_z_stride_block_rows_aligned = RoundUp(height_blocks, 32);
    const std::uint32_t right = RoundUp(width_blocks, 32), bottom = RoundUp(height_blocks, 32);
    // The bound is taken over the rounded extents, because the blocks of a partly used tile are
    // scattered over the whole of it. In 3D the depth is rounded to 4 slices as well, 5 becoming
    // 8.
    source_bytes = g.layout == Layout::kTiled3D
                       ? texture_util::GetTiledAddressUpperBound3D(
                             right, bottom, RoundUp(g.depth, 4), c.guest_pitch_aligned,
                             c.guest_z_stride_block_rows_aligned, bpb_log2)
                       : std::uint64_t(texture_util::GetTiledAddressUpperBound2D(
                             right, bottom, c.guest_pitch_aligned, bpb_log2)) *
                             g.depth;
  }
  // The source is bound as 16-byte elements, so its size must be a multiple of 16. The 256 bytes
  // added leave room past the last block.
  source_bytes = RoundUp(std::uint32_t(source_bytes + c.guest_offset + 256), 16);
  c.size_blocks[0] = width_blocks;
  c.size_blocks[1] = height_blocks;
  c.size_blocks[2] = g.depth;
  c.height_texels = g.height;
  c.host_offset = 512;
  std::uint32_t rows;
  if (IsBlockDecompressor(index)) {
    // A decompressed host block is a single texel, so the block size is the texel size.
    load.texel_bytes = info.bytes_per_host_block;
    c.host_pitch = RoundUp(RoundUp(width_blocks, blocks) * 4 * load.texel_bytes, 256);
    // Rows of texels, not of blocks. A height of 19 takes 5 block rows but only 19 host rows, so
    // the shader has to drop the last block's fourth row, or it would write into the next slice.
    rows = g.height;
  } else {
    // 4:2:2: a host block per guest block, 4 bytes per texel when expanded.
    load.texel_bytes = 4;
    // One host block per guest block: 8 bytes when expanded to two RGBA8 texels, 4 when kept as a
    // pair.
    c.host_pitch = RoundUp(RoundUp(width_blocks, blocks) * info.bytes_per_host_block, 256);
    rows = height_blocks;
  }
  // The offset and pitch are multiples of 256, so the sum is one too and fits the 16-byte elements
  // of the destination view. The last 256 bytes lie beyond the texture and catch writes past its
  // end.
  const std::uint64_t dest_bytes =
      c.host_offset + std::uint64_t(c.host_pitch) * rows * g.depth + 256;
  load.source.resize(source_bytes);
  for (std::uint8_t& byte : load.source) byte = std::uint8_t(random());
  load.dest.resize(dest_bytes);
  // Random rather than zero, so that a byte the shader should have left alone is very likely to
  // show when it is overwritten.
  for (std::uint8_t& byte : load.dest) byte = std::uint8_t(random());
  return load;
}

class D3D12TextureLoadDecompressRunTest : public qel::test::DxbcRunnerTest {
 public:
  // Skipping here returns before the base class sets up its runner, and googletest then does not
  // enter the test body, which would use it.
  void SetUp() override {
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  // Runs the kind's blob over `load` on vkd3d; `load.dest` gets what it
  // left.
  ::testing::AssertionResult Run(L index, Load& load) {
    qel::test::DxbcRunner::ViewDispatch dispatch;
    // Both buffers are a multiple of 16 bytes long, so the division into words loses nothing.
    dispatch.source.resize(load.source.size() / 4);
    std::memcpy(dispatch.source.data(), load.source.data(), load.source.size());
    dispatch.source_element_bytes = 16;
    dispatch.destination.resize(load.dest.size() / 4);
    std::memcpy(dispatch.destination.data(), load.dest.data(), load.dest.size());
    dispatch.destination_element_bytes = 16;
    // Twelve words, zeroed first. The constants are copied over their start and must not be larger
    // than 48 bytes.
    dispatch.root_constants.resize(12, 0);
    std::memcpy(dispatch.root_constants.data(), &load.constants, sizeof(load.constants));
    std::uint32_t groups[3];
    // The group counts come from the same constants the shader reads, so the dispatch covers the
    // size set in them.
    TextureLoadGroupCounts(index, load.constants, groups);
    dispatch.group_count_x = groups[0];
    dispatch.group_count_y = groups[1];
    dispatch.group_count_z = groups[2];
    // When the run fails, load.dest is left as it was.
    if (::testing::AssertionResult ran = runner_->RunComputeWithViews(BlobOf(index).code, dispatch);
        !ran) {
      return ran;
    }
    std::memcpy(load.dest.data(), dispatch.destination.data(), load.dest.size());
    return ::testing::AssertionSuccess();
  }

  // Host bytes of texel (x, y) of slice z in a finished load.
  static const std::uint8_t* Texel(const Load& load, std::uint32_t x, std::uint32_t y,
                                   std::uint32_t z) {
    const PlTextureLoadConstants& c = load.constants;
    // Slices follow one another at height_texels rows without padding: with a height of 19, row 2
    // of slice 1 is row 21.
    return load.dest.data() + c.host_offset +
           (std::size_t(z) * c.height_texels + y) * c.host_pitch +
           std::size_t(x) * load.texel_bytes;
  }
};

TEST_F(D3D12TextureLoadDecompressRunTest, EveryKindWritesWhatTheModelWrites) {
  // Each layout meets all four endian values. The sizes include ones that end inside a block, such
  // as 6 x 6, and one smaller than a block, 3 x 1.
  const Geometry geometries[] = {
      {Layout::kLinear, 0, 6, 6, 1},    {Layout::kLinear, 1, 37, 19, 2},
      {Layout::kLinear, 2, 70, 9, 1},   {Layout::kLinear, 3, 33, 35, 3},
      {Layout::kTiled2D, 0, 64, 64, 1}, {Layout::kTiled2D, 1, 101, 50, 1},
      {Layout::kTiled2D, 2, 7, 41, 1},  {Layout::kTiled2D, 3, 130, 33, 1},
      {Layout::kTiled3D, 0, 21, 13, 5}, {Layout::kTiled3D, 1, 40, 33, 3},
      {Layout::kTiled3D, 2, 9, 10, 6},  {Layout::kTiled3D, 3, 3, 1, 2},
  };
  // One generator for the whole test, so each kind and geometry gets different bytes.
  std::mt19937 random(130);
  for (const Blob& blob : kBlobs) {
    for (const Geometry& g : geometries) {
      SCOPED_TRACE(std::string(blob.name) + ", " + Describe(g));
      Load load = MakeLoad(blob.index, g, random);
      // The model starts from the same random destination as the shader. Bytes it does not write
      // keep their old values, so the comparison also demands that the shader leaves them alone.
      std::vector<std::uint8_t> expected = load.dest;
      ASSERT_TRUE(ModelTextureLoad(blob.index, TextureLoadShaderVariant::kUnscaled, load.constants,
                                   load.source, expected));
      // The model writes every byte a correct shader writes.
      ASSERT_NE(expected, load.dest);
      ASSERT_TRUE(Run(blob.index, load));
      std::size_t differences = 0;
      // Goes over the whole buffer, including the space before the texture, the row padding and
      // the tail. The first six differences are printed and the rest only counted.
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == load.dest[i]) continue;
        if (differences++ < 6) {
          ADD_FAILURE() << fmt::format("byte {}: expected 0x{:02X}, got 0x{:02X}", i, expected[i],
                                       load.dest[i]);
        }
      }
      EXPECT_EQ(differences, 0u);
    }
  }
}

// Hand-worked blocks: the value each listed texel gets by the block rules,
// on vkd3d and in the model.
TEST_F(D3D12TextureLoadDecompressRunTest, BlocksDecodeToTheRulesValues) {
  struct TexelValue {
    std::uint32_t texel;  // 4 * row + column
    std::uint32_t value;  // host bytes, little-endian
  };
  // One guest block as little-endian words, and the texels to check. The texels need not cover the
  // block.
  struct Vector {
    const char* name;
    L index;
    std::vector<std::uint32_t> words;
    std::vector<TexelValue> texels;
  };
  // 3-bit alpha indices 2-7 on texels 0-5; texel 5 straddles the words.
  auto alpha_block = [](std::uint32_t a0, std::uint32_t a1) {
    // The endpoints take the two lowest bytes and the 48 index bits follow from bit 16, three for
    // each texel. Texels without a value set here keep index 0.
    std::uint64_t bits = a0 | (a1 << 8);
    for (std::uint32_t i = 0; i < 6; ++i) bits |= std::uint64_t(i + 2) << (16 + 3 * i);
    // Texels 14 and 15: indices 0 and 1.
    bits |= std::uint64_t(1) << (16 + 3 * 15);
    return std::vector<std::uint32_t>{std::uint32_t(bits), std::uint32_t(bits >> 32)};
  };
  // With a0 > a1 the indices 2-7 are six blends in sevenths: index 2 of (200, 100) is (6 * 200 +
  // 100) / 7 = 185 and index 7 is (200 + 6 * 100) / 7 = 114, both truncated. Otherwise 2-5 are
  // blends in fifths, (4 * 100 + 200) / 5 = 120 for index 2 of (100, 200), and 6 and 7 are the
  // constants 0 and 255.
  const std::vector<std::uint32_t> high = alpha_block(200, 100), low = alpha_block(100, 200);
  // Colours are widened by repeating their top bits. 0x8410 has red 16, green 32 and blue 16,
  // which become 132, 130 and 132, hence 0xFF848284. Blended with black, index 2 gives two thirds,
  // 88, 86 and 88, or 0xFF585658, and index 3 one third. DXT1 blends this way only when c0 > c1,
  // while DXT3 does so in either order.
  const Vector vectors[] = {
      {"DXT1 four colours",
       L::kLoadDXT1ToRGBA8,
       {0x00008410u, 0u | (2u << 2) | (3u << 4) | (1u << 30)},
       {{0, 0xFF848284u}, {1, 0xFF585658u}, {2, 0xFF2C2B2Cu}, {15, 0xFF000000u}}},
      {"DXT1 three colours: index 3 transparent black",
       L::kLoadDXT1ToRGBA8,
       {0x84108410u, 2u | (3u << 2) | (3u << 30)},
       {{0, 0xFF848284u}, {1, 0u}, {2, 0xFF848284u}, {15, 0u}}},
      {"DXT1 three colours: index 2 the mean",
       L::kLoadDXT1ToRGBA8,
       {0x84100000u, 2u},
       {{0, 0xFF424142u}, {1, 0xFF000000u}}},
      {"DXT3: alpha times 17, four colours with c0 <= c1",
       L::kLoadDXT3ToRGBA8,
       {0xFu | (0x1u << 4) | (0x8u << 20), 0xFu << 28, 0x84100000u, 3u | (1u << 10) | (1u << 30)},
       {{0, 0xFF585658u}, {1, 0x11000000u}, {5, 0x88848284u}, {15, 0xFF848284u}}},
      {"DXT5 alpha a0 > a1",
       L::kLoadDXT5ToRGBA8,
       {high[0], high[1], 0u, 0u},
       {{0, 185u << 24},
        {1, 171u << 24},
        {2, 157u << 24},
        {3, 142u << 24},
        {4, 128u << 24},
        {5, 114u << 24},
        {14, 200u << 24},
        {15, 100u << 24}}},
      {"DXT5 alpha a0 <= a1",
       L::kLoadDXT5ToRGBA8,
       {low[0], low[1], 0u, 0u},
       {{0, 120u << 24},
        {1, 140u << 24},
        {2, 160u << 24},
        {3, 180u << 24},
        {4, 0u},
        {5, 255u << 24},
        {14, 100u << 24},
        {15, 200u << 24}}},
      {"DXN red from the first half, green from the second",
       L::kLoadDXNToRG8,
       {high[0], high[1], low[0], low[1]},
       {{0, 185u | (120u << 8)},
        {3, 142u | (180u << 8)},
        {4, 128u},
        {5, 114u | (255u << 8)},
        {15, 100u | (200u << 8)}}},
      {"DXT5A a0 <= a1",
       L::kLoadDXT5AToR8,
       {low[0], low[1]},
       {{0, 120u}, {2, 160u}, {4, 0u}, {5, 255u}, {14, 100u}, {15, 200u}}},
      {"DXT3A alpha times 17",
       L::kLoadDXT3A,
       {0x8421u, 0xF0000000u},
       {{0, 17u}, {1, 34u}, {2, 68u}, {3, 136u}, {15, 255u}}},
      {"DXT3A as 1111: red bit 3, green 2, blue 1, alpha 0",
       L::kLoadDXT3AAs1111ToBGRA4,
       {0x8421u, 0xF0000000u},
       {{0, 0xF000u}, {1, 0x000Fu}, {2, 0x00F0u}, {3, 0x0F00u}, {4, 0u}, {15, 0xFFFFu}}},
      {"CTX1 endpoints (200, 10) and (100, 20)",
       L::kLoadCTX1,
       {0x6414C80Au, 2u | (3u << 2) | (1u << 18)},
       {{0, 0x0DA6u}, {1, 0x1085u}, {9, 0x1464u}, {15, 0x0AC8u}}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // A single linear block without byte swapping, so the words can be stored as they stand.
    const Geometry g = {Layout::kLinear, 0, 4, 4, 1};
    std::mt19937 random(1);
    Load load = MakeLoad(v.index, g, random);
    for (std::size_t i = 0; i < v.words.size(); ++i) {
      for (std::uint32_t b = 0; b < 4; ++b) {
        // The first block of a linear source lies right at the guest offset.
        load.source[load.constants.guest_offset + 4 * i + b] = std::uint8_t(v.words[i] >> (8 * b));
      }
    }
    // Copied before Run, which overwrites load.dest.
    std::vector<std::uint8_t> model = load.dest;
    ASSERT_TRUE(ModelTextureLoad(v.index, TextureLoadShaderVariant::kUnscaled, load.constants,
                                 load.source, model));
    ASSERT_TRUE(Run(v.index, load));
    for (const TexelValue& t : v.texels) {
      SCOPED_TRACE("texel " + std::to_string(t.texel));
      // Starts at zero because the copy takes only texel_bytes bytes, which may be 1 or 2, and the
      // whole word is compared.
      std::uint32_t gpu = 0;
      std::memcpy(&gpu, Texel(load, t.texel % 4, t.texel / 4, 0), load.texel_bytes);
      EXPECT_EQ(gpu, t.value) << std::hex << "0x" << gpu;
      // A second Load around the model's bytes, so that Texel applies the same addressing to both
      // results.
      Load model_load = load;
      model_load.dest = model;
      std::uint32_t modelled = 0;
      std::memcpy(&modelled, Texel(model_load, t.texel % 4, t.texel / 4, 0), load.texel_bytes);
      EXPECT_EQ(modelled, t.value) << std::hex << "model 0x" << modelled;
    }
  }
}

// The interpolations over every pair of endpoints (DXT5A and CTX1: every
// pair of 8-bit values; DXT1: every pair of each channel's 5- or 6-bit
// values, in both colour modes), every index on some texel.
TEST_F(D3D12TextureLoadDecompressRunTest, InterpolationsOfEveryEndpointPairEqualTheModel) {
  const L kinds[] = {L::kLoadDXT5AToR8, L::kLoadCTX1, L::kLoadDXT1ToRGBA8};
  // 256 x 256 blocks: block n = 256 * row + column.
  constexpr std::uint32_t kBlocks = 256;
  for (const L index : kinds) {
    SCOPED_TRACE(BlobOf(index).name);
    std::mt19937 random(5);
    // 1024 x 1024 texels in one dispatch, so that all 65536 endpoint pairs run together.
    Load load = MakeLoad(index, {Layout::kLinear, 0, 4 * kBlocks, 4 * kBlocks, 1}, random);
    const PlTextureLoadConstants& c = load.constants;
    for (std::uint32_t n = 0; n < kBlocks * kBlocks; ++n) {
      std::uint32_t w0, w1;
      if (index == L::kLoadDXT5AToR8) {
        // a0, a1, then indices 0-7 on texels 0-7 and again on 8-15.
        std::uint64_t bits = n;
        // The low 16 bits are n itself, a0 in the low byte and a1 in the high one, so the blocks
        // cover each pair in both orders and with it both interpolation modes.
        for (std::uint32_t i = 0; i < 16; ++i) bits |= std::uint64_t(i % 8) << (16 + 3 * i);
        w0 = std::uint32_t(bits);
        w1 = std::uint32_t(bits >> 32);
      } else if (index == L::kLoadCTX1) {
        // Endpoints (x0, y0) = (n & 255, n >> 8), (x1, y1) = (n >> 8, n & 255).
        const std::uint32_t p = n & 255, q = n >> 8;
        // Within a CTX1 endpoint y comes before x: the bytes are y0, x0, y1, x1. The host texel
        // holds x in its low byte.
        w0 = q | (p << 8) | (p << 16) | (q << 24);
        // 0xE4 is 11 10 01 00 in binary, so the four texels of each row take the indices 0, 1, 2
        // and 3.
        w1 = 0xE4E4E4E4u;
      } else {
        // Red pairs from bits 0-9, green from 4-15, blue from 6-15.
        const std::uint32_t c0 = ((n & 31) << 11) | (((n >> 4) & 63) << 5) | ((n >> 6) & 31);
        const std::uint32_t c1 =
            (((n >> 5) & 31) << 11) | (((n >> 10) & 63) << 5) | ((n >> 11) & 31);
        // Both colour modes come up, as either endpoint may be the larger: n = 32 gives c0 =
        // 0x0040 and c1 = 0x0800, the three-colour mode, and n = 33 gives 0x0840 and 0x0800, the
        // four-colour one.
        w0 = c0 | (c1 << 16);
        w1 = 0xE4E4E4E4u;
      }
      // All three kinds have 8-byte blocks. The pitch is in bytes, as the source is linear.
      std::uint8_t* block =
          &load.source[c.guest_offset + (n / kBlocks) * c.guest_pitch_aligned + (n % kBlocks) * 8];
      for (std::uint32_t b = 0; b < 4; ++b) {
        block[b] = std::uint8_t(w0 >> (8 * b));
        block[4 + b] = std::uint8_t(w1 >> (8 * b));
      }
    }
    std::vector<std::uint8_t> expected = load.dest;
    ASSERT_TRUE(
        ModelTextureLoad(index, TextureLoadShaderVariant::kUnscaled, c, load.source, expected));
    ASSERT_TRUE(Run(index, load));
    std::size_t differences = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The counter advances only on a difference, since the comparison before it decides first.
      if (expected[i] != load.dest[i] && differences++ < 6) {
        ADD_FAILURE() << fmt::format("byte {}: expected {}, got {}", i, expected[i], load.dest[i]);
      }
    }
    EXPECT_EQ(differences, 0u);
  }
}

// Each guest word, after the byte swap, gives the bytes the 4:2:2 rules
// name: two RGBA8 texels when expanded, one 2 x 1 host block when kept.
TEST_F(D3D12TextureLoadDecompressRunTest, SubsampledWordsGiveTheirBytesInOrder) {
  struct Order {
    L index;
    // Byte of the swapped guest word for each host byte of the block.
    std::vector<std::uint32_t> bytes;
  };
  // A word with bytes A B C D after the swap expands for GBGR8 to D A B B and D C B B: both texels
  // share D and B, and the fourth byte repeats the third.
  const Order orders[] = {
      {L::kLoadGBGR8ToRGB8, {3, 0, 1, 1, 3, 2, 1, 1}},
      {L::kLoadBGRG8ToRGB8, {2, 1, 0, 0, 2, 3, 0, 0}},
      {L::kLoadGBGR8ToGRGB8, {0, 3, 2, 1}},
      {L::kLoadBGRG8ToRGBG8, {2, 1, 0, 3}},
  };
  // The widths are odd, so the last block is half outside the texture. Its bytes are still
  // expected in full.
  const Geometry geometries[] = {
      {Layout::kLinear, 0, 5, 3, 1},
      {Layout::kLinear, 2, 17, 2, 1},
      {Layout::kTiled2D, 1, 9, 5, 1},
      {Layout::kTiled2D, 3, 31, 1, 1},
  };
  for (const Order& order : orders) {
    for (const Geometry& g : geometries) {
      SCOPED_TRACE(BlobOf(order.index).name + std::string(", ") + Describe(g));
      std::mt19937 random(17);
      Load load = MakeLoad(order.index, g, random);
      const Load before = load;
      ASSERT_TRUE(Run(order.index, load));
      const PlTextureLoadConstants& c = load.constants;
      const auto endian = qel::graphics::xenos::Endian(g.endian);
      std::uint32_t wrong = 0;
      for (std::uint32_t y = 0; y < c.size_blocks[1]; ++y) {
        for (std::uint32_t x = 0; x < c.size_blocks[0]; ++x) {
          // The linear pitch counts bytes and the tiled one blocks. The final 2 is the log2 of the
          // 4-byte block.
          const std::uint32_t offset =
              c.guest_offset +
              (g.layout == Layout::kLinear
                   ? y * c.guest_pitch_aligned + 4 * x
                   : std::uint32_t(texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y),
                                                                  c.guest_pitch_aligned, 2)));
          std::uint8_t word[4];
          // The byte numbers in the table refer to the word after this swap, so one table serves
          // all endian values.
          qel::graphics::texture_conversion::CopySwapBlock(endian, word,
                                                           before.source.data() + offset, 4);
          // The length of the byte list is the size of the host block, 8 expanded or 4 kept.
          const std::uint8_t* host =
              load.dest.data() + c.host_offset + y * c.host_pitch + x * order.bytes.size();
          for (std::size_t i = 0; i < order.bytes.size(); ++i) {
            if (host[i] != word[order.bytes[i]] && wrong++ < 4) {
              ADD_FAILURE() << "block (" << x << ", " << y << ") byte " << i << ": "
                            << std::uint32_t(host[i]) << ", expected "
                            << std::uint32_t(word[order.bytes[i]]);
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// libsquish decodes the same blocks (host order) to within one step per
// channel. Its BC4/BC5 entry points decode colour, so BC4 blocks and both
// halves of BC5 go through its DXT5 alpha decoder.
TEST_F(D3D12TextureLoadDecompressRunTest, DecodesAgreeWithLibsquish) {
  struct Case {
    L index;
    // 0 marks the kinds decoded half by half through the DXT5 alpha decoder.
    int squish_flags;
    // The channels to compare and, when squish_flags is 0, the number of 8-byte halves in a block.
    std::uint32_t channels;
  };
  const Case cases[] = {
      {L::kLoadDXT1ToRGBA8, squish::kDxt1, 4},
      {L::kLoadDXT3ToRGBA8, squish::kDxt3, 4},
      {L::kLoadDXT5ToRGBA8, squish::kDxt5, 4},
      {L::kLoadDXNToRG8, 0, 2},
      {L::kLoadDXT5AToR8, 0, 1},
  };
  constexpr std::uint32_t kWidth = 32, kHeight = 24;
  std::mt19937 random(3130);
  for (const Case& c : cases) {
    SCOPED_TRACE(BlobOf(c.index).name);
    const std::uint32_t bpb = 1u << GuestBlockBytesLog2(c.index);
    Load load = MakeLoad(c.index, {Layout::kLinear, 0, kWidth, kHeight, 1}, random);
    const PlTextureLoadConstants& k = load.constants;
    // DXT1 blocks in both modes: c0 > c1 and c0 <= c1 alternate.
    if (c.index == L::kLoadDXT1ToRGBA8) {
      for (std::uint32_t by = 0; by < kHeight / 4; ++by) {
        for (std::uint32_t bx = 0; bx < kWidth / 4; ++bx) {
          std::uint8_t* block = &load.source[k.guest_offset + by * k.guest_pitch_aligned + bx * 8];
          const std::uint32_t c0 = block[0] | (block[1] << 8), c1 = block[2] | (block[3] << 8);
          // Squares with an odd bx + by get c0 > c1 and the even ones the reverse. Only the
          // endpoints change places and the random indices stay. Equal endpoints are unaffected by
          // the swap and remain in three-colour mode.
          if ((c0 > c1) != bool((bx + by) & 1)) {
            std::swap(block[0], block[2]);
            std::swap(block[1], block[3]);
          }
        }
      }
    }
    const std::vector<std::uint8_t> source = load.source;
    ASSERT_TRUE(Run(c.index, load));
    std::uint32_t wrong = 0;
    for (std::uint32_t by = 0; by < kHeight / 4; ++by) {
      for (std::uint32_t bx = 0; bx < kWidth / 4; ++bx) {
        const std::uint8_t* block = &source[k.guest_offset + by * k.guest_pitch_aligned + bx * bpb];
        // The block's 16 texels, 4 bytes each (RGBA).
        std::uint8_t rgba[64];
        if (c.squish_flags) {
          squish::Decompress(rgba, block, c.squish_flags);
        } else {
          for (std::uint32_t half = 0; half < c.channels; ++half) {
            // The half goes where DXT5 keeps its alpha, with the colour part left zero. Only the
            // decoded alpha is used: the first half becomes red and the second green.
            std::uint8_t dxt5[16] = {};
            std::memcpy(dxt5, block + 8 * half, 8);
            std::uint8_t decoded[64];
            squish::Decompress(decoded, dxt5, squish::kDxt5);
            for (std::uint32_t i = 0; i < 16; ++i) rgba[4 * i + half] = decoded[4 * i + 3];
          }
        }
        for (std::uint32_t i = 0; i < 16; ++i) {
          const std::uint8_t* ours = Texel(load, 4 * bx + i % 4, 4 * by + i / 4, 0);
          for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
            // Signed, so that a lower value gives a negative difference. One step is allowed
            // because a blend such as 1300 / 7 = 185.7 can be truncated or rounded. Channels not
            // filled above are not reached by this loop.
            const int difference = int(ours[ch]) - int(rgba[4 * i + ch]);
            if ((difference > 1 || difference < -1) && wrong++ < 6) {
              ADD_FAILURE() << "block (" << bx << ", " << by << ") texel " << i << " channel " << ch
                            << ": " << int(ours[ch]) << ", libsquish " << int(rgba[4 * i + ch]);
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// CTX1 and DXT3A equal the guest-texture conversions exactly, in every
// byte order: CTX1 to R8G8 directly, DXT3A through the DXT3 block it
// expands to, decoded by libsquish.
TEST_F(D3D12TextureLoadDecompressRunTest, CTX1AndDXT3AEqualTheGuestConversions) {
  const L kinds[] = {L::kLoadCTX1, L::kLoadDXT3A, L::kLoadDXT3AAs1111ToBGRA4};
  // 24 is six whole blocks, so a block's row can be compared in one piece. 14 ends two rows into
  // the last block.
  constexpr std::uint32_t kWidth = 24, kHeight = 14;
  std::mt19937 random(28);
  for (const L index : kinds) {
    for (std::uint32_t endian = 0; endian < 4; ++endian) {
      SCOPED_TRACE(BlobOf(index).name + std::string(" endian ") + std::to_string(endian));
      const auto guest_endian = qel::graphics::xenos::Endian(endian);
      Load load = MakeLoad(index, {Layout::kLinear, endian, kWidth, kHeight, 1}, random);
      const PlTextureLoadConstants& k = load.constants;
      const std::vector<std::uint8_t> source = load.source;
      ASSERT_TRUE(Run(index, load));
      std::uint32_t wrong = 0;
      for (std::uint32_t by = 0; by < k.size_blocks[1]; ++by) {
        for (std::uint32_t bx = 0; bx < k.size_blocks[0]; ++bx) {
          const std::uint8_t* block = &source[k.guest_offset + by * k.guest_pitch_aligned + bx * 8];
          // Expected host bytes of the block's texels, 2 per texel.
          std::uint8_t expected[4 * 8];
          // Rows of `expected` are 8 bytes apart for all kinds. DXT3A uses only the first 4 bytes
          // of each, with one byte per texel.
          std::uint32_t texel_bytes = 2;
          if (index == L::kLoadCTX1) {
            qel::graphics::texture_conversion::ConvertTexelCTX1ToR8G8(guest_endian, expected, block,
                                                                      8);
          } else {
            std::uint8_t dxt3[16];
            // The swap to host order happens in this conversion, so libsquish gets a plain DXT3
            // block.
            qel::graphics::texture_conversion::ConvertTexelDXT3AToDXT3(guest_endian, dxt3, block,
                                                                       16);
            std::uint8_t rgba[64];
            squish::Decompress(rgba, dxt3, squish::kDxt3);
            for (std::uint32_t i = 0; i < 16; ++i) {
              const std::uint32_t a = rgba[4 * i + 3];
              if (index == L::kLoadDXT3A) {
                texel_bytes = 1;
                expected[(i / 4) * 8 + i % 4] = std::uint8_t(a);
                continue;
              }
              // The 4-bit alpha's bits as B4G4R4A4 nibbles of 0 or 15.
              const std::uint32_t nibble = a / 17;
              // Bit 0 of the alpha fills the top nibble and bits 1 to 3 the nibbles from the
              // bottom up: alpha 5, binary 0101, gives 0xF000 + 0x00F0 = 0xF0F0.
              const std::uint32_t value = ((nibble >> 1) & 1) * 0x000F +
                                          ((nibble >> 2) & 1) * 0x00F0 +
                                          ((nibble >> 3) & 1) * 0x0F00 + (nibble & 1) * 0xF000;
              expected[(i / 4) * 8 + (i % 4) * 2] = std::uint8_t(value);
              expected[(i / 4) * 8 + (i % 4) * 2 + 1] = std::uint8_t(value >> 8);
            }
          }
          for (std::uint32_t row = 0; row < 4; ++row) {
            // Rows below the texture have no place in the destination: in the last block row, 4 *
            // 3 + 2 = 14 ends the loop.
            if (4 * by + row >= kHeight) break;
            const std::uint8_t* ours = Texel(load, 4 * bx, 4 * by + row, 0);
            if (std::memcmp(ours, expected + row * 8, 4 * texel_bytes) && wrong++ < 6) {
              ADD_FAILURE() << "block (" << bx << ", " << by << ") row " << row << " differs";
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// The kinds this backend has alone store, in their DXGI layouts, what the
// Vulkan backend's kinds 11, 13 and 30 give: over the same guest data, every
// texel samples to the same channels (the Vulkan modules run on lavapipe).
TEST_F(D3D12TextureLoadDecompressRunTest, DXGILayoutKindsSampleAsTheVulkanKinds) {
  struct Pair {
    L d3d12;
    L vulkan;
    // 3 for the 4:2:2 pairs, which carry no alpha to compare.
    std::uint32_t channels;
  };
  const Pair pairs[] = {
      {L::kLoadGBGR8ToGRGB8, L::kLoadGBGR8ToRGB8, 3},
      {L::kLoadBGRG8ToRGBG8, L::kLoadBGRG8ToRGB8, 3},
      {L::kLoadDXT3AAs1111ToBGRA4, L::kLoadDXT3AAs1111ToARGB4, 4},
  };
  std::unique_ptr<qel::graphics::vulkan::test::TextureLoadRunner> vulkan =
      qel::graphics::vulkan::test::TextureLoadRunner::Create();
  ASSERT_NE(vulkan, nullptr);
  std::mt19937 random(1030);
  for (const Pair& pair : pairs) {
    for (std::uint32_t endian = 0; endian < 4; ++endian) {
      SCOPED_TRACE(BlobOf(pair.d3d12).name + std::string(" endian ") + std::to_string(endian));
      const Geometry g = {Layout::kTiled2D, endian, 13, 9, 1};
      Load ours = MakeLoad(pair.d3d12, g, random);
      // Made separately because the host pitch can differ between the two kinds. The guest side is
      // tiled, and its pitch and offset follow from the geometry alone, so the source can be taken
      // over from the first load.
      Load theirs = MakeLoad(pair.vulkan, g, random);
      theirs.source = ours.source;
      ASSERT_TRUE(Run(pair.d3d12, ours));
      std::uint32_t groups[3];
      TextureLoadGroupCounts(pair.vulkan, theirs.constants, groups);
      std::string error;
      ASSERT_TRUE(vulkan->Run(qel::graphics::vulkan::GetTextureLoadShaderCode(
                                  pair.vulkan, TextureLoadShaderVariant::kUnscaled),
                              theirs.constants, theirs.source, theirs.dest, groups, error))
          << error;
      // Channels (R, G, B, A) of texel (x, y) as each host format samples.
      auto d3d12_channels = [&](std::uint32_t x, std::uint32_t y, std::uint32_t* rgba) {
        const PlTextureLoadConstants& c = ours.constants;
        if (pair.d3d12 == L::kLoadDXT3AAs1111ToBGRA4) {
          const std::uint8_t* t = Texel(ours, x, y, 0);
          const std::uint32_t v = t[0] | (t[1] << 8);
          // Blue is the lowest nibble and alpha the highest, where the Vulkan layout below has
          // alpha lowest and blue highest.
          rgba[0] = (v >> 8) & 15;
          rgba[1] = (v >> 4) & 15;
          rgba[2] = v & 15;
          rgba[3] = v >> 12;
          return;
        }
        // A 2 x 1 block: G8R8_G8B8 holds (G0, R, G1, B), R8G8_B8G8 (R, G0,
        // B, G1).
        const std::uint8_t* b = ours.dest.data() + c.host_offset + y * c.host_pitch + (x / 2) * 4;
        const bool grgb = pair.d3d12 == L::kLoadGBGR8ToGRGB8;
        rgba[0] = grgb ? b[1] : b[0];
        // Green is the one channel the two texels of a block do not share. Texel 3 is the second
        // of block 1: its green is byte 2 of a G, R, G, B block and byte 3 of an R, G, B, G one.
        rgba[1] = grgb ? b[2 * (x % 2)] : b[1 + 2 * (x % 2)];
        rgba[2] = grgb ? b[3] : b[2];
      };
      auto vulkan_channels = [&](std::uint32_t x, std::uint32_t y, std::uint32_t* rgba) {
        const PlTextureLoadConstants& c = theirs.constants;
        if (pair.vulkan == L::kLoadDXT3AAs1111ToARGB4) {
          // B4G4R4A4_UNORM_PACK16: blue in bits 12-15, alpha in 0-3.
          const std::uint8_t* t = Texel(theirs, x, y, 0);
          const std::uint32_t v = t[0] | (t[1] << 8);
          rgba[0] = (v >> 4) & 15;
          rgba[1] = (v >> 8) & 15;
          rgba[2] = v >> 12;
          rgba[3] = v & 15;
          return;
        }
        // RGBA8 texels, two per guest block.
        const std::uint8_t* t = theirs.dest.data() + c.host_offset + y * c.host_pitch + x * 4;
        for (std::uint32_t ch = 0; ch < 3; ++ch) rgba[ch] = t[ch];
      };
      const bool blocks_4x4 = IsBlockDecompressor(pair.d3d12);
      // Either way a count of texel rows, as 4:2:2 blocks are one texel high.
      const std::uint32_t rows = blocks_4x4 ? g.height : ours.constants.size_blocks[1];
      std::uint32_t wrong = 0;
      for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < g.width; ++x) {
          // Zeroed because the 4:2:2 paths leave alpha unset, and the failure message prints all
          // four channels.
          std::uint32_t a[4] = {}, b[4] = {};
          d3d12_channels(x, y, a);
          vulkan_channels(x, y, b);
          if (!std::equal(a, a + pair.channels, b) && wrong++ < 4) {
            ADD_FAILURE() << "texel (" << x << ", " << y << "): " << a[0] << " " << a[1] << " "
                          << a[2] << " " << a[3] << ", Vulkan " << b[0] << " " << b[1] << " "
                          << b[2] << " " << b[3];
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

}  // namespace
