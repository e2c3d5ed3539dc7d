#pragma once

// Calling kernel exports from tests the way translated code calls them:
// through the shim registered under "__imp__<Export>", with the arguments in
// r3 upward and a guest memory base.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "qel/system/ppc_context.h"

namespace qel::test {

class GuestBuffer;

// A context as translated code leaves it at a call: `args` in r3 upward (at
// most eight), r1 = `stack_pointer`, and every other byte a fixed pattern, so
// that a stray write by the export shows. Equal arguments give equal contexts.
PPCContext ExportCallContext(std::initializer_list<std::uint64_t> args,
                             std::uint32_t stack_pointer = 0x8000);

// Runs the shim registered for `export_name` (without the "__imp__" prefix)
// on `ctx` over `memory`. False, with a test failure, when none is
// registered; `ctx` is then untouched.
bool CallExport(std::string_view export_name, GuestBuffer& memory, PPCContext& ctx);

// Both in one: the context after the call.
PPCContext CallExport(std::string_view export_name, GuestBuffer& memory,
                      std::initializer_list<std::uint64_t> args);

}  // namespace qel::test
