// How the guest sees the game's files on this host, and the player's DLC:
// the archive aliases, the DLC scan and install over synthetic STFS
// packages into a real content store, and the archive-directory overlay.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/running_title.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"
#include "app/content_overlays.h"

namespace {

namespace fs = std::filesystem;
using qel::test::LogCapture;

// Runs the content overlay functions against real directories, and in the TitleContentTest cases
// against a running synthetic title. The plain tests call one function and check its result. The
// fixture tests first write files or STFS packages, then run the install or overlay step on the
// live runtime and look at the disk, the guest file system and the captured log. Log lines are
// counted, so a test clears the capture just before the step it measures. WriteFile makes the
// parent folders itself, so a test can name a file in a folder that does not exist yet.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ContentOverlays, TitleIdsAreEightUpperCaseDigits) {
  // 31 is 0x1F, so this row needs both the padding with six zeros and the upper-case F.
  EXPECT_EQ(sorvane::FormatTitleId(31), "0000001F");
  EXPECT_EQ(sorvane::FormatTitleId(0x4D5307E6), "4D5307E6");
}

TEST(ContentOverlays, RecipeAliasesComeFromTheBigArchivesOnly) {
  qel::test::TempDir dir;
  // A name ends at the dot, so ".def" is not part of the alias, and the bare prefix at the end of
  // the file gives no empty alias.
  WriteFile(dir.path() / "a.big",
            std::string("head data/content/recipe/abc_1-X.def mid data/content/recipe/") +
                "zz\0data/content/recipe/abc_1-X" + " data/content/recipe/");
  // The extension is compared with its case, so this file is passed over and "upper" must not turn
  // up below.
  WriteFile(dir.path() / "X.BIG", "data/content/recipe/upper");
  WriteFile(dir.path() / "notes.txt", "data/content/recipe/text");
  // A name past the first 8 MiB is not read.
  std::string large(8 * 1024 * 1024, ' ');
  // 8 * 1024 * 1024 spaces come first, so the prefix starts at offset 8388608, the first byte past
  // the part that is read.
  large += "data/content/recipe/late";
  WriteFile(dir.path() / "large.big", large);
  // A directory with an archive's name must be passed over, not opened as a file.
  fs::create_directories(dir.path() / "folder.big");
  EXPECT_EQ(sorvane::CollectRecipeAliases(dir.path()),
            (std::set<std::string>{"abc_1-X", "zz"}));
  EXPECT_TRUE(sorvane::CollectRecipeAliases(dir.path() / "missing").empty());
}

TEST(ContentOverlays, AliasDirectoriesDropEmptyParts) {
  qel::test::TempDir dir;
  // The double and the trailing slash each leave an empty part; what remains is data, content,
  // recipe, x.
  EXPECT_TRUE(sorvane::CreateAliasDirectory(dir.path(), "data//content/recipe/x/"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "content" / "recipe" / "x"));
  // Existing already: still a success.
  EXPECT_TRUE(sorvane::CreateAliasDirectory(dir.path(), "data/content"));
  // A regular file stands where the parent directory should be; the failure comes back as false.
  WriteFile(dir.path() / "file", "");
  EXPECT_FALSE(sorvane::CreateAliasDirectory(dir.path(), "file/sub"));
}

TEST(ContentOverlays, AScanFolderReachedUnderTwoNamesIsListedOnce) {
  qel::test::TempDir dir;
  fs::create_directories(dir.path() / "dlc");
  fs::create_directory_symlink(dir.path() / "dlc", dir.path() / "other");
  std::vector<fs::path> folders;
  sorvane::AddDlcScanFolder(folders, "");
  sorvane::AddDlcScanFolder(folders, dir.path() / "dlc");
  // The link leads to the folder already in the list, so it is dropped and the first spelling
  // stays.
  sorvane::AddDlcScanFolder(folders, dir.path() / "other");
  sorvane::AddDlcScanFolder(folders, dir.path() / "dlc" / "." );
  // A folder that does not exist yet must stay in the list, although there is nothing on disk to
  // compare it by.
  sorvane::AddDlcScanFolder(folders, dir.path() / "not_yet");
  EXPECT_EQ(folders, (std::vector<fs::path>{dir.path() / "dlc", dir.path() / "not_yet"}));
}

