// The game's post-setup step, its settings menu and its key binds: what
// the game application connects to the runtime once it exists, the
// controller-friendly overlay over the local profiles, and the binds of
// the game's own dialogs and markers.

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "capture/stores/native_scene_settings.h"
#include "renderer/frame/render_scene.h"
#include "scene/diagnostics/capture_triggers.h"
#include "scene/frame/frame_scene.h"
#include "scene/debug/native_debug_dialog.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/kernel/xam_ui.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/ui/keybinds.h"
#include "qel/ui/simple_settings_dialog.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"
#include "app/game_app.h"
#include "app/demo_path.h"
#include "capture/hooks/demo_path_hooks.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/guest_hooks.h"
#include "app/image_mappings.h"
#include "tools/screenshot.h"
#include "tools/shader_disasm.h"
#include "app/user_profiles.h"
#include "vr/body/body.h"
#include "vr/body/presentation/body_links.h"
#include "vr/vr.h"

// Read by the showcase bind in OnCreateDialogs: with it off, Ctrl+Shift+B does nothing. The other
// binds do not test it.
QEL_DECLARE_BOOL(sorvane_native_render_capture_hotkeys);

// POSIX leaves the declaration of this variable to the program. SpawnProcess passes it on, so a
// restarted game inherits the present environment.
extern char** environ;

