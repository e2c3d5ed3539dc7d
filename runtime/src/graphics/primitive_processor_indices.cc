// The index scans and conversions of PrimitiveProcessor.
//
// Scans and reset-index replacements run over 16-byte blocks with SSE2 (the
// x86-64 baseline): a scalar head until the source is 16-byte aligned, the
// blocks, then a scalar tail.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "graphics/gpu_swap_vector.h"
#include "qel/graphics/primitive_processor.h"

namespace qel::graphics {

namespace {

// SSE2 register width in bytes. HeadCount uses it as a bit mask, so it must stay a power of two,
// and the 8-index and 4-index strides of the block loops assume this same size.
constexpr std::uintptr_t kBlockBytes = 16;

// Indices before the source reaches a 16-byte boundary, at most count.
template <typename Index>
std::uint32_t HeadCount(const Index* source, std::uint32_t count) {
  const std::uintptr_t misalignment = reinterpret_cast<std::uintptr_t>(source) & (kBlockBytes - 1);
  const std::uint32_t head =
      misalignment == 0 ? 0 : std::uint32_t((kBlockBytes - misalignment) / sizeof(Index));
  // Capping at count keeps the head loops inside short streams. In that case the head consumes
  // everything, and the block and tail loops that follow do nothing.
  return head < count ? head : count;
}

// This is the aligned load, which faults on an address that is not a multiple of 16. Callers reach
// it only after the HeadCount loop and then advance by whole blocks, which keeps the address
// aligned.
__m128i Load(const void* aligned_source) {
  return _mm_load_si128(static_cast<const __m128i*>(aligned_source));
}

// The store is unaligned because the head count is derived from the source address alone, so dest
// can sit at any offset within a block.
void Store(void* dest, __m128i value) { _mm_storeu_si128(static_cast<__m128i*>(dest), value); }

// The position of the first index of the segment's end (a reset index or the
// end of the stream) at or after `position`.
std::uint32_t FindReset(const std::uint16_t* source, std::uint32_t position, std::uint32_t count,
                        std::uint16_t reset_index, std::uint32_t) {
  while (position < count && source[position] != reset_index) ++position;
  // Equals count when no reset index is left, which SplitAtResets takes as the end of the stream.
  // The unnamed last parameter gives both overloads the same call shape, so that template can
  // serve either index size.
  return position;
}

// The mask is applied to the source index but not to reset_index, so the caller must pass a reset
// index with the masked-out bits already clear, or nothing ever matches.
std::uint32_t FindReset(const std::uint32_t* source, std::uint32_t position, std::uint32_t count,
                        std::uint32_t reset_index, std::uint32_t mask) {
  while (position < count && (source[position] & mask) != reset_index) ++position;
  return position;
}

// Appends one range per segment between reset indices and returns the sum of their host index
// counts. Existing entries in ranges are kept. With R as the reset and a rule giving 6 for 4
// indices and 0 for none, the stream 0 1 2 3 R R 4 5 6 7 adds {0, 4, 6} and {6, 4, 6} and returns
// 12.
template <typename Index>
std::uint32_t SplitAtResets(PrimitiveProcessor::HostIndexCountRule rule, const Index* source,
                            std::uint32_t count, Index reset_index, std::uint32_t mask,
                            std::vector<PrimitiveProcessor::SinglePrimitiveRange>& ranges) {
  std::uint32_t total = 0;
  std::uint32_t position = 0;
  while (true) {
    const std::uint32_t reset = FindReset(source, position, count, reset_index, mask);
    const std::uint32_t length = reset - position;
    const std::uint32_t host_count = rule(length);
    // Segments for which the rule yields no host indices are dropped. The rule is also called with
    // length 0, for adjacent resets, a leading or trailing reset, or an empty stream, so it has to
    // accept that.
    if (host_count != 0) {
      ranges.push_back({position, length, host_count});
      total += host_count;
    }
    // Checked after the segment is recorded, so the last one, which ends at count and not at a
    // reset, is still counted. A reset in the final slot leads to one more pass with length 0,
    // which then exits here.
    if (reset >= count) {
      return total;
    }
    // Steps over the reset index so that it belongs to neither neighbouring segment.
    position = reset + 1;
  }
}

}  // namespace

// Stops at the first match, so the whole stream is read only when the reset index is absent or
// appears at the very end. An empty stream returns false.
bool PrimitiveProcessor::IsResetUsed(const std::uint16_t* source, std::uint32_t count,
                                     std::uint16_t reset_index) {
  std::uint32_t i = 0;
  for (const std::uint32_t head = HeadCount(source, count); i < head; ++i) {
    if (source[i] == reset_index) return true;
  }
  // The cast only changes the type to what the intrinsic takes. The equality compare works on bit
  // patterns, so signedness has no effect.
  const __m128i reset = _mm_set1_epi16(std::int16_t(reset_index));
  for (; i + 8 <= count; i += 8) {
    // Each matching 16-bit lane sets two bits in the byte mask, so any nonzero value means at
    // least one of the eight indices is the reset.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(Load(source + i), reset)) != 0) return true;
  }
  for (; i < count; ++i) {
    if (source[i] == reset_index) return true;
  }
  return false;
}

// Bits outside the mask are ignored in the source only, so reset_index must already be masked.
// With mask 0x00FFFFFF and reset 0x00FFFFFF, a source index of 0xAAFFFFFF counts as a reset.
bool PrimitiveProcessor::IsResetUsed(const std::uint32_t* source, std::uint32_t count,
                                     std::uint32_t reset_index, std::uint32_t mask) {
  std::uint32_t i = 0;
  for (const std::uint32_t head = HeadCount(source, count); i < head; ++i) {
    if ((source[i] & mask) == reset_index) return true;
  }
  const __m128i reset = _mm_set1_epi32(std::int32_t(reset_index));
  const __m128i mask_vector = _mm_set1_epi32(std::int32_t(mask));
  for (; i + 4 <= count; i += 4) {
    const __m128i masked = _mm_and_si128(Load(source + i), mask_vector);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(masked, reset)) != 0) return true;
  }
  for (; i < count; ++i) {
    if ((source[i] & mask) == reset_index) return true;
  }
  return false;
}

