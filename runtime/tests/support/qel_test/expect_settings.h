#pragma once

// Checks settings against an expected table: type, category,
// default, lifecycle, range, allowed texts, description and the debug-only
// mark, and that they were registered in the table's order.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/cvar.h"

namespace qel::test {

struct ExpectedSetting {
  const char* name;
  cvar::FlagType type;
  const char* category;
  const char* default_value;
  cvar::Lifecycle lifecycle = cvar::Lifecycle::kHotReload;
  std::optional<std::pair<double, double>> range = std::nullopt;
  std::vector<std::string> allowed = {};
  // Null where the table only paraphrases the text.
  const char* description = nullptr;
  bool debug_only = false;
};

// One test failure per difference, traced by the setting's name.
void ExpectSettings(const std::vector<ExpectedSetting>& settings);

}  // namespace qel::test
