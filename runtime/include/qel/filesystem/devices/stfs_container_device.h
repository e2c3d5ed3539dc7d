#pragma once

// A console content package (an XContent file: downloadable content, a title
// update, an installed game) mounted for reading. Its volume is either STFS
// (4096-byte blocks chained through hash tables) or SVOD (a GDFX disc file
// system spread over 2048-byte blocks of one or many data files).
//
// The package is one file, or that file plus a folder named after it with
// ".data" appended that holds the header's data file count of fragment
// files, taken in ascending name order. Given a folder, Initialize mounts the
// first package it finds in it (breadth first). The whole entry tree is read
// once by Initialize; afterwards each file reads through its list of block
// records. Hashes are not checked. Nothing can be changed, although a
// writable-format STFS package reports itself as not read-only.
//
// A damaged or truncated package (wrong magic, short header, block chains
// that break or leave the package, parent indexes that point forward, trees
// that loop or nest deeper than any real package) is refused with error
// lines in the "fs" category; nothing is read from outside the data files.
//
// Ownership: the device owns its data files and the tree; files are closed
// before the device is destroyed.
//
// Threads: Initialize runs on one thread. Afterwards the tree never changes
// and open files read the shared data files at explicit positions, so reads
// through several files need no lock; Dump holds the global critical region.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "qel/core/filesystem.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/stfs_header.h"

namespace qel::filesystem {

class StfsContainerEntry;
namespace internal {
struct StfsHashEntry;
struct StfsHashTable;
struct GdfxNode;
}  // namespace internal

class StfsContainerDevice final : public Device {
 public:
  // Results of the set-up steps, logged in Initialize's failure messages.
  enum class Error : std::int32_t {
    kSuccess = 0,
    kReadError = -10,
    kFileMismatch = -30,
    kDamagedFile = -31,
    kTooSmall = -32,
  };

  // One open data file: the package file itself (index 0) or a fragment.
  struct DataFile {
    std::unique_ptr<FileHandle> handle;
    std::uint64_t size = 0;
  };
  // By data file index.
  using DataFileMap = std::map<std::uint64_t, DataFile>;

  // Does not touch the host.
  StfsContainerDevice(std::string_view mount_path, const std::filesystem::path& host_path);
  ~StfsContainerDevice() override;

  // The header of a package file without mounting it; null (nothing logged)
  // when the file is missing, shorter than a header, unreadable or does not
  // start with a package magic.
  static std::unique_ptr<StfsHeader> ReadPackageHeader(const std::filesystem::path& path);

  bool Initialize() override;
  // True unless the volume is STFS in its writable format.
  bool is_read_only() const override;
  void Dump(string::StringBuffer* buffer) override;
  Entry* ResolvePath(std::string_view path) override;

  const std::string& name() const override { return name_; }
  std::uint32_t attributes() const override { return 0; }
  std::uint32_t component_name_max_length() const override { return 40; }
  std::uint32_t total_allocation_units() const override;
  std::uint32_t available_allocation_units() const override;
  std::uint32_t sectors_per_allocation_unit() const override { return 8; }
  std::uint32_t bytes_per_sector() const override { return 512; }

  // The package file (the one found when a folder was given).
  const std::filesystem::path& host_path() const { return host_path_; }
  const StfsHeader& header() const { return header_; }
  // 0 unknown, 1 enhanced GDF, 2 XSF, 4 single file; SVOD volumes only.
  std::uint32_t svod_layout() const { return svod_layout_; }
  std::uint64_t svod_base_offset() const { return svod_base_offset_; }
  std::uint64_t files_total_size() const { return files_total_size_; }
  std::size_t data_file_count() const { return files_.size(); }

 private:
  bool ResolveFromFolder(const std::filesystem::path& folder);
  Error OpenFiles();
  void CloseFiles();
  Error ReadHeaderAndVerify(DataFile& file);
  // Up to `length` bytes of data file `file_index` at `offset`; the bytes
  // read (0 for a data file that is not open).
  std::uint64_t ReadData(std::uint64_t file_index, std::uint64_t offset, void* buffer,
                         std::uint64_t length);

  // STFS volumes.
  std::uint64_t StfsBaseOffset() const;
  std::uint64_t BlockToOffsetSTFS(std::uint64_t block) const;
  std::uint32_t BlockToHashBlockNumberSTFS(std::uint32_t block, std::uint32_t level) const;
  std::uint64_t BlockToHashBlockOffsetSTFS(std::uint32_t block, std::uint32_t level) const;
  // Null on failure (logged); points into cached_hash_tables_.
  const internal::StfsHashEntry* GetBlockHash(std::uint32_t block);
  // The cached table at `offset` (its first copy's), reading `read_offset`
  // when it is not cached yet; null (logged with `level`) on a short read.
  const internal::StfsHashTable* GetHashTable(std::uint64_t offset, std::uint64_t read_offset,
                                              int level);
  Error ReadSTFS();

  // SVOD volumes.
  Error ReadSVOD();
  // Reads the tree of the directory that starts at `block` into `parent`'s
  // children; `depth` counts the directory levels below the root.
  Error ReadDirectorySVOD(std::uint32_t block, StfsContainerEntry* parent, int depth);
  // Builds a file entry's block records; false (logged) when its data does
  // not lie wholly inside the open data files.
  bool BuildBlockListSVOD(const internal::GdfxNode& node, StfsContainerEntry* entry);
  void BlockToOffsetSVOD(std::uint64_t block, std::uint64_t* out_address,
                         std::uint64_t* out_file_index) const;

  const std::string name_ = "STFS";
  std::filesystem::path host_path_;
  DataFileMap files_;
  std::uint64_t files_total_size_ = 0;
  std::uint64_t svod_base_offset_ = 0;
  std::unique_ptr<StfsContainerEntry> root_entry_;
  StfsHeader header_;
  std::uint32_t svod_layout_ = 0;
  std::uint32_t blocks_per_hash_table_ = 1;
  std::uint32_t block_step_[2] = {0, 0};
  // STFS hash tables read so far, by their first copy's offset. Filled only
  // by Initialize.
  std::unordered_map<std::uint64_t, std::unique_ptr<internal::StfsHashTable>> cached_hash_tables_;
  // SVOD directory nodes read so far (data file index << 32 | address);
  // used only while Initialize reads the tree.
  std::unordered_set<std::uint64_t> visited_svod_nodes_;
  // SVOD: the root's creation time, given to every entry.
  std::uint64_t svod_root_time_ = 0;
};

}  // namespace qel::filesystem
