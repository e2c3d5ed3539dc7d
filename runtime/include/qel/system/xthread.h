#pragma once

// Guest threads: the runtime's picture of one console thread.
//
// An XThread is a kernel object (type 12) that owns everything one console
// thread needs: its guest thread record (X_KTHREAD) in guest memory, a guest
// stack with a guard page at each end, a thread-local-storage block, a
// processor control region (PCR), a small scratch area for APC delivery, the
// register context (ThreadState) and one host thread on which the translated
// code runs. XHostThread is the variant whose body is a host function: the
// runtime's own workers that the guest can still see and wait on.
//
// Life: constructed (registered with the kernel state by thread id) ->
// Create (guest records and the host thread, suspended when creation-flag bit
// 0 is set) -> running (its start routine binds the context and calls
// Execute) -> exited or terminated (signal state 1, exit status set) ->
// destroyed when the last handle and reference are gone. The host thread
// holds a reference of its own until it has ended, so the records stay valid
// while anything runs on it; waiting on the thread waits for its host thread.
//
// Threads: any thread may query, schedule, suspend, resume, terminate or queue
// APCs to a thread. Exit, Execute, DeliverAPCs and RundownAPCs run on the
// thread itself. The name is guarded by name_mutex_. The current-thread
// binding is per host thread. The APC queues live in the X_KTHREAD and are
// guarded by the thread's guest APC spin lock; the process thread list by the
// process's guest spin lock, which the runtime takes inside the global
// critical region. A thread's own exit and a termination may race: whichever
// comes first runs the exit bookkeeping (signal state, exit status, process
// list, the start handle) under the global critical region, where neither a
// suspension nor a termination can stop it half-way; the other leaves the
// record alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/core/status.h"
#include "qel/system/xobject.h"

namespace qel::runtime {
class ThreadState;
}  // namespace qel::runtime

namespace qel::thread {
class Fiber;
class Thread;
}  // namespace qel::thread

namespace qel::system {

class XMutant;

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
  // Offset of the queue links: a queue entry points here.
  static constexpr std::uint32_t kListEntryOffset = 8;
};
static_assert(sizeof(XAPC) == 40);
static_assert(offsetof(XAPC, apc_mode) == 2);
static_assert(offsetof(XAPC, enqueued) == 3);
static_assert(offsetof(XAPC, thread_ptr) == 4);
static_assert(offsetof(XAPC, list_next) == XAPC::kListEntryOffset);
static_assert(offsetof(XAPC, kernel_routine) == 0x10);
static_assert(offsetof(XAPC, rundown_routine) == 0x14);
static_assert(offsetof(XAPC, normal_routine) == 0x18);
static_assert(offsetof(XAPC, normal_context) == 0x1C);
static_assert(offsetof(XAPC, arg1) == 0x20);
static_assert(offsetof(XAPC, arg2) == 0x24);

