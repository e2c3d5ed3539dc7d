// Guest threads: construction, guest records, the host thread, the body, exit
// and termination. Scheduling is in xthread_scheduling.cc, APCs in
// xthread_apc.cc, the save record and restoring in xthread_save.cc.

#include "qel/system/xthread.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include "fmt/format.h"
#include "qel/core/assert.h"
#include "qel/core/bit_math.h"
#include "qel/core/byte_order.h"
#include "qel/core/clock.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/seh.h"
#include "qel/core/thread.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/guest_list.h"
#include "qel/system/guest_spin_lock.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xmutant.h"

namespace qel::system {

namespace {

thread_local XThread* current_xthread = nullptr;

// The kernel stack word sits this far below the stack base.
constexpr std::uint32_t kKernelStackOffset = 0xF0;
// The executable's TLS information: slot count, raw data address, data
// size, raw data size.
constexpr std::uint32_t kTlsInfoHeaderKey = 0x00020104;
constexpr std::uint8_t kThreadDispatchType = 6;
constexpr std::uint32_t kProcessorBlockOffset = 0x100;
// Guest float code runs with every exception masked, flush-to-zero and
// denormals-are-zero; the rounding mode is left as the host has it.
constexpr std::uint32_t kGuestMxcsrBits = 0x9FC0;

PPCContext* CallerContext() {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  return state ? state->context() : nullptr;
}

kernel::xboxkrnl::X_KSPINLOCK* AsSpinLock(endian_store<std::uint32_t>* word) {
  return reinterpret_cast<kernel::xboxkrnl::X_KSPINLOCK*>(word);
}

void SetGuestFloatingPointControl(PPCContext* ctx) {
#if defined(__x86_64__) || defined(_M_X64)
  const std::uint32_t mxcsr = _mm_getcsr() | kGuestMxcsrBits;
  ctx->mxcsr_current = mxcsr;
  ctx->mxcsr_scalar = mxcsr;
  ctx->mxcsr_vector = kGuestMxcsrBits;
  ctx->vector_mode = 0;
  _mm_setcsr(mxcsr);
#else
  ctx->vector_mode = 0;
#endif
}

// The global critical region held inside an uninterruptible scope, for the
// end of a thread: neither a suspension nor a termination can stop the holder
// with the lock held or with the exit bookkeeping half done. The lock is
// tried rather than waited for, leaving the scope between tries, so that a
// suspender holding the lock (title termination) stops the caller at once
// instead of waiting for a scope that cannot end.
class EndingLock {
 public:
  EndingLock() {
    for (;;) {
      scope_.emplace();
      if (lock_.try_lock()) return;
      scope_.reset();
      thread::MaybeYield();
    }
  }
  ~EndingLock() {
    lock_.unlock();
    scope_.reset();
  }
  EndingLock(const EndingLock&) = delete;
  EndingLock& operator=(const EndingLock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_{thread::global_critical_region::mutex(),
                                               std::defer_lock};
  std::optional<thread::UninterruptibleScope> scope_;
};

}  // namespace

std::atomic<std::uint32_t> XThread::next_thread_id_{0};

XThread::XThread(KernelState* kernel_state, std::uint32_t stack_size,
                 std::uint32_t xapi_thread_startup, std::uint32_t start_address,
                 std::uint32_t start_context, std::uint32_t creation_flags, bool guest_thread,
                 bool main_thread, std::uint32_t guest_process)
    : XObject(kernel_state, kObjectType),
      thread_id_(next_thread_id_.fetch_add(1) + 1),
      stack_size_(std::max(stack_size, kMinimumStackSize)),
      xapi_thread_startup_(xapi_thread_startup),
      start_address_(start_address),
      start_context_(start_context),
      creation_flags_(creation_flags),
      guest_process_(guest_process),
      guest_thread_(guest_thread),
      main_thread_(main_thread) {
  if (!guest_thread_) set_host_owned(true);
  if (kernel_state_) kernel_state_->RegisterThread(this);
}

XThread::XThread(KernelState* kernel_state)
    : XObject(kernel_state, kObjectType), thread_id_(next_thread_id_.fetch_add(1) + 1) {}

XThread::~XThread() {
  if (current_xthread == this) current_xthread = nullptr;
  if (fiber_) {
    fiber_->Destroy();
    fiber_ = nullptr;
  }
  if (kernel_state_) kernel_state_->UnregisterThread(this);
  // A thread that was terminated (or never started) is still linked in its
  // process's list; the record goes with ~XObject, so unlink it first.
  LeaveProcess();
  thread_.reset();
  if (memory::Memory* guest_memory = memory()) {
    if (scratch_address_) guest_memory->SystemHeapFree(scratch_address_);
    if (tls_static_address_) guest_memory->SystemHeapFree(tls_static_address_);
    if (pcr_address_) guest_memory->SystemHeapFree(pcr_address_);
    scratch_address_ = tls_static_address_ = tls_dynamic_address_ = pcr_address_ = 0;
    FreeStack();
  }
  thread_state_.reset();
}

X_KTHREAD* XThread::guest_thread_record() const {
  if (guest_object() == 0) return nullptr;
  return memory()->TranslateVirtual<X_KTHREAD*>(guest_object());
}

bool XThread::AllocateStack(std::uint32_t size) {
  memory::Memory* guest_memory = memory();
  memory::BaseHeap* heap = guest_memory->LookupHeap(memory::kGuestStackRange.first);
  if (!heap) return false;
  const std::uint32_t page = heap->page_size();
  // In 64 bits: a size near 4 GiB must not wrap to a small one.
  const std::uint64_t rounded = size == 0 ? page : RoundUp<std::uint64_t>(size, page);
  // A request near 4 GiB cannot be met (and would wrap to no usable bytes).
  if (rounded + 2ull * page > 0xFFFFFFFFull) return false;
  const auto usable = static_cast<std::uint32_t>(rounded);
  const std::uint32_t allocation = usable + 2 * page;
  std::uint32_t address = 0;
  if (!heap->AllocRange(memory::kGuestStackRange.first, memory::kGuestStackRange.last, allocation,
                        page, memory::kAllocReserve | memory::kAllocCommit,
                        memory::kProtectRead | memory::kProtectWrite, false, &address)) {
    return false;
  }
  stack_alloc_base_ = address;
  stack_alloc_size_ = allocation;
  guest_memory->Fill(address, allocation, kStackFillByte);
  // A guard page below the stack and one above it.
  heap->Protect(address, page, 0);
  heap->Protect(address + page + usable, page, 0);
  stack_limit_ = address + page;
  stack_base_ = stack_limit_ + usable;
  return true;
}

void XThread::FreeStack() {
  if (stack_alloc_base_ != 0) {
    if (memory::BaseHeap* heap = memory()->LookupHeap(stack_alloc_base_)) {
      heap->Release(stack_alloc_base_);
    }
  }
  stack_alloc_base_ = stack_alloc_size_ = stack_base_ = stack_limit_ = 0;
}

X_STATUS XThread::Create() {
  memory::Memory* guest_memory = memory();
  if (!CreateNative(sizeof(X_KTHREAD))) {
    QEL_LOG_WARN(log::sys(), "Unable to allocate thread object");
    return X_STATUS_NO_MEMORY;
  }
  if (!AllocateStack(stack_size_)) return X_STATUS_NO_MEMORY;

  scratch_address_ = guest_memory->SystemHeapAlloc(kScratchSize, 32, memory::kSystemHeapVirtual);
  if (scratch_address_ == 0) return X_STATUS_NO_MEMORY;

  // The title's TLS layout; without one (or with no slots) the default.
  std::uint32_t slot_count = kDefaultTlsSlotCount;
  std::uint32_t data_size = 0;
  std::uint32_t raw_data_address = 0;
  std::uint32_t raw_data_size = 0;
  if (object_ref<UserModule> module = kernel_state_->GetExecutableModule()) {
    std::uint32_t info = 0;
    if (XSucceeded(module->GetOptHeader(kTlsInfoHeaderKey, &info)) && info != 0 &&
        module->HeaderHolds(info, 16)) {
      const std::uint8_t* words = guest_memory->TranslateVirtual(info);
      const std::uint32_t declared_slots = LoadBigEndian<std::uint32_t>(words);
      if (declared_slots != 0) {
        slot_count = declared_slots;
        raw_data_address = LoadBigEndian<std::uint32_t>(words + 4);
        data_size = LoadBigEndian<std::uint32_t>(words + 8);
        raw_data_size = LoadBigEndian<std::uint32_t>(words + 12);
      }
    }
  }
  const std::uint64_t tls_size = std::uint64_t{data_size} + 4ull * slot_count;
  if (tls_size <= 0xFFFFFFFFull) {
    tls_static_address_ = guest_memory->SystemHeapAlloc(static_cast<std::uint32_t>(tls_size), 32,
                                                        memory::kSystemHeapVirtual);
  }
  if (tls_static_address_ == 0) {
    QEL_LOG_WARN(log::sys(), "Unable to allocate thread local storage block");
    return X_STATUS_NO_MEMORY;
  }
  tls_total_size_ = static_cast<std::uint32_t>(tls_size);
  guest_memory->Zero(tls_static_address_, tls_total_size_);
  if (data_size != 0 && raw_data_address != 0) {
    // The image's raw size may claim more than the static area: copying it
    // all would spill into the slots and past the block.
    guest_memory->Copy(tls_static_address_, raw_data_address, std::min(raw_data_size, data_size));
  }
  tls_dynamic_address_ = tls_static_address_ + data_size;

  pcr_address_ = guest_memory->SystemHeapAlloc(sizeof(X_KPCR), 32, memory::kSystemHeapVirtual);
  if (pcr_address_ == 0) {
    QEL_LOG_WARN(log::sys(), "Unable to allocate thread state block");
    return X_STATUS_NO_MEMORY;
  }
  guest_memory->Zero(pcr_address_, sizeof(X_KPCR));

  thread_state_ =
      std::make_unique<runtime::ThreadState>(thread_id_, stack_base_, pcr_address_, guest_memory);
  if (internal::LogNoisyEnabled()) {
    QEL_LOG_DEBUG(log::sys(), "XThread{:08X} ({:X}) Stack: {:08X}-{:08X}", handle(), thread_id_,
                  stack_limit_, stack_base_);
  }

  const std::uint8_t cpu =
      CpuFromMask(creation_flags_ > 0x00FFFFFF ? static_cast<std::uint8_t>(creation_flags_ >> 24)
                                               : std::uint8_t{0});

  InitializeGuestObject();

  auto* pcr = guest_memory->TranslateVirtual<X_KPCR*>(pcr_address_);
  pcr->tls_ptr = tls_static_address_;
  pcr->dpc_process_type = 0;
  pcr->current_irql = 0;
  pcr->pcr_ptr = std::uint64_t{pcr_address_};
  pcr->host_stash = reinterpret_cast<std::uintptr_t>(thread_state_->context());
  pcr->stack_base_ptr = stack_base_;
  pcr->stack_end_ptr = stack_limit_;
  pcr->current_thread = guest_object();
  pcr->dpc_active = 0;
  pcr->processor_block = pcr_address_ + kProcessorBlockOffset;

  // Whoever ends the thread gives this back.
  RetainHandle();
  holds_start_handle_.store(true, std::memory_order_release);

  thread::Thread::CreationParameters params;
  params.stack_size = kHostStackSize;
  params.create_suspended = true;
  params.initial_priority = 0;
  // The host thread keeps the object alive until it has ended: its records
  // must outlive everything that runs on it.
  thread_ = thread::Thread::Create(params, [self = retain_object(this)] { self->StartRoutine(); });
  if (!thread_) {
    QEL_LOG_ERROR(log::sys(), "CreateThread failed");
    ReleaseStartHandle();
    return X_STATUS_NO_MEMORY;
  }

  bool unnamed = false;
  {
    std::lock_guard lock(name_mutex_);
    unnamed = name_.empty();
  }
  if (unnamed) {
    set_name(fmt::format("XThread{:04X}", thread_->system_id()));
  } else {
    thread_->set_name(name());
  }

  if (creation_flags_ & (kCreatePriorityAboveNormal | kCreatePriorityNormal)) {
    thread_->set_priority((creation_flags_ & kCreatePriorityAboveNormal) ? 1 : 0);
  }
  SetActiveCpu(cpu);

  if (!(creation_flags_ & kCreateSuspended)) thread_->Resume();
  return X_STATUS_SUCCESS;
}

void XThread::InitializeGuestObject() {
  memory::Memory* guest_memory = memory();
  X_KTHREAD* record = guest_thread_record();
  const std::uint32_t address = guest_object();

  record->header.kind = kThreadDispatchType;
  record->header.signal_value = 0;
  record->unknown_10.flink_ptr = address + 0x10;
  record->unknown_10.blink_ptr = address + 0x10;
  record->unknown_40 = address + 0x20;
  record->unknown_44 = address + 0x20;
  record->unknown_48 = address;
  record->unknown_4C = address + 0x18;
  record->unknown_54[0] = 1;
  record->unknown_54[1] = 0;
  record->unknown_54[2] = 2;
  record->unknown_54[3] = 1;
  record->stack_base = stack_base_;
  record->stack_limit = stack_limit_;
  record->stack_kernel = stack_base_ - kKernelStackOffset;
  record->tls_address = tls_dynamic_address_;
  record->unknown_6C = 0;
  record->priority = 0;
  util::InitializeGuestList(guest_memory, address + offsetof(X_KTHREAD, apc_lists));
  util::InitializeGuestList(guest_memory,
                            address + offsetof(X_KTHREAD, apc_lists) + sizeof(X_LIST_ENTRY));
  record->may_queue_apcs = 1;
  record->apc_lock = 0;
  record->unknown_9C = 0xFDFFD7FF;
  record->apc_disable_count = 0;
  record->suspend_count = (creation_flags_ & kCreateSuspended) ? 1 : 0;
  record->terminated = 0;
  record->current_cpu = 0;
  record->processor_block_C0 = pcr_address_ + kProcessorBlockOffset;
  record->processor_block_C4 = pcr_address_ + kProcessorBlockOffset;
  record->stack_allocation_base = stack_base_;
  record->create_time = chrono::Clock::QueryGuestSystemTime();
  record->exit_status = 0;
  util::InitializeGuestList(guest_memory, address + offsetof(X_KTHREAD, unknown_144));
  record->thread_id = thread_id_;
  record->start_address = start_address_;
  util::InitializeGuestList(guest_memory, address + offsetof(X_KTHREAD, unknown_154));
  record->last_error = 0;
  record->creation_flags = creation_flags_;
  record->unknown_17C = 1;

  std::uint32_t process = guest_process_;
  if (process == 0 && kernel_state_->guest_globals_address() != 0) {
    process =
        kernel_state_->guest_globals_address() + offsetof(X_KERNEL_GUEST_GLOBALS, title_process);
  }
  record->process = process;
  if (process != 0) {
    const std::uint8_t process_type =
        guest_memory->TranslateVirtual<X_KPROCESS*>(process)->process_type;
    record->unknown_72 = process_type;
    record->process_type = process_type;
    JoinProcess(process);
  } else {
    record->unknown_72 = 1;
    record->process_type = 1;
  }
}

void XThread::JoinProcess(std::uint32_t process) {
  memory::Memory* guest_memory = memory();
  auto* record = guest_memory->TranslateVirtual<X_KPROCESS*>(process);
  // The global critical region keeps title termination from suspending a
  // thread while it holds the process's lock. A creator without a guest
  // context (the UI thread making the title's first threads) takes the lock
  // as a host owner.
  auto global_lock = thread::global_critical_region::AcquireDirect();
  PPCContext* ctx = CallerContext();
  const std::uint32_t irql =
      kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, AsSpinLock(&record->thread_list_spinlock), true);
  util::InsertGuestListTail(guest_memory, process + offsetof(X_KPROCESS, thread_list),
                            guest_object() + offsetof(X_KTHREAD, process_threads));
  record->thread_count += 1;
  kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, AsSpinLock(&record->thread_list_spinlock), irql,
                                          true);
  joined_process_ = process;
}

