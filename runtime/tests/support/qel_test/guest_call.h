#pragma once

// Arguments of a guest call, placed as a guest caller (and the dispatcher's
// Execute) leaves them: argument slot k < 8 in register r(3 + k); slot
// k >= 8 as a big-endian 64-bit value in the caller's parameter area, the
// 8-byte slot at r1 + 0x50 + 8 * (k - 8) (a 32-bit argument in its low word,
// at +4).

#include <cstddef>
#include <cstdint>

#include "qel/system/ppc_context.h"
#include "qel_test/guest_buffer.h"

namespace qel::test {

// Guest address of the stack slot of argument `slot` (slot >= 8) for the
// stack pointer in ctx.r1.
std::uint32_t StackArgumentAddress(const PPCContext& ctx, std::size_t slot);

void SetArgumentSlot(PPCContext& ctx, GuestBuffer& memory, std::size_t slot, std::uint64_t value);

// The 64-bit value of argument `slot` as placed above.
std::uint64_t GetArgumentSlot(const PPCContext& ctx, const GuestBuffer& memory, std::size_t slot);

}  // namespace qel::test
