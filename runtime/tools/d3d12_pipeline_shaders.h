#pragma once

// The built-in shaders of the Direct3D 12 pipeline cache: the tessellation
// vertex and hull shaders that stand before translated domain shaders, and
// the pixel shaders that reduce the host depth of draws without a guest
// pixel shader to the guest's 24-bit float depth.

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

std::vector<NamedShader> PipelineShaders();

}  // namespace qel::tools::d3d12
