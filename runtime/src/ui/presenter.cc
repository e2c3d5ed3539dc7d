// The presenter's connection to the window surface, its paint modes, the UI
// drawers, UI-thread painting and its pacing to the display's vertical blank.
// The guest output mailbox and the paint flow are in
// presenter_guest_output.cc.

#include "qel/ui/presenter.h"

#include <algorithm>
#include <iterator>

#include "qel/core/cvar.h"
#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/ui/surface.h"
#include "qel/ui/window.h"

QEL_DEFINE_BOOL(host_present_from_non_ui_thread, true, "UI/Presenter",
                "Allow presentation from non-UI thread");
QEL_DEFINE_BOOL(presenter_strict_guest_output_backpressure, false, "UI/Presenter",
                "Block guest output when it would replace an unpresented frame in the presenter "
                "mailbox");
// A value of 0 does not mean no wait: RefreshGuestOutput then waits without a time limit, until
// the frame is consumed or painting stops.
QEL_DEFINE_INT32(presenter_strict_guest_output_backpressure_timeout_ms, 100, "UI/Presenter",
                 "Maximum time strict guest output backpressure may wait before allowing a "
                 "mailbox frame replacement")
    .range(0, 1000);
QEL_DEFINE_BOOL(presenter_present_cadence_log, false, "UI/Presenter",
                "Log guest present cadence statistics every 600 swaps: average/max swap-to-swap "
                "interval, standard deviation, and frame-to-frame jitter (mean absolute "
                "successive difference). Attributes perceived judder to irregular present "
                "timing versus low frame rate.");
// Looked at only where the image would exceed the safe area. When off, the image then takes the
// whole surface on both axes and loses its aspect ratio.
QEL_DEFINE_BOOL(present_letterbox, true, "UI/Presenter",
                "Enable letterboxing for non-native aspect ratios");
// Has an effect only while overscan cutoff is allowed, and then only for 1 to 99; 0 and 100 both
// count as the whole axis.
QEL_DEFINE_INT32(present_safe_area_x, 100, "UI/Presenter",
                 "Horizontal safe area percentage (0-100)")
    .range(0, 100);
QEL_DEFINE_INT32(present_safe_area_y, 100, "UI/Presenter",
                 "Vertical safe area percentage (0-100)")
    .range(0, 100);
QEL_DEFINE_STRING(present_effect, "bilinear", "UI/Presenter", "Guest output effect: bilinear")
    .allowed({"bilinear"})
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(present_dither, false, "UI/Presenter",
                "Enable output dithering in the final present pass")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
// Copied into the paint configuration by InitializeCommonSurfaceIndependent, not read again for
// each frame.
QEL_DEFINE_BOOL(present_allow_overscan_cutoff, false, "UI/Presenter",
                "Allow overscan cutoff based on safe area settings")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);

