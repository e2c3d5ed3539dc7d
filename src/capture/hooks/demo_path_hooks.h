#pragma once

// The demo path's guest-facing side: the overrides of four guest functions
// that log the boot and front-end states the game passes
// (`sorvane_demo_path_probe`, or the demo path itself) and tell the demo
// path's driver (app/demo_path.h) of the boot flow's events, the intro-movie
// question of the translated movie update, which also lets the player skip
// the movie, and the input system the capture reads the pad through.
//
// InstallOverrides replaces four guest functions in the dispatcher's table
// with overrides that first do their own work and then call the function
// they replaced, with the context unchanged, so the game's behaviour is
// kept:
// - 0x82D0AFA0, the front end's SetState: logged;
// - 0x826FDD70, BootFlow LanguageSelectState: its event goes to the driver;
// - 0x826FE1D8, BootFlow ShowPressStartMode: its event goes to the driver;
// - 0x82639400, FrontEndState_LanguageSelect::OnUpdate: its first call is
//   logged and goes to the driver.
// The three BootFlow and language-select overrides also log the F10
// milestone marker: F10 as the program's own window saw it
// (qel::ui::IsHostKeyDown), never a system-wide key poll. The translated
// movie update asks ShouldForceIntroMovieComplete (capture/hooks/hook_sites.h)
// whatever the settings are.
//
// The driver sits above the capture: it registers its side at install (a
// DemoPathLink); until then every member is its least form, declared below,
// and the hooks only log and call through.
//
// Threads: the overrides and ShouldForceIntroMovieComplete run on guest
// threads, InstallOverrides and SetInputSystemProvider on the start-up
// thread. Every flag they share is an atomic changed by exchange, so each
// once-only log happens once however the hooks race. The link is copied
// under its slot's mutex; the driver's functions run after it is released.

#include <cstdint>
#include <functional>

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

// The least form of each member, what the hooks get without a driver.
void IgnoreBootFlowEvent(std::int32_t event);
void IgnoreLanguageSelectShown();
bool NeverForceIntroMovie();

struct DemoPathLink {
  // BootFlow LanguageSelectState ran with `event`; least: nothing.
  void (*language_select_event)(std::int32_t event) = &IgnoreBootFlowEvent;
  // BootFlow ShowPressStartMode ran with `event`; least: nothing.
  void (*press_start_event)(std::int32_t event) = &IgnoreBootFlowEvent;
  // The language-select screen's first update (with the demo path or its
  // probe on); least: nothing.
  void (*language_select_shown)() = &IgnoreLanguageSelectShown;
  // Whether the movie update is to report the intro movie over, before the
  // player's skip is asked; least: never.
  bool (*force_intro_movie_complete)() = &NeverForceIntroMovie;
};

// Replaces the registered link (a default DemoPathLink unregisters); a null
// member is registered as its least form.
void RegisterDemoPathLink(const DemoPathLink& link);

// A copy of the registered link.
DemoPathLink CurrentDemoPathLink();

// With `sorvane_demo_path` or `sorvane_demo_path_probe` on: installs the
// four overrides (an address without a guest function keeps none; one
// installed before stays as it is) and returns true. False, with nothing
// installed, for a null dispatcher or with both settings off.
bool InstallOverrides(qel::runtime::FunctionDispatcher* function_dispatcher);

// The input system that the movie skip and the draw-distance overrides read
// (replacing any earlier provider), and its current answer: null without a
// provider. Any thread.
void SetInputSystemProvider(std::function<qel::input::InputSystem*()> provider);
qel::input::InputSystem* CurrentInputSystem();

}  // namespace sorvane::demo_path
