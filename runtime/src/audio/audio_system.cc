/*
 * Runs the guest's audio pipeline: a worker thread waits on one semaphore per client slot and, for
 * each count it takes, calls that slot's guest callback once. RegisterClient fills the semaphore
 * up to the queue limit, and drivers are handed the same semaphore so that they can give counts
 * back as frames are used. The slot table, semaphores and events live in Shared, which the worker
 * co-owns and which may therefore outlive the AudioSystem. Setup starts the worker, Shutdown stops
 * it before releasing the slots, and Pause and Resume park it between callbacks. Save and Restore
 * carry the registrations but not the drivers, which Restore creates anew.
 */
#include "qel/audio/audio_system.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "audio/xma_frame_decoder.h"
#include "qel/audio/audio_driver.h"
#include "qel/audio/xma_decoder.h"
#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/cvar.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/xthread.h"

// The declaration sets no range; QueuedFrameLimit clamps the value instead. At about 5.3 ms a
// frame, the default of 16 buffers roughly 85 ms of sound.
QEL_DEFINE_INT32(audio_maxqframes, 16, "Audio",
                 "Max buffered audio frames (range 2-64). Lower reduces latency and keeps the "
                 "guest audio engine closer to hardware-like lockstep with playback (real "
                 "hardware double buffers, ~2); may cause stuttering if too low for the machine.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(audio_worker_thread_priority, 1, "Audio",
                 "Native audio worker thread priority (-2 lowest, -1 below normal, 0 normal, 1 "
                 "above normal, 2 highest). The worker runs the guest's audio mixing on a ~5.3 ms "
                 "deadline; above-normal keeps it scheduled ahead of the busy emulation threads "
                 "to avoid underrun crackle.")
    .range(-2, 2)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

QEL_DECLARE_BOOL(log_noisy);

namespace qel::audio {

namespace {

// The wake event sits behind all the semaphores, so an index below this one from the wait is also
// the client slot number.
constexpr std::size_t kWakeEventIndex = AudioSystem::kMaximumClientCount;
constexpr std::size_t kWaitHandleCount = AudioSystem::kMaximumClientCount + 1;
constexpr std::uint32_t kWorkerStackSize = 0x20000;
constexpr std::chrono::milliseconds kWorkerWaitTimeout{500};
// In microseconds: 500000 is half a second, the same length as kWorkerWaitTimeout.
constexpr std::chrono::microseconds kWorkerRetryDelay{500000};
// The six floating-point exception mask bits of MXCSR.
constexpr unsigned kMxcsrExceptionMasks = 0x1F80;
// Debug lines of the worker and of submission stop after these many calls.
constexpr std::uint32_t kLoggedDispatches = 9;
constexpr std::uint32_t kLoggedTimeouts = 5;
constexpr std::uint32_t kLoggedSubmissions = 10;

// A lone number that guards no other data, so relaxed ordering is enough. It stays 0 until
// SetAutoDeviceSampleFrames is called.
std::atomic<int> auto_device_sample_frames{0};
std::atomic<std::uint32_t> submissions_logged{0};

// Either of the top two bits marks a failure: 0xC0000017 and 0x80000005 fail, while 0 and
// 0x00000103 pass.
bool StatusFailed(std::uint32_t status) { return (status & 0xC0000000u) != 0; }

// Stands in for an output driver that could not be created: the samples go
// nowhere and every frame lets the guest produce the next one at once.
class SilentAudioDriver final : public AudioDriver {
 public:
  SilentAudioDriver(memory::Memory* memory, thread::Semaphore* semaphore)
      : AudioDriver(memory), semaphore_(semaphore) {}

  // Runs on the submitting thread. Giving back one count wakes the worker for this slot, so
  // playback advances as fast as the guest can mix rather than at the pace of a device.
  void SubmitFrame(std::uint32_t /*samples_ptr*/) override {
    if (semaphore_) semaphore_->Release(1, nullptr);
  }

