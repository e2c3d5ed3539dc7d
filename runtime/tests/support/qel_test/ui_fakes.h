#pragma once

// Stand-ins for the host side of the UI framework: an application context
// without a display, a platform window that records what the framework asks
// of it, and a surface (the presenter is in fake_presenter.h). The test's
// thread is the UI thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qel/ui/menu_item.h"
#include "qel/ui/surface.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"

namespace qel::test {

// A context whose message loop waits on a condition variable for wake-ups.
// Windows made through Window::Create are FakeWindows.
class HeadlessAppContext : public ui::WindowedAppContext {
 public:
  HeadlessAppContext() = default;
  ~HeadlessAppContext() override;

  void NotifyUILoopOfPendingFunctions() override;

  // Runs a pass per wake-up until the context quits; 0, as the host loop
  // returns after a quit.
  int RunMainMessageLoop();

  std::size_t wake_up_count() const;
  int platform_quit_count() const;

 protected:
  void PlatformQuitFromUIThread() override;
  std::unique_ptr<ui::Window> CreatePlatformWindow(std::string_view title,
                                                   std::uint32_t desired_logical_width,
                                                   std::uint32_t desired_logical_height) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::size_t wake_up_count_ = 0;
  bool wake_pending_ = false;
  bool quit_posted_ = false;
  int platform_quit_count_ = 0;
};

class FakeSurface : public ui::Surface {
 public:
  // A surface type of the tests' own.
  static constexpr TypeIndex kType = static_cast<TypeIndex>(30);

  FakeSurface(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  // Reports the window's client-area size, as a host window surface does.
  explicit FakeSurface(const ui::Window& window) : window_(&window) {}

  TypeIndex GetType() const override { return kType; }

  void set_size(std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
  }

 protected:
  bool GetSizeImpl(std::uint32_t& width_out, std::uint32_t& height_out) const override {
    width_out = window_ ? window_->GetActualPhysicalWidth() : width_;
    height_out = window_ ? window_->GetActualPhysicalHeight() : height_;
    return true;
  }

 private:
  const ui::Window* window_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// A platform window that exists only as a record. What the framework asks of
// the platform is counted; the Report* and Send* operations deliver what a
// host window would report, as the UI thread's message loop would.
class FakeWindow : public ui::Window {
 public:
  struct PlatformCalls {
    int open = 0;
    int request_close = 0;
    int fullscreen = 0;
    int title = 0;
    int icon = 0;
    int main_menu = 0;
    int main_menu_update = 0;
    int mouse_capture = 0;
    int mouse_release = 0;
    int cursor_visibility = 0;
    int focus = 0;
    int create_surface = 0;
    int request_paint = 0;
  };

  FakeWindow(ui::WindowedAppContext& app_context, std::string_view title,
             std::uint32_t desired_logical_width, std::uint32_t desired_logical_height);

  // Platform behaviour.
  bool open_succeeds = true;
  // Reported while opening, as a host window reports its first size and focus.
  std::uint32_t open_physical_width = 1280;
  std::uint32_t open_physical_height = 720;
  bool open_with_focus = true;
  // Runs inside OpenImpl, after the reports (phase kOpening).
  std::function<void(FakeWindow&)> during_open;
  float display_refresh_hz = 0.0f;

  const PlatformCalls& calls() const { return calls_; }
  const void* last_icon_buffer() const { return last_icon_buffer_; }
  std::size_t last_icon_size() const { return last_icon_size_; }
  bool last_icon_applied_to_platform() const { return last_icon_applied_to_platform_; }
  ui::MenuItem* last_old_main_menu() const { return last_old_main_menu_; }
  // Children of the previous menu, counted during ApplyNewMainMenu.
  std::size_t last_old_main_menu_children() const { return last_old_main_menu_children_; }
  CursorVisibility last_old_cursor_visibility() const { return last_old_cursor_visibility_; }
  std::uint32_t last_surface_types() const { return last_surface_types_; }

  // The host closes the window (close button, system): the close
  // notifications and the end of the platform window.
  void PlatformClose();
  bool ReportSize(std::uint32_t physical_width, std::uint32_t physical_height);
  void ReportFocus(bool has_focus);
  void ReportDpiChange();
  void ReportMonitorChange(bool old_monitor_potentially_disconnected);
  void ReportPaint(bool force_paint);
  void ReportFileDrop(const std::string& path);
  void SendKeyDown(ui::KeyEvent& e);
  void SendKeyUp(ui::KeyEvent& e);
  void SendKeyChar(ui::KeyEvent& e);
  void SendMouseDown(ui::MouseEvent& e);
  void SendMouseMove(ui::MouseEvent& e);
  void SendMouseUp(ui::MouseEvent& e);
  void SendMouseWheel(ui::MouseEvent& e);
  void SendTouch(ui::TouchEvent& e);

 protected:
  float QueryDisplayRefreshHzImpl() const override { return display_refresh_hz; }
  bool OpenImpl() override;
  void RequestCloseImpl() override;
  void ApplyNewFullscreen() override { ++calls_.fullscreen; }
  void ApplyNewTitle() override { ++calls_.title; }
  void LoadAndApplyIcon(const void* buffer, std::size_t size,
                        bool can_apply_state_to_platform) override;
  void ApplyNewMainMenu(ui::MenuItem* old_main_menu) override;
  void CompleteMainMenuItemsUpdateImpl() override { ++calls_.main_menu_update; }
  void ApplyNewMouseCapture() override { ++calls_.mouse_capture; }
  void ApplyNewMouseRelease() override { ++calls_.mouse_release; }
  void ApplyNewCursorVisibility(CursorVisibility old_cursor_visibility) override;
  void FocusImpl() override { ++calls_.focus; }
  std::unique_ptr<ui::Surface> CreateSurfaceImpl(std::uint32_t allowed_types) override;
  void RequestPaintImpl() override { ++calls_.request_paint; }

 private:
  PlatformCalls calls_;
  const void* last_icon_buffer_ = nullptr;
  std::size_t last_icon_size_ = 0;
  bool last_icon_applied_to_platform_ = false;
  ui::MenuItem* last_old_main_menu_ = nullptr;
  std::size_t last_old_main_menu_children_ = 0;
  CursorVisibility last_old_cursor_visibility_ = CursorVisibility::kVisible;
  std::uint32_t last_surface_types_ = 0;
};

}  // namespace qel::test
