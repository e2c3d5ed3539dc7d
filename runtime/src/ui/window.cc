// The platform-neutral window: phases, listener dispatch that survives
// listeners changing or destroying the window, and the state kept while the
// platform window is closed.

#include "qel/ui/window.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/menu_item.h"
#include "qel/ui/presenter.h"
#include "qel/ui/surface.h"

namespace qel::ui {
namespace {

constexpr VirtualKey kVirtualKeyF10 = 0x79;

// Written on the UI thread; other threads may read a stale value.
std::atomic<float> cached_display_refresh_hz{0.0f};

// Keys down on the program's windows, by virtual-key code. Kept from the
// windows' own key events rather than asked of the system, so that keys typed
// into other programs stay private. Written on the UI thread, read by any
// (guest threads poll marker keys).
std::array<std::atomic<bool>, 256> host_keys_down{};

// Codes of 256 and above are dropped, as the table has no slot for them. Relaxed order is enough
// because each flag stands alone and publishes no other data.
void SetHostKeyDown(VirtualKey key, bool down) {
  if (key < host_keys_down.size()) host_keys_down[key].store(down, std::memory_order_relaxed);
}

// The pointer over the focused window, from its mouse events, for the same
// reason. Written on the UI thread, read by any.
std::mutex host_pointer_mutex;
HostPointer host_pointer;        // guarded by host_pointer_mutex
bool host_pointer_seen = false;  // guarded by host_pointer_mutex

// Records the position of a mouse event and, for a press or a release, the
// state of its button.
void NoteHostPointer(const MouseEvent& e, bool button_event, bool down) {
  // Position and buttons change under one lock, so a reader on another thread gets them from the
  // same moment.
  std::lock_guard lock(host_pointer_mutex);
  host_pointer.x = e.x();
  host_pointer.y = e.y();
  host_pointer_seen = true;
  // A move leaves the buttons as the last press or release set them.
  if (!button_event) return;
  switch (e.button()) {
    case MouseEvent::Button::kLeft:
      host_pointer.left = down;
      break;
    case MouseEvent::Button::kRight:
      host_pointer.right = down;
      break;
    case MouseEvent::Button::kMiddle:
      host_pointer.middle = down;
      break;
    // Other buttons update the position only.
    default:
      break;
  }
}

// Without focus the window hears no key-up: a key released meanwhile would
// stay down. The pointer is forgotten likewise.
void ClearHostKeysDown() {
  // The flags are cleared one by one, so another thread may briefly see some keys up and others
  // still down.
  for (std::atomic<bool>& down : host_keys_down) down.store(false, std::memory_order_relaxed);
  std::lock_guard lock(host_pointer_mutex);
  host_pointer = HostPointer{};
  host_pointer_seen = false;
}

}  // namespace

// A code outside the table reads as up.
bool IsHostKeyDown(VirtualKey key) {
  return key < host_keys_down.size() && host_keys_down[key].load(std::memory_order_relaxed);
}

// Returns false and leaves out untouched until a mouse event reaches a focused window, and again
// once the focus is lost.
bool GetHostPointer(HostPointer& out) {
  std::lock_guard lock(host_pointer_mutex);
  if (!host_pointer_seen) return false;
  out = host_pointer;
  return true;
}

// Receivers form a stack threaded through the window: each is a local of an operation in progress
// and links to the one that was innermost before it. They must end in reverse order of creation,
// which scoping gives them.
Window::WindowDestructionReceiver::WindowDestructionReceiver(Window* window)
    : window_(window), outer_receiver_(window->innermost_destruction_receiver_) {
  window->innermost_destruction_receiver_ = this;
}

Window::WindowDestructionReceiver::~WindowDestructionReceiver() {
  // Once the window's destructor has nulled window_, the window must not be touched, not even to
  // unlink.
  if (window_) window_->innermost_destruction_receiver_ = outer_receiver_;
}

// The null test comes first because the second half reads the window. True also for a live window
// that has stopped sending events, so code that must still tidy up the window's state has to ask
// IsWindowDestroyed instead.
bool Window::WindowDestructionReceiver::IsWindowDestroyedOrStopsEvents() const {
  return !window_ || !window_->CanSendEventsAndApplyState();
}

Window::Window(WindowedAppContext& app_context, std::string_view title,
               std::uint32_t desired_logical_width, std::uint32_t desired_logical_height)
    : app_context_(app_context),
      desired_logical_width_(desired_logical_width),
      desired_logical_height_(desired_logical_height),
      title_(title) {}

// The derived part is already gone when this runs, so none of the platform's Impl methods may be
// called from here.
Window::~Window() {
  phase_ = Phase::kDeleting;
  if (has_focus_) ClearHostKeysDown();
  if (presenter_) {
    if (presenter_surface_) {
      // The presenter is told to let go of the surface while the surface still exists.
      presenter_->SetWindowSurfaceFromUIThread(this, nullptr);
      presenter_surface_.reset();
    }
    Presenter* old_presenter = presenter_;
    // Cleared before the call, so that a SetPresenter(nullptr) made from inside it returns at its
    // first test.
    presenter_ = nullptr;
    old_presenter->SetWindowSurfaceFromUIThread(nullptr, nullptr);
  }
  // Every operation still on the stack learns that the window is gone.
  for (WindowDestructionReceiver* receiver = innermost_destruction_receiver_; receiver;
       receiver = receiver->outer_receiver_) {
    // This is what the operations up the stack test for after each callback, and it turns the
    // receivers' own destructors into no-ops.
    receiver->window_ = nullptr;
  }
  innermost_destruction_receiver_ = nullptr;
}

// Returns false only when OpenImpl fails on a window that still exists. A window closed or
// destroyed on the way gives true, so true doesn't mean that the window is open now. A window
// closed inside a running dispatch is not yet kClosed, and can't be opened again until that
// dispatch ends.
bool Window::Open() {
  if (phase_ != Phase::kClosed) return true;
  // The size and focus of an earlier opening are forgotten, so that what the platform reports
  // during OpenImpl is compared with a blank window.
  actual_physical_width_ = 0;
  actual_physical_height_ = 0;
  has_focus_ = false;
  phase_ = Phase::kOpening;
  WindowDestructionReceiver destruction_receiver(this);
  bool opened = OpenImpl();
  // Tested before anything else, because setting phase_ would write into a destroyed object.
  if (destruction_receiver.IsWindowDestroyed()) return true;
  if (!opened) {
    phase_ = Phase::kClosed;
    return false;
  }
  // Closed by the platform while it was being created.
  if (phase_ != Phase::kOpening) return true;

  // Must be set before OnSurfaceChanged below, which creates a surface only in kOpen.
  phase_ = Phase::kOpen;
  UpdateCachedDisplayRefresh();
  if (presenter_surface_) {
    presenter_->OnSurfaceMonitorUpdateFromUIThread(true);
    if (destruction_receiver.IsWindowDestroyedOrStopsEvents()) return true;
  }

  // What the platform reported while opening, now as the opening events.
  UISetupEvent e(this, true);
  // One event object serves the whole sequence: opened, DPI, size, then focus if it was gained. A
  // listener that closes or destroys the window in one step cancels the steps after it.
  SendEventToListeners([&e](WindowListener* listener) { listener->OnOpened(e); },
                       destruction_receiver);
  if (destruction_receiver.IsWindowDestroyedOrStopsEvents()) return true;
  SendEventToListeners([&e](WindowListener* listener) { listener->OnDpiChanged(e); },
                       destruction_receiver);
  if (destruction_receiver.IsWindowDestroyedOrStopsEvents()) return true;
  SendEventToListeners([&e](WindowListener* listener) { listener->OnResize(e); },
                       destruction_receiver);
  if (destruction_receiver.IsWindowDestroyedOrStopsEvents()) return true;
  if (has_focus_) {
    SendEventToListeners([&e](WindowListener* listener) { listener->OnGotFocus(e); },
                         destruction_receiver);
    if (destruction_receiver.IsWindowDestroyedOrStopsEvents()) return true;
  }

  // Last, so that listeners know the DPI and size before a surface exists. This also gives a
  // surface to a presenter set while the window was closed, which SetPresenter could only attach
  // without one.
  OnSurfaceChanged(true);
  return true;
}

void Window::AddListener(WindowListener* listener) {
  // A listener is held once however often it is added, so one removal is enough.
  if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return;
  // A dispatch in progress reaches it: its loop re-reads the size.
  listeners_.push_back(listener);
}

void Window::RemoveListener(WindowListener* listener) {
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it == listeners_.end()) return;
  std::size_t index = static_cast<std::size_t>(it - listeners_.begin());
  // Keep every running dispatch on the listener it would call next.
  for (ListenerDispatch* dispatch = innermost_listener_dispatch_; dispatch;
       dispatch = dispatch->outer) {
    // next_index is one past the listener being called. With three listeners and the second one
    // running it is 2: removing the first or the second lowers it to 1, where the third now sits;
    // removing the third leaves it at 2, the new size, and the loop ends.
    if (dispatch->next_index > index) --dispatch->next_index;
  }
  listeners_.erase(it);
}

