#pragma once

// The settings the player's settings overlay offers, in its order, with the
// label each row shows. Settings the running program does not register are
// left out where the list is used.

#include <span>

namespace qel::ui::internal {

struct SimpleSetting {
  const char* name;
  const char* label;
};

std::span<const SimpleSetting> SimpleSettingsList();

}  // namespace qel::ui::internal
