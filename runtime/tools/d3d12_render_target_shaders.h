#pragma once

// Built-in shaders of the Direct3D 12 render-target cache's host path: the
// pair that clears k_32_FLOAT and k_32_32_FLOAT render targets to exact
// bits (a clear through a float view would flush NaNs and denormals), as
// one viewport-covering triangle whose pixels write the two words of the
// root constants unchanged.

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

std::vector<NamedShader> RenderTargetShaders();

}  // namespace qel::tools::d3d12
