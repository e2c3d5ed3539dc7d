/*
 * Mounts a disc image read-only by mapping it and building the whole entry tree up front.
 * Initialize maps the image, Verify finds the game partition and its root directory, and
 * ReadAllEntries reads the directories recursively; a ParseState carries the findings from step to
 * step. Every range is tested against the image size during this parse, because file entries later
 * reach straight into the mapping. ResolvePath and Dump then work on the finished tree alone.
 */
#include "qel/filesystem/devices/disc_image_device.h"

#include <cstring>
#include <span>
#include <unordered_set>

#include "filesystem/devices/disc_image_entry.h"
#include "filesystem/gdfx_tree.h"
#include "filesystem/volume_format.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/mapped_memory.h"

namespace qel::filesystem {

namespace {

using internal::GdfxNode;
using internal::GdfxWalkStatus;

constexpr std::uint64_t kSectorSize = 2048;
constexpr std::uint64_t kVolumeDescriptorOffset = 0x10000;  // sector 32 of the partition
constexpr std::size_t kVolumeDescriptorSize = 28;           // the fields read
constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
// Leaves out the terminating zero: 20 bytes. The two 4-byte fields Verify reads follow at 20 and
// 24, which makes the 28 bytes of the descriptor.
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
constexpr std::uint32_t kMinRootDirectorySize = 13;
constexpr std::uint32_t kMaxRootDirectorySize = 0x2000000;

// Subtracts instead of adding, as offset + length could wrap: offset 100 with length 2^64 - 1
// would sum to 99 and seem to fit in 200. An empty range at the very end fits.
bool FitsIn(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

// Lives only for one Initialize call. The data pointer is borrowed from the mapping, and the set
// of visited nodes covers the whole image, not one directory.
struct DiscImageDevice::ParseState {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t game_partition_offset = 0;
  std::uint64_t root_sector = 0;
  std::uint64_t root_offset = 0;
  std::uint64_t root_size = 0;
  // Image offsets of every directory node read so far.
  std::unordered_set<std::uint64_t> visited_nodes;
};

DiscImageDevice::DiscImageDevice(std::string_view mount_path,
                                 const std::filesystem::path& host_path)
    : Device(mount_path), host_path_(host_path) {}

DiscImageDevice::~DiscImageDevice() {
  // The entries never touch the mapping when destroyed; release it first.
  mmap_.reset();
  root_entry_.reset();
}

bool DiscImageDevice::Initialize() {
  mmap_ = memory::MappedMemory::Open(host_path_, memory::MappedMemory::Mode::kRead, 0, 0);
  if (!mmap_) {
    QEL_LOG_ERROR(log::fs(), "Disc image could not be mapped");
    return false;
  }
  ParseState state;
  state.data = mmap_->data();
  state.size = mmap_->size();
  Error result = Verify(&state);
  if (result != Error::kSuccess) {
    QEL_LOG_ERROR(log::fs(), "Failed to verify disc image header: {}", static_cast<int>(result));
    return false;
  }
  result = ReadAllEntries(&state);
  if (result != Error::kSuccess) {
    // Drops the part of the tree already built, so ResolvePath finds nothing rather than an
    // incomplete disc.
    root_entry_.reset();
    QEL_LOG_ERROR(log::fs(), "Failed to read all GDFX entries: {}", static_cast<int>(result));
    return false;
  }
  game_partition_offset_ = state.game_partition_offset;
  return true;
}

// Reads without a bounds test; the caller must have checked that the descriptor fits at `offset`.
bool DiscImageDevice::VerifyMagic(const ParseState* state, std::uint64_t offset) const {
  return std::memcmp(state->data + offset, kMagic, kMagicSize) == 0;
}

DiscImageDevice::Error DiscImageDevice::Verify(ParseState* state) {
  bool found = false;
  for (std::uint64_t partition_offset : kGamePartitionOffsets) {
    const std::uint64_t position = partition_offset + kVolumeDescriptorOffset;
    // The candidates ascend: once one does not fit, none later can.
    if (!FitsIn(position, kVolumeDescriptorSize, state->size)) break;
    if (VerifyMagic(state, position)) {
      state->game_partition_offset = partition_offset;
      found = true;
      break;
    }
  }
  if (!found) return Error::kNoVolumeDescriptor;

  const std::uint8_t* descriptor =
      state->data + state->game_partition_offset + kVolumeDescriptorOffset;
  state->root_sector = internal::LoadLittleEndian32(descriptor + 20);
  state->root_size = internal::LoadLittleEndian32(descriptor + 24);
  // The sector is held in 64 bits so that the product cannot wrap: sector 0x200000 already lies at
  // 0x100000000. Whether the root is inside the image is left to the test on each node.
  state->root_offset = state->game_partition_offset + state->root_sector * kSectorSize;
  if (state->root_size < kMinRootDirectorySize || state->root_size > kMaxRootDirectorySize) {
    return Error::kRootDirectorySizeOutOfRange;
  }
  return Error::kSuccess;
}

DiscImageDevice::Error DiscImageDevice::ReadAllEntries(ParseState* state) {
  auto root = std::make_unique<DiscImageEntry>(this, nullptr, std::string_view(), mmap_.get());
  root->attributes_ = kFileAttributeDirectory;
  root_entry_ = std::move(root);
  if (!ReadDirectory(state, state->root_offset, root_entry_.get(), 0)) {
    return Error::kReadEntriesFailed;
  }
  return Error::kSuccess;
}

// Reads one directory through two callbacks: `read_node` bounds and decodes a node, `visit` turns
// it into an entry and recurses into subdirectories. One bad node makes the whole mount fail. The
// root has depth 0, so the depth test also limits the recursion on the stack.
bool DiscImageDevice::ReadDirectory(ParseState* state, std::uint64_t directory_offset,
                                    DiscImageEntry* parent, int depth) {
  if (depth >= internal::kMaxEntryDepth) {
    QEL_LOG_ERROR(log::fs(), "GDFX directory '{}' nests deeper than {} levels", parent->path(),
                  internal::kMaxEntryDepth);
    return false;
  }
  // An ordinal counts 4-byte units from the start of the directory, so ordinal 5 is 20 bytes in.
  // The bounds are tested in two steps because the name's length is known only once the fixed part
  // has been read. The key is an offset in the image, which keeps nodes of different directories
  // distinct.
  auto read_node = [&](std::uint32_t ordinal, GdfxNode* node, std::uint64_t* key) {
    const std::uint64_t offset = directory_offset + std::uint64_t{ordinal} * 4;
    if (!FitsIn(offset, internal::kGdfxNodeFixedSize, state->size)) {
      QEL_LOG_ERROR(log::fs(), "GDFX directory entry at 0x{:X} lies outside the image", offset);
      return false;
    }
    *node = internal::ParseGdfxNodeFixed(state->data + offset);
    const std::uint64_t name_offset = offset + internal::kGdfxNodeFixedSize;
    if (!FitsIn(name_offset, node->name_length, state->size)) {
      QEL_LOG_ERROR(log::fs(), "GDFX directory entry name at 0x{:X} lies outside the image",
                    name_offset);
      return false;
    }
    node->name = internal::EntryNameFromBytes(
        std::span<const std::uint8_t>(state->data + name_offset, node->name_length));
    *key = offset;
    return true;
  };
  auto visit = [&](GdfxNode& node) {
    // Tested before the name is joined to the parent's path, where a separator inside it would
    // look like another directory level.
    if (!internal::IsEntryName(node.name)) {
      QEL_LOG_ERROR(log::fs(),
                    "GDFX directory '{}' holds an entry named '{}': empty or with a path separator",
                    parent->path(), node.name);
      return false;
    }
    std::unique_ptr<DiscImageEntry> entry =
        DiscImageEntry::Create(this, parent, node.name, mmap_.get());
    entry->attributes_ = node.attributes | kFileAttributeReadOnly;
    entry->size_ = node.length;
    entry->allocation_size_ = internal::AllocationSizeFor(node.length, bytes_per_sector());
    entry->create_timestamp_ = internal::kUnixEpochFileTime;
    entry->access_timestamp_ = internal::kUnixEpochFileTime;
    entry->write_timestamp_ = internal::kUnixEpochFileTime;
    // Sectors count from the game partition, while the stored offset counts from the start of the
    // image. For a partition at 0, sector 33 gives 0x10800.
    const std::uint64_t data_offset =
        state->game_partition_offset + std::uint64_t{node.first_sector} * kSectorSize;
    if (node.is_directory()) {
      // A directory of length 0 has no nodes to read; it becomes an entry without children, and
      // its sector is not examined.
      if (node.length != 0) {
        // Only the start is tested here; `read_node` tests each node's own range.
        if (data_offset > state->size) {
          QEL_LOG_ERROR(log::fs(), "GDFX directory '{}' starts at 0x{:X}, beyond the image",
                        entry->path(), data_offset);
          return false;
        }
        if (!ReadDirectory(state, data_offset, entry.get(), depth + 1)) return false;
      }
    } else {
      // DiscImageFile::ReadSync and DiscImageEntry::OpenMapped rely on this test: they check
      // against the file's size, not against the mapping.
      if (!FitsIn(data_offset, node.length, state->size)) {
        QEL_LOG_ERROR(log::fs(),
                      "GDFX file '{}' data 0x{:X}+0x{:X} lies outside the image (0x{:X} bytes)",
                      entry->path(), data_offset, node.length, state->size);
        return false;
      }
      entry->data_offset_ = data_offset;
      entry->data_size_ = node.length;
    }
    // Linked last, so an entry joins the tree only once its data range or its whole subtree has
    // been accepted; on the earlier returns the unique_ptr frees it.
    parent->AppendChild(std::move(entry));
    return true;
  };
  GdfxWalkStatus status = internal::WalkGdfxTree(state->visited_nodes, read_node, visit);
  // Logged here because neither callback sees a revisit; their own failures were logged where they
  // arose. Without the visited set, a node pointing back to an earlier one could keep the walk
  // going round.
  if (status == GdfxWalkStatus::kRevisited) {
    QEL_LOG_ERROR(log::fs(), "GDFX directory '{}' at 0x{:X} leads back to an entry already read",
                  parent->path(), directory_offset);
  }
  return status == GdfxWalkStatus::kOk;
}

void DiscImageDevice::Dump(string::StringBuffer* buffer) {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (root_entry_) root_entry_->Dump(buffer, 0);
}

Entry* DiscImageDevice::ResolvePath(std::string_view path) {
  QEL_LOG_DEBUG(log::fs(), "DiscImageDevice::ResolvePath({})", path);
  // No tree exists before Initialize or after it failed.
  if (!root_entry_) return nullptr;
  return root_entry_->ResolvePath(path);
}

std::uint32_t DiscImageDevice::total_allocation_units() const {
  const std::uint64_t size = mmap_ ? mmap_->size() : 0;
  // Both divisions round down, so a partial unit at the end is not counted: with one 2048-byte
  // sector per unit, 5000 bytes make 2. Without a mapping the result is 0.
  return static_cast<std::uint32_t>(size / sectors_per_allocation_unit() / bytes_per_sector());
}

}  // namespace qel::filesystem
