#pragma once

// Guest spin locks, shared by the xboxkrnl spin-lock exports and the
// runtime's own guest-thread code (thread lists, APC queues, TLS slots).
//
// A guest spin lock is a real lock between the host threads that run guest
// threads: a 32-bit big-endian word in guest memory, 0 when free, otherwise
// the owner's processor control region (PCR) address. The interrupt level
// (IRQL) byte at +0x18 of the caller's PCR is bookkeeping only; nothing
// masks, defers or refuses anything because of it.
//
// The names are those of the guest kernel routines these implement, in the
// xboxkrnl namespace the export files use.
//
// Threads: any. The helpers never time out; a thread must not take a lock it
// holds.

#include <cstdint>

#include "qel/core/endian_store.h"

struct PPCContext;

namespace qel::kernel::xboxkrnl {

// A guest spin lock (4 bytes, big-endian): 0 when free, else the owner.
struct X_KSPINLOCK {
  endian_store<std::uint32_t> prcb_of_owner;
};
static_assert(sizeof(X_KSPINLOCK) == 4);

// The owner a lock holds while a host thread without a guest context (the UI
// thread creating the title's first threads, the runtime's own workers) has
// it: never the address of a processor control region.
inline constexpr std::uint32_t kHostSpinLockOwner = 0xFFFFFFFF;

// Offset of the IRQL byte in a processor control region, and dispatch level.
inline constexpr std::uint32_t kPcrIrqlOffset = 0x18;
inline constexpr std::uint8_t kIrqlDispatch = 2;

// Acquires `lock` for the guest thread of `ctx`, spinning (with a yield
// between tries) until the word goes from 0 to the owner's PCR address. With
// `change_irql` it first raises the PCR's IRQL to 2 and returns the previous
// level; otherwise it returns 0. A null context, or one whose r13 names no
// PCR, takes the lock as kHostSpinLockOwner and changes no IRQL (returns 0).
std::uint32_t plKeKfAcquireSpinLock(PPCContext* ctx, X_KSPINLOCK* lock, bool change_irql);
// Stores 0 into the lock word with release ordering (the owner is not
// checked); with `change_irql` and an `old_irql` of 0 or 1 it puts that level
// back into the PCR.
void plKeKfReleaseSpinLock(PPCContext* ctx, X_KSPINLOCK* lock, std::uint32_t old_irql,
                           bool change_irql);

}  // namespace qel::kernel::xboxkrnl
