/*
 * Builds GDFX disc images in memory from a tree of files and directories. EncodeGdfxDirectory
 * turns one directory into a binary search tree of entries. Build encodes directories once to
 * learn their sizes, assigns sectors to directories and then files, and encodes again with the
 * final numbers. It also fills the tables behind NodeOffset, DataOffset and FirstSector, so it has
 * to run before them and again after the tree changes.
 */
#include "qel_test/gdfx_builder.h"

#include <algorithm>
#include <functional>

namespace qel::test {

namespace {

std::string UpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // Touches just a to z, so the sort order does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

void StoreLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t SectorsFor(std::uint64_t bytes) {
  // Rounds up: 0 bytes take no sector, 1 byte takes one, and a byte more than a sector takes two.
  return (bytes + kGdfxSectorSize - 1) / kGdfxSectorSize;
}

}  // namespace

GdfxDirectoryBytes EncodeGdfxDirectory(const std::vector<GdfxNodeFields>& nodes) {
  GdfxDirectoryBytes result;
  // Offsets are returned in the order of the input, not in sorted or tree order.
  result.node_offsets.assign(nodes.size(), 0);
  if (nodes.empty()) return result;

  std::vector<std::size_t> sorted(nodes.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  // Stable, so names that differ only in case keep their input order.
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    return UpperAscii(nodes[a].name) < UpperAscii(nodes[b].name);
  });

  // Balanced tree over the sorted order: the middle node is the root.
  struct TreeNode {
    std::size_t source;  // index into `nodes`
    int left = -1;
    int right = -1;
  };
  std::vector<TreeNode> tree;
  // Appends a node before its children, which makes the vector pre-order. Seven sorted entries are
  // placed as 3, 1, 0, 2, 5, 4, 6.
  std::function<int(int, int)> build = [&](int low, int high) -> int {
    if (low > high) return -1;
    const int middle = (low + high) / 2;
    const int index = static_cast<int>(tree.size());
    tree.push_back({sorted[static_cast<std::size_t>(middle)]});
    const int left = build(low, middle - 1);
    const int right = build(middle + 1, high);
    // Links are set by index after both calls, because the recursion grows the vector and would
    // invalidate a reference held across it.
    tree[static_cast<std::size_t>(index)].left = left;
    tree[static_cast<std::size_t>(index)].right = right;
    return index;
  };
  build(0, static_cast<int>(sorted.size()) - 1);

  // Pre-order placement puts the root at ordinal 0.
  std::vector<std::size_t> offsets(tree.size());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    // A 14-byte header plus the name, rounded up to 4 because child links count 4-byte units; a
    // 5-character name takes 20 bytes.
    const std::size_t size = (14 + nodes[tree[i].source].name.size() + 3) & ~std::size_t{3};
    // An entry may not cross a sector boundary: with 12 bytes left, one of 20 moves to the next
    // sector.
    if (cursor % kGdfxSectorSize + size > kGdfxSectorSize) {
      cursor = (cursor / kGdfxSectorSize + 1) * kGdfxSectorSize;
    }
    offsets[i] = cursor;
    cursor += size;
  }
  // No padding after the last node: every byte of the data is needed.
  std::size_t end = 0;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    end = std::max(end, offsets[i] + 14 + nodes[tree[i].source].name.size());
  }
  // Gaps between entries and unused sector tails keep this 0xFF fill.
  result.bytes.assign(end, 0xFF);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const GdfxNodeFields& fields = nodes[tree[i].source];
    std::uint8_t* p = result.bytes.data() + offsets[i];
    // A child at byte 40 is stored as 10. Zero can mean no child because offset 0 belongs to the
    // root, which is nobody's child.
    const auto ordinal = [&](int child) {
      return child < 0 ? std::uint16_t{0}
                       : static_cast<std::uint16_t>(offsets[static_cast<std::size_t>(child)] / 4);
    };
    StoreLE16(p + 0, ordinal(tree[i].left));
    StoreLE16(p + 2, ordinal(tree[i].right));
    StoreLE32(p + 4, fields.first_sector);
    StoreLE32(p + 8, fields.length);
    p[12] = fields.attributes;
    // The length has a single byte, so a name must not exceed 255 characters.
    p[13] = static_cast<std::uint8_t>(fields.name.size());
    std::copy(fields.name.begin(), fields.name.end(), p + 14);
    result.node_offsets[tree[i].source] = offsets[i];
  }
  return result;
}

