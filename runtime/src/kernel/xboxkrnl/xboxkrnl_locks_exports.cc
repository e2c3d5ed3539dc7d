// IRQL, spin-lock, critical-region and reader-writer-lock exports. Spin
// locks are real atomic locks between the host threads that run guest
// threads; the IRQL byte is kept only so that the guest reads back what it
// set. Reader-writer locks live in guest records: counts under the record's
// spin lock, waiting on the record's event and semaphore.

#include <atomic>
#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/kernel/export_marshal.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint8_t kSynchronizationEventType = 1;
constexpr std::uint8_t kSemaphoreType = 5;
// The largest signed 32-bit value, so the limit never restricts how many waiting readers one
// release can let in.
constexpr std::int32_t kReaderSemaphoreLimit = 0x7FFFFFFF;
constexpr std::uint32_t kWaitReasonWrExecutive = 7;

PPCContext* CallerContext() {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  return state ? state->context() : nullptr;
}

// The caller's IRQL byte; null on a host thread, which has none.
std::uint8_t* CallerIrql() {
  PPCContext* ctx = CallerContext();
  system::KernelState* kernel_state = system::KernelState::shared();
  // r13 carries the guest address of the caller's PCR. Guest addresses are 32 bits wide, so the
  // upper half of the register is dropped, and 0 counts as having none.
  const auto pcr = ctx ? static_cast<std::uint32_t>(ctx->r13) : 0u;
  if (pcr == 0 || !kernel_state) return nullptr;
  return kernel_state->memory()->TranslateVirtual(pcr) + kPcrIrqlOffset;
}

// The owner value a lock word holds for the caller (as it lies in memory).
std::uint32_t StoredOwner() {
  // Zero in a lock word means free, so a caller without an r13 value stores kHostSpinLockOwner
  // instead. The swap gives the guest's big-endian order on a little-endian host: r13 = 0x70001000
  // becomes 0x00100070.
  PPCContext* ctx = CallerContext();
  const std::uint32_t owner = ctx && static_cast<std::uint32_t>(ctx->r13) != 0
                                  ? static_cast<std::uint32_t>(ctx->r13)
                                  : kHostSpinLockOwner;
  return ByteSwap(owner);
}

// Works on the raw word with no byte-order conversion, so any owner passed in must already be
// swapped, as StoredOwner does. Zero reads the same in either order.
std::atomic_ref<std::uint32_t> LockWord(X_KSPINLOCK* lock) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(lock));
}

system::X_KEVENT* WriterEvent(X_ERWLOCK* lock) {
  return reinterpret_cast<system::X_KEVENT*>(lock->writer_event);
}
system::X_KSEMAPHORE* ReaderSemaphore(X_ERWLOCK* lock) {
  return reinterpret_cast<system::X_KSEMAPHORE*>(lock->reader_semaphore);
}

// The record's spin lock, held around every change of its counts.
class ScopedRecordLock {
 public:
  explicit ScopedRecordLock(X_ERWLOCK* lock)
      : ctx_(CallerContext()),
        lock_(&lock->spin_lock),
        old_irql_(plKeKfAcquireSpinLock(ctx_, lock_, true)) {}
  // Covers the early returns in the lock functions; after an explicit Unlock it does nothing.
  ~ScopedRecordLock() { Unlock(); }
  ScopedRecordLock(const ScopedRecordLock&) = delete;
  ScopedRecordLock& operator=(const ScopedRecordLock&) = delete;

  // Waiting and signalling happen only after this.
  void Unlock() {
    if (!held_) return;
    held_ = false;
    plKeKfReleaseSpinLock(ctx_, lock_, old_irql_, true);
  }

 private:
  PPCContext* ctx_;
  X_KSPINLOCK* lock_;
  // Must stay declared after ctx_ and lock_: members are initialised in declaration order, and
  // this one's initialiser takes the lock using both.
  std::uint32_t old_irql_;
  bool held_ = true;
};

// Waits without a timeout. Callers need not recheck the lock afterwards, because the releasing
// thread has already updated the counts on the waiter's behalf.
void WaitOn(void* record) {
  plKeWaitForSingleObject(record, kWaitReasonWrExecutive, 0, 0, nullptr);
}

}  // namespace

// Spin locks and IRQL.

std::uint32_t KfAcquireSpinLock_entry(MappedPtr<X_KSPINLOCK> lock) {
  if (!lock) return 0;
  return plKeKfAcquireSpinLock(CallerContext(), lock, true);
}

void KfReleaseSpinLock_entry(MappedPtr<X_KSPINLOCK> lock, std::uint32_t old_irql) {
  if (!lock) return;
  plKeKfReleaseSpinLock(CallerContext(), lock, old_irql, true);
}

void KeAcquireSpinLockAtRaisedIrql_entry(MappedPtr<X_KSPINLOCK> lock) {
  if (!lock) return;
  plKeKfAcquireSpinLock(CallerContext(), lock, false);
}

