#pragma once

// The APC queues of guest threads, shared by the xboxkrnl APC exports and the
// runtime's guest threads (which queue APCs of their own).
//
// The queues live in each thread's X_KTHREAD and are changed only under that
// thread's APC spin lock, shared with the guest's own kernel code. The names
// are those of the guest kernel routines these implement, in the xboxkrnl
// namespace the export files use.
//
// Threads: any.

#include <cstdint>

struct PPCContext;

namespace qel::system {
struct XAPC;
}  // namespace qel::system

namespace qel::kernel::xboxkrnl {

// Fills an APC record: type 18, the thread and the three routines; the mode's
// low byte and the normal context only when there is a normal routine (else
// 0); not enqueued. Links and arguments are left as they are.
void plKeInitializeApc(system::XAPC* apc, std::uint32_t thread, std::uint32_t kernel_routine,
                       std::uint32_t rundown_routine, std::uint32_t normal_routine,
                       std::uint32_t apc_mode, std::uint32_t normal_context);
// Queues an initialised record on its thread (1) or refuses it (0): no
// thread, the thread does not accept APCs, the record is already queued, or
// its mode names no queue (only 0 and 1 do). A record with a normal routine
// goes to the tail; one without goes before the first record that has one.
// `ctx` is the caller's context (its IRQL is raised around the queue work;
// null: a host caller, as for the spin helpers). The thread is not woken.
std::uint32_t plKeInsertQueueApc(system::XAPC* apc, std::uint32_t argument1,
                                 std::uint32_t argument2, std::uint32_t priority_increment,
                                 PPCContext* ctx);
// Takes a queued record off its thread's queue under the thread's APC lock:
// 1, or 0 when it was not queued (or names no thread). The record's own
// links are left as they were.
std::uint32_t plKeRemoveQueueApc(system::XAPC* apc, PPCContext* ctx);

}  // namespace qel::kernel::xboxkrnl
