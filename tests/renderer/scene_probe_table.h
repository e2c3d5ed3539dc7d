#pragma once

// The scene shader probes' table (see CMakeLists.txt for its rows).

#include "renderer/shader_table.h"

namespace sorvane::native_scene {

const ShaderTable& SceneProbeShaderTable();

}  // namespace sorvane::native_scene
