#pragma once

// The hands' late latch: a draw's palette copy moved to the hands' latest
// tracked pose against the frame's anchor.
//
// Threads: "GPU Commands" only; it reads the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool ApplyRenderHandPositionLateLatch(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                      std::uint32_t bone_count, const Matrix& frame_anchor);

}  // namespace sorvane::vr::body_ik
