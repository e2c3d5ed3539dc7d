// Devices, symbolic links and path resolution. Opening is in
// virtual_file_system_open.cc.

#include "qel/filesystem/virtual_file_system.h"

#include <algorithm>

#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"

namespace qel::filesystem {

namespace {

using string::kGuestPathSeparator;

// The shader tools probe this path on every start; its absence is expected.
constexpr std::string_view kQuietMissingPath = "ShaderDumppl:\\CompareBackEnds";

// Shared gate for the entry points that report bad text; each caller turns false into its own
// failure value. The message gives the byte count because the text itself cannot be printed as
// UTF-8.
bool RequireUtf8(std::string_view operation, std::string_view text) {
  if (string::utf8_is_valid(text)) return true;
  QEL_LOG_ERROR(log::fs(), "{}: the path is not valid UTF-8 ({} bytes); refused", operation,
                text.size());
  return false;
}

}  // namespace

VirtualFileSystem::VirtualFileSystem() = default;

VirtualFileSystem::~VirtualFileSystem() {
  // Only this object's references are dropped, under the global lock; a device still held through
  // another shared_ptr outlives the file system.
  auto lock = thread::global_critical_region::AcquireDirect();
  for (std::shared_ptr<Device>& device : devices_) device.reset();
  devices_.clear();
  symlinks_.clear();
}

// Registration order is lookup order: ResolvePath takes the first device whose mount path is a
// prefix, not the longest. With \A registered before \A\B, paths below \A\B go to \A. Mount paths
// are not checked for duplicates, and the device must not be null, since lookups dereference it.
bool VirtualFileSystem::RegisterDevice(std::unique_ptr<Device> device) {
  auto lock = thread::global_critical_region::AcquireDirect();
  devices_.push_back(std::move(device));
  return true;
}

bool VirtualFileSystem::UnregisterDevice(std::string_view mount_path) {
  auto lock = thread::global_critical_region::AcquireDirect();
  // The comparison is exact, case included, unlike the lookup in ResolvePath. With duplicate mount
  // paths only the earliest registered device is removed.
  auto it = std::find_if(devices_.begin(), devices_.end(), [mount_path](const auto& device) {
    return device->mount_path() == mount_path;
  });
  if (it == devices_.end()) return false;
  QEL_LOG_DEBUG(log::fs(), "Unregistered device: {}", (*it)->mount_path());
  devices_.erase(it);
  return true;
}

bool VirtualFileSystem::RegisterSymbolicLink(std::string_view path, std::string_view target) {
  if (!RequireUtf8("RegisterSymbolicLink", path) || !RequireUtf8("RegisterSymbolicLink", target)) {
    return false;
  }
  auto lock = thread::global_critical_region::AcquireDirect();
  // A link already stored under exactly this text keeps its old target, and the call still returns
  // true.
  symlinks_.try_emplace(std::string(path), std::string(target));
  QEL_LOG_DEBUG(log::fs(), "Registered symbolic link: {} => {}", path, target);
  return true;
}

bool VirtualFileSystem::UnregisterSymbolicLink(std::string_view path) {
  if (!string::utf8_is_valid(path)) return false;
  auto lock = thread::global_critical_region::AcquireDirect();
  // Among links equal ignoring case, the exact text first, then the smallest,
  // so that the choice does not depend on the table's order.
  auto best = symlinks_.end();
  for (auto it = symlinks_.begin(); it != symlinks_.end(); ++it) {
    if (!string::utf8_equal_case(it->first, path)) continue;
    if (it->first == path) {
      best = it;
      break;
    }
    // With links "Game:" and "game:", the path "GAME:" has no exact match and removes "Game:",
    // since 'G' sorts before 'g'. The other link stays until a further call.
    if (best == symlinks_.end() || it->first < best->first) best = it;
  }
  if (best == symlinks_.end()) return false;
  // Logged before the erase, which destroys the strings that best refers to.
  QEL_LOG_DEBUG(log::fs(), "Unregistered symbolic link: {} => {}", best->first, best->second);
  symlinks_.erase(best);
  return true;
}

// Unlike RegisterSymbolicLink, this fails when the name is taken in any letter case. True
// therefore means that this call added the link, and the caller may later remove it with
// UnregisterOwnedSymbolicLink.
bool VirtualFileSystem::RegisterOwnedSymbolicLink(std::string_view path, std::string_view target) {
  if (!RequireUtf8("RegisterOwnedSymbolicLink", path) ||
      !RequireUtf8("RegisterOwnedSymbolicLink", target)) {
    return false;
  }
  auto lock = thread::global_critical_region::AcquireDirect();
  // HasSymbolicLink acquires the global region again, so the lock must be re-entrant. Holding it
  // across the check and the insert keeps another thread from taking the name in between.
  if (HasSymbolicLink(path)) {
    QEL_LOG_DEBUG(log::fs(), "Symbolic link {} is taken; {} not registered", path, target);
    return false;
  }
  symlinks_.emplace(std::string(path), std::string(target));
  QEL_LOG_DEBUG(log::fs(), "Registered symbolic link: {} => {}", path, target);
  return true;
}

bool VirtualFileSystem::UnregisterOwnedSymbolicLink(std::string_view path,
                                                    std::string_view target) {
  auto lock = thread::global_critical_region::AcquireDirect();
  const auto it = symlinks_.find(std::string(path));
  // Both the exact name and the target must match, so a link that was since replaced by one with
  // another target is left alone.
  if (it == symlinks_.end() || it->second != target) return false;
  QEL_LOG_DEBUG(log::fs(), "Unregistered symbolic link: {} => {}", it->first, it->second);
  symlinks_.erase(it);
  return true;
}

bool VirtualFileSystem::HasSymbolicLink(std::string_view path) const {
  if (!string::utf8_is_valid(path)) return false;
  auto lock = thread::global_critical_region::AcquireDirect();
  return std::any_of(symlinks_.begin(), symlinks_.end(), [path](const auto& link) {
    return string::utf8_equal_case(link.first, path);
  });
}

// The caller must hold the global lock. The result points into symlinks_ and is valid only while
// that link stays registered; null means that no link is a prefix of the path.
const std::pair<const std::string, std::string>* VirtualFileSystem::MatchSymbolicLink(
    std::string_view path) const {
  // The longest link wins, so overlapping link names resolve the same way on
  // every run; equal lengths fall back to the smaller text.
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& link : symlinks_) {
    if (!string::utf8_starts_with_case(path, link.first)) continue;
    // For "d:\a\x" and the links "d:" and "d:\a", both match and the 4-byte "d:\a" wins.
    if (!best || link.first.size() > best->first.size() ||
        (link.first.size() == best->first.size() && link.first < best->first)) {
      best = &link;
    }
  }
  return best;
}

