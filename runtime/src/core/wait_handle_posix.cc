// Events, semaphores, mutants and the wait functions on hosts without kernel
// wait objects: handles over the wait engine (core/wait_dispatcher.h).

#include <cerrno>
#include <new>

#include "core/thread_internal.h"
#include "core/wait_dispatcher.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"

namespace qel::thread {

namespace {

using internal::Dispatcher;
using internal::DispatcherObject;
using internal::EventObject;
using internal::MutantObject;
using internal::SemaphoreObject;
using internal::WaitHandleAccess;

// The platform receives the low 32 bits of the limit; 0xFFFFFFFF is no limit.
std::uint32_t HostTimeout(std::chrono::milliseconds timeout) {
  // The cast runs through 64 unsigned bits, so a count of -1 becomes 0xFFFFFFFF and waits without
  // limit, while 0 stays 0.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeout.count()));
}

// Here `code` is an errno value, unlike the kernel error the Windows build prints: on Linux EINVAL
// (22) shows as 0x00000016 and ENOMEM (12) as 0x0000000C.
void LogCreateFailure(int code, const char* factory) {
  QEL_LOG_ERROR(log::core(), "Win32 Error 0x{:08X} in {}(...)", static_cast<unsigned>(code),
                factory);
}

// Owns one reference to an engine object of type T.
template <typename Interface, typename T>
class PosixHandle : public Interface {
 public:
  // Takes over the caller's reference without adding one, so a freshly made object goes to exactly
  // one handle, whose destructor gives that reference back.
  explicit PosixHandle(T* object) : object_(object) {}
  ~PosixHandle() override { object_->ReleaseRef(); }

 protected:
  // The upcast must come before the conversion to void*. A void* may only be cast back to the type
  // it was made from, and the wait functions need a DispatcherObject whichever kind of handle they
  // are given.
  void* native_handle() const override { return static_cast<DispatcherObject*>(object_); }
  T* object() const { return object_; }

 private:
  T* const object_;
};

// Holds no event state of its own: whether the event resets by itself was fixed when the
// EventObject was constructed.
class PosixEvent final : public PosixHandle<Event, EventObject> {
 public:
  using PosixHandle::PosixHandle;
  void Set() override { Dispatcher::SetEvent(object()); }
  void Reset() override { Dispatcher::ResetEvent(object()); }
  void Pulse() override { Dispatcher::PulseEvent(object()); }
};

class PosixSemaphore final : public PosixHandle<Semaphore, SemaphoreObject> {
 public:
  using PosixHandle::PosixHandle;
  // Neither the count nor the out pointer is examined here; both go to the engine as they came,
  // and its answer is returned unchanged.
  bool Release(std::int32_t release_count, std::int32_t* out_previous_count) override {
    return Dispatcher::ReleaseSemaphore(object(), release_count, out_previous_count);
  }
};

class PosixMutant final : public PosixHandle<Mutant, MutantObject> {
 public:
  using PosixHandle::PosixHandle;
  // Ownership of a mutant belongs to a thread, so the calling thread is passed along with the
  // object.
  bool Release() override {
    return Dispatcher::ReleaseMutant(object(), internal::CurrentThreadObject());
  }
};

std::unique_ptr<Event> CreateEvent(bool manual_reset, bool initial_state, const char* factory) {
  // The nothrow form turns a failed allocation into a null pointer; plain new would throw and the
  // test below would never see it.
  auto* object = new (std::nothrow) EventObject(manual_reset, initial_state);
  if (!object) {
    LogCreateFailure(ENOMEM, factory);
    return nullptr;
  }
  return std::make_unique<PosixEvent>(object);
}

}  // namespace

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  return CreateEvent(true, initial_state, "static qel::thread::Event::CreateManualResetEvent");
}

std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return CreateEvent(false, initial_state, "static qel::thread::Event::CreateAutoResetEvent");
}

std::unique_ptr<Semaphore> Semaphore::Create(std::int32_t initial_count,
                                             std::int32_t maximum_count) {
  constexpr const char* kFactory = "static qel::thread::Semaphore::Create";
  // Tested before anything is allocated, so a SemaphoreObject starts with 0 <= initial <= maximum
  // and a maximum of at least 1. (0, 1) and (1, 1) pass; (0, 0), (-1, 1) and (2, 1) are logged as
  // EINVAL and give null.
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    LogCreateFailure(EINVAL, kFactory);
    return nullptr;
  }
  auto* object = new (std::nothrow) SemaphoreObject(initial_count, maximum_count);
  if (!object) {
    LogCreateFailure(ENOMEM, kFactory);
    return nullptr;
  }
  return std::make_unique<PosixSemaphore>(object);
}

std::unique_ptr<Mutant> Mutant::Create(bool initial_owner) {
  auto* object = new (std::nothrow) MutantObject();
  if (!object) {
    LogCreateFailure(ENOMEM, "static qel::thread::Mutant::Create");
    return nullptr;
  }
  // Ownership is set before the handle is returned, so no other thread can reach the mutant while
  // it is still unowned.
  if (initial_owner) Dispatcher::SetInitialOwner(object, internal::CurrentThreadObject());
  return std::make_unique<PosixMutant>(object);
}

// A wait on a list of one: the address of the local pointer serves as the array, and the index in
// the returned pair is dropped because it carries no news.
WaitResult Wait(WaitHandle* wait_handle, bool is_alertable, std::chrono::milliseconds timeout) {
  if (!wait_handle) return WaitResult::kFailed;
  DispatcherObject* object = WaitHandleAccess::Object(wait_handle);
  return Dispatcher::Wait(internal::CurrentThreadObject(), &object, 1, false, is_alertable,
                          HostTimeout(timeout))
      .first;
}

// The object to signal travels into the same engine call as the wait, rather than being signalled
// by a separate call first. Both handles are tested beforehand, so a null one fails with nothing
// signalled.
WaitResult SignalAndWait(WaitHandle* wait_handle_to_signal, WaitHandle* wait_handle_to_wait_on,
                         bool is_alertable, std::chrono::milliseconds timeout) {
  if (!wait_handle_to_signal || !wait_handle_to_wait_on) return WaitResult::kFailed;
  DispatcherObject* to_signal = WaitHandleAccess::Object(wait_handle_to_signal);
  DispatcherObject* to_wait_on = WaitHandleAccess::Object(wait_handle_to_wait_on);
  return Dispatcher::Wait(internal::CurrentThreadObject(), &to_wait_on, 1, false, is_alertable,
                          HostTimeout(timeout), to_signal)
      .first;
}

std::pair<WaitResult, std::size_t> WaitMultiple(WaitHandle* wait_handles[],
                                                std::size_t wait_handle_count, bool wait_all,
                                                bool is_alertable,
                                                std::chrono::milliseconds timeout) {
  // The upper bound protects the fixed array below, which has room for exactly kMaximumWaitObjects
  // pointers.
  if (!wait_handles || wait_handle_count == 0 || wait_handle_count > kMaximumWaitObjects) {
    return {WaitResult::kFailed, 0};
  }
  DispatcherObject* objects[kMaximumWaitObjects];
  for (std::size_t i = 0; i < wait_handle_count; ++i) {
    // A null anywhere in the list fails the call before the engine is entered, so no object's
    // state is changed by a partly valid list.
    if (!wait_handles[i]) return {WaitResult::kFailed, 0};
    objects[i] = WaitHandleAccess::Object(wait_handles[i]);
  }
  return Dispatcher::Wait(internal::CurrentThreadObject(), objects, wait_handle_count, wait_all,
                          is_alertable, HostTimeout(timeout));
}

}  // namespace qel::thread
