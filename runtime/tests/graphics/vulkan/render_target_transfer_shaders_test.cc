// The generated ownership-transfer fragment shaders: every key the
// transfers can ask for validates, its interface follows the layout kind's
// table, and a module the device refuses is logged once and stays null.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel_test/log_capture.h"
#include "qel_test/spirv_check.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::BuildTransferShader;
using qel::graphics::vulkan::kTransferKindInfos;
using qel::graphics::vulkan::kTransferLayoutInfos;
using qel::graphics::vulkan::TransferKind;
using qel::graphics::vulkan::TransferOutputKind;
using qel::graphics::vulkan::TransferShaderKey;
using qel::graphics::vulkan::TransferShaderOptions;
using qel::graphics::xenos::ColorRenderTargetFormat;
using qel::graphics::xenos::MsaaSamples;

// Generates transfer fragment shaders as SPIR-V words, validates them and counts lines in their
// disassembly, then checks how the cache turns them into shader modules. Options() stands in for
// the device's abilities and SourceIsColor() reads the layout tables, so the tests can choose
// formats that suit each kind. This list feeds the validation sweep; it leaves out 8, 9, 11 and
// 13, and the test for unknown formats takes its colour formats from those gaps. Only the last
// test needs a device, and its context must be set up before the cache is used.
constexpr std::uint32_t kColorFormats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};

TransferShaderOptions Options(bool sample_rate_shading, bool stencil_export, bool native_2x,
                              bool integer_views) {
  TransferShaderOptions options;
  options.sample_rate_shading = sample_rate_shading;
  options.stencil_export = stencil_export;
  options.native_2x_msaa = native_2x;
  options.gamma_separate = true;
  // Captures the flag by value because the callback is returned inside the options and outlives
  // this call.
  options.color_transfer_is_integer = [integer_views](ColorRenderTargetFormat format,
                                                      MsaaSamples) {
    const std::uint32_t value = std::uint32_t(format);
    // With integer views on, formats 4 to 7, 14 and 15 count as integer, so 4 gives true and 10
    // gives false. The sample count plays no part.
    return integer_views && ((value >= 4 && value <= 7) || value == 14 || value == 15);
  };
  options.color16_float_like = [](ColorRenderTargetFormat) { return false; };
  return options;
}

bool SourceIsColor(TransferKind kind) {
  // Goes from the kind to its layout and tests bit 8 of the used sets, the bit that belongs to
  // pl_transfer_color in the interface test below.
  return (kTransferLayoutInfos[std::uint32_t(kTransferKindInfos[std::uint32_t(kind)].layout)]
              .used_descriptor_sets &
          8) != 0;
}

// The line of the disassembly that decorates `name` with `decoration`,
// for example "DescriptorSet 1"; empty when absent.
std::string Decoration(const std::string& disassembly, const std::string& name,
                       const std::string& decoration) {
  // The space after the name matters: without it, pl_transfer_host_depth would also match the line
  // of pl_transfer_host_depth_buffer. The loop returns on its first pass, so it yields the first
  // match or falls through when there is none.
  for (const std::string& line :
       qel::test::SpirvLinesWith(disassembly, "OpDecorate %" + name + " " + decoration)) {
    return line;
  }
  return {};
}

