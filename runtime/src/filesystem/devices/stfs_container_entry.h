#pragma once

// A file or directory of a mounted content package. A file's data is a list
// of block records, one per contiguous run in one data file, in file order;
// the volume readers guarantee that the bytes the file's size covers lie
// inside the open data files. Nothing can be changed.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"

namespace qel::filesystem {

class StfsContainerEntry final : public Entry {
 public:
  // Where one run of a file's data lies.
  struct BlockRecord {
    std::uint64_t file = 0;    // data file index
    std::uint64_t offset = 0;  // byte offset in that data file
    std::uint64_t length = 0;  // bytes
  };

  // A new, unlinked entry whose path is the parent's path joined with `name`
  // by a backslash; no data and no block records.
  static std::unique_ptr<StfsContainerEntry> Create(Device* device, Entry* parent,
                                                    std::string_view name,
                                                    StfsContainerDevice::DataFileMap* files);

  StfsContainerEntry(Device* device, Entry* parent, std::string_view path,
                     StfsContainerDevice::DataFileMap* files);
  ~StfsContainerEntry() override;

  // Always succeeds; writes are refused by the file.
  X_STATUS Open(std::uint32_t desired_access, File** out_file) override;

  StfsContainerDevice::DataFileMap* files() const { return files_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t data_size() const { return data_size_; }
  const std::vector<BlockRecord>& block_list() const { return block_list_; }

 private:
  friend class StfsContainerDevice;

  StfsContainerDevice::DataFileMap* files_;  // the device's, not owned
  std::uint64_t data_offset_ = 0;
  std::uint64_t data_size_ = 0;
  std::vector<BlockRecord> block_list_;
};

}  // namespace qel::filesystem
