// Guest event round trip: two guest threads made through ExCreateThread
// ping-pong through two auto-reset guest events, each side calling
// KeSetEvent and KeWaitForSingleObject (no time-out) through their shims
// from its own PPCContext, as translated code does. Against the same
// ping-pong between two std::threads, each event a std::mutex, a
// std::condition_variable and a flag.
//
// One iteration is one round trip. The benchmark loop itself runs on the
// pinging thread (the state is handed over by the thread's start and handed
// back by its end), so that nothing but the two threads takes part in a
// round trip, and the threads' creation stays outside the timing.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_context.h"
#include "qel/system/xthread.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"

namespace qel::bench {
namespace {

constexpr std::uint32_t kCodeBase = 0x82000000;
constexpr std::uint32_t kPingerEntry = kCodeBase + 0x100;
constexpr std::uint32_t kPongerEntry = kCodeBase + 0x104;
constexpr std::uint32_t kSynchronizationEvent = 1;  // auto-reset
constexpr std::uint32_t kWaitReasonUserRequest = 6;
constexpr std::uint32_t kUserMode = 1;

// What the two guest threads share with the benchmark thread: set before the
// threads start, and read back after both have ended.
struct GuestPingPong {
  benchmark::State* state = nullptr;
  PPCFunc* set_event = nullptr;
  PPCFunc* wait_single = nullptr;
  std::uint8_t* membase = nullptr;
  std::uint32_t ping = 0;  // guest X_KEVENT records
  std::uint32_t pong = 0;
  std::atomic<bool> stop{false};
  std::uint64_t pongs = 0;     // the ponger's
  bool pinger_failed = false;  // the pinger's
  bool ponger_failed = false;  // the ponger's
};

GuestPingPong* the_game = nullptr;  // the running side's, set by Ours

std::uint32_t SetEvent(GuestPingPong& game, PPCContext& ctx, std::uint32_t event) {
  ctx.r3 = event;
  ctx.r4 = 1;  // priority increment
  ctx.r5 = 0;  // no wait follows
  game.set_event(ctx, game.membase);
  return static_cast<std::uint32_t>(ctx.r3);
}

std::uint32_t WaitEvent(GuestPingPong& game, PPCContext& ctx, std::uint32_t event) {
  ctx.r3 = event;
  ctx.r4 = kWaitReasonUserRequest;
  ctx.r5 = kUserMode;
  ctx.r6 = 0;  // not alertable
  ctx.r7 = 0;  // no time-out
  game.wait_single(ctx, game.membase);
  return static_cast<std::uint32_t>(ctx.r3);
}

// Runs the benchmark loop: each iteration sets ping and waits for pong.
void PingerEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  GuestPingPong& game = *the_game;
  bool failed = false;
  for (auto _ : *game.state) {
    SetEvent(game, ctx, game.ping);
    failed |= WaitEvent(game, ctx, game.pong) != qel::X_STATUS_SUCCESS;
  }
  game.pinger_failed = failed;
  game.stop.store(true, std::memory_order_relaxed);
  SetEvent(game, ctx, game.ping);  // the ponger wakes and sees the stop
  ctx.r3 = 0;
}

// Answers every ping with a pong until the pinger stops.
void PongerEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  GuestPingPong& game = *the_game;
  bool failed = false;
  std::uint64_t pongs = 0;
  for (;;) {
    failed |= WaitEvent(game, ctx, game.ping) != qel::X_STATUS_SUCCESS;
    if (game.stop.load(std::memory_order_relaxed)) break;
    SetEvent(game, ctx, game.pong);
    ++pongs;
  }
  game.pongs = pongs;
  game.ponger_failed = failed;
  ctx.r3 = 0;
}

// A guest thread at `entry` through ExCreateThread; its handle, or 0.
std::uint32_t StartGuestThread(test::GuestRuntime& guest, std::uint32_t entry,
                               std::uint32_t out) {
  if (test::CallGuestExport(guest.memory(), "ExCreateThread", {out, 0, out + 4, 0, entry, 0, 0}) !=
      qel::X_STATUS_SUCCESS) {
    return 0;
  }
  return guest.Read32(out);
}

