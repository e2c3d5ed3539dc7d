/*
 * Overrides four guest front-end functions so that the boot can be logged and, with
 * `sorvane_demo_path` on, driven to gameplay without a player. `InstallHooks` swaps each override
 * in and keeps the function it replaced, which the override calls after its own work. The
 * overrides share atomic records: one boot event arms the movie override that
 * `ShouldForceIntroMovieComplete` reads, and a stage number keeps the taps from repeating.
 * Scripted pad inputs take another path: `InstallHooks` has them parsed and starts one worker
 * thread, which waits for gameplay and queues them in turn. A player's own movie skip needs no
 * hooks.
 */
#include "capture/demo_path.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/capture_state_owner.h"
#include "capture/hook_sites.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/guest_presence.h"
#include "qel/kernel/xam_input.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/ppc_context.h"
#include "qel/ui/window.h"

// This flag logs and acts; `sorvane_demo_path_probe` alone installs the same hooks but leaves them
// logging only.
QEL_DEFINE_BOOL(sorvane_demo_path, false, "Sorvane", "Probe and automate the boot path to gameplay");
QEL_DEFINE_BOOL(sorvane_demo_path_probe, false, "Sorvane",
                "Log Sorvane boot/frontend states used by the demo path");
QEL_DEFINE_BOOL(sorvane_demo_path_signed_in, false, "Sorvane",
                "Demo path: keep the real signed-in profile (and its save) instead of forcing a "
                "signed-out boot");
QEL_DEFINE_STRING(sorvane_demo_path_gameplay_inputs, "", "Sorvane",
                  "Demo path: comma-separated pad inputs injected once after gameplay settles "
                  "(tokens: a b x y start back lb rb lt rt up down left right l3 r3; a ':ms' "
                  "suffix overrides the delay AFTER that input, e.g. rt:1500). Map switch to "
                  "Tarn Library: start,a,rt:1500,rt:1500,down,down,a,down,down,down,down,down,a,a");
QEL_DEFINE_INT32(sorvane_demo_path_input_settle_ms, 2500, "Sorvane",
                 "Demo path: wait this long after gameplay is reached before injecting "
                 "sorvane_demo_path_gameplay_inputs")
    .range(0, 60000);
QEL_DEFINE_INT32(sorvane_demo_path_input_delay_ms, 600, "Sorvane",
                 "Demo path: delay between injected gameplay inputs")
    .range(50, 10000);
QEL_DEFINE_BOOL(sorvane_intro_movie_skip, true, "Sorvane",
                "Skip the frontend intro movie when A or Start is pressed (the default keyboard "
                "bindings make that Space and Enter)");

namespace sorvane::demo_path {

namespace {

// The same bits as the `a` and `start` rows of `kTokens`, used both to send synthetic presses and
// to read the player's pad.
constexpr std::uint16_t kButtonA = 0x1000;
constexpr std::uint16_t kButtonStart = 0x0010;
constexpr qel::ui::VirtualKey kVirtualKeyF10 = 0x79;
constexpr std::uint32_t kPressStartState = 24;
constexpr std::uint32_t kLanguageSelectState = 47;
// A synthetic step lasts this many input polls: triggers need longer to
// register than buttons.
constexpr std::uint32_t kButtonPolls = 8;
constexpr std::uint32_t kTriggerPolls = 16;
// The longest single sleep of the worker, and so about how long a stop has to wait for it.
constexpr std::int32_t kSliceMs = 100;

// Each row is a name, the button bits, then the left and right trigger values. Parsed steps point
// into this table, which they may do because it lives as long as the process.
constexpr std::array<GameplayInputToken, 16> kTokens = {{
    {"a", 0x1000, 0, 0},
    {"b", 0x2000, 0, 0},
    {"x", 0x4000, 0, 0},
    {"y", 0x8000, 0, 0},
    {"start", 0x0010, 0, 0},
    {"back", 0x0020, 0, 0},
    {"lb", 0x0100, 0, 0},
    {"rb", 0x0200, 0, 0},
    {"lt", 0, 255, 0},
    {"rt", 0, 0, 255},
    {"up", 0x0001, 0, 0},
    {"down", 0x0002, 0, 0},
    {"left", 0x0004, 0, 0},
    {"right", 0x0008, 0, 0},
    {"l3", 0x0040, 0, 0},
    {"r3", 0x0080, 0, 0},
}};

// AutomationStage: only grows, so that each action happens once a run.
enum : std::uint32_t {
  kStageNone = 0,
  kStageLanguageAccepted = 1,
  kStagePressStartTapping = 2,
};

// The process's worker. Its stop flag is written at exit (or by a stop) while
// the worker reads it between sleeps: an atomic.
class WorkerThread {
 public:
  // Destroying a `std::thread` that is still joinable would terminate the process, so the worker
  // is joined here.
  ~WorkerThread() { Stop(); }

