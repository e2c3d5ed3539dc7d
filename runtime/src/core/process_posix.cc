/*
 * Supplies the process id on POSIX hosts, straight from getpid.
 */
#include "qel/core/process.h"

#include <unistd.h>

namespace qel::platform {

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace qel::platform