// Waits for the guest thread to end; false after `limit`.
bool GuestThreadEnds(test::GuestRuntime& guest, std::uint32_t handle,
                     std::chrono::milliseconds limit) {
  auto thread = guest.kernel_state()->object_table()->LookupObject<system::XThread>(handle);
  return thread && thread->thread() &&
         thread::Wait(thread->thread(), false, limit) == thread::WaitResult::kSuccess;
}

void Ours(benchmark::State& state) {
  GuestPingPong game;
  game.state = &state;
  game.set_event = ppc::LookupExportFunction("KeSetEvent");
  game.wait_single = ppc::LookupExportFunction("KeWaitForSingleObject");
  if (game.set_event == nullptr || game.wait_single == nullptr) {
    state.SkipWithError("KeSetEvent or KeWaitForSingleObject is not registered");
    return;
  }
  test::GuestRuntime guest;
  if (!guest.ok()) {
    state.SkipWithError("the runtime could not be set up");
    return;
  }
  memory::Memory& memory = guest.memory();
  auto* dispatcher = guest.runtime().function_dispatcher();
  const std::uint32_t block = memory.SystemHeapAlloc(0x40);
  if (block == 0 ||
      !dispatcher->InitializeFunctionTable(kCodeBase, 0x1000, kCodeBase, 0x10000, false) ||
      !dispatcher->SetFunction(kPingerEntry, &PingerEntry) ||
      !dispatcher->SetFunction(kPongerEntry, &PongerEntry)) {
    state.SkipWithError("no guest memory or function table for the threads");
    return;
  }
  memory.Zero(block, 0x40);
  game.membase = memory.virtual_membase();
  game.ping = block;
  game.pong = block + 0x10;
  const std::uint32_t handles_out = block + 0x20;
  test::CallGuestExport(memory, "KeInitializeEvent", {game.ping, kSynchronizationEvent, 0});
  test::CallGuestExport(memory, "KeInitializeEvent", {game.pong, kSynchronizationEvent, 0});

  the_game = &game;
  // The ponger first, so that it is waiting when the first ping comes.
  const std::uint32_t ponger = StartGuestThread(guest, kPongerEntry, handles_out);
  const std::uint32_t pinger = ponger ? StartGuestThread(guest, kPingerEntry, handles_out + 8) : 0;
  if (pinger == 0) {
    // Nothing pings: end the ponger as the pinger would.
    game.stop.store(true);
    test::CallGuestExport(memory, "KeSetEvent", {game.ping, 1, 0});
    GuestThreadEnds(guest, ponger, std::chrono::seconds(10));
    the_game = nullptr;
    state.SkipWithError("ExCreateThread did not start the guest threads");
    return;
  }
  // The loop's length is the benchmark's to choose: no fixed limit here.
  const bool ended = GuestThreadEnds(guest, pinger, std::chrono::hours(1)) &&
                     GuestThreadEnds(guest, ponger, std::chrono::seconds(10));
  the_game = nullptr;
  if (!ended) {
    state.SkipWithError("the guest threads did not end");
    return;
  }
  if (game.pinger_failed || game.ponger_failed ||
      game.pongs != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a wait failed or a ping went unanswered");
    return;
  }
  state.SetItemsProcessed(state.iterations());
}

// An auto-reset event as a C++ programmer writes one.
class HostEvent {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    condition_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool signalled_ = false;  // guarded by mutex_
};

void Baseline(benchmark::State& state) {
  HostEvent ping;
  HostEvent pong;
  std::atomic<bool> stop{false};
  std::uint64_t pongs = 0;
  std::thread ponger([&] {
    for (;;) {
      ping.Wait();
      if (stop.load(std::memory_order_relaxed)) break;
      pong.Set();
      ++pongs;
    }
  });
  std::thread pinger([&] {
    for (auto _ : state) {
      ping.Set();
      pong.Wait();
    }
    stop.store(true, std::memory_order_relaxed);
    ping.Set();
  });
  pinger.join();
  ponger.join();
  if (pongs != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a ping went unanswered");
    return;
  }
  state.SetItemsProcessed(state.iterations());
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"guest event round trip", "guest_event_round_trip", Measure::kTime, AtMost(1.5)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench
