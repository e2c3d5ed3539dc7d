#pragma once

// The scene shader's pipeline family: the eight pipelines every 3D draw of
// the native scene picks from (opaque, culled, blended, depthless and the
// selection outline mask), built from "scene.hlsl" into gpu_state for the
// key EnsurePipeline stores there (scene colour format, sample count, HDR
// and showcase variants).
//
// Threads: the "GPU Commands" thread, inside the frame callback.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

// The 56-byte scene vertex: its seven elements (locations 0 to 6).
inline constexpr std::uint32_t kSceneVertexStride = 56;
inline constexpr std::uint32_t kSceneVertexElementCount = 7;
extern const qel::graphics::nrhi::InputElementDesc kSceneVertexElements[kSceneVertexElementCount];

// Destroys the previous eight and makes them anew. A missing shader or a
// missing opaque, blended or depthless pipeline logs its error, sets the
// sticky failure and returns false; a missing culled-opaque or outline-mask
// pipeline only warns (the drawing code falls back, the outline is off);
// the other three may be missing silently.
bool EnsureScenePsoFamily(const qel::graphics::NativeGuestOutputRenderContext& context);

}  // namespace sorvane::native_scene
