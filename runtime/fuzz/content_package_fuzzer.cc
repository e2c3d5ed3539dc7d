// Content packages (downloadable content, title updates, installed games) as
// a download or a memory unit supplies them: the package header read without
// mounting, then the package mounted by the content package device and its
// whole tree walked and read (volume_support.h).
//
// Every package that mounts is also installed into a temporary content
// store: whatever its entry names, nothing may land outside the package's
// folder and its header file, and no symbolic link is made.
//
// Built twice, one target per volume reader: QEL_FUZZ_VOLUME_TYPE (0 STFS,
// 1 SVOD) is written over the header's volume type, so that each target's
// mutations stay with its own reader. The input is a sparse description of
// the files (sparse_input.h): file 0 is the package, file n the n-th data
// fragment in "<package>.data".

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/stfs_header.h"
#include "qel/system/xam/content_manager.h"
#include "qel_test/temp_dir.h"
#include "sparse_input.h"
#include "volume_support.h"

#ifndef QEL_FUZZ_VOLUME_TYPE
#error "QEL_FUZZ_VOLUME_TYPE selects the volume reader (0 STFS, 1 SVOD)"
#endif

namespace {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::fuzz::Require;

// Past three SVOD data fragments; the files are sparse, so size costs nothing.
constexpr std::uint64_t kMaxFileSize = 0x20000000;
constexpr std::uint64_t kMaxInstallBytes = 16 << 20;
constexpr std::uint8_t kVolumeType[4] = {0, 0, 0, QEL_FUZZ_VOLUME_TYPE};

stdfs::path* package_path = nullptr;
stdfs::path* store_path = nullptr;

// Installs the mounted package into an empty store and checks where its
// files went. Title 0 and XUID 0: the store has no kernel state.
void CheckInstall(const stdfs::path& package) {
  std::error_code error;
  stdfs::remove_all(*store_path, error);
  stdfs::create_directories(*store_path, error);
  qel::system::xam::ContentManager store(nullptr, *store_path);
  const std::uint32_t result = store.InstallContent(package);
  Require(result == 0 || result == 5, "an install of a mounted package gives neither 0 nor 5");
  const stdfs::path title = *store_path / "0000000000000000" / "00000000";
  const stdfs::path folder = title / "00000002" / "package";
  const stdfs::path header = title / "Headers" / "00000002" / "package.header";
  auto within = [](const stdfs::path& path, const stdfs::path& base) {
    const auto [end, unused] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return end == base.end();
  };
  auto leads_to = [&](const stdfs::path& path, const stdfs::path& target) {
    return within(target, path);
  };
  for (auto it = stdfs::recursive_directory_iterator(*store_path, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    const stdfs::path& path = it->path();
    Require(!it->is_symlink(), "an install made a symbolic link");
    Require(within(path, folder) || leads_to(path, folder) || path == header ||
                leads_to(path, header),
            "an install wrote outside the package folder");
  }
  Require(result != 0 || stdfs::exists(header), "an install reported success without a header");
  stdfs::remove_all(*store_path, error);
}

void ReadHeaderFields(const fs::StfsHeader& header) {
  Require(header.has_package_magic(), "a package header without a package magic is read");
  Require(fs::StfsHeader::IsPackageMagic(header.bytes), "the package magic checks disagree");
  header.magic();
  header.license_area();
  header.header_size();
  header.content_type();
  header.metadata_version();
  header.title_id();
  header.data_file_count();
  header.volume_type();
  header.stfs_read_only_format();
  header.stfs_root_active_index();
  header.stfs_file_table_block_count();
  header.stfs_file_table_block_number();
  header.stfs_total_block_count();
  header.stfs_free_block_count();
  header.svod_enhanced_gdf_layout();
  header.svod_start_data_block();
  Require(
      header.data_offset() >= fs::StfsHeader::kMinDataOffset && header.data_offset() % 0x1000 == 0,
      "an STFS data offset lies before the first block or off a block boundary");
  for (int language = 0; language <= 13; ++language) {
    Require(header.display_name(language).size() <= fs::StfsHeader::kDisplayNameMaxChars,
            "a display name is longer than its slot");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::TempDir dir;
  static stdfs::path path = dir / "package";
  package_path = &path;
  static stdfs::path store = dir / "store";
  store_path = &store;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::SparseFiles files = qel::fuzz::DecodeSparseFiles({data, size}, kMaxFileSize);
  if (!files[0].exists) return 0;
  files[0].runs.push_back({fs::StfsHeader::kVolumeTypeOffset, kVolumeType});

  const stdfs::path& path = *package_path;
  stdfs::path fragments = path;
  fragments += ".data";
  std::error_code error;
  stdfs::remove_all(fragments, error);
  qel::fuzz::WriteSparseFile(path, files[0]);
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].exists) {
      qel::fuzz::WriteSparseFile(fragments / fmt::format("Data{:04}", i - 1), files[i]);
    }
  }

  if (std::unique_ptr<fs::StfsHeader> header = fs::StfsContainerDevice::ReadPackageHeader(path)) {
    ReadHeaderFields(*header);
  }

  fs::StfsContainerDevice device("\\Device\\Package", path);
  if (device.Initialize()) {
    Require(device.header().has_package_magic(), "a package without a package magic mounts");
    Require(device.data_file_count() >= 1, "a package mounts without a data file");
    qel::fuzz::CheckMountedVolume(device);
    // Sparse inputs can describe huge files; installs copy every byte.
    if (device.files_total_size() <= kMaxInstallBytes) CheckInstall(path);
  } else {
    Require(device.ResolvePath("") == nullptr, "a package that failed to mount has a tree");
  }
  return 0;
}
