// The vertex stage's entry code: the guest vertex index in r0.x (loaded
// from the guest index buffer, swapped, based and clamped), run on lavapipe
// as expanded points whose r0 goes to an interpolator, and the registers
// that tessellation evaluation shaders set up, read from the module's
// stores.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "qel/graphics/texture_format.h"
#include "qel_test/alu_cases.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;
using SystemConstants = SpirvShaderTranslator::SystemConstants;
using Type = Shader::HostVertexShaderType;

ucode::Alu ToInterpolator(std::uint32_t interpolator, std::array<ucode::AluOperand, 3> sources) {
  // max of identical operands moves.
  ucode::Alu alu;
  alu.vector_opcode = 2;
  alu.is_export = true;
  alu.vector_dest = interpolator;
  alu.vector_mask = 0b1111;
  alu.src = sources;
  return alu;
}

ucode::AluOperand R(std::uint32_t index) { return ucode::AluOperand::Register(index); }

// The position (0, 0, 0, 1), then o0 = r0 (and o1 = r1 with two registers).
ucode::Program RegisterExportProgram(std::uint32_t registers) {
  AluCase alu_case;
  alu_case.name = "registers";
  alu_case.instructions.push_back(ToInterpolator(0, {R(0), R(0), R(0)}));
  if (registers > 1) {
    alu_case.instructions.push_back(ToInterpolator(1, {R(1), R(1), R(1)}));
  }
  return AluCaseProgram(alu_case);
}

// The guest's index as the entry code makes it, written from the rules of
// the index set-up: read (16-bit from its half of the dword, or 32-bit),
// swapped, then based, cut to 24 bits and clamped.
std::uint32_t ReferenceGuestIndex(const SystemConstants& c, const std::vector<std::uint32_t>& memory,
                                  std::uint32_t position) {
  std::uint32_t index = position;
  if (c.flags & SpirvShaderTranslator::sys_flag_vertex_index_load) {
    bool is32 = c.flags & SpirvShaderTranslator::sys_flag_vertex_index_load_32bit;
    std::uint32_t byte_address = c.vertex_index_load_address + (index << (is32 ? 2 : 1));
    std::uint32_t word = memory[byte_address >> 2];
    std::uint32_t value = is32 ? word : (word >> ((byte_address & 2) * 8)) & 0xFFFF;
    index = c.vertex_index_endian >= 1 && c.vertex_index_endian <= 3
                ? xenos::GpuSwap(value, xenos::Endian(c.vertex_index_endian))
                : value;
  }
  std::uint32_t v = (index + std::uint32_t(c.vertex_base_index)) & 0xFFFFFF;
  return std::max(c.vertex_index_min, std::min(v, c.vertex_index_max));
}

class SpirvTranslatorVertexIndexRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }
  std::unique_ptr<SpirvShaderRunner> runner_;
};

