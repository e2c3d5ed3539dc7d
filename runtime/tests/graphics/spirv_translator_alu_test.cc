// The vector ALU, operands, results and vertex outputs of translated
// shaders: the ALU case table drawn on lavapipe against the shader
// interpreter, and the shape of the emitted code in the disassembly.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include "qel_test/alu_cases.h"
#include "qel_test/log_capture.h"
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

// Enables interpolators 0 to 3, the four vectors an AluInterpolators result holds, and has the
// vertex shader itself expand a point into a triangle strip. This is the default key for both the
// drawn tests and the disassembly tests.
const std::uint64_t kPointKey = SpirvVertexKey{
    .interpolator_mask = 0xF,
    .host_type = Shader::HostVertexShaderType::kPointListAsTriangleStrip}
                                        .value();

// Fills in just the vector half and leaves the scalar half at the ucode::Alu defaults. Mask bit 0
// is x, so 0b0001 writes x and 0b0100 writes z. The tests below use registers 0 to 3 for
// interpolators, 62 for the position, 63 for point size and kill, and 61 for pixel depth.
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

// Gives neutral constants that the drawn tests start from and then override one field at a time.
// Whatever is not assigned here stays zero because of the value initialisation.
SystemConstants PointConstants() {
  SystemConstants constants = {};
  // With this flag the shader takes the exported w as it stands instead of inverting it.
  // ReciprocalW clears the flag to test the other path.
  constants.flags = SpirvShaderTranslator::sys_flag_w_not_reciprocal;
  for (int i = 0; i < 3; ++i) {
    constants.ndc_scale[i] = 1.0f;
  }
  // A point of diameter 2 with a factor 0.5 covers the whole viewport.
  constants.point_constant_diameter[0] = constants.point_constant_diameter[1] = 2.0f;
  // The radius in normalised coordinates is the diameter times this factor: 2 * 0.5 = 1, so a
  // point centred on 0 reaches from -1 to 1 on both axes.
  constants.point_screen_diameter_to_ndc_radius[0] = 0.5f;
  constants.point_screen_diameter_to_ndc_radius[1] = 0.5f;
  // These limits clamp a size that the shader writes, not the constant diameter. PointSize relies
  // on that difference in its last row.
  constants.point_vertex_diameter_min = 0.0f;
  constants.point_vertex_diameter_max = 1000.0f;
  return constants;
}

// Copies the object representation as it is, padding included, so SystemConstants has to stay
// trivially copyable for this to be valid.
std::vector<std::uint8_t> Bytes(const SystemConstants& constants) {
  std::vector<std::uint8_t> bytes(sizeof(constants));
  std::memcpy(bytes.data(), &constants, sizeof(constants));
  return bytes;
}

// Owns the runner for one test. Draw takes a case through translation, constant packing and
// rendering, and the tests compare what comes back.
class SpirvTranslatorAluRun : public VulkanTest {
 protected:
  // The base class is set up first and torn down last, so the runner exists only while the base
  // environment is up.
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // Destroys the runner before the base teardown. Left to the fixture's destructor, it would
    // outlive whatever VulkanTest::TearDown releases.
    runner_.reset();
    VulkanTest::TearDown();
  }

  // Translates for the device, draws the point and returns interpolators
  // 0-3.
  AluInterpolators Draw(const AluCase& alu_case, const SystemConstants& constants,
                        std::uint64_t key = kPointKey,
                        const ucode::Program* program = nullptr,
                        const std::array<std::uint32_t, 40>& bool_loop_constants = {}) {
    AluInterpolators targets = {};
    // Without a runner the caller gets all zeros, and no expectation is recorded here.
    if (!runner_) {
      return targets;
    }
    // The features come from the device that will run the module, unlike the disassembly tests,
    // which build the translator with its defaults.
    SpirvProbeTranslator translator(SpirvFeatures(&runner_->device()));
    // A program passed by the caller replaces the one built from the case's instructions. The case
    // then still supplies the float constants and nothing else.
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kVertex,
                                            program ? *program : AluCaseProgram(alu_case), key);
    // Non-fatal checks are needed because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one. An invalid shader is therefore reported and
    // the draw is still attempted.
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    SpirvShaderInputs inputs;
    inputs.system_constants = Bytes(constants);
    // The constants are packed by the translated shader's own register map, so this has to follow
    // the translation. A shader that reads c2 and c7 with fixed indices finds them in elements 0
    // and 1, not 2 and 7.
    inputs.float_constants =
        PackAluCaseConstants(alu_case, shader.shader->constant_register_map());
    inputs.bool_loop_constants = bool_loop_constants;
    std::string error;
    EXPECT_TRUE(runner_->DrawPoint(shader.words, translator.shared_memory_block_count(), inputs,
                                   targets, error))
        << error;
    return targets;
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

std::string Describe(const AluInterpolators& values) {
  std::ostringstream out;
  for (const AluVector& v : values) {
    out << "(" << v[0] << ", " << v[1] << ", " << v[2] << ", " << v[3] << ") ";
  }
  return out.str();
}

// Prints the bits in hexadecimal beside each value, because two floats that differ in the last
// place look the same at the stream's default precision. std::hex affects integers alone, and
// std::dec restores the stream before the full vectors are printed.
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

// Each row is translated and drawn on its own. The checks are non-fatal, so one run lists all rows
// that differ, with the trace naming the row.
TEST_F(SpirvTranslatorAluRun, VectorCasesMatchTheInterpreter) {
  for (const AluCase& alu_case : VectorAluCases()) {
    SCOPED_TRACE(alu_case.name);
    ExpectSame(Draw(alu_case, PointConstants()), AluCaseReference(alu_case));
  }
}

