#pragma once

// The identity of a captured item across frames, for the maps that follow
// one item from frame to frame (static retention, the synthetic pan's
// union). Pure; any thread.

#include <cstdint>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// A 64-bit FNV-1a-style hash of the item's mesh, vertex and index buffer
// objects and the bit patterns of its world translation (x, y, z).
std::uint64_t ItemIdentityHash(const DrawItem& item);

}  // namespace sorvane::native_scene
