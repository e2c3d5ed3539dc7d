#pragma once

// The capture of the local skater's palettes for the render-owned body:
// the body keeps its remapped copy, the scene stays as published.
//
// Threads: "GPU Commands" only; it writes the calling thread's
// BodyThreadState.

#include <cstdint>

#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

void CaptureRenderPalette(std::uint32_t ctx, std::uint32_t mesh, const float* palette_rows,
                          std::uint32_t bone_count);

}  // namespace sorvane::vr::body_ik
