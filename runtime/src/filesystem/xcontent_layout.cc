/*
 * Turns block numbers of STFS and SVOD volumes into positions in their data files.
 * StfsGeometry::For first derives the table size and spacing, which the STFS functions then use to
 * skip the hash tables lying between data blocks. The SVOD function needs no geometry and yields a
 * file index together with an address. Nothing is read or range-checked here.
 */
#include "filesystem/xcontent_layout.h"

namespace qel::filesystem::internal {

StfsGeometry StfsGeometry::For(std::uint64_t base_offset, bool read_only_format) {
  StfsGeometry geometry;
  geometry.base_offset = base_offset;
  geometry.blocks_per_hash_table = read_only_format ? 1 : 2;
  // With one block per table the steps are 170 + 1 = 171 and 28900 + 171 = 29071; with two they
  // are 172 and 29242.
  geometry.block_step[0] = kStfsBlocksPerHashLevel[0] + geometry.blocks_per_hash_table;
  geometry.block_step[1] = kStfsBlocksPerHashLevel[1] +
                           (kStfsBlocksPerHashLevel[0] + 1) * geometry.blocks_per_hash_table;
  return geometry;
}

std::uint64_t StfsBlockToOffset(const StfsGeometry& geometry, std::uint64_t block) {
  const std::uint64_t h = geometry.blocks_per_hash_table;
  // Every level's tables that precede the block, its own level-0 table
  // included.
  std::uint64_t blocks = block;
  // The quotient equals block / 170 + 1. For block 170 with single tables this adds 2 and the
  // level-1 line adds 1, giving position 173.
  blocks += h * ((block + kStfsBlocksPerHashLevel[0]) / kStfsBlocksPerHashLevel[0]);
  if (block >= kStfsBlocksPerHashLevel[0]) {
    blocks += h * ((block + kStfsBlocksPerHashLevel[1]) / kStfsBlocksPerHashLevel[1]);
  }
  if (block >= kStfsBlocksPerHashLevel[1]) {
    blocks += h * ((block + kStfsBlocksPerHashLevel[2]) / kStfsBlocksPerHashLevel[2]);
  }
  return geometry.base_offset + blocks * kStfsBlockSize;
}

std::uint32_t StfsBlockToHashBlockNumber(const StfsGeometry& geometry, std::uint32_t block,
                                         std::uint32_t level) {
  const std::uint32_t h = geometry.blocks_per_hash_table;
  switch (level) {
    case 0: {
      if (block < kStfsBlocksPerHashLevel[0]) return 0;
      std::uint32_t number = (block / kStfsBlocksPerHashLevel[0]) * geometry.block_step[0];
      // For block 170 with single tables, 171 + 1 = 172, right before its data at 173.
      number += (block / kStfsBlocksPerHashLevel[1] + 1) * h;
      if (block >= kStfsBlocksPerHashLevel[1]) number += h;
      return number;
    }
    case 1:
      // The first level-1 table follows the first 170 data blocks and their level-0 table.
      if (block < kStfsBlocksPerHashLevel[1]) return geometry.block_step[0];
      return (block / kStfsBlocksPerHashLevel[1]) * geometry.block_step[1] + h;
    default:
      return geometry.block_step[1];
  }
}

std::uint64_t StfsBlockToHashBlockOffset(const StfsGeometry& geometry, std::uint32_t block,
                                         std::uint32_t level) {
  return geometry.base_offset +
         std::uint64_t{StfsBlockToHashBlockNumber(geometry, block, level)} * kStfsBlockSize;
}

SvodLocation SvodBlockToOffset(std::uint64_t block, std::uint32_t start_data_block,
                               std::uint32_t layout, std::uint64_t base_offset) {
  std::uint64_t t = block - 2 * std::uint64_t{start_data_block};
  if (layout == kSvodLayoutEnhancedGdf) t += 2;
  SvodLocation location;
  location.file_index = t / kSvodBlocksPerDataFile;
  const std::uint64_t block_in_file = t % kSvodBlocksPerDataFile;
  // One hash block precedes every 408 data blocks; top-level hashes start
  // each file.
  location.address = block_in_file * kSvodBlockSize +
                     (block_in_file / kSvodDataBlocksPerHashBlock) * (2 * kSvodBlockSize) +
                     kSvodTopHashSize;
  if (layout == kSvodLayoutSingleFile) location.address += base_offset;
  // Only the single-file shift can reach this: unshifted, a file's last block, 82823, lies at
  // 170457088, one block below kSvodDataFileSize.
  if (location.address >= kSvodDataFileSize) {
    location.file_index += 1;
    location.address = location.address % kSvodDataFileSize + kSvodTopHashSize;
  }
  return location;
}

}  // namespace qel::filesystem::internal
