/*
 * Answers reads, writes and length changes from the access mask alone, without touching a buffer
 * or any state. A caller must therefore not take a success status to mean that its byte count was
 * filled in.
 */
#include "filesystem/devices/null_file.h"

namespace qel::filesystem {

NullFile::NullFile(std::uint32_t file_access, Entry* entry) : File(file_access, entry) {}

NullFile::~NullFile() = default;

X_STATUS NullFile::ReadSync(std::span<std::uint8_t>, std::size_t, std::size_t*) {
  return (file_access() & kReadData) ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED;
}

X_STATUS NullFile::WriteSync(std::span<const std::uint8_t>, std::size_t, std::size_t*) {
  return (file_access() & (kWriteData | kAppendData)) ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED;
}

X_STATUS NullFile::SetLength(std::size_t) {
  return (file_access() & kWriteData) ? X_STATUS_SUCCESS : X_STATUS_ACCESS_DENIED;
}

}  // namespace qel::filesystem
