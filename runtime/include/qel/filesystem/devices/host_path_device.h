#pragma once

// A host folder mounted as a device: the game's data folder, the update
// folder, content and save folders. Its entries mirror the host files and
// folders; its files read and write them in place.
//
// The whole tree below the folder is read once by Initialize; files and
// folders that appear later are found (in any ASCII case) when a path names
// them. A read-only device refuses every change and every write open; a
// writable one creates, deletes, truncates and renames on disk.
//
// Containment: no entry, open, creation or rename reaches outside the
// mounted folder. Symbolic links on disk that lead out (or dangle) are not
// entered into the tree and refused when met later; folders reached through a
// symbolic link are not scanned ahead, so link loops cannot trap a scan.
//
// Host errors (permission denied, a missing folder) are logged in the "fs"
// category and returned as failures.
//
// Threads: as qel/filesystem/device.h. The tree grows during ResolvePath
// under the global critical region.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qel/filesystem/device.h"

namespace qel::filesystem {

class HostPathEntry;

class HostPathDevice final : public Device {
 public:
  // Does not touch the host.
  HostPathDevice(std::string_view mount_path, const std::filesystem::path& host_path,
                 bool read_only);
  ~HostPathDevice() override;

  // A missing folder fails on a read-only device with "Host path does not
  // exist" and is created on a writable one.
  bool Initialize() override;
  bool is_read_only() const override { return read_only_; }
  void Dump(string::StringBuffer* buffer) override;
  // The cached tree first, then the host folders, component by component.
  Entry* ResolvePath(std::string_view path) override;

  const std::string& name() const override { return name_; }
  std::uint32_t attributes() const override { return 0; }
  std::uint32_t component_name_max_length() const override { return 255; }
  std::uint32_t total_allocation_units() const override { return 0x20000; }
  std::uint32_t available_allocation_units() const override { return 0x20000; }
  std::uint32_t sectors_per_allocation_unit() const override { return 1; }
  std::uint32_t bytes_per_sector() const override { return 512; }

  const std::filesystem::path& host_path() const { return host_path_; }
  // Whether `path` stays inside the mounted folder once symbolic links on
  // disk are followed (false before Initialize).
  bool IsInsideHostFolder(const std::filesystem::path& path) const;

 private:
  // Reads the host folder of `entry` into its children, descending into real
  // folders (not into symbolic links to folders).
  void PopulateEntry(HostPathEntry* entry);

  const std::string name_ = "STFS";
  const std::filesystem::path host_path_;
  std::unique_ptr<HostPathEntry> root_entry_;
  const bool read_only_;
  // The mounted folder with every symbolic link resolved; set by Initialize.
  std::filesystem::path canonical_host_path_;
};

}  // namespace qel::filesystem
