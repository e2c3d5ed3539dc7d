// The guest's fiber functions over host fibers: records in the guest system
// heap, guest stacks in the thread-stack range, one register context per
// guest thread whose non-volatile registers each fiber keeps in its record.

#include "kernel/crt/crt_fiber.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernel/crt/crt_functions.h"
#include "qel/core/bit_math.h"
#include "qel/core/byte_order.h"
#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/address_layout.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/guest_jmp_barrier.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/xthread.h"

namespace qel::kernel::crt {

namespace {

// Created fibers' guest stacks live with the thread stacks.
constexpr memory::GuestRange kFiberStackRange = memory::kGuestStackRange;
constexpr std::uint32_t kFiberStackPage = 0x1000;
constexpr std::uint32_t kFiberStackLargeAlignment = 0x10000;

constexpr std::uint64_t PPCContext::*kNonVolatileGprs[] = {
    &PPCContext::r14, &PPCContext::r15, &PPCContext::r16, &PPCContext::r17, &PPCContext::r18,
    &PPCContext::r19, &PPCContext::r20, &PPCContext::r21, &PPCContext::r22, &PPCContext::r23,
    &PPCContext::r24, &PPCContext::r25, &PPCContext::r26, &PPCContext::r27, &PPCContext::r28,
    &PPCContext::r29, &PPCContext::r30, &PPCContext::r31};
constexpr std::size_t kFirstNonVolatileFpr = 14;
constexpr std::size_t kNonVolatileFprCount = 18;
constexpr std::size_t kFirstNonVolatileVr = 14;
constexpr std::size_t kNonVolatileVrCount = 18;
constexpr std::size_t kFirstUpperVr = 64;
constexpr std::size_t kUpperVrCount = 64;
static_assert(kFiberGprOffset + sizeof(kNonVolatileGprs) == kFiberFprOffset);
static_assert(kFiberFprOffset + kNonVolatileFprCount * sizeof(double) == kFiberVr14Offset);
static_assert(kFiberVr14Offset + kNonVolatileVrCount * sizeof(PPCVRegister) == kFiberVr64Offset);
static_assert(kFiberVr64Offset + kUpperVrCount * sizeof(PPCVRegister) <= kFiberRecordSize);

// What a created fiber's first run needs. Kept here, by fiber address, until
// that run takes it or the fiber is deleted before it ever ran.
struct StartRecord {
  PPCFunc* function;
  std::uint32_t fiber;
  system::KernelState* kernel_state;
};

std::mutex records_mutex;
std::unordered_map<std::uint32_t, std::unique_ptr<StartRecord>>
    start_records;  // guarded by records_mutex
// The record of each converted thread's own fiber, by its host fiber, so that
// a returning fiber function can give the thread back its registers.
std::unordered_map<thread::Fiber*, std::uint32_t> thread_fiber_records;  // guarded by records_mutex

std::atomic<std::uint32_t> next_fiber_id{0};

// The calling guest thread as the fiber functions see it: its register
// context, and the thread object and PCR that r13 leads to.
struct GuestThread {
  PPCContext* ctx = nullptr;
  system::X_KPCR* pcr = nullptr;
  system::X_KTHREAD* thread = nullptr;
  memory::Memory* memory = nullptr;

