// The Direct3D 12 texture load compute shaders on vkd3d and lavapipe: every
// blob converts to valid SPIR-V, and every kind writes what the C++ load
// model writes, over random guest data and random destination bytes, for
// linear, 2D and 3D tiled sources, every endianness, odd sizes, several
// slices and resolution-scaled sources.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "d3d12_shaders.h"
#include "graphics/pipeline/texture/cache.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_tools.h"
#include "../texture_load_shaders_test_util.h"

namespace {

namespace shaders = qel::ui::d3d12::shaders;
using qel::graphics::TextureCache;
using qel::graphics::vulkan::PlTextureLoadConstants;
using qel::graphics::vulkan::TextureLoadShaderVariant;
using L = TextureCache::LoadShaderIndex;

// One row per load shader kind, pairing the two bytecode variants with the index that both
// GetLoadShaderInfo and the C++ model take. The spans own nothing and only view the shader arrays,
// and the name only labels failures.
struct LoadBlob {
  const char* name;
  L index;
  std::span<const std::uint32_t> unscaled;
  std::span<const std::uint32_t> scaled;
};

// Order matters in one place: the depth round trip test at the end picks its row by position, 13,
// so a row added above "depth unorm24" has to be matched there.
const LoadBlob kLoadBlobs[] = {
    {"8bpb", L::kLoad8bpb, shaders::texture_load_8bpb_cs, shaders::texture_load_8bpb_scaled_cs},
    {"16bpb", L::kLoad16bpb, shaders::texture_load_16bpb_cs, shaders::texture_load_16bpb_scaled_cs},
    {"32bpb", L::kLoad32bpb, shaders::texture_load_32bpb_cs, shaders::texture_load_32bpb_scaled_cs},
    {"64bpb", L::kLoad64bpb, shaders::texture_load_64bpb_cs, shaders::texture_load_64bpb_scaled_cs},
    {"128bpb", L::kLoad128bpb, shaders::texture_load_128bpb_cs,
     shaders::texture_load_128bpb_scaled_cs},
    {"R5G5B5A1 to B5G5R5A1", L::kLoadR5G5B5A1ToB5G5R5A1, shaders::texture_load_r5g5b5a1_b5g5r5a1_cs,
     shaders::texture_load_r5g5b5a1_b5g5r5a1_scaled_cs},
    {"R5G6B5 to B5G6R5", L::kLoadR5G6B5ToB5G6R5, shaders::texture_load_r5g6b5_b5g6r5_cs,
     shaders::texture_load_r5g6b5_b5g6r5_scaled_cs},
    {"R5G5B6 to B5G6R5 swizzled", L::kLoadR5G5B6ToB5G6R5Swizzled,
     shaders::texture_load_r5g5b6_b5g6r5_swizzled_cs,
     shaders::texture_load_r5g5b6_b5g6r5_swizzled_scaled_cs},
    {"RGBA4 to BGRA4", L::kLoadRGBA4ToBGRA4, shaders::texture_load_rgba4_bgra4_cs,
     shaders::texture_load_rgba4_bgra4_scaled_cs},
    {"R10G11B11 to RGBA16", L::kLoadR10G11B11ToRGBA16, shaders::texture_load_r10g11b11_rgba16_cs,
     shaders::texture_load_r10g11b11_rgba16_scaled_cs},
    {"R10G11B11 to RGBA16 snorm", L::kLoadR10G11B11ToRGBA16Snorm,
     shaders::texture_load_r10g11b11_rgba16_snorm_cs,
     shaders::texture_load_r10g11b11_rgba16_snorm_scaled_cs},
    {"R11G11B10 to RGBA16", L::kLoadR11G11B10ToRGBA16, shaders::texture_load_r11g11b10_rgba16_cs,
     shaders::texture_load_r11g11b10_rgba16_scaled_cs},
    {"R11G11B10 to RGBA16 snorm", L::kLoadR11G11B10ToRGBA16Snorm,
     shaders::texture_load_r11g11b10_rgba16_snorm_cs,
     shaders::texture_load_r11g11b10_rgba16_snorm_scaled_cs},
    {"depth unorm24", L::kLoadDepthUnorm24, shaders::texture_load_depth_unorm24_cs,
     shaders::texture_load_depth_unorm24_scaled_cs},
    {"depth float24", L::kLoadDepthFloat24, shaders::texture_load_depth_float24_cs,
     shaders::texture_load_depth_float24_scaled_cs},
};

TEST(D3D12TextureLoadShaderBlobs, EveryBlobConvertsToValidSpirv) {
  if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  // No device is needed here, since the blobs are only converted. Expectations rather than
  // assertions let one run name every blob that fails, with the trace telling which.
  for (const LoadBlob& blob : kLoadBlobs) {
    SCOPED_TRACE(blob.name);
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(blob.unscaled));
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(blob.scaled));
  }
}

