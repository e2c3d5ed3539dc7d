#pragma once

// The native renderer's diagnostics as the application shell opens them:
// the debug window (F12) and the corner readout of the active renderer.
// The debug window's panels come with the native-scene diagnostics; until
// then it shows the renderer state it can read. UI thread.

#include "qel/ui/imgui_dialog.h"

namespace sorvane {

class NativeDebugDialog final : public qel::ui::ImGuiDialog {
 public:
  // Made hidden.
  explicit NativeDebugDialog(qel::ui::ImGuiDrawer* imgui_drawer);

  bool visible() const { return visible_; }
  void Show();
  void Hide();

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

  // "Native" or "Emulated".
  static const char* ModeText();

 protected:
  void OnDraw(ImGuiIO& io) override;
};

}  // namespace sorvane
