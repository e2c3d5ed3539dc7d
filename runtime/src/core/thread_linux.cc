// Host threads on Linux: pthreads with a record of our own per thread.
//
// Linux cannot suspend or end another thread, so each thread does that to
// itself when asked: a real-time signal runs a handler on the target, which
// parks it on its suspend count or jumps to the end of its start routine.
// Requests that arrive while the target is inside an uninterruptible region
// (it holds the dispatcher lock) wait until it leaves the region; requests
// that arrive while it holds the global critical region (which translated
// code takes with plain standard-library calls) wait for a later signal,
// which the suspender sends until the target has seen its request. A
// suspended thread so never stops holding the lock every kernel call needs.
//
// Ending a thread never unwinds its stack: pthread_exit's forced unwind would
// run destructors halfway through arbitrary code and aborts on noexcept
// frames, and cannot cross a fiber stack. A thread started by Thread::Create
// jumps back to its start routine instead (skipping every frame between, as
// the console kernel's thread end does) and returns from it normally, so the
// C library still releases the thread's stack and thread-locals.

// The exit jump may leave a fiber stack for the thread's own, which a
// fortified longjmp refuses as a jump into an "uninitialized stack frame".
#if defined(_FORTIFY_SOURCE)
#undef _FORTIFY_SOURCE
#endif

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "core/fiber_internal.h"
#include "core/futex.h"
#include "core/sanitizer_context.h"
#include "core/thread_host.h"
#include "core/thread_internal.h"
#include "core/wait_dispatcher.h"
#include "qel/core/bit_math.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/sanitizer_build.h"
#include "qel/core/thread.h"

namespace qel::thread {

namespace {

using internal::Dispatcher;
using internal::FutexWait;
using internal::FutexWakeAll;

constexpr std::uint32_t kMaximumSuspendCount = 127;
// How long Suspend waits for the target to confirm that it stopped before it
// returns anyway (the target then stops as soon as the signal reaches it).
constexpr std::chrono::seconds kSuspendConfirmLimit{1};
// How often a suspender signals a target again that has not seen its request
// (it was away from a safe point).
constexpr std::chrono::milliseconds kSignalResendInterval{2};

// The record of one host thread. Reference counted: the thread itself holds
// one reference until it ends, every Thread object one.
class ThreadControl final : public internal::ThreadObject {
 public:
  // Written before the thread is published, then read-only.
  pid_t tid = 0;
  bool started_by_runtime = false;

  // Requests, read by the thread's signal handler: lock-free atomics only.
  std::atomic<std::uint32_t> suspend_count{0};  // futex word the thread parks on
  // Bumped (and woken) every time the thread looks at its requests, so a
  // suspender can tell that the thread saw its request.
  std::atomic<std::uint32_t> requests_seen{0};
  std::atomic<bool> terminate_requested{false};
  // 1 once the start routine can take requests (Thread::Create waits for it).
  std::atomic<std::uint32_t> start_word{0};

  // Guards `alive` against the reuse of an ended thread's id: signals and
  // per-thread calls by id are made only under it while the thread is alive.
  std::mutex liveness_mutex;
  bool alive = true;  // guarded by liveness_mutex

  // The calling thread's own fields (start routine and exit jump).
  sigjmp_buf exit_jump;
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* tsan_thread_fiber = nullptr;
};

// Read by the signal handler: initial-exec thread-locals need no allocation.
#define QEL_SIGNAL_TLS __attribute__((tls_model("initial-exec")))
thread_local ThreadControl* tls_control_ QEL_SIGNAL_TLS = nullptr;
thread_local std::atomic<int> tls_region_depth_ QEL_SIGNAL_TLS{0};
thread_local std::atomic<bool> tls_request_pending_ QEL_SIGNAL_TLS{false};
thread_local std::atomic<bool> tls_ending_ QEL_SIGNAL_TLS{false};
thread_local bool tls_ended_ = false;

void EndCurrentThread(ThreadControl* control);

// Holds the calling thread's reference to its record and ends the record when
// the thread goes away. Made first on every thread that uses the layer, so it
// is destroyed after the thread's other thread-locals.
struct ControlHolder {
  ThreadControl* control = nullptr;
  ~ControlHolder() {
    if (control) EndCurrentThread(control);
  }
};
thread_local ControlHolder tls_holder_;

// Locks the record's liveness inside an uninterruptible region, so that a
// thread holding it is never parked with it.
class LivenessLock {
 public:
  explicit LivenessLock(ThreadControl* control) : control_(control) {
    internal::EnterUninterruptibleRegion();
    control_->liveness_mutex.lock();
  }
  ~LivenessLock() {
    control_->liveness_mutex.unlock();
    internal::LeaveUninterruptibleRegion();
  }
  LivenessLock(const LivenessLock&) = delete;
  LivenessLock& operator=(const LivenessLock&) = delete;

