// The XAM content exports through their shims over a running title and its
// content store on temporary folders: creation by disposition, at once and
// through overlapped records, listing, thumbnails, creators and the
// exports that only answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/core/status.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/content_records.h"
#include "qel/system/xam/user_profile.h"
#include "qel_test/log_capture.h"
#include "xam_title_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::system::xam::XCONTENT_AGGREGATE_DATA;
using qel::system::xam::XCONTENT_DATA;
using qel::test::kUntouched;

// Calls the content exports as a guest would and compares their answers with the folders and
// header files that appear on the host. Content and Create build the guest arguments,
// PackageFolder and HeaderFile tell where the store must have put the result, and Mounted asks
// whether the root name resolves. A package passes through a fixed order: created or opened under
// a root name, closed by that name, and only then deleted. Most tests carry one store through
// several steps, so later expectations depend on earlier calls. Results are Win32 error codes, or
// HRESULTs where an export answers with those.
class XamContentExports : public qel::test::XamTitleTest {
 protected:
  std::uint64_t xuid() { return kernel()->user_profile()->xuid(); }
  qel::system::xam::ContentManager* store() { return kernel()->content_manager(); }

  // A guest XCONTENT_DATA.
  std::uint32_t Content(std::uint32_t type, const std::string& file_name,
                        std::uint32_t device = 1) {
    // Zeroed first, so that bytes the setters do not touch are the same on every run.
    XCONTENT_DATA data{};
    data.device_id = device;
    data.content_type = type;
    data.set_display_name(u"Shown");
    data.set_file_name(file_name);
    const std::uint32_t address = Alloc(sizeof(data));
    std::memcpy(Host(address), &data, sizeof(data));
    return address;
  }
  fs::path PackageFolder(std::uint64_t owner, std::uint32_t type, const std::string& name) {
    return store()->root_path() / fmt::format("{:016X}", owner) / fmt::format("{:08X}", kTitleId) /
           fmt::format("{:08X}", type) / name;
  }
  fs::path HeaderFile(std::uint64_t owner, std::uint32_t type, const std::string& name) {
    // Headers are kept in a tree beside the packages, with "Headers" between title and type.
    // Package save01 of type 1 has its header at Headers/00000001/save01.header.
    return store()->root_path() / fmt::format("{:016X}", owner) / fmt::format("{:08X}", kTitleId) /
           "Headers" / fmt::format("{:08X}", type) / (name + ".header");
  }
  std::uint32_t Create(const char* root, std::uint32_t content, std::uint32_t flags,
                       std::uint32_t disposition, std::uint32_t overlapped = 0) {
    // The disposition argument is the guest address of the word that receives the outcome, and 0
    // is accepted for it; the requested disposition is in the flags. A nonzero overlapped address
    // makes the call answer that it is pending.
    return Call("XamContentCreateEx", {0, Text(root), content, flags, disposition, 0, 0, 0,
                                       overlapped});
  }
  bool Mounted(const std::string& root) {
    // Resolving the root directory of the name is enough: it succeeds while a link of that name
    // exists.
    return kernel()->file_system()->ResolvePath(root + ":\\") != nullptr;
  }
  std::uint32_t Enumerator(std::uint32_t device, std::uint32_t type, std::uint32_t per_call,
                           std::uint32_t size_cell) {
    const std::uint32_t handle = Cell();
    // The size cell receives the number of bytes one full batch needs, and the last argument is
    // where the handle goes.
    const std::uint32_t result =
        Call("XamContentCreateEnumerator", {0, device, type, 0, per_call, size_cell, handle});
    EXPECT_EQ(result, 0u);
    return Read32(handle);
  }
  // The file names an enumerator hands out, one batch of up to 4 per call.
  std::vector<std::string> Drain(std::uint32_t handle) {
    std::vector<std::string> names;
    // The buffer is sized for four records, so an enumerator made for more than four per call must
    // not be drained with this helper.
    const std::uint32_t buffer = Alloc(4 * sizeof(XCONTENT_DATA));
    const std::uint32_t count = Cell();
    while (Call("XamEnumerate", {handle, 0, buffer, 4 * sizeof(XCONTENT_DATA), count, 0}) == 0) {
      // The last batch can be short, so the count word decides how many records are read, not the
      // size of the buffer.
      for (std::uint32_t i = 0; i < Read32(count); ++i) {
        XCONTENT_DATA item;
        std::memcpy(&item, Host(buffer + i * sizeof(item)), sizeof(item));
        names.push_back(item.file_name());
      }
    }
    return names;
  }
};

