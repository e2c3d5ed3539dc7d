// The audio system over the no-output system: client slots, the worker that
// runs guest callbacks paced by the slot semaphores, pause and resume, the
// save record, and a shutdown that never terminates a worker stuck in guest
// code. Guest callbacks are hand-written functions of a synthetic title.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qel/audio/audio_system.h"
#include "qel/audio/nop/nop_audio_system.h"
#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/system/runtime.h"
#include "qel/system/xthread.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::audio::AudioSystem;
using qel::test::kTitleCodeBase;

constexpr std::uint32_t kCountingCallback = kTitleCodeBase + 0x100;
constexpr std::uint32_t kMxcsrCallback = kTitleCodeBase + 0x104;
constexpr std::uint32_t kBlockingCallback = kTitleCodeBase + 0x108;
constexpr std::uint32_t kFrameAddress = 0x40001000;  // never read by the silent driver

// What the guest callbacks saw; reset by each test's fixture.
std::atomic<int> calls{0};
std::atomic<std::uint32_t> last_argument{0};
std::atomic<unsigned> mxcsr_seen{0};

// The thread the counting callback ran on first, with a reference.
std::mutex worker_mutex;
qel::system::object_ref<qel::system::XThread> counting_worker;  // guarded by worker_mutex

void CountingCallback(PPCContext& ctx, std::uint8_t* base) {
  last_argument = qel::LoadBigEndian<std::uint32_t>(base + static_cast<std::uint32_t>(ctx.r3));
  ++calls;
  std::lock_guard lock(worker_mutex);
  if (!counting_worker) {
    qel::system::XThread* self = qel::system::XThread::GetCurrentThread();
    self->Retain();
    counting_worker = qel::system::object_ref<qel::system::XThread>(self);
  }
}

// The first call leaves every exception but precision unmasked, rounding
// upward and flush-to-zero on (no floating-point work follows on this
// thread before the worker re-masks); later calls record MXCSR on entry.
void MxcsrCallback(PPCContext&, std::uint8_t*) {
  if (calls++ == 0) {
    _mm_setcsr((_mm_getcsr() & ~0x0FBFu) | 0xC000u);
  } else {
    mxcsr_seen = _mm_getcsr();
  }
}

// Blocks until released, keeping a reference to the worker thread.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  qel::system::object_ref<qel::system::XThread> worker;
};
Gate* gate = nullptr;

void BlockingCallback(PPCContext&, std::uint8_t*) {
  std::unique_lock lock(gate->mutex);
  if (!gate->entered) {
    qel::system::XThread* self = qel::system::XThread::GetCurrentThread();
    self->Retain();
    gate->worker = qel::system::object_ref<qel::system::XThread>(self);
    gate->entered = true;
    gate->changed.notify_all();
  }
  gate->changed.wait(lock, [] { return gate->released; });
}

class AudioSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    calls = 0;
    last_argument = 0;
    mxcsr_seen = 0;
    title_.AddFunction(kCountingCallback, &CountingCallback)
        .AddFunction(kMxcsrCallback, &MxcsrCallback)
        .AddFunction(kBlockingCallback, &BlockingCallback);
    runtime_ = std::make_unique<qel::test::TitleRuntime>(title_);
    ASSERT_TRUE(runtime_->ok());
  }
  void TearDown() override {
    if (system_) system_->Shutdown();
    system_.reset();
    std::lock_guard lock(worker_mutex);
    counting_worker.reset();
  }

  std::unique_ptr<AudioSystem> NewSystem() {
    return qel::audio::nop::NopAudioSystem::Create(runtime_->runtime().function_dispatcher());
  }
  // A started system with the given queued-frame limit.
  AudioSystem& Started(const char* limit) {
    qel::test::ScopedSetting setting("audio_maxqframes", limit);
    system_ = NewSystem();
    EXPECT_EQ(system_->Setup(runtime_->kernel_state()), 0u);
    return *system_;
  }
  std::size_t Register(AudioSystem& system, std::uint32_t callback, std::uint32_t argument = 0) {
    std::size_t index = 99;
    EXPECT_EQ(system.RegisterClient(callback, argument, &index), 0u);
    return index;
  }
  static std::vector<std::uint8_t> SaveRecord(AudioSystem& system) {
    std::vector<std::uint8_t> bytes(8 + 16 * AudioSystem::kMaximumClientCount);
    qel::stream::ByteStream stream(bytes.data(), bytes.size());
    EXPECT_TRUE(system.Save(&stream));
    bytes.resize(stream.offset());
    return bytes;
  }

  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> runtime_;
  std::unique_ptr<AudioSystem> system_;
};

