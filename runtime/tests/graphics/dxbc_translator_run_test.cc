// Translated shaders drawn through the DXBC runner on vkd3d and lavapipe:
// a translated vertex and pixel shader pair, the ALU case table run in
// translated vertex shaders against the shader interpreter, and the pixel
// shader's completion (alpha test, alpha to mask, exponent bias, gamma,
// float24 depth) on host render targets.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <cstring>
#include <sstream>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/alu_cases.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/scoped_setting.h"
#include "qel/graphics/xenos.h"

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

  // Translates the program as a pixel shader without interpolators (its
  // registers start at 0, as the interpreter's do) and returns colours 0-3
  // of the one pixel, where the vertex shader form has interpolators 0-3
  // (a position write is no pixel shader export and is dropped).
  AluInterpolators DrawPixelCase(const AluCase& alu_case, const ucode::Program& program,
                                 const std::array<std::uint32_t, 40>& bool_loop_constants = {}) {
    AluInterpolators values = {};
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, program,
                                      PixelKey{.interpolator_mask = 0}.value());
    EXPECT_TRUE(ps.valid);
    if (!ps.valid) {
      return values;
    }
    std::vector<std::uint32_t> vs =
        BuildDxbcContainer(InterpolatorVertexShader({}, 0.5f));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps.container;
    draw.width = 1;
    draw.height = 1;
    draw.color_target_count = 4;
    draw.color_targets_written = ps.shader->writes_color_targets();
    draw.constant_buffers[0] = Words(PlainConstants());
    draw.pixel_float_constants =
        Words(PackAluCaseConstants(alu_case, ps.shader->constant_register_map()));
    draw.constant_buffers[2].assign(bool_loop_constants.begin(), bool_loop_constants.end());
    EXPECT_TRUE(runner_->RunDraw(draw));
    if (draw.color.size() == 16) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Unwritten targets stay cleared to 0, as the reference's unwritten
        // interpolators.
        std::memcpy(values[i].data(), &draw.color[i * 4], 16);
      }
    }
    return values;
  }
};

