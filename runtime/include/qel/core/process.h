#pragma once

// Facts about the running process.

#include <cstdint>

namespace qel::platform {

// The process's id, as the host reports it (unique among running processes;
// used to name per-process temporary files).
std::uint32_t GetCurrentProcessId();

}  // namespace qel::platform
