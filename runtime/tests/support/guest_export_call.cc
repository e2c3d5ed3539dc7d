/*
 * Calls a registered export by name with a temporary guest stack and returns the low 32 bits of
 * r3. A missing export or stack is reported as a test failure and gives 0xFFFFFFFF.
 */
#include "qel_test/guest_export_call.h"

#include <gtest/gtest.h>

#include "qel/core/byte_order.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel_test/export_call.h"

namespace qel::test {

std::uint32_t CallGuestExport(memory::Memory& memory, std::string_view export_name,
                              std::initializer_list<std::uint64_t> args) {
  PPCFunc* function = qel::ppc::LookupExportFunction(export_name);
  if (function == nullptr) {
    ADD_FAILURE() << "no export function registered for " << export_name;
    return 0xFFFFFFFF;
  }
  constexpr std::uint32_t kStackSize = 0x200;
  const std::uint32_t stack = memory.SystemHeapAlloc(kStackSize);
  if (stack == 0) {
    ADD_FAILURE() << "no guest stack for " << export_name;
    return 0xFFFFFFFF;
  }
  // Leaves 0x100 bytes below for the callee's use. Above, stack arguments start at 0x50, so 22 of
  // them fit before the block ends.
  const std::uint32_t stack_pointer = stack + 0x100;
  PPCContext ctx = ExportCallContext({}, stack_pointer);
  std::uint64_t PPCContext::*const registers[] = {
      &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
      &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
  };
  std::size_t index = 0;
  for (std::uint64_t value : args) {
    // The ninth argument, index 8, is the first on the stack, at stack_pointer + 0x50.
    if (index < std::size(registers)) {
      ctx.*registers[index] = value;
    } else {
      const std::uint32_t slot = stack_pointer + 0x50 + 8 * static_cast<std::uint32_t>(index - 8);
      StoreBigEndian<std::uint64_t>(memory.TranslateVirtual(slot), value);
    }
    ++index;
  }
  function(ctx, memory.virtual_membase());
  memory.SystemHeapFree(stack);
  return static_cast<std::uint32_t>(ctx.r3);
}

}  // namespace qel::test
