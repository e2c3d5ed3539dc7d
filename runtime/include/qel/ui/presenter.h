#pragma once

// Shows the guest output (the emulated GPU's output image) in a window and
// draws the UI drawers over it; the base of the host graphics providers'
// presenters.
//
// The base owns what does not depend on the host graphics API:
// - the connection of painting to the window's surface (connect, reconnect
//   after resizes and outdated swap chains, disconnect), driven by the window
//   on the UI thread;
// - the paint mode: while no UI drawer is registered the thread that
//   refreshes the guest output may present it at once; otherwise the UI
//   thread paints;
// - the UI drawers, ordered by a unique z-order, and their execution in each
//   UI-thread paint;
// - pacing of UI-thread paints to the vertical blank of the window's monitor
//   through a tick thread of its own (display_output.h);
// - a three-slot mailbox of guest output images that the "GPU Commands"
//   thread refreshes once per guest swap and the painters consume, optional
//   strict backpressure on it, the paint flow arithmetic that places the
//   image in the render target, and the guest frame statistics;
// - reporting a lost host graphics device through a callback.
// A host presenter implements the virtual operations below and calls
// InitializeCommonSurfaceIndependent from its own initialisation.
//
// Threads: operations named ...FromUIThread and the connect and disconnect
// operations run on the UI thread; RefreshGuestOutput runs on one producer
// thread at a time; the statistics producers run on the GPU command thread;
// GetLastPaintedGuestOutputRect, GetGuestFrameStats and the statistics
// switches may be called from any thread. The window owns the surface; the
// presenter borrows it while attached. A presenter destroyed while attached
// detaches itself from its window; drawers are not notified.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "qel/ui/display_output.h"
#include "qel/ui/ui_drawer.h"

namespace qel::ui {

class Surface;
class Window;
struct RawImage;

class Presenter {
 public:
  // Arguments: the loss was the presenter's own fault (the device was reset
  // or lost rather than removed from outside), the call comes from the UI
  // thread.
  using HostGpuLossCallback = std::function<void(bool is_responsible, bool from_ui_thread)>;

  enum class PaintMode : std::uint32_t {
    kNoPainting = 0,                        // no connected surface
    kPaintOnUIThread = 1,                   // every paint happens on the UI thread
    kPaintGuestOutputOnRefreshThread = 2,   // the refreshing thread presents at once
  };

  enum class SurfacePaintConnectionState : std::uint32_t {
    kNotConnected = 0,        // retried on the next resize or surface change
    kSurfaceUnusable = 1,     // not retried until the surface changes
    kConnected = 2,
    kConnectedOutdated = 3,   // re-created before the next UI-thread paint
  };

  enum class SurfacePaintConnectResult : std::uint32_t {
    kConnectSucceeded = 0,
    kConnectSucceededContentLost = 1,   // the surface must be repainted
    kConnectFailedRetryLater = 2,
    kConnectFailedSurfaceUnusable = 3,
  };

  enum class PaintResult : std::uint32_t {
    kPresented = 0,
    kPresentedSuboptimal = 1,             // the swap chain no longer fits the surface well
    kNotPresented = 2,                    // failure, or nothing to do
    kNotPresentedConnectionOutdated = 3,  // the swap chain must be re-created
    kGpuLostExternally = 4,               // the device was removed
    kGpuLostResponsible = 5,              // the device was reset or lost
  };

  enum class GuestOutputPaintEffect : std::uint32_t {
    kBilinearEffect = 0,
    kBilinearDitherEffect = 1,
  };

  // One mailbox slot. Valid only when all four sizes are non-zero.
  struct GuestOutputProperties {
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    // The display the image is meant for; only the ratio is used.
    std::uint32_t aspect_width = 0;
    std::uint32_t aspect_height = 0;
    // 8 bits per colour component; set by the refresher.
    bool is_8_bit = false;

    bool IsValid() const {
      return image_width && image_height && aspect_width && aspect_height;
    }
  };

  struct GuestOutputPaintConfig {
    bool allow_overscan_cutoff = false;
    GuestOutputPaintEffect effect = GuestOutputPaintEffect::kBilinearEffect;
    bool dither = false;
  };

  // Where and how the guest output is drawn into a render target.
  struct GuestOutputPaintFlow {
    static constexpr std::size_t kMaxEffects = 1;
    static constexpr std::size_t kMaxLetterboxClearRectangles = 4;

    struct Rectangle {
      std::uint32_t x = 0;
      std::uint32_t y = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      bool operator==(const Rectangle&) const = default;
    };

