// Guest threads on their host threads: guest records, the entry call and
// the exit code, APC delivery and rundown, scheduling values, TLS slots,
// the thread registry and title termination.

#include "qel/system/xthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/kernel/xboxkrnl_threading.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/guest_list.h"
#include "qel/system/kernel_state.h"
#include "qel/system/thread_state.h"
#include "qel/system/user_module.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"

namespace {

using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::X_KPCR;
using qel::system::X_KTHREAD;
using qel::system::XAPC;
using qel::system::XThread;

// Guest addresses for the hand-written functions, all inside the 0x1000-byte range that SetUp
// gives the dispatcher. SetUp binds them one by one, so a new address here also needs a line in
// its table.
constexpr std::uint32_t kCodeBase = 0x82000000;
constexpr std::uint32_t kEntry = kCodeBase + 0x100;
constexpr std::uint32_t kApcEntry = kCodeBase + 0x104;
constexpr std::uint32_t kSpinEntry = kCodeBase + 0x108;
constexpr std::uint32_t kTlsEntry = kCodeBase + 0x10C;
constexpr std::uint32_t kXapiStartup = kCodeBase + 0x110;
constexpr std::uint32_t kBusyEntry = kCodeBase + 0x114;
constexpr std::uint32_t kExitAtOnceEntry = kCodeBase + 0x118;
constexpr std::uint32_t kRecordApc = kCodeBase + 0x200;
constexpr std::uint32_t kClearNormalRoutine = kCodeBase + 0x204;
constexpr std::uint32_t kRecordRundown = kCodeBase + 0x208;
// Lies in the same range as the rest but is not bound to a function, so looking it up fails. Tests
// use it as a thread entry, as a normal routine and as a kernel routine.
constexpr std::uint32_t kUnregistered = kCodeBase + 0x300;

// What the hand-written guest functions saw. One test at a time uses them.
struct Seen {
  // Guards what the entry, APC and rundown functions record. The test bodies read those fields
  // without it, after waiting for the guest thread to end.
  std::mutex mutex;
  std::thread::id host_thread;
  std::uint64_t r3 = 0;
  std::uint64_t r4 = 0;
  std::uint64_t r13 = 0;
  XThread* current = nullptr;
  std::vector<std::uint32_t> apcs;      // normal contexts of delivered APCs
  std::vector<std::uint32_t> rundowns;  // records run down
  // Size of apcs when ApcEntry begins. Zero shows that nothing was delivered while the disable
  // count was still raised.
  std::size_t apcs_at_entry = 0;
  // Results of TlsEntry's three allocations in call order, written without the mutex and read once
  // the worker has ended.
  std::uint32_t tls[3] = {};
  // Counts threads that have reached SpinEntry or BusyEntry. It is atomic because tests poll it
  // while those threads run.
  std::atomic<int> spinning{0};
  // Grows across the rounds of a test and is not reset, so a waiter compares it with a value taken
  // before it resumed its threads.
  std::atomic<int> exiting{0};
};
// Guest functions receive just a context and the memory base, so they reach the fixture's record
// through this pointer. It must stay set for as long as a guest thread can still run one of them.
Seen* seen = nullptr;

void EntryFunction(PPCContext& ctx, std::uint8_t* /*base*/) {
  std::lock_guard lock(seen->mutex);
  seen->host_thread = std::this_thread::get_id();
  seen->r3 = ctx.r3;
  seen->r4 = ctx.r4;
  seen->r13 = ctx.r13;
  seen->current = XThread::GetCurrentThread();
  // The high word is deliberately non-zero: an exit status of exactly 0x1234 then proves that the
  // upper 32 bits of r3 were dropped.
  ctx.r3 = 0xFFFFFFFF00001234ull;
}

void RecordApc(PPCContext& ctx, std::uint8_t* /*base*/) {
  std::lock_guard lock(seen->mutex);
  seen->apcs.push_back(static_cast<std::uint32_t>(ctx.r3));
}

// A kernel routine that cancels the normal call through its first pointer.
void ClearNormalRoutine(PPCContext& ctx, std::uint8_t* base) {
  // r4 holds the guest address of the cell with the normal routine. A zero there leaves delivery
  // with nothing to call, so that APC's context never reaches seen->apcs.
  qel::StoreBigEndian<std::uint32_t>(base + static_cast<std::uint32_t>(ctx.r4), 0);
}

void RecordRundown(PPCContext& ctx, std::uint8_t* /*base*/) {
  std::lock_guard lock(seen->mutex);
  // r3 is the guest address of the APC record itself, which tests compare with what QueueGuestApc
  // returned.
  seen->rundowns.push_back(static_cast<std::uint32_t>(ctx.r3));
}

// Starts with APCs held back, notes what was delivered, then lets them in.
void ApcEntry(PPCContext& /*ctx*/, std::uint8_t* /*base*/) {
  {
    // The lock has to end with this block. DeliverAPCs below runs RecordApc, which takes the same
    // non-recursive mutex, and holding it across that call would deadlock.
    std::lock_guard lock(seen->mutex);
    seen->apcs_at_entry = seen->apcs.size();
  }
  XThread* self = XThread::GetCurrentThread();
  // The test raised this count to 1 before resuming the thread. It must be back at zero before
  // DeliverAPCs, or the queued APCs would stay held back.
  self->guest_thread_record()->apc_disable_count = 0;
  self->DeliverAPCs();
}

// Does not return by itself, so a thread that runs this has to be ended from outside, by Terminate
// or by TerminateTitle.
void SpinEntry(PPCContext& /*ctx*/, std::uint8_t* /*base*/) {
  seen->spinning.fetch_add(1);
  for (;;) qel::thread::Sleep(std::chrono::milliseconds(1));
}

// Never calls into the runtime: a suspension cannot catch it holding a host
// lock that the suspending thread needs next.
void BusyEntry(PPCContext& /*ctx*/, std::uint8_t* /*base*/) {
  seen->spinning.fetch_add(1);
  for (;;) qel::thread::SyncMemory();
}

// Returns at once: the thread's own exit follows straight away.
constexpr std::uint32_t kExitAtOnceCode = 0x1234;
void ExitAtOnceEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  // Counted before the function returns, so a waiter that sees the new value knows the thread has
  // started and is about to enter its own exit.
  seen->exiting.fetch_add(1);
  ctx.r3 = kExitAtOnceCode;
}

