// The guest C runtime's file functions that name files by path: deleting,
// creating folders, moving, copying, attributes, free space and the find
// functions' directory search.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/crt/crt_file_functions.h"
#include "kernel/crt/crt_functions.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xfile.h"

namespace qel::kernel::crt {

namespace {

using system::object_ref;
using system::XFile;
using Bytes = MappedPtr<std::uint8_t>;

constexpr char kSeparator = '\\';
constexpr std::size_t kFindDataNameOffset = 44;
constexpr std::size_t kFindDataNameMax = 259;  // bytes before the terminator
constexpr std::size_t kCopyChunkSize = 65536;
// Names of CopyFileA's own files beside the destination: "<name>~c<n>" while
// the copy is written, "<name>~o<n>" for a replaced destination.
constexpr const char* kCopyTag = "~c";
constexpr const char* kAsideTag = "~o";
constexpr int kMaxTemporaryNames = 100;

std::string GuestPath(const char* path) { return path ? std::string(path) : std::string(); }

filesystem::VirtualFileSystem* FileSystem() { return system::kernel_state()->file_system(); }

// The entry at `path` with its size refreshed from the backing store, so that
// writes through any handle (or behind the runtime's back) show.
filesystem::Entry* ResolveCurrent(const std::string& path) {
  filesystem::Entry* entry = FileSystem()->ResolvePath(path);
  if (entry) entry->update();
  return entry;
}

void StoreWords(std::uint8_t* out, std::uint64_t value) {
  StoreBigEndian<std::uint32_t>(out, static_cast<std::uint32_t>(value));
  StoreBigEndian<std::uint32_t>(out + 4, static_cast<std::uint32_t>(value >> 32));
}

// The WIN32_FILE_ATTRIBUTE_DATA fields, which begin WIN32_FIND_DATAA too.
void FillAttributeData(const filesystem::Entry& entry, std::uint8_t* out) {
  std::memset(out, 0, kFileAttributeDataSize);
  StoreBigEndian<std::uint32_t>(out, entry.attributes());
  StoreWords(out + 4, entry.create_timestamp());
  StoreWords(out + 12, entry.access_timestamp());
  StoreWords(out + 20, entry.write_timestamp());
  // The size is stored high word first.
  StoreBigEndian<std::uint32_t>(out + 28, static_cast<std::uint32_t>(entry.size() >> 32));
  StoreBigEndian<std::uint32_t>(out + 32, static_cast<std::uint32_t>(entry.size()));
}

void FillFindData(filesystem::Entry& entry, std::uint8_t* out) {
  if (!out) return;
  entry.update();
  std::memset(out, 0, kFindDataSize);
  FillAttributeData(entry, out);
  const std::string& name = entry.name();
  std::memcpy(out + kFindDataNameOffset, name.data(), std::min(name.size(), kFindDataNameMax));
}

std::uint32_t DeleteFileA_entry(MappedPtr<const char> path) {
  const std::string text = GuestPath(path);
  if (FileSystem()->DeletePath(text)) return 1;
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::debug, "qelcrt_DeleteFileA: FAILED '{}'", text);
  return 0;
}

std::uint32_t RemoveDirectoryA_entry(MappedPtr<const char> path) {
  const std::string text = GuestPath(path);
  if (FileSystem()->DeletePath(text)) return 1;
  QEL_LOG_DEBUG(log::krnl(), "qelcrt_RemoveDirectoryA: FAILED '{}'", text);
  return 0;
}

std::uint32_t CreateDirectoryA_entry(MappedPtr<const char> path, std::uint32_t /*security*/) {
  return FileSystem()->CreatePath(GuestPath(path), filesystem::kFileAttributeDirectory) ? 1 : 0;
}

// Renames through the file system. The new path's folder must be on the
// same device as the file: there is no copy across devices.
bool MoveEntry(const std::string& existing, const std::string& new_path) {
  filesystem::Entry* entry = FileSystem()->ResolvePath(existing);
  if (!entry) return false;
  const std::string name = string::utf8_find_name_from_path(new_path, kSeparator);
  const std::string folder = string::utf8_find_base_path(new_path, kSeparator);
  if (name.empty() || folder.empty()) return false;
  filesystem::Entry* new_parent = FileSystem()->ResolvePath(folder);
  if (!new_parent || !new_parent->is_directory() || new_parent->device() != entry->device()) {
    return false;
  }
  // Entry::Rename takes a guest path and drops its first component.
  std::string target = "device:";
  if (!new_parent->path().empty()) {
    target += kSeparator;
    target += new_parent->path();
  }
  target += kSeparator;
  target += name;
  return XSucceeded(entry->Rename(std::filesystem::path(target)));
}

std::uint32_t MoveFileA_entry(MappedPtr<const char> existing_path, MappedPtr<const char> new_path) {
  const std::string from = GuestPath(existing_path);
  const std::string to = GuestPath(new_path);
  if (!MoveEntry(from, to)) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_MoveFileA: FAILED '{}' -> '{}'", from, to);
    return 0;
  }
  QEL_LOG_DEBUG(log::krnl(), "qelcrt_MoveFileA: '{}' -> '{}'", from, to);
  return 1;
}

