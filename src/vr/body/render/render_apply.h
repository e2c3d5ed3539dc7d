#pragma once

// The solved upper body written into one draw's palette copy.
//
// Threads: "GPU Commands" only; it reads the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool ApplyRenderOwnedUpperBodyInternal(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                       std::uint32_t bone_count);

}  // namespace sorvane::vr::body_ik
