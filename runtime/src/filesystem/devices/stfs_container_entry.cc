/*
 * Builds the entries of a mounted content package and opens them as read-only files. Create joins
 * the parent's path and the name and leaves linking to the caller; the volume readers then fill in
 * sizes, times and block records before they append the entry to its parent.
 */
#include "filesystem/devices/stfs_container_entry.h"

#include "filesystem/devices/stfs_container_file.h"
#include "qel/core/utf8_path.h"

namespace qel::filesystem {

std::unique_ptr<StfsContainerEntry> StfsContainerEntry::Create(
    Device* device, Entry* parent, std::string_view name, StfsContainerDevice::DataFileMap* files) {
  std::string path =
      parent ? string::utf8_join_paths(parent->path(), name, string::kGuestPathSeparator)
             : std::string(name);
  return std::make_unique<StfsContainerEntry>(device, parent, path, files);
}

StfsContainerEntry::StfsContainerEntry(Device* device, Entry* parent, std::string_view path,
                                       StfsContainerDevice::DataFileMap* files)
    : Entry(device, parent, path), files_(files) {}

StfsContainerEntry::~StfsContainerEntry() = default;

// The caller takes over the new file, which is freed through its Destroy().
X_STATUS StfsContainerEntry::Open(std::uint32_t desired_access, File** out_file) {
  *out_file = new StfsContainerFile(desired_access, this);
  return X_STATUS_SUCCESS;
}

}  // namespace qel::filesystem
