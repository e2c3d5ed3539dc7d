/*
 * Checks how the virtual file system resolves, creates, opens and deletes guest paths and how it
 * manages links and devices. One fixture mounts a real temporary folder, so returned entries and
 * status codes can be compared with what is on disk. The other mounts in-memory trees that record
 * the paths they were asked for, which shows which device served a request and with what
 * remainder. In both, a device is initialized first, then its ownership moves into the file system
 * held by the fixture. Where log lines are counted, the capture is created before the calls under
 * test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "memory_device.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = qel::filesystem;
using qel::test::LogCapture;
using qel::test::MemoryDevice;
using qel::test::TempDir;

// Also a plain text prefix of the Partition10 mount path used further down, which the device
// selection test depends on.
constexpr const char* kPartition1 = "\\Device\\Harddisk0\\Partition1";

// A game-data folder inside a temporary folder (so that files beside it lie
// outside the device), mounted with the links "game:" and "d:".
class GameFolderTest : public ::testing::Test {
 protected:
  // The files are written before mounting, so they are already on disk when the device is
  // initialized.
  void SetUp() override {
    temp_.WriteFile("game/default.xex", "XEX2");
    temp_.WriteFile("game/media/intro.bik", "BIK");
    temp_.WriteFile("secret.txt", "outside");
    Mount(/*read_only=*/false);
  }

  // A failed ASSERT leaves only this function, but gtest skips the test body after a fatal failure
  // in SetUp, so no test runs on a half-mounted folder.
  void Mount(bool read_only) {
    auto device = std::make_unique<fs::HostPathDevice>(kPartition1, temp_ / "game", read_only);
    ASSERT_TRUE(device->Initialize());
    device_ = device.get();
    ASSERT_TRUE(vfs_.RegisterDevice(std::move(device)));
    ASSERT_TRUE(vfs_.RegisterSymbolicLink("game:", kPartition1));
    ASSERT_TRUE(vfs_.RegisterSymbolicLink("d:", kPartition1));
  }

  // Declared before vfs_ because members are destroyed in reverse order: the file system goes away
  // while the folder object is still alive.
  TempDir temp_;
  fs::VirtualFileSystem vfs_;
  fs::HostPathDevice* device_ = nullptr;
};

TEST_F(GameFolderTest, SpellingsOfOnePathResolveToOneEntry) {
  fs::Entry* entry = vfs_.ResolvePath("game:\\default.xex");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->absolute_path(), "\\Device\\Harddisk0\\Partition1\\default.xex");
  // Covers letter case, forward slashes, "..", ".", the second link, a doubled separator and the
  // raw device path. Pointers are compared, so each spelling must give the same Entry object, not
  // just an equal one.
  for (const char* path : {"GAME:/default.xex", "game:\\media\\..\\default.xex",
                           "game:\\.\\default.xex", "d:\\DEFAULT.XEX", "game:\\\\default.xex",
                           "\\Device\\Harddisk0\\Partition1\\default.xex"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(vfs_.ResolvePath(path), entry);
  }
}

TEST_F(GameFolderTest, DotDotAfterTheDriveKeepsTheDrive) {
  fs::Entry* entry = vfs_.ResolvePath("game:\\default.xex");
  ASSERT_NE(entry, nullptr);
  // A ".." directly after the drive has nothing to remove and is dropped, so any number of them
  // leads back to the same file.
  EXPECT_EQ(vfs_.ResolvePath("game:\\..\\default.xex"), entry);
  EXPECT_EQ(vfs_.ResolvePath("game:\\..\\..\\..\\default.xex"), entry);
  EXPECT_EQ(vfs_.ResolvePath("game:\\.."), vfs_.ResolvePath("game:"));
}

