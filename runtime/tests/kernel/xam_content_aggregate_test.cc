// XamContentAggregateCreateEnumerator through its shim: host packages of
// the running title and its alternate titles, for the user and shared, and
// the disc's content tree on a host folder mounted as game:.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/content_records.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xenumerator.h"
#include "qel_test/temp_dir.h"
#include "xam_title_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::system::xam::XCONTENT_AGGREGATE_DATA;
using qel::test::kUntouched;

// Lists the packages that an aggregate enumerator finds, with bare folders standing for packages
// both in the host's content store and on a disc mounted as game:. List asks for an enumerator
// through Aggregate, and Drain then pulls one record per XamEnumerate call and turns it into a
// plain Item, which tests can compare and sort. Folders have to exist, and the disc has to be
// mounted, before the enumerator is created. The device argument selects the source: 1 for the
// host, 2 for the disc and 0 for both. This constant is the title id that the running title
// declares as its alternate.
constexpr std::uint32_t kAlternateTitle = 0x0A0B0C0D;
// The same string registers the device and serves as the target of the game: link; the two must
// match or the link leads nowhere.
constexpr const char* kDiscDevice = "\\Device\\TestDisc";

struct Item {
  std::uint32_t device;
  std::uint32_t title;
  std::uint64_t xuid;
  std::string file_name;
  std::u16string display_name;
  bool operator==(const Item&) const = default;
};

// Found by GoogleTest through argument-dependent lookup and used in its failure messages. The
// display name takes part in the comparison but is not printed, so two items can differ and still
// print alike.
void PrintTo(const Item& item, std::ostream* out) {
  *out << fmt::format("{{device {} title {:08X} xuid {:X} {}}}", item.device, item.title,
                      item.xuid, item.file_name);
}

class XamContentAggregate : public qel::test::XamTitleTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that the alternate id is in place when the title is brought
    // up.
    alternate_title_ids_ = {kAlternateTitle};
    XamTitleTest::SetUp();
  }

  std::uint64_t xuid() { return kernel()->user_profile()->xuid(); }
  fs::path HostPackage(std::uint64_t owner, std::uint32_t title, const std::string& name) {
    // The XUID is written with 16 hex digits and the title with 8. The content type is fixed to 2,
    // the type Aggregate asks for.
    return kernel()->content_manager()->root_path() / fmt::format("{:016X}", owner) /
           fmt::format("{:08X}", title) / "00000002" / name;
  }
  // The disc: `folders` (relative paths) under Content\0000000000000000 of
  // a fresh host folder, mounted in place of the game folder.
  void MountDisc(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
      fs::create_directories(disc_.path() / "Content" / "0000000000000000" / folder);
    }
    auto* vfs = kernel()->file_system();
    auto device = std::make_unique<qel::filesystem::HostPathDevice>(kDiscDevice, disc_.path(), true);
    // ASSERT leaves this helper but not the test that called it; the test goes on with whatever
    // was mounted so far.
    ASSERT_TRUE(device->Initialize());
    // The file system takes ownership of the device here, so the local pointer is empty
    // afterwards.
    ASSERT_TRUE(vfs->RegisterDevice(std::move(device)));
    // The title already runs with a game: link to its own folder. That link is removed first, so
    // the name is free for the disc.
    vfs->UnregisterSymbolicLink("game:");
    ASSERT_TRUE(vfs->RegisterSymbolicLink("game:", kDiscDevice));
  }

  std::uint32_t Aggregate(std::uint64_t owner, std::uint32_t device, std::uint32_t handle_cell) {
    return Call("XamContentAggregateCreateEnumerator", {owner, device, 2, 0, handle_cell});
  }
  // Every item, one per call.
  std::vector<Item> Drain(std::uint32_t handle) {
    std::vector<Item> items;
    const std::uint32_t buffer = Alloc(sizeof(XCONTENT_AGGREGATE_DATA));
    const std::uint32_t count = Cell();
    // Any result other than 0 ends the loop, so an error looks like the end of the list. The
    // comparisons of whole lists are what would show items missing because of it.
    while (Call("XamEnumerate", {handle, 0, buffer, sizeof(XCONTENT_AGGREGATE_DATA), count, 0}) ==
           0) {
      EXPECT_EQ(Read32(count), 1u);
      XCONTENT_AGGREGATE_DATA record;
      // The record is copied out because the next call reuses the same guest buffer.
      std::memcpy(&record, Host(buffer), sizeof(record));
      items.push_back({record.data.device_id, record.title_id, record.xuid(),
                       record.data.file_name(), record.data.display_name()});
    }
    return items;
  }
  std::vector<Item> List(std::uint64_t owner, std::uint32_t device) {
    const std::uint32_t handle = Cell();
    EXPECT_EQ(Aggregate(owner, device, handle), 0u);
    return Drain(Read32(handle));
  }

  // As a member, the folder outlives TearDown, during which game: still refers to it.
  qel::test::TempDir disc_;
};