namespace sorvane {

namespace fs = std::filesystem;

namespace {

// Content type of saved games.
constexpr std::uint32_t kSavedGameContentType = 1;

// Every game bind, in registration order; all lose their callbacks when
// the application goes.
constexpr const char* kGameBinds[] = {
    "bind_sorvane_menu",
    "bind_sorvane_menu_alt",
    "bind_sorvane_screenshot",
    "bind_sorvane_native_render_toggle",
    "bind_sorvane_save_draw_fingerprints",
    "bind_sorvane_log_debug_marker",
    "bind_sorvane_log_user_marker",
    "bind_sorvane_native_debug",
    "bind_sorvane_showcase",
    "bind_sorvane_freecam",
};

// Null when there is no runtime, when it has no input system, or when that system is of another
// type, since the cast is checked at run time. Callers test the result or pass the null on.
qel::input::InputSystem* InputSystemOf(qel::Runtime* runtime) {
  return runtime ? dynamic_cast<qel::input::InputSystem*>(runtime->input_system()) : nullptr;
}

}  // namespace

// Starts a program and returns without waiting for it to end. `arguments` supplies the child's
// whole argv, argv[0] included; `program` is only the path to run, taken as it stands with no PATH
// search.
bool SpawnProcess(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  // The array borrows the strings' own buffers, so `arguments` must stay unchanged until
  // posix_spawn returns. The const_cast is there because the call takes `char* const[]`.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // posix_spawn finds the end of the arguments by this null; the reserve above counted it as the
  // extra element.
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int result =
      posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  return result == 0;
}

// Reads the profiles file and puts its selected profile in two places: the settings, through
// ApplySelectedUserProfile, and the live kernel profile, through SetIdentity. Without a kernel
// state, a user profile or a stored entry it returns before changing either.
void ApplyProfileIdentity(const fs::path& profiles_path, qel::system::KernelState* kernel_state) {
  if (!kernel_state || !kernel_state->user_profile()) return;
  const UserProfileStore store = LoadUserProfiles(profiles_path);
  // Points into the local `store`, so it must not be kept after this function.
  const UserProfileEntry* selected = store.FindSelected();
  if (!selected) return;
  ApplySelectedUserProfile(*selected);
  // Has to follow ApplySelectedUserProfile, which writes the same two signed-in settings and would
  // otherwise undo the demo path's signed-out state.
  ApplyDemoPathSignedOutOverride();
  kernel_state->user_profile()->SetIdentity(selected->xuid, selected->gamertag);
}

// Sends saved games to `saves` under the given root when that folder is already there; the folder
// is never created here. When it is absent, the content manager keeps the root it had.
void UsePortableSavesFolder(const fs::path& app_root, qel::system::xam::ContentManager* content) {
  const fs::path saves = app_root / "saves";
  std::error_code error;
  // symlink_status looks at the entry itself and does not follow it, so a symbolic link named
  // `saves` is not taken as a directory, even when it points to one.
  const fs::file_status status = fs::symlink_status(saves, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    // Only an unexpected failure, such as a denied permission, is logged. A missing folder is the
    // ordinary case and passes in silence.
    QEL_LOG_WARN(qel::log::core(), "Cannot check the saves folder {}: {}", saves.string(),
                 error.message());
    return;
  }
  if (error || !fs::is_directory(status) || !content) return;
  content->SetContentTypeRoot(kSavedGameContentType, saves);
  QEL_LOG_INFO(qel::log::core(), "Sorvane saves: using portable folder {}", saves.string());
}

// Gives the dispatcher a second module's address ranges, then enters its functions one by one. The
// table must be set up first: when the dispatcher refuses it, no function is entered and the
// result is false.
bool RegisterModuleFunctions(qel::runtime::FunctionDispatcher& dispatcher, std::uint32_t code_base,
                             std::uint32_t code_size, std::uint32_t image_base,
                             std::uint32_t image_size, const qel::PPCFuncMapping* rows) {
  if (!dispatcher.InitializeFunctionTable(code_base, code_size, image_base, image_size, false)) {
    return false;
  }
  // The row with guest address zero ends the table, so an unterminated one would be read past its
  // end. Null `rows` counts as empty.
  for (const qel::PPCFuncMapping* row = rows; row && row->guest; ++row) {
    // A row without a host function is passed over and does not end the walk.
    if (row->host) dispatcher.SetFunction(std::uint32_t(row->guest), row->host);
  }
  return true;
}

void SorvaneBaseApp::ApplySelectedProfileIdentity() {
  ApplyProfileIdentity(profiles_path_, runtime() ? runtime()->kernel_state() : nullptr);
}

// The chord is reported by the input side, possibly on a driver's thread, while the toggle works
// on the window and the dialog. The work is therefore queued for the UI thread.
void SorvaneBaseApp::OnMenuChord() {
  app_context().CallInUIThreadDeferred([this] { ToggleSimpleSettings(); });
}

// Tells the input system whether the game should get input. The overlay flag is atomic because
// this can run on an input driver's thread while the UI thread opens or closes the overlay.
bool SorvaneBaseApp::IsInputActive() const {
  if (settings_overlay_visible_.load(std::memory_order_acquire)) return false;
  if (qel::kernel::xam::plXamIsUIActive()) return false;
  // Both flags are needed to hold input back: with the free camera on but its input capture off,
  // the game still gets its input.
  return !(QEL_FLAG(sorvane_native_render_scene_freecam) &&
           QEL_FLAG(sorvane_native_render_scene_freecam_capture_input));
}

// Runs once the runtime exists and connects the parts in a fixed order. Several steps depend on
// earlier ones, as noted beside them, so move a step only after checking what it installs and what
// later steps use.
void SorvaneBaseApp::OnPostSetup() {
  shader_disasm::RunIfRequested();
  ApplySelectedProfileIdentity();
  if (window()) window()->SetCursorVisibility(qel::ui::Window::CursorVisibility::kAutoHidden);
  if (qel::input::InputSystem* input = InputSystemOf(runtime())) {
    // Both callbacks hold `this`; UnregisterBinds clears them before the dialogs are destroyed.
    input->SetActiveCallback([this] { return IsInputActive(); });
    input->SetMenuChordCallback([this] { OnMenuChord(); });
  }
  RegisterArchiveAliases();

  // Saved games beside the program, when that folder is there.
  qel::system::KernelState* kernel_state = runtime() ? runtime()->kernel_state() : nullptr;
  UsePortableSavesFolder(GetAppRootFolder(), kernel_state ? kernel_state->content_manager() : nullptr);

  InstallDlcPackages();
  InstallRecipeOverlay();
  // Before anything that reads game objects; after guest memory's own fault
  // handler, which so keeps the first claim on every fault.
  native_scene::InstallGuardedReadHandler();
  vr::Install(InputSystemOf(runtime()));
  // The body's side of the hook layer's, the scene's and the renderer's
  // links, before any of them runs.
  vr::body_ik::InstallBody();
  // Before the hook layer: its scene toggle drops the published scene, and
  // its install registers the renderer through the renderer's link.
  native_scene::InstallSceneLink();
  native_scene::InstallRendererLink();
  native_render::Install();
  qel::runtime::FunctionDispatcher* dispatcher = runtime() ? runtime()->function_dispatcher() : nullptr;
  demo_path::InstallHooks(dispatcher);
  // Gives a function, not a pointer, so the input system is looked up again whenever it is asked
  // for.
  demo_path::SetInputSystemProvider([this] { return InputSystemOf(runtime()); });

  // A table the dispatcher refuses leaves the web engine's functions out;
  // start-up goes on.
  if (dispatcher) {
    RegisterModuleFunctions(*dispatcher, kWebkitCodeBase, kWebkitCodeSize, kWebkitImageBase,
                            kWebkitImageSize, TranslatedWebkitFuncMappings());
  }
}

// Starts a second copy of the program with the same entry arguments, then closes this one. The
// launch comes first, so a failure leaves the present game running with a warning in the log.
void SorvaneBaseApp::RestartGame() {
  app_context().CallInUIThreadDeferred([this] {
    std::error_code error;
    // On Linux this link leads to the running executable, so the path does not depend on the
    // working directory or on argv[0].
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error || program.empty()) {
      QEL_LOG_WARN(qel::log::core(),
                   "Restart requested, but the executable path could not be resolved");
      return;
    }
    // A launcher set on the application takes the place of SpawnProcess. The conditional yields a
    // temporary, which the const reference keeps alive to the end of the lambda.
    const Launcher& launch = launcher_ ? launcher_ : Launcher(&SpawnProcess);
    if (!launch(program, qel::ui::GetEntryArguments())) {
      QEL_LOG_WARN(qel::log::core(), "Restart requested, but launching a new process failed");
      return;
    }
    // An open window is asked to close, and the application quits directly only when there is no
    // window. A window that exists but is already closed needs no further request.
    if (window() && window()->IsOpen()) {
      window()->RequestClose();
    } else if (!window()) {
      app_context().QuitFromUIThread();
    }
  });
}