  // A thread stays joinable after its function has returned, so this is still true when the script
  // has finished. Only a `Stop` makes it false again.
  bool running() {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
  }
  // False, logged, when the host refuses a thread.
  bool Start(std::vector<GameplayInputStep> steps, std::int32_t settle_ms) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return true;
    // An earlier `Stop` leaves the flag set, and a new worker that found it set would leave at
    // once.
    stop_.store(false);
    try {
      // The steps move into the thread, which then owns them; `stop_` is reached through `this`,
      // so the object has to outlive the thread.
      thread_ = std::thread([this, steps = std::move(steps), settle_ms] {
        GameplayInputWorker(steps, settle_ms, stop_, SystemWorkerClock());
      });
    } catch (const std::system_error& error) {
      QEL_LOG_ERROR(qel::log::core(),
                    "Sorvane demo path: could not start the gameplay input worker: {}",
                    error.what());
      return false;
    }
    return true;
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    // Set before the join, which would otherwise wait for the whole script. Joining with the mutex
    // held cannot deadlock, since the worker reads `stop_` and does not take the mutex.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;     // guards thread_ (starts and stops)
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct DemoRecords {
  // Set by event 4 of the language-select hook and cleared by event 1 of the press-start hook.
  std::atomic<bool> intro_override_armed{false};
  std::atomic<bool> intro_override_logged{false};
  // Starts set: a button already down when the movie starts must be released
  // and pressed again.
  std::atomic<bool> user_skip_held{true};
  std::atomic<std::uint32_t> automation_stage{kStageNone};
  std::atomic<bool> language_select_seen{false};
  // Starts at -1, so that a first event of 0 still counts as a change and is logged.
  std::atomic<std::int32_t> last_language_select_event{-1};
  std::atomic<std::int32_t> last_press_start_event{-1};
  std::atomic<bool> f10_was_down{false};

  std::mutex provider_mutex;
  std::function<qel::input::InputSystem*()> input_system_provider;  // guarded by provider_mutex

  // Last, so that it stops before the records its thread reads go.
  WorkerThread worker;
};
DemoRecords& records() { return native_scene::CaptureState::Record<DemoRecords>(); }

bool DemoPathOn() { return QEL_FLAG(sorvane_demo_path); }
bool DemoPathOrProbeOn() { return QEL_FLAG(sorvane_demo_path) || QEL_FLAG(sorvane_demo_path_probe); }

// --- Overrides and what they replaced.

struct Hook {
  std::uint32_t address;
  PPCFunc* override_function;
  // The function the override replaced, which it calls; set before the
  // override goes into the table.
  std::atomic<PPCFunc*> kept{nullptr};
};

// Declared ahead because the hook table needs their addresses, while their bodies reach that table
// through `CallKept`.
void SorvaneDemoPath_SetFrontEndStateHook(PPCContext& ctx, std::uint8_t* base);
void EnableIntroMovieSkipIfNeeded(PPCContext& ctx, std::uint8_t* base);
void EnableTitleStartAutoTapIfNeeded(PPCContext& ctx, std::uint8_t* base);
void SorvaneDemoPath_LanguageSelectUpdateHook(PPCContext& ctx, std::uint8_t* base);

// The order has to match the rows of `HookTable`: a swapped pair would make an override call the
// other one's guest function.
enum HookIndex : std::size_t {
  kSetFrontEndStateHook,
  kLanguageSelectStateHook,
  kShowPressStartModeHook,
  kLanguageSelectUpdateHook,
};

struct HookTable {
  std::array<Hook, 4> hooks = {{
      {kFrontEndSetStateAddress, &SorvaneDemoPath_SetFrontEndStateHook},
      {kLanguageSelectStateAddress, &EnableIntroMovieSkipIfNeeded},
      {kShowPressStartModeAddress, &EnableTitleStartAutoTapIfNeeded},
      {kLanguageSelectUpdateAddress, &SorvaneDemoPath_LanguageSelectUpdateHook},
  }};
};
std::array<Hook, 4>& hooks() { return native_scene::CaptureState::Record<HookTable>().hooks; }

// Ends each override. The overrides read the registers without changing them, so the guest
// function gets the arguments its caller passed. The acquire pairs with the release store in
// `InstallHooks`.
void CallKept(HookIndex index, PPCContext& ctx, std::uint8_t* base) {
  if (PPCFunc* kept = hooks()[index].kept.load(std::memory_order_acquire)) kept(ctx, base);
}

void PollF10Marker() {
  if (!DemoPathOrProbeOn()) return;
  const bool down = qel::ui::IsHostKeyDown(kVirtualKeyF10);
  const bool was_down = records().f10_was_down.exchange(down);
  // Logs on the press and not while the key stays down: down, down, up, down gives two markers.
  if (down && !was_down) {
    QEL_LOG_WARN(qel::log::core(), "Sorvane demo path: polled F10 milestone marker");
  }
}

void LogBootFlowEventChange(std::atomic<std::int32_t>& last_event, const char* name,
                            std::int32_t event, std::uint32_t self) {
  if (!DemoPathOrProbeOn()) return;
  // The exchange stores the event in the same step that compares it: events 4, 4, 1, 4 log three
  // lines, not four.
  if (last_event.exchange(event) != event) {
    QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: {} event={} this=0x{:08X}", name, event,
                 self);
  }
}

const char* FrontEndStateName(std::uint32_t state) {
  switch (state) {
    case kPressStartState:
      return "press-start";
    case kLanguageSelectState:
      return "language-select";
    default:
      return "unknown";
  }
}

// Front-end SetState (r3 manager, r4 state, r5 mode).
void SorvaneDemoPath_SetFrontEndStateHook(PPCContext& ctx, std::uint8_t* base) {
  // Logged before the kept call, which may overwrite the registers.
  if (DemoPathOrProbeOn()) {
    const auto state = static_cast<std::uint32_t>(ctx.r4);
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane demo path: FE SetState state={} ({}) mode={} manager=0x{:08X} "
                 "lr=0x{:08X}",
                 state, FrontEndStateName(state), static_cast<std::uint32_t>(ctx.r5),
                 static_cast<std::uint32_t>(ctx.r3), static_cast<std::uint32_t>(ctx.lr));
  }
  CallKept(kSetFrontEndStateHook, ctx, base);
}

// BootFlow LanguageSelectState (r3 this, r4 event).
void EnableIntroMovieSkipIfNeeded(PPCContext& ctx, std::uint8_t* base) {
  PollF10Marker();
  const auto event = static_cast<std::int32_t>(ctx.r4);
  LogBootFlowEventChange(records().last_language_select_event, "BootFlow LanguageSelectState", event,
                         static_cast<std::uint32_t>(ctx.r3));
  // The flag is tested before the exchange, so a probe-only run never arms the override. Arming
  // comes before the kept call, so a movie check made inside that call already sees it.
  if (event == 4 && DemoPathOn() && !records().intro_override_armed.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: enabled intro movie completion override");
  }
  CallKept(kLanguageSelectStateHook, ctx, base);
}

// BootFlow ShowPressStartMode (r3 this, r4 event).
void EnableTitleStartAutoTapIfNeeded(PPCContext& ctx, std::uint8_t* base) {
  PollF10Marker();
  const auto event = static_cast<std::int32_t>(ctx.r4);
  LogBootFlowEventChange(records().last_press_start_event, "BootFlow ShowPressStartMode", event,
                         static_cast<std::uint32_t>(ctx.r3));
  if (event == 1) {
    records().intro_override_armed.store(false);
    std::uint32_t stage = records().automation_stage.load();
    // Moves the stage to 2 from either 0 or 1, as the title may come up without a language screen.
    // A failed exchange reloads `stage`, so the loop retries a spurious failure and ends when
    // another thread got there first. Once at 2, neither this nor the language accept acts again.
    while (DemoPathOn() && stage < kStagePressStartTapping) {
      if (records().automation_stage.compare_exchange_weak(stage, kStagePressStartTapping)) {
        qel::kernel::xam::SetSyntheticAutoTap(kButtonStart, true);
        QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: enabled press-start auto-tap ({})",
                     "press-start state");
        break;
      }
    }
  }
  CallKept(kShowPressStartModeHook, ctx, base);
}

