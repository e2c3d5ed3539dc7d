/*
 * Turns a guest cube texture into a host one: it checks the fetch words, copies the guest levels
 * into a per-thread staging vector, then writes them into a mapped upload buffer.
 * EnsureGuestCubeTexture builds a table of CubeLevel records that carries sizes and offsets to
 * both upload paths. One path expands the faces to RGBA8 and filters a whole mip chain from level
 * 0; the other keeps the guest's blocks and the levels that could be read. Both read the staging
 * copy through StageFaceRows, so it must be filled first, and both end in FinishUpload.
 */
#include "renderer/resources/cube_textures.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/texture_util.h"
#include "renderer/resources/texture_decode.h"
#include "renderer/resources/texture_fingerprint.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
namespace xenos = qel::graphics::xenos;
using qel::graphics::NativeGuestOutputRenderContext;
using qel::graphics::TextureExtent;
using qel::graphics::TextureInfo;

namespace {

constexpr std::uint32_t kPhysicalMirror = 0xA0000000u;
constexpr std::uint32_t kMaxCubeSize = 1024;
constexpr std::uint32_t kMaxStagingBytes = 0x1800000;  // 24 MiB
constexpr std::uint32_t kMinGuestLevelSize = 32;
constexpr std::uint32_t kMaxLevels = 15;
constexpr std::uint32_t kIdentitySwizzle = 0x688;
constexpr std::uint32_t kFormat8888 = 6;
constexpr std::uint32_t kFormatDxt1 = 18;

thread_local std::vector<std::uint8_t> tls_cube_staging;
thread_local std::vector<std::uint8_t> tls_face_row;
thread_local std::vector<std::uint8_t> tls_face[2];

// Rounds up to a multiple: 260 aligned to 256 gives 512. The sum is formed in 64 bits but the
// result is cut to 32, so it has to fit there.
constexpr std::uint32_t Align(std::uint64_t value, std::uint32_t alignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}
constexpr std::uint32_t CeilDiv(std::uint32_t value, std::uint32_t divisor) {
  return (value + divisor - 1) / divisor;
}

// One mip level as the guest stores it and as the upload buffer will. face_size covers the guest's
// padded pitch and aligned rows, while blocks_per_row and block_rows count just the blocks that
// hold the image. width and height are rounded up to whole blocks.
struct CubeLevel {
  std::uint32_t address = 0;
  std::uint32_t pitch_blocks = 0;
  std::uint32_t face_size = 0;
  std::uint32_t blocks_per_row = 0;
  std::uint32_t block_rows = 0;
  std::uint64_t offset = 0;  // in the staging copy
  std::uint32_t row_pitch = 0;
  std::uint32_t face_level_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Staged rows of one face level from the copy: untiled, zero-filled past the
// face size, byte-order fixed.
void StageFaceRows(const detail::Accepted& accepted, const CubeLevel& level, std::uint32_t face,
                   std::uint8_t* out, std::uint32_t out_pitch) {
  // The six faces of a level lie back to back in the staging copy, so face 2 starts 2 * face_size
  // bytes after level.offset.
  const detail::LevelSource source{
      tls_cube_staging.data() + level.offset + std::uint64_t{face} * level.face_size,
      level.face_size,
      0,
      0,
      level.pitch_blocks,
      accepted.info.is_tiled};
  const std::size_t row_bytes = std::size_t{level.blocks_per_row} * accepted.block_bytes;
  for (std::uint32_t j = 0; j < level.block_rows; ++j) {
    std::uint8_t* row = out + std::size_t{j} * out_pitch;
    detail::FillBlockRow(source, accepted, j, level.blocks_per_row, row);
    detail::FixRow(accepted, row, row_bytes);
  }
}

// Needs a square power-of-two size of at least 8, which the caller has checked: the level count
// rests on it, and the DXT1 loop writes whole 4 x 4 blocks into an image of exactly size x size
// texels.
bool UploadRgbaCube(const NativeGuestOutputRenderContext& context, const detail::Accepted& accepted,
                    const CubeLevel& level0, TextureEntry& entry) {
  const TextureInfo& info = accepted.info;
  const std::uint32_t size = info.width();
  // For a power of two the trailing zeros are its log2: size 256 gives 8, hence 9 levels down to 1
  // x 1. The largest accepted size, 1024, gives 11, which fits the 16-entry arrays below.
  const std::uint32_t levels = static_cast<std::uint32_t>(std::countr_zero(size)) + 1;
  DeferredUpload layout;
  layout.format = layout.view_format = static_cast<std::uint32_t>(nrhi::Format::RGBA8_UNORM);
  const auto swizzle = ComposeViewSwizzle(accepted.guest_swizzle, kIdentitySwizzle);
  std::memcpy(layout.swizzle, swizzle.data(), 4);
  layout.is_cube = 1;
  layout.levels_per_face = levels;
  layout.subresource_count = 6 * levels;
  std::uint32_t level_offset[16];
  std::uint32_t row_pitch[16];
  std::uint64_t face_stride = 0;
  for (std::uint32_t k = 0; k < levels; ++k) {
    const std::uint32_t s = std::max(1u, size >> k);
    level_offset[k] = static_cast<std::uint32_t>(face_stride);
    // Rows are padded to 256 bytes and levels to 512. For size 8 the levels take 2048, 1024, 512
    // and 512 bytes, so they start at 0, 2048, 3072 and 3584 and one face spans 4096.
    row_pitch[k] = Align(std::uint64_t{4} * s, 256);
    face_stride += Align(std::uint64_t{row_pitch[k]} * s, 512);
  }
  for (std::uint32_t f = 0; f < 6; ++f) {
    for (std::uint32_t k = 0; k < levels; ++k) {
      const std::uint32_t s = std::max(1u, size >> k);
      // Subresources run through all levels of a face before the next face: with 9 levels, face 2
      // level 1 has index 19.
      layout.subresources[f * levels + k] = {
          static_cast<std::uint32_t>(f * face_stride + level_offset[k]), row_pitch[k], s, s};
    }
  }
  std::uint8_t* mapped = nullptr;
  if (!detail::CreateUploadResources(context.device, nrhi::TextureDesc::kKindCube, size, size,
                                     levels, nrhi::Format::RGBA8_UNORM, face_stride * 6, entry,
                                     &mapped)) {
    return false;
  }
  const std::size_t block_row_bytes = std::size_t{level0.blocks_per_row} * accepted.block_bytes;
  tls_face_row.resize(block_row_bytes * level0.block_rows);
  for (std::uint32_t f = 0; f < 6; ++f) {
    StageFaceRows(accepted, level0, f, tls_face_row.data(),
                  static_cast<std::uint32_t>(block_row_bytes));
    std::vector<std::uint8_t>& image = tls_face[0];
    image.assign(std::size_t{size} * size * 4, 0);
    if (accepted.base_format == kFormat8888) {
      // A block of this format is one texel, so the staged rows already have the layout of the
      // image.
      std::memcpy(image.data(), tls_face_row.data(), image.size());
    } else {
      std::uint8_t texels[64];
      for (std::uint32_t by = 0; by < level0.block_rows; ++by) {
        for (std::uint32_t bx = 0; bx < level0.blocks_per_row; ++bx) {
          DecodeBc1Block(tls_face_row.data() + by * block_row_bytes + bx * 8, texels);
          for (std::uint32_t ty = 0; ty < 4; ++ty) {
            // A decoded block is four rows of 16 bytes. In an 8 x 8 image, row 2 of block (1, 1)
            // lands at texel 6 * 8 + 4 = 52, byte 208.
            std::memcpy(&image[(std::size_t{by * 4 + ty} * size + bx * 4) * 4], &texels[ty * 16],
                        16);
          }
        }
      }
    }
    if (QEL_FLAG(sorvane_native_render_scene_lm_dump)) {
      char name[96];
      std::snprintf(name, sizeof(name), "cube_%08X_f%u_%ux%u.rgba", info.memory.base_address, f,
                    size, size);
      detail::WriteDump(name, image.data(), image.size());
    }
    std::uint32_t w = size, h = size;
    int current = 0;
    for (std::uint32_t k = 0; k < levels; ++k) {
      if (k > 0) {
        // Each level is filtered from the one before. The two vectors swap roles at every step
        // because source and target must differ, and w and h become the new level's size. Each
        // face starts again at index 0, where its level 0 was just decoded.
        detail::BoxDown(tls_face[current], w, h, tls_face[current ^ 1], &w, &h);
        current ^= 1;
      }
      const DeferredUpload::Subresource& sub = layout.subresources[f * levels + k];
      for (std::uint32_t y = 0; y < h; ++y) {
        // Image rows are packed while upload rows are padded, so a level can't be copied in one
        // piece.
        std::memcpy(mapped + sub.buffer_offset + std::size_t{y} * sub.row_pitch,
                    tls_face[current].data() + std::size_t{y} * w * 4, std::size_t{w} * 4);
      }
    }
  }
  QEL_LOG_DEBUG(
      qel::log::core(), "native-scene: cube {:08X} {}x{} fmt={} -> RGBA full chain ({} levels)",
      info.memory.base_address, size, size, static_cast<std::uint32_t>(info.format), levels);
  return detail::FinishUpload(context, entry, layout);
}

// Copies the guest's blocks without decoding them. levels is the number of levels actually staged,
// so table entries past it are not touched.
bool UploadGuestFormatCube(const NativeGuestOutputRenderContext& context,
                           const detail::Accepted& accepted, const CubeLevel* table,
                           std::uint32_t levels, TextureEntry& entry) {
  const TextureInfo& info = accepted.info;
  DeferredUpload layout;
  layout.format = layout.view_format = static_cast<std::uint32_t>(accepted.mapping.format);
  const auto swizzle = ComposeViewSwizzle(accepted.guest_swizzle, accepted.mapping.default_swizzle);
  std::memcpy(layout.swizzle, swizzle.data(), 4);
  layout.is_cube = 1;
  layout.levels_per_face = levels;
  layout.subresource_count = 6 * levels;
  std::uint64_t face_stride = 0;
  std::uint32_t level_offset[kMaxLevels];
  for (std::uint32_t k = 0; k < levels; ++k) {
    level_offset[k] = static_cast<std::uint32_t>(face_stride);
    face_stride += table[k].face_level_size;
  }
  for (std::uint32_t f = 0; f < 6; ++f) {
    for (std::uint32_t k = 0; k < levels; ++k) {
      layout.subresources[f * levels + k] = {
          static_cast<std::uint32_t>(f * face_stride + level_offset[k]), table[k].row_pitch,
          table[k].width, table[k].height};
    }
  }
  std::uint8_t* mapped = nullptr;
  // The texture takes the block-rounded size of level 0: a 10-texel side in blocks of 4 becomes
  // 12.
  if (!detail::CreateUploadResources(context.device, nrhi::TextureDesc::kKindCube, table[0].width,
                                     table[0].height, levels, accepted.mapping.format,
                                     face_stride * 6, entry, &mapped)) {
    return false;
  }
  for (std::uint32_t f = 0; f < 6; ++f) {
    for (std::uint32_t k = 0; k < levels; ++k) {
      StageFaceRows(accepted, table[k], f,
                    mapped + layout.subresources[f * levels + k].buffer_offset, table[k].row_pitch);
    }
  }
  QEL_LOG_DEBUG(qel::log::core(), "native-scene: cube {:08X} {}x{} fmt={} mips={} (of {} avail)",
                info.memory.base_address, info.width(), info.height(),
                static_cast<std::uint32_t>(info.format), levels,
                info.mip_max_level - info.mip_min_level + 1);
  return detail::FinishUpload(context, entry, layout);
}

}  // namespace

// entry.words is filled before the checks, so a refused entry may still carry them. The guest
// range and fingerprint are set only once the upload has succeeded.
bool EnsureGuestCubeTexture(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                            std::uint32_t object, TextureEntry& entry) {
  std::uint32_t raw[6];
  if (!ReadGuestBytes(base, object + 28, raw, sizeof(raw))) return false;
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t v = raw[i];
    // Swaps the byte order: 0x11223344 becomes 0x44332211.
    entry.words[i] = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  }
  detail::Accepted accepted;
  if (!detail::CanUpload(context) || !detail::AcceptFetchWords(entry.words, &accepted)) {
    return false;
  }
  const TextureInfo& info = accepted.info;
  const std::uint32_t width = info.width();
  const std::uint32_t height = info.height();
  if (info.dimension != xenos::DataDimension::kCube || width > kMaxCubeSize ||
      height > kMaxCubeSize) {
    return false;
  }
  const bool pow2 = std::has_single_bit(width) && std::has_single_bit(height);
  // Sides below 8 or unequal sides take the guest-format path even when the format is one of these
  // two.
  const bool rgba = std::has_single_bit(width) && width >= 8 && width == height &&
                    (accepted.base_format == kFormatDxt1 || accepted.base_format == kFormat8888);