TEST_F(XamContentExports, CreationFollowsTheDisposition) {
  const std::uint32_t save = Content(1, "save01");
  const std::uint32_t disposition = Cell();
  struct Step {
    const char* what;
    std::uint32_t flags;
    std::uint32_t result;
    std::uint32_t reported;
  } steps[] = {
      {"open existing, missing", 3, 3, 0},
      {"truncate existing, missing", 0x105, 3, 0},
      {"open always creates", 4, 0, 1},
      {"the root name is open", 4, 183, 2},
      {"create new, exists", 1, 183, 0},
      {"invalid", 7, 87, 0},
  };
  // The steps share one store and one root name. The third creates the package and leaves it open,
  // which is why the fourth finds the name taken. 0x105 is handled as 5, truncate existing, so the
  // disposition is taken from the low bits.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Reset before each step, so that a reported 0 is known to have been written, also by the
    // failing calls.
    Write32(disposition, kUntouched);
    EXPECT_EQ(Create("save", save, step.flags, disposition), step.result);
    EXPECT_EQ(Read32(disposition), step.reported);
  }
  EXPECT_TRUE(fs::is_directory(PackageFolder(xuid(), 1, "save01")));
  // The header file consists of exactly one aggregate record, 328 bytes.
  EXPECT_EQ(fs::file_size(HeaderFile(xuid(), 1, "save01")), sizeof(XCONTENT_AGGREGATE_DATA));
  EXPECT_TRUE(Mounted("save"));

  // Create always on the open package: closed, deleted and made anew.
  std::ofstream(PackageFolder(xuid(), 1, "save01") / "old.bin") << "old";
  // The same root name that open always was refused with 183 is accepted here, because create
  // always closes the package open under it first.
  EXPECT_EQ(Create("save", save, 2, disposition), 0u);
  EXPECT_EQ(Read32(disposition), 1u);
  EXPECT_FALSE(fs::exists(PackageFolder(xuid(), 1, "save01") / "old.bin"));
  EXPECT_TRUE(Mounted("save"));
  EXPECT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  EXPECT_FALSE(Mounted("save"));
  // The name was released by the first close, so the second finds nothing and answers 2, file not
  // found.
  EXPECT_EQ(Call("XamContentClose", {Text("save"), 0}), 2u);

  // Marketplace content is shared: it lives under XUID 0.
  EXPECT_EQ(Create("dlc", Content(2, "pack"), 4, disposition), 0u);
  EXPECT_TRUE(fs::is_directory(PackageFolder(0, 2, "pack")));
  EXPECT_TRUE(fs::exists(HeaderFile(0, 2, "pack")));

  // The internal form takes an aggregate record as it stands.
  XCONTENT_AGGREGATE_DATA aggregate{};
  // The record's XUID is left at 0, yet the folder checked below lies under the profile's XUID:
  // for a saved game the store fills in the owner itself.
  aggregate.data.device_id = 1u;
  aggregate.data.content_type = 1u;
  aggregate.data.set_file_name("save02");
  aggregate.title_id = kTitleId;
  const std::uint32_t record = Alloc(sizeof(aggregate));
  std::memcpy(Host(record), &aggregate, sizeof(aggregate));
  // Unlike XamContentCreateEx, this form has no user index; the root name comes first and the 1
  // after the record is create new.
  EXPECT_EQ(Call("XamContentCreateInternal", {Text("two"), record, 1, disposition, 0, 0, 0, 0}),
            0u);
  EXPECT_TRUE(fs::is_directory(PackageFolder(xuid(), 1, "save02")));
  // Error 5 is access denied. The package has to be closed before the same call succeeds.
  EXPECT_EQ(Call("XamContentDeleteInternal", {record, 0}), 5u) << "still open";
  EXPECT_EQ(Call("XamContentClose", {Text("two"), 0}), 0u);
  EXPECT_EQ(Call("XamContentDeleteInternal", {record, 0}), 0u);
  EXPECT_FALSE(fs::exists(PackageFolder(xuid(), 1, "save02")));
}