// Must run on a guest thread, since both TLS calls refuse a caller that has no current thread.
// Slot 0 is freed between the second and third allocation, so a lowest-first search yields 0, 1
// and then 0 again.
void TlsEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  KernelState* kernel = KernelState::shared();
  seen->tls[0] = kernel->AllocateTLS(&ctx);
  seen->tls[1] = kernel->AllocateTLS(&ctx);
  kernel->FreeTLS(&ctx, 0);
  seen->tls[2] = kernel->AllocateTLS(&ctx);
}

void XapiStartup(PPCContext& ctx, std::uint8_t* base) {
  EntryFunction(ctx, base);
  // Replaces the value EntryFunction left in r3. The thread must still exit with status 0, which
  // shows that the result of a startup routine is not used as the exit code.
  ctx.r3 = 77;
}

class XThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    seen = &seen_;
    auto* dispatcher = guest_.runtime().function_dispatcher();
    ASSERT_TRUE(dispatcher->InitializeFunctionTable(kCodeBase, 0x1000, kCodeBase, 0x10000, false));
    const std::pair<std::uint32_t, PPCFunc*> functions[] = {
        {kEntry, &EntryFunction},         {kApcEntry, &ApcEntry},
        {kSpinEntry, &SpinEntry},         {kTlsEntry, &TlsEntry},
        {kXapiStartup, &XapiStartup},     {kBusyEntry, &BusyEntry},
        {kExitAtOnceEntry, &ExitAtOnceEntry},
        {kRecordApc, &RecordApc},         {kClearNormalRoutine, &ClearNormalRoutine},
        {kRecordRundown, &RecordRundown},
    };
    for (const auto& [address, function] : functions) {
      ASSERT_TRUE(dispatcher->SetFunction(address, function));
    }
  }
  // The order matters. Threads are stopped and waited for first, then their references are
  // dropped, and the global pointer is cleared last, because a spinning guest function may still
  // be using it.
  void TearDown() override {
    for (auto& thread : threads_) {
      // Checking the host thread as well as is_running also covers threads that were created
      // suspended and never resumed. One that has already ended may be terminated again without
      // effect.
      if (thread->is_running() || thread->thread()) thread->Terminate(0);
      if (thread->thread()) qel::thread::Wait(thread->thread(), false, std::chrono::seconds(5));
    }
    threads_.clear();
    seen = nullptr;
  }

  qel::memory::Memory& memory() { return guest_.memory(); }
  KernelState* kernel() { return guest_.kernel_state(); }

  // Constructs a thread with context 0x55, creates it and keeps a reference in threads_, so the
  // returned raw pointer stays valid until TearDown. With flags of 0 the thread starts inside
  // Create; by default it waits for Resume. A process of 0 puts it in the title process.
  XThread* MakeThread(std::uint32_t entry, std::uint32_t flags = XThread::kCreateSuspended,
                      std::uint32_t process = 0, std::uint32_t stack_size = 0,
                      std::uint32_t xapi_startup = 0) {
    object_ref<XThread> thread(
        new XThread(kernel(), stack_size, xapi_startup, entry, 0x55, flags, true, false, process));
    EXPECT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
    threads_.push_back(thread);
    return thread.get();
  }
  // Waits on the host thread with a limit of ten seconds, so a guest thread that is stuck fails
  // the test instead of hanging the run.
  static bool Ends(XThread* thread) {
    return qel::thread::Wait(thread->thread(), false, std::chrono::seconds(10)) ==
           qel::thread::WaitResult::kSuccess;
  }
  std::uint32_t ProcessThreadCount(std::uint32_t process) {
    return memory().TranslateVirtual<qel::system::X_KPROCESS*>(process)->thread_count;
  }
  // The process record is embedded in the guest globals, so its guest address is the base of the
  // globals plus the field's offset.
  std::uint32_t TitleProcess() {
    return kernel()->guest_globals_address() +
           offsetof(qel::system::X_KERNEL_GUEST_GLOBALS, title_process);
  }
  std::uint32_t SystemProcess() {
    return kernel()->guest_globals_address() +
           offsetof(qel::system::X_KERNEL_GUEST_GLOBALS, system_process);
  }
  // A guest-initialised APC record queued on `thread`.
  std::uint32_t QueueGuestApc(XThread* thread, std::uint32_t kernel_routine,
                              std::uint32_t rundown_routine, std::uint32_t normal_routine,
                              std::uint32_t mode, std::uint32_t context) {
    // The record has to live in guest memory, because the queue links it by guest address and the
    // guest routines receive that address.
    const std::uint32_t apc = memory().SystemHeapAlloc(sizeof(XAPC));
    auto* record = memory().TranslateVirtual<XAPC*>(apc);
    qel::kernel::xboxkrnl::plKeInitializeApc(record, thread->guest_object(), kernel_routine,
                                             rundown_routine, normal_routine, mode, context);
    // A result of 1 means the record was queued. Mode 0 selects the list headed at offset 0x74 of
    // the thread object and mode 1 the one at 0x7C.
    EXPECT_EQ(qel::kernel::xboxkrnl::plKeInsertQueueApc(record, 0, 0, 0, nullptr), 1u);
    return apc;
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives any thread
  // reference still held in threads_.
  qel::test::GuestRuntime guest_;
  Seen seen_;
  std::vector<object_ref<XThread>> threads_;
};

