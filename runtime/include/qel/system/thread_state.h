#pragma once

// The register state of one guest thread, tied to its host thread.
//
// ThreadState owns one PPCContext and names the guest thread it belongs to
// (its id and its processor control region, PCR). A thread-local pointer makes
// one ThreadState "current" on each host thread: guest threads bind their own
// before running translated code, the function dispatcher binds one for the
// length of a host-initiated call, and kernel helpers read the current one to
// reach the calling guest thread's context.
//
// Ownership: a guest thread object owns its ThreadState uniquely; the binding
// never owns. Threads: the context is read and written without a lock by the
// host thread that runs its guest thread (only the reservation fields are used
// under the global critical region). Bind, Get and GetThreadID act on the
// calling host thread alone.

#include <cstdint>
#include <memory>
#include <string>

#include "qel/system/ppc_context.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::thread {
class Thread;
}  // namespace qel::thread

namespace qel::runtime {

class alignas(64) ThreadState {
 public:
  // A thread id of 0xFFFFFFFF becomes the host's id of the calling thread
  // with bit 31 set. The context is all zero except r1 = stack_base and
  // r13 = pcr_address. The state is not bound.
  ThreadState(std::uint32_t thread_id, std::uint32_t stack_base, std::uint32_t pcr_address,
              memory::Memory* memory);
  // Unbinds the state when it is the calling host thread's current one; other
  // host threads' bindings are left alone.
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // Makes `thread_state` (null: none) current on the calling host thread.
  static void Bind(ThreadState* thread_state);
  // The calling host thread's current state, or null.
  static ThreadState* Get();
  // The current state's thread id, 0xFFFFFFFF when none is bound.
  static std::uint32_t GetThreadID();

  memory::Memory* memory() const { return memory_; }
  std::uint32_t pcr_address() const { return pcr_address_; }
  std::uint32_t thread_id() const { return thread_id_; }
  PPCContext* context() const { return context_ptr_; }

 private:
  memory::Memory* memory_;  // not owned
  std::uint32_t pcr_address_;
  std::uint32_t thread_id_;
  alignas(64) PPCContext context_;
  PPCContext* context_ptr_;
};
static_assert(alignof(ThreadState) == 64);

// The record of a host thread that runs guest code, for embedders of the
// runtime. Nothing in the runtime creates one or sets current_thread_; an
// embedder that does keeps the record alive while its thread runs.
class Thread {
 public:
  Thread();
  // Frees the name, then deletes the owned host thread object.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Whether the calling host thread has a record (current_thread_ is set).
  static bool IsInThread();
  static Thread* GetCurrentThread();
  // The thread id of the current record's ThreadState; only on a host thread
  // whose record and thread state are set.
  static std::uint32_t GetCurrentThreadId();

  ThreadState* thread_state() const { return thread_state_; }
  void set_thread_state(ThreadState* thread_state) { thread_state_ = thread_state; }
  qel::thread::Thread* thread() const { return thread_.get(); }
  void set_thread(std::unique_ptr<qel::thread::Thread> thread);
  bool can_debugger_suspend() const { return can_debugger_suspend_; }
  void set_can_debugger_suspend(bool value) { can_debugger_suspend_ = value; }
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }

  // The record of the calling host thread; starts null on every thread.
  static thread_local Thread* current_thread_;

 private:
  ThreadState* thread_state_ = nullptr;  // not owned
  std::unique_ptr<qel::thread::Thread> thread_;
  bool can_debugger_suspend_ = true;
  std::string name_;  // declared last: destroyed before the host thread object
};

}  // namespace qel::runtime
