#pragma once

// A host file or folder as an entry of a HostPathDevice. Every child of a
// HostPathEntry is a HostPathEntry.

#include <filesystem>
#include <memory>
#include <string_view>

#include "qel/core/filesystem.h"
#include "qel/filesystem/entry.h"

namespace qel::filesystem {

class HostPathDevice;

class HostPathEntry final : public Entry {
 public:
  // A new, unlinked entry from a listing record of `parent`'s folder (or of
  // the folder that holds `full_host_path`): path and host path joined with
  // the record's name, the record's times; a folder gets 0x10, a file 0x80
  // (plus 0x01 on a read-only device), its size and the size rounded up to
  // whole sectors (one sector for an empty file).
  static std::unique_ptr<HostPathEntry> Create(HostPathDevice* device, Entry* parent,
                                               const std::filesystem::path& full_host_path,
                                               const FileInfo& info);
  // The bytes a file of `size` bytes allocates: whole sectors, at least one.
  static std::uint64_t AllocationSizeFor(std::uint64_t size, std::uint32_t bytes_per_sector);

  HostPathEntry(HostPathDevice* device, Entry* parent, std::string_view path,
                const std::filesystem::path& host_path);
  ~HostPathEntry() override;

  bool SetAttributes(std::uint64_t attributes) override;
  bool SetCreateTimestamp(std::uint64_t timestamp) override;
  bool SetAccessTimestamp(std::uint64_t timestamp) override;
  bool SetWriteTimestamp(std::uint64_t timestamp) override;
  bool Truncate() override;
  X_STATUS Open(std::uint32_t desired_access, File** out_file) override;
  bool can_map() const override { return true; }
  std::unique_ptr<memory::MappedMemory> OpenMapped(memory::MappedMemory::Mode mode,
                                                   std::size_t offset,
                                                   std::size_t length) override;
  void update() override;

  const std::filesystem::path& host_path() const { return host_path_; }
  // A write or length change through one of this entry's files: the size
  // (and allocation size) the host file now has.
  void SetSizeFromFile(std::uint64_t size);

 protected:
  std::unique_ptr<Entry> CreateEntryInternal(std::string_view name,
                                             std::uint32_t attributes) override;
  X_STATUS DeleteEntryInternal(Entry* child) override;
  bool RenameEntryInternal(const std::vector<std::string_view>& path_components) override;

 private:
  friend class HostPathDevice;

  HostPathDevice* host_device() const;
  // Sets the host path, and those of every descendant below it.
  void SetHostPath(const std::filesystem::path& host_path);
  // The host path is inside the mounted folder; logs `operation` otherwise.
  bool CheckInside(const std::filesystem::path& path, std::string_view operation) const;

  std::filesystem::path host_path_;
};

}  // namespace qel::filesystem