// The guest thread record (0xAB0 bytes, big-endian unless noted). Only the
// named fields are written by the runtime; the others stay zero.
struct X_KTHREAD {
  X_DISPATCH_HEADER header;  // type 6; signal state 1 once the thread ended
  X_LIST_ENTRY unknown_10;   // empty list head
  std::uint8_t unknown_18[0x28];
  endian_store<std::uint32_t> unknown_40;  // own address + 0x20
  endian_store<std::uint32_t> unknown_44;  // own address + 0x20
  endian_store<std::uint32_t> unknown_48;  // own address
  endian_store<std::uint32_t> unknown_4C;  // own address + 0x18
  std::uint8_t unknown_50[4];
  std::uint8_t unknown_54[4];  // 01 00 02 01
  std::uint8_t unknown_58[4];
  endian_store<std::uint32_t> stack_base;
  endian_store<std::uint32_t> stack_limit;
  endian_store<std::uint32_t> stack_kernel;  // stack base - 0xF0
  endian_store<std::uint32_t> tls_address;   // the TLS slot area
  std::uint8_t unknown_6C;
  std::uint8_t unknown_6D[3];
  std::uint8_t priority;  // the guest priority clamped to 0..31
  std::uint8_t unknown_71;
  std::uint8_t unknown_72;    // the process type
  std::uint8_t process_type;  // the process type
  // APC queue heads: 0 kernel mode, 1 user mode; an empty one is self-linked.
  X_LIST_ENTRY apc_lists[2];
  endian_store<std::uint32_t> process;  // guest address of the X_KPROCESS, or 0
  std::uint8_t unknown_88[3];
  std::uint8_t may_queue_apcs;           // 1: APCs may be queued
  endian_store<std::uint32_t> apc_lock;  // X_KSPINLOCK of the APC queues
  std::uint8_t unknown_90[0x0C];
  endian_store<std::uint32_t> unknown_9C;  // 0xFDFFD7FF
  std::uint8_t unknown_A0[0x10];
  // Host byte order: only the runtime touches it, and only whether it is 0
  // matters (non-zero holds back user APCs).
  std::uint32_t apc_disable_count;
  std::uint8_t unknown_B4[7];
  std::uint8_t boost_disabled;
  std::uint8_t suspend_count;  // changed only by atomic byte adds
  std::uint8_t unknown_BD;
  std::uint8_t terminated;                         // 1 once Exit began
  std::uint8_t current_cpu;                        // guest threads only
  endian_store<std::uint32_t> processor_block_C0;  // PCR + 0x100
  endian_store<std::uint32_t> processor_block_C4;  // PCR + 0x100
  std::uint8_t unknown_C8[8];
  endian_store<std::uint32_t> stack_allocation_base;  // the stack base again
  std::uint8_t unknown_D4[0x3C];
  X_LIST_ENTRY process_threads;  // entry in the process's thread list
  std::uint8_t unknown_118[0x18];
  endian_store<std::uint64_t> create_time;  // guest system time
  std::uint8_t unknown_138[8];
  endian_store<std::uint32_t> exit_status;
  X_LIST_ENTRY unknown_144;  // empty list head
  endian_store<std::uint32_t> thread_id;
  endian_store<std::uint32_t> start_address;
  X_LIST_ENTRY unknown_154;  // empty list head
  std::uint8_t unknown_15C[4];
  endian_store<std::uint32_t> last_error;
  endian_store<std::uint32_t> fiber_ptr;  // the current guest fiber, 0 for none
  std::uint8_t unknown_168[4];
  endian_store<std::uint32_t> creation_flags;
  std::uint8_t unknown_170[0x0C];
  endian_store<std::uint32_t> unknown_17C;  // 1
  std::uint8_t unknown_180[0xAB0 - 0x180];
};
static_assert(sizeof(X_KTHREAD) == 0xAB0);
static_assert(offsetof(X_KTHREAD, unknown_10) == 0x010);
static_assert(offsetof(X_KTHREAD, unknown_40) == 0x040);
static_assert(offsetof(X_KTHREAD, unknown_54) == 0x054);
static_assert(offsetof(X_KTHREAD, stack_base) == 0x05C);
static_assert(offsetof(X_KTHREAD, tls_address) == 0x068);
static_assert(offsetof(X_KTHREAD, unknown_6C) == 0x06C);
static_assert(offsetof(X_KTHREAD, priority) == 0x070);
static_assert(offsetof(X_KTHREAD, unknown_72) == 0x072);
static_assert(offsetof(X_KTHREAD, apc_lists) == 0x074);
static_assert(offsetof(X_KTHREAD, process) == 0x084);
static_assert(offsetof(X_KTHREAD, may_queue_apcs) == 0x08B);
static_assert(offsetof(X_KTHREAD, apc_lock) == 0x08C);
static_assert(offsetof(X_KTHREAD, unknown_9C) == 0x09C);
static_assert(offsetof(X_KTHREAD, apc_disable_count) == 0x0B0);
static_assert(offsetof(X_KTHREAD, boost_disabled) == 0x0BB);
static_assert(offsetof(X_KTHREAD, suspend_count) == 0x0BC);
static_assert(offsetof(X_KTHREAD, terminated) == 0x0BE);
static_assert(offsetof(X_KTHREAD, current_cpu) == 0x0BF);
static_assert(offsetof(X_KTHREAD, processor_block_C0) == 0x0C0);
static_assert(offsetof(X_KTHREAD, stack_allocation_base) == 0x0D0);
static_assert(offsetof(X_KTHREAD, process_threads) == 0x110);
static_assert(offsetof(X_KTHREAD, create_time) == 0x130);
static_assert(offsetof(X_KTHREAD, exit_status) == 0x140);
static_assert(offsetof(X_KTHREAD, unknown_144) == 0x144);
static_assert(offsetof(X_KTHREAD, thread_id) == 0x14C);
static_assert(offsetof(X_KTHREAD, start_address) == 0x150);
static_assert(offsetof(X_KTHREAD, unknown_154) == 0x154);
static_assert(offsetof(X_KTHREAD, last_error) == 0x160);
static_assert(offsetof(X_KTHREAD, fiber_ptr) == 0x164);
static_assert(offsetof(X_KTHREAD, creation_flags) == 0x16C);
static_assert(offsetof(X_KTHREAD, unknown_17C) == 0x17C);

