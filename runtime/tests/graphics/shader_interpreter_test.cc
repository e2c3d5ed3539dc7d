/*
 * Assembles small shader programs, runs them through the interpreter as vertex shaders and
 * compares the registers, exports and return value they leave with worked-out results. A test
 * fills temp registers, constants, fetch constants or guest memory, builds a program from control
 * flow clauses and instructions, and passes it to the fixture's run helpers. Temp registers keep
 * their values from before a run to after it, which is how operands go in and results come out.
 * That state also carries over between the cases of one test, so the loops reset the registers
 * they depend on before each run.
 */
#include "graphics/shader_interpreter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "qel/graphics/register_file.h"
#include "qel_test/guest_memory.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace graphics = qel::graphics;
namespace build = qel::test::ucode;
using build::Slot;
using graphics::ShaderInterpreter;
using graphics::xenos::ShaderType;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Guest physical address of the vertex bytes. Its low two bits are zero, so the fetch tests can OR
// 3 into the same word without changing the address.
constexpr std::uint32_t kVertexData = 0x4000;

// Every export of a run.
struct RecordingSink : ShaderInterpreter::ExportSink {
  struct Record {
    std::uint32_t export_register;
    float value[4];
    std::uint32_t mask;
  };
  std::vector<Record> exports;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> allocs;
  // The type is kept as a plain number so that a test can compare the whole list with literal
  // pairs such as {1, 0}.
  void AllocExport(qel::graphics::ucode::AllocType type, std::uint32_t size) override {
    allocs.emplace_back(std::uint32_t(type), size);
  }
  void Export(qel::graphics::ucode::ExportRegister export_register, const float* value,
              std::uint32_t mask) override {
    Record record{std::uint32_t(export_register), {}, mask};
    // Copies the four floats, so the record does not depend on the caller's array after the call
    // returns.
    std::memcpy(record.value, value, sizeof(record.value));
    exports.push_back(record);
  }
};

// Same bits, or both NaN.
bool SameFloat(float a, float b) {
  // Comparing bits tells +0 from -0, which == would treat as equal; several arithmetic cases turn
  // on that sign. NaN is handled first because its payload bits may differ.
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

class ShaderInterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test touches guest memory that
    // was not set up.
    ASSERT_TRUE(guest_.ok());
    // A constant window of all 512 constants.
    regs_[graphics::SQ_VS_CONST] = 511u << 12;
    interpreter_.SetExportSink(&sink_);
  }
  void SetRegister(std::uint32_t index, std::array<float, 4> value) {
    // Copies raw bytes, so -0, NaN and denormal operands reach the interpreter with their bits
    // unchanged.
    std::memcpy(interpreter_.temp_register(index), value.data(), sizeof(float) * 4);
  }
  std::array<float, 4> Register(std::uint32_t index) const {
    std::array<float, 4> value;
    std::memcpy(value.data(), interpreter_.temp_register(index), sizeof(float) * 4);
    return value;
  }
  void SetConstant(std::uint32_t index, std::array<float, 4> value) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      // A constant takes four consecutive registers, x to w: the y of constant 2 is at offset 4 *
      // 2 + 1 = 9.
      regs_.set_f32(graphics::SHADER_CONSTANT_000_X + 4 * index + i, value[i]);
    }
  }
  // Runs the program; the words stay alive for the interpreter.
  bool Run(const build::Program& program) {
    words_ = program.Build();
    // SetShader must follow every Build: assigning words_ may move its storage, and a pointer from
    // an earlier run would then dangle.
    interpreter_.SetShader(ShaderType::kVertex, words_.data(), words_.size());
    return interpreter_.Execute();
  }
  // One exec_end of ALU instructions.
  bool RunAlu(const std::vector<build::Alu>& instructions) {
    build::Program program;
    // Sequence 0 marks every slot as an ALU instruction; the fetch tests pass Slot::kFetch
    // instead. The clause covers all the instructions and ends the program.
    program.Add(build::Exec(
        {.first_instruction = 0, .count = std::uint32_t(instructions.size()), .sequence = 0},
        true));
    for (const build::Alu& alu : instructions) program.AddInstruction(alu.Encode());
    return Run(program);
  }

  qel::test::GuestMemory guest_;
  graphics::RegisterFile regs_;
  // Must stay declared after guest_ and regs_, since members are initialized in declaration order
  // and this initializer uses both.
  ShaderInterpreter interpreter_{regs_, guest_.memory(), nullptr};
  RecordingSink sink_;
  std::vector<std::uint32_t> words_;
};

