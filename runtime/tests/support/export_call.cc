/*
 * Lets tests call a guest export by name: arguments go into the registers from r3 up, the
 * registered function runs on that context and the guest buffer's base, and results are read back
 * from the same context.
 */
#include "qel_test/export_call.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "qel/system/export_registry.h"
#include "qel_test/guest_buffer.h"

namespace qel::test {

PPCContext ExportCallContext(std::initializer_list<std::uint64_t> args,
                             std::uint32_t stack_pointer) {
  PPCContext ctx;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&ctx);
  // Each byte gets a varying pattern (11, 84, 157, 230, then 47 after wrapping), so code reading a
  // register that was never set meets junk instead of zero.
  for (std::size_t i = 0; i < sizeof(ctx); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 73 + 11);
  }
  ctx.r1 = stack_pointer;
  std::uint64_t PPCContext::*const registers[] = {
      &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
      &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
  };
  EXPECT_LE(args.size(), std::size(registers)) << "stack arguments are not set up here";
  std::size_t index = 0;
  for (std::uint64_t value : args) {
    // EXPECT_LE does not return, so a ninth argument must stop here before indexing past r10.
    if (index == std::size(registers)) {
      break;
    }
    ctx.*registers[index++] = value;
  }
  return ctx;
}

bool CallExport(std::string_view export_name, GuestBuffer& memory, PPCContext& ctx) {
  PPCFunc* function = qel::ppc::LookupExportFunction(export_name);
  if (function == nullptr) {
    ADD_FAILURE() << "no export function registered for " << export_name;
    return false;
  }
  function(ctx, memory.base());
  return true;
}

PPCContext CallExport(std::string_view export_name, GuestBuffer& memory,
                      std::initializer_list<std::uint64_t> args) {
  PPCContext ctx = ExportCallContext(args);
  CallExport(export_name, memory, ctx);
  return ctx;
}

}  // namespace qel::test