// Answers two questions in one pass: whether the reset index occurs, and whether 0xFFFF occurs as
// an ordinary index. The second matters because ReplaceResetIndex16To16 writes 0xFFFF for resets,
// after which such a vertex index could no longer be told apart from them.
void PrimitiveProcessor::Get16BitResetIndexUsage(const std::uint16_t* source, std::uint32_t count,
                                                 std::uint16_t reset_index,
                                                 bool& is_reset_index_used,
                                                 bool& is_ffff_used_as_vertex_index) {
  is_ffff_used_as_vertex_index = false;
  // When the reset index is 0xFFFF itself, each occurrence is a reset and not a vertex, so the
  // second answer stays false and the early-exit scan is enough.
  if (reset_index == 0xFFFF) {
    is_reset_index_used = IsResetUsed(source, count, reset_index);
    return;
  }
  bool reset_used = false;
  bool ffff_used = false;
  std::uint32_t i = 0;
  for (const std::uint32_t head = HeadCount(source, count); i < head; ++i) {
    reset_used |= source[i] == reset_index;
    ffff_used |= source[i] == 0xFFFF;
  }
  const __m128i reset = _mm_set1_epi16(std::int16_t(reset_index));
  const __m128i ffff = _mm_set1_epi16(-1);
  // Matches are accumulated across blocks and tested once after the loop. There is no early exit,
  // since finding one of the values says nothing about the other.
  __m128i reset_found = _mm_setzero_si128();
  __m128i ffff_found = _mm_setzero_si128();
  for (; i + 8 <= count; i += 8) {
    const __m128i indices = Load(source + i);
    reset_found = _mm_or_si128(reset_found, _mm_cmpeq_epi16(indices, reset));
    ffff_found = _mm_or_si128(ffff_found, _mm_cmpeq_epi16(indices, ffff));
  }
  reset_used |= _mm_movemask_epi8(reset_found) != 0;
  ffff_used |= _mm_movemask_epi8(ffff_found) != 0;
  for (; i < count; ++i) {
    reset_used |= source[i] == reset_index;
    ffff_used |= source[i] == 0xFFFF;
  }
  is_reset_index_used = reset_used;
  is_ffff_used_as_vertex_index = ffff_used;
}