void QueueLanguageAcceptIfNeeded() {
  std::uint32_t expected = kStageNone;
  // The strong form matters: there is no retry loop, and the caller comes here once, so a spurious
  // failure would lose the press. A stage already at 2 also fails, which keeps a late A press out
  // of the title screen.
  if (DemoPathOn() && records().automation_stage.compare_exchange_strong(expected, kStageLanguageAccepted)) {
    qel::kernel::xam::QueueSyntheticInput(kButtonA, kButtonPolls);
    QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: queued language-select A pulse");
  }
}

// FrontEndState_LanguageSelect::OnUpdate (r3 this, r4).
void SorvaneDemoPath_LanguageSelectUpdateHook(PPCContext& ctx, std::uint8_t* base) {
  PollF10Marker();
  // Later updates skip this block, so the demo path flag has to be on by the first one for the A
  // press to be queued.
  if (DemoPathOrProbeOn() && !records().language_select_seen.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane demo path: FrontEndState_LanguageSelect::OnUpdate first seen dt={} "
                 "this=0x{:08X}",
                 static_cast<std::int32_t>(ctx.r4), static_cast<std::uint32_t>(ctx.r3));
    QueueLanguageAcceptIfNeeded();
  }
  CallKept(kLanguageSelectUpdateHook, ctx, base);
}