TEST_F(SpirvTranslatorAluRun, ScalarCasesMatchTheInterpreter) {
  for (const AluCase& alu_case : ScalarAluCases()) {
    SCOPED_TRACE(alu_case.name);
    ExpectSame(Draw(alu_case, PointConstants()), AluCaseReference(alu_case));
  }
}

TEST_F(SpirvTranslatorAluRun, ControlFlowCasesMatchTheInterpreter) {
  for (const AluProgramCase& program_case : ControlFlowAluCases()) {
    SCOPED_TRACE(program_case.name);
    // Carries the name and the constants into Draw and has no instructions, since the program is
    // passed separately.
    AluCase constants{program_case.name, program_case.constants, {}};
    SpirvVertexKey key{.interpolator_mask = 0xF,
                       .host_type = Shader::HostVertexShaderType::kPointListAsTriangleStrip};
    // Computed before the draw, so the values pinned below are checked on the interpreter alone.
    // If both sides left out the loop bodies they would agree on zeros, and the comparison by
    // itself would not notice.
    AluInterpolators reference = AluProgramCaseReference(program_case);
    // The programs do run their loops (the reference is not all zeros).
    if (program_case.name == "nested loops, inner count 0") {
      EXPECT_EQ(reference[0][0], 3.0f);
      EXPECT_EQ(reference[1][0], 0.0f);
      EXPECT_EQ(reference[2][0], 300.0f);
    } else if (program_case.name == "nested loops, inner count 2") {
      EXPECT_EQ(reference[1][0], 60.0f);
    } else if (program_case.name == "predicated break on true") {
      EXPECT_EQ(reference[0][0], 3.0f);
    }
    ExpectSame(Draw(constants, PointConstants(), key.value(), &program_case.program,
                    program_case.bool_loop_constants),
               reference);
  }
}

