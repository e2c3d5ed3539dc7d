#pragma once

// Between the portable fault dispatcher and its host hooks.

#include "qel/core/exception_handler.h"

namespace qel::arch::detail {

// Asks the installed handlers in installation order; true when one took the
// fault. Lock-free and allocation-free: runs inside the fault.
bool DispatchException(Exception* exception);

// Hooks the host's fault delivery (returns an opaque non-null token), and
// removes the hooks again.
void* InstallHostFaultHooks();
void RemoveHostFaultHooks(void* token);

}  // namespace qel::arch::detail
