#pragma once

// A per-frame table of 32-bit guest keys (contexts, meshes) for the scene
// assembly's passes: open addressing over FNV-1a, emptied in O(1) by moving
// to a new stamp, so that a steady frame neither allocates nor frees. A
// node-based set made and freed thousands of nodes a frame.
//
// Threads: a plain value; each pass keeps its own table (thread-local
// scratch of the guest render thread).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sorvane::native_scene {

class FrameKeyTable {
 public:
  // Empties the table with room for `count` keys at a load of at most 1/2.
  void Clear(std::size_t count) {
    std::size_t capacity = 64;
    while (capacity < 2 * count) capacity *= 2;
    if (capacity > slots_.size()) {
      slots_.assign(capacity, Slot{});
      stamp_ = 0;
    }
    if (++stamp_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      stamp_ = 1;
    }
    size_ = 0;
  }
  // Inserts `key` with `value` when absent; the stored value and whether
  // the key was new. Only after a Clear.
  std::pair<std::uint32_t, bool> Insert(std::uint32_t key, std::uint32_t value) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.stamp != stamp_) {
        slot = {key, value, stamp_};
        ++size_;
        return {value, true};
      }
      if (slot.key == key) return {slot.value, false};
    }
  }
  // Whether `key` was inserted since the last Clear.
  bool Contains(std::uint32_t key) const {
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.stamp != stamp_) return false;
      if (slot.key == key) return true;
    }
  }
  std::size_t size() const { return size_; }
  // Asks the cache for the slot where a lookup of `key` starts; only after
  // a Clear, which leaves at least 64 slots. Inlined always: GCC takes a
  // function of nothing but the hint for one without effect and drops its
  // calls.
  [[gnu::always_inline]] void Prefetch(std::uint32_t key) const {
    __builtin_prefetch(slots_.data() + (Hash(key) & (slots_.size() - 1)));
  }

 private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint32_t value = 0;
    std::uint32_t stamp = 0;  // occupied in the table's current stamp
  };
  // FNV-1a over the key's four bytes, low byte first.
  static std::size_t Hash(std::uint32_t key) {
    constexpr std::uint64_t kPrime = 0x100000001B3ull;
    std::uint64_t h = 0xCBF29CE484222325ull;
    h = (h ^ (key & 0xFF)) * kPrime;
    h = (h ^ ((key >> 8) & 0xFF)) * kPrime;
    h = (h ^ ((key >> 16) & 0xFF)) * kPrime;
    h = (h ^ (key >> 24)) * kPrime;
    return std::size_t(h);
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const std::uint32_t old_stamp = stamp_;
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{});
    stamp_ = 1;
    size_ = 0;
    for (const Slot& slot : old) {
      if (slot.stamp == old_stamp) Insert(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  std::uint32_t stamp_ = 0;
  std::size_t size_ = 0;
};

}  // namespace sorvane::native_scene
