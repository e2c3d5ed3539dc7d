/*
 * Fills a register file and guest memory as a guest resolve would, runs draw_util::GetResolveInfo
 * on them and checks the resulting ResolveInfo, the log lines, and the copy shader and byte runs
 * derived from it. SetUp puts a working 64 x 32 resolve in place; a test then overrides some
 * registers, calls Get and reads info_. Register writes last until the end of the test, so later
 * steps in a body build on earlier ones. The tile span test at the end needs no registers and
 * fills its input structures by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/util/draw.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"
#include "qel/graphics/trace_writer.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

namespace graphics = qel::graphics;
namespace draw_util = graphics::draw_util;
using graphics::xenos::CopySampleSelect;
using graphics::xenos::MsaaSamples;
using Shader = draw_util::ResolveCopyShaderIndex;

constexpr std::uint32_t kVertexAddress = 0x8000;

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // Vertex fetch constant 0: a vertex buffer of six words, 8-in-32.
    regs_[graphics::SHADER_CONSTANT_FETCH_00_0] = kVertexAddress | 3;
    // The size in words starts at bit 2, above the endianness bits. In the word before it, the two
    // low bits of the word-aligned address hold the constant's type.
    regs_[graphics::SHADER_CONSTANT_FETCH_00_0 + 1] = (6 << 2) | 2;
    regs_[graphics::PA_SU_VTX_CNTL] = 1;  // pixel centres at integers
    // Scissors that do not limit.
    regs_[graphics::PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
    regs_[graphics::PA_SC_WINDOW_SCISSOR_BR] = 0x3FFF | (0x3FFFu << 16);
    regs_[graphics::PA_SC_SCREEN_SCISSOR_BR] = 0x3FFF | (0x3FFFu << 16);
    SetSurface(1280, MsaaSamples::k1X);
    SetDest(6);  // k_8_8_8_8
    regs_[graphics::RB_COPY_DEST_PITCH] = 1280 | (720u << 16);
    SetRectangle({0, 0}, {64, 0}, {0, 32});
  }
  // Replaces the whole register. The sample count is stored as its base-2 logarithm: 0 for 1x, 1
  // for 2x, 2 for 4x.
  void SetSurface(std::uint32_t pitch, MsaaSamples samples) {
    regs_[graphics::RB_SURFACE_INFO] = pitch | (std::uint32_t(samples) << 16);
  }
  // The bias is a six-bit two's complement field, so the mask turns -1 into 0x3F instead of
  // letting its sign bits spill into the bits above. Writing the whole register also clears the 3D
  // flag and the slice.
  void SetDest(std::uint32_t format, std::int32_t exp_bias = 0) {
    regs_[graphics::RB_COPY_DEST_INFO] = (format << 7) | ((std::uint32_t(exp_bias) & 0x3F) << 16);
  }
  // Takes the top left, top right and bottom left corners in that order; the fourth corner follows
  // from them.
  void SetRectangle(std::array<float, 2> a, std::array<float, 2> b, std::array<float, 2> c) {
    const float values[6] = {a[0], a[1], b[0], b[1], c[0], c[1]};
    for (int i = 0; i < 6; ++i) {
      // Stored big-endian to match the 8-in-32 swap in the fetch constant; otherwise the floats
      // would be read back with their bytes in the wrong order. The six words fill 0x8000 to
      // 0x8017.
      qel::StoreBigEndian(guest_->TranslatePhysical(kVertexAddress + 4 * i),
                          std::bit_cast<std::uint32_t>(values[i]));
    }
  }
  bool Get(std::uint32_t scale_x = 1, std::uint32_t scale_y = 1, bool truncated_16 = false) {
    return draw_util::GetResolveInfo(regs_, guest_.memory(), trace_, scale_x, scale_y, truncated_16,
                                     false, info_);
  }
  qel::test::GuestMemory guest_;
  graphics::RegisterFile regs_;
  // Members are initialised in declaration order, and this one takes its base address from guest_,
  // so guest_ has to stay above it.
  graphics::TraceWriter trace_{guest_->physical_membase()};
  draw_util::ResolveInfo info_{};
};

// "x0,y0 <= x,y < x1,y1".
std::string Span(int x0, int y0, int x1, int y1) {
  return fmt::format("{},{} <= x,y < {},{}", x0, y0, x1, y1);
}

// The comma after the span ends its last number, so that a y end of 32 does not also match 320.
// Exactly one line must match, so a capture that spans two calls with the same rectangle has to be
// cleared in between.
bool HasSpan(const qel::test::LogCapture& log, int x0, int y0, int x1, int y1) {
  return log.Count(spdlog::level::trace, "Resolve: " + Span(x0, y0, x1, y1) + ",") == 1;
}

// The vertices are rounded to whole pixels first, then the start is taken down and the end up to a
// multiple of 8: 3 to 61 becomes 0 to 64.
TEST_F(Resolve, TheRectangleComesFromTheVerticesAlignedTo8) {
  struct Case {
    const char* name;
    std::array<float, 2> a, b, c;
    bool pixel_center_integer;
    int x0, y0, x1, y1;
  };
  // When pixel centres are not at integers, 0.5 is added before rounding: 7.4 becomes 7.9, rounds
  // to 8 and stays there, while without it 7.4 rounds to 7 and is aligned down to 0. The ends 64
  // and 32 become 64.5 and 32.5 and must not round up, or the alignment would give 72 and 40.
  const Case cases[] = {
      {"whole tiles", {0, 0}, {64, 0}, {0, 32}, true, 0, 0, 64, 32},
      {"widened to 8", {3, 0}, {61, 0}, {3, 30}, true, 0, 0, 64, 32},
      {"half pixel before rounding", {7.4f, 0}, {64, 0}, {7.4f, 32}, false, 8, 0, 64, 32},
      {"no half pixel", {7.4f, 0}, {64, 0}, {7.4f, 32}, true, 0, 0, 64, 32},
      {"10.6 rounds to 11", {0, 0}, {10.6f, 0}, {0, 8}, false, 0, 0, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRectangle(c.a, c.b, c.c);
    regs_[graphics::PA_SU_VTX_CNTL] = c.pixel_center_integer ? 1 : 0;
    qel::test::LogCapture log;
    ASSERT_TRUE(Get());
    EXPECT_TRUE(HasSpan(log, c.x0, c.y0, c.x1, c.y1));
    EXPECT_EQ(info_.coordinate_info.width_div_8, std::uint32_t(c.x1 - c.x0) / 8);
    EXPECT_EQ(info_.height_div_8, std::uint32_t(c.y1 - c.y0) / 8);
  }
}

TEST_F(Resolve, RectanglesOutsideTheSurfaceAreClampedAndLogged) {
  qel::test::LogCapture log;
  SetSurface(64, MsaaSamples::k1X);
  // The height 16383 is first aligned up to 16384, then cut to 16376, which is 2047 eights; the
  // width is cut from 128 to the pitch. Both cuts are logged as errors, yet the resolve still
  // succeeds.
  SetRectangle({0, 0}, {128, 0}, {0, 16383});
  ASSERT_TRUE(Get());
  EXPECT_EQ(
      log.Count(spdlog::level::err, "Resolve region 0 <= x < 128 is outside the surface pitch 64"),
      1);
  EXPECT_EQ(log.Count(spdlog::level::err, "Resolve region 0 <= y < 16384 is taller than 16376"), 1);
  EXPECT_TRUE(HasSpan(log, 0, 0, 64, 16376));
  EXPECT_EQ(info_.height_div_8, 16376u / 8);

  // The window offset moves the rectangle; the scissor limits it.
  regs_[graphics::PA_SU_SC_MODE_CNTL] = 1u << 16;
  // x is in the low half and y in the high half: the offset (8, 16) moves x 0 to 32 to 8 to 40,
  // and y 0 to 32 to 16 to 48.
  regs_[graphics::PA_SC_WINDOW_OFFSET] = 8 | (16u << 16);
  regs_[graphics::PA_SC_SCREEN_SCISSOR_BR] = 40 | (0x3FFFu << 16);
  SetRectangle({0, 0}, {32, 0}, {0, 32});
  log.Clear();
  ASSERT_TRUE(Get());
  EXPECT_TRUE(HasSpan(log, 8, 16, 40, 48));
}

TEST_F(Resolve, UnsupportedResolvesFailWithTheirMessages) {
  struct Case {
    const char* name;
    void (*setup)(graphics::RegisterFile& regs);
    const char* message;
  };
  // Each row breaks one thing in the working setup. In the last, the six words start at 0x1FFFFFF0
  // and end at 0x20000008, 8 bytes past the 512 MiB of physical memory, so checking the start
  // address alone would not catch it.
  const Case cases[] = {
      {"copy command 2", [](auto& r) { r[graphics::RB_COPY_CONTROL] = 2u << 20; },
       "Unsupported resolve copy command 2. Report the game to Pellin developers"},
      {"copy command 3", [](auto& r) { r[graphics::RB_COPY_CONTROL] = 3u << 20; },
       "Unsupported resolve copy command 3"},
      {"not a vertex fetch", [](auto& r) { r[graphics::SHADER_CONSTANT_FETCH_00_0] &= ~1u; },
       "Unsupported resolve vertex buffer format"},
      {"not six words", [](auto& r) { r[graphics::SHADER_CONSTANT_FETCH_00_0 + 1] = (8 << 2) | 2; },
       "Unsupported resolve vertex buffer format"},
      {"8x MSAA", [](auto& r) { r[graphics::RB_SURFACE_INFO] |= 3u << 16; },
       "8x MSAA requested by the guest in a resolve, Xenos only supports up to 4x"},
      {"empty", [](auto& r) { r[graphics::PA_SC_SCREEN_SCISSOR_BR] = 0; },
       "Resolve region is empty"},
      {"vertices past the physical memory",
       [](auto& r) { r[graphics::SHADER_CONSTANT_FETCH_00_0] = 0x1FFFFFF0 | 3; },
       "Resolve vertex buffer at 0x1FFFFFF0 is outside the physical memory"},
  };
  // Restored before each row, so that a register broken by one row cannot cause the failure
  // expected of the next.
  const graphics::RegisterFile original = regs_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    regs_ = original;
    c.setup(regs_);
    qel::test::LogCapture log;
    EXPECT_FALSE(Get());
    EXPECT_EQ(log.Count(spdlog::level::err, c.message, "gpu"), 1);
  }
}

TEST_F(Resolve, EdramPositionAndDestinationFields) {
  // 4x MSAA: a pixel is two samples wide, so x 40 is sample 80: tile 1.
  SetSurface(1280, MsaaSamples::k4X);
  SetRectangle({40, 0}, {104, 0}, {40, 32});
  regs_[graphics::RB_COLOR_INFO] = 100;  // base tile 100, k_8_8_8_8
  ASSERT_TRUE(Get());
  // base_tiles names the tile where the rectangle starts, 100 + 1, and the x offset is what
  // remains inside that tile: 80 - 80 = 0. color_target_base keeps the register's 100.
  EXPECT_EQ(info_.color_edram_info.base_tiles, 101u);
  EXPECT_EQ(info_.coordinate_info.edram_offset_x_div_8, 0u);
  // A tile is 80 samples wide at 32 bits per sample, and 2560 / 80 = 32.
  EXPECT_EQ(info_.color_edram_info.pitch_tiles, 32u);  // 2560 samples
  EXPECT_EQ(info_.color_edram_info.msaa_samples, 2u);
  EXPECT_EQ(info_.color_target_base, 100u);
  EXPECT_EQ(info_.depth_edram_info.packed, 0u) << "no depth source, no depth clear";

  // A depth source with float depth resolves to k_24_8_FLOAT.
  regs_[graphics::RB_COPY_CONTROL] = 4 | (1u << 9);
  // Bit 16 picks the float depth format. The destination format 6 and the bias 3 set next are
  // there to be replaced: for depth, the format follows the depth buffer.
  regs_[graphics::RB_DEPTH_INFO] = 2000 | (1u << 16);
  SetDest(6, 3);
  ASSERT_TRUE(Get());
  EXPECT_EQ(std::uint32_t(info_.copy_dest_format()), 23u);
  EXPECT_EQ((info_.copy_dest_info >> 16) & 0x3F, 0u) << "no exponent bias for depth";
  EXPECT_EQ(info_.depth_edram_info.base_tiles, (2000u + 1) & 0x7FF);
  EXPECT_EQ(info_.depth_edram_info.format, 1u);
  EXPECT_EQ(info_.color_edram_info.packed, 0u);
  regs_[graphics::RB_DEPTH_INFO] = 2000;
  ASSERT_TRUE(Get());
  EXPECT_EQ(std::uint32_t(info_.copy_dest_format()), 22u);

  // k_16_16 stored truncated to -1 to 1: the bias makes up the factor 32.
  regs_[graphics::RB_COPY_CONTROL] = 0;
  regs_[graphics::RB_COLOR_INFO] = 4u << 16;
  // Truncated values are 32 times smaller, which takes 5 more in the exponent: 30 + 5 = 35 is past
  // the largest signed six-bit value, so 31 is expected. Stored unclamped, 35 would read back as
  // -29.
  SetDest(25, 30);
  ASSERT_TRUE(Get(1, 1, true));
  EXPECT_EQ((info_.copy_dest_info >> 16) & 0x3F, 31u);
  ASSERT_TRUE(Get(1, 1, false));
  EXPECT_EQ((info_.copy_dest_info >> 16) & 0x3F, 30u);
}

TEST_F(Resolve, SampleSelectsAreSanitizedForTheSampleCount) {
  using S = CopySampleSelect;
  struct Case {
    S select;
    MsaaSamples samples;
    bool depth;
    S expected;
  };
  // At 1x there is only sample 0. At 2x, samples 2 and 3 fold onto 0 and 1, and the pair 23 onto
  // 01. Depth is not averaged, so a multi-sample select becomes its first sample: 23 gives 2 at
  // 4x. Colour at 4x treats the value 7 as all four samples.
  const Case cases[] = {
      {S::k3, MsaaSamples::k2X, false, S::k1},   {S::k2, MsaaSamples::k2X, false, S::k0},
      {S::k23, MsaaSamples::k2X, false, S::k01}, {S::k0123, MsaaSamples::k2X, true, S::k0},
      {S::k3, MsaaSamples::k1X, false, S::k0},   {S::k0123, MsaaSamples::k1X, false, S::k0},
      {S::k23, MsaaSamples::k4X, true, S::k2},   {S::k0123, MsaaSamples::k4X, true, S::k0},
      {S(7), MsaaSamples::k4X, false, S::k0123}, {S::k23, MsaaSamples::k4X, false, S::k23},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw_util::SanitizeCopySampleSelect(c.select, c.samples, c.depth), c.expected)
        << std::uint32_t(c.select) << " at " << (1u << std::uint32_t(c.samples)) << "x";
  }
  SetSurface(1280, MsaaSamples::k2X);
  // The sample select starts at bit 4. Sample 3 does not exist at 2x, so Get stores 1 instead,
  // warns once and still succeeds.
  regs_[graphics::RB_COPY_CONTROL] = 3u << 4;
  qel::test::LogCapture log;
  ASSERT_TRUE(Get());
  EXPECT_EQ(info_.copy_dest_coordinate_info.copy_sample_select, 1u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Incorrect resolve sample selected for 2-sample color: 3, treating like 1"),
            1);
}

TEST_F(Resolve, CopyShaderChoiceAndDispatch) {
  SetSurface(1280, MsaaSamples::k4X);
  ASSERT_TRUE(Get());
  draw_util::ResolveCopyShaderConstants constants;
  std::uint32_t groups_x, groups_y;
  EXPECT_EQ(info_.GetCopyShader(1, 1, constants, groups_x, groups_y), Shader::kFast32bpp4xMSAA);
  EXPECT_EQ(groups_x, 1u);  // 64 pixels, groups of 64
  EXPECT_EQ(groups_y, 4u);
  EXPECT_EQ(constants.edram_info.packed, info_.color_edram_info.packed);
  EXPECT_EQ(constants.dest_base, info_.copy_dest_base);
  // The scale multiplies the pixels before they are divided into groups: 64 x 3 / 64 = 3 across
  // and 32 x 2 / 8 = 8 down.
  EXPECT_EQ(info_.GetCopyShader(3, 2, constants, groups_x, groups_y), Shader::kFast32bpp4xMSAA);
  EXPECT_EQ(groups_x, 3u);
  EXPECT_EQ(groups_y, 8u);

  SetDest(6, 1);  // an exponent bias needs the full conversion
  ASSERT_TRUE(Get());
  EXPECT_EQ(info_.GetCopyShader(1, 1, constants, groups_x, groups_y), Shader::kFull32bpp);
  EXPECT_EQ(groups_x, 2u);  // groups of 32

  // 64 bits per sample at 1x.
  SetSurface(1280, MsaaSamples::k1X);
  regs_[graphics::RB_COLOR_INFO] = 7u << 16;  // k_16_16_16_16_FLOAT
  SetDest(32);
  ASSERT_TRUE(Get());
  EXPECT_EQ(info_.GetCopyShader(1, 1, constants, groups_x, groups_y), Shader::kFast64bpp1x2xMSAA);
  SetDest(26);  // k_16_16_16_16
  ASSERT_TRUE(Get());
  EXPECT_EQ(info_.GetCopyShader(1, 1, constants, groups_x, groups_y), Shader::kFull64bpp);

  // A destination that is not a colour format copies nothing.
  SetDest(18);  // k_DXT1
  qel::test::LogCapture log;
  // Get still returns true here; the zero extent length and kUnknown are what tell a caller that
  // there is nothing to copy.
  ASSERT_TRUE(Get());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Tried to resolve to format k_DXT1, which is not a ColorFormat"),
            1);
  EXPECT_EQ(info_.copy_dest_extent_length, 0u);
  EXPECT_EQ(info_.GetCopyShader(1, 1, constants, groups_x, groups_y), Shader::kUnknown);
  EXPECT_EQ(groups_x, 0u);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "No resolve copy compute shader for the provided configuration"),
            1);
}

TEST_F(Resolve, DestinationAddressAndExtent) {
  regs_[graphics::RB_COPY_DEST_BASE] = 0x100000;
  SetRectangle({40, 72}, {104, 72}, {40, 104});  // 64 x 32 at (40, 72)
  ASSERT_TRUE(Get());
  // 32 bpp 2D: 32 x 32 alignment.
  EXPECT_EQ(info_.copy_dest_coordinate_info.offset_x_div_8, 1u);
  // The base moves down to the 32-aligned corner (32, 64) and the offsets keep the rest: 40 - 32 =
  // 8 and 72 - 64 = 8, one unit of 8 each.
  EXPECT_EQ(info_.copy_dest_coordinate_info.offset_y_div_8, 1u);
  EXPECT_EQ(info_.copy_dest_coordinate_info.pitch_aligned_div_32, 40u);
  // 720 is aligned up to 736, which is 23 x 32.
  EXPECT_EQ(info_.copy_dest_coordinate_info.height_aligned_div_32, 23u);
  EXPECT_EQ(info_.copy_dest_base,
            0x100000u + std::uint32_t(graphics::texture_util::GetTiledOffset2D(32, 64, 1280, 2)));
  EXPECT_EQ(info_.copy_dest_extent_start, info_.copy_dest_base);
  EXPECT_EQ(info_.copy_dest_extent_start + info_.copy_dest_extent_length,
            0x100000u + graphics::texture_util::GetTiledAddressUpperBound2D(104, 104, 1280, 2));
}

// The bytes a copy writes, run by run, are those of the rectangle's texels
// at their places in the destination (addressed from the texture's base
// here) and nothing else, for every texel size, 2D and 3D.
TEST_F(Resolve, CopyDestRunsHoldTheRectangleTexelsOnly) {
  struct Case {
    const char* name;
    std::uint32_t format;
    std::uint32_t bpp_log2;
    bool is_3d;
  };
  const Case cases[] = {
      {"8 bpp", 2, 0, false},
      {"16 bpp", 4, 1, false},
      {"32 bpp", 6, 2, false},
      {"64 bpp", 26, 3, false},
      {"128 bpp", 38, 4, false},
      {"8 bpp 3D slice 5", 2, 0, true},
      {"32 bpp 3D slice 5", 6, 2, true},
      {"128 bpp 3D slice 5", 38, 4, true},
  };
  // 200 and 100 are not multiples of 32, so the rounding of pitch and height is covered too. The
  // corners below are multiples of 8, so Get leaves them as they are and the loops can use them
  // directly.
  constexpr std::uint32_t kBase = 0x100000, kPitch = 200, kHeight = 100;
  constexpr std::uint32_t kX0 = 40, kY0 = 24, kX1 = 104, kY1 = 80;
  regs_[graphics::RB_COPY_DEST_BASE] = kBase;
  regs_[graphics::RB_COPY_DEST_PITCH] = kPitch | (kHeight << 16);
  SetRectangle({float(kX0), float(kY0)}, {float(kX1), float(kY0)}, {float(kX0), float(kY1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    regs_[graphics::RB_COPY_DEST_INFO] = (c.format << 7) | (c.is_3d ? (1u << 3) | (5u << 4) : 0);
    ASSERT_TRUE(Get());
    const std::uint32_t start = info_.copy_dest_extent_start;
    const std::uint32_t length = info_.copy_dest_extent_length;
    ASSERT_GT(length, 0u);
    // Counters rather than flags: a byte written twice holds 2 and differs from the expected 1.
    std::vector<std::uint8_t> expected(length), written(length);
    const std::uint32_t texel = 1u << c.bpp_log2;
    for (std::uint32_t y = kY0; y < kY1; ++y) {
      for (std::uint32_t x = kX0; x < kX1; ++x) {
        const std::int32_t offset =
            c.is_3d ? graphics::texture_util::GetTiledOffset3D(std::int32_t(x), std::int32_t(y), 5,
                                                               kPitch, kHeight, c.bpp_log2)
                    : graphics::texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y),
                                                               kPitch, c.bpp_log2);
        const std::uint32_t address = kBase + std::uint32_t(offset);
        // These have to stop the test, because the increment below indexes expected with the same
        // range.
        ASSERT_GE(address, start);
        ASSERT_LE(address + texel, start + length);
        for (std::uint32_t i = 0; i < texel; ++i) ++expected[address - start + i];
      }
    }
    // A fatal assertion inside the lambda would leave only the lambda, so a stray run is recorded
    // here and skipped before it can index written.
    bool inside = true;
    draw_util::ForEachResolveCopyDestRun(info_, [&](std::uint32_t address, std::uint32_t bytes) {
      if (address < start || address + bytes > start + length) {
        inside = false;
        return;
      }
      for (std::uint32_t i = 0; i < bytes; ++i) ++written[address - start + i];
    });
    EXPECT_TRUE(inside);
    // Every byte once, none twice.
    EXPECT_EQ(written, expected);
  }
  // A copy into a format that is no colour format writes nothing.
  SetDest(std::uint32_t(graphics::xenos::TextureFormat::k_DXT1));
  ASSERT_TRUE(Get());
  std::uint32_t runs = 0;
  draw_util::ForEachResolveCopyDestRun(info_, [&](std::uint32_t, std::uint32_t) { ++runs; });
  EXPECT_EQ(runs, 0u);
}

TEST(ResolveTileSpan, RectanglesCoverTheirEdramTiles) {
  draw_util::ResolveEdramInfo edram{};
  edram.pitch_tiles = 16;
  edram.base_tiles = 100;
  draw_util::ResolveCoordinateInfo coordinates{};
  // x runs from 72 to 88, across the tile edge at 80, hence two tiles in a row; y runs from 8 to
  // 16, inside the first row of tiles, which is 16 samples high.
  coordinates.edram_offset_x_div_8 = 9;
  coordinates.width_div_8 = 2;
  coordinates.edram_offset_y_div_8 = 1;
  std::uint32_t base, row_length, rows;
  draw_util::GetResolveEdramTileSpan(edram, coordinates, 1, base, row_length, rows);
  EXPECT_EQ(base, 100u);
  EXPECT_EQ(row_length, 2u);
  EXPECT_EQ(rows, 1u);
  // Two rows of 16 samples at 2x: 1 + 2 tiles high, starting in row 1.
  edram.msaa_samples = 1;
  // 2x doubles the height but not the width: y 8 to 24 becomes samples 16 to 48, tile rows 1 and
  // 2, so the base moves on by one pitch to 100 + 16 = 116. x now runs from 72 to 152, still two
  // tiles.
  coordinates.width_div_8 = 10;
  draw_util::GetResolveEdramTileSpan(edram, coordinates, 2, base, row_length, rows);
  EXPECT_EQ(base, 116u);
  EXPECT_EQ(row_length, 2u);
  EXPECT_EQ(rows, 2u);
}

}  // namespace
