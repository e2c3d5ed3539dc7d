#pragma once

// Where the ImGui drawer looks for host fonts: the Japanese glyphs merged
// into its base font, and the folders of its UI-font fall-backs (used only
// when the embedded Inter fonts cannot be loaded). The folders end with a
// separator, so a file name is appended directly. Any thread.

#include <filesystem>

namespace qel::ui::internal {

// The Gothic face of the host whose glyphs cover Japanese text.
std::filesystem::path GetJapaneseFontPath();
// The current user's own font folder; empty when it cannot be told.
std::filesystem::path GetUserFontFolder();
// The folder of the host's common UI fonts.
std::filesystem::path GetSystemFontFolder();

}  // namespace qel::ui::internal
