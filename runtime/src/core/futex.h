#pragma once

// Waiting on and waking a 32-bit word, the primitive under the runtime's own
// waits, suspension and thread start. Both calls are async-signal-safe.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qel::thread::internal {

// Blocks while *word holds `expected`, until woken, interrupted or past
// `deadline` (steady clock; null waits without limit). False only when the
// deadline passed. Callers re-check their condition either way.
bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline);

// Wakes up to `count` threads blocked on the word.
void FutexWake(std::atomic<std::uint32_t>* word, int count);
inline void FutexWakeAll(std::atomic<std::uint32_t>* word) { FutexWake(word, 0x7FFFFFFF); }

}  // namespace qel::thread::internal