TEST_F(AudioSystemTest, TheQueuedFrameLimitIsKeptBetween2And64) {
  struct Case {
    const char* setting;
    std::uint32_t limit;
  } cases[] = {{"0", 2}, {"1", 2}, {"2", 2}, {"3", 3}, {"16", 16}, {"64", 64},
               {"1000", 64}, {"-1", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    qel::test::ScopedSetting setting("audio_maxqframes", c.setting);
    EXPECT_EQ(NewSystem()->queued_frame_limit(), c.limit);
  }
}

// Pause is a barrier: the worker takes every signalled semaphore before it
// sees the wake event, so on return every callback it owed has run.
TEST_F(AudioSystemTest, AClientIsCalledBackLimitTimesThenOncePerSubmittedFrame) {
  AudioSystem& system = Started("4");
  const std::size_t index = Register(system, kCountingCallback, 0xCAFEF00D);
  EXPECT_EQ(index, 0u);
  system.Pause();
  EXPECT_EQ(calls, 4);
  // The callback's argument is the address of a word holding the argument.
  EXPECT_EQ(last_argument, 0xCAFEF00Du);

  system.SubmitFrame(index, kFrameAddress);
  system.SubmitFrame(index, kFrameAddress);
  system.Resume();
  system.Pause();
  EXPECT_EQ(calls, 6);

  // Frames left unplayed by a released client do not shorten the next one's
  // start in the same slot.
  for (int i = 0; i < 3; ++i) system.SubmitFrame(index, kFrameAddress);
  system.UnregisterClient(index);
  EXPECT_EQ(Register(system, kCountingCallback), index);
  system.Resume();
  system.Pause();
  EXPECT_EQ(calls, 10);
  system.Resume();
}

TEST_F(AudioSystemTest, ACallbackGetsTheExceptionMasksBackWithItsOtherMxcsrBits) {
  AudioSystem& system = Started("2");
  Register(system, kMxcsrCallback);
  system.Pause();
  ASSERT_EQ(calls, 2);
  const unsigned seen = mxcsr_seen;
  EXPECT_EQ(seen & 0x1F80u, 0x1F80u);
  EXPECT_EQ(seen & 0xE000u, 0xC000u) << std::hex << seen;
  system.Resume();
}

TEST_F(AudioSystemTest, SlotsAreTakenLowestFirstAndANinthClientChangesNothing) {
  AudioSystem& system = Started("2");
  system.Pause();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Register(system, kCountingCallback), i);
  system.UnregisterClient(1);
  EXPECT_EQ(Register(system, kCountingCallback), 1u);
  for (std::size_t i = 3; i < AudioSystem::kMaximumClientCount; ++i) {
    EXPECT_EQ(Register(system, kCountingCallback, static_cast<std::uint32_t>(i)), i);
  }
  const std::vector<std::uint8_t> full = SaveRecord(system);
  std::size_t index = 99;
  EXPECT_EQ(system.RegisterClient(kCountingCallback, 0, &index), 0xC0000017u);
  EXPECT_EQ(index, 99u);
  // Indices out of range and free slots are ignored.
  system.UnregisterClient(AudioSystem::kMaximumClientCount);
  system.SubmitFrame(AudioSystem::kMaximumClientCount, kFrameAddress);
  EXPECT_EQ(SaveRecord(system), full);
  system.UnregisterClient(5);
  system.UnregisterClient(5);
  system.SubmitFrame(5, kFrameAddress);
  EXPECT_EQ(SaveRecord(system).size(), full.size() - 16);
  system.Resume();
}

