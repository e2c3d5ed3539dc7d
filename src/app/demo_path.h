#pragma once

// The demo path's driver: drives the game from boot to gameplay without a
// player (`sorvane_demo_path`) and plays a short pad-input script once
// gameplay has settled. The guest-facing overrides that tell it of the
// boot flow's events, and the probe's log, are the capture's
// (capture/hooks/demo_path_hooks.h); the driver registers its side of their link
// at install and decides:
// - BootFlow LanguageSelectState's event 4 arms the intro-movie override,
//   under which the movie update reports the movie over;
// - BootFlow ShowPressStartMode's event 1 disarms it and, once, starts the
//   synthetic auto-tap of Start;
// - the language-select screen's first update queues one A press, once.
//
// Once the game's presence context reaches 1 (gameplay), the gameplay input
// worker, a host thread of its own, waits the settle time and plays the
// script of `sorvane_demo_path_gameplay_inputs` through the runtime's
// synthetic input, once per run. At process exit it is stopped and joined.
//
// Threads: the link's functions run on guest threads, InstallHooks on the
// start-up thread. Every flag they share is an atomic changed by exchange
// or compare-and-swap, so each once-only action happens once however the
// hooks race.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace sorvane::demo_path {

// Registers the driver's side of the hooks' link; then, with
// `sorvane_demo_path` or `sorvane_demo_path_probe` on, installs the four
// overrides (capture/hooks/demo_path_hooks.h) and, with the demo path on, starts
// the gameplay input worker when the script holds steps and none runs yet.
// The script, settle time and delay are read now. No overrides and no
// worker for a null dispatcher or with both settings off.
void InstallHooks(qel::runtime::FunctionDispatcher* function_dispatcher);

// --- The gameplay input script.

// A script token: controller button bits and triggers.
struct GameplayInputToken {
  std::string_view name;
  std::uint16_t buttons;
  std::uint8_t left_trigger;
  std::uint8_t right_trigger;
};

// The 16 tokens: a b x y start back lb rb lt rt up down left right l3 r3.
std::span<const GameplayInputToken> GameplayInputTokens();

struct GameplayInputStep {
  const GameplayInputToken* token;  // a row of GameplayInputTokens()
  std::int32_t delay_ms;            // waited after the input; at least 1
};

struct GameplayInputScript {
  std::vector<GameplayInputStep> steps;
  // Empty when the script was taken; otherwise the warning that disabled
  // it (and no steps).
  std::string warning;
};

// Parses a script: items separated by ",", trimmed of spaces and tabs,
// empty ones skipped. An item is a token, exactly as the table spells it,
// optionally followed by ":" and the delay after it in milliseconds (read
// as atoi reads: leading digits, trailing text ignored, none giving 0, out
// of range saturating); items without one take `default_delay_ms` (at least
// 1). A delay below 1 or an unknown token disables the whole script. Pure.
GameplayInputScript ParseGameplayInputs(std::string_view text, std::int32_t default_delay_ms);

// --- The gameplay input worker.

// The worker's clock and sleep: milliseconds of a monotonic clock, and a
// sleep of about that many milliseconds.
struct WorkerClock {
  std::function<std::int64_t()> now_ms;
  std::function<void(std::int32_t)> sleep_ms;
};
// The host's steady clock and thread sleep.
WorkerClock SystemWorkerClock();

// The worker's course, on the calling thread: waits (100 ms at a time) until
// the presence context is 1, waits `settle_ms`, then queues each step as a
// synthetic pad step (16 polls with a trigger, else 8) and waits its delay.
// Every wait is slept in slices of at most 100 ms with `stop` checked after
// each, so the worker leaves within 100 ms of the clock once it is set.
void GameplayInputWorker(const std::vector<GameplayInputStep>& steps, std::int32_t settle_ms,
                            const std::atomic<bool>& stop, const WorkerClock& clock);

// Stops the process's worker, if one runs, and waits for it to end. At
// process exit this happens by itself.
void StopGameplayInputWorker();

}  // namespace sorvane::demo_path
