#include <cstdlib>
#include <string>

#include "ui/imgui_system_fonts.h"

namespace qel::ui::internal {

std::filesystem::path GetJapaneseFontPath() {
  // IPAGothic (Debian's fonts-ipafont-gothic), the usual stand-in for the
  // Gothic face that Windows ships.
  return "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
}

std::filesystem::path GetUserFontFolder() {
  // The XDG data folder's "fonts", where fontconfig reads a user's fonts.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home) {
    return std::filesystem::path(data_home) / "fonts" / "";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "fonts" / "";
  }
  return {};
}

std::filesystem::path GetSystemFontFolder() {
  // Where Debian's installer of the common Windows fonts puts them, with the
  // lower-case names Windows uses (arial.ttf, arialbd.ttf, ...).
  return "/usr/share/fonts/truetype/msttcorefonts/";
}

}  // namespace qel::ui::internal