TEST_F(SpirvTranslatorAluRun, GuestRulesHoldInTheReference) {
  // The interpreter, as the reference, gives the console's answers for the
  // rows that pin them (checked once here, so a reference fault shows).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each entry names a table row, the interpolator to read and its expected value. The maxa rows
  // show how the address is formed: 2.5 rounds up to 3, 1000 is held at 255 and NaN gives 0.
  struct Expectation {
    const char* row;
    std::uint32_t interpolator;
    AluVector value;
  } expectations[] = {
      {"mul zero rule", 0, {0.0f, 0.0f, nan, 0.0f}},
      {"mad zero rule", 0, {0.0f, 2.5f, 5.0f, 0.0f}},
      {"max NaN", 0, {1.0f, nan, 3.0f, -0.0f}},
      {"cube", 0, {-0.2f, 0.3f, -1.8f, 3.0f}},
      {"setp_eq_push x 3", 0, {4.0f, 4.0f, 4.0f, 4.0f}},
      {"maxa 2.500000", 0, {3.0f, 3.0f, 3.0f, 3.0f}},
      {"maxa -300.000000", 0, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"maxa 1000.000000", 0, {255.0f, 255.0f, 255.0f, 255.0f}},
      {"maxa nan", 0, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const Expectation& e : expectations) {
    SCOPED_TRACE(e.row);
    const AluCase* found = nullptr;
    for (const AluCase& alu_case : VectorAluCases()) {
      if (alu_case.name == e.row) {
        // The pointer is used after the loop ends, so VectorAluCases has to hand out a table that
        // outlives the loop. There is no break, so with duplicate names the last one would be
        // taken.
        found = &alu_case;
      }
    }
    // A row that was renamed or removed from the table ends the test here, before the null pointer
    // is used.
    ASSERT_NE(found, nullptr);
    AluInterpolators reference = AluCaseReference(*found);
    for (std::uint32_t c = 0; c < 4; ++c) {
      // The tolerance serves results such as the cube row's -0.2 and -1.8, which need not come out
      // bit for bit. SameAluValue is tried first because a NaN fails any comparison of
      // differences.
      EXPECT_TRUE(SameAluValue(reference[e.interpolator][c], e.value[c]) ||
                  std::fabs(reference[e.interpolator][c] - e.value[c]) < 1e-6f)
          << "xyzw"[c] << ": " << reference[e.interpolator][c];
    }
  }
}

// Runs the interpreter alone and needs no device, so it is a plain TEST and still checks the
// scalar rules where nothing can be drawn.
TEST(SpirvTranslatorAluReference, ScalarRulesHoldInTheReference) {
  // The scalar rows that pin the console's answers, checked in the
  // reference so that the lavapipe comparison compares against them.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  // A row name may appear several times, once for each interpolator checked. The first two
  // components of the reciprocal rows show how the variants treat infinities: rcp gives inf and
  // -inf, rcpc gives the largest finite values, and rcpf gives 0 and -0.
  struct Expectation {
    const char* row;
    std::uint32_t interpolator;
    AluVector value;
  } expectations[] = {
      {"logc", 0, {-max, -max, 3.0f, nan}},
      {"log", 0, {-inf, 3.0f, 0.0f, inf}},
      {"rcpc", 0, {max, -max, 0.25f, nan}},
      {"rcpf", 0, {0.0f, -0.0f, -0.25f, 0.0f}},
      {"rcp", 0, {inf, -inf, 0.25f, nan}},
      {"rsqc", 0, {max, nan, 0.0f, -max}},
      {"rsqf", 0, {0.0f, nan, 0.0f, -0.0f}},
      {"muls_prev2 bad ps", 0, {-max, -max, 0.0f, 0.0f}},
      {"muls_prev2 bad ps", 1, {-max, inf, 0.0f, 0.0f}},
      {"muls_prev2 bad ps", 2, {-max, nan, 0.0f, 0.0f}},
      {"muls_prev2 bad b", 0, {-max, 2.0f, 0.0f, 0.0f}},
      {"muls_prev2 bad b", 1, {-max, 2.0f, 0.0f, 0.0f}},
      {"muls_prev2 bad b", 2, {-max, 2.0f, 0.0f, 0.0f}},
      {"muls_prev2", 0, {6.0f, 2.0f, 0.0f, 0.0f}},
      {"muls_prev2", 1, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"maxas -0.500000", 0, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"maxasf -0.500000", 0, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"maxas 300.000000", 0, {255.0f, 255.0f, 255.0f, 255.0f}},
      {"maxasf 300.000000", 0, {255.0f, 255.0f, 255.0f, 255.0f}},
      {"setp_inv", 0, {0.0f, 1.0f, 5.0f, nan}},
      {"setp_pop", 0, {0.0f, 2.0f, nan, 0.0f}},
      {"setp_rstr", 0, {0.0f, 2.0f, nan, 0.0f}},
      {"setp_clr", 0, {max, 0.0f, 0.0f, 0.0f}},
      // r3: moved when the predicate was set (setp_eq 0), not set (setp_pop
      // 3), and set (setp_rstr -0).
      {"predicates", 0, {0.0f, 2.0f, 0.0f, 0.0f}},
      {"predicates", 3, {7.0f, 8.0f, 0.0f, 10.0f}},
      {"setp_clr closes the predication", 0, {max, 0.0f, 0.0f, 0.0f}},
      {"setp_clr closes the predication", 3, {7.0f, 0.0f, 9.0f, 0.0f}},
      // r1: 1 + 2 from r0 before its vector write; the new r0.x 10 + the
      // previous 3; retain_prev's 13; r1.w 0 - the previous 26 (13 + 13).
      {"halves read old values", 1, {3.0f, 13.0f, 13.0f, -26.0f}},
      {"halves read old values", 2, {26.0f, 0.0f, 0.0f, 0.0f}},
      {"constant forms", 0, {3.5f, inf, -1.0f, 1.0f}},
      {"constant forms", 1, {0.0f, 0.0f, 0.0f, -4.0f}},
      {"constant forms", 2, {3.0f, 4.0f, nan, 0.0f}},
  };
  for (const Expectation& e : expectations) {
    // The interpolator number is added to the trace because the row name alone is not unique in
    // this table.
    SCOPED_TRACE(std::string(e.row) + " o" + std::to_string(e.interpolator));
    const AluCase* found = nullptr;
    for (const AluCase& alu_case : ScalarAluCases()) {
      if (alu_case.name == e.row) {
        found = &alu_case;
      }
    }
    ASSERT_NE(found, nullptr);
    AluInterpolators reference = AluCaseReference(*found);
    for (std::uint32_t c = 0; c < 4; ++c) {
      // There is no tolerance here, unlike in the vector table, since these rows pin exact results
      // such as the sign of a zero or the largest finite float.
      EXPECT_TRUE(SameAluValue(reference[e.interpolator][c], e.value[c]))
          << "xyzw"[c] << ": " << reference[e.interpolator][c] << " (0x" << std::hex
          << std::bit_cast<std::uint32_t>(reference[e.interpolator][c]) << ")";
    }
  }
}

// The expected values are written out because translator and interpreter differ on purpose here,
// so AluCaseReference cannot serve as the expected side.
TEST_F(SpirvTranslatorAluRun, Max4IgnoresOneNaN) {
  // The interpreter lets a NaN through max4 (-5 here); the translator's
  // rule is GLSL.std.450 NMax, which ignores a NaN component.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  AluCase alu_case;
  alu_case.name = "max4 NaN";
  // In c0 the NaN sits between 1 and smaller numbers, so ignoring it gives 1. In c1 no component
  // is a number, which covers the case where there is nothing to fall back on.
  alu_case.constants = {{0, {1.0f, nan, -5.0f, -7.0f}}, {1, {nan, nan, nan, nan}}};
  alu_case.instructions = {
      ToExport(19, 0, {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
                       ucode::AluOperand::Constant(0)}),
      ToExport(19, 1, {ucode::AluOperand::Constant(1), ucode::AluOperand::Constant(1),
                       ucode::AluOperand::Constant(1)})};
  AluInterpolators targets = Draw(alu_case, PointConstants());
  EXPECT_EQ(targets[0], (AluVector{1.0f, 1.0f, 1.0f, 1.0f}));
  // NMax of two NaNs is NaN. It is tested with isnan because a NaN does not compare equal even to
  // itself.
  EXPECT_TRUE(std::isnan(targets[1][0]));
}

TEST_F(SpirvTranslatorAluRun, PointSize) {
  // A point whose own size is used covers the viewport only with a
  // diameter of 2; the constant diameter is 0.
  struct Case {
    const char* name;
    // When false, the program has no export to register 63, so the constant diameter is what
    // counts and size is ignored.
    bool writes_size;
    float size;
    // In the rows that write a size, this is set to give the opposite of the expected outcome: 0
    // where the point must be drawn and 2 where it must not. A shader that wrongly used the
    // constant would fail each of them.
    float constant_diameter;
    // A size of -3 with minimum 2 becomes 2, and 2 * 0.5 = 1 covers the viewport. In the last row
    // the same minimum would make the point visible if it also applied to the constant diameter,
    // and nothing may be drawn.
    float minimum;
    bool drawn;
  } cases[] = {
      {"negative size rises to the minimum", true, -3.0f, 0.0f, 2.0f, true},
      {"negative size with minimum 0 draws nothing", true, -3.0f, 2.0f, 0.0f, false},
      {"size used", true, 2.0f, 0.0f, 0.0f, true},
      {"size 0 rises to the minimum", true, 0.0f, 0.0f, 2.0f, true},
      {"size 0 draws nothing", true, 0.0f, 2.0f, 0.0f, false},
      {"no size: constant diameter", false, 0.0f, 2.0f, 2.0f, true},
      {"no size: constant diameter 0", false, 0.0f, 0.0f, 2.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AluCase alu_case;
    alu_case.name = c.name;
    alu_case.constants = {{0, {1.0f, 2.0f, 3.0f, 4.0f}}, {1, {c.size, 0.0f, 0.0f, 0.0f}}};
    // Opcode 2 is max, and max of a value with itself is that value, so the same constant in every
    // slot makes a plain copy. The tests below use this as their move instruction.
    alu_case.instructions = {ToExport(2, 0, {ucode::AluOperand::Constant(0),
                                             ucode::AluOperand::Constant(0),
                                             ucode::AluOperand::Constant(0)})};
    if (c.writes_size) {
      // Writes just x of register 63, the point size. The other components have meanings of their
      // own, such as the kill value in z.
      alu_case.instructions.push_back(ToExport(
          2, 63,
          {ucode::AluOperand::Constant(1), ucode::AluOperand::Constant(1),
           ucode::AluOperand::Constant(1)},
          0b0001));
    }
    SystemConstants constants = PointConstants();
    constants.point_constant_diameter[0] = constants.point_constant_diameter[1] =
        c.constant_diameter;
    constants.point_vertex_diameter_min = c.minimum;
    AluInterpolators targets = Draw(alu_case, constants);
    if (c.drawn) {
      EXPECT_EQ(targets[0], (AluVector{1.0f, 2.0f, 3.0f, 4.0f}));
    } else {
      // An undrawn point leaves the target at its clear value, so one component is enough to tell
      // the two outcomes apart.
      EXPECT_EQ(targets[0][0], SpirvShaderRunner::kDrawClearValue);
    }
  }
}

TEST_F(SpirvTranslatorAluRun, PositionConventionsAndKill) {
  // w of 0.5 with flag bit 10 clear is 1/0.5 = 2: a position (0.5, 0.5,
  // 0, 0.5) pre-divided by w ends at (1, 1)*... only the point's centre
  // matters: the point stays on the viewport with the radius scaled by w.
  struct Case {
    const char* name;
    // Any magnitude other than zero drops the vertex. -0 has its sign bit set, so a test for
    // non-zero raw bits would wrongly drop it, which is why it has a row of its own.
    float kill;
    bool drawn;
  } cases[] = {{"kill -0 keeps the vertex", -0.0f, true},
               {"kill 0.5 drops it", 0.5f, false},
               {"kill 0 keeps it", 0.0f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AluCase alu_case;
    alu_case.name = c.name;
    // The kill value goes into z, and the mask below exports z alone. The 0 in x is therefore
    // never taken as a point size, and the constant diameter of 2 still covers the viewport when
    // the vertex is kept.
    alu_case.constants = {{0, {5.0f, 6.0f, 7.0f, 8.0f}}, {1, {0.0f, 0.0f, c.kill, 0.0f}}};
    alu_case.instructions = {
        ToExport(2, 0,
                 {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
                  ucode::AluOperand::Constant(0)}),
        ToExport(2, 63,
                 {ucode::AluOperand::Constant(1), ucode::AluOperand::Constant(1),
                  ucode::AluOperand::Constant(1)},
                 0b0100)};
    AluInterpolators targets = Draw(alu_case, PointConstants());
    if (c.drawn) {
      EXPECT_EQ(targets[0], (AluVector{5.0f, 6.0f, 7.0f, 8.0f}));
    } else {
      EXPECT_EQ(targets[0][0], SpirvShaderRunner::kDrawClearValue);
    }
  }
}

// Disassembly checks.

SpirvTranslated TranslateAlu(const std::vector<ucode::Alu>& alus,
                             xenos::ShaderType type = xenos::ShaderType::kVertex,
                             std::uint64_t key = kPointKey) {
  // Uses the translator's default features and no device. Validation is checked for every module
  // made here, while the valid flag is left to the caller.
  SpirvProbeTranslator translator;
  SpirvTranslated shader = TranslateSpirv(translator, type, SpirvProgramOf(alus), key);
  EXPECT_EQ(shader.validation, "");
  return shader;
}

// NoContraction forbids the driver to fuse a multiply and an add into one operation with a single
// rounding. Without it on each arithmetic result, the output could differ from the interpreter's
// by driver.
TEST(SpirvTranslatorAlu, ArithmeticCarriesNoContraction) {
  std::vector<ucode::Alu> alus;
  for (std::uint32_t opcode : {0u, 1u, 11u, 15u, 16u, 17u, 18u, 20u, 28u, 29u}) {
    ucode::Alu alu = SpirvWriteRegister(2);
    alu.vector_opcode = opcode;
    // The factors come from different registers and swizzles, so the shortcuts for identical
    // operands do not remove any arithmetic. Negating the second one also brings OpFNegate into
    // the check.
    alu.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1, "wzyx"),
               ucode::AluOperand::Register(3)};
    alu.src[1].negate = true;
    alus.push_back(alu);
  }
  alus.push_back(ToExport(2, 62, {ucode::AluOperand::Register(2), ucode::AluOperand::Register(2),
                                  ucode::AluOperand::Register(2)}));
  SpirvTranslated shader = TranslateAlu(alus);
  std::set<std::string> decorated;
  for (const std::string& line : SpirvLinesWith(shader.disassembly, " NoContraction")) {
    std::istringstream in(line);
    // A decoration line reads as the OpDecorate name followed by the target id, so the second word
    // is the id to keep.
    std::string op, id;
    in >> op >> id;
    decorated.insert(id);
  }
  std::size_t arithmetic = 0;
  for (const char* op : {"= OpFAdd ", "= OpFSub ", "= OpFMul ", "= OpFDiv ", "= OpFNegate ",
                         "= OpVectorTimesScalar "}) {
    for (const std::string& line : SpirvLinesWith(shader.disassembly, op)) {
      std::istringstream in(line);
      // In an instruction line the result id comes first, before the equals sign, so the first
      // word is what must be among the decorated ids.
      std::string id;
      in >> id;
      ++arithmetic;
      EXPECT_TRUE(decorated.count(id)) << line;
    }
  }
  // Guards against an empty pass: if the search strings stopped matching the disassembly, the loop
  // above would check nothing and still succeed.
  EXPECT_GT(arithmetic, 10u);
}

TEST(SpirvTranslatorAlu, IdenticalFactorsNeedNoSelection) {
  // Counts the selections in a whole shader that holds one instruction. The entry and exit code
  // may contain some too, so only differences between two counts mean anything.
  auto selects = [](std::uint32_t opcode, bool identical) {
    ucode::Alu alu = SpirvWriteRegister(2);
    alu.vector_opcode = opcode;
    alu.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(identical ? 0 : 1),
               ucode::AluOperand::Register(0)};
    return CountSpirvLines(TranslateAlu({alu}).disassembly, "OpSelect");
  };
  // Opcode 0 is add, which needs no selection of its own, so its count is what the surrounding
  // code contributes.
  std::size_t baseline = selects(0, false);
  EXPECT_EQ(selects(1, true), baseline);
  // The guest rule makes zero times anything zero, even infinity or NaN, which costs one
  // selection. A value times itself needs none, because 0 * 0 is already 0 and an infinite or NaN
  // factor never meets a zero.
  EXPECT_EQ(selects(1, false), baseline + 1);
  EXPECT_EQ(selects(2, true), baseline);
  // Max of two different values is a compare followed by a selection. With identical operands the
  // result is the operand itself.
  EXPECT_EQ(selects(2, false), baseline + 1);
}

