#include "qel/system/kernel_state.h"

#include "qel/core/fatal.h"
#include "qel/core/logging.h"

namespace qel::system {

KernelState* shared_kernel_state_ = nullptr;

KernelState* kernel_state() { return shared_kernel_state_; }

KernelState* KernelState::shared() { return shared_kernel_state_; }

KernelState::KernelState(memory::Memory* memory) : memory_(memory) {
  if (shared_kernel_state_) {
    QEL_LOG_ERROR(log::sys(), "KernelState constructed but shared_kernel_state_ already set");
    FatalError("Double initialization of KernelState");
  }
  shared_kernel_state_ = this;
}

KernelState::~KernelState() {
  object_table_.Reset();
  if (shared_kernel_state_ == this) {
    shared_kernel_state_ = nullptr;
  } else {
    QEL_LOG_ERROR(log::sys(), "~KernelState: shared_kernel_state_ does not match this instance");
  }
}

}  // namespace qel::system
