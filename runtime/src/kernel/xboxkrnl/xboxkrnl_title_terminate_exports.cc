// ExRegisterTitleTerminateNotification: the guest's title-terminate routines
// are kept by the kernel state (they are not run at title termination).

#include "qel/core/endian_store.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"

namespace qel::kernel::xboxkrnl {

namespace {

// The guest's registration record: the routine, then its priority.
struct X_EX_TITLE_TERMINATE_REGISTRATION {
  endian_store<std::uint32_t> notification_routine;
  endian_store<std::uint32_t> priority;
};
static_assert(sizeof(X_EX_TITLE_TERMINATE_REGISTRATION) == 8);

}  // namespace

void ExRegisterTitleTerminateNotification_entry(
    MappedPtr<X_EX_TITLE_TERMINATE_REGISTRATION> registration, std::uint32_t create) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!registration || !kernel_state) return;
  if (create) {
    kernel_state->RegisterTitleTerminateNotification(registration->notification_routine,
                                                     registration->priority);
  } else {
    kernel_state->RemoveTitleTerminateNotification(registration->notification_routine);
  }
}

QEL_EXPORT(ExRegisterTitleTerminateNotification, ExRegisterTitleTerminateNotification_entry);

}  // namespace qel::kernel::xboxkrnl
