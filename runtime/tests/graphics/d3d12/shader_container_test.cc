// The built-in shader generator's container builder: the declarations and
// the resource definitions it writes for constant buffers, samplers and
// views of every kind, read back by vkd3d and by the RDEF layout.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "d3d12_shader_container.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_tools.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
namespace tools = qel::tools::d3d12;
using tools::BindingClass;
using tools::ResourceBinding;

std::string StringAt(std::span<const std::uint32_t> chunk, std::uint32_t offset) {
  std::string text;
  const auto* bytes = reinterpret_cast<const char*>(chunk.data());
  for (std::size_t i = offset; i < chunk.size_bytes() && bytes[i]; ++i) text += bytes[i];
  return text;
}

// One binding of the RDEF chunk (10 words in the shader model 5.1 layout).
struct Definition {
  std::string name;
  std::uint32_t type, return_type, dimension, samples, bind_point, bind_count, flags, space, id;
  auto Tie() const {
    return std::tie(name, type, return_type, dimension, samples, bind_point, bind_count, flags,
                    space, id);
  }
  bool operator==(const Definition& other) const { return Tie() == other.Tie(); }
};

std::ostream& operator<<(std::ostream& out, const Definition& d) {
  return out << d.name << " type " << d.type << " return " << d.return_type << " dimension "
             << d.dimension << " samples " << d.samples << " at " << d.bind_point << " x"
             << d.bind_count << " flags " << d.flags << " space " << d.space << " id " << d.id;
}

std::vector<Definition> ReadBindings(std::span<const std::uint32_t> container) {
  std::span<const std::uint32_t> rdef = qel::test::FindDxbcChunk(container, dxbc::kChunkRDEF);
  std::vector<Definition> out;
  if (rdef.size() < 15) return out;
  for (std::uint32_t i = 0; i < rdef[2]; ++i) {
    const std::size_t at = rdef[3] / 4 + i * 10;
    if (at + 10 > rdef.size()) return {};
    out.push_back({StringAt(rdef, rdef[at]), rdef[at + 1], rdef[at + 2], rdef[at + 3], rdef[at + 4],
                   rdef[at + 5], rdef[at + 6], rdef[at + 7], rdef[at + 8], rdef[at + 9]});
  }
  return out;
}

// A compute shader binding one of everything, in shuffled order, that
// reads nothing: the declarations and definitions alone are under test.
tools::ShaderParts EverythingShader() {
  tools::ShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  parts.thread_group = {16, 4, 2};
  parts.constant_buffers = {
      {"root", 0, 0, {{"a", 0, "uint"}, {"b", 4, "uint2"}, {"c", 16, "float4"}}},
      {"other", 3, 2, {{"d", 0, "int"}, {"e", 8, "float2"}}},
  };
  using D = dxbc::ResourceDimension;
  using R = dxbc::ResourceReturnType;
  parts.bindings = {
      {.name = "typed_uav",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = D::kBuffer,
       .return_type = R::kUInt,
       .component_count = 4},
      {.name = "raw_srv",
       .binding_class = BindingClass::kShaderResource,
       .dimension = D::kRawBuffer,
       .register_index = 1,
       .space = 1},
      {.name = "sampler", .binding_class = BindingClass::kSampler, .space = 5},
      {.name = "structured_srv",
       .binding_class = BindingClass::kShaderResource,
       .dimension = D::kStructuredBuffer,
       .structure_stride = 16,
       .register_index = 2},
      {.name = "raw_uav",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = D::kRawBuffer,
       .register_index = 1,
       .uav_flags = dxbc::kUAVFlagGloballyCoherent},
      {.name = "uint2_srv",
       .binding_class = BindingClass::kShaderResource,
       .dimension = D::kBuffer,
       .return_type = R::kUInt,
       .component_count = 2,
       .register_index = 4},
      {.name = "structured_uav",
       .binding_class = BindingClass::kUnorderedAccess,
       .dimension = D::kStructuredBuffer,
       .structure_stride = 8,
       .register_index = 2,
       .space = 4},
      {.name = "texture",
       .binding_class = BindingClass::kShaderResource,
       .register_index = 5,
       .space = 3},
      {.name = "textures",
       .binding_class = BindingClass::kShaderResource,
       .dimension = D::kTexture2DArray,
       .register_index = 10,
       .space = 6,
       .count = ResourceBinding::kUnboundedCount},
  };
  dxbc::Assembler a(parts.code, parts.stat);
  tools::DeclareResources(a, parts);
  a.OpRet();
  return parts;
}

