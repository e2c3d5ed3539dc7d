/*
 * Prints a message to stderr, flushes it, then aborts the process.
 */
#include "qel/core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace qel {

void FatalError(const char* message) {
  std::fprintf(stderr, "FATAL ERROR: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel
