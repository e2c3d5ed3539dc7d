#include "qel_test/volume_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qel::test {

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace

VolumeTree::VolumeTree() { nodes_.push_back(VolumeNode{"", "", true, "", 0, {}}); }

std::size_t VolumeTree::AddChild(std::size_t parent, std::string name, bool is_directory) {
  VolumeNode node;
  node.path = nodes_[parent].path.empty() ? name : nodes_[parent].path + "\\" + name;
  node.name = std::move(name);
  node.is_directory = is_directory;
  node.parent = parent;
  nodes_.push_back(std::move(node));
  const std::size_t index = nodes_.size() - 1;
  nodes_[parent].children.push_back(index);
  return index;
}

std::size_t VolumeTree::AddDirectory(std::string_view path) {
  std::size_t current = kRoot;
  for (std::string& part : SplitPath(path)) {
    std::size_t next = 0;
    for (std::size_t child : nodes_[current].children) {
      if (nodes_[child].name == part && nodes_[child].is_directory) next = child;
    }
    current = next ? next : AddChild(current, std::move(part), true);
  }
  return current;
}

std::size_t VolumeTree::AddFile(std::string_view path, std::string contents) {
  std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) {
    ADD_FAILURE() << "a file needs a name";
    std::abort();
  }
  std::string name = std::move(parts.back());
  parts.pop_back();
  std::string folder;
  for (const std::string& part : parts) folder += part + "\\";
  const std::size_t index = AddChild(AddDirectory(folder), std::move(name), false);
  nodes_[index].contents = std::move(contents);
  return index;
}

std::size_t VolumeTree::Find(std::string_view path) const {
  std::string wanted;
  for (const std::string& part : SplitPath(path)) {
    if (!wanted.empty()) wanted += "\\";
    wanted += part;
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].path == wanted) return i;
  }
  ADD_FAILURE() << "no node " << wanted;
  std::abort();
}

}  // namespace qel::test
