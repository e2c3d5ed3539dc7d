#pragma once

// What the NVIDIA helpers take from the host: the management library's
// name, and the driver-profile write, which only some hosts' drivers offer.

namespace qel::graphics::internal {

// The soname of the NVIDIA management library.
const char* NvmlLibraryName();

// Writes the "prefer maximum performance" application profile of the
// running executable; logs failures in "core".
void ApplyNvidiaMaxPerformanceProfileOnHost();

}  // namespace qel::graphics::internal
