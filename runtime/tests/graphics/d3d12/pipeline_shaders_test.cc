// The containers of the pipeline cache's and the swap's built-in shaders as
// the generator embeds them: each passes the host's shader tools; the
// pipeline cache's bind only what they read, at the translator's system
// constant offsets, and declare the tessellator state and signatures the
// pipelines rely on.

#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "d3d12_shaders.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_tools.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
namespace shaders = qel::ui::d3d12::shaders;
using qel::graphics::DxbcShaderTranslator;

// The words are a non-owning view of a generated array. The name does double duty, as the suffix
// of the per-shader test and as the trace label in the table tests, so it has to be unique and use
// only letters, digits and underscores, as GoogleTest requires of parameter names.
struct Blob {
  const char* name;
  std::span<const std::uint32_t> words;
};

// Order matters for the first fourteen entries: the case tables below pick them by index, 0 to 13,
// so inserting or moving one there pairs a shader with another's expectations. Entries from index
// 14 on are reached only through the parameterized test and can be added at the end freely.
const Blob kBlobs[] = {
    {"tessellation_adaptive_vs", shaders::tessellation_adaptive_vs},
    {"tessellation_indexed_vs", shaders::tessellation_indexed_vs},
    {"tessellation_adaptive_triangle_hs", shaders::tessellation_adaptive_triangle_hs},
    {"tessellation_adaptive_quad_hs", shaders::tessellation_adaptive_quad_hs},
    {"tessellation_discrete_triangle_3cp_hs", shaders::tessellation_discrete_triangle_3cp_hs},
    {"tessellation_discrete_triangle_1cp_hs", shaders::tessellation_discrete_triangle_1cp_hs},
    {"tessellation_discrete_quad_4cp_hs", shaders::tessellation_discrete_quad_4cp_hs},
    {"tessellation_discrete_quad_1cp_hs", shaders::tessellation_discrete_quad_1cp_hs},
    {"tessellation_continuous_triangle_3cp_hs", shaders::tessellation_continuous_triangle_3cp_hs},
    {"tessellation_continuous_triangle_1cp_hs", shaders::tessellation_continuous_triangle_1cp_hs},
    {"tessellation_continuous_quad_4cp_hs", shaders::tessellation_continuous_quad_4cp_hs},
    {"tessellation_continuous_quad_1cp_hs", shaders::tessellation_continuous_quad_1cp_hs},
    {"float24_truncating_ps", shaders::float24_truncating_ps},
    {"float24_rounding_ps", shaders::float24_rounding_ps},
    // The swap's, run by swap_shaders_run_test.cc.
    {"apply_gamma_table_cs", shaders::apply_gamma_table_cs},
    {"apply_gamma_table_fxaa_luma_cs", shaders::apply_gamma_table_fxaa_luma_cs},
    {"apply_gamma_pwl_cs", shaders::apply_gamma_pwl_cs},
    {"apply_gamma_pwl_fxaa_luma_cs", shaders::apply_gamma_pwl_fxaa_luma_cs},
    {"fxaa_cs", shaders::fxaa_cs},
    {"fxaa_extreme_cs", shaders::fxaa_extreme_cs},
    // The resolve readback's, run by downscale_shader_run_test.cc.
    {"resolve_downscale_cs", shaders::resolve_downscale_cs},
    // The render-target cache's host path, run by
    // render_target_cache_host_test.cc.
    {"render_target_clear_vs", shaders::render_target_clear_vs},
    {"render_target_clear_ps", shaders::render_target_clear_ps},
    {"host_depth_store_1xmsaa_cs", shaders::host_depth_store_1xmsaa_cs},
    {"host_depth_store_2xmsaa_cs", shaders::host_depth_store_2xmsaa_cs},
    {"host_depth_store_4xmsaa_cs", shaders::host_depth_store_4xmsaa_cs},
    // The ownership transfer pipelines' vertex shader.
    {"render_target_transfer_vs", shaders::render_target_transfer_vs},
};

// The data of the container's chunk with this FourCC; empty when absent.
std::span<const std::uint32_t> Chunk(std::span<const std::uint32_t> container,
                                     std::uint32_t fourcc) {
  // The chunk count in word 7 is the last word of the container header, so a shorter blob cannot
  // even be asked how many chunks it has.
  if (container.size() < dxbc::kContainerHeaderWords) return {};
  const std::uint32_t count = container[7];
  for (std::uint32_t i = 0; i < count && dxbc::kContainerHeaderWords + i < container.size(); ++i) {
    // Offsets in the table are bytes from the container's start, while the span is indexed in
    // words: a byte offset of 52 means word 13. The two words there are the FourCC and the byte
    // size of the data, and both must lie inside the container before they are read.
    const std::uint32_t at = container[dxbc::kContainerHeaderWords + i] / 4;
    if (at + 2 > container.size()) return {};
    if (container[at] == fourcc) {
      const std::uint32_t words = container[at + 1] / 4;
      // Dividing by 4 keeps both terms below 2^30, so this 32-bit sum cannot wrap and let an
      // oversized chunk through.
      if (at + 2 + words > container.size()) return {};
      return container.subspan(at + 2, words);
    }
  }
  // A missing chunk, a malformed one and one with no data all look the same to callers, which is
  // why they check sizes before indexing the result.
  return {};
}