// A listener has one entry. Adding it again with another z-order moves it; with the same z-order
// it keeps its place among its equals.
void Window::AddInputListener(WindowInputListener* listener, std::size_t z_order) {
  auto it = std::find_if(input_listeners_.begin(), input_listeners_.end(),
                         [listener](const auto& entry) { return entry.second == listener; });
  if (it != input_listeners_.end()) {
    if (it->first == z_order) return;
    EraseInputListener(it);
  }
  // After existing entries of equal z-order; a walk in progress reaches it
  // when it lies below the listener being called.
  input_listeners_.emplace(z_order, listener);
}

void Window::RemoveInputListener(WindowInputListener* listener) {
  auto it = std::find_if(input_listeners_.begin(), input_listeners_.end(),
                         [listener](const auto& entry) { return entry.second == listener; });
  if (it == input_listeners_.end()) return;
  EraseInputListener(it);
}

void Window::EraseInputListener(InputListenerMap::iterator it) {
  // A walk standing on the entry goes on with the one below it.
  for (InputListenerDispatch* dispatch = innermost_input_listener_dispatch_; dispatch;
       dispatch = dispatch->outer) {
    // The walk steps down before each call, so position has to move up here. With z-orders 0, 1
    // and 2 and the walk standing on 1, erasing that entry sets position to 2, and the next step
    // lands on 0.
    if (dispatch->position == it) dispatch->position = std::next(it);
  }
  input_listeners_.erase(it);
}

