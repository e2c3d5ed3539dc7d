// The Direct3D 12 EDRAM dump compute shaders: every key's container
// converts with libvkd3d-shader into SPIR-V that SPIRV-Tools accepts (and
// a sample through the command-line tools), declares the views and
// constants of the dump root signatures, and carries the reflection and
// statistics records the pipeline expects.

// vkd3d_shader.h uses size_t without its header.
#include <cstddef>
#include <cstdint>

#include <vkd3d_shader.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphics/d3d12/render_target_cache_dump_shaders.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/spirv_check.h"

namespace qel::graphics::d3d12 {
namespace {

// The order is fixed: for each sample field from 0 to 2 come twelve colour formats and then two
// depth formats, so one sample field spans 14 keys. The command-line test below steps through this
// list by index and depends on that layout for its spread of formats.
std::vector<DumpPipelineKey> AllValidKeys() {
  std::vector<DumpPipelineKey> keys;
  // Formats 8, 9, 11 and 13 are left out; 8 and 13 are among the keys the last test expects to be
  // refused.
  const std::uint32_t color_formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 12, 14, 15};
  for (std::uint32_t samples = 0; samples < 3; ++samples) {
    for (std::uint32_t format : color_formats) {
      DumpPipelineKey key;
      key.msaa_samples = samples;
      key.resource_format = format;
      keys.push_back(key);
    }
    for (std::uint32_t format = 0; format < 2; ++format) {
      DumpPipelineKey key;
      key.msaa_samples = samples;
      key.resource_format = format;
      key.is_depth = 1;
      keys.push_back(key);
    }
  }
  return keys;
}

std::string KeyName(DumpPipelineKey key) {
  return std::string(key.is_depth ? "depth " : "colour ") + std::to_string(key.resource_format) +
         " samples " + std::to_string(key.msaa_samples);
}

// Returns an empty text only when the conversion succeeds, the converter prints nothing and the
// SPIR-V validator reports nothing. Messages are requested down to warnings, so a container that
// converts with a warning still counts as a problem.
std::string ToSpirvProblems(const std::vector<std::uint32_t>& container) {
  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.source = {container.data(), container.size() * sizeof(std::uint32_t)};
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
  info.log_level = VKD3D_SHADER_LOG_WARNING;
  vkd3d_shader_code spirv = {};
  char* messages = nullptr;
  const int result = vkd3d_shader_compile(&info, &spirv, &messages);
  // The pointer stays null when there are no messages, and building a std::string from null is
  // undefined, hence the fallback to an empty text.
  std::string problems = messages ? messages : "";
  vkd3d_shader_free_messages(messages);
  if (result >= 0) {
    const auto* begin = static_cast<const std::uint8_t*>(spirv.code);
    // The bytes are copied into a vector here because the converter's own buffer is freed before
    // the function returns.
    problems += qel::test::ValidateSpirv(std::vector<std::uint8_t>(begin, begin + spirv.size));
  } else {
    problems += "vkd3d_shader_compile returned " + std::to_string(result);
  }
  vkd3d_shader_free_shader_code(&spirv);
  return problems;
}

// The zero-terminated text at a byte offset of a chunk.
std::string ChunkText(std::span<const std::uint32_t> chunk, std::uint32_t offset) {
  const char* bytes = reinterpret_cast<const char*>(chunk.data());
  std::string text;
  // The bound on the chunk's size comes before the read, so an offset past the end gives an empty
  // text and an unterminated string stops at the chunk's last byte.
  for (std::uint32_t i = offset; i < chunk.size_bytes() && bytes[i]; ++i) text += bytes[i];
  return text;
}

TEST(D3D12DumpShaders, EveryKeyConvertsAndBindsTheDumpRootSignature) {
  const std::vector<DumpPipelineKey> keys = AllValidKeys();
  // Three sample fields times twelve colour and two depth formats, 42 keys; a format dropped from
  // the list by mistake fails here instead of quietly narrowing the test.
  ASSERT_EQ(keys.size(), 3u * 14u);
  struct OptionsRow {
    const char* name;
    DumpShaderOptions options;
  };
  // Going by the row names, the values are scale x, scale y, native 2x, rounded float24 and
  // unorm16 gamma. Each of the three flags is both on and off somewhere in the rows.
  const OptionsRow rows[] = {
      {"scale 1, native 2x, unorm16 gamma", {1, 1, true, false, true}},
      {"scale 2x3, emulated 2x, rounded float24", {2, 3, false, true, false}},
      {"scale 3x1, native 2x, rounded float24, unorm16 gamma", {3, 1, true, true, true}},
  };
  std::vector<std::uint32_t> words;
  std::vector<qel::test::DxbcScannedDescriptor> descriptors;
  std::vector<qel::test::DxbcScannedSignatureElement> inputs;
  for (const OptionsRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t failures = 0;
    for (DumpPipelineKey key : keys) {
      SCOPED_TRACE(KeyName(key));
      ASSERT_TRUE(IsDumpShaderKeyValid(key));
      ASSERT_TRUE(BuildDumpComputeShader(row.options, key, words));
      const std::string problems = ToSpirvProblems(words);
      EXPECT_EQ(problems, "");
      // The count is kept per options row: three failing keys are reported in full, and the fourth
      // ends the whole test, later rows included.
      if (!problems.empty() && ++failures > 3) FAIL() << "too many failures";

      // Comparing whole vectors checks the order of the chunks as well as their presence, and
      // rejects an extra chunk.
      EXPECT_EQ(qel::test::DxbcChunkFourCCs(words),
                (std::vector<std::uint32_t>{dxbc::kChunkRDEF, dxbc::kChunkISGN, dxbc::kChunkOSGN,
                                            dxbc::kChunkSHEX, dxbc::kChunkSTAT}));
      for (std::uint32_t fourcc : {dxbc::kChunkISGN, dxbc::kChunkOSGN}) {
        const auto signature = qel::test::FindDxbcChunk(words, fourcc);
        // An empty signature is just its two-word header: an element count of 0 and the byte
        // offset 8, where elements would start.
        ASSERT_EQ(signature.size(), 2u);
        EXPECT_EQ(signature[0], 0u);
        EXPECT_EQ(signature[1], 8u);
      }
      EXPECT_EQ(qel::test::FindDxbcChunk(words, dxbc::kChunkSTAT).size_bytes(), 148u);
      const auto rdef = qel::test::FindDxbcChunk(words, dxbc::kChunkRDEF);
      // The size is asserted first because the checks below index words 4 to 7 directly.
      ASSERT_GE(rdef.size(), 15u);
      EXPECT_EQ(rdef[4], 0x43530501u);
      EXPECT_EQ(rdef[5], 0x00202500u);
      EXPECT_EQ(ChunkText(rdef, rdef[6]), "Pellin");
      EXPECT_EQ(rdef[7], 0x25441313u);

      // t0 (and t1 for depth), u0, b0 and b1 in space 0.
      ASSERT_TRUE(qel::test::ScanDxbcDescriptors(words, descriptors));
      // Registers are collected in declaration order and compared as vectors, so a duplicate, a
      // missing register or a different order each fails.
      std::vector<std::uint32_t> srvs, uavs, cbvs;
      for (const auto& d : descriptors) {
        EXPECT_EQ(d.register_space, 0u);
        EXPECT_EQ(d.count, 1u);
        if (d.type == 0) srvs.push_back(d.register_index);
        if (d.type == 1) uavs.push_back(d.register_index);
        if (d.type == 2) cbvs.push_back(d.register_index);
      }
      EXPECT_EQ(srvs, key.is_depth ? std::vector<std::uint32_t>({0, 1})
                                   : std::vector<std::uint32_t>({0}));
      EXPECT_EQ(uavs, std::vector<std::uint32_t>({0}));
      EXPECT_EQ(cbvs, std::vector<std::uint32_t>({0, 1}));
      ASSERT_TRUE(qel::test::ParseDxbcInputSignature(words, inputs));
      EXPECT_TRUE(inputs.empty());

      // Groups of 40 x 16 threads.
      const auto program =
          qel::test::ReadDxbcProgram(qel::test::FindDxbcChunk(words, dxbc::kChunkSHEX));
      // Without this flag a program with no thread group declaration would pass, since the checks
      // inside the loop would never run.
      bool thread_group_found = false;
      for (const auto& instruction : program) {
        // dcl_thread_group
        if (instruction.opcode == 155) {
          thread_group_found = true;
          ASSERT_EQ(instruction.words.size(), 4u);
          EXPECT_EQ(instruction.words[1], 40u);
          EXPECT_EQ(instruction.words[2], 16u);
          EXPECT_EQ(instruction.words[3], 1u);
        }
      }
      EXPECT_TRUE(thread_group_found);
    }
  }
}

TEST(D3D12DumpShaders, ASampleOfKeysPassesTheCommandLineTools) {
  const std::string missing = qel::test::MissingDxbcTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  DumpShaderOptions options;
  options.draw_resolution_scale_x = 2;
  options.native_2x_msaa = false;
  const std::vector<DumpPipelineKey> keys = AllValidKeys();
  std::vector<std::uint32_t> words;
  // Taking each fifth of the 42 keys gives indices 0, 5 and so on to 40, nine keys with nine
  // different formats. Index 40 is the one depth key among them: 40 = 2 * 14 + 12, depth format 0
  // with sample field 2.
  for (std::size_t i = 0; i < keys.size(); i += 5) {
    SCOPED_TRACE(KeyName(keys[i]));
    ASSERT_TRUE(BuildDumpComputeShader(options, keys[i], words));
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(words));
  }
}