 private:
  thread::Semaphore* semaphore_;  // not owned; may be null
};

// The guest may leave exceptions unmasked; host code on this thread must not
// trap on them.
void RemaskFloatingPointExceptions() {
  // A set bit masks its exception. Only the mask bits are added, so the rounding and denormal
  // modes the guest chose stay in force, and the register is written only when a mask is missing.
  const unsigned mxcsr = _mm_getcsr();
  if ((mxcsr & kMxcsrExceptionMasks) != kMxcsrExceptionMasks) {
    _mm_setcsr(mxcsr | kMxcsrExceptionMasks);
  }
}

// The cast comes before the clamp, so a negative setting turns into a huge unsigned number and
// yields the maximum: -1 becomes 4294967295 and is cut to kMaximumQueuedFrames.
std::uint32_t QueuedFrameLimit() {
  const auto requested = static_cast<std::uint32_t>(QEL_FLAG(audio_maxqframes).load());
  return std::clamp(requested, AudioSystem::kMinimumQueuedFrames,
                    AudioSystem::kMaximumQueuedFrames);
}

}  // namespace

int AutoDeviceSampleFrames() { return auto_device_sample_frames.load(std::memory_order_relaxed); }

void SetAutoDeviceSampleFrames(int sample_frames) {
  auto_device_sample_frames.store(sample_frames, std::memory_order_relaxed);
}

// State used by both the system and its worker. It is held by shared_ptr because a worker that
// fails to stop in time is left running and still needs the handles and the slot table after the
// system is gone.
struct AudioSystem::Shared {
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::unique_ptr<thread::Semaphore> semaphores[kMaximumClientCount];
  std::unique_ptr<thread::Event> wake_event;
  std::unique_ptr<thread::Event> resume_event;
  // Signaled by the worker once it is about to park, or when it exits while a pause is requested;
  // Pause blocks on it.
  thread::Fence pause_fence;
  // The semaphores in slot order, then the wake event.
  thread::WaitHandle* wait_handles[kWaitHandleCount] = {};
  // Guarded by the global critical region.
  std::array<Client, kMaximumClientCount> clients;

  // The system, for the worker's start-up hook; null once it is gone.
  std::mutex owner_mutex;
  AudioSystem* owner = nullptr;  // guarded by owner_mutex
};

// The queue limit is read once here, because it is also the maximum count each semaphore is
// created with. Semaphores start at 0, so an unregistered slot never wakes the worker.
AudioSystem::AudioSystem(runtime::FunctionDispatcher* function_dispatcher,
                         std::function<std::unique_ptr<XmaFrameDecoder>()> xma_codec_factory)
    : memory_(function_dispatcher->memory()),
      function_dispatcher_(function_dispatcher),
      queued_frame_limit_(QueuedFrameLimit()),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  for (std::size_t i = 0; i < kMaximumClientCount; ++i) {
    shared_->semaphores[i] =
        thread::Semaphore::Create(0, static_cast<std::int32_t>(queued_frame_limit_));
    shared_->wait_handles[i] = shared_->semaphores[i].get();
  }
  shared_->wake_event = thread::Event::CreateAutoResetEvent(false);
  shared_->wait_handles[kWakeEventIndex] = shared_->wake_event.get();
  xma_decoder_ = std::make_unique<XmaDecoder>(function_dispatcher, std::move(xma_codec_factory));
  shared_->resume_event = thread::Event::CreateAutoResetEvent(false);
}

AudioSystem::~AudioSystem() {
  xma_decoder_->Shutdown();
  {
    std::lock_guard lock(shared_->owner_mutex);
    // Taking owner_mutex waits out an Initialize that the worker may be running on this object; a
    // worker that starts later sees null and skips it.
    shared_->owner = nullptr;
  }
  // A worker that was never shut down leaves at its next wake-up instead of
  // calling the guest on for a system that is gone.
  if (shared_->running.exchange(false)) {
    // Both events are set because the worker may be blocked in either place: parked by a pause or
    // in its main wait.
    shared_->resume_event->Set();
    shared_->wake_event->Set();
  }
  worker_thread_.reset();
}

