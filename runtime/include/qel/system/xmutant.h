#pragma once

// The guest's mutants: kernel objects over one host mutant, which keeps the
// ownership itself (recursion, abandonment when the owner thread ends). The
// object only notes which guest thread acquired it last through a wait.
//
// Made by the mutant export (Initialize) and for guest mutant records met in
// waits (InitializeNative, through XObject::GetNativeObject). A mutant made
// from a guest record gets a host mutant too, not owned by anyone: waits on
// it exclude each other like any other mutant's.
//
// Threads: any; ownership lives in the host mutant, which is thread-safe.
// The owner field is written by the thread that acquires or releases.

#include <atomic>
#include <cstdint>
#include <memory>

#include "qel/core/status.h"
#include "qel/system/xobject.h"

namespace qel::thread {
class Mutant;
}  // namespace qel::thread

namespace qel::system {

class XThread;

class XMutant : public XObject {
 public:
  static constexpr Type kObjectType = Type::Mutant;

  explicit XMutant(KernelState* kernel_state);
  // No kernel state: for restoring.
  XMutant();
  ~XMutant() override;

  // The save record after the common one: the owning thread's first handle
  // (0 when unowned).
  bool Save(stream::ByteStream* stream) override;
  // A host mutant nobody owns yet. When the saved owner handle names a thread
  // that thread becomes the owner and takes the mutant when it starts;
  // otherwise the mutant comes back unowned. Null, with an error line, for a
  // truncated record.
  static object_ref<XMutant> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  // Creates the host mutant, owned by the calling host thread when
  // `initial_owner` is set. The owner field is not set.
  void Initialize(bool initial_owner);
  // A guest record: a host mutant that nobody owns. The record cannot say
  // which thread owns it, and handing it to whichever thread comes first
  // could let two threads in at once.
  void InitializeNative(void* native_ptr, X_DISPATCH_HEADER* header);

  // Releases one level of the calling thread's ownership: 0, or
  // X_STATUS_MUTANT_NOT_OWNED (nothing changes) when the caller does not own
  // it. The arguments are not used.
  X_STATUS ReleaseMutant(std::uint32_t priority_increment, bool abandon, bool wait);

  // The guest thread that acquired the mutant last through a wait (no
  // reference), null when unowned.
  XThread* owning_thread() const { return owning_thread_.load(std::memory_order_acquire); }

  // Records the waiting guest thread as the owner.
  void WaitCallback() override;
  thread::WaitHandle* GetWaitHandle() override;

 private:
  std::unique_ptr<thread::Mutant> mutant_;
  std::atomic<XThread*> owning_thread_{nullptr};
};

}  // namespace qel::system
