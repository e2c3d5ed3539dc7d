#pragma once

// The base of every kernel object the guest can see.
//
// An XObject has a type, an atomic reference count for host code (held
// through object_ref), one or more guest handles in the kernel state's handle
// table (each with its own handle count), an optional name mapped to its
// first handle, and optionally a body in guest memory: the guest's dispatcher
// header and what follows it, either allocated here or found at an address
// the guest passes and bound to this object by a marker in the header.
//
// Ownership: a new object has two references, its creator's and its first
// handle's (the table's). Closing the last handle releases the table's; the
// object dies when the last reference goes, on the releasing thread, and
// frees a guest body it allocated. A body the guest allocated itself is never
// freed here.
//
// Threads: any thread. Reference counts are atomic. Guest bodies, bindings
// and the handle list are changed under the global critical region. Waits
// hold no lock while they block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/core/endian_store.h"
#include "qel/core/status.h"

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::stream {
class ByteStream;
}  // namespace qel::stream

namespace qel::thread {
class WaitHandle;
}  // namespace qel::thread

namespace qel::system {

class KernelState;
namespace util {
class ObjectTable;
}  // namespace util

// The first 16 bytes of every guest body that can be waited on (big-endian).
struct X_DISPATCH_HEADER {
  std::uint8_t kind;  // 0 manual-reset event, 1 auto-reset event, 2 mutant, 5 semaphore
  std::uint8_t unused[3];
  endian_store<std::int32_t> signal_value;  // signal state or count
  // Once bound to a host object: the marker "QEL\0" as four raw bytes, and
  // the object's first handle.
  endian_store<std::uint32_t> wait_list_next;
  endian_store<std::uint32_t> wait_list_prev;
};
static_assert(sizeof(X_DISPATCH_HEADER) == 16);
static_assert(offsetof(X_DISPATCH_HEADER, kind) == 0);
static_assert(offsetof(X_DISPATCH_HEADER, signal_value) == 4);
static_assert(offsetof(X_DISPATCH_HEADER, wait_list_next) == 8);
static_assert(offsetof(X_DISPATCH_HEADER, wait_list_prev) == 12);

// A guest doubly linked list head or entry (big-endian guest addresses). An
// empty head is self-linked: both words hold the head's own guest address.
struct X_LIST_ENTRY {
  endian_store<std::uint32_t> flink_ptr;
  endian_store<std::uint32_t> blink_ptr;
};
static_assert(sizeof(X_LIST_ENTRY) == 8);

// The creation attributes the guest passes (big-endian).
struct X_OBJECT_ATTRIBUTES {
  endian_store<std::uint32_t> root_directory;  // handle the name is relative to
  endian_store<std::uint32_t> object_name;     // guest address of an X_ANSI_STRING
  endian_store<std::uint32_t> attributes;
};
static_assert(sizeof(X_OBJECT_ATTRIBUTES) == 12);
static_assert(offsetof(X_OBJECT_ATTRIBUTES, object_name) == 4);
static_assert(offsetof(X_OBJECT_ATTRIBUTES, attributes) == 8);

// The 24 bytes in front of a body the runtime allocates.
struct X_NATIVE_PREFIX {
  std::uint8_t unused0[16];
  endian_store<std::uint32_t> object_type;  // guest address of a 28-byte type block, or 0
  std::uint8_t unused20[4];
};
static_assert(sizeof(X_NATIVE_PREFIX) == 24);
static_assert(offsetof(X_NATIVE_PREFIX, object_type) == 16);

template <typename T>
class object_ref;

class XObject {
 public:
  enum class Type : std::uint32_t {
    Enumerator = 1,
    Event = 2,
    File = 3,
    IOCompletion = 4,
    Module = 5,
    Mutant = 6,
    NotifyListener = 7,
    Semaphore = 8,
    Socket = 10,
    SymbolicLink = 11,
    Thread = 12,
    Timer = 13,
  };

