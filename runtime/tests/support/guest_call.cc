/*
 * Places and reads guest call arguments by slot: slots 0 to 7 are registers r3 to r10, later ones
 * are 8-byte big-endian values on the guest stack.
 */
#include "qel_test/guest_call.h"

namespace qel::test {

namespace {

std::uint64_t PPCContext::*const kArgumentRegisters[8] = {
    &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
    &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
};

}  // namespace

std::uint32_t StackArgumentAddress(const PPCContext& ctx, std::size_t slot) {
  // Needs a slot of 8 or more. With r1 at 0x1000, slot 8 is at 0x1050 and slot 9 at 0x1058.
  return static_cast<std::uint32_t>(ctx.r1) + 0x50u + 8u * static_cast<std::uint32_t>(slot - 8);
}

void SetArgumentSlot(PPCContext& ctx, GuestBuffer& memory, std::size_t slot, std::uint64_t value) {
  if (slot < 8) {
    ctx.*kArgumentRegisters[slot] = value;
  } else {
    memory.Write64(StackArgumentAddress(ctx, slot), value);
  }
}

std::uint64_t GetArgumentSlot(const PPCContext& ctx, const GuestBuffer& memory, std::size_t slot) {
  if (slot < 8) {
    return ctx.*kArgumentRegisters[slot];
  }
  return memory.Read64(StackArgumentAddress(ctx, slot));
}

}  // namespace qel::test
