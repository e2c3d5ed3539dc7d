#pragma once

// The register map: where each Direct3D register of a shader sits in the
// Vulkan descriptor sets, and the rewrite of the SPIR-V module's
// DescriptorSet and Binding decorations to it (glslang's own option for
// this leaves textures and constant buffers where they are).
//
// The map is text, one register a line; '#' starts a comment:
//   <register> <set> <binding>            e.g. "t1 2 0"
//   <register> <space> <set> <binding>    e.g. "b0 1 1 3" (b0 in space 1)

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "spirv_to_dxbc/resources.h"

namespace qel::tools::spirv_to_dxbc {

struct DescriptorSlot {
  uint32_t set = 0;
  uint32_t binding = 0;
};

using RegisterMap = std::map<Register, DescriptorSlot>;

// Throws LoweringError("<line>: ...") for a malformed line or a register
// mapped twice.
RegisterMap ParseRegisterMap(std::string_view text);

// The module's words with each resource's DescriptorSet and Binding
// operands replaced by the map's slot for its register. Throws
// LoweringError("register <r> is not in the map") for a register the map
// lacks, and for a resource without both decorations.
std::vector<uint32_t> RemapDescriptors(const Module& module,
                                       const std::vector<ResourceVariable>& resources,
                                       const RegisterMap& map);

}  // namespace qel::tools::spirv_to_dxbc