// The new value is stored first and applied only if the window can take it now; otherwise it is
// read from the stored state when the platform window is created. SetFullscreen and
// SetCursorVisibility follow the same pattern.
void Window::SetTitle(std::string_view title) {
  if (title == title_) return;
  title_ = title;
  if (CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    ApplyNewTitle();
  }
}

void Window::SetFullscreen(bool new_fullscreen) {
  if (fullscreen_ == new_fullscreen) return;
  // Set before the platform call, so that a platform which can't make the switch may call
  // SetFullscreen(false) from inside it and have that count as a change.
  fullscreen_ = new_fullscreen;
  if (CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    ApplyNewFullscreen();
  }
}

void Window::SetIcon(const void* buffer, std::size_t size) {
  // A null buffer and a zero size both mean no icon; either one is turned into the pair of null
  // and 0.
  if (!buffer) size = 0;
  if (!size) buffer = nullptr;
  WindowDestructionReceiver destruction_receiver(this);
  // Called even when the window can't take the icon now, unlike the other setters, because the
  // bytes are not kept here: the platform side has to decode and store them.
  LoadAndApplyIcon(buffer, size, CanSendEventsAndApplyState());
}

void Window::SetMainMenu(std::unique_ptr<MenuItem> new_main_menu) {
  if (new_main_menu.get() == main_menu_.get()) {
    // The caller handed the current menu back; ownership stays here.
    (void)new_main_menu.release();
    return;
  }
  // A local owner, so the old menu outlives the platform call even if the window is destroyed
  // inside it.
  std::unique_ptr<MenuItem> old_main_menu = std::move(main_menu_);
  main_menu_ = std::move(new_main_menu);
  if (CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    ApplyNewMainMenu(old_main_menu.get());
  }
  // The old menu goes with this scope, after the platform let it go.
}

