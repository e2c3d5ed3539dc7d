// The host content store and the profile's setting files over a runtime
// whose title is 0x11223344, with the game folder as the content root R.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qel/core/status.h"
#include "qel/core/utf8.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/kernel_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xfile.h"
#include "qel_test/log_capture.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xex_builder.h"

namespace {

namespace fs = std::filesystem;
using qel::system::object_ref;
using qel::system::UserModule;
using qel::system::xam::BinarySetting;
using qel::system::xam::ContentManager;
using qel::system::xam::XCONTENT_AGGREGATE_DATA;
using qel::system::xam::XCONTENT_DATA;
using Bytes = std::vector<std::uint8_t>;

// Runs the content store and the user profile against real folders and compares what they return
// with what is on disk. The fixture boots a runtime, loads a small module that gives it the title
// id and keeps the store's root folder. Tests build records with Record, pass them to the store
// and check paths, files, symbolic links and guest handles. A package has to be created or opened
// under a root name before guest paths reach it, and closed before DeleteContent removes it.
constexpr std::uint32_t kTitleId = 0x11223344;
// The owner of most packages here. Its 16 hex digits appear as a folder name in the expected
// paths.
constexpr std::uint64_t kXuid = 0xB13EBABEBABEBABE;

// A file that cannot be opened reads as empty, so comparing with expected bytes fails instead of
// crashing.
Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the parent folders and replaces an existing file. The stream closes on return, so the
// bytes can be read back at once.
void WriteFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds a record on device 1 with a fixed display name. Owner and title are set after
// construction, because the aggregate's constructor fills in its own defaults.
XCONTENT_AGGREGATE_DATA Record(std::uint32_t type, const char* file_name,
                               std::uint64_t xuid = 0, std::uint32_t title = kTitleId) {
  XCONTENT_DATA data{};
  data.device_id = 1u;
  data.content_type = type;
  data.set_display_name(u"Display");
  data.set_file_name(file_name);
  XCONTENT_AGGREGATE_DATA record(data);
  record.set_xuid(xuid);
  record.title_id = title;
  return record;
}

// Holds a runtime whose title id is known before a test body starts. The accessors go through the
// runtime, so they are usable once guest_ exists.
class ContentStoreTest : public testing::Test {
 protected:
  // The order matters: the module file has to be in the game folder before it is loaded, and the
  // kernel takes its title id from the module set as executable. A failed ASSERT here keeps the
  // test body from running.
  void SetUp() override {
    guest_ = std::make_unique<qel::test::TitleRuntime>(title_);
    ASSERT_TRUE(guest_->ok());
    // A module whose execution information names the title.
    qel::test::Bytes info(24, 0);
    // Puts the title id at offset 12 of the execution information, so bytes 12 to 15 hold 11 22 33
    // 44.
    qel::test::PutBe32(info, 12, kTitleId);
    const qel::test::XexFile file = qel::test::Library(qel::test::kLibraryCodeBase)
                                        .AddRecord(UserModule::kExecutionInfoKey, info)
                                        .Build();
    guest_->WriteGameFile("title.xex", file.bytes);
    module_ = object_ref<UserModule>(new UserModule(guest_->kernel_state()));
    ASSERT_EQ(module_->LoadFromFile("game:\\title.xex"), 0u);
    kernel()->SetExecutableModule(module_);
    ASSERT_EQ(kernel()->title_id(), kTitleId);
    root_ = store()->root_path();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then there may be no module yet.
    if (module_) module_->ReleaseHandle();
  }

  qel::system::KernelState* kernel() { return guest_->kernel_state(); }
  ContentManager* store() { return kernel()->content_manager(); }
  qel::system::xam::UserProfile* profile() { return kernel()->user_profile(); }

  // A guest file opened through `path`, as a handle.
  std::uint32_t OpenGuestFile(const std::string& path) {
    // kOpenIf makes the file when it is absent, so tests can open a name in a fresh package
    // without writing it first.
    qel::filesystem::File* file = nullptr;
    qel::filesystem::FileAction action;
    const qel::X_STATUS status = kernel()->file_system()->OpenFile(
        nullptr, path, qel::filesystem::FileDisposition::kOpenIf, 0xC0000000, false, true, &file,
        &action);
    EXPECT_EQ(status, 0u) << path;
    // EXPECT does not stop the function, so a failed open has to leave here before the file is
    // used.
    if (status != 0) return 0;
    auto* object = new qel::system::XFile(kernel(), file, true);
    const std::uint32_t handle = object->handle();
    // Drops the creator's reference. The handle keeps the object alive, so closing the handle is
    // what ends it.
    object->Release();
    return handle;
  }
  // Looks the handle up in the object table, which fails once the store has closed the files of a
  // package.
  bool HandleWorks(std::uint32_t handle) {
    return bool(kernel()->object_table()->LookupObject<qel::system::XFile>(handle));
  }