// Offsets in reflection and signature chunks count bytes from the start of the chunk's data, after
// its FourCC and size, which is exactly where the span from Chunk begins.
std::string StringAt(std::span<const std::uint32_t> chunk, std::uint32_t byte_offset) {
  const char* bytes = reinterpret_cast<const char*>(chunk.data());
  std::string text;
  // The bound is tested before the byte is read, so an unterminated string ends with the chunk and
  // an offset past the end gives an empty string.
  for (std::size_t i = byte_offset; i < chunk.size_bytes() && bytes[i]; ++i) text += bytes[i];
  return text;
}

// A decoded signature element. The name is copied out of the chunk; the component type and the
// masks are dropped because no test compares them.
struct SignatureEntry {
  std::string name;
  std::uint32_t semantic_index;
  std::uint32_t system_value;
  std::uint32_t register_index;
};

// Word 0 is the element count and the elements start at word 2, six words each. An empty chunk
// gives an empty list, so a shader lacking the signature fails the callers' size assertions.
std::vector<SignatureEntry> Signature(std::span<const std::uint32_t> chunk) {
  std::vector<SignatureEntry> entries;
  if (chunk.size() < 2) return entries;
  // Elements that do not fit whole are left out: a count of 2 needs 2 + 2 * 6 = 14 words, and a
  // 13-word chunk would yield just one entry.
  for (std::uint32_t i = 0; i < chunk[0] && 2 + i * 6 + 6 <= chunk.size(); ++i) {
    const std::uint32_t* e = &chunk[2 + i * 6];
    // Word 3 of the element, the component type, is skipped, hence the jump from e[2] to e[4].
    entries.push_back({StringAt(chunk, e[0]), e[1], e[2], e[4]});
  }
  return entries;
}

// One test per shader, so that each is its own CTest.
class D3D12PipelineShaderTools : public ::testing::TestWithParam<Blob> {};

TEST_P(D3D12PipelineShaderTools, ConvertsToValidSpirv) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(GetParam().words));
}

INSTANTIATE_TEST_SUITE_P(EachShader, D3D12PipelineShaderTools, ::testing::ValuesIn(kBlobs),
                         [](const ::testing::TestParamInfo<Blob>& param) {
                           return std::string(param.param.name);
                         });

// Each tessellation shader binds b0 in space 0 and nothing else, and names
// the members it reads at the offsets of the translator's system constant
// table; the depth shaders bind nothing.
TEST(D3D12PipelineShaders, SystemConstantsAtTheTranslatorOffsets) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Keyed by name, so the comparison below does not depend on the order of the translator's table.
  std::map<std::string, std::uint32_t> translator_offsets;
  for (const auto& info : DxbcShaderTranslator::kSystemConstants) {
    translator_offsets[info.name] = info.offset;
  }
  struct Case {
    const Blob& blob;
    std::vector<std::string> members;
  };
  const std::string range = "pl_tessellation_factor_range", endian = "pl_vertex_index_endian",
                    offset = "pl_vertex_index_offset", min_max = "pl_vertex_index_min_max";
  // Members are listed in the order the shader's buffer declares them, since they are compared
  // position by position. An empty list marks a shader that must bind nothing.
  const Case cases[] = {
      {kBlobs[0], {range, endian}},       {kBlobs[1], {endian, offset, min_max}},
      {kBlobs[2], {offset, min_max}},     {kBlobs[3], {offset, min_max}},
      {kBlobs[4], {range}},               {kBlobs[5], {range}},
      {kBlobs[6], {range}},               {kBlobs[7], {range}},
      {kBlobs[8], {range}},               {kBlobs[9], {range}},
      {kBlobs[10], {range}},              {kBlobs[11], {range}},
      {kBlobs[12], {}},                   {kBlobs[13], {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob.name);
    std::vector<qel::test::DxbcScannedDescriptor> descriptors;
    ASSERT_TRUE(qel::test::ScanDxbcDescriptors(c.blob.words, descriptors));
    std::span<const std::uint32_t> rdef = Chunk(c.blob.words, dxbc::kChunkRDEF);
    // Words 0 and 1 are the constant buffer count and the byte offset of the buffer descriptions;
    // the assertion keeps those reads inside the chunk.
    ASSERT_GE(rdef.size(), 4u);
    if (c.members.empty()) {
      EXPECT_TRUE(descriptors.empty());
      EXPECT_EQ(rdef[0], 0u);
      continue;
    }
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_EQ(descriptors[0].type, 2u);  // constant buffer
    EXPECT_EQ(descriptors[0].register_space, 0u);
    EXPECT_EQ(descriptors[0].register_index, 0u);
    ASSERT_EQ(rdef[0], 1u);
    // Of the buffer description, word 0 is the name's offset, word 1 the variable count and word 2
    // the byte offset of the variables.
    const std::uint32_t* buffer = &rdef[rdef[1] / 4];
    EXPECT_EQ(StringAt(rdef, buffer[0]), "pl_system_cbuffer");
    // Fatal on mismatch, because the loop indexes the expected members by the shader's own count.
    ASSERT_EQ(buffer[1], c.members.size());
    for (std::uint32_t i = 0; i < buffer[1]; ++i) {
      // Shader model 5 variable descriptions take ten words, with the name's offset in word 0 and
      // the variable's byte offset within the buffer in word 1. Variable 2 therefore starts 20
      // words after the first.
      const std::uint32_t* variable = &rdef[buffer[2] / 4 + i * 10];
      const std::string name = StringAt(rdef, variable[0]);
      SCOPED_TRACE(name);
      EXPECT_EQ(name, c.members[i]);
      // Must come before the lookup: operator[] would insert an unknown name with offset 0, which
      // could then match a variable placed at the start of the buffer.
      ASSERT_TRUE(translator_offsets.count(name));
      EXPECT_EQ(variable[1], translator_offsets[name]);
    }
  }
}