 private:
  ThreadControl* control_;
};

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int ControlSignal() {
  // Above the signals the C library keeps for itself.
  static const int signal_number = SIGRTMIN + 4;
  return signal_number;
}

// The global critical region, for the signal handler: set before the
// handler is installed.
std::atomic<std::recursive_mutex*> region_mutex_{nullptr};

// Whether the calling thread (`control`'s) holds the global critical region.
// No scope of ours marks every holder, so the lock's owner field tells.
// Async-signal-safe.
bool HoldsGlobalCriticalRegion(const ThreadControl* control) {
  std::recursive_mutex* region = region_mutex_.load(std::memory_order_relaxed);
  if (!region) return false;
  const pthread_mutex_t* native = region->native_handle();
  return __atomic_load_n(&native->__data.__owner, __ATOMIC_RELAXED) == control->tid;
}

// A request may take effect here: outside every uninterruptible region and
// the global critical region.
bool AtSafePoint(const ThreadControl* control) {
  return tls_region_depth_.load(std::memory_order_relaxed) == 0 &&
         !HoldsGlobalCriticalRegion(control);
}

void NoteRequestsSeen(ThreadControl* control) {
  control->requests_seen.fetch_add(1, std::memory_order_release);
  FutexWakeAll(&control->requests_seen);
}

// How often a parked thread looks for a termination it may have missed.
constexpr std::chrono::milliseconds kParkRecheckInterval{20};

// Parks the calling thread while its suspend count is not 0 (and no
// termination is asked for). Async-signal-safe.
void ParkWhileSuspended(ThreadControl* control) {
  for (;;) {
    std::uint32_t count = control->suspend_count.load(std::memory_order_acquire);
    bool stay = count != 0 && !control->terminate_requested.load(std::memory_order_acquire);
    NoteRequestsSeen(control);
    if (!stay) return;
    // A termination asked for between the test above and the wait changes
    // no word the wait watches, and its signal is held back while this
    // handler runs: look again now and then rather than park for good.
    const auto deadline = std::chrono::steady_clock::now() + kParkRecheckInterval;
    FutexWait(&control->suspend_count, count, &deadline);
  }
}

[[noreturn]] void JumpToThreadEnd(ThreadControl* control) {
  const bool from_fiber = internal::OnCreatedFiber();
  if (from_fiber) {
    // Leaving the fiber's stack for the thread's own for good.
    internal::sanitizer::StartStackSwitch(nullptr, control->stack_bottom, control->stack_size);
    internal::sanitizer::SwitchToTsanFiber(control->tsan_thread_fiber);
  }
  siglongjmp(control->exit_jump, from_fiber ? 2 : 1);
}

// Acts on the requests to the calling thread; outside any region.
void HandleRequests(ThreadControl* control) {
  tls_request_pending_.store(false, std::memory_order_relaxed);
  if (tls_ending_.load(std::memory_order_relaxed)) {
    NoteRequestsSeen(control);
    return;
  }
  ParkWhileSuspended(control);
  if (control->terminate_requested.load(std::memory_order_acquire) &&
      control->started_by_runtime) {
    JumpToThreadEnd(control);
  }
}

void ControlSignalHandler(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (ThreadControl* control = tls_control_) {
    if (!AtSafePoint(control)) {
      tls_request_pending_.store(true, std::memory_order_relaxed);
    } else {
      HandleRequests(control);
    }
  }
  errno = saved_errno;
}

void InstallControlSignalHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    region_mutex_.store(&global_critical_region::mutex(), std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_sigaction = &ControlSignalHandler;
    // Restart interrupted system calls: a suspension must not make the
    // thread's own reads and waits fail.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(ControlSignal(), &action, nullptr) != 0) {
      QEL_LOG_ERROR(log::core(), "Win32 Error 0x{:08X} in {}(...)", errno,
                    "qel::thread::InstallControlSignalHandler");
    }
  });
}

