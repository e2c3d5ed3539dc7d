#pragma once

// The built-in compute shader of the Direct3D 12 resolve readback: the
// resolution-scaled result of a resolve reduced to guest resolution in
// guest memory layout, so that the guest CPU reads what an unscaled
// resolve would have written.

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

// "resolve_downscale_cs".
std::vector<NamedShader> DownscaleShaders();

}  // namespace qel::tools::d3d12