namespace qel::ui {

namespace {
// Marks a drawer that has not run in any pass. The pass index counts up from a small value, so it
// does not meet this one in practice.
constexpr std::uint64_t kNeverDrawn = ~std::uint64_t{0};
}  // namespace

Presenter::Presenter(HostGpuLossCallback host_gpu_loss_callback)
    : host_gpu_loss_callback_(std::move(host_gpu_loss_callback)) {}

// The tick thread is stopped first, because it uses the output that is released further down. The
// join lasts until a vertical-blank wait in progress returns.
Presenter::~Presenter() {
  if (tick_thread_.joinable()) {
    {
      // Set under the mutex, so the tick thread cannot test the flag, miss the notification and
      // then go to sleep.
      std::lock_guard lock(tick_mutex_);
      tick_thread_shutdown_ = true;
    }
    tick_thread_wake_.notify_all();
    ui_tick_.notify_all();
    tick_thread_.join();
  }
  if (window_) {
    // Forget the window and the surface first, so that its SetPresenter finds
    // this presenter already detached and does not call back.
    Window* old_window = window_;
    window_ = nullptr;
    surface_ = nullptr;
    old_window->SetPresenter(nullptr);
  }
  {
    std::lock_guard lock(tick_mutex_);
    // The output goes before the factory it came from, the same order as in
    // UpdateSurfaceMonitorFromUIThread.
    tick_output_.reset();
  }
  output_factory_.reset();
}

void Presenter::FatalErrorHostGpuLossCallback(bool /*is_responsible*/, bool /*from_ui_thread*/) {
  FatalError("Graphics device lost (probably due to an internal error)");
}

// A repeated call reads the settings again but keeps the running tick thread; assigning over a
// joinable std::thread would terminate the process.
bool Presenter::InitializeCommonSurfaceIndependent() {
  {
    std::lock_guard lock(paint_config_mutex_);
    paint_config_.allow_overscan_cutoff = QEL_FLAG(present_allow_overscan_cutoff);
    // "bilinear" is the only effect the setting accepts.
    paint_config_.effect = GuestOutputPaintEffect::kBilinearEffect;
    paint_config_.dither = QEL_FLAG(present_dither);
  }
  if (!tick_thread_.joinable()) tick_thread_ = std::thread(&Presenter::UITickThread, this);
  return true;
}

// For callers on other threads. The UI-thread methods read the field without the lock, since the
// mode is changed only through SetPaintModeFromUIThread.
Presenter::PaintMode Presenter::paint_mode() const {
  std::lock_guard lock(paint_mode_mutex_);
  return paint_mode_;
}

MonitorHandle Presenter::GetWindowMonitorFromUIThread(const Window& window) const {
  return GetHostWindowMonitor(window);
}

std::unique_ptr<DisplayOutputFactory> Presenter::CreateDisplayOutputFactory() {
  return CreateHostDisplayOutputFactory();
}

// Attaching and detaching.

void Presenter::SetWindowSurfaceFromUIThread(Window* new_window, Surface* new_surface) {
  // With no window before and none now there is nothing to do, whatever surface is passed.
  if (new_window == window_ && (!new_window || new_surface == surface_)) return;
  if (surface_) {
    // Must come before the disconnection. The refresh thread presents with paint_mode_mutex_ held,
    // so once the mode has changed under that mutex, no present is still running on the old
    // connection.
    if (paint_mode_ != PaintMode::kNoPainting) SetPaintModeFromUIThread(PaintMode::kNoPainting);
    DisconnectPaintingFromSurfaceFromUIThread(SurfacePaintConnectionState::kNotConnected);
    surface_ = nullptr;
    // Without a surface this drops the monitor and the tick output.
    UpdateSurfaceMonitorFromUIThread(true);
  }
  if (new_window != window_) {
    if (window_) {
      Window* old_window = window_;
      window_ = nullptr;
      old_window->SetPresenter(nullptr);
    }
    window_ = new_window;
  }
  // A window may be attached without a surface; a later call with the same window and a surface
  // then completes the connection.
  if (!new_surface) return;
  surface_ = new_surface;
  UpdateSurfaceMonitorFromUIThread(true);
  bool repaint = false;
  UpdateSurfacePaintConnectionFromUIThread(&repaint, true);
  if (repaint) RequestPaintOrConnectionRecoveryViaWindow(true);
}

// Connecting painting to the surface.

void Presenter::DisconnectPaintingFromSurfaceFromUIThread(SurfacePaintConnectionState new_state) {
  // The back end is asked to disconnect only if it holds a connection, outdated or not. The common
  // state is reset in either case.
  if (surface_paint_connection_state_ == SurfacePaintConnectionState::kConnected ||
      surface_paint_connection_state_ == SurfacePaintConnectionState::kConnectedOutdated) {
    DisconnectPaintingFromSurfaceFromUIThreadImpl();
  }
  surface_paint_connection_state_ = new_state;
  surface_has_implicit_vsync_ = false;
  connected_width_ = 0;
  connected_height_ = 0;
}

// Connects or reconnects at the surface's current size; surface_ must not be null. The repaint
// flag is set when the content was lost or when there was no connection before. A caller that
// passes false for update_paint_mode has to bring the paint mode in line itself, as
// PaintFromUIThread does.
void Presenter::UpdateSurfacePaintConnectionFromUIThread(bool* repaint_needed_out,
                                                         bool update_paint_mode) {
  if (repaint_needed_out) *repaint_needed_out = false;
  // An unusable surface is not tried again. The state is left only through
  // SetWindowSurfaceFromUIThread, which resets it to not connected as it drops the surface.
  if (surface_paint_connection_state_ != SurfacePaintConnectionState::kSurfaceUnusable) {
    std::uint32_t width = 0, height = 0;
    // A surface without area, or one that cannot tell its size, is disconnected but stays
    // retryable, so the next resize can connect it.
    if (surface_->GetSize(width, height) && width && height) {
      SurfacePaintConnectionState previous_state = surface_paint_connection_state_;
      bool is_vsync_implicit = false;
      SurfacePaintConnectResult result = ConnectOrReconnectPaintingToSurfaceFromUIThread(
          *surface_, width, height,
          previous_state == SurfacePaintConnectionState::kConnected, is_vsync_implicit);
      switch (result) {
        case SurfacePaintConnectResult::kConnectSucceededContentLost:
        case SurfacePaintConnectResult::kConnectSucceeded:
          if (result == SurfacePaintConnectResult::kConnectSucceededContentLost &&
              repaint_needed_out) {
            *repaint_needed_out = true;
          }
          // Starts the suboptimal test of PaintAndPresent afresh for the new connection.
          presented_since_connection_ = false;
          surface_paint_connection_state_ = SurfacePaintConnectionState::kConnected;
          surface_has_implicit_vsync_ = is_vsync_implicit;
          connected_width_ = width;
          connected_height_ = height;
          // An outdated connection counts as an existing one here; only coming from no connection
          // calls for a repaint by itself.
          if (previous_state != SurfacePaintConnectionState::kConnected &&
              previous_state != SurfacePaintConnectionState::kConnectedOutdated &&
              repaint_needed_out) {
            *repaint_needed_out = true;
          }
          break;
        case SurfacePaintConnectResult::kConnectFailedRetryLater:
        case SurfacePaintConnectResult::kConnectFailedSurfaceUnusable:
          // The back end has let go of its swap chain on failure.
          surface_paint_connection_state_ =
              result == SurfacePaintConnectResult::kConnectFailedRetryLater
                  ? SurfacePaintConnectionState::kNotConnected
                  : SurfacePaintConnectionState::kSurfaceUnusable;
          surface_has_implicit_vsync_ = false;
          connected_width_ = 0;
          connected_height_ = 0;
          break;
      }
    } else {
      DisconnectPaintingFromSurfaceFromUIThread(SurfacePaintConnectionState::kNotConnected);
    }
  }
  if (update_paint_mode) {
    SetPaintModeFromUIThread(GetDesiredPaintModeFromUIThread(
        surface_paint_connection_state_ == SurfacePaintConnectionState::kConnected));
  }
}

void Presenter::OnSurfaceResizeFromUIThread() {
  if (!surface_) return;
  // The refresh thread must stop presenting to a swap chain being resized.
  if (paint_mode_ == PaintMode::kPaintGuestOutputOnRefreshThread) {
    // Taking the mode's mutex also waits for a present in progress on the refresh thread. The
    // update below picks the final mode.
    SetPaintModeFromUIThread(PaintMode::kPaintOnUIThread);
  }
  bool repaint = false;
  UpdateSurfacePaintConnectionFromUIThread(&repaint, true);
  // With drawers a repaint is asked for even if the content survived, so that the overlay is laid
  // out for the new size.
  if (repaint || !ui_drawers_.empty()) RequestPaintOrConnectionRecoveryViaWindow(true);
}

// Paint modes.

void Presenter::SetPaintModeFromUIThread(PaintMode mode) {
  // The mode is written under the mutex because RefreshGuestOutput reads it on another thread.
  if (mode != paint_mode_) {
    {
      std::lock_guard lock(paint_mode_mutex_);
      paint_mode_ = mode;
    }
    bool painting = mode != PaintMode::kNoPainting;
    // The exchange yields the former value, so producers are woken only on the step from painting
    // to not painting. The flag changes before the mutex is taken, so a producer either sees it in
    // its test or is already waiting when notified.
    if (painting_enabled_.exchange(painting, std::memory_order_acq_rel) && !painting) {
      // A producer waiting without limit for a painter stops waiting: none
      // will come until painting is connected again.
      std::lock_guard lock(mailbox_mutex_);
      mailbox_consumed_.notify_all();
    }
  }
  // Runs even for an unchanged mode, because the drawers or the implicit vertical sync may have
  // changed since the last call.
  UpdateUITicksNeededFromUIThread();
}

// The refresh thread may present only when the setting allows it, the surface does not pace
// presents itself and no drawer is registered. A single drawer is enough to move painting to the
// UI thread, where drawers run.
Presenter::PaintMode Presenter::GetDesiredPaintModeFromUIThread(bool is_paintable) const {
  if (!is_paintable) return PaintMode::kNoPainting;
  if (QEL_FLAG(host_present_from_non_ui_thread) && !surface_has_implicit_vsync_ &&
      ui_drawers_.empty()) {
    return PaintMode::kPaintGuestOutputOnRefreshThread;
  }
  return PaintMode::kPaintOnUIThread;
}

// Turns the back end's result into connection state. It runs on the UI thread, or on the refresh
// thread with paint_mode_mutex_ held. GPU loss passes through unchanged, because the callers
// report it after leaving the paint.
Presenter::PaintResult Presenter::PaintAndPresent(bool execute_ui_drawers) {
  PaintResult result = PaintAndPresentImpl(execute_ui_drawers);
  switch (result) {
    case PaintResult::kNotPresentedConnectionOutdated:
      surface_paint_connection_state_ = SurfacePaintConnectionState::kConnectedOutdated;
      break;
    case PaintResult::kPresentedSuboptimal:
      // A swap chain that is suboptimal from its first present is kept: it
      // would come back the same.
      if (presented_since_connection_) {
        // Reached only after a fully successful present on this connection. The sequence
        // presented, suboptimal leads to a reconnection, while suboptimal, suboptimal does not.
        surface_paint_connection_state_ = SurfacePaintConnectionState::kConnectedOutdated;
      }
      break;
    case PaintResult::kPresented:
      presented_since_connection_ = true;
      break;
    default:
      break;
  }
  return result;
}

void Presenter::ForceUIThreadPaintTick() {
  {
    std::lock_guard lock(tick_mutex_);
    // Stays set until a wait takes it, so a request made before the UI thread starts to wait is
    // not lost.
    force_tick_ = true;
  }
  // A UI thread waiting for a vertical blank goes at once.
  ui_tick_.notify_all();
}

// Merges requests: until PaintFromUIThread clears the flag, further calls return false and do not
// reach the window. The tick is forced before that test, so even a merged request releases a UI
// thread that is waiting.
bool Presenter::RequestPaintOrConnectionRecoveryViaWindow(bool force_ui_thread_paint_tick) {
  if (force_ui_thread_paint_tick) ForceUIThreadPaintTick();
  if (paint_requested_.exchange(true, std::memory_order_acq_rel)) return false;
  if (window_) window_->RequestPaint();
  return true;
}

// Painting on the UI thread.

void Presenter::PaintFromUIThread(bool force_paint) {
  if (!InSurfaceOnMonitorFromUIThread()) return;

  // While this is set, changes to drawers and configuration only leave a mark; the end of this
  // method turns the marks into new requests.
  in_paint_ = true;
  config_changed_during_paint_ = false;
  ui_paint_requested_during_paint_ = false;
  bool had_drawers = !ui_drawers_.empty();
  // Cleared before painting, so a frame published during the paint can raise a request of its own.
  bool paint_requested = paint_requested_.exchange(false, std::memory_order_acq_rel);

  PaintResult result = PaintResult::kNotPresented;
  bool reconnection_pending = false;
  // A plain window paint with no drawers and no request does nothing, since the refresh thread
  // then keeps the surface up to date.
  if (paint_requested || had_drawers || force_paint) {
    // A UI-thread paint and a refresh-thread present must not run at once.
    if (paint_mode_ == PaintMode::kPaintGuestOutputOnRefreshThread) {
      SetPaintModeFromUIThread(PaintMode::kPaintOnUIThread);
    }
    if (surface_paint_connection_state_ == SurfacePaintConnectionState::kConnectedOutdated) {
      UpdateSurfacePaintConnectionFromUIThread(nullptr, false);
    }
    if (surface_paint_connection_state_ == SurfacePaintConnectionState::kConnected) {
      // Needed when the mode was kNoPainting before the reconnection above. It also brings the
      // tick state up to date for the wait that follows.
      SetPaintModeFromUIThread(PaintMode::kPaintOnUIThread);
      WaitForUITickFromUIThread();
      result = PaintAndPresent(had_drawers);
      reconnection_pending =
          surface_paint_connection_state_ == SurfacePaintConnectionState::kConnectedOutdated;
    }
    // Covers both a failed reconnection and a connection that went out of date in this paint.
    // Until it is connected again, the refresh thread must not present.
    if (surface_paint_connection_state_ != SurfacePaintConnectionState::kConnected &&
        paint_mode_ != PaintMode::kNoPainting) {
      SetPaintModeFromUIThread(PaintMode::kNoPainting);
    }
  }

  if (paint_mode_ != PaintMode::kNoPainting) {
    // Hands painting back to the refresh thread if the last drawer removed itself during the
    // paint.
    SetPaintModeFromUIThread(GetDesiredPaintModeFromUIThread(true));
  }
  in_paint_ = false;

  if (result == PaintResult::kGpuLostExternally || result == PaintResult::kGpuLostResponsible) {
    if (host_gpu_loss_callback_) {
      host_gpu_loss_callback_(result == PaintResult::kGpuLostResponsible, true);
    }
    // No new paint is requested after a loss, as it would only run into the same lost device.
    return;
  }

  if (paint_mode_ != PaintMode::kNoPainting) {
    if (reconnection_pending || (had_drawers && ui_drawers_.empty()) ||
        config_changed_during_paint_) {
      // Also paints the last overlay away after it was removed.
      RequestPaintOrConnectionRecoveryViaWindow(true);
    } else if (ui_paint_requested_during_paint_ && !ui_drawers_.empty()) {
      // Not forced, so a drawer that asks for a repaint on each draw is held to one paint per
      // vertical blank.
      RequestPaintOrConnectionRecoveryViaWindow(false);
    }
  } else if (reconnection_pending) {
    RequestPaintOrConnectionRecoveryViaWindow(true);
  }
}

// Monitor tracking and vertical-blank pacing.

void Presenter::OnSurfaceMonitorUpdateFromUIThread(bool old_monitor_potentially_disconnected) {
  if (!surface_) return;
  UpdateSurfaceMonitorFromUIThread(old_monitor_potentially_disconnected);
}

// Finds the display whose vertical blank paces the UI. With force the output is looked up again
// even for an unchanged monitor handle, since the display behind it may have changed.
void Presenter::UpdateSurfaceMonitorFromUIThread(bool force) {
  MonitorHandle monitor =
      (surface_ && window_) ? GetWindowMonitorFromUIThread(*window_) : kNoMonitor;
  if (!force && monitor == surface_monitor_) return;
  surface_monitor_ = monitor;

  if (output_factory_ && !output_factory_->IsCurrent()) {
    std::shared_ptr<DisplayOutput> old_output;
    {
      std::lock_guard lock(tick_mutex_);
      // Moved out under the lock and released after it, so the tick thread is not held up by the
      // output's destruction.
      old_output = std::move(tick_output_);
    }
    old_output.reset();
    output_factory_.reset();
  }
  if (!output_factory_) {
    output_factory_ = CreateDisplayOutputFactory();
    if (!output_factory_) {
      QEL_LOG_ERROR(log::core(), "Presenter: Failed to create a DXGI factory");
    }
  }

  std::shared_ptr<DisplayOutput> new_output;
  if (output_factory_ && monitor != kNoMonitor) {
    new_output = output_factory_->GetOutputForMonitor(monitor);
  }
  bool wake_tick_thread = false;
  {
    std::lock_guard lock(tick_mutex_);
    if (new_output != tick_output_) {
      bool had_output = tick_output_ != nullptr;
      tick_output_ = std::move(new_output);
      // The tick thread sleeps on this condition only when it lacks an output or ticks are not
      // needed. Replacing one output by another therefore needs no wake-up.
      wake_tick_thread = !had_output && ticks_needed_ && !tick_thread_shutdown_ && tick_output_;
    }
  }
  if (wake_tick_thread) tick_thread_wake_.notify_all();
}

// Ticks are produced only while drawers are painted on a surface without its own vertical sync;
// guest output alone is not paced by them.
void Presenter::UpdateUITicksNeededFromUIThread() {
  bool needed = !surface_has_implicit_vsync_ && paint_mode_ != PaintMode::kNoPainting &&
                !ui_drawers_.empty();
  bool wake_tick_thread = false;
  {
    std::lock_guard lock(tick_mutex_);
    if (ticks_needed_ == needed) return;
    ticks_needed_ = needed;
    wake_tick_thread = needed && !tick_thread_shutdown_ && tick_output_;
  }
  if (wake_tick_thread) tick_thread_wake_.notify_all();
}

// Counts vertical blanks while ticks are needed and an output exists, and sleeps otherwise. The
// conditions are tested again after each wake-up, so a spurious one does no harm.
void Presenter::UITickThread() {
  std::unique_lock lock(tick_mutex_);
  while (!tick_thread_shutdown_) {
    if (!ticks_needed_ || !tick_output_) {
      tick_thread_wake_.wait(lock);
      continue;
    }
    // The wait runs without the lock, on a reference of its own: the UI
    // thread may replace the output meanwhile.
    std::shared_ptr<DisplayOutput> output = tick_output_;
    lock.unlock();
    bool waited = output->WaitForVerticalBlank();
    lock.lock();
    if (waited) {
      ++tick_count_;
    } else if (tick_output_ == output) {
      // Pacing stops until the next monitor update supplies an output.
      tick_output_.reset();
    }
    output.reset();
    // Also sent after a failed wait, so a waiting UI thread sees that the output is gone and
    // paints without pacing.
    ui_tick_.notify_all();
  }
}

// Returns at the next tick not yet consumed, at a forced tick, or as soon as ticks can no longer
// come. Must not be called with tick_mutex_ held.
void Presenter::WaitForUITickFromUIThread() {
  if (ui_drawers_.empty() || paint_mode_ == PaintMode::kNoPainting ||
      surface_has_implicit_vsync_) {
    return;
  }
  std::unique_lock lock(tick_mutex_);
  if (force_tick_) {
    force_tick_ = false;
    return;
  }
  std::uint64_t ticks_at_entry = tick_count_;
  while (ticks_needed_ && !tick_thread_shutdown_ && tick_output_) {
    if (tick_count_ > last_consumed_tick_) {
      // Missed ticks are not saved up: with 10 consumed and 15 counted at entry, 15 is stored. If
      // the thread enters at 15 with 15 consumed and wakes at 17, only 16 is stored, so the next
      // call returns at once instead of losing another interval.
      last_consumed_tick_ = std::min(tick_count_, ticks_at_entry + 1);
      return;
    }
    ui_tick_.wait(lock);
    if (force_tick_) {
      force_tick_ = false;
      return;
    }
  }
}

// UI drawers.

void Presenter::EraseUIDrawer(UIDrawerMap::iterator it) {
  // Steps the running pass past the entry before its iterator becomes invalid. Removals must go
  // through here, or ExecuteUIDrawersFromUIThread would follow a dead iterator.
  if (executing_drawers_ && it == next_drawer_) ++next_drawer_;
  ui_drawers_.erase(it);
}

Presenter::UIDrawerMap::iterator Presenter::FindUIDrawer(UIDrawer* drawer) {
  // The map is keyed by z-order, so finding a drawer by pointer takes a linear search.
  return std::find_if(ui_drawers_.begin(), ui_drawers_.end(),
                      [drawer](const auto& entry) { return entry.second.drawer == drawer; });
}

// Registers a drawer or moves a registered one to another z-order. Each z-order holds one drawer,
// and a taken place leaves the registration as it was.
void Presenter::AddUIDrawerFromUIThread(UIDrawer* drawer, std::uint64_t z_order) {
  if (!drawer) return;
  auto existing = FindUIDrawer(drawer);
  if (existing != ui_drawers_.end() && existing->first == z_order) return;
  auto holder = ui_drawers_.find(z_order);
  if (holder != ui_drawers_.end()) {
    // Checked before a registered drawer leaves its old place, so that a
    // refused move does not lose it.
    QEL_LOG_WARN(log::core(),
                 "Presenter: UI drawer z-order {} is already taken; drawer not registered",
                 z_order);
    return;
  }
  bool drawers_were_empty = ui_drawers_.empty();
  std::uint64_t last_draw = kNeverDrawn;
  if (existing != ui_drawers_.end()) {
    // Kept across the move, so a drawer that has already run in this pass and moves up is not
    // drawn twice.
    last_draw = existing->second.last_draw;
    EraseUIDrawer(existing);
  }
  auto inserted = ui_drawers_.emplace(z_order, UIDrawerReference{drawer, last_draw}).first;
  // A drawer added above the one being executed still runs in this pass.
  if (executing_drawers_ && z_order >= executing_z_order_ &&
      (next_drawer_ == ui_drawers_.end() || next_drawer_->first > z_order)) {
    // While 10 runs with 30 next, a new drawer at 20 becomes the next one; a new one at 5 waits
    // for the following pass.
    next_drawer_ = inserted;
  }
  HandleUIDrawersChangeFromUIThread(drawers_were_empty);
}

void Presenter::RemoveUIDrawerFromUIThread(UIDrawer* drawer) {
  auto it = FindUIDrawer(drawer);
  if (it == ui_drawers_.end()) return;
  EraseUIDrawer(it);
  // A drawer was just found and erased, so the map cannot have been empty before.
  HandleUIDrawersChangeFromUIThread(false);
}

void Presenter::HandleUIDrawersChangeFromUIThread(bool drawers_were_empty) {
  if (in_paint_) {
    if (!ui_drawers_.empty()) ui_paint_requested_during_paint_ = true;
    return;
  }
  if (paint_mode_ == PaintMode::kNoPainting) return;
  // True only on the step between no drawers and some, the only change that can move painting
  // between the two threads.
  if (ui_drawers_.empty() != drawers_were_empty) {
    SetPaintModeFromUIThread(ui_drawers_.empty() && !surface_has_implicit_vsync_ &&
                                     QEL_FLAG(host_present_from_non_ui_thread)
                                 ? PaintMode::kPaintGuestOutputOnRefreshThread
                                 : PaintMode::kPaintOnUIThread);
  }
  // Marked as requested, so that the paint also runs when the last drawer
  // went away and the overlay must be painted over.
  RequestPaintOrConnectionRecoveryViaWindow(true);
}

void Presenter::RequestUIPaintFromUIThread() {
  if (in_paint_) {
    ui_paint_requested_during_paint_ = true;
    return;
  }
  if (!ui_drawers_.empty() && paint_mode_ != PaintMode::kNoPainting && window_) {
    // The shared request flag is not needed: PaintFromUIThread paints whenever drawers exist.
    // Leaving the tick unforced keeps the paint paced.
    window_->RequestPaint();
  }
}

// Runs the drawers in ascending z-order, so higher ones are drawn later and on top. next_drawer_
// is a member so that adding and removing drawers can adjust it during the pass.
void Presenter::ExecuteUIDrawersFromUIThread(UIDrawContext& context) {
  executing_drawers_ = true;
  auto it = ui_drawers_.begin();
  while (it != ui_drawers_.end()) {
    next_drawer_ = std::next(it);
    if (it->second.last_draw != ui_draw_index_) {
      executing_z_order_ = it->first;
      // Marked before the call, so that a drawer moving itself within its own Draw carries the
      // mark along.
      it->second.last_draw = ui_draw_index_;
      // May add or remove drawers, this one included; next_drawer_ follows.
      it->second.drawer->Draw(context);
    }
    it = next_drawer_;
  }
  executing_drawers_ = false;
  ++ui_draw_index_;
}

}  // namespace qel::ui