// The processor control region of a thread (0x2D8 bytes, big-endian unless
// noted); r13 holds its address while the thread runs.
struct X_KPCR {
  endian_store<std::uint32_t> tls_ptr;  // the TLS block
  std::uint8_t unknown_04[8];
  std::uint8_t dpc_process_type;  // reported while a DPC is active
  std::uint8_t unknown_0D[0x0B];
  std::uint8_t current_irql;  // bookkeeping: 0 passive, 1 APC, 2 dispatch
  std::uint8_t unknown_19[0x17];
  endian_store<std::uint64_t> pcr_ptr;  // the PCR's own address
  // Host address of the thread's PPCContext, in host byte order.
  std::uint64_t host_stash;
  std::uint8_t unknown_40[0x30];
  endian_store<std::uint32_t> stack_base_ptr;
  endian_store<std::uint32_t> stack_end_ptr;  // the stack limit
  std::uint8_t unknown_78[0x88];
  // The processor block starts here.
  endian_store<std::uint32_t> current_thread;  // guest address of the X_KTHREAD
  std::uint8_t unknown_104[8];
  std::uint8_t current_cpu;
  std::uint8_t unknown_10D[0x43];
  endian_store<std::uint32_t> dpc_active;
  std::uint8_t unknown_154[0x154];
  endian_store<std::uint32_t> processor_block;  // PCR + 0x100
  std::uint8_t unknown_2AC[0x2C];
};
static_assert(sizeof(X_KPCR) == 0x2D8);
static_assert(offsetof(X_KPCR, dpc_process_type) == 0x00C);
static_assert(offsetof(X_KPCR, current_irql) == 0x018);
static_assert(offsetof(X_KPCR, pcr_ptr) == 0x030);
static_assert(offsetof(X_KPCR, host_stash) == 0x038);
static_assert(offsetof(X_KPCR, stack_base_ptr) == 0x070);
static_assert(offsetof(X_KPCR, stack_end_ptr) == 0x074);
static_assert(offsetof(X_KPCR, current_thread) == 0x100);
static_assert(offsetof(X_KPCR, current_cpu) == 0x10C);
static_assert(offsetof(X_KPCR, dpc_active) == 0x150);
static_assert(offsetof(X_KPCR, processor_block) == 0x2A8);

class XThread : public XObject {
 public:
  static constexpr Type kObjectType = Type::Thread;

  // Creation-flag bits.
  static constexpr std::uint32_t kCreateSuspended = 0x00000001;
  static constexpr std::uint32_t kCreatePriorityAboveNormal = 0x00000020;
  static constexpr std::uint32_t kCreatePriorityNormal = 0x00000040;
  // Smallest guest stack request; smaller ones are raised to it.
  static constexpr std::uint32_t kMinimumStackSize = 0x4000;
  // The host stack of every guest thread.
  static constexpr std::size_t kHostStackSize = 0x1000000;
  // Slots of a thread whose title declares no TLS.
  static constexpr std::uint32_t kDefaultTlsSlotCount = 1024;
  static constexpr std::uint8_t kStackFillByte = 0xBE;
  static constexpr std::uint32_t kScratchSize = 64;
  // The exit code of a thread whose body could not start.
  static constexpr std::int32_t kFailedStartExitCode =
      static_cast<std::int32_t>(X_STATUS_UNSUCCESSFUL);

