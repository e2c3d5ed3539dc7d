// The SDL window: creation at the display's DPI, borderless fullscreen and
// back to the saved placement, SDL events turned into the window's
// notifications and input events, and the cursor's auto-hide.

#include "ui/window_sdl.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "qel/core/logging.h"
#include "qel/core/utf8.h"
#include "qel/ui/surface_xlib.h"
#include "qel/ui/window_settings.h"
#include "ui/icon_image.h"
#include "ui/sdl_keyboard.h"
#include "ui/x11_desktop.h"

namespace qel::ui {

namespace sdl_window_internal {

// Rounds up, with the product in 64 bits so that it can't overflow: 101 at 120 DPI is 126.25 and
// gives 127. A DPI of 0 counts as 96.
std::uint32_t LogicalToPhysical(std::uint32_t logical, std::uint32_t dpi) {
  if (!dpi) dpi = 96;
  return static_cast<std::uint32_t>((std::uint64_t{logical} * dpi + 95) / 96);
}

// Rounds up as well: 1601 pixels at 120 DPI are 1280.8 and give 1281.
std::uint32_t PhysicalToLogical(std::uint32_t physical, std::uint32_t dpi) {
  if (!dpi) dpi = 96;
  return static_cast<std::uint32_t>((std::uint64_t{physical} * 96 + dpi - 1) / dpi);
}

// An extent larger than the area gives a negative offset, so the window overhangs both sides
// alike: 1200 in an area of 1000 starting at 0 gives -100.
int CenterIn(int area_origin, int area_extent, int extent) {
  return area_origin + (area_extent - extent) / 2;
}

}  // namespace sdl_window_internal

namespace {

using sdl_window_internal::LogicalToPhysical;
using sdl_window_internal::PhysicalToLogical;

// SDL takes window sizes as int.
int ToSdlExtent(std::uint32_t extent) {
  // A size of 0 becomes 1, and the upper bound keeps the cast within int.
  return static_cast<int>(std::clamp<std::uint32_t>(extent, 1, 16384));
}

std::optional<std::uint32_t> RoundDpi(float dpi) {
  // The negated test turns away NaN along with values out of range. The result is never 0, which
  // the conversions above would read as 96.
  if (!(dpi >= 1.0f && dpi <= 9600.0f)) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(dpi));
}

std::optional<std::uint32_t> DisplayDpi(int display_index) {
  // SDL_GetWindowDisplayIndex returns a negative index on failure, so its result can be passed
  // straight in.
  if (display_index < 0) return std::nullopt;
  float horizontal_dpi = 0.0f;
  if (SDL_GetDisplayDPI(display_index, nullptr, &horizontal_dpi, nullptr) != 0) {
    return std::nullopt;
  }
  return RoundDpi(horizontal_dpi);
}

MouseEvent::Button ButtonFromSdl(Uint8 button) {
  switch (button) {
    case SDL_BUTTON_LEFT:
      return MouseEvent::Button::kLeft;
    case SDL_BUTTON_RIGHT:
      return MouseEvent::Button::kRight;
    case SDL_BUTTON_MIDDLE:
      return MouseEvent::Button::kMiddle;
    case SDL_BUTTON_X1:
      return MouseEvent::Button::kX1;
    case SDL_BUTTON_X2:
      return MouseEvent::Button::kX2;
    // Further buttons are still delivered, as kNone.
    default:
      return MouseEvent::Button::kNone;
  }
}

// The X11 surface of an SDL window; the size comes from SDL, which tracks
// the window's configuration, rather than from a round trip to the server.
class SDLXlibWindowSurface final : public XlibWindowSurface {
 public:
  SDLXlibWindowSurface(_XDisplay* display, unsigned long window, SDL_Window* sdl_window)
      : XlibWindowSurface(display, window), sdl_window_(sdl_window) {}

 protected:
  bool GetSizeImpl(std::uint32_t& width_out, std::uint32_t& height_out) const override {
    int width = 0;
    int height = 0;
    SDL_GetWindowSizeInPixels(sdl_window_, &width, &height);
    if (width < 0 || height < 0) return false;
    width_out = static_cast<std::uint32_t>(width);
    height_out = static_cast<std::uint32_t>(height);
    return true;
  }

 private:
  // Borrowed, so the surface has to go before SDL_DestroyWindow. OnBeforeClose and the SDLWindow
  // destructor see to that.
  SDL_Window* sdl_window_;
};

}  // namespace

