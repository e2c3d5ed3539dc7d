/*
 * Builds small vertex shader programs around single ALU opcodes, opcode sequences and control
 * flow, and works out what they export by running them on ShaderInterpreter. A case holds
 * constants and instructions; its results end up in interpolators 0 to 3, either exported directly
 * or computed in r0 to r3 and moved there at the end. The reference functions load the constants
 * into a register file, build the program and execute it with a sink that collects those four
 * interpolators. The case lists are built once, on first use. The packing and comparing helpers
 * let another executor of the same cases be checked against the reference.
 */
#include "qel_test/alu_cases.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "graphics/shader_interpreter.h"
#include "qel/graphics/register_file.h"
#include "qel_test/guest_memory.h"

namespace qel::test {

namespace {

namespace graphics = qel::graphics;
using ucode::Alu;
using ucode::AluOperand;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// o<export> = op(sources) under `mask`.
Alu ToInterpolator(std::uint32_t opcode, std::uint32_t interpolator,
                   std::array<AluOperand, 3> sources, std::uint32_t mask = 0b1111) {
  Alu alu;
  alu.vector_opcode = opcode;
  // As an export, the destination number selects an export register instead of a temporary: 0 to 3
  // are the interpolators kept by the sink, 62 is the position.
  alu.is_export = true;
  alu.vector_dest = interpolator;
  alu.vector_mask = mask;
  alu.src = sources;
  return alu;
}

AluOperand C(std::uint32_t index, const char* swizzle = "xyzw") {
  return AluOperand::Constant(index, swizzle);
}
AluOperand R(std::uint32_t index, const char* swizzle = "xyzw") {
  return AluOperand::Register(index, swizzle);
}

// r<reg> = c<constant> (max of identical operands moves).
Alu Load(std::uint32_t reg, std::uint32_t constant) {
  Alu alu;
  alu.vector_opcode = 2;
  alu.vector_dest = reg;
  alu.vector_mask = 0b1111;
  alu.src = {C(constant), C(constant), C(constant)};
  return alu;
}

std::vector<AluCase> MakeVectorAluCases() {
  std::vector<AluCase> cases;
  // One pair of inputs yields three results: o0 straight from constants, o1 from registers, o2
  // with the operands swapped. Swapping matters for opcodes whose outcome depends on which side
  // holds the NaN or the signed zero. The third source is a filler, as these opcodes read two.
  auto binary = [&cases](std::string name, std::uint32_t opcode, AluVector a, AluVector b) {
    cases.push_back({std::move(name),
                     {{0, a}, {1, b}},
                     {ToInterpolator(opcode, 0, {C(0), C(1), C(0)}),
                      // The same through registers, and swapped.
                      Load(0, 0), Load(1, 1), ToInterpolator(opcode, 1, {R(0), R(1), R(0)}),
                      ToInterpolator(opcode, 2, {R(1), R(0), R(1)})}});
  };
  binary("add", 0, {1.5f, -0.0f, kInf, 3.0f}, {2.25f, -0.0f, -kInf, kNaN});
  // Under the zero rule a product with a zero factor is 0 even if the other factor is NaN or
  // infinite; z has no zero factor and stays NaN.
  binary("mul zero rule", 1, {0.0f, -0.0f, 2.0f, 0.0f}, {kNaN, 5.0f, kNaN, kInf});
  binary("mul plain", 1, {1.5f, -2.0f, kInf, -3.0f}, {4.0f, 0.5f, -2.0f, -kInf});
  binary("max NaN", 2, {kNaN, 1.0f, 2.0f, -0.0f}, {1.0f, kNaN, 3.0f, 0.0f});
  binary("min NaN", 3, {kNaN, 1.0f, 2.0f, -0.0f}, {1.0f, kNaN, 3.0f, 0.0f});
  binary("seq", 4, {kNaN, 1.0f, -0.0f, 2.0f}, {kNaN, 1.0f, 0.0f, 3.0f});
  binary("sgt", 5, {kNaN, 2.0f, 1.0f, -1.0f}, {1.0f, 1.0f, 1.0f, -2.0f});
  binary("sge", 6, {kNaN, 1.0f, 0.5f, -0.0f}, {1.0f, 1.0f, 1.0f, 0.0f});
  binary("sne", 7, {kNaN, 1.0f, -0.0f, 2.0f}, {1.0f, 1.0f, 0.0f, 3.0f});
  // The NaN in z meets a zero: with the zero rule the sum is 5 + 12 + 0 + 2 = 19, with plain IEEE
  // products it would be NaN.
  binary("dp4 zero rule", 15, {1.0f, 2.0f, 0.0f, 4.0f}, {5.0f, 6.0f, kNaN, 0.5f});
  binary("dp3", 16, {1.0f, -2.0f, 3.0f, kNaN}, {4.0f, 5.0f, -6.0f, 7.0f});
  // dst gives (1, a.y * b.y, a.z, b.w), here (1, 0, 3, 5); the 9s fill components it does not
  // read.
  binary("dst", 28, {9.0f, 2.0f, 3.0f, 9.0f}, {9.0f, 0.0f, 9.0f, 5.0f});
  binary("setp_eq_push x 3", 20, {3.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f});
  binary("setp_ne_push", 21, {0.0f, 7.0f, 7.0f, 0.0f}, {1.0f, 7.0f, 7.0f, 2.0f});
  binary("setp_gt_push", 22, {0.0f, 0.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f, 2.0f});
  binary("setp_ge_push", 23, {-2.5f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f});

  // y is 1 * 2 + 0.5 = 2.5 and z is 2 * 3 - 1 = 5; x and w combine a zero product with -0 and so
  // show the sign of that product.
  cases.push_back({"mad zero rule",
                   {{0, {0.0f, 1.0f, 2.0f, -0.0f}},
                    {1, {kInf, 2.0f, 3.0f, 4.0f}},
                    {2, {-0.0f, 0.5f, -1.0f, -0.0f}}},
                   {ToInterpolator(11, 0, {C(0), C(1), C(2)})}});
  cases.push_back({"dp2add",
                   {{0, {2.0f, 3.0f, 100.0f, 100.0f}},
                    {1, {4.0f, 0.0f, 100.0f, 100.0f}},
                    {2, {0.5f, 100.0f, 100.0f, 100.0f}}},
                   {ToInterpolator(17, 0, {C(0), C(1), C(2)})}});
  // The first source covers both zeros, a positive and a negative value. The results 1 to 4 come
  // from the second source and 5 to 8 from the third, so the choice made in each lane can be read
  // off.
  for (std::uint32_t opcode : {12u, 13u, 14u}) {
    cases.push_back({"cnd " + std::to_string(opcode),
                     {{0, {0.0f, -0.0f, 1.0f, -1.0f}},
                      {1, {1.0f, 2.0f, 3.0f, 4.0f}},
                      {2, {5.0f, 6.0f, 7.0f, 8.0f}}},
                     {ToInterpolator(opcode, 0, {C(0), C(1), C(2)})}});
  }
  // -1.5 tells truncation (-1) from floor (-2), and 1e20 is beyond a 64-bit integer, so rounding
  // by way of an integer conversion would fail on it.
  for (std::uint32_t opcode : {8u, 9u, 10u}) {
    cases.push_back({"rounding " + std::to_string(opcode),
                     {{0, {-1.5f, 2.25f, -0.0f, 3.75f}}, {1, {-2.75f, 0.5f, 1e20f, -1e-3f}}},
                     {ToInterpolator(opcode, 0, {C(0), C(0), C(0)}),
                      ToInterpolator(opcode, 1, {C(1), C(1), C(1)})}});
  }
  cases.push_back({"max of a register with itself keeps NaN",
                   {{0, {kNaN, -1.0f, 0.0f, kInf}}},
                   {Load(0, 0), ToInterpolator(2, 0, {R(0), R(0), R(0)}),
                    ToInterpolator(3, 1, {R(0), R(0), R(0)}),
                    ToInterpolator(1, 2, {R(0), R(0), R(0)})}});
  cases.push_back({"cube",
                   {{0, {0.3f, -0.9f, 0.2f, 0.0f}}, {1, {0.5f, -0.25f, 1.0f, 0.0f}}},
                   {ToInterpolator(18, 0, {C(0, "zzxy"), C(0, "yxzz"), C(0)}),
                    ToInterpolator(18, 1, {C(1, "zzxy"), C(1, "yxzz"), C(1)}),
                    ToInterpolator(18, 2, {C(1, "zzxy"), C(1, "yxzz"), C(1)}, 0b0001)}});
  // A NaN component of max4 is left to a separate check: the interpreter
  // and the translators' rule differ there.
  cases.push_back({"max4",
                   {{0, {1.0f, 0.5f, -5.0f, -7.0f}}, {1, {-1.0f, 2.0f, 9.0f, 3.0f}}},
                   {ToInterpolator(19, 0, {C(0), C(0), C(0)}),
                    ToInterpolator(19, 1, {C(1, "xxyy"), C(1), C(1)})}});
  // 2.5 reaches c3 if a0 is rounded up and c2, left zero, if it is truncated; 1000 reaches c255 if
  // a0 is clamped to the constant range.
  for (float w : {2.5f, -300.0f, 1000.0f, kNaN}) {
    // a0 from c1.w, seen through c[a0]: c3 and c255 are marked, c0 is
    // zero (a negative index reads nothing on the console).
    Alu maxa = ToInterpolator(29, 3, {C(1), C(1), C(1)}, 0);
    Alu relative = ToInterpolator(2, 0, {C(0), C(0), C(0)});
    relative.const_relative_a0 = true;
    relative.const_0_relative = true;
    relative.const_1_relative = true;
    cases.push_back({"maxa " + std::to_string(w),
                     {{1, {1.0f, 2.0f, 3.0f, w}},
                      {3, {3.0f, 3.0f, 3.0f, 3.0f}},
                      {255, {255.0f, 255.0f, 255.0f, 255.0f}}},
                     {maxa, relative}});
  }
  // Lanes left out by the mask keep the zero the sink started with: o0 ends as (1, 0, 3, 0) and o1
  // as (0, 3, 2, 1).
  cases.push_back({"write mask and constants",
                   {{0, {1.0f, 2.0f, 3.0f, 4.0f}}},
                   {ToInterpolator(2, 0, {C(0), C(0), C(0)}, 0b0101),
                    ToInterpolator(2, 1, {C(0, "wzyx"), C(0, "wzyx"), C(0)}, 0b1110)}});
  return cases;
}

// r<reg>.<component> = scalar op(operand); the vector half writes nothing.
Alu Scalar(std::uint32_t opcode, std::uint32_t reg, std::uint32_t component, AluOperand operand) {
  Alu alu;
  alu.scalar_opcode = opcode;
  alu.scalar_dest = reg;
  alu.scalar_mask = 1u << component;
  // The scalar half reads the third source slot; the two before it are fillers for the vector
  // half.
  alu.src = {R(0), R(0), operand};
  return alu;
}

// The moves of r0-r3 to interpolators 0-3.
void AppendRegisterOutputs(std::vector<Alu>& alus) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    alus.push_back(ToInterpolator(2, i, {R(i), R(i), R(i)}));
  }
}

