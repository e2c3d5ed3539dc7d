/*
 * Checks a device that exposes a host folder as a guest volume, comparing what the entry tree says
 * with what is really on disk. Most tests write files into the temporary folder, mount it through
 * the fixture and then act either through the file system or on entries directly. Several of them
 * change the disk behind the device's back after mounting, because the tree is read at mount time
 * and extended later by lookups. Failures have to leave tree and disk in agreement and come back
 * as a status, a null pointer or a log line, not as an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_path_device_fixture.h"
#include "qel/core/string_buffer.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

using namespace host_path_device_test;

// A view of the characters without a copy, so the text has to outlive the span; the string
// literals passed here do. No terminator is included: "tail" gives four bytes.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The expected figures are fixed and do not depend on the host's disk. 0x20000 units of one
// 512-byte sector come to 64 MiB, all of it reported as available.
TEST_F(HostPathDeviceTest, VolumeInformation) {
  fs::HostPathDevice* device = Mount(false);
  EXPECT_EQ(device->name(), "STFS");
  EXPECT_EQ(device->attributes(), 0u);
  EXPECT_EQ(device->component_name_max_length(), 255u);
  EXPECT_EQ(device->total_allocation_units(), 0x20000u);
  EXPECT_EQ(device->available_allocation_units(), 0x20000u);
  EXPECT_EQ(device->sectors_per_allocation_unit(), 1u);
  EXPECT_EQ(device->bytes_per_sector(), 512u);
  EXPECT_FALSE(device->is_read_only());
}

// Allocation is the size rounded up to whole 512-byte sectors, with at least one for a file: 0
// gives 512, 513 gives 1024, and 4097 needs nine sectors, 4608. Folders report 0 for both sizes.
TEST_F(HostPathDeviceTest, EntriesCarryAttributesAndAllocationSizes) {
  struct File {
    const char* name;
    std::size_t size;
    std::uint64_t allocation;
  } files[] = {{"empty.bin", 0, 512}, {"ten.bin", 10, 512}, {"sector.bin", 512, 512},
               {"more.bin", 513, 1024}, {"big.bin", 4097, 4608}};
  for (const File& f : files) temp_.WriteFile(std::string("game/") + f.name, std::string(f.size, 'x'));
  stdfs::create_directories(game() / "folder");

  // Builds the device directly, since Mount would register the same path and link in the fixture's
  // file system twice.
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    fs::VirtualFileSystem vfs;
    auto device = std::make_unique<fs::HostPathDevice>(kMount, game(), read_only);
    ASSERT_TRUE(device->Initialize());
    fs::Entry* root = device->ResolvePath("");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->attributes(), fs::kFileAttributeDirectory);
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      fs::Entry* entry = device->ResolvePath(std::string("\\") + f.name);
      ASSERT_NE(entry, nullptr);
      // 0x80 is the normal attribute, and a read-only device adds the read-only bit 0x01. The
      // folder below stays at plain 0x10 in both modes.
      EXPECT_EQ(entry->attributes(), read_only ? 0x81u : 0x80u);
      EXPECT_EQ(entry->size(), f.size);
      EXPECT_EQ(entry->allocation_size(), f.allocation);
      EXPECT_NE(entry->write_timestamp(), 0u);
    }
    fs::Entry* folder = device->ResolvePath("\\folder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->attributes(), 0x10u);
    EXPECT_EQ(folder->size(), 0u);
    EXPECT_EQ(folder->allocation_size(), 0u);
  }
}

TEST_F(HostPathDeviceTest, InitializeReadsTheWholeTreeOnce) {
  temp_.WriteFile("game/a/b/c/deep.bin", "deep");
  temp_.WriteFile("game/top.bin", "top");
  fs::HostPathDevice* device = Mount(true);
  // Removed on disk after mounting, so the entries found below can come only from the scan.
  stdfs::remove_all(game() / "a");  // the tree read at mount time stays
  fs::Entry* deep = device->ResolvePath("\\a\\b\\c\\deep.bin");
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->path(), "a\\b\\c\\deep.bin");
  // Built from the mount path, not from the host folder or the "game:" link.
  EXPECT_EQ(deep->absolute_path(), "\\Device\\Harddisk0\\Partition1\\a\\b\\c\\deep.bin");
  qel::string::StringBuffer dump;
  device->Dump(&dump);
  // Each level adds two spaces: "c" at depth 3 has six and "deep.bin" at depth 4 has eight.
  EXPECT_NE(dump.to_string().find("\n      c\n        deep.bin\n"), std::string::npos);
}

// A read-only mount must not make the folder it lacks, while a writable one creates it together
// with its missing parents. A path that is a regular file, or lies below one, fails in either case
// without throwing.
TEST_F(HostPathDeviceTest, MissingFolderFailsReadOnlyAndIsCreatedWritable) {
  {
    LogCapture log;
    fs::HostPathDevice read_only(kMount, temp_ / "absent", true);
    EXPECT_FALSE(read_only.Initialize());
    EXPECT_EQ(log.Count(spdlog::level::err, "Host path does not exist", "fs"), 1);
    // After a failed Initialize there is no tree, so even the empty path gives null.
    EXPECT_EQ(read_only.ResolvePath(""), nullptr);
  }
  fs::HostPathDevice writable(kMount, temp_ / "made" / "deeper", false);
  EXPECT_TRUE(writable.Initialize());
  EXPECT_TRUE(stdfs::is_directory(temp_ / "made" / "deeper"));
  EXPECT_NE(writable.ResolvePath(""), nullptr);

  temp_.WriteFile("plain.txt", "x");
  LogCapture log;
  fs::HostPathDevice on_file(kMount, temp_ / "plain.txt", false);
  EXPECT_FALSE(on_file.Initialize());
  EXPECT_EQ(log.Count(spdlog::level::err, "is not a folder", "fs"), 1);
  fs::HostPathDevice below_file(kMount, temp_ / "plain.txt" / "sub", false);
  EXPECT_FALSE(below_file.Initialize());  // a host error, reported, not thrown
}

TEST_F(HostPathDeviceTest, FileAddedAfterMountingIsFoundInAnyAsciiCase) {
  fs::HostPathDevice* device = Mount(false);
  // This miss comes first on purpose: it must not be remembered, or the file written next would
  // stay hidden.
  EXPECT_EQ(vfs_.ResolvePath("game:\\Later\\New.BIN"), nullptr);
  temp_.WriteFile("game/Later/New.BIN", "new");
  // The host's file system may be case-sensitive, so a lookup in lower case needs a comparison
  // with the names in the host folder, not just a direct open.
  fs::Entry* entry = vfs_.ResolvePath("game:\\later\\new.bin");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name(), "New.BIN");  // the host's spelling
  EXPECT_EQ(entry->path(), "Later\\New.BIN");
  EXPECT_EQ(entry->size(), 3u);
  // From then on it is in the tree.
  EXPECT_EQ(device->ResolvePath("")->GetChild("LATER")->GetChild("NEW.bin"), entry);
  // The link name folds case as well, and "/" works as a separator. Getting the same pointer shows
  // that no second entry was made for the file.
  EXPECT_EQ(vfs_.ResolvePath("GAME:/LATER/new.BIN"), entry);
}

// Follows one file through its whole life and checks the disk after each step, since a change to
// the tree alone would pass the entry checks.
TEST_F(HostPathDeviceTest, CreateDeleteTruncateAndRenameActOnDisk) {
  temp_.WriteFile("game/ten.bin", "0123456789");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* root = device->ResolvePath("");

  fs::Entry* folder = root->CreateEntry("saves", fs::kFileAttributeDirectory);
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(stdfs::is_directory(game() / "saves"));
  fs::Entry* file = folder->CreateEntry("slot.dat", fs::kFileAttributeNormal);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(stdfs::is_regular_file(game() / "saves" / "slot.dat"));
  EXPECT_EQ(file->attributes(), 0x80u);

  fs::Entry* ten = root->GetChild("ten.bin");
  ASSERT_NE(ten, nullptr);
  ASSERT_TRUE(ten->Truncate());
  EXPECT_EQ(stdfs::file_size(game() / "ten.bin"), 0u);
  EXPECT_EQ(ten->size(), 0u);
  // Truncate leaves an allocation of 0, whereas an empty file found by the scan is given one
  // sector.
  EXPECT_EQ(ten->allocation_size(), 0u);
  EXPECT_FALSE(folder->Truncate());

  // Moves the file out of "saves" and up to the root, which is also what leaves that folder empty
  // for the deletion further down.
  ASSERT_EQ(file->Rename("game:\\slot-renamed.dat"), qel::X_STATUS_SUCCESS);
  EXPECT_FALSE(stdfs::exists(game() / "saves" / "slot.dat"));
  EXPECT_TRUE(stdfs::exists(game() / "slot-renamed.dat"));
  EXPECT_EQ(file->parent(), root);
  EXPECT_EQ(vfs_.ResolvePath("game:\\slot-renamed.dat"), file);

  // No file is open on the entry, so the pointer must not be used after this.
  ASSERT_TRUE(file->Delete());
  EXPECT_FALSE(stdfs::exists(game() / "slot-renamed.dat"));
  ASSERT_TRUE(folder->Delete());
  EXPECT_FALSE(stdfs::exists(game() / "saves"));
  EXPECT_EQ(root->GetChild("saves"), nullptr);
}

// The tree has no entry with these names, so its own check for duplicates passes and the host has
// to be asked. Creation must demand that the file is new; a plain open for writing would empty
// "kept.bin".
TEST_F(HostPathDeviceTest, CreationRefusesWhatTheHostAlreadyHas) {
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* root = device->ResolvePath("");
  // Made on disk after the scan, so the tree does not know them.
  stdfs::create_directories(game() / "folder");
  temp_.WriteFile("game/kept.bin", "precious");
  EXPECT_EQ(root->CreateEntry("folder", fs::kFileAttributeDirectory), nullptr);
  LogCapture log;
  EXPECT_EQ(root->CreateEntry("kept.bin", fs::kFileAttributeNormal), nullptr);
  EXPECT_EQ(TempDir::ReadFile(game() / "kept.bin"), "precious");
  // The same through the file system's own creation call, which takes a full path in place of a
  // parent entry.
  EXPECT_EQ(vfs_.CreatePath("game:\\kept.bin", fs::kFileAttributeNormal), nullptr);
  EXPECT_EQ(TempDir::ReadFile(game() / "kept.bin"), "precious");
}

// The rule has two halves: the tree refuses when it knows of children, and the host refuses when
// the folder holds something the tree has not seen. Both give the same status.
TEST_F(HostPathDeviceTest, FolderThatIsNotEmptyIsNotDeleted) {
  temp_.WriteFile("game/full/inner.bin", "inner");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* full = device->ResolvePath("\\full");
  ASSERT_NE(full, nullptr);
  qel::X_STATUS status = 0;
  EXPECT_FALSE(full->Delete(&status));
  EXPECT_EQ(status, qel::X_STATUS_DIRECTORY_NOT_EMPTY);

  // Also when only the disk knows the content.
  stdfs::create_directories(game() / "quiet");
  // Resolved while still empty, so the entry has no children when the file is added next.
  fs::Entry* quiet = vfs_.ResolvePath("game:\\quiet");
  ASSERT_NE(quiet, nullptr);
  temp_.WriteFile("game/quiet/unseen.bin", "x");
  EXPECT_FALSE(quiet->Delete(&status));
  EXPECT_EQ(status, qel::X_STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_TRUE(stdfs::exists(game() / "quiet" / "unseen.bin"));
  // The refused deletion must leave the entry in the tree, at the same address.
  EXPECT_EQ(vfs_.ResolvePath("game:\\quiet"), quiet);

  // Through the file system's supersede too.
  fs::File* file = nullptr;
  FileAction action{};
  // Superseding would have to delete the existing folder first. Here the caller gets access
  // denied, not the directory-not-empty status that Delete reports.
  EXPECT_EQ(vfs_.OpenFile(nullptr, "game:\\full", FileDisposition::kSupersede, kReadWrite, true,
                          false, &file, &action),
            qel::X_STATUS_ACCESS_DENIED);
  EXPECT_TRUE(stdfs::exists(game() / "full" / "inner.bin"));
}

TEST_F(HostPathDeviceTest, RenameMovesFoldersWithTheirContents) {
  temp_.WriteFile("game/old/inner/data.bin", "payload");
  stdfs::create_directories(game() / "archive");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* old_folder = device->ResolvePath("\\old");
  // Taken before the rename, because the test is about entries that callers already hold staying
  // valid when a folder above them moves.
  fs::Entry* data = device->ResolvePath("\\old\\inner\\data.bin");
  ASSERT_NE(data, nullptr);

  ASSERT_EQ(old_folder->Rename("game:\\archive\\new"), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(stdfs::exists(game() / "archive" / "new" / "inner" / "data.bin"));
  EXPECT_EQ(old_folder->parent(), device->ResolvePath("\\archive"));
  EXPECT_EQ(data->path(), "archive\\new\\inner\\data.bin");
  EXPECT_EQ(vfs_.ResolvePath("game:\\archive\\new\\inner\\data.bin"), data);
  // The descendants' host files moved with them.
  fs::File* file = nullptr;
  // Opening uses the host path, so this fails if the rename updated the guest paths of the
  // descendants but not where they lie on disk.
  ASSERT_EQ(data->Open(fs::File::kGenericRead | fs::File::kReadData, &file),
            qel::X_STATUS_SUCCESS);
  std::uint8_t buffer[16] = {};
  std::size_t read = 0;
  EXPECT_EQ(file->ReadSync(buffer, 0, &read), qel::X_STATUS_SUCCESS);
  // Seven bytes come back into a buffer of sixteen, so the string is cut to the count that was
  // read.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "payload");
  file->Destroy();
}

TEST_F(HostPathDeviceTest, FailedRenameLeavesDiskAndTreeAsTheyWere) {
  temp_.WriteFile("game/a.bin", "a");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* a = device->ResolvePath("\\a.bin");
  // Written after the scan, so the tree sees no collision and the refusal has to come from the
  // device's own step.
  temp_.WriteFile("game/b.bin", "b");  // on disk only

  LogCapture log;
  // On POSIX systems a plain rename replaces an existing target without complaint, so the target
  // has to be checked for, or the content of "b.bin" would be lost.
  EXPECT_NE(a->Rename("game:\\b.bin"), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(log.Count(spdlog::level::err, "RenameEntryInternal: failed to rename", "fs"), 1);
  EXPECT_EQ(TempDir::ReadFile(game() / "a.bin"), "a");
  EXPECT_EQ(TempDir::ReadFile(game() / "b.bin"), "b");
  EXPECT_EQ(a->name(), "a.bin");
  EXPECT_EQ(device->ResolvePath("\\a.bin"), a);

  // The host refuses (the file vanished): the entry keeps its name.
  stdfs::remove(game() / "a.bin");
  // The tree's checks pass again and the host call fails, so the entry may take its new name only
  // after the host has succeeded.
  EXPECT_NE(a->Rename("game:\\c.bin"), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(a->path(), "a.bin");
  EXPECT_FALSE(stdfs::exists(game() / "c.bin"));
}

TEST_F(HostPathDeviceTest, ReadOnlyDeviceRefusesEveryChange) {
  temp_.WriteFile("game/file.bin", "data");
  stdfs::create_directories(game() / "folder");
  fs::HostPathDevice* device = Mount(true);
  fs::Entry* file = device->ResolvePath("\\file.bin");
  ASSERT_NE(file, nullptr);

  LogCapture log;
  // One bit that allows writing is enough to be refused: 0x80000003 asks for generic read, read
  // data and write data, and fails because of the last.
  struct Case {
    const char* what;
    std::uint32_t access;
  } writes[] = {{"write data", 0x2}, {"append data", 0x4}, {"generic write", 0x40000000},
                {"generic all", 0x10000000}, {"read and write", 0x80000003}};
  for (const Case& c : writes) {
    SCOPED_TRACE(c.what);
    fs::File* opened = nullptr;
    EXPECT_EQ(file->Open(c.access, &opened), qel::X_STATUS_ACCESS_DENIED);
    // A refused open leaves the caller's pointer null, so there is nothing to destroy.
    EXPECT_EQ(opened, nullptr);
  }
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Attempting to open file for write access on read-only device", "fs"),
            5);
  fs::File* reader = nullptr;
  // Generic read with read data holds no write bit, so the same entry still opens.
  ASSERT_EQ(file->Open(0x80000001, &reader), qel::X_STATUS_SUCCESS);
  reader->Destroy();

  EXPECT_FALSE(file->Truncate());
  EXPECT_FALSE(file->SetAttributes(0x80));
  EXPECT_FALSE(file->SetWriteTimestamp(1));
  // The refused SetAttributes(0x80) would have cleared the read-only bit; 0x81 shows that it did
  // nothing.
  EXPECT_EQ(file->attributes(), 0x81u);
  EXPECT_EQ(file->Rename("game:\\renamed.bin"), qel::X_STATUS_ACCESS_DENIED);
  EXPECT_FALSE(file->Delete());
  EXPECT_EQ(device->ResolvePath("")->CreateEntry("new.bin", fs::kFileAttributeNormal), nullptr);
  // The mapping mode is checked like an access mask: writing is refused, and a read view of the
  // same file works.
  EXPECT_EQ(file->OpenMapped(qel::memory::MappedMemory::Mode::kReadWrite, 0, 0), nullptr);
  auto view = file->OpenMapped(qel::memory::MappedMemory::Mode::kRead, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->data()[0], 'd');
  EXPECT_EQ(TempDir::ReadFile(game() / "file.bin"), "data");
  EXPECT_FALSE(stdfs::exists(game() / "renamed.bin"));
}

// Each transfer checks the access its file was opened with, and writes update the size kept in the
// entry, so that other users of the entry see the new end. The content is followed step by step to
// the final "ab2Z".
TEST_F(HostPathDeviceTest, FileTransfersCheckTheirAccessAndKeepTheEntrySize) {
  temp_.WriteFile("game/file.bin", "0123456789");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* entry = device->ResolvePath("\\file.bin");

  fs::File* read_only = nullptr;
  ASSERT_EQ(entry->Open(fs::File::kReadData, &read_only), qel::X_STATUS_SUCCESS);
  std::uint8_t buffer[4] = {};
  std::size_t count = 99;
  EXPECT_EQ(read_only->WriteSync(Bytes("x"), 0, &count), qel::X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(read_only->SetLength(0), qel::X_STATUS_ACCESS_DENIED);
  // Ten bytes in the file and an offset of 8 leave two to read, fewer than the buffer's four. A
  // short read is a success, and the count tells how much arrived.
  EXPECT_EQ(read_only->ReadSync(buffer, 8, &count), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(count, 2u);
  // Reading wholly past the end is a success with a count of zero, not an error.
  EXPECT_EQ(read_only->ReadSync(buffer, 100, &count), qel::X_STATUS_SUCCESS);  // past the end
  EXPECT_EQ(count, 0u);
  std::size_t untouched = 0;
  EXPECT_EQ(read_only->ReadAsync(buffer, 0, &untouched), qel::X_STATUS_NOT_IMPLEMENTED);
  read_only->Destroy();

  fs::File* write_only = nullptr;
  ASSERT_EQ(entry->Open(fs::File::kWriteData, &write_only), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(write_only->ReadSync(buffer, 0, &count), qel::X_STATUS_ACCESS_DENIED);
  // Writing four bytes at offset 10, the old end, moves the end to 14.
  EXPECT_EQ(write_only->WriteSync(Bytes("tail"), 10, &count), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(entry->size(), 14u);  // an end-relative seek now sees the new end
  EXPECT_EQ(entry->allocation_size(), 512u);
  // One byte at offset 1000 makes the size 1001, which needs two sectors, 1024. The size follows
  // the end of the write, not the number of bytes written.
  EXPECT_EQ(write_only->WriteSync(Bytes("x"), 1000, &count), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(entry->size(), 1001u);
  EXPECT_EQ(entry->allocation_size(), 1024u);
  // This write ends at 2, so the entry keeps the larger 1001: a write may raise the size but not
  // lower it.
  EXPECT_EQ(write_only->WriteSync(Bytes("ab"), 0, &count), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(entry->size(), 1001u);  // an inner write does not shrink it
  // Lowering the size is left to SetLength, which changes the entry and the host file together and
  // leaves "ab2".
  EXPECT_EQ(write_only->SetLength(3), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(entry->size(), 3u);
  EXPECT_EQ(stdfs::file_size(game() / "file.bin"), 3u);
  write_only->Destroy();

  fs::File* append_only = nullptr;
  // Append access is enough for WriteSync but not for SetLength, which could cut off existing
  // data.
  ASSERT_EQ(entry->Open(fs::File::kAppendData, &append_only), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(append_only->WriteSync(Bytes("Z"), 3, &count), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(append_only->SetLength(0), qel::X_STATUS_ACCESS_DENIED);
  append_only->Destroy();
  EXPECT_EQ(TempDir::ReadFile(game() / "file.bin"), "ab2Z");
  EXPECT_EQ(entry->size(), 4u);

  // update() reads the host again.
  temp_.WriteFile("game/file.bin", std::string(600, 'y'));
  entry->update();
  EXPECT_EQ(entry->size(), 600u);
  EXPECT_EQ(entry->allocation_size(), 1024u);
}

TEST_F(HostPathDeviceTest, OpeningAFolderTransfersNothing) {
  stdfs::create_directories(game() / "folder");
  fs::HostPathDevice* device = Mount(false);
  fs::File* file = nullptr;
  ASSERT_EQ(device->ResolvePath("\\folder")->Open(fs::File::kReadData, &file),
            qel::X_STATUS_SUCCESS);
  std::uint8_t buffer[4] = {1, 2, 3, 4};
  // A marker value. Reading from an opened folder succeeds but leaves both count and buffer alone,
  // so a caller that needs a zero has to set it beforehand.
  std::size_t count = 77;
  EXPECT_EQ(file->ReadSync(buffer, 0, &count), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(buffer[0], 1);
  file->Destroy();
}

TEST_F(HostPathDeviceTest, MountedFolderNameNeedNotBeUtf8) {
  // The byte 0xE9 at the end is not valid UTF-8, so turning the host path into UTF-8 text can
  // fail. Mounting and opening must not depend on that conversion.
  const stdfs::path folder = temp_ / "gam\xE9";  // Latin-1, as an old copy might name it
  temp_.WriteFile("gam\xE9/default.xex", "XEX2");
  fs::HostPathDevice device(kMount, folder, false);
  ASSERT_TRUE(device.Initialize());
  fs::Entry* entry = device.ResolvePath("\\default.xex");
  ASSERT_NE(entry, nullptr);
  fs::File* file = nullptr;
  ASSERT_EQ(entry->Open(fs::File::kReadData, &file), qel::X_STATUS_SUCCESS);
  file->Destroy();
  // Known only to the disk, so the rename below gets past the tree and fails at the device, whose
  // error message has to cope with the odd folder name.
  temp_.WriteFile("gam\xE9/other.bin", "o");
  LogCapture log;
  EXPECT_NE(entry->Rename("game:\\other.bin"), qel::X_STATUS_SUCCESS);  // logged, not thrown
  EXPECT_EQ(log.Count(spdlog::level::err, "RenameEntryInternal: failed to rename", "fs"), 1);
}

// A folder that cannot be listed costs one warning and its own contents; the mount still succeeds
// and its neighbours are there.
TEST_F(HostPathContainmentTest, UnreadableFolderIsReportedNotThrown) {
  temp_.WriteFile("game/locked/hidden.bin", "x");
  stdfs::permissions(game() / "locked", stdfs::perms::none);
  // Some users, such as root, can list a folder whatever its permissions say, so the test first
  // tries it and skips itself if the listing works.
  std::error_code probe_error;
  stdfs::directory_iterator probe(game() / "locked", probe_error);
  if (!probe_error) {
    // GTEST_SKIP returns from the test, so the permissions have to be put back before it.
    stdfs::permissions(game() / "locked", stdfs::perms::owner_all);
    GTEST_SKIP() << "this user reads folders regardless of their permissions";
  }
  LogCapture log;
  fs::HostPathDevice* device = Mount(false);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Cannot list host folder", "fs"), 1);
  EXPECT_EQ(vfs_.ResolvePath("game:\\locked\\hidden.bin"), nullptr);
  EXPECT_NE(device->ResolvePath("\\inside.txt"), nullptr);
  // Given back so that the temporary folder can be listed and removed afterwards.
  stdfs::permissions(game() / "locked", stdfs::perms::owner_all);
}

}  // namespace
