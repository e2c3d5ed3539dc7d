#pragma once

// Circular doubly linked lists whose heads and entries live in guest memory
// (X_LIST_ENTRY: big-endian forward and backward guest addresses), as the
// console kernel keeps its APC queues and process thread lists. An empty
// head points to itself both ways.
//
// Threads: no locking here; callers hold the guest spin lock that guards the
// list.

#include <cstdint>

#include "qel/memory/xmemory.h"
#include "qel/system/xobject.h"

namespace qel::system::util {

inline X_LIST_ENTRY* GuestListEntry(memory::Memory* memory, std::uint32_t address) {
  return memory->TranslateVirtual<X_LIST_ENTRY*>(address);
}

// Makes `head` an empty list.
inline void InitializeGuestList(memory::Memory* memory, std::uint32_t head) {
  X_LIST_ENTRY* entry = GuestListEntry(memory, head);
  entry->flink_ptr = head;
  entry->blink_ptr = head;
}

inline bool IsGuestListEmpty(memory::Memory* memory, std::uint32_t head) {
  return GuestListEntry(memory, head)->flink_ptr == head;
}

// Links `entry` just before `next` (before the head: at the tail).
inline void InsertGuestListBefore(memory::Memory* memory, std::uint32_t next, std::uint32_t entry) {
  X_LIST_ENTRY* next_entry = GuestListEntry(memory, next);
  const std::uint32_t prev = next_entry->blink_ptr;
  X_LIST_ENTRY* new_entry = GuestListEntry(memory, entry);
  new_entry->flink_ptr = next;
  new_entry->blink_ptr = prev;
  GuestListEntry(memory, prev)->flink_ptr = entry;
  next_entry->blink_ptr = entry;
}

inline void InsertGuestListTail(memory::Memory* memory, std::uint32_t head, std::uint32_t entry) {
  InsertGuestListBefore(memory, head, entry);
}

// Unlinks `entry` from its neighbours; its own links are left as they are.
inline void RemoveGuestListEntry(memory::Memory* memory, std::uint32_t entry) {
  X_LIST_ENTRY* old_entry = GuestListEntry(memory, entry);
  const std::uint32_t next = old_entry->flink_ptr;
  const std::uint32_t prev = old_entry->blink_ptr;
  GuestListEntry(memory, prev)->flink_ptr = next;
  GuestListEntry(memory, next)->blink_ptr = prev;
}

}  // namespace qel::system::util
