// Opening files with the console's create dispositions.

#include <string>

#include "filesystem/devices/host_path_checks.h"
#include "filesystem/devices/host_path_entry.h"
#include "filesystem/diagnostics.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"

// Read by the runtime's file-system set-up when it mounts the game data.
QEL_DEFINE_BOOL(allow_game_relative_writes, false, "Filesystem",
                "Not useful to non-developers. Allows code to write to paths relative to "
                "game://. Used for generating test data to compare with original hardware.");

namespace qel::filesystem {

namespace {

using string::kGuestPathSeparator;

// What a write request on a read-only device is reduced to.
constexpr std::uint32_t kReadOnlyAccess = File::kGenericRead | File::kReadData;

// Adds the specific data rights that the generic bits imply and keeps the generic bits set. Later
// checks therefore need to look only at kWriteData and kAppendData.
std::uint32_t MapGenericRights(std::uint32_t access) {
  if (access & File::kGenericAll) return access | File::kReadData | File::kWriteData;
  if (access & File::kGenericWrite) access |= File::kWriteData;
  if (access & File::kGenericRead) access |= File::kReadData;
  return access;
}

// An entry whose host object is gone (removed behind the program's back).
bool IsStaleHostEntry(Entry* parent, Entry* entry) {
  // A null parent or one from another kind of device fails the cast, so only children of host
  // folders can count as stale.
  auto* host_parent = dynamic_cast<HostPathEntry*>(parent);
  if (!host_parent) return false;
  std::filesystem::path host_path = host_parent->host_path() / to_path(entry->name());
  // Any other answer (access denied, say) keeps the entry: it may well exist.
  return internal::QueryHostPresence(host_path, nullptr) == internal::HostPresence::kMissing;
}

}  // namespace

// Finds the parent and entry, drops an entry whose host object is gone, settles the dispositions
// that fail outright, lowers write access on read-only devices, and then opens or creates. Only
// Entry::Open receives out_file, so the earlier failure returns leave it untouched; out_action may
// be null.
X_STATUS VirtualFileSystem::OpenFile(Entry* root_entry, std::string_view path,
                                     FileDisposition creation_disposition,
                                     std::uint32_t desired_access, bool is_directory,
                                     bool is_non_directory, File** out_file,
                                     FileAction* out_action) {
  if (!string::utf8_is_valid(path)) {
    QEL_LOG_ERROR(log::fs(), "OpenFile: the path is not valid UTF-8 ({} bytes); refused",
                  path.size());
    return X_STATUS_OBJECT_NAME_INVALID;
  }
  const auto disposition = static_cast<std::uint32_t>(creation_disposition);
  std::uint32_t access = MapGenericRights(desired_access);
  // The incoming *out_action is read here, so a caller that passes the pointer must initialise the
  // value. action_now mirrors it so that the traces have an action even without the pointer.
  std::uint32_t action_now = out_action ? static_cast<std::uint32_t>(*out_action) : 0;
  auto set_action = [&](FileAction action) {
    action_now = static_cast<std::uint32_t>(action);
    if (out_action) *out_action = action;
  };
  auto trace = [&](std::string_view stage, const Entry* entry, X_STATUS status,
                   std::uint32_t action) {
    LogSorvaneVoskCenterStreamFileOpen(stage, path, entry ? entry->absolute_path() : "", status,
                                       action, access, disposition);
  };

  // The parent first, so that a missing folder answers every disposition the
  // same way.
  Entry* parent = nullptr;
  Entry* entry = nullptr;
  std::string base_path = string::utf8_find_base_path(path, kGuestPathSeparator);
  std::string name = string::utf8_find_name_from_path(path, kGuestPathSeparator);
  if (!base_path.empty()) {
    parent = root_entry ? root_entry->ResolvePath(base_path) : ResolvePath(base_path);
    if (!parent) {
      set_action(FileAction::kDoesNotExist);
      trace("missing-parent", nullptr, X_STATUS_NO_SUCH_FILE,
            static_cast<std::uint32_t>(FileAction::kDoesNotExist));
      return X_STATUS_NO_SUCH_FILE;
    }
    entry = parent->GetChild(name);
    // The parent's child list can miss what a link on the full path leads to, so an absolute path
    // is resolved once more. The parent then becomes the entry's real one, which the host and
    // read-only checks below depend on.
    if (!root_entry && !entry) {
      entry = ResolvePath(path);
      if (entry) parent = entry->parent();
    }
  } else {
    // A path without a folder part leaves parent null, and the checks below allow for that.
    entry = root_entry ? root_entry->GetChild(path) : ResolvePath(path);
  }

  if (entry) {
    // Comes before any disposition is considered, so even kCreate on an existing directory gets
    // this status rather than a collision. *out_action keeps the caller's value.
    if (entry->is_directory() && is_non_directory) {
      trace("is-directory", entry, X_STATUS_FILE_IS_A_DIRECTORY,
            static_cast<std::uint32_t>(FileAction::kOpened));
      return X_STATUS_FILE_IS_A_DIRECTORY;
    }
    if (parent && IsStaleHostEntry(parent, entry)) {
      QEL_LOG_DEBUG(log::fs(), "OpenFile: '{}' is gone from the host; dropping its entry",
                    entry->absolute_path());
      parent->Delete(entry);
      // From here on the file counts as never having existed: kOpen reports no such file, while
      // kCreate succeeds instead of colliding.
      entry = nullptr;
    }
  }

  if (!entry && (creation_disposition == FileDisposition::kOpen ||
                 creation_disposition == FileDisposition::kOverwrite)) {
    set_action(FileAction::kDoesNotExist);
    trace("missing-entry", nullptr, X_STATUS_NO_SUCH_FILE,
          static_cast<std::uint32_t>(FileAction::kDoesNotExist));
    return X_STATUS_NO_SUCH_FILE;
  }
  if (entry && creation_disposition == FileDisposition::kCreate) {
    set_action(FileAction::kExists);
    trace("collision", entry, X_STATUS_OBJECT_NAME_COLLISION,
          static_cast<std::uint32_t>(FileAction::kExists));
    return X_STATUS_OBJECT_NAME_COLLISION;
  }

  // A write request on a read-only device is not refused: it opens for
  // reading, unless the disposition needs a change the device then refuses.
  if (access & (File::kWriteData | File::kAppendData)) {
    if ((parent && parent->is_read_only()) || (entry && entry->is_read_only())) {
      QEL_LOG_WARN(log::fs(), "Attempted to open read-only file/dir for write: {}", path);
      // The whole mask is replaced, so any other requested right is dropped along with the write
      // rights.
      access = kReadOnlyAccess;
    }
  }

  auto open = [&](Entry* target) {
    X_STATUS status = target->Open(access, out_file);
    LogFileOpenBudgets(path, access, disposition, action_now, status, target->absolute_path());
    trace("open", target, status, action_now);
    // Any status from 0x40000000 up replaces the action set earlier with kDoesNotExist; the status
    // itself is returned unchanged.
    if (status >= 0x40000000) set_action(FileAction::kDoesNotExist);
    return status;
  };
  auto create = [&](FileAction action) {
    // Set before the attempt, so a denied creation still reports the intended action.
    set_action(action);
    const std::uint32_t attributes = is_directory ? kFileAttributeDirectory : kFileAttributeNormal;
    // Relative to the root entry when one was given, as the parent was found.
    Entry* created = nullptr;
    if (root_entry) {
      // With a root entry, "a\b.txt" creates b.txt in the folder found for "a", and plain "b.txt"
      // is created directly in the root entry.
      Entry* folder = parent ? parent : root_entry;
      created = folder->CreateEntry(base_path.empty() ? std::string_view(path) : name, attributes);
    } else {
      created = CreatePath(path, attributes);
    }
    if (!created) {
      trace("create-denied", nullptr, X_STATUS_ACCESS_DENIED, action_now);
      return X_STATUS_ACCESS_DENIED;
    }
    return open(created);
  };

  // kOpen and kOverwrite have already returned for a missing entry, so the remaining dispositions
  // all create it.
  if (!entry) return create(FileAction::kCreated);

  switch (creation_disposition) {
    case FileDisposition::kSupersede:
      // The replacement takes its attributes from is_directory alone, not from the deleted entry.
      if (entry->Delete()) return create(FileAction::kSuperseded);  // entry may be gone now
      trace("delete-denied", entry, X_STATUS_ACCESS_DENIED, action_now);
      return X_STATUS_ACCESS_DENIED;
    case FileDisposition::kOpen:
    case FileDisposition::kOpenIf:
      set_action(FileAction::kOpened);
      return open(entry);
    case FileDisposition::kOverwrite:
    case FileDisposition::kOverwriteIf:
      // Deleting and recreating is tried first. If the delete is refused, emptying the entry in
      // place still counts as an overwrite, a fallback that kSupersede does not have.
      if (entry->Delete()) return create(FileAction::kOverwritten);
      if (entry->Truncate()) {
        set_action(FileAction::kOverwritten);
        return open(entry);
      }
      trace("truncate-denied", entry, X_STATUS_ACCESS_DENIED, action_now);
      return X_STATUS_ACCESS_DENIED;
    case FileDisposition::kCreate:
      trace("invalid-create", entry, X_STATUS_ACCESS_DENIED, action_now);
      return X_STATUS_ACCESS_DENIED;
  }
  // Unless the open fails, *out_action keeps the value the caller passed in.
  return open(entry);  // a disposition the console does not define
}

}  // namespace qel::filesystem
