// Events and mutants over host objects, notification listeners, fibers'
// names, title-terminate routines and the completion of overlapped requests,
// at once and on the kernel dispatch thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_list.h"
#include "qel/system/kernel_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xevent.h"
#include "qel/system/xmutant.h"
#include "qel/system/xnotify_listener.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_runtime.h"

namespace {

using qel::system::object_ref;
using qel::system::X_KTHREAD;
using qel::system::XAM_OVERLAPPED;
using qel::system::XEvent;
using qel::system::XMutant;
using qel::system::XNotifyListener;
using qel::system::XThread;

// Zero makes a wait a poll. Signalled passes this by address, whereas the mutual exclusion test
// passes a null timeout so that its threads block until the mutant is theirs.
constexpr std::int64_t kNoWait = 0;

// gtest builds a fresh fixture for each test, so each has its own guest runtime. The tests for
// startup notifications and for the first start of the dispatch thread depend on that, because
// both check something that happens once per kernel.
class XSyncTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }

  qel::memory::Memory& memory() { return guest_.memory(); }
  qel::system::KernelState* kernel() { return guest_.kernel_state(); }

  object_ref<XEvent> MakeEvent(bool manual_reset, bool initial_state) {
    object_ref<XEvent> event(new XEvent(kernel()));
    event->Initialize(manual_reset, initial_state);
    return event;
  }
  // This is a real wait, not a peek, so success has side effects: it consumes the signal of an
  // auto-reset event and makes the calling thread own a mutant. Calling it twice is how the tests
  // tell the kinds apart.
  static bool Signalled(qel::system::XObject* object) {
    std::int64_t timeout = kNoWait;
    return object->Wait(0, 0, 0, &timeout) == qel::X_STATUS_SUCCESS;
  }
  // Returns the guest address of a zeroed record. An argument left at zero means the request has
  // no event, routine or context, and the result fields start at zero, so nonzero values found
  // later were written by the completion.
  std::uint32_t MakeOverlapped(std::uint32_t event = 0, std::uint32_t routine = 0,
                               std::uint32_t context = 0) {
    const std::uint32_t overlapped = memory().SystemHeapAlloc(sizeof(XAM_OVERLAPPED));
    memory().Zero(overlapped, sizeof(XAM_OVERLAPPED));
    auto* record = Overlapped(overlapped);
    record->event = event;
    record->completion_routine = routine;
    record->context = context;
    return overlapped;
  }
  XAM_OVERLAPPED* Overlapped(std::uint32_t address) {
    return memory().TranslateVirtual<XAM_OVERLAPPED*>(address);
  }
  // Starts the dispatch thread the way loading the title does.
  void SetTitle() {
    // Setting the executable module is what starts the dispatch thread. Tests of deferred
    // completion must call this first, since that thread runs the queued work.
    kernel()->SetExecutableModule(
        object_ref<qel::system::UserModule>(new qel::system::UserModule(kernel())));
    ASSERT_TRUE(kernel()->dispatch_thread_running());
  }

  qel::test::GuestRuntime guest_;
};

TEST_F(XSyncTest, EventsKeepTheirResetKind) {
  // For a manual-reset event (type 0) the first successful wait leaves the signal up and the
  // second succeeds too. For an auto-reset event (type 1) the first wait uses the signal up and
  // the second times out.
  struct Case {
    bool manual_reset;
    std::uint32_t type;
    bool second_wait;
  } cases[] = {{true, 0, true}, {false, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manual_reset);
    object_ref<XEvent> event = MakeEvent(c.manual_reset, false);
    // Nine is neither a type nor a state the event reports, so a Query that wrote nothing would
    // fail the checks below.
    std::uint32_t type = 9;
    std::uint32_t state = 9;
    event->Query(&type, &state);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(state, 0u);
    EXPECT_FALSE(Signalled(event.get()));
    // The event was unsignalled just before, so the 1 returned here is not its previous state.
    EXPECT_EQ(event->Set(0, false), 1);
    // Probing leaves an auto-reset event signalled.
    event->Query(nullptr, &state);
    EXPECT_EQ(state, 1u);
    EXPECT_TRUE(Signalled(event.get()));
    EXPECT_EQ(Signalled(event.get()), c.second_wait);
    // The auto-reset event has already lost its signal to the waits above. Without this Set, the
    // Reset check would pass for it even if Reset did nothing.
    event->Set(0, false);
    EXPECT_EQ(event->Reset(), 1);
    EXPECT_FALSE(Signalled(event.get()));
  }
}

