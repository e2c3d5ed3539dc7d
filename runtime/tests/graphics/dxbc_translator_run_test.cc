// Translated shaders drawn through the DXBC runner on vkd3d and lavapipe:
// a translated vertex and pixel shader pair, and the ALU case table run in
// translated vertex shaders against the shader interpreter.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <sstream>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/alu_cases.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace xenos = graphics::xenos;
using SystemConstants = DxbcShaderTranslator::SystemConstants;

ucode::Alu ToExport(std::uint32_t opcode, std::uint32_t export_register,
                    std::array<ucode::AluOperand, 3> sources, std::uint32_t mask = 0b1111) {
  ucode::Alu alu;
  alu.vector_opcode = opcode;
  alu.is_export = true;
  alu.vector_dest = export_register;
  alu.vector_mask = mask;
  alu.src = sources;
  return alu;
}

constexpr std::uint32_t kVectorMul = 1;
constexpr std::uint32_t kVectorMax = 2;
constexpr std::uint32_t kVectorSeq = 4;
constexpr std::uint32_t kVectorMad = 11;

// Constants and the register of the full-screen triangle's corners; the
// cases read neither.
constexpr std::uint32_t kCornerSelectConstant = 251;
constexpr std::uint32_t kCornerScaleConstant = 252;
constexpr std::uint32_t kCornerOffsetConstant = 253;
constexpr std::uint32_t kCornerRegister = 60;

// The guest code of a vertex shader drawing the full-screen triangle of
// vertices 0-2 (r0.x, the vertex index) at z 0, then the case's
// instructions; in execs of up to six, the last ending the shader.
ucode::Program TriangleCaseProgram(const AluCase& alu_case) {
  using ucode::AluOperand;
  ucode::Alu select;
  select.vector_opcode = kVectorSeq;
  select.vector_dest = kCornerRegister;
  select.vector_mask = 0b0011;
  select.src = {AluOperand::Register(0, "xxxx"), AluOperand::Constant(kCornerSelectConstant),
                AluOperand::Register(0)};
  std::vector<ucode::Alu> instructions = {
      select, ToExport(kVectorMad, 62,
                       {AluOperand::Register(kCornerRegister),
                        AluOperand::Constant(kCornerScaleConstant),
                        AluOperand::Constant(kCornerOffsetConstant)})};
  instructions.insert(instructions.end(), alu_case.instructions.begin(),
                      alu_case.instructions.end());
  ucode::Program program;
  for (std::size_t first = 0; first < instructions.size(); first += 6) {
    std::size_t count = std::min<std::size_t>(6, instructions.size() - first);
    program.Add(ucode::Exec({.first_instruction = std::uint32_t(first),
                             .count = std::uint32_t(count),
                             .sequence = 0},
                            first + count == instructions.size()));
  }
  for (const ucode::Alu& alu : instructions) {
    program.AddInstruction(alu.Encode());
  }
  return program;
}

// The case's constants with the corners': (index == 1, index == 2) * (4, -4)
// + (-1, 1) gives (-1, 1), (3, 1) and (-1, -3).
AluCase WithCorners(const AluCase& alu_case) {
  AluCase with = alu_case;
  with.constants.push_back({kCornerSelectConstant, {1.0f, 2.0f, 0.0f, 0.0f}});
  with.constants.push_back({kCornerScaleConstant, {4.0f, -4.0f, 0.0f, 0.0f}});
  with.constants.push_back({kCornerOffsetConstant, {-1.0f, 1.0f, 0.0f, 1.0f}});
  return with;
}

// Guest W is not a reciprocal, clip space is the host's, every vertex
// index passes, and the alpha
// test and exponent bias leave colour alone.
SystemConstants PlainConstants() {
  SystemConstants constants = {};
  constants.flags = DxbcShaderTranslator::kSysFlag_WNotReciprocal |
                    (7u << DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift);
  for (int i = 0; i < 3; ++i) {
    constants.ndc_scale[i] = 1.0f;
  }
  // Vertex indices are clamped into this range.
  constants.vertex_index_min_max[1] = 0xFFFFFF;
  for (int i = 0; i < 4; ++i) {
    constants.color_exp_bias[i] = 1.0f;
  }
  return constants;
}

std::vector<std::uint32_t> Words(const SystemConstants& constants) {
  std::vector<std::uint32_t> words(sizeof(constants) / 4);
  std::memcpy(words.data(), &constants, sizeof(constants));
  return words;
}

std::vector<std::uint32_t> Words(const std::vector<float>& values) {
  std::vector<std::uint32_t> words(values.size());
  std::memcpy(words.data(), values.data(), values.size() * 4);
  return words;
}