void XThread::LeaveProcess() {
  auto global_lock = thread::global_critical_region::AcquireDirect();
  if (joined_process_ == 0 || guest_object() == 0) return;
  memory::Memory* guest_memory = memory();
  auto* record = guest_memory->TranslateVirtual<X_KPROCESS*>(joined_process_);
  PPCContext* ctx = CallerContext();
  const std::uint32_t irql =
      kernel::xboxkrnl::plKeKfAcquireSpinLock(ctx, AsSpinLock(&record->thread_list_spinlock), true);
  util::RemoveGuestListEntry(guest_memory, guest_object() + offsetof(X_KTHREAD, process_threads));
  record->thread_count -= 1;
  kernel::xboxkrnl::plKeKfReleaseSpinLock(ctx, AsSpinLock(&record->thread_list_spinlock), irql,
                                          true);
  joined_process_ = 0;
}

void XThread::ReleaseStartHandle() {
  if (holds_start_handle_.exchange(false, std::memory_order_acq_rel)) ReleaseHandle();
}

void XThread::StartRoutine() {
  platform::seh_active() = false;
  runtime::ThreadState::Bind(thread_state_.get());
  thread::set_current_thread_id(handle());
  thread::set_current_thread_name(name());
  current_xthread = this;
  {
    // A termination that came before the start keeps the thread not running.
    EndingLock lock;
    if (!ended_.load(std::memory_order_relaxed)) running_.store(true, std::memory_order_release);
  }

  Execute();

  // The body could not start: end the thread as an exit would, so that its
  // record is signalled and it leaves its process.
  Exit(kFailedStartExitCode);
}

