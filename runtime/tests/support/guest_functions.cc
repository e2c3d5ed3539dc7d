/*
 * Offers functions with the guest calling signature for tests to call: one records the registers,
 * stack arguments and thread state it sees, the others return 1 or 2. The record is shared by the
 * whole process and holds the latest call, with a running count until it is reset.
 */
#include "qel_test/guest_functions.h"

#include "qel/core/byte_order.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/thread_state.h"

namespace qel::test {

namespace {

RecordedGuestCall recorded;

std::uint32_t ReadGuest32(std::uint8_t* base, std::uint64_t address) {
  return LoadBigEndian<std::uint32_t>(
      GuestAddressToHost(base, static_cast<std::uint32_t>(address)));
}

}  // namespace

void RecordingGuestFunction(PPCContext& ctx, std::uint8_t* base) {
  ++recorded.calls;
  recorded.r1 = ctx.r1;
  recorded.lr = ctx.lr;
  recorded.r13 = ctx.r13;
  const std::uint64_t args[8] = {ctx.r3, ctx.r4, ctx.r5, ctx.r6, ctx.r7, ctx.r8, ctx.r9, ctx.r10};
  for (int i = 0; i < 8; ++i) recorded.args[i] = args[i];
  // Stack slots are 8 bytes wide and big-endian, so the low word of the slot at 0x50 is at 0x54.
  recorded.stack_arg9 = ReadGuest32(base, ctx.r1 + 0x54);
  recorded.stack_arg10 = ReadGuest32(base, ctx.r1 + 0x5C);
  recorded.pcr_word0 = ctx.r13 != 0 ? ReadGuest32(base, ctx.r13) : 0;
  recorded.bound_state = runtime::ThreadState::Get();
  recorded.context = &ctx;
  // Set last, after the incoming r3 has been saved as the first argument.
  ctx.r3 = kRecordingGuestResult;
}

const RecordedGuestCall& LastRecordedGuestCall() { return recorded; }

void ResetRecordedGuestCall() { recorded = RecordedGuestCall{}; }

void ReturnOneGuestFunction(PPCContext& ctx, std::uint8_t* /*base*/) { ctx.r3 = 1; }

void ReturnTwoGuestFunction(PPCContext& ctx, std::uint8_t* /*base*/) { ctx.r3 = 2; }

}  // namespace qel::test
