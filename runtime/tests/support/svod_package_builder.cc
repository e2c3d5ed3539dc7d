/*
 * Builds an SVOD package in memory: a GDFX volume cut into 2048-byte blocks, stored in the package
 * itself or in separate data fragments, depending on the layout. Build gives each directory and
 * file its first block, writes the magic block, directories and contents through WriteBlocks, and
 * writes the package header last. BlockLocation is the one place where a block number becomes a
 * fragment and an address. WriteTo and the lookups by path use what the last Build left in the
 * members.
 */
#include "qel_test/svod_package_builder.h"

#include <cstdio>

#include "qel_test/gdfx_builder.h"

namespace qel::test {

namespace {

constexpr std::uint64_t kBlockSize = 2048;
// 0x14388 is 82824, or 203 groups of 408 blocks. With the gaps that BlockLocation adds, the last
// of them ends exactly at kFileLimit.
constexpr std::uint64_t kBlocksPerFile = 0x14388;
constexpr std::uint64_t kFileLimit = 0xA290000;

// Rounds up: 0 bytes need no block, 2048 need one and 2049 need two.
std::uint64_t BlocksFor(std::uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

}  // namespace

SvodPackageBuilder::SvodPackageBuilder(SvodPackageOptions options) : options_(std::move(options)) {}

// Fixes the file's first block ahead of Build. Build reserves nothing for it, so the caller must
// choose blocks that do not collide with the others.
std::size_t SvodPackageBuilder::AddFileAt(std::string_view path, std::string contents,
                                          std::uint32_t first_block) {
  const std::size_t index = tree_.AddFile(path, std::move(contents));
  placed_[index] = first_block;
  return index;
}

bool SvodPackageBuilder::uses_fragments() const {
  return options_.layout != SvodLayout::kSingleFile &&
         options_.layout != SvodLayout::kUnknownAtD000;
}

// BlockLocation branches on this code. kXsfWithoutHeader and kUnknownAtD000 share the default 0,
// though their magic offsets differ.
std::uint32_t SvodPackageBuilder::layout_code() const {
  switch (options_.layout) {
    case SvodLayout::kEnhancedGdf:
      return 1;
    case SvodLayout::kXsf:
      return 2;
    case SvodLayout::kSingleFile:
      return 4;
    default:
      return 0;
  }
}

std::uint64_t SvodPackageBuilder::base_offset() const {
  switch (options_.layout) {
    case SvodLayout::kEnhancedGdf:
      return 0;
    case SvodLayout::kXsf:
    case SvodLayout::kXsfWithoutHeader:
      return 0x10000;
    default:
      return 0xB000;
  }
}

std::uint64_t SvodPackageBuilder::magic_offset() const {
  switch (options_.layout) {
    case SvodLayout::kEnhancedGdf:
      return 0x2000;
    case SvodLayout::kXsf:
    case SvodLayout::kXsfWithoutHeader:
      return 0x12000;
    default:
      return 0xD000;
  }
}

// Each file starts with 0x2000 bytes before its first block, and 4096 more are skipped after every
// 408 blocks. With start_data_block 0 and layout code 0, block 408 lands at 0xCC000 + 0x1000 +
// 0x2000 = 0xCF000 of file 0.
SvodPackageBuilder::Location SvodPackageBuilder::BlockLocation(std::uint64_t block) const {
  // Unsigned: a block below twice start_data_block wraps to a huge value and so gets a file index
  // far from 0.
  std::uint64_t t = block - 2 * std::uint64_t{options_.start_data_block};
  if (layout_code() == 1) t += 2;
  Location location;
  location.file_index = t / kBlocksPerFile;
  const std::uint64_t in_file = t % kBlocksPerFile;
  location.address = in_file * kBlockSize + (in_file / 408) * 4096 + 0x2000;
  if (layout_code() == 4) location.address += base_offset();
  // Only the base offset added for layout code 4 can push an address this far; without it the last
  // block of a file still ends at the limit.
  if (location.address >= kFileLimit) {
    location.file_index += 1;
    location.address = location.address % kFileLimit + 0x2000;
  }
  return location;
}

// Grows the fragment list on demand. Growth can move the fragments, so do not keep the reference
// across a call with a higher index.
SparseFile& SvodPackageBuilder::data_file(std::size_t index) {
  if (!uses_fragments()) return package_;
  if (fragments_.size() <= index) fragments_.resize(index + 1);
  return fragments_[index];
}

std::size_t SvodPackageBuilder::data_file_count() const {
  return uses_fragments() ? fragments_.size() : 1;
}

// Each block is located on its own, since neighbours may be parted by a gap or fall in different
// fragments. Empty input writes nothing.
void SvodPackageBuilder::WriteBlocks(std::uint32_t first_block,
                                     std::span<const std::uint8_t> bytes) {
  for (std::uint64_t k = 0; k * kBlockSize < bytes.size(); ++k) {
    const Location location = BlockLocation(first_block + k);
    const std::size_t start = static_cast<std::size_t>(k * kBlockSize);
    const std::size_t length = std::min<std::size_t>(kBlockSize, bytes.size() - start);
    data_file(static_cast<std::size_t>(location.file_index))
        .Write(location.address, bytes.subspan(start, length));
  }
}

void SvodPackageBuilder::Build() {
  const auto& nodes = tree_.nodes();
  package_ = SparseFile();
  fragments_.clear();
  if (uses_fragments()) fragments_.resize(1);
  first_blocks_.assign(nodes.size(), 0);
  node_locations_.assign(nodes.size(), Location{});

  // Reads first_blocks_ and sizes as they stand at the time of the call, so its result is complete
  // only once both are filled for all children.
  auto fields_of = [&](std::size_t directory, const std::vector<std::size_t>& sizes) {
    std::vector<GdfxNodeFields> listed;
    for (std::size_t child : nodes[directory].children) {
      GdfxNodeFields fields;
      fields.name = nodes[child].name;
      fields.attributes = nodes[child].is_directory ? kGdfxAttributeDirectory : kGdfxAttributeNormal;
      fields.first_sector = first_blocks_[child];
      fields.length = static_cast<std::uint32_t>(
          nodes[child].is_directory ? sizes[child] : nodes[child].contents.size());
      listed.push_back(std::move(fields));
    }
    return listed;
  };

  // The first block after the magic block (and the header, in the
  // single-file layouts).
  const std::uint64_t reserved_end = magic_offset() + kBlockSize;
  // Wrapped blocks have a nonzero file index and are passed over too. With start_data_block 0,
  // kXsf begins at block 33, whose address is 33 * 0x800 + 0x2000 = 0x12800.
  std::uint64_t next = 0;
  while (BlockLocation(next).file_index != 0 || BlockLocation(next).address < reserved_end) ++next;

  std::vector<std::size_t> sizes(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_directory) continue;
    // The children's blocks and sizes may still be 0 here. Only the length is used, so it must not
    // depend on those values; the directory is encoded again below with the final ones.
    sizes[i] = EncodeGdfxDirectory(fields_of(i, sizes)).bytes.size();
    first_blocks_[i] = static_cast<std::uint32_t>(next);
    next += BlocksFor(sizes[i]);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_directory) continue;
    if (auto placed = placed_.find(i); placed != placed_.end()) {
      first_blocks_[i] = placed->second;
      continue;
    }
    // An empty file takes no block, so the next file gets the same first block.
    first_blocks_[i] = static_cast<std::uint32_t>(next);
    next += BlocksFor(nodes[i].contents.size());
  }

