#include "capture/hooks/demo_path_hooks.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "capture/capture_state_owner.h"
#include "capture/hooks/hook_sites.h"
#include "capture/link_slot.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/ppc_context.h"
#include "qel/ui/window.h"

QEL_DEFINE_BOOL(sorvane_demo_path, false, "Sorvane", "Probe and automate the boot path to gameplay");
QEL_DEFINE_BOOL(sorvane_demo_path_probe, false, "Sorvane",
                "Log Sorvane boot/frontend states used by the demo path");
QEL_DEFINE_BOOL(sorvane_intro_movie_skip, true, "Sorvane",
                "Skip the frontend intro movie when A or Start is pressed (the default keyboard "
                "bindings make that Space and Enter)");

namespace sorvane::demo_path {

namespace {

constexpr std::uint16_t kButtonA = 0x1000;
constexpr std::uint16_t kButtonStart = 0x0010;
constexpr qel::ui::VirtualKey kVirtualKeyF10 = 0x79;
constexpr std::uint32_t kPressStartState = 24;
constexpr std::uint32_t kLanguageSelectState = 47;

LinkSlot<DemoPathLink> slot;

struct HookRecords {
  // Starts set: a button already down when the movie starts must be released
  // and pressed again.
  std::atomic<bool> user_skip_held{true};
  std::atomic<bool> language_select_seen{false};
  std::atomic<std::int32_t> last_language_select_event{-1};
  std::atomic<std::int32_t> last_press_start_event{-1};
  std::atomic<bool> f10_was_down{false};

  std::mutex provider_mutex;
  std::function<qel::input::InputSystem*()> input_system_provider;  // guarded by provider_mutex
};
HookRecords& records() { return native_scene::CaptureState::Record<HookRecords>(); }

bool DemoPathOrProbeOn() { return QEL_FLAG(sorvane_demo_path) || QEL_FLAG(sorvane_demo_path_probe); }

// --- Overrides and what they replaced.

struct Hook {
  std::uint32_t address;
  PPCFunc* override_function;
  // The function the override replaced, which it calls; set before the
  // override goes into the table.
  std::atomic<PPCFunc*> kept{nullptr};
};

void SorvaneDemoPath_SetFrontEndStateHook(PPCContext& ctx, std::uint8_t* base);
void EnableIntroMovieSkipIfNeeded(PPCContext& ctx, std::uint8_t* base);
void EnableTitleStartAutoTapIfNeeded(PPCContext& ctx, std::uint8_t* base);
void SorvaneDemoPath_LanguageSelectUpdateHook(PPCContext& ctx, std::uint8_t* base);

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

void CallKept(HookIndex index, PPCContext& ctx, std::uint8_t* base) {
  if (PPCFunc* kept = hooks()[index].kept.load(std::memory_order_acquire)) kept(ctx, base);
}

void PollF10Marker() {
  if (!DemoPathOrProbeOn()) return;
  const bool down = qel::ui::IsHostKeyDown(kVirtualKeyF10);
  const bool was_down = records().f10_was_down.exchange(down);
  if (down && !was_down) {
    QEL_LOG_WARN(qel::log::core(), "Sorvane demo path: polled F10 milestone marker");
  }
}

void LogBootFlowEventChange(std::atomic<std::int32_t>& last_event, const char* name,
                            std::int32_t event, std::uint32_t self) {
  if (!DemoPathOrProbeOn()) return;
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
  CurrentDemoPathLink().language_select_event(event);
  CallKept(kLanguageSelectStateHook, ctx, base);
}

// BootFlow ShowPressStartMode (r3 this, r4 event).
void EnableTitleStartAutoTapIfNeeded(PPCContext& ctx, std::uint8_t* base) {
  PollF10Marker();
  const auto event = static_cast<std::int32_t>(ctx.r4);
  LogBootFlowEventChange(records().last_press_start_event, "BootFlow ShowPressStartMode", event,
                         static_cast<std::uint32_t>(ctx.r3));
  CurrentDemoPathLink().press_start_event(event);
  CallKept(kShowPressStartModeHook, ctx, base);
}

// FrontEndState_LanguageSelect::OnUpdate (r3 this, r4).
void SorvaneDemoPath_LanguageSelectUpdateHook(PPCContext& ctx, std::uint8_t* base) {
  PollF10Marker();
  if (DemoPathOrProbeOn() && !records().language_select_seen.exchange(true)) {
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane demo path: FrontEndState_LanguageSelect::OnUpdate first seen dt={} "
                 "this=0x{:08X}",
                 static_cast<std::int32_t>(ctx.r4), static_cast<std::uint32_t>(ctx.r3));
    CurrentDemoPathLink().language_select_shown();
  }
  CallKept(kLanguageSelectUpdateHook, ctx, base);
}

bool UserRequestedMovieSkip() {
  if (!QEL_FLAG(sorvane_intro_movie_skip)) return false;
  qel::input::InputSystem* input = CurrentInputSystem();
  if (!input) return false;
  qel::input::X_INPUT_GAMEPAD gamepad{};
  if (!input->GetUiGamepadState(&gamepad)) {
    records().user_skip_held.store(false);
    return false;
  }
  const std::uint16_t buttons = gamepad.buttons;
  const bool pressed = (buttons & (kButtonA | kButtonStart)) != 0;
  const bool was_held = records().user_skip_held.exchange(pressed);
  if (!pressed || was_held) return false;
  QEL_LOG_INFO(qel::log::core(), "Sorvane: frontend movie skipped by user input");
  return true;
}

}  // namespace

void IgnoreBootFlowEvent(std::int32_t) {}

void IgnoreLanguageSelectShown() {}

bool NeverForceIntroMovie() { return false; }

DemoPathLink CurrentDemoPathLink() { return slot.Get(); }

void RegisterDemoPathLink(const DemoPathLink& link) {
  // The hooks call every member unguarded.
  const DemoPathLink least;
  DemoPathLink whole = link;
  KeepLeastForm(whole.language_select_event, least.language_select_event);
  KeepLeastForm(whole.press_start_event, least.press_start_event);
  KeepLeastForm(whole.language_select_shown, least.language_select_shown);
  KeepLeastForm(whole.force_intro_movie_complete, least.force_intro_movie_complete);
  slot.Set(whole);
}

bool InstallOverrides(qel::runtime::FunctionDispatcher* function_dispatcher) {
  if (!function_dispatcher || !DemoPathOrProbeOn()) return false;
  for (Hook& hook : hooks()) {
    PPCFunc* current = function_dispatcher->GetFunction(hook.address);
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
  return true;
}

void SetInputSystemProvider(std::function<qel::input::InputSystem*()> provider) {
  std::lock_guard lock(records().provider_mutex);
  records().input_system_provider = std::move(provider);
}

qel::input::InputSystem* CurrentInputSystem() {
  std::lock_guard lock(records().provider_mutex);
  return records().input_system_provider ? records().input_system_provider() : nullptr;
}

bool ShouldForceIntroMovieComplete() {
  if (CurrentDemoPathLink().force_intro_movie_complete()) return true;
  return UserRequestedMovieSkip();
}

}  // namespace sorvane::demo_path
