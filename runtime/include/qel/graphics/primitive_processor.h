#pragma once

// Guest primitive and index conversion for host draws.
//
// The static routines read and rewrite guest index streams on the CPU: scans
// for the primitive-reset index, its replacement by the host's restart value,
// conversion of triangle fans, line loops and quad lists into lists and
// strips, splitting a stream into single primitives at reset indices, and the
// transforms that mask indices to 24 bits and swap them from the guest's byte
// order. Sources are the raw words of guest memory read as host words; reset
// indices and masks are given in that raw byte order. Destinations never
// overlap sources. The routines are pure and callable from any thread; none
// allocates except the range list, which only grows.
//
// The scans and replacements work in 16-byte blocks after a scalar head that
// aligns the source; a destination requested with the source's address
// modulo 16 is then aligned too.

#include <cstdint>
#include <vector>

#include "qel/graphics/texture_format.h"
#include "qel/graphics/xenos.h"

namespace qel::graphics {

class PrimitiveProcessor {
 public:
  // Index transforms: one stateless operation applied to every index a
  // conversion writes.
  struct PassthroughIndexTransform {
    std::uint16_t operator()(std::uint16_t index) const { return index; }
    std::uint32_t operator()(std::uint32_t index) const { return index; }
  };
  struct To24NonSwappingIndexTransform {
    std::uint32_t operator()(std::uint32_t index) const { return index & 0x00FFFFFF; }
  };
  struct To24Swapping8In16IndexTransform {
    std::uint32_t operator()(std::uint32_t index) const {
      return (((index & 0x00FF00FF) << 8) | ((index >> 8) & 0x00FF00FF)) & 0x00FFFFFF;
    }
  };
  struct To24Swapping8In32IndexTransform {
    std::uint32_t operator()(std::uint32_t index) const {
      return ((index >> 24) | ((index >> 8) & 0xFF00) | ((index << 8) & 0xFF0000)) & 0x00FFFFFF;
    }
  };
  struct To24Swapping16In32IndexTransform {
    std::uint32_t operator()(std::uint32_t index) const {
      return ((index >> 16) | (index << 16)) & 0x00FFFFFF;
    }
  };

  // One primitive of a stream split at reset indices.
  struct SinglePrimitiveRange {
    // In indices from the start of the stream.
    std::uint32_t guest_offset;
    std::uint32_t guest_index_count;
    std::uint32_t host_index_count;
    bool operator==(const SinglePrimitiveRange&) const = default;
  };
  // Host indices of one primitive of `guest_index_count` indices.
  using HostIndexCountRule = std::uint32_t (*)(std::uint32_t guest_index_count);

  static constexpr std::uint32_t GetTriangleFanListIndexCount(std::uint32_t count) {
    return count < 3 ? 0 : 3 * count - 6;
  }
  static constexpr std::uint32_t GetLineLoopStripIndexCount(std::uint32_t count) {
    return count < 2 ? 0 : count + 1;
  }
  static constexpr std::uint32_t GetQuadListTriangleListIndexCount(std::uint32_t count) {
    return (count / 4) * 6;
  }

  // Whether some index equals the reset index (32-bit: index & mask).
  // Stops at the first match.
  static bool IsResetUsed(const std::uint16_t* source, std::uint32_t count,
                          std::uint16_t reset_index);
  static bool IsResetUsed(const std::uint32_t* source, std::uint32_t count,
                          std::uint32_t reset_index, std::uint32_t mask);
  // Whether the reset index occurs and, for a reset index other than
  // 0xFFFF, whether 0xFFFF occurs as a real index (always false for 0xFFFF).
  static void Get16BitResetIndexUsage(const std::uint16_t* source, std::uint32_t count,
                                      std::uint16_t reset_index, bool& is_reset_index_used,
                                      bool& is_ffff_used_as_vertex_index);

  // The reset index becomes 0xFFFF; other indices are copied.
  static void ReplaceResetIndex16To16(std::uint16_t* dest, const std::uint16_t* source,
                                      std::uint32_t count, std::uint16_t reset_index);
  // The reset index becomes 0xFFFFFFFF; other indices are zero-extended.
  static void ReplaceResetIndex16To24(std::uint32_t* dest, const std::uint16_t* source,
                                      std::uint32_t count, std::uint16_t reset_index);
  // With m = index & mask: 0xFFFFFFFF when m equals the reset index, else m
  // swapped by the endian mode.
  template <xenos::Endian kEndian>
  static void ReplaceResetIndex32To24(std::uint32_t* dest, const std::uint32_t* source,
                                      std::uint32_t count, std::uint32_t reset_index,
                                      std::uint32_t mask);

  // Single-primitive conversions; `count` source indices. Fans of fewer than
  // 3 and loops of fewer than 2 write nothing; indices after the last whole
  // quad are ignored.
  template <typename Index, typename Transform>
  static void TriangleFanToList(Index* dest, const Index* source, std::uint32_t count,
                                const Transform& transform);
  template <typename Index, typename Transform>
  static void LineLoopToStrip(Index* dest, const Index* source, std::uint32_t count,
                              const Transform& transform);
  template <typename Index, typename Transform>
  static void QuadListToTriangleList(Index* dest, const Index* source, std::uint32_t count,
                                     const Transform& transform);

  // Splits the stream at reset indices and appends each segment whose host
  // count (by the rule) is not 0 to `ranges`; returns the total host count.
  static std::uint32_t GetMultiPrimitiveHostIndexCountAndRanges(
      HostIndexCountRule host_index_count_rule, const std::uint16_t* source, std::uint32_t count,
      std::uint16_t reset_index, std::vector<SinglePrimitiveRange>& ranges);
  static std::uint32_t GetMultiPrimitiveHostIndexCountAndRanges(
      HostIndexCountRule host_index_count_rule, const std::uint32_t* source, std::uint32_t count,
      std::uint32_t reset_index, std::uint32_t mask, std::vector<SinglePrimitiveRange>& ranges);

  // Converts each range by the single-primitive conversion of the guest type
  // (quad list, line loop, triangle fan), writing the ranges one after the
  // other; other types write nothing.
  template <typename Index, typename Transform>
  static void ConvertSinglePrimitiveRanges(Index* dest, const Index* source,
                                           xenos::PrimitiveType source_primitive_type,
                                           const Transform& transform,
                                           const SinglePrimitiveRange* ranges_begin,
                                           const SinglePrimitiveRange* ranges_end);
};

}  // namespace qel::graphics
