#pragma once

// The platform-neutral top-level window.
//
// The application creates one with Window::Create (window_settings.h), adds
// listeners, attaches the presenter, opens it and later closes it. The window
// keeps its state whether or not the platform window exists (title,
// fullscreen request, main menu, mouse capture, cursor visibility, presenter)
// and pushes each change to the platform window through a virtual operation
// while it is open (phases kOpen and kClosing). A host implementation derives
// from it, reports the platform's notifications through the protected On*
// operations, and implements the Impl and Apply operations.
//
// Listeners are not owned. Window listeners receive life-cycle events in the
// order of addition; input listeners receive input events from the largest
// z-order down until one marks the event handled (among equal z-orders the
// one added last goes first). Listeners may add or remove listeners, change,
// close or destroy the window from inside any callback: every operation that
// calls out keeps a WindowDestructionReceiver on its stack and returns at once
// when the window was destroyed meanwhile.
//
// Everything runs on the UI thread of the window's WindowedAppContext, except
// CachedDisplayRefreshHz, which any thread may read (a stale value is fine),
// and IsHostKeyDown and GetHostPointer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ui/ui_event.h"
#include "qel/ui/window_listener.h"

namespace qel::ui {

class MenuItem;
class Presenter;
class Surface;
class WindowedAppContext;

// Whether the key is held down on the program's own windows: set by a
// window's key-down events (whichever listener handles them), cleared by its
// key-up, and every key cleared when a window loses keyboard focus or is
// destroyed holding it, so a key held while another program has focus never
// counts. Codes from 256 up are never down. Any thread: one relaxed atomic per
// key, so a reader may see the state from just before a change.
bool IsHostKeyDown(VirtualKey key);

// The pointer over the program's own window: its last position in
// client-area physical pixels (outside the area, even negative, while a
// button held down keeps the pointer captured) and the buttons held.
struct HostPointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool left = false;
  bool right = false;
  bool middle = false;
};
// Kept from the window's own mouse events, like the keys: false, `out`
// untouched, while no window has focus or none of its mouse events has
// arrived since it gained focus. Losing focus, closing or destroying the
// focused window forgets the pointer. Any thread (one short lock).
bool GetHostPointer(HostPointer& out);

class Window {
 public:
  enum class Phase : std::uint32_t {
    kClosed = 0,             // no platform window; Open may be called
    kOpening = 1,            // OpenImpl is running
    kOpen = 2,
    kClosing = 3,            // close notifications being sent; platform window still exists
    kPlatformClosing = 4,    // close notifications done; platform window being destroyed
    kClosedDispatching = 5,  // closed while a dispatch still runs; kClosed when it returns
    kDeleting = 6,           // the destructor is running
  };

  enum class CursorVisibility : std::uint32_t {
    kVisible = 0,
    kAutoHidden = 1,  // hidden after a pause of mouse movement over the client area
    kHidden = 2,
  };

  // A record on the stack of every operation that calls out: it learns
  // whether the window was destroyed during the call. Receivers nest; the
  // window's destructor clears the window of every receiver in the chain.
  class WindowDestructionReceiver {
   public:
    explicit WindowDestructionReceiver(Window* window);
    ~WindowDestructionReceiver();
    WindowDestructionReceiver(const WindowDestructionReceiver&) = delete;
    WindowDestructionReceiver& operator=(const WindowDestructionReceiver&) = delete;

    bool IsWindowDestroyed() const { return window_ == nullptr; }
    // Destroyed, or in a phase that no longer delivers events.
    bool IsWindowDestroyedOrStopsEvents() const;

   private:
    friend class Window;

    Window* window_;
    WindowDestructionReceiver* outer_receiver_;
  };

  // The platform window object for the context, not yet open, with the
  // startup size chosen from the window and video-mode settings (see
  // window_settings.h). Null when the context has no windows.
  static std::unique_ptr<Window> Create(WindowedAppContext& app_context, std::string_view title,
                                        std::uint32_t desired_logical_width,
                                        std::uint32_t desired_logical_height);

  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowedAppContext& app_context() const { return app_context_; }
  Phase phase() const { return phase_; }
  bool IsOpen() const { return phase_ == Phase::kOpen; }

