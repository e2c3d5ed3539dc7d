// The STFS volume reader of the content package device: block and hash-table
// positions, hash-table lookups with their active copies, and the file table
// read into entries with block records.

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "filesystem/devices/stfs_container_entry.h"
#include "filesystem/volume_format.h"
#include "filesystem/xcontent_layout.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/filesystem/devices/stfs_container_device.h"

namespace qel::filesystem {

namespace {

using internal::kStfsBlockSize;
using internal::kStfsBlocksPerHashLevel;
using internal::kStfsEndOfChain;
using internal::kStfsHashEntriesPerTable;

// The second copy of a hash table lies one block after the first; this is added to the first
// copy's offset.
constexpr std::uint64_t kSecondCopyOffset = kStfsBlockSize;
constexpr std::size_t kMaxNameLength = 40;

// One 64-byte record of the file table.
struct StfsDirectoryRecord {
  std::string name;
  bool is_directory = false;
  // Compared with the number of blocks the chain walk collected; the walk itself is driven by the
  // size.
  std::uint32_t block_count = 0;
  std::uint32_t first_block = 0;
  // Position of the parent among the records read before this one, or kStfsRootParentIndex for a
  // child of the root.
  std::uint16_t parent_index = 0;
  std::uint32_t size = 0;
  std::uint64_t create_time = 0;
  std::uint64_t modify_time = 0;
};

// Reads up to byte 63, so p must point at a full record. Byte orders are mixed: the two 24-bit
// block fields are little-endian, while the parent index, the size and the times are big-endian.
StfsDirectoryRecord ParseDirectoryRecord(const std::uint8_t* p) {
  StfsDirectoryRecord record;
  // The length field has six bits, the name field 40 bytes.
  const std::size_t name_length = std::min<std::size_t>(p[40] & 0x3F, kMaxNameLength);
  record.name = internal::EntryNameFromBytes(std::span<const std::uint8_t>(p, name_length));
  // The top bit shares its byte with the name length: 0x85 is a directory with a five-byte name.
  record.is_directory = (p[40] & 0x80) != 0;
  record.block_count = internal::LoadLittleEndian24(p + 44);
  record.first_block = internal::LoadLittleEndian24(p + 47);
  record.parent_index = LoadBigEndian<std::uint16_t>(p + 50);
  record.size = LoadBigEndian<std::uint32_t>(p + 52);
  record.create_time = internal::FatDateTimeToFileTime(LoadBigEndian<std::uint16_t>(p + 56),
                                                       LoadBigEndian<std::uint16_t>(p + 58));
  record.modify_time = internal::FatDateTimeToFileTime(LoadBigEndian<std::uint16_t>(p + 60),
                                                       LoadBigEndian<std::uint16_t>(p + 62));
  return record;
}

// Gathers the device's volume parameters into the form the position functions take. It is built
// anew for each call, so positions follow the current values of blocks_per_hash_table_ and
// block_step_.
internal::StfsGeometry MakeGeometry(std::uint64_t base_offset, std::uint32_t blocks_per_hash_table,
                                    const std::uint32_t block_step[2]) {
  internal::StfsGeometry geometry;
  geometry.base_offset = base_offset;
  geometry.blocks_per_hash_table = blocks_per_hash_table;
  geometry.block_step[0] = block_step[0];
  geometry.block_step[1] = block_step[1];
  return geometry;
}

}  // namespace

std::uint64_t StfsContainerDevice::StfsBaseOffset() const { return header_.data_offset(); }

std::uint64_t StfsContainerDevice::BlockToOffsetSTFS(std::uint64_t block) const {
  return internal::StfsBlockToOffset(
      MakeGeometry(StfsBaseOffset(), blocks_per_hash_table_, block_step_), block);
}

std::uint32_t StfsContainerDevice::BlockToHashBlockNumberSTFS(std::uint32_t block,
                                                              std::uint32_t level) const {
  return internal::StfsBlockToHashBlockNumber(
      MakeGeometry(StfsBaseOffset(), blocks_per_hash_table_, block_step_), block, level);
}

// Gives the offset of the table's first copy. GetBlockHash adds kSecondCopyOffset when the other
// copy is current, and uses the plain value as the cache key.
std::uint64_t StfsContainerDevice::BlockToHashBlockOffsetSTFS(std::uint32_t block,
                                                              std::uint32_t level) const {
  return StfsBaseOffset() +
         std::uint64_t{BlockToHashBlockNumberSTFS(block, level)} * kStfsBlockSize;
}

// Reads a table from read_offset but caches it under offset, the place of its first copy, so a
// later lookup finds it without knowing which copy was current. The cache owns the table, and the
// returned pointer stays valid while its cache entry exists. A failed read caches nothing and
// gives null; level serves the log message alone.
const internal::StfsHashTable* StfsContainerDevice::GetHashTable(std::uint64_t offset,
                                                                 std::uint64_t read_offset,
                                                                 int level) {
  auto cached = cached_hash_tables_.find(offset);
  if (cached != cached_hash_tables_.end()) return cached->second.get();
  auto table = std::make_unique<internal::StfsHashTable>();
  if (ReadData(0, read_offset, table.get(), sizeof(*table)) != sizeof(*table)) {
    QEL_LOG_ERROR(log::fs(), "GetBlockHash failed to read level{} hash table at 0x{:X}", level,
                  read_offset);
    return nullptr;
  }
  return cached_hash_tables_.emplace(offset, std::move(table)).first->second.get();
}

// Finds the hash entry of a data block, which also holds the number of the next block in its
// chain. The tables are visited from the top level down, because each level's entry tells which
// copy of the table below to read. Returns null when data file 0 is not open or a table can't be
// read.
const internal::StfsHashEntry* StfsContainerDevice::GetBlockHash(std::uint32_t block) {
  if (files_.find(0) == files_.end()) return nullptr;
  const std::uint64_t level0_offset = BlockToHashBlockOffsetSTFS(block, 0);
  // With the level 0 table cached, its current copy was settled when it was loaded, so the upper
  // levels need no visit.
  if (auto cached = cached_hash_tables_.find(level0_offset); cached != cached_hash_tables_.end()) {
    return &cached->second->entries[block % kStfsHashEntriesPerTable];
  }

  // A writable-format package keeps two copies of every table; the level
  // above says which one is current, the header for the top level.
  std::uint64_t copy = 0;
  if (!header_.stfs_read_only_format()) {
    // The header picks the copy of the topmost table, whichever level that is. The steps below
    // replace this value at each level they descend, so it reaches level 0 unchanged when the
    // package is small enough to need no level 1 table.
    copy = header_.stfs_root_active_index() ? kSecondCopyOffset : 0;
    const std::uint32_t total_blocks = header_.stfs_total_block_count();
    if (total_blocks > kStfsBlocksPerHashLevel[0]) {
      const std::uint64_t level1_offset = BlockToHashBlockOffsetSTFS(block, 1);
      // A cached level 1 table makes the level 2 lookup needless: GetHashTable then returns it by
      // its key and ignores the copy computed here.
      if (cached_hash_tables_.find(level1_offset) == cached_hash_tables_.end() &&
          total_blocks > kStfsBlocksPerHashLevel[1]) {
        const std::uint64_t level2_offset = BlockToHashBlockOffsetSTFS(block, 2);
        const internal::StfsHashTable* level2 =
            GetHashTable(level2_offset, level2_offset + copy, 2);
        if (!level2) return nullptr;
        // Dividing by the blocks one level 1 table covers gives that table's number, and the
        // remainder gives its slot within the level 2 table.
        copy = level2->entries[(block / kStfsBlocksPerHashLevel[1]) % kStfsHashEntriesPerTable]
                       .active_index()
                   ? kSecondCopyOffset
                   : 0;
      }
      const internal::StfsHashTable* level1 = GetHashTable(level1_offset, level1_offset + copy, 1);
      if (!level1) return nullptr;
      copy = level1->entries[(block / kStfsBlocksPerHashLevel[0]) % kStfsHashEntriesPerTable]
                     .active_index()
                 ? kSecondCopyOffset
                 : 0;
    }
  }
  const internal::StfsHashTable* level0 = GetHashTable(level0_offset, level0_offset + copy, 0);
  if (!level0) return nullptr;
  return &level0->entries[block % kStfsHashEntriesPerTable];
}

// Walks the chain of file table blocks and, for each file record met, the chain of its data
// blocks, checking both against loops and wrong lengths. The first error ends the read. The root
// entry is set before anything is read, so after an error root_entry_ still holds the entries
// linked so far.
StfsContainerDevice::Error StfsContainerDevice::ReadSTFS() {
  auto root = std::make_unique<StfsContainerEntry>(this, nullptr, std::string_view(), &files_);
  root->attributes_ = kFileAttributeDirectory;
  root_entry_ = std::move(root);

  auto package = files_.find(0);
  if (package == files_.end()) return Error::kReadError;
  const std::uint64_t package_size = package->second.size;

  // Every entry read so far, in reading order (the parent indexes refer to
  // it), with its directory depth below the root.
  std::vector<StfsContainerEntry*> all_entries;
  std::vector<int> depths;
  // Blocks of the file table met so far: a chain that comes back to one of
  // them would list the same entries again and again.
  std::unordered_set<std::uint32_t> table_blocks;
  // For each block of the package, the last entry whose chain passed it
  // (index + 1): a chain that meets a block twice loops.
  std::vector<std::uint32_t> chain_marks;

  const std::uint16_t table_block_count = header_.stfs_file_table_block_count();
  std::uint32_t table_block = header_.stfs_file_table_block_number();
  // Counts the table blocks that had a successor, so it is one less than the blocks read when the
  // chain ends.
  std::uint32_t n = 0;
  bool reached_end_of_chain = false;
  std::vector<std::uint8_t> block_data(kStfsBlockSize);
  while (n < table_block_count) {
    if (!table_blocks.insert(table_block).second) {
      QEL_LOG_ERROR(log::fs(), "STFS file table chain returns to block {}", table_block);
      return Error::kDamagedFile;
    }
    const std::uint64_t table_offset = BlockToOffsetSTFS(table_block);
    if (ReadData(0, table_offset, block_data.data(), kStfsBlockSize) != kStfsBlockSize) {
      QEL_LOG_ERROR(log::fs(), "ReadSTFS failed to read directory block at 0x{:X}", table_offset);
      return Error::kReadError;
    }
    for (std::uint32_t m = 0; m < internal::kStfsEntriesPerDirectoryBlock; ++m) {
      const std::uint8_t* raw = block_data.data() + m * internal::kStfsDirectoryEntrySize;
      // An empty name byte ends the records of this block only; the next block of the table is
      // still read.
      if (raw[0] == 0) break;
      const StfsDirectoryRecord record = ParseDirectoryRecord(raw);
      if (!internal::IsEntryName(record.name)) {
        QEL_LOG_ERROR(log::fs(),
                      "STFS directory entry {} is named '{}': empty or with a path separator",
                      all_entries.size(), record.name);
        return Error::kDamagedFile;
      }

      StfsContainerEntry* parent = root_entry_.get();
      int depth = 1;
      if (record.parent_index != internal::kStfsRootParentIndex) {
        // Only entries already read can be parents, so a record can't name itself or a later one,
        // and the tree can't contain a cycle.
        if (record.parent_index >= all_entries.size()) {
          QEL_LOG_ERROR(log::fs(), "STFS directory entry {} has invalid parent index {}",
                        record.name, record.parent_index);
          return Error::kDamagedFile;
        }
        parent = all_entries[record.parent_index];
        // Children of the root have depth 1, and each parent's depth is already known because it
        // was read earlier.
        depth = depths[record.parent_index] + 1;
        if (!parent->is_directory()) {
          QEL_LOG_ERROR(log::fs(), "STFS directory entry {} has parent {} that is not a directory",
                        record.name, record.parent_index);
          return Error::kDamagedFile;
        }
        if (depth > internal::kMaxEntryDepth) {
          QEL_LOG_ERROR(log::fs(), "STFS directory entry {} nests deeper than {} levels",
                        record.name, internal::kMaxEntryDepth);
          return Error::kDamagedFile;
        }
      }

      std::unique_ptr<StfsContainerEntry> entry =
          StfsContainerEntry::Create(this, parent, record.name, &files_);
      if (record.is_directory) {
        entry->attributes_ = kFileAttributeDirectory;
      } else {
        entry->attributes_ = kFileAttributeReadOnly | kFileAttributeNormal;
        entry->data_offset_ = BlockToOffsetSTFS(record.first_block);
        entry->data_size_ = record.size;
      }
      // Directories keep the recorded size too, but they get no data offset and no block records.
      entry->size_ = record.size;
      entry->allocation_size_ = internal::AllocationSizeFor(record.size, kStfsBlockSize);
      entry->create_timestamp_ = record.create_time;
      // The record supplies two times, so the access time takes the modification time.
      entry->access_timestamp_ = record.modify_time;
      entry->write_timestamp_ = record.modify_time;

      if (!record.is_directory) {
        // Counting from 1 keeps 0 free for blocks no chain has passed. As each file has its own
        // mark, the array need not be cleared between files, and a block shared by two files is
        // not taken for a loop.
        const std::uint32_t mark = static_cast<std::uint32_t>(all_entries.size() + 1);
        std::uint64_t remaining = record.size;
        std::uint32_t block = record.first_block;
        // The size decides how many blocks are taken: 10000 bytes give records of 4096, 4096 and
        // 1808 bytes. An empty file takes none and is accepted only with a block count of 0.
        while (remaining > 0) {
          // Tested before the offset is computed, since the end marker is not a block number.
          if (block == kStfsEndOfChain) {
            const std::uint64_t placed = record.size - remaining;
            QEL_LOG_ERROR(log::fs(),
                          "STFS file {} only found {} bytes for file, expected {} ({} bytes "
                          "missing)",
                          record.name, placed, record.size, remaining);
            return Error::kDamagedFile;
          }
          const std::uint64_t length = std::min<std::uint64_t>(kStfsBlockSize, remaining);
          const std::uint64_t offset = BlockToOffsetSTFS(block);
          // The first test keeps package_size - offset from wrapping below zero; comparing with
          // the difference also avoids an overflowing offset + length.
          if (offset > package_size || length > package_size - offset) {
            QEL_LOG_ERROR(log::fs(),
                          "STFS file {} block {} at 0x{:X} lies outside the package (0x{:X} "
                          "bytes)",
                          record.name, block, offset, package_size);
            return Error::kDamagedFile;
          }
          // The block lies inside the package, so its number is bounded by
          // the package size.
          if (chain_marks.size() <= block) chain_marks.resize(std::size_t{block} + 1, 0);
          if (chain_marks[block] == mark) {
            QEL_LOG_ERROR(log::fs(), "STFS file {} block chain returns to block {}", record.name,
                          block);
            return Error::kDamagedFile;
          }
          chain_marks[block] = mark;
          // One record is added per block, even where blocks are adjacent, so the list's size can
          // be compared with the block count below. The 0 is the data file index: an STFS volume
          // is read from one file.
          entry->block_list_.push_back({0, offset, length});
          remaining -= length;
          // The link to the next block is kept in the hash entry, not in the data. It is looked up
          // after the last block as well, so an unreadable hash table there fails the read too.
          const internal::StfsHashEntry* hash = GetBlockHash(block);
          if (!hash) {
            QEL_LOG_ERROR(log::fs(), "STFS failed to read block hash for entry {} block {}",
                          record.name, block);
            return Error::kReadError;
          }
          block = hash->next_block();
        }
        if (entry->block_list_.size() != record.block_count) {
          QEL_LOG_ERROR(log::fs(),
                        "STFS failed to read correct block-chain for entry {}, read {} blocks, "
                        "expected {}",
                        record.name, entry->block_list_.size(), record.block_count);
          return Error::kDamagedFile;
        }
      }

      // Taken before the move below; the entry's address doesn't change when its ownership passes
      // to the parent.
      all_entries.push_back(entry.get());
      depths.push_back(depth);
      parent->AppendChild(std::move(entry));
    }

    // The file table is chained through hash entries in the same way as file data.
    const internal::StfsHashEntry* hash = GetBlockHash(table_block);
    if (!hash) {
      QEL_LOG_ERROR(log::fs(), "STFS failed to read file table block hash for block {}",
                    table_block);
      return Error::kReadError;
    }
    table_block = hash->next_block();
    if (table_block == kStfsEndOfChain) {
      reached_end_of_chain = true;
      break;
    }
    ++n;
  }

  // Both conditions are needed. With a count of 3, a chain ending on the third block leaves n at 2
  // and passes; one ending on the second leaves n at 1 and fails; a longer one stops the loop at n
  // = 3 without its end reached. A count of 0 skips the loop and fails as well.
  if (!reached_end_of_chain || n + 1 != table_block_count) {
    QEL_LOG_ERROR(log::fs(), "STFS read {} file table blocks, but STFS headers expected {}!", n + 1,
                  table_block_count);
    return Error::kDamagedFile;
  }
  return Error::kSuccess;
}

}  // namespace qel::filesystem
