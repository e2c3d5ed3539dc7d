#pragma once

// Sets a setting for the life of the object: ScopedSetting by name, then
// restoring its default (failing the test when the value is refused);
// ScopedScalar through its storage, then restoring the value it had.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qel/core/cvar.h"

namespace qel::test {

class ScopedSetting {
 public:
  ScopedSetting(std::string_view name, std::string_view value) : name_(name) {
    EXPECT_TRUE(cvar::SetFlagByName(name, value)) << name << " = " << value;
  }
  ~ScopedSetting() { cvar::ResetToDefault(name_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::string name_;
};

template <typename T>
class ScopedScalar {
 public:
  ScopedScalar(cvar::Scalar<T>& storage, T value) : storage_(storage), old_(storage.load()) {
    storage_.store(value);
  }
  ~ScopedScalar() { storage_.store(old_); }
  ScopedScalar(const ScopedScalar&) = delete;
  ScopedScalar& operator=(const ScopedScalar&) = delete;

 private:
  cvar::Scalar<T>& storage_;
  T old_;
};

}  // namespace qel::test
