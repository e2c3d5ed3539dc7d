/*
 * Implements what guest kernel objects share: reference counts, handles, a body in guest memory,
 * waits and saved state. A guest record is tied to its host object by a marker and a handle in its
 * dispatch header, which SetNativePointer or GetNativeObject writes and GetNativeObject later
 * resolves through the object table. The wait methods get host handles from GetWaitHandle and call
 * WaitCallback once a wait succeeds. Restore dispatches on the type; a type's own Restore runs
 * RestoreObject before reading its own fields, and calls DropRestoredHandles if those turn out to
 * be bad.
 */
#include "qel/system/xobject.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/clock.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_strings.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/xevent.h"
#include "qel/system/xfile.h"
#include "qel/system/xmodule.h"
#include "qel/system/xmutant.h"
#include "qel/system/xnotify_listener.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xsymbolic_link.h"
#include "qel/system/xthread.h"
#include "system/threads/alertable_wait.h"

namespace qel::system {

namespace {

// The prefix lies directly below the body, so a block starts at native_address_ minus this size.
constexpr std::uint32_t kNativePrefixSize = sizeof(X_NATIVE_PREFIX);
constexpr std::uint32_t kObjectTypeBlockSize = 28;
constexpr std::uint32_t kNativeAlignment = 32;

// A null opt_timeout means no limit, and millis is then ignored. Otherwise the guest duration is
// scaled to host time before the wait.
std::chrono::milliseconds WaitTimeout(const std::int64_t* opt_timeout, std::uint32_t millis) {
  if (!opt_timeout) return thread::kInfiniteWait;
  return std::chrono::milliseconds(chrono::Clock::ScaleGuestDurationMillis(millis));
}

// Host wait results as the guest sees them; a wait-any adds the index of the
// object to the success and abandoned statuses. A failed wait is a failure
// status: reporting it as an abandoned wait (0x80) would read as success.
template <typename OnSuccess>
X_STATUS WaitStatus(thread::WaitResult result, X_STATUS index, OnSuccess&& on_success) {
  switch (result) {
    case thread::WaitResult::kSuccess:
      // Runs before the status is returned, so a mutant has already recorded its owner when the
      // guest sees success.
      on_success();
      return X_STATUS_SUCCESS + index;
    case thread::WaitResult::kUserCallback:
      return X_STATUS_USER_APC;
    case thread::WaitResult::kTimeout:
      // A guest that polls in a loop with a zero timeout would otherwise give other threads little
      // chance to signal the object.
      thread::MaybeYield();
      return X_STATUS_TIMEOUT;
    case thread::WaitResult::kAbandoned:
      return X_STATUS_ABANDONED_WAIT_0 + index;
    case thread::WaitResult::kFailed:
      break;
  }
  return X_STATUS_UNSUCCESSFUL;
}

}  // namespace

// The handle is added before the derived constructor body runs, so at that moment the object has
// no host wait handle yet.
XObject::XObject(KernelState* kernel_state, Type type) : kernel_state_(kernel_state), type_(type) {
  handle_list_.reserve(10);
  if (kernel_state_) kernel_state_->object_table()->AddHandle(this, nullptr);
}

// Used for objects about to be restored. Without a kernel state no fresh handle is allotted, which
// leaves RestoreObject free to register the saved ones.
XObject::XObject(Type type) : kernel_state_(nullptr), type_(type) { handle_list_.reserve(10); }

XObject::~XObject() {
  if (owns_native_block_ && kernel_state_) {
    memory::Memory* guest_memory = memory();
    const std::uint32_t block = native_address_ - kNativePrefixSize;
    // The address of the type block is stored in the prefix, so it has to be read before the block
    // itself is freed. Zero means that CreateNative got no type block.
    const std::uint32_t type_block = LoadBigEndian<std::uint32_t>(
        guest_memory->TranslateVirtual(block) + offsetof(X_NATIVE_PREFIX, object_type));
    if (type_block) guest_memory->SystemHeapFree(type_block);
    guest_memory->SystemHeapFree(block);
  }
}

// Types that do not override this report that they cannot be saved.
bool XObject::Save(stream::ByteStream* /*stream*/) { return false; }

void XObject::WaitCallback() {}

// A null handle makes Wait succeed at once, as for an object that is always signalled.
thread::WaitHandle* XObject::GetWaitHandle() { return nullptr; }

memory::Memory* XObject::memory() const {
  return kernel_state_ ? kernel_state_->memory() : nullptr;
}

const char* XObject::TypeName(Type type) {
  switch (type) {
    case Type::Enumerator:
      return "XEnumerator";
    case Type::Event:
      return "XEvent";
    case Type::File:
      return "XFile";
    case Type::IOCompletion:
      return "XIOCompletion";
    case Type::Module:
      return "XModule";
    case Type::Mutant:
      return "XMutant";
    case Type::NotifyListener:
      return "XNotifyListener";
    case Type::Semaphore:
      return "XSemaphore";
    case Type::Socket:
      return "XSocket";
    case Type::SymbolicLink:
      return "XSymbolicLink";
    case Type::Thread:
      return "XThread";
    case Type::Timer:
      return "XTimer";
  }
  return "XObject";
}

// Relaxed order is enough because the caller must already hold a reference, so the count cannot
// reach zero meanwhile.
void XObject::Retain() { ref_count_.fetch_add(1, std::memory_order_relaxed); }

// For callers that hold no reference of their own. A count of zero means deletion has begun, and
// the object must not be revived. A failed exchange reloads count, so the zero test is repeated on
// each attempt.
bool XObject::TryRetain() {
  std::int32_t count = ref_count_.load(std::memory_order_relaxed);
  do {
    if (count <= 0) return false;
  } while (!ref_count_.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed));
  return true;
}

