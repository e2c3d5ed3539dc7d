/*
 * Builds an STFS package in memory from a tree of files: header, hash tables, file table and file
 * data. Build numbers the blocks, links them into chains and writes every part, while the offset
 * helpers turn a block number into a file position by counting the hash tables that lie before it.
 * The helpers rest on h_, base_offset_ and chains_, which Build sets, so lookups and SetNextBlock
 * belong after it. The options choose between one copy of each hash table and a current copy with
 * a stale twin.
 */
#include "qel_test/stfs_package_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace qel::test {

namespace {

constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint32_t kEndOfChain = 0xFFFFFF;
// A table holds 170 entries of 24 bytes, 4080 of its 4096 bytes. 28900 is 170 * 170, the blocks
// that one level-1 table covers.
constexpr std::uint32_t kPerTable = 170;
constexpr std::uint32_t kPerLevel1 = 28900;

}  // namespace

StfsPackageBuilder::StfsPackageBuilder(StfsPackageOptions options) : options_(std::move(options)) {}

// Gives a table's position in blocks, counted from base_offset_. With h_ = 1, slot 0 is the first
// table, 1 to 170 its data and 171 the level-1 table, so the table for block 170 is at 1 * 171 + 1
// = 172.
std::uint32_t StfsPackageBuilder::HashBlockNumber(std::uint32_t block, int level) const {
  const std::uint32_t step0 = kPerTable + h_;
  if (level == 0) {
    if (block < kPerTable) return 0;
    return (block / kPerTable) * step0 + (block / kPerLevel1 + 1) * h_;
  }
  return step0;  // level 1 for fewer than 28900 blocks
}

// The two copies of a table lie side by side. Copy 1 has a slot of its own only when h_ is 2.
std::uint64_t StfsPackageBuilder::HashTableOffset(std::uint32_t block, int level, int copy) const {
  return base_offset_ + (std::uint64_t{HashBlockNumber(block, level)} + copy) * kBlockSize;
}

// Adds h_ tables for each group up to the block's own, and the level-1 tables from block 170 on.
// With h_ = 2, block 169 lands in slot 169 + 2 = 171 and block 170 in slot 170 + 4 + 2 = 176.
std::uint64_t StfsPackageBuilder::BlockOffset(std::uint32_t block) const {
  std::uint64_t blocks = block + h_ * ((block + kPerTable) / kPerTable);
  if (block >= kPerTable) blocks += h_ * ((block + kPerLevel1) / kPerLevel1);
  return base_offset_ + blocks * kBlockSize;
}

std::uint64_t StfsPackageBuilder::HashEntryOffset(std::uint32_t block) const {
  const int copy = options_.read_only_format ? 0 : current_copy();
  return HashTableOffset(block, 0, copy) + (block % kPerTable) * 24;
}

// Relinks one block of a built package, in the current table copy alone. next must fit in 24 bits,
// because the top byte holds the 0x80 mark.
void StfsPackageBuilder::SetNextBlock(SparseFile& package, std::uint32_t block,
                                      std::uint32_t next) const {
  package.WriteBE32(HashEntryOffset(block) + 20, 0x80000000u | next);
}

// Node 0 is the root and has no record, so node i has record i - 1.
std::size_t StfsPackageBuilder::RecordIndex(std::string_view path) const {
  return tree_.Find(path) - 1;
}

// Records are 64 bytes, 64 to a block: record 70 is in block 1 at byte 384. The file table fills
// blocks 0 upward in order, so its chain need not be followed.
std::uint64_t StfsPackageBuilder::RecordOffset(std::size_t record_index) const {
  const auto table_block = static_cast<std::uint32_t>(record_index / 64);
  return BlockOffset(table_block) + (record_index % 64) * 64;
}

// The reference points into chains_, which the next Build refills.
const std::vector<std::uint32_t>& StfsPackageBuilder::Blocks(std::string_view path) const {
  return chains_.at(tree_.Find(path));
}