TEST_F(SpirvTranslatorVertexIndexRun, PointIndicesComeFromTheGuestIndexBuffer) {
  if (!runner_) {
    return;
  }
  constexpr std::uint32_t kLoad = SpirvShaderTranslator::sys_flag_vertex_index_load;
  constexpr std::uint32_t kLoad32 = SpirvShaderTranslator::sys_flag_vertex_index_load_32bit;
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::uint32_t address;
    std::uint32_t endian;
    std::int32_t base;
    std::uint32_t min, max;
    // Expected r0.x, checked against the reference too.
    std::uint32_t expected;
  } cases[] = {
      {"not loaded, base 5", 0, 0, 0, 5, 0, 0xFFFFFF, 5},
      {"16-bit at byte 6, 8-in-16", kLoad, 6, 1, 0, 0, 0xFFFFFF, 0xEFBE},
      {"16-bit at byte 4, none", kLoad, 4, 0, 0, 0, 0xFFFFFF, 0x1234},
      {"32-bit, 8-in-32", kLoad | kLoad32, 8, 2, 0, 0, 0xFFFFFF, 0x223344},
      {"32-bit 0xFFFFFF with base 1 wraps, then the minimum", kLoad | kLoad32, 12, 0, 1, 7,
       0xFFFFFF, 7},
      {"clamped to the maximum", kLoad | kLoad32, 16, 0, 0, 0, 100, 100},
      {"negative base", kLoad | kLoad32, 16, 0, -24, 0, 0xFFFFFF, 1000 - 24},
  };
  std::vector<std::uint32_t> memory(64);
  memory[1] = 0xBEEF1234;
  memory[2] = 0x44332211;
  memory[3] = 0x00FFFFFF;
  memory[4] = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemConstants constants = {};
    constants.flags = SpirvShaderTranslator::sys_flag_w_not_reciprocal | c.flags;
    for (int i = 0; i < 3; ++i) {
      constants.ndc_scale[i] = 1.0f;
    }
    constants.point_constant_diameter[0] = constants.point_constant_diameter[1] = 2.0f;
    constants.point_screen_diameter_to_ndc_radius[0] = 0.5f;
    constants.point_screen_diameter_to_ndc_radius[1] = 0.5f;
    constants.vertex_index_load_address = c.address;
    constants.vertex_index_endian = c.endian;
    constants.vertex_base_index = c.base;
    constants.vertex_index_min = c.min;
    constants.vertex_index_max = c.max;
    // Host vertices 0-3 of the point all close nothing.
    constants.line_loop_closing_index = 0xFFFFFFFF;
    ASSERT_EQ(ReferenceGuestIndex(constants, memory, 0), c.expected);

    SpirvProbeTranslator translator(SpirvFeatures(&runner_->device()));
    SpirvTranslated shader = TranslateSpirv(
        translator, xenos::ShaderType::kVertex, RegisterExportProgram(1),
        SpirvVertexKey{.interpolator_mask = 0xF, .host_type = Type::kPointListAsTriangleStrip}
            .value());
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(constants));
    std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
    inputs.float_constants = PackAluCaseConstants(AluCase{}, shader.shader->constant_register_map());
    inputs.shared_memory = memory;
    std::array<std::array<float, 4>, SpirvShaderRunner::kDrawTargets> targets = {};
    std::string error;
    ASSERT_TRUE(runner_->DrawPoint(shader.words, translator.shared_memory_block_count(), inputs,
                                   targets, error))
        << error;
    EXPECT_EQ(targets[0][0], float(c.expected));
    // Only x is set up.
    EXPECT_EQ(targets[0][1], 0.0f);
  }
}

// The module's stores into one component of a register, as
// (register, component) -> what was stored: "t.<i>" or "p.<i>" for a
// component of the tessellation coordinate or the patch indices, "0.0",
// or the stored id.
std::map<std::pair<int, int>, std::string> RegisterComponentStores(const std::string& dis) {
  std::map<std::string, std::string> int_constants, float_constants, loads, values, chains;
  static const std::regex constant(R"(^\s*(%\S+) = OpConstant %(int|float) (\S+))");
  static const std::regex load(R"(^\s*(%\S+) = OpLoad %\S+ (%gl_TessCoord|%pl_in_patch_control_point_indices))");
  static const std::regex extract(R"(^\s*(%\S+) = OpCompositeExtract %float (%\S+) (\d+))");
  static const std::regex chain(
      R"(^\s*(%\S+) = OpAccessChain %_ptr_Function_float %pl_var_registers (%\S+) (%\S+))");
  static const std::regex store(R"(^\s*OpStore (%\S+) (%\S+))");
  std::map<std::pair<int, int>, std::string> stores;
  std::map<std::string, std::pair<int, int>> chain_targets;
  std::size_t start = 0;
  while (start < dis.size()) {
    std::size_t end = dis.find('\n', start);
    if (end == std::string::npos) {
      end = dis.size();
    }
    std::string line = dis.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, constant)) {
      (m[2] == "int" ? int_constants : float_constants)[m[1]] = m[3];
    } else if (std::regex_search(line, m, load)) {
      loads[m[1]] = m[2] == "%gl_TessCoord" ? "t" : "p";
    } else if (std::regex_search(line, m, extract)) {
      if (loads.count(m[2])) {
        values[m[1]] = loads[m[2]] + "." + std::string(m[3]);
      }
    } else if (std::regex_search(line, m, chain)) {
      if (int_constants.count(m[2]) && int_constants.count(m[3])) {
        chain_targets[m[1]] = {std::stoi(int_constants[m[2]]), std::stoi(int_constants[m[3]])};
      }
    } else if (std::regex_search(line, m, store)) {
      auto target = chain_targets.find(m[1]);
      if (target == chain_targets.end()) {
        continue;
      }
      std::string value = m[2];
      if (values.count(value)) {
        value = values[value];
      } else if (float_constants.count(value)) {
        value = float_constants[value];
      }
      stores[target->second] = value;
    }
  }
  return stores;
}

