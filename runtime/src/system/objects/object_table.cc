/*
 * Maps guest handles to kernel objects through a growable slot array, and names to handles through
 * a separate map. Each filled slot owns one reference on its object and keeps its own count of
 * handle references; closing the last of these empties the slot and releases the object. The
 * recursive global lock guards the slots and the objects' handle lists, while the name map has its
 * own mutex, taken after the global lock when both are needed. On restore, the saved counts must
 * be loaded before objects claim their slots.
 */
#include "qel/system/object_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "qel/core/byte_stream.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/system/xthread.h"

namespace qel::system::util {

namespace {

constexpr std::uint32_t kHandleBase = 0xF8000000;
constexpr std::uint32_t kCurrentProcessHandle = 0xFFFFFFFF;
constexpr std::uint32_t kCurrentThreadHandle = 0xFFFFFFFE;

// Slot 2 gives 0xF8000008. Going back, adding 0x08000000 wraps to 8, and the shift yields 2 while
// discarding the two low bits, so 0xF800000A names slot 2 as well.
std::uint32_t HandleOfSlot(std::uint32_t slot) { return kHandleBase + 4 * slot; }
std::uint32_t SlotOfHandle(std::uint32_t handle) { return (handle + 0x08000000u) >> 2; }

}  // namespace

ObjectTable::ObjectTable() = default;

ObjectTable::~ObjectTable() { Reset(); }

void ObjectTable::Reset() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    ObjectTableEntry& entry = slots_[slot];
    if (entry.object) {
      // The slot is emptied before Release, so code that runs while the object is destroyed no
      // longer finds it through this handle.
      XObject* object = std::exchange(entry.object, nullptr);
      entry.handle_refs = 0;
      object->Release();
    }
  }
  slot_count_ = 0;
  scan_start_ = 0;
  std::free(slots_);
  slots_ = nullptr;
}

// Searches circularly from scan_start_ and grows the array when no slot is free. The caller must
// hold the global lock and fill the slot before letting go, as nothing is reserved here.
X_STATUS ObjectTable::FindFreeSlot(std::uint32_t* out_slot) {
  if (slot_count_ != 0) {
    std::uint32_t i = scan_start_;
    std::uint32_t checked = 0;
    while (checked < slot_count_) {
      if (!slots_[i].object) {
        *out_slot = i;
        return X_STATUS_SUCCESS;
      }
      i = (i + 1) % slot_count_;
      // Each step counts towards slot_count_, as does the skipped slot 0, so the loop ends after
      // one lap at most.
      ++checked;
      // Slot 0 (handle 0xF8000000) is looked at only when a search starts
      // there.
      if (i == 0) {
        ++checked;
        i = 1;
      }
    }
  }
  const std::uint32_t old_count = slot_count_;
  // The 64-bit product keeps the comparison from wrapping; small tables jump straight to the
  // initial size and later ones double.
  const std::uint32_t new_count =
      2ull * old_count < kInitialSlotCount + 1 ? kInitialSlotCount : 2 * old_count;
  if (!Resize(new_count)) return X_STATUS_NO_MEMORY;
  // Slot old_count is passed over for now and reached when a later search wraps around. Growing
  // from an empty table thus hands out slot 1, handle 0xF8000004, first.
  scan_start_ = old_count + 1;
  *out_slot = old_count + 1;
  return X_STATUS_SUCCESS;
}

// Moves the array, so entry pointers obtained earlier become invalid. When realloc fails the old
// array and its count remain in use.
bool ObjectTable::Resize(std::uint32_t new_slot_count) {
  if (new_slot_count > kMaxSlotCount) {
    QEL_LOG_ERROR(log::sys(), "ObjectTable: handle space exhausted ({} slots)", slot_count_);
    return false;
  }
  if (new_slot_count == 0) {
    std::free(slots_);
    slots_ = nullptr;
    slot_count_ = 0;
    return true;
  }
  auto* slots = static_cast<ObjectTableEntry*>(
      std::realloc(slots_, std::size_t{new_slot_count} * sizeof(ObjectTableEntry)));
  if (!slots) return false;
  if (new_slot_count > slot_count_) {
    // Zeroed entries have a null object and no references, which is what marks a slot as free.
    std::memset(static_cast<void*>(slots + slot_count_), 0,
                std::size_t{new_slot_count - slot_count_} * sizeof(ObjectTableEntry));
  }
  slots_ = slots;
  slot_count_ = new_slot_count;
  return true;
}