SparseFile StfsPackageBuilder::Build() {
  const auto& nodes = tree_.nodes();
  const std::size_t record_count = nodes.size() - 1;
  h_ = options_.read_only_format ? 1 : 2;
  {
    const std::uint64_t size = options_.header.header_size;
    const std::uint64_t rounded = (size + 0xFFF) & ~std::uint64_t{0xFFF};
    // The volume starts at 0xB000 unless the rounded header is larger: a size of 0xB001 gives
    // 0xC000.
    base_offset_ = (size == 0 || rounded <= 0xB000) ? 0xB000 : rounded;
  }

  // Blocks: the file table first, then the files' data.
  file_table_blocks_ =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, (record_count + 63) / 64));
  std::uint32_t next_block = file_table_blocks_;
  chains_.assign(nodes.size(), {});
  std::vector<std::size_t> files;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (!nodes[i].is_directory) files.push_back(i);
  }
  auto blocks_of = [&](std::size_t i) {
    return (nodes[i].contents.size() + kBlockSize - 1) / kBlockSize;
  };
  if (options_.interleave_file_blocks) {
    // One block per file and round, until a round adds none. After a one-block file table, files
    // of two and three blocks get 1, 3 and 2, 4, 5.
    for (bool any = true; any;) {
      any = false;
      for (std::size_t i : files) {
        if (chains_[i].size() < blocks_of(i)) {
          chains_[i].push_back(next_block++);
          any = true;
        }
      }
    }
  } else {
    for (std::size_t i : files) {
      for (std::size_t b = 0; b < blocks_of(i); ++b) chains_[i].push_back(next_block++);
    }
  }
  total_blocks_ = next_block;
  // HashBlockNumber returns one fixed place for level 1, which holds only while a single level-1
  // table covers all blocks.
  if (total_blocks_ > kPerLevel1) {
    ADD_FAILURE() << "the STFS builder writes at most 28900 blocks";
    std::abort();
  }

  // Next-block links of every block.
  std::vector<std::uint32_t> next(total_blocks_, kEndOfChain);
  // The last block of the table keeps kEndOfChain from the fill above.
  for (std::uint32_t b = 0; b + 1 < file_table_blocks_; ++b) next[b] = b + 1;
  for (std::size_t i : files) {
    for (std::size_t k = 0; k + 1 < chains_[i].size(); ++k) next[chains_[i][k]] = chains_[i][k + 1];
  }

  SparseFile package;
  XContentHeaderFields header = options_.header;
  header.volume_type = 0;
  header.stfs_flags = static_cast<std::uint8_t>((options_.read_only_format ? 0x01 : 0x00) |
                                                (options_.second_copies_current ? 0x02 : 0x00));
  header.stfs_file_table_block_count = static_cast<std::uint16_t>(file_table_blocks_);
  header.stfs_file_table_block_number = 0;
  header.stfs_total_block_count = total_blocks_;
  header.stfs_free_block_count = 0;
  WriteXContentHeader(package, header);

  // Level-0 tables, and their stale twins in the writable format.
  const int current = options_.read_only_format ? 0 : current_copy();
  for (std::uint32_t first = 0; first < total_blocks_; first += kPerTable) {
    std::vector<std::uint8_t> table(kBlockSize, 0);
    // The stale copy marks each block as used but ends its chain there, so a reader that picks the
    // wrong copy loses every file after its first block.
    std::vector<std::uint8_t> stale(kBlockSize, 0);
    for (std::uint32_t b = first; b < std::min(total_blocks_, first + kPerTable); ++b) {
      const std::uint32_t info = 0x80000000u | next[b];
      std::uint8_t* p = table.data() + (b - first) * 24 + 20;
      p[0] = static_cast<std::uint8_t>(info >> 24);
      p[1] = static_cast<std::uint8_t>(info >> 16);
      p[2] = static_cast<std::uint8_t>(info >> 8);
      p[3] = static_cast<std::uint8_t>(info);
      std::uint8_t* s = stale.data() + (b - first) * 24 + 20;
      s[0] = 0x80;
      s[1] = s[2] = s[3] = 0xFF;
    }
    package.Write(HashTableOffset(first, 0, current), table);
    // With h_ = 1 the slot after the table is already the group's first data block, so a twin
    // would overwrite data.
    if (h_ == 2) package.Write(HashTableOffset(first, 0, 1 - current), stale);
  }
  // The level-1 table names the current copy of each level-0 table.
  if (total_blocks_ > kPerTable) {
    std::vector<std::uint8_t> table(kBlockSize, 0);
    std::vector<std::uint8_t> stale(kBlockSize, 0);
    // One entry per level-0 table: 171 blocks need two.
    for (std::uint32_t g = 0; g * kPerTable < total_blocks_; ++g) {
      table[g * 24 + 20] = options_.second_copies_current ? 0x40 : 0x00;
      stale[g * 24 + 20] = options_.second_copies_current ? 0x00 : 0x40;
    }
    package.Write(HashTableOffset(0, 1, current), table);
    if (h_ == 2) package.Write(HashTableOffset(0, 1, 1 - current), stale);
  }

  // The file table.
  std::vector<std::uint8_t> records(std::size_t{file_table_blocks_} * kBlockSize, 0);
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const VolumeNode& node = nodes[i];
    std::uint8_t* r = records.data() + (i - 1) * 64;
    // Longer names are cut to 40 bytes, which leaves bit 7 of the length byte free for the
    // directory mark: a directory named "abc" gets 0x83.
    const std::size_t name_length = std::min<std::size_t>(node.name.size(), 40);
    std::copy_n(node.name.begin(), name_length, r);
    r[40] = static_cast<std::uint8_t>(name_length | (node.is_directory ? 0x80 : 0x00));
    const auto count = static_cast<std::uint32_t>(chains_[i].size());
    const std::uint32_t first = chains_[i].empty() ? 0 : chains_[i][0];
    // Block count and first block are 24-bit little-endian, unlike the big-endian fields after
    // them. Directories and empty files without blocks store 0 for both.
    for (int k = 0; k < 3; ++k) {
      r[44 + k] = static_cast<std::uint8_t>(count >> (8 * k));
      r[47 + k] = static_cast<std::uint8_t>(first >> (8 * k));
    }
    // The parent is a record index, not a node index; 0xFFFF stands for the root.
    const std::uint16_t parent =
        node.parent == 0 ? 0xFFFF : static_cast<std::uint16_t>(node.parent - 1);
    r[50] = static_cast<std::uint8_t>(parent >> 8);
    r[51] = static_cast<std::uint8_t>(parent);
    const auto size = static_cast<std::uint32_t>(node.contents.size());
    for (int k = 0; k < 4; ++k) r[52 + k] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
    const std::uint16_t times[4] = {options_.create_date, options_.create_time,
                                    options_.modify_date, options_.modify_time};
    for (int k = 0; k < 4; ++k) {
      r[56 + 2 * k] = static_cast<std::uint8_t>(times[k] >> 8);
      r[57 + 2 * k] = static_cast<std::uint8_t>(times[k]);
    }
  }
  // Written block by block, because BlockOffset jumps over hash tables and a long file table need
  // not be contiguous.
  for (std::uint32_t b = 0; b < file_table_blocks_; ++b) {
    package.Write(BlockOffset(b),
                  std::span<const std::uint8_t>(records.data() + b * kBlockSize, kBlockSize));
  }

  // The files' data; the last block of a file holds only what is left.
  for (std::size_t i : files) {
    const std::string& contents = nodes[i].contents;
    for (std::size_t k = 0; k < chains_[i].size(); ++k) {
      const std::size_t start = k * kBlockSize;
      const std::size_t length = std::min<std::size_t>(kBlockSize, contents.size() - start);
      package.Write(BlockOffset(chains_[i][k]), std::string_view(contents).substr(start, length));
    }
  }
  return package;
}

}  // namespace qel::test