TEST(VulkanRenderTargetTransferShaders, EveryKeyValidates) {
  std::size_t modules = 0;
  for (std::uint32_t kind = 0; kind < std::uint32_t(TransferKind::kCount); ++kind) {
    const bool source_color = SourceIsColor(TransferKind(kind));
    const bool dest_color = kTransferKindInfos[kind].output == TransferOutputKind::kColor;
    // A source that is not colour has just the two formats 0 and 1 to try; the destinations below
    // follow the same rule.
    std::vector<std::uint32_t> sources = source_color ? std::vector<std::uint32_t>(
                                                            std::begin(kColorFormats),
                                                            std::end(kColorFormats))
                                                      : std::vector<std::uint32_t>{0, 1};
    std::vector<std::uint32_t> dests = dest_color ? std::vector<std::uint32_t>(
                                                        std::begin(kColorFormats),
                                                        std::end(kColorFormats))
                                                  : std::vector<std::uint32_t>{0, 1};
    // Each of the four low bits is one option, so 16 values cover every combination.
    for (std::uint32_t options_bits = 0; options_bits < 16; ++options_bits) {
      const bool srs = options_bits & 1, stencil_export = options_bits & 2,
                 native = options_bits & 4, integer = options_bits & 8;
      // Stencil export matters only to depth outputs; integer views only
      // to colour.
      if (stencil_export && kTransferKindInfos[kind].output != TransferOutputKind::kDepth) continue;
      // With no colour on either side both values of `integer` would repeat the same work, so only
      // the passes with it set are kept.
      if (!integer && !source_color && !dest_color) continue;
      const TransferShaderOptions options = Options(srs, stencil_export, native, integer);
      for (std::uint32_t source : sources) {
        for (std::uint32_t dest : dests) {
          // Nine values cover every pair of source and destination sample counts. The host depth
          // count is always the one after the source's, wrapping round, so it differs from it:
          // samples 5 gives source 2, destination 1 and host depth 0.
          for (std::uint32_t samples = 0; samples < 9; ++samples) {
            TransferShaderKey key;
            key.kind = kind;
            key.source_format = source;
            key.dest_format = dest;
            key.source_samples = samples % 3;
            key.dest_samples = samples / 3;
            key.host_depth_samples = (samples + 1) % 3;
            const std::vector<std::uint32_t> words = BuildTransferShader(options, key);
            const std::string errors = qel::test::ValidateSpirv(words);
            ++modules;
            if (!errors.empty()) {
              ADD_FAILURE() << fmt::format("key 0x{:08X} srs {} export {} native {} integer {}: ",
                                           key.key, srs, stencil_export, native, integer)
                            << errors;
              // Stops at the first invalid module, since one mistake in the generator could
              // otherwise report thousands of keys.
              return;
            }
          }
        }
      }
    }
  }
  // Guards against a sweep that skips nearly everything and passes. One kind with colour on both
  // sides already gives 12 * 12 formats * 9 sample pairs * 8 option sets = 10368 modules.
  EXPECT_GT(modules, 10000u);
}