void Window::CompleteMainMenuItemsUpdate() {
  if (main_menu_ && CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    CompleteMainMenuItemsUpdateImpl();
  }
}

void Window::SetMainMenuEnabled(bool enabled) {
  if (!main_menu_) return;
  WindowDestructionReceiver destruction_receiver(this);
  main_menu_->SetEnabled(enabled);
  if (destruction_receiver.IsWindowDestroyed()) return;
  // The menu is tested again because code reached from SetEnabled may have replaced it or closed
  // the window.
  if (main_menu_ && CanSendEventsAndApplyState()) CompleteMainMenuItemsUpdateImpl();
}

// Requests are counted, so every capture needs its own release: after two captures the first
// release only lowers the count to 1, and the second reaches the platform. Requests made while the
// window is closed count too, and are applied on opening.
void Window::CaptureMouse() {
  ++mouse_capture_request_count_;
  if (CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    ApplyNewMouseCapture();
  }
}

void Window::ReleaseMouse() {
  // A release without a capture is ignored, so that it can't cancel a later one.
  if (!mouse_capture_request_count_) return;
  --mouse_capture_request_count_;
  if (!mouse_capture_request_count_ && CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    ApplyNewMouseRelease();
  }
}

void Window::SetCursorVisibility(CursorVisibility new_cursor_visibility) {
  if (cursor_visibility_ == new_cursor_visibility) return;
  // The platform hook needs the old mode to know whether an auto-hide timer may have to be
  // stopped.
  CursorVisibility old_cursor_visibility = cursor_visibility_;
  cursor_visibility_ = new_cursor_visibility;
  if (CanSendEventsAndApplyState()) {
    WindowDestructionReceiver destruction_receiver(this);
    ApplyNewCursorVisibility(old_cursor_visibility);
  }
}

// This only asks for the focus; has_focus_ changes when the platform reports it through
// OnFocusUpdate.
void Window::Focus() {
  if (has_focus_ || !CanSendEventsAndApplyState()) return;
  WindowDestructionReceiver destruction_receiver(this);
  FocusImpl();
}

void Window::SetPresenter(Presenter* presenter) {
  if (presenter == presenter_) return;
  WindowDestructionReceiver destruction_receiver(this);
  if (presenter_) {
    // Forget it first: the presenter calls SetPresenter(null) back when it
    // leaves a window, and must find itself already detached.
    Presenter* old_presenter = presenter_;
    presenter_ = nullptr;
    old_presenter->SetWindowSurfaceFromUIThread(nullptr, nullptr);
    if (destruction_receiver.IsWindowDestroyed()) return;
    // Freed only after the presenter has let go of it. If the window was destroyed inside that
    // call, its destructor has done this already.
    presenter_surface_.reset();
  }
  presenter_ = presenter;
  if (!presenter_) return;
  std::uint32_t surface_types = presenter_->GetSupportedSurfaceTypes();
  if (destruction_receiver.IsWindowDestroyed()) return;
  // In the other phases the presenter is attached without a surface, and OnSurfaceChanged supplies
  // one at the end of Open.
  if (phase_ == Phase::kOpen) {
    presenter_surface_ = CreateSurfaceImpl(surface_types);
    if (destruction_receiver.IsWindowDestroyed()) return;
  }
  // Handed over even when null: the presenter learns its window.
  presenter_->SetWindowSurfaceFromUIThread(this, presenter_surface_.get());
}

void Window::RequestPaint() {
  // Requests made without a surface are dropped, not kept for later.
  if (presenter_surface_) RequestPaintImpl();
}

// 0 until a window has learned a rate, then the last known one, even after that window has closed.
float Window::CachedDisplayRefreshHz() {
  return cached_display_refresh_hz.load(std::memory_order_relaxed);
}