std::vector<AluCase> MakeScalarAluCases() {
  constexpr float kMax = std::numeric_limits<float>::max();
  std::vector<AluCase> cases;
  // One opcode over up to 16 inputs: input i from c(i / 4) component i % 4
  // to r(i / 4) component i % 4. `swizzle` names the components read
  // relative to the input's own ("x" reads it alone).
  auto unary = [&cases](std::string name, std::uint32_t opcode, std::vector<float> inputs) {
    AluCase alu_case{std::move(name), {}, {}};
    // Inputs are packed four to a constant: the seventh, i = 6, goes to c1.z and its result to
    // r1.z. Sixteen is the limit because only r0 to r3 are moved to interpolators.
    for (std::size_t i = 0; i < inputs.size(); i += 4) {
      AluVector v = {};
      for (std::size_t j = 0; j < 4 && i + j < inputs.size(); ++j) {
        v[j] = inputs[i + j];
      }
      alu_case.constants.push_back({std::uint32_t(i / 4), v});
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const char swizzle[2] = {"xyzw"[i % 4], 0};
      alu_case.instructions.push_back(
          Scalar(opcode, std::uint32_t(i / 4), std::uint32_t(i % 4), C(std::uint32_t(i / 4), swizzle)));
    }
    AppendRegisterOutputs(alu_case.instructions);
    cases.push_back(std::move(alu_case));
  };
  unary("seqs sgts sges snes", 7, {kNaN, 0.0f, -0.0f, 1.0f});
  unary("sgts", 8, {kNaN, 0.0f, 2.0f, -1.0f});
  unary("sges", 9, {kNaN, -0.0f, 2.0f, -1.0f});
  unary("snes", 10, {kNaN, 0.0f, -0.0f, 3.0f});
  unary("frcs", 11, {-1.25f, 2.5f, -0.0f, 3.0f});
  unary("truncs", 12, {-1.75f, 2.5f, -0.25f, 1e20f});
  unary("floors", 13, {-1.25f, 2.5f, -0.0f, -3.0f});
  unary("exp", 14, {3.0f, 0.0f, -2.0f, -kInf});
  unary("logc", 15, {0.0f, -0.0f, 8.0f, -1.0f});
  unary("log", 16, {0.0f, 8.0f, 1.0f, kInf});
  unary("rcpc", 17, {0.0f, -0.0f, 4.0f, kNaN});
  unary("rcpf", 18, {0.0f, -0.0f, -4.0f, kInf});
  unary("rcp", 19, {0.0f, -0.0f, 4.0f, kNaN});
  unary("rsqc", 20, {0.0f, -1.0f, kInf, -0.0f});
  unary("rsqf", 21, {0.0f, -1.0f, kInf, -0.0f});
  unary("rsq", 22, {0.0f, -1.0f, kInf, kNaN});
  unary("sqrt", 40, {4.0f, 0.0f, -1.0f, kInf});
  // Zeros alone: sin 0 = 0 and cos 0 = 1 are exact, while at other angles implementations can
  // differ in the last bits, and SameAluValue compares bits.
  unary("sin cos of zero", 48, {0.0f, -0.0f});
  unary("cos", 49, {0.0f, -0.0f});
  unary("setp_eq", 27, {0.0f, 2.0f, kNaN, -0.0f});
  unary("setp_ne", 28, {kNaN, 0.0f, 2.0f, -0.0f});
  unary("setp_gt", 29, {1.0f, 0.0f, kNaN, -1.0f});
  unary("setp_ge", 30, {-0.0f, -1.0f, kNaN, 1.0f});
  unary("setp_inv", 31, {1.0f, 0.0f, 5.0f, kNaN});
  unary("setp_pop", 32, {1.0f, 3.0f, kNaN, 0.5f});
  unary("setp_clr", 33, {1.0f});
  unary("setp_rstr", 34, {-0.0f, 2.0f, kNaN, 0.0f});

  // Two components of one operand: x and y of c0..c3 into r0..r3.x.
  auto binary = [&cases](std::string name, std::uint32_t opcode,
                         std::vector<std::pair<float, float>> inputs,
                         const char* swizzle = "xy") {
    AluCase alu_case{std::move(name), {}, {}};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      alu_case.constants.push_back(
          {std::uint32_t(i), {inputs[i].first, inputs[i].second, 0.0f, 0.0f}});
      alu_case.instructions.push_back(
          Scalar(opcode, std::uint32_t(i), 0, C(std::uint32_t(i), swizzle)));
    }
    AppendRegisterOutputs(alu_case.instructions);
    cases.push_back(std::move(alu_case));
  };
  binary("adds", 0, {{1.5f, 2.25f}, {-0.0f, -0.0f}, {kInf, -kInf}, {3.0f, kNaN}});
  binary("subs", 25, {{1.5f, 2.25f}, {-0.0f, 0.0f}, {kInf, kInf}, {3.0f, -1.0f}});
  binary("muls zero rule", 2, {{0.0f, kInf}, {-0.0f, 5.0f}, {kNaN, 0.0f}, {1.5f, -4.0f}});
  binary("muls of a component by itself", 2, {{0.0f, 1.0f}, {kInf, 1.0f}, {-3.0f, 1.0f}}, "xx");
  binary("maxs", 5, {{kNaN, 1.0f}, {1.0f, kNaN}, {-0.0f, 0.0f}, {2.0f, 3.0f}});
  binary("maxs of one component", 5, {{kNaN, 1.0f}, {-0.0f, 1.0f}}, "xx");
  binary("mins", 6, {{kNaN, 1.0f}, {1.0f, kNaN}, {-0.0f, 0.0f}, {2.0f, 3.0f}});

  // ps from adds of c4.xy, then the opcode with a, b from c<i>.xy.
  auto with_previous = [&cases](std::string name, std::uint32_t opcode,
                                std::vector<std::pair<float, std::pair<float, float>>> inputs) {
    AluCase alu_case{std::move(name), {}, {}};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      std::uint32_t ps_constant = 4 + std::uint32_t(i);
      // The second addend is -0 because +0 would turn a previous value of -0 into +0, and the
      // third adds_prev input depends on that sign.
      alu_case.constants.push_back({ps_constant, {inputs[i].first, -0.0f, 0.0f, 0.0f}});
      alu_case.constants.push_back(
          {std::uint32_t(i), {inputs[i].second.first, inputs[i].second.second, 0.0f, 0.0f}});
      // ps = first + -0 (keeps the first, NaN and infinities included);
      // written to r<i>.y to be seen.
      alu_case.instructions.push_back(Scalar(0, std::uint32_t(i), 1, C(ps_constant, "xy")));
      // Must follow the adds directly, since another scalar operation in between would replace the
      // previous scalar. For the first adds_prev input ps is 2 and the operand 3, giving r0.x = 5.
      alu_case.instructions.push_back(
          Scalar(opcode, std::uint32_t(i), 0, C(std::uint32_t(i), "xy")));
    }
    AppendRegisterOutputs(alu_case.instructions);
    cases.push_back(std::move(alu_case));
  };
  with_previous("adds_prev", 1, {{2.0f, {3.0f, 0.0f}}, {kInf, {-kInf, 0.0f}}, {-0.0f, {-0.0f, 0.0f}}});
  with_previous("subs_prev", 26, {{2.0f, {3.0f, 0.0f}}, {kInf, {kInf, 0.0f}}});
  with_previous("muls_prev", 3, {{kNaN, {0.0f, 0.0f}}, {2.0f, {-3.0f, 0.0f}}, {kInf, {-0.0f, 0.0f}}});
  // The three muls_prev2 lists vary one thing at a time: here the previous scalar is extreme with
  // operands 3 and 1, next the second operand is 0, -1, NaN or infinity with ps at 2, and last
  // come usable values of both, such as 2 * 3 = 6.
  with_previous("muls_prev2 bad ps", 4,
                {{-kMax, {3.0f, 1.0f}}, {kInf, {3.0f, 1.0f}}, {kNaN, {3.0f, 1.0f}},
                 {-kInf, {3.0f, 1.0f}}});
  with_previous("muls_prev2 bad b", 4,
                {{2.0f, {3.0f, 0.0f}}, {2.0f, {3.0f, -1.0f}}, {2.0f, {3.0f, kNaN}},
                 {2.0f, {3.0f, kInf}}});
  with_previous("muls_prev2", 4,
                {{2.0f, {3.0f, 1.0f}}, {0.0f, {kNaN, 1.0f}}, {kMax, {0.5f, 7.0f}}});

  // a0 from c10.x through maxas or maxasf, seen through c[a0] (c[1 + a0]
  // for -0.5, where a0 = 0 and -1 differ: c0 is zero, as a negative index
  // reads nothing); the scalar result (max of c10.xy) goes to r1.x.
  for (std::uint32_t opcode : {23u, 24u}) {
    for (float x : {-0.5f, 300.0f, 2.5f, -1000.0f}) {
      Alu maxa = Scalar(opcode, 1, 0, C(10, "xy"));
      // For -0.5 the base is 1, so a0 = 0 reads c1 (ones) and a0 = -1 reads c0 (zero). With base 0
      // both would read zero.
      std::uint32_t base = x == -0.5f ? 1 : 0;
      Alu relative = ToInterpolator(2, 0, {C(base), C(base), C(base)});
      relative.const_relative_a0 = true;
      relative.const_0_relative = true;
      relative.const_1_relative = true;
      std::vector<Alu> alus = {maxa, relative};
      alus.push_back(ToInterpolator(2, 1, {R(1), R(1), R(1)}));
      cases.push_back({(opcode == 23 ? "maxas " : "maxasf ") + std::to_string(x),
                       {{10, {x, 1.0f, 0.0f, 0.0f}},
                        {1, {1.0f, 1.0f, 1.0f, 1.0f}},
                        {2, {2.0f, 2.0f, 2.0f, 2.0f}},
                        {3, {3.0f, 3.0f, 3.0f, 3.0f}},
                        {255, {255.0f, 255.0f, 255.0f, 255.0f}}},
                       alus});
    }
  }

  // The constant forms: c<constant>.<component> and r4 or r5 (the low bit
  // of the opcode) in the swizzle byte of operand C.
  auto constant_form = [](std::uint32_t opcode, std::uint32_t dest, std::uint32_t dest_component,
                          std::uint32_t constant, std::uint32_t constant_component,
                          std::uint32_t reg, std::uint32_t reg_component, bool negate = false) {
    AluOperand operand = C(constant);
    // The swizzle byte holds three fields: the constant's component as an offset from w in bits
    // 6-7, bits 2-5 of the register number in their own place, and the register's component in
    // bits 0-1. For c0.y with r5.z, (1 - 3) & 3 = 2 gives 0x80, 5 & 0b111100 gives 4, and the
    // component gives 2, together 0x86; the low bit of 5 goes into the opcode. Bit 1 of the
    // register number has no place, so registers like 4 and 5 work but 6 and 7 do not.
    operand.swizzle = (((constant_component - 3) & 3) << 6) | (reg & 0b111100) | reg_component;
    operand.negate = negate;
    return Scalar(opcode | (reg & 1), dest, dest_component, operand);
  };
  {
    AluCase c{"constant forms",
              {{0, {2.0f, 0.0f, kNaN, -1.0f}},
               {4, {1.5f, 0.0f, kInf, -2.0f}},
               {5, {3.0f, kNaN, 0.0f, -0.0f}}},
              {}};
    // r4 and r5 are loaded first, as the constant forms take one operand from c0 and the other
    // from one of these. The first form reads c0.x = 2 and r4.x = 1.5 and writes r0.x.
    c.instructions = {Load(4, 4),
                      Load(5, 5),
                      constant_form(44, 0, 0, 0, 0, 4, 0),
                      constant_form(44, 0, 1, 0, 1, 4, 2),
                      constant_form(46, 0, 2, 0, 0, 5, 0),
                      constant_form(46, 0, 3, 0, 3, 4, 3),
                      constant_form(42, 1, 0, 0, 1, 4, 2),
                      constant_form(42, 1, 1, 0, 2, 5, 2),
                      constant_form(42, 1, 2, 0, 3, 5, 3),
                      constant_form(42, 1, 3, 0, 0, 4, 3),
                      constant_form(42, 2, 0, 0, 0, 4, 0, true),
                      constant_form(46, 2, 1, 0, 3, 5, 0, true),
                      constant_form(44, 2, 2, 0, 0, 5, 1)};
    AppendRegisterOutputs(c.instructions);
    cases.push_back(std::move(c));
  }

  // Predicates seen through predicated moves of c7 into r3.
  auto predicated_move = [](std::uint32_t component, bool condition) {
    Alu alu;
    alu.vector_opcode = 2;
    alu.vector_dest = 3;
    alu.vector_mask = 1u << component;
    alu.src = {C(7), C(7), C(7)};
    alu.predicated = true;
    alu.predicate_condition = condition;
    return alu;
  };
  {
    AluCase c{"predicates", {{0, {0.0f, 2.0f, 3.0f, -0.0f}}, {7, {7.0f, 8.0f, 9.0f, 10.0f}}}, {}};
    // setp_eq on 0 sets the predicate and lets r3.x become 7. setp_pop on 3 clears it, so the move
    // on false writes r3.y = 8, while the move on true is skipped and leaves r3.z without its 9.
    // setp_rstr on -0 sets it again for r3.w = 10.
    c.instructions = {Scalar(27, 0, 0, C(0, "x")), predicated_move(0, true),
                      Scalar(32, 0, 1, C(0, "z")), predicated_move(1, false),
                      predicated_move(2, true), Scalar(34, 0, 2, C(0, "w")),
                      predicated_move(3, true)};
    AppendRegisterOutputs(c.instructions);
    cases.push_back(std::move(c));
  }
  {
    // setp_clr ends the open predication: the move after it is skipped.
    AluCase c{"setp_clr closes the predication",
              {{0, {0.0f, 0.0f, 0.0f, 0.0f}}, {7, {7.0f, 8.0f, 9.0f, 10.0f}}},
              {}};
    Alu clear = Scalar(33, 0, 0, C(0, "x"));
    clear.predicated = true;
    clear.predicate_condition = true;
    // The clear is itself predicated on true and runs because setp_eq has just set the predicate.
    // Afterwards r3.x is 7, the move on true is skipped and the move on false writes r3.z = 9.
    c.instructions = {Scalar(27, 0, 1, C(0, "x")), predicated_move(0, true), clear,
                      predicated_move(1, true), predicated_move(2, false)};
    AppendRegisterOutputs(c.instructions);
    cases.push_back(std::move(c));
  }
  {
    // Both halves read r0 as it was; the scalar half reads the previous
    // scalar before replacing it; retain_prev copies it.
    AluCase c{"halves read old values",
              {{0, {1.0f, 2.0f, 3.0f, 4.0f}}, {1, {10.0f, 20.0f, 30.0f, 40.0f}}},
              {}};
    Alu both = Scalar(0, 1, 0, R(0, "xy"));
    both.vector_opcode = 2;
    both.vector_dest = 0;
    both.vector_mask = 0b1111;
    both.src = {C(1), C(1), R(0, "xy")};
    Alu previous = Scalar(1, 1, 1, R(0, "x"));
    Alu retain = Scalar(50, 1, 2, R(0, "x"));
    Alu self = Scalar(1, 2, 0, R(1, "y"));
    Alu self_write = Scalar(26, 1, 3, R(1, "w"));
    // With old values read, the scalar half gives r1.x = 1 + 2 = 3, not 10 + 20. Then r0.x is 10,
    // so r1.y = 10 + 3 = 13, retain_prev copies 13 to r1.z, and r2.x = 13 + 13 = 26.
    c.instructions = {Load(0, 0), both, previous, retain, self, self_write};
    AppendRegisterOutputs(c.instructions);
    cases.push_back(std::move(c));
  }
  return cases;
}