TEST_F(AudioSystemTest, TheSaveRecordRoundTripsAndABadOneChangesNothing) {
  std::unique_ptr<AudioSystem> saved = NewSystem();
  EXPECT_EQ(SaveRecord(*saved),
            (std::vector<std::uint8_t>{0x44, 0x55, 0x41, 0x58, 0, 0, 0, 0}));

  // Never started, so no callback runs.
  for (std::uint32_t i = 0; i < 3; ++i) Register(*saved, kCountingCallback, 0x100 + i);
  saved->UnregisterClient(0);
  Register(*saved, kCountingCallback, 0x200);
  std::vector<std::uint8_t> record = SaveRecord(*saved);
  ASSERT_EQ(record.size(), 8u + 3 * 16);

  std::unique_ptr<AudioSystem> restored = NewSystem();
  qel::stream::ByteStream stream(record.data(), record.size());
  EXPECT_TRUE(restored->Restore(&stream));
  EXPECT_EQ(stream.offset(), record.size());
  EXPECT_EQ(SaveRecord(*restored), record);

  auto word = [](std::vector<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"wrong magic", word(record, 0, 0x58415545)},
      {"nine clients", word(record, 4, 9)},
      {"index 8", word(record, 8 + 16, 8)},
      {"cut short", std::vector<std::uint8_t>(record.begin(), record.end() - 1)},
      {"magic only", std::vector<std::uint8_t>(record.begin(), record.begin() + 4)},
  };
  std::unique_ptr<AudioSystem> target = NewSystem();
  Register(*target, kCountingCallback, 0x300);
  const std::vector<std::uint8_t> before = SaveRecord(*target);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::stream::ByteStream bad(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(target->Restore(&bad));
    EXPECT_EQ(bad.offset(), 0u);
    EXPECT_EQ(SaveRecord(*target), before);
  }
}

TEST_F(AudioSystemTest, WithoutAWorkerPauseReturnsAndShutdownLeavesTheClients) {
  std::unique_ptr<AudioSystem> system = NewSystem();
  Register(*system, kCountingCallback);
  system->Pause();
  system->Pause();
  system->Resume();
  system->Shutdown();
  EXPECT_EQ(SaveRecord(*system).size(), 8u + 16);
}

TEST_F(AudioSystemTest, ShutdownEndsAnIdleWorkerAndReleasesTheClients) {
  AudioSystem& system = Started("2");
  Register(system, kCountingCallback);
  system.Pause();
  system.Resume();
  qel::test::LogCapture log;
  system.Shutdown();
  EXPECT_FALSE(log.Contains("leaving it behind"));
  {
    std::lock_guard lock(worker_mutex);
    ASSERT_TRUE(counting_worker);
    EXPECT_EQ(qel::thread::Wait(counting_worker->thread(), false, std::chrono::milliseconds(0)),
              qel::thread::WaitResult::kSuccess);
  }
  EXPECT_EQ(SaveRecord(system).size(), 8u);
}

TEST_F(AudioSystemTest, ShutdownLeavesAWorkerStuckInACallbackBehind) {
  Gate local_gate;
  gate = &local_gate;
  AudioSystem& system = Started("2");
  Register(system, kBlockingCallback);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [] { return gate->entered; }));
  }
  qel::test::LogCapture log;
  system.Shutdown();
  EXPECT_EQ(log.Count(spdlog::level::warn, "leaving it behind", "apu"), 1);
  // The worker co-owns what it still touches: the system may go first.
  system_.reset();
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  EXPECT_EQ(qel::thread::Wait(gate->worker->thread(), false, std::chrono::seconds(10)),
            qel::thread::WaitResult::kSuccess);
  gate->worker.reset();
  gate = nullptr;
}

}  // namespace