// No SDL window is made here; OpenImpl does that. The timer's callback holds this object, which is
// why the destructor stops the timer.
SDLWindow::SDLWindow(SDLWindowedAppContext& app_context, std::string_view title,
                     std::uint32_t desired_logical_width, std::uint32_t desired_logical_height)
    : Window(app_context, title, desired_logical_width, desired_logical_height),
      latest_dpi_(GetCurrentSystemDpi()),
      cursor_auto_hide_timer_(app_context, [this] { OnCursorAutoHideTimer(); }) {}

// The order matters: the presenter gives up the surface while the SDL window it refers to still
// exists, and only then is that window destroyed. Leaving this to the base destructor would be too
// late, as it runs after this body.
SDLWindow::~SDLWindow() {
  OnSurfaceChanged(false);
  cursor_auto_hide_timer_.Stop();
  if (sdl_window_) DestroySdlWindow();
  if (icon_) SDL_FreeSurface(icon_);
}

// Takes the first display's DPI, as it also serves when there is no window to ask about. Gives 96
// when SDL video is not running or the display reports no usable figure.
std::uint32_t SDLWindow::GetCurrentSystemDpi() {
  if (SDL_WasInit(SDL_INIT_VIDEO)) {
    if (std::optional<std::uint32_t> dpi = DisplayDpi(0)) return *dpi;
  }
  return 96;
}

std::uint32_t SDLWindow::GetCurrentDpi() const {
  if (!sdl_window_) return GetCurrentSystemDpi();
  // The desktop's scaling setting first, as it is what the user chose; then
  // what the display reports of its size; then the X screen's own figure.
  std::optional<x11::WindowHandles> handles = x11::GetWindowHandles(sdl_window_);
  // Without X11 handles both X queries are skipped and the display's figure decides.
  if (handles) {
    if (std::optional<std::uint32_t> dpi = x11::QueryResourceDpi(*handles)) return *dpi;
  }
  if (std::optional<std::uint32_t> dpi = DisplayDpi(SDL_GetWindowDisplayIndex(sdl_window_))) {
    return *dpi;
  }
  if (handles) {
    if (std::optional<std::uint32_t> dpi = x11::QueryScreenDpi(*handles)) return *dpi;
  }
  return GetCurrentSystemDpi();
}

// Relies on the order of the Phase enumerators, so a new phase has to be placed with these range
// tests in mind.
bool SDLWindow::IsPlatformWindowPhase() const {
  Phase current = phase();
  return current >= Phase::kOpening && current <= Phase::kPlatformClosing;
}

// Leaves out kPlatformClosing, when the window is about to be destroyed and is no longer resized.
bool SDLWindow::IsOpeningToClosingPhase() const {
  Phase current = phase();
  return current >= Phase::kOpening && current <= Phase::kClosing;
}

float SDLWindow::QueryDisplayRefreshHzImpl() const {
  // 0 makes UpdateCachedDisplayRefresh keep the rate it has.
  if (!sdl_window_) return 0.0f;
  int display_index = SDL_GetWindowDisplayIndex(sdl_window_);
  if (display_index < 0) return 0.0f;
  SDL_DisplayMode mode;
  if (SDL_GetCurrentDisplayMode(display_index, &mode) != 0) return 0.0f;
  // 0 and 1 stand for the hardware's default rate.
  return mode.refresh_rate > 1 ? static_cast<float>(mode.refresh_rate) : 0.0f;
}

