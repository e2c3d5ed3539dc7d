#pragma once

// The rows the target tests draw with: the fallback textures sampled back
// (see CMakeLists.txt), built by the same step as the program's table.

#include "renderer/shader_table.h"

namespace sorvane::native_scene {

const ShaderTable& TargetsShaderTable();

}  // namespace sorvane::native_scene
