// Host memory: the protection tables and the byte-swapping copies.

#include "qel/core/memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::memory {

// Translates between PageAccess and page protection flags, and copies arrays while reversing the
// bytes of their elements or exchanging the halves of 32-bit ones. The public swapping copies
// choose an element size, an alignment and matching vector and scalar swaps for CopySwap. With
// SSE2 it works in 16-byte steps and leaves the remainder to SwapTail; otherwise SwapTail does
// everything. Counts are in elements, not bytes.
std::uint32_t ToWin32ProtectFlags(PageAccess access) {
  switch (access) {
    case PageAccess::kReadOnly:
    // Execute rights are dropped here, so a round trip through ToPellinProtectFlags turns
    // kExecuteReadOnly into kReadOnly.
    case PageAccess::kExecuteReadOnly:
      return kPageReadOnly;
    case PageAccess::kReadWrite:
    case PageAccess::kExecuteReadWrite:
      return kPageReadWrite;
    default:
      return kPageNoAccess;
  }
}

PageAccess ToPellinProtectFlags(std::uint32_t protect) {
  // The guard bit is masked off, so a guarded page reports its underlying access. Any other extra
  // bit makes the value match no case and gives kNoAccess.
  switch (protect & ~kPageGuard) {
    case kPageReadOnly:
      return PageAccess::kReadOnly;
    case kPageReadWrite:
      return PageAccess::kReadWrite;
    case kPageExecuteRead:
      return PageAccess::kExecuteReadOnly;
    case kPageExecuteReadWrite:
      return PageAccess::kExecuteReadWrite;
    default:
      return PageAccess::kNoAccess;
  }
}

namespace {

// One element at a time, through byte copies: any alignment.
template <std::size_t kSize, typename Swap>
void SwapTail(std::uint8_t* d, const std::uint8_t* s, std::size_t count, Swap swap) {
  using Word = std::conditional_t<kSize == 2, std::uint16_t,
                                  std::conditional_t<kSize == 4, std::uint32_t, std::uint64_t>>;
  for (std::size_t i = 0; i < count; ++i) {
    Word w;
    std::memcpy(&w, s + i * kSize, kSize);
    w = swap(w);
    std::memcpy(d + i * kSize, &w, kSize);
  }
}

// 0x11223344 becomes 0x33441122: the halves trade places and the bytes within them keep their
// order.
std::uint32_t Swap16In32(std::uint32_t w) { return (w << 16) | (w >> 16); }

#if defined(__SSE2__)
// Byte-order reversals of one vector in SSE2 shifts and shuffles (the
// baseline of every x86-64 host).
inline __m128i Swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }
inline __m128i Swap16In32(__m128i v) {
  return _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16));
}
// Halves first, then the bytes in each: 0x11223344 becomes 0x33441122, then 0x44332211.
inline __m128i Swap32(__m128i v) { return Swap16(Swap16In32(v)); }
// The shuffle exchanges the two 32-bit lanes of each 64-bit element, and Swap32 then reverses the
// bytes in each lane, which together reverses all eight.
inline __m128i Swap64(__m128i v) { return Swap32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1))); }

