// Event, semaphore, mutant and timer exports: record binding, named
// creation and the status of every release and cancel case.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest_thread_fixture.h"
#include "qel/system/xevent.h"
#include "qel/system/xmutant.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xtimer.h"

namespace {

using qel::system::XObject;

// Adds named object attributes and a view of the bindings to the fixture. The tests call exports
// by name with guest addresses and then look at the guest record and the host object behind it.
class SyncExportsTest : public qel::test::GuestThreadFixture {
 protected:
  // X_OBJECT_ATTRIBUTES naming `name`.
  std::uint32_t Attributes(const std::string& name) {
    // Builds three guest blocks that point at each other: the text, an 8-byte string descriptor
    // and the attributes. The text is copied without its terminator, since the descriptor carries
    // the length.
    const std::uint32_t text = Alloc(static_cast<std::uint32_t>(name.size()) + 1);
    std::memcpy(memory().TranslateVirtual(text), name.data(), name.size());
    const std::uint32_t string = Alloc(8);
    guest_.Write8(string, 0);
    // Low byte of a big-endian 16-bit length: "Twice" gives 00 05. With only this byte holding the
    // size, names must stay below 256 characters.
    guest_.Write8(string + 1, static_cast<std::uint8_t>(name.size()));
    guest_.Write8(string + 3, static_cast<std::uint8_t>(name.size()));
    Write32(string + 4, text);
    const std::uint32_t attributes = Alloc(12);
    // The name pointer sits at offset 4, and it is the only field of the attributes set here.
    Write32(attributes + 4, string);
    return attributes;
  }
  XObject* Object(std::uint32_t handle) {
    // Returns a plain pointer that holds no reference. It may be used only while something else,
    // such as the open handle, keeps the object alive.
    return kernel()->object_table()->LookupObject<XObject>(handle).get();
  }
  // The object bound to a guest record, or null.
  XObject* Bound(std::uint32_t record) {
    return XObject::GetNativeObject(kernel(), memory().TranslateVirtual(record)).get();
  }
  bool HasBindingMark(std::uint32_t record) {
    // A bound record has these four bytes at offset 8 and the object's handle at offset 12. They
    // are compared as bytes, so byte order plays no part.
    return std::memcmp(memory().TranslateVirtual(record + 8), "QEL\0", 4) == 0;
  }
};

TEST_F(SyncExportsTest, NamedCreateReturnsTheSameObjectTheSecondTime) {
  struct Case {
    const char* create;
    std::uint32_t arg2;
    std::uint32_t arg3;
    XObject::Type type;
  } cases[] = {
      {"NtCreateEvent", 0, 0, XObject::Type::Event},
      {"NtCreateSemaphore", 1, 4, XObject::Type::Semaphore},
      {"NtCreateMutant", 0, 0, XObject::Type::Mutant},
      {"NtCreateTimer", 1, 0, XObject::Type::Timer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create);
    // The name includes the export's name, so the four cases cannot find each other's objects.
    const std::uint32_t attributes = Attributes(std::string("Shared") + c.create);
    const std::uint32_t first = Alloc(4);
    const std::uint32_t second = Alloc(4);
    // Status 0 means a new object. The repeat below must give 0x40000000, the NT status for a name
    // that exists already, which counts as success because its sign bit is clear.
    EXPECT_EQ(HostCall(c.create, {first, attributes, c.arg2, c.arg3}), 0u);
    // Different arguments the second time: they are ignored.
    EXPECT_EQ(HostCall(c.create, {second, attributes, 1, 7}), 0x40000000u);
    ASSERT_NE(Read32(first), 0u);
    XObject* object = Object(Read32(first));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->type(), c.type);
    // Compares the objects and not the handle values, since two handles may lead to one object.
    EXPECT_EQ(Object(Read32(second)), object);
    // With no out pointer the second create still answers that it exists.
    EXPECT_EQ(HostCall(c.create, {0, attributes, 0, 0}), 0x40000000u);
  }
}