TEST(VulkanRenderTargetTransferShaders, InterfaceFollowsTheLayoutKind) {
  for (std::uint32_t kind = 0; kind < std::uint32_t(TransferKind::kCount); ++kind) {
    const auto layout = kTransferLayoutInfos[std::uint32_t(kTransferKindInfos[kind].layout)];
    const TransferOutputKind output = kTransferKindInfos[kind].output;
    // Bits 0 and 1 are device options and bit 2 switches the destination between 1x and 4x, giving
    // eight variants per kind.
    for (std::uint32_t variant = 0; variant < 8; ++variant) {
      const bool srs = variant & 1, stencil_export = variant & 2;
      const std::uint32_t dest_samples = (variant & 4) ? 2 : 0;
      SCOPED_TRACE(fmt::format("kind {} srs {} export {} dest samples {}", kind, srs,
                               stencil_export, dest_samples));
      TransferShaderKey key;
      key.kind = kind;
      key.source_format = SourceIsColor(TransferKind(kind)) ? 0 : 1;
      // Format 4 is one that Options() reports as integer when integer views are on, as they are
      // here, so colour outputs are checked with an integer destination.
      key.dest_format = output == TransferOutputKind::kColor ? 4 : 0;
      // The source is 2x and the host depth 4x, so the two sample counts differ in every variant.
      key.source_samples = 1;
      key.dest_samples = dest_samples;
      key.host_depth_samples = 2;
      const std::vector<std::uint32_t> words =
          BuildTransferShader(Options(srs, stencil_export, true, true), key);
      ASSERT_EQ(qel::test::ValidateSpirv(words), "");
      const std::string dis = qel::test::DisassembleSpirv(words);
      ASSERT_FALSE(dis.empty());

      // Each used set at the number of used bits below its own.
      struct SetRow {
        std::uint32_t bit;
        const char* variable;
      };
      // Bit 4 has one variable name for stencil-bit outputs and another for the rest, as the same
      // set supplies a different value to the shader.
      const SetRow sets[] = {{1, "pl_transfer_host_depth_buffer"},
                             {2, "pl_transfer_host_depth"},
                             {4, output == TransferOutputKind::kStencilBit ? "pl_transfer_stencil"
                                                                           : "pl_transfer_depth"},
                             {8, "pl_transfer_color"}};
      for (const SetRow& set : sets) {
        const std::string line = Decoration(dis, set.variable, "DescriptorSet");
        // A set that the layout does not use must not be declared at all, so Decoration() has to
        // come back empty.
        if (!(layout.used_descriptor_sets & set.bit)) {
          EXPECT_EQ(line, "") << set.variable;
          continue;
        }
        // Used sets are packed without gaps. If the layout uses 0b1100, the colour set (bit 8) has
        // one used bit below it and lands at set 1, while bit 4 lands at set 0.
        const std::uint32_t expected = std::popcount(layout.used_descriptor_sets & (set.bit - 1));
        EXPECT_NE(line.find(fmt::format("DescriptorSet {}", expected)), std::string::npos)
            << set.variable << ": " << line;
      }
      // Push-constant members: the used ones, in order, at 4 bytes each.
      const char* const dword_names[] = {"host_depth_address", "address", "stencil_mask"};
      // Counts only the members found so far, so an unused dword leaves no hole. With used dwords
      // 0b101, stencil_mask is member 1 at offset 4, although its index in the name list is 2.
      std::uint32_t member = 0;
      for (std::uint32_t i = 0; i < 3; ++i) {
        const std::string name_line =
            fmt::format("OpMemberName %PlTransferPushConstants {} \"{}\"", member, dword_names[i]);
        if (layout.used_push_constant_dwords & (1u << i)) {
          EXPECT_EQ(qel::test::CountSpirvLines(dis, name_line), 1u) << name_line;
          EXPECT_EQ(qel::test::CountSpirvLines(
                        dis, fmt::format("OpMemberDecorate %PlTransferPushConstants {} Offset {}",
                                         member, 4 * member)),
                    1u);
          ++member;
        } else {
          // The quotes make this an exact match on the name; without them, address would also be
          // found inside host_depth_address.
          EXPECT_EQ(qel::test::CountSpirvLines(dis, std::string("\"") + dword_names[i] + "\""),
                    0u);
        }
      }
      // The sample: a specialisation constant only without per-sample
      // shading.
      const bool multisampled_dest = dest_samples != 0;
      // The specialisation constant and the SampleId input exclude each other, and a 1x
      // destination has neither, as there is no sample to choose.
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "SpecId 0"), (multisampled_dest && !srs) ? 1u : 0u);
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "BuiltIn SampleId"),
                (multisampled_dest && srs) ? 1u : 0u);
      // The option alone is not enough: a colour or stencil-bit shader must ignore it and declare
      // no stencil output.
      const bool exports = stencil_export && output == TransferOutputKind::kDepth;
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "BuiltIn FragStencilRefEXT"), exports ? 1u : 0u);
      // The execution mode has to accompany the built-in output, so both are expected under the
      // same condition.
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "StencilRefReplacingEXT"), exports ? 1u : 0u);
      // SPIR-V requires this mode in a fragment shader that writes its own depth, so it marks the
      // depth outputs.
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "DepthReplacing"),
                output == TransferOutputKind::kDepth ? 1u : 0u);
      // A stencil-bit shader has no colour or depth to write; it acts by discarding fragments, so
      // the stencil test and its operation apply only where the fragment survives.
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "OpKill"),
                output == TransferOutputKind::kStencilBit ? 1u : 0u);
      EXPECT_EQ(qel::test::CountSpirvLines(dis, "%pl_transfer_fragment_data Location 0"),
                output == TransferOutputKind::kColor ? 1u : 0u);
    }
  }
}

