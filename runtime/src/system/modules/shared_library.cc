// Host libraries of recompiled shared modules, and their guest path keys.

#include "qel/system/shared_library.h"

#include <filesystem>
#include <utility>

#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/string.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"

namespace qel::system {

namespace {

// The program's libraries live in its own folder under the host's usual
// suffix for loadable modules.
constexpr const char* kLibrarySuffix = ".so";

// A bare file name: nothing that could leave the program's folder, and no
// NUL that would cut the path short in the host loader.
bool IsPlainLibraryName(const std::string& name) {
  return !name.empty() && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
         name.find("..") == std::string::npos;
}

// The host loader's message without the line breaks and blanks that end it.
std::string ErrorText(const std::string& message) {
  std::string text(string::trim_right(message, "\r\n "));
  return text.empty() ? "unknown error" : text;
}

}  // namespace

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    library_ = std::move(other.library_);
  }
  return *this;
}

bool SharedLibrary::Load(const std::string& name) {
  if (library_.is_open()) {
    QEL_LOG_ERROR(log::sys(), "SharedLibrary::Load called over a live handle");
    return false;
  }
  if (!IsPlainLibraryName(name)) {
    QEL_LOG_ERROR(log::sys(),
                  "Refusing to load shared library '{}': not a plain file name in the program's "
                  "folder",
                  name);
    return false;
  }
  std::filesystem::path folder = filesystem::GetExecutableFolder();
  if (folder.empty() || !folder.is_absolute()) {
    // Without an absolute folder the host loader would search its library
    // path for the name instead.
    QEL_LOG_ERROR(log::sys(), "Failed to load shared library '{}': {}", name,
                  "the program's folder is unknown");
    return false;
  }
  std::filesystem::path path = folder / (name + kLibrarySuffix);
  if (!library_.Load(path)) {
    QEL_LOG_ERROR(log::sys(), "Failed to load shared library '{}': {}", path.string(),
                  ErrorText(library_.error()));
    return false;
  }
  return true;
}

void SharedLibrary::Close() {
  if (!library_.is_open()) return;
  if (!library_.Close()) {
    QEL_LOG_ERROR(log::sys(), "FreeLibrary failed: {}", ErrorText(library_.error()));
  }
}

void* SharedLibrary::GetSymbol(const char* name) const {
  if (!library_.is_open() || !name) return nullptr;
  return library_.GetRawSymbol(name);
}

std::string NormalizeGuestPath(std::string_view guest_path) {
  if (!string::utf8_is_valid(guest_path)) {
    QEL_LOG_WARN(log::sys(), "NormalizeGuestPath: a guest path of {} bytes is not valid UTF-8; "
                 "kept as it is", guest_path.size());
    return std::string(guest_path);
  }
  std::string path = string::utf8_fix_path_separators(guest_path, string::kHostPathSeparator);
  std::size_t colon = path.find(':');
  if (colon != std::string::npos && colon + 1 < path.size() && path[colon + 1] == '/') {
    path.erase(0, colon + 2);
  }
  path = string::utf8_canonicalize_path(path, string::kHostPathSeparator);
  path.erase(0, path.find_first_not_of('/'));
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

}  // namespace qel::system
