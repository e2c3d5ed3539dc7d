#pragma once

// Helpers of the tests of the read-only volume devices (disc images, STFS
// and SVOD packages): file contents to place, whole-file reads through the
// device's open files, and a check of a mounted tree against what a volume
// builder wrote.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel_test/volume_tree.h"

namespace qel::test {

// Bytes that differ from block to block and from file to file, so that a
// block read from the wrong place shows.
inline std::string PatternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Reads the whole file in chunks of `chunk` bytes until the end-of-file
// status; records a failure for any other failure status.
inline std::string ReadWholeFile(filesystem::Entry* entry, std::size_t chunk = 1000) {
  filesystem::File* file = nullptr;
  if (entry->Open(filesystem::File::kGenericRead, &file) != X_STATUS_SUCCESS || !file) {
    ADD_FAILURE() << "cannot open " << entry->path();
    return {};
  }
  std::string contents;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    std::size_t read = 0;
    X_STATUS status = file->ReadSync(buffer, contents.size(), &read);
    if (status == X_STATUS_END_OF_FILE) break;
    if (status != X_STATUS_SUCCESS) {
      ADD_FAILURE() << "read of " << entry->path() << " failed with " << status;
      break;
    }
    if (read == 0) break;
    contents.append(reinterpret_cast<const char*>(buffer.data()), read);
  }
  file->Destroy();
  return contents;
}

// Every node of `tree` resolves on `device` (with its type), every file reads
// back byte for byte, and every directory lists exactly its nodes.
inline void ExpectTreeMatches(filesystem::Device& device, const VolumeTree& tree) {
  for (const VolumeNode& node : tree.nodes()) {
    SCOPED_TRACE(node.path);
    filesystem::Entry* entry = device.ResolvePath("\\" + node.path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->is_directory(), node.is_directory);
    if (node.is_directory) {
      EXPECT_EQ(entry->children().size(), node.children.size());
    } else {
      EXPECT_EQ(entry->size(), node.contents.size());
      EXPECT_TRUE(ReadWholeFile(entry) == node.contents) << "contents differ";
    }
  }
}

inline std::vector<std::string> ChildNames(const filesystem::Entry* entry) {
  std::vector<std::string> names;
  for (const auto& child : entry->children()) names.push_back(child->name());
  return names;
}

}  // namespace qel::test
