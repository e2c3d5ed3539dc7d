#pragma once

// How the settings dialogs change a setting: the value goes through the
// registry's own checks (SetFlagByName: type, lifecycle, range, allowed
// values), and only an accepted value is saved, as that one key, into the
// dialog's settings file. UI thread.

#include <filesystem>
#include <string_view>

namespace qel::ui::internal {

// False, with nothing changed or written, when the registry refuses the
// value. An empty file path saves nothing.
bool ApplyAndSaveSetting(std::string_view name, std::string_view value,
                         const std::filesystem::path& file);

}  // namespace qel::ui::internal