void XObject::Release() {
  // Acquire-release order lets the thread that deletes the object see the writes other threads
  // made before dropping their references.
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// The handle list changes under the global critical region; the first handle
// is read under it too.
X_STATUS XObject::RetainHandle() {
  if (!kernel_state_) return X_STATUS_INVALID_HANDLE;
  auto global_lock = thread::global_critical_region::AcquireDirect();
  const std::uint32_t first = handle();
  if (first == 0) return X_STATUS_INVALID_HANDLE;
  return kernel_state_->object_table()->RetainHandle(first);
}

// Returns true only when the first handle has left the handle list. With a handle count of 2, the
// first call lowers it to 1 and returns false; the second removes the handle and returns true.
bool XObject::ReleaseHandle() {
  if (!kernel_state_) return false;
  // Releasing the handle may release the table's last reference; keep the
  // object alive to read the outcome.
  Retain();
  bool removed = false;
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    const std::uint32_t first = handle();
    // The table's status is also success when only the count went down.
    removed = first != 0 &&
              kernel_state_->object_table()->ReleaseHandle(first) == X_STATUS_SUCCESS &&
              std::find(handle_list_.begin(), handle_list_.end(), first) == handle_list_.end();
  }
  Release();
  return removed;
}

X_STATUS XObject::Delete() {
  if (!kernel_state_) return X_STATUS_SUCCESS;
  util::ObjectTable* table = kernel_state_->object_table();
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // The name goes first: removing the handle may drop the last reference and destroy this object,
  // and object_name_ with it.
  if (!object_name_.empty()) table->RemoveNameMapping(object_name_, this);
  return table->RemoveHandle(handle());
}

void XObject::SetAttributes(std::uint32_t object_attributes_address) {
  if (object_attributes_address == 0 || !kernel_state_) return;
  memory::Memory* guest_memory = memory();
  const auto* attributes =
      guest_memory->TranslateVirtual<const X_OBJECT_ATTRIBUTES*>(object_attributes_address);
  const std::uint32_t name_address = attributes->object_name;
  if (name_address == 0) return;
  const auto* name = guest_memory->TranslateVirtual<const kernel::X_ANSI_STRING*>(name_address);
  const std::uint16_t length = name->length;
  if (length == 0) return;
  // Exactly `length` bytes: the guest's text need not be terminated.
  object_name_.assign(guest_memory->TranslateVirtual<const char*>(name->buffer), length);
  auto global_lock = thread::global_critical_region::AcquireDirect();
  // An object without a handle keeps its name, but there is nothing for the table to map the name
  // to.
  if (handle() != 0) kernel_state_->object_table()->AddNameMapping(object_name_, handle());
}

