// The draw resolution scale of the texture cache and its record of guest
// pages written by resolves at that scale: one bit per 4 KB page, and one
// summary bit per 32 pages (128 KB), so that large ranges skip empty blocks.

#include <algorithm>
#include <bit>

#include "graphics/pipeline/texture/cache.h"
#include "qel/core/global_critical_region.h"

namespace qel::graphics {

namespace {

constexpr std::uint32_t kPhysicalAddressMask = SharedMemory::kBufferSize - 1;

// Page bits [first, last] of one 32-page word, both within the word.
constexpr std::uint32_t PageWordMask(std::uint32_t first, std::uint32_t last) {
  return (~std::uint32_t(0) << first) & (~std::uint32_t(0) >> (31 - last));
}

// Block bits [first, last] of one 64-block summary word.
constexpr std::uint64_t BlockWordMask(std::uint32_t first, std::uint32_t last) {
  return (~std::uint64_t(0) << first) & (~std::uint64_t(0) >> (63 - last));
}

// The pages of a range, addresses masked to 29 bits and cut at 512 MB;
// false when it is empty.
bool GetPageRange(std::uint32_t start, std::uint32_t length, std::uint32_t& page_first,
                  std::uint32_t& page_last) {
  start &= kPhysicalAddressMask;
  length = std::min(length, SharedMemory::kBufferSize - start);
  if (!length) {
    return false;
  }
  page_first = start >> 12;
  page_last = (start + length - 1) >> 12;
  return true;
}

}  // namespace

bool TextureCache::GetConfigDrawResolutionScale(std::uint32_t& x_out, std::uint32_t& y_out) {
  std::int32_t x = QEL_FLAG(draw_resolution_scale_x);
  std::int32_t y = QEL_FLAG(draw_resolution_scale_y);
  // The one setting for both axes counts where the axis's own was left alone.
  if (cvar::HasNonDefaultValue("resolution_scale")) {
    const std::int32_t both = QEL_FLAG(resolution_scale);
    if (!cvar::HasNonDefaultValue("draw_resolution_scale_x")) {
      x = both;
    }
    if (!cvar::HasNonDefaultValue("draw_resolution_scale_y")) {
      y = both;
    }
  }
  x = std::max(x, 1);
  y = std::max(y, 1);
  const std::int32_t max_scale = std::int32_t(kMaxDrawResolutionScaleAlongAxis);
  x_out = std::uint32_t(std::min(x, max_scale));
  y_out = std::uint32_t(std::min(y, max_scale));
  return x <= max_scale && y <= max_scale;
}

void TextureCache::MarkRangeAsResolved(std::uint32_t start_unscaled,
                                       std::uint32_t length_unscaled) {
  std::uint32_t page_first, page_last;
  if (!GetPageRange(start_unscaled, length_unscaled, page_first, page_last)) {
    return;
  }
  if (IsDrawResolutionScaled()) {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    for (std::uint32_t word = page_first >> 5; word <= page_last >> 5; ++word) {
      const std::uint32_t first = word == page_first >> 5 ? page_first & 31 : 0;
      const std::uint32_t last = word == page_last >> 5 ? page_last & 31 : 31;
      scaled_resolve_pages_[word] |= PageWordMask(first, last);
      scaled_resolve_pages_l2_[word >> 6] |= std::uint64_t(1) << (word & 63);
    }
  }
  // Also at scale 1: the pages turn GPU-written and their watches fire, so
  // textures over them reload.
  start_unscaled &= kPhysicalAddressMask;
  shared_memory_.RangeWrittenByGpu(
      start_unscaled, std::min(length_unscaled, SharedMemory::kBufferSize - start_unscaled));
}

bool TextureCache::IsRangeScaledResolved(std::uint32_t start_unscaled,
                                         std::uint32_t length_unscaled) const {
  std::uint32_t page_first, page_last;
  if (!IsDrawResolutionScaled() ||
      !GetPageRange(start_unscaled, length_unscaled, page_first, page_last)) {
    return false;
  }
  const std::uint32_t block_first = page_first >> 5;
  const std::uint32_t block_last = page_last >> 5;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (std::uint32_t group = block_first >> 6; group <= block_last >> 6; ++group) {
    std::uint64_t blocks = scaled_resolve_pages_l2_[group] &
                           BlockWordMask(group == block_first >> 6 ? block_first & 63 : 0,
                                         group == block_last >> 6 ? block_last & 63 : 63);
    while (blocks) {
      const std::uint32_t block = (group << 6) | std::uint32_t(std::countr_zero(blocks));
      blocks &= blocks - 1;
      const std::uint32_t pages =
          scaled_resolve_pages_[block] &
          PageWordMask(block == block_first ? page_first & 31 : 0,
                       block == block_last ? page_last & 31 : 31);
      if (pages) {
        return true;
      }
    }
  }
  return false;
}

bool TextureCache::IsRangeFullyScaledResolved(std::uint32_t start_unscaled,
                                              std::uint32_t length_unscaled) const {
  std::uint32_t page_first, page_last;
  if (!IsDrawResolutionScaled() ||
      !GetPageRange(start_unscaled, length_unscaled, page_first, page_last)) {
    return false;
  }
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (std::uint32_t word = page_first >> 5; word <= page_last >> 5; ++word) {
    const std::uint32_t mask = PageWordMask(word == page_first >> 5 ? page_first & 31 : 0,
                                            word == page_last >> 5 ? page_last & 31 : 31);
    if ((scaled_resolve_pages_[word] & mask) != mask) {
      return false;
    }
  }
  return true;
}

void TextureCache::ScaledResolveGlobalWatchCallbackThunk(
    std::unique_lock<std::recursive_mutex>& global_lock, void* context,
    std::uint32_t address_first, std::uint32_t address_last, bool invalidated_by_gpu) {
  static_cast<TextureCache*>(context)->ScaledResolveGlobalWatchCallback(
      global_lock, address_first, address_last, invalidated_by_gpu);
}

void TextureCache::ScaledResolveGlobalWatchCallback(std::unique_lock<std::recursive_mutex>&,
                                                    std::uint32_t address_first,
                                                    std::uint32_t address_last,
                                                    bool invalidated_by_gpu) {
  // A resolve's own write keeps its marks; the CPU overwriting resolved data
  // makes those pages ordinary guest data again.
  if (invalidated_by_gpu) {
    return;
  }
  address_first &= kPhysicalAddressMask;
  address_last &= kPhysicalAddressMask;
  if ((address_last >> 23) < (address_first >> 23)) {
    return;
  }
  const std::uint32_t page_first = address_first >> 12;
  const std::uint32_t page_last = std::max(address_last >> 12, page_first);
  const std::uint32_t block_first = page_first >> 5;
  const std::uint32_t block_last = page_last >> 5;
  const bool pre_mask = QEL_FLAG(pre_mask_resolve_l2_block);
  for (std::uint32_t group = block_first >> 6; group <= block_last >> 6; ++group) {
    std::uint64_t blocks = scaled_resolve_pages_l2_[group];
    if (pre_mask) {
      blocks &= BlockWordMask(group == block_first >> 6 ? block_first & 63 : 0,
                              group == block_last >> 6 ? block_last & 63 : 63);
    }
    while (blocks) {
      const std::uint32_t bit = std::uint32_t(std::countr_zero(blocks));
      blocks &= blocks - 1;
      const std::uint32_t block = (group << 6) | bit;
      if (block < block_first || block > block_last) {
        continue;
      }
      // Pages outside the range survive only in the first and last block.
      std::uint32_t& pages = scaled_resolve_pages_[block];
      pages &= ~PageWordMask(block == block_first ? page_first & 31 : 0,
                             block == block_last ? page_last & 31 : 31);
      if (!pages) {
        scaled_resolve_pages_l2_[group] &= ~(std::uint64_t(1) << bit);
      }
    }
  }
}

}  // namespace qel::graphics