// r<dest> = r<a> + c<constant> (a running sum).
Alu Accumulate(std::uint32_t dest, std::uint32_t a, std::uint32_t constant) {
  Alu alu;
  alu.vector_opcode = 0;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {R(a), C(constant), R(a)};
  return alu;
}

// An exec of the instructions, appended to `program` (whose instruction
// section grows by them).
struct CfBuilder {
  ucode::Program program;
  // Index of the first instruction the next exec will own. An exec is added with this value before
  // Append moves it, so clause and instructions stay in step: after execs of 1 and 3 instructions
  // it is 4.
  std::uint32_t next = 0;
  CfBuilder& Exec(const std::vector<Alu>& alus, bool end = false) {
    program.Add(ucode::Exec({.first_instruction = next, .count = std::uint32_t(alus.size())},
                            end));
    Append(alus);
    return *this;
  }
  CfBuilder& CondExec(const std::vector<Alu>& alus, std::uint32_t bool_constant, bool condition) {
    program.Add(ucode::CondExec({.first_instruction = next, .count = std::uint32_t(alus.size())},
                                bool_constant, condition));
    Append(alus);
    return *this;
  }
  CfBuilder& PredExec(const std::vector<Alu>& alus, bool condition) {
    program.Add(
        ucode::CondExecPred({.first_instruction = next, .count = std::uint32_t(alus.size())},
                            condition));
    Append(alus);
    return *this;
  }
  CfBuilder& Add(const ucode::Cf& cf) {
    // Loops and jumps own no instructions, so next stays put. They do count as control flow
    // entries, which is what jump and loop targets number.
    program.Add(cf);
    return *this;
  }
  void Append(const std::vector<Alu>& alus) {
    for (const Alu& alu : alus) {
      program.AddInstruction(alu.Encode());
    }
    next += std::uint32_t(alus.size());
  }
};