TEST(D3D12DumpShaders, KeysComeFromRenderTargetKeysAndInvalidOnesBuildNothing) {
  // Samples in bits 19-20, depth in 21, format in 22-25 of a target's key.
  const DumpPipelineKey from_color =
      DumpPipelineKey::FromRenderTargetKey(5 | (3u << 11) | (2u << 19) | (7u << 22));
  // The sample field 2 lands in bits 0-1 and format 7 moves from bit 22 to bit 2, giving 2 + 28 =
  // 30. The low values 5 and 3 << 11 must vanish, so that targets differing only there share a
  // pipeline.
  EXPECT_EQ(from_color.key, 2u | (7u << 2));
  EXPECT_TRUE(from_color.is_64bpp());
  const DumpPipelineKey from_depth =
      DumpPipelineKey::FromRenderTargetKey(2047 | (1u << 19) | (1u << 21) | (1u << 22));
  // The depth flag moves from bit 21 to bit 6: 1 + 4 + 64 = 69. The 2047 fills the low eleven bits
  // with ones, which would show if they leaked into the key.
  EXPECT_EQ(from_depth.key, 1u | (1u << 2) | (1u << 6));
  EXPECT_FALSE(from_depth.is_64bpp());

  struct Row {
    const char* name;
    std::uint32_t key;
  };
  const Row rows[] = {
      {"colour format 8", 8u << 2},
      {"colour format 13", 13u << 2},
      {"depth format 2", (2u << 2) | (1u << 6)},
      {"sample field 3", 3u},
      {"bits above the key", 1u << 7},
  };
  // The vector starts with contents, and is refilled after each row, so that finding it empty
  // proves that the refused build cleared it and did not merely leave it alone.
  std::vector<std::uint32_t> words = {1, 2, 3};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DumpPipelineKey key;
    key.key = row.key;
    EXPECT_FALSE(IsDumpShaderKeyValid(key));
    EXPECT_FALSE(BuildDumpComputeShader({}, key, words));
    EXPECT_TRUE(words.empty());
    words = {1, 2, 3};
  }
}

}  // namespace
}  // namespace qel::graphics::d3d12
