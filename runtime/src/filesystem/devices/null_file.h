#pragma once

// An open file that transfers nothing: the null device's placeholders and
// folders opened on the host-folder device. Each operation checks only the
// low access bits (the generic rights are not consulted) and leaves the
// caller's byte counts as they were.

#include "qel/filesystem/file.h"

namespace qel::filesystem {

class NullFile final : public File {
 public:
  NullFile(std::uint32_t file_access, Entry* entry);
  ~NullFile() override;

  void Destroy() override { delete this; }
  // Success with read data (0x1), else access denied; copies nothing.
  X_STATUS ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                    std::size_t* out_bytes_read) override;
  // Success with write or append data (0x2, 0x4); discards the data.
  X_STATUS WriteSync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                     std::size_t* out_bytes_written) override;
  // Success with write data (0x2); changes nothing.
  X_STATUS SetLength(std::size_t length) override;
};

}  // namespace qel::filesystem
