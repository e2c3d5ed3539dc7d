#pragma once

// One mounted volume of the virtual file system: a host folder, a disc image,
// a content package or a set of placeholder names.
//
// A device owns the tree of entries below its root (qel/filesystem/entry.h).
// Its creator constructs it with the absolute mount path (for example
// "\Device\Harddisk0\Partition1"), calls Initialize and, when that succeeds,
// hands it to VirtualFileSystem::RegisterDevice, which owns it from then on,
// shared with the files open on it: a device unregistered (or left by a
// destroyed file system) while files are open lives, with its entries, until
// the last of them is destroyed.
//
// Threads: the volume queries are constant after Initialize and may be called
// from any thread. ResolvePath and Dump read the entry tree; callers hold the
// global critical region around them, as the virtual file system does.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qel::string {
class StringBuffer;
}  // namespace qel::string

namespace qel::filesystem {

class Entry;

class Device : public std::enable_shared_from_this<Device> {
 public:
  explicit Device(std::string_view mount_path) : mount_path_(mount_path) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the backing store and builds the root entry; false when the device
  // cannot be used.
  virtual bool Initialize() = 0;
  // True when the device refuses every change.
  virtual bool is_read_only() const { return true; }
  // Appends a listing of the entry tree.
  virtual void Dump(string::StringBuffer* buffer) = 0;
  // `path` is the resolved absolute path with the mount path cut off: it
  // starts with a backslash, or is empty for the mount path itself. Null when
  // there is no such entry.
  virtual Entry* ResolvePath(std::string_view path) = 0;

  // Volume information reported to the guest. Free bytes are
  // available_allocation_units * sectors_per_allocation_unit *
  // bytes_per_sector.
  virtual const std::string& name() const = 0;
  virtual std::uint32_t attributes() const = 0;
  virtual std::uint32_t component_name_max_length() const = 0;
  virtual std::uint32_t total_allocation_units() const = 0;
  virtual std::uint32_t available_allocation_units() const = 0;
  virtual std::uint32_t sectors_per_allocation_unit() const = 0;
  virtual std::uint32_t bytes_per_sector() const = 0;

  const std::string& mount_path() const { return mount_path_; }

 private:
  const std::string mount_path_;
};

}  // namespace qel::filesystem
