// The folder depth bound every volume reader keeps: one typed suite over the
// disc image, STFS and SVOD builders with the same cases.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/volume_format.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/devices/disc_image_device.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"
#include "qel_test/gdfx_builder.h"
#include "qel_test/log_capture.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/svod_package_builder.h"
#include "qel_test/temp_dir.h"
#include "volume_test_util.h"

namespace {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::test::LogCapture;

// Each format: a volume with one file at `leaf_path`, written to `path` and
// mounted (not yet initialised).
struct GdfxVolume {
  // ASSERT_* needs a function that returns void, so a failed write is recorded with EXPECT_TRUE
  // and the device is returned all the same; Initialize then shows the consequence.
  static std::unique_ptr<fs::Device> Make(const std::string& leaf_path, const stdfs::path& path) {
    qel::test::GdfxImageBuilder builder;
    builder.AddFile(leaf_path, "deep");
    EXPECT_TRUE(builder.Build().WriteTo(path));
    return std::make_unique<fs::DiscImageDevice>("\\Device\\Cdrom0", path);
  }
};

struct StfsVolume {
  static std::unique_ptr<fs::Device> Make(const std::string& leaf_path, const stdfs::path& path) {
    qel::test::StfsPackageBuilder builder;
    builder.AddFile(leaf_path, "deep");
    EXPECT_TRUE(builder.Build().WriteTo(path));
    return std::make_unique<fs::StfsContainerDevice>("\\Device\\Package0", path);
  }
};

struct SvodVolume {
  // Build lays out the package inside the builder and WriteTo is called on the builder itself,
  // unlike the two above, where Build returns the object to write. The device class is the same as
  // for STFS, so it has to tell the two layouts apart when it mounts.
  static std::unique_ptr<fs::Device> Make(const std::string& leaf_path, const stdfs::path& path) {
    qel::test::SvodPackageBuilder builder;
    builder.AddFile(leaf_path, "deep");
    builder.Build();
    EXPECT_TRUE(builder.WriteTo(path));
    return std::make_unique<fs::StfsContainerDevice>("\\Device\\Package0", path);
  }
};

template <typename Volume>
class FolderNesting : public ::testing::Test {
 protected:
  qel::test::TempDir temp_;
};

using Volumes = ::testing::Types<GdfxVolume, StfsVolume, SvodVolume>;
// Runs the test below once for each volume type, so a new format needs a struct with Make and a
// place in the list.
TYPED_TEST_SUITE(FolderNesting, Volumes);

TYPED_TEST(FolderNesting, IsBoundedAtTheMaximumDepth) {
  constexpr int kMax = fs::internal::kMaxEntryDepth;
  struct Case {
    const char* name;
    int depth;  // of the leaf file, counting it
    bool mounts;
  } cases[] = {
      {"one below the bound", kMax - 1, true},
      {"at the bound", kMax, true},
      {"one past the bound", kMax + 1, false},
  };
  // Gives each case its own volume name, since all three share one temporary folder.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folders;
    // The leaf counts towards the depth, so a depth of 3 gives two folders: "d\d\leaf".
    for (int i = 0; i < c.depth - 1; ++i) folders += "d\\";
    LogCapture log;
    std::unique_ptr<fs::Device> device =
        TypeParam::Make(folders + "leaf", this->temp_ / ("volume" + std::to_string(n++)));
    EXPECT_EQ(device->Initialize(), c.mounts);
    // A volume that is too deep must fail the mount with one error, not mount with the deep part
    // left out.
    EXPECT_EQ(log.Count(spdlog::level::err, "nests deeper than", "fs"), c.mounts ? 0 : 1);
    if (c.mounts) {
      fs::Entry* leaf = device->ResolvePath("\\" + folders + "leaf");
      ASSERT_NE(leaf, nullptr);
      // Reading the content back shows that a leaf exactly at the bound is a working file and not
      // just a name in the tree.
      EXPECT_EQ(qel::test::ReadWholeFile(leaf), "deep");
    }
  }
}

}  // namespace
