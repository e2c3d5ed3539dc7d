/*
 * Draws a small frame-rate window in the upper right corner. OnDraw takes one snapshot of the
 * presenter's statistics and shows as much as they support, from a bare placeholder up to the
 * split of the GPU time. Sized fonts are pushed and popped in pairs around the text.
 */
#include "qel/ui/fps_overlay_dialog.h"

#include <imgui.h>

#include "qel/ui/imgui_drawer.h"
#include "qel/ui/presenter.h"

namespace qel::ui {

FpsOverlayDialog::FpsOverlayDialog(ImGuiDrawer* imgui_drawer, Presenter* presenter)
    : ImGuiDialog(imgui_drawer), presenter_(presenter) {}

void FpsOverlayDialog::OnDraw(ImGuiIO& io) {
  Presenter::GuestFrameStats stats;
  if (presenter_) stats = presenter_->GetGuestFrameStats();
  const bool has_stats = stats.sample_count != 0;

  // The pivot (1, 0) pins the window's upper right corner, so the window grows leftward: on a 1280
  // wide display that corner stays at x = 1270.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 10.0f, 10.0f), ImGuiCond_Always,
                          ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.4f);
  imgui_drawer()->PushFont(ImGui::GetFont(), 20.0f);
  if (ImGui::Begin("##fps_overlay", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMouseInputs |
                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav)) {
    if (has_stats && stats.fps > 0.0) {
      ImGui::Text("%.0f FPS", stats.fps);
      imgui_drawer()->PushFont(ImGui::GetFont(), 14.0f);
      ImGui::Text("%.2f ms", stats.frame_time_ms);
      ImGui::Text("wait %.2f ms", stats.wait_ms);
      if (stats.gpu_ms > 0.0) {
        ImGui::Text("gpu %.2f ms", stats.gpu_ms);
        const double parts = stats.draw_ms + stats.res_ms + stats.dump_ms;
        if (parts > 0.0) {
          double other = stats.gpu_ms - parts;
          // The negated test turns NaN into 0 as well. Parts of 5 ms against a GPU time of 4 ms
          // show 0, not -1.
          if (!(other > 0.0)) other = 0.0;
          ImGui::Text("draw %.2f  res %.2f", stats.draw_ms, stats.res_ms);
          ImGui::Text("dump %.2f  other %.2f", stats.dump_ms, other);
        }
      }
      imgui_drawer()->PopFont();
    } else {
      ImGui::TextUnformatted("-- FPS");
    }
  }
  // ImGui wants End even when Begin returned false.
  ImGui::End();
  imgui_drawer()->PopFont();
}

}  // namespace qel::ui
