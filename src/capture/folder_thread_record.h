#pragma once

// A record each thread keeps for itself (a tracker or rate gate of the
// thread's own frames), owned with one folder's records (folder_state.h):
// `ThreadRecord<State, T>()` is the calling thread's T, made on the thread's
// first use and made again at its first use after the folder's `Reset()`,
// so one reset on any thread starts every thread's record afresh.
//
// Threads: the calling thread only touches its own T; the folder's reset
// generation is read as `Reset()` left it (a reset runs only while none of
// the folder's threads run).

#include <atomic>
#include <cstdint>
#include <new>

namespace sorvane {

namespace internal {

// Renewed by the folder's reset, which gives it a value no reset gave before.
struct ResetGeneration {
  std::uint64_t value = Next();
  static std::uint64_t Next() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

}  // namespace internal

template <class State, class T>
T& ThreadRecord() {
  struct Held {
    std::uint64_t generation = 0;
    T record;
  };
  thread_local Held held;
  const std::uint64_t generation = State::template Record<internal::ResetGeneration>().value;
  if (held.generation != generation) {
    if (held.generation != 0) {
      held.record.~T();
      ::new (static_cast<void*>(&held.record)) T();
    }
    held.generation = generation;
  }
  return held.record;
}

}  // namespace sorvane