TEST_F(XThreadTest, EntryRunsOnItsOwnHostThreadAndExitsWithTheLowWordOfR3) {
  XThread* thread = MakeThread(kEntry, 0);
  ASSERT_TRUE(Ends(thread));
  X_KTHREAD* record = thread->guest_thread_record();
  EXPECT_NE(seen_.host_thread, std::this_thread::get_id());
  EXPECT_EQ(seen_.r3, 0x55u);
  // r13 carries the address of the thread's processor control record when guest code is entered.
  EXPECT_EQ(seen_.r13, thread->pcr_ptr());
  EXPECT_EQ(seen_.current, thread);
  EXPECT_EQ(record->exit_status, 0x1234u);
  EXPECT_EQ(record->header.signal_value, 1u);
  EXPECT_EQ(record->terminated, 1);
  EXPECT_FALSE(thread->is_running());
  // It left its process when it ended.
  EXPECT_EQ(ProcessThreadCount(TitleProcess()), 0u);
}

// When a startup address is given, the thread calls it in place of the entry. The entry address
// arrives in r3 and the context moves to r4.
TEST_F(XThreadTest, XapiStartupGetsEntryAndContextAndTheExitCodeIsZero) {
  XThread* thread = MakeThread(kEntry, 0, 0, 0, kXapiStartup);
  ASSERT_TRUE(Ends(thread));
  EXPECT_EQ(seen_.r3, kEntry);
  EXPECT_EQ(seen_.r4, 0x55u);
  EXPECT_EQ(thread->guest_thread_record()->exit_status, 0u);
}

// A failed lookup must not skip the exit path: anyone waiting on the guest object would hang, and
// the process would keep counting a dead thread.
TEST_F(XThreadTest, AnUnregisteredEntryStillEndsTheThreadSignalled) {
  XThread* thread = MakeThread(kUnregistered, 0);
  ASSERT_TRUE(Ends(thread));
  X_KTHREAD* record = thread->guest_thread_record();
  EXPECT_EQ(record->header.signal_value, 1u);
  EXPECT_EQ(record->exit_status, static_cast<std::uint32_t>(XThread::kFailedStartExitCode));
  EXPECT_EQ(ProcessThreadCount(TitleProcess()), 0u);
}

TEST_F(XThreadTest, GuestRecordsMatchTheirLayout) {
  // The thread stays suspended, so the record is checked as creation left it. The 0x100 stack size
  // exercises rounding up to a whole page.
  XThread* thread = MakeThread(kEntry, XThread::kCreateSuspended, 0, 0x100);
  X_KTHREAD* record = thread->guest_thread_record();
  ASSERT_NE(record, nullptr);
  const std::uint32_t self = thread->guest_object();
  EXPECT_EQ(record->header.kind, 6);
  EXPECT_EQ(record->header.signal_value, 0u);
  EXPECT_EQ(record->suspend_count, 1);
  EXPECT_EQ(record->may_queue_apcs, 1);
  // An empty guest list has a head that points at itself. The two heads are 8 bytes apart, so list
  // 0 sits at 0x74 and list 1 at 0x7C.
  EXPECT_EQ(record->apc_lists[0].flink_ptr, self + 0x74);
  EXPECT_EQ(record->apc_lists[1].blink_ptr, self + 0x7C);
  EXPECT_EQ(record->thread_id, thread->thread_id());
  EXPECT_EQ(record->start_address, kEntry);
  EXPECT_EQ(record->creation_flags, XThread::kCreateSuspended);
  EXPECT_EQ(record->process, TitleProcess());
  EXPECT_EQ(record->stack_base, thread->stack_base());
  EXPECT_EQ(record->stack_limit, thread->stack_limit());
  EXPECT_EQ(record->stack_kernel, thread->stack_base() - 0xF0);
  EXPECT_EQ(record->tls_address, thread->tls_slots_ptr());
  EXPECT_EQ(ProcessThreadCount(TitleProcess()), 1u);

  // A 0x100-byte request: one 64 KiB page of stack, a guard page either side.
  EXPECT_EQ(thread->stack_base() - thread->stack_limit(), 0x10000u);
  // Three pages of 0x10000 bytes make 0x30000: the lower guard, the usable stack and the upper
  // guard.
  EXPECT_EQ(thread->stack_alloc_size(), 0x30000u);
  qel::memory::BaseHeap* heap = memory().LookupHeap(thread->stack_alloc_base());
  ASSERT_NE(heap, nullptr);
  std::uint32_t protect = 0xFF;
  ASSERT_TRUE(heap->QueryProtect(thread->stack_alloc_base(), &protect));
  EXPECT_EQ(protect, 0u);
  // stack_base is the address just past the usable stack, which grows downwards from it, so this
  // query lands in the upper guard page.
  ASSERT_TRUE(heap->QueryProtect(thread->stack_base(), &protect));
  EXPECT_EQ(protect, 0u);
  ASSERT_TRUE(heap->QueryProtect(thread->stack_limit(), &protect));
  EXPECT_NE(protect, 0u);
  const std::uint8_t* stack = memory().TranslateVirtual(thread->stack_limit());
  // Samples the first byte, the middle and the last byte of the 0x10000-byte stack.
  for (std::uint32_t offset : {0u, 0x8000u, 0xFFFFu}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(stack[offset], XThread::kStackFillByte);
  }

  // No title TLS: 1024 slots from the block's first byte.
  EXPECT_EQ(thread->tls_total_size(), 4096u);
  EXPECT_EQ(thread->tls_slots_ptr(), thread->tls_ptr());
  std::uint32_t value = 1;
  // 4096 bytes hold 1024 slots of 4 bytes, so 1023 is the last valid index and 1024 must be
  // refused for reads and writes alike.
  EXPECT_TRUE(thread->GetTLSValue(1023, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(thread->GetTLSValue(1024, &value));
  EXPECT_FALSE(thread->SetTLSValue(1024, 5));

  auto* pcr = memory().TranslateVirtual<X_KPCR*>(thread->pcr_ptr());
  EXPECT_EQ(pcr->tls_ptr, thread->tls_ptr());
  EXPECT_EQ(pcr->pcr_ptr, thread->pcr_ptr());
  EXPECT_EQ(pcr->current_thread, self);
  EXPECT_EQ(pcr->stack_base_ptr, thread->stack_base());
  EXPECT_EQ(pcr->stack_end_ptr, thread->stack_limit());
  EXPECT_EQ(pcr->processor_block, thread->pcr_ptr() + 0x100);
  EXPECT_EQ(pcr->current_irql, 0);
}

TEST_F(XThreadTest, AnUnnamedThreadIsNamedForItsHostIdAndHandle) {
  XThread* thread = MakeThread(kEntry);
  EXPECT_EQ(thread->name(),
            fmt::format("XThread{:04X} ({:08X})", thread->thread()->system_id(), thread->handle()));
}

TEST_F(XThreadTest, ThreadIdsStartAtOne) {
  // The threadsafe style starts the test binary again for the child, so ids used by earlier tests
  // do not count. The child exits with 3 when the two ids are 1 and 2 and with 4 otherwise; _Exit
  // leaves at once, without running destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: the first thread made there.
  EXPECT_EXIT(
      {
        object_ref<XThread> first(
            new XThread(kernel(), 0, 0, kEntry, 0, XThread::kCreateSuspended, true, false));
        object_ref<XThread> second(
            new XThread(kernel(), 0, 0, kEntry, 0, XThread::kCreateSuspended, true, false));
        std::_Exit(first->thread_id() == 1 && second->thread_id() == 2 ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(XThreadTest, ApcsWaitForTheDisableCountAndRunInOrder) {
  XThread* thread = MakeThread(kApcEntry);
  // Has to be set before Resume, or the thread could take the APCs on its way into the entry
  // function.
  thread->guest_thread_record()->apc_disable_count = 1;
  thread->EnqueueApc(kRecordApc, 1, 0, 0);
  // A guest record whose kernel routine cancels its normal routine.
  QueueGuestApc(thread, kClearNormalRoutine, 0, kRecordApc, 1, 99);
  thread->EnqueueApc(kRecordApc, 2, 0, 0);
  // Has no function behind it. Delivery must log that and carry on, which the APC with context 4
  // queued after it proves.
  thread->EnqueueApc(kUnregistered, 3, 0, 0);
  thread->EnqueueApc(kRecordApc, 4, 0, 0);
  // Created before Resume because the message is logged while the guest thread is running.
  qel::test::LogCapture log;
  ASSERT_EQ(thread->Resume(), qel::X_STATUS_SUCCESS);
  ASSERT_TRUE(Ends(thread));
  EXPECT_EQ(seen_.apcs_at_entry, 0u);
  // Five were queued: 99 is cancelled by its kernel routine and 3 has no function to call, which
  // leaves 1, 2 and 4 in queue order.
  EXPECT_EQ(seen_.apcs, (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(log.Count(fmt::format("DeliverAPCs: normal_routine {:08X} not found", kUnregistered)),
            1);
  EXPECT_TRUE(qel::system::util::IsGuestListEmpty(&memory(), thread->guest_object() + 0x7C));
}

TEST_F(XThreadTest, RundownEmptiesTheUserQueueFirst) {
  XThread* thread = MakeThread(kEntry);
  // EntryFunction never lowers this count, so all three APCs are still queued when the thread
  // exits and have to be run down.
  thread->guest_thread_record()->apc_disable_count = 1;
  const std::uint32_t kernel_apc =
      QueueGuestApc(thread, kUnregistered, kRecordRundown, kRecordApc, 0, 1);
  const std::uint32_t user_apc =
      QueueGuestApc(thread, kUnregistered, kRecordRundown, kRecordApc, 1, 2);
  thread->EnqueueApc(kRecordApc, 3, 0, 0);  // only freed at rundown
  ASSERT_EQ(thread->Resume(), qel::X_STATUS_SUCCESS);
  ASSERT_TRUE(Ends(thread));
  EXPECT_TRUE(seen_.apcs.empty());
  // The kernel-mode record was queued first yet comes second here, so the order comes from the
  // rundown and not from the queueing. The third APC has no rundown routine and leaves no entry.
  EXPECT_EQ(seen_.rundowns, (std::vector<std::uint32_t>{user_apc, kernel_apc}));
  for (std::uint32_t mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(
        qel::system::util::IsGuestListEmpty(&memory(), thread->guest_object() + 0x74 + 8 * mode));
  }
}

TEST_F(XThreadTest, CreationFlagsAndAffinityChooseTheProcessor) {
  struct Case {
    std::uint32_t flags;
    // The top byte of the creation flags is a processor mask in which the highest set bit wins.
    // 0x20 is bit 5, 0x01 is bit 0, and 0x06 has bits 1 and 2 set and so gives processor 2.
    std::uint8_t cpu;
  } cases[] = {{0x20000000, 5}, {0x01000000, 0}, {0x06000000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    XThread* thread = MakeThread(kEntry, c.flags | XThread::kCreateSuspended);
    EXPECT_EQ(thread->active_cpu(), c.cpu);
    EXPECT_EQ(thread->guest_thread_record()->current_cpu, c.cpu);
    EXPECT_EQ(memory().TranslateVirtual<X_KPCR*>(thread->pcr_ptr())->current_cpu, c.cpu);
  }
  XThread* thread = MakeThread(kEntry);
  // Affinity uses the same kind of mask in its low byte: 6 has bits 1 and 2 set, hence processor
  // 2.
  thread->SetAffinity(0x00000006);
  EXPECT_EQ(thread->active_cpu(), 2);
  // Empty low bytes take the next processors in turn.
  thread->SetAffinity(0x00000100);
  // 0x100 leaves the low byte empty, so the processor comes from the rotation. Its starting point
  // depends on threads made earlier, so the checks below are relative to this value.
  const std::uint8_t first = thread->active_cpu();
  thread->SetAffinity(0);
  EXPECT_EQ(thread->active_cpu(), (first + 1) % 6);
  XThread* next = MakeThread(kEntry);
  // A new thread without a mask draws from the same rotation as SetAffinity. If first is 5, the
  // next two are 0 and 1.
  EXPECT_EQ(next->active_cpu(), (first + 2) % 6);
}

// The record stores the priority limited to 0 through 31, so 40 becomes 31 and -15 becomes 0,
// while priority() still returns the value as it was passed in.
TEST_F(XThreadTest, PrioritiesAreClampedIntoTheRecord) {
  struct Case {
    std::int32_t priority;
    std::uint8_t stored;
  } cases[] = {{15, 15}, {-15, 0}, {40, 31}, {0, 0}};
  XThread* thread = MakeThread(kEntry);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    thread->SetPriority(c.priority);
    EXPECT_EQ(thread->guest_thread_record()->priority, c.stored);
    EXPECT_EQ(thread->priority(), c.priority);
  }
}

TEST_F(XThreadTest, SuspendCountsAndAResumeAtZeroStaysAtZero) {
  XThread* thread = MakeThread(kBusyEntry);
  struct Step {
    // The previous count is what the call reports and the other is what remains. The thread is
    // created with a count of 1, so the first resume reports 1 and leaves 0.
    bool suspend;
    std::uint32_t previous;
    std::uint32_t count;
  } steps[] = {
      {false, 1, 0},  // starts it
      {false, 0, 0},  // already running: stays at 0
      {true, 0, 1},  {true, 1, 2}, {false, 2, 1}, {false, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.suspend << " " << step.previous);
    // Preset to a value no step expects, so a call that failed to write the previous count would
    // be noticed.
    std::uint32_t previous = 0xFF;
    if (step.suspend) {
      EXPECT_EQ(thread->Suspend(&previous), qel::X_STATUS_SUCCESS);
    } else {
      thread->Resume(&previous);
    }
    EXPECT_EQ(previous, step.previous);
    EXPECT_EQ(thread->suspend_count(), step.count);
    // Suspensions below must catch it in the guest code, not on its way in:
    // ending it in the runtime's own start-up would strand what that holds.
    while (seen_.spinning.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(XThreadTest, TlsSlotsComeLowestFirstAndFreeingClearsOnlyTheProcessesThreads) {
  auto& title = kernel()->guest_globals()->title_process;
  // A set bit marks a free slot. No title module is loaded in this test, so it makes the first 64
  // slots available itself.
  title.tls_slot_bitmap[0] = 0xFFFFFFFF;
  title.tls_slot_bitmap[1] = 0xFFFFFFFF;
  XThread* worker = MakeThread(kTlsEntry);
  XThread* sibling = MakeThread(kEntry);
  XThread* stranger = MakeThread(kEntry, XThread::kCreateSuspended, SystemProcess());
  // The values are planted before the worker allocates or frees anything. Slot 0 must then be
  // cleared in the two title threads, while the system-process thread keeps its 7. Slot 1 is
  // allocated but not freed, so it keeps 9 everywhere.
  for (XThread* thread : {worker, sibling, stranger}) {
    thread->SetTLSValue(0, 7);
    thread->SetTLSValue(1, 9);
  }
  ASSERT_EQ(worker->Resume(), qel::X_STATUS_SUCCESS);
  ASSERT_TRUE(Ends(worker));
  EXPECT_EQ(seen_.tls[0], 0u);
  EXPECT_EQ(seen_.tls[1], 1u);
  EXPECT_EQ(seen_.tls[2], 0u);
  struct Case {
    XThread* thread;
    std::uint32_t slot0;
  } cases[] = {{worker, 0}, {sibling, 0}, {stranger, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread->thread_id());
    std::uint32_t value = 0;
    ASSERT_TRUE(c.thread->GetTLSValue(0, &value));
    EXPECT_EQ(value, c.slot0);
    ASSERT_TRUE(c.thread->GetTLSValue(1, &value));
    EXPECT_EQ(value, 9u);
  }
  // Slot 0 is the most significant bit. With slots 0 and 1 both in use at the end, the top two
  // bits are clear, which gives 0x3FFFFFFF.
  EXPECT_EQ(title.tls_slot_bitmap[0], 0x3FFFFFFFu);
}

TEST_F(XThreadTest, TlsOffAGuestThreadIsRefused) {
  qel::test::LogCapture log;
  // A valid context is not enough: the test runs on a plain host thread, which has no current
  // guest thread.
  PPCContext ctx{};
  EXPECT_EQ(kernel()->AllocateTLS(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(kernel()->AllocateTLS(&ctx), 0xFFFFFFFFu);
  // The bitmap has 8 words of 32 bits, so 255 is the last slot. This call must stop at the range
  // check, which is why the missing thread is logged once by FreeTLS and not twice.
  kernel()->FreeTLS(&ctx, 256);
  kernel()->FreeTLS(&ctx, 3);
  EXPECT_EQ(log.Count("AllocateTLS: null PPCContext"), 1);
  EXPECT_EQ(log.Count("AllocateTLS: no current thread"), 1);
  EXPECT_EQ(log.Count("FreeTLS: invalid TLS slot 256"), 1);
  EXPECT_EQ(log.Count("FreeTLS: no current thread"), 1);
  // A refused call must not leave the lock taken, or the next TLS call would wait on it.
  EXPECT_EQ(kernel()->guest_globals()->tls_lock, 0u);
}

TEST_F(XThreadTest, ThreadsAreRegisteredByIdWhileTheyLive) {
  std::uint32_t id = 0;
  {
    object_ref<XThread> thread(
        new XThread(kernel(), 0, 0, kEntry, 0, XThread::kCreateSuspended, true, false));
    id = thread->thread_id();
    // Create has not been called, so the constructor alone is what registers the thread.
    EXPECT_EQ(kernel()->GetThreadByID(id).get(), thread.get());
    // The creator's handle keeps the thread alive too. It has to be released along with the local
    // reference before the id can disappear.
    thread->ReleaseHandle();
  }
  EXPECT_FALSE(kernel()->GetThreadByID(id));
}

TEST_F(XThreadTest, TerminateTitleFromAHostThreadStopsTheGuestThreads) {
  XThread* a = MakeThread(kSpinEntry, 0);
  // Both threads must be inside guest code before the title is terminated, so the test waits until
  // the counter reaches 2.
  XThread* b = MakeThread(kSpinEntry, 0);
  while (seen_.spinning.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint32_t ids[] = {a->thread_id(), b->thread_id()};
  kernel()->TerminateTitle();
  for (XThread* thread : {a, b}) {
    SCOPED_TRACE(thread->thread_id());
    EXPECT_TRUE(Ends(thread));
    EXPECT_FALSE(thread->is_running());
    EXPECT_EQ(thread->guest_thread_record()->header.signal_value, 1u);
  }
  // The fixture still holds references to both threads, so it is the termination that unregisters
  // them, not their destruction.
  for (std::uint32_t id : ids) EXPECT_FALSE(kernel()->GetThreadByID(id));
}

// A short, varying pause after the thread entered its entry function, so that
// the racing call lands anywhere in its exit.
void PauseForRound(int round) {
  // Spreads the pause over 0 to 399 barriers. As 37 and 400 share no factor, the counts do not
  // repeat within 400 rounds: round 0 gives 0, round 10 gives 370 and round 11 gives 7.
  const int spins = (round * 37) % 400;
  for (int i = 0; i < spins; ++i) qel::thread::SyncMemory();
}

TEST_F(XThreadTest, TerminateRacingTheThreadsOwnExitEndsItOnce) {
  constexpr int kRounds = 300;
  constexpr std::int32_t kTerminateCode = 0x77;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      // Held locally instead of through MakeThread, because the thread has to be destroyed within
      // its round for the process count to return to zero.
      object_ref<XThread> thread(new XThread(kernel(), 0, 0, kExitAtOnceEntry, 0,
                                             XThread::kCreateSuspended, true, false));
      ASSERT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
      // Must be read before Resume. Read afterwards, it might already include this thread, and the
      // loop below would then wait forever.
      const int entered = seen_.exiting.load();
      ASSERT_EQ(thread->Resume(), qel::X_STATUS_SUCCESS);
      while (seen_.exiting.load() == entered) qel::thread::MaybeYield();
      PauseForRound(round);
      EXPECT_EQ(thread->Terminate(kTerminateCode), qel::X_STATUS_SUCCESS);
      ASSERT_TRUE(Ends(thread.get()));

      // Whichever ended it, the record says so consistently.
      X_KTHREAD* record = thread->guest_thread_record();
      EXPECT_EQ(record->header.signal_value, 1u);
      EXPECT_FALSE(thread->is_running());
      const std::uint32_t status = record->exit_status;
      // Either side may win the race, but the status must be one of the two codes in full. The
      // checks that follow depend on which one it is.
      ASSERT_TRUE(status == kExitAtOnceCode || status == kTerminateCode) << status;
      // Its own exit takes it off its process; a termination leaves it listed
      // until the record goes.
      EXPECT_EQ(ProcessThreadCount(TitleProcess()), status == kExitAtOnceCode ? 0u : 1u);
      // Terminating it again changes nothing.
      EXPECT_EQ(thread->Terminate(0x99), qel::X_STATUS_SUCCESS);
      EXPECT_EQ(record->exit_status, status);
      // The handle reference its start took was given back exactly once: the
      // creator's release is the one that removes the handle.
      EXPECT_TRUE(thread->ReleaseHandle());
    }
    // By now the thread has left the process by one of two routes: its own exit, or the
    // destruction of its record after a termination.
    ASSERT_EQ(ProcessThreadCount(TitleProcess()), 0u);
  }
}

TEST_F(XThreadTest, TerminateTitleRacingThreadsThatExitStopsThemAll) {
  constexpr int kRounds = 40;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<object_ref<XThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back(new XThread(kernel(), 0, 0, kExitAtOnceEntry, 0,
                                       XThread::kCreateSuspended, true, false));
      ASSERT_EQ(threads.back()->Create(), qel::X_STATUS_SUCCESS);
    }
    // Taken before the first Resume, so the loop below waits for exactly four more entries
    // whatever earlier rounds added.
    const int entered = seen_.exiting.load();
    for (auto& thread : threads) ASSERT_EQ(thread->Resume(), qel::X_STATUS_SUCCESS);
    // All of them are in their entry function, on their way out: the title's
    // termination meets them anywhere in their own exit.
    while (seen_.exiting.load() < entered + kThreads) qel::thread::MaybeYield();
    PauseForRound(round);
    kernel()->TerminateTitle();
    for (auto& thread : threads) {
      SCOPED_TRACE(thread->thread_id());
      ASSERT_TRUE(Ends(thread.get()));
      X_KTHREAD* record = thread->guest_thread_record();
      EXPECT_EQ(record->header.signal_value, 1u);
      EXPECT_FALSE(thread->is_running());
      const std::uint32_t status = record->exit_status;
      // A thread that finished by itself keeps its own code, and one stopped by the title's
      // termination has 0.
      EXPECT_TRUE(status == kExitAtOnceCode || status == 0) << status;
      EXPECT_FALSE(kernel()->GetThreadByID(thread->thread_id()));
      EXPECT_TRUE(thread->ReleaseHandle());
    }
    // Threads that were terminated stay on the process list until they are destroyed, so the
    // references have to go before the count is checked.
    threads.clear();
    ASSERT_EQ(ProcessThreadCount(TitleProcess()), 0u);
  }
}

// A title whose guest header copy the test lays out.
class TitleModule : public qel::system::UserModule {
 public:
  TitleModule(KernelState* kernel_state, std::uint32_t header) : UserModule(kernel_state) {
    // Points the module straight at a header already written in guest memory, so no image has to
    // be loaded. The caller must fill in that header before the module is used.
    guest_xex_header_ = header;
  }
};

TEST_F(XThreadTest, TheTitlesTlsDataIsCopiedNoFurtherThanItsStaticArea) {
  // A header with one optional entry: the TLS information at header + 0x40.
  const std::uint32_t header = memory().SystemHeapAlloc(0x100);
  memory().Zero(header, 0x100);
  const std::uint32_t raw = memory().SystemHeapAlloc(0x100);
  // The whole buffer holds 0xAB, so a copy that followed the claimed size of 0x80 would show up
  // from byte 16 of the block onwards.
  memory().Fill(raw, 0x100, 0xAB);
  guest_.Write32(header + 8, 0x100);
  guest_.Write32(header + 0x14, 1);
  guest_.Write32(header + 0x18, 0x00020104);
  guest_.Write32(header + 0x1C, 0x40);
  guest_.Write32(header + 0x40, 8);     // slots
  guest_.Write32(header + 0x44, raw);   // raw data
  guest_.Write32(header + 0x48, 16);    // static data size
  guest_.Write32(header + 0x4C, 0x80);  // raw size claims more than that
  // Comes before MakeThread because a thread's TLS block is laid out from what the title process
  // holds at its creation.
  kernel()->SetExecutableModule(
      object_ref<qel::system::UserModule>(new TitleModule(kernel(), header)));

  auto& title = kernel()->guest_globals()->title_process;
  // Eight slots of 4 bytes make 32 bytes, and the top eight bits of the first bitmap word mark
  // them as free.
  EXPECT_EQ(title.tls_slot_size, 32u);
  EXPECT_EQ(title.tls_slot_bitmap[0], 0xFF000000u);
  EXPECT_EQ(title.tls_slot_bitmap[1], 0u);

  XThread* thread = MakeThread(kEntry);
  // The static area of 16 bytes comes first and the 32 bytes of slots follow it, 48 in all.
  EXPECT_EQ(thread->tls_total_size(), 16u + 4 * 8);
  EXPECT_EQ(thread->tls_slots_ptr(), thread->tls_ptr() + 16);
  const std::uint8_t* block = memory().TranslateVirtual(thread->tls_ptr());
  for (std::uint32_t i = 0; i < thread->tls_total_size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(block[i], i < 16 ? 0xAB : 0x00);
  }
  std::uint32_t value = 1;
  EXPECT_TRUE(thread->GetTLSValue(7, &value));
  // The title's slot count is now the limit, so index 8 fails here although a thread without title
  // TLS has 1024 slots.
  EXPECT_FALSE(thread->GetTLSValue(8, &value));
}

TEST_F(XThreadTest, ATerminatedThreadLeavesItsProcessWhenItGoes) {
  // The head of the process's thread list lies 4 bytes into the process record, with the forward
  // link first and the backward link 4 bytes later.
  const std::uint32_t list = TitleProcess() + 4;
  {
    object_ref<XThread> thread(
        new XThread(kernel(), 0, 0, kEntry, 0, XThread::kCreateSuspended, true, false));
    ASSERT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(ProcessThreadCount(TitleProcess()), 1u);
    // The list leads to the link field inside the thread record, at offset 0x110, and not to the
    // start of the record.
    EXPECT_EQ(guest_.Read32(list), thread->guest_object() + 0x110);
    thread->Terminate(0);
    ASSERT_TRUE(Ends(thread.get()));
    EXPECT_EQ(thread->guest_thread_record()->header.signal_value, 1u);
    EXPECT_EQ(ProcessThreadCount(TitleProcess()), 1u);  // termination keeps it listed
    thread->ReleaseHandle();                            // the creator closes its handle
  }
  // Its record is gone: the list no longer leads into it.
  EXPECT_EQ(ProcessThreadCount(TitleProcess()), 0u);
  // With no threads left, both links of the head point back at the head itself.
  EXPECT_EQ(guest_.Read32(list), list);
  EXPECT_EQ(guest_.Read32(list + 4), list);
}

TEST_F(XThreadTest, TheTitlesSlotCountSetsTheFreeSlotBits) {
  struct Case {
    std::uint32_t slots;
    // The slot count is rounded up to a multiple of four and then multiplied by 4 bytes. Five
    // slots become 8, giving 32 bytes and eight free bits, while 300 is already a multiple and
    // gives 0x4B0. The bitmap ends at 256 slots, so 300 simply fills all eight words.
    std::uint16_t area_size;
    std::uint32_t words[8];
  } cases[] = {
      {64, 256, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0}},
      {5, 32, {0xFF000000, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {300,
       0x4B0,
       {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
        0xFFFFFFFF}},
  };
  // Each case loads a new module over the previous one, so the bitmap must be rewritten in full:
  // the second word, filled by the 64-slot case, has to be zero again for 5 slots.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    const std::uint32_t header = memory().SystemHeapAlloc(0x100);
    memory().Zero(header, 0x100);
    guest_.Write32(header + 8, 0x100);
    guest_.Write32(header + 0x14, 1);
    guest_.Write32(header + 0x18, 0x00020104);
    guest_.Write32(header + 0x1C, 0x40);
    guest_.Write32(header + 0x40, c.slots);
    // Only the address is stored and compared. No thread is created here, so nothing is copied
    // from it.
    guest_.Write32(header + 0x44, 0x12340000);
    kernel()->SetExecutableModule(
        object_ref<qel::system::UserModule>(new TitleModule(kernel(), header)));
    auto& title = kernel()->guest_globals()->title_process;
    EXPECT_EQ(title.tls_slot_size, c.area_size);
    EXPECT_EQ(title.tls_static_data_address, 0x12340000u);
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(title.tls_slot_bitmap[i], c.words[i]);
    }
  }
}

TEST_F(XThreadTest, OptionalHeadersAreFoundInTheirThreeForms) {
  const std::uint32_t header = memory().SystemHeapAlloc(0x100);
  memory().Zero(header, 0x100);
  // Entries begin at 0x18 and take 8 bytes each, so 0x30 ends exactly after the third. The count
  // of 4 below must not carry the search beyond that size.
  guest_.Write32(header + 8, 0x30);  // room for three entries
  guest_.Write32(header + 0x14, 4);  // the fourth lies past the header's size
  const std::uint32_t entries[][2] = {
      {0x00020200, 0x8000}, {0x00010001, 0x77}, {0x00020104, 0x40}, {0x00030000, 5}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Each entry is a key followed by its value. For entry 1 the key is at 0x20 and the value at
    // 0x24, which is the address expected for key 0x00010001.
    guest_.Write32(header + 0x18 + 8 * i, entries[i][0]);
    guest_.Write32(header + 0x1C + 8 * i, entries[i][1]);
  }
  object_ref<TitleModule> module(new TitleModule(kernel(), header));
  struct Case {
    std::uint32_t key;
    qel::X_STATUS status;
    std::uint32_t value;
  } cases[] = {
      {0x00020200, qel::X_STATUS_SUCCESS, 0x8000},         // the value itself
      {0x00010001, qel::X_STATUS_SUCCESS, header + 0x24},  // where the value lies
      {0x00020104, qel::X_STATUS_SUCCESS, header + 0x40},  // header + value
      {0x00030000, qel::X_STATUS_NOT_FOUND, 0},            // outside the header
      {0x00040000, qel::X_STATUS_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Preset to a non-zero value so that the failing lookups are seen to write 0 and not merely to
    // leave the output alone.
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(module->GetOptHeader(c.key, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