// The table takes its own reference on the object, and the new handle starts with a count of 1. If
// no slot can be had, the object is left untouched.
X_STATUS ObjectTable::AddHandle(XObject* object, std::uint32_t* out_handle) {
  std::uint32_t handle = 0;
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    std::uint32_t slot = 0;
    const X_STATUS status = FindFreeSlot(&slot);
    if (status != X_STATUS_SUCCESS) return status;
    slots_[slot] = {1, object};
    handle = HandleOfSlot(slot);
    object->handle_list_.push_back(handle);
    object->Retain();
    QEL_LOG_NOISY(log::sys(), ::qel::LogLevel::debug, "Added handle:{:08X} for {}", handle,
                  XObject::TypeName(object->type()));
  }
  if (out_handle) *out_handle = handle;
  return X_STATUS_SUCCESS;
}

// The new handle has its own slot and count, so closing one of the two leaves the other open.
X_STATUS ObjectTable::DuplicateHandle(std::uint32_t handle, std::uint32_t* out_handle) {
  XObject* object = LookupObject(handle, false);
  if (!object) return X_STATUS_INVALID_HANDLE;
  const X_STATUS status = AddHandle(object, out_handle);
  // Balances the reference taken by LookupObject; AddHandle has retained the object for the new
  // slot by now.
  object->Release();
  return status;
}

X_STATUS ObjectTable::RetainHandle(std::uint32_t handle) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  ObjectTableEntry* entry = LookupTable(handle);
  // A closed handle is no handle: its free slot keeps a count of 0.
  if (!entry || !entry->object) return X_STATUS_INVALID_HANDLE;
  ++entry->handle_refs;
  return X_STATUS_SUCCESS;
}

X_STATUS ObjectTable::ReleaseHandle(std::uint32_t handle) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  ObjectTableEntry* entry = LookupTable(handle);
  if (!entry || !entry->object) return X_STATUS_INVALID_HANDLE;
  // A handle fresh from AddHandle and retained once has a count of 2: the first release leaves 1,
  // the second reaches 0 and closes it. RemoveHandle takes the global lock again, which works
  // because it is recursive.
  if (--entry->handle_refs <= 0) return RemoveHandle(handle);
  return X_STATUS_SUCCESS;
}

// Closes the handle whatever its count. A slot that is already free still reports success; only a
// handle outside the table is invalid.
X_STATUS ObjectTable::RemoveHandle(std::uint32_t handle) {
  handle = TranslateHandle(handle);
  if (handle == 0) return X_STATUS_INVALID_HANDLE;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  ObjectTableEntry* entry = LookupTable(handle);
  if (!entry) return X_STATUS_INVALID_HANDLE;
  if (XObject* object = entry->object) {
    entry->object = nullptr;
    entry->handle_refs = 0;
    // Handle values name slots with their low bits ignored; the list holds
    // the canonical value.
    const std::uint32_t canonical = handle & ~3u;
    auto& handles = object->handle_list_;
    auto it = std::find(handles.begin(), handles.end(), canonical);
    QEL_LOG_NOISY(log::sys(), ::qel::LogLevel::debug, "Removed handle:{:08X} for {}", canonical,
                  XObject::TypeName(object->type()));
    if (!object->object_name_.empty()) {
      // Runs before the handle leaves the object's list, and only reads that list, so the iterator
      // found above stays valid.
      RemoveOwnedNameMapping(object->object_name_, object, canonical);
    }
    if (it != handles.end()) handles.erase(it);
    // Comes last, since this may be the final reference and the object's name and handle list are
    // used above.
    object->Release();
  }
  return X_STATUS_SUCCESS;
}