  // Opens the platform window and sends the opening events. True without
  // doing anything unless the phase is kClosed; false when the platform
  // refuses, leaving the window closed.
  bool Open();
  void RequestClose() { RequestCloseImpl(); }

  void AddListener(WindowListener* listener);
  void RemoveListener(WindowListener* listener);
  // Larger z-orders are called first.
  void AddInputListener(WindowInputListener* listener, std::size_t z_order);
  void RemoveInputListener(WindowInputListener* listener);

  const std::string& title() const { return title_; }
  void SetTitle(std::string_view title);

  bool IsFullscreen() const { return fullscreen_; }
  void SetFullscreen(bool new_fullscreen);

  // Icon data in the format of an icon resource; null or 0 bytes restore the
  // default icon.
  void SetIcon(const void* buffer, std::size_t size);

  MenuItem* main_menu() const { return main_menu_.get(); }
  // Takes ownership of a kMenuBar item (or null); the previous one is
  // destroyed after the platform has let it go.
  void SetMainMenu(std::unique_ptr<MenuItem> new_main_menu);
  // After items of the current main menu changed.
  void CompleteMainMenuItemsUpdate();
  void SetMainMenuEnabled(bool enabled);

  // Counted: the capture ends when every CaptureMouse has been matched.
  std::uint32_t mouse_capture_request_count() const { return mouse_capture_request_count_; }
  void CaptureMouse();
  void ReleaseMouse();

  CursorVisibility cursor_visibility() const { return cursor_visibility_; }
  void SetCursorVisibility(CursorVisibility new_cursor_visibility);

  bool HasFocus() const { return has_focus_; }
  void Focus();

  Presenter* presenter() const { return presenter_; }
  Surface* presenter_surface() const { return presenter_surface_.get(); }
  // Attaches the presenter (not owned) and hands it a surface when open.
  void SetPresenter(Presenter* presenter);
  // Asks the platform for a paint when the presenter has a surface.
  void RequestPaint();

  // Client-area size in logical pixels (96 per inch) wanted outside fullscreen.
  std::uint32_t GetDesiredLogicalWidth() const { return desired_logical_width_; }
  std::uint32_t GetDesiredLogicalHeight() const { return desired_logical_height_; }
  // Client-area size in physical pixels as last reported; 0 until opened.
  std::uint32_t GetActualPhysicalWidth() const { return actual_physical_width_; }
  std::uint32_t GetActualPhysicalHeight() const { return actual_physical_height_; }

  virtual std::uint32_t GetMediumDpi() const { return 96; }
  std::uint32_t GetLatestDpi() const { return GetLatestDpiImpl(); }
  virtual void* GetNativeWindowHandle() const { return nullptr; }
  virtual void SetTextInputActive(bool /*active*/) {}

  // Refresh rate of the display that held a window when one last opened or
  // gained focus; 0 until known. Any thread.
  static float CachedDisplayRefreshHz();
  // The frame-rate cap for a refresh rate: 0 below 30 Hz, otherwise the
  // floor of the rate minus the larger of 5 % of it and 4 (60 gives 56).
  static float AutoFrameCapHz(float refresh_hz);

 protected:
  Window(WindowedAppContext& app_context, std::string_view title,
         std::uint32_t desired_logical_width, std::uint32_t desired_logical_height);

  virtual std::uint32_t GetLatestDpiImpl() const { return GetMediumDpi(); }
  // 0 when unknown.
  virtual float QueryDisplayRefreshHzImpl() const { return 0.0f; }

  // Creates the platform window. Runs in kOpening: sizes and focus reported
  // meanwhile are recorded without events, which Open sends afterwards.
  virtual bool OpenImpl() = 0;
  // Starts closing the platform window; the platform reports the close
  // through OnBeforeClose and OnAfterClose.
  virtual void RequestCloseImpl() = 0;

  virtual void ApplyNewFullscreen() {}
  virtual void ApplyNewTitle() {}
  virtual void LoadAndApplyIcon(const void* /*buffer*/, std::size_t /*size*/,
                                bool /*can_apply_state_to_platform*/) {}
  // The previous main menu is still alive during the call.
  virtual void ApplyNewMainMenu(MenuItem* /*old_main_menu*/) {}
  virtual void CompleteMainMenuItemsUpdateImpl() {}
  virtual void ApplyNewMouseCapture() {}
  virtual void ApplyNewMouseRelease() {}
  virtual void ApplyNewCursorVisibility(CursorVisibility /*old_cursor_visibility*/) {}
  virtual void FocusImpl() {}
  // A surface of one of the types in the mask, or null.
  virtual std::unique_ptr<Surface> CreateSurfaceImpl(std::uint32_t allowed_types) = 0;
  virtual void RequestPaintImpl() = 0;