TEST_F(XamContentAggregate, RefusesUnknownDevicesAndAMissingHandleWord) {
  const std::uint32_t handle = Cell();
  // Device 3 is none of the known ones. The invalid-argument answer comes without a handle being
  // stored.
  EXPECT_EQ(Aggregate(0, 3, handle), 0x80070057u);
  EXPECT_EQ(Read32(handle), kUntouched);
  EXPECT_EQ(Aggregate(0, 1, 0), 0x80070057u);
}

TEST_F(XamContentAggregate, TheExtraRecordNamesTheEnumerator) {
  const std::uint32_t handle_cell = Cell();
  ASSERT_EQ(Aggregate(0, 0, handle_cell), 0u);
  const std::uint32_t handle = Read32(handle_cell);
  auto enumerator = kernel()->object_table()->LookupObject<qel::system::XEnumerator>(handle);
  ASSERT_TRUE(enumerator);
  // The guest record has its fixed words first and the extra record 24 bytes in.
  const std::uint32_t body = enumerator->guest_object();
  // The first two words name the application and the message that pages through the enumerator:
  // 0xFE and 0x0002000E.
  EXPECT_EQ(Read32(body), 0xFEu);
  EXPECT_EQ(Read32(body + 4), 0x0002000Eu);
  EXPECT_EQ(Read32(body + 8), 0x00020010u);
  EXPECT_EQ(Read32(body + 12), 0xFFu);
  EXPECT_EQ(Read32(body + 16), 1u);
  EXPECT_EQ(Bytes(body + 24, 4), (std::vector<std::uint8_t>{'Q', 'E', 'L', 0}));
  // The extra record ends the circle: given only its guest address, the paging message reads the
  // handle at offset 4 and finds the enumerator again.
  EXPECT_EQ(Read32(body + 28), handle);
}

TEST_F(XamContentAggregate, HostItemsCoverEveryTitleForTheUserAndShared) {
  fs::create_directories(HostPackage(xuid(), kTitleId, "mine"));
  fs::create_directories(HostPackage(0, kTitleId, "shared"));
  fs::create_directories(HostPackage(0, kAlternateTitle, "older"));
  // Neither the running title nor its alternate, so this package must not appear in any list.
  fs::create_directories(HostPackage(0, 0x99999999, "foreign"));
  // A package on the disc as well, to show that asking for device 1 leaves it out.
  MountDisc({"4D5307E6/00000002/AAAAAAAAAAAAAAAA"});
  const auto names = [](const std::vector<Item>& items) {
    std::vector<std::string> result;
    for (const Item& item : items) {
      EXPECT_EQ(item.device, 1u) << item.file_name;
      result.push_back(item.file_name);
    }
    return result;
  };
  // Titles are the outer order and owners the inner one: the running title's user package, its
  // shared package, then the alternate title's shared one.
  EXPECT_EQ(names(List(xuid(), 1)), (std::vector<std::string>{"mine", "shared", "older"}));
  // XUID 0 with a profile whose XUID is not 0 lists the shared ones twice.
  EXPECT_EQ(names(List(0, 1)),
            (std::vector<std::string>{"shared", "shared", "older", "older"}));
}

TEST_F(XamContentAggregate, DiscItemsComeFromTheContentTree) {
  // Sixteen characters is the shortest entry name taken as a package: the 15-character folder
  // below is left out and the 20-character one is listed.
  const std::string entry_a = "AAAAAAAAAAAAAAAA";
  const std::string entry_b = "BBBBBBBBBBBBBBBB";
  const std::string long_entry = "CCCCCCCCCCCCCCCCCCCC";
  MountDisc({
      "4D5307E6/00000002/" + entry_a,
      "4D5307E6/00000002/" + entry_b,
      "4D5307E6/00000002/DDDDDDDDDDDDDDD",  // 15 characters: not a package
      "4D5307E6/00000001/" + entry_a,       // another content type
      "GHIJKLMN/00000002/" + long_entry,    // no hex digits: title 0
      "123456789/00000002/" + entry_a,      // past 32 bits: title 0
      "1234567/00000002/" + entry_a,        // too short for a title folder
  });
  fs::create_directories(HostPackage(xuid(), kTitleId, "mine"));

  std::vector<Item> items = List(0, 2);
  // The test assumes no order of the disc's folders. Title and file name together are unique among
  // the expected items, so the sorted order is definite.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.title, a.file_name) < std::tie(b.title, b.file_name);
  });
  // Disc items belong to no user, so their XUID is 0, and having no stored title text they show
  // the file name as display name.
  const auto disc = [](std::uint32_t title, const std::string& name) {
    return Item{2, title, 0, name, std::u16string(name.begin(), name.end())};
  };
  // Four of the seven folders remain; the short entry, the other content type and the seven-digit
  // title folder are dropped.
  EXPECT_EQ(items, (std::vector<Item>{disc(0, entry_a), disc(0, long_entry),
                                      disc(0x4D5307E6, entry_a), disc(0x4D5307E6, entry_b)}));
  // Every device: the host's items first, then the disc's.
  const std::vector<Item> all = List(xuid(), 0);
  // One host package and the four disc items. The disc items are listed for the user's XUID just
  // as they were for 0.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().file_name, "mine");
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].device, 2u);
}

}  // namespace
