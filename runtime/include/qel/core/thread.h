#pragma once

// Host threads, fibers and the small per-thread services of the kernel layer.
//
// qel::thread::Thread is every host thread the runtime starts for itself (each
// guest thread, the pipeline-building threads): a waitable object (a wait on it
// ends when the thread has ended) with a name, a priority, a processor mask,
// suspend and resume counts, termination and a queue of user callbacks that
// run on the thread during its alertable waits and sleeps.
//
// Threads: a Thread object may be used from any thread. Thread::Create's object
// is owned by the creator; destroying it does not stop the thread.
// Thread::GetCurrentThread's object is owned by the calling thread and lives
// until that thread ends. Both stand for the same host thread.
//
// Suspension takes effect only outside the runtime's own wait bookkeeping, so a
// suspended thread never holds the lock every wait needs; like the console's,
// it may hold any lock of its own code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/core/wait_handle.h"

namespace qel::thread {

// Thread priority levels (the console kernel's host-side scale).
inline constexpr std::int32_t kPriorityIdle = -15;
inline constexpr std::int32_t kPriorityLowest = -2;
inline constexpr std::int32_t kPriorityBelowNormal = -1;
inline constexpr std::int32_t kPriorityNormal = 0;
inline constexpr std::int32_t kPriorityAboveNormal = 1;
inline constexpr std::int32_t kPriorityHighest = 2;
inline constexpr std::int32_t kPriorityTimeCritical = 15;

// Longest thread name the host keeps (bytes, without the terminator).
inline constexpr std::size_t kMaxThreadNameLength = 15;

enum class SleepResult {
  kSuccess = 0,  // the time passed
  kAlerted = 1,  // a user callback ran and ended the sleep
};

class Thread : public WaitHandle {
 public:
  struct CreationParameters {
    // Initial stack size in bytes; 0 is the platform default.
    std::size_t stack_size = 0;
    // The thread runs its start function only after Resume.
    bool create_suspended = false;
    // Priority level in effect before the start function runs.
    std::int32_t initial_priority = kPriorityNormal;
  };

  ~Thread() override = default;

  // Starts a host thread running `start_routine`; empty on failure (logged).
  // When this returns the thread exists with its initial priority, so it can
  // be suspended, named or waited on at once.
  static std::unique_ptr<Thread> Create(CreationParameters params,
                                        std::function<void()> start_routine);
  // The calling thread's own object, made on first use.
  static Thread* GetCurrentThread();
  // Ends the calling thread. When it runs on a created fiber, execution first
  // returns to the thread's own context. For threads started by Create no
  // frame between is unwound (no destructors run), as when the console's
  // kernel ends a thread; other threads end with the host's thread exit.
  [[noreturn]] static void Exit(int exit_code);

  const std::string& name() const { return name_; }
  // The host's id of the thread (the kernel thread id).
  virtual std::uint32_t system_id() const = 0;
  // Names the host thread (cut to kMaxThreadNameLength bytes on a character
  // boundary for the host) and stores the full name here.
  virtual void set_name(std::string name) { name_ = std::move(name); }
  virtual std::int32_t priority() = 0;
  // One of the kPriority levels; other values and host refusals are ignored.
  virtual void set_priority(std::int32_t new_priority) = 0;
  // Processors 0 to 63; 0 when the host refuses.
  virtual std::uint64_t affinity_mask() = 0;
  virtual void set_affinity_mask(std::uint64_t new_affinity_mask) = 0;
  // Runs `callback` on this thread at its next alertable wait or sleep, which
  // then ends with kUserCallback (kAlerted). Callbacks run in queue order; a
  // callback queued to a thread that has ended is dropped.
  virtual void QueueUserCallback(std::function<void()> callback) = 0;
  // Stores 0 in the out value first; on success the suspend count before the
  // call. False when the thread has ended.
  virtual bool Resume(std::uint32_t* out_previous_suspend_count = nullptr) = 0;
  // As Resume; when it returns true the thread has stopped (or stops as soon
  // as it leaves the runtime's wait bookkeeping). False when the thread has
  // ended or the count would pass 127.
  virtual bool Suspend(std::uint32_t* out_previous_suspend_count = nullptr) = 0;
  // Ends the thread at once, without unwinding it: like the console kernel's
  // termination it may leave locks of the thread's own code held. It waits
  // until the thread leaves the runtime's wait bookkeeping. The host keeps no
  // exit code (guest threads keep their own). Only threads started by Create
  // can be ended from another thread; for others it logs an error.
  virtual void Terminate(int exit_code) = 0;

