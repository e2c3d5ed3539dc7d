#pragma once

// An open file of the virtual file system, made by Entry::Open.
//
// Its user (the kernel file object, the C-runtime file layer) holds it as a
// plain pointer and ends it only with Destroy(). While it lives it keeps its
// entry alive: an entry deleted meanwhile is unlinked from the tree but
// destroyed only when its last file is destroyed, so entry() never dangles
// because of a deletion. It also shares its entry's device, so that an
// unmount with files still open leaves none of them dangling.
//
// Threads: a File has no lock of its own; its user serialises calls on it.
// Statuses are the console's (qel/core/status.h); success is
// XSucceeded(status).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qel/core/status.h"

namespace qel::filesystem {

class Device;
class Entry;

class File {
 public:
  // Access-mask bits that devices test.
  static constexpr std::uint32_t kReadData = 0x00000001;
  static constexpr std::uint32_t kWriteData = 0x00000002;
  static constexpr std::uint32_t kAppendData = 0x00000004;
  static constexpr std::uint32_t kGenericAll = 0x10000000;
  static constexpr std::uint32_t kGenericExecute = 0x20000000;
  static constexpr std::uint32_t kGenericWrite = 0x40000000;
  static constexpr std::uint32_t kGenericRead = 0x80000000;

  // Registers the file with `entry` (may be null) so that the entry outlives
  // it.
  File(std::uint32_t file_access, Entry* entry);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes the file and deletes this object.
  virtual void Destroy() = 0;

  // Up to buffer.size() bytes at `byte_offset`; *out_bytes_read receives the
  // count (0 at or past the end of the file, which is not a failure).
  virtual X_STATUS ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                            std::size_t* out_bytes_read) = 0;
  virtual X_STATUS WriteSync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                             std::size_t* out_bytes_written) = 0;
  // No device of this file system transfers asynchronously.
  virtual X_STATUS ReadAsync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                             std::size_t* out_bytes_read);
  virtual X_STATUS WriteAsync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                              std::size_t* out_bytes_written);
  virtual X_STATUS SetLength(std::size_t length);

  // The access mask after the generic-right mapping of
  // VirtualFileSystem::OpenFile.
  std::uint32_t file_access() const { return file_access_; }
  Entry* entry() const { return entry_; }

 private:
  std::uint32_t file_access_;
  Entry* entry_;
  // Released after the entry: the device owns the entry's tree. Empty for a
  // device no file system shares.
  std::shared_ptr<Device> device_;
};

}  // namespace qel::filesystem
