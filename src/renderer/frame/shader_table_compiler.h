#pragma once

// The Direct3D 12 side of the shader tables: no HLSL compiler exists on
// this host, so the Direct3D 12 layer's D3DCompile is answered from a table
// by (source name, entry point, defines string rebuilt from the macro list
// as JoinShaderDefines joins it). A call the table has no row for fails
// with E_FAIL and the error text "no DXBC blob for <file>:<entry>
// (<defines>)".

#include "renderer/shader_table.h"

namespace sorvane::native_scene::shader_table {

// Makes the layer's compiler answer from `table` (which must outlive the
// installation); null restores the layer's default. Set it while no compile
// runs; lookups themselves may run on any thread.
void Install(const ShaderTable* table);

}  // namespace sorvane::native_scene::shader_table
