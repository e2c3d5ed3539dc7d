#pragma once

// Where the blocks of a content package's volume lie: the block arithmetic of
// STFS volumes (4096-byte blocks interleaved with hash tables on three
// levels) and SVOD volumes (2048-byte blocks spread over data files, with a
// hash block before every 408 data blocks), and the on-disk records of STFS
// hash tables and directory entries. Pure functions of the header's numbers;
// reentrant.

#include <cstddef>
#include <cstdint>

#include "qel/core/byte_order.h"

namespace qel::filesystem::internal {

// STFS.
inline constexpr std::uint64_t kStfsBlockSize = 4096;
inline constexpr std::uint32_t kStfsBlocksPerHashLevel[3] = {170, 28900, 4913000};
inline constexpr std::uint32_t kStfsEndOfChain = 0xFFFFFF;
inline constexpr std::uint32_t kStfsEntriesPerDirectoryBlock = 64;
inline constexpr std::uint32_t kStfsHashEntriesPerTable = 170;
inline constexpr std::size_t kStfsHashEntrySize = 24;
inline constexpr std::size_t kStfsDirectoryEntrySize = 64;
inline constexpr std::uint32_t kStfsRootParentIndex = 0xFFFF;

// The hash-table arrangement of one STFS volume, from its header.
struct StfsGeometry {
  // Byte offset of data block 0's region in data file 0 (the header's data
  // offset).
  std::uint64_t base_offset = 0;
  // 1 for a read-only-format package; 2 when every hash table has a second
  // copy beside it.
  std::uint32_t blocks_per_hash_table = 1;
  // Blocks from one level-0 (block_step[0]) or level-1 (block_step[1]) table
  // to the next.
  std::uint32_t block_step[2] = {0, 0};

  static StfsGeometry For(std::uint64_t base_offset, bool read_only_format);
};

// Byte offset of data block `block` in data file 0.
std::uint64_t StfsBlockToOffset(const StfsGeometry& geometry, std::uint64_t block);
// Position of the hash table of `level` (0 to 2) that covers `block`, in
// blocks from the base offset, and as a byte offset in data file 0.
std::uint32_t StfsBlockToHashBlockNumber(const StfsGeometry& geometry, std::uint32_t block,
                                         std::uint32_t level);
std::uint64_t StfsBlockToHashBlockOffset(const StfsGeometry& geometry, std::uint32_t block,
                                         std::uint32_t level);

// One 24-byte entry of a hash table: the block's hash (not checked) and its
// info word.
struct StfsHashEntry {
  std::uint8_t bytes[kStfsHashEntrySize];

  std::uint32_t info() const { return LoadBigEndian<std::uint32_t>(bytes + 20); }
  // Level 0: the next block of the chain (kStfsEndOfChain ends it).
  std::uint32_t next_block() const { return info() & 0xFFFFFF; }
  // Levels 1 and 2: the covered lower table's second copy is the current one.
  bool active_index() const { return (info() & 0x40000000) != 0; }
};

// One block of hash entries (the last 16 bytes are not read).
struct StfsHashTable {
  StfsHashEntry entries[kStfsHashEntriesPerTable];
  std::uint8_t padding[16];
};
static_assert(sizeof(StfsHashTable) == kStfsBlockSize);

// SVOD.
inline constexpr std::uint64_t kSvodBlockSize = 2048;
inline constexpr std::uint64_t kSvodBlocksPerDataFile = 0x14388;  // 82824
inline constexpr std::uint64_t kSvodDataBlocksPerHashBlock = 408;
inline constexpr std::uint64_t kSvodDataFileSize = 0xA290000;
inline constexpr std::uint64_t kSvodTopHashSize = 0x2000;

// The SVOD layouts, as the device records them.
inline constexpr std::uint32_t kSvodLayoutUnknown = 0;
inline constexpr std::uint32_t kSvodLayoutEnhancedGdf = 1;
inline constexpr std::uint32_t kSvodLayoutXsf = 2;
inline constexpr std::uint32_t kSvodLayoutSingleFile = 4;

struct SvodLocation {
  std::uint64_t file_index = 0;
  std::uint64_t address = 0;
};

// The data file and byte offset of block `block`, with `start_data_block`
// from the header. Blocks before the start wrap around to data file indexes
// that no package has.
SvodLocation SvodBlockToOffset(std::uint64_t block, std::uint32_t start_data_block,
                               std::uint32_t layout, std::uint64_t base_offset);

}  // namespace qel::filesystem::internal
