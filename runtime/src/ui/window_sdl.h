#pragma once

// The top-level window on this host: an SDL window.
//
// SDLWindow implements Window with an SDL window that is created at the DPI
// of its display, switches between a framed window and borderless fullscreen
// on its display, and turns the SDL events that the context's loop hands it
// into the window's notifications and input events: keys as Windows
// virtual-key codes with their modifiers, characters as UTF-16 code units,
// mouse buttons and the wheel (120 units per notch), touch, the first file of
// a drop. It hides the cursor on request, after a pause of mouse movement
// when auto-hidden, through a loop timer it owns, so no expiry can reach a
// window that is gone. Presenters that accept Surface::kXlibWindow get the
// window's X display and window.
//
// Made only by Window::Create on an SDLWindowedAppContext, whose loop must
// outlive it. UI thread only. SDL has no native menus: a main menu is kept
// but not shown.

#include <SDL2/SDL_events.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"

struct SDL_Surface;
struct SDL_Window;

namespace qel::ui {

namespace sdl_window_internal {

// Physical pixels from logical ones (96 per inch) and back, rounded up; a
// DPI of 0 counts as 96.
std::uint32_t LogicalToPhysical(std::uint32_t logical, std::uint32_t dpi);
std::uint32_t PhysicalToLogical(std::uint32_t physical, std::uint32_t dpi);

// The top-left corner that centres an extent in an area (integer division
// rounding toward zero).
int CenterIn(int area_origin, int area_extent, int extent);

}  // namespace sdl_window_internal

class SDLWindow final : public Window {
 public:
  // How long the mouse must rest over the client area before an auto-hidden
  // cursor disappears.
  static constexpr std::uint32_t kCursorAutoHideDelayMs = 3333;

  SDLWindow(SDLWindowedAppContext& app_context, std::string_view title,
            std::uint32_t desired_logical_width, std::uint32_t desired_logical_height);
  ~SDLWindow() override;

  std::uint32_t GetMediumDpi() const override { return 96; }
  // The SDL_Window, or null while closed.
  void* GetNativeWindowHandle() const override { return sdl_window_; }

  SDL_Window* sdl_window() const { return sdl_window_; }
  // The cursor is hidden now by the auto-hide logic.
  bool IsCursorAutoHidden() const { return cursor_auto_hidden_; }
  bool IsCursorAutoHideTimerPending() const { return cursor_auto_hide_timer_.IsPending(); }
  // Fullscreen is in effect on the SDL window (not only requested).
  bool IsFullscreenApplied() const { return fullscreen_applied_; }

  // From the context's loop: an event of this window (the loop frees drop
  // payloads afterwards), and a change of the displays.
  void HandleEvent(const SDL_Event& event);
  void HandleDisplayChange();

 protected:
  std::uint32_t GetLatestDpiImpl() const override { return latest_dpi_; }
  float QueryDisplayRefreshHzImpl() const override;
  bool OpenImpl() override;
  void RequestCloseImpl() override;
  void ApplyNewFullscreen() override;
  void ApplyNewTitle() override;
  void LoadAndApplyIcon(const void* buffer, std::size_t size,
                        bool can_apply_state_to_platform) override;
  void ApplyNewMouseCapture() override;
  void ApplyNewMouseRelease() override;
  void ApplyNewCursorVisibility(CursorVisibility old_cursor_visibility) override;
  void FocusImpl() override;
  std::unique_ptr<Surface> CreateSurfaceImpl(std::uint32_t allowed_types) override;
  void RequestPaintImpl() override;

 private:
  static constexpr int kUnknownCursorPosition = INT_MAX;

  SDLWindowedAppContext& sdl_context() const {
    return static_cast<SDLWindowedAppContext&>(app_context());
  }

  // DPI of the desktop before a window exists, and of this window's display.
  static std::uint32_t GetCurrentSystemDpi();
  std::uint32_t GetCurrentDpi() const;

  // The phases in which the platform window exists for this code.
  bool IsPlatformWindowPhase() const;
  bool IsOpeningToClosingPhase() const;

  void HandleClose();
  // Forgets and destroys the SDL window, without close notifications.
  void DestroySdlWindow();
  void HandleWindowEvent(const SDL_WindowEvent& event);
  void HandleSizeUpdate(WindowDestructionReceiver& destruction_receiver);
  void HandleDpiChange(WindowDestructionReceiver& destruction_receiver);
  void HandleKeyboard(const SDL_Event& event);
  void HandleTextInput(const SDL_TextInputEvent& event);
  void HandleMouse(const SDL_Event& event);
  void HandleTouch(const SDL_TouchFingerEvent& event);
  void HandleDrop(const SDL_DropEvent& event);

  // Fullscreen entry, saving the framed placement; the leave half is in
  // ApplyNewFullscreen. A failure cancels the request.
  void ApplyFullscreenEntry();
  // The desired logical size from the framed window's client size.
  void UpdateDesiredLogicalSizeFromWindow();

  // The cursor's position on the desktop, or the unknown position.
  void RecordCursorPosition();
  void NoteCursorAt(int screen_x, int screen_y);
  void RestartCursorAutoHideTimer();
  void OnCursorAutoHideTimer();
  // Shows or hides the cursor over the window for the current state; hidden
  // only while the window has focus.
  void UpdateCursor();

  SDL_Surface* icon_ = nullptr;  // owned; set by LoadAndApplyIcon
  std::uint32_t latest_dpi_;
  SDL_Window* sdl_window_ = nullptr;
  std::uint32_t sdl_window_id_ = 0;

  bool fullscreen_applied_ = false;
  // The framed window as fullscreen found it, in SDL window coordinates, and
  // its client size in pixels.
  std::uint32_t dpi_before_fullscreen_ = 96;
  int x_before_fullscreen_ = 0;
  int y_before_fullscreen_ = 0;
  int width_before_fullscreen_ = 0;
  int height_before_fullscreen_ = 0;
  std::uint32_t client_width_before_fullscreen_ = 0;
  std::uint32_t client_height_before_fullscreen_ = 0;

  // A paint request is queued as an expose event and not yet handled.
  bool paint_event_pending_ = false;
  // Inside a drop of several items, the first file has been delivered.
  bool drop_delivered_ = false;

  // Last desktop position the auto-hide logic saw.
  int last_cursor_x_ = kUnknownCursorPosition;
  int last_cursor_y_ = kUnknownCursorPosition;
  bool cursor_auto_hidden_ = false;
  // The cursor is hidden by this window (so it is shown again when the
  // window goes).
  bool cursor_hidden_by_window_ = false;
  SDLWindowedAppContext::LoopTimer cursor_auto_hide_timer_;
};

}  // namespace qel::ui