bool SendControlSignal(ThreadControl* control) {
  return syscall(SYS_tgkill, getpid(), control->tid, ControlSignal()) == 0;
}

// Signals the thread of `control` again every few milliseconds until it has
// seen a request (requests_seen moved on from `seen_before`), has ended, or
// kSuspendConfirmLimit has passed, while `still_wanted()` holds: a target
// that got a signal away from a safe point only noted it. False on timeout.
template <typename StillWanted>
bool SignalUntilSeen(ThreadControl* control, std::uint32_t seen_before,
                     StillWanted&& still_wanted) {
  const auto deadline = std::chrono::steady_clock::now() + kSuspendConfirmLimit;
  for (;;) {
    const std::uint32_t seen = control->requests_seen.load(std::memory_order_acquire);
    if (seen != seen_before) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto slice = std::min(deadline, now + kSignalResendInterval);
    if (!FutexWait(&control->requests_seen, seen, &slice)) {
      LivenessLock lock(control);
      if (!control->alive || !still_wanted()) return true;
      SendControlSignal(control);
    }
  }
}

void CaptureOwnStack(ThreadControl* control) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      control->stack_bottom = address;
      control->stack_size = size;
    }
    pthread_attr_destroy(&attr);
  }
  control->tsan_thread_fiber = internal::sanitizer::CurrentTsanFiber();
}

// The calling thread's record, made on first use for threads the runtime did
// not start.
ThreadControl* CurrentControl() {
  if (ThreadControl* control = tls_control_) return control;
  InstallControlSignalHandler();
  auto* control = new ThreadControl();
  control->tid = CurrentTid();
  CaptureOwnStack(control);
  tls_holder_.control = control;
  tls_control_ = control;
  return control;
}

// The record's thread ends (on itself): waits on it end, its mutants are
// abandoned, and no request reaches it any more.
void EndCurrentThread(ThreadControl* control) {
  if (tls_ended_) return;
  tls_ended_ = true;
  tls_ending_.store(true, std::memory_order_relaxed);
  internal::EndThreadFibers();
  // No request reaches it from here on; then waits on it end, so a thread
  // seen ended can no longer be suspended or resumed.
  {
    LivenessLock lock(control);
    control->alive = false;
  }
  NoteRequestsSeen(control);
  Dispatcher::EndThread(control);
  tls_control_ = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tls_holder_.control = nullptr;
  control->ReleaseRef();
}

// Windows-style priority levels as nice values of the thread.
bool PriorityToNice(std::int32_t priority, int* nice) {
  switch (priority) {
    case kPriorityIdle: *nice = 19; return true;
    case kPriorityLowest: *nice = 10; return true;
    case kPriorityBelowNormal: *nice = 5; return true;
    case kPriorityNormal: *nice = 0; return true;
    case kPriorityAboveNormal: *nice = -5; return true;
    case kPriorityHighest: *nice = -10; return true;
    case kPriorityTimeCritical: *nice = -20; return true;
    default: return false;
  }
}

std::int32_t NiceToPriority(int nice) {
  if (nice >= 15) return kPriorityIdle;
  if (nice >= 8) return kPriorityLowest;
  if (nice >= 3) return kPriorityBelowNormal;
  if (nice > -3) return kPriorityNormal;
  if (nice > -8) return kPriorityAboveNormal;
  if (nice > -15) return kPriorityHighest;
  return kPriorityTimeCritical;
}