TEST_F(XamContentExports, ARootNameThatIsAlreadyALinkIsRefused) {
  // A file in the game folder serves as witness: as long as it resolves through game: and d:,
  // neither drive's link was replaced.
  const fs::path keep = guest_->WriteGameFile("keep.txt", {1});
  const std::uint32_t save = Content(1, "save01");
  const std::uint32_t disposition = Cell();
  qel::test::LogCapture capture;
  // The game's drives and another open package's root, in any letter case,
  // for a save that does not exist yet: nothing is created or mounted.
  ASSERT_EQ(Create("other", Content(1, "other"), 1, disposition), 0u);
  // The same kind of witness for the open package's root.
  std::ofstream(PackageFolder(xuid(), 1, "other") / "mine.bin") << "mine";
  // Not create always for "other": it closes that root's package first.
  struct Case {
    const char* root;
    std::uint32_t flags;
  } cases[] = {{"game", 1}, {"GAME", 4}, {"game", 2}, {"d", 2},
               {"D", 1},    {"d", 4},    {"other", 1}, {"OTHER", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.root << " flags " << c.flags);
    // 183 means already exists. The refusal has to come before anything touches the store, so
    // neither the package folder nor its header may be there afterwards.
    EXPECT_EQ(Create(c.root, save, c.flags, disposition), 183u);
    EXPECT_FALSE(fs::exists(PackageFolder(xuid(), 1, "save01")));
    EXPECT_FALSE(fs::exists(HeaderFile(xuid(), 1, "save01")));
  }
  // One line per refusal of a drive's name; an open package's root is
  // refused as before, without one.
  EXPECT_EQ(capture.Count(spdlog::level::warn, "is already a link of the file system", "sys"), 6);
  EXPECT_NE(kernel()->file_system()->ResolvePath("game:\\keep.txt"), nullptr);
  EXPECT_NE(kernel()->file_system()->ResolvePath("d:\\keep.txt"), nullptr);
  EXPECT_NE(kernel()->file_system()->ResolvePath("other:\\mine.bin"), nullptr);

  // An existing save asked for under a taken root is neither opened nor,
  // for create always and truncate existing, deleted.
  ASSERT_EQ(Create("save", save, 1, disposition), 0u);
  // Closed again, so that the save exists without being open, and a refusal can be due to nothing
  // but the taken root.
  ASSERT_EQ(Call("XamContentClose", {Text("save"), 0}), 0u);
  std::ofstream(PackageFolder(xuid(), 1, "save01") / "old.bin") << "old";
  // Create new is left out, since an existing save would give 183 for that reason alone and prove
  // nothing about the root.
  for (std::uint32_t flags : {2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(Create("game", save, flags, disposition), 183u);
    // Create always and truncate existing would have removed this file, so it shows that the root
    // name is checked before the old content is deleted.
    EXPECT_TRUE(fs::exists(PackageFolder(xuid(), 1, "save01") / "old.bin"));
    EXPECT_NE(kernel()->file_system()->ResolvePath("game:\\keep.txt"), nullptr);
  }
  // Closing a root the store never opened leaves its link.
  EXPECT_EQ(Call("XamContentClose", {Text("game"), 0}), 2u);
  EXPECT_NE(kernel()->file_system()->ResolvePath("game:\\keep.txt"), nullptr);
  EXPECT_EQ(Call("XamContentClose", {Text("other"), 0}), 0u);
  EXPECT_FALSE(Mounted("other"));
  // Checks the host's disk itself and not the link: the game's file was not deleted along the way.
  EXPECT_TRUE(fs::exists(keep));
}

TEST_F(XamContentExports, OverlappedCreationReportsTheDispositionAsLength) {
  const std::uint32_t save = Content(1, "save01");
  const std::uint32_t disposition = Cell();
  const Overlapped overlapped = MakeOverlapped();
  struct Step {
    std::uint32_t result;
    std::uint32_t extended_error;
    std::uint32_t reported;
  } steps[] = {{0, 0, 1}, {183, 0x800700B7, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.result);
    Write32(disposition, kUntouched);
    // The call answers pending in both rounds; a failure is visible in the overlapped record
    // alone.
    EXPECT_EQ(Create("save", save, 4, disposition, overlapped.address), qel::X_ERROR_IO_PENDING);
    EXPECT_EQ(Read32(disposition), 0u) << "cleared at once";
    // The record and the disposition word are filled in later, so neither may be judged before the
    // wait is over.
    ASSERT_TRUE(WaitFor(overlapped));
    EXPECT_EQ(Record(overlapped)->result, step.result);
    EXPECT_EQ(Record(overlapped)->extended_error, step.extended_error);
    EXPECT_EQ(Record(overlapped)->length, step.reported);
    EXPECT_EQ(Read32(disposition), step.reported);
  }
  EXPECT_TRUE(Mounted("save"));
}

TEST_F(XamContentExports, EnumeratorListsTheProfilesPackagesThenTheShared) {
  const std::uint32_t disposition = Cell();
  ASSERT_EQ(Create("a", Content(1, "mine"), 1, disposition), 0u);
  // Closed before listing, so the package is found through its folder in the store and not because
  // it is open.
  ASSERT_EQ(Call("XamContentClose", {Text("a"), 0}), 0u);
  // A package of another title is not listed.
  fs::create_directories(store()->root_path() / fmt::format("{:016X}", xuid()) / "11111111" /
                         "00000001" / "other");
  // Shared packages of the same type, under XUID 0.
  fs::create_directories(PackageFolder(0, 1, "shared"));

  const std::uint32_t size = Cell();
  // The list is compared unsorted, as the order is part of what is promised: the profile's
  // packages, then the shared ones.
  EXPECT_EQ(Drain(Enumerator(0, 1, 4, size)), (std::vector<std::string>{"mine", "shared"}));
  // Four records per call at 308 bytes each make 1232.
  EXPECT_EQ(Read32(size), 1232u);
  EXPECT_EQ(Drain(Enumerator(1, 1, 4, size)), (std::vector<std::string>{"mine", "shared"}));
  EXPECT_TRUE(Drain(Enumerator(2, 1, 4, size)).empty()) << "nothing on the disc";

  const std::uint32_t handle = Cell();
  EXPECT_EQ(Call("XamContentCreateEnumerator", {0, 7, 1, 0, 4, size, handle}), 0x80070057u);
  // For an unknown device the size is still set to 0, while the handle word is left alone.
  EXPECT_EQ(Read32(size), 0u);
  EXPECT_EQ(Read32(handle), kUntouched);
  EXPECT_EQ(Call("XamContentCreateEnumerator", {0, 1, 1, 0, 4, size, 0}), 0x80070057u);
}

TEST_F(XamContentExports, ThumbnailsKeepTheirBytesAndTheirSize) {
  const std::uint32_t save = Content(1, "save01");
  ASSERT_EQ(Create("save", save, 1, 0), 0u);
  const std::uint32_t size = Cell();
  const std::uint32_t small = Cell();
  // No thumbnail yet.
  Write32(size, 10);
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, save, small, size, 0}), 2u);
  // The size word is both input and output: it went in as 10, and with no thumbnail stored it
  // comes back as 0.
  EXPECT_EQ(Read32(size), 0u);

  const std::uint32_t image = Alloc(100);
  // Each byte holds its own index, so a shifted or shortened copy cannot pass the comparison.
  for (std::uint32_t i = 0; i < 100; ++i) Host(image)[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Call("XamContentSetThumbnail", {0, save, image, 100, 0}), 0u);

  Write32(size, 10);
  // 122 is insufficient buffer. The needed size, 100, replaces the 10, and no part of the image is
  // written.
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, save, small, size, 0}), 122u);
  EXPECT_EQ(Read32(size), 100u);
  EXPECT_EQ(Read32(small), kUntouched);
  const std::uint32_t big = Alloc(100);
  // The size word still holds the 100 reported by the refused call, which now matches the larger
  // buffer. This is the usual pair of calls: ask for the size, then fetch.
  const Overlapped overlapped = MakeOverlapped();
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, save, big, size, overlapped.address}),
            qel::X_ERROR_IO_PENDING);
  // Read without waiting, so the export has to complete the record before it returns, unlike the
  // overlapped creation.
  EXPECT_EQ(Record(overlapped)->result, 0u);
  EXPECT_EQ(Bytes(big, 100), Bytes(image, 100));
  // Without a size word there is no answer.
  EXPECT_EQ(Call("XamContentGetThumbnail", {0, save, big, 0, 0}), 87u);
  EXPECT_EQ(Call("XamContentSetThumbnail", {0, save, 0, 100, 0}), 87u);
}

