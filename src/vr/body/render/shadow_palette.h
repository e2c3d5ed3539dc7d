#pragma once

// The posed body's shadow palette, and the solved delta of one source bone
// it is made of.
//
// Threads: "GPU Commands" only; they read the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

bool PrepareShadowPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                          std::uint32_t bone_count);

bool GetSolvedDeltaForSourceBone(std::int32_t source_bone, Matrix* out);

}  // namespace sorvane::vr::body_ik