// Copies until the source reports its end. A read that fails before the end
// fails the copy: a truncated destination is never reported as a copy.
bool CopyContents(filesystem::File& source, filesystem::File& destination) {
  std::vector<std::uint8_t> buffer(kCopyChunkSize, 0);
  const std::uint64_t source_size = source.entry() ? source.entry()->size() : 0;
  std::size_t offset = 0;
  for (;;) {
    std::size_t bytes_read = 0;
    const X_STATUS read_status = source.ReadSync(buffer, offset, &bytes_read);
    if (!XSucceeded(read_status)) {
      // Some devices report the end of the file as a failed read.
      return read_status == X_STATUS_END_OF_FILE && offset >= source_size;
    }
    if (bytes_read == 0) return true;
    std::size_t bytes_written = 0;
    const X_STATUS write_status = destination.WriteSync(
        std::span<const std::uint8_t>(buffer.data(), bytes_read), offset, &bytes_written);
    if (!XSucceeded(write_status) || bytes_written != bytes_read) return false;
    offset += bytes_written;
  }
}

// Removes a file this module made, logging when it stays behind.
void RemoveOwnFile(const std::string& path) {
  if (!FileSystem()->DeletePath(path)) {
    QEL_LOG_WARN(log::krnl(), "qelcrt_CopyFileA: could not remove '{}'", path);
  }
}

// Creates a temporary file beside `path` (same folder, so the same device
// and a plain rename away), with a name no entry has yet.
filesystem::File* CreateBeside(const std::string& path, const char* tag, std::string* out_path) {
  for (int n = 0; n < kMaxTemporaryNames; ++n) {
    std::string candidate = path + tag + std::to_string(n);
    if (FileSystem()->ResolvePath(candidate)) continue;
    filesystem::File* file = nullptr;
    filesystem::FileAction action = filesystem::FileAction::kDoesNotExist;
    const X_STATUS status =
        FileSystem()->OpenFile(nullptr, candidate, filesystem::FileDisposition::kCreate,
                               filesystem::File::kWriteData, false, true, &file, &action);
    if (XSucceeded(status) && file) {
      *out_path = std::move(candidate);
      return file;
    }
    if (status != X_STATUS_OBJECT_NAME_COLLISION) return nullptr;
  }
  return nullptr;
}

// A free name beside `path` for moving an entry aside.
std::string FreeNameBeside(const std::string& path, const char* tag) {
  for (int n = 0; n < kMaxTemporaryNames; ++n) {
    std::string candidate = path + tag + std::to_string(n);
    if (!FileSystem()->ResolvePath(candidate)) return candidate;
  }
  return {};
}

// Puts the finished copy at `to`. An existing destination is moved aside
// first and removed only once the copy took its name, or moved back.
bool MoveIntoPlace(const std::string& temporary, const std::string& to) {
  if (!FileSystem()->ResolvePath(to)) return MoveEntry(temporary, to);
  const std::string aside = FreeNameBeside(to, kAsideTag);
  if (aside.empty() || !MoveEntry(to, aside)) return false;
  if (!MoveEntry(temporary, to)) {
    if (!MoveEntry(aside, to)) {
      QEL_LOG_ERROR(log::krnl(), "qelcrt_CopyFileA: '{}' stays as '{}'", to, aside);
    }
    return false;
  }
  RemoveOwnFile(aside);
  return true;
}

