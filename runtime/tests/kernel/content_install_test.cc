// Installing downloaded package files into the content store of a running
// title, on temporary folders: where the files and the header land, names
// cut to the record's field, repeated installs, refused files, and names or
// links that would lead outside the package folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/filesystem/stfs_header.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/content_records.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/temp_dir.h"
#include "xam_title_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::system::xam::ContentManager;
using qel::system::xam::XCONTENT_AGGREGATE_DATA;
using qel::test::StfsPackageBuilder;
using qel::test::StfsPackageOptions;

// Installs packages made by StfsPackageBuilder and compares what lands on disk. Package writes a
// built file into a temporary download folder, InstallContent unpacks it below the store's root,
// and the helpers read back both results: the extracted tree and the header record in a parallel
// Headers folder. The package's file name ties them together, since it names the folder, the
// header file and the record's file_name. Where a refusal is expected, the tests look for a
// nonzero result and for a header that is absent.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `root`, relative, sorted.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> paths;
  std::error_code error;
  // A missing root sets `error` and ends the loop at once, so it gives the same empty list as an
  // empty folder. Forward slashes and the sort keep the expected lists independent of the host.
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

class ContentInstallTest : public qel::test::XamTitleTest {
 protected:
  ContentManager* store() { return kernel()->content_manager(); }
  // The sixteen zeros correspond to the xuid of 0 in the header record; the title id follows as
  // eight upper-case hex digits.
  fs::path TitleFolder() {
    return store()->root_path() / "0000000000000000" / fmt::format("{:08X}", kTitleId);
  }
  fs::path PackageFolder(const std::string& name) { return TitleFolder() / "00000002" / name; }
  // The header lies outside the package folder, so a tree of that folder lists extracted entries
  // alone.
  fs::path HeaderFile(const std::string& name) {
    return TitleFolder() / "Headers" / "00000002" / (name + ".header");
  }
  // A package file in the download folder.
  fs::path Package(const std::string& name, StfsPackageBuilder& builder) {
    const fs::path path = downloads_.path() / name;
    EXPECT_TRUE(builder.Build().WriteTo(path));
    return path;
  }
  // Covers what extraction could miss: 9000 bytes that span three 4096-byte blocks, an empty file,
  // a nested file whose parent folders are not added separately, and a folder with nothing in it.
  static StfsPackageBuilder Standard(std::vector<std::u16string> display_names = {u"Extra Maps"}) {
    StfsPackageOptions options;
    options.header.display_names = std::move(display_names);
    StfsPackageBuilder builder(options);
    builder.AddFile("maps.bin", std::string(9000, 'm'));
    builder.AddFile("media\\empty", "");
    builder.AddFile("media\\sub\\deep.txt", "deep");
    builder.AddDirectory("unused");
    return builder;
  }
  // A wrong size is reported without ending the test, so the copy is limited to the bytes present;
  // a short header would otherwise be read past its end.
  XCONTENT_AGGREGATE_DATA Header(const std::string& name) {
    XCONTENT_AGGREGATE_DATA record;
    const std::string bytes = Contents(HeaderFile(name));
    EXPECT_EQ(bytes.size(), sizeof(record));
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
    return record;
  }

  qel::test::TempDir downloads_;
};

