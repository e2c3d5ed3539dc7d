#pragma once

// A doubly linked list whose link records live in guest memory, inside guest
// structures (the kernel's queue of deferred procedure calls), while its head
// lives on the host. Entries are inserted at the head.
//
// An entry is 8 bytes at the address the caller gives: the big-endian guest
// addresses of the following entry and of the preceding one (0 for the
// first). An entry in no list has both links 0. The empty head and the end of
// the chain are kEmptyMarker, never a guest address that is read or written.
//
// Threads: no lock of its own. Users hold the global critical region around
// every test-and-change sequence (insert only when not queued, and so on).

#include <cstdint>

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::system::util {

class NativeList {
 public:
  static constexpr std::uint32_t kEmptyMarker = 0xE0FE0FFF;

  // A list without memory; unusable until replaced.
  NativeList() = default;
  // An empty list over `memory`.
  explicit NativeList(memory::Memory* memory);

  void Insert(std::uint32_t entry);
  // Whether the entry has a link or is the head.
  bool IsQueued(std::uint32_t entry) const;
  // Unlinks the entry and zeroes its links.
  void Remove(std::uint32_t entry);
  // Removes and returns the first entry; 0 when the list is empty.
  std::uint32_t Shift();
  bool HasPending() const { return head_ != kEmptyMarker; }

  std::uint32_t head() const { return head_; }

 private:
  std::uint32_t next(std::uint32_t entry) const;
  std::uint32_t prev(std::uint32_t entry) const;
  void set_next(std::uint32_t entry, std::uint32_t value);
  void set_prev(std::uint32_t entry, std::uint32_t value);
  // A link that names an entry (neither the end marker nor 0).
  static bool IsEntry(std::uint32_t link) { return link != kEmptyMarker && link != 0; }

  memory::Memory* memory_ = nullptr;
  std::uint32_t head_ = kEmptyMarker;
};

}  // namespace qel::system::util
