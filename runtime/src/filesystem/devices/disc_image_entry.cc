/*
 * Gives entries of a disc image their paths and opens their bytes, either as a file object or as a
 * mapped view. Both reach into the device's mapping, which is only borrowed, so they are usable
 * only while the device keeps it.
 */
#include "filesystem/devices/disc_image_entry.h"

#include "filesystem/devices/disc_image_file.h"
#include "qel/core/utf8_path.h"

namespace qel::filesystem {

// Does not link the entry: the caller fills in its fields and appends it to the parent.
std::unique_ptr<DiscImageEntry> DiscImageEntry::Create(Device* device, Entry* parent,
                                                       std::string_view name,
                                                       memory::MappedMemory* mmap) {
  std::string path =
      parent ? string::utf8_join_paths(parent->path(), name, string::kGuestPathSeparator)
             : std::string(name);
  return std::make_unique<DiscImageEntry>(device, parent, path, mmap);
}

DiscImageEntry::DiscImageEntry(Device* device, Entry* parent, std::string_view path,
                               memory::MappedMemory* mmap)
    : Entry(device, parent, path), mmap_(mmap) {}

DiscImageEntry::~DiscImageEntry() = default;

X_STATUS DiscImageEntry::Open(std::uint32_t desired_access, File** out_file) {
  *out_file = new DiscImageFile(desired_access, this);
  return X_STATUS_SUCCESS;
}

std::unique_ptr<memory::MappedMemory> DiscImageEntry::OpenMapped(memory::MappedMemory::Mode mode,
                                                                 std::size_t offset,
                                                                 std::size_t length) {
  // An offset equal to the size passes and gives an empty view; refusing larger ones keeps the
  // subtraction below from wrapping.
  if (mode != memory::MappedMemory::Mode::kRead || !mmap_ || offset > data_size_) {
    return nullptr;
  }
  const std::uint64_t available = data_size_ - offset;
  // For 100 bytes and offset 40, a length of 0 or 80 gives 60, and 20 stays 20.
  const std::uint64_t view_length = (length == 0 || length > available) ? available : length;
  return std::make_unique<memory::MappedMemory>(mmap_->data() + data_offset_ + offset,
                                                static_cast<std::size_t>(view_length));
}

}  // namespace qel::filesystem
