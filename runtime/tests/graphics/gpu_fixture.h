#pragma once

// What the graphics-system and command-processor tests share: a runtime
// whose graphics system is the recording null backend, started for the guest
// as a headless run starts it; a guest interrupt routine; a ring buffer in
// guest physical memory; guest loads and stores through the register
// window; and a clock for the VSync thread that a test moves by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qel/core/byte_order.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/graphics_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/recording_command_processor.h"

namespace qel::test {

// A VSync clock whose time moves only by the VSync thread's own sleeps,
// yields and (optionally) reads, in microseconds, and stops at a limit the
// test sets: the thread blocks inside the clock call that reaches it.
class FakeVsyncClock : public graphics::VsyncClock {
 public:
  static constexpr std::uint64_t kHostFrequency = 1'000'000;
  static constexpr std::uint64_t kGuestTicksPerHostTick = 50;
  static constexpr std::uint64_t kStart = 1'000'000;

  // What each read and each yield moves the time by.
  std::uint64_t read_advance = 0;
  std::uint64_t yield_advance = 1;

  std::uint64_t guest_tick_frequency() override {
    return kHostFrequency * kGuestTicksPerHostTick;
  }
  std::uint64_t host_tick_frequency() override { return kHostFrequency; }
  std::uint64_t QueryGuestTickCount() override {
    return Advance(read_advance) * kGuestTicksPerHostTick;
  }
  std::uint64_t QueryHostTickCount() override { return Advance(read_advance); }
  void Sleep(std::chrono::microseconds duration) override {
    Advance(static_cast<std::uint64_t>(duration.count()));
  }
  void Yield() override { Advance(yield_advance); }

  // Lets the thread run until the time reaches `limit`.
  void RunUntil(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    ++generation_;
    changed_.notify_all();
  }
  // Moves the time by `jump` at once (a stall), then lets the thread run
  // until `run_for` after it.
  void Stall(std::uint64_t jump, std::uint64_t run_for) {
    std::lock_guard lock(mutex_);
    now_ += jump;
    limit_ = now_ + run_for;
    ++generation_;
    changed_.notify_all();
  }
  // Until the thread has stopped at the latest limit; false after ten
  // seconds of real time.
  bool AwaitStopped() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [this] { return stopped_generation_ == generation_; });
  }
  // The clock runs freely from now on (before the VSync thread is joined).
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::uint64_t now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

 private:
  std::uint64_t Advance(std::uint64_t ticks) {
    std::unique_lock lock(mutex_);
    now_ += ticks;
    while (!released_ && now_ >= limit_) {
      if (stopped_generation_ != generation_) {
        stopped_generation_ = generation_;
        changed_.notify_all();
      }
      const std::uint64_t generation = generation_;
      changed_.wait(lock, [&] { return released_ || generation_ != generation; });
    }
    return now_;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::uint64_t now_ = kStart;
  std::uint64_t limit_ = kStart;
  std::uint64_t generation_ = 0;
  std::uint64_t stopped_generation_ = ~std::uint64_t{0};
  bool released_ = false;
};

class GpuFixture : public testing::Test {
 protected:
  static constexpr std::uint32_t kRingSizeLog2 = 9;  // 4 KiB
  static constexpr std::uint32_t kRingBytes = 8u << kRingSizeLog2;

  void SetUp() override { StartGpu(); }

  void TearDown() override {
    if (clock_) clock_->Release();
    guest_.reset();
    routine_.reset();
  }

  // A fresh runtime with the recording graphics system; the clock, when
  // given, paces the VSync thread. Ends the previous one.
  void StartGpu(std::unique_ptr<FakeVsyncClock> clock = nullptr) {
    if (clock_) clock_->Release();
    guest_.reset();
    routine_.reset();
    clock_ = clock.get();
    auto gpu = std::make_unique<RecordingGraphicsSystem>();
    if (clock) gpu->set_vsync_clock(std::move(clock));
    gpu_ = gpu.get();
    guest_.emplace(GuestRuntime::Kernel::kBare, std::move(gpu));
    ASSERT_TRUE(guest_->ok());
    ASSERT_NE(gpu_->recording_command_processor(), nullptr);
  }