void XThread::Execute() {
  if (internal::LogNoisyEnabled()) {
    QEL_LOG_DEBUG(log::sys(), "Execute thid {} (handle={:08X}, '{}', native={:08X})", thread_id_,
                  handle(), name(), thread_ ? thread_->system_id() : 0);
  }
  {
    // The kernel state takes the global critical region: not to be stopped
    // holding it by a termination or suspension aimed at the new thread.
    EndingLock lock;
    kernel_state_->OnThreadExecute(this);
  }
  DeliverAPCs();

  std::uint32_t target = start_address_;
  std::uint64_t args[2] = {start_context_, 0};
  std::size_t arg_count = 1;
  if (xapi_thread_startup_ != 0) {
    target = xapi_thread_startup_;
    args[0] = start_address_;
    args[1] = start_context_;
    arg_count = 2;
  }

  Runtime* runtime = Runtime::instance();
  runtime::FunctionDispatcher* dispatcher = runtime ? runtime->function_dispatcher() : nullptr;
  if (!dispatcher) {
    QEL_LOG_ERROR(log::sys(), "XThread::Execute - Runtime not initialized");
    return;
  }
  PPCFunc* function = dispatcher->GetFunction(target);
  if (!function) {
    QEL_LOG_ERROR(log::sys(), "XThread::Execute - No function registered at {:08X}", target);
    return;
  }

  PPCContext* ctx = thread_state_->context();
  std::uint64_t* registers[] = {&ctx->r3, &ctx->r4};
  for (std::size_t i = 0; i < arg_count; ++i) *registers[i] = args[i];
  SetGuestFloatingPointControl(ctx);

  fiber_ = thread::Fiber::ConvertCurrentThread();
  if (!fiber_) {
    QEL_LOG_ERROR(log::sys(), "XThread::Execute - ConvertCurrentThread failed");
    return;
  }
  if (internal::LogNoisyEnabled()) {
    QEL_LOG_DEBUG(log::sys(), "XThread::Execute - Calling function at {:08X}", target);
  }
  function(*ctx, memory()->virtual_membase());

  Exit(xapi_thread_startup_ != 0 ? 0
                                 : static_cast<std::int32_t>(static_cast<std::uint32_t>(ctx->r3)));
}

