#include "filesystem/devices/host_path_checks.h"

#include <algorithm>

namespace qel::filesystem::internal {

namespace {

namespace stdfs = std::filesystem;

// Component-wise, so that "/data/game" does not contain "/data/gamesave".
bool IsWithin(const stdfs::path& root, const stdfs::path& path) {
  auto root_end = root.end();
  // A trailing separator of the root shows as an empty last element.
  if (root_end != root.begin() && std::prev(root_end)->empty()) --root_end;
  auto [root_it, path_it] = std::mismatch(root.begin(), root_end, path.begin(), path.end());
  return root_it == root_end;
}

}  // namespace

HostPresence QueryHostPresence(const stdfs::path& path, std::error_code* error) {
  std::error_code ec;
  stdfs::file_status status = stdfs::symlink_status(path, ec);
  if (error) *error = ec;
  if (status.type() == stdfs::file_type::not_found) return HostPresence::kMissing;
  if (status.type() == stdfs::file_type::none || ec) return HostPresence::kUnknown;
  return HostPresence::kPresent;
}

bool IsSymbolicLink(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::symlink;
}

bool ResolvesInside(const stdfs::path& canonical_root, const stdfs::path& path) {
  std::error_code ec;
  stdfs::file_status status = stdfs::symlink_status(path, ec);
  stdfs::path resolved;
  switch (status.type()) {
    case stdfs::file_type::none:
      return false;  // the host could not tell
    case stdfs::file_type::not_found:
      // Nothing there yet: the folder it would be made in decides.
      resolved = stdfs::canonical(path.parent_path(), ec);
      break;
    default:
      resolved = stdfs::canonical(path, ec);
      break;
  }
  if (ec) return false;
  return IsWithin(canonical_root, resolved);
}

}  // namespace qel::filesystem::internal
