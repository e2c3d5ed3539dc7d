// Host threads on Windows: the kernel's threads, asynchronous procedure
// calls for user callbacks, SuspendThread and TerminateThread.
//
// Windows suspends and ends a thread wherever it is. The runtime's
// uninterruptible regions (qel/core/thread.h) are kept by checking, with the
// target stopped, whether it is inside one: if it is, it runs on a moment
// and is stopped again, until it is outside (or about a second has passed).
// Each thread's region depth lives in a record that the Thread objects share,
// so that it can be read from another thread for as long as any of them
// lives.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fiber_exit_win.h"
#include "core/thread_host.h"
#include "core/thread_internal.h"
#include "core/win32_handle_win.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/core/utf8.h"

namespace qel::thread {

namespace {

// How long Suspend and Terminate wait for the target to leave its
// uninterruptible region before they stop it anyway.
constexpr std::chrono::seconds kRegionWaitLimit{1};

// The debuggers' thread-naming notification.
constexpr DWORD kThreadNameException = 0x406D1388;

struct ThreadRecord {
  std::atomic<int> region_depth{0};
  bool started_by_runtime = false;
  // Windows runs the callbacks queued before a thread starts as it starts;
  // they are held here instead until its start routine runs, and queued
  // then, ahead of any queued later, so that they run in order at its first
  // alertable wait. Threads the runtime did not start are running already.
  std::mutex callbacks_mutex;
  bool accepts_callbacks = true;          // guarded by callbacks_mutex
  std::vector<ULONG_PTR> held_callbacks;  // guarded by callbacks_mutex
};

// A queued user callback and the record of its thread.
struct QueuedCallback {
  std::shared_ptr<ThreadRecord> record;
  std::function<void()> callback;
};

// The calling thread's own state: its record and the Thread object that
// stands for it, both made on first use and freed when the thread ends.
// Plain pointers in thread-local storage, freed by a fiber-local-storage
// callback at thread end: the C++ runtime's own thread-exit hooks (of
// thread_local objects with destructors) leave a lock of the thread library
// held on threads it did not start, which stalls the process's exit.
struct ThreadState {
  std::shared_ptr<ThreadRecord> record;
  std::unique_ptr<Thread> current_thread;
};
thread_local ThreadState* tls_state_ = nullptr;

void WINAPI FreeThreadState(void* state) { delete static_cast<ThreadState*>(state); }

ThreadState& CurrentState() {
  if (!tls_state_) {
    static const DWORD index = FlsAlloc(&FreeThreadState);
    tls_state_ = new ThreadState();
    if (index != FLS_OUT_OF_INDEXES) FlsSetValue(index, tls_state_);
  }
  return *tls_state_;
}

const std::shared_ptr<ThreadRecord>& CurrentRecord() {
  ThreadState& state = CurrentState();
  if (!state.record) state.record = std::make_shared<ThreadRecord>();
  return state.record;
}

bool IsCurrentRecord(const std::shared_ptr<ThreadRecord>& record) {
  return tls_state_ && tls_state_->record == record;
}

// The thread-naming record the debuggers read.
#pragma pack(push, 8)
struct ThreadNameInfo {
  DWORD type;  // 0x1000
  LPCSTR name;
  DWORD thread_id;
  DWORD flags;
};
#pragma pack(pop)

LONG CALLBACK AcceptThreadNameException(PEXCEPTION_POINTERS pointers) {
  return pointers->ExceptionRecord->ExceptionCode == kThreadNameException
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

// The debugger half of naming: only while a debugger is attached, and the
// program goes on whether or not the debugger takes the exception.
void raise_thread_name_exception(HANDLE thread, const std::string& name) {
  if (!IsDebuggerPresent()) return;
  ThreadNameInfo info{0x1000, name.c_str(), GetThreadId(thread), 0};
  void* accept = AddVectoredExceptionHandler(0, &AcceptThreadNameException);
  RaiseException(kThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                 reinterpret_cast<const ULONG_PTR*>(&info));
  if (accept) RemoveVectoredExceptionHandler(accept);
}

void NameHostThread(HANDLE thread, std::string_view name) {
  const std::string host_name = internal::CutThreadName(name);
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up on every call: older systems have no such function.
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
    auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")));
    if (set_description) {
      std::u16string wide = string::to_utf16_lossy(host_name);
      set_description(thread, reinterpret_cast<PCWSTR>(wide.c_str()));
    }
  }
  raise_thread_name_exception(thread, host_name);
}

bool IsPriorityLevel(std::int32_t priority) {
  switch (priority) {
    case kPriorityIdle:
    case kPriorityLowest:
    case kPriorityBelowNormal:
    case kPriorityNormal:
    case kPriorityAboveNormal:
    case kPriorityHighest:
    case kPriorityTimeCritical:
      return true;
    default:
      return false;
  }
}

void CALLBACK DispatchApc(ULONG_PTR parameter) {
  std::unique_ptr<QueuedCallback> owned(reinterpret_cast<QueuedCallback*>(parameter));
  owned->callback();
}

class Win32Thread final : public internal::Win32Handle<Thread> {
 public:
  Win32Thread(HANDLE handle, std::shared_ptr<ThreadRecord> record)
      : Win32Handle(handle), record_(std::move(record)) {}