TEST_F(GameFolderTest, NoGuestPathReachesOutsideTheFolder) {
  // "secret.txt" lies beside the mounted folder on disk.
  for (const char* path : {"game:\\..\\secret.txt", "game:\\..\\..\\secret.txt",
                           "game:\\media\\..\\..\\secret.txt",
                           "\\Device\\Harddisk0\\Partition1\\..\\secret.txt"}) {
    // By the same rule "game:\media\..\..\secret.txt" shrinks to "game:\secret.txt", a name that
    // does not exist inside the mounted folder, so the lookup ends in null instead of reaching the
    // parent.
    SCOPED_TRACE(path);
    EXPECT_EQ(vfs_.ResolvePath(path), nullptr);
    fs::File* file = nullptr;
    fs::FileAction action = fs::FileAction::kOpened;
    // Opening is checked apart from resolving, since it must report the missing file through its
    // status and leave the output pointer null.
    EXPECT_EQ(vfs_.OpenFile(nullptr, path, fs::FileDisposition::kOpen, fs::File::kGenericRead,
                            false, true, &file, &action),
              qel::X_STATUS_NO_SUCH_FILE);
    EXPECT_EQ(file, nullptr);
  }
  // Creating such a path stays inside too: the ".." stops at the drive.
  fs::Entry* created = vfs_.CreatePath("game:\\..\\..\\made.bin", fs::kFileAttributeNormal);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->absolute_path(), "\\Device\\Harddisk0\\Partition1\\made.bin");
  // Both places are checked on disk, since the entry's path alone would not show where the host
  // file landed.
  EXPECT_TRUE(std::filesystem::exists(temp_ / "game" / "made.bin"));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "made.bin"));
  EXPECT_EQ(TempDir::ReadFile(temp_ / "secret.txt"), "outside");
}

TEST_F(GameFolderTest, CreatePathMakesEachMissingLevelOnce) {
  fs::Entry* file = vfs_.CreatePath("game:\\a\\b\\c.bin", fs::kFileAttributeNormal);
  ASSERT_NE(file, nullptr);
  // path() is relative to the device, without the mount path that absolute_path() puts in front.
  EXPECT_EQ(file->path(), "a\\b\\c.bin");
  EXPECT_FALSE(file->is_directory());
  EXPECT_TRUE(std::filesystem::is_directory(temp_ / "game" / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_regular_file(temp_ / "game" / "a" / "b" / "c.bin"));
  fs::Entry* a = vfs_.ResolvePath("game:\\a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->is_directory());
  // One child at each level proves that "b" and "c.bin" were added once, with no duplicate entries
  // from walking the path.
  ASSERT_EQ(a->children().size(), 1u);
  EXPECT_EQ(a->children()[0]->children().size(), 1u);
  EXPECT_EQ(vfs_.ResolvePath("game:\\a\\b\\c.bin"), file);

  // Again: every level exists, so the last one is refused.
  EXPECT_EQ(vfs_.CreatePath("game:\\a\\b\\c.bin", fs::kFileAttributeNormal), nullptr);
  // The refused call must not leave a second "b" in the tree.
  EXPECT_EQ(a->children().size(), 1u);
  // A sibling under the existing levels creates only itself.
  fs::Entry* sibling = vfs_.CreatePath("game:\\a\\b\\d", fs::kFileAttributeDirectory);
  ASSERT_NE(sibling, nullptr);
  EXPECT_TRUE(sibling->is_directory());
  // "a" still holds just "b"; the new folder "d" went beneath "b", beside "c.bin".
  EXPECT_EQ(a->children().size(), 1u);
}

// Creation is stricter than lookup: the raw device path resolves in the spelling test above, yet
// nothing can be created through it. An unknown drive and an empty path fail the same way.
TEST_F(GameFolderTest, CreatePathFailsWithoutAResolvableFirstComponent) {
  LogCapture log;
  EXPECT_EQ(vfs_.CreatePath("\\Device\\Harddisk0\\Partition1\\x.bin", fs::kFileAttributeNormal),
            nullptr);
  EXPECT_EQ(vfs_.CreatePath("nodrive:\\x.bin", fs::kFileAttributeNormal), nullptr);
  EXPECT_EQ(vfs_.CreatePath("", fs::kFileAttributeNormal), nullptr);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "game" / "x.bin"));
}

