#include "qel/ui/presenter.h"

#include "qel/ui/window.h"

namespace qel::ui {

Presenter::~Presenter() {
  if (window_) {
    // Forget the window first, so that its SetPresenter finds this presenter
    // already detached and does not call back.
    Window* old_window = window_;
    window_ = nullptr;
    surface_ = nullptr;
    old_window->SetPresenter(nullptr);
  }
}

void Presenter::SetWindowSurfaceFromUIThread(Window* new_window, Surface* new_surface) {
  if (new_window == window_ && (!new_window || new_surface == surface_)) return;
  surface_ = nullptr;
  if (new_window != window_) {
    if (window_) {
      Window* old_window = window_;
      window_ = nullptr;
      old_window->SetPresenter(nullptr);
    }
    window_ = new_window;
  }
  if (!new_surface) return;
  surface_ = new_surface;
}

// Connecting painting to the surface, monitor tracking and painting belong to
// the host graphics providers' presenters, which the base calls through its
// painting operations; without them there is nothing to connect or paint.
void Presenter::OnSurfaceMonitorUpdateFromUIThread(bool /*old_monitor_potentially_disconnected*/) {}

void Presenter::OnSurfaceResizeFromUIThread() {}

void Presenter::PaintFromUIThread(bool /*force_paint*/) {}

}  // namespace qel::ui
