#pragma once

// A guest thread as a kernel object: its id, the thread-local binding of the
// thread that runs on the calling host thread, and the queueing of
// runtime-made asynchronous procedure calls (APCs).
//
// This is the part that the kernel objects rely on; the thread's guest
// records (X_KTHREAD, PCR, TLS block, stack), its host thread and APC
// delivery come with guest-thread creation. A thread built here has no guest
// thread record, so its APC queues (which live in that record) accept
// nothing yet.
//
// Threads: any thread may queue an APC to any thread. The current-thread
// binding is per host thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/system/xobject.h"

namespace qel::runtime {
class ThreadState;
}  // namespace qel::runtime

namespace qel::system {

// The guest APC record (40 bytes, big-endian).
struct XAPC {
  std::uint8_t type;  // 18
  std::uint8_t unused;
  std::uint8_t apc_mode;  // the queue: 0 kernel, 1 user
  std::uint8_t enqueued;
  endian_store<std::uint32_t> thread_ptr;  // guest address of the target X_KTHREAD
  endian_store<std::uint32_t> list_next;
  endian_store<std::uint32_t> list_prev;
  endian_store<std::uint32_t> kernel_routine;
  endian_store<std::uint32_t> rundown_routine;
  endian_store<std::uint32_t> normal_routine;
  endian_store<std::uint32_t> normal_context;
  endian_store<std::uint32_t> arg1;
  endian_store<std::uint32_t> arg2;

  static constexpr std::uint8_t kType = 18;
  // A record the runtime allocated (and frees), with no guest kernel routine.
  static constexpr std::uint32_t kDummyKernelRoutine = 0xF00DFF00;
  // No rundown routine.
  static constexpr std::uint32_t kDummyRundownRoutine = 0xF00DFF01;
};
static_assert(sizeof(XAPC) == 40);
static_assert(offsetof(XAPC, thread_ptr) == 4);
static_assert(offsetof(XAPC, list_next) == 8);
static_assert(offsetof(XAPC, kernel_routine) == 0x10);
static_assert(offsetof(XAPC, normal_routine) == 0x18);
static_assert(offsetof(XAPC, arg1) == 0x20);
static_assert(offsetof(XAPC, arg2) == 0x24);

class XThread : public XObject {
 public:
  static constexpr Type kObjectType = Type::Thread;

  // A thread object with the next thread id (the first is 1) and its first
  // handle, without guest records or a host thread.
  explicit XThread(KernelState* kernel_state);
  ~XThread() override;

  // Whether a guest thread runs on the calling host thread.
  static bool IsInThread();
  // The guest thread running on the calling host thread (no reference
  // added), or null.
  static XThread* GetCurrentThread();
  // The current thread's first handle; 0 on a host thread that runs none.
  static std::uint32_t GetCurrentThreadHandle();
  // Binds `thread` (null: none) as the calling host thread's guest thread;
  // a guest thread's start routine does this before its body runs and
  // clears it after.
  static void SetCurrentThread(XThread* thread);

  std::uint32_t thread_id() const { return thread_id_; }
  runtime::ThreadState* thread_state() const { return thread_state_.get(); }

  // The guest-given name as set_name stored it; empty until named.
  std::string thread_name() const;
  // Stores "<name> (<first handle, 8 hex digits>)" under the thread's own
  // lock and gives the host thread that name. A thread object runs on no
  // host thread of its own yet, so the host thread named is the calling one,
  // when this thread is the one bound to it.
  void set_name(std::string_view name);

  // Queues a user-mode APC made by the runtime: a 40-byte record from the
  // system heap with the dummy kernel and rundown routines. A record the
  // thread's queue does not take is freed again, with an error line.
  void EnqueueApc(std::uint32_t normal_routine, std::uint32_t normal_context, std::uint32_t arg1,
                  std::uint32_t arg2);

 private:
  static std::atomic<std::uint32_t> next_thread_id_;

  std::uint32_t thread_id_;
  mutable std::mutex name_mutex_;
  std::string thread_name_;  // guarded by name_mutex_
  std::unique_ptr<runtime::ThreadState> thread_state_;
};

}  // namespace qel::system