TEST_F(GameFolderTest, DeletePathRefusesRootsUnknownPathsAndFullFolders) {
  LogCapture log;
  qel::X_STATUS status = 0;
  EXPECT_FALSE(vfs_.DeletePath("game:\\missing.bin", &status));
  EXPECT_EQ(status, qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_FALSE(vfs_.DeletePath("game:", &status));
  // The folder still holds intro.bik, so the call must fail before touching either the disk or the
  // entry tree; the two checks after the status look at one each.
  EXPECT_FALSE(vfs_.DeletePath("game:\\media", &status));
  EXPECT_EQ(status, qel::X_STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_TRUE(std::filesystem::exists(temp_ / "game" / "media" / "intro.bik"));
  EXPECT_NE(vfs_.ResolvePath("game:\\media\\intro.bik"), nullptr);

  EXPECT_TRUE(vfs_.DeletePath("game:\\media\\intro.bik", &status));
  EXPECT_EQ(status, qel::X_STATUS_SUCCESS);
  // Succeeds now because the previous call removed the last child. It also shows that the status
  // argument may be omitted.
  EXPECT_TRUE(vfs_.DeletePath("game:\\media"));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "game" / "media"));
  EXPECT_EQ(vfs_.ResolvePath("game:\\media"), nullptr);
}