// The case's instructions alone, in execs of up to six.
ucode::Program PixelCaseProgram(const AluCase& alu_case) {
  ucode::Program program;
  const std::vector<ucode::Alu>& instructions = alu_case.instructions;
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

TEST_F(DxbcTranslatedRun, VectorCasesAsPixelShadersMatchTheInterpreter) {
  for (const AluCase& alu_case : VectorAluCases()) {
    SCOPED_TRACE(alu_case.name);
    ExpectSame(DrawPixelCase(alu_case, PixelCaseProgram(alu_case)), AluCaseReference(alu_case));
  }
}

TEST_F(DxbcTranslatedRun, ScalarCasesAsPixelShadersMatchTheInterpreter) {
  for (const AluCase& alu_case : ScalarAluCases()) {
    SCOPED_TRACE(alu_case.name);
    ExpectSame(DrawPixelCase(alu_case, PixelCaseProgram(alu_case)), AluCaseReference(alu_case));
  }
}

// The programs with loops, predicated breaks, bool-constant execs and jumps,
// in the switch form and in the chain of ifs.
TEST_F(DxbcTranslatedRun, ControlFlowCasesMatchTheInterpreterInBothForms) {
  for (const char* use_switch : {"true", "false"}) {
    SCOPED_TRACE(::testing::Message() << "dxbc_switch " << use_switch);
    ScopedSetting setting("dxbc_switch", use_switch);
    for (const AluProgramCase& program_case : ControlFlowAluCases()) {
      SCOPED_TRACE(program_case.name);
      AluCase constants{program_case.name, program_case.constants, {}};
      ExpectSame(
          DrawPixelCase(constants, program_case.program, program_case.bool_loop_constants),
          AluProgramCaseReference(program_case));
    }
  }
}

TEST_F(DxbcTranslatedRun, KillsLeaveThePixelUnwritten) {
  using ucode::AluOperand;
  constexpr std::uint32_t kKillsEq = 35, kKillsNe = 38;
  struct Case {
    const char* name;
    std::uint32_t opcode;
    float operand;
    bool killed;
  };
  const Case cases[] = {
      {"kills_eq of 0", kKillsEq, 0.0f, true},
      {"kills_eq of 1", kKillsEq, 1.0f, false},
      {"kills_ne of 0", kKillsNe, 0.0f, false},
      {"kills_ne of 2", kKillsNe, 2.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::Alu write = ToExport(kVectorMax, 0,
                                {AluOperand::Constant(0), AluOperand::Constant(0),
                                 AluOperand::Constant(0)});
    ucode::Alu kill;
    kill.scalar_opcode = c.opcode;
    kill.scalar_dest = 1;
    kill.scalar_mask = 0b0001;
    kill.src = {AluOperand::Constant(1), AluOperand::Constant(1), AluOperand::Constant(1, "xxxx")};
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel,
                                      ProgramOf({write, kill}),
                                      PixelKey{.interpolator_mask = 0}.value());
    ASSERT_TRUE(ps.valid);
    AluCase constants{c.name, {{0, {1.0f, 2.0f, 3.0f, 4.0f}}, {1, {c.operand, 0, 0, 0}}}, {}};
    std::vector<std::uint32_t> vs = BuildDxbcContainer(InterpolatorVertexShader({}, 0.5f));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps.container;
    draw.width = 2;
    draw.height = 2;
    draw.clear_color[0] = 9.0f;
    draw.constant_buffers[0] = Words(PlainConstants());
    draw.pixel_float_constants =
        Words(PackAluCaseConstants(constants, ps.shader->constant_register_map()));
    ASSERT_TRUE(runner_->RunDraw(draw));
    for (std::uint32_t pixel = 0; pixel < 4; ++pixel) {
      SCOPED_TRACE(pixel);
      EXPECT_EQ(draw.color[pixel * 4], c.killed ? 9.0f : 1.0f);
      EXPECT_EQ(draw.depth[pixel], c.killed ? 1.0f : 0.5f);
    }
  }
}

// Pixel shader completion on host render targets: translated pixel shaders
// whose colour 0 is interpolator 0 (and depth, where written, its x), drawn
// over the full-screen triangle of an assembled vertex shader.
class DxbcPixelCompletionRun : public DxbcTranslatedRun {
 protected:
  struct PixelDraw {
    DxbcTranslatorOptions options;
    PixelKey key{.interpolator_mask = 0x1};
    // Colour 0 (or 1 where asked) from interpolator 0; depth from its x.
    std::uint32_t color_export = 0;
    bool writes_depth = false;
    AluVector interpolator = {0.25f, 0.5f, 0.75f, 1.0f};
    float z = 0.25f;
    SystemConstants constants = PlainConstants();
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t samples = 1;
  };

  // The draw's colour (cleared to kClear) and depth (cleared to 1) by
  // sample; empty when it did not run.
  DxbcRunner::Draw Run(const PixelDraw& d) {
    using ucode::AluOperand;
    DxbcRunner::Draw draw;
    std::vector<ucode::Alu> alus = {ToExport(
        kVectorMax, d.color_export,
        {AluOperand::Register(0), AluOperand::Register(0), AluOperand::Register(0)})};
    if (d.writes_depth) {
      alus.push_back(ToExport(
          kVectorMax, 61,
          {AluOperand::Register(0), AluOperand::Register(0), AluOperand::Register(0)}, 0b0001));
    }
    ProbeTranslator translator(d.options);
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, ProgramOf(alus),
                                      d.key.value());
    EXPECT_TRUE(ps.valid);
    if (!ps.valid) {
      return draw;
    }
    vertex_shader_ = BuildDxbcContainer(
        InterpolatorVertexShader(std::span<const std::array<float, 4>>(&d.interpolator, 1), d.z));
    pixel_shader_ = ps.container;
    draw.vertex_shader = vertex_shader_;
    draw.pixel_shader = pixel_shader_;
    draw.width = d.width;
    draw.height = d.height;
    draw.sample_count = d.samples;
    draw.color_target_count = d.color_export + 1;
    draw.color_targets_written = 1u << d.color_export;
    std::memcpy(draw.clear_color, kClear, sizeof(kClear));
    draw.constant_buffers[0] = Words(d.constants);
    if (!runner_->RunDraw(draw)) {
      ADD_FAILURE() << "The draw did not run";
      draw.color.clear();
      draw.depth.clear();
    }
    return draw;
  }

  static constexpr float kClear[4] = {9.0f, 8.0f, 7.0f, 6.0f};
  std::vector<std::uint32_t> vertex_shader_;
  std::vector<std::uint32_t> pixel_shader_;
};

SystemConstants WithAlphaTest(std::uint32_t function, float reference) {
  SystemConstants constants = PlainConstants();
  constants.flags &= ~DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Mask;
  constants.flags |= function << DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift;
  constants.alpha_test_reference = reference;
  return constants;
}