TEST_F(ContentInstallTest, APackageLandsInTheSharedMarketplaceFolder) {
  StfsPackageBuilder builder = Standard();
  const fs::path package = Package("maps_pack", builder);
  ASSERT_EQ(store()->InstallContent(package), 0u);
  const fs::path folder = PackageFolder("maps_pack");
  EXPECT_EQ(Tree(folder), (std::vector<std::string>{"maps.bin", "media", "media/empty",
                                                    "media/sub", "media/sub/deep.txt", "unused"}));
  EXPECT_EQ(Contents(folder / "maps.bin"), std::string(9000, 'm'));
  EXPECT_EQ(fs::file_size(folder / "media" / "empty"), 0u);
  EXPECT_EQ(Contents(folder / "media" / "sub" / "deep.txt"), "deep");

  // Content type 2 matches the folder 00000002 in which the files were found.
  const XCONTENT_AGGREGATE_DATA record = Header("maps_pack");
  EXPECT_EQ(record.data.device_id, 1u);
  EXPECT_EQ(record.data.content_type, 2u);
  EXPECT_EQ(record.data.display_name(), u"Extra Maps");
  EXPECT_EQ(record.data.file_name(), "maps_pack");
  EXPECT_EQ(record.xuid(), 0u);
  EXPECT_EQ(record.title_id, kTitleId);

  // Again: overwritten, still installed.
  std::ofstream(folder / "maps.bin", std::ios::binary | std::ios::trunc) << "stale";
  EXPECT_EQ(store()->InstallContent(package), 0u);
  EXPECT_EQ(Contents(folder / "maps.bin"), std::string(9000, 'm'));
  // The store lists it.
  const auto listed = store()->ListContent(1, 0, 2, kTitleId);
  // Two installs of the same package leave one entry, not two.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].data.file_name(), "maps_pack");
}

// The file name is cut to 42 characters for the folder, the header file and the record alike, so
// the record still leads to its folder. The display name has a wider limit: the same 50 characters
// stay whole there, and 128 are cut to 127.
TEST_F(ContentInstallTest, NamesAreCutToTheRecordsField) {
  StfsPackageBuilder named = Standard({u""});
  const std::string long_name(50, 'n');
  ASSERT_EQ(store()->InstallContent(Package(long_name, named)), 0u);
  const std::string cut(42, 'n');
  EXPECT_TRUE(fs::is_directory(PackageFolder(cut)));
  EXPECT_FALSE(fs::exists(PackageFolder(long_name)));
  const XCONTENT_AGGREGATE_DATA record = Header(cut);
  EXPECT_EQ(record.data.file_name(), cut);
  EXPECT_EQ(record.data.display_name(), std::u16string(50, u'n').substr(0, 50))
      << "an empty display name gives the file's name";

  StfsPackageBuilder full = Standard({std::u16string(128, u'x')});
  ASSERT_EQ(store()->InstallContent(Package("full", full)), 0u);
  EXPECT_EQ(Header("full").data.display_name(), std::u16string(127, u'x'));
}

