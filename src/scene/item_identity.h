#pragma once

// The identity of a captured item across frames, for the maps that follow
// one item from frame to frame (static retention, the synthetic pan's
// union). Pure; any thread.

#include <bit>
#include <cstdint>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// A 64-bit FNV-1a-style hash of the item's mesh, vertex and index buffer
// objects and the bit patterns of its world translation (x, y, z). Inline:
// static retention hashes every static item of every frame.
inline std::uint64_t ItemIdentityHash(const DrawItem& item) {
  constexpr std::uint64_t kIdentityHashBasis = 0x14650FB0739D0383ull;
  constexpr std::uint64_t kIdentityHashPrime = 0x100000001B3ull;
  const std::uint32_t values[6] = {item.mesh,
                                   item.vb_obj,
                                   item.ib_obj,
                                   std::bit_cast<std::uint32_t>(item.world[12]),
                                   std::bit_cast<std::uint32_t>(item.world[13]),
                                   std::bit_cast<std::uint32_t>(item.world[14])};
  std::uint64_t h = kIdentityHashBasis;
  for (std::uint32_t value : values) h = (h ^ value) * kIdentityHashPrime;
  return h;
}

}  // namespace sorvane::native_scene