  std::uint32_t levels = 1;
  // The RGBA path generates its own mips, so just level 0 is read for it.
  if (pow2 && !rgba && info.memory.mip_address != 0) {
    const std::uint32_t limit =
        std::min(info.GetMaxMipLevels(), info.mip_max_level - info.mip_min_level + 1);
    // Both sides must stay at 32 or more: a 128 x 128 cube can get levels 0, 1 and 2, as level 3
    // would be 16.
    for (std::uint32_t a = 1; a < limit && a < kMaxLevels && (width >> a) >= kMinGuestLevelSize &&
                              (height >> a) >= kMinGuestLevelSize;
         ++a) {
      std::uint32_t ox = 0, oy = 0;
      // A level that starts at an offset inside its storage ends the chain, because the table
      // keeps no such offset.
      if (info.GetMipLocation(a, &ox, &oy, true) == 0 || ox != 0 || oy != 0) break;
      levels = a + 1;
    }
  }

  const qel::graphics::FormatInfo& format = *accepted.format;
  CubeLevel table[kMaxLevels];
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < levels; ++k) {
    CubeLevel& level = table[k];
    std::uint32_t ox = 0, oy = 0;
    level.address = info.GetMipLocation(k, &ox, &oy, true);
    const TextureExtent extent = k == 0 ? info.extent : info.GetMipExtent(k, true);
    level.pitch_blocks = extent.pitch_blocks;
    // Computed in 64 bits and checked against the limit before it is narrowed to 32.
    const std::uint64_t face_size =
        std::uint64_t{accepted.block_bytes} * extent.pitch_blocks * extent.height_blocks_aligned;
    if (face_size > kMaxStagingBytes) return false;
    level.face_size = static_cast<std::uint32_t>(face_size);
    level.blocks_per_row = std::max(1u, CeilDiv(std::max(1u, width >> k), format.block_width));
    level.block_rows = std::max(1u, CeilDiv(std::max(1u, height >> k), format.block_height));
    level.offset = total;
    // A 64-texel side in 4 x 4 blocks of 8 bytes has 16 blocks a row: 128 bytes, padded to 256.
    // Its 16 rows then make 4096 bytes.
    level.row_pitch = Align(std::uint64_t{accepted.block_bytes} * level.blocks_per_row, 256);
    level.face_level_size = Align(std::uint64_t{level.row_pitch} * level.block_rows, 512);
    level.width = level.blocks_per_row * format.block_width;
    level.height = level.block_rows * format.block_height;
    total += face_size * 6;
  }
  if (total == 0 || total > kMaxStagingBytes) return false;
  tls_cube_staging.resize(total);

  std::uint32_t read_levels = 0;
  // Stops at the first level that can't be read, so the staged levels are an unbroken run from
  // level 0. If level 2 of 4 fails, levels 0 and 1 are still uploaded.
  for (std::uint32_t k = 0; k < levels; ++k) {
    const CubeLevel& level = table[k];
    if (level.address == 0 ||
        !ReadGuestBytes(base, level.address | kPhysicalMirror,
                        tls_cube_staging.data() + level.offset, std::size_t{level.face_size} * 6)) {
      break;
    }
    ++read_levels;
  }
  if (read_levels == 0) return false;

  const bool made = rgba ? UploadRgbaCube(context, accepted, table[0], entry)
                         : UploadGuestFormatCube(context, accepted, table, read_levels, entry);
  if (!made) return false;
  entry.guest_base = info.memory.base_address | kPhysicalMirror;
  entry.payload_bytes = table[0].face_size * 6;
  entry.sample_count = 0;
  // Covers level 0 of all six faces; the smaller levels take no part in it.
  entry.fingerprint = FingerprintGuestRange(base, entry.guest_base, entry.payload_bytes);
  entry.next_poll_frame = 0;
  return true;
}

bool DecodeGuestCube(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                     std::uint32_t object, TextureEntry& entry, DeferredUpload* upload) {
  // With a null upload, whatever the thread already has installed stays in force for the decode.
  ScopedDeferredUpload installed(upload ? upload : InstalledDeferredUpload());
  return EnsureGuestCubeTexture(context, base, object, entry);
}

}  // namespace sorvane::native_scene