TEST_F(XSyncTest, GuestEventRecordsTakeTheirKindFromTheHeader) {
  struct Case {
    std::uint8_t kind;
    bool manual_reset;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.kind});
    const std::uint32_t body = memory().SystemHeapAlloc(16);
    memory().Zero(body, 16);
    auto* header = memory().TranslateVirtual<qel::system::X_DISPATCH_HEADER*>(body);
    header->kind = c.kind;
    // The header's signal value becomes the initial state of the host event, which is why the
    // first wait below succeeds without any Set.
    header->signal_value = 1;
    auto object = qel::system::XObject::GetNativeObject(kernel(), header);
    ASSERT_TRUE(object);
    // The cast is unchecked. It holds because kinds 0 and 1 produce events; kind 2, used in a
    // later test, produces a mutant.
    auto* event = static_cast<XEvent*>(object.get());
    EXPECT_EQ(event->is_manual_reset(), c.manual_reset);
    EXPECT_TRUE(Signalled(event));
    EXPECT_EQ(Signalled(event), c.manual_reset);
  }
}

TEST_F(XSyncTest, ReleasingAMutantOneDoesNotOwnIsRefused) {
  object_ref<XMutant> mutant(new XMutant(kernel()));
  mutant->Initialize(false);
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), qel::X_STATUS_MUTANT_NOT_OWNED);
  ASSERT_TRUE(Signalled(mutant.get()));
  EXPECT_TRUE(Signalled(mutant.get()));  // recursive for its owner
  qel::X_STATUS other = qel::X_STATUS_SUCCESS;
  // Ownership belongs to a thread, so the refusal and the failed poll have to be tried from a
  // second thread while this one holds the mutant. The join makes the value in `other` ready to
  // read.
  std::thread rival([&] {
    other = mutant->ReleaseMutant(0, false, false);
    EXPECT_FALSE(Signalled(mutant.get()));
  });
  rival.join();
  EXPECT_EQ(other, qel::X_STATUS_MUTANT_NOT_OWNED);
  // Two successful waits above need two releases. The third finds the mutant free again and is
  // refused.
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), qel::X_STATUS_MUTANT_NOT_OWNED);

  object_ref<XMutant> owned(new XMutant(kernel()));
  // Initialising with true makes the creating thread the owner, so a release succeeds with no wait
  // before it.
  owned->Initialize(true);
  EXPECT_EQ(owned->ReleaseMutant(0, false, false), qel::X_STATUS_SUCCESS);
}

