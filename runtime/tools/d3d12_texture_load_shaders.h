#pragma once

// The built-in compute shaders of the Direct3D 12 texture loads: guest
// texture data (big-endian, tiled or linear, or resolution-scaled) read
// from a typed buffer of the shared memory or of the scaled resolve range,
// untiled, byte-swapped and converted into the host footprints of a
// scratch buffer.

#include <vector>

#include "d3d12_shader_container.h"

namespace qel::tools::d3d12 {

// "texture_load_<kind>_cs" and "texture_load_<kind>_scaled_cs" for the
// copies of 8 to 128 bits, the 16-bit repacks, the 10/11-bit widenings and
// the depth conversions.
std::vector<NamedShader> TextureLoadShaders();

}  // namespace qel::tools::d3d12
