#pragma once

// A device that holds only a fixed list of named, empty placeholder entries
// directly below its root. The guest can open them, reads nothing from them
// and writes into them without effect; nothing can be created. The runtime
// mounts one at "\Device\Harddisk0" with "\Partition0", "\Cache0" and
// "\Cache1" so that the guest's probes of the hard-disk partitions succeed.
//
// Threads: the tree never changes after Initialize; ResolvePath reads it
// without a lock.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/filesystem/device.h"

namespace qel::filesystem {

class NullEntry;

class NullDevice final : public Device {
 public:
  // `null_paths` are entry paths as the guest names them below the mount
  // path, each with its leading backslash ("\Partition0").
  NullDevice(const std::string& mount_path, std::initializer_list<std::string> null_paths);
  ~NullDevice() override;

  // Always true.
  bool Initialize() override;
  bool is_read_only() const override { return false; }
  void Dump(string::StringBuffer* buffer) override;
  // The root for the empty path, else the root child whose path equals the
  // whole of `path` ignoring ASCII case.
  Entry* ResolvePath(std::string_view path) override;

  const std::string& name() const override { return name_; }
  std::uint32_t attributes() const override { return 0; }
  std::uint32_t component_name_max_length() const override { return 40; }
  std::uint32_t total_allocation_units() const override { return 16; }
  std::uint32_t available_allocation_units() const override { return 16; }
  std::uint32_t sectors_per_allocation_unit() const override { return 128; }
  std::uint32_t bytes_per_sector() const override { return 512; }

 private:
  const std::string name_ = "NullDevice";
  std::unique_ptr<NullEntry> root_entry_;
  const std::vector<std::string> null_paths_;
};

}  // namespace qel::filesystem