// A running title over a temporary user root, so installed content can be checked by its path. The
// members built in SetUp are pointers because their order matters: the log first, then the
// runtime, then the title that runs on it.
class TitleContentTest : public ::testing::Test {
 protected:
  // InstalledFolder and InstalledHeader spell this id out in their paths, so the three must change
  // together.
  static constexpr std::uint32_t kTitleId = 0x4D5307E6;
  void SetUp() override {
    // Before the title's threads start: a capture added while they log
    // would race their use of the loggers.
    log_ = std::make_unique<LogCapture>();
    guest_ = std::make_unique<qel::test::TitleRuntime>(synthetic_, user_root_.path());
    ASSERT_TRUE(guest_->ok());
    title_ = std::make_unique<qel::test::RunningTitle>(*guest_, kTitleId);
    ASSERT_TRUE(title_->ok());
  }
  // Undoes SetUp backwards, with the title before its runtime and the log last. It also runs after
  // a failed SetUp, when some pointers are still null. The settings are process-wide and would
  // otherwise reach the next test.
  void TearDown() override {
    title_.reset();
    guest_.reset();
    log_.reset();
    qel::cvar::ResetToDefault("sorvane_dlc_root");
    qel::cvar::ResetToDefault("sorvane_auto_install_dlc");
  }
  qel::Runtime& runtime() { return guest_->runtime(); }
  fs::path GameRoot() { return runtime().game_data_root(); }

  // Writes a package with one file in it. The defaults make one the scan installs: this title's id
  // and content type 2. A failed assertion here ends only the helper, not the calling test.
  static void Package(const fs::path& path, std::uint32_t title_id = kTitleId,
                      std::uint32_t content_type = 2) {
    qel::test::StfsPackageOptions options;
    options.header.title_id = title_id;
    options.header.content_type = content_type;
    options.header.display_names = {u"Extra Maps"};
    qel::test::StfsPackageBuilder builder(options);
    // 5000 bytes are more than one 4096-byte STFS block, so the file spans two.
    builder.AddFile("maps.bin", std::string(5000, 'm'));
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(builder.Build().WriteTo(path));
  }
  fs::path InstalledFolder(const std::string& name) {
    return user_root_.path() / "0000000000000000" / "4D5307E6" / "00000002" / name;
  }
  // Headers lie in a tree of their own beside the package folders, so a header can be lost while
  // the content stays.
  fs::path InstalledHeader(const std::string& name) {
    return user_root_.path() / "0000000000000000" / "4D5307E6" / "Headers" / "00000002" /
           (name + ".header");
  }

  LogCapture& log() { return *log_; }

  qel::test::TempDir user_root_;
  qel::test::TempDir app_root_;
  qel::test::SyntheticTitle synthetic_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<qel::test::TitleRuntime> guest_;
  std::unique_ptr<qel::test::RunningTitle> title_;
};

TEST_F(TitleContentTest, DlcPackagesAreInstalledOnceAndCheckedAgainstTheTitle) {
  const fs::path drop = user_root_.path() / "dlc";
  Package(drop / "maps.pkg");
  // Title id 0 passes the title check, so this package is installed whatever title runs.
  Package(drop / "any_title.pkg", 0);
  Package(drop / "nested" / "other_title.pkg", 0x12345678);
  Package(drop / "theme.pkg", kTitleId, 1);
  WriteFile(drop / "short.pkg", "CON too short");
  // The same file name in another folder: the second is already installed.
  Package(app_root_.path() / "dlc" / "maps.pkg");
  // The drop folder's sub-folder again through the setting: scanned once.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_dlc_root", (drop / "nested").string()));

  LogCapture& log = this->log();
  log.Clear();
  sorvane::InstallDlcPackages(runtime(), app_root_.path());
  EXPECT_TRUE(fs::is_directory(InstalledFolder("maps.pkg")));
  EXPECT_TRUE(fs::is_regular_file(InstalledHeader("maps.pkg")));
  EXPECT_TRUE(fs::is_regular_file(InstalledFolder("maps.pkg") / "maps.bin"));
  EXPECT_TRUE(fs::is_directory(InstalledFolder("any_title.pkg")));
  EXPECT_FALSE(fs::exists(InstalledFolder("other_title.pkg")));
  EXPECT_FALSE(fs::exists(InstalledFolder("theme.pkg")));
  EXPECT_EQ(log.Count(spdlog::level::info, "Installed Sorvane DLC package: maps.pkg"), 1);
  EXPECT_EQ(log.Count(spdlog::level::info, "DLC package already installed: maps.pkg"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Skipping DLC package other_title.pkg for title 12345678; running title is "
                      "4D5307E6"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Skipping non-DLC content package theme.pkg with type 00000001"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Skipping DLC candidate with invalid STFS header: " +
                                               (drop / "short.pkg").string()),
            1);
  // Installed are maps.pkg and any_title.pkg. Skipped are other_title.pkg, theme.pkg, short.pkg
  // and the second maps.pkg; scanning the nested folder twice would make it 5.
  EXPECT_EQ(log.Count(spdlog::level::info, "Sorvane DLC scan complete: 2 installed, 4 skipped"),
            1);

  // A lost header file: installed again at the next start.
  fs::remove(InstalledHeader("any_title.pkg"));
  log.Clear();
  sorvane::InstallDlcPackages(runtime(), app_root_.path());
  EXPECT_EQ(log.Count(spdlog::level::info, "Installed Sorvane DLC package: any_title.pkg"), 1);
  // Both copies of maps.pkg, the drop folder's and the app folder's, now count as installed; in
  // the first run only the second copy did.
  EXPECT_EQ(log.Count(spdlog::level::info, "DLC package already installed: maps.pkg"), 2);
}

