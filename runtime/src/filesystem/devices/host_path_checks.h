#pragma once

// Host-side checks of the host-folder device: whether a host path still
// exists, and whether it stays inside the mounted folder once symbolic links
// on disk are followed. Every check reports host errors as a result, never
// as an exception.

#include <filesystem>
#include <system_error>

namespace qel::filesystem::internal {

enum class HostPresence {
  kPresent,  // the path names something (a dangling symbolic link too)
  kMissing,  // the host's "not found" class: no such file, a parent that is
             // not a folder
  kUnknown,  // the host could not tell (permission denied, I/O error)
};
HostPresence QueryHostPresence(const std::filesystem::path& path, std::error_code* error);

bool IsSymbolicLink(const std::filesystem::path& path);

// True when `path` lies inside `canonical_root` (itself free of symbolic
// links and "." or ".."): an existing path or symbolic link once resolved,
// a missing one by the folder that would hold it. A dangling or looping
// symbolic link, or a path the host cannot resolve, is outside.
bool ResolvesInside(const std::filesystem::path& canonical_root,
                    const std::filesystem::path& path);

}  // namespace qel::filesystem::internal