// Allocates prefix and body as one block and returns the host address of the body. Needs a kernel
// state. The global region is still held when SetNativePointer takes it again, so it must allow
// re-entry by the same thread. Returns null, with the object unchanged, if the block cannot be
// allocated.
void* XObject::CreateNative(std::uint32_t size) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  memory::Memory* guest_memory = memory();
  const std::uint32_t block = guest_memory->SystemHeapAlloc(
      size + kNativePrefixSize, kNativeAlignment, memory::kSystemHeapVirtual);
  if (block == 0) return nullptr;
  owns_native_block_ = true;
  // Must come before SetNativePointer, whose marker and handle it would otherwise wipe out. It
  // also leaves object_type at 0 until a type block is stored there.
  guest_memory->Zero(block, size + kNativePrefixSize);
  SetNativePointer(block + kNativePrefixSize);
  const std::uint32_t type_block = guest_memory->SystemHeapAlloc(
      kObjectTypeBlockSize, kNativeAlignment, memory::kSystemHeapVirtual);
  // Failing to get the type block is not fatal: object_type stays 0 and the body is still
  // returned.
  if (type_block != 0) {
    guest_memory->Zero(type_block, kObjectTypeBlockSize);
    StoreBigEndian<std::uint32_t>(
        guest_memory->TranslateVirtual(block) + offsetof(X_NATIVE_PREFIX, object_type), type_block);
  }
  return guest_memory->TranslateVirtual(native_address_);
}

// Binds a guest record to this object. The handle is copied into the record as it is now, so the
// object should have one before this call.
void XObject::SetNativePointer(std::uint32_t native_address) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  std::uint8_t* header = memory()->TranslateVirtual(native_address);
  std::memcpy(header + offsetof(X_DISPATCH_HEADER, wait_list_next), kBindingMarker,
              sizeof(kBindingMarker));
  // Stored big-endian; GetNativeObject has to load it the same way.
  StoreBigEndian<std::uint32_t>(header + offsetof(X_DISPATCH_HEADER, wait_list_prev), handle());
  native_address_ = native_address;
}

namespace {

// Kinds of guest record that get a host object on first use.
bool IsMadeOnFirstUse(std::int32_t kind) {
  // These are the kinds for which GetNativeObject has a case that builds an object; the two lists
  // must stay in step.
  return kind == 0 || kind == 1 || kind == 2 || kind == 5;
}

// Whether an object bound to a record of `kind` is of that kind: an event of
// the same reset kind, a mutant or a semaphore.
bool MatchesRecordKind(const XObject& object, std::int32_t kind) {
  // Kind 0 is a manual-reset event and kind 1 an event that is not, so an XEvent of the other
  // reset kind does not match.
  switch (kind) {
    case 0:
    case 1:
      return object.type() == XObject::Type::Event &&
             static_cast<const XEvent&>(object).is_manual_reset() == (kind == 0);
    case 2:
      return object.type() == XObject::Type::Mutant;
    case 5:
      return object.type() == XObject::Type::Semaphore;
    default:
      return true;
  }
}

}  // namespace

// Finds the host object for a guest record, or makes one for the kinds listed in IsMadeOnFirstUse.
// An as_type of -1 takes the kind from the record's header; another value overrides it. Other
// kinds yield null unless the record is already bound.
object_ref<XObject> XObject::GetNativeObject(KernelState* kernel_state, void* native_header,
                                             std::int32_t as_type) {
  // Held from the marker test until the header is bound. Otherwise two threads meeting the same
  // new record could each make an object for it.
  auto global_lock = thread::global_critical_region::AcquireDirect();
  auto* header = static_cast<std::uint8_t*>(native_header);
  const std::int32_t kind = as_type == -1 ? header[offsetof(X_DISPATCH_HEADER, kind)] : as_type;

  if (std::memcmp(header + offsetof(X_DISPATCH_HEADER, wait_list_next), kBindingMarker,
                  sizeof(kBindingMarker)) == 0) {
    const std::uint32_t handle =
        LoadBigEndian<std::uint32_t>(header + offsetof(X_DISPATCH_HEADER, wait_list_prev));
    // Null if the handle no longer names an object; that null is returned below and no new object
    // is made.
    object_ref<XObject> bound = kernel_state->object_table()->LookupObject<XObject>(handle);
    // Guest memory is reused: a record initialised again (a critical
    // section's initialisation leaves these bytes alone) still carries the
    // marker of the object that lay there before, and its handle may name
    // another kind of object now. Such a record gets an object of its own.
    if (!bound || !IsMadeOnFirstUse(kind) ||
        bound->guest_object() == kernel_state->memory()->HostToGuestVirtual(header) ||
        MatchesRecordKind(*bound, kind)) {
      // An object whose own guest body is at this address is returned even if the kinds differ. By
      // contrast, a kind 0 record whose handle now names a semaphore with its body elsewhere falls
      // through and gets a new event.
      return bound;
    }
  }

  auto* dispatch_header = reinterpret_cast<X_DISPATCH_HEADER*>(header);
  object_ref<XObject> object;
  switch (kind) {
    case 0:
    case 1: {
      auto* event = new XEvent(kernel_state);
      event->InitializeNative(native_header, dispatch_header);
      object.reset(event);
      break;
    }
    case 2: {
      auto* mutant = new XMutant(kernel_state);
      mutant->InitializeNative(native_header, dispatch_header);
      object.reset(mutant);
      break;
    }
    case 5: {
      auto* semaphore = new XSemaphore(kernel_state);
      semaphore->InitializeNative(native_header, dispatch_header);
      object.reset(semaphore);
      break;
    }
    default:
      return object_ref<XObject>();
  }
  // An object the table could not give a handle cannot be found again
  // through the header: leave the header unbound.
  if (object->handle() != 0) {
    // Overwrites a stale marker and handle too, so the next lookup of this record finds the new
    // object.
    std::memcpy(header + offsetof(X_DISPATCH_HEADER, wait_list_next), kBindingMarker,
                sizeof(kBindingMarker));
    StoreBigEndian<std::uint32_t>(header + offsetof(X_DISPATCH_HEADER, wait_list_prev),
                                  object->handle());
  }
  return object;
}

