// The XAM enumerator and storage-device exports through their shims: paging
// synchronously and through overlapped records, refusals, one enumerator
// shared by two threads, and the two devices' names, states, descriptors
// and enumerator.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "qel/core/status.h"
#include "qel/system/xenumerator.h"
#include "xam_title_fixture.h"

namespace {

using qel::system::object_ref;
using qel::system::XStaticUntypedEnumerator;
using qel::test::kUntouched;

// Calls the enumerator and device exports by name with arguments and result cells in guest memory,
// then reads that memory back. Each enumerator item is filled with its own number, so the bytes in
// a buffer show which items were handed out and where they landed. A synchronous call answers
// through its return value and the count cell, an overlapped one through its record. The read
// position belongs to the enumerator, so the calls within a test build on each other and their
// order matters.
class XamEnumExports : public qel::test::XamTitleTest {
 protected:
  // An enumerator of `count` items of `item_size` bytes whose every byte is
  // its item's number; its handle.
  std::uint32_t MakeEnumerator(std::size_t count, std::size_t item_size, std::size_t batch) {
    object_ref<XStaticUntypedEnumerator> enumerator(
        new XStaticUntypedEnumerator(kernel(), batch, item_size));
    // The second argument, 0xFE, comes back as the first word of the guest record in
    // PrivateStructureRetainsTheHandleOnce.
    EXPECT_EQ(enumerator->Initialize(0, 0xFE, 1, 2, 0), 0u);
    for (std::size_t i = 0; i < count; ++i) {
      // Numbering from 1 keeps the first item distinct from a zeroed buffer. memset stores one
      // byte, so the numbers stay distinct only up to 255 items.
      std::memset(enumerator->AppendItem(), static_cast<int>(i + 1), item_size);
    }
    // The local reference ends here; later calls reach the object by its handle, under the
    // creator's handle reference.
    return enumerator->handle();
  }
  std::uint32_t Enumerate(std::uint32_t handle, std::uint32_t buffer, std::uint32_t length,
                          std::uint32_t count_cell, std::uint32_t overlapped = 0) {
    return Call("XamEnumerate", {handle, 0, buffer, length, count_cell, overlapped});
  }
  std::uint32_t EventHandle() {
    // A live object of another type, so refusing its handle shows a type check and not just a
    // failed lookup.
    object_ref<qel::system::XEvent> event(new qel::system::XEvent(kernel()));
    event->Initialize(true, false);
    return event->handle();
  }
};

TEST_F(XamEnumExports, PagesBatchesThenReportsNoMoreFiles) {
  const std::uint32_t handle = MakeEnumerator(3, 80, 2);
  // One full batch: 2 items of 80 bytes.
  const std::uint32_t buffer = Alloc(160);
  const std::uint32_t count = Cell();
  struct Step {
    std::uint32_t result;
    std::uint32_t count;
    std::uint8_t first_item;
  } steps[] = {{0, 2, 1}, {0, 1, 3}, {qel::X_ERROR_NO_MORE_FILES, 0, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.first_item);
    // Cleared before each page so that bytes of the last page cannot pass for new ones. In the
    // second step this also shows that nothing is written behind the single item left.
    memory().Zero(buffer, 160);
    EXPECT_EQ(Enumerate(handle, buffer, 160, count), step.result);
    EXPECT_EQ(Read32(count), step.count);
    EXPECT_EQ(Bytes(buffer, 80), std::vector<std::uint8_t>(80, step.first_item));
    // Only the first page fills the second slot, with item 2.
    const std::uint8_t second = step.count == 2 ? 2 : 0;
    EXPECT_EQ(Bytes(buffer + 80, 80), std::vector<std::uint8_t>(80, second));
  }
}

TEST_F(XamEnumExports, OverlappedPagingCompletesOnTheDispatchThread) {
  const std::uint32_t handle = MakeEnumerator(3, 80, 2);
  const std::uint32_t buffer = Alloc(160);
  const std::uint32_t count = Cell();
  const Overlapped overlapped = MakeOverlapped();
  struct Step {
    std::uint32_t result;
    // The extended error is the HRESULT form of the result: 18 is 0x12, giving 0x80070012.
    std::uint32_t extended_error;
    std::uint32_t length;
  } steps[] = {{0, 0, 2}, {0, 0, 1}, {qel::X_ERROR_NO_MORE_FILES, 0x80070012, 0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.length);
    // Even the call that finds no items left answers pending; its outcome appears only in the
    // record.
    EXPECT_EQ(Enumerate(handle, buffer, 160, count, overlapped.address), qel::X_ERROR_IO_PENDING);
    // The one record and buffer serve every pass, so each operation has to finish before they are
    // read or used again.
    ASSERT_TRUE(WaitFor(overlapped));
    EXPECT_EQ(Record(overlapped)->result, step.result);
    EXPECT_EQ(Record(overlapped)->extended_error, step.extended_error);
    // The record's length carries the item count that a synchronous call puts in the count cell.
    EXPECT_EQ(Record(overlapped)->length, step.length);
    EXPECT_EQ(Read32(count), kUntouched) << "the count word is not written";
  }
  // A buffer of 0 completes with the invalid-argument pair.
  EXPECT_EQ(Enumerate(handle, 0, 160, 0, overlapped.address), qel::X_ERROR_IO_PENDING);
  ASSERT_TRUE(WaitFor(overlapped));
  // 87 is 0x57, the low part of 0x80070057.
  EXPECT_EQ(Record(overlapped)->result, 87u);
  EXPECT_EQ(Record(overlapped)->extended_error, 0x80070057u);
}

TEST_F(XamEnumExports, RefusesOtherObjectsMissingAndShortBuffers) {
  const std::uint32_t handle = MakeEnumerator(3, 80, 2);
  // A single cell is enough although the calls claim 160 bytes, because every call given it is
  // refused before an item is written.
  const std::uint32_t buffer = Cell();
  const std::uint32_t count = Cell();
  struct Case {
    const char* what;
    std::uint32_t handle;
    std::uint32_t buffer;
    std::uint32_t length;
    // The Win32 codes for an invalid handle (6), an invalid parameter (87) and an insufficient
    // buffer (122). A batch needs 2 * 80 = 160 bytes, so 159 is refused although one item would
    // fit.
    std::uint32_t result;
  } cases[] = {
      {"an event", EventHandle(), buffer, 160, 6},
      {"no object", 0xF00D, buffer, 160, 6},
      {"no buffer", handle, 0, 160, 87},
      {"less than one batch", handle, buffer, 159, 122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Marked again for each case, so the 0 read afterwards was written by the refused call itself.
    Write32(count, kUntouched);
    EXPECT_EQ(Enumerate(c.handle, c.buffer, c.length, count), c.result);
    EXPECT_EQ(Read32(count), 0u);
    EXPECT_EQ(Read32(buffer), kUntouched);
  }
  // With an overlapped record a handle that is no enumerator completes
  // nothing.
  const Overlapped overlapped = MakeOverlapped();
  Record(overlapped)->result = kUntouched;
  // The bad handle is reported by the return value, not as pending, so waiting on this record
  // would be wrong.
  EXPECT_EQ(Enumerate(EventHandle(), buffer, 160, 0, overlapped.address), 6u);
  EXPECT_EQ(Record(overlapped)->result, kUntouched);
  // A short buffer completes with the insufficient-buffer pair.
  EXPECT_EQ(Enumerate(handle, buffer, 80, 0, overlapped.address), qel::X_ERROR_IO_PENDING);
  ASSERT_TRUE(WaitFor(overlapped));
  // 80 bytes hold one item but not the batch of two. 122 is 0x7A, as in the extended error.
  EXPECT_EQ(Record(overlapped)->result, 122u);
  EXPECT_EQ(Record(overlapped)->extended_error, 0x8007007Au);
  EXPECT_EQ(Read32(buffer), kUntouched);
  // Nothing was handed out by the refusals.
  EXPECT_EQ(Enumerate(handle, Alloc(160), 160, count), 0u);
  // Had a refusal consumed a batch, only one of the three items would be left here.
  EXPECT_EQ(Read32(count), 2u);
}

TEST_F(XamEnumExports, TwoThreadsPagingOneEnumeratorGetEachItemOnce) {
  constexpr std::size_t kItems = 2000;
  // A batch of one makes the threads compete for every single item.
  object_ref<XStaticUntypedEnumerator> enumerator(new XStaticUntypedEnumerator(kernel(), 1, 4));
  ASSERT_EQ(enumerator->Initialize(0, 0xFE, 1, 2, 0), 0u);
  for (std::uint32_t i = 0; i < kItems; ++i) {
    qel::StoreBigEndian<std::uint32_t>(enumerator->AppendItem(), i);
  }
  // Each call has its own item buffer and output vector, so the enumerator is all that the two
  // threads share. The loop ends at the first nonzero status.
  auto drain = [&](std::vector<std::uint32_t>& seen) {
    std::uint8_t item[4];
    std::uint32_t written = 0;
    while (enumerator->WriteItems(0, item, &written) == 0) {
      seen.push_back(qel::LoadBigEndian<std::uint32_t>(item));
    }
  };
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  std::thread other([&] { drain(second); });
  drain(first);
  // The second vector may be read only after the join.
  other.join();
  // A multiset sorts and keeps duplicates. If 5 came twice and 6 never, the size would still be
  // 2000, but the value at position 6 would be 5.
  std::multiset<std::uint32_t> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  ASSERT_EQ(all.size(), kItems);
  std::uint32_t expected = 0;
  for (const std::uint32_t value : all) EXPECT_EQ(value, expected++);
}

TEST_F(XamEnumExports, PrivateStructureRetainsTheHandleOnce) {
  const std::uint32_t handle = MakeEnumerator(1, 4, 1);
  const std::uint32_t out = Cell();
  EXPECT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {handle, out}), 0u);
  // Looked up while the handle still has its references, since the releases below give them up.
  auto enumerator = kernel()->object_table()->LookupObject<qel::system::XEnumerator>(handle);
  ASSERT_TRUE(enumerator);
  EXPECT_EQ(Read32(out), enumerator->guest_object());
  // The guest record holds what the creator set.
  EXPECT_EQ(Read32(enumerator->guest_object()), 0xFEu);
  // Two references are expected, the creator's and the one the export added, so only the second
  // release is the last.
  EXPECT_FALSE(enumerator->ReleaseHandle()) << "the caller's handle reference";
  EXPECT_TRUE(enumerator->ReleaseHandle()) << "the creator's";

