#pragma once

// One directory or file of a device's tree.
//
// Ownership: a device owns its root entry, an entry owns its children (in
// insertion order). An entry is deleted with its parent, by Delete, or, when
// it is deleted while files are still open on it, by the last of those files
// (see qel/filesystem/file.h); such an orphaned entry has no parent and
// answers Delete and Rename with failure.
//
// Paths are UTF-8 with the backslash as the separator inside a device; the
// lookups accept forward slashes too and drop empty components. Names compare
// ignoring the case of the ASCII letters only. Text that is not valid UTF-8
// finds nothing.
//
// Threads: GetChild, ResolvePath, IterateChildren, CreateEntry, Delete and
// Rename take the global critical region around every read or change of a
// children list (it is recursive: callers may hold it already). The numeric
// fields are plain values set by the device; field accessors take no lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/mapped_memory.h"
#include "qel/core/status.h"

namespace qel::string {
class StringBuffer;
}  // namespace qel::string

namespace qel::filesystem {

class Device;
class File;
class WildcardEngine;

// The console's file attribute bits (others are carried through unchanged).
inline constexpr std::uint32_t kFileAttributeReadOnly = 0x00000001;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x00000010;
inline constexpr std::uint32_t kFileAttributeNormal = 0x00000080;

class Entry {
 public:
  virtual ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Setters of the guest-visible metadata; false when the device refuses.
  virtual bool SetAttributes(std::uint64_t attributes);
  virtual bool SetCreateTimestamp(std::uint64_t timestamp);
  virtual bool SetAccessTimestamp(std::uint64_t timestamp);
  virtual bool SetWriteTimestamp(std::uint64_t timestamp);
  // Cuts the file to zero length.
  virtual bool Truncate();
  // A new File with the access mask in *out_file (owned by the caller until
  // its Destroy); a failure status leaves *out_file alone.
  virtual X_STATUS Open(std::uint32_t desired_access, File** out_file) = 0;
  virtual bool can_map() const;
  // A window of the contents mapped into host memory, or null.
  virtual std::unique_ptr<memory::MappedMemory> OpenMapped(memory::MappedMemory::Mode mode,
                                                           std::size_t offset,
                                                           std::size_t length);
  // Refreshes size and times from the backing store.
  virtual void update();

  bool is_read_only() const;
  bool is_directory() const { return (attributes_ & kFileAttributeDirectory) != 0; }

  // Appends `indent` blanks, the name and a line feed, then the children
  // with the indent plus 2.
  void Dump(string::StringBuffer* buffer, int indent);
  // The first child whose name equals `name` ignoring ASCII case; null when
  // none.
  Entry* GetChild(std::string_view name);
  // Walks the components of `path` with GetChild; this entry for a path
  // without components, null when a component is missing.
  Entry* ResolvePath(std::string_view path);
  // Directory enumeration: from child *current_index on, the first child
  // whose name `engine` matches; every child examined advances the index.
  // Null (index at the end) when none is left.
  Entry* IterateChildren(const WildcardEngine& engine, std::size_t* current_index);

  // Creates and links a child (a directory when `attributes` has 0x10).
  // Null on a read-only device, when a child of that name exists, for the
  // names "", "." and ".." or a name holding a separator, and when the
  // backing store refuses.
  Entry* CreateEntry(std::string_view name, std::uint32_t attributes);
  // Removes a child from the backing store and the tree. Fails on a
  // read-only device (X_STATUS_ACCESS_DENIED), for an entry of another
  // directory (X_STATUS_OBJECT_NAME_NOT_FOUND), for a directory that still
  // has children (X_STATUS_DIRECTORY_NOT_EMPTY) and when the backing store
  // refuses (its status). `out_status` (optional) receives the status.
  bool Delete(Entry* child, X_STATUS* out_status = nullptr);
  // The parent's Delete of this entry; false for a root or orphaned entry.
  bool Delete(X_STATUS* out_status = nullptr);
  void Touch() {}
  // Renames and moves the entry to `new_path`, a guest path whose first
  // component (the device or link name, such as "game:") is dropped; the rest
  // is the new path inside this device. The new parent must exist and be a
  // directory, must not be this entry or below it, and must not hold another
  // child of the new name. On success the entry moves under the new parent and
  // the paths of the entry and its descendants follow. On failure nothing
  // changes. Refused on a read-only device and for "." and ".." components.
  X_STATUS Rename(const std::filesystem::path& new_path);

  Device* device() const { return device_; }
  Entry* parent() const { return parent_; }
  const std::string& path() const { return path_; }
  const std::string& absolute_path() const { return absolute_path_; }
  const std::string& name() const { return name_; }
  std::uint32_t attributes() const { return attributes_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t allocation_size() const { return allocation_size_; }
  std::uint64_t create_timestamp() const { return create_timestamp_; }
  std::uint64_t access_timestamp() const { return access_timestamp_; }
  std::uint64_t write_timestamp() const { return write_timestamp_; }
  // Guarded by the global critical region.
  const std::vector<std::unique_ptr<Entry>>& children() const { return children_; }
  bool delete_on_close() const { return delete_on_close_; }
  void set_delete_on_close(bool delete_on_close) { delete_on_close_ = delete_on_close; }

 protected:
  // `path` is relative to the device (empty for a root).
  Entry(Device* device, Entry* parent, std::string_view path);

  // The backing object of a new child, not yet linked; null on failure.
  virtual std::unique_ptr<Entry> CreateEntryInternal(std::string_view name,
                                                     std::uint32_t attributes);
  // Removes a child's backing object; X_STATUS_SUCCESS when it is gone.
  virtual X_STATUS DeleteEntryInternal(Entry* child);
  // Moves the backing object to the device-relative path components; false
  // when the backing store refuses (nothing changed then).
  virtual bool RenameEntryInternal(const std::vector<std::string_view>& path_components);

  // Links a child the device built (population, lookups on the backing
  // store). Takes the global critical region.
  Entry* AppendChild(std::unique_ptr<Entry> child);

  Device* device_;
  Entry* parent_;
  std::string path_;
  std::string absolute_path_;
  std::string name_;
  std::uint32_t attributes_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t allocation_size_ = 0;
  std::uint64_t create_timestamp_ = 0;
  std::uint64_t access_timestamp_ = 0;
  std::uint64_t write_timestamp_ = 0;
  std::vector<std::unique_ptr<Entry>> children_;  // guarded by the global critical region
  bool delete_on_close_ = false;

 private:
  friend class File;

  // Sets path_, absolute_path_ and name_ from a device-relative path, and the
  // paths of every descendant below it.
  void SetPath(std::string_view path);
  void AddOpenFile();
  void ReleaseOpenFile();

  // Guarded by the global critical region.
  std::uint32_t open_file_count_ = 0;
  bool orphaned_ = false;
};

}  // namespace qel::filesystem