// Source indices that are already 0xFFFF pass through unchanged and become resets in the output,
// so Get16BitResetIndexUsage is the check for whether this conversion keeps the meaning of the
// stream. The byte order of the indices is left alone.
void PrimitiveProcessor::ReplaceResetIndex16To16(std::uint16_t* dest, const std::uint16_t* source,
                                                 std::uint32_t count, std::uint16_t reset_index) {
  std::uint32_t i = 0;
  for (const std::uint32_t head = HeadCount(source, count); i < head; ++i) {
    dest[i] = source[i] == reset_index ? 0xFFFF : source[i];
  }
  const __m128i reset = _mm_set1_epi16(std::int16_t(reset_index));
  for (; i + 8 <= count; i += 8) {
    const __m128i indices = Load(source + i);
    // The compare is all ones where the reset index is, which is 0xFFFF.
    Store(dest + i, _mm_or_si128(indices, _mm_cmpeq_epi16(indices, reset)));
  }
  for (; i < count; ++i) {
    dest[i] = source[i] == reset_index ? 0xFFFF : source[i];
  }
}

// Widening keeps a vertex index of 0xFFFF distinct from a reset: with reset 0x1234, 0x1234 becomes
// 0xFFFFFFFF while 0xFFFF becomes 0x0000FFFF. dest needs room for count 32-bit indices, twice the
// bytes of the source.
void PrimitiveProcessor::ReplaceResetIndex16To24(std::uint32_t* dest, const std::uint16_t* source,
                                                 std::uint32_t count, std::uint16_t reset_index) {
  std::uint32_t i = 0;
  for (const std::uint32_t head = HeadCount(source, count); i < head; ++i) {
    dest[i] = source[i] == reset_index ? 0xFFFFFFFF : source[i];
  }
  const __m128i reset = _mm_set1_epi16(std::int16_t(reset_index));
  for (; i + 8 <= count; i += 8) {
    const __m128i indices = Load(source + i);
    const __m128i is_reset = _mm_cmpeq_epi16(indices, reset);
    // Widening with the compare as the high halves turns the reset index
    // into 0xFFFFFFFF and zero-extends the others.
    const __m128i low_halves = _mm_or_si128(indices, is_reset);
    // One source block fills two dest blocks. The low unpack yields indices 0 to 3 and the high
    // one 4 to 7, so stream order is preserved.
    Store(dest + i, _mm_unpacklo_epi16(low_halves, is_reset));
    Store(dest + i + 4, _mm_unpackhi_epi16(low_halves, is_reset));
  }
  for (; i < count; ++i) {
    dest[i] = source[i] == reset_index ? 0xFFFFFFFF : source[i];
  }
}

// Masks, compares, then swaps. Both mask and reset_index are therefore in the byte order of the
// source, not of the output. Resets come out as 0xFFFFFFFF whatever kEndian is.
template <xenos::Endian kEndian>
void PrimitiveProcessor::ReplaceResetIndex32To24(std::uint32_t* dest, const std::uint32_t* source,
                                                 std::uint32_t count, std::uint32_t reset_index,
                                                 std::uint32_t mask) {
  // Must give the same result as the block loop below, since the alignment of source decides which
  // indices go through which path.
  auto scalar = [&](std::uint32_t index) {
    const std::uint32_t masked = index & mask;
    return masked == reset_index ? 0xFFFFFFFF : xenos::GpuSwap(masked, kEndian);
  };
  std::uint32_t i = 0;
  for (const std::uint32_t head = HeadCount(source, count); i < head; ++i) {
    dest[i] = scalar(source[i]);
  }
  const __m128i reset = _mm_set1_epi32(std::int32_t(reset_index));
  const __m128i mask_vector = _mm_set1_epi32(std::int32_t(mask));
  for (; i + 4 <= count; i += 4) {
    // The compare uses the masked value before swapping, as reset_index is unswapped. Its all-ones
    // lanes are OR-ed in after the swap and so override whatever the swapped reset index would be.
    const __m128i masked = _mm_and_si128(Load(source + i), mask_vector);
    Store(dest + i, _mm_or_si128(internal::GpuSwapVector<kEndian>(masked),
                                 _mm_cmpeq_epi32(masked, reset)));
  }
  for (; i < count; ++i) {
    dest[i] = scalar(source[i]);
  }
}