// The last exec: r0-r3 to interpolators 0-3 and the position.
std::vector<Alu> Outputs() {
  std::vector<Alu> alus;
  for (std::uint32_t i = 0; i < 4; ++i) {
    alus.push_back(ToInterpolator(2, i, {R(i), R(i), R(i)}));
  }
  alus.push_back(ToInterpolator(2, 62, {C(kAluCasePositionConstant), C(kAluCasePositionConstant),
                                        C(kAluCasePositionConstant)}));
  return alus;
}

std::uint32_t LoopConstant(std::uint32_t count, std::uint32_t start, std::int32_t step) {
  // Count in bits 0-7, start in 8-15 and step as a signed byte in 16-23: LoopConstant(2, 5, 1) is
  // 0x10502 and a step of -1 becomes 0xFF. Count and start must stay below 256, or they spill into
  // the next field.
  return count | (start << 8) | ((std::uint32_t(step) & 0xFF) << 16);
}

std::vector<AluProgramCase> MakeControlFlowAluCases() {
  std::vector<AluProgramCase> cases;
  // Steps of 1, 10 and 100 let a sum be read as a number of passes through its exec.
  const std::vector<std::pair<std::uint32_t, AluVector>> steps = {
      {1, {1.0f, 1.0f, 1.0f, 1.0f}},
      {2, {10.0f, 10.0f, 10.0f, 10.0f}},
      {3, {100.0f, 100.0f, 100.0f, 100.0f}},
      {kAluCasePositionConstant, {0.0f, 0.0f, 0.0f, 1.0f}}};
  // Nested loops, the inner one of count 0 or 2: 0: loop c0 (skip 7);
  // 1: r0 += c1; 2: loop c1 (skip 5); 3: r1 += c2; 4: loop end c1;
  // 5: r2 += c3; 6: loop end c0; 7: outputs.
  for (std::uint32_t inner : {0u, 2u}) {
    AluProgramCase c{"nested loops, inner count " + std::to_string(inner), steps, {}, {}};
    // Entries 0 to 7 hold the bool words, loop constants start at 8. With an outer count of 3 the
    // sums are r0 = 3, r1 = 0 or 60 and r2 = 300. An inner count of 0 must skip straight past its
    // loop end, so r1 stays 0.
    c.bool_loop_constants[8 + 0] = LoopConstant(3, 0, 1);
    c.bool_loop_constants[8 + 1] = LoopConstant(inner, 5, 1);
    CfBuilder b;
    b.Add(ucode::LoopStart(7, 0))
        .Exec({Accumulate(0, 0, 1)})
        .Add(ucode::LoopStart(5, 1))
        .Exec({Accumulate(1, 1, 2)})
        .Add(ucode::LoopEnd(3, 1))
        .Exec({Accumulate(2, 2, 3)})
        .Add(ucode::LoopEnd(1, 0))
        .Exec(Outputs(), true);
    c.program = b.program;
    cases.push_back(std::move(c));
  }
  // A predicated break: setp_eq_push on r0.x - 3 ... the predicate is set
  // when r0 reaches 3 (c4 = -3: r3 = r0 + c4, then setp_eq_push of r3 with
  // itself (w of r3 is 0 when r0.w is 3).
  for (bool condition : {true, false}) {
    AluProgramCase c{std::string("predicated break on ") + (condition ? "true" : "false"), steps,
                     {}, {}};
    c.constants.push_back({4, {-3.0f, -3.0f, -3.0f, -3.0f}});
    // The count of ten is not reached. Breaking on true ends the loop in the third pass, when r0
    // is 3; breaking on false ends it in the first, when r0 is 1 and r3 is -2.
    c.bool_loop_constants[8] = LoopConstant(10, 0, 1);
    Alu setp;
    setp.vector_opcode = 20;
    setp.vector_dest = 3;
    setp.vector_mask = 0b0010;
    setp.src = {R(3), R(3), R(3)};
    CfBuilder b;
    b.Add(ucode::LoopStart(3, 0))
        .Exec({Accumulate(0, 0, 1), Accumulate(3, 0, 4), setp})
        .Add(ucode::LoopEnd(1, 0, true, condition))
        .Exec(Outputs(), true);
    c.program = b.program;
    cases.push_back(std::move(c));
  }
  // Bool-constant execs and jumps: 0: cexec b3 r0 += c1; 1: jump 3 on
  // b70; 2: r1 += c2; 3: cexec !b3 r2 += c3; 4: outputs.
  for (std::uint32_t bits = 0; bits < 4; ++bits) {
    AluProgramCase c{"bool constants " + std::to_string(bits), steps, {}, {}};
    // b3 is bit 3 of word 0; b70 is bit 70 % 32 = 6 of word 70 / 32 = 2.
    c.bool_loop_constants[0] = (bits & 1) ? 1u << 3 : 0;
    c.bool_loop_constants[70 / 32] |= (bits & 2) ? 1u << (70 % 32) : 0;
    CfBuilder b;
    // The four combinations give different sums: b3 chooses between r0 = 1 and r2 = 100, and b70
    // jumps over the exec that makes r1 = 10. With both set, r0 to r2 end as 1, 0 and 0.
    b.CondExec({Accumulate(0, 0, 1)}, 3, true)
        .Add(ucode::Jump({.target = 3,
                          .condition_kind = ucode::Condition::kBoolConstant,
                          .bool_constant = 70,
                          .condition = true}))
        .Exec({Accumulate(1, 1, 2)})
        .CondExec({Accumulate(2, 2, 3)}, 3, false)
        .Exec(Outputs(), true);
    c.program = b.program;
    cases.push_back(std::move(c));
  }
  // A push in one predicated exec, read by the next: 0: r0 += c1, setp
  // from r0 (true when r0.w is 0, false once it is 1); 1: pexec r1 += c2;
  // 2: pexec !p r2 += c3; 3: outputs.
  {
    AluProgramCase c{"push then predicated execs", steps, {}, {}};
    Alu setp;
    setp.vector_opcode = 20;
    setp.vector_dest = 3;
    setp.vector_mask = 0b0001;
    setp.src = {R(0), R(0), R(0)};
    CfBuilder b;
    // With the predicate clear at the start, the first exec runs, and its condition covers the
    // clause as a whole, since its instructions carry no predicate of their own. The second setp
    // sees r0.w = 1 and clears the predicate, so r1 stays 0 and r2 becomes 100.
    b.PredExec({setp, Accumulate(0, 0, 1), setp}, false)
        .PredExec({Accumulate(1, 1, 2)}, true)
        .PredExec({Accumulate(2, 2, 3)}, false)
        .Exec(Outputs(), true);
    c.program = b.program;
    cases.push_back(std::move(c));
  }
  return cases;
}