TEST_F(SyncExportsTest, ClosingOneOfTwoNamedHandlesLeavesTheOtherUsable) {
  const std::uint32_t attributes = Attributes("Twice");
  // Room for two handles: the first create writes at out, the second at out + 4.
  const std::uint32_t out = Alloc(8);
  ASSERT_EQ(HostCall("NtCreateEvent", {out, attributes, 0, 0}), 0u);
  ASSERT_EQ(HostCall("NtCreateEvent", {out + 4, attributes, 0, 0}), 0x40000000u);
  const std::uint32_t first = Read32(out);
  const std::uint32_t second = Read32(out + 4);
  ASSERT_TRUE(qel::XSucceeded(kernel()->object_table()->ReleaseHandle(first)));
  // The name was opened twice, so giving up the first handle must neither destroy the event nor
  // make the second handle invalid.
  EXPECT_EQ(HostCall("NtSetEvent", {second, 0}), 0u);
  EXPECT_EQ(PollWait(second), 0u);
}

TEST_F(SyncExportsTest, ANameOfAnotherKindMakesANewObject) {
  const std::uint32_t attributes = Attributes("Mixed");
  const std::uint32_t out = Alloc(8);
  ASSERT_EQ(HostCall("NtCreateMutant", {out, attributes, 0}), 0u);
  // Answers 0 and not 0x40000000: the mutant called "Mixed" does not count as an existing event,
  // so name lookup has to take the kind into account.
  EXPECT_EQ(HostCall("NtCreateEvent", {out + 4, attributes, 0, 0}), 0u);
  XObject* event = Object(Read32(out + 4));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type(), XObject::Type::Event);
  EXPECT_NE(event, Object(Read32(out)));
}

TEST_F(SyncExportsTest, KeInitializeEventBindsTheGuestRecord) {
  // Type 0 is a notification event, which stays set until it is reset, and type 1 a
  // synchronization event, which releases one waiter and clears itself. All four pairs of type and
  // initial state are covered.
  struct Case {
    std::uint32_t type;
    std::uint32_t state;
    bool manual_reset;
  } cases[] = {{0, 0, true}, {0, 1, true}, {1, 0, false}, {1, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.state);
    const std::uint32_t record = Alloc(16);
    // Fills the record with a value the call should not leave behind, so the zeros expected at
    // offsets 1 to 3 must have been written by it.
    memory().Fill(record, 16, 0xAA);
    HostCall("KeInitializeEvent", {record, c.type, c.state});
    EXPECT_EQ(Read8(record), c.type);
    EXPECT_EQ(Read8(record + 1), 0);  // absolute
    EXPECT_EQ(Read8(record + 2), 0);
    EXPECT_EQ(Read8(record + 3), 0);
    EXPECT_EQ(Read32(record + 4), c.state);
    ASSERT_TRUE(HasBindingMark(record));
    auto* event = static_cast<qel::system::XEvent*>(Object(Read32(record + 12)));
    ASSERT_NE(event, nullptr);
    // Ends the test on another kind of object before the XEvent members are used through the cast
    // pointer.
    ASSERT_EQ(event->type(), XObject::Type::Event);
    EXPECT_EQ(event->is_manual_reset(), c.manual_reset);
    // Starts at 2, which is neither state, so a Query that writes nothing cannot pass for a
    // correct answer.
    std::uint32_t signalled = 2;
    event->Query(nullptr, &signalled);
    EXPECT_EQ(signalled, c.state);
    // The record now finds the same object.
    EXPECT_EQ(Bound(record), event);
  }
}