// Does a single prefix match without following the target any further. The path may be longer than
// the link's name, and target is written only on success.
bool VirtualFileSystem::FindSymbolicLink(std::string_view path, std::string& target) {
  if (!string::utf8_is_valid(path)) return false;
  auto lock = thread::global_critical_region::AcquireDirect();
  const auto* link = MatchSymbolicLink(path);
  if (!link) return false;
  target = link->second;
  return true;
}

// Replaces the matching prefix until no link matches, so a target may itself begin with another
// link. With "d:" => "\Disc", "d:\a" becomes "\Disc\a". The caller holds the lock; out_resolved is
// left untouched on kUnbounded.
VirtualFileSystem::LinkResolution VirtualFileSystem::ResolveSymbolicLink(
    std::string_view path, std::string& out_resolved) {
  std::string working(path);
  int replacements = 0;
  while (const auto* link = MatchSymbolicLink(working)) {
    // Tested after a match, so a path needing exactly the maximum number of replacements still
    // resolves. A link whose target begins with its own name would otherwise loop forever.
    if (replacements == kMaxSymbolicLinkReplacements) return LinkResolution::kUnbounded;
    working = link->second + working.substr(link->first.size());
    ++replacements;
  }
  out_resolved = std::move(working);
  return replacements > 0 ? LinkResolution::kApplied : LinkResolution::kNoLink;
}

