/*
 * Tests the semaphore object, both made by the runtime with Initialize and bound to a guest body
 * through GetNativeObject. Counts are observed by taking units with zero-timeout waits until one
 * times out, which uses them up. The tests pin down the limit rule for releases, the values taken
 * from guest memory, and a save and restore that must carry limit, count and handles across.
 */
#include "qel/system/xsemaphore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/memory/xmemory.h"

namespace {

using qel::X_STATUS_TIMEOUT;
using qel::system::object_ref;
using qel::system::XObject;
using qel::system::XSemaphore;

constexpr std::int64_t kPoll = 0;

class XSemaphoreTest : public qel::test::KernelObjectTest {
 protected:
  // Expects valid counts: a refused Initialize is reported as a test failure, but the semaphore is
  // still returned.
  object_ref<XSemaphore> Make(std::int32_t initial, std::int32_t maximum) {
    object_ref<XSemaphore> semaphore(new XSemaphore(kernel()));
    EXPECT_TRUE(semaphore->Initialize(initial, maximum));
    return semaphore;
  }
  // Units that zero-timeout waits can take right now.
  int Drain(XObject* object) {
    // Leaves the count at zero, so a second call returns 0 unless units were released in between.
    int taken = 0;
    while (object->Wait(0, 0, 0, &kPoll) == qel::X_STATUS_SUCCESS) ++taken;
    return taken;
  }
};

TEST_F(XSemaphoreTest, WaitsTakeUnitsUntilTheCountIsSpent) {
  auto semaphore = Make(2, 5);
  EXPECT_EQ(semaphore->limit(), 5);
  EXPECT_EQ(semaphore->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(semaphore->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(semaphore->Wait(0, 0, 0, &kPoll), X_STATUS_TIMEOUT);
  // A value no count can have, so the 0 checked below must have been written by the release.
  std::int32_t previous = -1;
  EXPECT_TRUE(semaphore->ReleaseSemaphore(1, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(Drain(semaphore.get()), 1);
  // The runtime-made semaphore has a guest body bound to it.
  ASSERT_NE(semaphore->guest_object(), 0u);
  EXPECT_EQ(guest_.Read32(semaphore->guest_object() + 12), semaphore->handle());
}

TEST_F(XSemaphoreTest, ReleasesBeyondTheLimitAreRefused) {
  // With a limit of 5, 2 + 3 fits exactly, while 2 + 4 is refused as a whole and leaves the count
  // at 2 rather than filling it up to 5. Releasing 0 units is refused as well.
  struct Case {
    std::int32_t count_before;
    std::int32_t release;
    bool accepted;
    int count_after;
  } cases[] = {
      {2, 3, true, 5}, {2, 4, false, 2}, {5, 1, false, 5}, {0, 5, true, 5}, {1, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count_before << " + " << c.release);
    auto semaphore = Make(c.count_before, 5);
    std::int32_t previous = -1;
    EXPECT_EQ(semaphore->ReleaseSemaphore(c.release, &previous), c.accepted);
    // The previous count is compared only after an accepted release; a refused one promises
    // nothing about it here.
    if (c.accepted) {
      EXPECT_EQ(previous, c.count_before);
    }
    EXPECT_EQ(Drain(semaphore.get()), c.count_after);
  }
  // Counts the host refuses leave no usable semaphore.
  object_ref<XSemaphore> invalid(new XSemaphore(kernel()));
  // An initial count of 3 exceeds the maximum of 2. Without a host handle the release fails, and
  // the wait returns at once even though its null timeout sets no limit.
  EXPECT_FALSE(invalid->Initialize(3, 2));
  EXPECT_FALSE(invalid->ReleaseSemaphore(1, nullptr));
  EXPECT_EQ(invalid->Wait(0, 0, 0, nullptr), qel::X_STATUS_SUCCESS);  // not waitable
}

TEST_F(XSemaphoreTest, AGuestSemaphoreTakesItsCountAndLimitFromItsBody) {
  // The size of the full semaphore structure, because the limit lies at offset 16, past the
  // 16-byte header.
  const std::uint32_t body = memory().SystemHeapAlloc(sizeof(qel::system::X_KSEMAPHORE));
  guest_.Write8(body, 5);
  guest_.Write32(body + 4, 1);   // count
  guest_.Write32(body + 16, 3);  // limit
  auto object = XObject::GetNativeObject(kernel(), memory().TranslateVirtual(body));
  ASSERT_TRUE(object);
  ASSERT_EQ(object->type(), XObject::Type::Semaphore);
  auto* semaphore = static_cast<XSemaphore*>(object.get());
  EXPECT_EQ(semaphore->limit(), 3);
  EXPECT_EQ(object->Wait(0, 0, 0, &kPoll), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(object->Wait(0, 0, 0, &kPoll), X_STATUS_TIMEOUT);
  // The wait above brought the count to 0, so releasing 3 reaches the limit exactly and one more
  // unit is refused.
  EXPECT_TRUE(semaphore->ReleaseSemaphore(3, nullptr));
  EXPECT_FALSE(semaphore->ReleaseSemaphore(1, nullptr));
  // The guest body keeps what the guest wrote.
  EXPECT_EQ(guest_.Read32(body + 4), 1u);
}

TEST_F(XSemaphoreTest, SaveRecordsLimitAndCountAndKeepsTheCount) {
  // A guest-made semaphore: the restored copy must not free a block the
  // original still owns.
  const std::uint32_t body = memory().SystemHeapAlloc(sizeof(qel::system::X_KSEMAPHORE));
  guest_.Write8(body, 5);
  guest_.Write32(body + 4, 3);
  guest_.Write32(body + 16, 7);
  auto object = XObject::GetNativeObject(kernel(), memory().TranslateVirtual(body));
  ASSERT_TRUE(object);
  auto* semaphore = static_cast<XSemaphore*>(object.get());
  std::uint32_t extra = 0;
  // A second handle makes the handle list longer than one entry, so its count and order are tested
  // too.
  ASSERT_EQ(table()->AddHandle(semaphore, &extra), qel::X_STATUS_SUCCESS);
  std::vector<std::uint8_t> buffer(64);
  qel::stream::ByteStream out(buffer.data(), buffer.size());
  ASSERT_TRUE(semaphore->Save(&out));
  EXPECT_EQ(buffer[0], 0);            // the guest owns the body
  // The common part is five 32-bit words: body ownership, guest address, handle count and two
  // handles, 20 bytes in all. Limit and count add 8.
  ASSERT_EQ(out.offset(), 20u + 8u);  // common record with two handles, then limit and count
  std::uint32_t tail[2];
  std::memcpy(tail, buffer.data() + 20, sizeof(tail));
  EXPECT_EQ(tail[0], 7u);
  EXPECT_EQ(tail[1], 3u);

  const std::uint32_t native = semaphore->guest_object();
  // Copied before the removals below, which change the semaphore's own list.
  const std::vector<std::uint32_t> handles = semaphore->handles();
  // Clears the handle values so that the restored semaphore can claim them. The local reference in
  // `object` keeps the original alive meanwhile.
  for (std::uint32_t handle : handles)
    ASSERT_EQ(table()->RemoveHandle(handle), qel::X_STATUS_SUCCESS);
  // Reading the count for the record must not use it up. Draining the original to zero also means
  // that the 3 units found later in the restored semaphore come from the record.
  EXPECT_EQ(Drain(semaphore), 3);  // the count survived the save

  qel::stream::ByteStream in(buffer.data(), out.offset());
  auto restored = XObject::Restore(kernel(), XObject::Type::Semaphore, &in);
  ASSERT_TRUE(restored);
  // Restoring must consume exactly what Save wrote, or the next object in a longer stream would be
  // read from the wrong place.
  EXPECT_EQ(in.offset(), out.offset());
  EXPECT_EQ(restored->handles(), handles);
  EXPECT_EQ(restored->guest_object(), native);
  // The second handle must lead to the restored object as well, not just appear in its list.
  EXPECT_EQ(table()->LookupObject<XSemaphore>(handles[1]).get(), restored.get());
  EXPECT_EQ(static_cast<XSemaphore*>(restored.get())->limit(), 7);
  EXPECT_EQ(Drain(restored.get()), 3);
}

}  // namespace