// Collects the exports of a run. Interpolators 0 to 3 are kept and others, such as the position,
// are dropped; the mask merges lanes, so a lane that is not written stays 0.
class InterpolatorSink : public graphics::ShaderInterpreter::ExportSink {
 public:
  void Export(graphics::ucode::ExportRegister export_register, const float* value,
              std::uint32_t value_mask) override {
    std::uint32_t index = std::uint32_t(export_register);
    if (index >= 4) {
      return;
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (value_mask & (1u << i)) {
        interpolators[index][i] = value[i];
      }
    }
  }
  AluInterpolators interpolators = {};
};

}  // namespace

const std::vector<AluCase>& ScalarAluCases() {
  static const std::vector<AluCase> cases = MakeScalarAluCases();
  return cases;
}

const std::vector<AluCase>& VectorAluCases() {
  static const std::vector<AluCase> cases = MakeVectorAluCases();
  return cases;
}

ucode::Program AluCaseProgram(const AluCase& alu_case) {
  ucode::Program program;
  // The position first, so that a case may write its own.
  std::vector<ucode::Alu> instructions = {
      ToInterpolator(2, 62, {C(kAluCasePositionConstant), C(kAluCasePositionConstant),
                             C(kAluCasePositionConstant)})};
  instructions.insert(instructions.end(), alu_case.instructions.begin(),
                      alu_case.instructions.end());
  // An exec holds at most 6 instructions.
  for (std::size_t first = 0; first < instructions.size(); first += 6) {
    std::size_t count = std::min<std::size_t>(6, instructions.size() - first);
    program.Add(ucode::Exec({.first_instruction = std::uint32_t(first),
                             .count = std::uint32_t(count),
                             .sequence = 0},
                            first + count == instructions.size()));
  }
  for (const Alu& alu : instructions) {
    program.AddInstruction(alu.Encode());
  }
  return program;
}