// Both refusals must come before the first folder is created, so even the title's folder is
// absent. The cases share one path, which each round clears before it writes its own bytes.
TEST_F(ContentInstallTest, RefusedFilesCreateNothing) {
  struct Case {
    const char* label;
    std::string bytes;  // empty: no file at all
    std::uint32_t result;
  } cases[] = {
      {"a missing file", "", 2},
      {"a file that is no package", std::string(0x20000, 'z'), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = downloads_.path() / "bogus";
    fs::remove(path);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the install opens it.
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    EXPECT_EQ(store()->InstallContent(path), c.result);
    EXPECT_FALSE(fs::exists(TitleFolder()));
  }
}

TEST_F(ContentInstallTest, NamesThatLeaveThePackageFolderAreRefused) {
  // Each entry is added as "xyz" and renamed in the file table, so the
  // builder does not read the name as a path.
  struct Case {
    const char* label;
    std::string name;
  } cases[] = {
      {"a parent step", ".."},         {"a dot", "."},
      {"a slash", "a/b"},              {"a backslash", "a\\b"},
      {"a colon", "c:e"},              {"a NUL", std::string("a\0b", 3)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A name per case keeps the folder or header of one case from deciding the checks of another.
    const std::string package = fmt::format("evil{}", n++);
    StfsPackageBuilder builder;
    // Stands ahead of the bad entry: were names checked during extraction, this file would be on
    // disk by the time of the refusal.
    builder.AddFile("fine.txt", "fine");
    builder.AddFile("xyz", "evil");
    qel::test::SparseFile file = builder.Build();
    const std::uint64_t record = builder.RecordOffset(builder.RecordIndex("xyz"));
    // Clears the 40-byte name field first, or a shorter name would keep the end of "xyz" and "."
    // would read as ".yz". The length then goes into the flags byte with its other bits zero,
    // which lets the name with a NUL in the middle count as three characters.
    file.Fill(record, 40, 0);
    file.Write(record, c.name);
    const std::uint8_t flags = static_cast<std::uint8_t>(c.name.size());
    file.WriteU8(record + StfsPackageBuilder::kRecordFlags, flags);
    ASSERT_TRUE(file.WriteTo(downloads_.path() / package));
    EXPECT_EQ(store()->InstallContent(downloads_.path() / package), 5u);
    EXPECT_FALSE(fs::exists(PackageFolder(package) / "fine.txt")) << "refused before extraction";
    EXPECT_FALSE(fs::exists(HeaderFile(package)));
  }
  // Passes when the folder is absent as well as when it is empty.
  EXPECT_EQ(Tree(TitleFolder() / "00000002"), std::vector<std::string>{});
}

// The link sits where maps.bin must go. Opening that path for writing would follow it and replace
// "keep" in a file outside the store, so the install has to end with 5 and leave no header.
TEST_F(ContentInstallTest, ASymbolicLinkAtATargetIsNotWrittenThrough) {
  StfsPackageBuilder builder = Standard();
  const fs::path package = Package("linked", builder);
  const fs::path outside = downloads_.path() / "outside.bin";
  std::ofstream(outside, std::ios::binary) << "keep";
  fs::create_directories(PackageFolder("linked"));
  fs::create_symlink(outside, PackageFolder("linked") / "maps.bin");
  EXPECT_EQ(store()->InstallContent(package), 5u);
  EXPECT_EQ(Contents(outside), "keep");
  EXPECT_FALSE(fs::exists(HeaderFile("linked")));
}

TEST_F(ContentInstallTest, AFailedCopyLeavesNoHeader) {
  // A folder where a file must go: the host file cannot be written.
  StfsPackageBuilder builder = Standard();
  const fs::path package = Package("blocked", builder);
  fs::create_directories(PackageFolder("blocked") / "maps.bin");
  EXPECT_EQ(store()->InstallContent(package), 5u);
  EXPECT_FALSE(fs::exists(HeaderFile("blocked")));
  // The way cleared, the same package installs.
  fs::remove(PackageFolder("blocked") / "maps.bin");
  // Whatever the failed attempt left in the folder must not stop the second one.
  EXPECT_EQ(store()->InstallContent(package), 0u);
  EXPECT_TRUE(fs::exists(HeaderFile("blocked")));
}

// Names A to L belong to languages 1 to 12. Language 10 reads J under version 2 but an empty
// string under version 1, although the name was supplied. Languages 0 and 13 lie outside the table
// and read A under the versions tried.
TEST(ContentDisplayName, LanguagesOutsideTheTableReadLanguageOne) {
  qel::test::XContentHeaderFields fields;
  for (char16_t c = u'A'; c < u'A' + 12; ++c) fields.display_names.push_back(std::u16string(1, c));
  struct Case {
    std::uint32_t version;
    std::uint32_t language;
    std::u16string name;
  } cases[] = {
      {2, 1, u"A"}, {2, 9, u"I"}, {2, 10, u"J"}, {2, 12, u"L"}, {2, 13, u"A"},
      {2, 0, u"A"}, {1, 10, u""}, {1, 13, u"A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("version {} language {}", c.version, c.language));
    fields.metadata_version = c.version;
    qel::test::SparseFile file;
    qel::test::WriteXContentHeader(file, fields);
    qel::filesystem::StfsHeader header;
    file.Read(0, header.bytes);
    EXPECT_EQ(qel::system::xam::ContentDisplayName(header, c.language), c.name);
  }
}

}  // namespace
