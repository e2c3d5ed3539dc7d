// Vertex fetch in SPIR-V: one table over the vertex formats run on lavapipe
// as expanded points (the fetched register goes to an interpolator),
// against values worked out here from each format's layout and scaling;
// and the loads the module makes for used components and mini fetches.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

// Word index in guest memory where each case's data starts. It is above zero so that the word
// below it can hold a marker value, which the index -1 case reads.
constexpr std::uint32_t kBaseWord = 16;
// What r1 holds before the fetch, so that unwritten components show.
constexpr float kPreset = 9.0f;

// Decodes by hand: the exponent bias of 15 and the ten mantissa bits combine into a power of
// exponent - 25 over a mantissa with its implicit bit set. For 0x3555 the exponent is 13 and the
// mantissa 341, so the result is 1365 * 2^-12 = 0.333251953125.
float HalfToFloat(std::uint16_t half) {
  std::uint32_t sign = half >> 15, exponent = (half >> 10) & 31, mantissa = half & 1023;
  float magnitude;
  // Denormals have no implicit leading bit and share one scale of 2^-24, which also makes a zero
  // mantissa give zero.
  if (exponent == 0) {
    magnitude = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    magnitude = mantissa ? std::numeric_limits<float>::quiet_NaN()
                         : std::numeric_limits<float>::infinity();
  } else {
    magnitude = std::ldexp(float(mantissa | 1024), int(exponent) - 25);
  }
  // The sign is applied last, so it covers zero and infinity as well.
  return sign ? -magnitude : magnitude;
}

float Bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Normalised fields as the formats scale them.
float Unorm(std::uint32_t field, std::uint32_t width) {
  // Multiplies by a reciprocal instead of dividing, which can round differently in the last bit.
  // The width must stay below 32 for the shift to be defined, so the 32-bit cases state their
  // expected values directly.
  return float(field) * (1.0f / float((1u << width) - 1));
}
// The most negative field falls just below -1 and is clamped: with 8 bits, -128 / 127 is about
// -1.008, so both -128 and -127 give -1.
float SnormClamped(std::int32_t field, std::uint32_t width) {
  return std::max(float(field) * (1.0f / float((1u << (width - 1)) - 1)), -1.0f);
}
// Maps the field range symmetrically onto -1 to 1 with no code for zero. With 8 bits the step is 1
// / 127.5, so -128 lands on -1, 127 on 1, and field 0 on half a step, about 0.0039.
float SnormNoZero(std::int32_t field, std::uint32_t width) {
  float s = 1.0f / (float((1u << (width - 1)) - 1) + 0.5f);
  // Separate statements: the shader's multiply and add are not fused.
  float product = float(field) * s;
  float half = s * 0.5f;
  return product + half;
}

// The same number means different things by to_export: a register index when false, an export
// index when true. FetchProgram uses 62 for the position and 0 for the first interpolator.
ucode::Alu Move(std::uint32_t dest, ucode::AluOperand source, bool to_export) {
  ucode::Alu alu;
  alu.vector_opcode = 2;  // max of identical operands moves
  alu.is_export = to_export;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {source, source, source};
  return alu;
}

// One row of the table. Rows are filled by position, so the order of the fields is part of their
// meaning: a new field belongs at the end, or every row that reaches past it has to change.
struct FetchCase {
  const char* name;
  std::uint32_t format;
  // One character per component of r1: x to w pick a fetched component, 0 and 1 write that
  // constant, and an underscore leaves the register as it was.
  const char* swizzle;
  std::vector<std::uint32_t> words;  // from kBaseWord on, guest order
  // All of r1 after the fetch, with kPreset where the swizzle leaves a component alone.
  std::array<float, 4> expected;
  bool is_signed = false;
  bool is_integer = false;
  // For signed normalised fields, false selects the clamped scaling and true the one without a
  // zero.
  bool mode = false;
  // Power of two applied to the result: -1 turns the 1.0 of a full 8-bit field into 0.5.
  std::int32_t exp_adjust = 0;
  // Stride and offset both count words: index 1 with stride 2 and offset 1 reads word 3 after the
  // base.
  std::uint32_t stride = 0;
  std::int32_t offset = 0;
  // Decides how a fractional index becomes whole. With -0.5, rounding reaches element 0, while
  // without it the floor is -1 and the fetch reads the word below the base.
  bool round_index = false;
  float index = 0.0f;
  // Goes into the fetch constant, not the instruction. Value 2 reverses the four bytes, so
  // 0x0000803F is read as 0x3F800000, which is 1.0.
  std::uint32_t endian = 0;
};

