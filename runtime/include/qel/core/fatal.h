#pragma once

namespace qel {

// Writes "FATAL ERROR: <message>" to standard error, flushes it and aborts.
[[noreturn]] void FatalError(const char* message);

}  // namespace qel
