#pragma once

// Small queries of the native renderer that the capture and the scene
// assembly ask through the RendererLink: the photo-mode test, the covered
// draw set, the suppressed-draw counter and the park-editor UI latch; and
// the steady clock they share.
//
// Threads: any. The covered set is published on "GPU Commands" and copied
// on the game's render thread under its own mutex; the counter and the
// latch are relaxed atomics.

#include <cstdint>
#include <vector>

namespace sorvane::native_scene {

// Steady-clock nanoseconds from the performance counter, converted without
// overflow: count x 100 at 10 MHz, otherwise whole seconds and the
// remainder apart.
std::int64_t CounterNanoseconds(std::uint64_t count, std::uint64_t frequency);
std::int64_t SteadyNanoseconds();

// Why the game's photo mode counts as active, a static text, or null: its
// front-end state stack holds a PhotoSelect push-state ("FE PhotoSelect
// push-state"), else the photo replay controller ran less than 250 ms ago
// ("PhotoReplayController heartbeat"). Unreadable guest memory counts as
// no match.
const char* PhotoModeActiveReason(const std::uint8_t* base);
// The same at `now_ns` with the heartbeat stamp `heartbeat_ns` (negative:
// never stamped).
const char* PhotoModeActiveReasonAt(const std::uint8_t* base, std::int64_t now_ns,
                                    std::int64_t heartbeat_ns);

// Copies the covered-draw set (sorted draw keys of the renderer's latest
// frame) into `out`; true when not empty. A set published more than 250 ms
// ago copies as empty.
bool GetNativeCoveredDraws(std::vector<std::uint32_t>& out);
bool GetNativeCoveredDrawsAt(std::vector<std::uint32_t>& out, std::int64_t now_ms);
// Publishes the frame's sorted covered keys, stamped `now_ms`.
void PublishNativeCoveredDraws(std::vector<std::uint32_t> sorted_keys, std::int64_t now_ms);
// The same by exchange: `sorted_keys` gets the previous set's storage, so
// that a caller reusing it each frame allocates nothing in the steady state.
void SwapNativeCoveredDraws(std::vector<std::uint32_t>& sorted_keys, std::int64_t now_ms);

// Counts emulated draws that the game's draw lists dropped.
void AddSuppressedEmulatedDraws(std::uint32_t n);
std::uint64_t SuppressedEmulatedDraws();

// The frame callback's park-editor UI latch.
bool IsParkEditorUiLatched();
void SetParkEditorUiLatched(bool latched);

}  // namespace sorvane::native_scene