TEST_F(GameFolderTest, MalformedTextIsRefusedWithAnError) {
  LogCapture log;
  // The bytes FF and FE never occur in valid UTF-8. The second escape ends at the dot; a hex digit
  // right after it would be read as part of the escape.
  const std::string bad = "game:\\bad\xFF\xFE.bin";
  EXPECT_EQ(vfs_.ResolvePath(bad), nullptr);
  EXPECT_EQ(vfs_.CreatePath(bad, fs::kFileAttributeNormal), nullptr);
  EXPECT_FALSE(vfs_.DeletePath(bad));
  EXPECT_FALSE(vfs_.RegisterSymbolicLink(bad, kPartition1));
  fs::File* file = nullptr;
  // kOpenIf would create a missing file, so this also shows that the name is checked before
  // anything is created. The action pointer may be null here.
  EXPECT_EQ(vfs_.OpenFile(nullptr, bad, fs::FileDisposition::kOpenIf, fs::File::kGenericRead,
                          false, false, &file, nullptr),
            qel::X_STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(file, nullptr);
  // Five calls above received the bad text. The bound is a minimum, so a call may log more than
  // once.
  EXPECT_GE(log.Count(spdlog::level::err, "not valid UTF-8", "fs"), 5);
}

// Tests of links and device selection on in-memory trees, with nothing mounted until a test asks
// for it.
class LinkTest : public ::testing::Test {
 protected:
  // Returns a raw pointer for adding entries and reading the asked paths; the file system owns the
  // device, so the pointer must not be used after the device is unregistered. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value.
  MemoryDevice* Mount(const char* mount_path) {
    auto device = std::make_unique<MemoryDevice>(mount_path, false);
    EXPECT_TRUE(device->Initialize());
    // Must be read before the move, which leaves the unique_ptr empty.
    MemoryDevice* raw = device.get();
    vfs_.RegisterDevice(std::move(device));
    return raw;
  }

  fs::VirtualFileSystem vfs_;
};

TEST_F(LinkTest, ChainedLinksAreFollowed) {
  MemoryDevice* device = Mount("\\Device\\Cache");
  auto* file = device->root()->Add("x.bin", fs::kFileAttributeNormal);
  // The target ends in a separator and the rest of the path begins with one, so the doubled
  // separator must not disturb the next replacement.
  vfs_.RegisterSymbolicLink("cache:", "scratch:\\");
  vfs_.RegisterSymbolicLink("scratch:", "\\Device\\Cache");
  EXPECT_EQ(vfs_.ResolvePath("cache:\\x.bin"), file);
}

TEST_F(LinkTest, LinksThatNeverSettleFailAfterSixteenReplacements) {
  Mount("\\Device\\Cache");
  vfs_.RegisterSymbolicLink("ping:", "pong:");
  vfs_.RegisterSymbolicLink("pong:", "ping:");
  // Unlike the ping and pong pair, this path never repeats: "grow:\x.bin" becomes
  // "grow:\more\x.bin", then "grow:\more\more\x.bin". Looking for a text seen before would miss
  // it; a limit on the count does not.
  vfs_.RegisterSymbolicLink("grow:", "grow:\\more");
  LogCapture log;
  EXPECT_EQ(vfs_.ResolvePath("ping:\\x.bin"), nullptr);
  EXPECT_EQ(vfs_.ResolvePath("grow:\\x.bin"), nullptr);
  EXPECT_EQ(log.Count(spdlog::level::err, "after 16 replacements", "fs"), 2);

  // Sixteen replacements are still allowed.
  MemoryDevice* device = Mount("\\Device\\Deep");
  auto* file = device->root()->Add("x.bin", fs::kFileAttributeNormal);
  // Links l0 to l14 make fifteen replacements and l15 to the device makes the sixteenth. The colon
  // keeps "l1:" from matching the start of "l10:".
  for (int i = 0; i < 15; ++i) {
    vfs_.RegisterSymbolicLink("l" + std::to_string(i) + ":", "l" + std::to_string(i + 1) + ":");
  }
  vfs_.RegisterSymbolicLink("l15:", "\\Device\\Deep");
  EXPECT_EQ(vfs_.ResolvePath("l0:\\x.bin"), file);
  vfs_.UnregisterSymbolicLink("l15:");
  // The old l15 has to be removed first, since registering the same text again would keep its
  // first target. The detour through l16 adds one replacement.
  vfs_.RegisterSymbolicLink("l15:", "l16:");
  vfs_.RegisterSymbolicLink("l16:", "\\Device\\Deep");
  EXPECT_EQ(vfs_.ResolvePath("l0:\\x.bin"), nullptr);  // seventeen needed
}

TEST_F(LinkTest, RegistrationKeepsTheFirstTargetOfExactlyTheSameText) {
  MemoryDevice* first = Mount("\\Device\\First");
  MemoryDevice* second = Mount("\\Device\\Second");
  auto* a = first->root()->Add("f.bin", fs::kFileAttributeNormal);
  second->root()->Add("f.bin", fs::kFileAttributeNormal);
  EXPECT_TRUE(vfs_.RegisterSymbolicLink("data:", "\\Device\\First"));
  // A repeated registration reports success but changes nothing, so true does not mean that this
  // target is in use.
  EXPECT_TRUE(vfs_.RegisterSymbolicLink("data:", "\\Device\\Second"));
  EXPECT_EQ(vfs_.ResolvePath("data:\\f.bin"), a);
  std::string target = "unchanged";
  // Takes a whole path rather than a link name, and matches the link at its start without regard
  // to case.
  EXPECT_TRUE(vfs_.FindSymbolicLink("DATA:\\f.bin", target));
  EXPECT_EQ(target, "\\Device\\First");

  // Other case is a second link; removal ignores case.
  EXPECT_TRUE(vfs_.RegisterSymbolicLink("DATA:", "\\Device\\Second"));
  EXPECT_TRUE(vfs_.UnregisterSymbolicLink("data:"));
  // Two links differ only in case, so two removals succeed, whatever case is given, and the third
  // finds none left.
  EXPECT_TRUE(vfs_.UnregisterSymbolicLink("Data:"));
  EXPECT_FALSE(vfs_.UnregisterSymbolicLink("data:"));
  target = "unchanged";
  EXPECT_FALSE(vfs_.FindSymbolicLink("data:\\f.bin", target));
  // A failed lookup must leave the caller's string as it was.
  EXPECT_EQ(target, "unchanged");
}

TEST_F(LinkTest, OwnedLinksNeverTakeOverAndRemoveOnlyThemselves) {
  MemoryDevice* first = Mount("\\Device\\First");
  MemoryDevice* second = Mount("\\Device\\Second");
  auto* a = first->root()->Add("f.bin", fs::kFileAttributeNormal);
  auto* b = second->root()->Add("f.bin", fs::kFileAttributeNormal);
  ASSERT_TRUE(vfs_.RegisterSymbolicLink("game:", "\\Device\\First"));
  // An owned registration ignores case when it looks for a conflict and returns false, whereas the
  // plain one accepts another case as a new link.
  for (const char* taken : {"game:", "GAME:", "Game:"}) {
    SCOPED_TRACE(taken);
    EXPECT_TRUE(vfs_.HasSymbolicLink(taken));
    EXPECT_FALSE(vfs_.RegisterOwnedSymbolicLink(taken, "\\Device\\Second"));
    EXPECT_EQ(vfs_.ResolvePath(std::string(taken) + "\\f.bin"), a);
  }
  // The name has to match in full, colon included, though in any case.
  EXPECT_FALSE(vfs_.HasSymbolicLink("game"));
  EXPECT_FALSE(vfs_.HasSymbolicLink("game:\\f.bin")) << "a prefix is not the name";

  ASSERT_TRUE(vfs_.RegisterOwnedSymbolicLink("save:", "\\Device\\Second"));
  EXPECT_EQ(vfs_.ResolvePath("SAVE:\\f.bin"), b);
  EXPECT_FALSE(vfs_.RegisterOwnedSymbolicLink("save:", "\\Device\\First"));
  // Removal wants the exact text and the target it made.
  EXPECT_FALSE(vfs_.UnregisterOwnedSymbolicLink("SAVE:", "\\Device\\Second"));
  EXPECT_FALSE(vfs_.UnregisterOwnedSymbolicLink("save:", "\\Device\\First"));
  // "game:" exists but points to the first device, so the target given here does not match and the
  // link stays.
  EXPECT_FALSE(vfs_.UnregisterOwnedSymbolicLink("game:", "\\Device\\Second"));
  EXPECT_EQ(vfs_.ResolvePath("game:\\f.bin"), a);
  // Someone else's link in its place stays.
  ASSERT_TRUE(vfs_.UnregisterSymbolicLink("save:"));
  ASSERT_TRUE(vfs_.RegisterSymbolicLink("save:", "\\Device\\First"));
  EXPECT_FALSE(vfs_.UnregisterOwnedSymbolicLink("save:", "\\Device\\Second"));
  EXPECT_EQ(vfs_.ResolvePath("save:\\f.bin"), a);
  // Ownership is judged by text and target alone: this link was made by the plain call, yet it is
  // removed because both match.
  EXPECT_TRUE(vfs_.UnregisterOwnedSymbolicLink("save:", "\\Device\\First"));
  EXPECT_FALSE(vfs_.HasSymbolicLink("save:"));

  LogCapture log;
  const std::string bad = "bad\xFF:";
  EXPECT_FALSE(vfs_.RegisterOwnedSymbolicLink(bad, "\\Device\\First"));
  EXPECT_FALSE(vfs_.HasSymbolicLink(bad));
  // Two calls received the bad text but one line is expected, so only one of them logs its
  // refusal.
  EXPECT_EQ(log.Count(spdlog::level::err, "not valid UTF-8", "fs"), 1);
}

TEST_F(LinkTest, LongestOverlappingLinkWins) {
  MemoryDevice* plain = Mount("\\Device\\Plain");
  MemoryDevice* extra = Mount("\\Device\\Extra");
  // The shorter link also leads to an existing "a\b", so a wrong choice would return a different
  // entry rather than null.
  plain->root()->Add("a", fs::kFileAttributeDirectory)->Add("b", fs::kFileAttributeNormal);
  auto* b = extra->root()->Add("b", fs::kFileAttributeNormal);
  vfs_.RegisterSymbolicLink("root\\a", "\\Device\\Extra");
  vfs_.RegisterSymbolicLink("root", "\\Device\\Plain");
  EXPECT_EQ(vfs_.ResolvePath("root\\a\\b"), b);
  std::string target;
  EXPECT_TRUE(vfs_.FindSymbolicLink("root\\a\\b", target));
  EXPECT_EQ(target, "\\Device\\Extra");
}

TEST_F(LinkTest, FirstRegisteredDeviceWhoseMountPathIsAPrefixServes) {
  MemoryDevice* partition1 = Mount(kPartition1);
  MemoryDevice* harddisk = Mount("\\Device\\Harddisk0");
  MemoryDevice* partition10 = Mount("\\Device\\Harddisk0\\Partition10");
  // The mount path is compared as plain text, without regard to component borders. Cutting
  // "\Device\Harddisk0\Partition1" from "\Device\Harddisk0\Partition10\x" leaves "0\x", so this
  // tree gets a folder named "0".
  partition1->root()->Add("0", fs::kFileAttributeDirectory)->Add("x", fs::kFileAttributeNormal);

  fs::Entry* entry = vfs_.ResolvePath("\\Device\\Harddisk0\\Partition10\\x");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->device(), partition1);
  ASSERT_FALSE(partition1->asked_paths().empty());
  EXPECT_EQ(partition1->asked_paths().back(), "0\\x");
  // The device with the longer, exact mount path is not even asked, because an earlier one already
  // matched.
  EXPECT_TRUE(partition10->asked_paths().empty());

  EXPECT_EQ(vfs_.ResolvePath("\\Device\\Harddisk0\\Cache0"), nullptr);
  // The remainder keeps its leading separator, so a device has to accept "\Cache0" as well as
  // "0\x".
  EXPECT_EQ(harddisk->asked_paths().back(), "\\Cache0");
  vfs_.ResolvePath("\\device\\harddisk0");  // the mount path itself asks for ""
  EXPECT_EQ(harddisk->asked_paths().back(), "");
}