class D3D12TextureLoadShadersRunTest : public qel::test::DxbcRunnerTest {
 public:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base setup is not reached without the tools, and
    // GoogleTest then leaves out the test body. The tests below therefore need no check of their
    // own before using runner_.
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }
};

// The values index the name table in Describe, so both must keep the same order.
enum class Layout { kLinear, kTiled2D, kTiled3D };

// Sizes are in guest blocks before resolution scaling. The values are packed unchecked into bit
// fields by MatchesModel: endian has two bits, so 0 to 3, and scale_x has three, so at most 7.
// Cases that leave out the scales get 1x1, which selects the unscaled blob.
struct RunCase {
  Layout layout;
  std::uint32_t endian;
  std::uint32_t width_blocks;
  std::uint32_t height_blocks;
  std::uint32_t depth;
  std::uint32_t scale_x = 1;
  std::uint32_t scale_y = 1;
};

std::string Describe(const RunCase& c) {
  static const char* const kLayouts[] = {"linear", "tiled 2D", "tiled 3D"};
  return fmt::format("{} endian {} {}x{}x{} scale {}x{}", kLayouts[std::uint32_t(c.layout)],
                     c.endian, c.width_blocks, c.height_blocks, c.depth, c.scale_x, c.scale_y);
}

// Works for any nonzero multiple, not just powers of two, and leaves exact multiples alone: 592 to
// a multiple of 256 is 847 / 256 = 3, giving 768. The sum is 32-bit, so values close to 2^32 would
// wrap.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Runs `blob` once on vkd3d and once through the model over the same random
// source and destination, and compares the destinations.
::testing::AssertionResult MatchesModel(qel::test::DxbcRunner& runner, const LoadBlob& blob,
                                        const RunCase& c, std::uint32_t seed) {
  // Any scale above 1 on either axis, such as 3x1, selects the scaled blob and the scaled model
  // variant together.
  const bool scaled = c.scale_x * c.scale_y > 1;
  const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(blob.index);
  const std::uint32_t bpb_log2 = qel::graphics::vulkan::test::GuestBlockBytesLog2(blob.index);
  const std::uint32_t blocks_per_thread = 1u << info.guest_x_blocks_per_thread_log2;
  PlTextureLoadConstants constants = {};
  // Bit 0 is tiled, bit 1 is 3D, bits 2 and 3 the endianness, bits 4 to 6 the X scale and the bits
  // from 7 up the Y scale. Tiled 2D with endian 2 and scale 2x2 gives 1 + 8 + 32 + 256 = 0x129. A
  // 3D source sets both low bits.
  constants.info = (c.layout != Layout::kLinear ? 1u : 0u) |
                   (c.layout == Layout::kTiled3D ? 2u : 0u) | (c.endian << 2) | (c.scale_x << 4) |
                   (c.scale_y << 7);
  // Guest data past a 4 KB start, as a level inside the shared memory.
  constants.guest_offset = 0x1000;
  std::uint64_t guest_bytes;
  if (c.layout == Layout::kLinear) {
    // The linear pitch is in bytes, unlike the tiled one below, which is in blocks. 37 blocks of
    // 16 bytes take 592 bytes, rounded up to 768.
    constants.guest_pitch_aligned = RoundUp(c.width_blocks << bpb_log2, 256);
    // Three spare rows between slices keep the stride different from the height, so a shader
    // stepping slices by the height reads the wrong data and fails in cases with several slices.
    constants.guest_z_stride_block_rows_aligned = c.height_blocks + 3;
    guest_bytes = std::uint64_t(constants.guest_pitch_aligned) *
                  constants.guest_z_stride_block_rows_aligned * c.depth;
  } else {
    // Pitch and height are in blocks, padded to whole 32x32 tiles: 37x19 becomes 64x32. The depth
    // below is padded to groups of four slices, so 5 slices take the space of 8.
    constants.guest_pitch_aligned = RoundUp(c.width_blocks, 32);
    constants.guest_z_stride_block_rows_aligned = RoundUp(c.height_blocks, 32);
    guest_bytes = (std::uint64_t(constants.guest_pitch_aligned) *
                   constants.guest_z_stride_block_rows_aligned * RoundUp(c.depth, 4))
                  << bpb_log2;
  }
  // Rows read up to the whole per-thread run: the tiled layout holds them
  // within its 32-block macro tiles, linear rows within the pitch.
  guest_bytes = guest_bytes * c.scale_x * c.scale_y * 2 + constants.guest_offset + 4096;
  // The destination size is in scaled blocks, while the guest pitch and stride above stay
  // unscaled. A 19x11 case at 2x2 writes 38x22 blocks.
  constants.size_blocks[0] = c.width_blocks * c.scale_x;
  constants.size_blocks[1] = c.height_blocks * c.scale_y;
  constants.size_blocks[2] = c.depth;
  constants.host_offset = 512;
  // Width is first rounded to the whole run one thread writes, so the last thread of a row stays
  // inside its own row. With runs of 8 and 4-byte host blocks, 37 blocks become 40, or 160 bytes,
  // and the pitch is 256.
  constants.host_pitch = RoundUp(
      RoundUp(constants.size_blocks[0], blocks_per_thread) * info.bytes_per_host_block, 256);
  constants.height_texels = c.height_blocks;
  // The 512 bytes before the first row and after the last one belong to no row. They are compared
  // as well, so a write outside the image shows up as a difference.
  const std::uint64_t host_bytes =
      constants.host_offset +
      std::uint64_t(constants.host_pitch) * constants.size_blocks[1] * c.depth + 512;

  std::mt19937 random(seed);
  qel::test::DxbcRunner::ViewDispatch dispatch;
  // The division loses nothing: every term of both sizes is a multiple of 4, so the byte copies
  // made for the model below cover these words exactly.
  dispatch.source.resize(guest_bytes / 4);
  for (std::uint32_t& word : dispatch.source) word = random();
  dispatch.source_element_bytes = bpb_log2 == 0 ? 8 : 16;
  dispatch.destination.resize(host_bytes / 4);
  for (std::uint32_t& word : dispatch.destination) word = random();
  dispatch.destination_element_bytes = 16;
  // Twelve words are 48 bytes, which the constants structure must not outgrow, as the copy below
  // takes its full size.
  dispatch.root_constants.resize(12, 0);
  std::memcpy(dispatch.root_constants.data(), &constants, sizeof(constants));
  std::uint32_t groups[3];
  qel::graphics::vulkan::test::TextureLoadGroupCounts(blob.index, constants, groups);
  dispatch.group_count_x = groups[0];
  dispatch.group_count_y = groups[1];
  dispatch.group_count_z = groups[2];

  std::vector<std::uint8_t> source(guest_bytes);
  std::memcpy(source.data(), dispatch.source.data(), source.size());
  // The model needs its own copy of the random destination, taken before the dispatch, because the
  // runner leaves the shader's output in dispatch.destination. Starting from the same noise means
  // bytes that neither side writes still match, row padding included.
  std::vector<std::uint8_t> expected(host_bytes);
  std::memcpy(expected.data(), dispatch.destination.data(), expected.size());
  if (!qel::graphics::vulkan::test::ModelTextureLoad(
          blob.index,
          scaled ? TextureLoadShaderVariant::kScaled : TextureLoadShaderVariant::kUnscaled,
          constants, source, expected)) {
    return ::testing::AssertionFailure() << "the model failed";
  }
  if (::testing::AssertionResult ran =
          runner.RunComputeWithViews(scaled ? blob.scaled : blob.unscaled, dispatch);
      !ran) {
    return ran;
  }
  std::size_t differences = 0;
  ::testing::AssertionResult result = ::testing::AssertionFailure();
  for (std::size_t i = 0; i < dispatch.destination.size(); ++i) {
    std::uint32_t want;
    std::memcpy(&want, expected.data() + 4 * i, 4);
    if (want == dispatch.destination[i]) continue;
    // Only the first six differing words are printed, but all are counted for the total.
    if (differences++ < 6) {
      result << fmt::format("byte {}: expected 0x{:08X}, got 0x{:08X}\n", 4 * i, want,
                            dispatch.destination[i]);
    }
  }
  if (!differences) return ::testing::AssertionSuccess();
  return result << differences << " words differ";
}

