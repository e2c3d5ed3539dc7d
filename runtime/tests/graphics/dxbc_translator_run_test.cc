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

// Builds a vector ALU instruction whose destination counts export registers rather than
// temporaries. The tests use 0-3 for interpolators or colours, 61 for depth, 62 for position and
// 33 upward for memory export data. Fields not set here, the scalar half included, keep the
// defaults of ucode::Alu.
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

// Vector opcodes as the guest encodes them. The tests use max with the same operand twice as a
// move, since max(a, a) is a. The compare gives 1 where its operands are equal and 0 elsewhere,
// which the corner selection relies on.
constexpr std::uint32_t kVectorMul = 1;
constexpr std::uint32_t kVectorMax = 2;
constexpr std::uint32_t kVectorSeq = 4;
constexpr std::uint32_t kVectorMad = 11;

// Constants and the register of the full-screen triangle's corners; the
// cases read neither.
constexpr std::uint32_t kCornerSelectConstant = 251;
constexpr std::uint32_t kCornerScaleConstant = 252;
constexpr std::uint32_t kCornerOffsetConstant = 253;
// Chosen high so that a case working on the low registers does not collide with the corner
// selection.
constexpr std::uint32_t kCornerRegister = 60;

// The guest code of a vertex shader drawing the full-screen triangle of
// vertices 0-2 (r0.x, the vertex index) at z 0, then the case's
// instructions; in execs of up to six, the last ending the shader.
ucode::Program TriangleCaseProgram(const AluCase& alu_case) {
  using ucode::AluOperand;
  // Computes r60.xy as (index == 1, index == 2), so vertex 0 gives (0, 0), vertex 1 gives (1, 0)
  // and vertex 2 gives (0, 1).
  ucode::Alu select;
  select.vector_opcode = kVectorSeq;
  select.vector_dest = kCornerRegister;
  select.vector_mask = 0b0011;
  // The xxxx swizzle puts the index in both compared components, which meet the two different
  // numbers in x and y of the select constant. The third source is a filler, as the compare takes
  // two operands.
  select.src = {AluOperand::Register(0, "xxxx"), AluOperand::Constant(kCornerSelectConstant),
                AluOperand::Register(0)};
  // Selection and position come before the case's own instructions because they read r0.x, which
  // the case is free to overwrite.
  std::vector<ucode::Alu> instructions = {
      select, ToExport(kVectorMad, 62,
                       {AluOperand::Register(kCornerRegister),
                        AluOperand::Constant(kCornerScaleConstant),
                        AluOperand::Constant(kCornerOffsetConstant)})};
  instructions.insert(instructions.end(), alu_case.instructions.begin(),
                      alu_case.instructions.end());
  ucode::Program program;
  // A case of 5 instructions makes 7 with the two above: one exec of instructions 0-5, then one of
  // instruction 6. For the second, first + count is 7, the list's size, so it carries the end
  // flag.
  for (std::size_t first = 0; first < instructions.size(); first += 6) {
    std::size_t count = std::min<std::size_t>(6, instructions.size() - first);
    program.Add(ucode::Exec({.first_instruction = std::uint32_t(first),
                             .count = std::uint32_t(count),
                             .sequence = 0},
                            first + count == instructions.size()));
  }
  // The execs refer to instructions by position, so this loop has to add the same list in the same
  // order as the ranges above were cut from it.
  for (const ucode::Alu& alu : instructions) {
    program.AddInstruction(alu.Encode());
  }
  return program;
}

// The case's constants with the corners': (index == 1, index == 2) * (4, -4)
// + (-1, 1) gives (-1, 1), (3, 1) and (-1, -3).
AluCase WithCorners(const AluCase& alu_case) {
  // Works on a copy and appends after the case's own constants. The corner constants are therefore
  // the first three entries when the case has none, which the vertex index test uses to replace
  // the select constant.
  AluCase with = alu_case;
  with.constants.push_back({kCornerSelectConstant, {1.0f, 2.0f, 0.0f, 0.0f}});
  // The zero scale in z and w makes the result independent of r60.zw, which the selection does not
  // write. The offset alone then sets z to 0 and w to 1.
  with.constants.push_back({kCornerScaleConstant, {4.0f, -4.0f, 0.0f, 0.0f}});
  with.constants.push_back({kCornerOffsetConstant, {-1.0f, 1.0f, 0.0f, 1.0f}});
  return with;
}

// Guest W is not a reciprocal, clip space is the host's, every vertex
// index passes, and the alpha
// test and exponent bias leave colour alone.
SystemConstants PlainConstants() {
  // Everything not named below stays zero, so a test that needs another feature starts from this
  // state and changes just the fields it is about.
  SystemConstants constants = {};
  // Function 7 passes every pixel. Left at 0 the field would mean "never", and draws writing
  // colour 0 would lose all their pixels.
  constants.flags = DxbcShaderTranslator::kSysFlag_WNotReciprocal |
                    (7u << DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift);
  // The scale multiplies the position, so zeros here would collapse the triangle.
  for (int i = 0; i < 3; ++i) {
    constants.ndc_scale[i] = 1.0f;
  }
  // Vertex indices are clamped into this range.
  constants.vertex_index_min_max[1] = 0xFFFFFF;
  // The bias is applied as a plain factor, not as an exponent, so its neutral value is 1; zero
  // would turn each colour black.
  for (int i = 0; i < 4; ++i) {
    constants.color_exp_bias[i] = 1.0f;
  }
  return constants;
}

// Copies the structure as raw words for a constant buffer. The vector has sizeof / 4 words while
// the copy takes sizeof bytes, so the structure's size must stay a multiple of 4.
std::vector<std::uint32_t> Words(const SystemConstants& constants) {
  std::vector<std::uint32_t> words(sizeof(constants) / 4);
  std::memcpy(words.data(), &constants, sizeof(constants));
  return words;
}

// Keeps the exact bits of each float, so NaN payloads and negative zeros reach the shader
// unchanged. A numeric conversion would turn 1.0 into the word 1 instead of 0x3F800000.
std::vector<std::uint32_t> Words(const std::vector<float>& values) {
  std::vector<std::uint32_t> words(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    words[i] = std::bit_cast<std::uint32_t>(values[i]);
  }
  return words;
}

