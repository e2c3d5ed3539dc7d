#pragma once

// The rendered board's per-draw lookups: its root for a board draw and its
// parts written into the draw's palette copy.
//
// Threads: "GPU Commands" only; they read the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool WriteRenderBoardPartsToPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                                    std::uint32_t bone_count);

bool GetRenderBoardRootMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out);

}  // namespace sorvane::vr::body_ik
