// Temporary folders and environment variables on Linux: mkdtemp, setenv.

#include <cstdlib>
#include <stdexcept>

#include "qel_test/temp_dir.h"

namespace qel::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel_test_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so path_ is set only afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before the change below, which may invalidate the pointer from getenv.
  if (const char* old = std::getenv(name)) {
    had_value_ = true;
    old_value_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// had_value_ tells a variable that was unset from one that was empty.
ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace qel::test
