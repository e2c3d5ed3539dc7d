/*
 * Checks a device whose root holds a fixed set of empty placeholder entries. Most of the tests
 * call a NullDevice directly through the fixture: they resolve a placeholder, open files on it and
 * verify that nothing they do changes it. The last test registers such a device with a
 * VirtualFileSystem instead, which adds the access mapping that a direct Open() on an entry does
 * not do.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel/core/string_buffer.h"
#include "qel/filesystem/devices/null_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"

namespace {

namespace fs = qel::filesystem;

class NullDeviceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on an initialized
  // device.
  void SetUp() override { ASSERT_TRUE(device_.Initialize()); }

  // The order of the placeholders matters: tests pick children by index, with Partition0 at 0 and
  // Cache1 at 2.
  fs::NullDevice device_{"\\Device\\Harddisk0", {"\\Partition0", "\\Cache0", "\\Cache1"}};
};

// The reported volume is 16 units of 128 sectors of 512 bytes, 1 MiB in all, with every unit free.
TEST_F(NullDeviceTest, VolumeInformation) {
  EXPECT_EQ(device_.name(), "NullDevice");
  EXPECT_FALSE(device_.is_read_only());
  EXPECT_EQ(device_.attributes(), 0u);
  EXPECT_EQ(device_.component_name_max_length(), 40u);
  EXPECT_EQ(device_.total_allocation_units(), 16u);
  EXPECT_EQ(device_.available_allocation_units(), 16u);
  EXPECT_EQ(device_.sectors_per_allocation_unit(), 128u);
  EXPECT_EQ(device_.bytes_per_sector(), 512u);
}

TEST_F(NullDeviceTest, PlaceholdersSitDirectlyBelowTheRoot) {
  fs::Entry* root = device_.ResolvePath("");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->attributes(), fs::kFileAttributeDirectory);
  ASSERT_EQ(root->children().size(), 3u);
  const fs::Entry* partition0 = root->children()[0].get();
  // A placeholder's path keeps its leading separator and its name drops it. The absolute path is
  // the mount path followed directly by that path.
  EXPECT_EQ(partition0->path(), "\\Partition0");
  EXPECT_EQ(partition0->name(), "Partition0");
  EXPECT_EQ(partition0->absolute_path(), "\\Device\\Harddisk0\\Partition0");
  EXPECT_EQ(partition0->attributes(), fs::kFileAttributeNormal);
  EXPECT_EQ(partition0->size(), 0u);
  EXPECT_EQ(partition0->allocation_size(), 0u);
  EXPECT_EQ(partition0->write_timestamp(), 0u);
  EXPECT_EQ(partition0->parent(), root);

  qel::string::StringBuffer dump;
  device_.Dump(&dump);
  // The root has an empty name, which gives the bare newline at the start; its children are
  // indented by two spaces.
  EXPECT_EQ(dump.to_string(), "\n  Partition0\n  Cache0\n  Cache1\n");
}

// A match needs the leading separator and the full name, whatever its case. A trailing separator,
// a further component, a mere prefix such as "\Cache" or a longer name such as "\Cache10" finds
// nothing.
TEST_F(NullDeviceTest, ResolvesWholePathsIgnoringAsciiCase) {
  fs::Entry* cache1 = device_.ResolvePath("")->children()[2].get();
  struct Case {
    const char* path;
    bool found;
  } cases[] = {
      {"\\cache1", true},   {"\\CACHE1", true},         {"\\Cache1\\x", false},
      {"\\Cache1\\", false}, {"Cache1", false},          {"\\Cache", false},
      {"\\Cache10", false},
  };
  qel::test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::Entry* entry = device_.ResolvePath(c.path);
    EXPECT_EQ(entry, c.found ? cache1 : nullptr);
  }
  // The message carries the path as it was asked for, so the "\CACHE1" lookup logs a different
  // text and the count stays at 1.
  EXPECT_EQ(log.Count(spdlog::level::debug, "NullDevice::ResolvePath(\\cache1)", "fs"), 1);
  // A NUL inside the text does not cut the comparison short.
  EXPECT_EQ(device_.ResolvePath(std::string_view("\\Cache1\0x", 9)), nullptr);
}

// Entry::Open() stores the access unchanged, so a generic right on its own allows neither reading
// nor writing. Reading needs kReadData, and writing takes kWriteData or kAppendData. Setting the
// length needs kWriteData, so an append-only file is refused. In 0x80000003 the two low bits give
// all three.
TEST_F(NullDeviceTest, FilesCheckOnlyTheLowAccessBits) {
  fs::Entry* partition0 = device_.ResolvePath("\\Partition0");
  ASSERT_NE(partition0, nullptr);
  struct Case {
    std::uint32_t access;
    qel::X_STATUS read;
    qel::X_STATUS write;
    qel::X_STATUS set_length;
  } cases[] = {
      {fs::File::kReadData, qel::X_STATUS_SUCCESS, qel::X_STATUS_ACCESS_DENIED,
       qel::X_STATUS_ACCESS_DENIED},
      {fs::File::kGenericRead, qel::X_STATUS_ACCESS_DENIED, qel::X_STATUS_ACCESS_DENIED,
       qel::X_STATUS_ACCESS_DENIED},
      {fs::File::kGenericWrite, qel::X_STATUS_ACCESS_DENIED, qel::X_STATUS_ACCESS_DENIED,
       qel::X_STATUS_ACCESS_DENIED},
      {fs::File::kWriteData, qel::X_STATUS_ACCESS_DENIED, qel::X_STATUS_SUCCESS,
       qel::X_STATUS_SUCCESS},
      {fs::File::kAppendData, qel::X_STATUS_ACCESS_DENIED, qel::X_STATUS_SUCCESS,
       qel::X_STATUS_ACCESS_DENIED},
      {0x80000003, qel::X_STATUS_SUCCESS, qel::X_STATUS_SUCCESS, qel::X_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    fs::File* file = nullptr;
    ASSERT_EQ(partition0->Open(c.access, &file), qel::X_STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file_access(), c.access);
    EXPECT_EQ(file->entry(), partition0);
    std::uint8_t buffer[4] = {9, 9, 9, 9};
    // 5 and the nines in the buffer are markers: a successful read that stored a count or any data
    // would change them.
    std::size_t count = 5;
    EXPECT_EQ(file->ReadSync(buffer, 0, &count), c.read);
    EXPECT_EQ(count, 5u);  // left as the caller set it
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(file->WriteSync(buffer, 0, &count), c.write);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(file->SetLength(100), c.set_length);
    EXPECT_EQ(file->ReadAsync(buffer, 0, &count), qel::X_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(file->WriteAsync(buffer, 0, &count), qel::X_STATUS_NOT_IMPLEMENTED);
    file->Destroy();
  }
  // The successful writes and SetLength(100) calls above leave no trace in the entry.
  EXPECT_EQ(partition0->size(), 0u);
}

TEST_F(NullDeviceTest, NothingCanBeCreatedOrChanged) {
  fs::Entry* root = device_.ResolvePath("");
  fs::Entry* cache0 = device_.ResolvePath("\\Cache0");
  EXPECT_EQ(root->CreateEntry("new", fs::kFileAttributeNormal), nullptr);
  EXPECT_FALSE(cache0->SetAttributes(0));
  EXPECT_FALSE(cache0->SetWriteTimestamp(1));
  EXPECT_FALSE(cache0->Truncate());
  EXPECT_FALSE(cache0->can_map());
  EXPECT_FALSE(cache0->Delete());  // the device cannot remove it
  // cache0 is used again after the failed Delete(), so that failure has to leave the entry alive
  // and in place.
  EXPECT_NE(cache0->Rename("x:\\Renamed"), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(cache0->name(), "Cache0");
  EXPECT_EQ(root->children().size(), 3u);
}

TEST(NullDeviceMount, HardDiskProbesSucceedThroughTheFileSystem) {
  fs::VirtualFileSystem vfs;
  auto device = std::make_unique<fs::NullDevice>(
      "\\Device\\Harddisk0", std::initializer_list<std::string>{"\\Partition0", "\\Cache0"});
  ASSERT_TRUE(device->Initialize());
  vfs.RegisterDevice(std::move(device));
  fs::File* file = nullptr;
  fs::FileAction action{};
  ASSERT_EQ(vfs.OpenFile(nullptr, "\\Device\\Harddisk0\\Partition0", fs::FileDisposition::kOpen,
                         fs::File::kGenericRead, false, false, &file, &action),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(action, fs::FileAction::kOpened);
  // OpenFile() adds the read data bit to the generic right, 0x80000000 becoming 0x80000001. That
  // is what lets a file opened this way pass the low-bit check in ReadSync().
  EXPECT_EQ(file->file_access(), 0x80000001u);
  file->Destroy();
  // A placeholder has nothing below it, so a longer path fails even though its first part
  // resolves.
  EXPECT_EQ(vfs.OpenFile(nullptr, "\\Device\\Harddisk0\\Partition0\\x", fs::FileDisposition::kOpen,
                         fs::File::kGenericRead, false, false, &file, &action),
            qel::X_STATUS_NO_SUCH_FILE);
}

}  // namespace