std::vector<FetchCase> FetchCases() {
  const float p = kPreset;
  // The first component sits in the lowest bits of the word: 0xFF800100 gives the bytes 0, 1, 128
  // and 255 for x to w. Several rows put a telling value where a wrong read would find it, such as
  // the 4.0 after a three-component format, whose w must still be 0.
  std::vector<FetchCase> cases = {
      {"8_8_8_8 unsigned", 6, "xyzw", {0xFF800100}, {0.0f, Unorm(1, 8), Unorm(128, 8), 1.0f}},
      {"8_8_8_8 signed, clamp", 6, "xyzw", {0x007F8180},
       {-1.0f, -1.0f, 1.0f, 0.0f}, true},
      {"8_8_8_8 signed, no zero", 6, "xyzw", {0x007F8180},
       {SnormNoZero(-128, 8), SnormNoZero(-127, 8), SnormNoZero(127, 8), SnormNoZero(0, 8)},
       true, false, true},
      {"8_8_8_8 exponent adjust -1", 6, "x___", {0x000000FF}, {0.5f, p, p, p}, false, false,
       false, -1},
      {"8_8_8_8 integer, swizzled", 6, "wzyx", {0x04030201}, {4.0f, 3.0f, 2.0f, 1.0f}, false,
       true},
      {"2_10_10_10 unsigned", 7, "xyzw", {(3u << 30) | (512u << 20) | 1023u},
       {1.0f, 0.0f, Unorm(512, 10), 1.0f}},
      {"2_10_10_10 signed integer", 7, "xyzw", {(2u << 30) | (0x3FFu << 10) | 5u},
       {5.0f, -1.0f, 0.0f, -2.0f}, true, true},
      {"10_11_11 integer, w past the format", 16, "xyzw", {(1000u << 22) | (2000u << 11) | 3u},
       {3.0f, 2000.0f, 1000.0f, 0.0f}, false, true},
      {"11_11_10 unsigned", 17, "xyz_", {(2047u << 21) | (1024u << 10) | 1023u},
       {1.0f, Unorm(1024, 11), 1.0f, p}},
      {"16_16 signed integer", 25, "xy__", {(300u << 16) | 0xFFFEu}, {-2.0f, 300.0f, p, p}, true,
       true},
      {"16_16_16_16 unsigned", 26, "xyzw", {0xFFFF0000, 0x80000001},
       {0.0f, 1.0f, Unorm(1, 16), Unorm(0x8000, 16)}},
      {"16_16_16_16 z only", 26, "z___", {0xDEADBEEF, 0x00020007}, {7.0f, p, p, p}, false, true},
      {"16_16_FLOAT", 31, "xy01", {0xC0003C00}, {1.0f, -2.0f, 0.0f, 1.0f}},
      {"16_16_FLOAT denormal and infinity", 31, "xy__", {0x7C000001},
       {HalfToFloat(1), HalfToFloat(0x7C00), p, p}},
      {"16_16_16_16_FLOAT w and y", 32, "wy__", {0x35553C00, 0xBC00C500},
       {HalfToFloat(0xBC00), HalfToFloat(0x3555), p, p}},
      {"16_16_16_16_FLOAT all", 32, "xyzw", {0x35553C00, 0xBC00C500},
       {1.0f, HalfToFloat(0x3555), HalfToFloat(0xC500), -1.0f}},
      {"32 unsigned", 33, "x___", {0xFFFFFFFF}, {1.0f, p, p, p}},
      {"32 unsigned integer", 33, "x___", {123456}, {123456.0f, p, p, p}, false, true},
      {"32_32 signed integer", 34, "yx__", {0xFFFFFFFB, 7}, {7.0f, -5.0f, p, p}, true, true},
      {"32_32_32_32 signed, clamp mode", 35, "xyzw", {0x80000000, 0x40000000, 0, 0x7FFFFFFF},
       {-1.0f, 0.5f, 0.0f, 1.0f}, true},
      {"32_32_32_32 signed, no zero", 35, "xy__", {0x80000000, 0},
       {-1.0f + std::ldexp(1.0f, -32), std::ldexp(1.0f, -32), p, p}, true, false, true},
      {"32_FLOAT", 36, "x___", {std::bit_cast<std::uint32_t>(1.5f)}, {1.5f, p, p, p}},
      {"32_32_FLOAT", 37, "yx__", {std::bit_cast<std::uint32_t>(-3.0f), 0x7F800000},
       {Bits(0x7F800000), -3.0f, p, p}},
      {"32_32_32_32_FLOAT", 38, "xyzw", {0x3F800000, 0x40000000, 0x40400000, 0x40800000},
       {1.0f, 2.0f, 3.0f, 4.0f}},
      {"32_32_32_FLOAT read as xyzw", 57, "xyzw",
       {0x3F800000, 0x40000000, 0x40400000, 0x40800000}, {1.0f, 2.0f, 3.0f, 0.0f}},
      {"format 0 writes zero", 0, "xyzw", {0x3F800000}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"stride 0 ignores the index", 36, "x___", {0x3F800000, 0x40000000}, {1.0f, p, p, p},
       false, false, false, 0, 0, 0, false, 1.0f},
      {"stride 2, index 1, offset 1", 36, "x___", {1, 2, 3, std::bit_cast<std::uint32_t>(8.0f)},
       {8.0f, p, p, p}, false, false, false, 0, 2, 1, false, 1.0f},
      {"index -0.5 rounded", 36, "x___", {0x3F800000}, {1.0f, p, p, p}, false, false, false, 0,
       1, 0, true, -0.5f},
      {"index -0.5 not rounded", 36, "x___", {0x3F800000}, {-7.0f, p, p, p}, false, false,
       false, 0, 1, 0, false, -0.5f},
      {"8-in-32 endian", 36, "x___", {0x0000803F}, {1.0f, p, p, p}, false, false, false, 0, 0,
       0, false, 0.0f, 2},
  };
  return cases;
}

class SpirvTranslatorFetchRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // The result can be null, so the tests check it and return early without drawing.
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // The runner is released before the base fixture is torn down, the reverse of the order in
    // SetUp.
    runner_.reset();
    VulkanTest::TearDown();
  }
  std::unique_ptr<SpirvShaderRunner> runner_;
};

// r0 = c0 (the index), r1 = c1 (the preset), the fetches into r1, o0 = r1.
ucode::Program FetchProgram(const std::vector<ucode::VertexFetch>& fetches) {
  // Runs parallel to the instructions below: entry i describes instruction i, so the two lists
  // have to grow together.
  std::vector<ucode::Slot> slots = {ucode::Slot::kAlu, ucode::Slot::kAlu, ucode::Slot::kAlu};
  std::vector<ucode::Words> instructions = {
      Move(62, ucode::AluOperand::Constant(kAluCasePositionConstant), true).Encode(),
      Move(0, ucode::AluOperand::Constant(0), false).Encode(),
      Move(1, ucode::AluOperand::Constant(1), false).Encode()};
  for (const ucode::VertexFetch& fetch : fetches) {
    // The fetches sit between the preset of r1 and its export, so whatever they leave unwritten is
    // still the preset when o0 is written.
    slots.push_back(ucode::Slot::kFetchSerialize);
    instructions.push_back(fetch.Encode());
  }
  slots.push_back(ucode::Slot::kAlu);
  instructions.push_back(Move(0, ucode::AluOperand::Register(1), true).Encode());
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Each slot takes two bits, the first instruction lowest. The 32-bit word therefore holds 16
    // slots, and with four ALU instructions around them at most 12 fetches fit.
    sequence |= std::uint32_t(slots[i]) << (2 * i);
  }
  ucode::Program program;
  program.Add(ucode::Exec(
      {.first_instruction = 0, .count = std::uint32_t(instructions.size()), .sequence = sequence},
      true));
  for (const ucode::Words& words : instructions) {
    program.AddInstruction(words);
  }
  return program;
}

// Source r0 and destination r1 match the registers that FetchProgram fills. The index, endianness
// and memory words of the case are not part of the instruction and are supplied by DrawFetches,
// while the mini flag is left for the caller to set.
ucode::VertexFetch FetchOf(const FetchCase& c) {
  ucode::VertexFetch fetch;
  fetch.src = 0;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle(c.swizzle);
  fetch.format = c.format;
  fetch.is_signed = c.is_signed;
  fetch.is_integer = c.is_integer;
  fetch.mode_flag = c.mode;
  fetch.exp_adjust = c.exp_adjust;
  fetch.stride = c.stride;
  fetch.offset = c.offset;
  fetch.round_index = c.round_index;
  return fetch;
}