// Stays below the refresh rate by 5% or 4 Hz, whichever is more, and rounds down: 60 Hz gives 56,
// and 144 Hz gives 136 (144 less 7.2 is 136.8). The 5% takes over above 80 Hz.
float Window::AutoFrameCapHz(float refresh_hz) {
  // Written as a negated comparison so that NaN gives 0 as well as rates below 30.
  if (!(refresh_hz >= 30.0f)) return 0.0f;
  return std::floor(refresh_hz - std::max(refresh_hz * 0.05f, 4.0f));
}

void Window::UpdateCachedDisplayRefresh() {
  float refresh_hz = QueryDisplayRefreshHzImpl();
  // An unknown rate, reported as 0, leaves the last good one in place.
  if (refresh_hz > 0.0f) cached_display_refresh_hz.store(refresh_hz, std::memory_order_relaxed);
}

// Returns whether the size changed. It is true as well when the window was destroyed on the way,
// so the caller must ask the receiver before using the window again.
bool Window::OnActualSizeUpdate(std::uint32_t new_physical_width,
                                std::uint32_t new_physical_height,
                                WindowDestructionReceiver& destruction_receiver) {
  if (new_physical_width == actual_physical_width_ &&
      new_physical_height == actual_physical_height_) {
    return false;
  }
  actual_physical_width_ = new_physical_width;
  actual_physical_height_ = new_physical_height;
  if (presenter_surface_) {
    // The presenter hears of the new size before the listeners, so a paint that they start finds
    // it informed.
    presenter_->OnSurfaceResizeFromUIThread();
    if (destruction_receiver.IsWindowDestroyed()) return true;
  }
  UISetupEvent e(this);
  SendEventToListeners([&e](WindowListener* listener) { listener->OnResize(e); },
                       destruction_receiver);
  return true;
}

// First half of a close; the platform destroys its window between this and OnAfterClose. Listeners
// hear of the lost focus and then of the closing while the platform window still exists, and the
// surface goes after them, ahead of the native window it was made from.
void Window::OnBeforeClose(WindowDestructionReceiver& destruction_receiver) {
  if (phase_ == Phase::kOpening) {
    // Listeners have not been told of the opening yet, so there is nothing to take back. Open sees
    // the changed phase after OpenImpl and sends no events.
    phase_ = Phase::kPlatformClosing;
    return;
  }
  if (phase_ != Phase::kOpen) return;
  phase_ = Phase::kClosing;
  if (has_focus_) {
    has_focus_ = false;
    ClearHostKeysDown();
    UISetupEvent e(this);
    SendEventToListeners([&e](WindowListener* listener) { listener->OnLostFocus(e); },
                         destruction_receiver);
    if (destruction_receiver.IsWindowDestroyed()) return;
  }
  {
    UIEvent e(this);
    SendEventToListeners([&e](WindowListener* listener) { listener->OnClosing(e); },
                         destruction_receiver);
    if (destruction_receiver.IsWindowDestroyed()) return;
  }
  if (presenter_ && presenter_surface_) {
    presenter_->SetWindowSurfaceFromUIThread(this, nullptr);
    if (destruction_receiver.IsWindowDestroyed()) return;
    presenter_surface_.reset();
  }
  phase_ = Phase::kPlatformClosing;
}

// While a dispatch is still on the stack the phase waits in kClosedDispatching, which keeps a
// listener from opening the window again underneath a loop that is still walking the lists.
void Window::OnAfterClose() {
  if (phase_ != Phase::kPlatformClosing) return;
  phase_ = IsInDispatch() ? Phase::kClosedDispatching : Phase::kClosed;
}

void Window::OnFocusUpdate(bool new_has_focus, WindowDestructionReceiver& destruction_receiver) {
  if (new_has_focus == has_focus_) return;
  has_focus_ = new_has_focus;
  if (has_focus_) {
    // The window may be on another display than when the rate was last asked for.
    UpdateCachedDisplayRefresh();
  } else {
    // Before the listeners run, so that in OnLostFocus IsHostKeyDown already reports every key as
    // up.
    ClearHostKeysDown();
  }
  UISetupEvent e(this);
  if (has_focus_) {
    SendEventToListeners([&e](WindowListener* listener) { listener->OnGotFocus(e); },
                         destruction_receiver);
  } else {
    SendEventToListeners([&e](WindowListener* listener) { listener->OnLostFocus(e); },
                         destruction_receiver);
  }
}

