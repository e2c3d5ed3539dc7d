#pragma once

// The Direct3D 12 render-target cache's resolve shaders, for the build-time
// generator: the nine resolve copies (EDRAM buffer to guest texture layout)
// and the two EDRAM clears, each in an unscaled and a resolution-scaled form.
// All run groups of 8 x 8 threads. Bindings:
// - copies: root constants b0 (`pl_resolve_edram_info`,
//   `pl_resolve_coordinate_info`, `pl_resolve_dest_info`,
//   `pl_resolve_dest_coordinate_info` and, unscaled only,
//   `pl_resolve_dest_base`), the EDRAM at t0 (`pl_resolve_edram`: a raw
//   buffer for the full copies, a uint buffer of the shader's source
//   element size for the fast ones), the destination at u0
//   (`pl_resolve_dest`, a uint buffer of its destination element size);
// - clears: root constants b0 (`pl_resolve_clear_value`,
//   `pl_resolve_edram_info`, `pl_resolve_coordinate_info`), the EDRAM at u0
//   (`pl_resolve_edram`, a uint4 buffer).

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

// "resolve_clear_32bpp_cs", "resolve_clear_64bpp_cs" and their "_scaled_cs"
// forms, then the copies, "resolve_fast_32bpp_1x2xmsaa_cs" to
// "resolve_full_128bpp_cs" in the order of the copy shader index, each
// followed by its scaled form.
std::vector<NamedShader> ResolveShaders();

}  // namespace qel::tools::d3d12
