#pragma once

// Writes small STFS content packages (volume type 0) in either format: read
// only (one copy of every hash table) or writable (two copies side by side,
// the current one named by the level above and, at the top, by the header).
// Up to 28900 blocks (hash levels 0 and 1).
//
// Layout: the XContent header, then from the data offset the 4096-byte
// blocks interleaved with their hash tables. Blocks 0 to k-1 hold the file
// table (64 records of 64 bytes per block, in the order the entries were
// added), then each file's blocks follow, one file after another or, with
// `interleave_file_blocks`, round robin so that every chain jumps. Each
// level-0 hash entry's info word carries the next block of its chain
// (0xFFFFFF at the end) under a set "used" bit 31. Hashes are left zero.
// The package ends with the last byte written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel_test/sparse_file.h"
#include "qel_test/volume_tree.h"
#include "qel_test/xcontent_header_builder.h"

namespace qel::test {

struct StfsPackageOptions {
  // Volume fields (flags, counts) are filled in by the builder.
  XContentHeaderFields header;
  bool read_only_format = true;
  // Writable format: the second copy of every table is the current one (the
  // first then holds stale entries whose chains end at once); otherwise the
  // first is current and the second stale.
  bool second_copies_current = false;
  bool interleave_file_blocks = false;
  std::uint16_t create_date = FatDate(2010, 6, 15);
  std::uint16_t create_time = FatTime(12, 0, 0);
  std::uint16_t modify_date = FatDate(2011, 1, 2);
  std::uint16_t modify_time = FatTime(3, 4, 6);
};

class StfsPackageBuilder {
 public:
  // Field offsets in a 64-byte file table record.
  static constexpr std::size_t kRecordFlags = 40;
  static constexpr std::size_t kRecordBlockCount = 44;  // little-endian 24
  static constexpr std::size_t kRecordFirstBlock = 47;  // little-endian 24
  static constexpr std::size_t kRecordParentIndex = 50;
  static constexpr std::size_t kRecordSize = 52;

  explicit StfsPackageBuilder(StfsPackageOptions options = {});

  std::size_t AddDirectory(std::string_view path) { return tree_.AddDirectory(path); }
  std::size_t AddFile(std::string_view path, std::string contents) {
    return tree_.AddFile(path, std::move(contents));
  }

  SparseFile Build();

  // Layout of the last Build.
  std::uint64_t base_offset() const { return base_offset_; }
  std::uint32_t total_blocks() const { return total_blocks_; }
  std::uint32_t file_table_blocks() const { return file_table_blocks_; }
  // Position of an entry's record in the file table (the parent index other
  // records use).
  std::size_t RecordIndex(std::string_view path) const;
  std::uint64_t RecordOffset(std::size_t record_index) const;
  // A file's chain of blocks, in order.
  const std::vector<std::uint32_t>& Blocks(std::string_view path) const;
  std::uint64_t BlockOffset(std::uint32_t block) const;
  // The current level-0 hash entry of `block`; its info word is at +20.
  std::uint64_t HashEntryOffset(std::uint32_t block) const;
  // Writes `next` into the current level-0 entry of `block`.
  void SetNextBlock(SparseFile& package, std::uint32_t block, std::uint32_t next) const;
  const VolumeTree& tree() const { return tree_; }

 private:
  std::uint32_t HashBlockNumber(std::uint32_t block, int level) const;
  std::uint64_t HashTableOffset(std::uint32_t block, int level, int copy) const;
  int current_copy() const { return options_.second_copies_current ? 1 : 0; }

  StfsPackageOptions options_;
  VolumeTree tree_;
  std::uint64_t base_offset_ = 0;
  std::uint32_t h_ = 1;  // blocks per hash table
  std::uint32_t total_blocks_ = 0;
  std::uint32_t file_table_blocks_ = 0;
  std::vector<std::vector<std::uint32_t>> chains_;  // by node index
};

}  // namespace qel::test