 protected:
  Thread() = default;

  std::string name_;
};

// The host's id of the calling thread.
std::uint32_t current_thread_system_id();
// The id set by set_current_thread_id, else the host's id of the thread.
std::uint32_t current_thread_id();
void set_current_thread_id(std::uint32_t id);
// Names the calling host thread (cut as Thread::set_name does).
void set_current_thread_name(std::string_view name);

// Number of logical processors the host reports, read once.
std::uint32_t logical_processor_count();
// Lets every processor of the system run the process's threads: the calling
// thread's processor mask becomes all processors, and threads it starts
// inherit that mask.
void EnableAffinityConfiguration();

// Offers the rest of the time slice to another ready thread, then issues a
// full memory fence.
void MaybeYield();
// A full memory fence.
void SyncMemory();
// At most 99 us: MaybeYield. Otherwise (duration / 1000) whole milliseconds,
// of which the host receives the low 32 bits: 0 yields the time slice,
// 0xFFFFFFFF sleeps without limit.
void Sleep(std::chrono::microseconds duration);
// An alertable sleep of (duration / 1000) whole milliseconds (low 32 bits;
// 0xFFFFFFFF without limit; 0 only runs pending user callbacks, else yields).
SleepResult AlertableSleep(std::chrono::microseconds duration);

// Holds back suspension and termination of the calling thread while it lives
// (scopes nest): a request aimed at the thread takes effect when the
// outermost scope ends. For short runtime bookkeeping that must not be cut
// off half-way or stopped holding a lock. A suspender waits for the scope's
// end (at most about a second), so nothing inside may block for long.
class UninterruptibleScope {
 public:
  UninterruptibleScope();
  ~UninterruptibleScope();
  UninterruptibleScope(const UninterruptibleScope&) = delete;
  UninterruptibleScope& operator=(const UninterruptibleScope&) = delete;
};

// Host thread-local storage slots holding one 64-bit value per thread.
using TlsHandle = std::uint32_t;
inline constexpr TlsHandle kInvalidTlsHandle = 0xFFFFFFFF;
TlsHandle AllocateTlsHandle();  // kInvalidTlsHandle when none is free
bool FreeTlsHandle(TlsHandle handle);
std::uint64_t GetTlsValue(TlsHandle handle);  // 0 until set on this thread
bool SetTlsValue(TlsHandle handle, std::uint64_t value);

// A one-shot signal: one thread waits, another signals. Wait returns at once
// when the fence was signalled before. When its only waiter leaves, the fence
// returns to the unsignalled state and can be used again.
class Fence {
 public:
  Fence() = default;
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;

  void Signal();
  void Wait();

 private:
  static constexpr std::uint32_t kSignaled = 0x80000000u;

  std::mutex mutex_;
  std::condition_variable cond_;
  // Bit 31: signalled; low bits: number of waiters. Guarded by mutex_.
  std::uint32_t state_ = 0;
};

// A cooperatively switched execution context on a host thread. A thread
// becomes a fiber with ConvertCurrentThread and can then switch to fibers made
// by Create; a created fiber may later run on another thread. Objects are made
// and freed only by these operations.
//
// Threads: ConvertCurrentThread's fiber must be destroyed on its own thread
// while it runs. A created fiber whose entry function returns ends its thread
// (Thread::Exit(0)). Destroying the running created fiber ends the thread too.
class Fiber {
 public:
  using EntryFunction = void (*)(void* argument);

  // Null on failure or when the thread already is a fiber.
  static Fiber* ConvertCurrentThread();
  // A fiber that runs `entry(argument)` when first switched to; stack_size 0
  // is 1 MiB. Null on failure. Not made current.
  static Fiber* Create(std::size_t stack_size, EntryFunction entry, void* argument);
  // Makes `fiber` the thread's current fiber and switches to it; returns when
  // a fiber switches back. The calling thread must run as a fiber.
  static void SwitchTo(Fiber* fiber);
  // The fiber that runs on this thread, null when the thread is no fiber.
  static Fiber* current();

  // Converted fiber: the thread becomes a plain thread again. Created fiber:
  // its stack is freed. Then the object is freed.
  void Destroy();

  bool is_converted() const { return converted_; }

 private:
  Fiber() = default;
  ~Fiber() = default;
  friend struct FiberAccess;

  void* platform_fiber_ = nullptr;  // the host's context record
  bool converted_ = false;

  static thread_local Fiber* tls_current_;
};

}  // namespace qel::thread