// A decoder failure is returned as it is, before any worker exists, so running stays false and
// Shutdown and Pause then do nothing.
std::uint32_t AudioSystem::Setup(system::KernelState* kernel_state) {
  const std::uint32_t status = xma_decoder_->Setup(kernel_state);
  if (status != 0) return status;

  // Must precede Create: the worker tests this flag on entering its loop and would leave at once
  // if it were still false.
  shared_->running.exchange(true);
  worker_thread_ = system::object_ref<system::XHostThread>(new system::XHostThread(
      kernel_state, kWorkerStackSize, 0,
      [shared = shared_, dispatcher = function_dispatcher_]() {
        WorkerThreadMain(shared, dispatcher);
        return 0;
      }));
  worker_thread_->set_name("Audio Worker");
  worker_thread_->Create();
  if (thread::Thread* host = worker_thread_->thread()) {
    host->set_priority(std::clamp(QEL_FLAG(audio_worker_thread_priority).load(),
                                  thread::kPriorityLowest, thread::kPriorityHighest));
  }
  return 0;
}

// The worker's body. Initialize runs on this thread before the first wait, with owner_mutex held
// so that the system cannot be destroyed in the middle of it.
void AudioSystem::WorkerThreadMain(const std::shared_ptr<Shared>& shared,
                                   runtime::FunctionDispatcher* function_dispatcher) {
  {
    std::lock_guard lock(shared->owner_mutex);
    if (shared->owner) shared->owner->Initialize();
  }
  system::XThread* self = system::XThread::GetCurrentThread();
  // Without a guest thread state no callback can be executed; the loop then still consumes
  // semaphore counts but calls nothing.
  runtime::ThreadState* thread_state = self ? self->thread_state() : nullptr;

  std::uint32_t dispatched = 0;
  while (shared->running.load()) {
    // Waits for any one handle. Success on a semaphore takes a single count, so 16 counts released
    // at registration lead to 16 separate passes through this loop.
    const auto [result, index] = thread::WaitMultiple(shared->wait_handles, kWaitHandleCount,
                                                      false, true, kWorkerWaitTimeout);
    if (result == thread::WaitResult::kFailed) {
      QEL_LOG_WARN(log::apu(), "AudioWorker: WaitAny failed");
      continue;
    }
    if (result == thread::WaitResult::kTimeout && dispatched < kLoggedTimeouts &&
        QEL_FLAG(log_noisy).load()) {
      QEL_LOG_DEBUG(log::apu(), "AudioWorker: WaitAny timed out (no semaphore signals)");
    }
    // Pause and shutdown share this event. The paused flag tells them apart, and the continue
    // takes a shutdown back to the running test.
    if (result == thread::WaitResult::kSuccess && index == kWakeEventIndex) {
      if (shared->paused.load()) {
        shared->pause_fence.Signal();
        // The resume event is auto-reset and stays set until a wait takes it, so a Resume that
        // comes between the fence signal and this wait is not lost.
        thread::Wait(shared->resume_event.get(), false);
      }
      continue;
    }
    // Reached after a timeout, among other results. Signals that arrive during the sleep are kept
    // by the semaphores and the wake event and are picked up by the next wait.
    if (result != thread::WaitResult::kSuccess) {
      if (!shared->running.load()) break;
      thread::Sleep(kWorkerRetryDelay);
      continue;
    }

    std::uint32_t callback;
    std::uint32_t argument_word;
    {
      // Held only while the two words are copied. The guest callback must run without it, since it
      // may take long and other threads need the region to submit or register.
      auto lock = thread::global_critical_region::AcquireDirect();
      callback = shared->clients[index].callback;
      argument_word = shared->clients[index].wrapped_callback_arg;
    }
    if (callback != 0 && thread_state) {
      if (dispatched <= kLoggedDispatches) {
        QEL_LOG_DEBUG(log::apu(), "AudioWorker: dispatching callback {:08X} with arg {:08X} "
                      "for client {}", callback, argument_word, index);
      }
      // The callback receives the guest address of the argument word, not the argument itself; it
      // reads callback_arg through that address.
      const std::uint64_t args[] = {argument_word};
      function_dispatcher->Execute(thread_state, callback, args, 1);
      RemaskFloatingPointExceptions();
      if (dispatched <= kLoggedDispatches) {
        QEL_LOG_DEBUG(log::apu(), "AudioWorker: callback returned for client {}", index);
      }
      // Counts callbacks that have returned, over all clients; it serves only to limit the debug
      // lines.
      ++dispatched;
    } else {
      QEL_LOG_DEBUG(log::apu(), "AudioWorker: semaphore signaled for client {} but callback is 0",
                    index);
    }
    if (!shared->running.load()) break;
  }
  shared->running.exchange(false);
  // A Pause that raced a shutdown is not left waiting for this thread.
  if (shared->paused.load()) shared->pause_fence.Signal();
}

