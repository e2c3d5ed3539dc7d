#pragma once

// Writers of the GDFX file system of console discs: the binary tree of one
// directory's nodes, and whole disc images with the game partition at any
// of the base offsets. Used by the disc-image tests and the SVOD package
// builder (an SVOD volume carries the same directory trees).
//
// Directory node (little-endian): u16 left ordinal, u16 right ordinal, u32
// first sector, u32 length, u8 attributes, u8 name length, the name.
// Ordinals count 4-byte units from the start of the directory's data; the
// tree's root is ordinal 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel_test/sparse_file.h"
#include "qel_test/volume_tree.h"

namespace qel::test {

inline constexpr char kGdfxMagic[] = "MICROSOFT*XBOX*MEDIA";
inline constexpr std::uint64_t kGdfxSectorSize = 2048;
inline constexpr std::uint8_t kGdfxAttributeDirectory = 0x10;
inline constexpr std::uint8_t kGdfxAttributeNormal = 0x80;

struct GdfxNodeFields {
  std::string name;
  std::uint8_t attributes = 0;
  std::uint32_t first_sector = 0;
  std::uint32_t length = 0;
};

struct GdfxDirectoryBytes {
  std::vector<std::uint8_t> bytes;
  // Byte offset of each node in `bytes`, in the order the nodes were given.
  std::vector<std::size_t> node_offsets;
};

// The nodes as a balanced tree in name order (ASCII letters compared without
// case), its root at ordinal 0; each node 4-byte aligned and never crossing
// a 2048-byte sector boundary; gaps filled with 0xFF; the data ends with the
// last node. No nodes: no bytes.
GdfxDirectoryBytes EncodeGdfxDirectory(const std::vector<GdfxNodeFields>& nodes);

// A disc image: the volume descriptor at the game partition's offset plus
// 0x10000, then every directory's data (the root's first, at sector 33 of the
// partition), then every file's data, each from a sector boundary. The image
// ends with the last byte written (no padding), so cutting any byte off
// loses something the reader needs.
class GdfxImageBuilder {
 public:
  static constexpr std::uint32_t kRootSector = 33;

  explicit GdfxImageBuilder(std::uint64_t game_partition_offset = 0);

  std::size_t AddDirectory(std::string_view path) { return tree_.AddDirectory(path); }
  std::size_t AddFile(std::string_view path, std::string contents) {
    return tree_.AddFile(path, std::move(contents));
  }

  SparseFile Build();

  // Image offsets from the last Build.
  std::uint64_t descriptor_offset() const { return partition_offset_ + 0x10000; }
  // The node of the entry at `path`.
  std::uint64_t NodeOffset(std::string_view path) const;
  // A file's data, or a directory's node data.
  std::uint64_t DataOffset(std::string_view path) const;
  std::uint32_t FirstSector(std::string_view path) const;
  const VolumeTree& tree() const { return tree_; }

 private:
  std::uint64_t partition_offset_;
  VolumeTree tree_;
  std::vector<std::uint32_t> first_sectors_;  // by node index
  std::vector<std::uint64_t> node_offsets_;   // by node index (the root: none)
};

}  // namespace qel::test
