/*
 * Tests the base kernel object: binding guest dispatcher headers to host objects, laying out guest
 * bodies, naming, handle counting, saving, and waiting. Binding writes a marker and the handle
 * into the guest header, and later lookups use these to reach the same object. The wait tests
 * attach real host wait handles and record callback ids in a shared vector, so both the returned
 * status and the order of callbacks can be compared. Handle values and byte offsets are checked
 * exactly, since guest memory and saved records depend on them.
 */
#include "qel/system/xobject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/xmemory.h"
#include "qel/system/xevent.h"
#include "qel/system/xmutant.h"
#include "qel/system/xsemaphore.h"

namespace {

using qel::X_STATUS_ABANDONED_WAIT_0;
using qel::X_STATUS_TIMEOUT;
using qel::X_STATUS_USER_APC;
using qel::system::object_ref;
using qel::system::XObject;
using qel::test::TestObject;
using Type = XObject::Type;

// Waits take the timeout by address: a pointer to zero polls and returns at once, while a null
// pointer waits without limit.
constexpr std::int64_t kPoll = 0;

class XObjectTest : public qel::test::KernelObjectTest {
 protected:
  // A zero-filled guest dispatcher header of `kind` with `signal_value`.
  std::uint32_t GuestHeader(std::uint8_t kind, std::uint32_t signal_value,
                            std::uint32_t body_size = 16) {
    // The default of 16 bytes covers the kind at 0, the signal value at 4, the marker at 8 and the
    // handle at 12. A semaphore needs 20, since its limit sits at 16.
    const std::uint32_t address = memory().SystemHeapAlloc(body_size);
    EXPECT_NE(address, 0u);
    guest_.Write8(address, kind);
    guest_.Write32(address + 4, signal_value);
    return address;
  }
  void* Host(std::uint32_t address) { return memory().TranslateVirtual(address); }

  // Asks the heap for the size of the region at the address; a size of zero counts as freed. The
  // query itself must succeed in both cases.
  bool IsAllocated(std::uint32_t address) {
    std::uint32_t size = 0;
    EXPECT_TRUE(memory().LookupHeap(address)->QuerySize(address, &size));
    return size != 0;
  }
};

TEST_F(XObjectTest, AGuestEventHeaderIsBoundOnceAndFoundAgain) {
  const std::uint32_t header = GuestHeader(1, 1);
  auto object = XObject::GetNativeObject(kernel(), Host(header));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->type(), Type::Event);
  EXPECT_FALSE(static_cast<qel::system::XEvent*>(object.get())->is_manual_reset());
  const std::uint8_t* bytes = memory().TranslateVirtual(header);
  // Binding writes the letters "QEL" and a zero at offset 8, then the handle at offset 12. This
  // pair is what marks the header as already bound.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes + 8, bytes + 12),
            (std::vector<std::uint8_t>{0x51, 0x45, 0x4C, 0x00}));
  EXPECT_EQ(guest_.Read32(header + 12), object->handle());
  EXPECT_EQ(object->guest_object(), 0u);  // the guest owns this body

  auto again = XObject::GetNativeObject(kernel(), Host(header));
  // The second lookup must yield the same object, otherwise two host events would stand for one
  // guest event and a signal on one would be missed by waiters on the other.
  EXPECT_EQ(again.get(), object.get());

  // A signalled auto-reset event: one wait takes the signal.
  EXPECT_EQ(object->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(object->Wait(0, 0, 0, &kPoll), X_STATUS_TIMEOUT);

  // Once the handle is closed the header names nothing, and nothing new is
  // made for it.
  ASSERT_EQ(object->Delete(), qel::X_STATUS_SUCCESS);
  EXPECT_FALSE(XObject::GetNativeObject(kernel(), Host(header)));
}

