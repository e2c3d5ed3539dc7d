// Host path text and the folders derived from the executable's path.

#include "qel/core/filesystem.h"

#include "core/filesystem_internal.h"
#include "qel/core/utf8.h"

namespace qel {

namespace {

// Raises the UTF-8 library's error for malformed text, as a conversion would.
void RequireUtf8(std::string_view text) {
  if (!string::utf8_is_valid(text)) (void)string::to_utf16(text);
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  // Host paths hold UTF-8 already; only check it.
  RequireUtf8(path.native());
  return path.native();
}

std::u16string path_to_utf16(const std::filesystem::path& path) {
  return string::to_utf16(path.native());
}

std::filesystem::path to_path(std::string_view text) {
  RequireUtf8(text);
  return std::filesystem::path(std::string(text));
}

std::filesystem::path to_path(std::u16string_view text) {
  return std::filesystem::path(string::to_utf8(text));
}

}  // namespace qel

namespace qel::filesystem {

namespace internal {

namespace {
// Backslash is an ordinary file-name character on this host.
constexpr char kSeparator = '/';
}  // namespace

std::string ParentText(std::string_view path) {
  std::size_t last = path.rfind(kSeparator);
  if (last == std::string_view::npos) return {};
  std::size_t end = last;
  while (end > 0 && path[end - 1] == kSeparator) --end;
  if (end == 0) return std::string(1, kSeparator);  // the root keeps its separator
  return std::string(path.substr(0, end));
}

std::string NameText(std::string_view path) {
  std::size_t last = path.rfind(kSeparator);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace internal

std::filesystem::path GetExecutableFolder() {
  std::filesystem::path executable = GetExecutablePath();
  if (executable.empty()) return {};
  return std::filesystem::path(internal::ParentText(executable.native()));
}

std::filesystem::path GetAppRootFolder() { return GetExecutableFolder(); }

}  // namespace qel::filesystem
