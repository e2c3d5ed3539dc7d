#pragma once

// The install wizard: the screen that asks the player for the source of the
// game's files (a disc image), runs the installation on a worker thread with
// a progress bar, and hands over to the game's start once it succeeded.
//
// Screens, in order: the start screen (the first status text, the "Install
// Directory" row and "Select ISO"); "Installing game files..." with a
// "Source" row and progress while the install callback runs; then
// "Installation complete." with "Start Game", or "Installation failed."
// with the callback's error text and "Select ISO" again. "Start Game" shows
// "Starting the game..."; two draws later the wizard closes itself and
// calls the finish callback.
//
// It is the acquire wizard with only its choose-a-file way, and owns itself
// and runs its callbacks as that one does: the picker and the finish
// callback on the UI thread, the install callback on the worker thread;
// closing it waits for a running install to end.

#include <string>

#include "qel/ui/acquire_wizard_dialog.h"

namespace qel::ui {

class InstallWizardDialog : public AcquireWizardDialog {
 public:
  using SourcePicker = PickCallback;

  InstallWizardDialog(ImGuiDrawer* imgui_drawer, std::string title, std::string subtitle,
                      std::string first_status, std::string install_directory,
                      SourcePicker source_picker, InstallCallback install_callback,
                      FinishCallback finish_callback);
};

}  // namespace qel::ui
