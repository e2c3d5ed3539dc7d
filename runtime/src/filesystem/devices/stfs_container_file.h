#pragma once

// An open file of a content package: reads walk the entry's block records
// and read each run from its data file at an explicit position (no shared
// seek position, so files of one package may read concurrently); writes and
// length changes are refused.

#include "qel/filesystem/file.h"

namespace qel::filesystem {

class StfsContainerEntry;

class StfsContainerFile final : public File {
 public:
  StfsContainerFile(std::uint32_t file_access, StfsContainerEntry* entry);
  ~StfsContainerFile() override;

  void Destroy() override { delete this; }
  // End of file at or past the entry's size. Otherwise up to the buffer's
  // size of the file's bytes from the offset on; the read ends early at a
  // record whose data file is not open or that the host reads short.
  X_STATUS ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                    std::size_t* out_bytes_read) override;
  // Always X_STATUS_ACCESS_DENIED.
  X_STATUS WriteSync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                     std::size_t* out_bytes_written) override;
  // Always X_STATUS_ACCESS_DENIED.
  X_STATUS SetLength(std::size_t length) override;

 private:
  StfsContainerEntry* entry_;
};

}  // namespace qel::filesystem
