#pragma once

// The 2D overlay's texture resolver: the texture store entry a 2D draw, the
// scene pass's splines, the photo editor's art or a movie plane samples.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

// The entry to sample for the fetch constant `fetch` (host order, word 0
// first): a store entry, the 1x1 white fallback when nothing usable exists,
// or null (skip the draw for now). `forced` lifts the size rule that lets a
// texture decode off the thread; `must_inline` lifts the frame's inline
// budget for heals and first sightings.
const TextureEntry* Resolve2dTexture(const std::uint32_t (&fetch)[6], bool forced,
                                     bool must_inline);

}  // namespace sorvane::native_scene