// Runs translated shaders and hands back their results in the interpreter's form. Both helpers
// follow one path: build the guest program, translate it, pack the constants by the translated
// shader's own register map, fill the buffers, draw and read back. Packing therefore has to follow
// translation. The later fixtures inherit the runner and add their own draw descriptions.
class DxbcTranslatedRun : public DxbcRunnerTest {
 protected:
  void SetUp() override {
    // The check comes before the base class's SetUp, because GTEST_SKIP returns at once: without
    // the tools no runner is set up and the test body does not run.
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
    // The program is built from the bare case because TriangleCaseProgram adds the corner
    // instructions itself; the copy made here adds the constants those instructions read.
    const AluCase alu_case = WithCorners(case_alone);
    const ucode::Program program = TriangleCaseProgram(case_alone);
    // Zeros are what the caller gets when translation fails. The expectation below has already
    // recorded the failure, so the comparison that follows may add more but cannot hide it.
    AluInterpolators values = {};
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated vs = TranslateDxbc(translator, xenos::ShaderType::kVertex, program,
                                      VertexKey{.interpolator_mask = 0xF}.value());
    EXPECT_TRUE(vs.valid);
    if (!vs.valid) {
      return values;
    }
    // The assembled pixel shader writes the four interpolators to the start of shared memory. This
    // keeps the full float bits and leaves the translated pixel path out of a vertex shader test.
    std::vector<std::uint32_t> ps = BuildDxbcContainer(InterpolatorStorePixelShader(4));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs.container;
    draw.pixel_shader = ps;
    draw.width = 1;
    draw.height = 1;
    draw.constant_buffers[0] = Words(PlainConstants());
    // Slot 1 holds the vertex shader's float constants. Pixel shader constants go through
    // pixel_float_constants instead, so both stages can use the same constant numbers with
    // different values.
    draw.constant_buffers[1] =
        Words(PackAluCaseConstants(alu_case, vs.shader->constant_register_map()));
    // Four interpolators of four floats fill 16 words, the size of AluInterpolators that the copy
    // below reads. The draw replaces this memory with its result.
    draw.shared_memory.assign(16, 0);
    EXPECT_TRUE(runner_->RunDraw(draw));
    // At vertex 0 the index in r0.x is 0, which matches the zeroed registers the interpreter
    // starts with. Values from vertex 1 or 2 could differ for a case that reads r0.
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
    // No interpolators are passed, in line with the empty interpolator mask of the key above: an
    // interpolator would arrive in a register and break the zero start the reference assumes.
    std::vector<std::uint32_t> vs =
        BuildDxbcContainer(InterpolatorVertexShader({}, 0.5f));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps.container;
    draw.width = 1;
    draw.height = 1;
    // All four targets are bound even when the case writes fewer, so the readback has a fixed
    // layout of 16 floats; the written mask comes from the translated shader.
    draw.color_target_count = 4;
    draw.color_targets_written = ps.shader->writes_color_targets();
    draw.constant_buffers[0] = Words(PlainConstants());
    draw.pixel_float_constants =
        Words(PackAluCaseConstants(alu_case, ps.shader->constant_register_map()));
    draw.constant_buffers[2].assign(bool_loop_constants.begin(), bool_loop_constants.end());
    EXPECT_TRUE(runner_->RunDraw(draw));
    // One pixel with one sample in four targets of four channels gives 16 floats, target after
    // target. With any other size the zeros set above are returned, so nothing is read past the
    // end.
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
  // The counterpart of TriangleCaseProgram without corner code. An empty instruction list yields a
  // program without any exec. The vertex index test also builds its vertex shader with it, passing
  // its own position export in the list.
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

// Prints with the stream's default precision, so two different floats can look alike here;
// ExpectSame adds the hexadecimal bits of the component that failed.
std::string Describe(const AluInterpolators& values) {
  std::ostringstream out;
  for (const AluVector& v : values) {
    out << "(" << v[0] << ", " << v[1] << ", " << v[2] << ", " << v[3] << ") ";
  }
  return out.str();
}

// Compares component by component through SameAluValue instead of ==, under which a NaN result
// would fail even against a NaN reference. Each mismatch prints both values, their bits and the
// full sets.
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
  // Different values from the vertex shader's c0, so the products come out right just when each
  // stage reads its own constant buffer.
  const AluVector pixel_c0 = {2.0f, 4.0f, -1.0f, 0.5f};
  // The export is created with empty sources and the loop below points all three at c0. The max of
  // c0 with itself then copies it to interpolator 0.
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
  // Interpolator 0 arrives in r0, the first register of the pixel shader, because bit 0 of the
  // key's mask is set. The key masks of the two stages have to agree.
  DxbcTranslated ps = TranslateDxbc(
      translator, xenos::ShaderType::kPixel,
      ProgramOf({ToExport(kVectorMul, 0,
                          {ucode::AluOperand::Register(0), ucode::AluOperand::Constant(0),
                           ucode::AluOperand::Register(0)})}),
      PixelKey{.interpolator_mask = 0x1}.value());
  ASSERT_TRUE(ps.valid);
  AluCase pixel_case{"pair pixel", {{0, pixel_c0}}, {}};
  // With 4 samples the shader's colour has to reach each sample of the pixel, so the readback is
  // checked sample by sample.
  for (std::uint32_t samples : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << samples << " samples");
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs.container;
    draw.pixel_shader = ps.container;
    draw.width = 1;
    draw.height = 1;
    draw.sample_count = samples;
    // No expected product is 9 in x, so a pixel left unwritten shows up as a mismatch.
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
        // The products 0.5, -2, -0.75 and 1 are exact in single precision, so an exact comparison
        // is fair.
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

// The same table runs through the pixel stage, where the results come back as colours instead of
// interpolators and no corner instructions precede the case.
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
    // In force for one turn of the loop. DrawPixelCase creates its translator inside that turn, so
    // each form is translated afresh under the chosen setting.
    ScopedSetting setting("dxbc_switch", use_switch);
    for (const AluProgramCase& program_case : ControlFlowAluCases()) {
      SCOPED_TRACE(program_case.name);
      // Carries just the constants, because the packing helper takes an AluCase; the program
      // itself is passed separately and the instruction list stays empty.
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
  // The kill opcodes compare their operand with 0, so equality kills at 0 and inequality kills at
  // 2.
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
    // The colour export comes before the kill in the program, so the test also shows that an
    // export already made is dropped with the pixel.
    ucode::Alu write = ToExport(kVectorMax, 0,
                                {AluOperand::Constant(0), AluOperand::Constant(0),
                                 AluOperand::Constant(0)});
    // A kill is a scalar operation and takes its operand from the third source, here c1.x. It also
    // has a result, which goes to r1.x and is not read.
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
    // A 2x2 draw covers a whole quad, so a kill that worked on just some of its pixels would be
    // seen.
    draw.width = 2;
    draw.height = 2;
    draw.clear_color[0] = 9.0f;
    draw.constant_buffers[0] = Words(PlainConstants());
    draw.pixel_float_constants =
        Words(PackAluCaseConstants(constants, ps.shader->constant_register_map()));
    ASSERT_TRUE(runner_->RunDraw(draw));
    // Depth is checked beside colour: a surviving pixel has the triangle's 0.5, a killed one keeps
    // the cleared 1. A kill that stopped only the colour write would fail here.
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
  // One draw as the tests describe it. The defaults give one pixel with one sample, passing colour
  // and depth through unchanged, so each test sets just what it examines.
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
    // Returned as it is when translation fails, without having run. Callers therefore assert the
    // size of the results before they index them.
    DxbcRunner::Draw draw;
    std::vector<ucode::Alu> alus = {ToExport(
        kVectorMax, d.color_export,
        {AluOperand::Register(0), AluOperand::Register(0), AluOperand::Register(0)})};
    // Depth is export 61 with just x in its mask. It takes r0.x, the same value as the red
    // channel, so choosing a depth also chooses the red.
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
    // The containers are kept in members, not in locals, so they still exist while the caller uses
    // the returned draw. The next Run of the same test replaces them.
    vertex_shader_ = BuildDxbcContainer(
        InterpolatorVertexShader(std::span<const std::array<float, 4>>(&d.interpolator, 1), d.z));
    pixel_shader_ = ps.container;
    draw.vertex_shader = vertex_shader_;
    draw.pixel_shader = pixel_shader_;
    draw.width = d.width;
    draw.height = d.height;
    draw.sample_count = d.samples;
    // Writing colour 1 needs two targets bound with just the second marked as written: count 2,
    // mask 0b10. The colour results then hold target 0's four floats before those of target 1.
    draw.color_target_count = d.color_export + 1;
    draw.color_targets_written = 1u << d.color_export;
    std::memcpy(draw.clear_color, kClear, sizeof(kClear));
    draw.constant_buffers[0] = Words(d.constants);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is added by
    // hand. The results are emptied so that the caller's size assertion stops the test.
    if (!runner_->RunDraw(draw)) {
      ADD_FAILURE() << "The draw did not run";
      draw.color.clear();
      draw.depth.clear();
    }
    return draw;
  }

  // Each channel has its own value, and each lies above what the tests draw into that channel, so
  // a cleared sample cannot pass for a written one.
  static constexpr float kClear[4] = {9.0f, 8.0f, 7.0f, 6.0f};
  std::vector<std::uint32_t> vertex_shader_;
  std::vector<std::uint32_t> pixel_shader_;
};

// The function values combine three bits: 1 passes when alpha is less than the reference, 2 when
// equal and 4 when greater. So 5 is "not equal", 6 is "greater or equal" and 0 is "never".
SystemConstants WithAlphaTest(std::uint32_t function, float reference) {
  SystemConstants constants = PlainConstants();
  // PlainConstants sets all three function bits. Without clearing them first, the OR below would
  // give 7 for any function and the test would pass everything.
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
  // The fuzzy cases bracket the epsilon: a difference of 0.0005 counts as equal and 0.002 does
  // not. Within it "less" and "greater" pass as well, so 0.5005 is kept by "less than 0.5", while
  // "not equal" rejects it. The case that writes colour 1 alone is kept under "never", since the
  // test applies to colour 0.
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
    // An empty result from a failed draw ends the test here, before the element is read.
    ASSERT_EQ(draw.depth.size(), 1u);
    // The outcome is checked in depth and in alpha: a rejected pixel must leave both at their
    // cleared values.
    EXPECT_EQ(draw.depth[0], c.kept ? d.z : 1.0f);
    ASSERT_EQ(draw.color.size(), 4u * (c.color_export + 1));
    EXPECT_EQ(draw.color[c.color_export * 4 + 3], c.kept ? c.alpha : kClear[3]);
  }
}

