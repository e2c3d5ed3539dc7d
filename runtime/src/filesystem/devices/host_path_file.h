#pragma once

// An open host file of a HostPathDevice. Sizes written or set through it are
// reported to its entry, so size queries and end-relative seeks see them.

#include <memory>

#include "qel/core/filesystem.h"
#include "qel/filesystem/file.h"

namespace qel::filesystem {

class HostPathEntry;

class HostPathFile final : public File {
 public:
  HostPathFile(std::uint32_t file_access, HostPathEntry* entry,
               std::unique_ptr<FileHandle> handle);
  ~HostPathFile() override;

  void Destroy() override { delete this; }
  // Needs generic read or read data; a failed host read is
  // X_STATUS_END_OF_FILE. Spends the read diagnostics budgets.
  X_STATUS ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                    std::size_t* out_bytes_read) override;
  // Needs generic write, write data or append data.
  X_STATUS WriteSync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                     std::size_t* out_bytes_written) override;
  // Needs generic write or write data.
  X_STATUS SetLength(std::size_t length) override;

 private:
  HostPathEntry* host_entry() const;

  std::unique_ptr<FileHandle> file_handle_;
};

}  // namespace qel::filesystem