// Copies into a temporary file beside the destination and renames it into
// place only once every byte is there: a copy that fails part-way leaves no
// partial destination, and an existing destination as it was.
std::uint32_t CopyFileA_entry(MappedPtr<const char> existing_path, MappedPtr<const char> new_path,
                              std::uint32_t fail_if_exists) {
  const std::string from = GuestPath(existing_path);
  const std::string to = GuestPath(new_path);
  auto fail = [&](const char* reason) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_CopyFileA: '{}' -> '{}' FAILED: {}", from, to, reason);
    return 0u;
  };
  filesystem::File* source = nullptr;
  filesystem::FileAction action = filesystem::FileAction::kDoesNotExist;
  X_STATUS status =
      FileSystem()->OpenFile(nullptr, from, filesystem::FileDisposition::kOpen,
                             filesystem::File::kReadData, false, true, &source, &action);
  if (!XSucceeded(status) || !source) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_CopyFileA: failed to open source '{}'", from);
    return 0;
  }
  if (source->entry()) source->entry()->update();
  if (filesystem::Entry* existing = FileSystem()->ResolvePath(to)) {
    if (fail_if_exists || existing->is_directory()) {
      source->Destroy();
      QEL_LOG_DEBUG(log::krnl(), "qelcrt_CopyFileA: failed to open dest '{}'", to);
      return 0;
    }
  }
  std::string temporary;
  filesystem::File* destination = CreateBeside(to, kCopyTag, &temporary);
  if (!destination) {
    source->Destroy();
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_CopyFileA: failed to open dest '{}'", to);
    return 0;
  }
  const bool copied = CopyContents(*source, *destination);
  source->Destroy();
  destination->Destroy();
  if (!copied) {
    RemoveOwnFile(temporary);
    return fail("the source could not be read to its end");
  }
  // The destination may have appeared meanwhile.
  if (fail_if_exists && FileSystem()->ResolvePath(to)) {
    RemoveOwnFile(temporary);
    return fail("the destination exists");
  }
  if (!MoveIntoPlace(temporary, to)) {
    RemoveOwnFile(temporary);
    return fail("the copy could not take the destination's name");
  }
  QEL_LOG_DEBUG(log::krnl(), "qelcrt_CopyFileA: '{}' -> '{}' OK", from, to);
  return 1;
}

// Accepted and ignored: the title's own attribute bits are not kept.
std::uint32_t SetFileAttributesA_entry(MappedPtr<const char> /*path*/,
                                       std::uint32_t /*attributes*/) {
  return 1;
}

std::uint32_t GetFileAttributesA_entry(MappedPtr<const char> path) {
  const std::string text = GuestPath(path);
  filesystem::Entry* entry = ResolveCurrent(text);
  if (!entry) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_GetFileAttributesA: not found '{}'", text);
    return kInvalidFileAttributes;
  }
  QEL_LOG_DEBUG(log::krnl(), "qelcrt_GetFileAttributesA: '{}' -> attrs={:#x}", text,
                entry->attributes());
  return entry->attributes();
}

std::uint32_t GetFileAttributesExA_entry(MappedPtr<const char> path, std::uint32_t /*info_level*/,
                                         Bytes data) {
  const std::string text = GuestPath(path);
  filesystem::Entry* entry = ResolveCurrent(text);
  if (!entry) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_GetFileAttributesExA: not found '{}'", text);
    return 0;
  }
  if (data) FillAttributeData(*entry, data);
  return 1;
}

std::uint32_t GetDiskFreeSpaceExA_entry(MappedPtr<const char> path, Bytes free_bytes_available,
                                        Bytes total_bytes, Bytes total_free_bytes) {
  const std::string text = GuestPath(path);
  filesystem::Entry* entry = FileSystem()->ResolvePath(text);
  if (!entry) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_GetDiskFreeSpaceExA: path not found '{}'", text);
    return 0;
  }
  const filesystem::Device& device = *entry->device();
  const std::uint64_t unit =
      std::uint64_t{device.sectors_per_allocation_unit()} * device.bytes_per_sector();
  const std::uint64_t free = unit * device.available_allocation_units();
  const std::uint64_t total = unit * device.total_allocation_units();
  if (free_bytes_available) StoreWords(free_bytes_available, free);
  if (total_bytes) StoreWords(total_bytes, total);
  if (total_free_bytes) StoreWords(total_free_bytes, free);
  QEL_LOG_DEBUG(log::krnl(), "qelcrt_GetDiskFreeSpaceExA: '{}' total={}MB free={}MB", text,
                total >> 20, free >> 20);
  return 1;
}