bool UserRequestedMovieSkip() {
  if (!QEL_FLAG(sorvane_intro_movie_skip)) return false;
  qel::input::InputSystem* input = CurrentInputSystem();
  if (!input) return false;
  qel::input::X_INPUT_GAMEPAD gamepad{};
  // A failed read counts as both buttons released, so the next press seen is a new one.
  if (!input->GetUiGamepadState(&gamepad)) {
    records().user_skip_held.store(false);
    return false;
  }
  const std::uint16_t buttons = gamepad.buttons;
  const bool pressed = (buttons & (kButtonA | kButtonStart)) != 0;
  // The state is stored on each successful read, and only the change from up to down skips. From
  // the initial true, a button held at the start, released and pressed again gives false, false,
  // true; holding it on gives false.
  const bool was_held = records().user_skip_held.exchange(pressed);
  if (!pressed || was_held) return false;
  QEL_LOG_INFO(qel::log::core(), "Sorvane: frontend movie skipped by user input");
  return true;
}

void StartGameplayInputWorkerIfNeeded() {
  if (records().worker.running()) return;  // the script plays once a run
  const std::string text = QEL_FLAG(sorvane_demo_path_gameplay_inputs).get();
  if (text.empty()) return;
  const std::int32_t settle_ms = QEL_FLAG(sorvane_demo_path_input_settle_ms);
  const std::int32_t delay_ms = QEL_FLAG(sorvane_demo_path_input_delay_ms);
  GameplayInputScript script = ParseGameplayInputs(text, delay_ms);
  // The parser has already emptied the steps, so a bad script is logged and no worker starts.
  if (!script.warning.empty()) {
    QEL_LOG_WARN(qel::log::core(), "{}", script.warning);
    return;
  }
  // A text of only commas and blanks gives neither a warning nor steps.
  if (script.steps.empty()) return;
  records().worker.Start(std::move(script.steps), settle_ms);
}