TEST(SpirvTranslatorAlu, UnknownVectorOpcodesAreFatal) {
  // These are the two values of the five-bit opcode field above 29, the highest vector opcode in
  // use here.
  for (std::uint32_t opcode : {30u, 31u}) {
    SCOPED_TRACE(opcode);
    LogCapture capture;
    ucode::Alu alu = SpirvWriteRegister(2);
    alu.vector_opcode = opcode;
    SpirvProbeTranslator translator;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, SpirvProgramOf({alu}), kPointKey);
    EXPECT_FALSE(shader.valid);
    // Fatal on purpose: the lines below index the first error, which must exist.
    ASSERT_EQ(shader.translation->errors().size(), 1u);
    EXPECT_TRUE(shader.translation->errors()[0].is_fatal);
    EXPECT_EQ(shader.translation->errors()[0].message, "Unknown ALU vector operation");
    // Nothing is stored into r2: its only store is the entry's clearing.
    ucode::Alu nop = SpirvWriteRegister(2);
    nop.vector_mask = 0;
    nop.vector_opcode = 2;
    SpirvProbeTranslator baseline_translator;
    SpirvTranslated baseline = TranslateSpirv(baseline_translator, xenos::ShaderType::kVertex,
                                              SpirvProgramOf({alu, nop}), kPointKey);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpStore"),
              CountSpirvLines(baseline.disassembly, "OpStore"));
  }
}