TEST_F(SyncExportsTest, KeSetEventOnARecordTheGuestLaidOutBindsAnEventOnTheSpot) {
  const std::uint32_t record = Alloc(16);
  guest_.Write8(record, 0);  // notification event, not signalled
  // No KeInitializeEvent came before. The object has to be made from the record during this call,
  // and its type byte 0 is why the event turns out to be manual reset.
  EXPECT_EQ(HostCall("KeSetEvent", {record, 1, 0}), 1u);
  ASSERT_TRUE(HasBindingMark(record));
  auto* event = static_cast<qel::system::XEvent*>(Object(Read32(record + 12)));
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->is_manual_reset());
  std::uint32_t signalled = 0;
  event->Query(nullptr, &signalled);
  EXPECT_EQ(signalled, 1u);
  // Set, pulse and reset answer 1 whatever the state was.
  EXPECT_EQ(HostCall("KeSetEvent", {record, 1, 0}), 1u);
  EXPECT_EQ(HostCall("KePulseEvent", {record, 1, 0}), 1u);
  EXPECT_EQ(HostCall("KeResetEvent", {record}), 1u);
  event->Query(nullptr, &signalled);
  // The set above left the state at 1, so this 0 shows that the calls do change the event although
  // their answers are all alike.
  EXPECT_EQ(signalled, 0u);
}

TEST_F(SyncExportsTest, KeReleaseSemaphoreReturnsTheCountBefore) {
  const std::uint32_t record = Alloc(20);
  // Starts at 2 of at most 5. The record keeps the type 5 at offset 0, the count at 4 and the
  // limit at 16, hence its 20 bytes.
  HostCall("KeInitializeSemaphore", {record, 2, 5});
  EXPECT_EQ(Read8(record), 5);
  EXPECT_EQ(Read32(record + 4), 2u);
  EXPECT_EQ(Read32(record + 16), 5u);
  ASSERT_TRUE(HasBindingMark(record));
  EXPECT_EQ(HostCall("KeReleaseSemaphore", {record, 1, 1, 0}), 2u);
  // Releases two at once: the count was 2, became 3 with the call before, and is now 5, the limit.
  EXPECT_EQ(HostCall("KeReleaseSemaphore", {record, 1, 2, 0}), 3u);
  // Past the limit the count stays, and the call reports none.
  EXPECT_EQ(HostCall("KeReleaseSemaphore", {record, 1, 1, 0}), 0u);
  auto* semaphore = static_cast<qel::system::XSemaphore*>(Bound(record));
  ASSERT_NE(semaphore, nullptr);
  std::int32_t previous = -1;
  // The export's 0 could also mean a previous count of 0. Asking the object directly settles it: 5
  // + 1 is past the limit, so the release is refused.
  EXPECT_FALSE(semaphore->ReleaseSemaphore(1, &previous));
}

TEST_F(SyncExportsTest, TimerRecordsAreWrittenButBindNothing) {
  // The stored type byte is 8 plus the requested type, so 0 gives 8 and 1 gives 9.
  struct Case {
    std::uint32_t type;
    std::uint8_t stored;
  } cases[] = {{0, 8}, {1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::uint32_t record = Alloc(40);
    // The fill tells fields that are set to zero from fields that are left alone; the checks below
    // expect both.
    memory().Fill(record, 40, 0xAA);
    HostCall("KeInitializeTimerEx", {record, c.type, 3});
    EXPECT_EQ(Read8(record), c.stored);
    EXPECT_EQ(Read8(record + 1), 0xAA);  // absolute is not written
    EXPECT_EQ(Read8(record + 2), 3);
    EXPECT_EQ(Read8(record + 3), 0);
    EXPECT_EQ(Read32(record + 4), 0u);
    // An empty wait list is a head whose two links both point at itself, here offset 8. In a bound
    // event or semaphore record this place holds the mark and the handle.
    EXPECT_EQ(Read32(record + 8), record + 8);
    EXPECT_EQ(Read32(record + 12), record + 8);
    EXPECT_EQ(Read32(record + 16), 0u);
    EXPECT_EQ(Read32(record + 20), 0u);
    EXPECT_EQ(Read32(record + 24), 0xAAAAAAAAu);  // timer list untouched
    EXPECT_EQ(Read32(record + 32), 0xAAAAAAAAu);  // DPC untouched
    EXPECT_EQ(Read32(record + 36), 0u);
    // No object: record-based calls do nothing.
    EXPECT_EQ(HostCall("KeSetEvent", {record, 1, 0}), 0u);
    EXPECT_EQ(HostCall("KeReleaseSemaphore", {record, 1, 1, 0}), 0u);
    // The calls must not bind on the spot either, as KeSetEvent does for a record laid out as an
    // event.
    EXPECT_FALSE(HasBindingMark(record));
  }
}

TEST_F(SyncExportsTest, EventHandleExportsReportOneAsThePreviousState) {
  // Manual reset and clear at the start, so a successful poll does not use up the signal and only
  // the exports change the state.
  const std::uint32_t event = CreateEvent(true, false);
  const std::uint32_t previous = Alloc(4);
  Write32(previous, 0xAAAAAAAA);
  EXPECT_EQ(HostCall("NtSetEvent", {event, previous}), 0u);
  // The event was clear before the call, yet 1 is reported: the value is a fixed answer and not
  // the real earlier state.
  EXPECT_EQ(Read32(previous), 1u);
  EXPECT_EQ(PollWait(event), 0u);
  EXPECT_EQ(HostCall("NtClearEvent", {event}), 0u);
  // 0x102 is the NT timeout status, so a poll that returns it found the object not signalled.
  EXPECT_EQ(PollWait(event), 0x102u);
  Write32(previous, 0xAAAAAAAA);
  EXPECT_EQ(HostCall("NtPulseEvent", {event, previous}), 0u);
  EXPECT_EQ(Read32(previous), 1u);
  EXPECT_EQ(PollWait(event), 0x102u);  // a pulse with no waiter leaves it clear
  // The pointer for the previous state is optional; with 0 the call still succeeds.
  EXPECT_EQ(HostCall("NtSetEvent", {event, 0}), 0u);
}

TEST_F(SyncExportsTest, HandleExportsRefuseUnknownHandlesAndOtherKinds) {
  // Both objects start out not signalled, so the polls at the end would notice a refused call that
  // took effect all the same.
  const std::uint32_t semaphore = CreateSemaphore(0, 1);
  const std::uint32_t event = CreateEvent(false, false);
  struct Case {
    const char* name;
    std::uint32_t handle;
  } cases[] = {
      {"NtSetEvent", semaphore},    {"NtSetEvent", 0x1234},        {"NtPulseEvent", semaphore},
      {"NtClearEvent", 0x1234},     {"NtReleaseMutant", event},    {"NtReleaseMutant", 0},
      {"NtCancelTimer", semaphore}, {"NtReleaseSemaphore", event},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.handle);
    // 0xC0000008 is the NT status for an invalid handle. A live handle of the wrong kind gets the
    // same answer as a handle that was never given out.
    EXPECT_EQ(HostCall(c.name, {c.handle, 0, 0}), 0xC0000008u);
  }
  // Nothing was signalled by the refused calls.
  EXPECT_EQ(PollWait(semaphore), 0x102u);
  EXPECT_EQ(PollWait(event), 0x102u);
}

TEST_F(SyncExportsTest, SemaphoreReleaseStatuses) {
  const std::uint32_t semaphore = CreateSemaphore(1, 2);
  const std::uint32_t previous = Alloc(4);
  struct Case {
    std::uint32_t handle;
    std::uint32_t count;
    std::uint32_t status;
    std::uint32_t previous;
  } cases[] = {
      {semaphore, 1, 0, 1},           // 1 -> 2
      {semaphore, 1, 0xC000012B, 0},  // would pass the limit: no count
      {0x4321, 1, 0xC0000008, 0},     // unknown: 0 is still written
  };
  // The cases share one semaphore and depend on their order: the first brings it to its limit of
  // 2, which is why the second is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handle << " " << c.count);
    // Filled again for each case, so an expected 0 must come from the call and cannot be left over
    // from the case before.
    Write32(previous, 0xAAAAAAAA);
    EXPECT_EQ(HostCall("NtReleaseSemaphore", {c.handle, c.count, previous}), c.status);
    EXPECT_EQ(Read32(previous), c.previous);
  }
  // The count must be 2 now. Two polls take one each and the third times out, so the refused
  // release added nothing.
  EXPECT_EQ(PollWait(semaphore), 0u);
  EXPECT_EQ(PollWait(semaphore), 0u);
  EXPECT_EQ(PollWait(semaphore), 0x102u);
}

TEST_F(SyncExportsTest, ASemaphoreCountAboveItsLimitIsRefused) {
  const std::uint32_t out = Alloc(4);
  Write32(out, 0xAAAAAAAA);
  // Count 3 with limit 2 gives 0xC000000D, the NT status for an invalid parameter.
  EXPECT_EQ(HostCall("NtCreateSemaphore", {out, 0, 3, 2}), 0xC000000Du);
  // The handle slot is cleared on failure, so a caller that ignores the status reads 0 and no
  // stale value.
  EXPECT_EQ(Read32(out), 0u);
}

TEST_F(SyncExportsTest, OnlyTheOwnerReleasesAMutant) {
  const std::uint32_t out = Alloc(4);
  std::uint32_t mutant = 0;
  std::uint32_t owner_statuses[2] = {};
  const std::uint32_t owner = Start([&](PPCContext& ctx) {
    // The last argument 1 makes the creating thread the owner from the start.
    Call(ctx, "NtCreateMutant", {out, 0, 1});
    mutant = Read32(out);
    return 0u;
  });
  // Waits for the thread to finish; mutant is written there without a lock and may be read only
  // afterwards.
  ASSERT_TRUE(Ends(owner));
  ASSERT_NE(mutant, 0u);
  // Another thread (here: this host thread, then a guest thread) does not own it.
  EXPECT_EQ(HostCall("NtReleaseMutant", {mutant, 0}), 0xC0000046u);
  // 0xC0000046 is the NT status for a mutant the caller does not own. The check goes by thread, so
  // a valid handle is not enough to release it.
  EXPECT_EQ(RunOnGuestThread([&](PPCContext& ctx) {
              return Call(ctx, "NtReleaseMutant", {mutant, 0});
            }),
            0xC0000046u);
  // A thread that takes it through a wait releases it once.
  RunOnGuestThread([&](PPCContext& ctx) {
    // Created without an owner this time, so ownership can come only from the wait below.
    Call(ctx, "NtCreateMutant", {out, 0, 0});
    const std::uint32_t own = Read32(out);
    // The last 0 is a null timeout pointer, meaning no time limit. The mutant is free, so the wait
    // returns at once with this thread as owner.
    Call(ctx, "NtWaitForSingleObjectEx", {own, 0, 0, 0});
    owner_statuses[0] = Call(ctx, "NtReleaseMutant", {own, 0});
    // The first release gave up the only hold, so the same thread is now refused like a stranger.
    owner_statuses[1] = Call(ctx, "NtReleaseMutant", {own, 0});
    return 0u;
  });
  EXPECT_EQ(owner_statuses[0], 0u);
  EXPECT_EQ(owner_statuses[1], 0xC0000046u);
}

