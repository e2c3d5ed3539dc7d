#pragma once

// Single values out of guest memory through the guarded copy: a 32-bit
// big-endian word, and the world matrix of a guest MeshContext with its
// plausibility checks. Neither writes its output when it fails; a faulting
// read fails quietly.
//
// Threads: any; no state.

#include <cstdint>

namespace sorvane::native_scene {

// The big-endian word at guest address `address`; false for an address
// below 0x10000 or a read that faults.
bool ReadGuestU32(const std::uint8_t* base, std::uint32_t address, std::uint32_t& out);

// The world matrix of the MeshContext at `context`: the holder pointer at
// context + 0x30 (at least 0x10000), then 16 big-endian floats at holder +
// 0xA0, row-major, rows 0 to 2 the axes and row 3 the translation. Stored
// only when plausible (the test of ReadPlausibleGuestMatrix: magnitudes
// below 1e7, last column (0, 0, 0, 1), axis lengths between 0.05 and 20,
// translation below 20000).
bool ReadMeshContextWorld(const std::uint8_t* base, std::uint32_t context, float (&out)[16]);

}  // namespace sorvane::native_scene
