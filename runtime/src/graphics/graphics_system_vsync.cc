// The "GPU VSync" thread: vertical blanks at the refresh rate of the guest
// video mode while vsync is on, at the no-vsync cadence otherwise, paced by
// the guest clock or by an absolute host-clock schedule.

#include <algorithm>
#include <cstdint>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/thread.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/video_mode.h"
#include "qel/system/video_mode.h"

namespace qel::graphics {

namespace {

// At most this many vblanks are raised back to back after a stall; the rest
// are dropped and the schedule restarts from now.
constexpr int kMaxCatchUpVblanks = 3;
// Deadlines and waits are computed in clock ticks and converted to microseconds only for sleeping.
constexpr std::uint64_t kMicrosecondsPerSecond = 1'000'000;
constexpr double kDefaultNoVsyncHz = 1000.0;

// The no-vsync cadence in Hz: 1000, or the host present limiter's rate when
// the guest is asked to follow it.
double NoVsyncRate() {
  if (QEL_FLAG(vblank_no_vsync_use_present_limiter).load() &&
      cvar::Query<bool>("d3d12_present_frame_limiter")) {
    // The clamp keeps the divisor in Interval() positive: a limiter set to 0 gives 1 Hz, one set
    // to 5000 gives 1000 Hz.
    return std::clamp(cvar::Query<double>("d3d12_present_frame_limiter_fps"), 1.0, 1000.0);
  }
  return kDefaultNoVsyncHz;
}

// Ticks per period, with the fraction dropped: a 10,000,000 Hz clock at 60 Hz gives 166,666. The
// floor of 1 makes each deadline step move forward even when the rate exceeds the clock frequency.
std::uint64_t Interval(std::uint64_t frequency, double rate) {
  const auto interval = static_cast<std::uint64_t>(static_cast<double>(frequency) / rate);
  return std::max<std::uint64_t>(interval, 1);
}

}  // namespace

VsyncClock::~VsyncClock() = default;
std::uint64_t VsyncClock::guest_tick_frequency() { return chrono::Clock::guest_tick_frequency(); }
std::uint64_t VsyncClock::QueryGuestTickCount() { return chrono::Clock::QueryGuestTickCount(); }
std::uint64_t VsyncClock::host_tick_frequency() { return chrono::Clock::QueryHostTickFrequency(); }
std::uint64_t VsyncClock::QueryHostTickCount() { return chrono::Clock::QueryHostTickCount(); }
void VsyncClock::Sleep(std::chrono::microseconds duration) { thread::Sleep(duration); }
void VsyncClock::Yield() { thread::MaybeYield(); }

// The refresh rate is read once, before the loop, so a later change of video mode does not alter
// the pacing of a running thread. The flags are read again on each pass and can change it.
int GraphicsSystem::VsyncWorkerMain() {
  VsyncClock& clock = *vsync_clock_;
  system::X_VIDEO_MODE video_mode;
  QueryGuestVideoMode(video_mode);
  const double refresh_rate = std::max(static_cast<double>(video_mode.refresh_rate), 1.0);
  // Both divide: a clock without a frequency counts as 1 Hz.
  const std::uint64_t guest_frequency = std::max<std::uint64_t>(clock.guest_tick_frequency(), 1);
  const std::uint64_t host_frequency = std::max<std::uint64_t>(clock.host_tick_frequency(), 1);
  const std::uint64_t guest_vsync_interval = Interval(guest_frequency, refresh_rate);
  const std::uint64_t host_vsync_interval = Interval(host_frequency, refresh_rate);

  // With vsync off the interval is worked out anew at each call, so a change to the limiter
  // settings is picked up.
  auto guest_interval = [&](bool vsync) {
    return vsync ? guest_vsync_interval : Interval(guest_frequency, NoVsyncRate());
  };
  auto host_interval = [&](bool vsync) {
    return vsync ? host_vsync_interval : Interval(host_frequency, NoVsyncRate());
  };

  const bool start_vsync = QEL_FLAG(vsync).load();
  // The first vblank falls one full interval after the start. Both schedules are set up here
  // because the pacing flag can change while the loop runs.
  std::uint64_t guest_deadline = clock.QueryGuestTickCount() + guest_interval(start_vsync);
  std::uint64_t host_deadline = clock.QueryHostTickCount() + host_interval(start_vsync);

  while (vsync_worker_running_.load()) {
    const bool vsync = QEL_FLAG(vsync).load();
    if (!QEL_FLAG(vblank_host_clock_pacing).load()) {
      // Pacing by the guest clock.
      const std::uint64_t now = clock.QueryGuestTickCount();
      if (now >= guest_deadline) {
        const std::uint64_t interval = guest_interval(vsync);
        int raised = 0;
        // With an interval of 100, a deadline of 1000 and now at 1350, this raises three vblanks
        // and leaves the deadline at 1300. That is still past, so the schedule restarts at 1450.
        do {
          MarkVblank();
          guest_deadline += interval;
          ++raised;
        } while (vsync_worker_running_.load() && now >= guest_deadline &&
                 raised < kMaxCatchUpVblanks);
        if (now >= guest_deadline) guest_deadline = now + interval;
      }
      // The clock is read again because raising vblanks takes time that must not be added to the
      // wait.
      const std::uint64_t after = clock.QueryGuestTickCount();
      if (!vsync) {
        clock.Sleep(std::chrono::microseconds(1000));
      } else if (after >= guest_deadline) {
        clock.Yield();
      } else {
        const std::uint64_t wait_us =
            (guest_deadline - after) * kMicrosecondsPerSecond / guest_frequency;
        // A longer wait sleeps until about 1 ms before the deadline, and later passes yield
        // through the rest: 16,666 us sleeps 15,666, while 2,000 us only yields.
        if (wait_us < 2001) {
          clock.Yield();
        } else {
          clock.Sleep(std::chrono::microseconds(wait_us - 1000));
        }
      }
      continue;
    }

    // Pacing by an absolute host-clock schedule.
    const std::uint64_t guest_step = guest_interval(vsync);
    const std::uint64_t host_step = host_interval(vsync);
    if (!vsync) {
      clock.Sleep(std::chrono::microseconds(1000));
    } else {
      // Ticks times microseconds, with a negative setting counted as 0. The undivided product
      // shows below whether the setting amounts to at least one whole tick; if not, its stage of
      // the wait is skipped.
      const std::uint64_t margin_scaled =
          host_frequency *
          static_cast<std::uint64_t>(std::max(QEL_FLAG(vblank_precise_sleep_margin_us).load(), 0));
      const std::uint64_t spin_scaled =
          host_frequency *
          static_cast<std::uint64_t>(std::max(QEL_FLAG(vblank_precise_spin_us).load(), 0));
      const std::uint64_t margin_ticks = margin_scaled / kMicrosecondsPerSecond;
      const std::uint64_t spin_ticks = spin_scaled / kMicrosecondsPerSecond;
      // Waits in stages: sleep until the margin before the deadline, yield until the spin window,
      // then poll the clock without giving up the processor. The running flag is not checked here,
      // so a stop takes effect after the deadline passes.
      for (std::uint64_t now = clock.QueryHostTickCount(); now < host_deadline;
           now = clock.QueryHostTickCount()) {
        const std::uint64_t remaining = host_deadline - now;
        if (margin_scaled >= kMicrosecondsPerSecond && remaining > margin_ticks) {
          const std::uint64_t sleep_us =
              (remaining - margin_ticks) * kMicrosecondsPerSecond / host_frequency;
          if (sleep_us < 1000) {
            clock.Yield();
          } else {
            clock.Sleep(std::chrono::microseconds(sleep_us));
          }
        } else if (spin_scaled >= kMicrosecondsPerSecond && remaining > spin_ticks) {
          clock.Yield();
        }
      }
    }
    const std::uint64_t host_now = clock.QueryHostTickCount();
    // With vsync off the 1 ms sleep may end before the deadline; the next pass then sleeps again.
    if (host_now < host_deadline) continue;
    const std::uint64_t guest_now = clock.QueryGuestTickCount();
    int raised = 0;
    do {
      MarkVblank();
      host_deadline += host_step;
      // The guest deadline moves along with the host one, so a switch back to guest pacing does
      // not find a deadline left far behind.
      guest_deadline += guest_step;
      ++raised;
    } while (vsync_worker_running_.load() && host_now >= host_deadline &&
             raised < kMaxCatchUpVblanks);
    if (host_now >= host_deadline) {
      // Both schedules restart from clock readings taken before the vblanks were raised, which
      // keeps them in step.
      host_deadline = host_now + host_step;
      guest_deadline = guest_now + guest_step;
    }
  }
  return 0;
}

}  // namespace qel::graphics