TEST_F(SyncExportsTest, TimerSetAndCancelStatuses) {
  const std::uint32_t out = Alloc(4);
  ASSERT_EQ(HostCall("NtCreateTimer", {out, 0, 0}), 0u);
  const std::uint32_t timer = Read32(out);
  const std::uint32_t state = Alloc(4);

  // Resume is ignored and leaves the timer unarmed.
  EXPECT_EQ(HostCall("NtSetTimerEx", {timer, Int64(-10000), 0, 0, 0, 1, 0, 0}), 0x40000025u);
  // Due times and timeouts count in units of 100 ns, and a negative value is relative to now. This
  // waits 100 ms for a timer asked to fire after 1 ms, so the timeout shows that it was never
  // armed.
  EXPECT_EQ(HostCall("NtWaitForSingleObjectEx", {timer, 0, 0, Int64(-100 * 10000)}), 0x102u);
  // A relative due time of 1 ms fires.
  EXPECT_EQ(HostCall("NtSetTimerEx", {timer, Int64(-10000), 0, 0, 0, 0, 0, 0}), 0u);
  // The 5 second limit only keeps a broken timer from hanging the test; the wait should end after
  // about 1 ms.
  EXPECT_EQ(HostCall("NtWaitForSingleObjectEx", {timer, 0, 0, Int64(-5000 * 10000ll)}), 0u);

  struct Case {
    std::uint32_t handle;
    std::uint32_t status;
  } cancels[] = {{timer, 0}, {0x4321, 0xC0000008}};
  for (const Case& c : cancels) {
    SCOPED_TRACE(c.handle);
    Write32(state, 0xAAAAAAAA);
    EXPECT_EQ(HostCall("NtCancelTimer", {c.handle, state}), c.status);
    // Both cases store 0: the timer has already fired and is no longer pending, and an unknown
    // handle still clears the slot.
    EXPECT_EQ(Read32(state), 0u);
  }
  // The due time is valid here, so the handle is the reason for the refusal.
  EXPECT_EQ(HostCall("NtSetTimerEx", {0x4321, Int64(-10000), 0, 0, 0, 0, 0, 0}), 0xC0000008u);
}

TEST_F(SyncExportsTest, ATimerRoutineRunsAsAnApcOnTheThreadThatSetIt) {
  const std::uint32_t due = Int64(-10000);
  // Ten seconds, far beyond the timer's 1 ms, so the delay can end early only through the APC.
  const std::uint32_t long_delay = Int64(-10 * 10000000ll);
  const std::uint32_t out = Alloc(4);
  std::uint32_t statuses[2] = {};
  std::vector<std::uint32_t> apcs_at_return;
  RunOnGuestThread([&](PPCContext& ctx) {
    Call(ctx, "NtCreateTimer", {out, 0, 1});
    // handle, due time, routine, mode, routine argument, resume, period.
    statuses[0] =
        Call(ctx, "NtSetTimerEx", {Read32(out), due, kRecordApcRoutine, 1, 0x66, 0, 0, 0});
    // The second argument makes the delay alertable, which lets a queued APC run on this thread.
    // The delay then ends with 0xC0, the NT status for a wait broken by a user APC, and not with
    // 0.
    statuses[1] = Call(ctx, "KeDelayExecutionThread", {1, 1, long_delay});
    // Read on the same thread right after the delay, so it shows that the routine had run by the
    // time the delay returned.
    apcs_at_return = ApcsRun();
    return 0u;
  });
  EXPECT_EQ(statuses[0], 0u);
  EXPECT_EQ(statuses[1], 0xC0u);
  // One entry with the routine argument 0x66: the routine ran once, and its argument arrived
  // unchanged.
  EXPECT_EQ(apcs_at_return, std::vector<std::uint32_t>{0x66});
}

TEST_F(SyncExportsTest, ANullDueTimeIsAnInvalidParameter) {
  const std::uint32_t out = Alloc(4);
  ASSERT_EQ(HostCall("NtCreateTimer", {out, 0, 1}), 0u);
  // The handle is valid and the other arguments are acceptable zeros, so the null pointer to the
  // due time is the only thing to refuse.
  EXPECT_EQ(HostCall("NtSetTimerEx", {Read32(out), 0, 0, 0, 0, 0, 0, 0}), 0xC000000Du);
  // Checked before the handle.
  EXPECT_EQ(HostCall("NtSetTimerEx", {0x4321, 0, 0, 0, 0, 0, 0, 0}), 0xC000000Du);
}

}  // namespace
