#pragma once

// Calling a kernel export over the guest memory of a GuestRuntime, as
// translated code does: the registered shim, the arguments in r3 upward and
// the runtime's guest memory base.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_runtime.h"

namespace qel::test {

// The context after the call; a test failure when no shim is registered.
inline PPCContext CallRuntimeExport(GuestRuntime& guest, std::string_view export_name,
                                    std::initializer_list<std::uint64_t> args) {
  PPCContext ctx = ExportCallContext(args);
  PPCFunc* function = ppc::LookupExportFunction(export_name);
  if (function == nullptr) {
    ADD_FAILURE() << "no export function registered for " << export_name;
    return ctx;
  }
  function(ctx, guest.memory().virtual_membase());
  return ctx;
}

// The index of `export_name`'s shim in the export registry; the registry's
// size when none is registered.
inline std::size_t RegistryIndex(std::string_view export_name) {
  const auto& registry = ppc::GetPPCFuncRegistry();
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (std::string_view(registry[i].first).substr(7) == export_name &&
        std::string_view(registry[i].first).starts_with("__imp__")) {
      return i;
    }
  }
  return registry.size();
}

// Expects the shims of each group's exports registered one after another,
// the groups in the order given, from the first name of the first group on.
inline void ExpectRegisteredInOrder(std::initializer_list<std::span<const char* const>> groups) {
  const auto& registry = ppc::GetPPCFuncRegistry();
  ASSERT_TRUE(groups.size() != 0 && !groups.begin()->empty());
  std::size_t position = RegistryIndex(groups.begin()->front());
  ASSERT_LT(position, registry.size());
  for (std::span<const char* const> group : groups) {
    for (const char* name : group) {
      SCOPED_TRACE(name);
      ASSERT_LT(position, registry.size());
      EXPECT_EQ(registry[position++].first, "__imp__" + std::string(name));
    }
  }
}

}  // namespace qel::test