// Returns the lowest free slot, or -1 when all are taken. The caller must hold the global critical
// region until it has marked the slot, or two registrations could pick the same one.
int AudioSystem::FindFreeClient() {
  for (std::size_t i = 0; i < kMaximumClientCount; ++i) {
    if (!shared_->clients[i].in_use) return static_cast<int>(i);
  }
  return -1;
}

// Never returns null: a failed status or a missing driver is logged and replaced by the silent
// driver, so the guest keeps running without sound. The slot that stores the result must later
// pass it to DestroyDriver.
AudioDriver* AudioSystem::MakeDriver(std::size_t index, const char* failure_line) {
  AudioDriver* driver = nullptr;
  thread::Semaphore* semaphore = shared_->semaphores[index].get();
  const std::uint32_t status = CreateDriver(index, semaphore, &driver);
  if (StatusFailed(status) || driver == nullptr) {
    QEL_LOG_WARN(log::apu(), fmt::runtime(failure_line), status);
    driver = new SilentAudioDriver(memory_, semaphore);
  }
  return driver;
}

// Holds the critical region throughout, so a slot is seen either free or fully set up by others
// that take the region. On failure the status is X_STATUS_NO_MEMORY and out_index is not written.
std::uint32_t AudioSystem::RegisterClient(std::uint32_t callback, std::uint32_t callback_arg,
                                          std::size_t* out_index) {
  QEL_LOG_DEBUG(log::apu(), "AudioSystem::RegisterClient: callback={:08X} callback_arg={:08X}",
                callback, callback_arg);
  auto lock = thread::global_critical_region::AcquireDirect();

  const int free_index = FindFreeClient();
  if (free_index < 0) {
    QEL_LOG_ERROR(log::apu(), "AudioSystem::RegisterClient: all {} client slots are in use",
                  kMaximumClientCount);
    return qel::X_STATUS_NO_MEMORY;
  }
  const auto index = static_cast<std::size_t>(free_index);
  QEL_LOG_DEBUG(log::apu(), "AudioSystem::RegisterClient: using client index={} queued_frames={}",
                index, queued_frame_limit_);

  // The argument word first: when it cannot be had, nothing has changed yet.
  const std::uint32_t argument_word = memory_->SystemHeapAlloc(4, 32, memory::kSystemHeapVirtual);
  if (argument_word == 0) {
    QEL_LOG_ERROR(log::apu(), "AudioSystem::RegisterClient: no guest memory for the argument");
    return qel::X_STATUS_NO_MEMORY;
  }
  // Guest memory is big-endian: an argument of 0x12345678 is stored as the bytes 12 34 56 78.
  StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(argument_word), callback_arg);

  // The guest fills the pipeline with this many frames in a row.
  shared_->semaphores[index]->Release(static_cast<std::int32_t>(queued_frame_limit_), nullptr);
  AudioDriver* driver = MakeDriver(
      index,
      "AudioSystem::RegisterClient: audio driver creation failed with status {:08X}; using "
      "silent audio fallback");

  // The semaphore has already been released, so the worker may be awake by now. It needs the
  // critical region to read the slot, and so it waits until these fields are complete.
  Client& client = shared_->clients[index];
  client.driver = driver;
  client.callback = callback;
  client.callback_arg = callback_arg;
  client.wrapped_callback_arg = argument_word;
  client.in_use = true;
  if (out_index) *out_index = index;
  return 0;
}