// r<dest> = op(r0, r1, r2), all components.
build::Alu Vector(std::uint32_t opcode, std::uint32_t dest = 3) {
  build::Alu alu;
  alu.vector_opcode = opcode;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {build::AluOperand::Register(0), build::AluOperand::Register(1),
             build::AluOperand::Register(2)};
  return alu;
}

// r4.x = op(r2.x, r2.y).
build::Alu Scalar(std::uint32_t opcode) {
  build::Alu alu;
  alu.scalar_opcode = opcode;
  alu.scalar_dest = 4;
  alu.scalar_mask = 0b0001;
  // Both scalar operands come from the third source, x first and then y. The first two sources
  // stay free for a vector operation in the same instruction.
  alu.src[2] = build::AluOperand::Register(2, "xy");
  return alu;
}

// r5.x = 42 (from r7) only while the predicate is set.
build::Alu MarkIfPredicate() {
  build::Alu alu;
  alu.vector_opcode = 2;  // max
  alu.vector_dest = 5;
  alu.vector_mask = 0b0001;
  alu.predicated = true;
  alu.predicate_condition = true;
  // The max of r7 with itself is a plain copy. With the predicate clear nothing is written and
  // r5.x keeps the 0 the test put there.
  alu.src = {build::AluOperand::Register(7), build::AluOperand::Register(7)};
  return alu;
}

// r8 = c[0 + a0]: constant n holds n + 1000, so r8.x tells a0 (0 for a
// constant that reads as zeros).
build::Alu ReadConstantAtA0() {
  build::Alu alu;
  alu.vector_opcode = 2;
  alu.vector_dest = 8;
  alu.vector_mask = 0b1111;
  alu.const_relative_a0 = true;
  alu.const_0_relative = true;
  // Both operands must be relative. If one stayed at c[0], the max would return its 1000 instead
  // of the 0 expected for a negative index.
  alu.const_1_relative = true;
  alu.src = {build::AluOperand::Constant(0), build::AluOperand::Constant(0)};
  return alu;
}