std::uint32_t ObjectTable::TranslateHandle(std::uint32_t handle) const {
  // The process pseudo-handle has no object in the table; 0 makes the lookups report none.
  if (handle == kCurrentProcessHandle) return 0;
  if (handle == kCurrentThreadHandle) return XThread::GetCurrentThreadHandle();
  return handle;
}

// Returns the slot even when it is free, so callers must test its object. They must also hold the
// global lock themselves for as long as they use the pointer, because a resize moves the array.
ObjectTable::ObjectTableEntry* ObjectTable::LookupTable(std::uint32_t handle) {
  handle = TranslateHandle(handle);
  if (handle == 0) return nullptr;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  const std::uint32_t slot = SlotOfHandle(handle);
  return slot < slot_count_ ? &slots_[slot] : nullptr;
}

// Hands back a retained object that the caller must release. Retaining under the lock keeps
// another thread from closing the handle and destroying the object in between. Pass already_locked
// only while holding the global lock.
XObject* ObjectTable::LookupObject(std::uint32_t handle, bool already_locked) {
  handle = TranslateHandle(handle);
  if (handle == 0) return nullptr;
  std::unique_lock<std::recursive_mutex> global_lock;
  if (!already_locked) global_lock = thread::global_critical_region::AcquireDirect();
  const std::uint32_t slot = SlotOfHandle(handle);
  if (slot >= slot_count_) return nullptr;
  XObject* object = slots_[slot].object;
  if (object) object->Retain();
  return object;
}

std::vector<object_ref<XObject>> ObjectTable::GetAllObjects() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  std::vector<object_ref<XObject>> results;
  std::unordered_set<const XObject*> seen;
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    XObject* object = slots_[slot].object;
    // Duplicated handles put one object in several slots; the set lets it into the result once.
    if (object && seen.insert(object).second) results.push_back(retain_object(object));
  }
  return results;
}

// Appends to results without clearing what is already there.
void ObjectTable::GetObjectsByType(XObject::Type type, std::vector<object_ref<XObject>>& results) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    XObject* object = slots_[slot].object;
    if (object && object->type() == type) results.push_back(retain_object(object));
  }
}

void ObjectTable::PurgeAllObjects() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    ObjectTableEntry& entry = slots_[slot];
    // Host-owned objects keep their slots and handles, and the array keeps its size, so their
    // handle values stay good.
    if (entry.object && !entry.object->host_owned()) {
      XObject* object = std::exchange(entry.object, nullptr);
      entry.handle_refs = 0;
      object->Release();
    }
  }
}

X_STATUS ObjectTable::AddNameMapping(std::string_view name, std::uint32_t handle) {
  std::lock_guard lock(name_map_mutex_);
  if (name_map_.count(string::string_key_case::create_view(name)) != 0) {
    return X_STATUS_OBJECT_NAME_COLLISION;
  }
  // The stored key owns a copy of the name, as the entry outlives the caller's view.
  name_map_.emplace(string::string_key_case(std::string(name)), handle);
  return X_STATUS_SUCCESS;
}

void ObjectTable::RemoveNameMapping(std::string_view name) {
  std::lock_guard lock(name_map_mutex_);
  auto it = name_map_.find(string::string_key_case::create_view(name));
  if (it != name_map_.end()) name_map_.erase(it);
}

void ObjectTable::RemoveNameMapping(std::string_view name, const XObject* owner) {
  // Needed for reading the owner's handle list, which changes under the global lock.
  auto global_lock = thread::global_critical_region::AcquireDirect();
  RemoveOwnedNameMapping(name, owner, 0);
}

// Erases the name only if it maps to the handle just removed or to another handle of the owner, so
// a mapping that belongs to a different object survives. The caller holds the global lock.
void ObjectTable::RemoveOwnedNameMapping(std::string_view name, const XObject* owner,
                                         std::uint32_t removed_handle) {
  std::lock_guard lock(name_map_mutex_);
  auto it = name_map_.find(string::string_key_case::create_view(name));
  if (it == name_map_.end()) return;
  const std::uint32_t mapped = it->second;
  const auto& handles = owner->handle_list_;
  if (mapped == removed_handle ||
      std::find(handles.begin(), handles.end(), mapped) != handles.end()) {
    name_map_.erase(it);
  }
}

