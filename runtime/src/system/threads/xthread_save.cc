// Guest threads: the save record and restoring a thread from it.

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/seh.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_list.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/xmutant.h"
#include "qel/system/xthread.h"

namespace qel::system {

namespace {

// Offsets in the saved block (host byte order throughout).
constexpr std::size_t kThreadIdOffset = 0x000;
constexpr std::size_t kMainThreadOffset = 0x004;
// Save writes 0 here because it refuses running threads. Restore branches on this byte to decide
// whether the register part is loaded and a host thread made.
constexpr std::size_t kRunningOffset = 0x005;
// Bytes 0x006 to 0x00B hold no field; Save leaves them zero.
constexpr std::size_t kTlsBlockOffset = 0x00C;
constexpr std::size_t kTlsSlotAreaOffset = 0x010;
constexpr std::size_t kTlsTotalSizeOffset = 0x014;
constexpr std::size_t kPcrOffset = 0x018;
constexpr std::size_t kStackBaseOffset = 0x01C;
constexpr std::size_t kStackLimitOffset = 0x020;
constexpr std::size_t kStackAllocBaseOffset = 0x024;
constexpr std::size_t kStackAllocSizeOffset = 0x028;
// The register part: meaningful only for a thread saved while running.
constexpr std::size_t kLrOffset = 0x030;
constexpr std::size_t kCtrOffset = 0x038;
constexpr std::size_t kGprOffset = 0x040;
// 32 general registers of 8 bytes take 0x100 bytes, so the floating-point ones start at 0x040 +
// 0x100 = 0x140.
constexpr std::size_t kFprOffset = 0x140;
constexpr std::size_t kVrOffset = 0x240;
constexpr std::size_t kCrOffset = 0xA40;
// The eight condition fields before this take one 32-bit word each: 0xA40 + 8 * 4 = 0xA60.
constexpr std::size_t kMxcsrOffset = 0xA60;
constexpr std::size_t kXerCaOffset = 0xA64;
constexpr std::size_t kXerOvOffset = 0xA65;
constexpr std::size_t kXerSoOffset = 0xA66;
constexpr std::size_t kVscrSatOffset = 0xA67;
// Holds only while a vector register is 16 bytes: 0x240 + 128 * 16 = 0xA40. A change of its size
// would shift the stored layout.
static_assert(kVrOffset + 128 * sizeof(PPCVRegister) == kCrOffset);
// The last named byte is at 0xA67 and eight more bytes follow it, so the block is 0xA70 bytes
// long.
static_assert(kVscrSatOffset + 1 + 4 + 4 == XThread::kSaveBlockSize);

// Pointers to members let a loop index registers that are separate fields. The order is the stored
// order, so entry i must stay register i.
std::uint64_t PPCContext::*const kGprs[32] = {
    &PPCContext::r0,  &PPCContext::r1,  &PPCContext::r2,  &PPCContext::r3,  &PPCContext::r4,
    &PPCContext::r5,  &PPCContext::r6,  &PPCContext::r7,  &PPCContext::r8,  &PPCContext::r9,
    &PPCContext::r10, &PPCContext::r11, &PPCContext::r12, &PPCContext::r13, &PPCContext::r14,
    &PPCContext::r15, &PPCContext::r16, &PPCContext::r17, &PPCContext::r18, &PPCContext::r19,
    &PPCContext::r20, &PPCContext::r21, &PPCContext::r22, &PPCContext::r23, &PPCContext::r24,
    &PPCContext::r25, &PPCContext::r26, &PPCContext::r27, &PPCContext::r28, &PPCContext::r29,
    &PPCContext::r30, &PPCContext::r31,
};
PPCCRRegister PPCContext::*const kCrs[8] = {
    &PPCContext::cr0, &PPCContext::cr1, &PPCContext::cr2, &PPCContext::cr3,
    &PPCContext::cr4, &PPCContext::cr5, &PPCContext::cr6, &PPCContext::cr7,
};

using Block = std::vector<std::uint8_t>;

// Callers name T explicitly, so the stored width follows the layout and not the type of the member
// passed in. The value must end inside the block: offset + sizeof(T) may not exceed its size.
template <typename T>
void Put(Block& block, std::size_t offset, T value) {
  std::memcpy(block.data() + offset, &value, sizeof(T));
}

// The counterpart of Put, with the same bound on the offset. Copying the bytes avoids alignment
// and aliasing trouble; T must be trivially copyable.
template <typename T>
T Get(const Block& block, std::size_t offset) {
  T value;
  std::memcpy(&value, block.data() + offset, sizeof(T));
  return value;
}

// Loads the register part of a block saved while running into `ctx`.
void LoadRegisters(const Block& block, PPCContext* ctx) {
  ctx->lr = Get<std::uint64_t>(block, kLrOffset);
  ctx->ctr = Get<std::uint64_t>(block, kCtrOffset);
  for (std::size_t i = 0; i < 32; ++i) {
    ctx->*kGprs[i] = Get<std::uint64_t>(block, kGprOffset + 8 * i);
    ctx->f[i] = Get<double>(block, kFprOffset + 8 * i);
  }
  // The whole vector file is copied as raw bytes, with no conversion of single lanes.
  std::memcpy(static_cast<void*>(ctx->v), block.data() + kVrOffset, sizeof(ctx->v));
  for (std::size_t i = 0; i < 8; ++i) {
    // Only the low four bits of each word count. For example 0xA, binary 1010, sets lt and eq and
    // clears gt and so.
    const std::uint32_t word = Get<std::uint32_t>(block, kCrOffset + 4 * i);
    PPCCRRegister& cr = ctx->*kCrs[i];
    cr.lt = (word >> 3) & 1;
    cr.gt = (word >> 2) & 1;
    cr.eq = (word >> 1) & 1;
    cr.so = word & 1;
  }
  ctx->mxcsr_current = Get<std::uint32_t>(block, kMxcsrOffset);
  ctx->xer_ca = block[kXerCaOffset];
  ctx->xer_ov = block[kXerOvOffset];
  ctx->xer_so = block[kXerSoOffset];
  ctx->vscr_sat = block[kVscrSatOffset];
}

}  // namespace

// Makes an empty thread for Restore to fill in. It is marked as a guest thread because Save writes
// no others, so a restored thread can be saved again.
XThread::XThread(RestoreShell) : XObject(kObjectType), thread_id_(0), guest_thread_(true) {}

// Writes the object part, the magic, the name and the block, in the order Restore reads them. Host
// threads and running threads are refused before the first write, so a refusal adds nothing to the
// stream.
bool XThread::Save(stream::ByteStream* stream) {
  if (!guest_thread_) return false;
  QEL_LOG_DEBUG(log::sys(), "XThread {:08X} serializing...", handle());
  if (is_running()) {
    // The registers of a running thread cannot be taken from under it.
    QEL_LOG_WARN(log::sys(), "XThread {:08X} serialization not implemented", handle());
    return false;
  }
  if (!SaveObject(stream)) return false;
  stream->Write<std::uint32_t>(kSaveMagic);
  stream->Write<std::string>(name());

  // A stopped thread's register part stays zero.
  Block block(kSaveBlockSize, 0);
  Put<std::uint32_t>(block, kThreadIdOffset, thread_id_);
  block[kMainThreadOffset] = main_thread_ ? 1 : 0;
  block[kRunningOffset] = 0;
  // Only addresses and sizes are stored here, not the memory behind them. Guest memory must
  // therefore be back in place before Restore checks and follows these addresses.
  Put<std::uint32_t>(block, kTlsBlockOffset, tls_static_address_);
  Put<std::uint32_t>(block, kTlsSlotAreaOffset, tls_dynamic_address_);
  Put<std::uint32_t>(block, kTlsTotalSizeOffset, tls_total_size_);
  Put<std::uint32_t>(block, kPcrOffset, pcr_address_);
  Put<std::uint32_t>(block, kStackBaseOffset, stack_base_);
  Put<std::uint32_t>(block, kStackLimitOffset, stack_limit_);
  Put<std::uint32_t>(block, kStackAllocBaseOffset, stack_alloc_base_);
  Put<std::uint32_t>(block, kStackAllocSizeOffset, stack_alloc_size_);
  stream->Write(std::span<const std::uint8_t>(block));
  return true;
}

// Restore calls this before it follows any of the block's addresses. A zero address for the thread
// record, PCR or TLS block means there is none and passes.
bool XThread::RestoredRecordsValid() const {
  if (guest_object() != 0 && !IsGuestRangeWritable(guest_object(), sizeof(X_KTHREAD))) {
    return false;
  }
  if (pcr_address_ != 0 && !IsGuestRangeWritable(pcr_address_, sizeof(X_KPCR))) return false;
  // The TLS accessors index the slot area from the block's size.
  if (tls_static_address_ == 0) {
    // Without a block there can be no slot area and no size. With one, say 0x100 bytes at 0x1000,
    // a slot area from 0x1000 to 0x1100 passes, the end itself included. The comparison with the
    // start comes first, so the unsigned subtraction cannot wrap.
    if (tls_dynamic_address_ != 0 || tls_total_size_ != 0) return false;
  } else if (!IsGuestRangeWritable(tls_static_address_, tls_total_size_) ||
             tls_dynamic_address_ < tls_static_address_ ||
             tls_dynamic_address_ - tls_static_address_ > tls_total_size_) {
    return false;
  }
  // The stack grows down, so the limit is the lower end. Equal values pass, which covers a thread
  // saved with both at zero.
  return stack_limit_ <= stack_base_;
}

// Returns an empty reference when the object part, magic, block or addresses are bad. Once the
// object part has been read, each such exit drops the restored handles first. A failed host thread
// creation still returns the thread.
object_ref<XThread> XThread::Restore(KernelState* kernel_state, stream::ByteStream* stream) {
  object_ref<XThread> thread(new XThread(RestoreShell{}));
  thread->kernel_state_ = kernel_state;
  if (!thread->RestoreObject(stream)) return object_ref<XThread>();
  const std::uint32_t magic = stream->Read<std::uint32_t>();
  if (stream->failed() || magic != kSaveMagic) {
    QEL_LOG_ERROR(log::sys(), "Could not restore XThread - invalid magic!");
    thread->DropRestoredHandles();
    return object_ref<XThread>();
  }
  QEL_LOG_DEBUG(log::sys(), "XThread {:08X}", thread->handle());
  std::string name = stream->Read<std::string>();
  Block block(kSaveBlockSize, 0);
  stream->Read(std::span<std::uint8_t>(block));
  // One check covers the name and the block, so nothing from a short stream reaches the thread's
  // fields.
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "XThread {:08X}: the saved record is truncated", thread->handle());
    thread->DropRestoredHandles();
    return object_ref<XThread>();
  }

  thread->thread_id_ = Get<std::uint32_t>(block, kThreadIdOffset);
  thread->main_thread_ = block[kMainThreadOffset] != 0;
  // Kept in a local for now: running_ is set only after the thread state exists.
  const bool running = block[kRunningOffset] != 0;
  thread->tls_static_address_ = Get<std::uint32_t>(block, kTlsBlockOffset);
  thread->tls_dynamic_address_ = Get<std::uint32_t>(block, kTlsSlotAreaOffset);
  thread->tls_total_size_ = Get<std::uint32_t>(block, kTlsTotalSizeOffset);
  thread->pcr_address_ = Get<std::uint32_t>(block, kPcrOffset);
  thread->stack_base_ = Get<std::uint32_t>(block, kStackBaseOffset);
  thread->stack_limit_ = Get<std::uint32_t>(block, kStackLimitOffset);
  thread->stack_alloc_base_ = Get<std::uint32_t>(block, kStackAllocBaseOffset);
  thread->stack_alloc_size_ = Get<std::uint32_t>(block, kStackAllocSizeOffset);
  if (!thread->RestoredRecordsValid()) {
    QEL_LOG_ERROR(log::sys(), "XThread {:08X}: the saved records are not in guest memory",
                  thread->handle());
    // Addresses the stream named are no one's to free.
    thread->tls_static_address_ = thread->tls_dynamic_address_ = thread->pcr_address_ = 0;
    thread->stack_alloc_base_ = 0;
    thread->DropRestoredHandles();
    return object_ref<XThread>();
  }
  {
    std::lock_guard lock(thread->name_mutex_);
    thread->name_ = std::move(name);
  }
  // Threads made after the restore must not reuse a restored id.
  std::uint32_t last_id = next_thread_id_.load();
  // Raises the counter to the restored id but does not lower it. With the counter at 5 and an id
  // of 9 it becomes 9; if another thread moves it to 12 meanwhile, the exchange fails, last_id
  // reloads as 12 and the loop ends.
  while (last_id < thread->thread_id_ &&
         !next_thread_id_.compare_exchange_weak(last_id, thread->thread_id_)) {
  }

  memory::Memory* guest_memory = thread->memory();
  if (X_KTHREAD* record = thread->guest_thread_record()) {
    // Still linked in its process's list: unlink it when it goes, as a
    // created thread does. Only a record its neighbours point back to is
    // linked.
    const std::uint32_t process = record->process;
    const std::uint32_t entry = thread->guest_object() + offsetof(X_KTHREAD, process_threads);
    const std::uint32_t next = record->process_threads.flink_ptr;
    const std::uint32_t previous = record->process_threads.blink_ptr;
    // The range checks must precede the neighbour reads, since the links come from restored memory
    // and may point anywhere.
    if (process != 0 && thread->IsGuestRangeWritable(process, sizeof(X_KPROCESS)) &&
        thread->IsGuestRangeWritable(next, sizeof(X_LIST_ENTRY)) &&
        thread->IsGuestRangeWritable(previous, sizeof(X_LIST_ENTRY)) &&
        util::GuestListEntry(guest_memory, next)->blink_ptr == entry &&
        util::GuestListEntry(guest_memory, previous)->flink_ptr == entry) {
      thread->joined_process_ = process;
    }
  }

  if (kernel_state) kernel_state->RegisterThread(thread.get());
  thread->thread_state_ = std::make_unique<runtime::ThreadState>(
      thread->thread_id_, thread->stack_base_, thread->pcr_address_, guest_memory);
  if (thread->pcr_address_ != 0) {
    // The saved region names the context of the process that saved it.
    guest_memory->TranslateVirtual<X_KPCR*>(thread->pcr_address_)->host_stash =
        reinterpret_cast<std::uintptr_t>(thread->thread_state_->context());
  }
  // A stopped thread is complete here: registered and with a context, but without a host thread.
  if (!running) return thread;

  thread->running_.store(true, std::memory_order_release);
  LoadRegisters(block, thread->thread_state_->context());
  // The flag is set only if the handle was really retained. ReleaseStartHandle is the other half,
  // called at the end of the start routine or below when creation fails.
  if (thread->RetainHandle() == X_STATUS_SUCCESS) {
    thread->holds_start_handle_.store(true, std::memory_order_release);
  }
  thread::Thread::CreationParameters params;
  params.stack_size = kHostStackSize;
  // Suspended, so the routine cannot run before thread_ and the host name are set. Restore itself
  // does not resume it.
  params.create_suspended = true;
  params.initial_priority = 0;
  XThread* self = thread.get();
  // The closure holds its own reference, so the thread object outlives a caller that drops the
  // returned one.
  self->thread_ = thread::Thread::Create(
      params, [held = retain_object(self)] { held->RestoredStartRoutine(); });
  if (!self->thread_) {
    QEL_LOG_ERROR(log::sys(), "XThread {:08X}: CreateThread failed", self->handle());
    // No start routine will run to release the handle, so it is done here.
    self->ReleaseStartHandle();
    return thread;
  }
  self->thread_->set_name(self->name());
  return thread;
}

// Runs on the new host thread. The thread state and current thread are bound before the mutants
// are waited on, because a mutant belongs to the thread that acquires it.
void XThread::RestoredStartRoutine() {
  platform::seh_active() = false;
  thread::set_current_thread_id(handle());
  runtime::ThreadState::Bind(thread_state_.get());
  thread::set_current_thread_name(name());
  SetCurrentThread(this);
  std::vector<object_ref<XMutant>> mutants;
  {
    std::lock_guard lock(pending_mutants_mutex_);
    // The list is swapped out so that the waits below run without the mutex held.
    mutants.swap(pending_mutants_);
  }
  for (const object_ref<XMutant>& mutant : mutants) mutant->Wait(0, 0, 0, nullptr);
  running_.store(true, std::memory_order_release);
  // The translated code cannot be entered in the middle of a function.
  QEL_LOG_ERROR(log::sys(), "Thread restore not implemented");
  // Undoes the bindings before the handle is released; the closure's reference keeps this object
  // alive until the routine has returned.
  SetCurrentThread(nullptr);
  runtime::ThreadState::Bind(nullptr);
  ReleaseStartHandle();
}

}  // namespace qel::system