TEST(SpirvTranslatorAlu, UnknownScalarOpcodesAreFatalAndKeepThePreviousScalar) {
  // r2 from the vector half, r3.x from the scalar half: with retain_prev
  // both are stored, and so they are with an unknown opcode.
  auto both_halves = [](std::uint32_t scalar_opcode) {
    ucode::Alu alu = SpirvWriteRegister(2);
    alu.scalar_opcode = scalar_opcode;
    alu.scalar_dest = 3;
    alu.scalar_mask = 0b0001;
    return alu;
  };
  // Opcode 50 is retain_prev, which passes on the previous scalar. Its shader is the yardstick for
  // what an unknown opcode should still load and store.
  SpirvTranslated retain = TranslateAlu({both_halves(50)});
  ASSERT_TRUE(retain.valid);
  for (std::uint32_t opcode : {41u, 51u, 57u, 63u}) {
    SCOPED_TRACE(opcode);
    LogCapture capture;
    SpirvProbeTranslator translator;
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kVertex,
                                            SpirvProgramOf({both_halves(opcode)}), kPointKey);
    EXPECT_FALSE(shader.valid);
    ASSERT_EQ(shader.translation->errors().size(), 1u);
    EXPECT_TRUE(shader.translation->errors()[0].is_fatal);
    EXPECT_EQ(shader.translation->errors()[0].message, "Unknown ALU scalar operation");
    // Equal counts mean that the failed instruction still writes r2 and r3.x, so an error does not
    // make the translator leave out the result half way through.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpStore"),
              CountSpirvLines(retain.disassembly, "OpStore"));
    // An equal number of loads shows that the previous scalar is still read, as with retain_prev,
    // and not replaced by some constant.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %float %pl_var_previous_scalar"),
              CountSpirvLines(retain.disassembly, "OpLoad %float %pl_var_previous_scalar"));
  }
}

TEST(SpirvTranslatorAlu, ScalarKillsDemoteInPixelShaders) {
  // These are the five scalar kills: equal, greater, greater or equal, not equal and one.
  for (std::uint32_t opcode : {35u, 36u, 37u, 38u, 39u}) {
    SCOPED_TRACE(opcode);
    ucode::Alu kill;
    kill.scalar_opcode = opcode;
    kill.scalar_dest = 1;
    kill.scalar_mask = 0b0001;
    kill.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(0),
                ucode::AluOperand::Register(0, "x")};
    SpirvTranslated shader =
        TranslateAlu({kill}, xenos::ShaderType::kPixel, SpirvPixelKey{}.value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpDemoteToHelperInvocation"), 1u);
    // Not-equal has to hold when an operand is NaN, so opcode 38 uses the unordered comparison.
    // The others must be false for NaN, and the prefix OpFOrd matches whichever ordered comparison
    // they use.
    EXPECT_EQ(CountSpirvLines(shader.disassembly,
                              opcode == 38 ? "OpFUnordNotEqual" : "OpFOrd"),
              1u);
  }
}

