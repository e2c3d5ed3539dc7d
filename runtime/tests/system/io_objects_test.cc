// The kernel objects behind the file exports: guest file objects, I/O
// completion ports, enumerators and symbolic-link objects.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/xenumerator.h"
#include "qel/system/xfile.h"
#include "qel/system/xiocompletion.h"
#include "qel/system/xsymbolic_link.h"

namespace {

using qel::system::object_ref;
using qel::system::XFile;
using qel::system::XIOCompletion;

// Since 5 and 26 share no factor, the letters repeat only after 26 bytes. Reads from 0, 50 and 100
// start at different points of that cycle, so a read from the wrong one of these offsets gives
// different text.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 5) % 26);
  return text;
}

class IoObjects : public qel::test::KernelObjectTest {
 protected:
  qel::filesystem::VirtualFileSystem* vfs() { return kernel()->file_system(); }

  // Opens an existing file for reading only. A failure is recorded and an empty reference
  // returned, because gtest's ASSERT macros cannot be used in a function that returns a value.
  // Callers that go on to use the file should assert on the result.
  object_ref<XFile> Open(std::string_view path, bool directory = false) {
    qel::filesystem::File* file = nullptr;
    qel::filesystem::FileAction action{};
    const qel::X_STATUS status =
        vfs()->OpenFile(nullptr, path, qel::filesystem::FileDisposition::kOpen,
                        qel::filesystem::File::kGenericRead, directory, false, &file, &action);
    EXPECT_EQ(status, 0u) << path;
    if (status != 0) return object_ref<XFile>();
    return object_ref<XFile>(new XFile(kernel(), file, true));
  }
  // Returns a guest address, not a host pointer. The 0xEE fill makes bytes that a call failed to
  // write stand out from zeros and from Pattern's letters.
  std::uint32_t Buffer(std::uint32_t size) {
    const std::uint32_t address = memory().SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    std::memset(memory().TranslateVirtual(address), 0xEE, size);
    return address;
  }
  std::string Text(std::uint32_t address, std::size_t length) {
    return std::string(memory().TranslateVirtual<const char*>(address), length);
  }
  object_ref<XIOCompletion> Port() {
    return object_ref<XIOCompletion>(new XIOCompletion(kernel()));
  }
};

TEST_F(IoObjects, ReadOffsetsAndThePosition) {
  const std::string data = Pattern(400);
  guest_.folder().WriteFile("data.bin", data);
  auto file = Open("game:\\data.bin");
  ASSERT_TRUE(file);
  const std::uint32_t buffer = Buffer(32);
  struct Case {
    // The position afterwards depends on which offset was given: 50 moves it to 50 + 32 = 82,
    // while an explicit 0 reads from the start and still moves it from 100 to 132.
    std::uint64_t offset;
    std::uint64_t position_before;
    std::uint64_t read_from;
    std::uint64_t position_after;
  } cases[] = {
      // An explicit 0 reads from the start but continues the position.
      {0, 100, 0, 132},
      {50, 100, 50, 82},
      {XFile::kUseCurrentPosition, 100, 100, 132},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Set anew for each case, because the previous read has moved it.
    file->set_position(c.position_before);
    std::uint32_t bytes = 0;
    EXPECT_EQ(file->Read(buffer, 32, c.offset, &bytes, 0, false), 0u);
    EXPECT_EQ(bytes, 32u);
    EXPECT_EQ(Text(buffer, 32), data.substr(c.read_from, 32));
    EXPECT_EQ(file->position(), c.position_after);
  }
}

