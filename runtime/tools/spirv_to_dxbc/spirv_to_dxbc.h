#pragma once

// The lowering tool's one operation: a module of glslang's SPIR-V (HLSL
// compiled with -fhlsl_functionality1, legalised by spirv-opt
// --legalize-hlsl) to a shader-model 5.1 DXBC container of one entry point,
// and the module with its descriptor slots moved to a register map.

#include <cstdint>
#include <string_view>
#include <vector>

#include "spirv_to_dxbc/register_map.h"

namespace qel::tools::spirv_to_dxbc {

struct LoweredShader {
  std::vector<uint32_t> dxbc;
  // The input module with the map's DescriptorSet and Binding values; the
  // input unchanged without a map.
  std::vector<uint32_t> spirv;
};

// Throws LoweringError with what was refused.
LoweredShader LowerShader(std::vector<uint32_t> words, std::string_view entry,
                          const RegisterMap* map);

}  // namespace qel::tools::spirv_to_dxbc
