#pragma once

// NUL-terminated texts out of guest memory (material parameter names,
// attribute names, shader names) through the guarded copy.
//
// Threads: any; no state.

#include <cstddef>
#include <cstdint>

namespace sorvane::native_scene {

// Copies the text at guest address `address` into `buffer` of `size` bytes:
// at most size - 1 characters, the rest zero, always NUL-terminated. Empty
// for an address below 0x10000. One guarded read of size - 1 bytes serves
// the usual case; when it faults (the text may end just before a page that
// cannot be read) the text is copied byte by byte up to its NUL, the first
// fault or size - 1 characters. `size` 0 writes nothing.
void ReadGuestString(const std::uint8_t* base, std::uint32_t address, char* buffer,
                     std::size_t size);

}  // namespace sorvane::native_scene