// Converts guest ticks of 100 ns to milliseconds, dropping fractions: -10000000 gives 1000, while
// -5000 gives 0 and so becomes a poll. The most negative value exceeds 32 bits and is cut to
// 0xFFFFFFFE.
std::uint32_t XObject::TimeoutTicksToMs(std::int64_t timeout_ticks) {
  if (timeout_ticks >= 0) return 0;  // absolute due times poll
  // Relative: (-ticks) / 10000, as an unsigned division so that the most
  // negative value has a magnitude. A span beyond the host's 32-bit
  // millisecond range waits as long as the host can without turning into
  // "no limit".
  const std::uint64_t millis = (0 - static_cast<std::uint64_t>(timeout_ticks)) / 10000;
  return millis >= 0xFFFFFFFFull ? 0xFFFFFFFEu : static_cast<std::uint32_t>(millis);
}

X_STATUS XObject::Wait(std::uint32_t /*wait_reason*/, std::uint32_t /*processor_mode*/,
                       std::uint32_t alertable, const std::int64_t* opt_timeout) {
  thread::WaitHandle* wait_handle = GetWaitHandle();
  // An object with nothing to wait on counts as signalled, and its WaitCallback is not run.
  if (!wait_handle) return X_STATUS_SUCCESS;
  const std::uint32_t millis = opt_timeout ? TimeoutTicksToMs(*opt_timeout) : 0;
  const std::chrono::milliseconds timeout = WaitTimeout(opt_timeout, millis);
  // Taken before the first wait so that the retries below use up one shared timeout instead of
  // starting it afresh.
  const auto start = std::chrono::steady_clock::now();
  thread::WaitResult result = thread::Wait(wait_handle, alertable != 0, timeout);
  // A callback may wake the thread without ending the guest's wait, and the wait is then resumed.
  // Only an alertable wait gets here, so the retry stays alertable.
  while (result == thread::WaitResult::kUserCallback && !internal::WakeEndsAlertableWait()) {
    result = thread::Wait(wait_handle, true, internal::RemainingWait(start, timeout));
  }
  return WaitStatus(result, 0, [this] { WaitCallback(); });
}

X_STATUS XObject::SignalAndWait(XObject* signal_object, XObject* wait_object,
                                std::uint32_t /*wait_reason*/, std::uint32_t /*processor_mode*/,
                                std::uint32_t alertable, const std::int64_t* opt_timeout) {
  const std::uint32_t millis = opt_timeout ? TimeoutTicksToMs(*opt_timeout) : 0;
  const std::chrono::milliseconds timeout = WaitTimeout(opt_timeout, millis);
  const auto start = std::chrono::steady_clock::now();
  thread::WaitResult result =
      thread::SignalAndWait(signal_object->GetWaitHandle(), wait_object->GetWaitHandle(),
                            alertable != 0, timeout);
  // The signal was given once; the rest of the wait is on the second object.
  while (result == thread::WaitResult::kUserCallback && !internal::WakeEndsAlertableWait()) {
    result =
        thread::Wait(wait_object->GetWaitHandle(), true, internal::RemainingWait(start, timeout));
  }
  // Only the object waited on was acquired, so the signalled object gets no callback.
  return WaitStatus(result, 0, [wait_object] { wait_object->WaitCallback(); });
}