// Builds the window hidden, settles DPI, icon, monitor and fullscreen, shows it, and only then
// records size and focus. Once the SDL window exists the result is true even if it was closed
// meanwhile; Open finds that out from the phase.
bool SDLWindow::OpenImpl() {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) {
    QEL_LOG_ERROR(log::core(), "SDL_CreateWindow failed: the SDL video subsystem is not started");
    return false;
  }
  // A first guess, since the window's own display isn't known until the window exists. If that
  // display turns out to have 120 DPI instead of 96, a desired width of 1280 is created as 1280
  // and then resized to 1600.
  latest_dpi_ = GetCurrentSystemDpi();
  // Created hidden, so that it appears only once sized for its own display.
  sdl_window_ =
      SDL_CreateWindow(title().c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       ToSdlExtent(LogicalToPhysical(GetDesiredLogicalWidth(), latest_dpi_)),
                       ToSdlExtent(LogicalToPhysical(GetDesiredLogicalHeight(), latest_dpi_)),
                       SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
  if (!sdl_window_) {
    QEL_LOG_ERROR(log::core(), "SDL_CreateWindow failed: {}", SDL_GetError());
    return false;
  }
  sdl_window_id_ = SDL_GetWindowID(sdl_window_);
  // SDL events name their window by this ID, so the object is registered under it until
  // DestroySdlWindow takes it out.
  sdl_context().RegisterWindow(sdl_window_id_, this);
  // These flags describe the SDL window rather than this object, so a new window starts with them
  // cleared even if the last one ended in fullscreen.
  fullscreen_applied_ = false;
  paint_event_pending_ = false;
  drop_delivered_ = false;

  std::uint32_t window_dpi = GetCurrentDpi();
  if (window_dpi != latest_dpi_) {
    latest_dpi_ = window_dpi;
    SDL_SetWindowSize(sdl_window_,
                      ToSdlExtent(LogicalToPhysical(GetDesiredLogicalWidth(), latest_dpi_)),
                      ToSdlExtent(LogicalToPhysical(GetDesiredLogicalHeight(), latest_dpi_)));
  }

  if (icon_) SDL_SetWindowIcon(sdl_window_, icon_);

  // The configured monitor, counted from 1 in SDL's display order; a number
  // past the last display leaves the window where it was placed.
  std::int32_t monitor = QEL_FLAG(monitor);
  if (monitor > 0 && monitor <= SDL_GetNumVideoDisplays()) {
    SDL_Rect work_area;
    // The usable bounds leave out panels and docks. If they can't be had, the window stays where
    // it is.
    if (SDL_GetDisplayUsableBounds(monitor - 1, &work_area) == 0) {
      int width = 0;
      int height = 0;
      SDL_GetWindowSize(sdl_window_, &width, &height);
      SDL_SetWindowPosition(sdl_window_,
                            sdl_window_internal::CenterIn(work_area.x, work_area.w, width),
                            sdl_window_internal::CenterIn(work_area.y, work_area.h, height));
    }
  }

  // After the monitor placement, because the entry covers the display the window is on and saves
  // its framed position; before showing, so that the frame isn't seen first.
  if (IsFullscreen()) ApplyFullscreenEntry();
  SDL_ShowWindow(sdl_window_);

  // Recorded without events (the phase is kOpening); Open sends them.
  WindowDestructionReceiver destruction_receiver(this);
  // Takes over the size the window really got, which may differ from the one asked for.
  UpdateDesiredLogicalSizeFromWindow();
  int physical_width = 0;
  int physical_height = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &physical_width, &physical_height);
  OnActualSizeUpdate(static_cast<std::uint32_t>(std::max(physical_width, 0)),
                     static_cast<std::uint32_t>(std::max(physical_height, 0)),
                     destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed() || !IsOpeningToClosingPhase()) return true;
  // The focus is asked for here because its event may only be handled later; OnFocusUpdate then
  // finds no change and doesn't report it twice.
  OnFocusUpdate(SDL_GetKeyboardFocus() == sdl_window_, destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed() || !IsOpeningToClosingPhase()) return true;

  // Capture requests counted while the window was closed take effect now.
  if (mouse_capture_request_count() > 0) SDL_CaptureMouse(SDL_TRUE);

  cursor_auto_hidden_ = false;
  if (cursor_visibility() == CursorVisibility::kAutoHidden) {
    // With the position on record, a first mouse event at the same spot doesn't count as movement
    // and the cursor stays hidden.
    RecordCursorPosition();
    cursor_auto_hidden_ = true;
  }
  UpdateCursor();
  return true;
}

void SDLWindow::RequestCloseImpl() {
  // As a close button would: the whole close sequence, before returning.
  if (sdl_window_) HandleClose();
}

// Stands between the two halves of the base class's close: OnBeforeClose makes the presenter drop
// the surface, then the SDL window can go, and OnAfterClose settles the phase.
void SDLWindow::HandleClose() {
  cursor_auto_hide_timer_.Stop();
  WindowDestructionReceiver destruction_receiver(this);
  OnBeforeClose(destruction_receiver);
  // A listener destroyed the window object, which took the SDL window along.
  if (destruction_receiver.IsWindowDestroyed()) return;
  DestroySdlWindow();
  OnAfterClose();
}

void SDLWindow::DestroySdlWindow() {
  sdl_context().UnregisterWindow(sdl_window_id_);
  // SDL keeps the cursor state beyond the life of a window, so a cursor this window hid would
  // otherwise stay hidden.
  if (cursor_hidden_by_window_) {
    SDL_ShowCursor(SDL_ENABLE);
    cursor_hidden_by_window_ = false;
  }
  SDL_DestroyWindow(sdl_window_);
  sdl_window_ = nullptr;
  sdl_window_id_ = 0;
  fullscreen_applied_ = false;
  paint_event_pending_ = false;
}

