#pragma once

// The console's audio render driver.
//
// A title registers up to eight render clients, each a guest callback with
// one argument. The callback runs once for every 256-sample frame playback
// can take; it mixes the next frame and hands it back through
// XAudioSubmitRenderDriverFrame. Each client slot has a counting semaphore
// whose count is the number of frames the guest may still produce: it starts
// at the queued-frame limit, the slot's output driver (qel/audio/
// audio_driver.h) releases one count per frame it consumed, and the "Audio
// Worker" thread takes one count per callback it runs.
//
// AudioSystem is abstract: SDLAudioSystem and NopAudioSystem supply the
// drivers. The runtime gets one from the application's audio factory, calls
// Setup and owns it until Shutdown; the kernel exports reach it through the
// runtime. The system owns the XMA decoder and sets it up, pauses, resumes
// and shuts it down with itself.
//
// Threads: RegisterClient, SubmitFrame and UnregisterClient run on guest
// threads and hold the global critical region for their whole body, which
// guards the client slots. The worker holds the region only while it copies
// one slot's callback out, never while the guest callback runs. Setup,
// Shutdown, Pause, Resume, Save and Restore take no lock and run on one
// thread at a time (the runtime's, or a test's).
//
// The worker co-owns everything it touches after start-up (its running flag,
// the slots, semaphores and events): Shutdown waits for it only a bounded
// time, since a worker stopped inside a guest callback could hold the global
// critical region or guest locks for good, and then leaves it behind.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "qel/system/system_interfaces.h"
#include "qel/system/xobject.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::stream {
class ByteStream;
}  // namespace qel::stream

namespace qel::thread {
class Semaphore;
}  // namespace qel::thread

namespace qel::system {
class XHostThread;
}  // namespace qel::system

namespace qel::audio {

class AudioDriver;
class XmaDecoder;
class XmaFrameDecoder;

class AudioSystem : public system::IAudioSystem {
 public:
  static constexpr std::size_t kMaximumClientCount = 8;
  // Bounds of the queued-frame limit (the setting audio_maxqframes).
  static constexpr std::uint32_t kMinimumQueuedFrames = 2;
  static constexpr std::uint32_t kMaximumQueuedFrames = 64;
  // Magic of the save record, the bytes 44 55 41 58.
  static constexpr std::uint32_t kSaveMagic = 0x58415544;
  // How long Shutdown waits for the worker before leaving it behind.
  static constexpr std::chrono::milliseconds kWorkerStopTimeout{2000};

  ~AudioSystem() override;

  // Sets the XMA decoder up and starts the worker; 0 or the decoder's status.
  std::uint32_t Setup(system::KernelState* kernel_state) override;
  // Stops the decoder and the worker and releases every client; nothing when
  // the worker never started.
  void Shutdown() override;

  // Binds the callback to the lowest free slot and creates its driver (the
  // silent fallback when the concrete system fails). 0, or
  // X_STATUS_NO_MEMORY with no slot changed when all eight are in use or the
  // argument word cannot be allocated. `out_index` may be null.
  std::uint32_t RegisterClient(std::uint32_t callback, std::uint32_t callback_arg,
                               std::size_t* out_index);
  // Hands a guest frame to the slot's driver; an index of 8 or more or a
  // free slot is ignored.
  void SubmitFrame(std::size_t index, std::uint32_t samples_ptr);
  // Releases a slot and drains its semaphore; ignored as SubmitFrame.
  void UnregisterClient(std::size_t index);

  // The record: magic, number n of slots in use, then per slot in ascending
  // order its index, callback, callback argument and argument-word address;
  // 32-bit host-order words, 8 + 16n bytes.
  bool Save(stream::ByteStream* stream);
  // Reads and checks the whole record (magic, n <= 8, indices below 8, all
  // inside the stream) before changing anything; false, with nothing
  // changed, when it does not hold.
  bool Restore(stream::ByteStream* stream);

  // Stops calling guest callbacks (on return none runs and the worker waits)
  // and pauses the XMA decoder; returns at once when already paused or
  // without a worker. Resume undoes it.
  void Pause();
  void Resume();

  XmaDecoder* xma_decoder() const { return xma_decoder_.get(); }
  std::uint32_t queued_frame_limit() const { return queued_frame_limit_; }
  memory::Memory* memory() const { return memory_; }

 protected:
  // `xma_codec_factory` makes the XMA contexts' codecs (empty: the real one).
  explicit AudioSystem(runtime::FunctionDispatcher* function_dispatcher,
                       std::function<std::unique_ptr<XmaFrameDecoder>()> xma_codec_factory = {});

  // Called once by the worker thread when it starts.
  virtual void Initialize() {}
  // A driver for the slot over its semaphore; a failure status makes the
  // system use its silent driver.
  virtual std::uint32_t CreateDriver(std::size_t index, thread::Semaphore* semaphore,
                                     AudioDriver** out_driver) = 0;
  virtual void DestroyDriver(AudioDriver* driver) = 0;

  // The lowest slot not in use, or -1.
  int FindFreeClient();
  // For the concrete systems' destructors: destroys the drivers of slots a
  // system destroyed without Shutdown still holds (their guest words go
  // with guest memory).
  void DestroyDrivers();

 private:
  struct Client {
    AudioDriver* driver = nullptr;
    std::uint32_t callback = 0;
    std::uint32_t callback_arg = 0;
    std::uint32_t wrapped_callback_arg = 0;  // guest address of the argument word
    bool in_use = false;
  };
  // What the worker thread shares with the system (see the header comment).
  struct Shared;

  // The worker's body: runs on "Audio Worker" until the running flag clears.
  static void WorkerThreadMain(const std::shared_ptr<Shared>& shared,
                               runtime::FunctionDispatcher* function_dispatcher);
  // A driver for the slot, or the silent one; logs `failure_line` with the
  // status when the concrete system fails.
  AudioDriver* MakeDriver(std::size_t index, const char* failure_line);
  void ReleaseClientSlot(Client& client);

  memory::Memory* memory_;                          // not owned
  runtime::FunctionDispatcher* function_dispatcher_;  // not owned
  std::unique_ptr<XmaDecoder> xma_decoder_;
  std::uint32_t queued_frame_limit_;
  std::shared_ptr<Shared> shared_;
  system::object_ref<system::XHostThread> worker_thread_;
};

}  // namespace qel::audio
