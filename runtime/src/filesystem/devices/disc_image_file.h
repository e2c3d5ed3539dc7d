#pragma once

// An open file of a disc image: reads copy out of the image's mapping;
// writes and length changes are refused.

#include "qel/filesystem/file.h"

namespace qel::filesystem {

class DiscImageEntry;

class DiscImageFile final : public File {
 public:
  DiscImageFile(std::uint32_t file_access, DiscImageEntry* entry);
  ~DiscImageFile() override;

  void Destroy() override { delete this; }
  // End of file at or past the entry's size; otherwise up to the buffer's
  // size of the file's data from the offset on.
  X_STATUS ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                    std::size_t* out_bytes_read) override;
  // Always X_STATUS_ACCESS_DENIED.
  X_STATUS WriteSync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                     std::size_t* out_bytes_written) override;
  // Always X_STATUS_ACCESS_DENIED.
  X_STATUS SetLength(std::size_t length) override;

 private:
  DiscImageEntry* entry_;
};

}  // namespace qel::filesystem
