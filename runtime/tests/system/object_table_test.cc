#include "qel/system/object_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel_fixture.h"
#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xthread.h"
#include "qel/system/xtimer.h"

namespace {

using qel::X_STATUS_INVALID_HANDLE;
using qel::system::XObject;
using qel::system::util::ObjectTable;
using Type = XObject::Type;

class ObjectTableTest : public qel::test::KernelObjectTest {
 protected:
  std::uint32_t Add(XObject* object) {
    std::uint32_t handle = 0;
    EXPECT_EQ(table()->AddHandle(object, &handle), qel::X_STATUS_SUCCESS);
    return handle;
  }
  XObject* Lookup(std::uint32_t handle) {
    auto object = table()->LookupObject<XObject>(handle);
    return object.get();
  }
};

TEST_F(ObjectTableTest, HandlesCountUpAndFreedOnesAreReused) {
  EXPECT_EQ(table()->slot_count(), 0u);
  auto object = MakeUnlisted();
  EXPECT_EQ(Add(object.get()), 0xF8000004u);
  EXPECT_EQ(table()->slot_count(), 16384u);
  EXPECT_EQ(Add(object.get()), 0xF8000008u);
  EXPECT_EQ(Add(object.get()), 0xF800000Cu);
  EXPECT_EQ(object->handles(), (std::vector<std::uint32_t>{0xF8000004, 0xF8000008, 0xF800000C}));

  EXPECT_EQ(table()->RemoveHandle(0xF8000008), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(object->handles(), (std::vector<std::uint32_t>{0xF8000004, 0xF800000C}));
  EXPECT_EQ(Lookup(0xF8000008), nullptr);
  EXPECT_EQ(Add(object.get()), 0xF8000008u);
  EXPECT_EQ(Add(object.get()), 0xF8000010u);

  // A kernel object gets its first handle when it is made.
  auto listed = MakeObject();
  EXPECT_EQ(listed->handle(), 0xF8000014u);
}

TEST_F(ObjectTableTest, GrowthPastTheFirstSlotsSkipsSlot16384UntilASearchWraps) {
  auto object = MakeUnlisted();
  for (std::uint32_t slot = 1; slot < 16384; ++slot)
    ASSERT_EQ(Add(object.get()), 0xF8000000 + 4 * slot);
  EXPECT_EQ(Add(object.get()), 0xF8010004u);  // slot 16385
  EXPECT_EQ(table()->slot_count(), 32768u);
  for (std::uint32_t slot = 16386; slot < 32768; ++slot) {
    ASSERT_EQ(Add(object.get()), 0xF8000000 + 4 * slot);
  }
  // The search wraps past the end, skips slot 0 and finds slot 16384.
  EXPECT_EQ(Add(object.get()), 0xF8010000u);
  EXPECT_EQ(table()->slot_count(), 32768u);
  EXPECT_EQ(Add(object.get()), 0xF8020004u);  // 65536 slots now
  EXPECT_EQ(table()->slot_count(), 65536u);
}

TEST_F(ObjectTableTest, LowBitsAreIgnoredAndSpecialValuesNameNoObject) {
  auto object = MakeObject();
  ASSERT_EQ(object->handle(), 0xF8000004u);
  struct Case {
    std::uint32_t handle;
    bool names_object;
  } cases[] = {
      {0xF8000004, true},  {0xF8000005, true},  {0xF8000006, true},
      {0xF8000007, true},  {0xF8000008, false},                       // a free slot
      {0xF8000000, false},                                            // slot 0, never handed out
      {0x00000010, false},                                            // out of range
      {0xF8010000, false},                                            // just past the 16384 slots
      {0x00000000, false}, {0xFFFFFFFF, false}, {0xFFFFFFFE, false},  // not on a guest thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.handle);
    EXPECT_EQ(Lookup(c.handle), c.names_object ? object.get() : nullptr);
  }
  // Removing through an alias frees the slot and takes the handle off the
  // object's list.
  EXPECT_EQ(table()->RemoveHandle(0xF8000006), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(object->handles().empty());
  EXPECT_EQ(Lookup(0xF8000004), nullptr);
}

TEST_F(ObjectTableTest, TheCurrentThreadHandleNamesTheCallingGuestThread) {
  qel::system::object_ref<qel::system::XThread> thread(new qel::system::XThread(kernel()));
  qel::system::XThread::SetCurrentThread(thread.get());
  EXPECT_EQ(Lookup(0xFFFFFFFE), thread.get());
  EXPECT_EQ(table()->LookupObject<qel::system::XThread>(0xFFFFFFFE).get(), thread.get());
  qel::system::XThread::SetCurrentThread(nullptr);
  EXPECT_EQ(Lookup(0xFFFFFFFE), nullptr);
  EXPECT_EQ(table()->RemoveHandle(0xFFFFFFFE), X_STATUS_INVALID_HANDLE);
}

TEST_F(ObjectTableTest, AHandleLivesUntilItsLastReferenceIsReleased) {
  bool destroyed = false;
  std::uint32_t handle = 0;
  {
    auto object = MakeObject();
    object->NoteDestruction(&destroyed);
    handle = object->handle();
    EXPECT_EQ(table()->RetainHandle(handle), qel::X_STATUS_SUCCESS);
  }  // the creator's reference goes; the table's stays
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);
  EXPECT_NE(Lookup(handle), nullptr);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(Lookup(handle), nullptr);
}

TEST_F(ObjectTableTest, ReleasingAClosedHandleFailsAndLeavesCountsAlone) {
  auto first = MakeObject();
  const std::uint32_t handle = first->handle();
  ASSERT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);  // closed
  EXPECT_EQ(table()->ReleaseHandle(handle), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(table()->ReleaseHandle(handle), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(table()->RetainHandle(handle), X_STATUS_INVALID_HANDLE);

  // The slot's next owner starts with a count of exactly 1: one release
  // closes it.
  auto second = MakeObject();
  ASSERT_EQ(second->handle(), handle);
  EXPECT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Lookup(handle), nullptr);
  EXPECT_TRUE(second->handles().empty());
}

TEST_F(ObjectTableTest, RemoveHandleRefusesNoHandleAndAcceptsAFreeSlot) {
  auto object = MakeObject();
  struct Case {
    std::uint32_t handle;
    qel::X_STATUS status;
  } cases[] = {
      {0x00000000, X_STATUS_INVALID_HANDLE},
      {0xFFFFFFFF, X_STATUS_INVALID_HANDLE},
      {0x00000010, X_STATUS_INVALID_HANDLE},
      {0xF8000100, qel::X_STATUS_SUCCESS},  // free, in range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.handle);
    EXPECT_EQ(table()->RemoveHandle(c.handle), c.status);
    EXPECT_EQ(table()->RetainHandle(c.handle), X_STATUS_INVALID_HANDLE);
  }
  EXPECT_EQ(Lookup(object->handle()), object.get());
}

TEST_F(ObjectTableTest, DuplicatesAreHandlesOfTheirOwn) {
  auto object = MakeObject();
  const std::uint32_t first = object->handle();
  std::uint32_t duplicate = 0;
  ASSERT_EQ(table()->DuplicateHandle(first, &duplicate), qel::X_STATUS_SUCCESS);
  EXPECT_NE(duplicate, first);
  EXPECT_EQ(Lookup(duplicate), object.get());
  EXPECT_EQ(table()->ReleaseHandle(first), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Lookup(first), nullptr);
  EXPECT_EQ(Lookup(duplicate), object.get());
  EXPECT_EQ(object->handle(), duplicate);

  std::uint32_t none = 0x1234;
  EXPECT_EQ(table()->DuplicateHandle(first, &none), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(table()->DuplicateHandle(0xFFFFFFFF, &none), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(none, 0x1234u);
}

TEST_F(ObjectTableTest, NamesCollideIgnoringTheCaseOfAsciiLettersOnly) {
  auto first = MakeObject();
  auto second = MakeObject();
  struct Case {
    const char* name;
    std::uint32_t handle;
    qel::X_STATUS status;
  } cases[] = {
      {"Foo", first->handle(), qel::X_STATUS_SUCCESS},
      {"fOO", second->handle(), qel::X_STATUS_OBJECT_NAME_COLLISION},
      {"\xC3\x84rger", first->handle(), qel::X_STATUS_SUCCESS},   // "Ärger"
      {"\xC3\xA4rger", second->handle(), qel::X_STATUS_SUCCESS},  // "ärger": another name
      {"\xC3\xA4RGER", second->handle(), qel::X_STATUS_OBJECT_NAME_COLLISION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table()->AddNameMapping(c.name, c.handle), c.status);
  }
  std::uint32_t found = 0;
  EXPECT_EQ(table()->GetObjectByName("FOO", &found), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(found, first->handle());
  EXPECT_EQ(table()->GetObjectByName("\xC3\xA4rger", &found), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(found, second->handle());
}

TEST_F(ObjectTableTest, OpeningByNameRaisesTheMappedHandlesCount) {
  std::uint32_t found = 0;
  EXPECT_EQ(table()->GetObjectByName("Missing", &found), qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(found, 0xFFFFFFFFu);

  auto object = MakeObject();
  const std::uint32_t handle = object->handle();
  ASSERT_EQ(table()->AddNameMapping("Shared", handle), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(table()->GetObjectByName("shared", &found), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(found, handle);  // the same handle, not a new one
  EXPECT_EQ(object->handles().size(), 1u);
  EXPECT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Lookup(handle), object.get());  // the opener's reference remains
  EXPECT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Lookup(handle), nullptr);

  // A mapping whose handle names nothing any more still answers.
  ASSERT_EQ(table()->AddNameMapping("Stale", 0xF8000400), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(table()->GetObjectByName("Stale", &found), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(found, 0xF8000400u);
}

TEST_F(ObjectTableTest, RemovingOneOfTwoHandlesOfANamedObjectDropsTheName) {
  auto object = MakeObject();
  object->SetAttributes(GuestAttributes("Named"));
  ASSERT_EQ(object->name(), "Named");
  std::uint32_t duplicate = 0;
  ASSERT_EQ(table()->DuplicateHandle(object->handle(), &duplicate), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(table()->RemoveHandle(duplicate), qel::X_STATUS_SUCCESS);
  std::uint32_t found = 0;
  EXPECT_EQ(table()->GetObjectByName("Named", &found), qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Lookup(object->handle()), object.get());
}

TEST_F(ObjectTableTest, ClosingTheLoserOfANameCollisionKeepsTheWinnersMapping) {
  auto winner = MakeObject();
  auto loser = MakeObject();
  winner->SetAttributes(GuestAttributes("Event"));
  loser->SetAttributes(GuestAttributes("EVENT"));
  EXPECT_EQ(loser->name(), "EVENT");  // recorded, though not mapped
  std::uint32_t found = 0;
  ASSERT_EQ(table()->GetObjectByName("event", &found), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(found, winner->handle());
  ASSERT_EQ(table()->ReleaseHandle(winner->handle()), qel::X_STATUS_SUCCESS);  // undo the open

  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "closing its handle" : "deleting it");
    auto other_loser = MakeObject();
    other_loser->SetAttributes(GuestAttributes("Event"));
    if (way == 0) {
      EXPECT_EQ(table()->ReleaseHandle(other_loser->handle()), qel::X_STATUS_SUCCESS);
    } else {
      EXPECT_EQ(other_loser->Delete(), qel::X_STATUS_SUCCESS);
    }
    EXPECT_EQ(table()->GetObjectByName("Event", &found), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(found, winner->handle());
    ASSERT_EQ(table()->ReleaseHandle(winner->handle()), qel::X_STATUS_SUCCESS);
  }
  ASSERT_EQ(table()->ReleaseHandle(loser->handle()), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(table()->GetObjectByName("Event", &found), qel::X_STATUS_SUCCESS);

  // The winner's own close does drop it.
  EXPECT_EQ(winner->Delete(), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(table()->GetObjectByName("Event", &found), qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectTableTest, PurgeLeavesHostOwnedObjects) {
  bool guest_destroyed = false;
  auto host = MakeObject(Type::Module);
  host->set_host_owned(true);
  std::uint32_t guest_handle = 0;
  {
    auto guest = MakeObject(Type::Event);
    guest->NoteDestruction(&guest_destroyed);
    guest_handle = guest->handle();
  }
  table()->PurgeAllObjects();
  EXPECT_TRUE(guest_destroyed);
  EXPECT_EQ(Lookup(guest_handle), nullptr);
  EXPECT_EQ(Lookup(host->handle()), host.get());
}

TEST_F(ObjectTableTest, EnumerationListsObjectsOnceOrPerHandle) {
  auto first = MakeObject(Type::Event);
  auto second = MakeObject(Type::Mutant);
  std::uint32_t duplicate = 0;
  ASSERT_EQ(table()->DuplicateHandle(first->handle(), &duplicate), qel::X_STATUS_SUCCESS);

  const auto all = table()->GetAllObjects();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].get(), first.get());
  EXPECT_EQ(all[1].get(), second.get());

  std::vector<qel::system::object_ref<XObject>> events;
  table()->GetObjectsByType(Type::Event, events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get(), first.get());
  EXPECT_EQ(events[1].get(), first.get());
}

TEST_F(ObjectTableTest, TypedLookupsReturnOnlyTheirKind) {
  qel::system::object_ref<qel::system::XSemaphore> semaphore(new qel::system::XSemaphore(kernel()));
  qel::system::object_ref<qel::system::XTimer> timer(new qel::system::XTimer(kernel()));
  EXPECT_EQ(table()->LookupObject<qel::system::XSemaphore>(semaphore->handle()).get(),
            semaphore.get());
  EXPECT_FALSE(table()->LookupObject<qel::system::XSemaphore>(timer->handle()));
  EXPECT_EQ(table()->LookupObject<qel::system::XTimer>(timer->handle()).get(), timer.get());
  EXPECT_EQ(table()->LookupObject<XObject>(timer->handle()).get(), timer.get());
}

TEST_F(ObjectTableTest, SaveWritesTheCountsAndRestoreReadsThemBack) {
  auto object = MakeObject();
  ASSERT_EQ(table()->RetainHandle(object->handle()), qel::X_STATUS_SUCCESS);
  std::vector<std::uint8_t> buffer(70000);
  qel::stream::ByteStream out(buffer.data(), buffer.size());
  EXPECT_TRUE(table()->Save(&out));
  EXPECT_EQ(out.offset(), 65540u);
  EXPECT_EQ(buffer[0] | buffer[1] << 8 | buffer[2] << 16 | buffer[3] << 24, 16384);
  EXPECT_EQ(buffer[8], 2);  // slot 1's count

  ObjectTable restored;
  qel::stream::ByteStream in(buffer.data(), out.offset());
  EXPECT_TRUE(restored.Restore(&in));
  EXPECT_EQ(in.offset(), 65540u);
  EXPECT_EQ(restored.slot_count(), 16384u);
  EXPECT_EQ(restored.RestoreHandle(object->handle(), object.get()), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(restored.RestoreHandle(0xF8100000, object.get()), qel::X_STATUS_SUCCESS);  // ignored
  EXPECT_EQ(restored.LookupObject<XObject>(object->handle()).get(), object.get());
  // The count came back: two releases close the handle.
  EXPECT_EQ(restored.ReleaseHandle(object->handle()), qel::X_STATUS_SUCCESS);
  EXPECT_NE(restored.LookupObject<XObject>(object->handle()).get(), nullptr);
  EXPECT_EQ(restored.ReleaseHandle(object->handle()), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(restored.LookupObject<XObject>(object->handle()).get(), nullptr);
}

TEST_F(ObjectTableTest, ResetReleasesEveryObject) {
  bool destroyed = false;
  {
    auto object = MakeObject();
    object->NoteDestruction(&destroyed);
  }
  table()->Reset();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(table()->slot_count(), 0u);
  auto next = MakeObject();
  EXPECT_EQ(next->handle(), 0xF8000004u);
}

}  // namespace