// Opens or closes the settings overlay. The dialog is built at the first opening and then kept
// hidden between uses, until UnregisterBinds destroys it. Closing only calls Hide; the cursor,
// blur and input flag are put back by OnSettingsClosed.
void SorvaneBaseApp::ToggleSimpleSettings() {
  if (settings_dialog_ && settings_dialog_->visible()) {
    // The overlay's close callback follows.
    settings_dialog_->Hide();
    return;
  }
  if (!settings_dialog_) {
    // Leaves before the blur or the input flag is touched; otherwise the game would lose its input
    // with no overlay on screen to give it back.
    if (!imgui_drawer()) return;
    settings_dialog_ = std::make_unique<qel::ui::SimpleSettingsDialog>(
        imgui_drawer(), settings_path_, [this] { return ProfileState(); },
        [this](std::int32_t index, const std::string& gamertag, bool signed_in) {
          ApplyProfile(index, gamertag, signed_in);
        },
        [this] { OnSettingsClosed(); }, [this] { QuitGame(); }, [this] { RestartGame(); },
        [this] { return GamepadState(); });
  }
  if (window()) window()->SetCursorVisibility(qel::ui::Window::CursorVisibility::kVisible);
  native_scene::SetSettingsMenuBlur(true);
  // Set before Show, so IsInputActive already holds the game's input back when the dialog appears.
  settings_overlay_visible_.store(true, std::memory_order_release);
  settings_dialog_->Show();
}

qel::ui::SimpleProfileState SorvaneBaseApp::ProfileState() const {
  // The store as the file holds it, with the default profile shown when
  // there is none (in memory only).
  UserProfileStore store = LoadUserProfiles(profiles_path_);
  // ApplyProfile makes its default from the same name. The id and XUID are derived from that name,
  // so both calls arrive at the same profile although this one saves nothing.
  store.EnsureDefaultProfile("Player");
  qel::ui::SimpleProfileState state;
  for (std::size_t i = 0; i < store.entries.size(); ++i) {
    const UserProfileEntry& entry = store.entries[i];
    state.profiles.push_back({entry.id, entry.gamertag, entry.signed_in});
    // The index counts rows in store order, which is how ApplyProfile reads the index it is given.
    // When no entry has the selected id, the state's initial index stays.
    if (entry.id == store.selected_id) state.selected_index = std::int32_t(i);
  }
  return state;
}

