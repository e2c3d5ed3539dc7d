#pragma once

// Temporary registers for the SSA values of a laid-out program: each value
// lives from its first definition to its last use in program order (a
// value live into a loop lives to the loop's end, since the next iteration
// may read it again), and values whose lives do not meet share registers.
// A value of several slots (matrices, arrays, structures) takes one register
// per slot. The same program always gets the same registers.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "spirv_to_dxbc/structurizer.h"

namespace qel::tools::spirv_to_dxbc {

// The values a step defines (writes) and uses (reads).
struct StepValues {
  std::vector<uint32_t> defs;
  std::vector<uint32_t> uses;
};

struct RegisterAllocation {
  // Value id -> its registers, slot by slot.
  std::unordered_map<uint32_t, std::vector<uint32_t>> registers;
  // Registers used: r0 to r<count - 1>.
  uint32_t count = 0;
};

// `values[i]` belongs to `steps[i]`; `slots(id)` is the number of registers
// value `id` needs.
RegisterAllocation AllocateRegisters(const std::vector<Step>& steps,
                                     const std::vector<StepValues>& values,
                                     const std::function<uint32_t(uint32_t id)>& slots);

}  // namespace qel::tools::spirv_to_dxbc