TEST(SpirvTranslatorAlu, WritesOutsideTheTargetEmitNothing) {
  struct Case {
    const char* name;
    xenos::ShaderType type;
    std::uint32_t export_register;
    std::uint32_t mask;
  } cases[] = {{"oPts.w", xenos::ShaderType::kVertex, 63, 0b1000},
               {"oDepth.y", xenos::ShaderType::kPixel, 61, 0b0010}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t key = c.type == xenos::ShaderType::kPixel ? SpirvPixelKey{}.value() : kPointKey;
    // An add of two different registers, so evaluating the operation at all would show up as an
    // OpFAdd. Comparing those counts proves that the computation is dropped along with the store.
    ucode::Alu write = ToExport(0, c.export_register,
                                {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1),
                                 ucode::AluOperand::Register(0)},
                                c.mask);
    ucode::Alu other = SpirvWriteRegister(1);
    // Both shaders contain the same ordinary write, so any difference in the counts comes from the
    // export alone.
    SpirvTranslated with = TranslateAlu({other, write}, c.type, key);
    SpirvTranslated without = TranslateAlu({other}, c.type, key);
    EXPECT_EQ(CountSpirvLines(with.disassembly, "OpStore"),
              CountSpirvLines(without.disassembly, "OpStore"));
    EXPECT_EQ(CountSpirvLines(with.disassembly, "OpFAdd"),
              CountSpirvLines(without.disassembly, "OpFAdd"));
  }
}

// Each opened selection loads the predicate once, so the number of loads tells how many selections
// were made. Neighbours with the same condition share one, and an unpredicated instruction or the
// opposite condition closes it.
TEST(SpirvTranslatorAlu, PredicatedInstructionsShareOneSelection) {
  ucode::Alu a = SpirvWriteRegister(1);
  a.predicated = true;
  a.predicate_condition = true;
  ucode::Alu b = SpirvWriteRegister(2);
  b.predicated = true;
  b.predicate_condition = true;
  ucode::Alu other_condition = b;
  other_condition.predicate_condition = false;
  ucode::Alu plain = SpirvWriteRegister(3);
  struct Case {
    const char* name;
    std::vector<ucode::Alu> alus;
    std::size_t loads;
  } cases[] = {{"same condition", {a, b}, 1},
               {"unpredicated between", {a, plain, b}, 2},
               {"other condition", {a, other_condition}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvTranslated shader = TranslateAlu(c.alus);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %bool %pl_var_predicate"), c.loads);
  }
}

// Direct calls into the operand layer from inside a translation.
TEST(SpirvTranslatorOperands, StorageIndicesAndSwizzles) {
  SpirvProbeTranslator translator;
  std::vector<std::string> expectations;
  // The callback runs while the translator handles the ALU instruction, so the builder has an open
  // block that the direct calls can emit into.
  translator.on_alu = [](SpirvProbeTranslator& t, const graphics::ParsedAluInstruction&) {
    graphics::SpirvBuilder& b = t.builder();
    // Out of range and unmarked constants read element 0; c7 (the second
    // used one) reads element 1.
    EXPECT_EQ(t.GetStorageAddressingIndex(graphics::OperandAddressing::kStatic, 300, true),
              b.makeIntConstant(0));
    // Comparing ids works because the builder returns the same id for the same integer constant.
    EXPECT_EQ(t.GetStorageAddressingIndex(graphics::OperandAddressing::kStatic, 3, true),
              b.makeIntConstant(0));
    EXPECT_EQ(t.GetStorageAddressingIndex(graphics::OperandAddressing::kStatic, 7, true),
              b.makeIntConstant(1));
    // One swizzle component read for four repeats it.
    graphics::InstructionOperand operand;
    // One component stands for all four, so asking for mask 0b1111 with z selected must give z in
    // each lane.
    operand.component_count = 1;
    operand.components[0] = graphics::SwizzleSource::kZ;
    spv::Id storage = t.LoadOperandStorage(operand);
    spv::Id value = t.GetUnmodifiedOperandComponents(storage, operand, 0b1111);
    // Reordering needs a new value. The storage id could be returned unchanged only if the swizzle
    // were the identity.
    EXPECT_NE(value, storage);
    // Constants 1 and 0 into x and z of r1 without a value.
    graphics::InstructionResult result;
    result.storage_target = graphics::ResultTarget::kRegister;
    result.storage_index = 1;
    result.encoded_write_mask = 0b0101;
    result.components[0] = graphics::SwizzleSource::k1;
    result.components[2] = graphics::SwizzleSource::k0;
    // No value is passed because both written components are constants. The store still has to
    // read the old r1, so that y and w survive.
    t.StoreResult(result, spv::NoResult);
  };
  ucode::Alu reads = SpirvWriteRegister(0);
  // Using c2 and c7 marks them in the register map, which gives them elements 0 and 1 in the
  // packed array. The index checks in the callback depend on this choice.
  reads.src = {ucode::AluOperand::Constant(2), ucode::AluOperand::Constant(7),
               ucode::AluOperand::Register(1)};
  SpirvTranslated shader =
      TranslateSpirv(translator, xenos::ShaderType::kVertex, SpirvProgramOf({reads}), kPointKey);
  EXPECT_EQ(shader.validation, "");
  std::vector<std::string> shuffles = SpirvLinesWith(shader.disassembly, "OpVectorShuffle");
  std::size_t repeat = 0, constants = 0;
  for (const std::string& line : shuffles) {
    // Index 2 is z, so this pattern is the single component repeated over four lanes.
    repeat += line.find(" 2 2 2 2") != std::string::npos;
    // Indices 0 to 3 pick from the old r1, and 4 and 5 from the pair of constants 0 and 1. So x
    // takes 5, the constant 1; y keeps 1, its old value; z takes 4, the constant 0; and w keeps 3.
    constants += line.find(" 5 1 4 3") != std::string::npos;
  }
  EXPECT_EQ(repeat, 1u);
  EXPECT_EQ(constants, 1u);
}

TEST(SpirvTranslatorOperands, DynamicConstantAddressingKeepsIndices) {
  SpirvProbeTranslator translator;
  translator.on_alu = [](SpirvProbeTranslator& t, const graphics::ParsedAluInstruction&) {
    // Here c5 is not read by the program, yet its index stays 5. With packed constants an unused
    // one would fall back to element 0, as the test above shows.
    EXPECT_EQ(t.GetStorageAddressingIndex(graphics::OperandAddressing::kStatic, 5, true),
              t.builder().makeIntConstant(5));
  };
  ucode::Alu relative = SpirvWriteRegister(0);
  relative.src = {ucode::AluOperand::Constant(2), ucode::AluOperand::Constant(7),
                  ucode::AluOperand::Register(1)};
  // One relative access is enough to turn packing off for the whole shader, since the index is not
  // known until it runs.
  relative.const_0_relative = true;
  relative.const_relative_a0 = true;
  SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kVertex,
                                          SpirvProgramOf({relative}), kPointKey);
  EXPECT_EQ(shader.validation, "");
  // All 256 constants are then declared, so that any guest index has its own element.
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpTypeArray %v4float %uint_256"), 1u);
}

