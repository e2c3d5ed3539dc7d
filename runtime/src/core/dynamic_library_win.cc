// Run-time libraries on Windows: LoadLibraryExW and GetProcAddress.

#include <windows.h>

#include <fmt/format.h>

#include "qel/core/dynamic_library.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"

namespace qel::platform {

namespace {

std::string LastErrorText(DWORD code) {
  wchar_t* message = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length && message) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0) {
      WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), bytes,
                          nullptr, nullptr);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (message) LocalFree(message);
  return fmt::format("{} (error {})", text.empty() ? "unknown error" : text, code);
}

}  // namespace

bool DynamicLibrary::Load(const std::filesystem::path& path) { return LoadWith(path, false); }

bool DynamicLibrary::LoadIfResident(const std::filesystem::path& path) {
  return LoadWith(path, true);
}

bool DynamicLibrary::LoadWith(const std::filesystem::path& path, bool resident_only) {
  Close();
  error_.clear();
  HMODULE module = nullptr;
  if (resident_only) {
    // A reference of our own, so that Close can free it like a loaded one.
    if (!GetModuleHandleExW(0, path.c_str(), &module)) module = nullptr;
  } else {
    module = LoadLibraryExW(path.c_str(), nullptr, 0);
  }
  if (module) {
    handle_ = module;
    return true;
  }
  const DWORD code = GetLastError();
  if (resident_only) {
    error_ = fmt::format("\"{}\" is not loaded in this process", path_text(path));
  } else {
    error_ = fmt::format("\"{}\" could not be loaded: {}", path_text(path), LastErrorText(code));
  }
  // Optional libraries are probed routinely, so this is not an error line.
  QEL_LOG_DEBUG(log::core(), "DynamicLibrary: {}", error_);
  return false;
}

void* DynamicLibrary::GetRawSymbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

bool DynamicLibrary::Close() {
  if (!handle_) return true;
  bool closed = FreeLibrary(static_cast<HMODULE>(handle_)) != FALSE;
  if (!closed) {
    error_ = fmt::format("the library could not be unloaded: {}", LastErrorText(GetLastError()));
  }
  handle_ = nullptr;
  return closed;
}

}  // namespace qel::platform