// Draws the fetch program with the case's index and memory; o0.
std::array<float, 4> DrawFetches(SpirvShaderRunner& runner, const FetchCase& c,
                                 const std::vector<ucode::VertexFetch>& fetches) {
  ucode::Program program = FetchProgram(fetches);
  SpirvProbeTranslator translator(SpirvFeatures(&runner.device()));
  SpirvTranslated shader = TranslateSpirv(
      translator, xenos::ShaderType::kVertex, program,
      SpirvVertexKey{.interpolator_mask = 0xF,
                     .host_type = Shader::HostVertexShaderType::kPointListAsTriangleStrip}
          .value());
  // These are non-fatal checks because GoogleTest's fatal ones cannot be used in a function that
  // returns a value. The draw is still attempted after a failure here.
  EXPECT_TRUE(shader.valid);
  EXPECT_EQ(shader.validation, "");
  // An ALU case serves here as a carrier for the float constants, which the packing helper places
  // by the shader's constant register map.
  AluCase constants;
  constants.name = c.name;
  constants.constants = {{0, {c.index, c.index, c.index, c.index}},
                         {1, {kPreset, kPreset, kPreset, kPreset}}};
  SystemConstants system = {};
  system.flags = SpirvShaderTranslator::sys_flag_w_not_reciprocal;
  for (int i = 0; i < 3; ++i) {
    system.ndc_scale[i] = 1.0f;
  }
  // A diameter of 2 times the factor of 0.5 gives the point a radius of 1 in normalised device
  // coordinates on both axes.
  system.point_constant_diameter[0] = system.point_constant_diameter[1] = 2.0f;
  system.point_screen_diameter_to_ndc_radius[0] = 0.5f;
  system.point_screen_diameter_to_ndc_radius[1] = 0.5f;
  SpirvShaderInputs inputs;
  inputs.system_constants.resize(sizeof(system));
  std::memcpy(inputs.system_constants.data(), &system, sizeof(system));
  inputs.float_constants = PackAluCaseConstants(constants, shader.shader->constant_register_map());
  // The word index starts at bit 2, so the base of 16 contributes 64 and the whole first word is
  // 67.
  inputs.fetch_constants[0] = (kBaseWord << 2) | 3;
  inputs.fetch_constants[1] = c.endian;
  // Words that a case does not set read as zero. With the base at 16, a case has room for 48
  // words.
  inputs.shared_memory.assign(64, 0);
  // Below the base: what an index of -1 reads.
  inputs.shared_memory[kBaseWord - 1] = std::bit_cast<std::uint32_t>(-7.0f);
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    inputs.shared_memory[kBaseWord + i] = c.words[i];
  }
  std::array<std::array<float, 4>, SpirvShaderRunner::kDrawTargets> targets = {};
  std::string error;
  EXPECT_TRUE(runner.DrawPoint(shader.words, translator.shared_memory_block_count(), inputs,
                               targets, error))
      << error;
  // Target 0 shows o0, the copy of r1 made by the last instruction.
  return targets[0];
}

TEST_F(SpirvTranslatorFetchRun, FormatsMatchTheirLayouts) {
  if (!runner_) {
    return;
  }
  for (const FetchCase& c : FetchCases()) {
    SCOPED_TRACE(c.name);
    // Every row gets its own translation and draw with a single fetch, so no address or register
    // value carries over between rows.
    std::array<float, 4> result = DrawFetches(*runner_, c, {FetchOf(c)});
    for (std::uint32_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(SameAluValue(result[i], c.expected[i]))
          << "xyzw"[i] << ": " << result[i] << ", expected " << c.expected[i];
    }
  }
}

TEST_F(SpirvTranslatorFetchRun, MiniFetchReadsTheLastFullFetchAddress) {
  if (!runner_) {
    return;
  }
  // The full fetch writes nothing but sets the address to base + 2; the
  // mini fetch reads one word further.
  FetchCase full = {"full, constants only", 38, "0000", {0, 0, 0, 0x41000000, 0x42000000},
                    {}, false, false, false, 0, 1, 0, false, 2.0f};
  // The copy keeps the stride and index, but only the full fetch's memory and index reach the
  // draw.
  FetchCase mini = full;
  mini.format = 36;
  mini.swizzle = "x___";
  mini.offset = 1;
  ucode::VertexFetch mini_fetch = FetchOf(mini);
  // The instruction has to be flagged by hand, as FetchOf does not set this.
  mini_fetch.mini = true;
  std::array<float, 4> result = DrawFetches(*runner_, full, {FetchOf(full), mini_fetch});
  // Index 2 with stride 1 gives base + 2, and the offset of 1 leads to word 3, where 0x41000000 is
  // 8.0. The neighbouring words hold 0 and 32.0, so an address off by one word fails.
  EXPECT_EQ(result[0], 8.0f);
  // The constants of the full fetch, then overwritten in x only.
  EXPECT_EQ(result[1], 0.0f);
  // Zero instead of the preset 9 shows that the full fetch wrote its constants and that the mini
  // fetch left this component alone.
  EXPECT_EQ(result[3], 0.0f);
}

