/*
 * Takes the game through its boot screens without a player, then plays a scripted list of pad
 * inputs. The hooks call the handlers here on boot events, which queue a pulse at the language
 * screen, arm the intro movie override and start tapping at the press-start screen. The option's
 * text is parsed up front into steps, which a worker thread queues one by one once gameplay is
 * reached and has settled. The latches and the worker live in one process-wide record: the latches
 * are atomics, and a mutex guards the worker's start and stop.
 */
#include "app/demo_path.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app_state_owner.h"
#include "capture/hooks/demo_path_hooks.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/kernel/guest_presence.h"
#include "qel/kernel/xam_input.h"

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
QEL_DECLARE_BOOL(sorvane_demo_path);

namespace sorvane::demo_path {

namespace {

constexpr std::uint16_t kButtonA = 0x1000;
constexpr std::uint16_t kButtonStart = 0x0010;
// A synthetic step lasts this many input polls: triggers need longer to
// register than buttons.
constexpr std::uint32_t kButtonPolls = 8;
constexpr std::uint32_t kTriggerPolls = 16;
// Longest single sleep of the worker, so that a stop is noticed in about this time even during a
// long delay.
constexpr std::int32_t kSliceMs = 100;

// Name, button mask, left trigger, right trigger. Parsed steps point at these rows instead of
// copying them, so the table must keep static storage. Names are matched exactly, in lower case.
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
  // Destroying a std::thread that is still joinable ends the process, so the join has to come
  // first.
  ~WorkerThread() { Stop(); }