TEST_F(D3D12TextureLoadShadersRunTest, EveryKindWritesWhatTheModelWrites) {
  const RunCase cases[] = {
      {Layout::kLinear, 0, 37, 19, 3},  {Layout::kLinear, 1, 5, 3, 2},
      {Layout::kLinear, 2, 70, 9, 1},   {Layout::kLinear, 3, 33, 35, 2},
      {Layout::kTiled2D, 0, 37, 19, 1}, {Layout::kTiled2D, 1, 100, 50, 1},
      {Layout::kTiled2D, 2, 7, 41, 1},  {Layout::kTiled2D, 3, 64, 33, 1},
      {Layout::kTiled3D, 0, 21, 13, 5}, {Layout::kTiled3D, 1, 40, 33, 3},
      {Layout::kTiled3D, 2, 9, 9, 6},   {Layout::kTiled3D, 3, 33, 17, 2},
  };
  // Each run gets its own seed and mt19937 is deterministic, so a failure repeats with the same
  // data. Inserting a case or a blob shifts the seeds of the runs after it.
  std::uint32_t seed = 1;
  for (const LoadBlob& blob : kLoadBlobs) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(std::string(blob.name) + ", " + Describe(c));
      EXPECT_TRUE(MatchesModel(*runner_, blob, c, seed++));
    }
  }
}

