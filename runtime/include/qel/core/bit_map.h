#pragma once

// A lock-free allocator of small integer indices (hardware context slots,
// for example). A set bit marks a free index; index i is bit (63 - i % 64) of
// word i / 64, so index 0 is the top bit of the first word. The index count
// is the requested count rounded down to a multiple of 64.
//
// Acquire and Release may run on any number of threads at once; the
// constructors, Resize and Reset must not overlap with them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::bit {

class BitMap {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  BitMap() = default;  // no indices: every Acquire fails
  // size_bits / 64 words, every index free.
  explicit BitMap(std::size_t size_bits);
  // size_bits / 64 words copied from `data`.
  BitMap(const std::uint64_t* data, std::size_t size_bits);

  // size_bits / 64 words: extra words are cut off, kept words keep their
  // state, added words start all free.
  void Resize(std::size_t size_bits);

  // The lowest free index, now marked used; kNone when none is free.
  std::uint64_t Acquire();
  // Marks the index free again. The index must be below the index count.
  void Release(std::uint64_t index);
  // Marks every index free.
  void Reset();

  std::vector<std::uint64_t>& data() { return data_; }
  const std::vector<std::uint64_t>& data() const { return data_; }

 private:
  std::vector<std::uint64_t> data_;
};

}  // namespace qel::bit
