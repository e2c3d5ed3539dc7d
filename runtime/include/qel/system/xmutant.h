#pragma once

// The guest's mutants. A mutant made for a guest record (through
// XObject::GetNativeObject) gets no host mutant, so waits on it succeed at
// once.
//
// Threads: any; ownership state lives in the host mutant.

#include <memory>

#include "qel/system/xobject.h"

namespace qel::thread {
class Mutant;
}  // namespace qel::thread

namespace qel::system {

class XMutant : public XObject {
 public:
  static constexpr Type kObjectType = Type::Mutant;

  explicit XMutant(KernelState* kernel_state);
  ~XMutant() override;

  // Creates no host mutant.
  void InitializeNative(void* native_ptr, X_DISPATCH_HEADER* header);

  thread::WaitHandle* GetWaitHandle() override;

 private:
  std::unique_ptr<thread::Mutant> mutant_;
};

}  // namespace qel::system