  // The marker bytes of a bound guest header, at header + 8.
  static constexpr std::uint8_t kBindingMarker[4] = {'Q', 'E', 'L', 0};

  // Enters the object into the kernel state's handle table (when one is
  // given), which gives it its first handle and takes a reference.
  XObject(KernelState* kernel_state, Type type);
  // No kernel state and no handle: for restoring, which sets them later.
  explicit XObject(Type type);
  virtual ~XObject();
  XObject(const XObject&) = delete;
  XObject& operator=(const XObject&) = delete;

  // The kind's save record after the common one; false: the kind has none.
  virtual bool Save(stream::ByteStream* stream);
  // After a wait on the object succeeded, on the waiting thread.
  virtual void WaitCallback();
  // Null: the object cannot be waited on (waits succeed at once).
  virtual thread::WaitHandle* GetWaitHandle();

  KernelState* kernel_state() const { return kernel_state_; }
  memory::Memory* memory() const;
  Type type() const { return type_; }
  // "XSemaphore" and so on; for logs.
  static const char* TypeName(Type type);

  // Objects the runtime made for itself (kernel modules, host threads); the
  // table's purge and the kernel's save skip them.
  bool host_owned() const { return host_owned_; }
  void set_host_owned(bool host_owned) { host_owned_ = host_owned; }

  // Every handle that names the object, primary first. Read under the
  // global critical region when other threads may add or remove handles.
  const std::vector<std::uint32_t>& handles() const { return handle_list_; }
  // The primary handle; 0 when the object holds none.
  std::uint32_t handle() const { return handle_list_.empty() ? 0 : handle_list_.front(); }
  const std::string& name() const { return object_name_; }
  // Guest address of the guest body (dispatcher header); 0 when none.
  std::uint32_t guest_object() const { return native_address_; }

  void Retain();
  // Retain unless the count already reached 0 (the object is being
  // destroyed): for registries that hold plain pointers and hand out
  // references.
  bool TryRetain();
  void Release();
  // One more or one fewer reference to the primary handle. ReleaseHandle is
  // true when that removed the handle. An object without a handle gets
  // X_STATUS_INVALID_HANDLE and false.
  X_STATUS RetainHandle();
  bool ReleaseHandle();
  // Removes the name mapping this object owns and the primary handle.
  X_STATUS Delete();

  // Names the object from guest creation attributes (guest address; 0 does
  // nothing). The name is recorded even when another object holds it in the
  // name map (which then keeps its mapping).
  void SetAttributes(std::uint32_t object_attributes_address);

  // The host object behind a guest dispatcher header, created on first use
  // for events (kinds 0, 1), mutants (2) and semaphores (5) and bound to the
  // header; `as_type` overrides the header's kind when not -1. A bound header
  // of those kinds whose handle names an object of another kind or reset kind
  // (reused guest memory) gets a new object and is bound to it. Empty for
  // other kinds and for a bound header whose handle names no object.
  static object_ref<XObject> GetNativeObject(KernelState* kernel_state, void* native_header,
                                             std::int32_t as_type = -1);

  // Guest waits. The timeout is in 100 ns ticks, negative = relative; zero
  // and positive poll; null waits without limit. Results: 0 (or the index for
  // a wait on any), X_STATUS_USER_APC, X_STATUS_TIMEOUT,
  // X_STATUS_ABANDONED_WAIT_0 (+ index for a wait on any), or
  // X_STATUS_UNSUCCESSFUL when the wait itself failed. On a guest thread an
  // alertable wait gives X_STATUS_USER_APC only with a user APC queued for
  // delivery; a wake that finds none waits on for the rest of the time.
  X_STATUS Wait(std::uint32_t wait_reason, std::uint32_t processor_mode, std::uint32_t alertable,
                const std::int64_t* opt_timeout);
  static X_STATUS SignalAndWait(XObject* signal_object, XObject* wait_object,
                                std::uint32_t wait_reason, std::uint32_t processor_mode,
                                std::uint32_t alertable, const std::int64_t* opt_timeout);
  // wait_type 0 waits for all objects, any other value for any one.
  static X_STATUS WaitMultiple(std::uint32_t count, XObject** objects, std::uint32_t wait_type,
                               std::uint32_t wait_reason, std::uint32_t processor_mode,
                               std::uint32_t alertable, const std::int64_t* opt_timeout);