  bool ok() const { return thread != nullptr; }
  void SetLastError(std::uint32_t error) { thread->last_error = error; }
  std::uint32_t current_fiber() const { return thread->fiber_ptr; }
};

GuestThread CurrentGuestThread() {
  GuestThread guest;
  runtime::ThreadState* state = runtime::ThreadState::Get();
  system::KernelState* kernel = system::kernel_state();
  if (!state || !state->context() || !kernel || !kernel->memory()) return guest;
  guest.ctx = state->context();
  guest.memory = kernel->memory();
  const auto pcr_address = static_cast<std::uint32_t>(guest.ctx->r13);
  if (pcr_address == 0) return guest;
  guest.pcr = guest.memory->TranslateVirtual<system::X_KPCR*>(pcr_address);
  const std::uint32_t thread_address = guest.pcr->current_thread;
  if (thread_address == 0) return guest;
  guest.thread = guest.memory->TranslateVirtual<system::X_KTHREAD*>(thread_address);
  return guest;
}

std::uint8_t* RecordHost(memory::Memory* memory, std::uint32_t fiber) {
  return memory->TranslateVirtual<std::uint8_t*>(fiber);
}

std::uint32_t AllocateRecord(memory::Memory* memory) {
  const std::uint32_t fiber =
      memory->SystemHeapAlloc(kFiberRecordSize, 32, memory::kSystemHeapVirtual);
  if (fiber != 0) memory->Zero(fiber, kFiberRecordSize);
  return fiber;
}

void SaveRegisters(const PPCContext& ctx, std::uint8_t* record) {
  StoreBigEndian<std::uint64_t>(record + kFiberStackPointerOffset, ctx.r1);
  std::uint8_t* gpr = record + kFiberGprOffset;
  for (auto reg : kNonVolatileGprs) {
    std::memcpy(gpr, &(ctx.*reg), sizeof(std::uint64_t));
    gpr += sizeof(std::uint64_t);
  }
  std::memcpy(record + kFiberFprOffset, &ctx.f[kFirstNonVolatileFpr],
              kNonVolatileFprCount * sizeof(double));
  std::memcpy(record + kFiberVr14Offset, &ctx.v[kFirstNonVolatileVr],
              kNonVolatileVrCount * sizeof(PPCVRegister));
  std::memcpy(record + kFiberVr64Offset, &ctx.v[kFirstUpperVr],
              kUpperVrCount * sizeof(PPCVRegister));
}

void LoadRegisters(PPCContext& ctx, const std::uint8_t* record) {
  const std::uint8_t* gpr = record + kFiberGprOffset;
  for (auto reg : kNonVolatileGprs) {
    std::memcpy(&(ctx.*reg), gpr, sizeof(std::uint64_t));
    gpr += sizeof(std::uint64_t);
  }
  std::memcpy(&ctx.f[kFirstNonVolatileFpr], record + kFiberFprOffset,
              kNonVolatileFprCount * sizeof(double));
  std::memcpy(&ctx.v[kFirstNonVolatileVr], record + kFiberVr14Offset,
              kNonVolatileVrCount * sizeof(PPCVRegister));
  std::memcpy(&ctx.v[kFirstUpperVr], record + kFiberVr64Offset,
              kUpperVrCount * sizeof(PPCVRegister));
  ctx.r1 = LoadBigEndian<std::uint64_t>(record + kFiberStackPointerOffset) & 0xFFFFFFFFull;
}

// The register and stack half of a switch: the outgoing fiber's state into
// its record, the incoming one's into the context and the thread's records.
void SwitchGuestState(GuestThread& guest, std::uint32_t target) {
  if (const std::uint32_t current = guest.current_fiber(); current != 0) {
    SaveRegisters(*guest.ctx, RecordHost(guest.memory, current));
  }
  guest.thread->fiber_ptr = target;
  const std::uint8_t* record = RecordHost(guest.memory, target);
  LoadRegisters(*guest.ctx, record);
  const auto stack_base = LoadBigEndian<std::uint32_t>(record + kFiberStackBaseOffset);
  const auto stack_limit = LoadBigEndian<std::uint32_t>(record + kFiberStackLimitOffset);
  guest.thread->stack_allocation_base =
      LoadBigEndian<std::uint32_t>(record + kFiberStackWordOffset);
  guest.thread->stack_base = stack_base;
  guest.thread->stack_limit = stack_limit;
  guest.pcr->stack_base_ptr = stack_base;
  guest.pcr->stack_end_ptr = stack_limit;
}

std::unique_ptr<StartRecord> TakeStartRecord(std::uint32_t fiber) {
  std::lock_guard lock(records_mutex);
  auto it = start_records.find(fiber);
  if (it == start_records.end()) return nullptr;
  std::unique_ptr<StartRecord> record = std::move(it->second);
  start_records.erase(it);
  return record;
}

void NoteThreadFiber(thread::Fiber* host_fiber, std::uint32_t fiber) {
  std::lock_guard lock(records_mutex);
  if (fiber != 0) {
    thread_fiber_records.insert_or_assign(host_fiber, fiber);
  } else {
    thread_fiber_records.erase(host_fiber);
  }
}

// The record of the converted fiber `host_fiber`, 0 when none is registered
// (an entry left by an ended thread no longer matches the registry).
std::uint32_t ThreadFiberRecord(system::KernelState* kernel, thread::Fiber* host_fiber) {
  std::uint32_t fiber = 0;
  {
    std::lock_guard lock(records_mutex);
    auto it = thread_fiber_records.find(host_fiber);
    if (it == thread_fiber_records.end()) return 0;
    fiber = it->second;
  }
  const system::FiberInfo* info = kernel->LookupFiber(fiber);
  return info && info->converted && info->host_fiber == host_fiber ? fiber : 0;
}

void ReleaseFiberStack(memory::Memory* memory, std::uint32_t stack_base) {
  if (memory::BaseHeap* heap = memory->LookupHeap(kFiberStackRange.first)) {
    heap->Release(stack_base);
  }
}

// The start routine of every host fiber made by CreateFiber; r1 and the
// non-volatile registers were loaded by the switch that first ran it.
void FiberEntryPoint(void* argument) {
  const auto fiber = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
  // Nothing owned may stay on this stack: the fiber can be deleted while its
  // function is switched away, and its stack goes without being unwound.
  StartRecord start{};
  if (std::unique_ptr<StartRecord> taken = TakeStartRecord(fiber)) start = *taken;
  // A new stack holds no guest-longjmp barriers.
  runtime::GuestJmpBarrier::ExchangeDepth(0);
  if (start.function) {
    GuestThread guest = CurrentGuestThread();
    memory::Memory* memory = start.kernel_state->memory();
    if (guest.ctx) {
      guest.ctx->r3 = LoadBigEndian<std::uint32_t>(RecordHost(memory, fiber));
      start.function(*guest.ctx, memory->virtual_membase());
    }
    // Back to the thread's own fiber, with the registers it saved when the
    // thread converted itself through these functions.
    system::XThread* thread = system::XThread::GetCurrentThread();
    if (thread::Fiber* own_fiber = thread ? thread->fiber() : nullptr) {
      guest = CurrentGuestThread();
      const std::uint32_t own_record = ThreadFiberRecord(start.kernel_state, own_fiber);
      if (guest.ok() && own_record != 0) SwitchGuestState(guest, own_record);
      thread::Fiber::SwitchTo(own_fiber);
    }
  }
  QEL_LOG_WARN(log::krnl(),
               "FiberEntryPoint: fiber function returned with no main fiber - terminating");
  FatalError("FiberEntryPoint: fiber function returned with no main fiber - terminating");
}

}  // namespace

std::uint32_t FiberStackSize(std::uint32_t requested) {
  if (requested == 0) return kDefaultFiberStackSize;
  const std::uint64_t rounded = RoundUp<std::uint64_t>(requested, kFiberStackPage);
  if (rounded > kFiberStackRange.size()) return 0;
  return std::max(static_cast<std::uint32_t>(rounded), kMinimumFiberStackSize);
}

std::uint32_t ConvertThreadToFiber_entry(std::uint32_t parameter) {
  GuestThread guest = CurrentGuestThread();
  if (!guest.ok()) return 0;
  if (guest.current_fiber() != 0) {
    guest.SetLastError(X_ERROR_ALREADY_FIBER);
    return 0;
  }
  const std::uint32_t fiber = AllocateRecord(guest.memory);
  if (fiber == 0) {
    guest.SetLastError(X_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }

  // The thread's own host fiber; a thread the runtime did not convert yet is
  // converted now and keeps the fiber.
  system::XThread* thread = system::XThread::GetCurrentThread();
  thread::Fiber* host_fiber = thread ? thread->fiber() : thread::Fiber::current();
  if (!host_fiber) {
    host_fiber = thread::Fiber::ConvertCurrentThread();
    if (!host_fiber) {
      guest.memory->SystemHeapFree(fiber);
      guest.SetLastError(X_ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    if (thread) thread->set_fiber(host_fiber);
  }

  std::uint8_t* record = RecordHost(guest.memory, fiber);
  StoreBigEndian<std::uint32_t>(record + kFiberParameterOffset, parameter);
  StoreBigEndian<std::uint32_t>(record + kFiberStackWordOffset,
                                guest.thread->stack_allocation_base);
  StoreBigEndian<std::uint32_t>(record + kFiberStackBaseOffset, guest.thread->stack_base);
  StoreBigEndian<std::uint32_t>(record + kFiberStackLimitOffset, guest.thread->stack_limit);
  StoreBigEndian<std::uint64_t>(record + kFiberStackPointerOffset, guest.ctx->r1);
  guest.thread->fiber_ptr = fiber;

  system::FiberInfo info;
  info.host_fiber = host_fiber;
  info.id = next_fiber_id.fetch_add(1);
  info.context_block = fiber;
  info.converted = true;
  system::kernel_state()->RegisterFiber(fiber, info);
  NoteThreadFiber(host_fiber, fiber);
  QEL_LOG_DEBUG(log::krnl(), "ConvertThreadToFiber: fiber={:#010x} param={:#010x}", fiber,
                parameter);
  return fiber;
}

std::uint32_t ConvertFiberToThread_entry() {
  GuestThread guest = CurrentGuestThread();
  if (!guest.ok()) return 0;
  const std::uint32_t fiber = guest.current_fiber();
  if (fiber == 0) {
    guest.SetLastError(X_ERROR_ALREADY_THREAD);
    return 0;
  }
  system::KernelState* kernel = system::kernel_state();
  system::XThread* thread = system::XThread::GetCurrentThread();
  if (const system::FiberInfo* found = kernel->LookupFiber(fiber)) {
    const system::FiberInfo info = *found;
    // Only the thread's own fiber can turn back into the thread: a created
    // fiber's host stack is the one this call runs on.
    if (!info.converted || (info.host_fiber && info.host_fiber != thread::Fiber::current())) {
      QEL_LOG_WARN(log::krnl(),
                   "ConvertFiberToThread: the running fiber {:#010x} is not the thread's own",
                   fiber);
      guest.SetLastError(X_ERROR_INVALID_PARAMETER);
      return 0;
    }
    kernel->UnregisterFiber(fiber);
    if (info.host_fiber) {
      NoteThreadFiber(info.host_fiber, 0);
      if (thread && thread->fiber() == info.host_fiber) thread->set_fiber(nullptr);
      info.host_fiber->Destroy();
    }
  }
  guest.thread->fiber_ptr = 0;
  guest.memory->SystemHeapFree(fiber);
  QEL_LOG_DEBUG(log::krnl(), "ConvertFiberToThread: success");
  return 1;
}

std::uint32_t CreateFiber_entry(std::uint32_t stack_size, std::uint32_t start_address,
                                std::uint32_t parameter) {
  GuestThread guest = CurrentGuestThread();
  if (!guest.ok()) return 0;
  system::KernelState* kernel = system::kernel_state();
  runtime::FunctionDispatcher* dispatcher = kernel->function_dispatcher();
  PPCFunc* function = dispatcher ? dispatcher->GetFunction(start_address) : nullptr;
  if (!function) {
    // Its first run would call nothing.
    QEL_LOG_WARN(log::krnl(), "CreateFiber: no function at start={:#010x}", start_address);
    guest.SetLastError(X_ERROR_INVALID_PARAMETER);
    return 0;
  }

  const std::uint32_t size = FiberStackSize(stack_size);
  memory::BaseHeap* heap = guest.memory->LookupHeap(kFiberStackRange.first);
  std::uint32_t stack_base = 0;
  const std::uint32_t alignment =
      size % kFiberStackLargeAlignment == 0 ? kFiberStackLargeAlignment : kFiberStackPage;
  if (size == 0 || !heap ||
      !heap->AllocRange(kFiberStackRange.first, kFiberStackRange.last, size, alignment,
                        memory::kAllocReserve | memory::kAllocCommit,
                        memory::kProtectRead | memory::kProtectWrite, false, &stack_base)) {
    guest.SetLastError(X_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  const std::uint32_t top = stack_base + size;
  guest.memory->Zero(top - kFiberInitialFrameSize, kFiberInitialFrameSize);

  const std::uint32_t fiber = AllocateRecord(guest.memory);
  if (fiber == 0) {
    heap->Release(stack_base);
    guest.SetLastError(X_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::uint8_t* record = RecordHost(guest.memory, fiber);
  StoreBigEndian<std::uint32_t>(record + kFiberParameterOffset, parameter);
  StoreBigEndian<std::uint32_t>(record + kFiberStackWordOffset, top);
  StoreBigEndian<std::uint32_t>(record + kFiberStackBaseOffset, top);
  StoreBigEndian<std::uint32_t>(record + kFiberStackLimitOffset, stack_base);
  StoreBigEndian<std::uint64_t>(record + kFiberStackPointerOffset, top - kFiberInitialFrameSize);

  {
    std::lock_guard lock(records_mutex);
    start_records.insert_or_assign(
        fiber, std::make_unique<StartRecord>(StartRecord{function, fiber, kernel}));
  }
  thread::Fiber* host_fiber =
      thread::Fiber::Create(std::max<std::size_t>(kMinimumHostFiberStackSize, size),
                            &FiberEntryPoint, reinterpret_cast<void*>(std::uintptr_t{fiber}));
  if (!host_fiber) {
    // A fiber without a host fiber could never run: nothing is kept.
    QEL_LOG_WARN(log::krnl(), "CreateFiber: no host fiber for fiber={:#010x}", fiber);
    TakeStartRecord(fiber);
    guest.memory->SystemHeapFree(fiber);
    heap->Release(stack_base);
    guest.SetLastError(X_ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }

  system::FiberInfo info;
  info.host_fiber = host_fiber;
  info.id = next_fiber_id.fetch_add(1);
  info.context_block = fiber;
  info.stack_top = top;
  info.stack_base = stack_base;
  info.converted = false;
  kernel->RegisterFiber(fiber, info);
  QEL_LOG_DEBUG(log::krnl(),
                "CreateFiber: fiber={:#010x} start={:#010x} stack={:#x} param={:#010x}", fiber,
                start_address, size, parameter);
  return fiber;
}

void DeleteFiber_entry(std::uint32_t fiber) {
  system::KernelState* kernel = system::kernel_state();
  if (!kernel) return;
  GuestThread guest = CurrentGuestThread();
  if (guest.ok() && fiber != 0 && fiber == guest.current_fiber()) {
    QEL_LOG_WARN(log::krnl(), "DeleteFiber: refusing to delete the running fiber {:#010x}", fiber);
    return;
  }
  QEL_LOG_DEBUG(log::krnl(), "DeleteFiber: fiber={:#010x}", fiber);
  const system::FiberInfo* found = kernel->LookupFiber(fiber);
  if (!found) {
    // Not made here: the memory belongs to someone else.
    QEL_LOG_WARN(log::krnl(), "DeleteFiber: {:#010x} is no fiber, nothing freed", fiber);
    return;
  }
  const system::FiberInfo info = *found;
  if (info.host_fiber && info.host_fiber == thread::Fiber::current()) {
    QEL_LOG_WARN(log::krnl(), "DeleteFiber: refusing to delete the running fiber {:#010x}", fiber);
    return;
  }
  kernel->UnregisterFiber(fiber);
  if (info.converted) {
    // A thread's own host fiber stays with its thread, which frees it.
    if (info.host_fiber) NoteThreadFiber(info.host_fiber, 0);
  } else {
    TakeStartRecord(fiber);
    if (info.stack_base != 0) ReleaseFiberStack(kernel->memory(), info.stack_base);
    if (info.host_fiber) info.host_fiber->Destroy();
  }
  kernel->memory()->SystemHeapFree(fiber);
}

void SwitchToFiber_entry(std::uint32_t fiber) {
  GuestThread guest = CurrentGuestThread();
  if (!guest.ok()) return;
  const system::FiberInfo* info = system::kernel_state()->LookupFiber(fiber);
  thread::Fiber* host_fiber = info ? info->host_fiber : nullptr;
  if (!host_fiber) {
    QEL_LOG_WARN(log::krnl(), "SwitchToFiber: no valid fiber for {:#010x}, skipping", fiber);
    return;
  }
  if (!thread::Fiber::current()) {
    // Only a fiber can switch: the guest state stays the caller's.
    QEL_LOG_WARN(log::krnl(), "SwitchToFiber: the calling thread is no fiber, skipping {:#010x}",
                 fiber);
    return;
  }
  SwitchGuestState(guest, fiber);
  // The barrier depth is per stack: this one's comes back with it.
  const std::uint32_t barrier_depth = runtime::GuestJmpBarrier::Depth();
  thread::Fiber::SwitchTo(host_fiber);
  runtime::GuestJmpBarrier::ExchangeDepth(barrier_depth);
}

}  // namespace qel::kernel::crt

QEL_CRT_FUNCTION(ConvertThreadToFiber, ::qel::kernel::crt::ConvertThreadToFiber_entry);
QEL_CRT_FUNCTION(ConvertFiberToThread, ::qel::kernel::crt::ConvertFiberToThread_entry);
QEL_CRT_FUNCTION(CreateFiber, ::qel::kernel::crt::CreateFiber_entry);
QEL_CRT_FUNCTION(DeleteFiber, ::qel::kernel::crt::DeleteFiber_entry);
QEL_CRT_FUNCTION(SwitchToFiber, ::qel::kernel::crt::SwitchToFiber_entry);