// The program's declarations: opcode -> the opcode token's bits 11 up, or
// the following word for the maximum tessellation factor.
std::map<std::uint32_t, std::uint32_t> Declarations(std::span<const std::uint32_t> container) {
  std::map<std::uint32_t, std::uint32_t> found;
  std::span<const std::uint32_t> shex = Chunk(container, dxbc::kChunkSHEX);
  // The program's version and length occupy the first two words, so tokens start at word 2. The
  // walk covers the whole program, instructions as well as declarations.
  for (std::size_t i = 2; i < shex.size();) {
    const std::uint32_t opcode = shex[i] & 0x7FF;
    // Lengths are in words and include the opcode token itself. Custom data blocks can outgrow
    // this 7-bit field, so they carry their length in the next word instead.
    std::uint32_t length = (shex[i] >> 24) & 0x7F;
    if (opcode == std::uint32_t(dxbc::Opcode::kCustomData)) {
      length = i + 1 < shex.size() ? shex[i + 1] : 0;
    }
    // A zero length would leave the index in place and loop forever.
    if (!length) break;
    if (opcode == std::uint32_t(dxbc::Opcode::kDclHSMaxTessFactor) && i + 1 < shex.size()) {
      found[opcode] = shex[i + 1];
    } else if (!found.count(opcode)) {
      // The first occurrence wins, so a later token with the same opcode does not replace the
      // value. For example, a token with 0x1800 in these bits gives 0x1800 >> 11 = 3.
      found[opcode] = (shex[i] >> 11) & 0x1FFF;
    }
    i += length;
  }
  return found;
}