void AudioSystem::SubmitFrame(std::size_t index, std::uint32_t samples_ptr) {
  // The plain load comes first so that the counter stops growing once the limit is reached; the
  // fetch_add then decides between threads that passed the load together.
  if (submissions_logged.load(std::memory_order_relaxed) < kLoggedSubmissions &&
      submissions_logged.fetch_add(1, std::memory_order_relaxed) < kLoggedSubmissions) {
    QEL_LOG_DEBUG(log::apu(), "AudioSystem::SubmitFrame called: index={} samples_ptr={:08X}",
                  index, samples_ptr);
  }
  // The region stays held during the driver call, so UnregisterClient cannot destroy the driver
  // while it is taking a frame. Frames for an unknown or free slot are dropped silently.
  auto lock = thread::global_critical_region::AcquireDirect();
  if (index >= kMaximumClientCount || !shared_->clients[index].in_use) return;
  shared_->clients[index].driver->SubmitFrame(samples_ptr);
}

// Removes only the drivers. Each slot keeps its in_use mark, callback and argument word, and the
// pointer is cleared so that the driver is not destroyed twice.
void AudioSystem::DestroyDrivers() {
  auto lock = thread::global_critical_region::AcquireDirect();
  for (Client& client : shared_->clients) {
    if (client.driver) DestroyDriver(std::exchange(client.driver, nullptr));
  }
}

// Frees what the slot owns and resets it to the free state. The semaphore is left alone;
// UnregisterClient drains it separately.
void AudioSystem::ReleaseClientSlot(Client& client) {
  DestroyDriver(client.driver);
  if (client.wrapped_callback_arg != 0) memory_->SystemHeapFree(client.wrapped_callback_arg);
  client = Client{};
}

void AudioSystem::UnregisterClient(std::size_t index) {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (index >= kMaximumClientCount || !shared_->clients[index].in_use) return;
  ReleaseClientSlot(shared_->clients[index]);
  // A later client in this slot starts again with exactly the limit.
  thread::Semaphore* semaphore = shared_->semaphores[index].get();
  // A zero timeout makes this a poll: each success removes one count, and the loop ends when none
  // is left. With a limit of 16, five leftover counts plus the next registration's 16 would make
  // 21, above the semaphore's maximum.
  while (thread::Wait(semaphore, false, std::chrono::milliseconds(0)) ==
         thread::WaitResult::kSuccess) {
  }
}

// Does nothing unless the worker is running, so a second call is harmless. Slots are released only
// after the wait for the worker, because a callback in progress may still submit frames to its
// driver.
void AudioSystem::Shutdown() {
  if (!shared_->running.load()) return;
  xma_decoder_->Shutdown();

  shared_->running.exchange(false);
  // Set only when paused: with nobody waiting, the auto-reset event would stay set and end the
  // next pause at once.
  if (shared_->paused.load()) shared_->resume_event->Set();
  shared_->wake_event->Set();
  // Never terminated: stopped inside a guest callback it could keep the
  // global critical region or guest locks held for good.
  thread::Thread* host = worker_thread_ ? worker_thread_->thread() : nullptr;
  if (host && thread::Wait(host, false, kWorkerStopTimeout) != thread::WaitResult::kSuccess) {
    QEL_LOG_WARN(log::apu(),
                 "AudioSystem::Shutdown: the audio worker did not stop within {} ms; leaving it "
                 "behind",
                 kWorkerStopTimeout.count());
  }
  worker_thread_.reset();

  for (Client& client : shared_->clients) {
    if (client.in_use) ReleaseClientSlot(client);
  }
}

// Writes the magic, the number of clients in use, then four words for each: slot, callback,
// argument and the guest address of the argument word. Two clients take 8 + 2 * 16 = 40 bytes.
// Drivers and semaphore counts are not saved.
bool AudioSystem::Save(stream::ByteStream* stream) {
  std::uint32_t in_use = 0;
  for (const Client& client : shared_->clients) in_use += client.in_use ? 1 : 0;
  stream->Write<std::uint32_t>(kSaveMagic);
  stream->Write<std::uint32_t>(in_use);
  for (std::size_t i = 0; i < kMaximumClientCount; ++i) {
    const Client& client = shared_->clients[i];
    if (!client.in_use) continue;
    stream->Write<std::uint32_t>(static_cast<std::uint32_t>(i));
    stream->Write<std::uint32_t>(client.callback);
    stream->Write<std::uint32_t>(client.callback_arg);
    stream->Write<std::uint32_t>(client.wrapped_callback_arg);
  }
  return !stream->failed();
}