void Window::OnDpiChanged(UISetupEvent& e, WindowDestructionReceiver& destruction_receiver) {
  SendEventToListeners([&e](WindowListener* listener) { listener->OnDpiChanged(e); },
                       destruction_receiver);
}

// Goes to the presenter alone; listeners are not told of monitor changes.
void Window::OnMonitorUpdate(MonitorUpdateEvent& e) {
  if (presenter_surface_) {
    presenter_->OnSurfaceMonitorUpdateFromUIThread(e.old_monitor_potentially_disconnected());
  }
}

void Window::OnPaint(bool force_paint) {
  // A paint started from inside a paint is dropped, not queued.
  if (is_painting_) return;
  is_painting_ = true;
  if (presenter_surface_) {
    WindowDestructionReceiver destruction_receiver(this);
    presenter_->PaintFromUIThread(force_paint);
    // The flag is a member of the window, so it must not be reset once the window is gone.
    if (destruction_receiver.IsWindowDestroyed()) return;
  }
  is_painting_ = false;
}

// Replaces the surface: the old one is withdrawn and freed before a new one is made. With false it
// stops after the first half, as a platform window needs just before it goes away.
void Window::OnSurfaceChanged(bool new_surface_potentially_exists) {
  if (!presenter_) return;
  WindowDestructionReceiver destruction_receiver(this);
  if (presenter_surface_) {
    presenter_->SetWindowSurfaceFromUIThread(this, nullptr);
    if (destruction_receiver.IsWindowDestroyed()) return;
    presenter_surface_.reset();
  }
  // presenter_ is tested again because the call above may have led to SetPresenter(nullptr).
  if (!new_surface_potentially_exists || !presenter_) return;
  std::uint32_t surface_types = presenter_->GetSupportedSurfaceTypes();
  if (destruction_receiver.IsWindowDestroyed()) return;
  if (phase_ == Phase::kOpen) {
    presenter_surface_ = CreateSurfaceImpl(surface_types);
    if (destruction_receiver.IsWindowDestroyed()) return;
  }
  // Unlike in SetPresenter, a null surface is not handed over: the presenter learned its window
  // there.
  if (presenter_surface_ && presenter_) {
    presenter_->SetWindowSurfaceFromUIThread(this, presenter_surface_.get());
  }
}

void Window::OnFileDrop(FileDropEvent& e, WindowDestructionReceiver& destruction_receiver) {
  SendEventToListeners([&e](WindowListener* listener) { listener->OnFileDrop(e); },
                       destruction_receiver);
}

void Window::OnKeyDown(KeyEvent& e, WindowDestructionReceiver& destruction_receiver) {
  // Recorded before the dispatch, so a listener that handles the key can't hide it from
  // IsHostKeyDown.
  SetHostKeyDown(e.virtual_key(), true);
  // The game's demo-path tooling marks milestones with a raw F10 press; the
  // key still reaches the listeners.
  if (!e.prev_state() && e.virtual_key() == kVirtualKeyF10 &&
      (cvar::Query<bool>("sorvane_demo_path") || cvar::Query<bool>("sorvane_demo_path_probe"))) {
    // Repeats of a held key have prev_state set and log nothing more.
    QEL_LOG_WARN(log::core(), "Sorvane demo path: raw F10 milestone marker");
  }
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnKeyDown(e);
        return e.is_handled();
      },
      destruction_receiver);
}

void Window::OnKeyUp(KeyEvent& e, WindowDestructionReceiver& destruction_receiver) {
  SetHostKeyDown(e.virtual_key(), false);
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnKeyUp(e);
        return e.is_handled();
      },
      destruction_receiver);
}

