/*
 * Supplies the process id on Windows, straight from the system call.
 */
#include "qel/core/process.h"

#include <windows.h>

namespace qel::platform {

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace qel::platform