TEST_F(XSyncTest, AGuestMutantRecordGivesMutualExclusion) {
  const std::uint32_t body = memory().SystemHeapAlloc(16);
  memory().Zero(body, 16);
  auto* header = memory().TranslateVirtual<qel::system::X_DISPATCH_HEADER*>(body);
  // Kind 2 selects a mutant, and the signal value of 1 makes it start out free, so one of the
  // threads can take it at once.
  header->kind = 2;
  header->signal_value = 1;
  auto object = qel::system::XObject::GetNativeObject(kernel(), header);
  ASSERT_TRUE(object);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(object->Wait(0, 0, 0, nullptr), qel::X_STATUS_SUCCESS);
        // fetch_add returns the count before the add. The sole owner sees 0; a second thread let
        // in at the same time would see 1 and be counted as an overlap.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Yielding while holding the mutant gives the other threads a chance to run inside the
        // guarded stretch, so broken exclusion is more likely to show.
        std::this_thread::yield();
        // The count must drop before the release. After it, the next owner could enter first, read
        // 1 and report an overlap that never happened.
        inside.fetch_sub(1);
        EXPECT_EQ(static_cast<XMutant*>(object.get())->ReleaseMutant(0, false, false),
                  qel::X_STATUS_SUCCESS);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(XSyncTest, OnlyTheFirstSystemListenerGetsTheStartupNotifications) {
  object_ref<XNotifyListener> other_area(new XNotifyListener(kernel()));
  // Mask bit n accepts area n. This listener is created first but lacks bit 0, so it neither
  // receives the startup notifications nor uses them up for the next listener.
  other_area->Initialize(0x2, 0);
  object_ref<XNotifyListener> first(new XNotifyListener(kernel()));
  first->Initialize(0x3, 0);
  object_ref<XNotifyListener> second(new XNotifyListener(kernel()));
  second->Initialize(0x1, 0);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  std::uint32_t id = 0;
  std::uint32_t data = 0;
  while (first->DequeueNotification(&id, &data)) got.emplace_back(id, data);
  // Pairs of id and data. Comparing whole vectors checks order and repeats as well, so the doubled
  // entries are part of the expectation.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {9, 1}, {9, 0}, {10, 1}, {10, 1}, {18, 0}, {18, 0}, {19, 0}, {19, 0}};
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(second->DequeueNotification(&id, &data));
  EXPECT_FALSE(other_area->DequeueNotification(&id, &data));

  // A broadcast reaches whoever accepts its area and version.
  const std::uint32_t area1 = (1u << 25) | 5;
  // The area sits from bit 25 up and the version from bit 16. This id has area 1 and version 0, so
  // masks 0x2 and 0x3 accept it and 0x1 does not.
  kernel()->BroadcastNotification(area1, 42);
  kernel()->BroadcastNotification((1u << 25) | (3u << 16) | 6, 43);  // version 3: nobody
  for (XNotifyListener* listener : {other_area.get(), first.get()}) {
    ASSERT_TRUE(listener->DequeueNotification(&id, &data));
    EXPECT_EQ(id, area1);
    EXPECT_EQ(data, 42u);
    // An empty queue after one notification shows that the version 3 broadcast was not queued,
    // although its area matched.
    EXPECT_FALSE(listener->DequeueNotification(&id, &data));
  }
  EXPECT_FALSE(second->DequeueNotification(&id, &data));
}

TEST_F(XSyncTest, FiberNamesAreMadeOnceAndFibersAreKeptByAddress) {
  EXPECT_STREQ(kernel()->GetOrCreateFiberName(0x1234, "Worker"), "Fiber 00001234 (Worker)");
  // The name is fixed by the first call for an address; a later call with another name gets the
  // stored one back.
  EXPECT_STREQ(kernel()->GetOrCreateFiberName(0x1234, "Other"), "Fiber 00001234 (Worker)");
  qel::system::FiberInfo info;
  info.id = 7;
  info.converted = true;
  kernel()->RegisterFiber(0x4000, info);
  ASSERT_NE(kernel()->LookupFiber(0x4000), nullptr);
  EXPECT_EQ(kernel()->LookupFiber(0x4000)->id, 7u);
  kernel()->UnregisterFiber(0x4000);
  EXPECT_EQ(kernel()->LookupFiber(0x4000), nullptr);
}

TEST_F(XSyncTest, TitleTerminateRoutinesKeepTheirOrder) {
  kernel()->RegisterTitleTerminateNotification(0x100, 1);
  kernel()->RegisterTitleTerminateNotification(0x200, 2);
  kernel()->RegisterTitleTerminateNotification(0x100, 3);
  // Removal takes only the oldest entry for the routine. The list 0x100/1, 0x200/2, 0x100/3
  // becomes 0x200/2, 0x100/3.
  kernel()->RemoveTitleTerminateNotification(0x100);
  const auto list = kernel()->terminate_notifications();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].guest_routine, 0x200u);
  EXPECT_EQ(list[1].guest_routine, 0x100u);
  EXPECT_EQ(list[1].priority, 3u);
}

TEST_F(XSyncTest, ImmediateCompletionWritesTheRecordAndSetsTheEvent) {
  // The plain form writes length 0 even for result 5. The immediate form writes 0 for result 0 but
  // 0xFFFFFFFF for result 1.
  struct Case {
    bool immediate;
    std::uint32_t result;
    std::uint32_t length;
  } cases[] = {{false, 5, 0}, {true, 0, 0}, {true, 1, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.immediate << " " << c.result);
    object_ref<XEvent> event = MakeEvent(true, false);
    const std::uint32_t overlapped = MakeOverlapped(event->handle(), 0, 0xABCD);
    if (c.immediate) {
      kernel()->CompleteOverlappedImmediate(overlapped, c.result);
    } else {
      kernel()->CompleteOverlapped(overlapped, c.result);
    }
    auto* record = Overlapped(overlapped);
    EXPECT_EQ(record->result, c.result);
    EXPECT_EQ(record->extended_error, c.result);
    EXPECT_EQ(record->length, c.length);
    // Immediate forms name the caller (a host thread here: no handle).
    EXPECT_EQ(record->context, c.immediate ? 0u : 0xABCDu);
    EXPECT_TRUE(Signalled(event.get()));
  }
}

