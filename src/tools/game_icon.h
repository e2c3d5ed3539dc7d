#pragma once

// The window icon taken from the game's own title art.
//
// The program carries no icon of its own. On every start it reads the title
// art package the game keeps in its data ("nxeart"), takes the first PNG
// picture embedded in it (by a plain byte search; nothing else of the
// package is read) and hands it to the main window as its icon. The work
// runs on a detached thread; its only contact with the window is one call
// posted to the UI thread, waited for at most 2,000 ms. Writing the icon into
// the program file itself has no counterpart for an ELF executable: the
// updater says so in one log line and stops there. Failures are logged in
// the "core" category; the start-up never waits for any of it.

#include <cstdint>
#include <filesystem>
#include <span>

#include "qel/ui/qel_app/path_config.h"

namespace qel::ui {
class Window;
}  // namespace qel::ui

namespace sorvane {

// UI thread. Chooses the title art of the game data folder in `paths` and
// starts the background job; returns at once. `window` may be null (no
// window icon then); otherwise it and its application context must stay
// alive until the context has quit, as the program's main window does.
void ApplyGameIconFromGameData(const qel::PathConfig& paths, qel::ui::Window* window);

namespace game_icon {

// "<game data>/nxeart" when that path exists as anything, else
// "<game data>/game/nxeart" (also when its status cannot be read).
std::filesystem::path TitleArtPath(const std::filesystem::path& game_data_root);

// The first embedded PNG picture: from the first PNG signature through the
// first "IEND" chunk type after it that is followed by its 4 CRC bytes,
// those included. Empty when the signature or such an end is missing.
std::span<const std::uint8_t> FindTitleIcon(std::span<const std::uint8_t> bytes);

}  // namespace game_icon

}  // namespace sorvane