TEST_F(XamContentExports, CreatorIsTheProfileOnlyForSavedGames) {
  ASSERT_EQ(Create("s", Content(1, "save01"), 1, 0), 0u);
  ASSERT_EQ(Create("dlc", Content(2, "pack"), 1, 0), 0u);
  struct Case {
    const char* what;
    std::uint32_t type;
    const char* name;
    std::uint32_t result;
    std::uint32_t is_creator;
    std::uint64_t creator;
  } cases[] = {
      {"saved game", 1, "save01", 0, 1, xuid()},
      {"marketplace", 2, "pack", 0, 0, 0},
      {"missing", 1, "none", 3, kUntouched, 0xA5A5A5A5A5A5A5A5},
  };
  // Marketplace content is a success that names no creator: both outputs are written as 0. For a
  // package that does not exist the answer is 3, path not found, and neither output is touched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t is_creator = Cell();
    const std::uint32_t creator = Cell();
    EXPECT_EQ(Call("XamContentGetCreator", {0, Content(c.type, c.name), is_creator, creator, 0}),
              c.result);
    EXPECT_EQ(Read32(is_creator), c.is_creator);
    // The creator is a 64-bit XUID, so for the missing package all eight bytes must still hold the
    // fill value.
    EXPECT_EQ(Read64(creator), c.creator);
  }
}

