// Temporary folders and environment variables on Windows: a folder with a
// random name under the temporary folder, made with create_directory (which
// fails when the name is taken), and _putenv_s.

#include <windows.h>

#include <bcrypt.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "qel_test/temp_dir.h"

namespace qel::test {

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (BCryptGenRandom(nullptr, random, sizeof(random), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      throw std::runtime_error("BCryptGenRandom failed");
    }
    std::string name = "qel_test_";
    for (unsigned char byte : random) name += "0123456789abcdefghijklmnopqrstuvwxyz"[byte % 36];
    std::error_code error;
    if (std::filesystem::create_directory(base / name, error)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_value_ = true;
    old_value_ = old;
  }
  // An empty value removes the variable.
  _putenv_s(name, value ? value : "");
}

ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), had_value_ ? old_value_.c_str() : ""); }

}  // namespace qel::test
