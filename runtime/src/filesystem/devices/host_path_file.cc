/*
 * Carries out reads, writes and length changes on an open host file. Each operation first tests
 * the access mask given at opening, then calls the owned FileHandle and turns a host failure into
 * X_STATUS_END_OF_FILE. Successful writes and length changes pass the resulting size to the
 * HostPathEntry, which other users of the file consult.
 */
#include "filesystem/devices/host_path_file.h"

#include <algorithm>

#include "filesystem/devices/host_path_entry.h"
#include "filesystem/diagnostics.h"

namespace qel::filesystem {

HostPathFile::HostPathFile(std::uint32_t file_access, HostPathEntry* entry,
                           std::unique_ptr<FileHandle> handle)
    : File(file_access, entry), file_handle_(std::move(handle)) {}

HostPathFile::~HostPathFile() = default;

HostPathEntry* HostPathFile::host_entry() const { return static_cast<HostPathEntry*>(entry()); }

X_STATUS HostPathFile::ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                                std::size_t* out_bytes_read) {
  if (!(file_access() & (kGenericRead | kReadData))) return X_STATUS_ACCESS_DENIED;
  std::size_t bytes_read = 0;
  bool ok = file_handle_->Read(byte_offset, buffer.data(), buffer.size(), &bytes_read);
  // The count is handed out before the result is tested, so a caller that passed a pointer gets it
  // even with the end-of-file status.
  if (out_bytes_read) *out_bytes_read = bytes_read;
  if (!ok) return X_STATUS_END_OF_FILE;
  if (entry()) LogFileReadBudgets(entry()->absolute_path(), byte_offset, buffer.size(), bytes_read);
  return X_STATUS_SUCCESS;
}

X_STATUS HostPathFile::WriteSync(std::span<const std::uint8_t> buffer, std::size_t byte_offset,
                                 std::size_t* out_bytes_written) {
  if (!(file_access() & (kGenericWrite | kWriteData | kAppendData))) {
    return X_STATUS_ACCESS_DENIED;
  }
  std::size_t bytes_written = 0;
  bool ok = file_handle_->Write(byte_offset, buffer.data(), buffer.size(), &bytes_written);
  if (out_bytes_written) *out_bytes_written = bytes_written;
  if (!ok) return X_STATUS_END_OF_FILE;
  if (HostPathEntry* entry = host_entry(); entry && bytes_written > 0) {
    // A write can grow the file but never shrink it. With a size of 100, 20 bytes at offset 90
    // give 110, while 20 bytes at offset 10 leave 100.
    entry->SetSizeFromFile(std::max<std::uint64_t>(entry->size(), byte_offset + bytes_written));
  }
  return X_STATUS_SUCCESS;
}

X_STATUS HostPathFile::SetLength(std::size_t length) {
  if (!(file_access() & (kGenericWrite | kWriteData))) return X_STATUS_ACCESS_DENIED;
  if (!file_handle_->SetLength(length)) return X_STATUS_END_OF_FILE;
  // Takes the length exactly, without the maximum used in WriteSync, because this call may shorten
  // the file.
  if (HostPathEntry* entry = host_entry()) entry->SetSizeFromFile(length);
  return X_STATUS_SUCCESS;
}

}  // namespace qel::filesystem