void SDLWindow::HandleEvent(const SDL_Event& event) {
  // Events may still arrive for a window that is already closed. HandleMouse and HandleTouch rely
  // on this test and use sdl_window_ without one of their own.
  if (!sdl_window_) return;
  switch (event.type) {
    case SDL_WINDOWEVENT:
      HandleWindowEvent(event.window);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      HandleKeyboard(event);
      break;
    case SDL_TEXTINPUT:
      HandleTextInput(event.text);
      break;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      HandleMouse(event);
      break;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      HandleTouch(event.tfinger);
      break;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE:
      HandleDrop(event.drop);
      break;
    default:
      break;
  }
}

void SDLWindow::HandleWindowEvent(const SDL_WindowEvent& event) {
  WindowDestructionReceiver destruction_receiver(this);
  switch (event.event) {
    case SDL_WINDOWEVENT_CLOSE:
      // The close may destroy this object, so nothing after it may touch a member.
      HandleClose();
      break;
    case SDL_WINDOWEVENT_MOVED: {
      MonitorUpdateEvent e(this, false);
      OnMonitorUpdate(e);
      break;
    }
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: {
      MonitorUpdateEvent e(this, false);
      OnMonitorUpdate(e);
      if (destruction_receiver.IsWindowDestroyed()) return;
      HandleDpiChange(destruction_receiver);
      break;
    }
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      HandleSizeUpdate(destruction_receiver);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
      OnFocusUpdate(event.event == SDL_WINDOWEVENT_FOCUS_GAINED, destruction_receiver);
      if (destruction_receiver.IsWindowDestroyed()) return;
      // The cursor is hidden only while the window has the focus, so each focus change has to
      // decide anew.
      UpdateCursor();
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      // Cleared before painting, so that a paint requested during OnPaint queues a new event
      // instead of being swallowed.
      paint_event_pending_ = false;
      OnPaint(false);
      break;
    default:
      break;
  }
}

void SDLWindow::HandleDisplayChange() {
  WindowDestructionReceiver destruction_receiver(this);
  // The true says that the old monitor may be gone, which the window's own move and display events
  // don't claim.
  MonitorUpdateEvent e(this, true);
  OnMonitorUpdate(e);
  if (destruction_receiver.IsWindowDestroyed()) return;
  HandleDpiChange(destruction_receiver);
}

void SDLWindow::HandleDpiChange(WindowDestructionReceiver& destruction_receiver) {
  if (!sdl_window_) return;
  std::uint32_t dpi = GetCurrentDpi();
  if (dpi == latest_dpi_) return;
  // Stored before the resize below, whose size event is converted back with it: 1280 logical units
  // at 120 DPI are 1600 pixels, and reading those at the old 96 would make 1600 the desired width.
  latest_dpi_ = dpi;
  UISetupEvent e(this);
  OnDpiChanged(e, destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed()) return;
  // The client area keeps its logical size; in fullscreen the switch back
  // rescales the saved placement instead.
  if (!sdl_window_ || fullscreen_applied_ || !IsOpeningToClosingPhase()) return;
  SDL_SetWindowSize(sdl_window_, ToSdlExtent(LogicalToPhysical(GetDesiredLogicalWidth(), dpi)),
                    ToSdlExtent(LogicalToPhysical(GetDesiredLogicalHeight(), dpi)));
}

void SDLWindow::HandleSizeUpdate(WindowDestructionReceiver& destruction_receiver) {
  if (!sdl_window_) return;
  MonitorUpdateEvent e(this, false);
  OnMonitorUpdate(e);
  if (destruction_receiver.IsWindowDestroyed() || !sdl_window_) return;
  // The size of a fullscreen window must not become the desired one, or the next framed opening
  // would fill the display.
  if (!fullscreen_applied_) UpdateDesiredLogicalSizeFromWindow();
  // The size now, not the one the event carries: the events of one switch
  // (frame, position and size changes) then report one change, after the
  // switch, and the later ones find nothing new.
  int width = 0;
  int height = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &width, &height);
  OnActualSizeUpdate(static_cast<std::uint32_t>(std::max(width, 0)),
                     static_cast<std::uint32_t>(std::max(height, 0)), destruction_receiver);
}