// Writes the overlay's choice to the file, then to the settings and the running kernel profile.
// Renaming changes only the gamertag: id and XUID stay, so the profile remains the same user.
void SorvaneBaseApp::ApplyProfile(std::int32_t index, const std::string& gamertag, bool signed_in) {
  UserProfileStore store = LoadUserProfiles(profiles_path_);
  store.EnsureDefaultProfile("Player");
  // EnsureDefaultProfile has just made sure of one entry, without which this subtraction would
  // wrap round.
  const std::size_t last = store.entries.size() - 1;
  // Clamps the index to the list. With three entries, -1 gives 0, 1 gives 1 and 7 gives 2.
  const std::size_t at = index < 1 ? 0 : std::min<std::size_t>(std::size_t(index), last);
  UserProfileEntry& entry = store.entries[at];
  if (!gamertag.empty()) entry.gamertag = gamertag;
  entry.signed_in = signed_in;
  // Signing out also ends the online sign-in. Signing in again does not bring it back, since
  // nothing here sets it to true.
  if (!signed_in) entry.live_signed_in = false;
  store.selected_id = entry.id;
  SaveUserProfiles(profiles_path_, store);
  ApplySelectedUserProfile(entry);
  ApplyDemoPathSignedOutOverride();
  // Reads the profile back from the file, so it must come after SaveUserProfiles.
  ApplySelectedProfileIdentity();
}

// The dialog's close callback, which undoes the three changes ToggleSimpleSettings made on
// opening: input flag, blur and cursor. A new change made there needs its reverse here and in
// UnregisterBinds.
void SorvaneBaseApp::OnSettingsClosed() {
  settings_overlay_visible_.store(false, std::memory_order_release);
  native_scene::SetSettingsMenuBlur(false);
  if (window()) window()->SetCursorVisibility(qel::ui::Window::CursorVisibility::kAutoHidden);
}

void SorvaneBaseApp::QuitGame() {
  // Through the normal close path, outside the overlay's call.
  app_context().CallInUIThreadDeferred([this] {
    if (!window()) {
      app_context().QuitFromUIThread();
    } else if (window()->IsOpen()) {
      window()->RequestClose();
    }
  });
}

// The pad as the overlay sees it. Without an input system or a pad reading, the default-made value
// is returned and `connected` is not set.
qel::ui::SimpleSettingsGamepad SorvaneBaseApp::GamepadState() const {
  qel::ui::SimpleSettingsGamepad pad;
  qel::input::X_INPUT_GAMEPAD state{};
  qel::input::InputSystem* input = InputSystemOf(runtime());
  if (input && input->GetUiGamepadState(&state)) {
    pad.connected = true;
    pad.buttons = state.buttons;
    pad.left_stick_x = state.thumb_lx;
    pad.left_stick_y = state.thumb_ly;
  }
  return pad;
}

void SorvaneBaseApp::OnCreateDialogs(qel::ui::ImGuiDrawer& imgui_drawer) {
  // The old indicator goes before the new one is built. With the assignment alone, the new one
  // would be constructed first and both would exist for a moment.
  render_mode_indicator_.reset();
  render_mode_indicator_ = std::make_unique<RenderModeIndicator>(&imgui_drawer);
  qel::ui::RegisterBind("bind_sorvane_menu", "Escape", "Sorvane settings", [this] {
    // Escape goes back within an open overlay, while F1 below closes it outright. Both open it
    // when it is hidden.
    if (settings_dialog_ && settings_dialog_->visible()) {
      settings_dialog_->NavigateBack();
    } else {
      ToggleSimpleSettings();
    }
  });
  qel::ui::RegisterBind("bind_sorvane_menu_alt", "F1", "Sorvane settings alternate",
                        [this] { ToggleSimpleSettings(); });
  screenshot::SetTargetWindow(window() ? window()->GetNativeWindowHandle() : nullptr);
  // The capture diagnostics' pictures, taken of the window kept above.
  native_scene::SetScreenshotTaker(
      [](const char* tag) { screenshot::CaptureWindow(screenshot::GetTargetWindow(), tag); });
  qel::ui::RegisterBind("bind_sorvane_screenshot", "F6", "Save screenshot to screenshots/", [this] {
    // The window is looked up at each press, unlike the handle kept above for the diagnostics'
    // pictures.
    screenshot::CaptureWindow(window() ? window()->GetNativeWindowHandle() : nullptr, nullptr);
  });
  qel::ui::RegisterBind("bind_sorvane_native_render_toggle", "F5",
                        "Toggle native/emulated renderer",
                        [] { native_scene::ToggleSceneEnabled(); });
  qel::ui::RegisterBind("bind_sorvane_save_draw_fingerprints", "F8", "Save draw fingerprint log",
                        [this] { SaveDrawFingerprintLog(); });
  qel::ui::RegisterBind("bind_sorvane_log_debug_marker", "F9", "Write debug marker to log",
                        [this] { LogDebugMarker(); });
  qel::ui::RegisterBind("bind_sorvane_log_user_marker", "F10", "Write marker to log",
                        [this] { LogUserMarker(); });
  qel::ui::RegisterBind("bind_sorvane_native_debug", "F12", "Native render debug menu",
                        [this] { ToggleNativeDebugDialog(); });
  // The two flips write the storage: no change callbacks run.
  qel::ui::RegisterBind("bind_sorvane_showcase", "Ctrl+Shift+B", "Graphics build-up showcase", [] {
    if (!QEL_FLAG(sorvane_native_render_capture_hotkeys)) return;
    QEL_FLAG(sorvane_native_render_scene_showcase).store(!QEL_FLAG(sorvane_native_render_scene_showcase));
  });
  qel::ui::RegisterBind("bind_sorvane_freecam", "End", "Drone camera (free fly)", [] {
    QEL_FLAG(sorvane_native_render_scene_freecam).store(!QEL_FLAG(sorvane_native_render_scene_freecam));
  });
}