TEST(D3D12ShaderContainer, DeclaresAndDefinesEveryKindOfBinding) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  const tools::ShaderParts parts = EverythingShader();
  const std::vector<std::uint32_t> container = tools::BuildContainer(parts);
  EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(container));

  // vkd3d's view of the declarations: (type, space, register), types 0
  // SRV, 1 UAV, 2 constant buffer, 3 sampler (it counts every range as one
  // descriptor, so the unbounded one is checked in the tokens below).
  std::vector<qel::test::DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(qel::test::ScanDxbcDescriptors(container, descriptors));
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> scanned;
  for (const qel::test::DxbcScannedDescriptor& d : descriptors) {
    scanned.insert({d.type, d.register_space, d.register_index});
  }
  const std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> expected_scan = {
      {2, 0, 0}, {2, 2, 3}, {3, 5, 0}, {0, 1, 1}, {0, 0, 2}, {0, 0, 4},
      {0, 3, 5}, {1, 0, 0}, {1, 0, 1}, {1, 4, 2}, {0, 6, 10}};
  EXPECT_EQ(scanned, expected_scan);

  // The definitions: samplers, then views, then constant buffers, each in
  // the order given; ids count within each class. Typed views give their
  // return type and components (flags 4 per component past the first),
  // raw and structured ones return "mixed" (6) with the stride as samples.
  const std::vector<Definition> expected = {
      {"sampler", 3, 0, 0, 0, 0, 1, 0, 5, 0},
      {"raw_srv", 7, 6, 11, 0, 1, 1, 0, 1, 0},
      {"structured_srv", 5, 6, 11, 16, 2, 1, 0, 0, 1},
      {"uint2_srv", 2, 4, 1, 0xFFFFFFFF, 4, 1, 4, 0, 2},
      {"texture", 2, 5, 4, 0xFFFFFFFF, 5, 1, 12, 3, 3},
      {"textures", 2, 5, 5, 0xFFFFFFFF, 10, 0, 12, 6, 4},
      {"typed_uav", 4, 4, 1, 0xFFFFFFFF, 0, 1, 12, 0, 0},
      {"raw_uav", 8, 6, 11, 0, 1, 1, 0, 0, 1},
      {"structured_uav", 6, 6, 11, 8, 2, 1, 0, 4, 2},
      {"root", 0, 0, 0, 0, 0, 1, 1, 0, 0},
      {"other", 0, 0, 0, 0, 3, 1, 1, 2, 1},
  };
  EXPECT_EQ(ReadBindings(container), expected);

  // The constant buffers: variables, sizes rounded to 16-byte rows.
  std::span<const std::uint32_t> rdef = qel::test::FindDxbcChunk(container, dxbc::kChunkRDEF);
  ASSERT_GE(rdef.size(), 15u);
  ASSERT_EQ(rdef[0], 2u);
  const std::size_t buffers = rdef[1] / 4;
  struct Buffer {
    const char* name;
    std::uint32_t variables, size;
  };
  const Buffer kBuffers[] = {{"root", 3, 32}, {"other", 2, 16}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kBuffers[i].name);
    ASSERT_LT(buffers + i * 6 + 3, rdef.size());
    EXPECT_EQ(StringAt(rdef, rdef[buffers + i * 6]), kBuffers[i].name);
    EXPECT_EQ(rdef[buffers + i * 6 + 1], kBuffers[i].variables);
    EXPECT_EQ(rdef[buffers + i * 6 + 3], kBuffers[i].size);
  }

  // The thread group, and the compute program kind in the target word.
  bool found_group = false, found_unbounded = false;
  for (const qel::test::DxbcInstruction& instruction :
       qel::test::ReadDxbcProgram(qel::test::FindDxbcChunk(container, dxbc::kChunkSHEX))) {
    // dcl_resource t4[10:unbounded], space 6: opcode, operand, id, lower,
    // upper, return type, space.
    constexpr std::uint32_t kDclResource = 88;
    if (instruction.opcode == kDclResource && instruction.words.size() == 7 &&
        instruction.words[3] == 10) {
      found_unbounded = true;
      EXPECT_EQ(instruction.words[2], 4u);
      EXPECT_EQ(instruction.words[4], UINT32_MAX);
      EXPECT_EQ(instruction.words[6], 6u);
    }
    if (instruction.opcode == 155) {
      found_group = true;
      EXPECT_EQ(std::vector<std::uint32_t>(instruction.words.begin() + 1, instruction.words.end()),
                (std::vector<std::uint32_t>{16, 4, 2}));
    }
  }
  EXPECT_TRUE(found_group);
  EXPECT_TRUE(found_unbounded);
  EXPECT_EQ(rdef[4], 0x43530501u);
}

}  // namespace
