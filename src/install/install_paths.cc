/*
 * Walks a relative path one component at a time, asking the disk for each name's real spelling
 * until one is missing. With "data" under the root but no "webkit" in it, "Data/WebKit/x" becomes
 * root/data/WebKit/x.
 */
#include "install/install_paths.h"

#include <optional>
#include <string>
#include <system_error>

namespace sorvane {

namespace fs = std::filesystem;

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The name in `folder` that equals `name` without regard to ASCII case.
std::optional<std::string> FindEntryInAnyCase(const fs::path& folder, const std::string& name) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as an existing name.
  if (fs::symlink_status(folder / name, error).type() != fs::file_type::not_found && !error) {
    return name;
  }
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::optional<std::string> best;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string candidate = it->path().filename().string();
    // Taking the smallest name makes the answer independent of the listing order: of "Data" and
    // "DATA", "data" finds "DATA".
    if (EqualsIgnoringAsciiCase(candidate, name) && (!best || candidate < *best)) {
      best = candidate;
    }
  }
  return best;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

fs::path FindPathInAnyCase(const fs::path& root, std::string_view relative) {
  fs::path result = root;
  bool matching = true;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string component(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // Doubled, leading and trailing slashes give empty components, which are dropped.
    if (component.empty()) continue;
    if (matching) {
      if (std::optional<std::string> found = FindEntryInAnyCase(result, component)) {
        result /= *found;
        continue;
      }
      // Nothing can exist below a missing folder, so the remaining components are joined without
      // touching the disk.
      matching = false;
    }
    result /= component;
  }
  return result;
}

}  // namespace sorvane