TEST_F(XamContentExports, AnsweringExports) {
  const std::uint32_t save = Content(1, "save01");
  qel::test::LogCapture capture;
  EXPECT_EQ(Call("XamContentFlush", {0, 0}), 0u);
  EXPECT_EQ(Call("XamContentOpenFile", {0, Text("save"), Text("a"), 3, 0, 0, 0}), 2u);
  // 1168 is the Win32 code for not found; the warning counted below goes with it.
  EXPECT_EQ(Call("XamContentResolve", {0, 0, 0, 0, 0, 0, 0}), 1168u);
  EXPECT_EQ(Call("XamContentDelete", {0, save, 0}), 2u) << "never created";
  EXPECT_EQ(capture.Count(spdlog::level::warn, "XamContentResolve unimplemented!", "krnl"), 1);
  const Overlapped overlapped = MakeOverlapped();
  // Overwritten first, so that the 0 read afterwards must come from the flush completing the
  // record.
  Record(overlapped)->result = kUntouched;
  EXPECT_EQ(Call("XamContentFlush", {0, overlapped.address}), qel::X_ERROR_IO_PENDING);
  // As with the thumbnail, the record is complete on return although the call answered pending.
  EXPECT_EQ(Record(overlapped)->result, 0u);
  // Without a record there is nothing to act on.
  EXPECT_EQ(Call("XamContentCreateEx", {0, Text("x"), 0, 4, 0, 0, 0, 0, 0}), 87u);
  EXPECT_EQ(Call("XamContentGetCreator", {0, 0, Cell(), Cell(), 0}), 87u);
  EXPECT_EQ(Call("XamContentDelete", {0, 0, 0}), 87u);
  EXPECT_EQ(Call("XamContentDeleteInternal", {0, 0}), 87u);
  // A stub leaves r3 as the guest set it.
  EXPECT_EQ(Call("XamContentMountPackage", {0x1234}), 0x1234u);
}

}  // namespace
