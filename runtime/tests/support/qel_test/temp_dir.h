#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::test {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `contents` to `name` (relative to the folder), creating parents.
  std::filesystem::path WriteFile(std::string_view name, std::string_view contents) const;
  // Reads a whole file; empty when it cannot be read.
  static std::string ReadFile(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime and restores the
// previous value (or its absence) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null unsets
  // A path's text as the value (for hosts whose paths are not narrow text).
  ScopedEnv(const char* name, const std::filesystem::path& value)
      : ScopedEnv(name, value.string().c_str()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_value_;
  bool had_value_ = false;
};

}  // namespace qel::test
