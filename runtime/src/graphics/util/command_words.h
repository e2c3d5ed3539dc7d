#pragma once

// The word array of a deferred command stream (the Vulkan command buffer's
// and the Direct3D 12 command list's): appended a few words at a time for
// every recorded command, read back whole at replay. Readers see it as a
// contiguous range of 64-bit words (size, data, indexing, iteration, spans);
// appending makes room once and zeroes the new words in place, with none of
// the per-word checks of a vector's push_back, because every command of
// every draw comes through here.
//
// One thread at a time, like the streams that own it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace qel::graphics {

class CommandWords {
 public:
  CommandWords() = default;
  CommandWords(const CommandWords&) = delete;
  CommandWords& operator=(const CommandWords&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  const std::uint64_t* data() const { return words_.get(); }
  std::uint64_t* data() { return words_.get(); }
  const std::uint64_t* begin() const { return words_.get(); }
  const std::uint64_t* end() const { return words_.get() + size_; }
  const std::uint64_t& operator[](std::size_t index) const { return words_[index]; }
  std::uint64_t& operator[](std::size_t index) { return words_[index]; }

  // Empties the array, keeping its capacity.
  void clear() { size_ = 0; }
  // At least `capacity` words without a new allocation.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) Reallocate(capacity);
  }

  // Appends `count` zeroed words and returns the first, valid until the
  // next append; the capacity at least doubles when it runs out.
  std::uint64_t* Append(std::size_t count) {
    if (capacity_ - size_ < count) [[unlikely]] Grow(count);
    std::uint64_t* words = words_.get() + size_;
    size_ += count;
    if (count - 1 < kSpareWords) {
      // A command's few words (count 1 to kSpareWords) are cleared as one
      // block of a fixed size, a few vector stores: a clear of a variable
      // length becomes a string instruction whose start-up costs more than
      // the command's recording. The block may reach into the spare words
      // past the capacity, which no reader sees.
      std::memset(words, 0, kSpareWords * sizeof(std::uint64_t));
    } else {
      std::memset(words, 0, count * sizeof(std::uint64_t));
    }
    return words;
  }

 private:
  [[gnu::noinline]] void Grow(std::size_t count) {
    const std::size_t doubled = 2 * capacity_;
    Reallocate(doubled > size_ + count ? doubled : size_ + count);
  }
  void Reallocate(std::size_t capacity) {
    std::unique_ptr<std::uint64_t[]> words(new std::uint64_t[capacity + kSpareWords]);
    if (size_) std::memcpy(words.get(), words_.get(), size_ * sizeof(std::uint64_t));
    words_ = std::move(words);
    capacity_ = capacity;
  }

  // Allocated past the capacity, for the fixed-size clear of Append.
  static constexpr std::size_t kSpareWords = 8;

  std::unique_ptr<std::uint64_t[]> words_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qel::graphics