  std::uint32_t system_id() const override { return GetThreadId(handle()); }

  void set_name(std::string name) override {
    NameHostThread(handle(), name);
    Thread::set_name(std::move(name));
  }

  std::int32_t priority() override {
    int priority = GetThreadPriority(handle());
    return priority == THREAD_PRIORITY_ERROR_RETURN ? kPriorityNormal : priority;
  }

  void set_priority(std::int32_t new_priority) override {
    if (IsPriorityLevel(new_priority)) SetThreadPriority(handle(), new_priority);
  }

  std::uint64_t affinity_mask() override {
    // Windows has no call that only reads it: set processor 0 alone and at
    // once set the previous mask back.
    DWORD_PTR previous = SetThreadAffinityMask(handle(), 1);
    if (!previous) return 0;
    SetThreadAffinityMask(handle(), previous);
    return previous;
  }

  void set_affinity_mask(std::uint64_t new_affinity_mask) override {
    SetThreadAffinityMask(handle(), static_cast<DWORD_PTR>(new_affinity_mask));
  }

  // An ended thread is neither suspended nor resumed; not every host
  // refuses that itself.
  bool HasEnded() const { return WaitForSingleObject(handle(), 0) == WAIT_OBJECT_0; }

  void QueueUserCallback(std::function<void()> callback) override {
    auto* queued = new QueuedCallback{record_, std::move(callback)};
    {
      // Not queued to a thread that has yet to reach its start routine: one
      // queued after it started, before its held ones were queued, would
      // run first.
      std::lock_guard lock(record_->callbacks_mutex);
      if (!record_->accepts_callbacks) {
        record_->held_callbacks.push_back(reinterpret_cast<ULONG_PTR>(queued));
        return;
      }
    }
    if (!QueueUserAPC(&DispatchApc, handle(), reinterpret_cast<ULONG_PTR>(queued))) delete queued;
  }

  bool Resume(std::uint32_t* out_previous_suspend_count) override {
    if (out_previous_suspend_count) *out_previous_suspend_count = 0;
    if (HasEnded()) return false;
    DWORD previous = ResumeThread(handle());
    if (previous == static_cast<DWORD>(-1)) return false;
    if (out_previous_suspend_count) *out_previous_suspend_count = previous;
    return true;
  }

  bool Suspend(std::uint32_t* out_previous_suspend_count) override {
    if (out_previous_suspend_count) *out_previous_suspend_count = 0;
    if (HasEnded()) return false;
    if (IsCurrentRecord(record_)) {
      // Suspending oneself stops right here, never inside a region's
      // bookkeeping of another thread.
      DWORD previous = SuspendThread(handle());
      if (previous == static_cast<DWORD>(-1)) return false;
      if (out_previous_suspend_count) *out_previous_suspend_count = previous;
      return true;
    }
    DWORD previous = 0;
    if (!StopOutsideRegion(&previous)) return false;
    if (out_previous_suspend_count) *out_previous_suspend_count = previous;
    return true;
  }

  void Terminate(int exit_code) override {
    if (IsCurrentRecord(record_)) Thread::Exit(exit_code);
    if (!record_->started_by_runtime) {
      QEL_LOG_ERROR(log::core(),
                    "Thread::Terminate: thread {} was not started by the runtime and cannot be "
                    "ended from outside",
                    system_id());
      return;
    }
    DWORD previous = 0;
    if (!StopOutsideRegion(&previous)) return;  // it has ended already
    TerminateThread(handle(), static_cast<DWORD>(exit_code));
    WaitForSingleObject(handle(), INFINITE);
  }

 private:
  // Suspends the thread once where it is outside every uninterruptible
  // region; false when it cannot be suspended (it has ended, or its count
  // would pass the limit).
  bool StopOutsideRegion(DWORD* out_previous) {
    const auto deadline = std::chrono::steady_clock::now() + kRegionWaitLimit;
    for (;;) {
      DWORD previous = SuspendThread(handle());
      if (previous == static_cast<DWORD>(-1)) return false;
      *out_previous = previous;
      // Already stopped (or stopping) by an earlier suspension.
      if (previous != 0) return true;
      // SuspendThread only asks; reading the context waits until it stopped.
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      GetThreadContext(handle(), &context);
      if (record_->region_depth.load(std::memory_order_acquire) == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        QEL_LOG_WARN(log::core(), "Thread {} did not leave its uninterruptible region in time",
                     system_id());
        return true;
      }
      ResumeThread(handle());
      SwitchToThread();
    }
  }