TEST_F(DxbcPixelCompletionRun, AlphaTest) {
  struct Case {
    const char* name;
    std::uint32_t function;
    float alpha;
    float reference;
    bool fuzzy;
    bool kept;
    std::uint32_t color_export = 0;
  };
  const Case cases[] = {
      {"always", 7, 0.5f, 0.5f, false, true},
      {"always, NaN reference", 7, 0.5f, std::numeric_limits<float>::quiet_NaN(), false, true},
      {"never", 0, 0.5f, 0.5f, false, false},
      {"never, colour 1 only: no test", 0, 0.5f, 0.5f, false, true, 1},
      {"not equal, equal", 5, 0.5f, 0.5f, false, false},
      {"not equal, differs", 5, 0.5f, 0.625f, false, true},
      {"not equal, within the epsilon", 5, 0.5005f, 0.5f, false, true},
      {"not equal, within the epsilon, fuzzy", 5, 0.5005f, 0.5f, true, false},
      {"not equal, beyond the epsilon, fuzzy", 5, 0.502f, 0.5f, true, true},
      {"less, less", 1, 0.25f, 0.5f, false, true},
      {"less, greater", 1, 0.75f, 0.5f, false, false},
      {"less, just above, fuzzy", 1, 0.5005f, 0.5f, true, true},
      {"greater, just below", 4, 0.4995f, 0.5f, false, false},
      {"greater, just below, fuzzy", 4, 0.4995f, 0.5f, true, true},
      {"equal, equal", 2, 0.5f, 0.5f, false, true},
      {"greater or equal, less", 6, 0.25f, 0.5f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting fuzzy("use_fuzzy_alpha_epsilon", c.fuzzy ? "true" : "false");
    PixelDraw d;
    d.interpolator = {0.25f, 0.5f, 0.75f, c.alpha};
    d.color_export = c.color_export;
    d.constants = WithAlphaTest(c.function, c.reference);
    DxbcRunner::Draw draw = Run(d);
    ASSERT_EQ(draw.depth.size(), 1u);
    EXPECT_EQ(draw.depth[0], c.kept ? d.z : 1.0f);
    ASSERT_EQ(draw.color.size(), 4u * (c.color_export + 1));
    EXPECT_EQ(draw.color[c.color_export * 4 + 3], c.kept ? c.alpha : kClear[3]);
  }
}

TEST_F(DxbcPixelCompletionRun, AlphaToMask) {
  struct Case {
    const char* name;
    std::uint32_t host_samples;
    // Guest samples, as pl_sample_count_log2.
    std::uint32_t log2_x;
    std::uint32_t log2_y;
    bool msaa_2x;
    std::uint32_t offsets;
    float alpha;
    // Samples kept in pixels (0, 0), (1, 0), (0, 1), (1, 1).
    std::uint32_t masks[4];
  };
  // The offset of pixel (x, y) is at bits 2 * (2 * x + y).
  const Case cases[] = {
      {"off", 1, 0, 0, false, 0, 0.0f, {1, 1, 1, 1}},
      {"one sample, offset 3, alpha 0.3", 1, 0, 0, false, 0xFF, 0.3f, {1, 1, 1, 1}},
      {"one sample, offset 3, alpha 0.2", 1, 0, 0, false, 0xFF, 0.2f, {0, 0, 0, 0}},
      // Offsets: (0, 0) 0, (0, 1) 1, (1, 0) 2, (1, 1) 3; thresholds of one
      // sample 1, 0.75, 0.5 and 0.25.
      {"one sample, each offset, alpha 0.6", 1, 0, 0, false, 0xE4, 0.6f, {0, 1, 0, 1}},
      {"four samples, offset 0, alpha 0.6", 4, 1, 1, false, 0xFC, 0.6f,
       {0b0110, 0b0111, 0b0111, 0b0111}},
      {"four samples, alpha 0", 4, 1, 1, false, 0xFF, 0.0f, {0, 0, 0, 0}},
      // Two guest samples on samples 0 and 3 of the host's four.
      // Thresholds 0.5 and 1 at offset 0, 0.125 and 0.625 at offset 3.
      {"two samples on four, offset 0, alpha 0.6", 4, 0, 1, false, 0xFC, 0.6f,
       {0b0001, 0b0001, 0b0001, 0b0001}},
      {"two samples on four, offset 0, alpha 1", 4, 0, 1, false, 0xFC, 1.0f,
       {0b1001, 0b1001, 0b1001, 0b1001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelDraw d;
    d.options.msaa_2x = c.msaa_2x;
    d.interpolator = {0.25f, 0.5f, 0.75f, c.alpha};
    d.constants.alpha_to_mask = c.offsets;
    d.constants.sample_count_log2[0] = c.log2_x;
    d.constants.sample_count_log2[1] = c.log2_y;
    d.width = 2;
    d.height = 2;
    d.samples = c.host_samples;
    DxbcRunner::Draw draw = Run(d);
    ASSERT_EQ(draw.depth.size(), 4u * c.host_samples);
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 2; ++x) {
        const std::uint32_t mask = c.masks[x + 2 * y];
        for (std::uint32_t sample = 0; sample < c.host_samples; ++sample) {
          SCOPED_TRACE(::testing::Message() << "pixel (" << x << ", " << y << "), sample "
                                            << sample);
          const std::size_t i = (std::size_t(y) * 2 + x) * c.host_samples + sample;
          const bool covered = (mask >> sample) & 1;
          EXPECT_EQ(draw.depth[i], covered ? d.z : 1.0f);
          EXPECT_EQ(draw.color[i * 4 + 3], covered ? c.alpha : kClear[3]);
        }
      }
    }
  }
}

// The linear-to-gamma steps in single precision, as the float encodings'
// tests check the emitter against.
float PreSaturatedLinearToPWLGammaReference(float s) {
  float p1, p2;
  if (s >= 128.0f / 1023.0f) {
    bool high = s >= 512.0f / 1023.0f;
    p1 = high ? 1023.0f / 8.0f : 1023.0f / 4.0f;
    p2 = high ? 128.0f / 255.0f : 64.0f / 255.0f;
  } else {
    bool high = s >= 64.0f / 1023.0f;
    p1 = high ? 1023.0f / 2.0f : 1023.0f;
    p2 = high ? 32.0f / 255.0f : 0.0f;
  }
  float t = std::trunc(s * p1);
  // lavapipe rounds this product before the add.
  volatile float product = t * (1.0f / 255.0f);
  return product + p2;
}

TEST_F(DxbcPixelCompletionRun, ExponentBiasAndGamma) {
  const AluVector colour = {0.0625f, 0.3f, 1.5f, 0.5f};
  struct Case {
    const char* name;
    float bias;
    bool gamma_in_shader;
    bool gamma_target;
  };
  const Case cases[] = {
      {"bias 1", 1.0f, false, false},
      {"bias 4", 4.0f, false, false},
      {"bias 0.5, gamma target, no gamma in the shader", 0.5f, false, true},
      {"gamma in the shader, linear target", 1.0f, true, false},
      {"gamma target, gamma in the shader", 1.0f, true, true},
      {"bias 2, gamma target, gamma in the shader", 2.0f, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelDraw d;
    d.options.pwl_gamma = c.gamma_in_shader;
    d.interpolator = colour;
    d.constants.color_exp_bias[0] = c.bias;
    if (c.gamma_target) {
      d.constants.flags |= DxbcShaderTranslator::kSysFlag_ConvertColor0ToGamma;
    }
    DxbcRunner::Draw draw = Run(d);
    ASSERT_EQ(draw.color.size(), 4u);
    for (std::uint32_t channel = 0; channel < 4; ++channel) {
      SCOPED_TRACE(channel);
      float expected = colour[channel] * c.bias;
      if (c.gamma_in_shader && c.gamma_target && channel < 3) {
        expected = PreSaturatedLinearToPWLGammaReference(std::clamp(expected, 0.0f, 1.0f));
      }
      EXPECT_EQ(draw.color[channel], expected);
    }
  }
}

TEST_F(DxbcPixelCompletionRun, Float24Depth) {
  using Mode = DxbcShaderTranslator::DepthStencilMode;
  auto rounded = [](float depth) {
    return xenos::Float20e4To32(xenos::Float32To20e4(depth, true)) * 0.5f;
  };
  struct Case {
    const char* name;
    Mode mode;
    float z;
    // The written depth, or none.
    bool writes_depth;
    float written;
    bool float24_flag;
    float expected;
  };
  const Case cases[] = {
      {"truncating, host z 0.125", Mode::kFloat24Truncating, 0.125f, false, 0, false, 0.125f},
      {"truncating, host z 0", Mode::kFloat24Truncating, 0.0f, false, 0, false, 0.0f},
      // 2z = 0.7 has mantissa bits below the 20 of 20e4.
      {"truncating, host z 0.35", Mode::kFloat24Truncating, 0.35f, false, 0, false,
       xenos::Float20e4To32(xenos::Float32To20e4(0.7f, false)) * 0.5f},
      {"rounding, host z 0.35", Mode::kFloat24Rounding, 0.35f, false, 0, false, rounded(0.7f)},
      {"rounding, host z 0.1", Mode::kFloat24Rounding, 0.1f, false, 0, false, rounded(0.2f)},
      {"rounding, written 0.3", Mode::kFloat24Rounding, 0.25f, true, 0.3f, false, rounded(0.3f)},
      {"written 0.75", Mode::kNoModifiers, 0.25f, true, 0.75f, false, 0.75f},
      {"written 0.75, float24 target", Mode::kNoModifiers, 0.25f, true, 0.75f, true, 0.375f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PixelDraw d;
    d.key.depth_stencil = c.mode;
    d.z = c.z;
    d.writes_depth = c.writes_depth;
    if (c.writes_depth) {
      d.interpolator[0] = c.written;
    }
    if (c.float24_flag) {
      d.constants.flags |= DxbcShaderTranslator::kSysFlag_DepthFloat24;
    }
    DxbcRunner::Draw draw = Run(d);
    ASSERT_EQ(draw.depth.size(), 1u);
    EXPECT_EQ(draw.depth[0], c.expected);
  }
}

}  // namespace
}  // namespace qel::test