TEST_F(IoObjects, WritesAddToThePositionWhateverTheOffset) {
  guest_.folder().WriteFile("out.bin", Pattern(200));
  qel::filesystem::File* host_file = nullptr;
  qel::filesystem::FileAction action{};
  // The game mount is read-only: write through a writable mount of its own.
  qel::test::TempDir folder;
  // The device is initialised before it is registered, and std::move hands it to the file system,
  // so it cannot be reached through this variable afterwards. The link must exist before the "w:"
  // path is opened.
  auto device =
      std::make_unique<qel::filesystem::HostPathDevice>("\\Device\\W", folder.path(), false);
  ASSERT_TRUE(device->Initialize());
  ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
  ASSERT_TRUE(vfs()->RegisterSymbolicLink("w:", "\\Device\\W"));
  // The new folder is empty, so kOpenIf creates the file. The 200-byte out.bin written above lies
  // in the game folder and is a different file.
  ASSERT_EQ(
      vfs()->OpenFile(nullptr, "w:\\out.bin", qel::filesystem::FileDisposition::kOpenIf,
                      qel::filesystem::File::kGenericRead | qel::filesystem::File::kGenericWrite,
                      false, false, &host_file, &action),
      0u);
  object_ref<XFile> file(new XFile(kernel(), host_file, true));
  const std::uint32_t source = Buffer(8);
  std::memcpy(memory().TranslateVirtual(source), "ABCDEFGH", 8);
  file->set_position(100);
  std::uint32_t written = 0;
  EXPECT_EQ(file->Write(source, 8, 50, &written, 0), 0u);
  EXPECT_EQ(written, 8u);
  // The bytes went to offset 50, but the position moved from 100 to 108. This differs from Read,
  // where an offset of 50 replaces the position.
  EXPECT_EQ(file->position(), 108u);
  // The XFile is still open here, so the write has to reach the host file without waiting for a
  // close.
  const std::string on_disk = qel::test::TempDir::ReadFile(folder.path() / "out.bin");
  // 50 bytes of gap and 8 bytes of data.
  ASSERT_EQ(on_disk.size(), 58u);
  EXPECT_EQ(on_disk.substr(50), "ABCDEFGH");
}

TEST_F(IoObjects, EveryTransferNotifiesTheBoundPorts) {
  guest_.folder().WriteFile("data.bin", Pattern(16));
  auto file = Open("game:\\data.bin");
  auto port = Port();
  // The bindings are 3, 4, 3. Removing the first 3 leaves 4, 3, which is the order in which each
  // transfer's records are expected below. One port may be bound several times and then gets one
  // record per binding.
  file->RegisterIOCompletionPort(3, port);
  file->RegisterIOCompletionPort(4, port);
  file->RegisterIOCompletionPort(3, port);
  // Removing a key registered twice removes only its first binding.
  file->RemoveIOCompletionPort(3);
  const std::uint32_t buffer = Buffer(16);
  // A value no read here produces, so the 0 expected below shows that the count was written even
  // for an empty read.
  std::uint32_t bytes = 99;
  EXPECT_EQ(file->Read(buffer, 0, XFile::kUseCurrentPosition, &bytes, 0xAB, true), 0u);
  EXPECT_EQ(bytes, 0u);
  // The last argument decides whether the ports are told. It is false here, so 0xCD must appear in
  // no record.
  EXPECT_EQ(file->Read(buffer, 8, 0, &bytes, 0xCD, false), 0u);
  // The 16 bytes from 0x9FFFFFF8 run across 0xA0000000. The read fails, yet the ports still get a
  // record, with the failure status and zero bytes.
  EXPECT_EQ(file->Read(0x9FFFFFF8, 16, 0, &bytes, 0xEF, true), qel::X_STATUS_ACCESS_VIOLATION);

  struct Expected {
    std::uint32_t key, value, status, information;
  } expected[] = {
      {4, 0xAB, 0, 0},
      {3, 0xAB, 0, 0},
      {4, 0xEF, qel::X_STATUS_ACCESS_VIOLATION, 0},
      {3, 0xEF, qel::X_STATUS_ACCESS_VIOLATION, 0},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.value);
    XIOCompletion::IONotification notification;
    ASSERT_TRUE(port->WaitForNotification(0, &notification));
    EXPECT_EQ(notification.key, e.key);
    EXPECT_EQ(notification.value, e.value);
    EXPECT_EQ(notification.status, e.status);
    EXPECT_EQ(notification.information, e.information);
  }
  // The four records were all there was, which confirms that the 0xCD read posted nothing.
  EXPECT_FALSE(port->WaitForNotification(0, nullptr));
}