TEST(SpirvTranslatorTessellationEntry, RegistersHoldCoordinatesAndPatchIndices) {
  using Stores = std::map<std::pair<int, int>, std::string>;
  struct Case {
    Type type;
    std::uint32_t registers;
    Stores expected;
  } cases[] = {
      {Type::kTriangleDomainCPIndexed, 2,
       {{{0, 0}, "t.2"}, {{0, 1}, "t.1"}, {{0, 2}, "t.0"},
        {{1, 0}, "p.0"}, {{1, 1}, "p.1"}, {{1, 2}, "p.2"}}},
      {Type::kTriangleDomainCPIndexed, 1, {{{0, 0}, "t.2"}, {{0, 1}, "t.1"}, {{0, 2}, "t.0"}}},
      {Type::kTriangleDomainPatchIndexed, 2,
       {{{0, 0}, "t.2"}, {{0, 1}, "t.1"}, {{0, 2}, "t.0"}, {{1, 0}, "p.0"}, {{1, 1}, "0"}}},
      {Type::kQuadDomainCPIndexed, 2,
       {{{0, 0}, "t.0"}, {{0, 1}, "t.1"}, {{0, 2}, "p.0"},
        {{1, 0}, "p.1"}, {{1, 1}, "p.2"}, {{1, 2}, "p.3"}}},
      {Type::kQuadDomainPatchIndexed, 2,
       {{{0, 0}, "p.0"}, {{0, 1}, "t.0"}, {{0, 2}, "t.1"}, {{1, 0}, "0"}}},
      {Type::kQuadDomainPatchIndexed, 1, {{{0, 0}, "p.0"}, {{0, 1}, "t.0"}, {{0, 2}, "t.1"}}},
      {Type::kLineDomainCPIndexed, 2, {}},
      {Type::kLineDomainPatchIndexed, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", registers " << c.registers);
    SpirvProbeTranslator translator;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, RegisterExportProgram(c.registers),
                       SpirvVertexKey{.interpolator_mask = 0x3, .host_type = c.type}.value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    EXPECT_EQ(translator.register_count(), c.registers);
    EXPECT_EQ(RegisterComponentStores(shader.disassembly), c.expected);
  }
}

TEST(SpirvTranslatorVertexEntry, IndexSetUpByFeatureAndRegisters) {
  struct Case {
    const char* name;
    bool full_draw_index_uint32;
    std::uint32_t registers;
    // Loads of the host index; loads of guest memory (a 32-bit index).
    std::size_t index_loads, memory_loads;
    // Byte swaps of an index (each has one bit-field insert).
    std::size_t swaps;
    Type type = Type::kVertex;
    // Loads of the rectangle's guest vertex.
    std::size_t rectangle_vertex_loads = 0;
  } cases[] = {
      {"32-bit index loaded in the shader", false, 1, 1, 1, 1},
      {"host draws 32-bit indices", true, 1, 1, 0, 1},
      {"no registers, no set-up", false, 0, 0, 0, 0},
      // The expanded types read the guest index buffer whatever the
      // host's index feature, and swap only what they read; points load
      // the host index again at exit for their corner; rectangles again at
      // the end of the program, for the next guest vertex's index (read
      // and swapped there too) and the corner.
      {"points", true, 1, 2, 1, 1, Type::kPointListAsTriangleStrip},
      {"rectangles", true, 1, 2, 2, 2, Type::kRectangleListAsTriangleStrip, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvFeatures features(true);
    features.full_draw_index_uint32 = c.full_draw_index_uint32;
    SpirvProbeTranslator translator(features);
    AluCase alu_case;
    alu_case.name = "no registers";
    ucode::Program program =
        c.registers ? RegisterExportProgram(c.registers) : AluCaseProgram(alu_case);
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kVertex, program,
                                            SpirvVertexKey{.interpolator_mask = 0x1,
                                                           .host_type = c.type}
                                                .value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %int %gl_VertexIndex"), c.index_loads);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "%pl_shared_memory %int_0"), c.memory_loads);
    EXPECT_EQ(
        CountSpirvLines(shader.disassembly, "OpLoad %uint %pl_var_rectangle_guest_vertex_index"),
        c.rectangle_vertex_loads);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpBitFieldInsert"), c.swaps);
  }
}

}  // namespace
}  // namespace qel::test
