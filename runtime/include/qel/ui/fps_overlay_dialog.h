#pragma once

// The frame-rate overlay: a compact, click-through box in the top-right
// corner with the guest frame rate and a breakdown of the guest frame time,
// read from the presenter's guest frame statistics each frame.
//
// It never keeps the presenter painting by itself: it is redrawn whenever the
// guest output or anything else causes a paint. The application creates and
// deletes it (and turns the presenter's statistics on while it exists). UI
// thread (construction and destruction as ImGuiDialog).

#include "qel/ui/imgui_dialog.h"

namespace qel::ui {

class Presenter;

class FpsOverlayDialog : public ImGuiDialog {
 public:
  // The presenter is not owned and may be null ("-- FPS" is shown then).
  FpsOverlayDialog(ImGuiDrawer* imgui_drawer, Presenter* presenter);

  bool WantsContinuousRepaint() const override { return false; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  Presenter* presenter_;
};

}  // namespace qel::ui