std::vector<AluVector> AluCaseConstants(const AluCase& alu_case) {
  std::vector<AluVector> constants(256, AluVector{});
  for (const auto& [index, value] : alu_case.constants) {
    constants[index & 255] = value;
  }
  // Set last, so a case's own value at this index is overwritten; constants the case does not name
  // are 0.
  constants[kAluCasePositionConstant] = {0.0f, 0.0f, 0.0f, 1.0f};
  return constants;
}

std::vector<float> PackAluCaseConstants(const AluCase& alu_case,
                                        const graphics::Shader::ConstantRegisterMap& map) {
  std::vector<AluVector> constants = AluCaseConstants(alu_case);
  std::vector<float> packed;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Constants are packed in rising order without gaps: if c0, c1 and c7 are used, c7 starts at
    // float 8. Bit 70 of the bitmap is bit 6 of word 1. With dynamic addressing the index is known
    // only at run time, so all 256 are included, 1024 floats.
    if (map.float_dynamic_addressing || (map.float_bitmap[i >> 6] & (1ull << (i & 63)))) {
      packed.insert(packed.end(), constants[i].begin(), constants[i].end());
    }
  }
  return packed;
}

AluInterpolators AluCaseReference(const AluCase& alu_case) {
  GuestMemory guest;
  graphics::RegisterFile registers;
  registers[graphics::SQ_VS_CONST] = 511u << 12;
  std::vector<AluVector> constants = AluCaseConstants(alu_case);
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      registers.set_f32(graphics::SHADER_CONSTANT_000_X + 4 * i + c, constants[i][c]);
    }
  }
  graphics::ShaderInterpreter interpreter(registers, guest.memory(), nullptr);
  InterpolatorSink sink;
  interpreter.SetExportSink(&sink);
  std::vector<std::uint32_t> words = AluCaseProgram(alu_case).Build();
  interpreter.SetShader(graphics::xenos::ShaderType::kVertex, words.data(), words.size());
  interpreter.Execute();
  return sink.interpolators;
}