    GuestOutputProperties properties;
    // 0: nothing to draw, only clear.
    std::size_t effect_count = 0;
    std::array<GuestOutputPaintEffect, kMaxEffects> effects{};
    // (width, height) of the drawn rectangle in render-target pixels.
    std::array<std::array<std::uint32_t, 2>, kMaxEffects> effect_output_sizes{};
    // Top-left corner; negative where overscan is cut off.
    std::int32_t output_x = 0;
    std::int32_t output_y = 0;
    // The bands the image does not cover, to be cleared.
    std::size_t letterbox_clear_rectangle_count = 0;
    std::array<Rectangle, kMaxLetterboxClearRectangles> letterbox_clear_rectangles{};
  };

  // What a refresher is given; the host presenters derive from it and add
  // the image to write.
  class GuestOutputRefreshContext {
   public:
    virtual ~GuestOutputRefreshContext() = default;
    GuestOutputRefreshContext(const GuestOutputRefreshContext&) = delete;
    GuestOutputRefreshContext& operator=(const GuestOutputRefreshContext&) = delete;

    // Called by a refresher that wrote 8 bits per colour component.
    void SetIs8Bit(bool is_8_bit) { is_8_bit_ = is_8_bit; }
    // False when the refresher is called: the host presenter clears it.
    bool is_8_bit() const { return is_8_bit_; }

   protected:
    explicit GuestOutputRefreshContext(bool& is_8_bit) : is_8_bit_(is_8_bit) {}

   private:
    bool& is_8_bit_;
  };
  // Writes the guest output image; false on failure.
  using GuestOutputRefresher = std::function<bool(GuestOutputRefreshContext& context)>;

  struct GuestFrameStats {
    double fps = 0.0;
    double frame_time_ms = 0.0;
    double wait_ms = 0.0;
    double gpu_ms = 0.0;
    double draw_ms = 0.0;
    double res_ms = 0.0;
    double dump_ms = 0.0;
    // Guest frames counted since statistics were turned on.
    std::uint64_t sample_count = 0;
  };

  static constexpr std::uint32_t kGuestOutputMailboxSize = 3;
  // ConsumeGuestOutput's index when there is no guest output to paint.
  static constexpr std::uint32_t kNoGuestOutput = 0xFFFFFFFF;

  virtual ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  // A host GPU loss callback that ends the process.
  [[noreturn]] static void FatalErrorHostGpuLossCallback(bool is_responsible,
                                                         bool from_ui_thread);

  // Mask of Surface::TypeBit of the surface types this presenter paints to.
  virtual std::uint32_t GetSupportedSurfaceTypes() const = 0;
  // Copies the latest guest output as 8-bit RGBA; false when there is none
  // or copying fails.
  virtual bool CaptureGuestOutput(RawImage& image) = 0;

  // The window's operations. SetWindowSurfaceFromUIThread attaches the
  // presenter to a window and its surface, or detaches it (null window);
  // moving to another window calls the previous window's SetPresenter with
  // null.
  void SetWindowSurfaceFromUIThread(Window* new_window, Surface* new_surface);
  void OnSurfaceMonitorUpdateFromUIThread(bool old_monitor_potentially_disconnected);
  void OnSurfaceResizeFromUIThread();
  void PaintFromUIThread(bool force_paint = false);

  // UI drawers. A drawer is registered at most once; a z-order that another
  // drawer holds is refused (a warning, and the drawer stays as it was).
  void AddUIDrawerFromUIThread(UIDrawer* drawer, std::uint64_t z_order);
  void RemoveUIDrawerFromUIThread(UIDrawer* drawer);
  // Asks for another paint (dialogs that repaint continuously).
  void RequestUIPaintFromUIThread();

  // Guest output, once per guest swap, on the producer thread: writes the
  // slot that is neither being painted nor the last published, publishes it
  // and, when the paint mode allows, presents it at once. True when a new
  // image was written and published. A zero size publishes one empty slot
  // (the painters stop showing the old image) and returns false.
  bool RefreshGuestOutput(std::uint32_t image_width, std::uint32_t image_height,
                          std::uint32_t aspect_width, std::uint32_t aspect_height,
                          const GuestOutputRefresher& refresher);
  void SetGuestOutputPaintConfigFromUIThread(const GuestOutputPaintConfig& config);
  // The last drawn guest output rectangle: bits 0-15 x and 16-31 y (signed
  // 16-bit), 32-47 width, 48-63 height; 0 until the first drawable flow.
  std::uint64_t GetLastPaintedGuestOutputRect() const {
    return last_guest_output_rect_.load(std::memory_order_acquire);
  }

  // Guest frame statistics; turning them on clears them.
  void SetGuestFrameStatsEnabled(bool enabled);
  bool AreGuestFrameStatsEnabled() const {
    return guest_frame_stats_enabled_.load(std::memory_order_relaxed);
  }
  GuestFrameStats GetGuestFrameStats() const;
  // Producers on the GPU command thread, while statistics are on.
  void AddGuestFrameWaitMicroseconds(std::uint64_t microseconds) {
    wait_accumulator_us_.fetch_add(microseconds, std::memory_order_relaxed);
  }
  void SetGuestFrameGpuTimes(std::uint64_t gpu_us, std::uint64_t draw_us, std::uint64_t res_us,
                             std::uint64_t dump_us);