class DxbcTranslatedRun : public DxbcRunnerTest {
 protected:
  void SetUp() override {
    if (std::string missing = MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  // Translates the case (with the translator's own ALU translation) as a
  // vertex shader writing interpolators 0-3, draws its triangle over one
  // pixel and returns what the assembled pixel shader stored of them (from
  // the first vertex, index 0).
  AluInterpolators DrawVertexCase(const AluCase& case_alone) {
    const AluCase alu_case = WithCorners(case_alone);
    const ucode::Program program = TriangleCaseProgram(case_alone);
    AluInterpolators values = {};
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated vs = TranslateDxbc(translator, xenos::ShaderType::kVertex, program,
                                      VertexKey{.interpolator_mask = 0xF}.value());
    EXPECT_TRUE(vs.valid);
    if (!vs.valid) {
      return values;
    }
    std::vector<std::uint32_t> ps = BuildDxbcContainer(InterpolatorStorePixelShader(4));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs.container;
    draw.pixel_shader = ps;
    draw.width = 1;
    draw.height = 1;
    draw.constant_buffers[0] = Words(PlainConstants());
    draw.constant_buffers[1] =
        Words(PackAluCaseConstants(alu_case, vs.shader->constant_register_map()));
    draw.shared_memory.assign(16, 0);
    EXPECT_TRUE(runner_->RunDraw(draw));
    std::memcpy(values.data(), draw.shared_memory.data(), sizeof(values));
    return values;
  }
};

std::string Describe(const AluInterpolators& values) {
  std::ostringstream out;
  for (const AluVector& v : values) {
    out << "(" << v[0] << ", " << v[1] << ", " << v[2] << ", " << v[3] << ") ";
  }
  return out.str();
}

void ExpectSame(const AluInterpolators& actual, const AluInterpolators& expected) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      EXPECT_TRUE(SameAluValue(actual[i][c], expected[i][c]))
          << "o" << i << "." << "xyzw"[c] << ": " << actual[i][c] << " (0x" << std::hex
          << std::bit_cast<std::uint32_t>(actual[i][c]) << "), expected " << expected[i][c]
          << " (0x" << std::bit_cast<std::uint32_t>(expected[i][c]) << std::dec << ")\n"
          << Describe(actual) << "\nexpected " << Describe(expected);
    }
  }
}

TEST_F(DxbcTranslatedRun, TranslatedPairDrawsThroughTheInterpolator) {
  // The vertex shader passes c0 through interpolator 0; the pixel shader
  // writes colour 0 as the interpolator times its own c0.
  const AluVector vertex_c0 = {0.25f, -0.5f, 0.75f, 2.0f};
  const AluVector pixel_c0 = {2.0f, 4.0f, -1.0f, 0.5f};
  AluCase vertex_case{"pair", {{0, vertex_c0}}, {ToExport(kVectorMax, 0, {}, 0b1111)}};
  for (ucode::AluOperand& operand : vertex_case.instructions[0].src) {
    operand = ucode::AluOperand::Constant(0);
  }
  ProbeTranslator translator;
  translator.translate_alu = true;
  DxbcTranslated vs = TranslateDxbc(translator, xenos::ShaderType::kVertex,
                                    TriangleCaseProgram(vertex_case),
                                    VertexKey{.interpolator_mask = 0x1}.value());
  ASSERT_TRUE(vs.valid);
  DxbcTranslated ps = TranslateDxbc(
      translator, xenos::ShaderType::kPixel,
      ProgramOf({ToExport(kVectorMul, 0,
                          {ucode::AluOperand::Register(0), ucode::AluOperand::Constant(0),
                           ucode::AluOperand::Register(0)})}),
      PixelKey{.interpolator_mask = 0x1}.value());
  ASSERT_TRUE(ps.valid);
  AluCase pixel_case{"pair pixel", {{0, pixel_c0}}, {}};
  for (std::uint32_t samples : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << samples << " samples");
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs.container;
    draw.pixel_shader = ps.container;
    draw.width = 1;
    draw.height = 1;
    draw.sample_count = samples;
    draw.clear_color[0] = 9.0f;
    draw.constant_buffers[0] = Words(PlainConstants());
    draw.constant_buffers[1] = Words(
        PackAluCaseConstants(WithCorners(vertex_case), vs.shader->constant_register_map()));
    draw.pixel_float_constants =
        Words(PackAluCaseConstants(pixel_case, ps.shader->constant_register_map()));
    ASSERT_TRUE(runner_->RunDraw(draw));
    for (std::uint32_t sample = 0; sample < samples; ++sample) {
      SCOPED_TRACE(sample);
      for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(draw.color[sample * 4 + c], vertex_c0[c] * pixel_c0[c]);
      }
      // The triangle is at the guest's z 0.
      EXPECT_EQ(draw.depth[sample], 0.0f);
    }
  }
}

TEST_F(DxbcTranslatedRun, VectorCasesMatchTheInterpreter) {
  for (const AluCase& alu_case : VectorAluCases()) {
    SCOPED_TRACE(alu_case.name);
    ExpectSame(DrawVertexCase(alu_case), AluCaseReference(alu_case));
  }
}

TEST_F(DxbcTranslatedRun, ScalarCasesMatchTheInterpreter) {
  for (const AluCase& alu_case : ScalarAluCases()) {
    SCOPED_TRACE(alu_case.name);
    ExpectSame(DrawVertexCase(alu_case), AluCaseReference(alu_case));
  }
}

}  // namespace
}  // namespace qel::test