GdfxImageBuilder::GdfxImageBuilder(std::uint64_t game_partition_offset)
    : partition_offset_(game_partition_offset) {}

SparseFile GdfxImageBuilder::Build() {
  const auto& nodes = tree_.nodes();
  first_sectors_.assign(nodes.size(), 0);
  node_offsets_.assign(nodes.size(), 0);

  // Reads first_sectors_ at the time of the call, so sector numbers may still be 0 during layout.
  // Subdirectory lengths stay 0 here and are filled in by the encoding loop.
  auto fields_of = [&](std::size_t directory) {
    std::vector<GdfxNodeFields> listed;
    for (std::size_t child : nodes[directory].children) {
      const VolumeNode& node = nodes[child];
      GdfxNodeFields fields;
      fields.name = node.name;
      fields.attributes = node.is_directory ? kGdfxAttributeDirectory : kGdfxAttributeNormal;
      fields.first_sector = first_sectors_[child];
      fields.length = node.is_directory ? 0 : static_cast<std::uint32_t>(node.contents.size());
      listed.push_back(std::move(fields));
    }
    return listed;
  };

  // Sizes do not depend on the sector numbers: lay out first, encode after.
  std::vector<std::size_t> directory_sizes(nodes.size(), 0);
  std::uint64_t sector = kRootSector;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_directory) continue;
    directory_sizes[i] = EncodeGdfxDirectory(fields_of(i)).bytes.size();
    // An empty directory has no data, so it gets sector 0 and uses no space; empty files below are
    // treated alike.
    first_sectors_[i] = directory_sizes[i] ? static_cast<std::uint32_t>(sector) : 0;
    sector += SectorsFor(directory_sizes[i]);
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_directory || nodes[i].contents.empty()) continue;
    first_sectors_[i] = static_cast<std::uint32_t>(sector);
    sector += SectorsFor(nodes[i].contents.size());
  }

  SparseFile image;
  const std::uint64_t descriptor = descriptor_offset();
  // The magic is written without its terminating zero. The root directory's sector and size go at
  // bytes 20 and 24 of the descriptor.
  image.Write(descriptor, std::string_view(kGdfxMagic, sizeof(kGdfxMagic) - 1));
  image.WriteLE32(descriptor + 20, first_sectors_[VolumeTree::kRoot]);
  image.WriteLE32(descriptor + 24, static_cast<std::uint32_t>(directory_sizes[VolumeTree::kRoot]));

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_directory) continue;
    // The directory's own length in its parent's node is its data size.
    std::vector<GdfxNodeFields> listed = fields_of(i);
    for (std::size_t k = 0; k < listed.size(); ++k) {
      const std::size_t child = nodes[i].children[k];
      if (nodes[child].is_directory) {
        listed[k].length = static_cast<std::uint32_t>(directory_sizes[child]);
      }
    }
    GdfxDirectoryBytes encoded = EncodeGdfxDirectory(listed);
    if (encoded.bytes.empty()) continue;
    // Sector numbers count from the partition start, while the image is addressed from its own
    // beginning.
    const std::uint64_t offset = partition_offset_ + first_sectors_[i] * kGdfxSectorSize;
    image.Write(offset, encoded.bytes);
    for (std::size_t k = 0; k < listed.size(); ++k) {
      // A node's entry lies in its parent's data, so the root has none and its offset stays 0.
      node_offsets_[nodes[i].children[k]] = offset + encoded.node_offsets[k];
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_directory || nodes[i].contents.empty()) continue;
    image.Write(partition_offset_ + first_sectors_[i] * kGdfxSectorSize, nodes[i].contents);
  }
  return image;
}

std::uint64_t GdfxImageBuilder::NodeOffset(std::string_view path) const {
  return node_offsets_.at(tree_.Find(path));
}

std::uint64_t GdfxImageBuilder::DataOffset(std::string_view path) const {
  // Widened to 64 bits before multiplying, so data beyond 4 GiB gets a correct offset. For an
  // empty file the result is the partition start.
  return partition_offset_ + std::uint64_t{first_sectors_.at(tree_.Find(path))} * kGdfxSectorSize;
}

std::uint32_t GdfxImageBuilder::FirstSector(std::string_view path) const {
  return first_sectors_.at(tree_.Find(path));
}

}  // namespace qel::test