// Each case runs three instructions: the operation under test, then two probes that turn the
// predicate and a0, which the test does not read directly, into values in r5 and r8.
TEST_F(ShaderInterpreterTest, AluOperationsFollowTheConsoleArithmetic) {
  struct Case {
    const char* name;
    build::Alu alu;
    std::array<float, 4> r0, r1, r2;
    // Vector cases check r3, scalar cases r4.x.
    std::optional<std::array<float, 4>> vector = std::nullopt;
    // An empty optional means the result is not checked for that case.
    std::optional<float> scalar = std::nullopt;
    std::optional<bool> predicate = std::nullopt;
    std::optional<float> a0_plus_1000 = std::nullopt;
  };
  const float denormal = -1e-40f;
  // Some expectations worked through: mul gives +0 for -0 * 5, where IEEE gives -0, and 0 for 0 *
  // infinity; mad then yields 0 + 1 = 1. For cube, -3 has the largest magnitude, so the third
  // result is 2 * -3 = -6. maxa rounds and clamps: 300.7 leaves a0 at 255, so r8.x is 1255, and
  // -0.5 becomes 0. At 2.5, maxas gives 3 and maxasf gives 2. The setp cases set the predicate
  // exactly when the value written is 0.
  const Case cases[] = {
      {"mul: zero times anything is +0",
       Vector(1),
       {0, -0.0f, 2, 0},
       {kInf, 5, 3, kNaN},
       {},
       std::array{0.0f, 0.0f, 6.0f, 0.0f}},
      {"max and min take the second on NaN",
       Vector(2),
       {kNaN, 1, 0, 0},
       {1, kNaN, 0, 0},
       {},
       std::array{1.0f, kNaN, 0.0f, 0.0f}},
      {"min",
       Vector(3),
       {1, kNaN, -0.0f, 2},
       {kNaN, 1, 0, 1},
       {},
       std::array{kNaN, 1.0f, 0.0f, 1.0f}},
      {"dp4 skips zero products",
       Vector(15),
       {0, 1, 0, 0},
       {kInf, 2, kNaN, 0},
       {},
       std::array{2.0f, 2.0f, 2.0f, 2.0f}},
      {"a denormal reads as a signed zero",
       Vector(0),
       {denormal, 1, 0, 0},
       {0, 1, 0, 0},
       {},
       std::array{0.0f, 2.0f, 0.0f, 0.0f}},
      {"a denormal times 5",
       Vector(1),
       {denormal, 1, 0, 0},
       {5, 1, 0, 0},
       {},
       std::array{0.0f, 1.0f, 0.0f, 0.0f}},
      {"sne is true when unordered",
       Vector(7),
       {kNaN, 1, 2, 0},
       {kNaN, 1, 3, -0.0f},
       {},
       std::array{1.0f, 0.0f, 1.0f, 0.0f}},
      {"mad",
       Vector(11),
       {0, 2, 3, 0},
       {kInf, 4, 2, 1},
       {1, 1, 1, 1},
       std::array{1.0f, 9.0f, 7.0f, 1.0f}},
      {"cube picks the major axis",
       Vector(18),
       {-3, 0, 1, 2},
       {},
       {},
       std::array{-2.0f, -1.0f, -6.0f, 5.0f}},
      {"rcpc of +0", Scalar(17), {}, {}, {0, 0, 0, 0}, {}, FLT_MAX},
      {"rcpc of -0", Scalar(17), {}, {}, {-0.0f, 0, 0, 0}, {}, -FLT_MAX},
      {"rcpf of +0", Scalar(18), {}, {}, {0, 0, 0, 0}, {}, 0.0f},
      {"muls", Scalar(2), {}, {}, {kNaN, 0, 0, 0}, {}, 0.0f},
      {"logc of 0", Scalar(15), {}, {}, {0, 0, 0, 0}, {}, -FLT_MAX},
      {"setp_inv of 0", Scalar(31), {}, {}, {0, 0, 0, 0}, {}, 1.0f, false},
      {"setp_inv of 1", Scalar(31), {}, {}, {1, 0, 0, 0}, {}, 0.0f, true},
      {"setp_inv of 3", Scalar(31), {}, {}, {3, 0, 0, 0}, {}, 3.0f, false},
      {"setp_pop", Scalar(32), {}, {}, {3, 0, 0, 0}, {}, 2.0f, false},
      {"setp_rstr writes -0 as +0", Scalar(34), {}, {}, {-0.0f, 0, 0, 0}, {}, 0.0f, true},
      {"maxa of 300.7",
       Vector(29),
       {0, 0, 0, 300.7f},
       {1, 1, 1, 1},
       {},
       std::array{1.0f, 1.0f, 1.0f, 300.7f},
       {},
       {},
       1255.0f},
      {"maxa of -0.5", Vector(29), {0, 0, 0, -0.5f}, {}, {}, {}, {}, {}, 1000.0f},
      {"a negative relative constant index reads zeros",
       Vector(29),
       {0, 0, 0, -1},
       {},
       {},
       {},
       {},
       {},
       0.0f},
      {"maxas rounds", Scalar(23), {}, {}, {2.5f, 1, 0, 0}, {}, 2.5f, {}, 1003.0f},
      {"maxasf floors", Scalar(24), {}, {}, {2.5f, 1, 0, 0}, {}, 2.5f, {}, 1002.0f},
  };
  // The offset of 1000 keeps c[0] distinct from a constant that reads as zeros. Nothing in the
  // loop writes constants, so filling them once is enough.
  for (std::uint32_t n = 0; n < 256; ++n) SetConstant(n, {n + 1000.0f, 0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRegister(0, c.r0);
    SetRegister(1, c.r1);
    SetRegister(2, c.r2);
    // No case expects -7, so an operation that fails to write its destination is caught instead of
    // passing on a leftover from the previous case.
    SetRegister(3, {-7, -7, -7, -7});
    SetRegister(4, {-7, -7, -7, -7});
    // Must be cleared for each case, or a 42 left by an earlier case would look like a set
    // predicate.
    SetRegister(5, {0, 0, 0, 0});
    SetRegister(7, {42, 42, 42, 42});
    // The probes have to come after the tested instruction, because they read the predicate and a0
    // it leaves.
    ASSERT_TRUE(RunAlu({c.alu, MarkIfPredicate(), ReadConstantAtA0()}));
    if (c.vector) {
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameFloat(Register(3)[i], (*c.vector)[i]))
            << "component " << i << ": " << Register(3)[i];
      }
    }
    if (c.scalar) {
      EXPECT_TRUE(SameFloat(Register(4)[0], *c.scalar)) << Register(4)[0];
    }
    // Tests whether an expectation is present, not its value: an expected false is still checked.
    if (c.predicate) {
      EXPECT_EQ(Register(5)[0] == 42.0f, *c.predicate);
    }
    if (c.a0_plus_1000) {
      EXPECT_EQ(Register(8)[0], *c.a0_plus_1000);
    }
  }
}