// Sleeps until `deadline_ms` in slices, checking `stop` after each; false
// when stopped.
bool SleepUntil(std::int64_t deadline_ms, const std::atomic<bool>& stop,
                const WorkerClock& clock) {
  while (!stop.load()) {
    // Measured against the deadline each time, so a sleep that overruns shortens the next one.
    // With 250 ms to go and exact sleeps, the slices are 100, 100 and 50.
    const std::int64_t remaining = deadline_ms - clock.now_ms();
    if (remaining <= 0) return true;
    clock.sleep_ms(static_cast<std::int32_t>(std::min<std::int64_t>(remaining, kSliceMs)));
  }
  return false;
}

// atoi's reading of a decimal prefix (leading white space, a sign, digits;
// anything after ignored, no digits giving 0), saturating where atoi's
// overflow would be undefined.
std::int32_t ReadDecimalPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // At most one sign is taken: `-5` gives -5, but `+-5` stops at the second sign and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // 2147483648, one above the largest int32 and the size of the smallest. Clamping to it after
  // each digit keeps `value * 10` far from the int64 limit. So `99999999999` ends as 2147483647,
  // and with a minus sign as -2147483648.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, kLimit - 1));
}

// The result is a view into `text`, so it lives no longer than that text; blank input gives an
// empty view.
std::string_view TrimSpacesAndTabs(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

void InstallHooks(qel::runtime::FunctionDispatcher* function_dispatcher) {
  if (!function_dispatcher || !DemoPathOrProbeOn()) return;
  for (Hook& hook : hooks()) {
    PPCFunc* current = function_dispatcher->GetFunction(hook.address);
    // Without this test a second call would keep the override as its own replaced function, and it
    // would call itself without end.
    if (current == hook.override_function) continue;  // installed before
    if (!current) {
      // An override would have nothing to call.
      QEL_LOG_WARN(qel::log::core(),
                   "Sorvane demo path: no guest function at 0x{:08X}; its hook is left out",
                   hook.address);
      continue;
    }
    hook.kept.store(current, std::memory_order_release);
    // A refusal is logged by the dispatcher; the other hooks still work.
    function_dispatcher->SetFunction(hook.address, hook.override_function);
  }
  QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: frontend probe hooks installed");
  // Reached again on a repeated install, where `running` keeps a second worker from starting.
  if (DemoPathOn()) StartGameplayInputWorkerIfNeeded();
}

void SetInputSystemProvider(std::function<qel::input::InputSystem*()> provider) {
  std::lock_guard lock(records().provider_mutex);
  records().input_system_provider = std::move(provider);
}

qel::input::InputSystem* CurrentInputSystem() {
  std::lock_guard lock(records().provider_mutex);
  // The provider runs with the mutex held, so it must not call back into this function or
  // `SetInputSystemProvider`. The lock covers the call only, not the later use of the returned
  // pointer.
  return records().input_system_provider ? records().input_system_provider() : nullptr;
}

bool ShouldForceIntroMovieComplete() {
  // While armed, each call answers true and the pad is not polled; only the log line is limited to
  // the first time.
  if (DemoPathOn() && records().intro_override_armed.load()) {
    if (!records().intro_override_logged.exchange(true)) {
      QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: forcing frontend intro movie complete");
    }
    return true;
  }
  return UserRequestedMovieSkip();
}

std::span<const GameplayInputToken> GameplayInputTokens() { return kTokens; }

GameplayInputScript ParseGameplayInputs(std::string_view text, std::int32_t default_delay_ms) {
  GameplayInputScript script;
  // Keeps the default in the range that written delays must meet, 1 ms or more.
  const std::int32_t default_delay = std::max<std::int32_t>(default_delay_ms, 1);
  std::size_t start = 0;
  // With `a,b` the items start at 0 and 2, and `start` then becomes 4, past the size of 3. An
  // empty text makes one pass, whose empty item is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    // Needed before `end + 1` below, where `npos` would wrap to 0 and parse the text again from
    // the start.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = TrimSpacesAndTabs(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;

    std::string_view token = item;
    std::int32_t delay = default_delay;
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      // `rt:1500` gives 1500, while `rt:` and `rt:fast` read as 0 and are refused. One bad item
      // drops the whole script, so that a partial sequence is not played.
      delay = ReadDecimalPrefix(item.substr(colon + 1));
      if (delay < 1) {
        script.steps.clear();
        script.warning = "Sorvane demo path: bad delay in gameplay input token '" +
                         std::string(item) + "' - sequence disabled";
        return script;
      }
      token = item.substr(0, colon);
    }
    // The match is exact, case included: `A` is refused, and so is `rt :1500`, whose name keeps
    // its inner blank.
    const auto row = std::find_if(kTokens.begin(), kTokens.end(),
                                  [token](const GameplayInputToken& t) { return t.name == token; });
    if (row == kTokens.end()) {
      script.steps.clear();
      script.warning = "Sorvane demo path: unknown gameplay input token '" + std::string(token) +
                       "' - sequence disabled";
      return script;
    }
    script.steps.push_back({&*row, delay});
  }
  return script;
}

