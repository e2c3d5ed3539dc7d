// The presenter's guest output: the three-slot mailbox between the "GPU
// Commands" thread and the painters, strict backpressure, the present-cadence
// log, the guest frame statistics and the paint flow arithmetic.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/presenter.h"

QEL_DECLARE_BOOL(presenter_strict_guest_output_backpressure);
QEL_DECLARE_INT32(presenter_strict_guest_output_backpressure_timeout_ms);
QEL_DECLARE_BOOL(presenter_present_cadence_log);
QEL_DECLARE_BOOL(present_letterbox);
QEL_DECLARE_INT32(present_safe_area_x);
QEL_DECLARE_INT32(present_safe_area_y);

namespace qel::ui {

namespace {

// The mailbox state packs two slot numbers into one atomic word: bits 0 and 1 hold the slot being
// consumed, bits 2 and 3 the newest published one. Consumer 1 with ready 2 gives 1 | 2 << 2 = 9.
constexpr std::uint32_t kConsumerMask = 0x3;
constexpr std::uint32_t kReadyShift = 2;

std::uint32_t ConsumerIndex(std::uint32_t state) { return state & kConsumerMask; }
std::uint32_t ReadyIndex(std::uint32_t state) { return (state >> kReadyShift) & kConsumerMask; }

std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Present cadence over windows of 600 swaps, for the whole process (the
// swaps of every presenter are one stream to the player).
constexpr std::uint32_t kCadenceWindow = 600;
// Running sums of one window, in milliseconds except for previous_ns. Keeping the sum and the sum
// of squares gives the deviation without storing the intervals.
struct PresentCadence {
  std::int64_t previous_ns = 0;  // 0: none yet
  double interval_sum = 0.0;
  double interval_square_sum = 0.0;
  double interval_max = 0.0;
  double previous_interval = 0.0;
  double jitter_sum = 0.0;
  std::uint32_t interval_count = 0;
};
std::mutex g_cadence_mutex;
PresentCadence g_cadence;  // guarded by g_cadence_mutex
// Lets the usual path with the log turned off skip the mutex; only the first call after turning it
// off clears the window.
std::atomic<bool> g_cadence_active{false};

// Larger sizes do not exist on any display; they would only overflow the
// arithmetic below.
constexpr std::int64_t kMaxPaintFlowSize = std::int64_t{1} << 20;

std::int32_t SaturateToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Safe-area percentage of one axis: cut off only when allowed and the
// setting asks for less than the whole axis.
std::int64_t SafeArea(bool allow_overscan_cutoff, std::int32_t setting) {
  // With cutoff allowed, 90 stays 90, while 0 and 100 both give 100. The result is never 0, so it
  // can be used as a divisor.
  return allow_overscan_cutoff && setting >= 1 && setting <= 99 ? setting : 100;
}

}  // namespace

void Presenter::UpdatePresentCadence() {
  if (!QEL_FLAG(presenter_present_cadence_log)) {
    // Turning the log on starts a new window.
    if (g_cadence_active.exchange(false, std::memory_order_relaxed)) {
      std::lock_guard lock(g_cadence_mutex);
      g_cadence = {};
    }
    return;
  }
  g_cadence_active.store(true, std::memory_order_relaxed);
  std::int64_t now = SteadyNanoseconds();
  std::lock_guard lock(g_cadence_mutex);
  PresentCadence& c = g_cadence;
  // The first swap only sets the starting time, so a window of 600 intervals takes 601 swaps at
  // first.
  if (c.previous_ns) {
    double interval = static_cast<double>(now - c.previous_ns) / 1'000'000.0;
    c.interval_sum += interval;
    c.interval_square_sum += interval * interval;
    c.interval_max = std::max(c.interval_max, interval);
    if (c.interval_count == 0) {
      c.interval_count = 1;
    } else {
      // The first interval of a window has no predecessor to differ from.
      c.jitter_sum += std::abs(interval - c.previous_interval);
      ++c.interval_count;
    }
    c.previous_interval = interval;
    if (c.interval_count == kCadenceWindow) {
      double average = c.interval_sum / c.interval_count;
      // Mean of the squares minus the square of the mean. Rounding can push it slightly below zero
      // for even pacing, hence the test before the square root.
      double variance = c.interval_square_sum / c.interval_count - average * average;
      double deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
      // 600 intervals have 599 differences between neighbours.
      double jitter = c.jitter_sum / (c.interval_count - 1);
      QEL_LOG_INFO(log::core(),
                   "present-cadence: avg={:.2f}ms sd={:.2f} jitter={:.3f} max={:.2f} (600 swaps)",
                   average, deviation, jitter, c.interval_max);
      // previous_ns is kept, so the next window's first interval starts at this swap and none is
      // lost.
      c.interval_sum = c.interval_square_sum = c.interval_max = 0.0;
      c.previous_interval = c.jitter_sum = 0.0;
      c.interval_count = 0;
    }
  }
  c.previous_ns = now;
}

void Presenter::RecordGuestFrameTimestamp() {
  if (!guest_frame_stats_enabled_.load(std::memory_order_relaxed)) return;
  std::int64_t now = SteadyNanoseconds();
  std::lock_guard lock(stats_mutex_);
  // The head is the slot to write next; once the ring is full, that is the oldest timestamp.
  frame_timestamps_[frame_timestamp_head_] = now;
  frame_timestamp_head_ = (frame_timestamp_head_ + 1) % kFrameTimestampCount;
  frame_timestamp_count_ = std::min<std::uint64_t>(frame_timestamp_count_ + 1,
                                                   kFrameTimestampCount);
  ++frame_total_;
  // Takes the wait time gathered since the previous frame and starts the sum again at zero.
  wait_us_ = wait_accumulator_us_.exchange(0, std::memory_order_relaxed);
}

// Renders a guest frame into a free slot, publishes it and then presents it or asks the UI thread
// to. Returns true only for a frame with valid properties that was refreshed; publishing the empty
// slot returns false.
bool Presenter::RefreshGuestOutput(std::uint32_t image_width, std::uint32_t image_height,
                                   std::uint32_t aspect_width, std::uint32_t aspect_height,
                                   const GuestOutputRefresher& refresher) {
  // This slot is neither published nor being consumed, so it is written without a lock. After
  // publishing slot 1 with consumer 0, the next one is 3 - 0 - 1 = 2.
  const std::uint32_t slot = refresh_index_;
  GuestOutputProperties& properties = guest_outputs_[slot];
  properties = {image_width, image_height, aspect_width, aspect_height, false};
  const bool valid = properties.IsValid();

  if (valid) {
    if (!RefreshGuestOutputImpl(slot, image_width, image_height, refresher,
                                properties.is_8_bit)) {
      // Nothing has been published yet, so painters keep the previous image and the same slot is
      // used next time.
      return false;
    }
    last_refresh_valid_ = true;
    UpdatePresentCadence();
    RecordGuestFrameTimestamp();
  } else {
    // One empty slot is published so that the painters stop showing the old
    // image; later empty frames publish nothing.
    if (!last_refresh_valid_) return false;
    last_refresh_valid_ = false;
  }

  if (QEL_FLAG(presenter_strict_guest_output_backpressure)) {
    std::int32_t timeout_ms = QEL_FLAG(presenter_strict_guest_output_backpressure_timeout_ms);
    // The newest frame counts as consumed once a painter has made its slot the consumer slot.
    auto unconsumed = [this] {
      std::uint32_t state = mailbox_state_.load(std::memory_order_acquire);
      return ConsumerIndex(state) != ReadyIndex(state);
    };
    std::unique_lock lock(mailbox_mutex_);
    if (timeout_ms <= 0) {
      // Without a limit the wait still ends when painting is disconnected:
      // no painter would come to consume the frame.
      while (unconsumed() && painting_enabled_.load(std::memory_order_acquire)) {
        // The long timeout merely leads back to the test; the loop ends when the frame is consumed
        // or painting stops.
        mailbox_consumed_.wait_for(lock, std::chrono::hours(24));
      }
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (unconsumed()) {
        // After the deadline the unpresented frame is replaced after all. The deadline is fixed
        // before the loop, so spurious wake-ups do not extend it.
        if (mailbox_consumed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
    }
  }

  std::uint32_t state = mailbox_state_.load(std::memory_order_relaxed);
  std::uint32_t consumer;
  for (;;) {
    consumer = ConsumerIndex(state);
    std::uint32_t desired = consumer | (slot << kReadyShift);
    // A painter may move the consumer bits at the same time. A failed exchange reloads the state,
    // so its choice is kept and only the ready slot changes.
    if (mailbox_state_.compare_exchange_weak(state, desired, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      break;
    }
  }
  // The next slot is the one neither being consumed nor just published.
  refresh_index_ = consumer == slot ? (slot + 1) % kGuestOutputMailboxSize
                                    : kGuestOutputMailboxSize - consumer - slot;

  bool presented = false;
  PaintResult present_result = PaintResult::kNotPresented;
  {
    // Held across the present, so the UI thread cannot change the mode and then disconnect or
    // resize the surface under it.
    std::lock_guard lock(paint_mode_mutex_);
    switch (paint_mode_) {
      case PaintMode::kPaintGuestOutputOnRefreshThread:
        if (surface_paint_connection_state_ == SurfacePaintConnectionState::kConnected) {
          present_result = PaintAndPresent(false);
          presented = true;
          if (surface_paint_connection_state_ ==
              SurfacePaintConnectionState::kConnectedOutdated) {
            // The UI thread reconnects.
            RequestPaintOrConnectionRecoveryViaWindow(true);
          }
        }
        break;
      case PaintMode::kPaintOnUIThread:
        // Forced, so that a new guest frame does not wait for a vertical blank behind the
        // overlay's pacing.
        RequestPaintOrConnectionRecoveryViaWindow(true);
        break;
      case PaintMode::kNoPainting:
        break;
    }
  }
  if (presented && host_gpu_loss_callback_ &&
      (present_result == PaintResult::kGpuLostExternally ||
       present_result == PaintResult::kGpuLostResponsible)) {
    // Called after paint_mode_mutex_ is released, so the callback can query the paint mode without
    // deadlocking.
    host_gpu_loss_callback_(present_result == PaintResult::kGpuLostResponsible, false);
  }
  return valid;
}

// Makes the newest published slot the consumer slot and returns the lock that protects it. The
// painter must hold that lock while it reads the image: without it another painter could move the
// consumer on, and the producer would then be free to overwrite the slot.
std::unique_lock<std::mutex> Presenter::ConsumeGuestOutput(
    std::uint32_t& mailbox_index, GuestOutputProperties* properties_out,
    GuestOutputPaintConfig* paint_config_out) {
  if (paint_config_out) {
    std::lock_guard lock(paint_config_mutex_);
    *paint_config_out = paint_config_;
  }
  std::unique_lock consumer_lock(consumer_mutex_);
  std::uint32_t consumer;
  {
    std::lock_guard lock(mailbox_mutex_);
    std::uint32_t state = mailbox_state_.load(std::memory_order_acquire);
    std::uint32_t desired;
    do {
      consumer = ReadyIndex(state);
      // Only the consumer bits change: state 9, consumer 1 and ready 2, becomes 8 | 2 = 10. If
      // both already agree, there is nothing to exchange and the same image is painted again.
      desired = (state & ~kConsumerMask) | consumer;
    } while (desired != state &&
             !mailbox_state_.compare_exchange_weak(state, desired, std::memory_order_acq_rel,
                                                   std::memory_order_acquire));
    // Wakes a producer waiting in strict backpressure; it tests the state
    // under the same mutex, so the wake-up cannot fall before its wait.
    if (desired != state) mailbox_consumed_.notify_all();
  }
  const GuestOutputProperties& properties = guest_outputs_[consumer];
  // For an empty slot the index says that there is no image, yet the lock is still returned held.
  mailbox_index = properties.IsValid() ? consumer : kNoGuestOutput;
  if (properties_out) *properties_out = properties;
  return consumer_lock;
}

void Presenter::SetGuestOutputPaintConfigFromUIThread(const GuestOutputPaintConfig& config) {
  {
    std::lock_guard lock(paint_config_mutex_);
    if (config.effect == paint_config_.effect && config.dither == paint_config_.dither) return;
    paint_config_ = config;
  }
  if (paint_mode_ == PaintMode::kNoPainting) return;
  if (in_paint_) {
    // The running paint may have copied the old configuration already; PaintFromUIThread requests
    // another one at its end.
    config_changed_during_paint_ = true;
  } else {
    RequestPaintOrConnectionRecoveryViaWindow(true);
  }
}

// Places the guest image on the connected surface, scales the result to the render target and
// lists the areas to clear. All steps use integers with rounding to nearest.
Presenter::GuestOutputPaintFlow Presenter::GetGuestOutputPaintFlow(
    const GuestOutputProperties& properties, std::uint32_t target_width,
    std::uint32_t target_height, std::uint32_t /*max_width*/, std::uint32_t /*max_height*/,
    const GuestOutputPaintConfig& config) const {
  GuestOutputPaintFlow flow;
  // The result of the early returns: no effect and the whole target cleared.
  flow.letterbox_clear_rectangle_count = 1;
  flow.letterbox_clear_rectangles[0] = {0, 0, target_width, target_height};

  const std::int64_t aw = properties.aspect_width, ah = properties.aspect_height;
  const std::int64_t wt = target_width, ht = target_height;
  const std::int64_t ws = connected_width_, hs = connected_height_;
  for (std::int64_t size : {std::int64_t{properties.image_width},
                            std::int64_t{properties.image_height}, aw, ah, wt, ht, ws, hs}) {
    // Zero would divide by zero below. With sizes up to 2^20, the largest products, such as 100 *
    // hs * aw, stay near 2^47 and fit 64 bits.
    if (size == 0 || size > kMaxPaintFlowSize) return flow;
  }
  flow.properties = properties;

  std::int64_t x, y, w, h;
  // Compares the aspect ratios by cross multiplication, without a division. For 4:3 on 1920x1080,
  // 3 * 1920 = 5760 exceeds 4 * 1080 = 4320, so the image is the narrower one.
  if (ah * ws > aw * hs) {
    // Narrower than the surface: fitted to the height.
    std::int64_t t = SafeArea(config.allow_overscan_cutoff, QEL_FLAG(present_safe_area_y));
    h = (ah * ws + aw / 2) / aw;
    // The height at full width is tried first. For 4:3 on 1920x1080 it is 1440, too tall at 100
    // percent, so the image becomes 1080 high and 1440 wide with x = 240. With a safe area of 90
    // it becomes 1600x1200 with x = 160 and y = -60, cutting 60 lines at the top and the bottom.
    if (t * h > 100 * hs) {
      h = (100 * hs + t / 2) / t;
      if (QEL_FLAG(present_letterbox)) {
        w = (100 * hs * aw + (t * ah) / 2) / (t * ah);
        x = (ws - w) / 2;
      } else {
        w = ws;
        x = 0;
      }
    } else {
      // The safe part of the height fits at full width, so the image fills the width and only the
      // overscan is cut off.
      w = ws;
      x = 0;
    }
    y = (hs - h) / 2;
  } else {
    // As wide as the surface or wider: fitted to the width.
    std::int64_t t = SafeArea(config.allow_overscan_cutoff, QEL_FLAG(present_safe_area_x));
    w = (aw * hs + ah / 2) / ah;
    // The same test with the axes exchanged: 21:9 on 1920x1080 would be 2520 wide, so it becomes
    // 1920x823 with y = 128.
    if (t * w > 100 * ws) {
      w = (100 * ws + t / 2) / t;
      if (QEL_FLAG(present_letterbox)) {
        h = (100 * ws * ah + (t * aw) / 2) / (t * aw);
        y = (hs - h) / 2;
      } else {
        h = hs;
        y = 0;
      }
    } else {
      h = hs;
      y = 0;
    }
    x = (ws - w) / 2;
  }

  // From the surface to the render target, rounding to nearest (x and y
  // away from zero on halves, then toward zero).
  if (wt != ws) {
    x = (wt * x + (x < 0 ? -(ws / 2) : ws / 2)) / ws;
    w = (wt * w + ws / 2) / ws;
  }
  if (ht != hs) {
    y = (ht * y + (y < 0 ? -(hs / 2) : hs / 2)) / hs;
    h = (ht * h + hs / 2) / hs;
  }

  // Applies only to an image at the top left corner that falls short on both axes. A letterboxed
  // image spans one axis of the target and keeps its bars.
  if (x >= 0 && x <= 1 && y >= 0 && y <= 1 && w < wt && h < ht) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true, std::memory_order_relaxed)) {
      QEL_LOG_WARN(log::core(),
                   "Presenter: expanding guest output from {}x{} to host render target {}x{} to "
                   "avoid top-left-only presentation",
                   w, h, wt, ht);
    }
    w = wt;
    h = ht;
  }

  const std::int64_t right = x + w, bottom = y + h;
  // The image lies wholly outside the target, so the full clear set at the start remains.
  if (w <= 0 || h <= 0 || right <= 0 || bottom <= 0 || x >= wt || y >= ht) return flow;

  flow.effect_count = 1;
  flow.effects[0] = GuestOutputPaintEffect::kBilinearEffect;
  // An 8-bit image shown at its own size is passed through without dithering; scaling or a deeper
  // format yields values between the 8-bit steps.
  if (config.dither &&
      (!properties.is_8_bit || w != properties.image_width || h != properties.image_height)) {
    flow.effects[0] = GuestOutputPaintEffect::kBilinearDitherEffect;
  }
  flow.effect_output_sizes[0] = {static_cast<std::uint32_t>(SaturateToInt32(w)),
                                 static_cast<std::uint32_t>(SaturateToInt32(h))};
  flow.output_x = SaturateToInt32(x);
  flow.output_y = SaturateToInt32(y);

  // The bands the image leaves uncovered, clipped to the target.
  const std::int64_t band_top = std::max<std::int64_t>(y, 0);
  const std::int64_t band_bottom = std::min(bottom, ht);
  std::size_t count = 0;
  auto add_band = [&](std::int64_t bx, std::int64_t by, std::int64_t bw, std::int64_t bh) {
    flow.letterbox_clear_rectangles[count++] = {
        static_cast<std::uint32_t>(bx), static_cast<std::uint32_t>(by),
        static_cast<std::uint32_t>(bw), static_cast<std::uint32_t>(bh)};
  };
  // The top and bottom bands span the full width and the side bands only the rows between, so none
  // overlap. An image of 1440x1080 at x = 240 on 1920x1080 leaves two bands, each 240 wide, at 0
  // and 1680.
  if (y > 0) add_band(0, 0, wt, y);
  if (x > 0) add_band(0, band_top, x, band_bottom - band_top);
  if (right < wt) add_band(right, band_top, wt - right, band_bottom - band_top);
  if (bottom < ht) add_band(0, band_bottom, wt, ht - band_bottom);
  flow.letterbox_clear_rectangle_count = count;

  auto bits16 = [](std::int64_t value) {
    return std::uint64_t{static_cast<std::uint16_t>(value)};
  };
  // One atomic word, so a reader cannot see parts of two rectangles. Each field is cut to 16 bits:
  // y = -60 is stored as 65476 and has to be read back as signed.
  last_guest_output_rect_.store(
      bits16(x) | bits16(y) << 16 | bits16(w) << 32 | bits16(h) << 48, std::memory_order_release);
  return flow;
}

// The old figures are cleared before the flag is raised, so readers do not see them in a new
// session. Enabling twice keeps the running figures.
void Presenter::SetGuestFrameStatsEnabled(bool enabled) {
  if (!enabled) {
    guest_frame_stats_enabled_.store(false, std::memory_order_relaxed);
    return;
  }
  if (guest_frame_stats_enabled_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(stats_mutex_);
    frame_timestamps_.fill(0);
    frame_timestamp_head_ = 0;
    frame_timestamp_count_ = 0;
    frame_total_ = 0;
    wait_us_ = 0;
    wait_accumulator_us_.store(0, std::memory_order_relaxed);
    gpu_us_.store(0, std::memory_order_relaxed);
    draw_us_.store(0, std::memory_order_relaxed);
    res_us_.store(0, std::memory_order_relaxed);
    dump_us_.store(0, std::memory_order_relaxed);
  }
  guest_frame_stats_enabled_.store(true, std::memory_order_relaxed);
}

void Presenter::SetGuestFrameGpuTimes(std::uint64_t gpu_us, std::uint64_t draw_us,
                                      std::uint64_t res_us, std::uint64_t dump_us) {
  gpu_us_.store(gpu_us, std::memory_order_relaxed);
  draw_us_.store(draw_us, std::memory_order_relaxed);
  res_us_.store(res_us, std::memory_order_relaxed);
  dump_us_.store(dump_us, std::memory_order_relaxed);
}

// Derives the rate from the timestamps of the last second; when disabled, or when no frame is that
// recent, the rate and frame time keep their defaults.
Presenter::GuestFrameStats Presenter::GetGuestFrameStats() const {
  GuestFrameStats stats;
  if (!guest_frame_stats_enabled_.load(std::memory_order_relaxed)) return stats;
  const std::int64_t now = SteadyNanoseconds();
  std::lock_guard lock(stats_mutex_);
  stats.sample_count = frame_total_;
  stats.wait_ms = static_cast<double>(wait_us_) / 1000.0;
  stats.gpu_ms = static_cast<double>(gpu_us_.load(std::memory_order_relaxed)) / 1000.0;
  stats.draw_ms = static_cast<double>(draw_us_.load(std::memory_order_relaxed)) / 1000.0;
  stats.res_ms = static_cast<double>(res_us_.load(std::memory_order_relaxed)) / 1000.0;
  stats.dump_ms = static_cast<double>(dump_us_.load(std::memory_order_relaxed)) / 1000.0;

  // The frames of the last second, newest first.
  const std::int64_t window_start = now - 1'000'000'000;
  std::uint64_t n = 0;
  std::int64_t newest = 0, oldest = 0;
  for (std::uint64_t k = 0; k < frame_timestamp_count_; ++k) {
    // k = 0 is the slot just before the head. Adding the ring size first keeps the unsigned index
    // from wrapping below zero.
    std::int64_t timestamp =
        frame_timestamps_[(frame_timestamp_head_ + kFrameTimestampCount - 1 - k) %
                          kFrameTimestampCount];
    if (timestamp < window_start) break;
    if (n == 0) newest = timestamp;
    oldest = timestamp;
    ++n;
  }
  if (n == 0) return stats;
  const double span = static_cast<double>(now - oldest) / 1e9;
  const double frames_span = n > 1 ? static_cast<double>(newest - oldest) / 1e9 : 0.0;
  if (frames_span > 0.0 && span > 0.0) {
    // n timestamps enclose n - 1 intervals. With 31 frames over 0.5 s the interval is 1/60 s and
    // the rate 60; if 0.25 s then pass without a frame, it falls to (30 + 1) / 0.75, about 41.
    const double interval = frames_span / static_cast<double>(n - 1);
    stats.frame_time_ms = 1000.0 * interval;
    // The time since the newest frame counts as at most one more interval,
    // so the rate falls smoothly when frames stop.
    stats.fps = (static_cast<double>(n - 1) + std::min((span - frames_span) / interval, 1.0)) /
                span;
  } else if (span > 0.0) {
    // With a single recent frame its age stands in for the interval: 0.25 s gives 4 frames per
    // second and 250 ms.
    stats.fps = static_cast<double>(n) / span;
    stats.frame_time_ms = 1000.0 / stats.fps;
  }
  return stats;
}

}  // namespace qel::ui