// Takes the application out of everything that could still call it, then destroys the dialogs. The
// order matters: the input callbacks and binds hold `this` and reach the dialog members.
void SorvaneBaseApp::UnregisterBinds() {
  // The input drivers' threads must not reach this application once its
  // dialogs start going.
  if (qel::input::InputSystem* input = InputSystemOf(runtime())) {
    input->SetActiveCallback(nullptr);
    input->SetMenuChordCallback(nullptr);
  }
  // These two are not in kGameBinds, so they are removed by name here.
  qel::ui::UnregisterBind("bind_sorvane_vr_recenter");
  qel::ui::UnregisterBind("bind_sorvane_vr_seated_mode");
  for (const char* bind : kGameBinds) qel::ui::UnregisterBind(bind);
  // Puts back what an open overlay had changed, since the dialog may be destroyed without having
  // been closed.
  if (window()) window()->SetCursorVisibility(qel::ui::Window::CursorVisibility::kAutoHidden);
  native_scene::SetSettingsMenuBlur(false);
  settings_overlay_visible_.store(false, std::memory_order_release);
  // Moving the dialogs into locals empties the members first, so code reached from a destructor
  // finds null and not a half-destroyed dialog. The resets below fix the order of destruction;
  // left to scope exit, it would be the reverse.
  std::unique_ptr<qel::ui::SimpleSettingsDialog> settings = std::move(settings_dialog_);
  std::unique_ptr<NativeDebugDialog> debug = std::move(native_debug_dialog_);
  std::unique_ptr<RenderModeIndicator> indicator = std::move(render_mode_indicator_);
  settings.reset();
  debug.reset();
  indicator.reset();
}

// Built at first use, like the settings overlay, but it does not set the overlay flag, so it does
// not hold the game's input back by itself.
void SorvaneBaseApp::ToggleNativeDebugDialog() {
  if (!native_debug_dialog_) {
    if (!imgui_drawer()) return;
    native_debug_dialog_ = std::make_unique<NativeDebugDialog>(imgui_drawer());
  }
  if (!native_debug_dialog_->visible()) {
    if (window()) window()->SetCursorVisibility(qel::ui::Window::CursorVisibility::kVisible);
    native_debug_dialog_->Show();
  } else {
    native_debug_dialog_->Hide();
    if (window()) window()->SetCursorVisibility(qel::ui::Window::CursorVisibility::kAutoHidden);
  }
}

void SorvaneBaseApp::SaveDrawFingerprintLog() {
  // The F8 bind ends here: it writes this warning and saves nothing.
  QEL_LOG_WARN(qel::log::core(),
               "Perf capture is unavailable because perf counters are disabled in this build");
}

void SorvaneBaseApp::LogUserMarker() {
  // The number is taken before the level is tested: a filtered marker still
  // uses its number.
  const std::int32_t number = marker_counter_.fetch_add(1) + 1;
  QEL_LOG_WARN(qel::log::core(), "USER LOG MARKER #{}: F10 pressed", number);
}

void SorvaneBaseApp::LogDebugMarker() {
  const std::int32_t number = marker_counter_.fetch_add(1) + 1;
  // Diagnostics are off before the line is written, so the marker in the log stands after the
  // switch it reports.
  DisableActiveDiagnostics();
  QEL_LOG_WARN(qel::log::core(), "USER DEBUG MARKER #{}: F9 pressed; active diagnostics disabled",
               number);
}

}  // namespace sorvane