void SDLWindow::UpdateDesiredLogicalSizeFromWindow() {
  if (!sdl_window_) return;
  if (fullscreen_applied_) {
    // OpenImpl gets here after entering fullscreen. The framed size then counts, converted with
    // the DPI it was measured at.
    SetDesiredLogicalSize(
        PhysicalToLogical(client_width_before_fullscreen_, dpi_before_fullscreen_),
        PhysicalToLogical(client_height_before_fullscreen_, dpi_before_fullscreen_));
    return;
  }
  int width = 0;
  int height = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &width, &height);
  // An empty size is not taken over, as it would come back as the desired size at the next
  // opening.
  if (width <= 0 || height <= 0) return;
  SetDesiredLogicalSize(PhysicalToLogical(static_cast<std::uint32_t>(width), latest_dpi_),
                        PhysicalToLogical(static_cast<std::uint32_t>(height), latest_dpi_));
}

void SDLWindow::ApplyFullscreenEntry() {
  // Entering twice does nothing; otherwise a second call would save the fullscreen placement over
  // the framed one.
  if (!IsFullscreen() || fullscreen_applied_ || !sdl_window_) return;
  // Frameless over the whole display the window is on (not only its work
  // area), with the display mode left as it is. Done by hand rather than
  // through SDL's desktop fullscreen, which only asks a window manager and
  // does nothing without one.
  SDL_Rect bounds;
  int display_index = SDL_GetWindowDisplayIndex(sdl_window_);
  if (display_index < 0 || SDL_GetDisplayBounds(display_index, &bounds) != 0) {
    QEL_LOG_WARN(log::core(), "Borderless fullscreen failed, the window stays framed: {}",
                 SDL_GetError());
    // Not applied, so the leave half that this may start finds nothing to do.
    SetFullscreen(false);
    return;
  }
  // Everything the way back needs is saved before the first change: position and size in SDL's
  // window units, and the client size in pixels with its DPI in case it has to be rescaled.
  dpi_before_fullscreen_ = latest_dpi_;
  SDL_GetWindowPosition(sdl_window_, &x_before_fullscreen_, &y_before_fullscreen_);
  SDL_GetWindowSize(sdl_window_, &width_before_fullscreen_, &height_before_fullscreen_);
  int client_width = 0;
  int client_height = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &client_width, &client_height);
  client_width_before_fullscreen_ = static_cast<std::uint32_t>(std::max(client_width, 0));
  client_height_before_fullscreen_ = static_cast<std::uint32_t>(std::max(client_height, 0));
  // Set before the calls below, so that the size events they cause are treated as fullscreen ones
  // and leave the desired size alone.
  fullscreen_applied_ = true;
  SDL_SetWindowBordered(sdl_window_, SDL_FALSE);
  SDL_SetWindowPosition(sdl_window_, bounds.x, bounds.y);
  SDL_SetWindowSize(sdl_window_, bounds.w, bounds.h);
}

void SDLWindow::ApplyNewFullscreen() {
  if (!sdl_window_) return;
  if (IsFullscreen()) {
    ApplyFullscreenEntry();
    return;
  }
  if (!fullscreen_applied_) return;
  // Cleared before the window changes, so that the size events of the switch count as those of a
  // framed window again.
  fullscreen_applied_ = false;
  // Back to the framed placement saved on entry; when the DPI changed
  // meanwhile, the client area keeps its logical size.
  int width = width_before_fullscreen_;
  int height = height_before_fullscreen_;
  latest_dpi_ = GetCurrentDpi();
  // The second test keeps rescale from dividing by 0.
  if (latest_dpi_ != dpi_before_fullscreen_ && dpi_before_fullscreen_) {
    auto rescale = [this](std::uint32_t extent) {
      // Rounds up like LogicalToPhysical: 1280 pixels saved at 96 DPI become 1920 at 144.
      return static_cast<int>((std::uint64_t{extent} * latest_dpi_ + dpi_before_fullscreen_ - 1) /
                              dpi_before_fullscreen_);
    };
    width = rescale(client_width_before_fullscreen_);
    height = rescale(client_height_before_fullscreen_);
  }
  SDL_SetWindowBordered(sdl_window_, SDL_TRUE);
  SDL_SetWindowSize(sdl_window_, std::max(width, 1), std::max(height, 1));
  SDL_SetWindowPosition(sdl_window_, x_before_fullscreen_, y_before_fullscreen_);
}

void SDLWindow::ApplyNewTitle() {
  if (sdl_window_) SDL_SetWindowTitle(sdl_window_, title().c_str());
}

// A new icon is completely built before the old one is freed, so a failure to decode or allocate
// keeps the current icon. Without a window the icon is only stored, and OpenImpl sets it.
void SDLWindow::LoadAndApplyIcon(const void* buffer, std::size_t size,
                                 bool /*can_apply_state_to_platform*/) {
  SDL_Surface* new_icon = nullptr;
  if (buffer && size) {
    std::string error;
    std::optional<IconImage> image = DecodeIconResource(buffer, size, error);
    if (!image) {
      QEL_LOG_WARN(log::core(), "Window icon not changed: {}", error);
      return;
    }
    new_icon =
        SDL_CreateRGBSurfaceWithFormat(0, static_cast<int>(image->width),
                                       static_cast<int>(image->height), 32, SDL_PIXELFORMAT_RGBA32);
    if (!new_icon) {
      QEL_LOG_WARN(log::core(), "Window icon not changed: {}", SDL_GetError());
      return;
    }
    std::size_t row_bytes = std::size_t{image->width} * 4;
    // Copied row by row because the surface's pitch may be larger than the packed rows of the
    // decoded image.
    for (std::uint32_t y = 0; y < image->height; ++y) {
      std::memcpy(static_cast<std::uint8_t*>(new_icon->pixels) +
                      std::size_t{y} * static_cast<std::size_t>(new_icon->pitch),
                  image->rgba.data() + y * row_bytes, row_bytes);
    }
    if (sdl_window_) SDL_SetWindowIcon(sdl_window_, new_icon);
  } else {
    // Back to the desktop's default icon.
    if (!icon_) return;
    if (sdl_window_) {
      if (std::optional<x11::WindowHandles> handles = x11::GetWindowHandles(sdl_window_)) {
        x11::RemoveWindowIcon(*handles);
      }
    }
  }
  if (icon_) SDL_FreeSurface(icon_);
  // Owned here until it is replaced or the object ends, so that a window opened again gets the
  // same icon. Null after a reset.
  icon_ = new_icon;
}

void SDLWindow::ApplyNewMouseCapture() {
  if (sdl_window_) SDL_CaptureMouse(SDL_TRUE);
}

void SDLWindow::ApplyNewMouseRelease() {
  // SDL_CaptureMouse names no window, so the flag is tested first to leave a capture held by
  // another window alone.
  if (sdl_window_ && (SDL_GetWindowFlags(sdl_window_) & SDL_WINDOW_MOUSE_CAPTURE)) {
    SDL_CaptureMouse(SDL_FALSE);
  }
}

void SDLWindow::FocusImpl() {
  if (!sdl_window_) return;
  SDL_RaiseWindow(sdl_window_);
  SDL_SetWindowInputFocus(sdl_window_);
}

std::unique_ptr<Surface> SDLWindow::CreateSurfaceImpl(std::uint32_t allowed_types) {
  // Null, here and below, means that no surface can be made: the presenter doesn't take Xlib
  // windows or there are no X11 handles. The callers in Window accept that.
  if (!(allowed_types & Surface::TypeBit(Surface::TypeIndex::kXlibWindow))) return nullptr;
  std::optional<x11::WindowHandles> handles = x11::GetWindowHandles(sdl_window_);
  if (!handles) return nullptr;
  return std::make_unique<SDLXlibWindowSurface>(handles->display, handles->window, sdl_window_);
}

void SDLWindow::RequestPaintImpl() {
  if (!sdl_window_ || paint_event_pending_) return;
  // One paint for any number of requests until the loop gets to it.
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_WINDOWEVENT;
  event.window.timestamp = SDL_GetTicks();
  event.window.windowID = sdl_window_id_;
  event.window.event = SDL_WINDOWEVENT_EXPOSED;
  // Marked only if the event was really queued; after a failed push nothing would clear the flag,
  // and each later request would be dropped. The event comes back through HandleWindowEvent, which
  // clears it and paints.
  if (SDL_PushEvent(&event) > 0) paint_event_pending_ = true;
}

void SDLWindow::HandleKeyboard(const SDL_Event& event) {
  const SDL_KeyboardEvent& key = event.key;
  VirtualKey virtual_key =
      sdl_keyboard::VirtualKeyFromScancode(key.keysym.scancode, (key.keysym.mod & KMOD_NUM) != 0);
  // Keys without a virtual-key code send nothing.
  if (!virtual_key) return;
  sdl_keyboard::Modifiers modifiers = sdl_keyboard::ModifiersFromKeymod(key.keysym.mod);
  bool repeat = key.repeat != 0;
  KeyEvent e(this, virtual_key, 1, repeat, modifiers.shift, modifiers.ctrl, modifiers.alt,
             modifiers.super);
  WindowDestructionReceiver destruction_receiver(this);
  if (event.type == SDL_KEYUP) {
    OnKeyUp(e, destruction_receiver);
    // Characters belong to presses, so a release ends here.
    return;
  }
  OnKeyDown(e, destruction_receiver);
  if (destruction_receiver.IsWindowDestroyed()) return;
  // SDL reports no text for these keys; a Windows keyboard gives their
  // characters after the key itself.
  if (char16_t character = sdl_keyboard::ControlCharacterForKey(virtual_key, modifiers)) {
    KeyEvent char_event(this, character, 1, repeat, modifiers.shift, modifiers.ctrl, modifiers.alt,
                        modifiers.super);
    // The repeat flag is passed on, so a held key sends its character again with each repeat.
    OnKeyChar(char_event, destruction_receiver);
  }
}

