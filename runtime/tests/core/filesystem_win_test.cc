// Host files and folders on Windows: UTF-16 path text, "\" and "/" as
// separators and drive roots, the module file name and the shell's
// Documents folder.

#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/filesystem_internal.h"
#include "qel/core/filesystem.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = qel::filesystem;
using fs::FileInfo;
using qel::test::TempDir;

// Native paths are UTF-16 here, so to_path really converts: the two bytes C3 A4 become the single
// unit 00E4. The backslash is kept as it is, and for well-formed names path_text and path_to_utf8
// agree.
TEST(HostPathText, ConvertsBothWays) {
  const std::string utf8 = "Spielst\xC3\xA4nde\\\xE2\x82\xAC.sav";  // "Spielstände\€.sav"
  std::filesystem::path path = qel::to_path(utf8);
  EXPECT_EQ(path.native(), L"Spielst\u00E4nde\\\u20AC.sav");
  EXPECT_EQ(qel::path_to_utf8(path), utf8);
  EXPECT_EQ(qel::path_text(path), utf8);
  std::u16string utf16 = qel::path_to_utf16(path);
  EXPECT_EQ(utf16, u"Spielst\u00E4nde\\\u20AC.sav");
  EXPECT_EQ(qel::to_path(std::u16string_view(utf16)), path);
}

TEST(HostPathText, MalformedTextRaises) {
  EXPECT_THROW(qel::to_path(std::string_view("bad\xFF")), std::exception);
  // Windows paths may hold an unpaired surrogate; only UTF-8 cannot.
  const char16_t lone_surrogate[] = {u'a', 0xD800, 0};
  std::filesystem::path path = qel::to_path(std::u16string_view(lone_surrogate));
  EXPECT_THROW(qel::path_to_utf8(path), std::exception);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The result therefore no longer names
  // the original file and cannot be turned back into its path.
  EXPECT_EQ(qel::path_text(path), "a\xEF\xBF\xBD");  // replaced, never raised
}

TEST(HostFolders, ParentAndNameOfPathText) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"C:\\games\\sorvane\\SorvaneVR.exe", "C:\\games\\sorvane", "SorvaneVR.exe"},
      {"C:\\SorvaneVR.exe", "C:\\", "SorvaneVR.exe"},  // never shorter than the root
      {"C:/games//sorvane", "C:/games", "sorvane"},
      {"\\SorvaneVR.exe", "\\", "SorvaneVR.exe"},
      {"games\\sorvane/SorvaneVR.exe", "games\\sorvane", "SorvaneVR.exe"},
      {"plain", "", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both separators count, even mixed in one path, and the parent keeps the spelling it was
    // given. The root keeps its backslash because "C:" alone would mean the current folder of that
    // drive.
    EXPECT_EQ(fs::internal::ParentText(c.path), c.parent);
    EXPECT_EQ(fs::internal::NameText(c.path), c.name);
  }
}

TEST(HostFolders, ExecutableAndItsFolder) {
  std::filesystem::path exe = fs::GetExecutablePath();
  wchar_t module[MAX_PATH];
  // A null module handle asks for the executable of the running process.
  ASSERT_GT(GetModuleFileNameW(nullptr, module, MAX_PATH), 0u);
  EXPECT_EQ(exe, std::filesystem::path(module));
  EXPECT_EQ(exe.filename(), "core_filesystem_tests.exe");
  EXPECT_EQ(fs::GetExecutableFolder(), exe.parent_path());
  EXPECT_EQ(fs::GetAppRootFolder(), exe.parent_path());
}

TEST(HostFolders, DocumentsIsTheShellsKnownFolder) {
  PWSTR documents = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents)));
  std::filesystem::path expected(documents);
  // The shell allocated this text and the caller has to free it. The path above holds its own copy
  // by then.
  CoTaskMemFree(documents);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(fs::GetUserFolder(), expected);
}

TEST(HostFiles, ListFilesGivesEveryNameOnce) {
  TempDir dir;
  dir.WriteFile("a.bin", "abc");
  dir.WriteFile("b/nested.bin", "not listed");
  // The temporary stream closes the file at the end of this statement. The next line looks for the
  // name in its wide form, so a wrong conversion shows up there and not in the listing.
  std::ofstream(dir.path() / qel::to_path("\xC3\xA4.txt")).put('x');
  ASSERT_TRUE(std::filesystem::exists(dir.path() / L"\u00E4.txt"));
  std::vector<FileInfo> list = fs::ListFiles(dir.path());
  std::sort(list.begin(), list.end(),
            [](const FileInfo& l, const FileInfo& r) { return l.name < r.name; });
  // The entries "." and "..", which Windows reports when a folder is searched, must not appear,
  // and neither must the file inside "b".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a.bin");
  EXPECT_EQ(list[0].total_size, 3u);
  EXPECT_EQ(list[0].path, dir.path());
  EXPECT_EQ(list[1].name, "b");
  EXPECT_EQ(list[1].type, FileInfo::Type::kDirectory);
  EXPECT_EQ(list[2].name, L"\u00E4.txt");
  EXPECT_EQ(qel::path_to_utf8(list[2].name), "\xC3\xA4.txt");
}

}  // namespace
