#include "qel/core/bit_range.h"

#include <bit>

namespace qel::bit {

namespace {

constexpr std::size_t kBitsPerWord = 64;

// The index of the first bit in [position, end) whose value equals `set`, or
// end. Whole words are skipped with one compare each.
std::size_t FindNext(const std::uint64_t* bits, std::size_t position, std::size_t end, bool set) {
  while (position < end) {
    const std::size_t word_index = position / kBitsPerWord;
    const unsigned shift = unsigned(position % kBitsPerWord);
    std::uint64_t word = set ? bits[word_index] : ~bits[word_index];
    word >>= shift;
    if (word != 0) {
      const std::size_t found = position + std::size_t(std::countr_zero(word));
      return found < end ? found : end;
    }
    position += kBitsPerWord - shift;
  }
  return end;
}

}  // namespace

std::pair<std::size_t, std::size_t> GetNextRangeUnset(const std::uint64_t* bits, std::size_t first,
                                                      std::size_t count) {
  const std::size_t end = first + count;
  const std::size_t run_start = FindNext(bits, first, end, false);
  if (run_start == end) {
    return {end, 0};
  }
  const std::size_t run_end = FindNext(bits, run_start, end, true);
  return {run_start, run_end - run_start};
}

}  // namespace qel::bit
