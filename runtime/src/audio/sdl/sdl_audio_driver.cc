/*
 * Moves guest audio frames from SubmitFrame, on a guest thread, to SDL's audio thread, where Fill
 * converts them and puts them into the playback stream. A mutex-guarded queue and a free list of
 * buffers join the two sides, and a condition variable wakes a callback that is waiting for a late
 * frame. Each frame that reaches the stream earns a credit, which goes through the pacer to the
 * client's semaphore and lets the guest submit more. Initialize must succeed before playback
 * starts, and Shutdown must stop the callbacks before the driver goes away.
 */
#include "audio/sdl/sdl_audio_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "audio/sdl/frame_output.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"

QEL_DEFINE_BOOL(audio_mute, false, "Audio", "Mute audio output")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(audio_realtime_credit_pacing, true, "Audio",
                "Limit the rate at which consumed audio frames release guest submission credits "
                "to slightly above real time. Prevents a misbehaving audio device (e.g. a "
                "Bluetooth headset in a broken state) from running the guest audio clock - and "
                "anything synchronized to it, like video playback - several times too fast.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(audio_stats, false, "Audio",
                "Log a 5-second audio pipeline stats line: device callback rate/gaps, frames "
                "consumed vs real time, silence insertions (underruns), queue depth and pacing "
                "state. Turn on when diagnosing robotic/slowed/crackling audio reports.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(audio_device_sample_frames, 0, "Audio",
                 "Requested audio device buffer size in sample frames (0 = backend default). "
                 "Larger values (e.g. 1024 or 2048) add latency but tolerate scheduling hiccups "
                 "better - try this against crackling, especially on Linux.")
    .range(0, 8192)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::audio::sdl {

namespace {

constexpr std::uint64_t kStatisticsWindowNs = 5'000'000'000ull;
constexpr std::uint32_t kLoggedEvents = 10;
constexpr int kStereoChannels = 2;
constexpr int kSurroundChannels = 6;

std::atomic<std::uint32_t> submissions_logged{0};
std::atomic<std::uint32_t> silences_logged{0};

// The first `kLoggedEvents` of a kind across the process.
bool TakeLogTurn(std::atomic<std::uint32_t>& counter) {
  // The load stops the counter from growing once the limit is reached; the fetch_add settles
  // races. If two threads both load 9, they fetch 9 and 10, and only the first one logs.
  return counter.load(std::memory_order_relaxed) < kLoggedEvents &&
         counter.fetch_add(1, std::memory_order_relaxed) < kLoggedEvents;
}

std::uint64_t MonotonicNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

SDLAudioDriver::SDLAudioDriver(memory::Memory* memory, thread::Semaphore* semaphore,
                               AudioApi* api)
    : AudioDriver(memory), api_(api ? api : &SdlAudioApi()), semaphore_(semaphore) {}

// Closes nothing itself. Shutdown has to run first, since an open stream still holds this object
// as its callback's userdata.
SDLAudioDriver::~SDLAudioDriver() = default;

// Opens a six-channel stream first, then asks for the device's format and reopens in stereo if it
// reports two channels. The stream stays paused until ResumeDevice, so the callback sees the final
// channel count.
bool SDLAudioDriver::Initialize() {
  api_->SetHint("SDL_TIMER_RESOLUTION", "0", true);
  api_->SetHint("SDL_AUDIO_CATEGORY", "playback", false);
  api_->SetAppName("qelglue");
  const std::int32_t sample_frames = QEL_FLAG(audio_device_sample_frames).load();
  if (sample_frames > 0) {
    // Set without override priority, so an environment variable of the same name wins. The value
    // is read here, at open; a later change of the setting has no effect on a running stream.
    api_->SetHint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES", std::to_string(sample_frames).c_str(), false);
  }

  if (!api_->InitAudioSubsystem()) {
    QEL_LOG_ERROR(log::apu(), "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: {}", api_->GetError());
    return false;
  }
  // Set right after the subsystem starts, so that Shutdown balances the init even when a later
  // step fails.
  sdl_initialized_ = true;

  AudioSpec spec{AudioSpec::Format::kFloat32LittleEndian, kSurroundChannels,
                 static_cast<int>(kOutputSampleRate)};
  channel_count_ = kSurroundChannels;
  stream_ = api_->OpenDeviceStream(spec, &SDLCallback, this);
  if (stream_ == nullptr) {
    QEL_LOG_ERROR(log::apu(), "SDL_OpenAudioDeviceStream() failed: {}", api_->GetError());
    return false;
  }
  AudioDeviceId device = api_->GetStreamDevice(stream_);
  if (device == 0) {
    QEL_LOG_ERROR(log::apu(), "SDL_GetAudioStreamDevice() failed: {}", api_->GetError());
    return false;
  }

  AudioSpec device_spec;
  if (!api_->GetDeviceFormat(device, &device_spec, nullptr)) {
    QEL_LOG_WARN(log::apu(), "SDL_GetAudioDeviceFormat() failed: {}", api_->GetError());
    // An unknown device format is not fatal: the six-channel stream is kept and SDL converts it.
    device_spec = spec;
  }
  // A stereo device gets our own down-mix; any other layout is SDL's to
  // convert from six channels.
  if (device_spec.channels == kStereoChannels) {
    // The old stream goes before channel_count_ changes, so no callback can produce frames of one
    // layout for a stream of the other.
    api_->DestroyStream(stream_);
    spec.channels = kStereoChannels;
    channel_count_ = kStereoChannels;
    stream_ = api_->OpenDeviceStream(spec, &SDLCallback, this);
    if (stream_ == nullptr) {
      QEL_LOG_ERROR(log::apu(), "SDL_OpenAudioDeviceStream() stereo fallback failed: {}",
                    api_->GetError());
      return false;
    }
    device = api_->GetStreamDevice(stream_);
    if (device == 0) {
      QEL_LOG_ERROR(log::apu(), "SDL_GetAudioStreamDevice() failed after stereo fallback: {}",
                    api_->GetError());
      return false;
    }
  }

  if (!api_->ResumeDevice(device)) {
    QEL_LOG_ERROR(log::apu(), "SDL_ResumeAudioDevice() failed: {}", api_->GetError());
    return false;
  }

  // The device's own buffer size is passed on only when none was configured. A failed query here
  // is ignored, as playback is already running.
  if (sample_frames <= 0) {
    AudioSpec opened;
    int device_sample_frames = 0;
    if (api_->GetDeviceFormat(device, &opened, &device_sample_frames) &&
        device_sample_frames > 0) {
      SetAutoDeviceSampleFrames(device_sample_frames);
    }
  }
  return true;
}

// Destroying the stream comes first, because it ends the callbacks that use the queue and the free
// list. It is done without mutex_: a callback in progress may need that lock to finish, and
// holding it here could deadlock. The null pointer and the cleared flag make a second call
// harmless.
void SDLAudioDriver::Shutdown() {
  if (stream_) {
    api_->DestroyStream(stream_);
    stream_ = nullptr;
  }
  if (sdl_initialized_) {
    api_->QuitAudioSubsystem();
    sdl_initialized_ = false;
  }
  std::lock_guard lock(mutex_);
  frame_queue_.clear();
  free_buffers_.clear();
}

// Copies the guest frame into a recycled buffer, or a new one when the free list is empty, and
// queues it. The lock is taken twice, around the list operations, so the allocation and the copy
// do not hold up the audio thread.
void SDLAudioDriver::SubmitFrame(std::uint32_t frame_ptr) {
  const std::uint8_t* source = memory_->TranslateVirtual(frame_ptr);
  FrameBuffer buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_buffers_.empty()) {
      buffer = std::move(free_buffers_.back());
      free_buffers_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::uint8_t[]>(kFrameBytes);
  // Still big-endian and planar: the audio thread converts.
  std::memcpy(buffer.get(), source, kFrameBytes);
  {
    std::lock_guard lock(mutex_);
    if (TakeLogTurn(submissions_logged)) {
      QEL_LOG_DEBUG(log::apu(), "SDLAudioDriver::SubmitFrame: frame_ptr={:08X} queued_count={}",
                    frame_ptr, frame_queue_.size() + 1);
    }
    frame_queue_.push_back(std::move(buffer));
  }
  // Wakes a callback waiting in TakeFrame. Notifying after the lock is released spares the woken
  // thread from blocking on it at once.
  frame_queued_.notify_one();
}

void SDLAudioDriver::SDLCallback(void* userdata, AudioStream* stream, int additional_amount,
                                 int /*total_amount*/) {
  if (userdata == nullptr || stream == nullptr) {
    QEL_LOG_ERROR(log::apu(), "SDLAudioDriver::SDLCallback called with nullptr.");
    return;
  }
  // The total amount is not needed: `additional_amount` already leaves out what the stream holds.
  static_cast<SDLAudioDriver*>(userdata)->Fill(stream, additional_amount);
}

// The pacing setting is read at each call, so switching it takes effect during playback. A count
// of 0 earns nothing and just retries credits still pending.
std::size_t SDLAudioDriver::ReleasePacedCredits(std::uint32_t count) {
  return pacer_.Release(count, MonotonicNanoseconds(),
                        QEL_FLAG(audio_realtime_credit_pacing).load(), semaphore_);
}

// The budget is passed by reference and shared by all frames of one callback. For two frames it
// starts at 5,333,333 ns; if the first arrives after 3,000,000 ns, 2,333,333 remain for the
// second.
SDLAudioDriver::FrameBuffer SDLAudioDriver::TakeFrame(bool may_wait, std::uint64_t& budget_ns) {
  std::unique_lock lock(mutex_);
  if (frame_queue_.empty() && may_wait && budget_ns > 0) {
    const auto start = std::chrono::steady_clock::now();
    // Gives up the lock while waiting, so SubmitFrame can push. The predicate covers spurious
    // wake-ups.
    frame_queued_.wait_until(lock, start + std::chrono::nanoseconds(budget_ns),
                             [this] { return !frame_queue_.empty(); });
    const auto waited = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
    // A wake-up can come later than the deadline; the minimum keeps the unsigned budget from
    // wrapping below 0.
    budget_ns -= std::min(waited, budget_ns);
  }
  if (frame_queue_.empty()) return nullptr;
  FrameBuffer frame = std::move(frame_queue_.front());
  frame_queue_.pop_front();
  return frame;
}

void SDLAudioDriver::RecordCallback(std::uint64_t now_ns) {
  if (stats_.window_start_ns == 0) stats_.window_start_ns = now_ns;
  // The first callback has no predecessor and therefore records no gap.
  if (stats_.last_callback_ns != 0) {
    stats_.max_callback_gap_ns =
        std::max(stats_.max_callback_gap_ns, now_ns - stats_.last_callback_ns);
  }
  stats_.last_callback_ns = now_ns;
  ++stats_.callbacks;
  std::lock_guard lock(mutex_);
  // Depth is sampled on entry to the callback, before it takes frames, so 0 means that the guest
  // had nothing ready.
  min_queue_depth_ = std::min<std::uint64_t>(min_queue_depth_, frame_queue_.size());
  max_queue_depth_ = std::max<std::uint64_t>(max_queue_depth_, frame_queue_.size());
}

// Answers one device request with whole frames. A stereo request of 8192 bytes becomes four frames
// of 2048 bytes, with up to 10,666,666 ns of waiting between them. Each slot gets a guest frame or
// silence, so the stream is filled unless a put fails.
void SDLAudioDriver::Fill(AudioStream* stream, int additional_amount) {
  // 256 samples of 4 bytes make 1024 bytes per channel: 2048 for stereo, 6144 for six channels.
  const std::size_t frame_bytes = std::size_t{channel_count_ ? channel_count_ : 1u} * 1024;
  alignas(16) float converted[kSixChannelFrameFloats];

  // Read once per callback, so a switch halfway through cannot pair statistics with a time of 0.
  const bool statistics = QEL_FLAG(audio_stats).load();
  const std::uint64_t now_ns = statistics ? MonotonicNanoseconds() : 0;
  if (statistics) RecordCallback(now_ns);

  // Credits left pending by an earlier callback go first, as pacing allows.
  std::size_t released = ReleasePacedCredits(0);
  const std::size_t frames = FramesForRequest(additional_amount, frame_bytes);
  std::uint64_t budget_ns = WaitBudgetNanoseconds(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // Waiting is worth it only when the guest was just given a credit.
    FrameBuffer frame = TakeFrame(released > 0, budget_ns);
    if (!frame) {
      if (TakeLogTurn(silences_logged)) {
        QEL_LOG_DEBUG(log::apu(), "SDLCallback: no frames queued (silence)");
      }
      if (statistics) ++stats_.silence_chunks;
      // Silence fills the slot of the missing frame and earns no credit, since no guest frame was
      // used up.
      std::memset(converted, 0, frame_bytes);
      if (!api_->PutStreamData(stream, converted, static_cast<int>(frame_bytes))) {
        QEL_LOG_ERROR(log::apu(), "SDL_PutAudioStreamData() failed while filling silence: {}",
                      api_->GetError());
        break;
      }
      continue;
    }

    // Muted frames are still taken from the queue and credited, so the guest's audio clock keeps
    // running while nothing is heard.
    if (QEL_FLAG(audio_mute).load()) {
      std::memset(converted, 0, frame_bytes);
    } else if (channel_count_ == kStereoChannels) {
      DownmixFrameStereo(frame.get(), converted);
    } else {
      ConvertFrameSixChannel(frame.get(), converted);
    }
    const bool put = api_->PutStreamData(stream, converted, static_cast<int>(frame_bytes));
    {
      // The stream was fed from `converted`, so the guest buffer can be reused at once, whether or
      // not the put succeeded.
      std::lock_guard lock(mutex_);
      free_buffers_.push_back(std::move(frame));
    }
    if (!put) {
      QEL_LOG_ERROR(log::apu(), "SDL_PutAudioStreamData() failed: {}", api_->GetError());
      break;
    }
    // Adding to `released` lets later turns of this loop wait too, even when no credit could go at
    // the start of the callback.
    released += ReleasePacedCredits(1);
    if (statistics) ++stats_.frames_consumed;
  }

  // The window opens at the first recorded callback, so at least five seconds have passed at the
  // log call and its rate never divides by zero.
  if (statistics && now_ns - stats_.window_start_ns >= kStatisticsWindowNs) {
    LogStatistics(now_ns);
  }
}

void SDLAudioDriver::LogStatistics(std::uint64_t now_ns) {
  std::uint64_t min_depth;
  std::uint64_t max_depth;
  {
    // Reads and resets the depths under one lock, since they are guarded by mutex_; the formatting
    // and logging happen outside it.
    std::lock_guard lock(mutex_);
    // All ones means that no depth was sampled, and is shown as 0.
    min_depth = min_queue_depth_ == ~0ull ? 0 : min_queue_depth_;
    max_depth = max_queue_depth_;
    min_queue_depth_ = ~0ull;
    max_queue_depth_ = 0;
  }
  const double seconds = static_cast<double>(now_ns - stats_.window_start_ns) * 1e-9;
  QEL_LOG_INFO(log::apu(),
               "Audio stats ({:.1f}s): callbacks={} frames={} ({:.1f}/s, real-time={:.1f}/s) "
               "silence_chunks={} queue_depth={}..{} deferred_credits={} allowance={:.1f} "
               "max_callback_gap={}ms",
               seconds, stats_.callbacks, stats_.frames_consumed,
               static_cast<double>(stats_.frames_consumed) / seconds,
               CreditPacer::kRealTimeCredits, stats_.silence_chunks, min_depth, max_depth,
               pacer_.pending(), pacer_.allowance(), stats_.max_callback_gap_ns / 1'000'000);
  // Starts the next window at this callback. last_callback_ns is kept, so a gap that spans two
  // windows is still measured.
  stats_.window_start_ns = now_ns;
  stats_.silence_chunks = 0;
  stats_.max_callback_gap_ns = 0;
  stats_.callbacks = 0;
  stats_.frames_consumed = 0;
}

}  // namespace qel::audio::sdl