  Write32(out, kUntouched);
  // An event yields the NTSTATUS for an invalid handle and leaves the output alone, whereas
  // XamEnumerate clears its count cell on refusal.
  EXPECT_EQ(Call("XamGetPrivateEnumStructureFromHandle", {EventHandle(), out}), 0xC0000008u);
  EXPECT_EQ(Read32(out), kUntouched);
  EXPECT_EQ(Call("XamCreateEnumeratorHandle", {0, 1, 2, 3, 4, 5, 6, 7, 8}), 87u);
}

TEST_F(XamEnumExports, DeviceNamesAndDescriptors) {
  const std::uint32_t name = Alloc(64);
  struct NameCase {
    std::uint32_t device;
    std::uint32_t buffer;
    // Counted in UTF-16 units with the closing 0: the names have 9 characters, so 10 is enough and
    // 9 is not.
    std::uint32_t capacity;
    // 1167 is the Win32 code for a device that is not connected, given here for an unknown device
    // number.
    std::uint32_t result;
    const char16_t* written;
  } names[] = {
      {2, name, 10, 0, u"Dummy ODD"}, {1, name, 40, 0, u"Dummy HDD"}, {2, name, 9, 122, nullptr},
      {3, name, 10, 1167, nullptr},   {1, 0, 10, 87, nullptr},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.device);
    Write32(name, kUntouched);
    EXPECT_EQ(Call("XamContentGetDeviceName", {c.device, c.buffer, c.capacity}), c.result);
    if (!c.written) {
      EXPECT_EQ(Read32(name), kUntouched);
      continue;
    }
    // Unit 9 is the closing 0.
    for (std::uint32_t i = 0; i <= 9; ++i) {
      EXPECT_EQ(qel::LoadBigEndian<std::uint16_t>(Host(name + 2 * i)),
                i < 9 ? c.written[i] : 0) << i;
    }
  }

  const std::uint32_t data = Alloc(80);
  EXPECT_EQ(Call("XamContentGetDeviceData", {1, data}), 0u);
  // Big-endian: the words 1 and 1, then the 64-bit values 5 << 32 (20 GiB) and 3 << 30 (3 GiB), 24
  // bytes in all.
  std::vector<std::uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0,    0, 0, 0,
                                        0, 0, 0, 0, 0xC0, 0, 0, 0};
  for (char16_t c : std::u16string_view(u"Dummy HDD")) {
    expected.push_back(0);
    expected.push_back(static_cast<std::uint8_t>(c));
  }
  // The header and name take 24 + 18 = 42 bytes; the other 38 must read as zero.
  expected.resize(80, 0);
  EXPECT_EQ(Bytes(data, 80), expected);
  Write32(data, kUntouched);
  EXPECT_EQ(Call("XamContentGetDeviceData", {5, data}), 1167u);
  EXPECT_EQ(Read32(data), kUntouched);
  EXPECT_EQ(Call("XamContentGetDeviceData", {2, 0}), 87u);
}

