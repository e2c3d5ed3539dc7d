#pragma once

// A file or directory of a mounted disc image. Files know where their bytes
// lie in the image; the parse guarantees that range lies inside the mapping.
// Nothing can be changed (every setter is the base's refusal).

#include <cstdint>
#include <memory>
#include <string_view>

#include "qel/filesystem/entry.h"

namespace qel::filesystem {

class DiscImageEntry final : public Entry {
 public:
  // A new, unlinked entry whose path is the parent's path joined with `name`
  // by a backslash; no data.
  static std::unique_ptr<DiscImageEntry> Create(Device* device, Entry* parent,
                                                std::string_view name, memory::MappedMemory* mmap);

  DiscImageEntry(Device* device, Entry* parent, std::string_view path, memory::MappedMemory* mmap);
  ~DiscImageEntry() override;

  // Always succeeds; writes are refused by the file.
  X_STATUS Open(std::uint32_t desired_access, File** out_file) override;
  bool can_map() const override { return true; }
  // Read mode only: a view into the image (owning nothing) from `offset` on,
  // `length` bytes, or everything left when `length` is 0 or too large. Null
  // for other modes and for an offset beyond the file's end.
  std::unique_ptr<memory::MappedMemory> OpenMapped(memory::MappedMemory::Mode mode,
                                                   std::size_t offset, std::size_t length) override;

  memory::MappedMemory* mmap() const { return mmap_; }
  std::uint64_t data_offset() const { return data_offset_; }
  std::uint64_t data_size() const { return data_size_; }

 private:
  friend class DiscImageDevice;

  memory::MappedMemory* mmap_;  // the device's, not owned
  // Byte offset and length of a file's data in the image; 0 for a directory.
  std::uint64_t data_offset_ = 0;
  std::uint64_t data_size_ = 0;
};

}  // namespace qel::filesystem
