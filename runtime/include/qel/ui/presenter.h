#pragma once

// Shows the guest output and the UI drawers in a window surface; the base of
// the host graphics providers' presenters.
//
// This header holds the link between the presenter and its window: the
// window attaches and detaches the presenter and its surface and forwards
// monitor changes, resizes and paints. The window owns the surface; the
// presenter only borrows it while attached. A presenter destroyed while
// attached detaches itself from its window. UI thread only.

#include <cstdint>
#include <functional>
#include <utility>

namespace qel::ui {

class Surface;
class Window;

class Presenter {
 public:
  // Arguments: the device was lost through the presenter's own fault (rather
  // than removed from outside), the call comes from the UI thread.
  using HostGpuLossCallback = std::function<void(bool is_responsible, bool from_ui_thread)>;

  virtual ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // Mask of Surface::TypeBit of the surface types this presenter can paint to.
  virtual std::uint32_t GetSupportedSurfaceTypes() const = 0;

  // Attaches the presenter to a window and that window's surface, or detaches
  // it (null window). Moving to another window calls the previous window's
  // SetPresenter with null.
  void SetWindowSurfaceFromUIThread(Window* new_window, Surface* new_surface);
  void OnSurfaceMonitorUpdateFromUIThread(bool old_monitor_potentially_disconnected);
  void OnSurfaceResizeFromUIThread();
  void PaintFromUIThread(bool force_paint = false);

  Window* window() const { return window_; }
  Surface* surface() const { return surface_; }

 protected:
  explicit Presenter(HostGpuLossCallback host_gpu_loss_callback)
      : host_gpu_loss_callback_(std::move(host_gpu_loss_callback)) {}

  const HostGpuLossCallback& host_gpu_loss_callback() const { return host_gpu_loss_callback_; }

 private:
  HostGpuLossCallback host_gpu_loss_callback_;
  Window* window_ = nullptr;    // not owned
  Surface* surface_ = nullptr;  // owned by window_
};

}  // namespace qel::ui