  Window* window() const { return window_; }
  Surface* surface() const { return surface_; }
  // Observers for the UI thread.
  PaintMode paint_mode() const;
  SurfacePaintConnectionState surface_paint_connection_state() const {
    return surface_paint_connection_state_;
  }
  std::uint32_t connected_width() const { return connected_width_; }
  std::uint32_t connected_height() const { return connected_height_; }

 protected:
  explicit Presenter(HostGpuLossCallback host_gpu_loss_callback);

  // Reads the restart-only settings into the paint configuration and starts
  // the tick thread; a failure to start the thread throws std::system_error.
  bool InitializeCommonSurfaceIndependent();

  // Creates or resizes the swap chain; was_paintable: the state was
  // kConnected, so an existing swap chain may be reused. Reports whether
  // presenting already waits for the vertical blank.
  virtual SurfacePaintConnectResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      Surface& surface, std::uint32_t width, std::uint32_t height, bool was_paintable,
      bool& is_vsync_implicit) = 0;
  // Releases the swap chain; called only while connected.
  virtual void DisconnectPaintingFromSurfaceFromUIThreadImpl() = 0;
  // Makes sure the slot's image exists at that size, clears is_8_bit, and
  // runs the refresher on it; false without running it when the image cannot
  // be made.
  virtual bool RefreshGuestOutputImpl(std::uint32_t mailbox_index, std::uint32_t image_width,
                                      std::uint32_t image_height,
                                      const GuestOutputRefresher& refresher, bool& is_8_bit) = 0;
  // Paints one frame (ConsumeGuestOutput, GetGuestOutputPaintFlow, clears,
  // and ExecuteUIDrawersFromUIThread when asked) and presents it.
  virtual PaintResult PaintAndPresentImpl(bool execute_ui_drawers) = 0;

  // The display seam; host presenters keep the defaults, which ask the host.
  virtual MonitorHandle GetWindowMonitorFromUIThread(const Window& window) const;
  virtual std::unique_ptr<DisplayOutputFactory> CreateDisplayOutputFactory();

  // Takes the newest published slot for painting. mailbox_index is the slot,
  // or kNoGuestOutput when it holds no image. The returned lock keeps the
  // slot from being written while the caller reads its image.
  std::unique_lock<std::mutex> ConsumeGuestOutput(std::uint32_t& mailbox_index,
                                                  GuestOutputProperties* properties_out,
                                                  GuestOutputPaintConfig* paint_config_out);
  // Places the image into a target_width x target_height render target
  // (letterboxing, overscan cutoff by the safe area, dithering) and records
  // the drawn rectangle. The maximum size does not change the result of the
  // one effect there is.
  GuestOutputPaintFlow GetGuestOutputPaintFlow(const GuestOutputProperties& properties,
                                               std::uint32_t target_width,
                                               std::uint32_t target_height,
                                               std::uint32_t max_width, std::uint32_t max_height,
                                               const GuestOutputPaintConfig& config) const;
  // One UI draw pass, from PaintAndPresentImpl.
  void ExecuteUIDrawersFromUIThread(UIDrawContext& context);

  const HostGpuLossCallback& host_gpu_loss_callback() const { return host_gpu_loss_callback_; }

 private:
  struct UIDrawerReference {
    UIDrawer* drawer;
    // The last pass it ran in; all ones when it never ran.
    std::uint64_t last_draw;
  };
  using UIDrawerMap = std::map<std::uint64_t, UIDrawerReference>;

  void SetPaintModeFromUIThread(PaintMode mode);
  PaintMode GetDesiredPaintModeFromUIThread(bool is_paintable) const;
  void DisconnectPaintingFromSurfaceFromUIThread(SurfacePaintConnectionState new_state);
  void UpdateSurfacePaintConnectionFromUIThread(bool* repaint_needed_out,
                                                bool update_paint_mode);
  PaintResult PaintAndPresent(bool execute_ui_drawers);
  void ForceUIThreadPaintTick();
  bool RequestPaintOrConnectionRecoveryViaWindow(bool force_ui_thread_paint_tick);
  bool InSurfaceOnMonitorFromUIThread() const {
    return surface_ && surface_monitor_ != kNoMonitor;
  }
  void UpdateSurfaceMonitorFromUIThread(bool force);
  void UpdateUITicksNeededFromUIThread();
  void UITickThread();
  void WaitForUITickFromUIThread();
  UIDrawerMap::iterator FindUIDrawer(UIDrawer* drawer);
  void EraseUIDrawer(UIDrawerMap::iterator it);
  void HandleUIDrawersChangeFromUIThread(bool drawers_were_empty);
  void UpdatePresentCadence();
  void RecordGuestFrameTimestamp();

