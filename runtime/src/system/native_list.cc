/*
 * Keeps a doubly linked list whose links live in guest memory, as two big-endian words at the
 * start of each entry: next at offset 0, prev at offset 4. Only the head is held on the host.
 * Nothing here takes a lock, so callers must serialize access.
 */
#include "qel/system/native_list.h"

#include "qel/core/byte_order.h"
#include "qel/memory/xmemory.h"

namespace qel::system::util {

NativeList::NativeList(memory::Memory* memory) : memory_(memory) {}

std::uint32_t NativeList::next(std::uint32_t entry) const {
  return LoadBigEndian<std::uint32_t>(memory_->TranslateVirtual(entry));
}

std::uint32_t NativeList::prev(std::uint32_t entry) const {
  return LoadBigEndian<std::uint32_t>(memory_->TranslateVirtual(entry) + 4);
}

void NativeList::set_next(std::uint32_t entry, std::uint32_t value) {
  StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(entry), value);
}

void NativeList::set_prev(std::uint32_t entry, std::uint32_t value) {
  StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(entry) + 4, value);
}

// Adds at the front: after inserting A and then B, B links to A and Shift returns B first.
void NativeList::Insert(std::uint32_t entry) {
  // The first entry's `next` is the end marker, so that removing the last
  // entry leaves the head empty.
  set_next(entry, head_);
  set_prev(entry, 0);
  if (head_ != kEmptyMarker) set_prev(head_, entry);
  head_ = entry;
}

bool NativeList::IsQueued(std::uint32_t entry) const {
  return next(entry) != 0 || prev(entry) != 0 || entry == head_;
}

void NativeList::Remove(std::uint32_t entry) {
  const std::uint32_t n = next(entry);
  const std::uint32_t p = prev(entry);
  if (entry == head_) {
    head_ = IsEntry(n) ? n : kEmptyMarker;
    if (IsEntry(n)) set_prev(n, 0);
  } else {
    if (IsEntry(p)) set_next(p, n);
    if (IsEntry(n)) set_prev(n, p);
  }
  // IsQueued reads zero links on a non-head entry as not queued, so both are wiped.
  set_next(entry, 0);
  set_prev(entry, 0);
}

std::uint32_t NativeList::Shift() {
  if (head_ == kEmptyMarker) return 0;
  const std::uint32_t entry = head_;
  Remove(entry);
  return entry;
}

}  // namespace qel::system::util