  // Rebuilds an object of `type` from its save record: events, files,
  // mutants, notification listeners, semaphores, symbolic links and threads.
  // Empty for a record that cannot be restored (logged) and for a type
  // without restorer.
  static object_ref<XObject> Restore(KernelState* kernel_state, Type type,
                                     stream::ByteStream* stream);

 protected:
  // A zero-filled guest body of `size` bytes after a 24-byte prefix, from
  // the system heap, bound to this object; null when the heap is exhausted.
  void* CreateNative(std::uint32_t size);
  // Binds the guest body at `native_address` to this object.
  void SetNativePointer(std::uint32_t native_address);

  // The common save record: owns-body flag, body address, handle count and
  // the handles (u32 each, host order). With a kernel state, RestoreObject
  // refuses (false, an error line, nothing changed) a truncated record, a
  // handle count beyond the stream, a body outside writable guest memory and
  // a handle that is repeated, out of the table or held by another object;
  // otherwise it re-attaches every handle to this object.
  bool SaveObject(stream::ByteStream* stream);
  bool RestoreObject(stream::ByteStream* stream);
  // Undoes RestoreObject when the rest of the record fails: the handles leave
  // the table and the saved body is no longer this object's to free.
  void DropRestoredHandles();
  // Whether [address, address + size) is readable and writable guest memory
  // of one heap.
  bool IsGuestRangeWritable(std::uint32_t address, std::uint32_t size) const;

  // Guest timeout ticks to host milliseconds before guest-time scaling.
  static std::uint32_t TimeoutTicksToMs(std::int64_t timeout_ticks);

  KernelState* kernel_state_;

 private:
  friend class util::ObjectTable;

  bool host_owned_ = false;
  std::atomic<std::int32_t> ref_count_{1};
  Type type_;
  std::vector<std::uint32_t> handle_list_;  // changed under the global critical region
  std::string object_name_;
  std::uint32_t native_address_ = 0;
  bool owns_native_block_ = false;
};

// One reference to a T derived from XObject. Constructing from a plain
// pointer adopts a reference the caller holds (lookups and factories hand
// out retained pointers); copies retain, destruction releases.
template <typename T>
class object_ref {
 public:
  object_ref() = default;
  object_ref(std::nullptr_t) {}
  explicit object_ref(T* value) : value_(value) {}
  object_ref(const object_ref& other) : value_(other.value_) {
    if (value_) value_->Retain();
  }
  object_ref(object_ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  template <typename U>
  requires std::is_convertible_v<U*, T*> object_ref(const object_ref<U>& other)
      : value_(other.get()) {
    if (value_) value_->Retain();
  }
  template <typename U>
  requires std::is_convertible_v<U*, T*> object_ref(object_ref<U>&& other)
  noexcept : value_(other.release()) {}
  ~object_ref() { reset(); }

  object_ref& operator=(object_ref other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }

  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }

  // Drops the held reference and adopts `value`'s.
  void reset(T* value = nullptr) {
    T* old = std::exchange(value_, value);
    if (old) old->Release();
  }
  // Gives the held reference to the caller.
  T* release() { return std::exchange(value_, nullptr); }

  friend bool operator==(const object_ref& a, const object_ref& b) { return a.value_ == b.value_; }
  friend bool operator==(const object_ref& a, std::nullptr_t) { return a.value_ == nullptr; }

 private:
  T* value_ = nullptr;
};

// A new reference to an object the caller already holds one to.
template <typename T>
object_ref<T> retain_object(T* value) {
  if (value) value->Retain();
  return object_ref<T>(value);
}

}  // namespace qel::system