TEST_F(XSyncTest, CompletionQueuesTheRoutineToTheRequestingThread) {
  // The thread is created suspended so that it cannot run and take the queued routine off its list
  // before the test reads it.
  object_ref<XThread> thread(
      new XThread(kernel(), 0, 0, 0x82000100, 0, XThread::kCreateSuspended, true, false));
  ASSERT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
  const std::uint32_t overlapped = MakeOverlapped(0, 0x82000500, thread->handle());
  kernel()->CompleteOverlappedEx(overlapped, 3, 4, 16);
  const std::uint32_t head = thread->guest_object() + 0x7C;
  ASSERT_FALSE(qel::system::util::IsGuestListEmpty(&memory(), head));
  // The list links to the entry inside the APC record, which lies 8 bytes in, so subtracting 8
  // gives the start of the record.
  const std::uint32_t apc = qel::system::util::GuestListEntry(&memory(), head)->flink_ptr - 8;
  auto* record = memory().TranslateVirtual<qel::system::XAPC*>(apc);
  EXPECT_EQ(record->normal_routine, 0x82000500u);
  // The routine receives the result, the length and the record's address. The extended error, 4,
  // is not among these arguments.
  EXPECT_EQ(record->normal_context, 3u);
  EXPECT_EQ(record->arg1, 16u);
  EXPECT_EQ(record->arg2, overlapped);
  thread->Terminate(0);
  qel::thread::Wait(thread->thread(), false, std::chrono::seconds(5));
}

TEST_F(XSyncTest, DeferredCompletionIsPendingUntilTheDispatchThreadCompletesIt) {
  SetTitle();
  object_ref<XEvent> first_done = MakeEvent(true, false);
  object_ref<XEvent> second_done = MakeEvent(true, false);
  const std::uint32_t first = MakeOverlapped(first_done->handle());
  const std::uint32_t second = MakeOverlapped(second_done->handle());
  // Guards `steps`, which the callbacks fill on the dispatch thread and the test reads at the end.
  std::mutex mutex;
  std::vector<std::string> steps;
  auto note = [&](std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  };
  // The value the callback returns, 6, ends up as both result and extended error.
  kernel()->CompleteOverlappedDeferred(
      [&]() -> qel::X_RESULT {
        note("first");
        return 6;
      },
      first, [&] { note("pre"); }, [&] { note("post"); });
  // Here the callback returns nothing: result 0, extended error 7 and length 24 are given up
  // front. Both the pre and post callbacks may be null.
  kernel()->CompleteOverlappedDeferredEx([&] { note("second"); }, second, 0, 7, 24, nullptr,
                                         nullptr);
  EXPECT_EQ(Overlapped(first)->result, qel::X_ERROR_IO_PENDING);
  EXPECT_EQ(Overlapped(second)->result, qel::X_ERROR_IO_PENDING);

  // Waiting for the second request is enough, because the dispatch thread works through requests
  // in the order they were queued; the first must be complete by then.
  ASSERT_EQ(qel::thread::Wait(second_done->GetWaitHandle(), false, std::chrono::seconds(10)),
            qel::thread::WaitResult::kSuccess);
  EXPECT_TRUE(Signalled(first_done.get()));
  EXPECT_EQ(Overlapped(first)->result, 6u);
  EXPECT_EQ(Overlapped(first)->extended_error, 6u);
  EXPECT_EQ(Overlapped(first)->length, 0u);
  EXPECT_EQ(Overlapped(second)->result, 0u);
  EXPECT_EQ(Overlapped(second)->extended_error, 7u);
  EXPECT_EQ(Overlapped(second)->length, 24u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(steps, (std::vector<std::string>{"pre", "first", "post", "second"}));
}

TEST_F(XSyncTest, TheDispatchThreadStartsOnceAndIsAGuestVisibleHostThread) {
  SetTitle();
  auto dispatch = kernel()->dispatch_thread();
  ASSERT_TRUE(dispatch);
  EXPECT_FALSE(dispatch->is_guest_thread());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the name open.
  EXPECT_EQ(dispatch->name().rfind("Kernel Dispatch (", 0), 0u);
  EXPECT_NE(dispatch->guest_object(), 0u);
  SetTitle();
  // `dispatch` still holds a reference to the first thread object, so equal pointers mean the same
  // thread and not a new one at a reused address.
  EXPECT_EQ(kernel()->dispatch_thread().get(), dispatch.get());
}

}  // namespace
