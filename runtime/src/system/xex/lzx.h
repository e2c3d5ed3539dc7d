#pragma once

// LZX decoding of executable-image data and delta-patch records, through
// libmspack's decoder over in-memory buffers. Reentrant: every call builds
// and frees its own decoder.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::runtime {

// Results beside libmspack's own error codes (which they equal).
inline constexpr int kLzxOk = 0;
inline constexpr int kLzxErrorArgs = 1;        // bad call, or no decoder could be made
inline constexpr int kLzxErrorDataFormat = 8;  // a delta record outside its buffers

// Decodes `source` into exactly `destination_length` bytes at `destination`.
// The window-bits parameter is the index of the lowest set bit of
// `window_size` (0x18000 decodes with a 32 KiB window). With reference data
// (pointer not null) the window is preloaded with it, zero-filled before it,
// so the stream may refer back into it as if it had just been decoded; the
// reference may lie in the destination buffer, since it is copied first.
// Returns 0, 1 for a window size of 0, a source or destination longer than
// 0x7FFFFFFE bytes, reference data longer than the decoder's window or a
// decoder that cannot be made, else libmspack's error code.
int lzx_decompress(const void* source, std::size_t source_length, void* destination,
                   std::size_t destination_length, std::uint32_t window_size, const void* reference,
                   std::size_t reference_length);

// Applies a run of delta-patch records (copy, zero fill, LZX with the old
// bytes as reference) to `buffer`; record offsets are offsets into it. A
// record whose old address, new address and length are all 0 ends the run.
// Returns 0, the first nonzero lzx_decompress result, or kLzxErrorDataFormat
// (logged) for a record that is truncated or reaches outside `buffer`.
int lzxdelta_apply_patch(std::span<const std::uint8_t> records, std::uint32_t window_size,
                         std::span<std::uint8_t> buffer);

}  // namespace qel::runtime
