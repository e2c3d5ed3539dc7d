#pragma once

// A guest address space and a recording device for the guest texture
// decoders: fetch words from a builder, guest payloads laid out block by
// block (tiled through the runtime's tiling helper, or linear), and the
// reference that untiles them again.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "qel/graphics/texture_info.h"
#include "qel/graphics/texture_util.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/recording_nrhi_device.h"
#include "qel_test/texture_fetch_builder.h"

namespace sorvane::native_scene::test {

namespace xenos = qel::graphics::xenos;

struct FetchWords {
  std::uint32_t w[6];
};
inline FetchWords WordsOf(const qel::test::TextureFetchBuilder& builder) {
  const auto& f = builder.fetch();
  return {{f.dword_0, f.dword_1, f.dword_2, f.dword_3, f.dword_4, f.dword_5}};
}
inline qel::graphics::TextureInfo InfoOf(const FetchWords& words) {
  xenos::pl_gpu_texture_fetch_t fetch{words.w[0], words.w[1], words.w[2],
                                      words.w[3], words.w[4], words.w[5]};
  qel::graphics::TextureInfo info{};
  qel::graphics::TextureInfo::Prepare(fetch, &info);
  return info;
}

// One level of a guest texture: its blocks in row order (after the byte
// order fix) and where the guest keeps them.
struct LevelBlocks {
  std::uint32_t blocks_per_row = 0;
  std::uint32_t block_rows = 0;
  std::uint32_t block_bytes = 0;
  std::vector<std::uint8_t> bytes;  // blocks_per_row x block_rows blocks
};

inline std::uint32_t PatternByte(std::uint32_t seed, std::uint32_t i) {
  std::uint32_t v = seed * 0x9E3779B9u + i * 0x85EBCA6Bu;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  return (v ^ (v >> 13)) & 0xFF;
}

// The guest byte order of host bytes (each mode is its own inverse).
inline void GuestSwap(std::uint8_t* bytes, std::uint32_t count, std::uint32_t mode) {
  const std::uint32_t unit = mode == 1 ? 2 : (mode == 0 ? 0 : 4);
  if (unit == 0) return;
  for (std::uint32_t i = 0; i + unit <= count; i += unit) {
    if (mode == 1) {
      std::swap(bytes[i], bytes[i + 1]);
    } else if (mode == 2) {
      std::swap(bytes[i], bytes[i + 3]);
      std::swap(bytes[i + 1], bytes[i + 2]);
    } else {
      std::swap(bytes[i], bytes[i + 2]);
      std::swap(bytes[i + 1], bytes[i + 3]);
    }
  }
}

// Writes level `level` of the texture with pattern blocks (seeded by
// the level) and returns them; the guest holds them byte-swapped by
// `endian` so that the decoder's fix gives them back. Commits what the
// level's guest layout covers, or only its first `readable` bytes: the
// blocks beyond them stay unwritten and are zeros in the result.
inline LevelBlocks WriteLevel(qel::test::GuestAddressSpace& space_,
                              const qel::graphics::TextureInfo& info, std::uint32_t level,
                              std::uint32_t seed, std::uint32_t readable = 0xFFFFFFFFu) {
  const auto* format = info.format_info();
  LevelBlocks out;
  out.block_bytes = format->bytes_per_block();
  const std::uint32_t w = std::max(1u, info.width() >> level);
  const std::uint32_t h = std::max(1u, info.height() >> level);
  out.blocks_per_row = (w + format->block_width - 1) / format->block_width;
  out.block_rows = (h + format->block_height - 1) / format->block_height;
  out.bytes.resize(std::size_t{out.blocks_per_row} * out.block_rows * out.block_bytes);
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    out.bytes[i] = static_cast<std::uint8_t>(PatternByte(seed, static_cast<std::uint32_t>(i)));
  }
  std::uint32_t ox = 0, oy = 0;
  const std::uint32_t address = info.GetMipLocation(level, &ox, &oy, true);
  const std::uint32_t pitch =
      level == 0 ? info.extent.pitch_blocks : info.GetMipExtent(level, true).pitch_blocks;
  const std::uint32_t log2 = static_cast<std::uint32_t>(std::countr_zero(out.block_bytes));
  const std::uint32_t mirror = address | 0xA0000000u;
  const std::uint32_t span = std::min(
      readable,
      std::max<std::uint32_t>(qel::graphics::texture_util::GetTiledAddressUpperBound2D(
                                  out.blocks_per_row + ox, out.block_rows + oy, pitch, log2),
                              (out.block_rows + oy) * pitch * out.block_bytes));
  space_.Commit(mirror, span);
  for (std::uint32_t y = 0; y < out.block_rows; ++y) {
    for (std::uint32_t x = 0; x < out.blocks_per_row; ++x) {
      const std::uint32_t offset =
          info.is_tiled ? static_cast<std::uint32_t>(qel::graphics::texture_util::GetTiledOffset2D(
                              static_cast<std::int32_t>(x + ox), static_cast<std::int32_t>(y + oy),
                              pitch, log2))
                        : ((y + oy) * pitch + x + ox) * out.block_bytes;
      std::uint8_t* expected =
          &out.bytes[(std::size_t{y} * out.blocks_per_row + x) * out.block_bytes];
      if (offset + out.block_bytes > span) {
        std::memset(expected, 0, out.block_bytes);
        continue;
      }
      std::uint8_t block[16];
      std::memcpy(block, expected, out.block_bytes);
      GuestSwap(block, out.block_bytes, static_cast<std::uint32_t>(info.endianness));
      std::memcpy(space_.at(mirror + offset), block, out.block_bytes);
    }
  }
  return out;
}

// The staged rows of a level compared with its blocks.
inline void ExpectStaged(const std::uint8_t* staged, std::uint32_t row_pitch,
                         const LevelBlocks& level) {
  const std::size_t row_bytes = std::size_t{level.blocks_per_row} * level.block_bytes;
  for (std::uint32_t y = 0; y < level.block_rows; ++y) {
    ASSERT_EQ(
        std::memcmp(staged + std::size_t{y} * row_pitch, &level.bytes[row_bytes * y], row_bytes), 0)
        << "block row " << y;
  }
}

class GuestTextureTest : public testing::Test {
 protected:
  void SetUp() override { InstallGuardedReadHandler(); }
  void TearDown() override { UninstallGuardedReadHandler(); }

  qel::graphics::NativeGuestOutputRenderContext Context() {
    qel::graphics::NativeGuestOutputRenderContext context;
    context.device = &device_;
    context.cmd = &device_.cmd();
    return context;
  }

  LevelBlocks WriteLevel(const qel::graphics::TextureInfo& info, std::uint32_t level,
                         std::uint32_t seed, std::uint32_t readable = 0xFFFFFFFFu) {
    return test::WriteLevel(space_, info, level, seed, readable);
  }

  qel::test::GuestAddressSpace space_;
  qel::test::RecordingNrhiDevice device_;
};

}  // namespace sorvane::native_scene::test
