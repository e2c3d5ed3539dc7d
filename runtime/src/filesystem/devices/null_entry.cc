/*
 * Creates the null device's placeholder entries and opens them. Open tests the requested access
 * against the read-only state and then hands out a NullFile, whose operations check the access
 * mask again.
 */
#include "filesystem/devices/null_entry.h"

#include "filesystem/devices/null_file.h"
#include "qel/core/logging.h"

namespace qel::filesystem {

std::unique_ptr<NullEntry> NullEntry::Create(Device* device, Entry* parent,
                                             const std::string& path) {
  auto entry = std::make_unique<NullEntry>(device, parent, path);
  entry->attributes_ = kFileAttributeNormal;
  return entry;
}

NullEntry::NullEntry(Device* device, Entry* parent, std::string path)
    : Entry(device, parent, path) {}

NullEntry::~NullEntry() = default;

X_STATUS NullEntry::Open(std::uint32_t desired_access, File** out_file) {
  if (is_read_only() && (desired_access & (File::kWriteData | File::kAppendData))) {
    QEL_LOG_ERROR(log::fs(), "Attempting to open file for write access on read-only device");
    return X_STATUS_ACCESS_DENIED;
  }
  *out_file = new NullFile(desired_access, this);
  return X_STATUS_SUCCESS;
}

}  // namespace qel::filesystem
