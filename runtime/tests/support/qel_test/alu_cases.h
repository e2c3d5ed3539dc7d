#pragma once

// The table of guest ALU cases that the shader translators (SPIR-V and
// DXBC) and their backends are checked against: each row is microcode made
// with the microcode builder and the float constants it reads; its results
// are interpolators 0-3 of a vertex shader. The expected values come from
// the shader interpreter running the same microcode (AluCaseReference), so
// no row carries a hand-written result. Rows avoid denormal operands, which
// the interpreter reads as zeros.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel/graphics/shader.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {

using AluVector = std::array<float, 4>;
using AluInterpolators = std::array<AluVector, 4>;

struct AluCase {
  std::string name;
  // Float constants by guest index; the others are zero.
  std::vector<std::pair<std::uint32_t, AluVector>> constants;
  // Run in order; they write interpolators 0-3 (export
  // registers 0-3).
  std::vector<ucode::Alu> instructions;
};

// The constant the position (0, 0, 0, 1) is read from.
constexpr std::uint32_t kAluCasePositionConstant = 254;

// The vector ALU rows.
const std::vector<AluCase>& VectorAluCases();
// The scalar ALU rows (kills aside: a vertex shader has no pixel to kill).
const std::vector<AluCase>& ScalarAluCases();

// The position write, then the case's instructions, in execs of up to six
// instructions, the last of which ends the shader.
ucode::Program AluCaseProgram(const AluCase& alu_case);
// The constants (the position's included) as 256 guest constants.
std::vector<AluVector> AluCaseConstants(const AluCase& alu_case);
// The constants as a shader that reads them gets them: packed in ascending
// order of the used ones, or all 256 under dynamic addressing.
std::vector<float> PackAluCaseConstants(const AluCase& alu_case,
                                        const graphics::Shader::ConstantRegisterMap& map);
// Interpolators 0-3 after the shader interpreter ran the case (zero where
// nothing was written).
AluInterpolators AluCaseReference(const AluCase& alu_case);
// A case with control flow of its own: the program reads the case's
// float constants and the bool and loop constants (8 words of 256 bools,
// then 32 loop constants), and writes interpolators 0-3 and the position.
struct AluProgramCase {
  std::string name;
  std::vector<std::pair<std::uint32_t, AluVector>> constants;
  std::array<std::uint32_t, 40> bool_loop_constants = {};
  ucode::Program program;
};

// Programs with loops, predicated breaks, bool-constant execs and jumps.
const std::vector<AluProgramCase>& ControlFlowAluCases();
AluInterpolators AluProgramCaseReference(const AluProgramCase& alu_case);

// Both NaN, or the same bits (so +0 and -0 differ).
bool SameAluValue(float a, float b);

}  // namespace qel::test
