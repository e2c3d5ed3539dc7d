/*
 * Gives each guest thread object its id and name, ties it to the host thread that runs it, and
 * prepares guest records for asynchronous procedure calls. SetCurrentThread stores the object in a
 * thread-local slot, which the static queries and set_name consult. On a host thread where it was
 * not called, the current thread is null and its handle 0.
 */
#include "qel/system/xthread.h"

#include "fmt/format.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/thread_state.h"

namespace qel::system {

namespace {

thread_local XThread* current_xthread = nullptr;

constexpr std::uint8_t kUserMode = 1;

}  // namespace

std::atomic<std::uint32_t> XThread::next_thread_id_{0};

// The atomic pre-increment makes the first id 1 and keeps ids distinct when threads are created
// concurrently.
XThread::XThread(KernelState* kernel_state)
    : XObject(kernel_state, kObjectType), thread_id_(++next_thread_id_) {}

XThread::~XThread() {
  // Reaches only the slot of the host thread that runs the destructor, and leaves it alone when it
  // names another object.
  if (current_xthread == this) current_xthread = nullptr;
}

bool XThread::IsInThread() { return current_xthread != nullptr; }

XThread* XThread::GetCurrentThread() { return current_xthread; }

std::uint32_t XThread::GetCurrentThreadHandle() {
  return current_xthread ? current_xthread->handle() : 0;
}

void XThread::SetCurrentThread(XThread* thread) { current_xthread = thread; }

std::string XThread::thread_name() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return thread_name_;
}

void XThread::set_name(std::string_view name) {
  std::string full_name = fmt::format("{} ({:08X})", name, handle());
  {
    // The lock covers the stored name only and is released before the host thread is renamed.
    std::lock_guard<std::mutex> lock(name_mutex_);
    thread_name_ = full_name;
  }
  // The host name is reached through the calling thread, so a rename from another thread changes
  // the stored name alone.
  if (current_xthread == this) {
    thread::Thread::GetCurrentThread()->set_name(std::move(full_name));
  }
}

void XThread::EnqueueApc(std::uint32_t normal_routine, std::uint32_t normal_context,
                         std::uint32_t arg1, std::uint32_t arg2) {
  // Without guest memory the address stays 0 and takes the same path as a failed allocation.
  memory::Memory* guest_memory = memory();
  const std::uint32_t record_address =
      guest_memory ? guest_memory->SystemHeapAlloc(sizeof(XAPC), 32, memory::kSystemHeapVirtual)
                   : 0;
  if (record_address == 0) {
    QEL_LOG_WARN(log::sys(), "EnqueueApc: allocation failed (thid={}, normal={:08X})", thread_id_,
                 normal_routine);
    return;
  }
  auto* record = guest_memory->TranslateVirtual<XAPC*>(record_address);
  record->type = XAPC::kType;
  record->unused = 0;
  record->apc_mode = kUserMode;
  record->enqueued = 0;
  record->thread_ptr = guest_object();
  record->kernel_routine = XAPC::kDummyKernelRoutine;
  record->rundown_routine = XAPC::kDummyRundownRoutine;
  record->normal_routine = normal_routine;
  record->normal_context = normal_context;

  // The queues live in the thread's guest record (X_KTHREAD); a record that
  // names no thread is refused, as the kernel's own insertion refuses it.
  // Threads get that record when guest-thread creation makes it.
  if (record->thread_ptr == 0) {
    // The record was never linked into a queue, so it is still owned here and must be freed.
    guest_memory->SystemHeapFree(record_address);
    QEL_LOG_ERROR(log::sys(),
                  "EnqueueApc: queue rejected (thid={}, normal={:08X}, ctx={:08X}, arg1={:08X}, "
                  "arg2={:08X})",
                  thread_id_, normal_routine, normal_context, arg1, arg2);
  }
}

}  // namespace qel::system
