#pragma once

// The shadow tests' table, built from tests/renderer/shaders by the same
// step as the program's (see CMakeLists.txt for its rows).

#include "renderer/shader_table.h"

namespace sorvane::native_scene {

const ShaderTable& ShadowTestShaderTable();

}  // namespace sorvane::native_scene
