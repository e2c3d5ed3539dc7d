#pragma once

// One host library loaded at run time (graphics loaders, capture tools, the
// program's optional modules).
//
// The program's own libraries are loaded by absolute path; system libraries
// by their soname through the system's library search. A tool that injects
// itself into the process is looked for with LoadIfResident, which never
// loads anything. Never pass a name that comes from guest data.
//
// Move-only; the destructor unloads. One owner at a time.

#include <filesystem>
#include <string>
#include <utility>

namespace qel::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { Close(); }
  DynamicLibrary(DynamicLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
      error_ = std::move(other.error_);
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Unloads any library held, then loads the one at the path (a bare file
  // name follows the system's library search). False when it cannot be
  // loaded; error() then says why.
  bool Load(const std::filesystem::path& path);
  // Like Load, but only takes a library that is already loaded in the
  // process; never loads one.
  bool LoadIfResident(const std::filesystem::path& path);
  // The exported symbol's address; null when nothing is loaded or the symbol
  // is missing.
  void* GetRawSymbol(const char* name) const;
  template <typename T>
  T GetSymbol(const char* name) const {
    return reinterpret_cast<T>(GetRawSymbol(name));
  }
  // Unloads the library if one is held; holds none afterwards either way.
  // False when the host loader refused to unload it; error() then says why.
  bool Close();

  bool is_open() const { return handle_ != nullptr; }
  // The host loader's message for the last failed Load or Close; empty after
  // a successful Load.
  const std::string& error() const { return error_; }

 private:
  bool LoadWith(const std::filesystem::path& path, bool resident_only);

  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace qel::platform