  // Header and magic block.
  XContentHeaderFields header = options_.header;
  header.volume_type = 1;
  header.svod_features = options_.layout == SvodLayout::kEnhancedGdf ? 0x40 : 0x00;
  header.svod_start_data_block = options_.start_data_block;
  // This reference is last used before WriteBlocks, which may grow the fragment list.
  SparseFile& first = data_file(0);
  const std::uint64_t magic = magic_offset();
  first.Write(magic, std::string_view(kGdfxMagic, sizeof(kGdfxMagic) - 1));
  first.WriteLE32(magic + 20, first_blocks_[VolumeTree::kRoot]);
  first.WriteLE32(magic + 24, static_cast<std::uint32_t>(sizes[VolumeTree::kRoot]));
  first.WriteLE32(magic + 28, options_.root_date);
  first.WriteLE32(magic + 32, options_.root_time);
  // kXsfWithoutHeader keeps the same offsets but omits this mark.
  if (options_.layout == SvodLayout::kXsf) first.Write(0x2000, std::string_view("XSF"));

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_directory) continue;
    GdfxDirectoryBytes encoded = EncodeGdfxDirectory(fields_of(i, sizes));
    WriteBlocks(first_blocks_[i], encoded.bytes);
    // node_offsets runs parallel to children, as fields_of lists them in that order. An entry at
    // offset 2064 is in the directory's second block, 16 bytes in.
    for (std::size_t k = 0; k < nodes[i].children.size(); ++k) {
      const std::size_t offset = encoded.node_offsets[k];
      Location location = BlockLocation(first_blocks_[i] + offset / kBlockSize);
      location.address += offset % kBlockSize;
      node_locations_[nodes[i].children[k]] = location;
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_directory) continue;
    const std::string& contents = nodes[i].contents;
    WriteBlocks(first_blocks_[i],
                std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
  }

  // The count is known only after all blocks are written, so the header has to come last.
  switch (options_.layout) {
    case SvodLayout::kSingleFile:
      header.data_file_count = 1;
      break;
    case SvodLayout::kUnknownAtD000:
      header.data_file_count = 0;
      break;
    default:
      // A count of 1 would mean a single-file package: a volume that needs
      // only one fragment still comes with a second, empty one.
      if (fragments_.size() < 2) fragments_.resize(2);
      header.data_file_count = static_cast<std::uint32_t>(fragments_.size());
      break;
  }
  WriteXContentHeader(package_, header);
}

// Stops at the first failure, which can leave the package and some fragments on disk. Fragments
// are named Data0000, Data0001 and so on.
bool SvodPackageBuilder::WriteTo(const std::filesystem::path& package_path) const {
  if (!package_.WriteTo(package_path)) return false;
  if (!uses_fragments()) return true;
  const std::filesystem::path folder = FragmentFolder(package_path);
  for (std::size_t i = 0; i < fragments_.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Data%04zu", i);
    if (!fragments_[i].WriteTo(folder / name)) return false;
  }
  return true;
}

// Appends to the whole file name instead of replacing its extension: "a.bin" gives "a.bin.data".
std::filesystem::path SvodPackageBuilder::FragmentFolder(
    const std::filesystem::path& package_path) {
  std::filesystem::path folder = package_path;
  folder += ".data";
  return folder;
}

// Where the entry for this path lies in its parent's directory, not where its contents are. The
// root has no entry and keeps a default Location.
SvodPackageBuilder::Location SvodPackageBuilder::NodeLocation(std::string_view path) const {
  return node_locations_.at(tree_.Find(path));
}

std::uint32_t SvodPackageBuilder::FirstBlock(std::string_view path) const {
  return first_blocks_.at(tree_.Find(path));
}

}  // namespace qel::test
