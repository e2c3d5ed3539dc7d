/*
 * Folds six 32-bit words describing an item into one 64-bit key; changing any single word always
 * changes the key.
 */
#include "scene/item_identity.h"

#include <bit>

namespace sorvane::native_scene {

namespace {

constexpr std::uint64_t kIdentityHashBasis = 0x14650FB0739D0383ull;
constexpr std::uint64_t kIdentityHashPrime = 0x100000001B3ull;

}  // namespace

std::uint64_t ItemIdentityHash(const DrawItem& item) {
  // Positions enter as bit patterns, so 0.0 and -0.0 count as different.
  const std::uint32_t values[6] = {item.mesh,
                                   item.vb_obj,
                                   item.ib_obj,
                                   std::bit_cast<std::uint32_t>(item.world[12]),
                                   std::bit_cast<std::uint32_t>(item.world[13]),
                                   std::bit_cast<std::uint32_t>(item.world[14])};
  std::uint64_t h = kIdentityHashBasis;
  // Mixes in whole words, not bytes, and their order matters.
  for (std::uint32_t value : values) h = (h ^ value) * kIdentityHashPrime;
  return h;
}

}  // namespace sorvane::native_scene