TEST(D3D12PipelineShaders, HullShadersDeclareTheirTessellation) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Values as encoded in the Direct3D tessellator domain and partitioning declarations.
  constexpr std::uint32_t kTriangle = 2, kQuad = 3, kInteger = 1, kFractionalEven = 4;
  struct Case {
    const Blob& blob;
    std::uint32_t domain;
    std::uint32_t partitioning;
    std::uint32_t input_control_points;
    std::uint32_t output_control_points;
    const char* input;
  };
  // The two adaptive shaders take per-edge factors and emit a single control point; the others
  // take indices and pass on as many control points as they receive.
  const Case cases[] = {
      {kBlobs[2], kTriangle, kFractionalEven, 3, 1, "PLTESSFACTOR"},
      {kBlobs[3], kQuad, kFractionalEven, 4, 1, "PLTESSFACTOR"},
      {kBlobs[4], kTriangle, kInteger, 3, 3, "PLVERTEXID"},
      {kBlobs[5], kTriangle, kInteger, 1, 1, "PLVERTEXID"},
      {kBlobs[6], kQuad, kInteger, 4, 4, "PLVERTEXID"},
      {kBlobs[7], kQuad, kInteger, 1, 1, "PLVERTEXID"},
      {kBlobs[8], kTriangle, kFractionalEven, 3, 3, "PLVERTEXID"},
      {kBlobs[9], kTriangle, kFractionalEven, 1, 1, "PLVERTEXID"},
      {kBlobs[10], kQuad, kFractionalEven, 4, 4, "PLVERTEXID"},
      {kBlobs[11], kQuad, kFractionalEven, 1, 1, "PLVERTEXID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob.name);
    std::map<std::uint32_t, std::uint32_t> found = Declarations(c.blob.words);
    auto declared = [&](dxbc::Opcode opcode) -> std::uint32_t {
      auto it = found.find(std::uint32_t(opcode));
      // An absent declaration becomes a value that none of the expectations below use, so it fails
      // the comparison instead of passing as zero.
      return it == found.end() ? UINT32_MAX : it->second;
    };
    EXPECT_EQ(declared(dxbc::Opcode::kDclTessellatorDomain), c.domain);
    EXPECT_EQ(declared(dxbc::Opcode::kDclTessellatorPartitioning), c.partitioning);
    // Clockwise triangles.
    EXPECT_EQ(declared(dxbc::Opcode::kDclTessellatorOutputPrimitive), 3u);
    EXPECT_EQ(declared(dxbc::Opcode::kDclInputControlPointCount), c.input_control_points);
    EXPECT_EQ(declared(dxbc::Opcode::kDclOutputControlPointCount), c.output_control_points);
    EXPECT_EQ(declared(dxbc::Opcode::kDclHSMaxTessFactor), 0x42800000u);  // 64.0

    std::vector<qel::test::DxbcScannedSignatureElement> inputs;
    ASSERT_TRUE(qel::test::ParseDxbcInputSignature(c.blob.words, inputs));
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].semantic_name, c.input);
    std::vector<SignatureEntry> outputs = Signature(Chunk(c.blob.words, dxbc::kChunkOSGN));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "PLVERTEXID");

    // Edges in registers 0 up, then the inside factors.
    std::vector<SignatureEntry> patch = Signature(Chunk(c.blob.words, dxbc::kChunkPCSG));
    // A triangle patch has 3 + 1 = 4 factors and a quad patch 4 + 2 = 6.
    const std::uint32_t edges = c.domain == kTriangle ? 3 : 4;
    const std::uint32_t insides = c.domain == kTriangle ? 1 : 2;
    ASSERT_EQ(patch.size(), edges + insides);
    for (std::uint32_t i = 0; i < patch.size(); ++i) {
      SCOPED_TRACE(i);
      const bool edge = i < edges;
      EXPECT_EQ(patch[i].name, edge ? "SV_TessFactor" : "SV_InsideTessFactor");
      // Semantic indices restart at the inside factors while registers keep counting: for a quad,
      // entry 5 is SV_InsideTessFactor with index 1 in register 5.
      EXPECT_EQ(patch[i].semantic_index, edge ? i : i - edges);
      EXPECT_EQ(patch[i].register_index, i);
      // The system value depends on the domain and on edge or inside, but not on which edge, so
      // the edges of a patch share one value.
      std::uint32_t system_value =
          c.domain == kTriangle
              ? std::uint32_t(edge ? dxbc::SignatureSystemValue::kFinalTriEdgeTessFactor
                                   : dxbc::SignatureSystemValue::kFinalTriInsideTessFactor)
              : std::uint32_t(edge ? dxbc::SignatureSystemValue::kFinalQuadEdgeTessFactor
                                   : dxbc::SignatureSystemValue::kFinalQuadInsideTessFactor);
      EXPECT_EQ(patch[i].system_value, system_value);
    }
  }
}

TEST(D3D12PipelineShaders, StagesReadAndWriteTheSemanticsTheirNeighboursUse) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Case {
    const Blob& blob;
    const char* input;
    const char* output;
  };
  // The vertex shaders' outputs here are the names the hull shader table expects as inputs, so a
  // semantic renamed on one side shows up as a failure. SV_DepthLessEqual promises a depth no
  // greater than the rasterized one, which truncation can keep but rounding to nearest cannot.
  const Case cases[] = {
      {kBlobs[0], "SV_VertexID", "PLTESSFACTOR"},
      {kBlobs[1], "SV_VertexID", "PLVERTEXID"},
      {kBlobs[12], "SV_Position", "SV_DepthLessEqual"},
      {kBlobs[13], "SV_Position", "SV_Depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob.name);
    std::vector<qel::test::DxbcScannedSignatureElement> inputs;
    ASSERT_TRUE(qel::test::ParseDxbcInputSignature(c.blob.words, inputs));
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].semantic_name, c.input);
    std::vector<SignatureEntry> outputs = Signature(Chunk(c.blob.words, dxbc::kChunkOSGN));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, c.output);
  }
}

}  // namespace
