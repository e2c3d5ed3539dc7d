/*
 * Compares a list of expected settings with the cvar registry, field by field, and checks that
 * they were registered in the listed order. Other settings may sit between them.
 */
#include "qel_test/expect_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace qel::test {

void ExpectSettings(const std::vector<ExpectedSetting>& settings) {
  std::vector<std::string> names;  // in registration order
  {
    // The names are copied so the lock is released before the lookups.
    std::lock_guard lock(cvar::RegistryMutex());
    for (const cvar::FlagEntry& entry : cvar::GetRegistry()) names.push_back(entry.name);
  }
  // Starts below index 0 so that the first registered setting can pass.
  std::ptrdiff_t previous = -1;
  for (const ExpectedSetting& setting : settings) {
    SCOPED_TRACE(setting.name);
    const cvar::FlagEntry* entry = cvar::GetFlagInfo(setting.name);
    // Ends the whole function, so later settings go unchecked.
    ASSERT_NE(entry, nullptr) << "not registered";
    EXPECT_EQ(entry->type, setting.type);
    EXPECT_EQ(entry->category, setting.category);
    EXPECT_EQ(entry->default_value, setting.default_value);
    EXPECT_EQ(entry->lifecycle, setting.lifecycle);
    // An expected range needs both bounds registered, and no range needs neither.
    EXPECT_EQ(entry->constraints.min.has_value(), setting.range.has_value());
    EXPECT_EQ(entry->constraints.max.has_value(), setting.range.has_value());
    // Unwrapped, so a wrong bound prints with all its digits.
    if (setting.range && entry->constraints.min && entry->constraints.max) {
      EXPECT_EQ(*entry->constraints.min, setting.range->first) << "minimum";
      EXPECT_EQ(*entry->constraints.max, setting.range->second) << "maximum";
    }
    EXPECT_EQ(entry->constraints.allowed_values, setting.allowed);
    if (setting.description) {
      EXPECT_EQ(entry->description, setting.description);
    }
    EXPECT_EQ(entry->debug_only, setting.debug_only);
    const std::ptrdiff_t position = std::find(names.begin(), names.end(), setting.name) -
                                    names.begin();
    // Strictly greater, so listing a setting twice fails.
    EXPECT_GT(position, previous) << "registered out of order";
    previous = position;
  }
}

}  // namespace qel::test