TEST(SpirvTranslatorVertex, OutputsByKey) {
  SpirvVertexKey key;
  // Locations are handed out in order over the enabled bits, not by interpolator number: 3 gets
  // location 0, 7 gets location 1, and the point size follows at 2.
  key.interpolator_mask = (1u << 3) | (1u << 7);
  key.export_point_parameters = true;
  key.clip_planes = 2;
  key.clip_planes_as_cull = true;
  key.kill_as_cull = true;
  SpirvTranslated shader =
      TranslateAlu({SpirvWriteRegister(0)}, xenos::ShaderType::kVertex, key.value());
  const std::string& text = shader.disassembly;
  EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_out_interpolator_3 Location 0"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_out_interpolator_7 Location 1"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_out_point_size Location 2"), 1u);
  EXPECT_EQ(CountSpirvLines(text, "pl_out_interpolator_0"), 0u);
  EXPECT_EQ(CountSpirvLines(text, "BuiltIn ClipDistance"), 0u);
  EXPECT_EQ(CountSpirvLines(text, "BuiltIn CullDistance"), 1u);
  // Two clip planes turned into cull distances plus one for the kill make an array of three. No
  // clip distances are declared, because the planes were moved over.
  EXPECT_EQ(CountSpirvLines(text, "OpTypeArray %float %uint_3"), 1u);
}

TEST(SpirvTranslatorVertex, KillGoesToTheLastCullDistance) {
  SpirvVertexKey key;
  key.clip_planes = 2;
  key.clip_planes_as_cull = true;
  key.kill_as_cull = true;
  // Exports z of register 63, the kill value, so that the shader has something to put into the
  // last cull distance.
  ucode::Alu kill = ToExport(0, 63,
                             {ucode::AluOperand::Register(0), ucode::AluOperand::Register(0),
                              ucode::AluOperand::Register(0)},
                             0b0100);
  SpirvTranslated shader = TranslateAlu({kill}, xenos::ShaderType::kVertex, key.value());
  // Stores into cull distances 0, 1 (planes) and 2 (kill).
  for (const char* element : {"%int_0", "%int_1", "%int_2"}) {
    std::size_t chains = 0;
    for (const std::string& line :
         SpirvLinesWith(shader.disassembly, "OpAccessChain %_ptr_Output_float")) {
      // Accepts either form of access chain: the member index followed by the element, or the
      // element as the last operand. The substr is in range because each line holds at least the
      // searched OpAccessChain text, which is longer than the element name.
      chains += line.find(std::string("%int_1 ") + element) != std::string::npos ||
                line.substr(line.size() - std::strlen(element)) == element;
    }
    EXPECT_GE(chains, 1u) << element;
  }
  // This is 0x7FFFFFFF, which clears the sign bit so that a kill value of -0 counts as zero. The
  // two lines are the constant's definition and its single use.
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "%uint_2147483647"), 2u);
}

TEST(SpirvTranslatorVertex, KillInAVertexShaderValidates) {
  ucode::Alu kill = SpirvWriteRegister(0);
  // Opcode 24 is a vector kill. SPIR-V allows OpKill and OpDemoteToHelperInvocation in fragment
  // shaders only, so a vertex shader that emitted either would not validate.
  kill.vector_opcode = 24;
  SpirvTranslated shader = TranslateAlu({kill});
  EXPECT_TRUE(shader.valid);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpDemoteToHelperInvocation"), 0u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpKill"), 0u);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