void XThread::ExitBookkeeping(std::int32_t exit_code) {
  X_KTHREAD* record = guest_thread_record();
  record->header.signal_value = 1;
  record->exit_status = static_cast<std::uint32_t>(exit_code);
  LeaveProcess();
  kernel_state_->OnThreadExit(this);
  running_.store(false, std::memory_order_release);
  ReleaseStartHandle();
}

void XThread::Exit(std::int32_t exit_code) {
  QEL_ASSERT(IsInThread(this), "XThread::Exit must run on the exiting thread");
  guest_thread_record()->terminated = 1;
  // Rundown routines are guest code: they run before anything that holds off
  // a termination, and not at all once one has ended the thread.
  if (!ended_.load(std::memory_order_acquire)) RundownAPCs();
  {
    EndingLock lock;
    if (!ended_.load(std::memory_order_relaxed)) {
      ExitBookkeeping(exit_code);
      // A converted fiber can only be freed on its own thread: here, rather
      // than in a destructor that may run elsewhere.
      if (fiber_) {
        fiber_->Destroy();
        fiber_ = nullptr;
      }
      ended_.store(true, std::memory_order_release);
    }
    // Otherwise a termination came first: it owns the record's end and ends
    // this host thread, possibly as soon as the lock is left.
  }
  if (current_xthread == this) current_xthread = nullptr;
  // The host thread's own reference keeps this object until the thread has
  // stopped touching it.
  thread::Thread::Exit(exit_code);
}

