#include "sorvane_title_update_installer.h"

#include "qel/core/logging.h"

namespace sorvane {

// Until the payload check exists the update counts as missing, and the
// installer declines.
bool IsTitleUpdateInstalled(const std::filesystem::path& /*game_data_root*/) { return false; }

bool RunTitleUpdateInstallWizardBlocking(qel::ui::WindowedAppContext& /*app_context*/,
                                         qel::ui::Window* /*window*/,
                                         qel::ui::ImGuiDrawer* /*drawer*/,
                                         qel::PathConfig /*paths*/,
                                         qel::PathConfig& /*out_paths*/) {
  QEL_LOG_ERROR(qel::log::core(), "The title-update installer is not part of this build");
  return false;
}

}  // namespace sorvane