  const std::shared_ptr<ThreadRecord> record_;
};

// The calling thread's object, with a real handle of its own: the
// pseudo-handle would mean whichever thread uses the object.
std::unique_ptr<Thread> MakeCurrentThreadObject() {
  HANDLE handle = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), ::GetCurrentThread(), GetCurrentProcess(), &handle, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return std::make_unique<Win32Thread>(handle, CurrentRecord());
}

// What Thread::Create hands to the new thread; owned by the new thread.
struct StartBlock {
  std::shared_ptr<ThreadRecord> record;
  std::function<void()> start_routine;
};

DWORD WINAPI ThreadStartRoutine(LPVOID argument) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
  CurrentState().record = block->record;
  CurrentState().current_thread = MakeCurrentThreadObject();
  {
    ThreadRecord& record = *block->record;
    std::lock_guard lock(record.callbacks_mutex);
    record.accepts_callbacks = true;
    for (ULONG_PTR held : record.held_callbacks) {
      if (!QueueUserAPC(&DispatchApc, ::GetCurrentThread(), held)) {
        delete reinterpret_cast<QueuedCallback*>(held);
      }
    }
    record.held_callbacks.clear();
  }
  block->start_routine();
  block.reset();
  return 0;
}

}  // namespace

std::unique_ptr<Thread> Thread::Create(CreationParameters params,
                                       std::function<void()> start_routine) {
  auto record = std::make_shared<ThreadRecord>();
  record->started_by_runtime = true;
  record->accepts_callbacks = false;
  auto* block = new StartBlock{record, std::move(start_routine)};
  // Always created suspended, so that it has its priority before it runs.
  const DWORD flags = CREATE_SUSPENDED | (params.stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
  HANDLE handle = CreateThread(nullptr, params.stack_size, &ThreadStartRoutine, block, flags, nullptr);
  if (!handle) {
    const DWORD error = GetLastError();  // before logging makes calls of its own
    QEL_LOG_ERROR(log::core(), "Win32 Error 0x{:08X} in {}(...)", static_cast<unsigned>(error),
                  "static qel::thread::Thread::Create");
    delete block;
    return nullptr;
  }
  if (IsPriorityLevel(params.initial_priority)) SetThreadPriority(handle, params.initial_priority);
  if (!params.create_suspended) ResumeThread(handle);
  return std::make_unique<Win32Thread>(handle, std::move(record));
}

Thread* Thread::GetCurrentThread() {
  ThreadState& state = CurrentState();
  if (!state.current_thread) state.current_thread = MakeCurrentThreadObject();
  return state.current_thread.get();
}

void Thread::Exit(int exit_code) {
  // No frame between is unwound; the thread's thread-locals are destroyed by
  // the C++ runtime's thread-exit hooks.
  internal::EndCurrentThread(static_cast<DWORD>(exit_code));
}

std::uint32_t current_thread_system_id() { return GetCurrentThreadId(); }

void set_current_thread_name(std::string_view name) { NameHostThread(::GetCurrentThread(), name); }

std::uint32_t logical_processor_count() {
  static const std::uint32_t count = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<std::uint32_t>(info.dwNumberOfProcessors)
                                         : 1u;
  }();
  return count;
}

void EnableAffinityConfiguration() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    SetProcessAffinityMask(GetCurrentProcess(), system_mask);
  }
}

void SyncMemory() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void MaybeYield() {
  SwitchToThread();
  SyncMemory();
}

SleepResult AlertableSleep(std::chrono::microseconds duration) {
  auto milliseconds = static_cast<DWORD>(duration.count() / 1000);
  return SleepEx(milliseconds, TRUE) == WAIT_IO_COMPLETION ? SleepResult::kAlerted
                                                           : SleepResult::kSuccess;
}

TlsHandle AllocateTlsHandle() { return TlsAlloc(); }

bool FreeTlsHandle(TlsHandle handle) { return TlsFree(handle) != FALSE; }

std::uint64_t GetTlsValue(TlsHandle handle) {
  return reinterpret_cast<std::uintptr_t>(TlsGetValue(handle));
}

bool SetTlsValue(TlsHandle handle, std::uint64_t value) {
  return TlsSetValue(handle, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value))) != FALSE;
}

namespace internal {

void EnterUninterruptibleRegion() noexcept {
  CurrentRecord()->region_depth.fetch_add(1, std::memory_order_acq_rel);
}

void LeaveUninterruptibleRegion() noexcept {
  CurrentRecord()->region_depth.fetch_sub(1, std::memory_order_acq_rel);
}

void HostSleepMillis(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace internal

}  // namespace qel::thread
