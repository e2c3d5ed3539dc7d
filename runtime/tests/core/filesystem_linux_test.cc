// Host files and folders on Linux: UTF-8 path text, "/" as the only
// separator, /proc/self/exe, the XDG user folders and names that are not
// UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/filesystem_internal.h"
#include "qel/core/clock.h"
#include "qel/core/filesystem.h"
#include "qel/core/memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = qel::filesystem;
using fs::FileHandle;
using fs::FileInfo;
using qel::test::ScopedEnv;
using qel::test::TempDir;

// The native form of a path here is its UTF-8 bytes, so to_path has to keep them unchanged. In
// UTF-16 the two bytes C3 A4 become the one unit 00E4, and the three bytes E2 82 AC become 20AC.
// The last check goes from UTF-16 back to an equal path.
TEST(HostPathText, ConvertsBothWays) {
  const std::string utf8 = "Spielst\xC3\xA4nde/\xE2\x82\xAC.sav";  // "Spielstände/€.sav"
  std::filesystem::path path = qel::to_path(utf8);
  EXPECT_EQ(path.native(), utf8);
  EXPECT_EQ(qel::path_to_utf8(path), utf8);
  std::u16string utf16 = qel::path_to_utf16(path);
  EXPECT_EQ(utf16, u"Spielst\u00E4nde/\u20AC.sav");
  EXPECT_EQ(qel::to_path(std::u16string_view(utf16)), path);
}

TEST(HostPathText, MalformedTextRaises) {
  // The byte 0xFF occurs nowhere in valid UTF-8. Building a std::filesystem::path from it does not
  // fail on Linux, so the two calls that take such a path must detect the bad byte themselves.
  const std::string bad = "bad\xFF";
  EXPECT_THROW(qel::to_path(bad), std::exception);
  EXPECT_THROW(qel::path_to_utf8(std::filesystem::path(bad)), std::exception);
  EXPECT_THROW(qel::path_to_utf16(std::filesystem::path(bad)), std::exception);
  // 0xD800 is the first half of a surrogate pair, and the closing zero ends the view right after
  // it, so no second half follows.
  const char16_t lone_surrogate[] = {u'a', 0xD800, 0};
  EXPECT_THROW(qel::to_path(std::u16string_view(lone_surrogate)), std::exception);
}

TEST(HostFolders, ParentAndNameOfPathText) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/opt/game/SorvaneVR", "/opt/game", "SorvaneVR"},
      {"/SorvaneVR", "/", "SorvaneVR"},  // never shorter than the root
      {"/opt//game", "/opt", "game"},
      {"/", "/", ""},
      {"plain", "", "plain"},
      {"dir\\file", "", "dir\\file"},  // backslash is part of a name here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A run of separators is dropped as a whole: "/opt//game" gives "/opt", not "/opt/". Text
    // without a separator has an empty parent.
    EXPECT_EQ(fs::internal::ParentText(c.path), c.parent);
    EXPECT_EQ(fs::internal::NameText(c.path), c.name);
  }
}

TEST(HostFolders, ExecutableAndItsFolder) {
  std::filesystem::path exe = fs::GetExecutablePath();
  EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe"));
  // This is the name of the test binary itself, so renaming that binary means changing this line
  // too.
  EXPECT_EQ(exe.filename(), "core_filesystem_tests");
  EXPECT_EQ(fs::GetExecutableFolder(), exe.parent_path());
  EXPECT_EQ(fs::GetAppRootFolder(), exe.parent_path());
}

TEST(HostFolders, DocumentsFollowTheXdgRules) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  // Pointing the configuration folder into the temporary home keeps the settings of the user who
  // runs the test out of the result.
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / "config").c_str());
  {
    ScopedEnv documents_env("XDG_DOCUMENTS_DIR", nullptr);
    // No user-dirs.dirs exists yet, so the answer falls back to "Documents" below HOME.
    EXPECT_EQ(fs::GetUserFolder(), home / "Documents");
    home.WriteFile("config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(fs::GetUserFolder(), home / "Dokumente");
    home.WriteFile("config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    EXPECT_EQ(fs::GetUserFolder(), "/srv/docs");
  }
  {
    // The file still names /srv/docs at this point, so this result shows that the environment
    // variable wins over the file.
    ScopedEnv documents_env("XDG_DOCUMENTS_DIR", "/data/papers");
    EXPECT_EQ(fs::GetUserFolder(), "/data/papers");
  }
  {
    // No shell expands this value; GetUserFolder has to replace $HOME itself, as it does for
    // values from the file.
    ScopedEnv documents_env("XDG_DOCUMENTS_DIR", "$HOME/Papers");
    EXPECT_EQ(fs::GetUserFolder(), home / "Papers");
  }
}

// 2020-01-01 00:00:00 UTC in 100 ns units since 1601.
constexpr std::uint64_t kJan2020FileTime = 132223104000000000;

// The epoch of file_clock depends on the standard library, so the Unix time is converted with
// from_sys instead of being used as a raw count.
void SetWriteTime2020(const std::filesystem::path& path) {
  auto sys = std::chrono::sys_seconds(std::chrono::seconds(1577836800));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

TEST(HostFiles, ListFilesSkipsNamesThatAreNotUtf8) {
  TempDir dir;
  auto a = dir.WriteFile("a.bin", "abc");
  SetWriteTime2020(a);
  dir.WriteFile("b/nested.bin", "not listed");
  dir.WriteFile("\xC3\xA4.txt", "");            // "ä.txt": valid UTF-8
  dir.WriteFile(std::string("bad\xFF\xFE.txt"), "x");  // not UTF-8
  std::vector<FileInfo> list = fs::ListFiles(dir.path());
  // A folder is read in no fixed order. After sorting, the name that starts with byte C3 comes
  // behind the ASCII names.
  std::sort(list.begin(), list.end(),
            [](const FileInfo& l, const FileInfo& r) { return l.name < r.name; });
  // Four entries were made in the folder and one has an unreadable name, which leaves three. The
  // file inside "b" does not count because the listing does not descend.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a.bin");
  EXPECT_EQ(list[0].type, FileInfo::Type::kFile);
  EXPECT_EQ(list[0].total_size, 3u);
  EXPECT_EQ(list[0].path, dir.path());
  EXPECT_EQ(list[0].write_timestamp, kJan2020FileTime);
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(list[1].type, FileInfo::Type::kDirectory);
  EXPECT_EQ(list[1].total_size, 0u);
  EXPECT_EQ(list[2].name, "\xC3\xA4.txt");

  // A missing folder and an empty one give the same empty list, so a caller cannot tell them apart
  // by the result.
  EXPECT_TRUE(fs::ListFiles(dir / "b" / "missing").empty());
  std::filesystem::create_directory(dir / "empty");
  EXPECT_TRUE(fs::ListFiles(dir / "empty").empty());
}

}  // namespace
