/*
 * Sets the flag first and saves it second, so true tells that the registry took the value, not
 * that the file was written.
 */
#include "ui/setting_edit.h"

#include "qel/core/cvar.h"

namespace qel::ui::internal {

bool ApplyAndSaveSetting(std::string_view name, std::string_view value,
                         const std::filesystem::path& file) {
  if (!cvar::SetFlagByName(name, value)) return false;
  if (!file.empty()) cvar::SaveConfigValues(file.string(), {name});
  return true;
}

}  // namespace qel::ui::internal
