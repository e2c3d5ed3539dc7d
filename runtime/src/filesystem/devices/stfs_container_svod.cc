// The SVOD volume reader of the content package device: which of the three
// layouts the package uses, where a 2048-byte block lies among the data
// files, and the GDFX directory tree read into entries with block records.

#include <cstring>
#include <span>
#include <string>

#include "filesystem/devices/stfs_container_entry.h"
#include "filesystem/gdfx_tree.h"
#include "filesystem/volume_format.h"
#include "filesystem/xcontent_layout.h"
#include "qel/core/logging.h"
#include "qel/filesystem/devices/stfs_container_device.h"

namespace qel::filesystem {

namespace {

using internal::GdfxNode;
using internal::GdfxWalkStatus;
using internal::kSvodBlockSize;

constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
// Leaves out the terminating null of the literal, so 20 bytes are read and compared.
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
constexpr std::size_t kRootDataSize = 16;

}  // namespace

// Depends on svod_layout_ and svod_base_offset_, so ReadSVOD has to set both before the first
// directory or file block is located.
void StfsContainerDevice::BlockToOffsetSVOD(std::uint64_t block, std::uint64_t* out_address,
                                            std::uint64_t* out_file_index) const {
  const internal::SvodLocation location = internal::SvodBlockToOffset(
      block, header_.svod_start_data_block(), svod_layout_, svod_base_offset_);
  *out_address = location.address;
  *out_file_index = location.file_index;
}

// Finds the magic, derives the layout and base offset from its position, reads the root block
// number and time that follow it, and then reads the directory tree. In the three cases the base
// offset is the magic's position less 0x2000: 0 for 0x2000, 0x10000 for 0x12000 and 0xB000 for
// 0xD000.
StfsContainerDevice::Error StfsContainerDevice::ReadSVOD() {
  // The probes use positions in data file 0 directly, since blocks can't be translated until the
  // layout is known. A short read counts as a failure.
  auto read_exactly = [this](std::uint64_t offset, void* buffer, std::uint64_t length) {
    return ReadData(0, offset, buffer, length) == length;
  };
  auto is_magic = [](const std::uint8_t* bytes) {
    return std::memcmp(bytes, kMagic, kMagicSize) == 0;
  };

  std::uint8_t magic[kMagicSize] = {};
  std::uint64_t root_position = 0;
  // The header flag settles this case: if the magic is absent at 0x2000, the other positions are
  // not tried.
  if (header_.svod_enhanced_gdf_layout()) {
    if (!read_exactly(0x2000, magic, kMagicSize)) {
      QEL_LOG_ERROR(log::fs(), "ReadSVOD failed to read SVOD magic at 0x2000");
      return Error::kReadError;
    }
    if (!is_magic(magic)) {
      QEL_LOG_ERROR(log::fs(), "SVOD uses an EGDF layout, but the magic block was not found.");
      return Error::kFileMismatch;
    }
    svod_base_offset_ = 0;
    svod_layout_ = internal::kSvodLayoutEnhancedGdf;
    QEL_LOG_INFO(log::fs(), "SVOD uses an EGDF layout. Magic block present at 0x2000.");
    root_position = 0x2000 + kMagicSize;
  } else {
    // A package too small to reach 0x12000 cannot hold the magic there; it
    // may still hold it at 0xD000.
    const bool probe_12000 = files_.at(0).size >= 0x12000 + kMagicSize;
    if (probe_12000 && !read_exactly(0x12000, magic, kMagicSize)) {
      QEL_LOG_ERROR(log::fs(), "ReadSVOD failed to read SVOD magic at 0x12000");
      return Error::kReadError;
    }
    if (probe_12000 && is_magic(magic)) {
      svod_base_offset_ = 0x10000;
      std::uint8_t xsf[3] = {};
      if (!read_exactly(0x2000, xsf, sizeof(xsf))) {
        QEL_LOG_ERROR(log::fs(), "ReadSVOD failed to read SVOD XSF magic at 0x2000");
        return Error::kReadError;
      }
      // The magic's position alone fixes the base offset; these three bytes only choose between
      // the two layout values.
      if (std::memcmp(xsf, "XSF", 3) == 0) {
        svod_layout_ = internal::kSvodLayoutXsf;
        QEL_LOG_INFO(log::fs(), "SVOD uses an XSF layout. Magic block present at 0x12000.");
        QEL_LOG_INFO(log::fs(), "Game was likely converted using a third-party tool.");
      } else {
        svod_layout_ = internal::kSvodLayoutUnknown;
        QEL_LOG_INFO(log::fs(), "SVOD appears to use an XSF layout, but no header is present.");
        QEL_LOG_INFO(log::fs(), "SVOD magic block found at 0x12000");
      }
      root_position = 0x12000 + kMagicSize;
    } else {
      if (!read_exactly(0xD000, magic, kMagicSize)) {
        QEL_LOG_ERROR(log::fs(), "ReadSVOD failed to read SVOD magic at 0xD000");
        return Error::kReadError;
      }
      if (!is_magic(magic)) {
        QEL_LOG_ERROR(log::fs(), "Could not locate SVOD magic block.");
        return Error::kReadError;
      }
      svod_base_offset_ = 0xB000;
      if (header_.data_file_count() == 1) {
        svod_layout_ = internal::kSvodLayoutSingleFile;
        QEL_LOG_INFO(log::fs(), "SVOD is a single file. Magic block present at 0xD000.");
      } else {
        // Reading goes on with this layout despite the logged error.
        svod_layout_ = internal::kSvodLayoutUnknown;
        QEL_LOG_ERROR(log::fs(),
                      "SVOD is not a single file, but the magic block was found at 0xD000.");
      }
      root_position = 0xD000 + kMagicSize;
    }
  }

  std::uint8_t root_data[kRootDataSize] = {};
  if (!read_exactly(root_position, root_data, kRootDataSize)) {
    QEL_LOG_ERROR(log::fs(), "ReadSVOD failed to read root block data at 0x{:X}", root_position);
    return Error::kReadError;
  }
  // The root data holds the root directory's block number at byte 0 and the two parts of the
  // volume's time at bytes 8 and 12; bytes 4 to 7 are not used.
  const std::uint32_t root_block = internal::LoadLittleEndian32(root_data + 0);
  svod_root_time_ = internal::FatDateTimeToFileTime(internal::LoadLittleEndian32(root_data + 8),
                                                    internal::LoadLittleEndian32(root_data + 12));

  auto root = std::make_unique<StfsContainerEntry>(this, nullptr, std::string_view(), &files_);
  root->attributes_ = kFileAttributeDirectory;
  root->create_timestamp_ = svod_root_time_;
  root->access_timestamp_ = svod_root_time_;
  root->write_timestamp_ = svod_root_time_;
  root_entry_ = std::move(root);
  // The set covers one whole read of the volume. Keys left from an earlier read would make its
  // first node look like a revisit; the second clear releases them once the tree is complete.
  visited_svod_nodes_.clear();
  const Error result = ReadDirectorySVOD(root_block, root_entry_.get(), 0);
  visited_svod_nodes_.clear();
  return result;
}

// Reads one directory into parent by giving WalkGdfxTree a function that loads a node and one that
// turns it into an entry. Subdirectories recurse from the second, and the shared
// visited_svod_nodes_ lets a link back into any directory already read be noticed.
StfsContainerDevice::Error StfsContainerDevice::ReadDirectorySVOD(std::uint32_t block,
                                                                  StfsContainerEntry* parent,
                                                                  int depth) {
  // The root is read at depth 0, so its entries lie at level 1 and the deepest entries allowed lie
  // at kMaxEntryDepth, the same limit the STFS reader applies.
  if (depth >= internal::kMaxEntryDepth) {
    QEL_LOG_ERROR(log::fs(), "SVOD directory '{}' nests deeper than {} levels", parent->path(),
                  internal::kMaxEntryDepth);
    return Error::kDamagedFile;
  }
  // The visitor can report only success or failure to the walk, so it leaves the actual error here
  // before it returns false.
  Error nested_error = Error::kSuccess;
  auto read_node = [&](std::uint32_t ordinal, GdfxNode* node, std::uint64_t* key) {
    // Nodes are numbered in 4-byte units from the directory's first block. Ordinal 600 is byte
    // 2400, which is byte 352 of the second block; translating that block by itself matters
    // because it may lie in another data file.
    const std::uint64_t byte = std::uint64_t{ordinal} * 4;
    std::uint64_t address = 0;
    std::uint64_t file_index = 0;
    BlockToOffsetSVOD(std::uint64_t{block} + byte / kSvodBlockSize, &address, &file_index);
    address += byte % kSvodBlockSize;
    if (files_.find(file_index) == files_.end()) {
      QEL_LOG_ERROR(log::fs(), "ReadEntrySVOD: block {} lies in data file {}, which is not open",
                    block, file_index);
      return false;
    }
    std::uint8_t fixed[internal::kGdfxNodeFixedSize];
    if (ReadData(file_index, address, fixed, sizeof(fixed)) != sizeof(fixed)) {
      QEL_LOG_ERROR(log::fs(), "ReadEntrySVOD failed to read directory entry at 0x{:X}", address);
      return false;
    }
    *node = internal::ParseGdfxNodeFixed(fixed);
    std::uint8_t name[255];
    // The name follows the fixed part directly, and its length is known only after that part has
    // been parsed.
    if (ReadData(file_index, address + sizeof(fixed), name, node->name_length) !=
        node->name_length) {
      QEL_LOG_ERROR(log::fs(), "ReadEntrySVOD failed to read directory entry name at 0x{:X}",
                    address);
      return false;
    }
    node->name =
        internal::EntryNameFromBytes(std::span<const std::uint8_t>(name, node->name_length));
    *key = (file_index << 32) | address;
    return true;
  };
  auto visit = [&](GdfxNode& node) {
    if (!internal::IsEntryName(node.name)) {
      QEL_LOG_ERROR(log::fs(),
                    "SVOD directory '{}' holds an entry named '{}': empty or with a path separator",
                    parent->path(), node.name);
      nested_error = Error::kDamagedFile;
      return false;
    }
    // The entry isn't linked until it is complete. If a nested directory or the block list fails,
    // it is destroyed with whatever was read below it.
    std::unique_ptr<StfsContainerEntry> entry =
        StfsContainerEntry::Create(this, parent, node.name, &files_);
    // Every entry gets the volume's time, as no time is taken from the nodes.
    entry->create_timestamp_ = svod_root_time_;
    entry->access_timestamp_ = svod_root_time_;
    entry->write_timestamp_ = svod_root_time_;
    if (node.is_directory()) {
      entry->attributes_ = kFileAttributeDirectory | kFileAttributeReadOnly;
      // A directory of length 0 has no nodes to read, so its first sector is not looked at.
      if (node.length != 0) {
        nested_error = ReadDirectorySVOD(node.first_sector, entry.get(), depth + 1);
        if (nested_error != Error::kSuccess) return false;
      }
    } else {
      entry->attributes_ = kFileAttributeReadOnly | kFileAttributeNormal;
      entry->size_ = node.length;
      entry->data_size_ = node.length;
      entry->allocation_size_ = internal::AllocationSizeFor(node.length, 4096);
      if (!BuildBlockListSVOD(node, entry.get())) {
        nested_error = Error::kDamagedFile;
        return false;
      }
    }
    parent->AppendChild(std::move(entry));
    return true;
  };

  // A failed node read becomes a read error, whether the data file was not open or the read came
  // up short. A failed visit passes on the error stored by the visitor, which may come from
  // several levels down.
  switch (internal::WalkGdfxTree(visited_svod_nodes_, read_node, visit)) {
    case GdfxWalkStatus::kOk:
      return Error::kSuccess;
    case GdfxWalkStatus::kReadFailed:
      return Error::kReadError;
    case GdfxWalkStatus::kRevisited:
      QEL_LOG_ERROR(log::fs(),
                    "SVOD directory '{}' at block {} leads back to an entry already read",
                    parent->path(), block);
      return Error::kDamagedFile;
    case GdfxWalkStatus::kVisitFailed:
      break;
  }
  return nested_error;
}

// Translates the file's consecutive blocks one at a time, because neighbouring block numbers need
// not be neighbours in the data files, and merges those that are. Returns false when bytes the
// file's size covers lie outside the data files.
bool StfsContainerDevice::BuildBlockListSVOD(const GdfxNode& node, StfsContainerEntry* entry) {
  const std::uint64_t length = node.length;
  // Rounds up to whole blocks: 5000 bytes need 3. An empty file still gets one block, so that its
  // data offset is set.
  const std::uint64_t block_count =
      length == 0 ? 1 : (length + kSvodBlockSize - 1) / kSvodBlockSize;
  std::uint64_t remaining = length;
  for (std::uint64_t i = 0; i < block_count; ++i) {
    const std::uint64_t block = std::uint64_t{node.first_sector} + i;
    std::uint64_t address = 0;
    std::uint64_t file_index = 0;
    BlockToOffsetSVOD(block, &address, &file_index);
    if (i == 0) entry->data_offset_ = address;
    // The bytes of this block the file's size covers must be there.
    const std::uint64_t needed = remaining < kSvodBlockSize ? remaining : kSvodBlockSize;
    remaining -= needed;
    // The one block of an empty file needs no bytes, so it passes without a bounds check.
    if (needed > 0) {
      auto file = files_.find(file_index);
      // The address is compared with the size first, so that the subtraction after it can't wrap.
      if (file == files_.end() || address > file->second.size ||
          needed > file->second.size - address) {
        QEL_LOG_ERROR(log::fs(),
                      "SVOD file {} block {} (data file {} at 0x{:X}) lies outside the data files",
                      entry->path(), block, file_index, address);
        return false;
      }
    }
    auto& records = entry->block_list_;
    // A block extends the last record only if it follows directly in the same data file. Three
    // adjacent blocks become one record of 6144 bytes, while a gap or a change of file starts a
    // new record.
    if (!records.empty() && records.back().file == file_index &&
        records.back().offset + records.back().length == address) {
      // Whole blocks are recorded even for the partly used last one; for a 5000-byte file ReadSync
      // stops at the entry's size, not at 6144.
      records.back().length += kSvodBlockSize;
    } else {
      records.push_back({file_index, address, kSvodBlockSize});
    }
  }
  return true;
}

}  // namespace qel::filesystem