TEST_F(IoObjects, DirectoryRecordsAreBigEndian) {
  guest_.folder().WriteFile("dir/first", Pattern(5));
  guest_.folder().WriteFile("dir/second.bin", Pattern(1234));
  // Files made after the mount enter the device's tree when first named.
  ASSERT_NE(vfs()->ResolvePath("game:\\dir\\first"), nullptr);
  qel::filesystem::Entry* second = vfs()->ResolvePath("game:\\dir\\second.bin");
  ASSERT_NE(second, nullptr);
  auto directory = Open("game:\\dir", true);
  ASSERT_TRUE(directory);

  std::vector<std::uint8_t> record(0x100, 0xEE);
  // "first" does not fit 64 bytes: refused, and passed over.
  EXPECT_EQ(directory->QueryDirectory(record.data(), 64, "*", false), 0xC000000Fu);
  // The name starts at 0x40, so "first" needs 0x40 + 5 = 69 bytes and was refused at 64. An empty
  // mask keeps the one already set, and the listing goes on with the second entry. A caller with
  // too small a buffer loses that entry until it restarts.
  ASSERT_EQ(directory->QueryDirectory(record.data(), record.size(), "", false), 0u);
  // Stays valid throughout, since the vector is never resized; later queries overwrite the same
  // bytes.
  const std::uint8_t* r = record.data();
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(r + 0x00), 0u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(r + 0x04), 2u);  // index after this entry
  EXPECT_EQ(qel::LoadBigEndian<std::uint64_t>(r + 0x08), second->create_timestamp());
  EXPECT_EQ(qel::LoadBigEndian<std::uint64_t>(r + 0x10), second->access_timestamp());
  EXPECT_EQ(qel::LoadBigEndian<std::uint64_t>(r + 0x18), second->write_timestamp());
  // The write time fills two fields, at 0x18 and at 0x20.
  EXPECT_EQ(qel::LoadBigEndian<std::uint64_t>(r + 0x20), second->write_timestamp());
  EXPECT_NE(second->write_timestamp(), 0u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint64_t>(r + 0x28), 1234u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint64_t>(r + 0x30), second->allocation_size());
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(r + 0x38), second->attributes());
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(r + 0x3C), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 0x40), 10), "second.bin");
  // The name ends at 0x40 + 10 = 0x4A, and the byte there keeps its fill. Readers must take the
  // length from 0x3C.
  EXPECT_EQ(r[0x4A], 0xEE);  // not terminated

  // Running out of entries has its own status, distinct from the 0xC000000F given when a mask
  // matches nothing.
  EXPECT_EQ(directory->QueryDirectory(record.data(), record.size(), "", false), 0x80000006u);
  // A restart begins again under the same rule.
  ASSERT_EQ(directory->QueryDirectory(record.data(), record.size(), "", true), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 0x40), 5), "first");
  // A new mask that matches nothing.
  EXPECT_EQ(directory->QueryDirectory(record.data(), record.size(), "*.txt", false), 0xC000000Fu);
  ASSERT_EQ(directory->QueryDirectory(record.data(), record.size(), "*.bin", false), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 0x40), 10), "second.bin");
}