// The template body is defined in this source file, so callers elsewhere link against these
// explicit instances. Using another kEndian value from outside needs a further instance here.
template void PrimitiveProcessor::ReplaceResetIndex32To24<xenos::Endian::kNone>(
    std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void PrimitiveProcessor::ReplaceResetIndex32To24<xenos::Endian::k8in16>(
    std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void PrimitiveProcessor::ReplaceResetIndex32To24<xenos::Endian::k8in32>(
    std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t);
template void PrimitiveProcessor::ReplaceResetIndex32To24<xenos::Endian::k16in32>(
    std::uint32_t*, const std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t);

// Writes 3 * (count - 2) indices. The fan 0 1 2 3 becomes 1 2 0, 2 3 0: the shared vertex goes
// last, which only rotates each triangle and so keeps its winding. dest must not overlap source,
// because the output outgrows the input and would overwrite indices not yet read.
template <typename Index, typename Transform>
void PrimitiveProcessor::TriangleFanToList(Index* dest, const Index* source, std::uint32_t count,
                                           const Transform& transform) {
  // Fewer than three indices form no triangle. Returning here also avoids reading source[0] of an
  // empty stream and keeps the count consistent with a host count of zero.
  if (count < 3) return;
  const Index first = Index(transform(source[0]));
  for (std::uint32_t k = 2; k < count; ++k) {
    *dest++ = Index(transform(source[k - 1]));
    *dest++ = Index(transform(source[k]));
    *dest++ = first;
  }
}

// Writes count + 1 indices, repeating the first one to close the loop: 0 1 2 becomes 0 1 2 0. With
// fewer than two indices nothing is written.
template <typename Index, typename Transform>
void PrimitiveProcessor::LineLoopToStrip(Index* dest, const Index* source, std::uint32_t count,
                                         const Transform& transform) {
  if (count < 2) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    dest[i] = Index(transform(source[i]));
  }
  // Read from source again and not copied from dest, so source must still hold its original first
  // index at this point.
  dest[count] = Index(transform(source[0]));
}

// Splits each quad along the diagonal between its first and third vertices, so 0 1 2 3 becomes 0 1
// 2, 0 2 3. The integer division drops an incomplete last quad: 10 indices give 2 quads and 12
// output indices.
template <typename Index, typename Transform>
void PrimitiveProcessor::QuadListToTriangleList(Index* dest, const Index* source,
                                                std::uint32_t count, const Transform& transform) {
  for (std::uint32_t quad = 0; quad < count / 4; ++quad) {
    const Index a = Index(transform(source[4 * quad]));
    const Index c = Index(transform(source[4 * quad + 2]));
    *dest++ = a;
    *dest++ = Index(transform(source[4 * quad + 1]));
    *dest++ = c;
    *dest++ = a;
    *dest++ = c;
    *dest++ = Index(transform(source[4 * quad + 3]));
  }
}

std::uint32_t PrimitiveProcessor::GetMultiPrimitiveHostIndexCountAndRanges(
    HostIndexCountRule host_index_count_rule, const std::uint16_t* source, std::uint32_t count,
    std::uint16_t reset_index, std::vector<SinglePrimitiveRange>& ranges) {
  // The mask argument only fills the shared signature, as the 16-bit FindReset ignores it.
  return SplitAtResets(host_index_count_rule, source, count, reset_index, 0xFFFF, ranges);
}

// As in the other 32-bit scans, reset_index must already have the bits outside mask cleared. The
// segment lengths passed to the rule are in guest indices, without the resets.
std::uint32_t PrimitiveProcessor::GetMultiPrimitiveHostIndexCountAndRanges(
    HostIndexCountRule host_index_count_rule, const std::uint32_t* source, std::uint32_t count,
    std::uint32_t reset_index, std::uint32_t mask, std::vector<SinglePrimitiveRange>& ranges) {
  return SplitAtResets(host_index_count_rule, source, count, reset_index, mask, ranges);
}

// Converts each range on its own and packs the results one after another in dest. Reset indices
// are not part of any range that SplitAtResets builds, so they never reach the transform.
template <typename Index, typename Transform>
void PrimitiveProcessor::ConvertSinglePrimitiveRanges(Index* dest, const Index* source,
                                                      xenos::PrimitiveType source_primitive_type,
                                                      const Transform& transform,
                                                      const SinglePrimitiveRange* ranges_begin,
                                                      const SinglePrimitiveRange* ranges_end) {
  using Conversion = void (*)(Index*, const Index*, std::uint32_t, const Transform&);
  Conversion conversion;
  switch (source_primitive_type) {
    case xenos::PrimitiveType::kQuadList:
      conversion = &QuadListToTriangleList<Index, Transform>;
      break;
    case xenos::PrimitiveType::kLineLoop:
      conversion = &LineLoopToStrip<Index, Transform>;
      break;
    case xenos::PrimitiveType::kTriangleFan:
      conversion = &TriangleFanToList<Index, Transform>;
      break;
    // Other primitive types have no conversion here, so dest is left untouched. Returning also
    // keeps the unassigned function pointer from being called.
    default:
      return;
  }
  for (const SinglePrimitiveRange* range = ranges_begin; range != ranges_end; ++range) {
    conversion(dest, source + range->guest_offset, range->guest_index_count, transform);
    // Advances by the count stored in the range, not by what the conversion wrote, so the rule
    // that produced the ranges must agree with the conversion. For n indices that is 3 * (n - 2)
    // for fans, n + 1 for line loops and 6 * (n / 4) for quads. A smaller count would let the next
    // range overwrite this one's output.
    dest += range->host_index_count;
  }
}

// The instances the draw path uses: 16-bit indices as they are, 32-bit ones
// as they are or masked to 24 bits from each guest byte order.
#define QEL_INDEX_CONVERSIONS(Index, Transform)                                                   \
  template void PrimitiveProcessor::TriangleFanToList<Index, PrimitiveProcessor::Transform>(      \
      Index*, const Index*, std::uint32_t, const PrimitiveProcessor::Transform&);                 \
  template void PrimitiveProcessor::LineLoopToStrip<Index, PrimitiveProcessor::Transform>(        \
      Index*, const Index*, std::uint32_t, const PrimitiveProcessor::Transform&);                 \
  template void PrimitiveProcessor::QuadListToTriangleList<Index, PrimitiveProcessor::Transform>( \
      Index*, const Index*, std::uint32_t, const PrimitiveProcessor::Transform&);                 \
  template void                                                                                   \
  PrimitiveProcessor::ConvertSinglePrimitiveRanges<Index, PrimitiveProcessor::Transform>(         \
      Index*, const Index*, xenos::PrimitiveType, const PrimitiveProcessor::Transform&,           \
      const PrimitiveProcessor::SinglePrimitiveRange*,                                            \
      const PrimitiveProcessor::SinglePrimitiveRange*);
// Each line instantiates all four conversion templates for one pair of index and transform types.
// The macro adds the class qualifier to the transform name itself. A pair used from another source
// file needs its own line here, or it fails to link.
QEL_INDEX_CONVERSIONS(std::uint16_t, PassthroughIndexTransform)
QEL_INDEX_CONVERSIONS(std::uint32_t, PassthroughIndexTransform)
QEL_INDEX_CONVERSIONS(std::uint32_t, To24NonSwappingIndexTransform)
QEL_INDEX_CONVERSIONS(std::uint32_t, To24Swapping8In16IndexTransform)
QEL_INDEX_CONVERSIONS(std::uint32_t, To24Swapping8In32IndexTransform)
QEL_INDEX_CONVERSIONS(std::uint32_t, To24Swapping16In32IndexTransform)
#undef QEL_INDEX_CONVERSIONS

}  // namespace qel::graphics
