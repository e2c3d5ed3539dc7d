#pragma once

// One row of the program's guest function overrides: the guest address, the
// native override the runtime calls in its place, the slot that keeps the
// translated function for the override to run, and what the override does in
// plain words ("gameplay camera view matrix"), for logs and diagnostics: the
// override functions themselves keep the guest-address names the translated
// code binds to. The program's image description (app/image_mappings.cc)
// gathers every module's rows, fills the slots from the translated rows and
// maps each address to its override.

#include <atomic>
#include <cstdint>

#include "qel/system/ppc_context.h"

namespace sorvane {

struct OverrideRow {
  std::uint32_t guest = 0;
  PPCFunc* override_fn = nullptr;
  std::atomic<PPCFunc*>* body = nullptr;
  const char* name = "";  // never null; static text
};

}  // namespace sorvane