// Works on the disassembly alone, so it needs no device and the rows leave their words and
// expected values empty. A format of two words should cost one load when only one word's
// components are used, and a swizzle of constants should cost none.
TEST(SpirvTranslatorFetch, OnlyUsedWordsAreLoaded) {
  struct Case {
    const char* name;
    std::vector<FetchCase> fetches;
    // One flag per entry of fetches, in the same order.
    std::vector<bool> mini;
    std::size_t memory_loads;
    // Reads of the address saved by a full fetch. Only a mini fetch that needs memory makes one,
    // so the mini fetch of constants expects none.
    std::size_t address_loads;
    // Additions of one to reach the second word of an element: needed for z of 16_16_16_16, but
    // not for x and y, which share the first word.
    std::size_t word_one_adds;
  } cases[] = {
      {"16_16_16_16 z only", {{"z", 26, "z___", {}, {}}}, {false}, 1, 0, 1},
      {"16_16_16_16 x and y", {{"xy", 26, "xy__", {}, {}}}, {false}, 1, 0, 0},
      {"16_16_16_16 all", {{"xyzw", 26, "xyzw", {}, {}}}, {false}, 2, 0, 1},
      {"mini fetch of constants", {{"01", 38, "01__", {}, {}}}, {true}, 0, 0, 0},
      {"full fetch of constants", {{"01", 38, "0101", {}, {}}}, {false}, 0, 0, 0},
      {"full then mini", {{"01", 38, "0101", {}, {}}, {"x", 36, "x___", {}, {}}},
       {false, true}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ucode::VertexFetch> fetches;
    for (std::size_t i = 0; i < c.fetches.size(); ++i) {
      fetches.push_back(FetchOf(c.fetches[i]));
      fetches.back().mini = c.mini[i];
    }
    SpirvProbeTranslator translator;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, FetchProgram(fetches),
                       SpirvVertexKey{.interpolator_mask = 0x1}.value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    // The counts match on names in the disassembly, so renaming the shared memory variable or the
    // address variable in the translator changes them.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "%pl_shared_memory %int_0"), c.memory_loads);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %int %pl_var_vfetch_address"),
              c.address_loads);
    std::size_t word_one_adds = 0;
    for (const std::string& line : SpirvLinesWith(shader.disassembly, "OpIAdd %int")) {
      // The suffix must end the line, so constants such as %int_16 are not counted. The comparison
      // adds 1 or 0.
      word_one_adds += line.ends_with(" %int_1");
    }
    EXPECT_EQ(word_one_adds, c.word_one_adds);
  }
}

TEST(SpirvTranslatorFetch, ReferenceValuesOfTheScaledFormats) {
  // The scalings as the formats define them at their extremes.
  EXPECT_EQ(SnormClamped(-128, 8), -1.0f);
  EXPECT_EQ(SnormClamped(-127, 8), -1.0f);
  EXPECT_EQ(SnormClamped(127, 8), 1.0f);
  // Compared with a tolerance because the reciprocal of 127.5 is rounded before the multiplication
  // and addition.
  EXPECT_NEAR(SnormNoZero(-128, 8), -1.0f, 1e-6f);
  EXPECT_NEAR(SnormNoZero(127, 8), 1.0f, 1e-6f);
  EXPECT_EQ(HalfToFloat(0x3C00), 1.0f);
  // Exponent 16 with an empty mantissa: 1024 * 2^-9 is 2, and the sign bit negates it.
  EXPECT_EQ(HalfToFloat(0xC000), -2.0f);
  EXPECT_EQ(HalfToFloat(0x3555), 0.333251953125f);
  // The smallest denormal, a mantissa of 1 with exponent 0.
  EXPECT_EQ(HalfToFloat(0x0001), std::ldexp(1.0f, -24));
}

}  // namespace
}  // namespace qel::test
