#pragma once

// The built-in compute shaders of the Direct3D 12 swap: the guest's gamma
// ramp applied to the front buffer, as a 256-entry table or a piecewise-
// linear ramp, each plain or with the perceptual luma that FXAA reads, and
// FXAA in normal and extreme quality.

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

std::vector<NamedShader> SwapShaders();

}  // namespace qel::tools::d3d12