TEST_F(SpirvTranslatorAluRun, ReciprocalW) {
  // Guest position (0.5, 0.5, 0, 0.5): with flag bit 10 clear w is 2, the
  // point's centre lands at 0.25 and its radius of 0.5 covers the pixel
  // centre; with w used as given the centre is at 1 and misses it.
  struct Case {
    const char* name;
    bool w_not_reciprocal;
    bool drawn;
  } cases[] = {{"w inverted", false, true}, {"w as given", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AluCase alu_case;
    alu_case.name = c.name;
    alu_case.constants = {{0, {5.0f, 6.0f, 7.0f, 8.0f}}, {1, {0.5f, 0.5f, 0.0f, 0.5f}}};
    alu_case.instructions = {
        ToExport(2, 0,
                 {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
                  ucode::AluOperand::Constant(0)}),
        ToExport(2, 62,
                 {ucode::AluOperand::Constant(1), ucode::AluOperand::Constant(1),
                  ucode::AluOperand::Constant(1)})};
    SystemConstants constants = PointConstants();
    // The cast gives both branches of the conditional the same integer type as the flags field.
    constants.flags =
        c.w_not_reciprocal ? std::uint32_t(SpirvShaderTranslator::sys_flag_w_not_reciprocal) : 0;
    // Diameter 1 gives a radius of 0.5. Centred at 0.5 / 2 = 0.25 the point spans -0.25 to 0.75
    // and includes 0; centred at 0.5 / 0.5 = 1 it spans 0.5 to 1.5 and misses it. The default
    // diameter of 2 would not separate the cases so clearly.
    constants.point_constant_diameter[0] = constants.point_constant_diameter[1] = 1.0f;
    AluInterpolators targets = Draw(alu_case, constants);
    if (c.drawn) {
      EXPECT_EQ(targets[0], (AluVector{5.0f, 6.0f, 7.0f, 8.0f}));
    } else {
      EXPECT_EQ(targets[0][0], SpirvShaderRunner::kDrawClearValue);
    }
  }
}

TEST_F(SpirvTranslatorAluRun, RelativeIndicesStayInTheArrays) {
  // Inside a loop whose aL is 200, r[aL] with four registers reads r3; a0
  // = 255 (maxa of 1000) plus 200 on the constants reads c255.
  AluCase alu_case;
  alu_case.name = "relative";
  alu_case.constants = {{1, {0.0f, 0.0f, 0.0f, 1000.0f}}, {255, {9.0f, 9.0f, 9.0f, 9.0f}},
                        {kAluCasePositionConstant, {0.0f, 0.0f, 0.0f, 1.0f}}};
  std::vector<ucode::Alu> loads;
  for (std::uint32_t r = 0; r < 4; ++r) {
    // Register r is loaded with the number r in every component, so the value read back names the
    // register that was really accessed.
    alu_case.constants.push_back({10 + r, {float(r), float(r), float(r), float(r)}});
    ucode::Alu load = SpirvWriteRegister(r);
    load.vector_opcode = 2;
    load.src = {ucode::AluOperand::Constant(10 + r), ucode::AluOperand::Constant(10 + r),
                ucode::AluOperand::Constant(10 + r)};
    loads.push_back(load);
  }
  loads.push_back(ToExport(2, 62,
                           {ucode::AluOperand::Constant(kAluCasePositionConstant),
                            ucode::AluOperand::Constant(kAluCasePositionConstant),
                            ucode::AluOperand::Constant(kAluCasePositionConstant)}));
  // The empty mask means that no interpolator is written. The instruction is there to set a0,
  // which takes 1000 from c1.w and holds it at 255.
  ucode::Alu maxa = ToExport(29, 3,
                             {ucode::AluOperand::Constant(1), ucode::AluOperand::Constant(1),
                              ucode::AluOperand::Constant(1)},
                             0);
  ucode::Alu read_register = ToExport(2, 0,
                                      {ucode::AluOperand::Register(0),
                                       ucode::AluOperand::Register(0),
                                       ucode::AluOperand::Register(0)});
  for (ucode::AluOperand& operand : read_register.src) {
    // Makes the register index relative to aL: 0 + 200 is far past the last register, so it has to
    // be held at 3.
    operand.relative = true;
  }
  ucode::Alu read_constant = ToExport(2, 1,
                                      {ucode::AluOperand::Constant(200),
                                       ucode::AluOperand::Constant(200),
                                       ucode::AluOperand::Constant(200)});
  // Selects a0 instead of aL as the base for constants. The index 200 + 255 = 455 must be held at
  // 255, where the value 9 was placed.
  read_constant.const_relative_a0 = true;
  read_constant.const_0_relative = true;
  // Max reads two sources, and both must be relative for it to act as a copy. Otherwise the second
  // one would read c200 itself and could change the result.
  read_constant.const_1_relative = true;
  // 0: exec loads; 1: loop (skip to 4) const 0; 2: exec reads; 3: loop end;
  // 4: exec_end.
  SpirvCfProgram program;
  program.Exec({}, loads);
  // The loop skips to instruction 4 when it has nothing to run, and the matching LoopEnd jumps
  // back to 2, the first one of the body. Both addresses must be changed if an entry is added to
  // this program.
  program.Add(ucode::LoopStart(4, 0));
  program.Exec({}, {maxa, read_register, read_constant});
  program.Add(ucode::LoopEnd(2, 0));
  program.Exec({.end = true}, {});
  std::array<std::uint32_t, 40> bool_loop = {};
  // The first 8 words hold the boolean constants, so word 8 is loop constant 0. Its low byte is
  // the count, 1, and the next byte is the start of aL, 200; the step above them stays 0.
  bool_loop[8] = 1 | (200u << 8);
  // The register count of 4 sets the size of the register array, and with it the limit of 3 that
  // the relative read must respect.
  SpirvVertexKey key{.interpolator_mask = 0xF,
                     .register_count = 4,
                     .host_type = Shader::HostVertexShaderType::kPointListAsTriangleStrip};
  AluInterpolators targets =
      Draw(alu_case, PointConstants(), key.value(), &program.program(), bool_loop);
  EXPECT_EQ(targets[0], (AluVector{3.0f, 3.0f, 3.0f, 3.0f}));
  EXPECT_EQ(targets[1], (AluVector{9.0f, 9.0f, 9.0f, 9.0f}));
}

}  // namespace
}  // namespace qel::test
