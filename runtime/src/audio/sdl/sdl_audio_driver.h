#pragma once

// The output driver of one render client: plays the client's frames through
// an SDL playback stream on the default device and, for every frame the
// device consumes, hands one credit back to the client's semaphore (paced by
// CreditPacer).
//
// Frames submitted by the guest are copied, still big-endian and planar,
// into buffers that circulate: free list -> filled by SubmitFrame -> frame
// queue -> converted and played by the device callback -> free list. Steady
// playback allocates nothing. The stream's source format is 32-bit float at
// 48 kHz with six channels, or two (with our own down-mix) when the device
// reports exactly two.
//
// When the device asks for data and no frame is queued, the callback waits
// for a late guest frame only when it has just given the guest a credit to
// make one, half a frame's duration per frame needed and never more than
// 15 ms; otherwise it plays silence.
//
// Threads: SubmitFrame on the submitting guest thread (under the global
// critical region); SDLCallback and ReleasePacedCredits on SDL's audio
// thread; Initialize and Shutdown on the thread that registers or releases
// the client. mutex_ guards the frame queue, the free list and the queue
// depth statistics; the credits and the other statistics belong to the
// audio thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/sdl/credit_pacer.h"
#include "audio/sdl/sdl_audio_api.h"
#include "qel/audio/audio_driver.h"

namespace qel::thread {
class Semaphore;
}  // namespace qel::thread

namespace qel::audio::sdl {

class SDLAudioDriver : public AudioDriver {
 public:
  // `api` null is the host's SDL.
  SDLAudioDriver(memory::Memory* memory, thread::Semaphore* semaphore, AudioApi* api = nullptr);
  ~SDLAudioDriver() override;

  // Opens and starts the stream; false (logged) leaves what it made for
  // Shutdown.
  bool Initialize();
  // Closes the stream, quits SDL's audio when this driver started it and
  // frees every frame buffer.
  void Shutdown();

  void SubmitFrame(std::uint32_t frame_ptr) override;

  // The get-callback SDL calls when the stream needs data.
  static void SDLCallback(void* userdata, AudioStream* stream, int additional_amount,
                          int total_amount);

  std::uint8_t channel_count() const { return channel_count_; }
  // Credits earned and not yet handed to the semaphore.
  std::uint64_t pending_credits() const { return pacer_.pending(); }

 protected:
  std::size_t ReleasePacedCredits(std::uint32_t count);

 private:
  using FrameBuffer = std::unique_ptr<std::uint8_t[]>;

  struct Statistics {
    std::uint64_t window_start_ns = 0;  // 0: not started
    std::uint64_t last_callback_ns = 0;
    std::uint64_t max_callback_gap_ns = 0;
    std::uint32_t callbacks = 0;
    std::uint32_t frames_consumed = 0;
    std::uint32_t silence_chunks = 0;
  };

  void Fill(AudioStream* stream, int additional_amount);
  // The next queued frame, waiting on `budget_ns` when it may; null for none.
  FrameBuffer TakeFrame(bool may_wait, std::uint64_t& budget_ns);
  void RecordCallback(std::uint64_t now_ns);
  void LogStatistics(std::uint64_t now_ns);

  AudioApi* api_;
  thread::Semaphore* semaphore_;  // not owned
  AudioStream* stream_ = nullptr;
  bool sdl_initialized_ = false;
  std::uint8_t channel_count_ = 6;

  std::mutex mutex_;
  std::condition_variable frame_queued_;
  std::deque<FrameBuffer> frame_queue_;    // guarded by mutex_
  std::vector<FrameBuffer> free_buffers_;  // guarded by mutex_; used from the back
  std::uint64_t min_queue_depth_ = ~0ull;  // guarded by mutex_; all ones: none seen
  std::uint64_t max_queue_depth_ = 0;      // guarded by mutex_

  CreditPacer pacer_;  // audio thread
  Statistics stats_;   // audio thread
};

}  // namespace qel::audio::sdl
