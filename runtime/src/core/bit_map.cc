/*
 * Hands out indices from an array of 64-bit words in which a 1 bit means free. Acquire and Release
 * change a word by compare-and-swap, so threads can use them together without a lock; Resize and
 * Reset write plainly and need the map to themselves.
 */
#include "qel/core/bit_map.h"

#include <algorithm>
#include <atomic>

#include "qel/core/atomic.h"
#include "qel/core/bit_math.h"

namespace qel::bit {

namespace {

constexpr std::uint64_t kAllFree = ~std::uint64_t{0};
constexpr std::size_t kBitsPerWord = 64;

volatile std::int64_t* AsSigned(std::uint64_t* word) {
  return reinterpret_cast<volatile std::int64_t*>(word);
}

// Relaxed is enough: the value is only a guess that the compare-and-swap then confirms.
std::uint64_t LoadWord(std::uint64_t& word) {
  return std::atomic_ref<std::uint64_t>(word).load(std::memory_order_relaxed);
}

}  // namespace

BitMap::BitMap(std::size_t size_bits) : data_(size_bits / kBitsPerWord, kAllFree) {}

BitMap::BitMap(const std::uint64_t* data, std::size_t size_bits)
    : data_(data, data + size_bits / kBitsPerWord) {}

void BitMap::Resize(std::size_t size_bits) { data_.resize(size_bits / kBitsPerWord, kAllFree); }

void BitMap::Reset() { std::fill(data_.begin(), data_.end(), kAllFree); }

std::uint64_t BitMap::Acquire() {
  for (std::size_t i = 0; i < data_.size(); ++i) {
    std::uint64_t word = LoadWord(data_[i]);
    while (word != 0) {
      // Index 0 is a word's highest bit, so counting leading zeros finds the lowest free index:
      // with the top three bits taken it gives 3, and bit 60 is cleared.
      std::uint8_t bit = lzcnt(word);
      std::uint64_t taken = word & ~(std::uint64_t{1} << (63 - bit));
      if (thread::atomic_cas(static_cast<std::int64_t>(word), static_cast<std::int64_t>(taken),
                             AsSigned(&data_[i]))) {
        return i * kBitsPerWord + bit;
      }
      // Another thread changed the word: look at it again.
      word = LoadWord(data_[i]);
    }
  }
  return kNone;
}

void BitMap::Release(std::uint64_t index) {
  // Index 70 is bit 57 of the second word. The index must lie within the map.
  std::uint64_t& slot = data_[index / kBitsPerWord];
  std::uint64_t mask = std::uint64_t{1} << (63 - index % kBitsPerWord);
  while (true) {
    std::uint64_t word = LoadWord(slot);
    if (thread::atomic_cas(static_cast<std::int64_t>(word), static_cast<std::int64_t>(word | mask),
                           AsSigned(&slot))) {
      return;
    }
  }
}

}  // namespace qel::bit
