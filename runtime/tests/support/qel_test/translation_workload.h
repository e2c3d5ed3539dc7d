#pragma once

// A guest vertex and pixel shader pair of the size and mix the game's
// shaders have (about 200 instructions together: vertex and texture
// fetches, ALU work in a loop, predicated blocks and exports), for the
// shader translators' speed figures and the translators' fuzz seeds.
// Built from the microcode builder, deterministically.

#include "qel_test/ucode_builder.h"

namespace qel::test {

ucode::Program TranslationWorkloadVertexShader();
ucode::Program TranslationWorkloadPixelShader();

}  // namespace qel::test