void ApplyPriority(pid_t tid, std::int32_t priority) {
  int nice = 0;
  // Refusals (raising the priority needs a privilege) are ignored, as the
  // console's callers expect.
  if (PriorityToNice(priority, &nice)) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
}

void NameThreadById(pid_t tid, const std::string& name) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t written = write(fd, name.data(), name.size());
  (void)written;
  close(fd);
}

// What Thread::Create hands to the new thread; owned by the new thread.
struct StartBlock {
  ThreadControl* control;
  std::function<void()> start_routine;
  std::int32_t initial_priority;
};

class PosixThread final : public Thread {
 public:
  // Takes one reference to the record.
  explicit PosixThread(ThreadControl* control) : control_(control) {}
  ~PosixThread() override { control_->ReleaseRef(); }

  std::uint32_t system_id() const override { return static_cast<std::uint32_t>(control_->tid); }

  void set_name(std::string name) override {
    std::string host_name = internal::CutThreadName(name);
    if (control_ == tls_control_) {
      prctl(PR_SET_NAME, host_name.c_str(), 0, 0, 0);
    } else {
      LivenessLock lock(control_);
      if (control_->alive) NameThreadById(control_->tid, host_name);
    }
    Thread::set_name(std::move(name));
  }

  std::int32_t priority() override {
    LivenessLock lock(control_);
    if (!control_->alive) return kPriorityNormal;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(control_->tid));
    if (nice == -1 && errno != 0) return kPriorityNormal;
    return NiceToPriority(nice);
  }

  void set_priority(std::int32_t new_priority) override {
    LivenessLock lock(control_);
    if (control_->alive) ApplyPriority(control_->tid, new_priority);
  }

  std::uint64_t affinity_mask() override {
    LivenessLock lock(control_);
    if (!control_->alive) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(control_->tid, sizeof(set), &set) != 0) return 0;
    std::uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
      if (CPU_ISSET(cpu, &set)) mask |= std::uint64_t{1} << cpu;
    }
    return mask;
  }

  void set_affinity_mask(std::uint64_t new_affinity_mask) override {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
      if (new_affinity_mask & (std::uint64_t{1} << cpu)) CPU_SET(cpu, &set);
    }
    LivenessLock lock(control_);
    if (control_->alive) sched_setaffinity(control_->tid, sizeof(set), &set);
  }

  void QueueUserCallback(std::function<void()> callback) override {
    Dispatcher::QueueUserCallback(control_, std::move(callback));
  }

  bool Resume(std::uint32_t* out_previous_suspend_count) override {
    if (out_previous_suspend_count) *out_previous_suspend_count = 0;
    {
      LivenessLock lock(control_);
      if (!control_->alive) return false;
    }
    std::uint32_t count = control_->suspend_count.load(std::memory_order_acquire);
    do {
      if (count == 0) return true;
    } while (!control_->suspend_count.compare_exchange_weak(count, count - 1,
                                                            std::memory_order_acq_rel));
    if (out_previous_suspend_count) *out_previous_suspend_count = count;
    if (count == 1) FutexWakeAll(&control_->suspend_count);
    return true;
  }

  bool Suspend(std::uint32_t* out_previous_suspend_count) override {
    if (out_previous_suspend_count) *out_previous_suspend_count = 0;
    const bool self = control_ == tls_control_;
    std::uint32_t count = 0;
    std::uint32_t seen_before = 0;
    {
      LivenessLock lock(control_);
      if (!control_->alive) return false;
      count = control_->suspend_count.load(std::memory_order_acquire);
      do {
        if (count >= kMaximumSuspendCount) return false;
      } while (!control_->suspend_count.compare_exchange_weak(count, count + 1,
                                                              std::memory_order_acq_rel));
      if (out_previous_suspend_count) *out_previous_suspend_count = count;
      if (count != 0) return true;  // already stopped, or stopping
      if (!self) {
        seen_before = control_->requests_seen.load(std::memory_order_acquire);
        if (!SendControlSignal(control_)) return true;
      }
    }
    if (!self) Dispatcher::Interrupt(control_);
    if (self) {
      ParkWhileSuspended(control_);  // until another thread resumes us
      return true;
    }
    // Wait until the target has seen the request: it is parked then, or was
    // resumed meanwhile.
    if (!SignalUntilSeen(control_, seen_before, [this] {
          return control_->suspend_count.load(std::memory_order_acquire) != 0;
        })) {
      QEL_LOG_WARN(log::core(), "Thread {} did not confirm its suspension in time",
                   control_->tid);
    }
    return true;
  }

  void Terminate(int exit_code) override {
    if (control_ == tls_control_) Thread::Exit(exit_code);
    if (!control_->started_by_runtime) {
      QEL_LOG_ERROR(log::core(),
                    "Thread::Terminate: thread {} was not started by the runtime and cannot be "
                    "ended from outside",
                    control_->tid);
      return;
    }
    const std::uint32_t seen_before = control_->requests_seen.load(std::memory_order_acquire);
    control_->terminate_requested.store(true, std::memory_order_release);
    // A parked thread leaves its park to end; a waiting one looks at its
    // requests even where signals are held back (the thread sanitizer).
    FutexWakeAll(&control_->suspend_count);
    Dispatcher::Interrupt(control_);
    {
      LivenessLock lock(control_);
      if (!control_->alive) return;
      SendControlSignal(control_);
    }
    // A thread inside the global critical region ends once it has left it.
    SignalUntilSeen(control_, seen_before, [] { return true; });
  }

 protected:
  void* native_handle() const override {
    return static_cast<internal::DispatcherObject*>(control_);
  }

 private:
  ThreadControl* const control_;
};

