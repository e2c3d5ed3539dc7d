#pragma once

// The dynamic shadow casters of the frame scene (skaters, pedestrians,
// their garments, dynamic-object props) drawn into the three-tile shadow
// atlas with the game's own cascade light rows, then blurred per tile as
// the game's shadow-blur passes do; the world-shadow map of the static
// world seen through the dynamic-object light rows; and, while a scene
// recording collects, up to four atlas frames copied back and written as
// raw files.
//
// Threads: the "GPU Commands" thread only, inside the frame callback; the
// state here belongs to that thread. The recording's collecting flag is
// read as a relaxed atomic.

#include <cstdint>
#include <filesystem>
#include <string>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

struct FrameScene;

// The frame callback's body options: a VR frame is active, and the
// render-owned VR body was posed this frame.
struct ShadowBodyOptions {
  std::uint8_t vr_active = 0;
  std::uint8_t body_posed = 0;
};

// Draws the casters into the atlas and blurs it, captures a dump while a
// recording collects, drains finished dumps to files, and extends the
// world-shadow map. `upload_base` is this frame's 1 MiB region of the
// constant ring, whose fill cursor (gpu_state.constant_ring_used) palettes
// share. `debug_mode` non-zero skips the drawing. `draw_count` receives the
// atlas draws (world-shadow draws are not counted). True when a caster was
// drawn, so that the scene may sample the blurred atlas.
bool RenderShadowAtlas(const qel::graphics::NativeGuestOutputRenderContext& context,
                       const FrameScene& scene, std::uint32_t upload_base, std::int32_t debug_mode,
                       const ShadowBodyOptions& body, std::uint32_t* draw_count);

// The shader view of a decoded texture by its guest texture address, or
// null when none is ready. A stand-in for the texture store's own lookup:
// the store's entry under the address, when valid.
qel::graphics::nrhi::TextureView* LookupTextureView(std::uint32_t guest_address);

// The dump file name for a capture slot at `seconds` since 1970 with tile
// size `tile`: "shadow_atlas_<s>_f<slot>_<3T>x<T>_rg16.bin".
std::string ShadowAtlasDumpName(std::int64_t seconds, std::uint32_t slot, std::uint32_t tile);

// The world-shadow map's draw key of a mesh placement: FNV-1a-style over
// the mesh key, the mesh's fingerprint and the 64 bytes of `world`.
std::uint64_t WorldShadowDrawKey(std::uint32_t mesh, std::uint64_t fingerprint,
                                 const float (&world)[16]);

}  // namespace sorvane::native_scene