TEST_F(XObjectTest, GuestHeadersGetTheObjectOfTheirKind) {
  // An as_type of -1 means the kind byte in the header decides; another value overrides it. So
  // kind 3 alone makes nothing, kind 3 as 5 makes a semaphore, and a valid semaphore header asked
  // for as 4 is refused.
  struct Case {
    const char* name;
    std::uint8_t kind;
    std::int32_t as_type;
    bool made;
    Type type;
  } cases[] = {
      {"manual-reset event", 0, -1, true, Type::Event},
      {"mutant", 2, -1, true, Type::Mutant},
      {"semaphore", 5, -1, true, Type::Semaphore},
      {"kind 3", 3, -1, false, Type::Event},
      {"kind 3 as a semaphore", 3, 5, true, Type::Semaphore},
      {"semaphore as kind 4", 5, 4, false, Type::Event},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t header = GuestHeader(c.kind, 1, 20);
    guest_.Write32(header + 16, 3);  // a semaphore's limit
    // Copies the header before the call, because a refused header must come back byte for byte
    // unchanged, with neither marker nor handle written.
    const std::vector<std::uint8_t> before(memory().TranslateVirtual(header),
                                           memory().TranslateVirtual(header) + 20);
    auto object = XObject::GetNativeObject(kernel(), Host(header), c.as_type);
    ASSERT_EQ(static_cast<bool>(object), c.made);
    if (!c.made) {
      EXPECT_EQ(std::vector<std::uint8_t>(memory().TranslateVirtual(header),
                                          memory().TranslateVirtual(header) + 20),
                before);
      // The type column is only a filler in refused cases, so it is not compared.
      continue;
    }
    EXPECT_EQ(object->type(), c.type);
    EXPECT_EQ(guest_.Read32(header + 12), object->handle());
  }
}

