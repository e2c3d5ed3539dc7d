#pragma once

// The description of a translated executable image, emitted with the
// translated code: its code and image ranges and the table of guest
// addresses and the native functions that implement them. Read-only data,
// read once by the runtime's set-up.

#include <cstdint>

#include "qel/system/ppc_context.h"

namespace qel {

// One translated (or overriding) function. Rows are sorted by guest address
// and end with a row whose guest address is 0 (and whose function is null).
struct PPCFuncMapping {
  std::uint64_t guest;  // only the low 32 bits are used
  PPCFunc* host;        // null: no function for this row
};

struct PPCImageInfo {
  std::uint32_t code_base;
  std::uint32_t code_size;
  std::uint32_t image_base;
  std::uint32_t image_size;
  const PPCFuncMapping* func_mappings;  // null: none
};

}  // namespace qel
