#include "filesystem/devices/disc_image_file.h"

#include <algorithm>
#include <cstring>

#include "filesystem/devices/disc_image_entry.h"

namespace qel::filesystem {

DiscImageFile::DiscImageFile(std::uint32_t file_access, DiscImageEntry* entry)
    : File(file_access, entry), entry_(entry) {}

DiscImageFile::~DiscImageFile() = default;

X_STATUS DiscImageFile::ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                                 std::size_t* out_bytes_read) {
  if (byte_offset >= entry_->size()) return X_STATUS_END_OF_FILE;
  // A directory has a size (its node data) but no file data: it reads as
  // empty rather than from before its data.
  std::size_t count = 0;
  if (byte_offset < entry_->data_size()) {
    count = static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), entry_->data_size() - byte_offset));
  }
  if (count > 0) {
    std::memcpy(buffer.data(), entry_->mmap()->data() + entry_->data_offset() + byte_offset, count);
  }
  *out_bytes_read = count;
  return X_STATUS_SUCCESS;
}

X_STATUS DiscImageFile::WriteSync(std::span<const std::uint8_t>, std::size_t, std::size_t*) {
  return X_STATUS_ACCESS_DENIED;
}

X_STATUS DiscImageFile::SetLength(std::size_t) { return X_STATUS_ACCESS_DENIED; }

}  // namespace qel::filesystem