TEST_F(XObjectTest, AGuestManualResetEventStaysSignalled) {
  auto object = XObject::GetNativeObject(kernel(), Host(GuestHeader(0, 1)));
  ASSERT_TRUE(object);
  EXPECT_TRUE(static_cast<qel::system::XEvent*>(object.get())->is_manual_reset());
  // Two successful polls in a row separate manual reset from auto reset, where the second would
  // time out.
  EXPECT_EQ(object->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(object->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
  auto unsignalled = XObject::GetNativeObject(kernel(), Host(GuestHeader(0, 0)));
  EXPECT_EQ(unsignalled->Wait(0, 0, 0, &kPoll), X_STATUS_TIMEOUT);
  // The signal value of 0 in the header made the event start unsignalled; setting it through the
  // object lets the next poll through.
  EXPECT_EQ(static_cast<qel::system::XEvent*>(unsignalled.get())->Set(0, false), 1);
  EXPECT_EQ(unsignalled->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
}

TEST_F(XObjectTest, AGuestMutantExcludesAWaiterOnAnotherThread) {
  auto object = XObject::GetNativeObject(kernel(), Host(GuestHeader(2, 0)));
  ASSERT_TRUE(object);
  ASSERT_NE(object->GetWaitHandle(), nullptr);
  // After this wait the test's thread owns the mutant.
  EXPECT_EQ(object->Wait(0, 0, 0, nullptr), qel::X_STATUS_SUCCESS);
  std::int64_t no_wait = 0;
  qel::X_STATUS other = qel::X_STATUS_SUCCESS;
  // Needs a real second thread, because a mutant's owner may take it again and a second wait here
  // would prove nothing. The join makes the result safe to read and ends the thread before its
  // captured locals go away.
  std::thread rival([&] { other = object->Wait(0, 0, 0, &no_wait); });
  rival.join();
  EXPECT_EQ(other, qel::X_STATUS_TIMEOUT);
}

TEST_F(XObjectTest, CreateNativeLaysOutTheBlockAndDestructionFreesIt) {
  std::uint32_t block = 0;
  std::uint32_t type_block = 0;
  {
    auto object = MakeObject(Type::Semaphore);
    auto* body = static_cast<std::uint8_t*>(object->CreateNative(20));
    ASSERT_NE(body, nullptr);
    const std::uint32_t native = object->guest_object();
    EXPECT_EQ(memory().TranslateVirtual(native), body);
    EXPECT_EQ(native % 8, 0u);
    // The body starts 24 bytes into the block. With the block aligned to 32, the body is aligned
    // to 8 but not to 32.
    block = native - 24;
    EXPECT_EQ(block % 32, 0u);
    type_block = guest_.Read32(block + 16);
    EXPECT_NE(type_block, 0u);
    // 44 bytes: prefix zero except the type block's address; body zero
    // except the marker at block + 32 and the handle at block + 36.
    const std::uint8_t* bytes = memory().TranslateVirtual(block);
    // 24 bytes of prefix and 20 of body make the 44. Body offsets 8 and 12 become block offsets 32
    // and 36, which is why 32 to 39 are skipped here and checked separately below.
    for (std::uint32_t i = 0; i < 44; ++i) {
      SCOPED_TRACE(i);
      if (i >= 16 && i < 20) continue;
      if (i >= 32 && i < 40) continue;
      EXPECT_EQ(bytes[i], 0);
    }
    EXPECT_EQ(std::memcmp(bytes + 32, "QEL", 4), 0);
    EXPECT_EQ(guest_.Read32(block + 36), object->handle());
    for (std::uint32_t i = 0; i < 28; ++i) EXPECT_EQ(guest_.Read8(type_block + i), 0);
    EXPECT_TRUE(IsAllocated(block));
    EXPECT_TRUE(IsAllocated(type_block));
    // Closes the handle while the local reference still holds the object. The end of the block
    // drops that last reference, and only then are the two allocations expected to be gone.
    ASSERT_EQ(object->Delete(), qel::X_STATUS_SUCCESS);
  }
  EXPECT_FALSE(IsAllocated(block));
  EXPECT_FALSE(IsAllocated(type_block));
}

TEST_F(XObjectTest, SetAttributesNamesFromExactlyTheGivenBytes) {
  struct Case {
    const char* name;
    std::uint32_t attributes;
    std::string expected;
  } cases[] = {
      {"no attributes", 0, ""},
      {"five bytes, unterminated", GuestAttributes("Hello"), "Hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = MakeObject();
    object->SetAttributes(c.attributes);
    EXPECT_EQ(object->name(), c.expected);
    std::uint32_t found = 0;
    // The name must also reach the table's name map, and an empty name must not be entered there.
    const bool mapped = table()->GetObjectByName(c.expected, &found) == qel::X_STATUS_SUCCESS;
    EXPECT_EQ(mapped, !c.expected.empty());
    if (mapped) {
      EXPECT_EQ(found, object->handle());
    }
  }

  // A null name pointer and a zero length name nothing.
  const std::uint32_t no_pointer = GuestAttributes("Ignored");
  // The name pointer is at offset 4 of the attributes, and the length is at 0x10 of the same guest
  // block. Each object gets one of the two cleared while the other stays valid.
  guest_.Write32(no_pointer + 4, 0);
  const std::uint32_t no_length = GuestAttributes("Ignored");
  guest_.Write32(no_length + 0x10, 0);
  for (std::uint32_t attributes : {no_pointer, no_length}) {
    auto object = MakeObject();
    object->SetAttributes(attributes);
    EXPECT_TRUE(object->name().empty());
  }
  std::uint32_t found = 0;
  EXPECT_EQ(table()->GetObjectByName("Ignored", &found), qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(XObjectTest, DeletingAnObjectWithoutKernelStateSucceeds) {
  // Without a kernel state there is no table to ask: deleting has nothing to close and succeeds,
  // retaining reports an invalid handle, and releasing cannot be the last release.
  auto object = MakeUnlisted();
  EXPECT_EQ(object->Delete(), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(object->RetainHandle(), qel::X_STATUS_INVALID_HANDLE);
  EXPECT_FALSE(object->ReleaseHandle());
}

TEST_F(XObjectTest, ReleaseHandleIsTrueOnlyForTheLastReference) {
  bool destroyed = false;
  auto* object = new TestObject(kernel(), Type::Event);
  object->NoteDestruction(&destroyed);
  object->Release();  // only the table holds it
  // Raises the handle's count to two, so the first release returns false and the second returns
  // true and destroys the object. The pointer must not be used after that.
  ASSERT_EQ(object->RetainHandle(), qel::X_STATUS_SUCCESS);
  EXPECT_FALSE(object->ReleaseHandle());
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(object->ReleaseHandle());
  EXPECT_TRUE(destroyed);
}

TEST_F(XObjectTest, TheSaveRecordListsTheHandles) {
  auto object = MakeObject();
  // The object's own handle is 0xF8000004 and the extras follow in steps of 4: ...08, ...0C and
  // ...10. Removing the first two leaves a gap, so a record that stored just a first handle and a
  // count could not pass.
  std::uint32_t extra[3] = {};
  for (auto& handle : extra)
    ASSERT_EQ(table()->AddHandle(object.get(), &handle), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(table()->RemoveHandle(extra[0]), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(table()->RemoveHandle(extra[1]), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(object->handles(), (std::vector<std::uint32_t>{0xF8000004, 0xF8000010}));

  std::uint8_t buffer[64] = {};
  qel::stream::ByteStream out(buffer, sizeof(buffer));
  EXPECT_TRUE(object->SaveObject(&out));
  ASSERT_EQ(out.offset(), 20u);
  // Five 32-bit words, lowest byte first: no owned body, no guest address, a count of 2, then
  // 0xF8000004 and 0xF8000010.
  const std::uint8_t expected[20] = {0, 0, 0,    0, 0, 0,    0,    0, 2, 0,
                                     0, 0, 0x04, 0, 0, 0xF8, 0x10, 0, 0, 0xF8};
  EXPECT_EQ(std::memcmp(buffer, expected, 20), 0);

  // Restoring re-attaches every handle to the new object.
  ASSERT_EQ(table()->RemoveHandle(0xF8000004), qel::X_STATUS_SUCCESS);
  // Frees both table slots, since the restored object has to get exactly the same handle values
  // back. The guest program may still hold them.
  ASSERT_EQ(table()->RemoveHandle(0xF8000010), qel::X_STATUS_SUCCESS);
  auto restored = MakeUnlisted();
  // Restoring enters handles into the kernel's table, so the kernel state has to be set first.
  restored->set_kernel_state(kernel());
  qel::stream::ByteStream in(buffer, 20);
  EXPECT_TRUE(restored->RestoreObject(&in));
  EXPECT_EQ(restored->handles(), (std::vector<std::uint32_t>{0xF8000004, 0xF8000010}));
  EXPECT_EQ(table()->LookupObject<XObject>(0xF8000010).get(), restored.get());
  EXPECT_EQ(restored->guest_object(), 0u);
}

TEST(XObjectTimeouts, TicksBecomeMilliseconds) {
  // Negative ticks are relative times of 100 ns each, so 10,000 make one millisecond and the
  // division rounds toward zero: -9,999 gives 0 and -10,000 gives 1. Long waits are capped at
  // 0xFFFFFFFE. LLONG_MIN is included because its negation does not fit in 64 bits.
  struct Case {
    std::int64_t ticks;
    std::uint32_t millis;
  } cases[] = {
      {0, 0},
      {1, 0},
      {1'000'000'000, 0},  // absolute due times poll
      {-1, 0},
      {-9'999, 0},
      {-10'000, 1},
      {-10'000'000, 1'000},
      {-42'949'672'940'000, 0xFFFFFFFE},  // 0xFFFFFFFE ms
      {-42'949'672'950'000, 0xFFFFFFFE},  // 0xFFFFFFFF ms would mean no limit
      {-42'949'672'960'000, 0xFFFFFFFE},  // 2^32 ms would wrap to 0
      {LLONG_MIN, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(TestObject::TimeoutTicksToMs(c.ticks), c.millis);
  }
}

class XObjectWaitTest : public XObjectTest {
 protected:
  // Takes ownership of the host handle and makes the object append `id` to callbacks_ when its
  // wait callback runs. The vector is a fixture member, so it outlives the objects local to a
  // test.
  object_ref<TestObject> Waitable(std::unique_ptr<qel::thread::WaitHandle> handle, int id) {
    auto object = MakeObject();
    object->set_wait_handle(std::move(handle));
    object->NoteCallbacks(&callbacks_, id);
    return object;
  }
  // A mutant whose owner ended without releasing it.
  static std::unique_ptr<qel::thread::Mutant> AbandonedMutant() {
    // Created unowned, so the short-lived thread can take it. The join guarantees that the owner
    // has ended before the mutant is handed out; otherwise a wait could find it still owned.
    auto mutant = qel::thread::Mutant::Create(false);
    std::thread owner([&] { qel::thread::Wait(mutant.get(), false); });
    owner.join();
    return mutant;
  }

  std::vector<int> callbacks_;
};

TEST_F(XObjectWaitTest, HostWaitResultsBecomeGuestStatuses) {
  const std::int64_t one_ms = -10'000;
  struct Case {
    const char* name;
    // A factory rather than a finished handle, so that each setup runs right before its own wait.
    // If the user callback were queued while the table is built, the earlier 1 ms alertable case
    // would pick it up and return the wrong status.
    std::function<std::unique_ptr<qel::thread::WaitHandle>()> make;
    std::uint32_t alertable;
    const std::int64_t* timeout;
    qel::X_STATUS expected;
    bool callback;
  } cases[] = {
      {"signalled", [] { return qel::thread::Event::CreateManualResetEvent(true); }, 0, &kPoll,
       qel::X_STATUS_SUCCESS, true},
      {"not signalled, polled", [] { return qel::thread::Event::CreateManualResetEvent(false); }, 0,
       &kPoll, X_STATUS_TIMEOUT, false},
      {"not signalled, 1 ms alertable",
       [] { return qel::thread::Event::CreateManualResetEvent(false); }, 1, &one_ms,
       X_STATUS_TIMEOUT, false},
      {"abandoned mutant", [] { return AbandonedMutant(); }, 0, nullptr, X_STATUS_ABANDONED_WAIT_0,
       false},
      {"user callback in an alertable wait",
       [] {
         qel::thread::Thread::GetCurrentThread()->QueueUserCallback([] {});
         return qel::thread::Event::CreateManualResetEvent(false);
       },
       1, nullptr, X_STATUS_USER_APC, false},
      {"no wait handle", [] { return nullptr; }, 1, nullptr, qel::X_STATUS_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callbacks_.clear();
    auto object = Waitable(c.make(), 1);
    EXPECT_EQ(object->Wait(0, 0, c.alertable, c.timeout), c.expected);
    // Taking an abandoned mutant does not run the callback, nor does the success returned for an
    // object without a wait handle.
    EXPECT_EQ(callbacks_, c.callback ? std::vector<int>{1} : std::vector<int>{});
    if (c.expected == X_STATUS_ABANDONED_WAIT_0) {
      // This thread owns the mutant now; give it back before it goes.
      static_cast<qel::thread::Mutant*>(object->GetWaitHandle())->Release();
    }
  }
}

TEST_F(XObjectWaitTest, AFailedWaitIsAFailureNotAnAbandonedWait) {
  auto signalled = Waitable(qel::thread::Event::CreateManualResetEvent(true), 1);
  auto mutant = Waitable(qel::thread::Mutant::Create(false), 2);
  // Signalling a mutant the caller does not own fails the wait; 0x80 would
  // read as success to the guest.
  EXPECT_EQ(XObject::SignalAndWait(mutant.get(), signalled.get(), 0, 0, 0, &kPoll),
            qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(callbacks_.empty());
  // Makes this thread the owner, so the release inside the second SignalAndWait can succeed. This
  // wait also records id 2.
  ASSERT_EQ(mutant->Wait(0, 0, 0, nullptr), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(XObject::SignalAndWait(mutant.get(), signalled.get(), 0, 0, 0, &kPoll),
            qel::X_STATUS_SUCCESS);
  // The 2 comes from the plain wait on the mutant and the 1 from waiting on the event. Signalling
  // the mutant adds no entry, and the failed attempt added none either.
  EXPECT_EQ(callbacks_, (std::vector<int>{2, 1}));
}

TEST_F(XObjectWaitTest, ObjectsWithoutAWaitHandleAreNotWaitedOn) {
  for (Type type :
       {Type::IOCompletion, Type::SymbolicLink, Type::Socket, Type::Enumerator, Type::Module}) {
    SCOPED_TRACE(XObject::TypeName(type));
    auto object = MakeObject(type);
    object->NoteCallbacks(&callbacks_, 9);
    // The null timeout shows that the call returns at once: a real wait here would hang the test.
    EXPECT_EQ(object->Wait(0, 0, 1, nullptr), qel::X_STATUS_SUCCESS);
  }
  EXPECT_TRUE(callbacks_.empty());
}

TEST_F(XObjectWaitTest, WaitForAnyReportsTheSignalledIndex) {
  auto first = Waitable(qel::thread::Event::CreateManualResetEvent(false), 1);
  auto second = Waitable(qel::thread::Event::CreateManualResetEvent(false), 2);
  auto third = Waitable(qel::thread::Event::CreateManualResetEvent(true), 3);
  XObject* objects[] = {first.get(), second.get(), third.get()};
  // The third argument selects the mode: 1 waits for any object, 0 for all. The signalled event is
  // at index 2, so the status is 2 and only its callback runs.
  EXPECT_EQ(XObject::WaitMultiple(3, objects, 1, 0, 0, 0, nullptr), 2u);
  EXPECT_EQ(callbacks_, (std::vector<int>{3}));

  XObject* none_signalled[] = {first.get(), second.get()};
  EXPECT_EQ(XObject::WaitMultiple(2, none_signalled, 1, 0, 0, 0, &kPoll), X_STATUS_TIMEOUT);

  auto abandoned = Waitable(AbandonedMutant(), 4);
  XObject* with_abandoned[] = {first.get(), abandoned.get()};
  // The abandoned mutant is at index 1, so the index is added to the base status: 0x80 + 1 = 0x81.
  EXPECT_EQ(XObject::WaitMultiple(2, with_abandoned, 1, 0, 0, 0, &kPoll),
            X_STATUS_ABANDONED_WAIT_0 + 1);
  // This thread owns it now; give it back before it is destroyed.
  EXPECT_TRUE(static_cast<qel::thread::Mutant*>(abandoned->GetWaitHandle())->Release());

  auto no_handle = MakeObject(Type::IOCompletion);
  // Unlike a single wait, which succeeds at once without a handle, a multiple wait fails as a
  // whole if one of its objects has none. An empty list fails too.
  XObject* with_unwaitable[] = {first.get(), no_handle.get()};
  EXPECT_EQ(XObject::WaitMultiple(2, with_unwaitable, 1, 0, 0, 0, &kPoll),
            qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(XObject::WaitMultiple(0, objects, 1, 0, 0, 0, &kPoll), qel::X_STATUS_UNSUCCESSFUL);
  // Still just the 3 from the first wait: the timeout, the abandoned mutant and the two failures
  // ran no callback.
  EXPECT_EQ(callbacks_, (std::vector<int>{3}));
}

TEST_F(XObjectWaitTest, WaitForAllCallsEveryCallbackInOrder) {
  // Manual-reset events stay signalled after the wait, so `first` can be used again below.
  auto first = Waitable(qel::thread::Event::CreateManualResetEvent(true), 1);
  auto second = Waitable(qel::thread::Event::CreateManualResetEvent(true), 2);
  auto third = Waitable(qel::thread::Event::CreateManualResetEvent(true), 3);
  XObject* objects[] = {first.get(), second.get(), third.get()};
  EXPECT_EQ(XObject::WaitMultiple(3, objects, 0, 0, 0, 0, nullptr), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(callbacks_, (std::vector<int>{1, 2, 3}));

  auto unsignalled = Waitable(qel::thread::Event::CreateManualResetEvent(false), 4);
  XObject* not_all[] = {first.get(), unsignalled.get()};
  EXPECT_EQ(XObject::WaitMultiple(2, not_all, 0, 0, 0, 0, &kPoll), X_STATUS_TIMEOUT);
  // One object twice cannot be waited for as all: the wait fails.
  XObject* twice[] = {first.get(), first.get()};
  EXPECT_EQ(XObject::WaitMultiple(2, twice, 0, 0, 0, 0, &kPoll), qel::X_STATUS_UNSUCCESSFUL);
  // Although `first` was signalled in both later waits, no callback ran, because neither wait was
  // satisfied as a whole.
  EXPECT_EQ(callbacks_, (std::vector<int>{1, 2, 3}));
}

TEST_F(XObjectTest, RestoreBuildsOnlyKindsWithARestorer) {
  std::uint8_t buffer[64] = {};
  qel::stream::ByteStream in(buffer, sizeof(buffer));
  EXPECT_FALSE(XObject::Restore(kernel(), Type::Timer, &in));
  EXPECT_FALSE(XObject::Restore(kernel(), Type::IOCompletion, &in));
  // The stream position shows that an unsupported kind is turned down before a byte is read.
  EXPECT_EQ(in.offset(), 0u);
}

}  // namespace