// One instruction runs a clamped vector add and a clamped scalar add together, and a second picks
// up the scalar result of the first.
TEST_F(ShaderInterpreterTest, SaturationAndThePreviousScalar) {
  build::Alu first = Scalar(0);  // adds: r4.x = r2.x + r2.y
  first.scalar_clamp = true;
  first.vector_opcode = 0;
  first.vector_dest = 3;
  first.vector_mask = 0b1111;
  first.vector_clamp = true;
  // Only the first two sources are replaced; the third is still r2.xy from Scalar, which feeds the
  // adds half.
  first.src[0] = build::AluOperand::Register(0);
  first.src[1] = build::AluOperand::Register(1);
  build::Alu second = Scalar(1);  // adds_prev: the unclamped previous result
  second.scalar_dest = 6;
  SetRegister(0, {-1, 0.5f, 2, kNaN});
  SetRegister(1, {0, 0, 0, 0});
  SetRegister(2, {3, 4, 0, 0});
  ASSERT_TRUE(RunAlu({first, second}));
  // Clamping to 0..1 turns -1 into 0 and 2 into 1, and NaN becomes 0.
  EXPECT_EQ(Register(3), (std::array{0.0f, 0.5f, 1.0f, 0.0f}));
  EXPECT_EQ(Register(4)[0], 1.0f);
  // r2.x is 3 and the previous sum 3 + 4 = 7, giving 10. Had the clamped 1 been carried over, this
  // would be 4.
  EXPECT_EQ(Register(6)[0], 3.0f + 7.0f);
}

