/*
 * Draws two ImGui windows per OnDraw call: a movable panel with frame statistics pulled from a
 * caller-supplied callback, and a click-through watermark centred near the bottom of the display.
 * The watermark text is fixed at construction, while the statistics are fetched anew on each draw
 * that shows the panel.
 */
#include "qel/ui/debug_overlay_dialog.h"

#include <imgui.h>

#include <utility>

#include "qel/ui/imgui_drawer.h"
#include "ui/build_identification.h"

namespace qel::ui {

// An empty watermark selects the build identification string instead.
DebugOverlayDialog::DebugOverlayDialog(ImGuiDrawer* imgui_drawer,
                                       FrameStatsSource frame_stats_source,
                                       const std::string& watermark)
    : ImGuiDialog(imgui_drawer),
      frame_stats_source_(std::move(frame_stats_source)),
      watermark_(watermark.empty() ? internal::GetBuildIdentification() : watermark) {}

DebugOverlayDialog::~DebugOverlayDialog() = default;

void DebugOverlayDialog::OnDraw(ImGuiIO& io) {
  // Placed once; the player may move and resize it afterwards.
  ImGui::SetNextWindowPos(ImVec2(10.0f, 10.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(360.0f, 80.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowBgAlpha(0.5f);
  imgui_drawer()->PushFont(ImGui::GetFont(), 17.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, 8.0f));
  if (ImGui::Begin("Debug##overlay", nullptr, ImGuiWindowFlags_NoCollapse)) {
    // The source may be an empty std::function, and calling one would throw or abort.
    if (frame_stats_source_) {
      const FrameStats stats = frame_stats_source_();
      if (stats.sample_count) {
        ImGui::Text("Guest: %.1f FPS (%.2f ms)", stats.fps, stats.frame_time_ms);
      }
    }
    ImGui::TextUnformatted("Perf counters are disabled in this build.");
  }
  // ImGui requires End() even when Begin() returns false, so it stays outside the branch.
  ImGui::End();
  ImGui::PopStyleVar();
  imgui_drawer()->PopFont();

  // Measured after PopFont() so the size matches the font the watermark is drawn with.
  const ImVec2 text_size = ImGui::CalcTextSize(watermark_.c_str());
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 display = io.DisplaySize;
  // Recomputed every frame to follow display resizes. With width 1280, text 200 and padding 8, x
  // is (1280 - 200 - 16) * 0.5 = 532.
  ImGui::SetNextWindowPos(ImVec2((display.x - text_size.x - 2.0f * style.WindowPadding.x) * 0.5f,
                                 display.y - text_size.y - 0.03f * display.y),
                          ImGuiCond_Always, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 1.0f, 0.5f));
  ImGui::Begin("##watermark", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoInputs);
  ImGui::TextUnformatted(watermark_.c_str());
  ImGui::End();
  ImGui::PopStyleColor();
}

}  // namespace qel::ui