void SDLWindow::HandleTextInput(const SDL_TextInputEvent& event) {
  std::u16string units;
  try {
    // strnlen keeps the read within the event's fixed array even if no terminator is found.
    units = string::to_utf16(std::string_view(event.text, strnlen(event.text, sizeof(event.text))));
  } catch (const std::exception&) {
    QEL_LOG_WARN(log::core(), "Malformed UTF-8 in SDL text input dropped");
    return;
  }
  sdl_keyboard::Modifiers modifiers =
      sdl_keyboard::ModifiersFromKeymod(static_cast<std::uint16_t>(SDL_GetModState()));
  WindowDestructionReceiver destruction_receiver(this);
  // One character event per UTF-16 code unit, as Windows sends them.
  for (char16_t unit : units) {
    // A character outside the basic plane gives two events: U+1F600 arrives as 0xD83D and then
    // 0xDE00.
    KeyEvent e(this, static_cast<VirtualKey>(unit), 1, false, modifiers.shift, modifiers.ctrl,
               modifiers.alt, modifiers.super);
    OnKeyChar(e, destruction_receiver);
    // A listener that closes the window stops the rest of the text too.
    if (destruction_receiver.IsWindowDestroyedOrStopsEvents()) return;
  }
}

void SDLWindow::HandleMouse(const SDL_Event& event) {
  int x = 0;
  int y = 0;
  bool is_button = false;
  switch (event.type) {
    case SDL_MOUSEMOTION:
      x = event.motion.x;
      y = event.motion.y;
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      x = event.button.x;
      y = event.button.y;
      is_button = true;
      break;
    case SDL_MOUSEWHEEL:
      x = event.wheel.mouseX;
      y = event.wheel.mouseY;
      break;
    default:
      return;
  }

  // The cursor is dealt with before the listeners run, because they may destroy the window.
  if (cursor_visibility() == CursorVisibility::kAutoHidden) {
    int window_x = 0;
    int window_y = 0;
    SDL_GetWindowPosition(sdl_window_, &window_x, &window_y);
    // Compared in screen coordinates, so that a window moving under a resting pointer is not taken
    // for movement: at window x 100 and pointer x 50 the sum is 150, and after a move to 110 the
    // pointer is at 40 and the sum is still 150.
    NoteCursorAt(window_x + x, window_y + y);
    // A click shows the cursor too, even without movement.
    if (is_button) {
      cursor_auto_hidden_ = false;
      RestartCursorAutoHideTimer();
    }
    UpdateCursor();
  }

  WindowDestructionReceiver destruction_receiver(this);
  switch (event.type) {
    case SDL_MOUSEMOTION: {
      MouseEvent e(this, MouseEvent::Button::kNone, x, y);
      OnMouseMove(e, destruction_receiver);
      break;
    }
    case SDL_MOUSEBUTTONDOWN: {
      MouseEvent e(this, ButtonFromSdl(event.button.button), x, y);
      OnMouseDown(e, destruction_receiver);
      break;
    }
    case SDL_MOUSEBUTTONUP: {
      MouseEvent e(this, ButtonFromSdl(event.button.button), x, y);
      OnMouseUp(e, destruction_receiver);
      break;
    }
    case SDL_MOUSEWHEEL: {
      // Vertical turns only, in Windows wheel units (120 per notch; smooth
      // wheels give fractions of a notch). Positive turns away from the user.
      float notches = event.wheel.preciseY;
      // A flipped wheel reports its turns reversed; this restores the sign that listeners expect.
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
      auto scroll_y = static_cast<std::int32_t>(std::lround(notches * 120.0f));
      // Half a notch gives 60, but 0.004 of one is 0.48, which rounds to 0 and sends no event.
      if (!scroll_y) break;
      MouseEvent e(this, MouseEvent::Button::kNone, x, y, 0, scroll_y);
      OnMouseWheel(e, destruction_receiver);
      break;
    }
    default:
      break;
  }
}