// Makes a single attempt and leaves the IRQL alone. Any nonzero word fails it, including one the
// caller itself stored.
std::uint32_t KeTryToAcquireSpinLockAtRaisedIrql_entry(MappedPtr<X_KSPINLOCK> lock) {
  if (!lock) return 0;
  std::uint32_t expected = 0;
  return LockWord(lock).compare_exchange_strong(expected, StoredOwner(), std::memory_order_acquire,
                                                std::memory_order_relaxed)
             ? 1
             : 0;
}

void KeReleaseSpinLockFromRaisedIrql_entry(MappedPtr<X_KSPINLOCK> lock) {
  if (!lock) return;
  // The IRQL is not restored on this path, so the 0 only fills the argument.
  plKeKfReleaseSpinLock(CallerContext(), lock, 0, false);
}

std::uint32_t KeRaiseIrqlToDpcLevel_entry() {
  std::uint8_t* irql = CallerIrql();
  if (!irql) return 0;
  const std::uint8_t previous = *irql;
  *irql = kIrqlDispatch;
  return previous;
}

std::uint32_t KfRaiseIrql_entry(std::uint32_t new_irql) {
  std::uint8_t* irql = CallerIrql();
  if (!irql) return 0;
  // Read before the byte is overwritten, since the guest hands this value back to KfLowerIrql.
  // Only the low byte of new_irql is kept: 0x102 stores 2.
  const std::uint8_t previous = *irql;
  *irql = static_cast<std::uint8_t>(new_irql);
  return previous;
}

void KfLowerIrql_entry(std::uint32_t new_irql) {
  if (std::uint8_t* irql = CallerIrql()) *irql = static_cast<std::uint8_t>(new_irql);
}

// Critical regions.

void KeEnterCriticalRegion_entry() {
  if (system::XThread* thread = system::XThread::GetCurrentThread()) thread->EnterCriticalRegion();
}

void KeLeaveCriticalRegion_entry() {
  if (system::XThread* thread = system::XThread::GetCurrentThread()) thread->LeaveCriticalRegion();
}

// Reader-writer locks.

void ExInitializeReadWriteLock_entry(MappedPtr<X_ERWLOCK> lock) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!lock || !kernel_state) return;
  // -1 means free. Every holder and every waiter adds one, so two readers inside and one writer
  // waiting give 2.
  lock->lock_count = -1;
  lock->writers_waiting_count = 0;
  lock->readers_waiting_count = 0;
  // Counts the readers inside. Zero while lock_count is 0 or more means that a writer holds the
  // lock.
  lock->readers_entry_count = 0;

  system::X_KEVENT* event = WriterEvent(lock);
  // Leaves the event unsignalled, so the first writer to wait blocks. The kind is set afterwards
  // because this clears it too.
  std::memset(event, 0, sizeof(system::X_KEVENT));
  event->header.kind = kSynchronizationEventType;
  system::XObject::GetNativeObject(kernel_state, event, kSynchronizationEventType);

  system::X_KSEMAPHORE* semaphore = ReaderSemaphore(lock);
  semaphore->header.kind = kSemaphoreType;
  semaphore->header.signal_value = 0;
  semaphore->limit = kReaderSemaphoreLimit;
  system::XObject::GetNativeObject(kernel_state, semaphore, kSemaphoreType);

  // A plain store made without holding the lock, so no other thread may use the record until
  // initialisation has finished.
  lock->spin_lock.prcb_of_owner = 0;
}

void ExAcquireReadWriteLockExclusive_entry(MappedPtr<X_ERWLOCK> lock) {
  if (!lock) return;
  ScopedRecordLock guard(lock);
  const std::int32_t count = lock->lock_count + 1;
  lock->lock_count = count;
  if (count == 0) return;  // it was free
  // Registered under the spin lock, so a releaser sees this writer even before it waits. An event
  // set between the unlock and the wait stays signalled, and the wake-up is not lost.
  lock->writers_waiting_count += 1;
  guard.Unlock();
  WaitOn(WriterEvent(lock));
}

std::uint32_t ExTryToAcquireReadWriteLockExclusive_entry(MappedPtr<X_ERWLOCK> lock) {
  if (!lock) return 0;
  ScopedRecordLock guard(lock);
  // Held by anyone, reader or writer. Failing changes no count, so the caller is not queued.
  if (lock->lock_count >= 0) return 0;
  lock->lock_count = 0;
  return 1;
}

