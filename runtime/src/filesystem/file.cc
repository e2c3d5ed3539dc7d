/*
 * Base behaviour of an open file: it registers with its entry for its whole lifetime, which keeps
 * a deleted entry in memory until its last file closes, and by default it refuses asynchronous
 * transfers and length changes.
 */
#include "qel/filesystem/file.h"

#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"

namespace qel::filesystem {

File::File(std::uint32_t file_access, Entry* entry) : file_access_(file_access), entry_(entry) {
  if (!entry_) return;
  // Unlike shared_from_this, this gives null instead of throwing when no shared_ptr owns the
  // device.
  if (Device* device = entry_->device()) device_ = device->weak_from_this().lock();
  entry_->AddOpenFile();
}

File::~File() {
  if (entry_) entry_->ReleaseOpenFile();
}

X_STATUS File::ReadAsync(std::span<std::uint8_t>, std::size_t, std::size_t*) {
  return X_STATUS_NOT_IMPLEMENTED;
}

X_STATUS File::WriteAsync(std::span<const std::uint8_t>, std::size_t, std::size_t*) {
  return X_STATUS_NOT_IMPLEMENTED;
}

X_STATUS File::SetLength(std::size_t) { return X_STATUS_NOT_IMPLEMENTED; }

}  // namespace qel::filesystem
