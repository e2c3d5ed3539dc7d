#pragma once

// Guest cube textures made host cube textures: square power-of-two
// `k_DXT1` / `k_8_8_8_8` cubes are decoded to RGBA8 on the CPU with a full
// generated chain; others keep the guest format and the guest's own mips
// down to 32 x 32. Uploads are immediate unless the thread has a
// DeferredUpload installed (texture_decode.h).
//
// Threads: as the 2D decoder; scratch is per thread.

#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {

// Decodes the cube texture of the guest texture object at `object` (its
// fetch words at +28) into the zeroed `entry`; false, nothing created, when
// it is refused or its level 0 cannot be read.
bool EnsureGuestCubeTexture(const qel::graphics::NativeGuestOutputRenderContext& context,
                            const std::uint8_t* base, std::uint32_t object, TextureEntry& entry);

// The decoder seam's cube decode: with `upload` it is installed for the
// decode.
bool DecodeGuestCube(const qel::graphics::NativeGuestOutputRenderContext& context,
                     const std::uint8_t* base, std::uint32_t object, TextureEntry& entry,
                     DeferredUpload* upload);

}  // namespace sorvane::native_scene