// The object that stands for the calling thread, made on first use.
thread_local std::unique_ptr<Thread> current_thread_;

void* ThreadStartRoutine(void* argument) {
  StartBlock* const block = static_cast<StartBlock*>(argument);
  ThreadControl* const control = block->control;
  control->tid = CurrentTid();
  CaptureOwnStack(control);
  tls_holder_.control = control;  // the reference Thread::Create gave us
  tls_control_ = control;
  ApplyPriority(control->tid, block->initial_priority);

  const int jumped = sigsetjmp(control->exit_jump, 1);
  if (jumped == 0) {
    // Requests can be taken from here on: the exit jump has a target.
    control->start_word.store(1, std::memory_order_release);
    FutexWakeAll(&control->start_word);
    ParkWhileSuspended(control);  // created suspended
    if (!control->terminate_requested.load(std::memory_order_acquire)) block->start_routine();
  } else {
    // Thread::Exit or a termination jumped here (2: from a fiber's stack).
    if (jumped == 2) internal::sanitizer::FinishStackSwitch(nullptr);
    internal::sanitizer::ForgetAbandonedFrames();
  }
  // From here on requests are ignored (a second termination would jump back
  // into this cleanup).
  tls_ending_.store(true, std::memory_order_relaxed);
  delete block;
  current_thread_.reset();
  // The thread ends for its waiters in tls_holder_'s destructor, after the
  // thread-locals made since it started are gone.
  return nullptr;
}

}  // namespace

std::unique_ptr<Thread> Thread::Create(CreationParameters params,
                                       std::function<void()> start_routine) {
  InstallControlSignalHandler();
  auto* control = new ThreadControl();
  control->started_by_runtime = true;
  control->suspend_count.store(params.create_suspended ? 1 : 0, std::memory_order_relaxed);
  control->AddRef();  // the new thread's own reference
  auto* block = new StartBlock{control, std::move(start_routine), params.initial_priority};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (params.stack_size != 0) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(params.stack_size, PTHREAD_STACK_MIN);
    size = RoundUp(size, page);
    rc = pthread_attr_setstacksize(&attr, size);
  }
  pthread_t handle;
  if (rc == 0) rc = pthread_create(&handle, &attr, &ThreadStartRoutine, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    QEL_LOG_ERROR(log::core(), "Win32 Error 0x{:08X} in {}(...)", rc,
                  "static qel::thread::Thread::Create");
    delete block;
    control->ReleaseRef();
    control->ReleaseRef();
    return nullptr;
  }
  while (control->start_word.load(std::memory_order_acquire) == 0) {
    FutexWait(&control->start_word, 0, nullptr);
  }
  return std::make_unique<PosixThread>(control);
}