// A steady clock, so that a change of the host's time neither stretches nor cuts a wait.
WorkerClock SystemWorkerClock() {
  return {[] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
          [](std::int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

void GameplayInputWorker(const std::vector<GameplayInputStep>& steps, std::int32_t settle_ms,
                            const std::atomic<bool>& stop, const WorkerClock& clock) {
  // Waits without a time limit, looking every 100 ms, until gameplay is reached or a stop is asked
  // for.
  while (qel::kernel::guest_presence::GameplayContextValue() != 1) {
    if (stop.load()) return;
    clock.sleep_ms(kSliceMs);
  }
  QEL_LOG_INFO(qel::log::core(),
               "Sorvane demo path: gameplay reached; injecting {} inputs after {} ms settle",
               steps.size(), settle_ms);
  if (!SleepUntil(clock.now_ms() + settle_ms, stop, clock)) return;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const GameplayInputStep& step = steps[i];
    const GameplayInputToken& token = *step.token;
    const bool trigger = token.left_trigger != 0 || token.right_trigger != 0;
    qel::kernel::xam::QueueSyntheticInput(token.buttons, token.left_trigger, token.right_trigger,
                                          trigger ? kTriggerPolls : kButtonPolls);
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane demo path: injected gameplay input {}/{} '{}' (delay {} ms)", i + 1,
                 steps.size(), token.name, step.delay_ms);
    // The delay follows the last step too, so the closing log line comes after it; a stop leaves
    // without that line.
    if (!SleepUntil(clock.now_ms() + step.delay_ms, stop, clock)) return;
  }
  QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: gameplay input sequence complete");
}

// Returns once the worker has ended, and does no harm when none was started. A later
// `InstallHooks` can then play the script again.
void StopGameplayInputWorker() { records().worker.Stop(); }

}  // namespace sorvane::demo_path
