#pragma once

// One row of the program's guest function overrides: the guest address, the
// native override the runtime calls in its place, and the slot that keeps
// the translated function for the override to run. The program's image
// description (app/image_mappings.cc) gathers every module's rows, fills the
// slots from the translated rows and maps each address to its override.

#include <atomic>
#include <cstdint>

#include "qel/system/ppc_context.h"

namespace sorvane {

struct OverrideRow {
  std::uint32_t guest = 0;
  PPCFunc* override_fn = nullptr;
  std::atomic<PPCFunc*>* body = nullptr;
};

}  // namespace sorvane
