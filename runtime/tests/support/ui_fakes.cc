#include "qel_test/ui_fakes.h"

#include <filesystem>

namespace qel::test {

HeadlessAppContext::~HeadlessAppContext() { ShutdownFromUIThread(); }

void HeadlessAppContext::NotifyUILoopOfPendingFunctions() {
  std::lock_guard lock(mutex_);
  ++wake_up_count_;
  wake_pending_ = true;
  wake_.notify_all();
}

int HeadlessAppContext::RunMainMessageLoop() {
  if (IsQuitRequested()) return 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return wake_pending_ || quit_posted_; });
    if (quit_posted_) {
      lock.unlock();
      QuitFromUIThread();
      return 0;
    }
    wake_pending_ = false;
    lock.unlock();
    ExecutePendingFunctionsFromUIThread(false);
    if (IsQuitRequested()) return 0;
    lock.lock();
  }
}

std::size_t HeadlessAppContext::wake_up_count() const {
  std::lock_guard lock(mutex_);
  return wake_up_count_;
}

int HeadlessAppContext::platform_quit_count() const {
  std::lock_guard lock(mutex_);
  return platform_quit_count_;
}

void HeadlessAppContext::PlatformQuitFromUIThread() {
  std::lock_guard lock(mutex_);
  ++platform_quit_count_;
  quit_posted_ = true;
  wake_.notify_all();
}

std::unique_ptr<ui::Window> HeadlessAppContext::CreatePlatformWindow(
    std::string_view title, std::uint32_t desired_logical_width,
    std::uint32_t desired_logical_height) {
  return std::make_unique<FakeWindow>(*this, title, desired_logical_width,
                                      desired_logical_height);
}

FakeWindow::FakeWindow(ui::WindowedAppContext& app_context, std::string_view title,
                       std::uint32_t desired_logical_width, std::uint32_t desired_logical_height)
    : Window(app_context, title, desired_logical_width, desired_logical_height) {}

bool FakeWindow::OpenImpl() {
  ++calls_.open;
  if (!open_succeeds) return false;
  WindowDestructionReceiver destruction_receiver(this);
  OnActualSizeUpdate(open_physical_width, open_physical_height, destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed()) return true;
  OnFocusUpdate(open_with_focus, destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed()) return true;
  if (during_open) during_open(*this);
  return true;
}

void FakeWindow::RequestCloseImpl() {
  ++calls_.request_close;
  PlatformClose();
}

void FakeWindow::PlatformClose() {
  WindowDestructionReceiver destruction_receiver(this);
  OnBeforeClose(destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed()) return;
  OnAfterClose();
}

bool FakeWindow::ReportSize(std::uint32_t physical_width, std::uint32_t physical_height) {
  WindowDestructionReceiver destruction_receiver(this);
  return OnActualSizeUpdate(physical_width, physical_height, destruction_receiver);
}

void FakeWindow::ReportFocus(bool has_focus) {
  WindowDestructionReceiver destruction_receiver(this);
  OnFocusUpdate(has_focus, destruction_receiver);
}

void FakeWindow::ReportDpiChange() {
  WindowDestructionReceiver destruction_receiver(this);
  ui::UISetupEvent e(this);
  OnDpiChanged(e, destruction_receiver);
}

void FakeWindow::ReportMonitorChange(bool old_monitor_potentially_disconnected) {
  ui::MonitorUpdateEvent e(this, old_monitor_potentially_disconnected);
  OnMonitorUpdate(e);
}

void FakeWindow::ReportPaint(bool force_paint) { OnPaint(force_paint); }

void FakeWindow::ReportFileDrop(const std::string& path) {
  WindowDestructionReceiver destruction_receiver(this);
  ui::FileDropEvent e(this, std::filesystem::path(path));
  OnFileDrop(e, destruction_receiver);
}

#define QEL_FAKE_WINDOW_SEND(name, event_type, notification) \
  void FakeWindow::name(ui::event_type& e) {                 \
    WindowDestructionReceiver destruction_receiver(this);    \
    notification(e, destruction_receiver);                   \
  }
QEL_FAKE_WINDOW_SEND(SendKeyDown, KeyEvent, OnKeyDown)
QEL_FAKE_WINDOW_SEND(SendKeyUp, KeyEvent, OnKeyUp)
QEL_FAKE_WINDOW_SEND(SendKeyChar, KeyEvent, OnKeyChar)
QEL_FAKE_WINDOW_SEND(SendMouseDown, MouseEvent, OnMouseDown)
QEL_FAKE_WINDOW_SEND(SendMouseMove, MouseEvent, OnMouseMove)
QEL_FAKE_WINDOW_SEND(SendMouseUp, MouseEvent, OnMouseUp)
QEL_FAKE_WINDOW_SEND(SendMouseWheel, MouseEvent, OnMouseWheel)
QEL_FAKE_WINDOW_SEND(SendTouch, TouchEvent, OnTouchEvent)
#undef QEL_FAKE_WINDOW_SEND

void FakeWindow::LoadAndApplyIcon(const void* buffer, std::size_t size,
                                  bool can_apply_state_to_platform) {
  ++calls_.icon;
  last_icon_buffer_ = buffer;
  last_icon_size_ = size;
  last_icon_applied_to_platform_ = can_apply_state_to_platform;
}

void FakeWindow::ApplyNewMainMenu(ui::MenuItem* old_main_menu) {
  ++calls_.main_menu;
  last_old_main_menu_ = old_main_menu;
  last_old_main_menu_children_ = old_main_menu ? old_main_menu->child_count() : 0;
}

void FakeWindow::ApplyNewCursorVisibility(CursorVisibility old_cursor_visibility) {
  ++calls_.cursor_visibility;
  last_old_cursor_visibility_ = old_cursor_visibility;
}

std::unique_ptr<ui::Surface> FakeWindow::CreateSurfaceImpl(std::uint32_t allowed_types) {
  ++calls_.create_surface;
  last_surface_types_ = allowed_types;
  if (!(allowed_types & ui::Surface::TypeBit(FakeSurface::kType))) return nullptr;
  return std::make_unique<FakeSurface>(*this);
}

}  // namespace qel::test
