#pragma once

// xenos::GpuSwap of 16 bytes at once with SSE2 (the x86-64 baseline), for
// the index and texture conversions that swap long runs of guest GPU data.

#include <emmintrin.h>

#include "qel/graphics/texture_format.h"

namespace qel::graphics::internal {

template <xenos::Endian kEndian>
inline __m128i GpuSwapVector(__m128i value) {
  switch (kEndian) {
    case xenos::Endian::k8in16:
      return _mm_or_si128(_mm_slli_epi16(value, 8), _mm_srli_epi16(value, 8));
    case xenos::Endian::k8in32:
      return GpuSwapVector<xenos::Endian::k8in16>(GpuSwapVector<xenos::Endian::k16in32>(value));
    case xenos::Endian::k16in32:
      return _mm_or_si128(_mm_slli_epi32(value, 16), _mm_srli_epi32(value, 16));
    case xenos::Endian::kNone:
      break;
  }
  return value;
}

}  // namespace qel::graphics::internal