X_STATUS XObject::WaitMultiple(std::uint32_t count, XObject** objects, std::uint32_t wait_type,
                               std::uint32_t /*wait_reason*/, std::uint32_t /*processor_mode*/,
                               std::uint32_t alertable, const std::int64_t* opt_timeout) {
  // The upper bound protects the fixed array below, and a count of zero is refused rather than
  // treated as satisfied.
  if (count == 0 || count > thread::kMaximumWaitObjects) return X_STATUS_UNSUCCESSFUL;
  thread::WaitHandle* wait_handles[thread::kMaximumWaitObjects];
  for (std::uint32_t i = 0; i < count; ++i) wait_handles[i] = objects[i]->GetWaitHandle();
  const std::uint32_t millis = opt_timeout ? TimeoutTicksToMs(*opt_timeout) : 0;
  const std::chrono::milliseconds timeout = WaitTimeout(opt_timeout, millis);
  const auto start = std::chrono::steady_clock::now();
  // Shared by both modes. A retry passes the full handle array again, because a wake by callback
  // acquired none of the objects.
  auto wait = [&](bool wait_all) {
    auto outcome = thread::WaitMultiple(wait_handles, count, wait_all, alertable != 0, timeout);
    while (outcome.first == thread::WaitResult::kUserCallback &&
           !internal::WakeEndsAlertableWait()) {
      outcome = thread::WaitMultiple(wait_handles, count, wait_all, true,
                                     internal::RemainingWait(start, timeout));
    }
    return outcome;
  };

  // Nonzero means wait for any one object, zero means wait for all of them.
  if (wait_type != 0) {
    const auto [result, index] = wait(false);
    const std::size_t signalled = index;  // a structured binding cannot be captured everywhere
    // Only the object that ended the wait was acquired. If index 2 is signalled, the status is
    // X_STATUS_SUCCESS + 2 and only objects[2] gets its callback.
    return WaitStatus(result, static_cast<X_STATUS>(signalled),
                      [objects, signalled] { objects[signalled]->WaitCallback(); });
  }

  const thread::WaitResult result = wait(true).first;
  // A wait for all acquires every object at once, so each one gets its callback and the status
  // carries no index.
  return WaitStatus(result, 0, [objects, count] {
    for (std::uint32_t i = 0; i < count; ++i) objects[i]->WaitCallback();
  });
}

// Writes three 32-bit fields and then the handles, so an object with two handles takes 20 bytes.
// RestoreObject must read the same order. Only the address of the guest body is written here, not
// its contents.
bool XObject::SaveObject(stream::ByteStream* stream) {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  stream->Write<std::uint32_t>(owns_native_block_ ? 1 : 0);
  stream->Write<std::uint32_t>(native_address_);
  stream->Write<std::uint32_t>(static_cast<std::uint32_t>(handle_list_.size()));
  for (std::uint32_t handle : handle_list_) stream->Write<std::uint32_t>(handle);
  return true;
}

