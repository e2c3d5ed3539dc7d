// Host folders on Linux: symbolic links that lead out of the mounted folder
// (Windows needs a privilege to make them).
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

// A suite of its own: a fixture of the same name is in another file.
class HostPathContainmentLinuxTest : public HostPathContainmentTest {};

// A link is judged by where its target lies, not by being a link: "inner_link" stays usable, while
// the other three are left out of the tree and cannot be opened.
TEST_F(HostPathContainmentLinuxTest, LinksLeadingOutAreNotEntered) {
  stdfs::create_symlink(temp_ / "outside" / "secret.txt", game() / "file_link");
  stdfs::create_directory_symlink(temp_ / "outside", game() / "folder_link");
  stdfs::create_symlink(temp_ / "nowhere", game() / "dangling");
  stdfs::create_symlink("inside.txt", game() / "inner_link");  // stays inside: fine
  LogCapture log;
  fs::HostPathDevice* device = Mount(false);
  // One warning each for "file_link", "folder_link" and "dangling". The capture has to exist
  // before Mount, because the links are met while the folder is being scanned.
  EXPECT_EQ(log.Count(spdlog::level::warn, "a symbolic link that leads out", "fs"), 3);

  for (const char* path : {"game:\\file_link", "game:\\folder_link", "game:\\folder_link\\secret.txt",
                           "game:\\dangling"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(vfs_.ResolvePath(path), nullptr);
    qel::X_STATUS status = 0;
    EXPECT_EQ(OpenOrNull(path, FileDisposition::kOpen, fs::File::kGenericRead, &status), nullptr);
    EXPECT_NE(status, qel::X_STATUS_SUCCESS);
  }
  fs::Entry* inner = device->ResolvePath("\\inner_link");
  ASSERT_NE(inner, nullptr);
  // Six bytes is the length of the text "inside", so the size comes from the target and not from
  // the link.
  EXPECT_EQ(inner->size(), 6u);

  // Creating through a dangling link would make a file outside.
  qel::X_STATUS status = 0;
  // kOpenIf may create a file that is missing, so this is where following the link would have a
  // lasting effect.
  EXPECT_EQ(OpenOrNull("game:\\dangling", FileDisposition::kOpenIf, kReadWrite, &status), nullptr);
  EXPECT_EQ(status, qel::X_STATUS_ACCESS_DENIED);
  EXPECT_FALSE(stdfs::exists(temp_ / "nowhere"));
  EXPECT_EQ(OpenOrNull("game:\\folder_link\\made.txt", FileDisposition::kOpenIf, kReadWrite),
            nullptr);
  EXPECT_FALSE(stdfs::exists(temp_ / "outside" / "made.txt"));
}

TEST_F(HostPathContainmentLinuxTest, LinksMadeAfterMountingAreRefusedToo) {
  fs::HostPathDevice* device = Mount(false);
  // The entry is taken before the swap, so the calls below start from an entry that was fine at
  // mount time and have to check the host path again when they are used.
  fs::Entry* inside = device->ResolvePath("\\inside.txt");
  ASSERT_NE(inside, nullptr);
  // A file of the tree swapped for a link that leads out.
  stdfs::remove(game() / "inside.txt");
  stdfs::create_symlink(temp_ / "outside" / "secret.txt", game() / "inside.txt");
  stdfs::create_directory_symlink(temp_ / "outside", game() / "late_link");

  LogCapture log;
  fs::File* file = nullptr;
  EXPECT_EQ(inside->Open(fs::File::kGenericRead | fs::File::kReadData, &file),
            qel::X_STATUS_ACCESS_DENIED);
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(inside->Truncate());
  EXPECT_EQ(inside->OpenMapped(qel::memory::MappedMemory::Mode::kRead, 0, 0), nullptr);
  EXPECT_EQ(vfs_.ResolvePath("game:\\late_link\\secret.txt"), nullptr);
  // The content would be gone had Truncate followed the link.
  EXPECT_EQ(TempDir::ReadFile(temp_ / "outside" / "secret.txt"), "secret");
}

TEST_F(HostPathContainmentLinuxTest, RenameCannotMoveAFileOut) {
  temp_.WriteFile("game/keep.txt", "keep");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* keep = device->ResolvePath("\\keep.txt");
  // A folder link made after mounting, so that the tree has an entry for it.
  stdfs::create_directories(game() / "box");
  fs::Entry* box = vfs_.ResolvePath("game:\\box");
  ASSERT_NE(box, nullptr);
  stdfs::remove(game() / "box");
  stdfs::create_directory_symlink(temp_ / "outside" / "folder", game() / "box");

  LogCapture log;
  // The tree still holds "box" as an ordinary folder, so its own checks pass and the refusal has
  // to come from looking at the host again.
  EXPECT_NE(keep->Rename("game:\\box\\keep.txt"), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(stdfs::exists(game() / "keep.txt"));
  EXPECT_FALSE(stdfs::exists(temp_ / "outside" / "folder" / "keep.txt"));
  // A refused move must leave the entry under the root, in step with the disk.
  EXPECT_EQ(keep->parent(), device->ResolvePath(""));
  EXPECT_EQ(box->CreateEntry("made.txt", fs::kFileAttributeNormal), nullptr);
  EXPECT_FALSE(stdfs::exists(temp_ / "outside" / "folder" / "made.txt"));
}

TEST_F(HostPathContainmentLinuxTest, LinkLoopsDoNotTrapTheScan) {
  temp_.WriteFile("game/sub/file.bin", "loop");
  stdfs::create_directory_symlink(game(), game() / "sub" / "up");  // points back at the root
  // A link target of "." is relative to the folder that holds the link, so "here" is the mounted
  // folder once more.
  stdfs::create_directory_symlink(".", game() / "here");
  fs::HostPathDevice* device = Mount(false);
  fs::Entry* up = device->ResolvePath("\\sub\\up");
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->is_directory());
  EXPECT_TRUE(up->children().empty());  // not scanned ahead
  fs::Entry* through = vfs_.ResolvePath("game:\\sub\\up\\sub\\up\\here\\sub\\file.bin");
  ASSERT_NE(through, nullptr);
  EXPECT_EQ(through->size(), 4u);
}

}  // namespace