TEST(VulkanRenderTargetTransferShaders, UnknownFormatsWriteNothing) {
  struct Row {
    const char* name;
    TransferKind kind;
    std::uint32_t source_format, dest_format;
  };
  // The colour formats here are missing from kColorFormats, and depth format 2 lies outside the 0
  // and 1 used in the sweep.
  const Row rows[] = {
      {"colour source 8", TransferKind::kColorIntoColor, 8, 0},
      {"colour destination 13", TransferKind::kColorIntoColor, 0, 13},
      {"depth destination 2", TransferKind::kColorIntoDepth, 0, 2},
      {"stencil bit from colour 9", TransferKind::kColorIntoStencilBit, 9, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferShaderKey key;
    key.kind = std::uint32_t(row.kind);
    key.source_format = row.source_format;
    key.dest_format = row.dest_format;
    const std::vector<std::uint32_t> words =
        BuildTransferShader(Options(true, true, true, true), key);
    // An unknown format must still give a valid module, because the generator reports no error for
    // it.
    ASSERT_EQ(qel::test::ValidateSpirv(words), "");
    const std::string dis = qel::test::DisassembleSpirv(words);
    // No store leaves the outputs unwritten and no fetch means the source is not even read. The
    // missing OpKill matters for the stencil-bit row, which would contain one with a known format.
    EXPECT_EQ(qel::test::CountSpirvLines(dis, "OpStore"), 0u);
    EXPECT_EQ(qel::test::CountSpirvLines(dis, "OpKill"), 0u);
    EXPECT_EQ(qel::test::CountSpirvLines(dis, "OpImageFetch"), 0u);
  }
}

class VulkanRenderTargetTransferShaderCacheTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // Without this check a skipped run, for example, would go on to use a processor that may not
    // exist.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(processor_->SetupContext());
  }
  void TearDown() override {
    // Runs before the base teardown because the cache and its shader modules belong to the
    // context.
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }
};

TEST_F(VulkanRenderTargetTransferShaderCacheTest, AFailedModuleIsLoggedOnceAndStaysNull) {
  auto& cache = *processor_->render_target_cache();
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  // Two different keys are needed: one that is already cached before the failure is injected, and
  // one whose first creation fails.
  TransferShaderKey good, bad;
  good.kind = std::uint32_t(TransferKind::kColorIntoColor);
  bad.kind = std::uint32_t(TransferKind::kColorIntoDepth);
  bad.dest_samples = 2;
  const VkShaderModule first = cache.GetTransferShader(good);
  ASSERT_NE(first, VkShaderModule(VK_NULL_HANDLE));
  // Read after the first creation, so that the repeated request below can be shown to add no call.
  const int uses = stand_in.Uses("vkCreateShaderModule");
  EXPECT_EQ(cache.GetTransferShader(good), first);
  EXPECT_EQ(stand_in.Uses("vkCreateShaderModule"), uses);

  // Capturing starts before the first failing request, so a line from either request would be
  // counted.
  qel::test::LogCapture log;
  // Picks the very next creation call. The good key is already cached and makes no more calls, so
  // the failure falls on the bad key.
  stand_in.InjectResult("vkCreateShaderModule", uses + 1, VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(cache.GetTransferShader(bad), VkShaderModule(VK_NULL_HANDLE));
  // A second attempt would be call uses + 2, which the injected failure does not cover, so a null
  // here comes from the remembered failure.
  EXPECT_EQ(cache.GetTransferShader(bad), VkShaderModule(VK_NULL_HANDLE));
  const std::string line = fmt::format(
      "VulkanRenderTargetCache: Failed to create the render target ownership transfer shader "
      "0x{:08X}",
      bad.key);
  EXPECT_EQ(log.Count(line), 1);
  // One more call for two requests: the failed attempt itself, with no retry.
  EXPECT_EQ(stand_in.Uses("vkCreateShaderModule"), uses + 1);
}

}  // namespace
