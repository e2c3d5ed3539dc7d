// Fibers: conversion, switching with state kept, and ending a thread from a
// created fiber.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/thread.h"
#include "qel_test/host.h"
#include "qel_test/log_capture.h"

namespace {

using namespace std::chrono_literals;
using qel::thread::Fiber;
using qel::thread::Thread;
using qel::thread::WaitResult;

bool Ended(Thread* thread) {
  return qel::thread::Wait(thread, false, 10s) == WaitResult::kSuccess;
}

// A fiber that counts in a local of its own and switches back each time.
struct PingPong {
  Fiber* home = nullptr;
  Fiber* self = nullptr;
  std::vector<int> seen;
  static void Entry(void* argument) {
    auto* state = static_cast<PingPong*>(argument);
    for (int local = 1;; ++local) {
      state->seen.push_back(local);
      Fiber::SwitchTo(state->home);
    }
  }
};

TEST(Fibers, SwitchToACreatedFiberAndBackKeepsBothStates) {
  Fiber* home = Fiber::ConvertCurrentThread();
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->is_converted());
  EXPECT_EQ(Fiber::current(), home);

  PingPong state;
  state.home = home;
  state.self = Fiber::Create(64 * 1024, &PingPong::Entry, &state);
  ASSERT_TRUE(state.self);
  EXPECT_FALSE(state.self->is_converted());
  EXPECT_EQ(Fiber::current(), home);  // not made current

