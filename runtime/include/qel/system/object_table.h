#pragma once

// The kernel's table of guest handles.
//
// Each guest handle is 0xF8000000 + 4 * slot; its two low bits are ignored.
// A slot holds the object it names, with one object reference, and the
// number of outstanding references to the handle. Freed slots are reused.
// The table starts empty, holds 16384 slots after its first handle and
// doubles when full. Special values: 0xFFFFFFFF counts as 0, 0xFFFFFFFE is
// the calling guest thread's own handle, 0 names nothing.
//
// Named objects are opened through the name map: names compare with only
// A-Z folded to a-z, and map to the first handle of the object that claimed
// the name first.
//
// Ownership: one table lives in the kernel state for the whole run.
//
// Threads: the slots are guarded by the global critical region, the name map
// by its own mutex, which is taken after the region and never the other way
// round. Lookups hand out references taken while the region is held.

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/core/string_key.h"
#include "qel/system/xobject.h"

namespace qel::system::util {

class ObjectTable {
 public:
  struct ObjectTableEntry {
    std::int32_t handle_refs;  // 0 in a free slot
    XObject* object;           // null in a free slot; holds one reference
  };

  // Most slots the handle space has: beyond them handle values would wrap
  // onto 0 and the special values.
  static constexpr std::uint32_t kMaxSlotCount = 0x02000000;
  static constexpr std::uint32_t kInitialSlotCount = 16384;

  ObjectTable();
  ~ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Releases every object and frees the slots; the name map stays.
  void Reset();

  // A new handle for `object` with a count of 1 (the table retains the
  // object and appends the handle to its list). X_STATUS_NO_MEMORY, with the
  // out value untouched, when the table cannot grow.
  X_STATUS AddHandle(XObject* object, std::uint32_t* out_handle);
  // A second handle, with a count of its own, for the object `handle` names.
  X_STATUS DuplicateHandle(std::uint32_t handle, std::uint32_t* out_handle);
  // The count of a handle that names an object goes up or down; at 0 the
  // handle is removed. X_STATUS_INVALID_HANDLE, with no count changed, for a
  // handle that is out of range or already closed.
  X_STATUS RetainHandle(std::uint32_t handle);
  X_STATUS ReleaseHandle(std::uint32_t handle);
  // Frees the slot at once (releasing its reference) and drops the name
  // mapping the object owns. Success also for a free slot in range.
  X_STATUS RemoveHandle(std::uint32_t handle);

  // The object, or empty when the handle names none or one of another kind
  // (T::kObjectType).
  template <typename T>
  object_ref<T> LookupObject(std::uint32_t handle) {
    XObject* object = LookupObject(handle, false);
    if constexpr (!std::is_same_v<T, XObject>) {
      if (object && object->type() != T::kObjectType) {
        object->Release();
        return object_ref<T>();
      }
    }
    return object_ref<T>(static_cast<T*>(object));
  }

  // One reference per distinct object, in slot order.
  std::vector<object_ref<XObject>> GetAllObjects();
  // Appends one reference per slot whose object has `type` (an object with
  // several handles appears once per handle). The kernel state's typed
  // queries call it.
  void GetObjectsByType(XObject::Type type, std::vector<object_ref<XObject>>& results);
  // Frees every slot whose object is not host-owned; handle lists and names
  // are left as they are.
  void PurgeAllObjects();

  // X_STATUS_OBJECT_NAME_COLLISION, keeping the existing mapping, when the
  // name is taken.
  X_STATUS AddNameMapping(std::string_view name, std::uint32_t handle);
  void RemoveNameMapping(std::string_view name);
  // Removes the mapping of `name` only when it names one of `owner`'s
  // handles, so that an object whose name lost a collision leaves the
  // winner's mapping alone.
  void RemoveNameMapping(std::string_view name, const XObject* owner);
  // The mapped handle, with its object's primary handle count raised by
  // one; X_STATUS_OBJECT_NAME_NOT_FOUND and 0xFFFFFFFF when there is none.
  X_STATUS GetObjectByName(std::string_view name, std::uint32_t* out_handle);

  // u32 slot count, then each slot's handle count (host order). Restore
  // refuses (false, with an error line) a count beyond the handle space or
  // the rest of the stream; it grows the table to the saved count but never
  // shrinks it, and leaves the counts of slots that hold objects alone.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);
  // Whether a restored object may take `handle`: a table handle value (low
  // bits clear) inside the table whose slot is free or already the object's.
  bool CanRestoreHandle(std::uint32_t handle, const XObject* object);
  // Re-attaches a restored object to the slot of `handle` (out-of-range
  // handles are ignored). X_STATUS_INVALID_HANDLE, changing nothing, when the
  // slot holds another object.
  X_STATUS RestoreHandle(std::uint32_t handle, XObject* object);

  std::uint32_t slot_count();

 private:
  XObject* LookupObject(std::uint32_t handle, bool already_locked);
  ObjectTableEntry* LookupTable(std::uint32_t handle);
  std::uint32_t TranslateHandle(std::uint32_t handle) const;
  X_STATUS FindFreeSlot(std::uint32_t* out_slot);
  bool Resize(std::uint32_t new_slot_count);
  // Called with the critical region held; `removed_handle` is the handle
  // being taken from `owner`.
  void RemoveOwnedNameMapping(std::string_view name, const XObject* owner,
                              std::uint32_t removed_handle);

  std::mutex name_map_mutex_;
  // Guarded by the global critical region.
  std::uint32_t slot_count_ = 0;
  ObjectTableEntry* slots_ = nullptr;
  std::uint32_t scan_start_ = 0;
  // Guarded by name_map_mutex_.
  std::unordered_map<string::string_key_case, std::uint32_t> name_map_;
};

}  // namespace qel::system::util
