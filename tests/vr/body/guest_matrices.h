#pragma once

// Matrices in guest memory for the body's tests: 16 big-endian floats, 64
// bytes, as the game's palettes and entities hold them.

#include <bit>
#include <cstdint>

#include "qel_test/guest_address_space.h"
#include "renderer/hooks/matrix.h"

namespace sorvane::vr::body_ik::test {

// Commits the 64 bytes at `address` and writes `m` there.
inline void WriteGuestMatrix(qel::test::GuestAddressSpace& guest, std::uint32_t address,
                             const native_scene::Matrix& m) {
  guest.Commit(address, sizeof(m.m));
  for (int i = 0; i < 16; ++i) {
    guest.Write32(address + 4u * static_cast<std::uint32_t>(i),
                  std::bit_cast<std::uint32_t>(m.m[i]));
  }
}

inline native_scene::Matrix ReadGuestMatrix(qel::test::GuestAddressSpace& guest,
                                            std::uint32_t address) {
  native_scene::Matrix m;
  for (int i = 0; i < 16; ++i) {
    m.m[i] = std::bit_cast<float>(guest.Read32(address + 4u * static_cast<std::uint32_t>(i)));
  }
  return m;
}

}  // namespace sorvane::vr::body_ik::test