// Each vector is loaded before it is stored, so dest may equal src; buffers that overlap at
// different addresses are not supported.
template <bool kAligned, std::size_t kSize, typename VectorSwap, typename Swap>
void CopySwap(void* dest, const void* src, std::size_t count, VectorSwap vswap, Swap swap) {
  auto* d = static_cast<std::uint8_t*>(dest);
  auto* s = static_cast<const std::uint8_t*>(src);
  constexpr std::size_t kPerVector = 16 / kSize;
  std::size_t vectors = count / kPerVector;
  for (std::size_t i = 0; i < vectors; ++i) {
    auto* sp = reinterpret_cast<const __m128i*>(s + i * 16);
    auto* dp = reinterpret_cast<__m128i*>(d + i * 16);
    // The aligned forms fault on an address that is not a multiple of 16, so both pointers must
    // meet that.
    if constexpr (kAligned) {
      _mm_store_si128(dp, vswap(_mm_load_si128(sp)));
    } else {
      _mm_storeu_si128(dp, vswap(_mm_loadu_si128(sp)));
    }
  }
  // Ten 32-bit elements make two vectors of four; SwapTail does the other two, from byte 32 on.
  std::size_t done = vectors * kPerVector;
  SwapTail<kSize>(d + done * kSize, s + done * kSize, count - done, swap);
}
#else
// Takes the same arguments so that the callers need no variant of their own; the vector swap and
// the alignment have no effect here.
template <bool kAligned, std::size_t kSize, typename VectorSwap, typename Swap>
void CopySwap(void* dest, const void* src, std::size_t count, VectorSwap, Swap swap) {
  SwapTail<kSize>(static_cast<std::uint8_t*>(dest), static_cast<const std::uint8_t*>(src), count,
                  swap);
}
#endif

auto kSwap16 = [](std::uint16_t w) { return __builtin_bswap16(w); };
auto kSwap32 = [](std::uint32_t w) { return __builtin_bswap32(w); };
auto kSwap64 = [](std::uint64_t w) { return __builtin_bswap64(w); };
// Swap16In32 is overloaded when SSE2 is present, so its bare name could not be deduced as a
// template argument; the lambda picks the scalar one.
auto kSwap16In32 = [](std::uint32_t w) { return Swap16In32(w); };

#if defined(__SSE2__)
auto kVSwap16 = [](__m128i v) { return Swap16(v); };
auto kVSwap32 = [](__m128i v) { return Swap32(v); };
auto kVSwap64 = [](__m128i v) { return Swap64(v); };
auto kVSwap16In32 = [](__m128i v) { return Swap16In32(v); };
#else
// Placeholders that let the calls below compile without vector types.
auto kVSwap16 = nullptr;
auto kVSwap32 = nullptr;
auto kVSwap64 = nullptr;
auto kVSwap16In32 = nullptr;
#endif

}  // namespace

// The count is in 16-byte units, so 3 copies 48 bytes. memcpy does not allow overlap, hence the
// test for equal pointers; partly overlapping buffers are not handled.
void copy_128_aligned(void* dest, const void* src, std::size_t count) {
  if (count && dest != src) std::memcpy(dest, src, count * 16);
}

void copy_and_swap_16_aligned(void* dest, const void* src, std::size_t count) {
  CopySwap<true, 2>(dest, src, count, kVSwap16, kSwap16);
}
void copy_and_swap_16_unaligned(void* dest, const void* src, std::size_t count) {
  CopySwap<false, 2>(dest, src, count, kVSwap16, kSwap16);
}
void copy_and_swap_32_aligned(void* dest, const void* src, std::size_t count) {
  CopySwap<true, 4>(dest, src, count, kVSwap32, kSwap32);
}
void copy_and_swap_32_unaligned(void* dest, const void* src, std::size_t count) {
  CopySwap<false, 4>(dest, src, count, kVSwap32, kSwap32);
}
void copy_and_swap_64_aligned(void* dest, const void* src, std::size_t count) {
  CopySwap<true, 8>(dest, src, count, kVSwap64, kSwap64);
}
void copy_and_swap_64_unaligned(void* dest, const void* src, std::size_t count) {
  CopySwap<false, 8>(dest, src, count, kVSwap64, kSwap64);
}
void copy_and_swap_16_in_32_aligned(void* dest, const void* src, std::size_t count) {
  CopySwap<true, 4>(dest, src, count, kVSwap16In32, kSwap16In32);
}
void copy_and_swap_16_in_32_unaligned(void* dest, const void* src, std::size_t count) {
  CopySwap<false, 4>(dest, src, count, kVSwap16In32, kSwap16In32);
}

}  // namespace qel::memory
