// Run-time libraries on Linux: dlopen and dlsym.

#include <dlfcn.h>

#include "qel/core/dynamic_library.h"
#include "qel/core/logging.h"

namespace qel::platform {

bool DynamicLibrary::Load(const std::filesystem::path& path) { return LoadWith(path, false); }

bool DynamicLibrary::LoadIfResident(const std::filesystem::path& path) {
  return LoadWith(path, true);
}

bool DynamicLibrary::LoadWith(const std::filesystem::path& path, bool resident_only) {
  Close();
  error_.clear();
  int flags = RTLD_NOW | RTLD_LOCAL | (resident_only ? RTLD_NOLOAD : 0);
  handle_ = dlopen(path.c_str(), flags);
  if (handle_) return true;
  const char* message = dlerror();
  if (resident_only) {
    error_ = "\"" + path.string() + "\" is not loaded in this process";
  } else {
    error_ = message ? message : "\"" + path.string() + "\" could not be loaded";
  }
  // Optional libraries are probed routinely, so this is not an error line.
  QEL_LOG_DEBUG(log::core(), "DynamicLibrary: {}", error_);
  return false;
}

void* DynamicLibrary::GetRawSymbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

bool DynamicLibrary::Close() {
  if (!handle_) return true;
  bool closed = dlclose(handle_) == 0;
  if (!closed) {
    const char* message = dlerror();
    error_ = message ? message : "the library could not be unloaded";
  }
  handle_ = nullptr;
  return closed;
}

}  // namespace qel::platform
