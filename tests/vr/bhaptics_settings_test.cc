// The haptic vest's settings: their order, defaults, ranges and texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "vr/bhaptics.h"

namespace {

// Checks the haptic vest's settings through the settings registry. The first test collects the
// entries by name prefix and compares them with a table of expected names, types, default texts
// and ranges. The second writes texts by name and reads the typed values back, which shows how
// boolean and numeric settings treat bad input differently. Both use the same registry, and the
// first expects current values to equal the defaults, so the second resets each setting it has
// changed.
TEST(HapticsSettings, FourteenRegisterInOrderWithTheirDefaultsAndRanges) {
  struct Row {
    const char* name;
    qel::cvar::FlagType type;
    const char* default_text;
    double min, max;  // min > max: no range
  } rows[] = {
      {"sorvane_vr_bhaptics", qel::cvar::FlagType::kBool, "true", 1, 0},
      {"sorvane_vr_bhaptics_test_on_connect", qel::cvar::FlagType::kBool, "true", 1, 0},
      {"sorvane_vr_bhaptics_landing_intensity", qel::cvar::FlagType::kDouble, "1.000000", 0, 2},
      {"sorvane_vr_bhaptics_landing_min_speed", qel::cvar::FlagType::kDouble, "0.600000", 0.1, 5},
      {"sorvane_vr_bhaptics_landing_full_speed", qel::cvar::FlagType::kDouble, "4.000000", 1, 15},
      {"sorvane_vr_bhaptics_landing_min_drop", qel::cvar::FlagType::kDouble, "0.030000", 0, 0.5},
      {"sorvane_vr_bhaptics_landing_min_air_time", qel::cvar::FlagType::kDouble, "0.100000", 0.03,
       1},
      {"sorvane_vr_bhaptics_landing_cooldown", qel::cvar::FlagType::kDouble, "0.320000", 0.05, 2},
      {"sorvane_vr_bhaptics_bail_intensity", qel::cvar::FlagType::kDouble, "0.850000", 0, 2},
      {"sorvane_vr_bhaptics_kick_intensity", qel::cvar::FlagType::kDouble, "0.180000", 0, 1},
      {"sorvane_vr_bhaptics_downhill_intensity", qel::cvar::FlagType::kDouble, "0.160000", 0, 0.6},
      {"sorvane_vr_bhaptics_downhill_min_speed", qel::cvar::FlagType::kDouble, "5.000000", 1, 20},
      {"sorvane_vr_bhaptics_downhill_full_speed", qel::cvar::FlagType::kDouble, "12.000000", 2,
       30},
      {"sorvane_vr_bhaptics_downhill_min_descent", qel::cvar::FlagType::kDouble, "0.350000", 0.05,
       5},
  };
  std::vector<std::string> registered;
  for (const qel::cvar::FlagEntry& entry : qel::cvar::GetRegistry()) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // Registry order is kept, which lets the index comparison below check the order too.
    if (entry.name.rfind("sorvane_vr_bhaptics", 0) == 0) registered.push_back(entry.name);
  }
  // Fatal on a mismatch, because the loop indexes the collected names by row and a shorter list
  // would be read past its end.
  ASSERT_EQ(registered.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(registered[i], row.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(row.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->category, "Sorvane VR");
    EXPECT_FALSE(entry->description.empty());
    EXPECT_EQ(entry->type, row.type);
    EXPECT_EQ(entry->default_value, row.default_text);
    // Reads the current value, not the default, so a setting left changed by another test in the
    // same process fails here.
    EXPECT_EQ(qel::cvar::GetFlagByName(row.name), row.default_text);
    EXPECT_EQ(entry->lifecycle, qel::cvar::Lifecycle::kHotReload);
    if (row.min <= row.max) {
      // Both bounds must exist before they are dereferenced below.
      ASSERT_TRUE(entry->constraints.min && entry->constraints.max);
      EXPECT_DOUBLE_EQ(*entry->constraints.min, row.min);
      EXPECT_DOUBLE_EQ(*entry->constraints.max, row.max);
    } else {
      EXPECT_FALSE(entry->constraints.min || entry->constraints.max);
    }
  }
}

TEST(HapticsSettings, OnlyTheThreeTrueTextsKeepTheVestOnAndBadSpeedsAreRefused) {
  struct Row {
    const char* text;
    bool on;
  } rows[] = {{"1", true}, {"yes", true}, {"true", true}, {"TRUE", false}, {"on", false},
              {"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The write succeeds even for "on" and the empty text: a boolean setting takes an unknown text
    // as false and does not refuse it.
    ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics", row.text));
    EXPECT_EQ(QEL_FLAG(sorvane_vr_bhaptics).load(), row.on);
  }
  qel::cvar::ResetToDefault("sorvane_vr_bhaptics");

  // In turn: trailing text after a number, a value below the minimum of 0.1, no number at all, and
  // a value above the maximum of 5.
  const char* refused[] = {"0.5x", "0.05", "", "5.5"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_landing_min_speed", text));
    // A refused write must leave the earlier value in place, here the default 0.6.
    EXPECT_DOUBLE_EQ(QEL_FLAG(sorvane_vr_bhaptics_landing_min_speed).load(), 0.6);
  }
  // Leading space is accepted, and the text read back is the value printed with six decimals, not
  // the text written.
  EXPECT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_bhaptics_landing_min_speed", " 0.75"));
  EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_vr_bhaptics_landing_min_speed"), "0.750000");
  qel::cvar::ResetToDefault("sorvane_vr_bhaptics_landing_min_speed");
}

}  // namespace