// Works in two passes: the first validates the whole record, the second changes the slots. On
// false, both the clients and the caller's stream offset are as before.
bool AudioSystem::Restore(stream::ByteStream* stream) {
  struct Entry {
    std::uint32_t index;
    std::uint32_t callback;
    std::uint32_t callback_arg;
    std::uint32_t wrapped_callback_arg;
  };
  constexpr std::size_t kWordBytes = sizeof(std::uint32_t);
  constexpr std::size_t kEntryBytes = 4 * kWordBytes;

  // Everything is read and checked on a copy of the cursor first, so that a
  // bad record changes nothing.
  stream::ByteStream reader(stream->data(), stream->data_length(), stream->offset());
  const std::size_t available =
      reader.data_length() > reader.offset() ? reader.data_length() - reader.offset() : 0;
  if (available < kWordBytes || reader.Read<std::uint32_t>() != kSaveMagic) {
    QEL_LOG_ERROR(log::apu(), "AudioSystem::Restore - Invalid magic value!");
    return false;
  }
  // With only 4 to 7 bytes available the count is not read; the 0 is a placeholder and the size
  // test below rejects the record.
  const std::uint32_t count = available >= 2 * kWordBytes ? reader.Read<std::uint32_t>() : 0;
  // The count is bounded before it is multiplied, so a damaged value cannot overflow the size
  // computation or overrun entries.
  if (available < 2 * kWordBytes || count > kMaximumClientCount ||
      available < 2 * kWordBytes + count * kEntryBytes) {
    QEL_LOG_ERROR(log::apu(), "AudioSystem::Restore - the record does not hold {} clients",
                  count);
    return false;
  }
  Entry entries[kMaximumClientCount];
  for (std::uint32_t k = 0; k < count; ++k) {
    Entry& entry = entries[k];
    entry.index = reader.Read<std::uint32_t>();
    entry.callback = reader.Read<std::uint32_t>();
    entry.callback_arg = reader.Read<std::uint32_t>();
    entry.wrapped_callback_arg = reader.Read<std::uint32_t>();
    if (entry.index >= kMaximumClientCount) {
      QEL_LOG_ERROR(log::apu(), "AudioSystem::Restore - client index {} is out of range",
                    entry.index);
      return false;
    }
  }
  stream->set_offset(reader.offset());

  for (std::uint32_t k = 0; k < count; ++k) {
    const Entry& entry = entries[k];
    // Unregistering also drains the semaphore, so the release below starts from zero. Slots that
    // the record does not name are left as they are.
    if (shared_->clients[entry.index].driver) UnregisterClient(entry.index);
    Client& client = shared_->clients[entry.index];
    client.callback = entry.callback;
    client.callback_arg = entry.callback_arg;
    // The guest memory comes back with the record: its word is used as is.
    client.wrapped_callback_arg = entry.wrapped_callback_arg;
    client.in_use = true;
    shared_->semaphores[entry.index]->Release(static_cast<std::int32_t>(queued_frame_limit_),
                                              nullptr);
    client.driver = MakeDriver(
        entry.index,
        "AudioSystem::Restore - Call to CreateDriver failed with status {:08X}; using silent "
        "audio fallback");
  }
  return true;
}

// Returns once the worker has finished any callback in progress and is about to park. It must not
// be called from a guest callback on the worker itself, which would then wait for its own signal.
void AudioSystem::Pause() {
  // Without a worker nothing would ever signal the fence.
  if (!shared_->running.load()) return;
  if (shared_->paused.load()) return;
  // Set before the wake event, since the worker checks this flag when it wakes and would otherwise
  // go back to waiting without signaling the fence.
  shared_->paused.store(true);
  shared_->wake_event->Set();
  shared_->pause_fence.Wait();
  // The decoder is paused last, so a callback still finishing on the worker can go on using it.
  xma_decoder_->Pause();
}

void AudioSystem::Resume() {
  if (!shared_->paused.load()) return;
  // Cleared before the event is set, so that the released worker does not park again if it meets
  // another wake-up.
  shared_->paused.store(false);
  shared_->resume_event->Set();
  xma_decoder_->Resume();
}

}  // namespace qel::audio
