#pragma once

// Writes small SVOD content packages (volume type 1): a GDFX directory tree
// in 2048-byte blocks, placed among the data files by the SVOD block
// arithmetic (0x2000 bytes of top-level hashes at the start of each data
// file, a 4096-byte hash block before every 408 data blocks, 0x14388 blocks
// per data file). Hashes are left zero.
//
// Layouts:
//   kEnhancedGdf       header features bit 0x40, magic at 0x2000 of data
//                      file 0; fragment files.
//   kXsf               magic at 0x12000 and "XSF" at 0x2000; fragments.
//   kXsfWithoutHeader  magic at 0x12000 without "XSF"; fragments.
//   kSingleFile        magic at 0xD000 of the package itself, data file
//                      count 1.
//   kUnknownAtD000     as kSingleFile, but with a data file count of 0.
// Fragment layouts write the header alone into the package file and the data
// files into "<package>.data/Data0000", "Data0001" and so on; the header's
// data file count is their number (at least 2, since a count of 1 means a
// single-file package).
//
// Blocks are given out from the first one that lies after the magic block,
// directories first (the root's first) and then files, unless a file is
// placed at a block of its own. Every data file ends with its last byte
// written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel_test/sparse_file.h"
#include "qel_test/volume_tree.h"
#include "qel_test/xcontent_header_builder.h"

namespace qel::test {

enum class SvodLayout {
  kEnhancedGdf,
  kXsf,
  kXsfWithoutHeader,
  kSingleFile,
  kUnknownAtD000,
};

struct SvodPackageOptions {
  SvodLayout layout = SvodLayout::kSingleFile;
  // Volume fields (features, start block, data file count) are filled in.
  XContentHeaderFields header = [] {
    XContentHeaderFields fields;
    fields.magic = "LIVE";
    fields.content_type = 0x7000;
    return fields;
  }();
  std::uint32_t start_data_block = 0;
  std::uint32_t root_date = FatDate(2009, 11, 20);
  std::uint32_t root_time = FatTime(8, 30, 10);
};

class SvodPackageBuilder {
 public:
  struct Location {
    std::uint64_t file_index = 0;
    std::uint64_t address = 0;
  };

  explicit SvodPackageBuilder(SvodPackageOptions options = {});

  std::size_t AddDirectory(std::string_view path) { return tree_.AddDirectory(path); }
  std::size_t AddFile(std::string_view path, std::string contents) {
    return tree_.AddFile(path, std::move(contents));
  }
  // The file's data starts at `first_block` instead of the next free block.
  std::size_t AddFileAt(std::string_view path, std::string contents, std::uint32_t first_block);

  // Lays the package out; package() and data_file() then hold the bytes
  // (which tests may damage before writing them).
  void Build();
  // Writes the last Build: the package file and, for fragment layouts, its
  // fragment folder. False when the host refuses.
  bool WriteTo(const std::filesystem::path& package_path) const;
  static std::filesystem::path FragmentFolder(const std::filesystem::path& package_path);

  SparseFile& package() { return package_; }
  // Data file `index`: the package itself in the single-file layouts.
  SparseFile& data_file(std::size_t index);
  std::size_t data_file_count() const;
  bool uses_fragments() const;

  // Where block `block` lies (the reader's arithmetic).
  Location BlockLocation(std::uint64_t block) const;
  // From the last Build.
  Location NodeLocation(std::string_view path) const;
  std::uint32_t FirstBlock(std::string_view path) const;
  std::uint32_t root_block() const { return first_blocks_.at(VolumeTree::kRoot); }
  std::uint64_t magic_offset() const;
  const VolumeTree& tree() const { return tree_; }

 private:
  std::uint32_t layout_code() const;
  std::uint64_t base_offset() const;
  void WriteBlocks(std::uint32_t first_block, std::span<const std::uint8_t> bytes);

  SvodPackageOptions options_;
  VolumeTree tree_;
  std::map<std::size_t, std::uint32_t> placed_;  // node index -> chosen first block
  SparseFile package_;
  std::vector<SparseFile> fragments_;
  std::vector<std::uint32_t> first_blocks_;  // by node index
  std::vector<Location> node_locations_;     // by node index
};

}  // namespace qel::test