  std::string text = "kept";
  for (int round = 1; round <= 3; ++round) {
    Fiber::SwitchTo(state.self);
    EXPECT_EQ(Fiber::current(), home);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(state.seen.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(state.seen.back(), round);  // the fiber's local kept counting
  }
  state.self->Destroy();
  home->Destroy();
  EXPECT_EQ(Fiber::current(), nullptr);
}

TEST(Fibers, ConvertingTwiceFails) {
  Fiber* home = Fiber::ConvertCurrentThread();
  ASSERT_TRUE(home);
  qel::test::LogCapture capture;
  EXPECT_EQ(Fiber::ConvertCurrentThread(), nullptr);
  EXPECT_EQ(capture.Count(spdlog::level::err, "already is a fiber", "core"), 1);
  home->Destroy();
  // A plain thread again: it may convert once more.
  Fiber* again = Fiber::ConvertCurrentThread();
  ASSERT_TRUE(again);
  again->Destroy();
}

TEST(Fibers, SwitchFromAPlainThreadIsRefused) {
  PingPong state;
  Fiber* fiber = Fiber::Create(0, &PingPong::Entry, &state);
  ASSERT_TRUE(fiber);
  qel::test::LogCapture capture;
  Fiber::SwitchTo(fiber);
  EXPECT_TRUE(state.seen.empty());
  EXPECT_EQ(capture.Count(spdlog::level::err, "not a fiber", "core"), 1);
  fiber->Destroy();
}

TEST(Fibers, CreateWithoutEntryFails) { EXPECT_EQ(Fiber::Create(0, nullptr, nullptr), nullptr); }

// Where a thread's end runs: recorded by a thread-local's destructor, which
// runs after the start routine has returned.
struct EndProbe {
  std::atomic<std::uintptr_t>* where = nullptr;
  ~EndProbe() {
    if (where) {
      char marker = 0;
      where->store(reinterpret_cast<std::uintptr_t>(&marker));
    }
  }
};
thread_local EndProbe end_probe;

struct ExitingFiber {
  Fiber* home = nullptr;
  Fiber* fiber = nullptr;
  std::atomic<std::uintptr_t> fiber_stack{0};
  std::atomic<bool> after_exit{false};
  static void Entry(void* argument) {
    auto* state = static_cast<ExitingFiber*>(argument);
    char marker = 0;
    state->fiber_stack = reinterpret_cast<std::uintptr_t>(&marker);
    Thread::Exit(3);
    state->after_exit = true;
  }
};

std::uintptr_t Distance(std::uintptr_t a, std::uintptr_t b) { return a > b ? a - b : b - a; }

void RunExitFromFiber(ExitingFiber& state, std::atomic<std::uintptr_t>& thread_stack,
                      std::atomic<std::uintptr_t>& end_at, std::atomic<bool>& after_switch) {
  char marker = 0;
  thread_stack = reinterpret_cast<std::uintptr_t>(&marker);
  end_probe.where = &end_at;
  state.home = Fiber::ConvertCurrentThread();
  state.fiber = Fiber::Create(256 * 1024, &ExitingFiber::Entry, &state);
  Fiber::SwitchTo(state.fiber);
  after_switch = true;
}

TEST(Fibers, ExitFromACreatedFiberEndsTheThreadOnItsOwnStack) {
  struct Case {
    const char* name;
    bool runtime_thread;
  } cases[] = {{"runtime thread", true}, {"foreign thread", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitingFiber state;
    std::atomic<std::uintptr_t> thread_stack{0}, end_at{0};
    std::atomic<bool> after_switch{false};
    auto body = [&] { RunExitFromFiber(state, thread_stack, end_at, after_switch); };
    if (c.runtime_thread) {
      auto thread = Thread::Create({}, body);
      ASSERT_TRUE(Ended(thread.get()));
    } else {
      std::thread(body).join();
    }
    EXPECT_FALSE(state.after_exit.load());
    EXPECT_FALSE(after_switch.load());
    // wine at times runs no thread-local destructor of a thread that ends
    // by ExitThread (after some orders of earlier tests in the process);
    // Windows runs them from its thread-detach callbacks. Where one ran, it
    // ran on the thread's own stack.
    if (!qel::test::RunningUnderWine() || end_at.load() != 0) {
      ASSERT_NE(end_at.load(), 0u);
      // The thread's end ran near its own stack, far from the fiber's.
      EXPECT_LT(Distance(end_at, thread_stack), Distance(end_at, state.fiber_stack));
      EXPECT_LT(Distance(end_at, thread_stack), 1u << 20);
    }
    // Neither runs any more: both can go from here.
    state.fiber->Destroy();
    state.home->Destroy();
  }
}

TEST(Fibers, ReturningFromTheEntryEndsTheThread) {
  struct Returning {
    std::atomic<bool> entered{false};
    Fiber* home = nullptr;
    Fiber* fiber = nullptr;
    static void Entry(void* argument) { static_cast<Returning*>(argument)->entered = true; }
  } state;
  std::atomic<bool> after_switch{false};
  auto thread = Thread::Create({}, [&] {
    state.home = Fiber::ConvertCurrentThread();
    state.fiber = Fiber::Create(0, &Returning::Entry, &state);
    Fiber::SwitchTo(state.fiber);
    after_switch = true;
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_TRUE(state.entered.load());
  EXPECT_FALSE(after_switch.load());
  state.fiber->Destroy();
  state.home->Destroy();
}

TEST(Fibers, DestroyingTheRunningCreatedFiberEndsTheThread) {
  struct SelfDestroying {
    Fiber* home = nullptr;
    Fiber* self = nullptr;
    std::atomic<bool> after_destroy{false};
    static void Entry(void* argument) {
      auto* state = static_cast<SelfDestroying*>(argument);
      state->self->Destroy();
      state->after_destroy = true;
    }
  } state;
  auto thread = Thread::Create({}, [&] {
    state.home = Fiber::ConvertCurrentThread();
    state.self = Fiber::Create(0, &SelfDestroying::Entry, &state);
    Fiber::SwitchTo(state.self);
  });
  ASSERT_TRUE(Ended(thread.get()));
  EXPECT_FALSE(state.after_destroy.load());
  state.home->Destroy();  // the created fiber went with its thread
}

TEST(Fibers, ConvertedFiberOfAnEndedThreadCanBeDestroyedElsewhere) {
  Fiber* converted = nullptr;
  auto thread = Thread::Create({}, [&] { converted = Fiber::ConvertCurrentThread(); });
  ASSERT_TRUE(Ended(thread.get()));
  ASSERT_TRUE(converted);
  converted->Destroy();  // frees it; the calling thread is no fiber
  EXPECT_EQ(Fiber::current(), nullptr);
}

TEST(Fibers, CreatedFiberMayContinueOnAnotherThread) {
  PingPong state;
  state.self = Fiber::Create(0, &PingPong::Entry, &state);
  ASSERT_TRUE(state.self);
  for (int round = 1; round <= 2; ++round) {
    auto thread = Thread::Create({}, [&] {
      state.home = Fiber::ConvertCurrentThread();
      Fiber::SwitchTo(state.self);
      state.home->Destroy();
    });
    ASSERT_TRUE(Ended(thread.get()));
    ASSERT_EQ(state.seen.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(state.seen.back(), round);
  }
  state.self->Destroy();
}

}  // namespace