// Reads into locals and checks them before touching any member. A false return therefore leaves
// the object without restored handles and without a claim to the guest body.
bool XObject::RestoreObject(stream::ByteStream* stream) {
  const bool owns_native_block = stream->Read<std::uint32_t>() != 0;
  const std::uint32_t native_address = stream->Read<std::uint32_t>();
  const std::uint32_t count = stream->Read<std::uint32_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "{}: the saved object record is truncated", TypeName(type_));
    return false;
  }
  // Four bytes a handle: a count the rest of the stream cannot hold is
  // corrupt, and must not size a vector.
  const std::size_t remaining =
      stream->offset() <= stream->data_length() ? stream->data_length() - stream->offset() : 0;
  // Dividing the remaining bytes avoids the overflow that multiplying count could cause. With 10
  // bytes left, at most 2 handles are accepted.
  if (count > remaining / sizeof(std::uint32_t)) {
    QEL_LOG_ERROR(log::sys(), "{}: {} saved handles do not fit the saved state", TypeName(type_),
                  count);
    return false;
  }
  std::vector<std::uint32_t> handles(count);
  for (std::uint32_t& handle : handles) handle = stream->Read<std::uint32_t>();

  if (kernel_state_) {
    // The body is read and written (and, when owned, freed with its prefix)
    // later: it must lie in writable guest memory now.
    const std::uint32_t prefix = owns_native_block ? kNativePrefixSize : 0;
    // Address 0 means there is no body to check. The comparison with prefix comes first because
    // the subtraction after it would wrap around for a smaller address.
    if (native_address != 0 &&
        (native_address < prefix ||
         !IsGuestRangeWritable(native_address - prefix, prefix + sizeof(X_DISPATCH_HEADER)))) {
      QEL_LOG_ERROR(log::sys(), "{}: the saved guest body {:08X} is not in guest memory",
                    TypeName(type_), native_address);
      return false;
    }
    util::ObjectTable* table = kernel_state_->object_table();
    // Held across checking and registering, so no other thread can take one of the handles in
    // between.
    auto global_lock = thread::global_critical_region::AcquireDirect();
    // All handles are checked before the first is registered; a bad third handle must not leave
    // the first two in the table.
    for (std::size_t i = 0; i < handles.size(); ++i) {
      // The table cannot notice repeats, since nothing is registered yet. For handles A, B, A the
      // search at index 2 finds the first A. At index 0 the searched range is empty, so the first
      // handle never counts as repeated.
      const bool repeated =
          std::find(handles.begin(), handles.begin() + i, handles[i]) != handles.begin() + i;
      if (repeated || !table->CanRestoreHandle(handles[i], this)) {
        QEL_LOG_ERROR(log::sys(), "{}: the saved handle {:08X} cannot be restored", TypeName(type_),
                      handles[i]);
        return false;
      }
    }
    owns_native_block_ = owns_native_block;
    native_address_ = native_address;
    handle_list_ = std::move(handles);
    // The list is already filled in, and RestoreHandle must not change it while this loop walks
    // it.
    for (std::uint32_t handle : handle_list_) table->RestoreHandle(handle, this);
    return true;
  }
  // With no kernel state there is no table or guest memory to check against, so the values are
  // just kept.
  owns_native_block_ = owns_native_block;
  native_address_ = native_address;
  handle_list_ = std::move(handles);
  return true;
}

// Undoes a successful RestoreObject when the type's own part of the record proves bad.
void XObject::DropRestoredHandles() {
  if (!kernel_state_) return;
  util::ObjectTable* table = kernel_state_->object_table();
  // The table's references may be the last ones but the caller's.
  Retain();
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    // Works on a copy, because removing a handle may edit handle_list_ during the loop.
    const std::vector<std::uint32_t> handles = handle_list_;
    for (std::uint32_t handle : handles) table->RemoveHandle(handle);
    handle_list_.clear();
  }
  // A body named by the stream was not made by this object: never free it.
  owns_native_block_ = false;
  Release();
}

bool XObject::IsGuestRangeWritable(std::uint32_t address, std::uint32_t size) const {
  memory::Memory* guest_memory = memory();
  if (!guest_memory || size == 0) return false;
  // Computed in 64 bits so that a range running past the top of guest memory shows: address
  // 0xFFFFFFF0 with size 0x20 ends at 0x10000000F and is refused.
  const std::uint64_t last = std::uint64_t{address} + size - 1;
  if (last > 0xFFFFFFFFull) return false;
  memory::BaseHeap* heap = guest_memory->LookupHeap(address);
  // Both ends must lie in the same heap, because the access query below is put to that one heap.
  if (!heap || heap != guest_memory->LookupHeap(static_cast<std::uint32_t>(last))) return false;
  return heap->QueryRangeAccess(address, static_cast<std::uint32_t>(last)) ==
         memory::PageAccess::kReadWrite;
}

object_ref<XObject> XObject::Restore(KernelState* kernel_state, Type type,
                                     stream::ByteStream* stream) {
  switch (type) {
    case Type::Event:
      return XEvent::Restore(kernel_state, stream);
    case Type::File:
      return XFile::Restore(kernel_state, stream);
    case Type::Module:
      return XModule::Restore(kernel_state, stream);
    case Type::Mutant:
      return XMutant::Restore(kernel_state, stream);
    case Type::NotifyListener:
      return XNotifyListener::Restore(kernel_state, stream);
    case Type::Semaphore:
      return XSemaphore::Restore(kernel_state, stream);
    case Type::SymbolicLink:
      return XSymbolicLink::Restore(kernel_state, stream);
    case Type::Thread:
      return XThread::Restore(kernel_state, stream);
    // Enumerators, I/O completions, sockets and timers end up here. They yield null with nothing
    // read from the stream.
    default:
      return object_ref<XObject>();
  }
}

}  // namespace qel::system