TEST_F(LinkTest, UnregisterDeviceMatchesTheExactMountPath) {
  Mount(kPartition1);
  vfs_.RegisterSymbolicLink("game:", kPartition1);
  // Unregistering compares case exactly, although resolving a path does not.
  EXPECT_FALSE(vfs_.UnregisterDevice("\\device\\harddisk0\\partition1"));
  EXPECT_NE(vfs_.ResolvePath("game:"), nullptr);
  LogCapture log;
  EXPECT_TRUE(vfs_.UnregisterDevice(kPartition1));
  EXPECT_EQ(log.Count(spdlog::level::debug, "Unregistered device: \\Device\\Harddisk0\\Partition1",
                      "fs"),
            1);
  EXPECT_FALSE(vfs_.UnregisterDevice(kPartition1));
  // The link outlives its device but now leads to a path that no device serves.
  EXPECT_EQ(vfs_.ResolvePath("game:"), nullptr);
}

TEST_F(LinkTest, UnservedPathsLogAWarningAndAnError) {
  Mount(kPartition1);
  struct Case {
    const char* path;
    // Expected count of error lines. The second path gets the warning but is exempt from the
    // error.
    int errors;
  } cases[] = {
      {"nodrive:\\x", 1},
      {"ShaderDumppl:\\CompareBackEnds", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh capture for each case keeps earlier lines out of the counts.
    LogCapture log;
    EXPECT_EQ(vfs_.ResolvePath(c.path), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::warn, std::string("VFS: '") + c.path + "' -> [no device]",
                        "fs"),
              1);
    EXPECT_EQ(log.Count(spdlog::level::err, "failed - device not found", "fs"), c.errors);
  }
}

