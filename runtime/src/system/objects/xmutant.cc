/*
 * Pairs a host mutant with a record of which guest thread owns it. A successful wait in XObject's
 * wait methods ends in WaitCallback, which stores the waiting thread as owner; ReleaseMutant
 * clears that record and releases the host mutant. Save writes the owner's handle after the common
 * object record, and Restore reads both back in that order.
 */
#include "qel/system/xmutant.h"

#include <mutex>
#include <utility>

#include "qel/core/byte_stream.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/xthread.h"

namespace qel::system {

XMutant::XMutant(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XMutant::XMutant() : XObject(kObjectType) {}

XMutant::~XMutant() = default;

void XMutant::Initialize(bool initial_owner) { mutant_ = thread::Mutant::Create(initial_owner); }

void XMutant::InitializeNative(void* /*native_ptr*/, X_DISPATCH_HEADER* /*header*/) {
  mutant_ = thread::Mutant::Create(false);
}

X_STATUS XMutant::ReleaseMutant(std::uint32_t /*priority_increment*/, bool /*abandon*/,
                                bool /*wait*/) {
  XThread* current = XThread::GetCurrentThread();
  XThread* expected = current;
  // Only the owner's own release clears the field; the host mutant says
  // whether the release is allowed at all.
  if (current) owning_thread_.compare_exchange_strong(expected, nullptr);
  // A null mutant_ means no initializer has run yet; it gives the same status as a refused
  // release.
  if (mutant_ && mutant_->Release()) return X_STATUS_SUCCESS;
  return X_STATUS_MUTANT_NOT_OWNED;
}

// Runs on the thread whose wait has just succeeded, so the current thread is the new owner.
void XMutant::WaitCallback() {
  owning_thread_.store(XThread::GetCurrentThread(), std::memory_order_release);
}

bool XMutant::Save(stream::ByteStream* stream) {
  if (!SaveObject(stream)) return false;
  const XThread* owner = owning_thread();
  // Handle 0 stands for "no owner"; Restore then skips the owner lookup.
  const std::uint32_t owner_handle = owner ? owner->handle() : 0;
  stream->Write<std::uint32_t>(owner_handle);
  QEL_LOG_DEBUG(log::sys(), "XMutant {:08X} (owner: {:08X})", handle(), owner_handle);
  return true;
}

object_ref<XMutant> XMutant::Restore(KernelState* kernel_state, stream::ByteStream* stream) {
  object_ref<XMutant> mutant(new XMutant());
  mutant->kernel_state_ = kernel_state;
  // A failed RestoreObject has registered no handles, so there is nothing to drop here, unlike in
  // the truncated case below.
  if (!mutant->RestoreObject(stream)) return object_ref<XMutant>();
  const std::uint32_t owner_handle = stream->Read<std::uint32_t>();
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "XMutant {:08X}: the saved record is truncated", mutant->handle());
    mutant->DropRestoredHandles();
    return object_ref<XMutant>();
  }
  mutant->mutant_ = thread::Mutant::Create(false);
  // The owner is found only if its handle is already in the object table, so threads must be
  // restored before the mutants they own; otherwise the mutant comes back unowned.
  if (owner_handle != 0 && kernel_state) {
    if (object_ref<XThread> owner =
            kernel_state->object_table()->LookupObject<XThread>(owner_handle)) {
      mutant->owning_thread_.store(owner.get(), std::memory_order_release);
      owner->AcquireMutantOnStartup(mutant);
    }
  }
  return mutant;
}

thread::WaitHandle* XMutant::GetWaitHandle() { return mutant_.get(); }

// The list entry holds a reference, which keeps the mutant alive until the thread takes it off the
// list.
void XThread::AcquireMutantOnStartup(object_ref<XMutant> mutant) {
  std::lock_guard lock(pending_mutants_mutex_);
  pending_mutants_.push_back(std::move(mutant));
}

}  // namespace qel::system