std::uint32_t FindFirstFileA_entry(MappedPtr<const char> path, Bytes find_data) {
  const std::string text = GuestPath(path);
  const std::string folder = string::utf8_find_base_path(text, kSeparator);
  const std::string pattern = string::utf8_find_name_from_path(text, kSeparator);
  system::KernelState* kernel = system::kernel_state();
  filesystem::File* directory = nullptr;
  filesystem::FileAction action = filesystem::FileAction::kDoesNotExist;
  const X_STATUS status = kernel->file_system()->OpenFile(
      nullptr, folder, filesystem::FileDisposition::kOpen, 0, true, false, &directory, &action);
  if (!XSucceeded(status) || !directory) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_FindFirstFileA: dir not found '{}'", folder);
    return kInvalidHandleValue;
  }
  object_ref<XFile> search(new XFile(kernel, directory, true));
  const std::uint32_t handle = search->handle();
  search->SetFindRule(pattern);
  filesystem::Entry* child = search->FindNextChild();
  if (!child) {
    QEL_LOG_DEBUG(log::krnl(), "qelcrt_FindFirstFileA: no matches for '{}' in '{}'", pattern,
                  folder);
    kernel->object_table()->ReleaseHandle(handle);
    return kInvalidHandleValue;
  }
  FillFindData(*child, find_data);
  QEL_LOG_DEBUG(log::krnl(), "qelcrt_FindFirstFileA: '{}' first match='{}' handle={:#x}", text,
                child->name(), handle);
  return handle;
}

std::uint32_t FindNextFileA_entry(std::uint32_t handle, Bytes find_data) {
  object_ref<XFile> search = system::kernel_state()->object_table()->LookupObject<XFile>(handle);
  if (!search) return 0;
  filesystem::Entry* child = search->FindNextChild();
  if (!child) return 0;
  FillFindData(*child, find_data);
  return 1;
}

}  // namespace

QEL_CRT_FUNCTION(DeleteFileA, DeleteFileA_entry);
QEL_CRT_FUNCTION(RemoveDirectoryA, RemoveDirectoryA_entry);
QEL_CRT_FUNCTION(CreateDirectoryA, CreateDirectoryA_entry);
QEL_CRT_FUNCTION(MoveFileA, MoveFileA_entry);
QEL_CRT_FUNCTION(CopyFileA, CopyFileA_entry);
QEL_CRT_FUNCTION(SetFileAttributesA, SetFileAttributesA_entry);
QEL_CRT_FUNCTION(GetFileAttributesA, GetFileAttributesA_entry);
QEL_CRT_FUNCTION(GetFileAttributesExA, GetFileAttributesExA_entry);
QEL_CRT_FUNCTION(FindFirstFileA, FindFirstFileA_entry);
QEL_CRT_FUNCTION(FindNextFileA, FindNextFileA_entry);

QEL_EXPORT(DeleteFileA, DeleteFileA_entry);
QEL_EXPORT(CreateDirectoryA, CreateDirectoryA_entry);
QEL_EXPORT(MoveFileA, MoveFileA_entry);
QEL_EXPORT(CopyFileA, CopyFileA_entry);
QEL_EXPORT(SetFileAttributesA, SetFileAttributesA_entry);
QEL_EXPORT(GetFileAttributesA, GetFileAttributesA_entry);
QEL_EXPORT(GetFileAttributesExA, GetFileAttributesExA_entry);
QEL_EXPORT(GetDiskFreeSpaceExA, GetDiskFreeSpaceExA_entry);
QEL_EXPORT(FindFirstFileA, FindFirstFileA_entry);
QEL_EXPORT(FindNextFileA, FindNextFileA_entry);

}  // namespace qel::kernel::crt