  // Keeps the creation parameters (a stack size below kMinimumStackSize is
  // raised to it), takes the next thread id (the first is 1) and registers
  // the thread with the kernel state. `guest_process` 0 puts the thread in
  // the title process. A non-guest thread is a host-owned object.
  XThread(KernelState* kernel_state, std::uint32_t stack_size, std::uint32_t xapi_thread_startup,
          std::uint32_t start_address, std::uint32_t start_context, std::uint32_t creation_flags,
          bool guest_thread, bool main_thread, std::uint32_t guest_process = 0);
  // The empty shell that restoring fills: a thread id and a handle, no guest
  // records, no host thread, not registered.
  explicit XThread(KernelState* kernel_state);
  ~XThread() override;

  // Allocates the guest records and starts the host thread (left suspended
  // with kCreateSuspended). 0, or X_STATUS_NO_MEMORY when a record or the
  // host thread cannot be made; records already made stay until destruction.
  X_STATUS Create();
  // The thread's body, on the thread itself; does not return once it ran the
  // entry function.
  virtual void Execute();
  // Ends the calling thread (this one) with `exit_code`: runs its APCs down,
  // signals it, takes it off its process and ends the host thread. When a
  // termination came first, only the host thread ends.
  [[noreturn]] void Exit(std::int32_t exit_code);
  // Ends this thread from any thread, without APC rundown or notification.
  // On the thread itself it does not return; otherwise 0, also for a thread
  // that has ended already, whose record then keeps its exit status.
  X_STATUS Terminate(std::int32_t exit_code);

  // Names the thread "<name> (<first handle, 8 upper-case hex digits>)", also
  // on the host thread when there is one.
  void set_name(const std::string& name);
  std::string name() const;

  // Whether a guest thread runs on the calling host thread; whether `thread`
  // does.
  static bool IsInThread();
  static bool IsInThread(const XThread* thread);
  // The guest thread running on the calling host thread (no reference
  // added), or null.
  static XThread* GetCurrentThread();
  // The current thread's first handle; 0 on a host thread that runs none.
  static std::uint32_t GetCurrentThreadHandle();
  // X_KTHREAD +0x14C of the current thread (0 without one).
  static std::uint32_t GetCurrentThreadId();
  // X_KTHREAD +0x160 of the current thread (0 / ignored without one).
  static std::uint32_t GetLastError();
  static void SetLastError(std::uint32_t error_code);
  // Binds `thread` (null: none) as the calling host thread's guest thread;
  // the start routine does this around the body.
  static void SetCurrentThread(XThread* thread);

  std::uint32_t last_error();
  void set_last_error(std::uint32_t error_code);

  // One big-endian word of the TLS slot area; false, touching nothing, when
  // the slot lies outside the area.
  bool GetTLSValue(std::uint32_t slot, std::uint32_t* value);
  bool SetTLSValue(std::uint32_t slot, std::uint32_t value);

  // Guest critical regions: while the count is not 0 no user APC is
  // delivered. On the thread itself.
  void EnterCriticalRegion();
  void LeaveCriticalRegion();

  // APCs.
  // Queues a user-mode APC made by the runtime (a system-heap record the
  // runtime frees) and wakes an alertable wait of the thread. A record the
  // queue refuses is freed again, with an error line.
  void EnqueueApc(std::uint32_t normal_routine, std::uint32_t normal_context, std::uint32_t arg1,
                  std::uint32_t arg2);
  // Runs the user-mode queue in order while the APC-disable count is 0; on
  // the thread itself. True when it ran at least one APC.
  bool DeliverAPCs();
  // True when the user-mode queue holds an APC that delivery would run now
  // (the APC-disable count is 0); on the thread itself. An alertable wait
  // or sleep woken without one goes on for the rest of its time.
  bool UserApcPending();
  // Empties the user-mode, then the kernel-mode queue, running rundown
  // routines; on the exiting thread.
  void RundownAPCs();
  // Take and release the APC spin lock with the thread's own context around
  // direct queue work. With `queue_delivery`, a non-empty queue wakes the
  // thread.
  void LockApc();
  void UnlockApc(bool queue_delivery);