  // Members are destroyed in reverse order, so the module reference goes before the runtime, and
  // the runtime before the title it was built from.
  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> guest_;
  object_ref<UserModule> module_;
  fs::path root_;
};

// Adding a setting writes its value straight to a file named after the setting's id, with no
// header around the bytes.
TEST_F(ContentStoreTest, SettingFilesHoldExactlyTheSettingsBytes) {
  const fs::path folder =
      root_ / "11223344" / "profile" / fmt::format("{:016X}", profile()->xuid());
  EXPECT_EQ(store()->ResolveGameUserContentPath(), folder);
  profile()->AddSetting(std::make_unique<BinarySetting>(0x63E83FFF, Bytes{1, 2, 3}));
  EXPECT_EQ(ReadFile(folder / "63E83FFF"), (Bytes{1, 2, 3}));
  // A shorter value replaces the longer one, which shows that no old bytes are left at the end of
  // the file.
  profile()->AddSetting(std::make_unique<BinarySetting>(0x63E83FFF, Bytes{9}));
  EXPECT_EQ(ReadFile(folder / "63E83FFF"), (Bytes{9}));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
      << "no temporary file stays";
  // A record that is not set writes nothing.
  profile()->AddSetting(std::make_unique<BinarySetting>(0x63E83FFE));
  EXPECT_FALSE(fs::exists(folder / "63E83FFE"));
}

// Covers the four states a setting file can have: filled, empty, missing and unreadable. Files
// read with success are kept in memory, while the other two states are tried again on the next
// request.
TEST_F(ContentStoreTest, SettingFilesAreReadByTheFirstRequestUnderTheTitle) {
  const fs::path folder =
      root_ / "11223344" / "profile" / fmt::format("{:016X}", profile()->xuid());
  // Written directly to disk before the first request, so the value can reach the profile only by
  // being loaded.
  WriteFile(folder / "63E83FFF", Bytes(1000, 0x5A));
  WriteFile(folder / "63E83FFE", {});
  auto* big = static_cast<BinarySetting*>(profile()->GetSetting(0x63E83FFF));
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(big->is_set);
  EXPECT_EQ(big->value, Bytes(1000, 0x5A));
  // The file now holds one byte, but the profile still answers with the 1000 it loaded before.
  WriteFile(folder / "63E83FFF", Bytes{1});
  EXPECT_EQ(static_cast<BinarySetting*>(profile()->GetSetting(0x63E83FFF))->value.size(), 1000u)
      << "read once per title";
  auto* empty = static_cast<BinarySetting*>(profile()->GetSetting(0x63E83FFE));
  // An empty file counts as a setting that is set to nothing, unlike a missing file, which leaves
  // is_set false.
  EXPECT_TRUE(empty->is_set);
  EXPECT_TRUE(empty->value.empty());

  auto* missing = static_cast<BinarySetting*>(profile()->GetSetting(0x63E83FFD));
  EXPECT_FALSE(missing->is_set);
  // An unreadable file is logged and changes nothing.
  fs::create_directories(folder / "63E83FFD");
  {
    // A folder now has the setting's name, so reading it as a file fails. The capture expects one
    // error that names the setting.
    qel::test::LogCapture capture;
    EXPECT_FALSE(profile()->GetSetting(0x63E83FFD)->is_set);
    EXPECT_EQ(capture.Count(spdlog::level::err, "63E83FFD", "sys"), 1);
  }
  // The folder has to go before a file can take its name.
  fs::remove(folder / "63E83FFD");
  WriteFile(folder / "63E83FFD", Bytes{7, 7});
  EXPECT_EQ(static_cast<BinarySetting*>(profile()->GetSetting(0x63E83FFD))->value, (Bytes{7, 7}))
      << "tried again";
}

// Package paths run owner, title, type and name. Headers sit in a Headers folder beside the type
// folders, with the type repeated below it.
TEST_F(ContentStoreTest, PackagesLiveAtTheContractPaths) {
  const XCONTENT_AGGREGATE_DATA save = Record(1, "save01", kXuid);
  EXPECT_EQ(store()->ResolvePackagePath(0, save),
            root_ / "B13EBABEBABEBABE" / "11223344" / "00000001" / "save01");
  EXPECT_EQ(store()->ResolvePackageHeaderPath("save01", kXuid, kTitleId, 1),
            root_ / "B13EBABEBABEBABE" / "11223344" / "Headers" / "00000001" / "save01.header");
  // The caller's XUID stands in for a record without an owner, and the
  // running title for 0xFFFFFFFF.
  EXPECT_EQ(store()->ResolvePackagePath(kXuid, Record(1, "save01", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF)),
            store()->ResolvePackagePath(0, save));
  // Marketplace content is shared: XUID 0 whatever is given.
  EXPECT_EQ(store()->ResolvePackagePath(kXuid, Record(2, "dlc", kXuid)),
            root_ / "0000000000000000" / "11223344" / "00000002" / "dlc");
  EXPECT_EQ(store()->ResolvePackageHeaderPath("dlc", kXuid, kTitleId, 2),
            root_ / "0000000000000000" / "11223344" / "Headers" / "00000002" / "dlc.header");

  qel::test::TempDir saves;
  // With a root of its own, a content type needs no title or type folder: the path is the new
  // root, the owner and the name.
  store()->SetContentTypeRoot(1, saves.path());
  profile()->SetIdentity(0xE000000012345678, "");
  const XCONTENT_AGGREGATE_DATA mine = Record(1, "save01", 0xE000000012345678);
  EXPECT_EQ(store()->ResolvePackagePath(0, mine), saves.path() / "E000000012345678" / "save01");
  EXPECT_EQ(store()->ResolvePackageHeaderPath("save01", 0xE000000012345678, kTitleId, 1),
            saves.path() / "E000000012345678" / "Headers" / "save01.header");
  // The profile folder follows the new identity but stays below R, because the separate root
  // covers type 1 content alone.
  EXPECT_EQ(store()->ResolveGameUserContentPath(),
            root_ / "11223344" / "profile" / "E000000012345678");
}

// Such names resolve to an empty path. Creating and writing report access denied, while opening
// and deleting act as if there were no such package.
TEST_F(ContentStoreTest, NamesThatAreNotOnePlainComponentReachNothing) {
  const fs::path outside = root_.parent_path() / "victim";
  // Covers the empty name, both dot names, both kinds of slash and a drive colon, each of which
  // could lead away from a single folder.
  for (const char* name : {"", ".", "..", "../victim", "a/b", "a\\b", "c:"}) {
    SCOPED_TRACE(name);
    const XCONTENT_AGGREGATE_DATA record = Record(1, name, kXuid);
    EXPECT_TRUE(store()->ResolvePackagePath(0, record).empty());
    EXPECT_EQ(store()->CreateContent("root", 0, record), qel::X_ERROR_ACCESS_DENIED);
    EXPECT_EQ(store()->OpenContent("root", 0, record), qel::X_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store()->DeleteContent(0, record), qel::X_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(store()->WriteContentHeaderFile(0, record), qel::X_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(store()->ContentExists(0, record));
  }
  EXPECT_FALSE(fs::exists(outside));
  // The type folder an empty name would have named is still there.
  const XCONTENT_AGGREGATE_DATA kept = Record(1, "kept", kXuid);
  // A real package in the same type folder, closed so that an open package cannot be what stops
  // the deletion below.
  ASSERT_EQ(store()->CreateContent("kept", 0, kept), 0u);
  ASSERT_EQ(store()->CloseContent("kept"), 0u);
  EXPECT_EQ(store()->DeleteContent(0, Record(1, "", kXuid)), qel::X_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(store()->ContentExists(0, kept));
}

// Follows two packages through mounting, use, closing and reopening, to show that closing one
// leaves the other's link and files alone.
TEST_F(ContentStoreTest, PackagesMountUnderNewDeviceNumbersAndCloseTheirFiles) {
  const XCONTENT_AGGREGATE_DATA save = Record(1, "save01", kXuid);
  ASSERT_EQ(store()->CreateContent("save", 0, save), 0u);
  std::string first;
  ASSERT_TRUE(kernel()->file_system()->FindSymbolicLink("save:", first));
  ASSERT_TRUE(first.starts_with("\\Device\\Content\\"));
  // The prefix is 16 characters long, so the number starts at index 16, and stoi stops at the
  // backslash after it.
  const int number = std::stoi(first.substr(16));
  EXPECT_EQ(first, "\\Device\\Content\\" + std::to_string(number) + "\\");
  // Root names are looked up without regard to letter case, so "SAVE" finds the package opened as
  // "save".
  EXPECT_EQ(store()->GetOpenPackagePath("SAVE"), store()->ResolvePackagePath(0, save));

  // Any letter case of an open root name is taken; no folder is made.
  const XCONTENT_AGGREGATE_DATA other = Record(1, "other", kXuid);
  EXPECT_EQ(store()->CreateContent("SaVe", 0, other), qel::X_ERROR_ALREADY_EXISTS);
  EXPECT_EQ(store()->OpenContent("SAVE", 0, save), qel::X_ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(store()->ContentExists(0, other));
  EXPECT_EQ(store()->CreateContent("again", 0, save), qel::X_ERROR_ALREADY_EXISTS)
      << "the folder exists";

  // Takes the next device number, which the reopening below depends on.
  ASSERT_EQ(store()->CreateContent("other", 0, other), 0u);
  // One open file in each package, so that closing "save" can be seen to end the first handle and
  // spare the second.
  const std::uint32_t in_save = OpenGuestFile("save:\\data.bin");
  const std::uint32_t in_other = OpenGuestFile("other:\\data.bin");
  ASSERT_TRUE(HandleWorks(in_save));
  EXPECT_TRUE(fs::exists(store()->ResolvePackagePath(0, save) / "data.bin"));

  EXPECT_EQ(store()->CloseContent("nothing"), qel::X_ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(store()->CloseContent("save"), 0u);
  EXPECT_FALSE(HandleWorks(in_save));
  EXPECT_TRUE(HandleWorks(in_other));
  std::string target;
  EXPECT_FALSE(kernel()->file_system()->FindSymbolicLink("save:", target));
  EXPECT_TRUE(store()->GetOpenPackagePath("save").empty());

  // Reopened, it gets a number of its own.
  ASSERT_EQ(store()->OpenContent("save", 0, save), 0u);
  ASSERT_TRUE(kernel()->file_system()->FindSymbolicLink("save:", target));
  // The first mount got the number n and "other" got n + 1, so this one is n + 2. The refused
  // calls in between used up no number.
  EXPECT_EQ(target, "\\Device\\Content\\" + std::to_string(number + 2) + "\\");
  EXPECT_EQ(store()->OpenContent("missing", 0, Record(1, "missing", kXuid)),
            qel::X_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store()->CloseContent("save"), 0u);
  EXPECT_EQ(store()->CloseContent("other"), 0u);
}

// Runs a table of operations and keeps a model of the expected links and open packages beside it.
// After each row the drives, a game file and the open packages are checked against the model, so
// damage shows at the row that did it.
TEST_F(ContentStoreTest, ContentRootsNeverTakeOverOrRemoveAnotherLink) {
  qel::filesystem::VirtualFileSystem* vfs = kernel()->file_system();
  guest_->WriteGameFile("keep.txt", {1});
  // A drive for the title update, which the runtime mounts when it has one.
  constexpr const char* kUpdateDevice = "\\Device\\TitleUpdate";
  qel::test::TempDir update;
  update.WriteFile("keep.txt", "u");
  auto device = std::make_unique<qel::filesystem::HostPathDevice>(kUpdateDevice, update.path(),
                                                                   true);
  ASSERT_TRUE(device->Initialize());
  ASSERT_TRUE(vfs->RegisterDevice(std::move(device)));
  ASSERT_TRUE(vfs->RegisterSymbolicLink("update:", kUpdateDevice));
  std::map<std::string, std::string> drives;  // link -> target
  // Remembers where the drives point before any package is mounted. Each of them holds a keep.txt,
  // which later proves that the link still leads somewhere.
  for (const char* link : {"game:", "d:", "update:"}) {
    ASSERT_TRUE(vfs->FindSymbolicLink(link, drives[link]));
  }
  // Stays open through the whole table, so a close that reaches beyond its own package would be
  // noticed.
  const std::uint32_t game_file = OpenGuestFile("game:\\keep.txt");
  ASSERT_TRUE(HandleWorks(game_file));

  enum class Op { kCreate, kOpen, kClose, kUnmountAndDelete, kGuestRelinksToTheGame };
  // One step: the operation, the root name as the guest spells it, the package and the expected
  // result. Closing needs no package, so its rows leave that empty.
  struct Row {
    Op op;
    const char* root;
    const char* package;
    std::uint32_t result;
  } rows[] = {
      {Op::kCreate, "game", "a", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kCreate, "GAME", "a", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kCreate, "d", "a", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kCreate, "Update", "a", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kClose, "game", "", qel::X_ERROR_FILE_NOT_FOUND},
      {Op::kCreate, "save", "s", 0},
      {Op::kCreate, "SAVE", "b", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kOpen, "sAvE", "s", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kClose, "save", "", 0},
      {Op::kOpen, "game", "s", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kOpen, "D", "s", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kOpen, "uPDATE", "s", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kOpen, "save", "s", 0},
      {Op::kCreate, "other", "b", 0},
      {Op::kUnmountAndDelete, "other", "b", 0},
      {Op::kClose, "other", "", qel::X_ERROR_FILE_NOT_FOUND},
      {Op::kCreate, "other", "b", 0},
      {Op::kClose, "d", "", qel::X_ERROR_FILE_NOT_FOUND},
      // The guest points "other:" at the game's folder while b is open:
      // closing b leaves that link and the game's files alone.
      {Op::kGuestRelinksToTheGame, "other", "", 0},
      {Op::kClose, "other", "", 0},
      {Op::kCreate, "OTHER", "c", qel::X_ERROR_ALREADY_EXISTS},
      {Op::kClose, "save", "", 0},
      {Op::kCreate, "d", "c", qel::X_ERROR_ALREADY_EXISTS},
  };
  // Keys are lower-case root names, so that "SAVE" and "save" mean the same entry.
  std::map<std::string, std::string> open;  // root -> package
  // Roots whose link the guest moved elsewhere. Their package is still open but can no longer be
  // reached through the link.
  std::set<std::string> relinked;
  std::uint32_t file_in_b = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.op) << " " << row.root << " "
                                    << row.package);
    const XCONTENT_AGGREGATE_DATA record = Record(1, row.package, kXuid);
    const std::string root = qel::string::utf8_lower_ascii(row.root);
    std::uint32_t result = 0;
    switch (row.op) {
      case Op::kCreate:
        result = store()->CreateContent(row.root, 0, record);
        // Refused rows name a package that does not exist at that point, so a folder found here
        // was made by the refused call.
        if (result != 0) {
          EXPECT_FALSE(store()->ContentExists(0, record)) << "a folder was made";
        }
        break;
      case Op::kOpen:
        result = store()->OpenContent(row.root, 0, record);
        break;
      case Op::kClose:
        result = store()->CloseContent(row.root);
        break;
      case Op::kUnmountAndDelete:
        // The package is found by its record. The row's root serves the model below, which has to
        // drop the matching entry.
        result = store()->UnmountAndDeleteContent(0, record);
        break;
      case Op::kGuestRelinksToTheGame:
        // Opened through the link while it still leads to the package, so the handle belongs to b
        // even after the link moves.
        file_in_b = OpenGuestFile(root + ":\\b.mark");
        ASSERT_TRUE(HandleWorks(file_in_b));
        ASSERT_TRUE(vfs->UnregisterSymbolicLink(root + ":"));
        ASSERT_TRUE(vfs->RegisterSymbolicLink(root + ":", drives["game:"]));
        // From here on the link counts as a drive, so the checks below expect it to survive the
        // closing of b.
        drives[root + ":"] = drives["game:"];
        relinked.insert(root);
        break;
    }
    EXPECT_EQ(result, row.result);
    if (result == 0 && (row.op == Op::kCreate || row.op == Op::kOpen)) {
      open[root] = row.package;
      // Written through the link, so it shows which folder the link reaches.
      vfs->CreatePath(root + ":\\" + row.package + ".mark", qel::filesystem::kFileAttributeNormal);
      EXPECT_TRUE(fs::exists(store()->ResolvePackagePath(0, record) / (std::string(row.package) +
                                                                      ".mark")));
    }
    if (result == 0 && (row.op == Op::kClose || row.op == Op::kUnmountAndDelete)) {
      // Erasing one entry confirms that the model knew the package as open, so the table itself
      // stays consistent.
      EXPECT_EQ(open.erase(root), 1u);
    }

    for (const auto& [link, target] : drives) {
      SCOPED_TRACE(link);
      std::string now;
      EXPECT_TRUE(vfs->FindSymbolicLink(link, now));
      EXPECT_EQ(now, target);
      EXPECT_NE(vfs->ResolvePath(link + "\\keep.txt"), nullptr);
    }
    EXPECT_TRUE(HandleWorks(game_file));
    for (const auto& [name, package] : open) {
      SCOPED_TRACE(name);
      // The moved link leads to the game folder, where the package's mark file is not expected.
      if (relinked.count(name)) continue;
      EXPECT_NE(vfs->ResolvePath(name + ":\\" + package + ".mark"), nullptr);
    }
    for (const char* name : {"save:", "other:"}) {
      std::string target;
      // Cuts the colon off to get the model's key, "save:" becoming "save". A link is expected
      // while a package is open under that root or the name has become a drive.
      const bool linked = open.count(std::string(name, std::strlen(name) - 1)) != 0 ||
                          drives.count(name) != 0;
      EXPECT_EQ(vfs->FindSymbolicLink(name, target), linked) << name;
    }
  }
  // The link already pointed at the game when b was closed, so the store found the package's files
  // without going through the link.
  EXPECT_FALSE(HandleWorks(file_in_b)) << "closing b closed its files";
  EXPECT_TRUE(open.empty());
}

// An open package refuses deletion and keeps its folder and header. Once unmounted, both go
// together.
TEST_F(ContentStoreTest, DeletingRemovesOnlyClosedPackagesAndTheirHeaders) {
  const XCONTENT_AGGREGATE_DATA save = Record(1, "save01", kXuid);
  const fs::path folder = store()->ResolvePackagePath(0, save);
  const fs::path header = store()->ResolvePackageHeaderPath("save01", kXuid, kTitleId, 1);
  ASSERT_EQ(store()->CreateContent("save", 0, save), 0u);
  ASSERT_EQ(store()->WriteContentHeaderFile(0, save), 0u);
  // The header file is one aggregate record of 328 bytes.
  EXPECT_EQ(ReadFile(header).size(), 328u);
  EXPECT_EQ(store()->DeleteContent(0, save), qel::X_ERROR_ACCESS_DENIED);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(header));

  // Found by type, name and title whatever the device and owner.
  XCONTENT_AGGREGATE_DATA elsewhere = save;
  // With another device and owner the record still matches for unmounting, but IsContentOpen
  // compares the device too and says no.
  elsewhere.data.device_id = 7u;
  elsewhere.set_xuid(1);
  EXPECT_FALSE(store()->IsContentOpen(elsewhere));
  EXPECT_TRUE(store()->IsContentOpen(save));
  EXPECT_EQ(store()->UnmountContent(0, elsewhere), 0u);
  EXPECT_FALSE(store()->IsContentOpen(save));
  // The first unmount already closed the package, so a second one finds nothing.
  EXPECT_EQ(store()->UnmountContent(0, elsewhere), qel::X_ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(store()->DeleteContent(0, save), 0u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(header));
  EXPECT_EQ(store()->DeleteContent(0, save), qel::X_ERROR_FILE_NOT_FOUND);
  // A header left without its folder is enough for a deletion to succeed, and it is removed as
  // well.
  WriteFile(header, Bytes(328, 0));
  EXPECT_EQ(store()->DeleteContent(0, save), 0u);
  EXPECT_FALSE(fs::exists(header));

  // The name is free again after the deletion, and this time one call does the closing and the
  // deleting.
  ASSERT_EQ(store()->CreateContent("save", 0, save), 0u);
  EXPECT_EQ(store()->UnmountAndDeleteContent(0, save), 0u);
  EXPECT_FALSE(store()->IsContentOpen(save));
  EXPECT_FALSE(fs::exists(folder));
}

// Writes a header, reads it back, tries headers of odd sizes and then lists the folder. The
// folders decide what is listed, and headers add details to them.
TEST_F(ContentStoreTest, HeadersAndListingsDescribeEveryPackageFolder) {
  // Owner and title are left open here, so the header read back has to hold the values filled in
  // from the call and the running title.
  XCONTENT_AGGREGATE_DATA written = Record(1, "save01", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF);
  ASSERT_EQ(store()->CreateContent("save", kXuid, written), 0u);
  ASSERT_EQ(store()->CloseContent("save"), 0u);
  ASSERT_EQ(store()->WriteContentHeaderFile(kXuid, written), 0u);
  XCONTENT_AGGREGATE_DATA read;
  ASSERT_EQ(store()->ReadContentHeaderFile("save01", kXuid, kTitleId, 1, read), 0u);
  EXPECT_EQ(read.xuid(), kXuid);
  EXPECT_EQ(read.title_id, kTitleId);
  EXPECT_EQ(read.data.display_name(), u"Display");

  const fs::path header = store()->ResolvePackageHeaderPath("short", kXuid, kTitleId, 1);
  // 327 bytes are one short of a record and count as no header, while 332 bytes are enough and the
  // extra four are ignored.
  struct Case {
    std::size_t size;
    std::uint32_t result;
  } cases[] = {{327, qel::X_ERROR_FILE_NOT_FOUND}, {332, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes bytes(c.size, 0);
    bytes[3] = 1;  // device 1
    WriteFile(header, bytes);
    // Type 9 marks the output record. It must still be there after a failed read, and a good read
    // replaces it with the 0 from the file.
    XCONTENT_AGGREGATE_DATA out = Record(9, "untouched");
    EXPECT_EQ(store()->ReadContentHeaderFile("short", kXuid, kTitleId, 1, out), c.result);
    EXPECT_EQ(out.data.content_type, c.result == 0 ? 0u : 9u);
  }

  // A folder without its header, and a plain file, beside the package.
  const fs::path type_folder = store()->ResolvePackageRoot(kXuid, 1, kTitleId);
  // Without a header the listing has to make up a record from the folder name, the owner, the type
  // and the title.
  fs::create_directories(type_folder / "bare");
  WriteFile(type_folder / "loose.bin", Bytes{1});
  std::vector<XCONTENT_AGGREGATE_DATA> listed = store()->ListContent(1, kXuid, 1, 0xFFFFFFFF);
  // "bare" and "save01" are the two folders. The loose file is left out, and so is "short", which
  // has a header but no folder.
  ASSERT_EQ(listed.size(), 2u);
  // Directory order is not defined, so the records are sorted by file name before they are checked
  // by index.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.data.file_name() < b.data.file_name();
  });
  EXPECT_EQ(listed[0].data.file_name(), "bare");
  EXPECT_EQ(listed[0].data.display_name(), u"bare");
  EXPECT_EQ(listed[0].data.device_id, 1u);
  EXPECT_EQ(listed[0].data.content_type, 1u);
  EXPECT_EQ(listed[0].xuid(), kXuid);
  EXPECT_EQ(listed[0].title_id, kTitleId);
  EXPECT_EQ(listed[1].data.file_name(), "save01");
  EXPECT_EQ(listed[1].data.display_name(), u"Display");
  EXPECT_TRUE(fs::exists(type_folder / "loose.bin"));
  // No package of type 5 was made, so the listing is empty rather than an error.
  EXPECT_TRUE(store()->ListContent(1, kXuid, 5, kTitleId).empty());
}

// The bytes come back as they were given. Four bytes are not a complete picture, so this also
// shows that the store does not decode them.
TEST_F(ContentStoreTest, ThumbnailsAreTheGamesBytes) {
  const XCONTENT_AGGREGATE_DATA save = Record(1, "pic", kXuid);
  Bytes bytes;
  // Asked before the package exists, so there is no folder and no picture to find.
  EXPECT_EQ(store()->GetContentThumbnail(0, save, bytes), qel::X_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store()->SetContentThumbnail(0, save, {0x89, 'P', 'N', 'G'}), 0u);
  EXPECT_TRUE(store()->ContentExists(0, save)) << "setting a thumbnail makes the folder";
  ASSERT_EQ(store()->GetContentThumbnail(0, save, bytes), 0u);
  EXPECT_EQ(bytes, (Bytes{0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(ReadFile(store()->ResolvePackagePath(0, save) / "__thumbnail.png"), bytes);
}

}  // namespace