X_STATUS XThread::Terminate(std::int32_t exit_code) {
  const bool self = IsInThread(this);
  {
    EndingLock lock;
    if (!ended_.load(std::memory_order_relaxed)) {
      if (X_KTHREAD* record = guest_thread_record()) {
        record->header.signal_value = 1;
        record->exit_status = static_cast<std::uint32_t>(exit_code);
      }
      running_.store(false, std::memory_order_release);
      ReleaseStartHandle();
      ended_.store(true, std::memory_order_release);
    }
    // Otherwise the thread's own exit (or an earlier termination) has run
    // the bookkeeping in full, and the thread does nothing but end from here.
  }
  if (self) {
    current_xthread = nullptr;
    thread::Thread::Exit(exit_code);
  }
  // Also for a thread that ended by itself: it may be parked by a
  // suspension after its bookkeeping (title termination) and must not stay.
  if (thread_) thread_->Terminate(exit_code);
  return X_STATUS_SUCCESS;
}

void XThread::set_name(const std::string& name) {
  std::string full_name = fmt::format("{} ({:08X})", name, handle());
  {
    std::lock_guard lock(name_mutex_);
    name_ = full_name;
  }
  if (thread_) thread_->set_name(std::move(full_name));
}

std::string XThread::name() const {
  std::lock_guard lock(name_mutex_);
  return name_;
}

