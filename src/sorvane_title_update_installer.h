#pragma once

// The title-update installer: the check of Title Update 3's payloads and the
// wizard that installs them (unattended through SORVANE_INSTALL_TU).

#include <filesystem>

#include "qel/ui/qel_app/path_config.h"

namespace qel::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace sorvane {

// True when Title Update 3's payloads are in the game data folder.
bool IsTitleUpdateInstalled(const std::filesystem::path& game_data_root);

// As the disc-image installer, for the title update.
bool RunTitleUpdateInstallWizardBlocking(qel::ui::WindowedAppContext& app_context,
                                         qel::ui::Window* window, qel::ui::ImGuiDrawer* drawer,
                                         qel::PathConfig paths, qel::PathConfig& out_paths);

}  // namespace sorvane
