#pragma once

// The disc-image installer: the check of the game files and the wizard that
// installs them from a disc image (unattended through SORVANE_INSTALL_ISO).

#include <filesystem>

#include "qel/ui/qel_app/path_config.h"

namespace qel::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace sorvane {

// True when <folder>/default.xex is a regular file (links followed). Errors
// of the query count as missing.
bool HasDefaultXex(const std::filesystem::path& folder);

// Installs the game; true when installed, with the folders in `out_paths`.
// UI thread; blocks until the installation ends or the player leaves.
bool RunQelglueIsoInstallWizardBlocking(qel::ui::WindowedAppContext& app_context,
                                        qel::ui::Window* window, qel::ui::ImGuiDrawer* drawer,
                                        qel::PathConfig paths, qel::PathConfig& out_paths);

}  // namespace sorvane