TEST_F(TitleContentTest, WithoutPackagesTheLineNamesTheDropFolder) {
  LogCapture& log = this->log();
  log.Clear();
  sorvane::InstallDlcPackages(runtime(), app_root_.path());
  // The scan makes the drop folder itself, so the place named in the message exists.
  EXPECT_TRUE(fs::is_directory(user_root_.path() / "dlc"));
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "No Sorvane DLC packages found. Drop legally obtained DLC package files in " +
                          (user_root_.path() / "dlc").string()),
            1);
  // Turned off, the step does nothing.
  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_auto_install_dlc", "false"));
  log.Clear();
  sorvane::InstallDlcPackages(runtime(), app_root_.path());
  EXPECT_EQ(log.Count("DLC"), 0);
}

TEST_F(TitleContentTest, TheOverlayServesTheArchivesDirectoriesReadOnly) {
  qel::test::TempDir cache;
  qel::filesystem::VirtualFileSystem& vfs = *runtime().file_system();
  {
    LogCapture& log = this->log();
  log.Clear();
    EXPECT_FALSE(sorvane::InstallRecipeOverlay(runtime(), cache.path()));
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Skipping Sorvane recipe VFS overlay; content root not found: "),
              1);
  }
  fs::create_directories(GameRoot() / "data" / "content");
  {
    LogCapture& log = this->log();
  log.Clear();
    EXPECT_FALSE(sorvane::InstallRecipeOverlay(runtime(), cache.path()));
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Skipping Sorvane recipe VFS overlay; no recipe aliases found in "),
              1);
    // A refused install must leave nothing behind in the guest's file system.
    EXPECT_EQ(vfs.ResolvePath("sorvanebigdirs:\\data\\scene"), nullptr);
  }
  WriteFile(GameRoot() / "data" / "content" / "world.big", "data/content/recipe/abc_1-X.def");
  LogCapture& log = this->log();
  log.Clear();
  ASSERT_TRUE(sorvane::InstallRecipeOverlay(runtime(), cache.path()));
  // The archive names one recipe, yet six aliases are counted: the others, such as
  // data\scene\trickguide below, do not come from its text.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Installed Sorvane BIG-directory VFS overlay with 6 aliases from "),
            1);
  EXPECT_TRUE(fs::is_directory(cache.path() / "vfs_big_directory_aliases" / "data" / "content" /
                               "recipe" / "abc_1-X"));
  EXPECT_NE(vfs.ResolvePath("\\Device\\Harddisk0\\Partition1\\data\\content\\recipe\\abc_1-X"),
            nullptr);
  EXPECT_NE(vfs.ResolvePath("\\Device\\Harddisk0\\Partition1\\data\\scene\\trickguide"), nullptr);
}

TEST_F(TitleContentTest, TheArchiveAliasesNameTheGamePartition) {
  WriteFile(GameRoot() / "data" / "x.big", "");
  qel::filesystem::VirtualFileSystem& vfs = *runtime().file_system();
  // Null before the call shows that the prefix comes from RegisterArchiveAliases and not from the
  // runtime's own set-up.
  EXPECT_EQ(vfs.ResolvePath("big:\\data\\x.big"), nullptr);
  sorvane::RegisterArchiveAliases(vfs);
  EXPECT_NE(vfs.ResolvePath("big:\\data\\x.big"), nullptr);
  EXPECT_NE(vfs.ResolvePath("dlcbig:\\data\\x.big"), nullptr);
}

TEST(ContentOverlays, TheEnvironmentVariableTurnsTheAliasesOffWhateverItsValue) {
  // Even "0" turns the aliases off: what counts is that the variable is set.
  for (const char* value : {"", "0", "1"}) {
    SCOPED_TRACE(value);
    qel::test::ScopedEnv env("SORVANE_DISABLE_BIG_ALIASES", value);
    EXPECT_TRUE(sorvane::ArchiveAliasesDisabled());
  }
  qel::test::ScopedEnv unset("SORVANE_DISABLE_BIG_ALIASES", nullptr);
  EXPECT_FALSE(sorvane::ArchiveAliasesDisabled());
}

}  // namespace