Thread* Thread::GetCurrentThread() {
  ThreadControl* control = CurrentControl();
  if (!current_thread_) {
    control->AddRef();
    current_thread_ = std::make_unique<PosixThread>(control);
  }
  return current_thread_.get();
}

void Thread::Exit(int exit_code) {
  ThreadControl* control = CurrentControl();
  if (control->started_by_runtime) JumpToThreadEnd(control);
  // Threads the runtime did not start can only end on their own stack.
  internal::ReturnToRootFiberForExit(exit_code);
  pthread_exit(nullptr);
}

std::uint32_t current_thread_system_id() { return static_cast<std::uint32_t>(CurrentTid()); }

void set_current_thread_name(std::string_view name) {
  std::string host_name = internal::CutThreadName(name);
  prctl(PR_SET_NAME, host_name.c_str(), 0, 0, 0);
}

std::uint32_t logical_processor_count() {
  static const std::uint32_t count = [] {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
  }();
  return count;
}

void EnableAffinityConfiguration() {
  // Linux keeps the processor mask per thread and new threads inherit it, so
  // widening the calling thread's mask widens every thread it starts.
  long configured = sysconf(_SC_NPROCESSORS_CONF);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long cpu = 0; cpu < configured && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

void SyncMemory() {
#if defined(QEL_THREAD_SANITIZER)
  // The thread sanitizer does not model stand-alone fences; a sequentially
  // consistent read-modify-write is one it understands.
  static std::atomic<int> fence_word{0};
  fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

void MaybeYield() {
  sched_yield();
  SyncMemory();
}

SleepResult AlertableSleep(std::chrono::microseconds duration) {
  auto milliseconds = static_cast<std::uint32_t>(duration.count() / 1000);
  auto result = Dispatcher::Wait(CurrentControl(), nullptr, 0, false, true, milliseconds).first;
  if (result == WaitResult::kUserCallback) return SleepResult::kAlerted;
  if (milliseconds == 0) sched_yield();
  return SleepResult::kSuccess;
}

TlsHandle AllocateTlsHandle() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return kInvalidTlsHandle;
  return static_cast<TlsHandle>(key);
}

bool FreeTlsHandle(TlsHandle handle) {
  return pthread_key_delete(static_cast<pthread_key_t>(handle)) == 0;
}

std::uint64_t GetTlsValue(TlsHandle handle) {
  return reinterpret_cast<std::uintptr_t>(pthread_getspecific(static_cast<pthread_key_t>(handle)));
}

bool SetTlsValue(TlsHandle handle, std::uint64_t value) {
  return pthread_setspecific(static_cast<pthread_key_t>(handle),
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(value))) == 0;
}

namespace internal {

void EnterUninterruptibleRegion() noexcept {
  tls_region_depth_.fetch_add(1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void LeaveUninterruptibleRegion() noexcept {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (tls_region_depth_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ThreadControl* control = tls_control_;
  // Still inside the global critical region: the request waits for the
  // suspender's next signal.
  if (!control || HoldsGlobalCriticalRegion(control)) return;
  if (tls_request_pending_.exchange(false, std::memory_order_relaxed)) HandleRequests(control);
}

void CheckRequests() noexcept {
  ThreadControl* control = tls_control_;
  if (!control || !AtSafePoint(control)) return;
  if (control->suspend_count.load(std::memory_order_acquire) != 0 ||
      control->terminate_requested.load(std::memory_order_acquire)) {
    HandleRequests(control);
  }
}

ThreadObject* CurrentThreadObject() { return CurrentControl(); }

void HostSleepMillis(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // A wait on nothing: it keeps its deadline across interruptions and a
  // termination reaches it like any wait.
  Dispatcher::Wait(CurrentControl(), nullptr, 0, false, false, milliseconds);
}

}  // namespace internal

}  // namespace qel::thread