void SDLWindow::HandleTouch(const SDL_TouchFingerEvent& event) {
  TouchEvent::Action action;
  switch (event.type) {
    case SDL_FINGERDOWN:
      action = TouchEvent::Action::kDown;
      break;
    case SDL_FINGERUP:
      action = TouchEvent::Action::kUp;
      break;
    // HandleEvent passes only three finger events, so what remains here is motion.
    default:
      action = TouchEvent::Action::kMove;
      break;
  }
  // SDL gives positions normalised to the window.
  int width = 0;
  int height = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &width, &height);
  // Scaled to pixels: an x of 0.25 in a window 800 pixels wide gives 200.
  TouchEvent e(this, static_cast<std::int32_t>(event.fingerId), action,
               event.x * static_cast<float>(width), event.y * static_cast<float>(height));
  WindowDestructionReceiver destruction_receiver(this);
  OnTouchEvent(e, destruction_receiver);
}

void SDLWindow::HandleDrop(const SDL_DropEvent& event) {
  switch (event.type) {
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
      // Reset at both ends of a drop, so the next one starts afresh.
      drop_delivered_ = false;
      return;
    case SDL_DROPFILE: {
      // Only the first file of a drop of several is delivered.
      if (drop_delivered_ || !event.file || !*event.file) return;
      // Set before the listeners run, because they may destroy the window and no member may be
      // written after that.
      drop_delivered_ = true;
      FileDropEvent e(this, std::filesystem::path(event.file));
      WindowDestructionReceiver destruction_receiver(this);
      OnFileDrop(e, destruction_receiver);
      return;
    }
    default:
      return;
  }
}

void SDLWindow::ApplyNewCursorVisibility(CursorVisibility old_cursor_visibility) {
  cursor_auto_hidden_ = false;
  if (cursor_visibility() == CursorVisibility::kAutoHidden) {
    // Hidden at once; the next movement shows it and starts the pause.
    RecordCursorPosition();
    cursor_auto_hidden_ = true;
  } else if (old_cursor_visibility == CursorVisibility::kAutoHidden) {
    cursor_auto_hide_timer_.Stop();
  }
  UpdateCursor();
}

void SDLWindow::RecordCursorPosition() {
  // The unknown mark stays if SDL video is not running.
  last_cursor_x_ = kUnknownCursorPosition;
  last_cursor_y_ = kUnknownCursorPosition;
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
  int x = 0;
  int y = 0;
  // Screen coordinates, the same space in which NoteCursorAt compares.
  SDL_GetGlobalMouseState(&x, &y);
  last_cursor_x_ = x;
  last_cursor_y_ = y;
}

void SDLWindow::NoteCursorAt(int screen_x, int screen_y) {
  // Mouse events can come without movement, and those must neither show the cursor nor prolong the
  // pause.
  if (screen_x == last_cursor_x_ && screen_y == last_cursor_y_) return;
  cursor_auto_hidden_ = false;
  RestartCursorAutoHideTimer();
  last_cursor_x_ = screen_x;
  last_cursor_y_ = screen_y;
}

void SDLWindow::RestartCursorAutoHideTimer() {
  cursor_auto_hide_timer_.Start(std::chrono::milliseconds(kCursorAutoHideDelayMs));
}

void SDLWindow::OnCursorAutoHideTimer() {
  // A timer that fires after the window has closed or the mode has changed has no effect.
  if (!sdl_window_ || cursor_visibility() != CursorVisibility::kAutoHidden) return;
  cursor_auto_hidden_ = true;
  UpdateCursor();
}

// Works out the answer from the current phase, focus, mode and auto-hide state, so it can be
// called after a change to any of them.
void SDLWindow::UpdateCursor() {
  bool hide = false;
  if (sdl_window_ && IsPlatformWindowPhase() && HasFocus()) {
    CursorVisibility visibility = cursor_visibility();
    hide = visibility == CursorVisibility::kHidden ||
           (visibility == CursorVisibility::kAutoHidden && cursor_auto_hidden_);
  }
  // SDL's cursor state covers all of its windows: show it again only when
  // this window hid it.
  if (hide) {
    SDL_ShowCursor(SDL_DISABLE);
    cursor_hidden_by_window_ = true;
  } else if (cursor_hidden_by_window_) {
    SDL_ShowCursor(SDL_ENABLE);
    cursor_hidden_by_window_ = false;
  }
}

}  // namespace qel::ui
