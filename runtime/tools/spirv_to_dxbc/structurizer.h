#pragma once

// Structured control flow: the entry function's blocks, with their merge
// and continue declarations, laid out as one linear program of steps in the
// shapes the DXBC flow ops take (if/else/endif, loop/endloop,
// switch/case/endswitch with break and continue), with each edge's phi
// copies on it.
//
// A loop's continue construct is laid out again at every branch to it, so
// that each continue of the program is a DXBC continue to the loop's top; a
// switch case that falls through lays out the case it falls into again.
// Returns in the middle of the program and kills are steps of their own.

#include <cstdint>
#include <utility>
#include <vector>

#include "spirv_to_dxbc/module.h"

namespace qel::tools::spirv_to_dxbc {

enum class StepKind {
  // A body instruction of a block.
  kInstruction,
  // The phi copies of one edge, as one parallel copy.
  kCopies,
  kIf,
  kElse,
  kEndIf,
  kLoop,
  kEndLoop,
  // Leaves the innermost loop; conditional when `value` is set.
  kBreak,
  // Next iteration of the innermost loop; conditional when `value` is set.
  kContinue,
  kSwitch,
  kCase,
  kDefault,
  // The closing break of a switch case.
  kEndCase,
  kEndSwitch,
  kReturn,
  // Discards the pixel and ends the invocation.
  kKill,
};

struct Step {
  StepKind kind = StepKind::kInstruction;
  const Instruction* instruction = nullptr;
  // Condition (if, conditional break and continue) or selector (switch);
  // 0 for none.
  uint32_t value = 0;
  bool test_nonzero = true;
  uint32_t literal = 0;  // case
  // (phi, value on this edge).
  std::vector<std::pair<uint32_t, uint32_t>> copies = {};
};

// Lays out `function`. Throws LoweringError for control flow that is not
// structured as SPIR-V requires, or that DXBC flow cannot express here (a
// loop left from inside a switch).
std::vector<Step> Structurize(const Module& module, const Function& function);

}  // namespace qel::tools::spirv_to_dxbc
