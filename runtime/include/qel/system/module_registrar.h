#pragma once

// What a recompiled module's registration function receives: one call of
// SetFunction for each of its translated functions. The function dispatcher
// implements it; the registrar is valid only while the registration function
// runs, on the thread that called it.

#include <cstdint>

#include "qel/system/ppc_context.h"

namespace qel::runtime {

class IModuleRegistrar {
 public:
  // Binds `host_function` to `guest_address`; false when the address lies in
  // no registered module's code range.
  virtual bool SetFunction(std::uint32_t guest_address, PPCFunc* host_function) = 0;

 protected:
  // Not deleted through this interface.
  ~IModuleRegistrar() = default;
};

}  // namespace qel::runtime