  // Stays true after the script has played out, until Stop joins the thread; this is what keeps a
  // finished script from starting again.
  bool running() {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
  }
  // False, logged, when the host refuses a thread.
  bool Start(std::vector<GameplayInputStep> steps, std::int32_t settle_ms) {
    std::lock_guard lock(mutex_);
    // A second start leaves the first worker alone and drops the new steps.
    if (thread_.joinable()) return true;
    // Clears what an earlier Stop left behind. It must come before the thread is made, or the new
    // worker could read the old value and quit.
    stop_.store(false);
    try {
      // The closure owns the steps, but reads the stop flag through `this`, so the object must
      // outlive the thread; the join in the destructor sees to that.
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
    // Set before the join, which waits for the worker to see it. The worker never takes this
    // mutex, so holding it across the join cannot deadlock.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;     // guards thread_ (starts and stops)
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct DemoRecords {
  // Set at the language screen's event 4 and cleared at the press-start screen; in between, the
  // intro movie is reported as complete.
  std::atomic<bool> intro_override_armed{false};
  // Keeps the log to one line however often the movie's state is asked for.
  std::atomic<bool> intro_override_logged{false};
  std::atomic<std::uint32_t> automation_stage{kStageNone};

  // Last, so that it stops before the records its thread reads go.
  WorkerThread worker;
};
DemoRecords& records() { return AppState::Record<DemoRecords>(); }

bool DemoPathOn() { return QEL_FLAG(sorvane_demo_path); }

// BootFlow LanguageSelectState's event 4 comes as the intro movie starts.
void OnLanguageSelectEvent(std::int32_t event) {
  if (event == 4 && DemoPathOn() && !records().intro_override_armed.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: enabled intro movie completion override");
  }
}

// BootFlow ShowPressStartMode's event 1: the title's press-start screen.
void OnPressStartEvent(std::int32_t event) {
  if (event != 1) return;
  // Cleared even with the demo path off, so that the override does not outlast the intro.
  records().intro_override_armed.store(false);
  std::uint32_t stage = records().automation_stage.load();
  // A failed exchange reloads `stage`, so the loop ends once another thread has reached the
  // tapping stage, and a spurious failure is simply tried again. Going straight from 0 to 2 is
  // allowed; the language pulse can then no longer fire.
  while (DemoPathOn() && stage < kStagePressStartTapping) {
    if (records().automation_stage.compare_exchange_weak(stage, kStagePressStartTapping)) {
      qel::kernel::xam::SetSyntheticAutoTap(kButtonStart, true);
      QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: enabled press-start auto-tap ({})",
                   "press-start state");
      break;
    }
  }
}

void QueueLanguageAcceptIfNeeded() {
  std::uint32_t expected = kStageNone;
  // The strong form is needed because nothing here retries a spurious failure. It succeeds only
  // from stage 0, so showing the screen again queues no second pulse.
  if (DemoPathOn() && records().automation_stage.compare_exchange_strong(expected, kStageLanguageAccepted)) {
    qel::kernel::xam::QueueSyntheticInput(kButtonA, kButtonPolls);
    QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: queued language-select A pulse");
  }
}

bool ForceIntroMovieComplete() {
  if (!DemoPathOn() || !records().intro_override_armed.load()) return false;
  if (!records().intro_override_logged.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: forcing frontend intro movie complete");
  }
  return true;
}

void StartGameplayInputWorkerIfNeeded() {
  if (records().worker.running()) return;  // the script plays once a run
  const std::string text = QEL_FLAG(sorvane_demo_path_gameplay_inputs).get();
  if (text.empty()) return;
  const std::int32_t settle_ms = QEL_FLAG(sorvane_demo_path_input_settle_ms);
  const std::int32_t delay_ms = QEL_FLAG(sorvane_demo_path_input_delay_ms);
  // Parsed before the thread exists, so that a mistake in the text is logged at once and no worker
  // starts.
  GameplayInputScript script = ParseGameplayInputs(text, delay_ms);
  if (!script.warning.empty()) {
    QEL_LOG_WARN(qel::log::core(), "{}", script.warning);
    return;
  }
  if (script.steps.empty()) return;
  records().worker.Start(std::move(script.steps), settle_ms);
}

// Sleeps until `deadline_ms` in slices, checking `stop` after each; false
// when stopped.
bool SleepUntil(std::int64_t deadline_ms, const std::atomic<bool>& stop,
                const WorkerClock& clock) {
  while (!stop.load()) {
    // The clock is read again on each turn, so a sleep that runs long does not add up: 250 ms go
    // as about 100, 100 and 50. A deadline already past returns true without sleeping.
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
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // 2147483648, one past the largest int32, so that the smallest int32 can still be reached by
  // negation. Capping after each digit keeps the product within 64 bits however many digits
  // follow.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, kLimit - 1));
}

// Blank text gives an empty view, which the parser skips as an empty item.
std::string_view TrimSpacesAndTabs(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

void InstallHooks(qel::runtime::FunctionDispatcher* function_dispatcher) {
  DemoPathLink link;
  link.language_select_event = &OnLanguageSelectEvent;
  link.press_start_event = &OnPressStartEvent;
  link.language_select_shown = &QueueLanguageAcceptIfNeeded;
  link.force_intro_movie_complete = &ForceIntroMovieComplete;
  // Registered before the overrides go in, so that the handlers are in place when the first hook
  // runs.
  RegisterDemoPathLink(link);
  if (!InstallOverrides(function_dispatcher)) return;
  // The handlers test the option on each call, whereas the worker is decided on only here.
  if (DemoPathOn()) StartGameplayInputWorkerIfNeeded();
}

std::span<const GameplayInputToken> GameplayInputTokens() { return kTokens; }

GameplayInputScript ParseGameplayInputs(std::string_view text, std::int32_t default_delay_ms) {
  GameplayInputScript script;
  // Holds a caller's default to the same minimum of 1 ms that a suffix must meet.
  const std::int32_t default_delay = std::max<std::int32_t>(default_delay_ms, 1);
  std::size_t start = 0;
  // The bound includes the size, so empty text takes one turn with an empty item and gives no
  // steps; "a,,b" gives two.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = TrimSpacesAndTabs(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;

    std::string_view token = item;
    std::int32_t delay = default_delay;
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
      // "rt:1500" gives the token "rt" and 1500 ms, while "rt:" and "rt:x" read as 0 and are
      // refused.
      delay = ReadDecimalPrefix(item.substr(colon + 1));
      if (delay < 1) {
        // One bad item empties the whole script, so a caller gets either all the steps or none and
        // a warning.
        script.steps.clear();
        script.warning = "Sorvane demo path: bad delay in gameplay input token '" +
                         std::string(item) + "' - sequence disabled";
        return script;
      }
      token = item.substr(0, colon);
    }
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

// The steady clock keeps changes of the system time from stretching or cutting a delay. Its epoch
// is arbitrary, so only differences between readings mean anything.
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
  // There is no time limit; the wait ends when the context value is 1 or a stop is asked for.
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
    // Picks how long the input is held: "rt" has a trigger value of 255 and gets 16 polls, "a"
    // gets 8.
    const bool trigger = token.left_trigger != 0 || token.right_trigger != 0;
    qel::kernel::xam::QueueSyntheticInput(token.buttons, token.left_trigger, token.right_trigger,
                                          trigger ? kTriggerPolls : kButtonPolls);
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane demo path: injected gameplay input {}/{} '{}' (delay {} ms)", i + 1,
                 steps.size(), token.name, step.delay_ms);
    // The delay counts from the queueing of the input, not from the end of its polls, and also
    // follows the last step.
    if (!SleepUntil(clock.now_ms() + step.delay_ms, stop, clock)) return;
  }
  QEL_LOG_INFO(qel::log::core(), "Sorvane demo path: gameplay input sequence complete");
}

// Blocks until the worker has ended; steps not yet queued are dropped.
void StopGameplayInputWorker() { records().worker.Stop(); }

}  // namespace sorvane::demo_path