// The global lock covers the link, device and entry lookups but is released on return, so it does
// not protect the returned entry.
Entry* VirtualFileSystem::ResolvePath(std::string_view path) {
  if (!RequireUtf8("ResolvePath", path)) return nullptr;
  auto lock = thread::global_critical_region::AcquireDirect();

  // Canonicalized before link matching, so links are compared with the cleaned path. Text brought
  // in by a link target is not canonicalized again here.
  std::string canonical = string::utf8_canonicalize_path(path, kGuestPathSeparator);
  std::string resolved;
  LinkResolution links = ResolveSymbolicLink(canonical, resolved);
  if (links == LinkResolution::kUnbounded) {
    QEL_LOG_ERROR(log::fs(),
                  "ResolvePath({}) failed - symbolic links still match after {} replacements",
                  path, kMaxSymbolicLinkReplacements);
    return nullptr;
  }
  bool via_link = links == LinkResolution::kApplied;
  const std::string& working = via_link ? resolved : canonical;

  auto it = std::find_if(devices_.begin(), devices_.end(), [&working](const auto& device) {
    return string::utf8_starts_with_case(working, device->mount_path());
  });
  if (it == devices_.end()) {
    QEL_LOG_WARN(log::fs(), "VFS: '{}' -> [no device]", path);
    if (path != kQuietMissingPath) {
      QEL_LOG_ERROR(log::fs(), "ResolvePath({}) failed - device not found", path);
    }
    return nullptr;
  }
  Device* device = it->get();
  // The device sees only what follows its mount path: "\Disc\a" on a device mounted at "\Disc" is
  // looked up as "\a", and the mount path alone as an empty string.
  Entry* entry = device->ResolvePath(std::string_view(working).substr(device->mount_path().size()));
  if (entry) {
    if (via_link) {
      QEL_LOG_TRACE(log::fs(), "VFS resolved '{}' via symlink '{}' on device '{}' -> '{}'", path,
                    working, device->mount_path(), entry->absolute_path());
    } else {
      QEL_LOG_TRACE(log::fs(), "VFS resolved '{}' on device '{}' -> '{}'", path,
                    device->mount_path(), entry->absolute_path());
    }
  } else if (via_link) {
    QEL_LOG_WARN(log::fs(), "VFS: entry not found for '{}' (via symlink '{}') on device '{}'",
                 path, working, device->mount_path());
  } else {
    QEL_LOG_WARN(log::fs(), "VFS: entry not found for '{}' on device '{}'", path,
                 device->mount_path());
  }
  return entry;
}

Entry* VirtualFileSystem::CreatePath(std::string_view path, std::uint32_t attributes) {
  if (!RequireUtf8("CreatePath", path)) return nullptr;
  // Canonical first, so that every level is a real name: "." and ".." never
  // reach a device as names to create.
  std::string canonical = string::utf8_canonicalize_path(path, kGuestPathSeparator);
  std::vector<std::string_view> components = string::utf8_split_path(canonical);
  if (components.empty()) return nullptr;

  // The first component must already resolve through a device or link; it is never created. For
  // "d:\a\b\c.txt" the loop then finds or creates a and b, and c.txt is created last with the
  // caller's attributes. Folders made before a failure remain.
  Entry* current = ResolvePath(components.front());
  if (!current) return nullptr;
  std::string built(components.front());
  for (std::size_t i = 1; i + 1 < components.size(); ++i) {
    built += '\\';
    built += components[i];
    // Resolved from the top at each level rather than as a child of current, so a link registered
    // for a longer prefix such as "d:\a" is still followed.
    Entry* next = ResolvePath(built);
    if (!next) next = current->CreateEntry(components[i], kFileAttributeDirectory);
    if (!next) return nullptr;
    current = next;
  }
  return current->CreateEntry(components.back(), attributes);
}

bool VirtualFileSystem::DeletePath(std::string_view path, X_STATUS* out_status) {
  Entry* entry = ResolvePath(path);
  if (!entry) {
    // Covers every reason ResolvePath returns null, including invalid UTF-8 and unbounded links,
    // not just an absent entry.
    if (out_status) *out_status = X_STATUS_NO_SUCH_FILE;
    return false;
  }
  return entry->Delete(out_status);
}

}  // namespace qel::filesystem
