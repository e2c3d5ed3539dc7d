#pragma once

// Sets a setting by name for the life of the object, then restores its
// default. Fails the test at once when the value is refused.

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

}  // namespace qel::test
