/*
 * Draws two ImGui overlays that report the state of the native renderer: a window that can be
 * shown and hidden, and a small corner label. Both read the settings afresh on each draw and share
 * ModeText, so they name the same renderer for the same settings.
 */
#include "scene/native_debug_dialog.h"

#include <imgui.h>

#include "qel/core/cvar.h"
#include "capture/guest_hooks.h"

QEL_DECLARE_BOOL(sorvane_native_render);
QEL_DECLARE_BOOL(sorvane_native_render_scene);

namespace sorvane {

NativeDebugDialog::NativeDebugDialog(qel::ui::ImGuiDrawer* imgui_drawer)
    : ImGuiDialog(imgui_drawer) {
  SetDrawActive(false);
}

// Sets the flag and the drawer's active state together; OnDraw tests the flag as well, so changing
// only one would leave the window undrawn or visible() wrong.
void NativeDebugDialog::Show() {
  visible_ = true;
  SetDrawActive(true);
}

void NativeDebugDialog::Hide() {
  visible_ = false;
  SetDrawActive(false);
}

void NativeDebugDialog::OnDraw(ImGuiIO& /*io*/) {
  if (!visible_) return;
  if (ImGui::Begin("Native render debug", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::Text("Hook layer: %s", QEL_FLAG(sorvane_native_render) ? "on" : "off");
    ImGui::Text("Renderer: %s", RenderModeIndicator::ModeText());
    ImGui::Text("Settings-menu blur: %s",
                native_scene::IsSettingsMenuBlurArmed() ? "armed" : "off");
  }
  // ImGui requires End after every Begin, even when Begin returns false for a collapsed window, so
  // it stays outside the if.
  ImGui::End();
}

RenderModeIndicator::RenderModeIndicator(qel::ui::ImGuiDrawer* imgui_drawer)
    : ImGuiDialog(imgui_drawer) {}

const char* RenderModeIndicator::ModeText() {
  // Both settings must be on; either one alone still reads "Emulated".
  return QEL_FLAG(sorvane_native_render) && QEL_FLAG(sorvane_native_render_scene) ? "Native"
                                                                                  : "Emulated";
}

// The pivot (1, 0) places the window's top-right corner, so it grows leftwards with its text: on a
// 1280-wide display the right edge stays at 1272.
void RenderModeIndicator::OnDraw(ImGuiIO& io) {
  // The top-right corner, clear of the game's own HUD.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 8.0f, 8.0f), ImGuiCond_Always,
                          ImVec2(1.0f, 0.0f));
  ImGui::SetNextWindowBgAlpha(0.35f);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration |
                                      ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                      ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("##render_mode", nullptr, kFlags)) ImGui::TextUnformatted(ModeText());
  ImGui::End();
}

}  // namespace sorvane
