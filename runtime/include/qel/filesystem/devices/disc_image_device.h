#pragma once

// A console disc image (GDFX file system) mounted read-only in place: the
// whole image is mapped into host memory, its directory tree is read once by
// Initialize, and open files copy their bytes straight out of the mapping.
// The installed copy of the same files is served by the host path device.
//
// The game partition is looked for at each of the known base offsets into
// the image (0, 0xFB20, 0x20600, 0x2080000, 0xFD90000). A damaged image (no
// volume descriptor, a directory tree that leaves the image, loops back on
// itself or nests deeper than any real disc, a file whose data lies outside
// the image) is refused with one error line in the "fs" category; nothing
// reads outside the mapping.
//
// Ownership: the device owns the mapping and the tree; every entry and open
// file refers to the mapping, so files are closed before the device is
// destroyed.
//
// Threads: the tree and the mapping never change after Initialize, so reads
// through several files need no lock; Dump holds the global critical region.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qel/filesystem/device.h"

namespace qel::memory {
class MappedMemory;
}  // namespace qel::memory

namespace qel::filesystem {

class DiscImageEntry;

class DiscImageDevice final : public Device {
 public:
  // Parse results, logged in Initialize's failure messages.
  enum class Error : std::int32_t {
    kSuccess = 0,
    kReadEntriesFailed = -1,
    kNoVolumeDescriptor = -30,
    kRootDirectorySizeOutOfRange = -31,
  };

  // Candidate starts of the game partition, probed in this order.
  static constexpr std::uint64_t kGamePartitionOffsets[] = {
      0x00000000, 0x0000FB20, 0x00020600, 0x02080000, 0x0FD90000,
  };

  // Does not touch the host.
  DiscImageDevice(std::string_view mount_path, const std::filesystem::path& host_path);
  ~DiscImageDevice() override;

  bool Initialize() override;
  void Dump(string::StringBuffer* buffer) override;
  Entry* ResolvePath(std::string_view path) override;

  const std::string& name() const override { return name_; }
  std::uint32_t attributes() const override { return 0; }
  std::uint32_t component_name_max_length() const override { return 255; }
  std::uint32_t total_allocation_units() const override;
  std::uint32_t available_allocation_units() const override { return 0; }
  std::uint32_t sectors_per_allocation_unit() const override { return 1; }
  std::uint32_t bytes_per_sector() const override { return 512; }

  const std::filesystem::path& host_path() const { return host_path_; }
  // The game partition's offset in the image; valid after Initialize.
  std::uint64_t game_partition_offset() const { return game_partition_offset_; }

 private:
  struct ParseState;

  Error Verify(ParseState* state);
  Error ReadAllEntries(ParseState* state);
  // Reads the tree of the directory whose data starts at `directory_offset`
  // (in the image) into `parent`'s children; `depth` counts the directory
  // levels below the root.
  bool ReadDirectory(ParseState* state, std::uint64_t directory_offset, DiscImageEntry* parent,
                     int depth);
  bool VerifyMagic(const ParseState* state, std::uint64_t offset) const;

  const std::string name_ = "GDFX";
  const std::filesystem::path host_path_;
  std::unique_ptr<DiscImageEntry> root_entry_;
  // Declared after the tree so that it is released first.
  std::unique_ptr<memory::MappedMemory> mmap_;
  std::uint64_t game_partition_offset_ = 0;
};

}  // namespace qel::filesystem
