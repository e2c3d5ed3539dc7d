#pragma once

// The texture handle map: which texture object the game bound to a 64-bit
// texture handle. A hooked guest function reports each pair as it binds
// them; the mesh decoder looks a material's handle up when its texture slot
// holds a handle rather than a texture object.
//
// Process-wide, never emptied while the program runs (tests clear it);
// a handle seen again takes its newest object. Handles are keyed with their
// top bit cleared.
//
// Threads: any. One mutex, held for one insertion or one lookup and never
// while another lock is taken.

#include <cstdint>

namespace sorvane::native_scene {

// Records `texture_object` for `handle`; a zero object is ignored.
void RecordPointerPair(std::uint64_t handle, std::uint32_t texture_object);

// The object recorded for `handle` (its top bit ignored); 0 when none is.
std::uint32_t LookupTextureHandle(std::uint64_t handle);

}  // namespace sorvane::native_scene