const std::vector<AluProgramCase>& ControlFlowAluCases() {
  static const std::vector<AluProgramCase> cases = MakeControlFlowAluCases();
  return cases;
}

AluInterpolators AluProgramCaseReference(const AluProgramCase& alu_case) {
  GuestMemory guest;
  graphics::RegisterFile registers;
  registers[graphics::SQ_VS_CONST] = 511u << 12;
  AluCase constants_only{alu_case.name, alu_case.constants, {}};
  std::vector<AluVector> constants = AluCaseConstants(constants_only);
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      registers.set_f32(graphics::SHADER_CONSTANT_000_X + 4 * i + c, constants[i][c]);
    }
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    registers[graphics::SHADER_CONSTANT_BOOL_000_031 + i] = alu_case.bool_loop_constants[i];
  }
  // The array is laid out as 8 bool words, then 32 loop constants, which is why the cases index
  // loops from 8.
  for (std::uint32_t i = 0; i < 32; ++i) {
    registers[graphics::SHADER_CONSTANT_LOOP_00 + i] = alu_case.bool_loop_constants[8 + i];
  }
  graphics::ShaderInterpreter interpreter(registers, guest.memory(), nullptr);
  InterpolatorSink sink;
  interpreter.SetExportSink(&sink);
  std::vector<std::uint32_t> words = alu_case.program.Build();
  interpreter.SetShader(graphics::xenos::ShaderType::kVertex, words.data(), words.size());
  interpreter.Execute();
  return sink.interpolators;
}

bool SameAluValue(float a, float b) {
  // Bits are compared rather than values, so 0 and -0 differ, which == would hide; two NaNs match
  // whatever their payload.
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace qel::test
