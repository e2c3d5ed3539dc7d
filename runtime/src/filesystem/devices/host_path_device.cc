/*
 * Mirrors a host folder as a tree of HostPathEntry objects. Initialize makes sure the folder
 * exists, records its canonical path and then scans it into the tree through PopulateEntry.
 * ResolvePath answers from that tree first and lists the host again only for names the tree lacks,
 * appending what it finds. Both ways in pass new records through AcceptRecord, which relies on the
 * canonical path being set. ResolvePath and Dump hold the global critical region while they use
 * the tree.
 */
#include "qel/filesystem/devices/host_path_device.h"

#include <system_error>

#include "filesystem/devices/host_path_checks.h"
#include "filesystem/devices/host_path_entry.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"

namespace qel::filesystem {

namespace {

namespace stdfs = std::filesystem;

// A listed record may enter the tree unless it is a symbolic link that leads
// out of the mounted folder (or nowhere).
bool AcceptRecord(const HostPathDevice& device, const stdfs::path& full_path) {
  // Records that are not links pass without being resolved: they lie directly in a folder the tree
  // already holds. Only a link can lead elsewhere, so only a link pays for the containment check.
  if (!internal::IsSymbolicLink(full_path) || device.IsInsideHostFolder(full_path)) return true;
  QEL_LOG_WARN(log::fs(), "Skipping '{}': a symbolic link that leads out of '{}'",
               path_text(full_path), path_text(device.host_path()));
  return false;
}

// ListFiles answers an unreadable folder with an empty list; tell that apart
// from an empty folder in the log.
void ReportUnreadableFolder(const stdfs::path& path) {
  std::error_code error;
  // The error_code form keeps an unreadable folder from throwing. A folder that opens, empty or
  // not, logs nothing.
  stdfs::directory_iterator probe(path, error);
  if (error) {
    QEL_LOG_WARN(log::fs(), "Cannot list host folder '{}': {}", path_text(path), error.message());
  }
}

}  // namespace

HostPathDevice::HostPathDevice(std::string_view mount_path, const stdfs::path& host_path,
                               bool read_only)
    : Device(mount_path), host_path_(host_path), read_only_(read_only) {}

HostPathDevice::~HostPathDevice() = default;

bool HostPathDevice::Initialize() {
  std::error_code error;
  // This status follows links, so a mount path that is itself a link to a folder is accepted.
  stdfs::file_status status = stdfs::status(host_path_, error);
  if (status.type() == stdfs::file_type::not_found) {
    // A missing folder is an error only for a read-only mount. A writable one creates it, with any
    // missing parents, and starts out empty.
    if (read_only_) {
      QEL_LOG_ERROR(log::fs(), "Host path does not exist");
      QEL_LOG_DEBUG(log::fs(), "Missing host path: {}", path_text(host_path_));
      return false;
    }
    stdfs::create_directories(host_path_, error);
    if (error) {
      QEL_LOG_ERROR(log::fs(), "HostPathDevice: cannot create '{}': {}", path_text(host_path_),
                    error.message());
      return false;
    }
  } else if (status.type() == stdfs::file_type::none) {
    QEL_LOG_ERROR(log::fs(), "HostPathDevice: cannot query '{}': {}", path_text(host_path_),
                  error.message());
    return false;
  } else if (status.type() != stdfs::file_type::directory) {
    QEL_LOG_ERROR(log::fs(), "HostPathDevice: '{}' is not a folder", path_text(host_path_));
    return false;
  }
  // Resolving needs an existing path, so this follows the creation above. It must also precede
  // PopulateEntry: while the canonical path is empty, IsInsideHostFolder answers false and the
  // scan would skip every symbolic link.
  canonical_host_path_ = stdfs::canonical(host_path_, error);
  if (error) {
    QEL_LOG_ERROR(log::fs(), "HostPathDevice: cannot resolve '{}': {}", path_text(host_path_),
                  error.message());
    return false;
  }

  auto root = std::make_unique<HostPathEntry>(this, nullptr, std::string_view(), host_path_);
  // The root does not come from HostPathEntry::Create, so its folder attribute is set by hand.
  root->attributes_ = kFileAttributeDirectory;
  root_entry_ = std::move(root);
  PopulateEntry(root_entry_.get());
  return true;
}

bool HostPathDevice::IsInsideHostFolder(const stdfs::path& path) const {
  if (canonical_host_path_.empty()) return false;
  return internal::ResolvesInside(canonical_host_path_, path);
}

// Adds the records of the entry's folder as children and descends into real folders, depth first.
// A skipped link is simply absent from the tree, and ResolvePath applies the same test if it is
// asked for later.
void HostPathDevice::PopulateEntry(HostPathEntry* entry) {
  std::vector<FileInfo> records = ListFiles(entry->host_path());
  if (records.empty()) ReportUnreadableFolder(entry->host_path());
  for (const FileInfo& record : records) {
    stdfs::path full_path = entry->host_path() / record.name;
    if (!AcceptRecord(*this, full_path)) continue;
    HostPathEntry* child = static_cast<HostPathEntry*>(
        entry->AppendChild(HostPathEntry::Create(this, entry, full_path, record)));
    // A folder reached through a link is left for lookups: links that point
    // back up would make the scan endless.
    if (record.type == FileInfo::Type::kDirectory && !internal::IsSymbolicLink(full_path)) {
      PopulateEntry(child);
    }
  }
}

void HostPathDevice::Dump(string::StringBuffer* buffer) {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (root_entry_) root_entry_->Dump(buffer, 0);
}

Entry* HostPathDevice::ResolvePath(std::string_view path) {
  if (!root_entry_ || !string::utf8_is_valid(path)) return nullptr;
  auto lock = thread::global_critical_region::AcquireDirect();
  if (Entry* entry = root_entry_->ResolvePath(path)) return entry;

  // Not in the tree: the host may have gained it since the scan.
  HostPathEntry* current = root_entry_.get();
  // Walks down from the root, reusing known children and listing the host for the others. With "a"
  // known and "b\c" new on disk, "a" comes from GetChild, then "b" and "c" are each listed and
  // appended. Entries appended before a later component fails stay in the tree.
  for (std::string_view component : string::utf8_split_path(path)) {
    if (component == "." || component == "..") return nullptr;
    if (Entry* child = current->GetChild(component)) {
      current = static_cast<HostPathEntry*>(child);
      continue;
    }
    if (!current->is_directory()) return nullptr;
    const FileInfo* match = nullptr;
    std::vector<FileInfo> records = ListFiles(current->host_path());
    for (const FileInfo& record : records) {
      // The comparison ignores case, and the first matching record wins if the host holds names
      // that differ only in case.
      if (string::utf8_equal_case(path_to_utf8(record.name), component)) {
        match = &record;
        break;
      }
    }
    if (!match) {
      if (records.empty()) ReportUnreadableFolder(current->host_path());
      return nullptr;
    }
    // Uses the host's spelling, not the caller's, so the path also works on a case-sensitive host.
    // The match points into `records`, which must outlive the Create call below.
    stdfs::path full_path = current->host_path() / match->name;
    if (!AcceptRecord(*this, full_path)) return nullptr;
    // Only this one entry is added, without a scan of its contents. Children of a new folder
    // appear as later lookups ask for them.
    current = static_cast<HostPathEntry*>(
        current->AppendChild(HostPathEntry::Create(this, current, full_path, *match)));
  }
  return current;
}

}  // namespace qel::filesystem