TEST_F(IoObjects, APortHandsOutRecordsInPostingOrder) {
  auto port = Port();
  // Each field gets its own multiple of i, so swapped fields would show.
  for (std::uint32_t i = 1; i <= 3; ++i) port->QueueNotification({i, i * 10, i * 100, i * 1000});
  for (std::uint32_t i = 1; i <= 3; ++i) {
    XIOCompletion::IONotification notification;
    // Timeouts count units of 100 ns, so this allows 1 ms. The records are already queued and the
    // wait ends at once.
    ASSERT_TRUE(port->WaitForNotification(-10000, &notification));
    EXPECT_EQ(notification.key, i);
    EXPECT_EQ(notification.value, i * 10);
    EXPECT_EQ(notification.status, i * 100);
    EXPECT_EQ(notification.information, i * 1000);
  }
  // Zero and positive timeouts only poll; a negative one waits that long.
  for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{50'000'000}}) {
    const auto start = std::chrono::steady_clock::now();
    // A failed wait must leave the caller's record alone.
    XIOCompletion::IONotification untouched{7, 7, 7, 7};
    EXPECT_FALSE(port->WaitForNotification(timeout, &untouched));
    // 50,000,000 units would be 5 seconds. Staying under 2 shows that a positive timeout is not
    // waited out, with room for a slow host.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(untouched.key, 7u);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(port->WaitForNotification(-200'000, nullptr));  // 20 ms
  // One millisecond of slack below the 20 asked for allows for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
  // A guest wait on the port itself succeeds at once.
  EXPECT_EQ(port->GetWaitHandle(), nullptr);
}

TEST_F(IoObjects, APortKeepsEveryRecordPastItsSemaphoresMaximum) {
  auto port = Port();
  // More than twice what the semaphore can count, so its count alone cannot tell how many records
  // are waiting.
  constexpr std::uint32_t kRecords = XIOCompletion::kMaxSemaphoreCount * 2 + 5;
  for (std::uint32_t i = 0; i < kRecords; ++i) port->QueueNotification({i, 0, 0, 0});
  EXPECT_EQ(port->pending_count(), kRecords);
  // Interleaved posts while draining keep their places at the back.
  for (std::uint32_t i = 0; i < kRecords + 10; ++i) {
    // The first ten rounds each add one record while taking one. The added keys continue from
    // kRecords, so the record taken in round i must always have key i.
    if (i < 10) port->QueueNotification({kRecords + i, 0, 0, 0});
    XIOCompletion::IONotification notification;
    // Stops at the first miss, as going on would report a failure for nearly every later record.
    ASSERT_TRUE(port->WaitForNotification(0, &notification)) << i;
    ASSERT_EQ(notification.key, i);
  }
  EXPECT_FALSE(port->WaitForNotification(0, nullptr));
  EXPECT_EQ(port->pending_count(), 0u);
}

TEST_F(IoObjects, AStaticEnumeratorHandsOutItsItemsInBatches) {
  // Batches of 2 items, 8 bytes each.
  object_ref<qel::system::XStaticUntypedEnumerator> enumerator(
      new qel::system::XStaticUntypedEnumerator(kernel(), 2, 8));
  // AppendItem returns the new item's storage, which is filled before the next item is appended.
  for (std::uint8_t i = 0; i < 5; ++i) std::memset(enumerator->AppendItem(), 0x10 + i, 8);
  const std::uint32_t expected_counts[] = {2, 2, 1};
  std::uint8_t next = 0x10;
  for (const std::uint32_t expected : expected_counts) {
    SCOPED_TRACE(expected);
    std::vector<std::uint8_t> buffer(16, 0xEE);
    std::uint32_t count = 0;
    EXPECT_EQ(enumerator->WriteItems(0x1000, buffer.data(), &count), 0u);
    EXPECT_EQ(count, expected);
    for (std::uint32_t i = 0; i < 16; ++i) {
      // In the last batch next is 0x14 and one item is left: bytes 0 to 7 hold 0x14, and bytes 8
      // to 15 keep the fill because unused room is not cleared.
      EXPECT_EQ(buffer[i], i < expected * 8 ? next + i / 8 : 0xEE) << i;
    }
    next = static_cast<std::uint8_t>(next + expected);
  }
  std::uint32_t count = 0x77;
  std::vector<std::uint8_t> buffer(16);
  // Once the items are used up the call returns 18 and does not write the count, so callers must
  // look at the result before they use it.
  EXPECT_EQ(enumerator->WriteItems(0x1000, buffer.data(), &count), 18u);
  EXPECT_EQ(count, 0x77u);

  object_ref<qel::system::XStaticUntypedEnumerator> empty(
      new qel::system::XStaticUntypedEnumerator(kernel(), 3, 4));
  // An enumerator that never had an item gives the same answer on its first call.
  EXPECT_EQ(empty->WriteItems(0, buffer.data(), &count), 18u);
  EXPECT_EQ(count, 0x77u);
}