// The event carries a character, not a key code, so the key table is left alone. The letter y, for
// example, is 0x79, which as a key code is F10.
void Window::OnKeyChar(KeyEvent& e, WindowDestructionReceiver& destruction_receiver) {
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnKeyChar(e);
        return e.is_handled();
      },
      destruction_receiver);
}

void Window::OnMouseDown(MouseEvent& e, WindowDestructionReceiver& destruction_receiver) {
  // Without focus the position is not recorded, though the listeners still get the event.
  if (has_focus_) NoteHostPointer(e, true, true);
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnMouseDown(e);
        return e.is_handled();
      },
      destruction_receiver);
}

void Window::OnMouseMove(MouseEvent& e, WindowDestructionReceiver& destruction_receiver) {
  // The last argument has no effect for a move, as NoteHostPointer returns before it reads it.
  if (has_focus_) NoteHostPointer(e, false, false);
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnMouseMove(e);
        return e.is_handled();
      },
      destruction_receiver);
}

void Window::OnMouseUp(MouseEvent& e, WindowDestructionReceiver& destruction_receiver) {
  if (has_focus_) NoteHostPointer(e, true, false);
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnMouseUp(e);
        return e.is_handled();
      },
      destruction_receiver);
}

// The wheel leaves the recorded pointer as it is.
void Window::OnMouseWheel(MouseEvent& e, WindowDestructionReceiver& destruction_receiver) {
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnMouseWheel(e);
        return e.is_handled();
      },
      destruction_receiver);
}

void Window::OnTouchEvent(TouchEvent& e, WindowDestructionReceiver& destruction_receiver) {
  PropagateEventThroughInputListeners(
      [&e](WindowInputListener* listener) {
        listener->OnTouchEvent(e);
        return e.is_handled();
      },
      destruction_receiver);
}

// Calls the listeners in the order they were added. The loop's position lives in a stack record
// linked into the window, where RemoveListener can correct it; nested dispatches each have their
// own record.
void Window::SendEventToListeners(const std::function<void(WindowListener*)>& fn,
                                  WindowDestructionReceiver& destruction_receiver) {
  if (!CanSendEventsAndApplyState()) return;
  ListenerDispatch dispatch{innermost_listener_dispatch_, 0};
  innermost_listener_dispatch_ = &dispatch;
  while (dispatch.next_index < listeners_.size()) {
    // Advanced before the call, so that when a listener removes itself the index is moved back
    // onto its successor.
    WindowListener* listener = listeners_[dispatch.next_index++];
    fn(listener);
    // The dispatch record went with the window.
    if (destruction_receiver.IsWindowDestroyed()) return;
    // The window still exists here, so the loop is left by break and the record is unlinked below;
    // returning would leave the window pointing at a dead local.
    if (!CanSendEventsAndApplyState()) break;
  }
  innermost_listener_dispatch_ = dispatch.outer;
  EndDispatch();
}

// Walks from the highest z-order down, and among equals from the latest added, until a listener
// handles the event. A listener added above the one being called is not reached by this walk.
void Window::PropagateEventThroughInputListeners(
    const std::function<bool(WindowInputListener*)>& fn,
    WindowDestructionReceiver& destruction_receiver) {
  if (!CanSendEventsAndApplyState()) return;
  InputListenerDispatch dispatch{innermost_input_listener_dispatch_, input_listeners_.end()};
  innermost_input_listener_dispatch_ = &dispatch;
  while (dispatch.position != input_listeners_.begin()) {
    --dispatch.position;
    bool handled = fn(dispatch.position->second);
    if (destruction_receiver.IsWindowDestroyed()) return;
    if (handled || !CanSendEventsAndApplyState()) break;
  }
  innermost_input_listener_dispatch_ = dispatch.outer;
  EndDispatch();
}

// Must run after the caller has unlinked its own record; otherwise IsInDispatch would still count
// it and the phase would stay in kClosedDispatching.
void Window::EndDispatch() {
  // A close that happened inside a dispatch completes once the last one ends.
  if (phase_ == Phase::kClosedDispatching && !IsInDispatch()) phase_ = Phase::kClosed;
}

}  // namespace qel::ui
