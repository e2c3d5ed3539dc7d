#pragma once

// Ad and decal word textures: items whose diffuse or decal texture comes
// as captured fetch words rather than a texture object. The decoded
// texture is found by the words' texture key, rechecked on a schedule,
// asked of the decode workers when missing, and while a new texture is not
// ready the last texture ready at the same site (one texture place of one
// mesh: mesh x 2 diffuse, mesh x 2 + 1 decal) is served.
//
// Threads: the "GPU Commands" thread only; the request queue takes its own
// mutex.

#include <cstdint>

#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

// The ready texture for the words at `site`, or the site's previous one
// (counted as stale), or null (counted as none). A retained item never
// queues a decode.
const TextureEntry* ServeWordTexture(const std::uint32_t (&words)[6], std::uint64_t site,
                                     bool retained, const std::uint8_t* guest_memory,
                                     std::uint64_t frame_number);

}  // namespace sorvane::native_scene