TEST_F(ShaderInterpreterTest, VertexFetchFormatsAndBounds) {
  struct Case {
    const char* name;
    std::uint32_t format;
    bool is_signed;
    std::vector<std::uint8_t> bytes;
    std::uint32_t size_words;
    std::array<float, 4> expected;
  };
  // Bytes are little-endian. In the signed case 0xFF is -1, giving -1/127, while 0x80 is -128 and
  // is limited to -1. The half floats are 0xC000 = -2 and 0x3C00 = 1. In the size case the third
  // float, 3.0, lies past the two declared words and reads as 0. The last word is 0xC00003FF: the
  // low ten bits are 1023/1023 = 1 and the top two 3/3 = 1.
  const Case cases[] = {
      {"8_8_8_8 unsigned",
       6,
       false,
       {0x01, 0x40, 0xFF, 0x80},
       1,
       {1 / 255.0f, 64 / 255.0f, 1.0f, 128 / 255.0f}},
      {"8_8_8_8 signed",
       6,
       true,
       {0x01, 0x40, 0xFF, 0x80},
       1,
       {1 / 127.0f, 64 / 127.0f, -1 / 127.0f, -1.0f}},
      {"16_16_FLOAT", 31, false, {0x00, 0xC0, 0x00, 0x3C}, 1, {-2.0f, 1.0f, 0, 0}},
      {"words past the fetch constant's size",
       38,
       false,
       {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40},
       2,
       {1.0f, 2.0f, 0, 0}},
      {"2_10_10_10", 7, false, {0xFF, 0x03, 0x00, 0xC0}, 1, {1.0f, 0, 0, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(guest_->TranslatePhysical(kVertexData), c.bytes.data(), c.bytes.size());
    // Fetch constant 0: the data, unswapped.
    regs_[graphics::SHADER_CONSTANT_FETCH_00_0] = kVertexData | 3;
    // The size in words starts at bit 2, above two bits left at zero.
    regs_[graphics::SHADER_CONSTANT_FETCH_00_0 + 1] = c.size_words << 2;
    build::VertexFetch fetch;
    fetch.dest = 1;
    fetch.format = c.format;
    fetch.is_signed = c.is_signed;
    fetch.stride = 4;
    build::Program program;
    program.Add(build::Exec(
        {.first_instruction = 0, .count = 1, .sequence = build::Sequence({Slot::kFetch})}, true));
    program.AddInstruction(fetch.Encode());
    SetRegister(0, {0, 0, 0, 0});  // vertex 0
    ASSERT_TRUE(Run(program));
    for (int i = 0; i < 4; ++i) {
      // Allows a few units in the last place, since normalizing by 255 or 127 may round
      // differently from the division in the table.
      EXPECT_FLOAT_EQ(Register(1)[i], c.expected[i]) << "component " << i;
    }
  }
}

TEST_F(ShaderInterpreterTest, FetchSwizzlesSelectWhatIsWritten) {
  const float data[4] = {1, 2, 3, 4};
  // Vertex 1 starts 16 bytes in, as the stride is 4 words of 4 bytes.
  std::memcpy(guest_->TranslatePhysical(kVertexData + 16), data, sizeof(data));
  regs_[graphics::SHADER_CONSTANT_FETCH_00_0] = kVertexData | 3;
  // Eight words hold two vertices of four floats, so vertex 1 is just within bounds.
  regs_[graphics::SHADER_CONSTANT_FETCH_00_0 + 1] = 8 << 2;
  struct Case {
    std::uint32_t swizzle;
    std::array<float, 4> expected;
  };
  // A swizzle has three bits per component, x lowest. 0x688 is 011 010 001 000, which selects x,
  // y, z, w in order; 0xFFF is 7 in each place, which leaves the register as it was. The digits 1
  // and 0 write those constants, and an underscore keeps the old component.
  const Case cases[] = {
      {0xFFF, {9, 9, 9, 9}},
      {0x688, {1, 2, 3, 4}},
      {build::FetchDestSwizzle("wz10"), {4, 3, 1, 0}},
      {build::FetchDestSwizzle("_x_y"), {9, 1, 9, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swizzle);
    build::VertexFetch fetch;
    fetch.dest = 1;
    fetch.dest_swizzle = c.swizzle;
    fetch.format = 38;  // 32_32_32_32_FLOAT
    fetch.stride = 4;
    build::Program program;
    program.Add(build::Exec(
        {.first_instruction = 0, .count = 1, .sequence = build::Sequence({Slot::kFetch})}, true));
    program.AddInstruction(fetch.Encode());
    SetRegister(0, {1.4f, 0, 0, 0});  // vertex 1 (truncated)
    // 9 does not occur in the vertex data, so a component that was kept can be told from one that
    // was fetched.
    SetRegister(1, {9, 9, 9, 9});
    ASSERT_TRUE(Run(program));
    EXPECT_EQ(Register(1), c.expected);
  }
}

// Vector and scalar results of one instruction merge into a single export. The masks select xy and
// yz: x takes the vector's 5, z the scalar's 10 + 20 = 30, y is in both masks and becomes 1, and w
// is in neither and becomes 0.
TEST_F(ShaderInterpreterTest, ExportsCombineTheVectorAndScalarHalves) {
  build::Alu alu;
  alu.is_export = true;
  alu.vector_dest = 62;  // position
  alu.vector_opcode = 2;
  alu.vector_mask = 0b0011;
  alu.scalar_opcode = 0;  // adds
  alu.scalar_mask = 0b0110;
  // For an export this flag makes the component left out of both masks a written 0, which is why
  // the expected mask is 0xF and not 0x7.
  alu.scalar_dest_relative_or_export_zeros = true;
  alu.src = {build::AluOperand::Register(0), build::AluOperand::Register(0),
             build::AluOperand::Register(2, "xy")};
  SetRegister(0, {5, 6, 7, 8});
  SetRegister(2, {10, 20, 0, 0});
  build::Program program;
  program.Add(build::Alloc(1, 0));
  program.Add(build::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  program.AddInstruction(alu.Encode());
  ASSERT_TRUE(Run(program));
  // One record, not two: the halves must be combined before the sink is called.
  ASSERT_EQ(sink_.exports.size(), 1u);
  EXPECT_EQ(sink_.exports[0].export_register, 62u);
  EXPECT_EQ(sink_.exports[0].mask, 0xFu);
  EXPECT_EQ((std::array{sink_.exports[0].value[0], sink_.exports[0].value[1],
                        sink_.exports[0].value[2], sink_.exports[0].value[3]}),
            (std::array{5.0f, 1.0f, 30.0f, 0.0f}));
  EXPECT_EQ(sink_.allocs, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}}));
  EXPECT_EQ(Register(0), (std::array{5.0f, 6.0f, 7.0f, 8.0f})) << "an export writes no register";
}

// Four loops of two passes run the outer counter 2 * 2 * 2 * 2 = 16 times. The body of the fifth
// must not run at all, so r11 stays 0.
TEST_F(ShaderInterpreterTest, LoopsNestFourDeepAndAFifthIsSkipped) {
  for (std::uint32_t i = 0; i < 5; ++i) {
    regs_[graphics::SHADER_CONSTANT_LOOP_00 + i] = 2 | (1u << 16);  // twice, step 1
  }
  build::Alu count_inner = Vector(0, 11);  // r11 += r12
  count_inner.src = {build::AluOperand::Register(11), build::AluOperand::Register(12)};
  build::Alu count = Vector(0, 10);  // r10 += r12
  count.src = {build::AluOperand::Register(10), build::AluOperand::Register(12)};
  build::Program program;
  // Targets are control flow indices counted from 0 in the order added. A loop start names the
  // clause after its matching end, and a loop end names the first clause of its body, so adding or
  // removing a clause means renumbering them.
  program.Add(build::LoopStart(12, 0));
  program.Add(build::LoopStart(11, 1));
  program.Add(build::LoopStart(10, 2));
  program.Add(build::LoopStart(9, 3));
  program.Add(build::LoopStart(7, 4));  // a fifth level
  program.Add(build::Exec({.first_instruction = 0, .count = 1, .sequence = 0}));
  program.Add(build::LoopEnd(5, 4));
  program.Add(build::Exec({.first_instruction = 1, .count = 1, .sequence = 0}));
  program.Add(build::LoopEnd(4, 3));
  program.Add(build::LoopEnd(3, 2));
  program.Add(build::LoopEnd(2, 1));
  program.Add(build::LoopEnd(1, 0));
  program.Add(build::Exec({.first_instruction = 0, .count = 0, .sequence = 0}, true));
  // The order matters: the clauses above refer to count_inner as instruction 0 and to count as
  // instruction 1.
  program.AddInstruction(count_inner.Encode());
  program.AddInstruction(count.Encode());
  SetRegister(10, {0, 0, 0, 0});
  SetRegister(11, {0, 0, 0, 0});
  SetRegister(12, {1, 1, 1, 1});
  ASSERT_TRUE(Run(program));
  EXPECT_EQ(Register(10)[0], 16.0f);
  EXPECT_EQ(Register(11)[0], 0.0f);
}

TEST_F(ShaderInterpreterTest, ControlFlowEndsAtEndsAndAtTheEndOfTheWords) {
  build::Alu count = Vector(0, 10);
  count.src = {build::AluOperand::Register(10), build::AluOperand::Register(12)};
  struct Case {
    const char* name;
    std::vector<build::Cf> cf;
    float expected_count;
    // The expected return value of Execute: true when the program comes to an end, even by leaving
    // the words, and false when the step budget stops it.
    bool ends = true;
  };
  const build::ExecFields one{.first_instruction = 0, .count = 1, .sequence = 0};
  // Bool constant 0 and the predicate are not set here and act as false, so a condition of true
  // fails. The first two cases both count 1 for different reasons: in one the second clause runs,
  // in the other the first runs and ends the program. The call goes to clause 3, counts once,
  // returns to clause 1 and counts again, giving 2.
  const Case cases[] = {
      {"a failed cond_exec_end goes on",
       {build::CondExec(one, 0, true, true), build::Exec(one, true)},
       1},
      {"a taken cond_exec_end ends",
       {build::CondExec(one, 0, false, true), build::Exec(one, true)},
       1},
      {"a last end not taken ends at the end of the words",
       {build::CondExec(one, 0, true, true)},
       0},
      {"a clause beyond the words ends the run",
       {build::Exec({.first_instruction = 40, .absolute_address = true, .count = 1}, true),
        build::Exec(one, true)},
       0},
      {"a target beyond the words ends the run",
       {build::Jump({.target = 200}), build::Exec(one, true)},
       0},
      {"a call returns",
       {build::Call({.target = 3}), build::Exec(one, true), build::Nop(), build::Exec(one),
        build::Return()},
       2},
      {"predicated exec", {build::CondExecPred(one, true), build::Exec(one, true)}, 1},
      {"a jump for ever stops after the step budget", {build::Jump({.target = 0})}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Program program;
    for (const build::Cf& cf : c.cf) program.Add(cf);
    // Only "a last end not taken" and the budget case leave instructions
    // out: the run must find the end of the words, not decode ALU words.
    if (c.expected_count != 0 || c.cf.size() > 1) program.AddInstruction(count.Encode());
    // The counter accumulates across runs, so it has to start from 0 for each case.
    SetRegister(10, {0, 0, 0, 0});
    SetRegister(12, {1, 1, 1, 1});
    EXPECT_EQ(Run(program), c.ends);
    EXPECT_EQ(Register(10)[0], c.expected_count);
  }
}

}  // namespace
