#pragma once

// Where guest texture data lies in guest memory: the Xenos tiled address of
// a block, upper bounds of the bytes a tiled region touches, the offsets of
// small mip levels packed into one tile, the whole guest layout of a texture,
// and small decoders of the texture fetch constant.
//
// Free, pure functions of their arguments and the format table: none
// allocates, none fails, any thread may call them. Coordinates and sizes "in
// blocks" are in units of the format's blocks; bpb_log2 is log2 of the bytes
// per block (0 for 1 byte up to 4 for 16 bytes).

#include <cstdint>

#include "qel/graphics/texture_fetch.h"
#include "qel/graphics/texture_format.h"

namespace qel::graphics::texture_util {

// Levels a guest texture can have: sizes up to 8192 texels give levels 0-13.
inline constexpr std::uint32_t kMaxMipLevelCount = 14;

// Byte offset of block (x, y) of a tiled 2D surface `pitch` blocks wide.
std::int32_t GetTiledOffset2D(std::int32_t x, std::int32_t y, std::uint32_t pitch,
                              std::uint32_t bpb_log2);
// Byte offset of block (x, y, z) of a tiled 3D surface of `pitch` x
// `height` blocks per slice.
std::int32_t GetTiledOffset3D(std::int32_t x, std::int32_t y, std::int32_t z,
                              std::uint32_t pitch, std::uint32_t height, std::uint32_t bpb_log2);

// A byte count that covers every block of [0, right) x [0, bottom) (x [0,
// back)) of a tiled surface; 0 when any extent is 0.
std::uint32_t GetTiledAddressUpperBound2D(std::uint32_t right, std::uint32_t bottom,
                                          std::uint32_t pitch, std::uint32_t bpb_log2);
std::uint32_t GetTiledAddressUpperBound3D(std::uint32_t right, std::uint32_t bottom,
                                          std::uint32_t back, std::uint32_t pitch,
                                          std::uint32_t height, std::uint32_t bpb_log2);

// Whether `level` of a texture of that size lies in its packed mip tail, and
// its offset there (x and y in blocks, z in slices).
bool GetPackedMipOffset(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                        xenos::TextureFormat format, std::uint32_t level,
                        std::uint32_t* x_blocks, std::uint32_t* y_blocks, std::uint32_t* z);

// Where every level of one texture lies, relative to the base address (level
// 0) or the mip address (the other levels). A layout whose size is invalid
// is all zeros.
struct TextureGuestLayout {
  struct Level {
    std::uint32_t row_pitch_bytes;
    // Rows of blocks between two 3D depth slices; 1 for a 1D texture.
    std::uint32_t slice_stride_rows;
    // Bytes between two array slices or cube faces.
    std::uint32_t array_stride_bytes;
    // The region that holds data, including packed offsets.
    std::uint32_t extent_x_blocks;
    std::uint32_t extent_y_blocks;
    std::uint32_t extent_z;
    // Bytes from the start of one array slice to the end of its data.
    std::uint32_t slice_data_bytes;
    // Bytes from the start of the level to the end of its last slice's data.
    std::uint32_t level_data_bytes;
  };
  Level base;
  // Entry i describes level i, except that with `packed_level` 0 entry 0
  // describes the whole packed tail stored at the mip address.
  Level mips[kMaxMipLevelCount];
  // Byte offsets of the levels from the mip address.
  std::uint32_t mip_offsets[kMaxMipLevelCount];
  // Bytes from the mip address to the end of the last mip level's data.
  std::uint32_t mips_total_bytes;
  std::uint32_t max_level;
  // First level stored in the packed tail; 0xFFFFFFFF without packed mips.
  std::uint32_t packed_level;
  // 1 for 1D and 3D, the slice count for 2D, 6 for cube.
  std::uint32_t array_size;
};

inline constexpr std::uint32_t kNoPackedLevel = 0xFFFFFFFF;

// `base_pitch` is in units of 32 texels; `depth_or_array_size` is the 3D
// depth or the 2D slice count. Sizes beyond the guest's limits (more than
// kMaxMipLevelCount levels) or byte counts beyond 32 bits give an all-zero
// layout.
TextureGuestLayout GetGuestTextureLayout(xenos::DataDimension dimension, std::uint32_t base_pitch,
                                         std::uint32_t width, std::uint32_t height,
                                         std::uint32_t depth_or_array_size, bool is_tiled,
                                         xenos::TextureFormat format, bool has_packed_levels,
                                         bool has_base, std::uint32_t max_level);

// The subresources a fetch constant describes. Any output may be null.
void GetSubresourcesFromFetchConstant(const xenos::pl_gpu_texture_fetch_t& fetch,
                                      std::uint32_t* width_minus_1, std::uint32_t* height_minus_1,
                                      std::uint32_t* depth_or_array_size_minus_1,
                                      std::uint32_t* base_page, std::uint32_t* mip_page,
                                      std::uint32_t* mip_min_level, std::uint32_t* mip_max_level);

// Signedness code of each swizzled output component, output i in bits 2i to
// 2i + 1.
std::uint8_t SwizzleSigns(const xenos::pl_gpu_texture_fetch_t& fetch);

// The clamp modes that apply to the texture's dimension; the others (and all
// three of a cube) are clamp to edge.
void GetClampModesForDimension(const xenos::pl_gpu_texture_fetch_t& fetch,
                               xenos::ClampMode* clamp_x, xenos::ClampMode* clamp_y,
                               xenos::ClampMode* clamp_z);

}  // namespace qel::graphics::texture_util