TEST_F(LinkTest, ResolutionLogsItsOutcome) {
  MemoryDevice* device = Mount(kPartition1);
  device->root()->Add("here.bin", fs::kFileAttributeNormal);
  vfs_.RegisterSymbolicLink("game:", kPartition1);
  struct Case {
    const char* path;
    spdlog::level::level_enum level;
    // A fragment of the expected line, which is why some texts stop at "on device". Paths given
    // without a link must be logged without the "via symlink" part.
    const char* text;
  } cases[] = {
      {"game:\\here.bin", spdlog::level::trace,
       "VFS resolved 'game:\\here.bin' via symlink '\\Device\\Harddisk0\\Partition1\\here.bin' "
       "on device '\\Device\\Harddisk0\\Partition1' -> "
       "'\\Device\\Harddisk0\\Partition1\\here.bin'"},
      {"\\Device\\Harddisk0\\Partition1\\here.bin", spdlog::level::trace,
       "VFS resolved '\\Device\\Harddisk0\\Partition1\\here.bin' on device"},
      {"game:\\gone.bin", spdlog::level::warn,
       "VFS: entry not found for 'game:\\gone.bin' (via symlink "
       "'\\Device\\Harddisk0\\Partition1\\gone.bin') on device "
       "'\\Device\\Harddisk0\\Partition1'"},
      {"\\Device\\Harddisk0\\Partition1\\gone.bin", spdlog::level::warn,
       "VFS: entry not found for '\\Device\\Harddisk0\\Partition1\\gone.bin' on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    vfs_.ResolvePath(c.path);
    EXPECT_EQ(log.Count(c.level, c.text, "fs"), 1);
  }
}

}  // namespace
