#pragma once

// The Direct3D shader container checksum and the MD5 functions it derives
// from.
//
// Direct3D rejects a container whose checksum (the 16 bytes after "DXBC")
// does not match its contents, so every container this system writes is
// finished with CalculateDXBCChecksum. The checksum is MD5's block transform
// over the container after its first 20 bytes, with a final block of its own
// that stores the hashed length before the tail instead of after it.
//
// Threads: all functions are pure; any thread.

#include <cstddef>
#include <cstdint>

namespace qel::graphics {

// Computes the checksum of a whole container of `size` bytes into four words
// (stored by the caller at bytes 4-19 of the container, which are not
// hashed). A `size` below the 20-byte header hashes nothing.
void CalculateDXBCChecksum(const void* data, size_t size, uint32_t checksum[4]);

// RFC 1321 MD5 state with this system's own finishing step; exported for
// general use.
struct MD5_CTX {
  uint32_t bit_count[2];  // low, high
  uint32_t state[4];
  uint8_t input[64];
  uint8_t digest[16];
};

// Clears the bit count and loads the MD5 initial state plus 11n, 71n, 37n and
// 97n (plain MD5 for n = 0).
void MD5Init(MD5_CTX* context, uint32_t n = 0);
// Buffers bytes and transforms every full 64-byte block.
void MD5Update(MD5_CTX* context, const void* bytes, size_t length);
// Appends the 32-bit bit count, pads with 0x80 and zeros to byte 56 of a
// block, puts 0 and (bit count >> 2) | 1 in its last two words, transforms it
// and copies the state to `digest`.
void MD5Final(MD5_CTX* context);

}  // namespace qel::graphics
