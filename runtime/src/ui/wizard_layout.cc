/*
 * Draws the pieces of a wizard screen with ImGui into the current frame, keeping no state between
 * calls. BeginWizardWindow opens a centred window and turns on text wrapping, the draw functions
 * add their pieces from top to bottom, and EndWizardWindow closes both. Fonts and colours are
 * pushed and popped within one function, so none carries over into the next piece.
 */
#include "ui/wizard_layout.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "qel/ui/imgui_drawer.h"

namespace qel::ui::internal {

namespace {

constexpr float kWindowWidth = 640.0f;
constexpr float kTitleSize = 30.0f;
constexpr float kSubtitleSize = 20.0f;
const ImVec4 kErrorColor(1.0f, 0.45f, 0.45f, 1.0f);
const ImVec4 kLabelColor(0.7f, 0.7f, 0.7f, 1.0f);

// The unit is chosen before rounding: 1536 gives "1.5 KiB", while 1048575, one byte short of a
// MiB, gives "1024.0 KiB".
std::string FormatBytes(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024.0, kGiB = kMiB * 1024.0;
  const double value = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (value < kMiB) return fmt::format("{:.1f} KiB", value / kKiB);
  if (value < kGiB) return fmt::format("{:.1f} MiB", value / kMiB);
  return fmt::format("{:.2f} GiB", value / kGiB);
}

// ImGui's text calls take the end of the text, so views need no copy.
void Text(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

}  // namespace

void BeginWizardWindow(const char* id) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // A fixed width, so that paragraphs wrap the same way whatever they hold;
  // the height follows the content.
  ImGui::SetNextWindowSizeConstraints(ImVec2(kWindowWidth, 0.0f), ImVec2(kWindowWidth, FLT_MAX));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  // Position 0 wraps at the right edge of the window's content; it holds for the text drawn until
  // EndWizardWindow pops it.
  ImGui::PushTextWrapPos(0.0f);
}

void EndWizardWindow() {
  ImGui::PopTextWrapPos();
  ImGui::End();
}

void DrawWizardTitle(ImGuiDrawer& drawer, std::string_view title, std::string_view subtitle) {
  drawer.PushFont(drawer.ui_bold_font(), kTitleSize);
  Text(title);
  drawer.PopFont();
  if (!subtitle.empty()) {
    drawer.PushFont(drawer.ui_semibold_font(), kSubtitleSize);
    Text(subtitle);
    drawer.PopFont();
  }
  ImGui::Separator();
  ImGui::Spacing();
}

void DrawWizardParagraph(std::string_view text) {
  Text(text);
  ImGui::Spacing();
}

void DrawWizardError(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kErrorColor);
  Text(text);
  ImGui::PopStyleColor();
  ImGui::Spacing();
}

void DrawWizardInfoRow(std::string_view label, std::string_view value) {
  ImGui::PushStyleColor(ImGuiCol_Text, kLabelColor);
  Text(label);
  ImGui::PopStyleColor();
  // The offset counts from the window's left side, not from the label's end, so the values line up
  // across rows.
  ImGui::SameLine(160.0f);
  Text(value);
}

void DrawWizardProgress(std::uint64_t done, std::uint64_t total) {
  // An unknown total leaves the bar empty instead of dividing by zero, and a count past the total
  // is held at a full bar.
  const float fraction =
      total ? static_cast<float>(std::min(done, total)) / static_cast<float>(total) : 0.0f;
  const std::string caption = FormatWizardProgress(done, total);
  ImGui::Spacing();
  ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0.0f), caption.c_str());
  ImGui::Spacing();
}

bool DrawWizardButton(std::string_view label, bool first_in_row) {
  if (first_in_row) {
    ImGui::Spacing();
  } else {
    ImGui::SameLine();
  }
  // ImGui takes a null-terminated label, which a view does not promise.
  const std::string text(label);
  return ImGui::Button(text.c_str(), ImVec2(0.0f, 36.0f));
}

// The percentage is rounded down, so 100% appears only once done reaches total: 999 of 1000 gives
// 99900 / 1000 = 99.
std::string FormatWizardProgress(std::uint64_t done, std::uint64_t total) {
  if (!total) return FormatBytes(done);
  // In 128 bits: a hundred times a large count does not fit in 64.
  const auto percent = static_cast<std::uint64_t>(
      static_cast<unsigned __int128>(std::min(done, total)) * 100 / total);
  return fmt::format("{} of {} ({}%)", FormatBytes(done), FormatBytes(total), percent);
}

}  // namespace qel::ui::internal
