/*
 * Tests the compute shaders that convert guest texture data to host layouts. The modules are first
 * checked as SPIR-V without being run. The fixture tests then dispatch them through a
 * TextureLoadRunner and compare the output with a reference: the CPU model ModelTextureLoad on
 * random data, words computed by hand, the original depth codes, or the driver's own block
 * decoding. A dispatch needs its steps in order: fill PlTextureLoadConstants, size the buffers to
 * suit, get the group counts from TextureLoadGroupCounts, and run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graphics/vulkan/texture_load_shaders.h"
#include "qel/graphics/texture_util.h"
#include "qel_test/spirv_check.h"
#include "qel_test/vulkan_environment.h"
#include "texture_load_shaders_test_util.h"

namespace qel::graphics::vulkan::test {
namespace {

using L = TextureCache::LoadShaderIndex;
using Variant = TextureLoadShaderVariant;

// The four indices without a module are listed by hand. The bound makes the answer false for
// kLoadShaderCount itself, which the first test asks about. Adding or removing a module means
// changing this list and the totals checked at the end of that test.
bool HasModule(std::uint32_t index) {
  return index < TextureCache::kLoadShaderCount && index != 8 && index != 10 && index != 12 &&
         index != 29;
}

// Indices that also have a module for scaled data, a subset of those accepted by HasModule: 8 + 1
// + 10 + 2 = 21.
bool HasScaledModule(std::uint32_t index) {
  return index <= 7 || index == 9 || (index >= 14 && index <= 23) || index == 33 ||
         index == 34;
}

TEST(TextureLoadShaders, ModulesExistValidateAndDeclareTheLoadInterface) {
  std::uint32_t unscaled_count = 0, scaled_count = 0;
  // The loop goes one past the last index on purpose: the lookup has to return an empty span
  // there.
  for (std::uint32_t index = 0; index <= TextureCache::kLoadShaderCount; ++index) {
    for (Variant variant : {Variant::kUnscaled, Variant::kScaled}) {
      SCOPED_TRACE("load shader " + std::to_string(index) +
                   (variant == Variant::kScaled ? " scaled" : ""));
      const std::span<const std::uint32_t> code = GetTextureLoadShaderCode(L(index), variant);
      const bool expected =
          variant == Variant::kScaled ? HasScaledModule(index) : HasModule(index);
      // Works both ways: a module where none is expected fails just like a missing one.
      ASSERT_EQ(!code.empty(), expected);
      if (code.empty()) {
        continue;
      }
      (variant == Variant::kScaled ? scaled_count : unscaled_count) += 1;
      const std::vector<std::uint32_t> words(code.begin(), code.end());
      // The result is the validator's message, so empty text means a valid module.
      EXPECT_EQ(qel::test::ValidateSpirv(words), "");
      const std::string text = qel::test::DisassembleSpirv(words);
      EXPECT_EQ(qel::test::CountSpirvLines(text, "OpEntryPoint GLCompute %main \"main\""), 1u);
      // The group counts passed to a dispatch are worked out for this group size; with another one
      // they would cover the wrong area.
      EXPECT_EQ(qel::test::CountSpirvLines(text, "OpExecutionMode %main LocalSize 4 32 1"), 1u);
      // The 40-byte push constant block: eight members, the last at 36.
      EXPECT_EQ(qel::test::CountSpirvLines(text, "OpMemberDecorate %PlTextureLoadConstants 4 "
                                                 "Offset 16"),
                1u);
      EXPECT_EQ(qel::test::CountSpirvLines(text, "OpMemberDecorate %PlTextureLoadConstants 7 "
                                                 "Offset 36"),
                1u);
      EXPECT_EQ(qel::test::CountSpirvLines(text, "OpVariable %_ptr_PushConstant_"), 1u);
      // Destination at set 0, source at set 1, both binding 0, with the
      // source's vector size.
      EXPECT_EQ(qel::test::CountSpirvLines(text, "DescriptorSet 0"), 1u);
      EXPECT_EQ(qel::test::CountSpirvLines(text, "DescriptorSet 1"), 1u);
      EXPECT_EQ(qel::test::CountSpirvLines(text, "Binding 0"), 2u);
      // Load shader 0 is the one that views a buffer as pairs of 32-bit words; in the others such
      // an array must not appear.
      EXPECT_EQ(qel::test::CountSpirvLines(text, "OpDecorate %_runtimearr_v2uint ArrayStride 8"),
                index == 0 ? 1u : 0u);
    }
  }
  // Fixed totals catch a change made to the predicates and the modules together, which the
  // comparison in the loop would accept.
  EXPECT_EQ(unscaled_count, 31u);
  EXPECT_EQ(scaled_count, 21u);
}

// One dispatch on lavapipe against the model over random guest data.
struct LoadCase {
  std::uint32_t index;
  Variant variant;
  bool tiled;
  bool tiled_3d;
  // Two bits, 0 to 3; a larger value would spill into the scale bits of the info word.
  std::uint32_t endian;
  // Unscaled size in blocks, and the scale.
  std::uint32_t width, height, depth;
  // Cases for unscaled modules leave these out and get 1 x 1.
  std::uint32_t sx = 1, sy = 1;
};

// Puts all the parameters of a case into the failure trace, so that it can be set up again on its
// own. A scaled case without the tiled bit says so instead of "linear", because its data is tiled
// either way.
std::string CaseName(const LoadCase& c) {
  return "shader " + std::to_string(c.index) +
         (c.variant == Variant::kScaled ? " scaled " : " ") +
         std::to_string(c.sx) + "x" + std::to_string(c.sy) +
         (c.tiled ? " tiled" : c.variant == Variant::kScaled ? " tiled bit clear" : " linear") +
         (c.tiled_3d ? " 3D" : "") + " endian " + std::to_string(c.endian) + " size " +
         std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
         std::to_string(c.depth);
}

// Works for any non-zero multiple, not just powers of two, as long as v + to - 1 fits in 32 bits.
// RoundUp(37, 32) is 68 / 32 * 32 = 64.
constexpr std::uint32_t RoundUp(std::uint32_t v, std::uint32_t to) {
  return (v + to - 1) / to * to;
}

class TextureLoadShadersRun : public qel::test::VulkanTest {
 protected:
  // The environment comes up before the runner. After a failed assertion here GoogleTest skips the
  // test body, so the tests can use runner_ without checking it.
  void SetUp() override {
    qel::test::VulkanTest::SetUp();
    runner_ = TextureLoadRunner::Create();
    ASSERT_NE(runner_, nullptr);
  }
  // The reverse order of SetUp: the runner goes while the environment it was created in still
  // exists.
  void TearDown() override {
    runner_.reset();
    qel::test::VulkanTest::TearDown();
  }

  // Runs the case and compares with the model; the 16-bit float outputs
  // may differ from the model by one step of the half (the GPU's division
  // is not correctly rounded).
  void RunCase(const LoadCase& c, std::mt19937& random) {
    // The assertions below return only from RunCase. The caller carries on with its next case
    // unless it looks at HasFailure.
    SCOPED_TRACE(CaseName(c));
    const L index = L(c.index);
    const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
    const std::uint32_t bpb_log2 = GuestBlockBytesLog2(index);
    // An invocation handles this many blocks of a row together, which is why widths are rounded up
    // to it below.
    const std::uint32_t blocks = 1u << info.guest_x_blocks_per_thread_log2;
    const bool scaled = c.variant == Variant::kScaled;
    PlTextureLoadConstants constants = {};
    // Bit 0 is tiled, bit 1 is 3D, bits 2 and 3 hold the endianness, the x scale starts at bit 4
    // and the y scale at bit 7. A tiled 2D case with endian 2 at 1 x 1 gives 1 + 8 + 16 + 128 =
    // 153.
    constants.info = (c.tiled ? 1u : 0u) | (c.tiled_3d ? 2u : 0u) | (c.endian << 2) |
                     (c.sx << 4) | (c.sy << 7);
    // Not zero, so a module that forgets to add the offset reads other random bytes and differs
    // from the model.
    constants.guest_offset = 4096;
    std::uint64_t source_bytes;
    // The pitch has two units: blocks for tiled data, as in this branch, and bytes for linear
    // data, as in the other.
    if (c.tiled || scaled) {
      constants.guest_pitch_aligned = RoundUp(c.width, 32);
      constants.guest_z_stride_block_rows_aligned = RoundUp(c.height, 32);
      const std::uint32_t right = RoundUp(c.width, 32), bottom = RoundUp(c.height, 32);
      source_bytes = c.tiled_3d ? texture_util::GetTiledAddressUpperBound3D(
                                      right, bottom, RoundUp(c.depth, 4),
                                      constants.guest_pitch_aligned,
                                      constants.guest_z_stride_block_rows_aligned, bpb_log2)
                                : texture_util::GetTiledAddressUpperBound2D(
                                      right, bottom, constants.guest_pitch_aligned, bpb_log2) *
                                      std::uint64_t(c.depth);
      // An unscaled block stands for sx x sy scaled ones, so a 3 x 3 scale needs nine times the
      // bytes.
      source_bytes *= c.sx * c.sy;
    } else {
      // For example, 37 blocks of 4 bytes taken 8 at a time become 40 blocks or 160 bytes, and the
      // row is padded to 256.
      constants.guest_pitch_aligned = RoundUp(RoundUp(c.width, blocks) << bpb_log2, 256);
      // One row more than the height, so that stepping between slices by the height instead of the
      // stride reads the wrong rows and is noticed.
      constants.guest_z_stride_block_rows_aligned = c.height + 1;
      source_bytes = std::uint64_t(constants.guest_pitch_aligned) *
                     constants.guest_z_stride_block_rows_aligned * c.depth;
    }
    source_bytes += constants.guest_offset + 256;
    // The size is passed in scaled blocks, while the pitch and z stride above stay unscaled.
    constants.size_blocks[0] = c.width * c.sx;
    constants.size_blocks[1] = c.height * c.sy;
    constants.size_blocks[2] = c.depth;
    const bool decompress = IsBlockDecompressor(index);
    // A texel height that cuts the last block row short.
    constants.height_texels = decompress ? c.height * 4 - 2 : c.height;
    // A decompressor turns a block into four texels across, and bytes_per_host_block counts a
    // single texel for it, hence the factor 4.
    const std::uint32_t row_bytes =
        RoundUp(constants.size_blocks[0], blocks) * info.bytes_per_host_block * (decompress ? 4 : 1);
    // The 48 bytes in front, at least 16 spare bytes in each row and 64 behind the last one should
    // keep the fill value, so writes that stray into them show up in the comparison.
    constants.host_offset = 48;
    constants.host_pitch = RoundUp(row_bytes, 16) + 16;
    const std::uint32_t rows = decompress ? constants.height_texels : constants.size_blocks[1];
    const std::uint64_t dest_bytes =
        constants.host_offset + std::uint64_t(constants.host_pitch) * rows * c.depth + 64;

    std::vector<std::uint8_t> source(source_bytes);
    for (std::uint8_t& byte : source) {
      byte = std::uint8_t(random());
    }
    // Both buffers start with the same fill, so bytes that neither side writes compare equal.
    std::vector<std::uint8_t> expected(dest_bytes, 0xCD);
    ASSERT_TRUE(ModelTextureLoad(index, c.variant, constants, source, expected));
    std::vector<std::uint8_t> actual(dest_bytes, 0xCD);
    std::uint32_t groups[3];
    TextureLoadGroupCounts(index, constants, groups);
    std::string error;
    ASSERT_TRUE(runner_->Run(GetTextureLoadShaderCode(index, c.variant), constants, source,
                             actual, groups, error))
        << error;
    // Relies on the enumerators between these two being contiguous and all having 16-bit float
    // outputs.
    const bool halves = index >= L::kLoadR16UnormToFloat && index <= L::kLoadRGBA16SnormToFloat;
    std::uint32_t mismatches = 0;
    // Gives up after eight mismatches to keep the log readable when a module is wrong throughout.
    // Halves are read as byte pairs, which line up because the host offset is even.
    for (std::size_t i = 0; i + 1 < dest_bytes && mismatches < 8; i += halves ? 2 : 1) {
      if (halves) {
        const std::int32_t a = actual[i] | (actual[i + 1] << 8);
        const std::int32_t e = expected[i] | (expected[i + 1] << 8);
        // Neighbouring halves of one sign have neighbouring bit patterns, so the integer
        // difference counts steps: 0x3BFF passes for 0x3C00, 0x3BFE does not.
        if (std::abs(a - e) > 1) {
          ADD_FAILURE() << "half at byte " << i << ": 0x" << std::hex << a << " expected 0x" << e;
          ++mismatches;
        }
      } else if (actual[i] != expected[i]) {
        ADD_FAILURE() << "byte " << i << ": " << std::uint32_t(actual[i]) << " expected "
                      << std::uint32_t(expected[i]);
        ++mismatches;
      }
    }
    // The model writes every byte a correct module writes: something of
    // the fill must have gone.
    EXPECT_NE(expected, std::vector<std::uint8_t>(dest_bytes, 0xCD));
  }

  std::unique_ptr<TextureLoadRunner> runner_;
};

TEST_F(TextureLoadShadersRun, UnscaledModulesEqualTheModelTiledAndLinear) {
  // One generator serves all the cases, so the bytes of a case depend on the cases before it.
  // Adding or moving one changes the data of those that follow, though the same list gives the
  // same data in each run.
  std::mt19937 random(101);
  for (std::uint32_t index = 0; index < TextureCache::kLoadShaderCount; ++index) {
    if (!HasModule(index)) {
      continue;
    }
    const bool decompress = IsBlockDecompressor(L(index));
    // Sizes are in blocks. 37 is more than one 32-block tile and a multiple of nothing useful to
    // the shader, so the last invocation of a row is partly filled; 9 x 5 compressed blocks stand
    // for 36 x 20 texels.
    const std::uint32_t width = decompress ? 9 : 37;
    const std::uint32_t height = decompress ? 5 : 19;
    for (std::uint32_t endian = 0; endian < 4; ++endian) {
      for (bool tiled : {false, true}) {
        RunCase({index, Variant::kUnscaled, tiled, false, endian, width, height, 1}, random);
      }
    }
    // 3D tiling over slices, and a linear stack of slices.
    RunCase({index, Variant::kUnscaled, true, true, 2, width, height, 5}, random);
    RunCase({index, Variant::kUnscaled, false, false, 1, width, 3, 3}, random);
    // Edge sizes: one block, and one block more than an invocation covers.
    const std::uint32_t blocks =
        1u << TextureCache::GetLoadShaderInfo(L(index))->guest_x_blocks_per_thread_log2;
    RunCase({index, Variant::kUnscaled, true, false, 2, 1, 1, 1}, random);
    RunCase({index, Variant::kUnscaled, false, false, 3, blocks + 1, 33, 1}, random);
    RunCase({index, Variant::kUnscaled, true, false, 1, blocks + 1, 35, 1}, random);
    // Stops after the first failing shader, by which time all of its own cases have been run and
    // reported.
    if (HasFailure()) {
      return;
    }
  }
}

TEST_F(TextureLoadShadersRun, ScaledModulesEqualTheModel) {
  std::mt19937 random(1101);
  // The unequal pairs expose an exchange of x and y, and 3 is not a power of two, so a shift
  // cannot pass for the multiplication.
  const std::uint32_t scales[][2] = {{2, 1}, {1, 2}, {2, 2}, {3, 3}};
  for (std::uint32_t index = 0; index < TextureCache::kLoadShaderCount; ++index) {
    if (!HasScaledModule(index)) {
      continue;
    }
    for (const auto& scale : scales) {
      // The tiled bit stays clear: scaled data is always tiled.
      RunCase({index, Variant::kScaled, false, false, 2, 21, 7, 1, scale[0], scale[1]}, random);
      RunCase({index, Variant::kScaled, true, true, 1, 11, 5, 2, scale[0], scale[1]}, random);
    }
    if (HasFailure()) {
      return;
    }
  }
}

// Vectors: one invocation over linear guest words (no byte swap unless
// given), its host output checked word by word.
struct Vector {
  const char* name;
  std::uint32_t index;
  std::uint32_t endian;
  std::vector<std::uint32_t> guest_words;
  // Host output words from the start (first rows for the decompressors),
  // and which to compare (a mask per word).
  std::vector<std::uint32_t> host_words;
  // Needs an entry for each host word, since the comparison uses one index for both lists. A mask
  // of 0xFFFF, for instance, checks the first 16-bit output and ignores its neighbour.
  std::vector<std::uint32_t> masks;
};

// The bit pattern of a float, so that float outputs fit into the same word lists as the rest.
std::uint32_t F(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST_F(TextureLoadShadersRun, ConversionVectors) {
  // DXT1 block: c0 = 0x8410, c1 = 0, texel indices 0, 2, 3 for texels 0-2.
  const std::uint32_t dxt1 = 0x8410, dxt1_indices = 0 | (2 << 2) | (3 << 4);
  // DXT4/5 alpha with 3-bit indices 2-7 for texels 0-5.
  auto alpha_block = [](std::uint32_t a0, std::uint32_t a1) {
    // The two end values take bytes 0 and 1, and the 3-bit indices follow from bit 16. Texel 0
    // gets index 2 and texel 5 index 7; the remaining texels stay at index 0.
    std::uint64_t bits = a0 | (a1 << 8);
    for (std::uint32_t i = 0; i < 6; ++i) {
      bits |= std::uint64_t(i + 2) << (16 + 3 * i);
    }
    return std::vector<std::uint32_t>{std::uint32_t(bits), std::uint32_t(bits >> 32)};
  };
  // The order of the ends selects the ramp. With 200 and 100, index 2 is (6 x 200 + 100) / 7 =
  // 185, the fraction dropped. With 100 and 200 below, index 2 is (4 x 100 + 200) / 5 = 120, and
  // indices 6 and 7 mean 0 and 255. The two zero words are the color half, which the masks leave
  // out.
  std::vector<std::uint32_t> dxt5_high = {alpha_block(200, 100)[0], alpha_block(200, 100)[1],
                                          0, 0};
  std::vector<std::uint32_t> dxt5_low = {alpha_block(100, 200)[0], alpha_block(100, 200)[1], 0,
                                         0};
  // In the DXT1 row 0x8410 widens to 0x84, 0x82, 0x84, and index 2 keeps two thirds of it (0x58,
  // 0x56, 0x58) because c1 is black. In the float depth row the low byte is not depth, so
  // 0x000000FF loads as 0, and 0x08000000 has a zero exponent and half the mantissa range: 2^-14 /
  // 2 = 2^-15. For CTX1, index 2 gives (2 x 200 + 100) / 3 = 166 = 0xA6 and (2 x 10 + 20) / 3 = 13
  // = 0x0D.
  const Vector vectors[] = {
      {"6 swaps red and blue", 6, 0, {0xF800001Fu, 0x000007E0u}, {0x001FF800u, 0x000007E0u},
       {~0u, ~0u}},
      {"9 rotates the nibbles", 9, 0, {0x00001234u}, {0x00002341u}, {0xFFFFu}},
      {"1 ignores endian 2", 1, 2, {0x11223344u}, {0x11223344u}, {~0u}},
      {"1 applies endian 1", 1, 1, {0x11223344u}, {0x22114433u}, {~0u}},
      {"2 reverses with endian 2", 2, 2, {0x11223344u}, {0x44332211u}, {~0u}},
      {"16 widens red 0x7FF and 0x400", 16, 0, {0x7FFu, 0x400u}, {0xFFFFu, 0xFFFF0000u, 0x8010u,
       0xFFFF0000u}, {0xFFFFu, 0xFFFF0000u, 0xFFFFu, 0xFFFF0000u}},
      {"17 maps 0x400 like 0x401", 17, 0, {0x400u, 0x401u}, {0x8001u, 0x7FFF0000u, 0x8001u,
       0x7FFF0000u}, {0xFFFFu, 0xFFFF0000u, 0xFFFFu, 0xFFFF0000u}},
      {"18 maps 0xFFFF to 1.0", 18, 0, {0x0000FFFFu}, {0x00003C00u}, {~0u}},
      {"19 maps 0x8000 and 0x8001 to -1.0", 19, 0, {0x80018000u}, {0xBC00BC00u}, {~0u}},
      {"33 depth", 33, 0, {0xFFFFFF00u, 0x80000000u, 0x00000100u},
       {F(1.0f), F(0.5f), F(0x1p-24f)}, {~0u, ~0u, ~0u}},
      {"34 float depth", 34, 0, {0xF0000000u, 0x08000000u, 0x00000100u, 0x000000FFu},
       {F(1.0f), F(0x1p-15f), F(0x1p-34f), 0u}, {~0u, ~0u, ~0u, ~0u}},
      {"11 expands 4:2:2", 11, 0, {0x44332211u}, {0x22221144u, 0x22223344u}, {~0u, ~0u}},
      {"24 DXT1 four colors", 24, 0, {dxt1, dxt1_indices}, {0xFF848284u, 0xFF585658u,
       0xFF2C2B2Cu}, {~0u, ~0u, ~0u}},
      {"24 DXT1 c0 = c1 index 3 transparent", 24, 0, {0x84108410u, 3u}, {0u}, {~0u}},
      {"26 DXT5 alpha a0 > a1", 26, 0, dxt5_high,
       {185u << 24, 171u << 24, 157u << 24, 142u << 24, 128u << 24, 114u << 24},
       {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u}},
      {"26 DXT5 alpha a0 <= a1", 26, 0, dxt5_low,
       {120u << 24, 140u << 24, 160u << 24, 180u << 24, 0u << 24, 255u << 24},
       {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u}},
      // Endpoint 0 = (200, 10), endpoint 1 = (100, 20); texels 0, 1 with
      // indices 2, 3.
      {"32 CTX1", 32, 0, {0x6414C80Au, 2u | (3u << 2)}, {0x0DA6u | (0x1085u << 16)}, {~0u}},
      // Texels 0-3 with the nibbles 1, 2, 4, 8.
      {"30 DXT3A as 1:1:1:1", 30, 0, {0x8421u, 0u}, {0xF000000Fu, 0x00F00F00u}, {~0u, ~0u}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const L index = L(v.index);
    const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
    const std::uint32_t blocks = 1u << info.guest_x_blocks_per_thread_log2;
    const bool decompress = IsBlockDecompressor(index);
    PlTextureLoadConstants constants = {};
    constants.info = v.endian << 2;
    constants.guest_pitch_aligned = 256;
    constants.guest_z_stride_block_rows_aligned = 1;
    // Just the blocks of one invocation in a single row. Source bytes after the words of the
    // vector stay zero.
    constants.size_blocks[0] = blocks;
    constants.size_blocks[1] = 1;
    constants.size_blocks[2] = 1;
    constants.height_texels = decompress ? 4 : 1;
    constants.host_pitch = 256;
    std::vector<std::uint8_t> source(256);
    for (std::size_t i = 0; i < v.guest_words.size(); ++i) {
      for (std::uint32_t b = 0; b < 4; ++b) {
        // Splitting the words by shifts stores them in little-endian order whatever the byte order
        // of the machine.
        source[4 * i + b] = std::uint8_t(v.guest_words[i] >> (8 * b));
      }
    }
    std::vector<std::uint8_t> model(1024, 0);
    // The model has to produce the listed words as well. Comparing it only with the GPU would miss
    // a mistake made in both.
    ASSERT_TRUE(ModelTextureLoad(index, Variant::kUnscaled, constants, source, model));
    std::vector<std::uint8_t> actual(1024, 0);
    std::uint32_t groups[3];
    TextureLoadGroupCounts(index, constants, groups);
    std::string error;
    ASSERT_TRUE(runner_->Run(GetTextureLoadShaderCode(index, Variant::kUnscaled), constants,
                             source, actual, groups, error))
        << error;
    for (std::size_t i = 0; i < v.host_words.size(); ++i) {
      SCOPED_TRACE("word " + std::to_string(i));
      // Decompressed RGBA8 texels lie in rows of four.
      const std::size_t offset =
          decompress && info.bytes_per_host_block == 4 ? (i / 4) * constants.host_pitch + (i % 4) * 4
                                                       : 4 * i;
      std::uint32_t gpu_word, model_word;
      // Word 4 of a DXT5 vector is the first texel of the second row and lies at byte 256, not 16.
      std::memcpy(&gpu_word, actual.data() + offset, 4);
      std::memcpy(&model_word, model.data() + offset, 4);
      EXPECT_EQ(gpu_word & v.masks[i], v.host_words[i] & v.masks[i])
          << std::hex << gpu_word << " expected " << v.host_words[i];
      EXPECT_EQ(model_word & v.masks[i], v.host_words[i] & v.masks[i])
          << std::hex << "model " << model_word;
    }
  }
}


// A loaded 24-bit depth code converts back to itself the way host depth is
// read (roundEven(f * 16777215) in single precision), odd codes below 2^23
// and the top of the range included.
TEST_F(TextureLoadShadersRun, UnormDepthLoadsConvertBackToTheirCodes) {
  // Fifteen chosen codes, filled up with random odd ones to 64. 64 words of 4 bytes use up the
  // 256-byte source and the 256-byte row pitch, so a longer list needs both enlarged.
  std::vector<std::uint32_t> codes = {0, 1, 2, 3, 5, 7, 0x3FFFFF, 0x400001, 0x7FFFFD,
                                      0x7FFFFF, 0x800000, 0x800001, 0xFFFFFD, 0xFFFFFE,
                                      0xFFFFFF};
  std::mt19937 random(24);
  while (codes.size() < 64) {
    codes.push_back((random() & 0x7FFFFF) | 1);
  }
  const L index = L::kLoadDepthUnorm24;
  PlTextureLoadConstants constants = {};
  constants.guest_pitch_aligned = 256;
  constants.guest_z_stride_block_rows_aligned = 1;
  constants.size_blocks[0] = std::uint32_t(codes.size());
  constants.size_blocks[1] = 1;
  constants.size_blocks[2] = 1;
  constants.height_texels = 1;
  constants.host_pitch = 256;
  std::vector<std::uint8_t> source(256);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The depth code takes the upper 24 bits. The 0x5A below it must not leak into the loaded
    // depth.
    const std::uint32_t word = (codes[i] << 8) | 0x5A;
    std::memcpy(source.data() + 4 * i, &word, 4);
  }
  std::vector<std::uint8_t> actual(1024, 0);
  std::uint32_t groups[3];
  TextureLoadGroupCounts(index, constants, groups);
  std::string error;
  ASSERT_TRUE(runner_->Run(GetTextureLoadShaderCode(index, Variant::kUnscaled), constants, source,
                           actual, groups, error))
      << error;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE("code " + std::to_string(codes[i]));
    float depth;
    std::memcpy(&depth, actual.data() + 4 * i, 4);
    // volatile makes the product a stored single-precision value; kept at a higher precision it
    // could round to a different code. nearbyint then rounds ties to even in the default rounding
    // mode, as roundEven does.
    volatile float scaled = depth * 16777215.0f;
    EXPECT_EQ(std::uint32_t(std::nearbyint(scaled)), codes[i]);
  }
}

// The run-time forms of the 32-bit copy for scaled data: compiled as the
// program compiles them, valid, and equal to the scaled model.
TEST_F(TextureLoadShadersRun, RunTimeScaledCopiesCompileAndEqualTheModel) {
  using Bindings = TextureLoadRunner::Bindings;
  struct Form {
    const char* name;
    const char* text;
    Bindings bindings;
  };
  const Form forms[] = {
      {"texel buffer source", kTextureLoad32bpbScaledTexelBufferGlsl,
       Bindings::kTexelBufferSource},
      {"storage image destination", kTextureLoad32bpbScaledStorageImageGlsl,
       Bindings::kStorageImageDest},
  };
  const std::uint32_t scales[][2] = {{2, 1}, {1, 2}, {2, 2}, {3, 3}};
  std::mt19937 random(2101);
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<std::uint32_t> spirv;
    std::string error;
    // These forms are compiled from text here and have no load shader index, so the checks of the
    // first test do not reach them and are made again below.
    ASSERT_TRUE(CompileComputeGlsl(form.text, spirv, error)) << error;
    EXPECT_EQ(qel::test::ValidateSpirv(spirv), "");
    const std::string text = qel::test::DisassembleSpirv(spirv);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpExecutionMode %main LocalSize 4 32 1"), 1u);
    for (const auto& scale : scales) {
      for (bool tiled_3d : {false, true}) {
        const std::uint32_t sx = scale[0], sy = scale[1];
        SCOPED_TRACE("scale " + std::to_string(sx) + "x" + std::to_string(sy) +
                     (tiled_3d ? " 3D" : " 2D"));
        const std::uint32_t width = 13, height = 7, depth = tiled_3d ? 2 : 1;
        PlTextureLoadConstants constants = {};
        // 3 sets the tiled and 3D bits, 1 the tiled bit alone; the endianness is 2 in both.
        constants.info = (tiled_3d ? 3u : 1u) | (2u << 2) | (sx << 4) | (sy << 7);
        constants.guest_offset = 4096;
        constants.guest_pitch_aligned = 32;
        constants.guest_z_stride_block_rows_aligned = 32;
        constants.size_blocks[0] = width * sx;
        constants.size_blocks[1] = height * sy;
        // The image form writes a single slice, even when the source is addressed with 3D tiling.
        constants.size_blocks[2] = form.bindings == Bindings::kStorageImageDest ? 1 : depth;
        constants.height_texels = height;
        // The storage image form writes tight rows of 4-byte blocks.
        const bool image = form.bindings == Bindings::kStorageImageDest;
        const std::uint32_t image_width = constants.size_blocks[0];
        // At an x scale of 2 the 13 blocks become 26. An image row is then 26 x 4 = 104 bytes, and
        // a buffer row 32 x 4 + 32 = 160, of which the last 32 have to keep the fill.
        constants.host_pitch = image ? image_width * 4 : RoundUp(image_width, 8) * 4 + 32;
        constants.host_offset = image ? 0 : 32;
        const std::uint64_t source_bytes =
            constants.guest_offset +
            std::uint64_t(tiled_3d ? texture_util::GetTiledAddressUpperBound3D(32, 32, 4, 32, 32, 2)
                                   : texture_util::GetTiledAddressUpperBound2D(32, 32, 32, 2)) *
                sx * sy +
            256;
        std::vector<std::uint8_t> source(source_bytes);
        for (std::uint8_t& byte : source) {
          byte = std::uint8_t(random());
        }
        // The 32 bytes added for the image form take what the model writes past the end of the
        // last row: 26 blocks run on to 32, which is 24 bytes too far.
        const std::uint64_t dest_bytes =
            constants.host_offset +
            std::uint64_t(constants.host_pitch) * constants.size_blocks[1] *
                constants.size_blocks[2] +
            (image ? 32 : 0);
        std::vector<std::uint8_t> expected(dest_bytes, 0xCD);
        ASSERT_TRUE(ModelTextureLoad(L::kLoad32bpb, Variant::kScaled, constants, source,
                                     expected));
        std::vector<std::uint8_t> actual(dest_bytes, 0xCD);
        std::uint32_t groups[3];
        TextureLoadGroupCounts(L::kLoad32bpb, constants, groups);
        ASSERT_TRUE(runner_->RunVariant(spirv, form.bindings, constants, source, actual,
                                        image_width, constants.size_blocks[1], groups, error))
            << error;
        if (image) {
          // The model writes whole invocations; the image form stops at
          // the width, so only the image's texels are compared.
          expected.resize(std::size_t(image_width) * 4 * constants.size_blocks[1]);
          actual.resize(expected.size());
        }
        // The whole buffers are compared, so for the texel buffer form the offset and the row
        // padding are checked for stray writes too.
        EXPECT_EQ(actual, expected);
      }
    }
  }
}

// The block decompressors agree with the driver's own BC decoding of the
// same blocks to within one step per channel.
TEST_F(TextureLoadShadersRun, DecompressorsAgreeWithTheDriversBlockDecoding) {
  struct Case {
    std::uint32_t index;
    VkFormat format;
    // How many channels to compare, counted from the first; what the driver returns for the others
    // is ignored.
    std::uint32_t channels;
  };
  const Case cases[] = {
      {24, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 4}, {25, VK_FORMAT_BC2_UNORM_BLOCK, 4},
      {26, VK_FORMAT_BC3_UNORM_BLOCK, 4},      {27, VK_FORMAT_BC5_UNORM_BLOCK, 2},
      {31, VK_FORMAT_BC4_UNORM_BLOCK, 1},
  };
  std::mt19937 random(3101);
  constexpr std::uint32_t kWidth = 32, kHeight = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE("load shader " + std::to_string(c.index));
    const L index = L(c.index);
    const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
    const std::uint32_t bpb = 1u << GuestBlockBytesLog2(index);
    std::vector<std::uint8_t> blocks((kWidth / 4) * (kHeight / 4) * bpb);
    for (std::uint8_t& byte : blocks) {
      byte = std::uint8_t(random());
    }
    // Some DXT1 blocks in each mode for sure: c0 > c1 and c0 <= c1.
    if (index == L::kLoadDXT1ToRGBA8) {
      for (std::size_t b = 0; b < blocks.size(); b += 8) {
        // Odd blocks are meant for the four-color mode (c0 > c1) and even ones for the other.
        // Where the random colors come in the opposite order, the two 16-bit values are exchanged
        // and the index bits stay as drawn.
        const bool four = (b / 8) & 1;
        std::uint8_t* block = blocks.data() + b;
        const std::uint32_t c0 = block[0] | (block[1] << 8), c1 = block[2] | (block[3] << 8);
        if ((c0 > c1) != four) {
          std::swap(block[0], block[2]);
          std::swap(block[1], block[3]);
        }
      }
    }
    PlTextureLoadConstants constants = {};
    // Rows without gaps: 8 blocks take 64 bytes at 8 bytes per block and 128 at 16. The driver
    // gets the same bytes, so info stays 0, with no tiling and no byte swap.
    constants.guest_pitch_aligned = (kWidth / 4) * bpb;
    constants.guest_z_stride_block_rows_aligned = kHeight / 4;
    constants.size_blocks[0] = kWidth / 4;
    constants.size_blocks[1] = kHeight / 4;
    constants.size_blocks[2] = 1;
    constants.height_texels = kHeight;
    constants.host_pitch = kWidth * info.bytes_per_host_block;
    std::vector<std::uint8_t> converted(std::size_t(constants.host_pitch) * kHeight, 0xCD);
    std::uint32_t groups[3];
    TextureLoadGroupCounts(index, constants, groups);
    std::string error;
    ASSERT_TRUE(runner_->Run(GetTextureLoadShaderCode(index, Variant::kUnscaled), constants,
                             blocks, converted, groups, error))
        << error;
    std::vector<std::uint32_t> sampled;
    ASSERT_TRUE(runner_->SampleCompressed(c.format, blocks, kWidth, kHeight, sampled, error))
        << error;
    std::uint32_t mismatches = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      // The limit is tested between texels, so the channels of one texel are reported together and
      // the count can end slightly above eight.
      for (std::uint32_t x = 0; x < kWidth && mismatches < 8; ++x) {
        const std::uint8_t* ours =
            converted.data() + y * constants.host_pitch + x * info.bytes_per_host_block;
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
          const std::int32_t theirs = std::int32_t((sampled[y * kWidth + x] >> (8 * ch)) & 0xFF);
          // Lavapipe interpolates the 3-bit alpha ramps of BC3-BC5 only
          // approximately (248 and 11 at index 7 give 46 where the exact
          // value is 44.86): one more step there.
          const bool alpha_ramp = c.index == 27 || c.index == 31 || (c.index == 26 && ch == 3);
          if (std::abs(std::int32_t(ours[ch]) - theirs) > (alpha_ramp ? 2 : 1)) {
            // Finds the source block for the message: texel (5, 6) lies in block (1, 1), which is
            // number 1 x 8 + 1 = 9.
            const std::uint8_t* block = blocks.data() + ((y / 4) * (kWidth / 4) + x / 4) * bpb;
            ADD_FAILURE() << "texel (" << x << ", " << y << ") channel " << ch << ": "
                          << std::uint32_t(ours[ch]) << ", the driver " << theirs
                          << "; block starts " << std::uint32_t(block[0]) << " "
                          << std::uint32_t(block[1]);
            ++mismatches;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::graphics::vulkan::test