  // True in kOpen and kClosing, the phases that deliver events and push state
  // to the platform window.
  bool CanSendEventsAndApplyState() const {
    return phase_ == Phase::kOpen || phase_ == Phase::kClosing;
  }
  bool IsInDispatch() const {
    return innermost_listener_dispatch_ != nullptr ||
           innermost_input_listener_dispatch_ != nullptr;
  }

  // The platform's notifications. Those taking a receiver may dispatch to
  // listeners and so may destroy the window; the caller tests its receiver.
  void SetDesiredLogicalSize(std::uint32_t width, std::uint32_t height) {
    desired_logical_width_ = width;
    desired_logical_height_ = height;
  }
  // Whether the size changed.
  bool OnActualSizeUpdate(std::uint32_t new_physical_width, std::uint32_t new_physical_height,
                          WindowDestructionReceiver& destruction_receiver);
  void OnBeforeClose(WindowDestructionReceiver& destruction_receiver);
  void OnAfterClose();
  void OnFocusUpdate(bool new_has_focus, WindowDestructionReceiver& destruction_receiver);
  void OnDpiChanged(UISetupEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnMonitorUpdate(MonitorUpdateEvent& e);
  void OnPaint(bool force_paint = false);
  // Replaces the presenter's surface: the old one is detached and destroyed,
  // a new one is made when asked for and the window is open.
  void OnSurfaceChanged(bool new_surface_potentially_exists);
  void OnFileDrop(FileDropEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnKeyDown(KeyEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnKeyUp(KeyEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnKeyChar(KeyEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnMouseDown(MouseEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnMouseMove(MouseEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnMouseUp(MouseEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnMouseWheel(MouseEvent& e, WindowDestructionReceiver& destruction_receiver);
  void OnTouchEvent(TouchEvent& e, WindowDestructionReceiver& destruction_receiver);
  void UpdateCachedDisplayRefresh();

 private:
  struct ListenerDispatch {
    ListenerDispatch* outer;
    std::size_t next_index;
  };
  using InputListenerMap = std::multimap<std::size_t, WindowInputListener*>;
  struct InputListenerDispatch {
    InputListenerDispatch* outer;
    // The entry whose listener is being called, or, after that entry was
    // removed, the entry that followed it.
    InputListenerMap::iterator position;
  };

  void SendEventToListeners(const std::function<void(WindowListener*)>& fn,
                            WindowDestructionReceiver& destruction_receiver);
  void PropagateEventThroughInputListeners(const std::function<bool(WindowInputListener*)>& fn,
                                           WindowDestructionReceiver& destruction_receiver);
  void EndDispatch();
  void EraseInputListener(InputListenerMap::iterator it);

  WindowedAppContext& app_context_;
  Phase phase_ = Phase::kClosed;
  WindowDestructionReceiver* innermost_destruction_receiver_ = nullptr;

  std::vector<WindowListener*> listeners_;  // order of addition, no duplicates
  InputListenerMap input_listeners_;        // at most one entry per listener
  ListenerDispatch* innermost_listener_dispatch_ = nullptr;
  InputListenerDispatch* innermost_input_listener_dispatch_ = nullptr;

  std::uint32_t desired_logical_width_;
  std::uint32_t desired_logical_height_;
  std::uint32_t actual_physical_width_ = 0;
  std::uint32_t actual_physical_height_ = 0;

  bool fullscreen_ = false;
  std::string title_;
  std::unique_ptr<MenuItem> main_menu_;
  std::uint32_t mouse_capture_request_count_ = 0;
  CursorVisibility cursor_visibility_ = CursorVisibility::kVisible;
  bool has_focus_ = false;

  Presenter* presenter_ = nullptr;
  std::unique_ptr<Surface> presenter_surface_;
  bool is_painting_ = false;
};

}  // namespace qel::ui
