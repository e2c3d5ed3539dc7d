#pragma once

// The native renderer's diagnostics as the application shell opens them:
// the debug window (F12), in which every switch and tuning value of the
// native scene is edited live through the settings' storage, its Showcase
// Setup window, the MAX QUALITY preset the window and the frame callback's
// auto-cycle flip, and the corner readout of the renderer that produced the
// last presented frame. UI thread.

#include "qel/ui/imgui_dialog.h"
#include "scene/debug/debug_presets.h"

namespace sorvane {

class NativeDebugDialog final : public qel::ui::ImGuiDialog {
 public:
  // Made hidden.
  explicit NativeDebugDialog(qel::ui::ImGuiDrawer* imgui_drawer);

  bool WantsContinuousRepaint() const override { return true; }

  bool visible() const { return visible_; }
  void Show();
  void Hide();
  void Toggle();

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  bool visible_ = false;
};

class RenderModeIndicator final : public qel::ui::ImGuiDialog {
 public:
  explicit RenderModeIndicator(qel::ui::ImGuiDrawer* imgui_drawer);

  // It changes only when the renderer is switched, which repaints anyway.
  bool WantsContinuousRepaint() const override { return false; }

  // "NATIVE" or "EMULATED": what the guest output showed last.
  static const char* ModeText();

 protected:
  void OnDraw(ImGuiIO& io) override;
};

}  // namespace sorvane