TEST_F(IoObjects, AnEnumeratorsGuestBodyHoldsItsArguments) {
  object_ref<qel::system::XStaticUntypedEnumerator> enumerator(
      new qel::system::XStaticUntypedEnumerator(kernel(), 3, 8));
  void* extra = nullptr;
  ASSERT_EQ(enumerator->Initialize(0xFF, 0xFE, 0x20005, 0x20007, 0, 16, &extra), 0u);
  // The words are big-endian and not in argument order: the second argument comes first and the
  // first one fourth. The 3 after them is the batch size given to the constructor.
  const std::uint8_t expected[] = {0x00, 0x00, 0x00, 0xFE, 0x00, 0x02, 0x00, 0x05,
                                   0x00, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0xFF,
                                   0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
  const std::uint8_t* body = memory().TranslateVirtual(enumerator->guest_object());
  EXPECT_EQ(std::vector<std::uint8_t>(body, body + 24),
            std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
  // The 16 extra bytes follow the 24-byte body directly. What comes back is a host pointer into
  // guest memory, not a guest address.
  EXPECT_EQ(extra, body + 24);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(body[24 + i], 0) << i;
}

TEST_F(IoObjects, ASymbolicLinkSavesAndRestoresItsTexts) {
  object_ref<qel::system::XSymbolicLink> link(new qel::system::XSymbolicLink(kernel()));
  link->Initialize("\\??\\d:x", "");
  std::vector<std::uint8_t> bytes(256, 0xEE);
  qel::stream::ByteStream stream(bytes.data(), bytes.size());
  ASSERT_TRUE(link->Save(&stream));
  // The common record: owns-body flag, body address, one handle.
  const std::size_t common = 4 * 4;
  // 16 bytes of common record, then each text as a 4-byte length and its characters without a
  // terminator. The 7-character path and the empty target make 16 + 4 + 7 + 4 = 31.
  ASSERT_EQ(stream.offset(), common + 4 + 7 + 4);
  std::uint32_t word = 0;
  // Copied out without swapping: unlike the directory records, saved words are in the host's byte
  // order.
  std::memcpy(&word, bytes.data() + 8, 4);
  EXPECT_EQ(word, 1u);
  std::memcpy(&word, bytes.data() + 12, 4);
  EXPECT_EQ(word, link->handle());
  std::memcpy(&word, bytes.data() + common, 4);
  EXPECT_EQ(word, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + common + 4), 7), "\\??\\d:x");
  std::memcpy(&word, bytes.data() + common + 11, 4);
  EXPECT_EQ(word, 0u);

  link->Initialize("game:", "\\Device\\Cdrom0");
  qel::stream::ByteStream again(bytes.data(), bytes.size());
  ASSERT_TRUE(link->Save(&again));
  const std::size_t saved = again.offset();
  // Limited to the saved bytes, here 16 + 4 + 5 + 4 + 14 = 43, so that Restore cannot read on into
  // what is left in the larger buffer.
  qel::stream::ByteStream reader(bytes.data(), saved);
  auto restored = qel::system::XSymbolicLink::Restore(nullptr, &reader);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->path(), "game:");
  EXPECT_EQ(restored->target(), "\\Device\\Cdrom0");

  // A record cut short restores nothing.
  qel::stream::ByteStream truncated(bytes.data(), saved - 3);
  // Dropping 3 bytes leaves the target's length at 14 with only 11 characters behind it. The
  // result is an empty reference, not a link with a shortened target.
  EXPECT_FALSE(qel::system::XSymbolicLink::Restore(nullptr, &truncated));
}

}  // namespace