  HostGpuLossCallback host_gpu_loss_callback_;
  Window* window_ = nullptr;    // not owned
  Surface* surface_ = nullptr;  // owned by window_

  // Written on the UI thread only, under paint_mode_mutex_; the refresh
  // thread reads it under the mutex and holds it for a whole present.
  mutable std::mutex paint_mode_mutex_;
  PaintMode paint_mode_ = PaintMode::kNoPainting;
  // Mirrors paint_mode_ != kNoPainting for the backpressure wait, which must
  // not take paint_mode_mutex_ (it would invert the lock order).
  std::atomic<bool> painting_enabled_{false};

  // The connection: changed on the UI thread, and by a refresh-thread present
  // only in kPaintGuestOutputOnRefreshThread under paint_mode_mutex_ (the UI
  // thread leaves that mode before touching the connection).
  SurfacePaintConnectionState surface_paint_connection_state_ =
      SurfacePaintConnectionState::kNotConnected;
  bool presented_since_connection_ = false;
  bool surface_has_implicit_vsync_ = false;
  std::uint32_t connected_width_ = 0;
  std::uint32_t connected_height_ = 0;

  // Set by any thread that asks for a paint, taken by the UI-thread paint.
  std::atomic<bool> paint_requested_{false};

  mutable std::mutex paint_config_mutex_;
  GuestOutputPaintConfig paint_config_;  // guarded by paint_config_mutex_

  // Guest output mailbox. Lock order: paint_mode_mutex_, consumer_mutex_,
  // mailbox_mutex_.
  // Bits 0-1: consumer index (the slot painters read); bits 2-3: ready index
  // (the slot published last). Changed only by compare-and-swap.
  std::atomic<std::uint32_t> mailbox_state_{0};
  std::uint32_t refresh_index_ = 1;  // producer thread only
  std::mutex mailbox_mutex_;
  std::condition_variable mailbox_consumed_;  // waited on under mailbox_mutex_
  // Held by whoever reads the consumer slot's image.
  std::mutex consumer_mutex_;
  // Slot s is written by the producer only while s is neither the consumer
  // nor the ready slot, and published by the release of mailbox_state_.
  std::array<GuestOutputProperties, kGuestOutputMailboxSize> guest_outputs_;
  bool last_refresh_valid_ = false;  // producer thread only
  mutable std::atomic<std::uint64_t> last_guest_output_rect_{0};

  // Guest frame statistics.
  static constexpr std::size_t kFrameTimestampCount = 512;
  std::atomic<bool> guest_frame_stats_enabled_{false};
  mutable std::mutex stats_mutex_;
  // Guarded by stats_mutex_.
  std::array<std::int64_t, kFrameTimestampCount> frame_timestamps_{};
  std::uint64_t frame_timestamp_head_ = 0;
  std::uint64_t frame_timestamp_count_ = 0;
  std::uint64_t frame_total_ = 0;
  std::uint64_t wait_us_ = 0;
  // Added to by the command processors without the lock.
  std::atomic<std::uint64_t> wait_accumulator_us_{0};
  // Stored by the command thread, read by the statistics readers.
  std::atomic<std::uint64_t> gpu_us_{0};
  std::atomic<std::uint64_t> draw_us_{0};
  std::atomic<std::uint64_t> res_us_{0};
  std::atomic<std::uint64_t> dump_us_{0};

  // UI drawers, UI thread only.
  UIDrawerMap ui_drawers_;
  std::uint64_t ui_draw_index_ = 0;
  std::uint64_t executing_z_order_ = 0;
  UIDrawerMap::iterator next_drawer_;  // meaningful while executing_drawers_
  bool executing_drawers_ = false;

  // UI-thread paint bookkeeping.
  bool in_paint_ = false;
  bool config_changed_during_paint_ = false;
  bool ui_paint_requested_during_paint_ = false;

  // Vertical-blank pacing. surface_monitor_ and output_factory_ belong to the
  // UI thread.
  MonitorHandle surface_monitor_ = kNoMonitor;
  std::unique_ptr<DisplayOutputFactory> output_factory_;
  std::uint64_t last_consumed_tick_ = 0;  // guarded by tick_mutex_
  std::mutex tick_mutex_;
  // Guarded by tick_mutex_.
  std::uint64_t tick_count_ = 1;
  std::shared_ptr<DisplayOutput> tick_output_;
  bool ticks_needed_ = false;
  bool tick_thread_shutdown_ = false;
  bool force_tick_ = false;
  std::condition_variable tick_thread_wake_;
  std::condition_variable ui_tick_;
  std::thread tick_thread_;
};

}  // namespace qel::ui
