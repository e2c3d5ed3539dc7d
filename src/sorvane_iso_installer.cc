#include "sorvane_iso_installer.h"

#include <system_error>

#include "qel/core/logging.h"

namespace sorvane {

bool HasDefaultXex(const std::filesystem::path& folder) {
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(folder / "default.xex", error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    QEL_LOG_WARN(qel::log::core(), "Cannot check {} for default.xex: {}", folder.string(),
                 error.message());
  }
  return regular;
}

// Until the installer exists it declines, so start-up ends instead of
// launching a game that is not there.
bool RunQelglueIsoInstallWizardBlocking(qel::ui::WindowedAppContext& /*app_context*/,
                                        qel::ui::Window* /*window*/,
                                        qel::ui::ImGuiDrawer* /*drawer*/,
                                        qel::PathConfig /*paths*/,
                                        qel::PathConfig& /*out_paths*/) {
  QEL_LOG_ERROR(qel::log::core(), "The disc-image installer is not part of this build");
  return false;
}

}  // namespace sorvane