TEST_F(XamEnumExports, DeviceStatesAnswerAtOnce) {
  struct Case {
    std::uint32_t device;
    bool overlapped;
    std::uint32_t result;
    // This and the extended error are compared only in the overlapped rows.
    std::uint32_t completed;
    std::uint32_t extended_error;
  } cases[] = {
      {1, false, 0, 0, 0},
      {2, true, qel::X_ERROR_IO_PENDING, 0, 0},
      {3, false, 1167, 0, 0},
      {3, true, qel::X_ERROR_IO_PENDING, 1627, 1167},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const Overlapped overlapped = MakeOverlapped();
    EXPECT_EQ(Call("XamContentGetDeviceState", {c.device, c.overlapped ? overlapped.address : 0}),
              c.result);
    if (!c.overlapped) continue;
    // Completed on the calling thread, before the export returned.
    EXPECT_EQ(Record(overlapped)->result, c.completed);
    // For device 3 the result is the general failure 1627 and the cause stands here as plain 1167,
    // not in the HRESULT form XamEnumerate uses.
    EXPECT_EQ(Record(overlapped)->extended_error, c.extended_error);
    EXPECT_EQ(Record(overlapped)->length, 0u);
  }
}

TEST_F(XamEnumExports, DeviceEnumeratorListsBothDevices) {
  const std::uint32_t size = Cell();
  const std::uint32_t handle = Cell();
  ASSERT_EQ(Call("XamContentCreateDeviceEnumerator", {0, 0, 2, size, handle}), 0u);
  // Room for the two requested descriptors of 80 bytes.
  EXPECT_EQ(Read32(size), 160u);
  const std::uint32_t buffer = Alloc(160);
  const std::uint32_t count = Cell();
  EXPECT_EQ(Enumerate(Read32(handle), buffer, 160, count), 0u);
  EXPECT_EQ(Read32(count), 2u);
  EXPECT_EQ(Read32(buffer), 1u);
  EXPECT_EQ(Read32(buffer + 4), 1u);
  // The second descriptor starts at byte 80, so its 64-bit value at offset 8 is read from byte 88.
  EXPECT_EQ(Read32(buffer + 80), 2u);
  EXPECT_EQ(Read32(buffer + 84), 4u);
  EXPECT_EQ(Read64(buffer + 88), 7ull << 30);
  EXPECT_EQ(Enumerate(Read32(handle), buffer, 160, count), qel::X_ERROR_NO_MORE_FILES);

  // A maximum of 0 sizes nothing and hands out nothing.
  ASSERT_EQ(Call("XamContentCreateDeviceEnumerator", {0, 0, 0, size, handle}), 0u);
  EXPECT_EQ(Read32(size), 0u);
  // A length of 0 is not too short for an empty batch, so the answer is the end of the list and
  // not 122.
  EXPECT_EQ(Enumerate(Read32(handle), buffer, 0, count), qel::X_ERROR_NO_MORE_FILES);
  EXPECT_EQ(Read32(count), 0u);
}

}  // namespace
