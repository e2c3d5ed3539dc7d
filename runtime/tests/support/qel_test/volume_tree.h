#pragma once

// The files and folders to place in a synthetic volume (disc image, STFS or
// SVOD package), shared by the volume builders. Paths use backslashes or
// forward slashes; missing parent folders are added on the way, before
// their children, so the node order is an order in which every parent comes
// before its children.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

struct VolumeNode {
  std::string name;  // empty for the root
  std::string path;  // backslash-separated, empty for the root
  bool is_directory = false;
  std::string contents;
  std::size_t parent = 0;             // index of the folder that holds it (the root: 0)
  std::vector<std::size_t> children;  // in the order added
};

class VolumeTree {
 public:
  VolumeTree();

  // The index of the new (or existing) folder.
  std::size_t AddDirectory(std::string_view path);
  // The index of the new file.
  std::size_t AddFile(std::string_view path, std::string contents);

  // The node at `path` (exact spelling, either separator); the root for "".
  // Aborts the test when missing.
  std::size_t Find(std::string_view path) const;
  const VolumeNode& node(std::size_t index) const { return nodes_[index]; }
  const std::vector<VolumeNode>& nodes() const { return nodes_; }
  static constexpr std::size_t kRoot = 0;

 private:
  std::size_t AddChild(std::size_t parent, std::string name, bool is_directory);

  std::vector<VolumeNode> nodes_;
};

}  // namespace qel::test