  // Binds the guest interrupt routine, without handing it to the graphics
  // system.
  void BindInterruptRoutine() {
    routine_.emplace(guest_->runtime().function_dispatcher());
    ASSERT_TRUE(routine_->ok());
  }
  // Binds it and makes it the graphics system's interrupt routine.
  void SetInterruptRoutine(std::uint32_t data) {
    BindInterruptRoutine();
    gpu_->SetInterruptCallback(GuestInterruptRoutine::kAddress, data);
  }

  // A ring of kRingBytes in guest physical memory, handed to the command
  // processor; its guest physical address.
  std::uint32_t SetUpRing() {
    const std::uint32_t address =
        memory().SystemHeapAlloc(kRingBytes, 0x1000, memory::kSystemHeapPhysical);
    EXPECT_NE(address, 0u);
    const std::uint32_t physical = memory().GetPhysicalAddress(address);
    gpu_->InitializeRingBuffer(physical, kRingSizeLog2);
    return physical;
  }
  // A zeroed block of guest physical memory; its physical address.
  std::uint32_t AllocPhysical(std::uint32_t size) {
    const std::uint32_t address =
        memory().SystemHeapAlloc(size, 0x1000, memory::kSystemHeapPhysical);
    EXPECT_NE(address, 0u);
    return memory().GetPhysicalAddress(address);
  }
  // One load: the command processor's worker may write the word meanwhile.
  std::uint32_t ReadPhysical32(std::uint32_t physical) {
    return ByteSwap(__atomic_load_n(
        reinterpret_cast<const std::uint32_t*>(memory().TranslatePhysical(physical)),
        __ATOMIC_ACQUIRE));
  }
  void WritePhysical32(std::uint32_t physical, std::uint32_t value) {
    StoreBigEndian<std::uint32_t>(memory().TranslatePhysical(physical), value);
  }

  // A guest load and store of register `index` through the register window,
  // as translated code does them (big-endian in memory).
  std::uint32_t GuestLoadRegister(std::uint32_t index) {
    auto* word = reinterpret_cast<volatile std::uint32_t*>(
        memory().TranslateVirtual(graphics::GraphicsSystem::kRegisterWindowBase + index * 4));
    return ByteSwap(static_cast<std::uint32_t>(*word));
  }
  void GuestStoreRegister(std::uint32_t index, std::uint32_t value) {
    auto* word = reinterpret_cast<volatile std::uint32_t*>(
        memory().TranslateVirtual(graphics::GraphicsSystem::kRegisterWindowBase + index * 4));
    *word = ByteSwap(value);
  }

  // Publishes `write_index` as a guest does and waits until the worker has
  // taken the batch (its read index reached it).
  void PublishAndWait(std::uint32_t write_index) {
    GuestStoreRegister(graphics::CP_RB_WPTR, write_index);
    EXPECT_TRUE(PollUntil([&] { return cp().read_ptr_index() == write_index; }))
        << "the worker did not take the batch up to " << write_index;
  }

  // Every line logged while the fixture lives; it outlives the GPU threads,
  // which may log at any time.
  LogCapture& log() { return log_; }
  memory::Memory& memory() { return guest_->memory(); }
  RecordingGraphicsSystem& gpu() { return *gpu_; }
  RecordingCommandProcessor& cp() { return *gpu_->recording_command_processor(); }
  FakeVsyncClock& clock() { return *clock_; }
  GuestInterruptRoutine& routine() { return *routine_; }

 private:
  LogCapture log_;
  // Ended after the runtime (and so the graphics system) is gone.
  std::optional<GuestInterruptRoutine> routine_;
  std::optional<GuestRuntime> guest_;
  RecordingGraphicsSystem* gpu_ = nullptr;
  FakeVsyncClock* clock_ = nullptr;
};

}  // namespace qel::test
