#pragma once

// The directory tree of the GDFX file system, shared by the disc-image
// device and the SVOD volumes of content packages.
//
// A directory's data holds a binary tree of nodes (all numbers
// little-endian), addressed by ordinals in units of 4 bytes from the start of
// the directory's data; the tree's root is ordinal 0:
//
//   offset 0  u16  ordinal of the left subtree (0: none)
//   offset 2  u16  ordinal of the right subtree (0: none)
//   offset 4  u32  first sector (or block) of the entry's data
//   offset 8  u32  data length in bytes (a directory: its node data; 0 empty)
//   offset 12 u8   attribute bits (0x10 directory)
//   offset 13 u8   name length n
//   offset 14 n    name, 8-bit characters, not terminated
//
// WalkGdfxTree visits one directory's nodes in tree order (left subtree,
// node, right subtree) with an explicit stack, so that a degenerate tree
// cannot exhaust the host stack. Every node is remembered by a key the reader
// gives (its position in the volume) in a set shared by the whole volume: a
// node reached a second time (a cycle, a subtree shared by two parents, a
// directory whose data leads back into an ancestor's) ends the walk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "filesystem/volume_format.h"

namespace qel::filesystem::internal {

inline constexpr std::size_t kGdfxNodeFixedSize = 14;
inline constexpr std::uint8_t kGdfxAttributeDirectory = 0x10;

struct GdfxNode {
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint32_t first_sector = 0;
  std::uint32_t length = 0;
  std::uint8_t attributes = 0;
  std::uint8_t name_length = 0;
  std::string name;

  bool is_directory() const { return (attributes & kGdfxAttributeDirectory) != 0; }
};

// The fixed fields of a node from its first kGdfxNodeFixedSize bytes (the
// name is read separately).
inline GdfxNode ParseGdfxNodeFixed(const std::uint8_t* bytes) {
  GdfxNode node;
  node.left = LoadLittleEndian16(bytes + 0);
  node.right = LoadLittleEndian16(bytes + 2);
  node.first_sector = LoadLittleEndian32(bytes + 4);
  node.length = LoadLittleEndian32(bytes + 8);
  node.attributes = bytes[12];
  node.name_length = bytes[13];
  return node;
}

enum class GdfxWalkStatus {
  kOk,
  // The reader could not read a node (it logged why).
  kReadFailed,
  // A node was reached a second time.
  kRevisited,
  // The visitor refused a node (it logged why).
  kVisitFailed,
};

// read_node(std::uint32_t ordinal, GdfxNode* node, std::uint64_t* key) -> bool
// visit(GdfxNode& node) -> bool
template <typename ReadNode, typename Visit>
GdfxWalkStatus WalkGdfxTree(std::unordered_set<std::uint64_t>& visited, ReadNode&& read_node,
                            Visit&& visit) {
  std::vector<GdfxNode> stack;
  // Pushes the node at `ordinal` and its chain of left children.
  auto descend = [&](std::uint32_t ordinal) {
    for (;;) {
      GdfxNode node;
      std::uint64_t key = 0;
      if (!read_node(ordinal, &node, &key)) return GdfxWalkStatus::kReadFailed;
      if (!visited.insert(key).second) return GdfxWalkStatus::kRevisited;
      const std::uint16_t left = node.left;
      stack.push_back(std::move(node));
      if (left == 0) return GdfxWalkStatus::kOk;
      ordinal = left;
    }
  };
  GdfxWalkStatus status = descend(0);
  if (status != GdfxWalkStatus::kOk) return status;
  while (!stack.empty()) {
    GdfxNode node = std::move(stack.back());
    stack.pop_back();
    if (!visit(node)) return GdfxWalkStatus::kVisitFailed;
    if (node.right != 0) {
      status = descend(node.right);
      if (status != GdfxWalkStatus::kOk) return status;
    }
  }
  return GdfxWalkStatus::kOk;
}

}  // namespace qel::filesystem::internal
