#pragma once

// The demo path: drives the game from boot to gameplay without a player
// (`sorvane_demo_path`), logs the boot and front-end states it passes
// (`sorvane_demo_path_probe`, or the demo path itself), lets the player skip
// the front-end intro movie, and plays a short pad-input script once
// gameplay has settled.
//
// InstallHooks replaces four guest functions in the dispatcher's table with
// overrides that first do their own work and then call the function they
// replaced, with the context unchanged, so the game's behaviour is kept:
// - 0x82D0AFA0, the front end's SetState: logged;
// - 0x826FDD70, BootFlow LanguageSelectState: event 4 arms the intro-movie
//   override (the demo path only);
// - 0x826FE1D8, BootFlow ShowPressStartMode: event 1 disarms it and, once,
//   starts the synthetic auto-tap of Start (the demo path only);
// - 0x82639400, FrontEndState_LanguageSelect::OnUpdate: its first call
//   queues one A press, once (the demo path only).
// The three BootFlow and language-select overrides also log the F10
// milestone marker: F10 as the program's own window saw it
// (qel::ui::IsHostKeyDown), never a system-wide key poll. The translated
// movie update asks ShouldForceIntroMovieComplete (capture/hook_sites.h)
// whatever the settings are.
//
// Once the game's presence context reaches 1 (gameplay), the gameplay input
// worker, a host thread of its own, waits the settle time and plays the
// script of `sorvane_demo_path_gameplay_inputs` through the runtime's
// synthetic input, once per run. At process exit it is stopped and joined.
//
// Threads: the overrides and ShouldForceIntroMovieComplete run on guest
// threads, InstallHooks and SetInputSystemProvider on the start-up thread.
// Every flag they share is an atomic changed by exchange or
// compare-and-swap, so each once-only action happens once however the
// hooks race.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::input {
class InputSystem;
}  // namespace qel::input

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace sorvane::demo_path {

// The guest functions the overrides replace, in the order they are installed.
inline constexpr std::uint32_t kFrontEndSetStateAddress = 0x82D0AFA0;
inline constexpr std::uint32_t kLanguageSelectStateAddress = 0x826FDD70;
inline constexpr std::uint32_t kShowPressStartModeAddress = 0x826FE1D8;
inline constexpr std::uint32_t kLanguageSelectUpdateAddress = 0x82639400;

// With `sorvane_demo_path` or `sorvane_demo_path_probe` on: installs the
// four overrides (an address without a guest function keeps none; one
// installed before stays as it is) and, with the demo path on, starts the
// gameplay input worker when the script holds steps and none runs yet. The
// script, settle time and delay are read now. Nothing for a null
// dispatcher or with both settings off.
void InstallHooks(qel::runtime::FunctionDispatcher* function_dispatcher);

// The input system that the movie skip and the draw-distance overrides read
// (replacing any earlier provider), and its current answer: null without a
// provider. Any thread.
void SetInputSystemProvider(std::function<qel::input::InputSystem*()> provider);
qel::input::InputSystem* CurrentInputSystem();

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
