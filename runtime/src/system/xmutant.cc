#include "qel/system/xmutant.h"

#include <mutex>
#include <utility>

#include "qel/core/wait_handle.h"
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
  if (mutant_ && mutant_->Release()) return X_STATUS_SUCCESS;
  return X_STATUS_MUTANT_NOT_OWNED;
}

void XMutant::WaitCallback() {
  owning_thread_.store(XThread::GetCurrentThread(), std::memory_order_release);
}

thread::WaitHandle* XMutant::GetWaitHandle() { return mutant_.get(); }

void XThread::AcquireMutantOnStartup(object_ref<XMutant> mutant) {
  std::lock_guard lock(pending_mutants_mutex_);
  pending_mutants_.push_back(std::move(mutant));
}

}  // namespace qel::system