TEST_F(D3D12TextureLoadShadersRunTest, ScaledKindsReadTheScaledLayout) {
  const RunCase cases[] = {
      {Layout::kTiled2D, 2, 19, 11, 1, 2, 2},
      {Layout::kTiled2D, 1, 37, 6, 1, 3, 1},
      {Layout::kTiled3D, 0, 13, 9, 2, 2, 2},
  };
  std::uint32_t seed = 1000;
  for (const LoadBlob& blob : kLoadBlobs) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(std::string(blob.name) + ", " + Describe(c));
      EXPECT_TRUE(MatchesModel(*runner_, blob, c, seed++));
    }
  }
}

// The depth codes whose conversion rounds: every odd code below 2^23 must
// come back as itself (the old form d + (d >> 23) lowered them by one).
TEST_F(D3D12TextureLoadShadersRunTest, Unorm24DepthConvertsBackToEveryCode) {
  // The assertion below catches a reordered table before the wrong shader is run.
  const LoadBlob& blob = kLoadBlobs[13];
  ASSERT_EQ(blob.index, L::kLoadDepthUnorm24);
  constexpr std::uint32_t kWidth = 256, kHeight = 64;
  // Info and both offsets stay zero, meaning linear, endian 0 and data from the first byte. With
  // equal 1024-byte pitches on both sides, source word i lands in destination word i, which the
  // check loop relies on.
  PlTextureLoadConstants constants = {};
  constants.guest_pitch_aligned = kWidth * 4;
  constants.guest_z_stride_block_rows_aligned = kHeight;
  constants.size_blocks[0] = kWidth;
  constants.size_blocks[1] = kHeight;
  constants.size_blocks[2] = 1;
  constants.host_pitch = kWidth * 4;
  constants.height_texels = kHeight;
  qel::test::DxbcRunner::ViewDispatch dispatch;
  dispatch.source.resize(kWidth * kHeight);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < dispatch.source.size(); ++i) {
    // Odd codes spread over the whole range, the low bits a stencil.
    const std::uint32_t code = i < 16 ? std::uint32_t(2 * i + 1) : (random() & 0xFFFFFF) | 1;
    // The code sits in the upper 24 bits and the stencil varies per texel, so stencil bits leaking
    // into the depth would disturb the result. Texel 1 has code 3 and becomes 0x00000301.
    dispatch.source[i] = (code << 8) | (i & 0xFF);
  }
  // A texel left unwritten reads as 0.0 and comes back as code 0, which no odd code equals, so it
  // is counted as wrong.
  dispatch.destination.resize(kWidth * kHeight, 0);
  dispatch.root_constants.resize(12, 0);
  std::memcpy(dispatch.root_constants.data(), &constants, sizeof(constants));
  std::uint32_t groups[3];
  qel::graphics::vulkan::test::TextureLoadGroupCounts(blob.index, constants, groups);
  dispatch.group_count_x = groups[0];
  dispatch.group_count_y = groups[1];
  ASSERT_TRUE(runner_->RunComputeWithViews(blob.unscaled, dispatch));
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < dispatch.source.size(); ++i) {
    const std::uint32_t code = dispatch.source[i] >> 8;
    float value;
    std::memcpy(&value, &dispatch.destination[i], 4);
    // Back in single precision, as a depth test compares.
    const std::uint32_t back = std::uint32_t(std::nearbyint(value * 16777215.0f));
    if (back != code && wrong++ < 4) {
      ADD_FAILURE() << fmt::format("code 0x{:06X} came back as 0x{:06X}", code, back);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
