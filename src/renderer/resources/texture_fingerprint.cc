/*
 * Hashes guest texture memory so that a later hash shows whether it changed since a decode.
 * ComputeFingerprintSamples picks addresses from the texture's layout and stores them in the
 * entry; FingerprintGuestPayload and IsNearBlackPayload read 8 bytes at each, so it has to run
 * before them. An entry without samples is hashed over its byte range instead. Two hashes compare
 * only while the entry's samples and range stay the same.
 */
#include "renderer/resources/texture_fingerprint.h"

#include <bit>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "qel/graphics/texture_util.h"

namespace sorvane::native_scene {

namespace {

constexpr std::uint32_t kPhysicalMirror = 0xA0000000u;
constexpr std::uint32_t kWholeRangeLimit = 65536;
constexpr std::uint32_t kChunk = 4096;
constexpr std::uint32_t kRangeSamples = 64;

// Builds the value from the last byte down, so byte 0 ends up lowest whatever the host's byte
// order or the pointer's alignment.
std::uint64_t LoadLittle64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The factor is odd, so each step is one-to-one: inputs that differ in a single value give
// different hashes. Order counts too.
std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  return (hash ^ value) * kFingerprintPrime;
}

bool ReadValue(const std::uint8_t* base, std::uint32_t address, std::uint64_t* value) {
  std::uint8_t bytes[8];
  if (!ReadGuestBytes(base, address, bytes, sizeof(bytes))) return false;
  *value = LoadLittle64(bytes);
  return true;
}

// The colour half of a 16-byte block is its second 8 bytes.
std::uint32_t SampleAdjustment(qel::graphics::xenos::TextureFormat format) {
  switch (static_cast<std::uint32_t>(format)) {
    case 19:  // k_DXT2_3
    case 20:  // k_DXT4_5
    case 52:  // k_DXT2_3_AS_16_16_16_16
    case 53:  // k_DXT4_5_AS_16_16_16_16
      return 8;
    default:
      return 0;
  }
}

}  // namespace

void ComputeFingerprintSamples(const qel::graphics::TextureInfo& info, std::uint32_t level0_address,
                               std::uint32_t x_offset_blocks, std::uint32_t y_offset_blocks,
                               std::uint32_t row_pitch_blocks, std::uint32_t payload_bytes,
                               TextureEntry& entry) {
  // Reset first, so each early return leaves the entry on the byte-range fallback.
  entry.sample_count = 0;
  const qel::graphics::FormatInfo* format = info.format_info();
  if (level0_address == 0 || !format || format->block_width == 0 || format->block_height == 0 ||
      format->bits_per_block() < 8) {
    return;
  }
  const std::uint32_t block_bytes = format->bytes_per_block();
  if (!std::has_single_bit(block_bytes)) return;
  const std::uint32_t block_log2 = static_cast<std::uint32_t>(std::countr_zero(block_bytes));
  // Rounds up to whole blocks: 130 texels in blocks 4 wide make 33.
  const std::uint32_t blocks_per_row =
      (info.width() + format->block_width - 1) / format->block_width;
  const std::uint32_t block_rows =
      (info.height() + format->block_height - 1) / format->block_height;
  const std::uint32_t adjust = SampleAdjustment(info.format);
  const std::uint32_t mirror = level0_address | kPhysicalMirror;
  // The grid includes both edges: 64 block rows give rows 0, 9, 18 and so on to 63. With fewer
  // than 8 rows or columns, blocks repeat and are still counted.
  for (std::uint32_t i = 0; i < 8; ++i) {
    for (std::uint32_t j = 0; j < 8; ++j) {
      const std::uint32_t y = y_offset_blocks + (i * (block_rows - 1)) / 7;
      const std::uint32_t x = x_offset_blocks + (j * (blocks_per_row - 1)) / 7;
      std::uint64_t offset;
      if (info.is_tiled) {
        const std::int32_t tiled = qel::graphics::texture_util::GetTiledOffset2D(
            static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), row_pitch_blocks,
            block_log2);
        if (tiled < 0) continue;
        offset = static_cast<std::uint64_t>(tiled);
      } else {
        offset = (std::uint64_t{x} + std::uint64_t{y} * row_pitch_blocks) * block_bytes;
      }
      // A sample reads 8 bytes: with smaller blocks they must still lie in
      // the payload, or the last samples would read past its end.
      if (offset + (block_bytes > 8 ? block_bytes : 8) > payload_bytes) continue;
      // The adjustment needs no bounds test of its own: it is 8 only for 16-byte blocks, whose
      // full 16 bytes were checked above.
      entry.sample_addrs[entry.sample_count++] =
          mirror + static_cast<std::uint32_t>(offset) + adjust;
    }
  }
}

std::uint64_t FingerprintGuestRange(const std::uint8_t* base, std::uint32_t address,
                                    std::uint32_t bytes) {
  if (address == 0 || bytes < 8) return 0;
  std::uint64_t hash = kFingerprintSeed;
  if (bytes <= kWholeRangeLimit) {
    std::uint8_t chunk[kChunk];
    for (std::uint32_t start = 0; start < bytes; start += kChunk) {
      const std::uint32_t left = bytes - start;
      // Cuts the last chunk to whole 8-byte values: of 4100 bytes, 4096 are hashed and the last 4
      // never count.
      const std::uint32_t length = left >= kChunk ? kChunk : (left & ~7u);
      if (length == 0) break;
      if (!ReadGuestBytes(base, address + start, chunk, length)) return 0;
      for (std::uint32_t at = 0; at < length; at += 8) hash = Mix(hash, LoadLittle64(chunk + at));
    }
    return hash;
  }
  for (std::uint32_t k = 0; k < kRangeSamples; ++k) {
    // The first sample is at 0 and the last ends within 7 bytes of the range's end; for 65,544
    // bytes, k = 1 gives 1040 and k = 63 gives 65,536. The product needs 64 bits. Changes between
    // samples go unseen.
    const std::uint32_t offset = static_cast<std::uint32_t>(
        (std::uint64_t{k} * (bytes - 8) / (kRangeSamples - 1)) & ~std::uint64_t{7});
    std::uint64_t value;
    if (!ReadValue(base, address + offset, &value)) return 0;
    hash = Mix(hash, value);
  }
  return hash;
}

std::uint64_t FingerprintGuestPayload(const std::uint8_t* base, const TextureEntry& entry) {
  if (entry.sample_count == 0) {
    return FingerprintGuestRange(base, entry.guest_base, entry.payload_bytes);
  }
  std::uint64_t hash = kFingerprintSeed;
  const std::uint32_t count = entry.sample_count < 64 ? entry.sample_count : 64;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t value;
    if (!ReadValue(base, entry.sample_addrs[i], &value)) return 0;
    hash = Mix(hash, value);
  }
  return hash;
}

// Compares the samples with each other, never with black, so a flat white payload passes as well.
bool IsNearBlackPayload(const std::uint8_t* base, const TextureEntry& entry) {
  const std::uint32_t count = entry.sample_count < 64 ? entry.sample_count : 64;
  // Also rejects entries without samples, for which there is no range fallback here.
  if (count < 16) return false;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool has_second = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t value;
    if (!ReadValue(base, entry.sample_addrs[i], &value)) return false;
    if (i == 0) {
      first = value;
    } else if (value != first) {
      if (!has_second) {
        second = value;
        has_second = true;
      } else if (value != second) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace sorvane::native_scene
