#pragma once

// The screen of the set-up wizards (install and acquire): one window in the
// middle of the display without a title bar, a large title, a subtitle, the
// status paragraph, information rows ("Install Directory", "Source"), a
// progress bar, an error paragraph and a row of buttons. Each wizard decides
// which pieces its current state shows; these functions only draw them, in
// the order they are called.
//
// UI thread, inside a dialog's OnDraw.

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::ui {
class ImGuiDrawer;
}  // namespace qel::ui

namespace qel::ui::internal {

// BeginWizardWindow always pairs with EndWizardWindow.
void BeginWizardWindow(const char* id);
void EndWizardWindow();

void DrawWizardTitle(ImGuiDrawer& drawer, std::string_view title, std::string_view subtitle);
void DrawWizardParagraph(std::string_view text);
void DrawWizardError(std::string_view text);
void DrawWizardInfoRow(std::string_view label, std::string_view value);
void DrawWizardProgress(std::uint64_t done, std::uint64_t total);
// The first button of a row starts it; later ones follow on the same line.
// True when the button was pressed in this frame.
bool DrawWizardButton(std::string_view label, bool first_in_row);

// The progress bar's caption: "1.5 MiB of 3.0 MiB (50%)", or the bytes done
// alone while the total is not known (0).
std::string FormatWizardProgress(std::uint64_t done, std::uint64_t total);

}  // namespace qel::ui::internal
