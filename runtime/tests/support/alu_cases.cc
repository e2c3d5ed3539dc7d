#include "qel_test/alu_cases.h"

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
  auto binary = [&cases](std::string name, std::uint32_t opcode, AluVector a, AluVector b) {
    cases.push_back({std::move(name),
                     {{0, a}, {1, b}},
                     {ToInterpolator(opcode, 0, {C(0), C(1), C(0)}),
                      // The same through registers, and swapped.
                      Load(0, 0), Load(1, 1), ToInterpolator(opcode, 1, {R(0), R(1), R(0)}),
                      ToInterpolator(opcode, 2, {R(1), R(0), R(1)})}});
  };
  binary("add", 0, {1.5f, -0.0f, kInf, 3.0f}, {2.25f, -0.0f, -kInf, kNaN});
  binary("mul zero rule", 1, {0.0f, -0.0f, 2.0f, 0.0f}, {kNaN, 5.0f, kNaN, kInf});
  binary("mul plain", 1, {1.5f, -2.0f, kInf, -3.0f}, {4.0f, 0.5f, -2.0f, -kInf});
  binary("max NaN", 2, {kNaN, 1.0f, 2.0f, -0.0f}, {1.0f, kNaN, 3.0f, 0.0f});
  binary("min NaN", 3, {kNaN, 1.0f, 2.0f, -0.0f}, {1.0f, kNaN, 3.0f, 0.0f});
  binary("seq", 4, {kNaN, 1.0f, -0.0f, 2.0f}, {kNaN, 1.0f, 0.0f, 3.0f});
  binary("sgt", 5, {kNaN, 2.0f, 1.0f, -1.0f}, {1.0f, 1.0f, 1.0f, -2.0f});
  binary("sge", 6, {kNaN, 1.0f, 0.5f, -0.0f}, {1.0f, 1.0f, 1.0f, 0.0f});
  binary("sne", 7, {kNaN, 1.0f, -0.0f, 2.0f}, {1.0f, 1.0f, 0.0f, 3.0f});
  binary("dp4 zero rule", 15, {1.0f, 2.0f, 0.0f, 4.0f}, {5.0f, 6.0f, kNaN, 0.5f});
  binary("dp3", 16, {1.0f, -2.0f, 3.0f, kNaN}, {4.0f, 5.0f, -6.0f, 7.0f});
  binary("dst", 28, {9.0f, 2.0f, 3.0f, 9.0f}, {9.0f, 0.0f, 9.0f, 5.0f});
  binary("setp_eq_push x 3", 20, {3.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f});
  binary("setp_ne_push", 21, {0.0f, 7.0f, 7.0f, 0.0f}, {1.0f, 7.0f, 7.0f, 2.0f});
  binary("setp_gt_push", 22, {0.0f, 0.0f, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f, 2.0f});
  binary("setp_ge_push", 23, {-2.5f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f});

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
  for (std::uint32_t opcode : {12u, 13u, 14u}) {
    cases.push_back({"cnd " + std::to_string(opcode),
                     {{0, {0.0f, -0.0f, 1.0f, -1.0f}},
                      {1, {1.0f, 2.0f, 3.0f, 4.0f}},
                      {2, {5.0f, 6.0f, 7.0f, 8.0f}}},
                     {ToInterpolator(opcode, 0, {C(0), C(1), C(2)})}});
  }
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
  cases.push_back({"write mask and constants",
                   {{0, {1.0f, 2.0f, 3.0f, 4.0f}}},
                   {ToInterpolator(2, 0, {C(0), C(0), C(0)}, 0b0101),
                    ToInterpolator(2, 1, {C(0, "wzyx"), C(0, "wzyx"), C(0)}, 0b1110)}});
  return cases;
}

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

const std::vector<AluCase>& VectorAluCases() {
  static const std::vector<AluCase> cases = MakeVectorAluCases();
  return cases;
}

ucode::Program AluCaseProgram(const AluCase& alu_case) {
  ucode::Program program;
  std::vector<ucode::Alu> instructions = alu_case.instructions;
  Alu position = ToInterpolator(2, 62, {C(kAluCasePositionConstant), C(kAluCasePositionConstant),
                                        C(kAluCasePositionConstant)});
  instructions.push_back(position);
  std::uint32_t sequence = 0;
  program.Add(ucode::Exec(
      {.first_instruction = 0, .count = std::uint32_t(instructions.size()), .sequence = sequence},
      true));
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
  constants[kAluCasePositionConstant] = {0.0f, 0.0f, 0.0f, 1.0f};
  return constants;
}

std::vector<float> PackAluCaseConstants(const AluCase& alu_case,
                                        const graphics::Shader::ConstantRegisterMap& map) {
  std::vector<AluVector> constants = AluCaseConstants(alu_case);
  std::vector<float> packed;
  for (std::uint32_t i = 0; i < 256; ++i) {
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

bool SameAluValue(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace qel::test