void ExAcquireReadWriteLockShared_entry(MappedPtr<X_ERWLOCK> lock) {
  if (!lock) return;
  ScopedRecordLock guard(lock);
  const std::int32_t count = lock->lock_count + 1;
  lock->lock_count = count;
  // A reader enters a free lock, or joins other readers while no writer waits. Queuing behind a
  // waiting writer keeps a stream of readers from shutting it out.
  if (count == 0 || (lock->readers_entry_count != 0 && lock->writers_waiting_count == 0)) {
    lock->readers_entry_count += 1;
    return;
  }
  lock->readers_waiting_count += 1;
  guard.Unlock();
  WaitOn(ReaderSemaphore(lock));
}

std::uint32_t ExTryToAcquireReadWriteLockShared_entry(MappedPtr<X_ERWLOCK> lock) {
  if (!lock) return 0;
  ScopedRecordLock guard(lock);
  // Tested before the increment, so free is below zero here, where the blocking form compares its
  // incremented count with 0.
  if (lock->lock_count < 0 ||
      (lock->readers_entry_count != 0 && lock->writers_waiting_count == 0)) {
    lock->lock_count += 1;
    lock->readers_entry_count += 1;
    return 1;
  }
  return 0;
}

void ExReleaseReadWriteLock_entry(MappedPtr<X_ERWLOCK> lock) {
  if (!lock) return;
  ScopedRecordLock guard(lock);
  const std::int32_t count = lock->lock_count - 1;
  lock->lock_count = count;
  // Nobody holds the lock or waits for it any more, so there is no one to wake.
  if (count < 0) {
    lock->readers_entry_count = 0;
    return;
  }
  if (lock->readers_entry_count != 0) {
    // A reader leaves; the last one hands the lock to a waiting writer.
    const std::uint32_t readers = lock->readers_entry_count - 1;
    lock->readers_entry_count = readers;
    if (readers != 0) return;
    // A writer must be waiting here: the count shows a waiter, and readers queue behind other
    // readers only when a writer is already waiting. With one reader inside and one writer
    // waiting, lock_count goes from 1 to 0, which now stands for that writer.
    lock->writers_waiting_count -= 1;
    guard.Unlock();
    plKeSetEvent(WriterEvent(lock), 1, 0);
    return;
  }
  // The writer leaves: every waiting reader comes in at once, else one
  // waiting writer.
  const std::uint32_t waiting_readers = lock->readers_waiting_count;
  if (waiting_readers != 0) {
    lock->readers_waiting_count = 0;
    // Recorded for the sleeping readers before they wake, so a thread arriving in between finds
    // the lock held by readers. With three readers and one writer waiting, lock_count drops from 4
    // to 3, three readers enter, and the last of them to leave wakes the writer.
    lock->readers_entry_count = waiting_readers;
    guard.Unlock();
    plKeReleaseSemaphore(ReaderSemaphore(lock), 1, waiting_readers, 0);
    return;
  }
  // No readers wait, yet the count is not negative, so a writer does. lock_count stays at 0 or
  // above during the handover, which keeps newcomers from taking the lock first.
  lock->writers_waiting_count -= 1;
  guard.Unlock();
  plKeSetEvent(WriterEvent(lock), 1, 0);
}

// Each line pairs an export name with the typed function above that carries it out.
QEL_EXPORT(KfAcquireSpinLock, KfAcquireSpinLock_entry);
QEL_EXPORT(KfReleaseSpinLock, KfReleaseSpinLock_entry);
QEL_EXPORT(KeAcquireSpinLockAtRaisedIrql, KeAcquireSpinLockAtRaisedIrql_entry);
QEL_EXPORT(KeTryToAcquireSpinLockAtRaisedIrql, KeTryToAcquireSpinLockAtRaisedIrql_entry);
QEL_EXPORT(KeReleaseSpinLockFromRaisedIrql, KeReleaseSpinLockFromRaisedIrql_entry);
QEL_EXPORT(KeRaiseIrqlToDpcLevel, KeRaiseIrqlToDpcLevel_entry);
QEL_EXPORT(KfRaiseIrql, KfRaiseIrql_entry);
QEL_EXPORT(KfLowerIrql, KfLowerIrql_entry);
QEL_EXPORT(KeEnterCriticalRegion, KeEnterCriticalRegion_entry);
QEL_EXPORT(KeLeaveCriticalRegion, KeLeaveCriticalRegion_entry);
QEL_EXPORT(ExInitializeReadWriteLock, ExInitializeReadWriteLock_entry);
QEL_EXPORT(ExAcquireReadWriteLockExclusive, ExAcquireReadWriteLockExclusive_entry);
QEL_EXPORT(ExTryToAcquireReadWriteLockExclusive, ExTryToAcquireReadWriteLockExclusive_entry);
QEL_EXPORT(ExAcquireReadWriteLockShared, ExAcquireReadWriteLockShared_entry);
QEL_EXPORT(ExTryToAcquireReadWriteLockShared, ExTryToAcquireReadWriteLockShared_entry);
QEL_EXPORT(ExReleaseReadWriteLock, ExReleaseReadWriteLock_entry);

}  // namespace qel::kernel::xboxkrnl