X_STATUS ObjectTable::GetObjectByName(std::string_view name, std::uint32_t* out_handle) {
  std::uint32_t handle = 0;
  {
    // Released before LookupObject takes the global lock. RemoveHandle takes the two in the
    // opposite order, so holding this one any longer could deadlock.
    std::lock_guard lock(name_map_mutex_);
    auto it = name_map_.find(string::string_key_case::create_view(name));
    if (it == name_map_.end()) {
      *out_handle = 0xFFFFFFFF;
      return X_STATUS_OBJECT_NAME_NOT_FOUND;
    }
    handle = it->second;
  }
  *out_handle = handle;
  if (XObject* object = LookupObject(handle, false)) {
    // The handle given out carries a reference of its own, which the caller closes; the Release
    // below only undoes the lookup.
    object->RetainHandle();
    object->Release();
  }
  return X_STATUS_SUCCESS;
}

// Writes the slot count and one reference count per slot, but not the objects.
bool ObjectTable::Save(stream::ByteStream* stream) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  stream->Write<std::uint32_t>(slot_count_);
  for (std::uint32_t slot = 0; slot < slot_count_; ++slot) {
    stream->Write<std::int32_t>(slots_[slot].handle_refs);
  }
  return true;
}

bool ObjectTable::Restore(stream::ByteStream* stream) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  const std::uint32_t count = stream->Read<std::uint32_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "ObjectTable::Restore: the slot count is missing");
    return false;
  }
  // Saved state can come from a file: a count the handle space cannot hold,
  // or one the rest of the stream does not carry, is refused before anything
  // is allocated.
  const std::size_t remaining =
      stream->offset() <= stream->data_length() ? stream->data_length() - stream->offset() : 0;
  // With 40 bytes left, for example, at most 10 slots are accepted, at four bytes each.
  if (count > kMaxSlotCount || count > remaining / sizeof(std::int32_t)) {
    QEL_LOG_ERROR(log::sys(), "ObjectTable::Restore: {} slots do not fit the saved state", count);
    return false;
  }
  // Never shrinks: slots beyond the saved count may hold live objects of this
  // kernel (its own modules and host threads), whose references would be lost.
  const std::uint32_t previous_count = slot_count_;
  if (count > slot_count_) {
    if (!Resize(count)) {
      QEL_LOG_ERROR(log::sys(), "ObjectTable::Restore: no room for {} slots", count);
      return false;
    }
    scan_start_ = previous_count;
  }
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    const std::int32_t handle_refs = stream->Read<std::int32_t>();
    // A live object keeps its own count; the saved one belongs to the object
    // that restores into the slot.
    if (!slots_[slot].object) slots_[slot].handle_refs = handle_refs;
  }
  return true;
}

// Changes nothing. Besides the slot being free or already this object's, the handle must be
// canonical: 0xF8000006 is refused for its low bits.
bool ObjectTable::CanRestoreHandle(std::uint32_t handle, const XObject* object) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (handle < kHandleBase || (handle & 3) != 0) return false;
  const std::uint32_t slot = SlotOfHandle(handle);
  if (slot >= slot_count_) return false;
  return !slots_[slot].object || slots_[slot].object == object;
}

X_STATUS ObjectTable::RestoreHandle(std::uint32_t handle, XObject* object) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  const std::uint32_t slot = SlotOfHandle(handle);
  if (slot < slot_count_) {
    ObjectTableEntry& entry = slots_[slot];
    if (entry.object == object) return X_STATUS_SUCCESS;
    // The slot already names another object: taking it over would drop that
    // object's reference and leave its handle list naming a slot it lost.
    if (entry.object) return X_STATUS_INVALID_HANDLE;
    // The count loaded by Restore is left alone, unlike AddHandle, which would start again at 1.
    entry.object = object;
    object->Retain();
  }
  return X_STATUS_SUCCESS;
}

std::uint32_t ObjectTable::slot_count() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  return slot_count_;
}

}  // namespace qel::system::util
