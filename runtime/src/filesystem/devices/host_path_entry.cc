/*
 * Connects the entries of the mounted tree to real files and folders on the host. Create turns a
 * listing record into an entry, and the open, map, truncate, create, delete and rename operations
 * act on the host path the entry keeps. Each of these confirms that the path it works on, or for a
 * deletion the folder that holds it, still resolves inside the mounted folder. Sizes are cached in
 * the entry and refreshed by update or by open files through SetSizeFromFile. After a rename, the
 * host paths of the whole subtree are rebuilt.
 */
#include "filesystem/devices/host_path_entry.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "filesystem/devices/host_path_checks.h"
#include "filesystem/devices/host_path_file.h"
#include "filesystem/devices/null_file.h"
#include "qel/core/bit_math.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/devices/host_path_device.h"

namespace qel::filesystem {

namespace {

namespace stdfs = std::filesystem;

// One matching bit is enough: generic write alone counts as a write request, while a mask of read
// rights alone does not.
bool WantsWrite(std::uint32_t access) {
  return (access & (File::kWriteData | File::kAppendData | File::kGenericWrite |
                    File::kGenericAll)) != 0;
}

}  // namespace

std::uint64_t HostPathEntry::AllocationSizeFor(std::uint64_t size,
                                               std::uint32_t bytes_per_sector) {
  if (size == 0) return bytes_per_sector;  // an empty file still takes one sector
  // With 512-byte sectors, 1 byte gives 512, 512 stays 512 and 513 gives 1024.
  return RoundUp(size, bytes_per_sector);
}

// The result is owned by the caller and is not yet among the parent's children; the caller has to
// append it. Without a parent the path is the record's name alone.
std::unique_ptr<HostPathEntry> HostPathEntry::Create(HostPathDevice* device, Entry* parent,
                                                     const stdfs::path& full_host_path,
                                                     const FileInfo& info) {
  std::string name = path_to_utf8(info.name);
  std::string path = string::utf8_join_paths(parent ? parent->path() : std::string(), name,
                                             string::kGuestPathSeparator);
  auto entry = std::make_unique<HostPathEntry>(device, parent, path, full_host_path);
  entry->create_timestamp_ = info.create_timestamp;
  entry->access_timestamp_ = info.access_timestamp;
  entry->write_timestamp_ = info.write_timestamp;
  if (info.type == FileInfo::Type::kDirectory) {
    // Folders keep the size fields the base class gave them; only files take sizes from the
    // record.
    entry->attributes_ = kFileAttributeDirectory;
  } else {
    entry->attributes_ = kFileAttributeNormal;
    if (device->is_read_only()) entry->attributes_ |= kFileAttributeReadOnly;
    entry->size_ = info.total_size;
    entry->allocation_size_ = AllocationSizeFor(info.total_size, device->bytes_per_sector());
  }
  return entry;
}

HostPathEntry::HostPathEntry(HostPathDevice* device, Entry* parent, std::string_view path,
                             const stdfs::path& host_path)
    : Entry(device, parent, path), host_path_(host_path) {}

HostPathEntry::~HostPathEntry() = default;

HostPathDevice* HostPathEntry::host_device() const {
  // The cast holds because the constructor accepts nothing but a HostPathDevice.
  return static_cast<HostPathDevice*>(device_);
}

// Asked again at each operation rather than once at scan time, because links on the host can
// change while the tree lives on.
bool HostPathEntry::CheckInside(const stdfs::path& path, std::string_view operation) const {
  if (host_device()->IsInsideHostFolder(path)) return true;
  QEL_LOG_ERROR(log::fs(), "{}: '{}' leads out of the mounted folder '{}'; refused", operation,
                path_text(path), path_text(host_device()->host_path()));
  return false;
}

void HostPathEntry::SetHostPath(const stdfs::path& host_path) {
  host_path_ = host_path;
  for (const std::unique_ptr<Entry>& child : children_) {
    auto* host_child = static_cast<HostPathEntry*>(child.get());
    // Rebuilds each path from the new parent path and the child's own name, so it must run from
    // the top down. Moving "x" to "y" turns "x/d/f" first into "y/d" for the folder and then into
    // "y/d/f" for the file.
    host_child->SetHostPath(host_path_ / to_path(host_child->name()));
  }
}

void HostPathEntry::SetSizeFromFile(std::uint64_t size) {
  size_ = size;
  allocation_size_ = AllocationSizeFor(size, device_->bytes_per_sector());
}

bool HostPathEntry::SetAttributes(std::uint64_t attributes) {
  if (is_read_only()) return false;
  // Attributes, like the three timestamps set below, change in the entry only. The host file's own
  // metadata is not written.
  attributes_ = static_cast<std::uint32_t>(attributes);
  return true;
}

bool HostPathEntry::SetCreateTimestamp(std::uint64_t timestamp) {
  if (is_read_only()) return false;
  create_timestamp_ = timestamp;
  return true;
}

bool HostPathEntry::SetAccessTimestamp(std::uint64_t timestamp) {
  if (is_read_only()) return false;
  access_timestamp_ = timestamp;
  return true;
}

bool HostPathEntry::SetWriteTimestamp(std::uint64_t timestamp) {
  if (is_read_only()) return false;
  write_timestamp_ = timestamp;
  return true;
}

bool HostPathEntry::Truncate() {
  if (is_read_only() || is_directory()) return false;
  if (!CheckInside(host_path_, "Truncate")) return false;
  // Creating an empty file over the existing path is what discards the contents. The cached sizes
  // change only after this succeeds, so a failure leaves the entry as it was.
  if (!CreateEmptyFile(host_path_)) {
    QEL_LOG_ERROR(log::fs(), "Truncate: cannot truncate '{}': {}", path_text(host_path_),
                  std::generic_category().message(errno));
    return false;
  }
  size_ = 0;
  allocation_size_ = 0;
  return true;
}

// On success the caller receives a raw pointer to a new File, which frees itself through Destroy.
// On failure `*out_file` is not written.
X_STATUS HostPathEntry::Open(std::uint32_t desired_access, File** out_file) {
  // The generic write rights count too: a caller that did not map them must
  // not get a writable host handle on a read-only device.
  if (is_read_only() && WantsWrite(desired_access)) {
    QEL_LOG_ERROR(log::fs(), "Attempting to open file for write access on read-only device");
    return X_STATUS_ACCESS_DENIED;
  }
  if (!CheckInside(host_path_, "Open")) return X_STATUS_ACCESS_DENIED;
  // A folder has no bytes to transfer, so it gets a NullFile and no host handle. The containment
  // check above applies to folders as well.
  if (is_directory()) {
    *out_file = new NullFile(desired_access, this);
    return X_STATUS_SUCCESS;
  }
  std::unique_ptr<FileHandle> handle = FileHandle::OpenExisting(host_path_, desired_access);
  // Whatever made the host refuse the open, the caller sees the same "no such file" status.
  if (!handle) return X_STATUS_NO_SUCH_FILE;
  *out_file = new HostPathFile(desired_access, this, std::move(handle));
  return X_STATUS_SUCCESS;
}

std::unique_ptr<memory::MappedMemory> HostPathEntry::OpenMapped(memory::MappedMemory::Mode mode,
                                                                std::size_t offset,
                                                                std::size_t length) {
  // Only a read-write mapping is refused here; other modes go on to the containment check.
  if (is_read_only() && mode == memory::MappedMemory::Mode::kReadWrite) {
    QEL_LOG_ERROR(log::fs(), "Attempting to map file for write access on read-only device");
    return nullptr;
  }
  if (!CheckInside(host_path_, "OpenMapped")) return nullptr;
  return memory::MappedMemory::Open(host_path_, mode, offset, length);
}

void HostPathEntry::update() {
  FileInfo info;
  // If the query fails, or the path no longer names a regular file, the last known sizes stay.
  // Timestamps and attributes are never refreshed here.
  if (!GetInfo(host_path_, info) || info.type != FileInfo::Type::kFile) return;
  size_ = info.total_size;
  allocation_size_ = AllocationSizeFor(info.total_size, device_->bytes_per_sector());
}

std::unique_ptr<Entry> HostPathEntry::CreateEntryInternal(std::string_view name,
                                                          std::uint32_t attributes) {
  stdfs::path new_path = host_path_ / to_path(name);
  // A path that does not exist yet is judged by the folder that would hold it; an existing link of
  // that name is judged by where it leads.
  if (!CheckInside(new_path, "CreateEntry")) return nullptr;
  if (attributes & kFileAttributeDirectory) {
    std::error_code error;
    // The call returns false both for a folder that already exists and for a failure. Only the
    // failure sets `error`, so only that is logged, but neither yields an entry.
    if (!stdfs::create_directory(new_path, error)) {
      // A folder that exists already is no new entry.
      if (error) {
        QEL_LOG_ERROR(log::fs(), "CreateEntry: cannot create folder '{}': {}", path_text(new_path),
                      error.message());
      }
      return nullptr;
    }
  } else {
    // Exclusive: a host file that the tree does not know yet is never
    // truncated by a creation.
    std::FILE* file = OpenFile(new_path, "wbx");
    if (!file) {
      QEL_LOG_ERROR(log::fs(), "CreateEntry: cannot create file '{}': {}", path_text(new_path),
                    std::generic_category().message(errno));
      return nullptr;
    }
    std::fclose(file);
  }
  FileInfo info;
  // Create takes name, times and size from a record, so the new object is queried back from the
  // host.
  if (!GetInfo(new_path, info)) return nullptr;
  return Create(host_device(), this, new_path, info);
}

X_STATUS HostPathEntry::DeleteEntryInternal(Entry* child) {
  stdfs::path path = host_path_ / to_path(child->name());
  // Tests the containing folder, not the child. Removal acts on the directory entry itself, so a
  // child that is a link need not resolve inside.
  if (!CheckInside(host_path_, "Delete")) return X_STATUS_ACCESS_DENIED;
  std::error_code error;
  // Does not follow links: a dangling link counts as present and can still be removed, where a
  // following query would report it as not found.
  stdfs::file_status status = stdfs::symlink_status(path, error);
  if (status.type() == stdfs::file_type::not_found) {
    return X_STATUS_SUCCESS;  // removed behind our back: the entry is stale
  }
  if (status.type() == stdfs::file_type::none) {
    QEL_LOG_ERROR(log::fs(), "Delete: cannot query '{}': {}", path_text(path), error.message());
    return X_STATUS_ACCESS_DENIED;
  }
  // The tree can be older than the disk. If a file was replaced by a folder of the same name, a
  // request to delete the file must not remove that folder.
  if (!child->is_directory() && status.type() == stdfs::file_type::directory) {
    QEL_LOG_ERROR(log::fs(), "Delete: '{}' is a folder on the host, not a file", path_text(path));
    return X_STATUS_ACCESS_DENIED;
  }
  // One object only, never a folder with its contents: a folder that is not
  // empty stays.
  if (!RemoveEntry(path, error)) {
    // Not every host reports a folder with contents as such.
    std::error_code listing_error;
    // is_empty also returns false when its own query fails, so `listing_error` has to be clear
    // before the folder counts as non-empty. Otherwise an unreadable folder would be reported as
    // one with contents.
    if (error == std::errc::directory_not_empty || error == std::errc::file_exists ||
        (status.type() == stdfs::file_type::directory &&
         !stdfs::is_empty(path, listing_error) && !listing_error)) {
      return X_STATUS_DIRECTORY_NOT_EMPTY;
    }
    QEL_LOG_ERROR(log::fs(), "Delete: cannot remove '{}': {}", path_text(path), error.message());
    return X_STATUS_ACCESS_DENIED;
  }
  return X_STATUS_SUCCESS;
}

bool HostPathEntry::RenameEntryInternal(const std::vector<std::string_view>& path_components) {
  // The components count from the device root, not from this entry's folder. Under a host folder
  // "/m", the components "save" and "b" give "/m/save/b".
  stdfs::path new_path = host_device()->host_path();
  for (std::string_view component : path_components) new_path /= to_path(component);
  // Native text: the mounted folder's own name need not be valid UTF-8, and a
  // log line must not throw.
  auto fail = [&](std::string_view reason) {
    QEL_LOG_ERROR(log::fs(), "RenameEntryInternal: failed to rename '{}' to '{}': {}",
                  path_text(host_path_), path_text(new_path), reason);
    return false;
  };
  // Must come before the presence test below, which would find the file itself and report that the
  // target exists.
  if (new_path == host_path_) return true;
  // Both ends are tested: the source may have become reachable through a link since the scan, and
  // the target may lie behind one.
  if (!host_device()->IsInsideHostFolder(host_path_) ||
      !host_device()->IsInsideHostFolder(new_path)) {
    return fail("the path leads out of the mounted folder");
  }
  // The host would replace an existing file silently; the console does not.
  std::error_code error;
  // An unknown answer refuses the rename just as an existing target does, since a replacement
  // could not be ruled out. `error` may be clear when the target exists, hence the fallback text.
  if (internal::QueryHostPresence(new_path, &error) != internal::HostPresence::kMissing) {
    return fail(error ? error.message() : "the target exists");
  }
  stdfs::rename(host_path_, new_path, error);
  if (error) return fail(error.message());
  // Only after the host has renamed the object. Done earlier, a failed rename would leave this
  // entry and its descendants with paths that do not exist.
  SetHostPath(new_path);
  return true;
}

}  // namespace qel::filesystem