bool XThread::IsInThread() { return current_xthread != nullptr; }

bool XThread::IsInThread(const XThread* thread) {
  return thread != nullptr && current_xthread == thread;
}

XThread* XThread::GetCurrentThread() { return current_xthread; }

std::uint32_t XThread::GetCurrentThreadHandle() {
  return current_xthread ? current_xthread->handle() : 0;
}

std::uint32_t XThread::GetCurrentThreadId() {
  X_KTHREAD* record = current_xthread ? current_xthread->guest_thread_record() : nullptr;
  return record ? std::uint32_t{record->thread_id} : 0;
}

std::uint32_t XThread::GetLastError() {
  return current_xthread ? current_xthread->last_error() : 0;
}

void XThread::SetLastError(std::uint32_t error_code) {
  if (current_xthread) current_xthread->set_last_error(error_code);
}

void XThread::SetCurrentThread(XThread* thread) { current_xthread = thread; }

std::uint32_t XThread::last_error() {
  X_KTHREAD* record = guest_thread_record();
  return record ? std::uint32_t{record->last_error} : 0;
}

void XThread::set_last_error(std::uint32_t error_code) {
  if (X_KTHREAD* record = guest_thread_record()) record->last_error = error_code;
}

bool XThread::GetTLSValue(std::uint32_t slot, std::uint32_t* value) {
  const std::uint32_t slot_area = tls_total_size_ - (tls_dynamic_address_ - tls_static_address_);
  if (tls_dynamic_address_ == 0 || 4ull * slot >= slot_area) return false;
  *value =
      LoadBigEndian<std::uint32_t>(memory()->TranslateVirtual(tls_dynamic_address_ + 4 * slot));
  return true;
}

bool XThread::SetTLSValue(std::uint32_t slot, std::uint32_t value) {
  const std::uint32_t slot_area = tls_total_size_ - (tls_dynamic_address_ - tls_static_address_);
  if (tls_dynamic_address_ == 0 || 4ull * slot >= slot_area) return false;
  StoreBigEndian<std::uint32_t>(memory()->TranslateVirtual(tls_dynamic_address_ + 4 * slot), value);
  return true;
}

void XThread::EnterCriticalRegion() {
  if (X_KTHREAD* record = guest_thread_record()) --record->apc_disable_count;
}

void XThread::LeaveCriticalRegion() {
  if (X_KTHREAD* record = guest_thread_record()) ++record->apc_disable_count;
}

thread::WaitHandle* XThread::GetWaitHandle() { return thread_.get(); }

XHostThread::XHostThread(KernelState* kernel_state, std::uint32_t stack_size,
                         std::uint32_t creation_flags, std::function<int()> host_fn)
    : XThread(kernel_state, stack_size, 0, 0, 0, creation_flags, false, false, 0),
      host_fn_(std::move(host_fn)) {}

XHostThread::~XHostThread() = default;

void XHostThread::Execute() {
  QEL_LOG_INFO(log::sys(), "XThread::Execute thid {} (handle={:08X}, '{}', native={:08X}, <host>)",
               thread_id_, handle(), name(), thread() ? thread()->system_id() : 0);
  kernel_state_->OnThreadExecute(this);
  const int result = host_fn_ ? host_fn_() : 0;
  Exit(result);
}

}  // namespace qel::system