  // Scheduling.
  // Records the guest CPU and, where the host and the settings allow, pins
  // the host thread to it.
  void SetActiveCpu(std::uint8_t cpu_index);
  std::uint8_t active_cpu() const;
  // The CPU from the mask's low byte (its highest set bit), else the next
  // round-robin CPU.
  void SetAffinity(std::uint32_t affinity);
  // The host thread's priority level.
  std::int32_t QueryPriority();
  void SetPriority(std::int32_t increment);
  std::int32_t priority() const { return priority_; }
  // 0, or X_STATUS_UNSUCCESSFUL when the host refuses. The out value gets the
  // count before the call.
  X_STATUS Suspend(std::uint32_t* out_suspend_count = nullptr);
  X_STATUS Resume(std::uint32_t* out_suspend_count = nullptr);
  std::uint32_t suspend_count();
  // Sleeps for a guest interval (100 ns ticks, negative = relative); an
  // alertable sleep ended by an APC gives X_STATUS_USER_APC, and one woken
  // with no user APC queued sleeps on.
  X_STATUS Delay(std::uint32_t processor_mode, std::uint32_t alertable, std::int64_t interval);

  // Adds a mutant a restored thread acquires before its body goes on.
  void AcquireMutantOnStartup(object_ref<XMutant> mutant);

  // Save and restore (xthread_save.cc). The record after the common one: the
  // magic kSaveMagic, the name, then a 2672-byte block of the thread's
  // fields and registers (host byte order). Only stopped guest threads are
  // saved: a host thread or a running one gives false and writes nothing.
  static constexpr std::uint32_t kSaveMagic = 0x54485244;  // "DRHT" in host order
  static constexpr std::size_t kSaveBlockSize = 0xA70;
  bool Save(stream::ByteStream* stream) override;
  // A guest thread with the saved id, records and a new register context,
  // registered with the kernel state; no host thread for a stopped one. A
  // record saved as running gets a suspended host thread that takes its
  // start-up mutants and then ends without resuming the guest code. Null,
  // with an error line, for a wrong magic, a truncated record, or records
  // outside writable guest memory.
  static object_ref<XThread> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  thread::WaitHandle* GetWaitHandle() override;

  std::uint32_t thread_id() const { return thread_id_; }
  bool is_guest_thread() const { return guest_thread_; }
  bool main_thread() const { return main_thread_; }
  bool is_running() const { return running_.load(std::memory_order_acquire); }
  std::uint32_t creation_flags() const { return creation_flags_; }
  std::uint32_t stack_size() const { return stack_size_; }
  std::uint32_t start_address() const { return start_address_; }
  std::uint32_t pcr_ptr() const { return pcr_address_; }
  std::uint32_t tls_ptr() const { return tls_static_address_; }
  std::uint32_t tls_slots_ptr() const { return tls_dynamic_address_; }
  std::uint32_t tls_total_size() const { return tls_total_size_; }
  std::uint32_t scratch_ptr() const { return scratch_address_; }
  std::uint32_t stack_alloc_base() const { return stack_alloc_base_; }
  std::uint32_t stack_alloc_size() const { return stack_alloc_size_; }
  std::uint32_t stack_base() const { return stack_base_; }
  std::uint32_t stack_limit() const { return stack_limit_; }
  runtime::ThreadState* thread_state() const { return thread_state_.get(); }
  thread::Thread* thread() const { return thread_.get(); }
  thread::Fiber* fiber() const { return fiber_; }
  // Adopts `fiber` (the thread's converted host fiber, or null once it was
  // destroyed) as the one Exit frees. On the thread itself.
  void set_fiber(thread::Fiber* fiber) { fiber_ = fiber; }
  // The guest thread record; null before Create.
  X_KTHREAD* guest_thread_record() const;

