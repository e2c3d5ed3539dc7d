// The generated EDRAM dump compute shaders: every dump key under every
// option the cache can pass validates, and the interface (workgroup size,
// sets and bindings, element stride, push constants, multisampled images)
// is what the dump pipeline layouts and the dispatches expect.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/render_target_cache_dump_shaders.h"
#include "qel_test/spirv_check.h"

namespace {

using qel::graphics::vulkan::BuildDumpShader;
using qel::graphics::vulkan::DumpShaderOptions;
using qel::graphics::xenos::ColorRenderTargetFormat;
using qel::graphics::xenos::MsaaSamples;

// The colour formats the dump is tried with, as raw register values. There are 12 of them, and the
// key count checked at the end of the first test depends on that number.
constexpr std::uint32_t kColorFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};

// Tells whether a sample takes two 32-bit words. The depth flag is needed because depth formats
// reuse the low numbers of the colour formats, and a depth sample is one word whatever its format.
bool Is64bpp(std::uint32_t format, bool is_depth) {
  return !is_depth && (format == 5 || format == 7 || format == 15);
}

DumpShaderOptions Options(std::uint32_t scale_x, std::uint32_t scale_y, bool native_2x,
                          bool round, bool gamma_as_unorm16, bool integer_views) {
  DumpShaderOptions options;
  options.draw_resolution_scale_x = scale_x;
  options.draw_resolution_scale_y = scale_y;
  options.native_2x_msaa = native_2x;
  options.depth_float24_round = round;
  options.gamma_as_unorm16 = gamma_as_unorm16;
  // Captured by value, since the callback is called after this function has returned and its
  // parameters are gone. With integer views on, formats 4 to 7, 14 and 15 answer true; the sample
  // count plays no part.
  options.color_is_uint = [integer_views](ColorRenderTargetFormat format, MsaaSamples) {
    const std::uint32_t value = std::uint32_t(format);
    return integer_views && ((value >= 4 && value <= 7) || value == 14 || value == 15);
  };
  options.color16_float_like = [](ColorRenderTargetFormat format) {
    return format == ColorRenderTargetFormat::k_16_16;
  };
  return options;
}

TEST(VulkanRenderTargetDumpShaders, EveryKeyUnderEveryOptionValidates) {
  struct OptionRow {
    std::uint32_t scale_x, scale_y;
    bool native_2x, round, gamma_as_unorm16, integer_views;
  };
  // Each flag appears both on and off, and the scales include an uneven one (2x1) and an odd one
  // (3x3), so a mix-up of the two axes or a power-of-two assumption has a row to show up in.
  const OptionRow option_rows[] = {
      {1, 1, true, false, true, false}, {1, 1, false, true, false, true},
      {2, 1, true, true, true, true},   {2, 2, false, false, true, false},
      {3, 3, false, true, false, true},
  };
  std::size_t modules = 0;
  for (const OptionRow& option_row : option_rows) {
    const DumpShaderOptions options =
        Options(option_row.scale_x, option_row.scale_y, option_row.native_2x, option_row.round,
                option_row.gamma_as_unorm16, option_row.integer_views);
    // The loop value is the base-2 logarithm of the sample count: 0, 1 and 2 stand for 1, 2 and 4
    // samples, as the trace text computes with the shift.
    for (std::uint32_t samples = 0; samples < 3; ++samples) {
      for (bool is_depth : {false, true}) {
        for (std::uint32_t format : kColorFormats) {
          // Depth has two formats, 0 and 1, so the colour list is reused and cut off there.
          if (is_depth && format > 1) continue;
          SCOPED_TRACE(fmt::format("scale {}x{}, native 2x {}, {} samples, {} format {}",
                                   option_row.scale_x, option_row.scale_y, option_row.native_2x,
                                   1u << samples, is_depth ? "depth" : "colour", format));
          const std::vector<std::uint32_t> words =
              BuildDumpShader(options, MsaaSamples(samples), format, is_depth);
          ASSERT_FALSE(words.empty());
          EXPECT_EQ(qel::test::ValidateSpirv(words), "");
          ++modules;
        }
      }
    }
  }
  // Five option rows, three sample counts, and 12 colour plus 2 depth formats make 210 modules.
  // The count fails if a loop or the skip above drops keys without notice.
  EXPECT_EQ(modules, 5u * 3u * 14u);
}

TEST(VulkanRenderTargetDumpShaders, InterfaceMatchesTheLayoutsAndDispatches) {
  const DumpShaderOptions options = Options(1, 1, true, false, true, true);
  struct Row {
    const char* name;
    MsaaSamples samples;
    std::uint32_t format;
    bool is_depth;
  };
  const Row rows[] = {
      {"k_8_8_8_8 1x", MsaaSamples::k1X, 0, false},
      {"k_16_16_16_16 4x (integer view)", MsaaSamples::k4X, 5, false},
      {"k_32_32_FLOAT 2x", MsaaSamples::k2X, 15, false},
      {"k_2_10_10_10_FLOAT 1x", MsaaSamples::k1X, 3, false},
      {"D24S8 4x", MsaaSamples::k4X, 0, true},
      {"D24FS8 1x", MsaaSamples::k1X, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = qel::test::DisassembleSpirv(
        BuildDumpShader(options, row.samples, row.format, row.is_depth));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpExecutionMode %main LocalSize 40 16 1"), 1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpEntryPoint GLCompute %main"), 1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpDecorate %pl_edram DescriptorSet 0"), 1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpDecorate %pl_edram Binding 0"), 1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpMemberDecorate %PlEdram 0 NonReadable"), 1u);
    // A 64-bpp sample is written as one 8-byte element, others as one 4-byte word. A wrong stride
    // would still validate but scatter the samples over the EDRAM buffer.
    EXPECT_EQ(
        qel::test::CountSpirvLines(
            text, fmt::format("ArrayStride {}", Is64bpp(row.format, row.is_depth) ? 8 : 4)),
        1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpDecorate %pl_edram_dump_source DescriptorSet 1"),
              1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpDecorate %pl_edram_dump_source Binding 0"), 1u);
    // The stencil image sits beside the depth image in the same set, so a colour shader must not
    // declare it.
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpDecorate %pl_edram_dump_stencil Binding 1"),
              row.is_depth ? 1u : 0u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpMemberDecorate %PlEdramDumpPushConstants 0 Offset 0"),
              1u);
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpMemberDecorate %PlEdramDumpPushConstants 1 Offset 4"),
              1u);
    // Multisampled images are fetched by sample, single-sampled ones at
    // level 0.
    const bool multisampled = row.samples != MsaaSamples::k1X;
    // Comparing two counts instead of using a fixed number covers depth shaders too, which fetch
    // twice. The spaces around the operand name keep longer names that contain it from matching.
    EXPECT_EQ(qel::test::CountSpirvLines(text, multisampled ? " Sample " : " Lod "),
              qel::test::CountSpirvLines(text, "OpImageFetch"));
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpImageFetch"), row.is_depth ? 2u : 1u);
    // Integer views are fetched as uint (the 16- and 32-bit formats here),
    // the others as float; the stencil always as uint.
    const bool uint_source = !row.is_depth && (row.format == 5 || row.format == 15);
    // For the 4x format 5 row this gives 1 + 0, for the depth rows 0 + 1 from the stencil fetch,
    // and for format 0 or 3 it gives none.
    EXPECT_EQ(qel::test::CountSpirvLines(text, "OpImageFetch %v4uint"),
              (uint_source ? 1u : 0u) + (row.is_depth ? 1u : 0u));
  }
}

}  // namespace
