/*
 * Presets the general acquire dialog for installing a game from an ISO. It supplies only texts and
 * hands the caller's callbacks to the base class, which the dialog's behaviour comes from.
 */
#include "qel/ui/install_wizard_dialog.h"

#include <utility>

namespace qel::ui {

namespace {

// The strings are taken by value and moved on, so callers that move theirs in avoid copies. The
// first status becomes the idle status; the labels and later statuses are fixed.
AcquireWizardDialog::Options MakeOptions(std::string title, std::string subtitle,
                                         std::string first_status, std::string install_directory) {
  AcquireWizardDialog::Options options;
  options.title = std::move(title);
  options.subtitle = std::move(subtitle);
  options.install_dir = std::move(install_directory);
  options.idle_status = std::move(first_status);
  options.pick_label = "Select ISO";
  options.installing_status = "Installing game files...";
  options.success_status = "Installation complete.";
  options.finish_label = "Start Game";
  options.finishing_status = "Starting the game...";
  return options;
}

}  // namespace

// Each parameter is moved exactly once, so the unspecified evaluation order of the base
// constructor's arguments does not matter.
InstallWizardDialog::InstallWizardDialog(ImGuiDrawer* imgui_drawer, std::string title,
                                         std::string subtitle, std::string first_status,
                                         std::string install_directory, SourcePicker source_picker,
                                         InstallCallback install_callback,
                                         FinishCallback finish_callback)
    : AcquireWizardDialog(imgui_drawer,
                          MakeOptions(std::move(title), std::move(subtitle),
                                      std::move(first_status), std::move(install_directory)),
                          nullptr, std::move(source_picker), std::move(install_callback),
                          std::move(finish_callback), "Installation failed.") {}

}  // namespace qel::ui