 protected:
  // Reserves, fills and guards the guest stack; false when the stack heap
  // has no room.
  bool AllocateStack(std::uint32_t size);
  void FreeStack();
  void InitializeGuestObject();
  // Runs the bookkeeping of an ended thread after its APC rundown (signal
  // state, exit status, process list, notification, the start handle), under
  // the global critical region held with EndingLock.
  void ExitBookkeeping(std::int32_t exit_code);

  std::uint32_t thread_id_;
  std::uint32_t stack_size_ = 0;
  std::uint32_t xapi_thread_startup_ = 0;
  std::uint32_t start_address_ = 0;
  std::uint32_t start_context_ = 0;
  std::uint32_t creation_flags_ = 0;
  std::uint32_t guest_process_ = 0;
  bool guest_thread_ = false;
  bool main_thread_ = false;
  std::atomic<bool> running_{false};

 private:
  // The shell Restore fills: no kernel state, handle or thread id yet.
  struct RestoreShell {};
  explicit XThread(RestoreShell);

  // First code on the new host thread.
  void StartRoutine();
  // The body of the host thread of a thread restored as running.
  void RestoredStartRoutine();
  // The guest records named by a restored block lie in writable guest
  // memory.
  bool RestoredRecordsValid() const;
  // Links / unlinks the thread record in its process's thread list, under
  // the global critical region and the process's spin lock.
  void JoinProcess(std::uint32_t process);
  void LeaveProcess();
  // Gives back the handle reference Create took, once.
  void ReleaseStartHandle();
  // The guest CPU for a mask byte: its highest set bit, else the next
  // round-robin CPU (1, 2, 3, 4, 5, 0, ...).
  static std::uint8_t CpuFromMask(std::uint8_t mask);

  static std::atomic<std::uint32_t> next_thread_id_;

  std::uint32_t scratch_address_ = 0;
  std::uint32_t tls_static_address_ = 0;   // the TLS block
  std::uint32_t tls_dynamic_address_ = 0;  // its slot area
  std::uint32_t tls_total_size_ = 0;
  std::uint32_t pcr_address_ = 0;
  std::uint32_t stack_alloc_base_ = 0;
  std::uint32_t stack_alloc_size_ = 0;
  std::uint32_t stack_base_ = 0;
  std::uint32_t stack_limit_ = 0;

  std::unique_ptr<runtime::ThreadState> thread_state_;
  std::int32_t priority_ = 0;

  mutable std::mutex name_mutex_;
  std::string name_;  // guarded by name_mutex_

  // The level LockApc saved; used by the thread that holds the APC lock.
  std::uint32_t apc_lock_irql_ = 0;

  // Set by Create before the host thread starts, then read-only.
  std::unique_ptr<thread::Thread> thread_;
  // Set and used by the thread itself (and its destructor).
  thread::Fiber* fiber_ = nullptr;

  // Whether the thread's exit or a termination ran the exit bookkeeping; set
  // once, under the global critical region (read without it only as a hint).
  std::atomic<bool> ended_{false};
  // Whether the handle reference Create took is still held.
  std::atomic<bool> holds_start_handle_{false};
  // Whether the record is linked into its process's thread list; changed
  // under the global critical region.
  std::uint32_t joined_process_ = 0;

  std::mutex pending_mutants_mutex_;
  std::vector<object_ref<XMutant>> pending_mutants_;  // guarded by pending_mutants_mutex_
};

// A guest-visible thread whose body is a host function; its result is the
// exit code.
class XHostThread : public XThread {
 public:
  XHostThread(KernelState* kernel_state, std::uint32_t stack_size, std::uint32_t creation_flags,
              std::function<int()> host_fn);
  ~XHostThread() override;

  void Execute() override;

 private:
  std::function<int()> host_fn_;
};

}  // namespace qel::system