// Each sample is kept when alpha reaches its threshold, which depends on the pixel's dither
// offset; equality counts, as alpha 1 keeps the sample with threshold 1. With offsets 0xE4 and
// alpha 0.6, pixel (1, 0) has offset 2 and threshold 0.5 and is kept, while pixel (0, 1) has
// offset 1 and threshold 0.75 and is not.
TEST_F(DxbcPixelCompletionRun, AlphaToMask) {
  struct Case {
    const char* name;
    std::uint32_t host_samples;
    // Guest samples, as pl_sample_count_log2.
    std::uint32_t log2_x;
    std::uint32_t log2_y;
    bool msaa_2x;
    // Two bits for each pixel of the 2x2 block. A value of 0 turns the feature off, as the first
    // case shows with alpha 0 and all pixels kept. Cases that want offset 0 therefore use 0xFC,
    // which gives it to pixel (0, 0) and offset 3 to the other three.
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
    // The guest's sample count is set apart from the host's: log2 values 0 and 1 mean two guest
    // samples, which the cases place on samples 0 and 3 of four host samples.
    d.constants.sample_count_log2[0] = c.log2_x;
    d.constants.sample_count_log2[1] = c.log2_y;
    d.width = 2;
    d.height = 2;
    d.samples = c.host_samples;
    DxbcRunner::Draw draw = Run(d);
    ASSERT_EQ(draw.depth.size(), 4u * c.host_samples);
    for (std::uint32_t y = 0; y < 2; ++y) {
      for (std::uint32_t x = 0; x < 2; ++x) {
        // The expected masks run along x first, while the offsets run along y first. Pixel (1, 0)
        // is therefore masks[1] but takes its offset from bits 4-5.
        const std::uint32_t mask = c.masks[x + 2 * y];
        for (std::uint32_t sample = 0; sample < c.host_samples; ++sample) {
          SCOPED_TRACE(::testing::Message() << "pixel (" << x << ", " << y << "), sample "
                                            << sample);
          // Samples of one pixel lie together and pixels follow row by row. With four samples,
          // sample 2 of pixel (1, 0) is at (0 * 2 + 1) * 4 + 2 = 6.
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
  // The curve has four linear pieces, split at 64, 128 and 512 of 1023. p1 scales the input to
  // whole steps of its piece and p2 is the output where the piece starts. The input must already
  // lie in 0 to 1, as nothing is clamped here.
  if (s >= 128.0f / 1023.0f) {
    bool high = s >= 512.0f / 1023.0f;
    p1 = high ? 1023.0f / 8.0f : 1023.0f / 4.0f;
    p2 = high ? 128.0f / 255.0f : 64.0f / 255.0f;
  } else {
    bool high = s >= 64.0f / 1023.0f;
    p1 = high ? 1023.0f / 2.0f : 1023.0f;
    p2 = high ? 32.0f / 255.0f : 0.0f;
  }
  // Truncation picks the step. For 0.5, just below 512 / 1023, p1 is 255.75 and the product
  // 127.875 becomes 127; with the start at 64 the result is 191 / 255.
  float t = std::trunc(s * p1);
  // lavapipe rounds this product before the add.
  volatile float product = t * (1.0f / 255.0f);
  return product + p2;
}

TEST_F(DxbcPixelCompletionRun, ExponentBiasAndGamma) {
  // The values fall on different pieces of the curve, and 1.5 lies above 1, so it shows whether a
  // path clamps: it must stay 1.5 without gamma and become 1 with it.
  const AluVector colour = {0.0625f, 0.3f, 1.5f, 0.5f};
  struct Case {
    const char* name;
    float bias;
    bool gamma_in_shader;
    bool gamma_target;
  };
  // Gamma is applied just when the translator option and the target's flag are both set; either
  // one alone leaves the colour linear.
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
      // Alpha stays linear, and the bias comes before the clamp and the curve. With bias 2 the
      // first channel is 0.125, which is 127.875 of 1023: still the second piece, 63 steps above
      // 32, so 95 / 255.
      if (c.gamma_in_shader && c.gamma_target && channel < 3) {
        expected = PreSaturatedLinearToPWLGammaReference(std::clamp(expected, 0.0f, 1.0f));
      }
      EXPECT_EQ(draw.color[channel], expected);
    }
  }
}

TEST_F(DxbcPixelCompletionRun, Float24Depth) {
  using Mode = DxbcShaderTranslator::DepthStencilMode;
  // Takes the guest's depth, converts it to 20e4 and back with rounding, and halves it. The
  // float24 range 0 to 2 is stored as 0 to 1 on the host, so a host z of 0.35 stands for 0.7 and
  // goes in as that.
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
    // Marks the depth target as float24 through the system constants. Even without a conversion
    // mode in the key, a written depth is then halved: 0.75 is stored as 0.375.
    bool float24_flag;
    float expected;
  };
  // The host z values 0.125 and 0 are exact in 20e4 and must come back unchanged. The others need
  // rounding or truncation, which can give different results.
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
    // The conversion mode is part of the shader key, so it selects a differently translated
    // shader, whereas the float24 flag is read from the constants at run time.
    d.key.depth_stencil = c.mode;
    d.z = c.z;
    d.writes_depth = c.writes_depth;
    if (c.writes_depth) {
      // The depth export takes interpolator 0's x, so the wanted depth is placed there. The
      // triangle's own z stays at 0.25 and would show if the export were ignored.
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

// Vertex fetches: guest vertex data in the runner's shared memory, fetched
// by a translated vertex shader and passed on through interpolator 0.
constexpr std::uint32_t kFetchDataWord = 64;

// One fetch draw as the tests describe it. Run fills in the registers and the mini flag itself, so
// the tests give just format, swizzle, stride, offset and conversion.
struct FetchDraw {
  ucode::VertexFetch fetch;
  // The fetch index as a float, in r2.x.
  float index = 0.0f;
  // Words at kFetchDataWord on.
  std::vector<std::uint32_t> data;
  // Where the vertex data starts, in words (the fetch constant's address).
  std::uint32_t base_word = kFetchDataWord;
  // Goes into the low bits of the second word of the fetch constant, below the size.
  std::uint32_t endian = 0;
  // Selects which view of the shared memory the shader reads through, by a flag in the system
  // constants; the result must be the same through both.
  bool shared_memory_is_uav = false;
  // A mini fetch after the full one, into interpolator 1.
  bool with_mini = false;
  ucode::VertexFetch mini;
};

// Register use in the guest shader: r2 holds the fetch index, r1 takes the full fetch and r3 the
// mini fetch. r1 and r3 then go out as interpolators 0 and 1, which the pixel shader stores at the
// front of shared memory.
class DxbcVertexFetchRun : public DxbcTranslatedRun {
 protected:
  // Interpolators 0 and 1 of the first vertex, or NaNs when the draw
  // failed.
  std::array<AluVector, 2> Run(const FetchDraw& d) {
    using ucode::AluOperand;
    // NaN as the failure value keeps a draw that did not run from matching an expected number such
    // as 0.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::array<AluVector, 2> values = {AluVector{nan, nan, nan, nan},
                                       AluVector{nan, nan, nan, nan}};
    constexpr std::uint32_t kIndexConstant = 5;
    // Moves c5 into r2 so that the fetch can take its index from a register. This lets a test
    // choose fractional and negative indices, which the vertex index could not give.
    ucode::Alu load_index;
    load_index.vector_opcode = kVectorMax;
    load_index.vector_dest = 2;
    load_index.vector_mask = 0b1111;
    load_index.src = {AluOperand::Constant(kIndexConstant), AluOperand::Constant(kIndexConstant),
                      AluOperand::Constant(kIndexConstant)};
    ucode::Alu select;
    select.vector_opcode = kVectorSeq;
    select.vector_dest = kCornerRegister;
    select.vector_mask = 0b0011;
    select.src = {AluOperand::Register(0, "xxxx"), AluOperand::Constant(kCornerSelectConstant),
                  AluOperand::Register(0)};
    ucode::Alu position = ToExport(kVectorMad, 62,
                                   {AluOperand::Register(kCornerRegister),
                                    AluOperand::Constant(kCornerScaleConstant),
                                    AluOperand::Constant(kCornerOffsetConstant)});
    auto pass = [](std::uint32_t reg, std::uint32_t interpolator) {
      return ToExport(kVectorMax, interpolator,
                      {AluOperand::Register(reg), AluOperand::Register(reg),
                       AluOperand::Register(reg)});
    };
    // Works on copies, so the caller's description is not changed by the registers set here.
    ucode::VertexFetch full = d.fetch;
    full.src = 2;
    full.dest = 1;
    ucode::VertexFetch mini = d.mini;
    mini.mini = true;
    mini.dest = 3;
    ucode::Program program;
    // Slot kinds and encoded words grow side by side, and entry i of both describes the same
    // instruction. A push to one without the other would make the exec decode a fetch as an ALU
    // instruction or the reverse.
    std::vector<ucode::Slot> slots = {ucode::Slot::kAlu, ucode::Slot::kFetch};
    std::vector<ucode::Words> words = {load_index.Encode(), full.Encode()};
    if (d.with_mini) {
      slots.push_back(ucode::Slot::kFetch);
      words.push_back(mini.Encode());
    }
    // r3 is passed on even without a mini fetch. Interpolator 1 then has no fetched value, and the
    // tests without a mini fetch look at interpolator 0 alone.
    for (const ucode::Alu& alu : {select, position, pass(1, 0), pass(3, 1)}) {
      slots.push_back(ucode::Slot::kAlu);
      words.push_back(alu.Encode());
    }
    // The sequence has two bits for each instruction, the first instruction in the lowest. The
    // full fetch is second and so sets bits 2-3, and a mini fetch after it sets bits 4-5.
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      sequence |= std::uint32_t(slots[i]) << (2 * i);
    }
    program.Add(ucode::Exec({.first_instruction = 0,
                             .count = std::uint32_t(words.size()),
                             .sequence = sequence},
                            true));
    for (const ucode::Words& w : words) {
      program.AddInstruction(w);
    }
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated vs = TranslateDxbc(translator, xenos::ShaderType::kVertex, program,
                                      VertexKey{.interpolator_mask = 0x3}.value());
    EXPECT_TRUE(vs.valid);
    if (!vs.valid) {
      return values;
    }
    std::vector<std::uint32_t> ps = BuildDxbcContainer(InterpolatorStorePixelShader(2));
    AluCase constants = WithCorners(
        AluCase{"fetch", {{kIndexConstant, {d.index, 0.0f, 0.0f, 0.0f}}}, {}});
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs.container;
    draw.pixel_shader = ps;
    draw.width = 1;
    draw.height = 1;
    SystemConstants system = PlainConstants();
    if (d.shared_memory_is_uav) {
      system.flags |= DxbcShaderTranslator::kSysFlag_SharedMemoryIsUAV;
    }
    draw.constant_buffers[0] = Words(system);
    draw.constant_buffers[1] =
        Words(PackAluCaseConstants(constants, vs.shader->constant_register_map()));
    // Fetch constant 0: the address (type 3 in the low bits) and the endian
    // mode with the size.
    draw.constant_buffers[3] = {d.base_word * 4 | 3, d.endian | (1024u << 2)};
    // The vertex data starts at word 64, behind zeros. The pixel shader stores two interpolators,
    // 8 words, at the start of the same memory, so its output does not run into the data being
    // fetched.
    draw.shared_memory.assign(kFetchDataWord, 0);
    draw.shared_memory.insert(draw.shared_memory.end(), d.data.begin(), d.data.end());
    if (!runner_->RunDraw(draw)) {
      ADD_FAILURE() << "The draw did not run";
      return values;
    }
    std::memcpy(values.data(), draw.shared_memory.data(), sizeof(values));
    return values;
  }
};

// The stride is counted in words, and 4 is enough for the widest format. The format tests fetch at
// index 0, where the stride plays no part.
ucode::VertexFetch Fetch(xenos::VertexFormat format, const char* swizzle = "xyzw") {
  ucode::VertexFetch fetch;
  fetch.format = std::uint32_t(format);
  fetch.dest_swizzle = ucode::FetchDestSwizzle(swizzle);
  fetch.stride = 4;
  return fetch;
}

// The unpacking as the fetch table gives it, in C++: bit fields, then the
// integer or normalised conversion, the exponent adjust, and 0 beyond the
// format's components.
AluVector UnpackReference(xenos::VertexFormat format, const std::vector<std::uint32_t>& words,
                          bool is_signed, bool is_integer, bool mode_flag, int exp_adjust) {
  using F = xenos::VertexFormat;
  // Where each component of a packed format lies: its width in bits, its offset within a word and
  // the word it is in. Components past count are not read.
  struct Layout {
    std::uint32_t count;
    std::uint32_t widths[4];
    std::uint32_t offsets[4];
    std::uint32_t word[4];
    bool float16;
  };
  Layout layout = {};
  bool float32 = false;
  bool integer32 = false;
  // Components are listed from the lowest bits up, the reverse of the order in the format's name:
  // 10_11_11 has its 10-bit component on top as z. Empty word lists mean that all components are
  // in word 0.
  switch (format) {
    case F::k_8_8_8_8: layout = {4, {8, 8, 8, 8}, {0, 8, 16, 24}, {0, 0, 0, 0}, false}; break;
    case F::k_2_10_10_10: layout = {4, {10, 10, 10, 2}, {0, 10, 20, 30}, {}, false}; break;
    case F::k_10_11_11: layout = {3, {11, 11, 10}, {0, 11, 22}, {}, false}; break;
    case F::k_11_11_10: layout = {3, {10, 11, 11}, {0, 10, 21}, {}, false}; break;
    case F::k_16_16: layout = {2, {16, 16}, {0, 16}, {}, false}; break;
    case F::k_16_16_FLOAT: layout = {2, {16, 16}, {0, 16}, {}, true}; break;
    case F::k_16_16_16_16: layout = {4, {16, 16, 16, 16}, {0, 16, 0, 16}, {0, 0, 1, 1}, false}; break;
    case F::k_16_16_16_16_FLOAT: layout = {4, {16, 16, 16, 16}, {0, 16, 0, 16}, {0, 0, 1, 1}, true}; break;
    case F::k_32: layout.count = 1; integer32 = true; break;
    case F::k_32_32: layout.count = 2; integer32 = true; break;
    case F::k_32_32_32_32: layout.count = 4; integer32 = true; break;
    case F::k_32_FLOAT: layout.count = 1; float32 = true; break;
    case F::k_32_32_FLOAT: layout.count = 2; float32 = true; break;
    case F::k_32_32_32_FLOAT: layout.count = 3; float32 = true; break;
    case F::k_32_32_32_32_FLOAT: layout.count = 4; float32 = true; break;
    // A format without a row keeps a count of 0 and unpacks to all zeros.
    default: break;
  }
  AluVector out = {};
  for (std::uint32_t c = 0; c < layout.count; ++c) {
    float value;
    // Float formats take the bits as they are and ignore the signed, integer and mode settings.
    if (float32) {
      value = std::bit_cast<float>(words[c]);
    } else if (integer32) {
      // The conversion rounds to 24 significant bits, so 0x01000001 becomes 16777216.
      value = is_signed ? float(std::int32_t(words[c])) : float(words[c]);
      if (!is_integer) {
        if (!is_signed) {
          // Scales by a power of two, not by 2^32 - 1: 0x80000000 becomes exactly 0.5 and
          // 0xFFFFFFFF rounds to 1.
          value *= 0x1.0p-32f;
        } else if (!mode_flag) {
          // 0x80000000 is -2^31 and becomes exactly -1, so this branch needs no clamp, unlike the
          // narrow formats.
          value *= 0x1.0p-31f;
        } else {
          // A power-of-two product: fused or not alike.
          value = std::fma(value, 0x1.0p-31f, 0x1.0p-32f);
        }
      }
    } else {
      const std::uint32_t w = layout.widths[c];
      // Packed fields are at most 16 bits wide, so the shift that builds the mask stays within 32
      // bits.
      std::uint32_t field = (words[layout.word[c]] >> layout.offsets[c]) & ((1u << w) - 1);
      if (layout.float16) {
        // Half to float, normal and zero halves only in these rows.
        const std::uint32_t sign = field >> 15, exponent = (field >> 10) & 31,
                            mantissa = field & 1023;
        // Adding 112 changes the exponent bias from 15 to 127, and the mantissa moves up 13 bits.
        // 0x3C00 has exponent 15, which becomes 127, so the result is 0x3F800000 or 1.0. With
        // exponent 0 just the sign remains, giving a signed zero.
        std::uint32_t bits = sign << 31;
        if (exponent) {
          bits |= (exponent + 112) << 23 | mantissa << 13;
        }
        value = std::bit_cast<float>(bits);
      } else {
        // Sign extension: the field moves to the top of the word and comes back with its sign bit
        // copied down. With 8 bits, 0xFF becomes -1 and 0x80 becomes -128.
        std::int32_t signed_field = std::int32_t(field << (32 - w)) >> (32 - w);
        value = is_signed ? float(signed_field) : float(field);
        if (!is_integer) {
          const float full = float((1ull << w) - 1);
          if (!is_signed) {
            // Multiplies by the rounded reciprocal; a division could differ in the last bit.
            value *= 1.0f / full;
          } else if (!mode_flag) {
            // The scale maps the largest positive value to 1, so the most negative one falls just
            // below -1 and needs the clamp: with 8 bits, -128 / 127 becomes -1.
            value = std::max(value * (1.0f / float((1ull << (w - 1)) - 1)), -1.0f);
          } else {
            // vkd3d emits the mad as Fma, which lavapipe splits: the
            // product is rounded before the add (volatile keeps the
            // compiler from fusing it here).
            volatile float product = value * (2.0f / full);
            // This mode is (2v + 1) / full. With 8 bits, 127 gives 1 and -128 gives -1 without a
            // clamp, but no input gives exactly 0: a field of 0 becomes 1 / 255.
            value = product + 1.0f / full;
          }
        }
      }
    }
    // The exponent adjust comes after any normalisation and applies to integer and float formats
    // as well: 1.5 with -1 gives 0.75, and the integer 2 with -3 gives 0.25.
    out[c] = exp_adjust ? value * std::ldexp(1.0f, exp_adjust) : value;
  }
  return out;
}

// Compares the translated fetch with the C++ reference on the same words. A row must supply as
// many words as its format reads, because the reference indexes them directly.
TEST_F(DxbcVertexFetchRun, FormatsUnpackAsTheTable) {
  using F = xenos::VertexFormat;
  struct Case {
    const char* name;
    F format;
    std::vector<std::uint32_t> words;
    bool is_signed = false;
    bool is_integer = false;
    bool mode_flag = false;
    int exp_adjust = 0;
  };
  const Case cases[] = {
      {"8_8_8_8 unsigned", F::k_8_8_8_8, {0x80FF0102}},
      {"8_8_8_8 signed, mode 0", F::k_8_8_8_8, {0x7F8001FF}, true},
      {"8_8_8_8 signed, mode 1", F::k_8_8_8_8, {0x7F8001FF}, true, false, true},
      {"8_8_8_8 integer signed", F::k_8_8_8_8, {0x7F8001FF}, true, true},
      {"8_8_8_8 integer unsigned", F::k_8_8_8_8, {0x7F8001FF}, false, true},
      {"8_8_8_8 exponent +2", F::k_8_8_8_8, {0x80FF0102}, false, false, false, 2},
      {"8_8_8_8 integer, exponent -3", F::k_8_8_8_8, {0x80FF0102}, false, true, false, -3},
      {"2_10_10_10 unsigned", F::k_2_10_10_10, {0xC01FF801}},
      {"2_10_10_10 signed, mode 0", F::k_2_10_10_10, {0x801FF9FF}, true},
      {"2_10_10_10 signed, mode 1", F::k_2_10_10_10, {0x801FF9FF}, true, false, true},
      {"2_10_10_10 signed w 1, mode 1", F::k_2_10_10_10, {0x40000000}, true, false, true},
      {"10_11_11 unsigned", F::k_10_11_11, {0xFFC007FF}},
      {"10_11_11 signed", F::k_10_11_11, {0x80200401}, true},
      {"11_11_10 unsigned", F::k_11_11_10, {0x0020FC01}},
      {"11_11_10 signed, mode 1", F::k_11_11_10, {0x80200401}, true, false, true},
      {"16_16 unsigned", F::k_16_16, {0xFFFF0001}},
      {"16_16 signed", F::k_16_16, {0x80007FFF}, true},
      {"16_16_16_16 signed, mode 1", F::k_16_16_16_16, {0x80007FFF, 0x0001FFFF}, true, false,
       true},
      {"16_16_16_16 integer", F::k_16_16_16_16, {0x80007FFF, 0x0001FFFF}, false, true},
      {"16_16_FLOAT", F::k_16_16_FLOAT, {0xC0003C00}},
      {"16_16_FLOAT, signed ignored", F::k_16_16_FLOAT, {0xC0003C00}, true},
      {"16_16_16_16_FLOAT", F::k_16_16_16_16_FLOAT, {0x38003C00, 0x0000C400}},
      {"32 unsigned", F::k_32, {0x80000000}},
      {"32 signed, mode 0", F::k_32, {0x80000000}, true},
      {"32 signed, mode 1", F::k_32, {0xC0000000}, true, false, true},
      {"32 integer signed", F::k_32, {0xFFFFFFF6}, true, true},
      {"32_32 unsigned", F::k_32_32, {0x40000000, 0xFFFFFFFF}},
      {"32_32_32_32 integer", F::k_32_32_32_32, {1, 2, 3, 0x01000001}, false, true},
      {"32_FLOAT", F::k_32_FLOAT, {0x3FC00000}},
      {"32_FLOAT exponent -1", F::k_32_FLOAT, {0x3FC00000}, false, false, false, -1},
      {"32_32_FLOAT", F::k_32_32_FLOAT, {0x3FC00000, 0xC0200000}},
      {"32_32_32_FLOAT", F::k_32_32_32_FLOAT, {0x3F800000, 0x40000000, 0x40400000}},
      {"32_32_32_32_FLOAT", F::k_32_32_32_32_FLOAT,
       {0x3F800000, 0x40000000, 0x40400000, 0xBF000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchDraw d;
    d.fetch = Fetch(c.format);
    d.fetch.is_signed = c.is_signed;
    d.fetch.is_integer = c.is_integer;
    d.fetch.mode_flag = c.mode_flag;
    d.fetch.exp_adjust = c.exp_adjust;
    d.data = c.words;
    // Pads the vertex to four words with a recognisable pattern. A fetch that reads past its
    // format's words returns this junk where the reference has 0.
    d.data.resize(4, 0xDEADBEEF);
    AluVector expected = UnpackReference(c.format, c.words, c.is_signed, c.is_integer,
                                         c.mode_flag, c.exp_adjust);
    AluVector actual = Run(d)[0];
    for (std::uint32_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(SameAluValue(actual[i], expected[i]))
          << "xyzw"[i] << ": " << actual[i] << ", expected " << expected[i];
    }
  }
  // The table's own rows.
  EXPECT_EQ(UnpackReference(F::k_8_8_8_8, {0x80}, true, false, false, 0)[0], -1.0f);
  // The reference is itself checked against worked values. For -128 in this mode the formula gives
  // -255 / 255, and the comparison allows for the reciprocal's rounding.
  EXPECT_FLOAT_EQ(UnpackReference(F::k_8_8_8_8, {0x80}, true, false, true, 0)[0],
                  (2.0f * -128.0f + 1.0f) / 255.0f);
}

// Covers what happens around the unpacking: the byte order, the view read through and how a
// fractional index picks a vertex. A one-component integer fetch with a stride of one word keeps
// the rest out of the result.
TEST_F(DxbcVertexFetchRun, ByteOrderSourceAndIndex) {
  using F = xenos::VertexFormat;
  struct Case {
    const char* name;
    std::uint32_t endian;
    bool uav;
    float index;
    bool round_index;
    // Vertex i (from -1) holds 100 + i.
    std::uint32_t expected;
  };
  // Its four bytes all differ, so each swap gives a different word: mode 1 swaps within halves,
  // mode 2 reverses all four bytes and mode 3 exchanges the halves.
  const std::uint32_t word = 0x11223344;
  // The index rows tell the roundings apart. With rounding, 2.5 goes to 3, where rounding to even
  // would give 2. Without it the index is floored: -0.5 picks vertex -1 and reads 99, where
  // truncation towards zero would read 100.
  const Case cases[] = {
      {"mode 0", 0, false, 0.0f, false, 0x11223344},
      {"mode 1", 1, false, 0.0f, false, 0x22114433},
      {"mode 2", 2, false, 0.0f, false, 0x44332211},
      {"mode 3", 3, false, 0.0f, false, 0x33441122},
      {"mode 2 through the UAV", 2, true, 0.0f, false, 0x44332211},
      {"index 2.5 rounded", 0, false, 2.5f, true, 103},
      {"index 2.5", 0, false, 2.5f, false, 102},
      {"index -0.5", 0, false, -0.5f, false, 99},
      {"index -0.5 through the UAV", 0, true, -0.5f, false, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchDraw d;
    d.fetch = Fetch(F::k_32, "x000");
    d.fetch.is_integer = true;
    d.fetch.round_index = c.round_index;
    d.fetch.stride = 1;
    d.endian = c.endian;
    d.shared_memory_is_uav = c.uav;
    d.index = c.index;
    // Vertex -1 at the first data word.
    d.base_word = kFetchDataWord + 1;
    // The base address is one word into the data, so vertex 0 is the second word and the leading 0
    // belongs to vertex -1.
    if (c.index == 0.0f) {
      d.data = {0, word};
    } else {
      // Writes 99 to 104 for vertices -1 to 4, so the value read names the vertex that was
      // fetched.
      for (std::uint32_t i = 0; i < 6; ++i) {
        d.data.push_back(99 + i);
      }
    }
    AluVector actual = Run(d)[0];
    // The large words do not fit a float exactly. Both sides round the same integer, so they still
    // agree.
    EXPECT_EQ(actual[0], float(c.expected));
    EXPECT_EQ(actual[1], 0.0f);
  }
}

TEST_F(DxbcVertexFetchRun, MiniFetchReusesTheAddress) {
  using F = xenos::VertexFormat;
  // The full fetch reads index 1 at stride 3, which is word 3 and holds 4.0. The mini fetch adds
  // its offset of 2 to that address and reads word 5, which holds 6.0.
  FetchDraw d;
  d.fetch = Fetch(F::k_32_FLOAT, "x001");
  d.fetch.stride = 3;
  d.index = 1.0f;
  d.with_mini = true;
  // Word 2 of the same vertex, from the full fetch's address.
  d.mini = Fetch(F::k_32_FLOAT, "1x00");
  // The mini fetch still has the stride of 4 set by Fetch. Using it would give word 6, past the
  // data, so the expected 6.0 also shows that the full fetch's address is reused.
  d.mini.offset = 2;
  d.data = {0x3F800000, 0x40000000, 0x40400000, 0x40800000, 0x40A00000, 0x40C00000};
  std::array<AluVector, 2> values = Run(d);
  EXPECT_EQ(values[0], (AluVector{4.0f, 0.0f, 0.0f, 1.0f}));
  // The swizzle puts the constant 1 in x and the fetched value in y, so the order shows that the
  // mini fetch's own swizzle was applied.
  EXPECT_EQ(values[1], (AluVector{1.0f, 6.0f, 0.0f, 0.0f}));
}

// The vertex index as the guest sees it (r0.x), from SV_VertexID 0-2
// (vkd3d leaves the draw's first vertex out of it) through the byte swaps,
// the offset and the 24-bit mask. Vertices 1 and 2 pick the corners by their
// expected indices, so the triangle covers the pixel only when both are
// right; vertex 0 provokes the flat interpolator read back.
TEST_F(DxbcTranslatedRun, VertexIndexAsTheGuestSeesIt) {
  using ucode::AluOperand;
  struct Case {
    const char* name;
    std::uint32_t endian;
    std::uint32_t offset;
    // The indices of vertices 0-2 as the guest sees them.
    std::array<std::uint32_t, 3> expected;
  };
  // The swap comes before the offset: index 1 swaps to 0x100 and plus 7 is 0x107, while the other
  // order would give 0x800. In the last row, 0 - 1 is cut to 24 bits and gives 0xFFFFFF, which a
  // float still holds exactly.
  const Case cases[] = {
      {"plain", 0, 0, {0, 1, 2}},
      {"offset 10", 0, 10, {10, 11, 12}},
      {"8-in-16", 1, 0, {0, 0x100, 0x200}},
      {"16-in-32", 3, 0, {0, 0x10000, 0x20000}},
      {"8-in-16, then the offset", 1, 7, {7, 0x107, 0x207}},
      {"offset -1 wraps within 24 bits", 0, 0xFFFFFFFF, {0xFFFFFF, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Corners picked by the second and third vertices' indices.
    ucode::Alu select;
    select.vector_opcode = kVectorSeq;
    select.vector_dest = kCornerRegister;
    select.vector_mask = 0b0011;
    select.src = {AluOperand::Register(0, "xxxx"), AluOperand::Constant(kCornerSelectConstant),
                  AluOperand::Register(0)};
    ucode::Alu position = ToExport(kVectorMad, 62,
                                   {AluOperand::Register(kCornerRegister),
                                    AluOperand::Constant(kCornerScaleConstant),
                                    AluOperand::Constant(kCornerOffsetConstant)});
    ucode::Alu pass = ToExport(kVectorMax, 0,
                               {AluOperand::Register(0), AluOperand::Register(0),
                                AluOperand::Register(0)});
    // Position and interpolator exports are listed here in full, so the program is built without
    // TriangleCaseProgram, which would add a second corner selection.
    AluCase program_case{c.name, {}, {select, position, pass}};
    AluCase constants = WithCorners(AluCase{c.name, {}, {}});
    // Entry 0 is the select constant, because WithCorners was given a case without constants. Its
    // usual 1 and 2 are replaced by what vertices 1 and 2 should see.
    constants.constants[0].second = {float(c.expected[1]), float(c.expected[2]), 0.0f, 0.0f};
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated vs = TranslateDxbc(translator, xenos::ShaderType::kVertex,
                                      PixelCaseProgram(program_case),
                                      VertexKey{.interpolator_mask = 0x1}.value());
    ASSERT_TRUE(vs.valid);
    std::vector<std::uint32_t> ps = BuildDxbcContainer(InterpolatorStorePixelShader(1));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs.container;
    draw.pixel_shader = ps;
    draw.width = 1;
    draw.height = 1;
    SystemConstants system = PlainConstants();
    // None of the vertex indices 0-2 equals this value, so no vertex can be taken for the closing
    // one.
    system.line_loop_closing_index = 0xFFFFFFFF;
    system.vertex_index_endian = c.endian;
    system.vertex_index_offset = c.offset;
    draw.constant_buffers[0] = Words(system);
    draw.constant_buffers[1] =
        Words(PackAluCaseConstants(constants, vs.shader->constant_register_map()));
    // All bits set read as NaN, which compares unequal to any number. If the triangle misses the
    // pixel these words remain and the test fails, whereas zeros would pass for the expected index
    // 0.
    draw.shared_memory.assign(4, 0xFFFFFFFF);
    ASSERT_TRUE(runner_->RunDraw(draw));
    // The first vertex provokes the flat interpolator.
    EXPECT_EQ(std::bit_cast<float>(draw.shared_memory[0]), float(c.expected[0]));
    EXPECT_EQ(std::bit_cast<float>(draw.shared_memory[1]), 0.0f);
  }
}

// Memory export from a translated pixel shader over one pixel: eA from
// c0 (mad eA, r0, r1, c0 with r0 and r1 zero), eM<k> from c<k + 1>.
AluVector ExportRecord(std::uint32_t base_dwords, std::uint32_t index, std::uint32_t count,
                       std::uint32_t format, std::uint32_t endian = 0, bool is_signed = false,
                       bool is_integer = false) {
  // Packs the four words of an export address as floats. Base, index and count sit in the low bits
  // under fixed top bits, so they must be small enough not to reach them. The third word has the
  // endian mode lowest, the format from bit 8, the signed flag at bit 16 and the integer flag at
  // bit 17.
  return {std::bit_cast<float>(0x40000000u | base_dwords),
          std::bit_cast<float>(0x4B000000u | index),
          std::bit_cast<float>(0x4B000000u | endian | format << 8 | std::uint32_t(is_signed) << 16 |
                               std::uint32_t(is_integer) << 17),
          std::bit_cast<float>(0x4B000000u | count)};
}

// One export draw: the address record, the values for the data registers and the memory before the
// draw. Registers left out of the data list are not written by the shader at all, which is
// different from writing zeros.
struct ExportDraw {
  AluVector record;
  // eM0-eM4 by register, written when present.
  std::vector<std::pair<std::uint32_t, AluVector>> data;
  // The eM writes are predicated on p0 being true (it is false).
  bool predicated_off = false;
  // A kills_eq of 0 after the writes.
  bool kill = false;
  // The fill pattern shows which bytes a store touched, as with a 16-bit store that leaves 0xA5A5
  // in the other half of its word.
  std::vector<std::uint32_t> memory = std::vector<std::uint32_t>(128, 0xA5A5A5A5);
};

// Builds a pixel shader that writes an export address and data registers, draws one pixel without
// colour targets, and returns the whole memory so that tests can also check what was left alone.
class DxbcMemExportRun : public DxbcTranslatedRun {
 protected:
  // The shared memory after the draw, empty when it did not run; `depth`
  // the pixel's.
  std::vector<std::uint32_t> Run(const ExportDraw& d, float* depth = nullptr) {
    using ucode::AluOperand;
    std::vector<ucode::Alu> alus;
    ucode::Alu address;
    address.vector_opcode = kVectorMad;
    address.is_export = true;
    address.vector_dest = 32;
    address.vector_mask = 0b1111;
    // r0 and r1 are zero because the key passes no interpolators, so the sum is c0 and the
    // record's bits arrive unchanged.
    address.src = {AluOperand::Register(0), AluOperand::Register(1), AluOperand::Constant(0)};
    alus.push_back(address);
    AluCase constants{"export", {{0, d.record}}, {}};
    for (const auto& [k, value] : d.data) {
      // Register eM<k> is export 33 + k, and its value comes from constant k + 1 because constant
      // 0 holds the record.
      ucode::Alu write = ToExport(kVectorMax, 33 + k,
                                  {AluOperand::Constant(k + 1), AluOperand::Constant(k + 1),
                                   AluOperand::Constant(k + 1)});
      // The condition asks for a true predicate, which no instruction here sets, so a predicated
      // write is skipped and its register counts as not written.
      write.predicated = d.predicated_off;
      write.predicate_condition = true;
      alus.push_back(write);
      constants.constants.push_back({k + 1, value});
    }
    if (d.kill) {
      // Compares r0.x, which is 0, with 0 and so always kills. It is added last, after the address
      // and the data have been written.
      ucode::Alu kill;
      kill.scalar_opcode = 35;
      kill.scalar_dest = 2;
      kill.scalar_mask = 0b0001;
      kill.src = {AluOperand::Register(0), AluOperand::Register(0),
                  AluOperand::Register(0, "xxxx")};
      alus.push_back(kill);
    }
    ProbeTranslator translator;
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, ProgramOf(alus),
                                      PixelKey{.interpolator_mask = 0}.value());
    EXPECT_TRUE(ps.valid);
    if (!ps.valid) {
      return {};
    }
    std::vector<std::uint32_t> vs = BuildDxbcContainer(InterpolatorVertexShader({}, 0.5f));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps.container;
    draw.width = 1;
    draw.height = 1;
    draw.color_targets_written = 0;
    SystemConstants system = PlainConstants();
    // The shader stores to the shared memory, so the draw uses its writable view.
    system.flags |= DxbcShaderTranslator::kSysFlag_SharedMemoryIsUAV;
    draw.constant_buffers[0] = Words(system);
    draw.pixel_float_constants =
        Words(PackAluCaseConstants(constants, ps.shader->constant_register_map()));
    draw.shared_memory = d.memory;
    if (!runner_->RunDraw(draw)) {
      ADD_FAILURE() << "The draw did not run";
      return {};
    }
    // The depth is optional; the caller asks for it when it needs to know whether the pixel
    // survived.
    if (depth) {
      *depth = draw.depth[0];
    }
    return draw.shared_memory;
  }
};

TEST_F(DxbcMemExportRun, StoresWhatTheRecordDescribes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr std::uint32_t k8 = 2, k565 = 4, k8888 = 6, k32 = 33, k32Float = 36;
  auto bits = [](std::uint32_t word) { return std::bit_cast<float>(word); };
  struct Case {
    const char* name;
    ExportDraw draw;
    // Changed words (by index); all others keep kFill.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
  };
  // Each case lists just the words that must change. The check covers the whole memory, so a store
  // that strays or is too wide fails as well.
  std::vector<Case> cases;
  // The element is one word, so index 3 lands at 0x10 + 3. The components fill the bytes from the
  // lowest up, and 0.5 * 255 = 127.5 is stored as 0x80.
  cases.push_back({"8_8_8_8 at index 3 of 4",
                   {ExportRecord(0x10, 3, 4, k8888), {{0, {1.0f, 0.0f, 0.5f, 1.0f}}}},
                   {{0x13, 0xFF8000FF}}});
  // The index must be below the count, so with a count of 3 nothing is stored.
  cases.push_back(
      {"8_8_8_8 at index 3 of 3", {ExportRecord(0x10, 3, 3, k8888), {{0, {1.0f, 0, 0, 0}}}}, {}});
  // Signed values scale by 127: -0.5 gives -63.5, stored as -64 or 0xC0, while 1 gives 0x7F and -1
  // gives 0x81.
  cases.push_back({"signed -0.5 and 1",
                   {ExportRecord(0x10, 0, 1, k8888, 0, true), {{0, {-0.5f, 1.0f, -1.0f, 0.0f}}}},
                   {{0x10, 0x0081'7FC0}}});
  // Each data register goes to the index plus its own number: eM0 to word 0x15 and eM2 to 0x17.
  // Word 0x16, the place of eM1, must keep the fill.
  cases.push_back({"eM0 and eM2 at index 5",
                   {ExportRecord(0x10, 5, 10, k32Float),
                    {{0, {1.5f, 0, 0, 0}}, {2, {-2.0f, 0, 0, 0}}}},
                   {{0x15, 0x3FC00000}, {0x17, 0xC0000000}}});
  {
    // One-byte elements count the index in bytes: word 0x40 starts at byte 0x100, so index 3 is
    // its top byte. 171 is 0xAB, and the other three bytes must survive.
    Case c{"8 at byte 0x103", {ExportRecord(0x40, 3, 4, k8, 0, false, true), {{0, {171.0f, 0, 0, 0}}}},
           {{0x40, 0xAB223344}}};
    c.draw.memory[0x40] = 0x11223344;
    cases.push_back(c);
  }
  // NaN becomes 0, so red is empty while green fills bits 5-10 and blue bits 11-15, giving 0xFFE0.
  // The upper half of the word keeps the fill.
  cases.push_back({"5_6_5 with NaN red",
                   {ExportRecord(0x10, 0, 1, k565), {{0, {nan, 1.0f, 1.0f, 0.0f}}}},
                   {{0x10, 0xA5A5FFE0}}});
  cases.push_back({"endian 1",
                   {ExportRecord(0x10, 0, 1, k32Float, 1), {{0, {bits(0x11223344), 0, 0, 0}}}},
                   {{0x10, 0x22114433}}});
  cases.push_back({"endian 2",
                   {ExportRecord(0x10, 0, 1, k32Float, 2), {{0, {bits(0x11223344), 0, 0, 0}}}},
                   {{0x10, 0x44332211}}});
  cases.push_back({"endian 3",
                   {ExportRecord(0x10, 0, 1, k32Float, 3), {{0, {bits(0x11223344), 0, 0, 0}}}},
                   {{0x10, 0x33441122}}});
  cases.push_back({"16_16_16_16 unsigned",
                   {ExportRecord(0x10, 0, 1, 26), {{0, {1.0f, 0.5f, 0.0f, 0.25f}}}},
                   {{0x10, 0x8000FFFF}, {0x11, 0x40000000}}});
  // The element is two bytes, so index 1 is the upper half of the word and the lower half keeps
  // the fill.
  cases.push_back({"16_FLOAT at index 1",
                   {ExportRecord(0x10, 1, 2, 30), {{0, {1.0f, 0, 0, 0}}}},
                   {{0x10, 0x3C00A5A5}}});
  cases.push_back({"16_16_FLOAT",
                   {ExportRecord(0x10, 0, 1, 31), {{0, {1.0f, -2.0f, 0, 0}}}},
                   {{0x10, 0xC0003C00}}});
  cases.push_back({"16_16_16_16_FLOAT",
                   {ExportRecord(0x10, 0, 1, 32), {{0, {1.0f, -2.0f, 0.5f, 0.0f}}}},
                   {{0x10, 0xC0003C00}, {0x11, 0x00003800}}});
  // -16 is 0x10 in the low five bits, 15 fills the next field as 0x1E0, 3.7 rounds to 4 for
  // 0x1000, and -1 sets the single top bit. Together they make 0x91F0.
  cases.push_back({"1_5_5_5 signed integer",
                   {ExportRecord(0x10, 0, 1, 3, 0, true, true), {{0, {-16.0f, 15.0f, 3.7f, -1.0f}}}},
                   {{0x10, 0xA5A591F0}}});
  // Mode 4 reverses the bytes within each pair of words, so the two words of a pair change places
  // as well.
  cases.push_back({"32_32_32_32_FLOAT, endian 4",
                   {ExportRecord(0x10, 0, 1, 38, 4), {{0, {bits(1), bits(2), bits(3), bits(4)}}}},
                   {{0x10, 0x02000000}, {0x11, 0x01000000}, {0x12, 0x04000000}, {0x13, 0x03000000}}});
  // Mode 5 reverses all 16 bytes, so the fourth word comes first.
  cases.push_back({"32_32_32_32_FLOAT, endian 5",
                   {ExportRecord(0x10, 0, 1, 38, 5), {{0, {bits(1), bits(2), bits(3), bits(4)}}}},
                   {{0x10, 0x04000000}, {0x11, 0x03000000}, {0x12, 0x02000000}, {0x13, 0x01000000}}});
  cases.push_back({"k_32 stores nothing",
                   {ExportRecord(0x10, 0, 1, k32), {{0, {1.0f, 0, 0, 0}}}}, {}});
  {
    Case c{"a wrong marker", {ExportRecord(0x10, 0, 1, k32Float), {{0, {1.0f, 0, 0, 0}}}}, {}};
    // The address word's top bits differ from those ExportRecord sets. The record is then not
    // accepted and the memory must stay as it was.
    c.draw.record[0] = bits(0x80000010);
    cases.push_back(c);
  }
  {
    Case c{"a wrong exponent", {ExportRecord(0x10, 0, 1, k32Float), {{0, {1.0f, 0, 0, 0}}}}, {}};
    // The count's float has a different exponent from the one ExportRecord writes, which rejects
    // the record as well, although its low bits still say 1.
    c.draw.record[3] = bits(0x4B800001);
    cases.push_back(c);
  }
  {
    Case c{"eM0 never written", {ExportRecord(0x10, 0, 1, k32Float), {{0, {1.0f, 0, 0, 0}}}}, {}};
    // The address is valid, but the data register is not written, so nothing may be stored, not
    // even zeros.
    c.draw.predicated_off = true;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> memory = Run(c.draw);
    // Run returns an empty vector on failure, which ends the test here.
    ASSERT_EQ(memory.size(), c.draw.memory.size());
    for (std::uint32_t i = 0; i < memory.size(); ++i) {
      std::uint32_t expected = c.draw.memory[i];
      // Words not listed are expected to keep their value from before the draw, including those a
      // case set by hand.
      for (const auto& [word, value] : c.changed) {
        if (word == i) {
          expected = value;
        }
      }
      EXPECT_EQ(memory[i], expected) << "word 0x" << std::hex << i;
    }
  }
}

// A kill drops the pixel's depth but not its memory export: 2.5 must still arrive as 0x40200000.
TEST_F(DxbcMemExportRun, AKilledPixelStillExports) {
  ExportDraw d{ExportRecord(0x10, 0, 1, 36), {{0, {2.5f, 0, 0, 0}}}};
  d.kill = true;
  // Starts at a value other than the expected 1, so the check fails if the depth is not filled in.
  float depth = 0.0f;
  std::vector<std::uint32_t> memory = Run(d, &depth);
  ASSERT_EQ(memory.size(), d.memory.size());
  EXPECT_EQ(memory[0x10], 0x40200000u);
  // The pixel itself was killed.
  EXPECT_EQ(depth, 1.0f);
}

}  // namespace
}  // namespace qel::test
