#pragma once

// CPU routines that turn guest texture data into host data one block at a
// time: a byte-order copy of a block, the conversion of a k_CTX1 block into
// 4 x 4 two-channel 8-bit texels, the expansion of a k_DXT3A alpha block into
// a full DXT3 block, and an untiling loop over a rectangle of a tiled guest
// surface.
//
// Stateless; any thread may call them on buffers it owns. Source and
// destination need no alignment and must not overlap.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qel/graphics/texture_format.h"

namespace qel::graphics::texture_conversion {

// Copies `length` bytes with the byte-order swap of `endian`: whole 16-bit
// or 32-bit units are swapped, trailing bytes that do not fill a unit are
// copied as they are. Other values of `endian` copy unchanged.
void CopySwapBlock(xenos::Endian endian, void* output, const void* input, std::size_t length);

// Converts one 8-byte k_CTX1 block into 4 rows of 4 texels of two bytes,
// rows `output_pitch` bytes apart.
void ConvertTexelCTX1ToR8G8(xenos::Endian endian, void* output, const void* input,
                            std::size_t output_pitch);

// Writes a 16-byte DXT3 block from one 8-byte k_DXT3A block: its explicit
// alpha, with a black colour half. `length` is not used (the signature is
// that of a copy callback).
void ConvertTexelDXT3AToDXT3(xenos::Endian endian, void* output, const void* input,
                             std::size_t length);

// Converts or copies one block: (output block, input block, output bytes).
using CopyBlockCallback =
    std::function<void(void* output, const void* input, std::size_t length)>;

// The copy callback of a plain byte-order copy (CopySwapBlock). Untile
// recognises it and copies whole runs of blocks that lie together in the
// tiled layout (up to 16 bytes) in one step, rather than calling it per
// block; the result is the same.
struct CopySwap {
  xenos::Endian endian;
  void operator()(void* output, const void* input, std::size_t length) const {
    CopySwapBlock(endian, output, input, length);
  }
};

struct UntileInfo {
  // First block column and row of the rectangle in the input surface.
  std::uint32_t offset_x;
  std::uint32_t offset_y;
  // Rectangle size in blocks.
  std::uint32_t width;
  std::uint32_t height;
  // Row lengths in blocks.
  std::uint32_t input_pitch;
  std::uint32_t output_pitch;
  const FormatInfo* input_format_info;
  const FormatInfo* output_format_info;
  CopyBlockCallback copy_callback;
};

// Walks the rectangle of the tiled input surface row by row and hands each
// block, with its place in the linear output, to `copy_callback` (a
// CopySwap between formats of equal block size takes runs of blocks).
void Untile(void* output, const void* input, const UntileInfo* untile_info);

}  // namespace qel::graphics::texture_conversion
