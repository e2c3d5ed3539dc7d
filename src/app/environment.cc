// The game's environment step, its fonts and its path finalisation: where
// the player's data lives, the settings file and its migration, the
// ultrawide aspect, the local profile, the game folder and the installers.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/simple_settings_dialog.h"
#include "qel/ui/window.h"
#include "qel/ui/window_settings.h"
#include "qel/ui/windowed_app_context.h"
#include "app/game_app.h"
#include "capture/hooks/field_of_view.h"
#include "tools/game_icon.h"
#include "install/iso_installer.h"
#include "install/title_update_installer.h"
#include "app/user_profiles.h"

// Both flags are defined elsewhere. They are read in the environment step only after the settings
// file has been loaded, so values saved there count.
QEL_DECLARE_BOOL(sorvane_ultrawide);
QEL_DECLARE_DOUBLE(sorvane_ultrawide_target_aspect);

namespace sorvane {

namespace fs = std::filesystem;

namespace {

// 16:9 plus a margin: aspects at or below it are not ultrawide.
constexpr double kUltrawideThreshold = 1.7877777777777777;
constexpr double kMinimumWideAspect = 1.7777777777777777;
constexpr double kMaximumWideAspect = 8.0;

// Whether a path exists; an error other than absence is logged and counts as
// absent, so a strange file never ends start-up.
bool Exists(const fs::path& path) {
  // The error_code overload keeps a failing check from throwing. A missing file, or a path that
  // runs through a plain file, is ordinary absence and stays out of the log.
  std::error_code error;
  const bool exists = fs::exists(path, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    QEL_LOG_WARN(qel::log::core(), "Cannot check {}: {}", path.string(), error.message());
  }
  return exists && !error;
}

// The per-user data folder of this host: $XDG_DATA_HOME, else
// $HOME/.local/share; empty without either.
fs::path AppDataFolder() {
  // A variable that is set but empty counts as unset, so the data never lands in a path relative
  // to the working directory.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) return data_home;
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local" / "share";
  return {};
}

// The ultrawide aspect to detect from the monitor or the window size; 0
// when there is none to use.
double DetectAspect(const std::vector<qel::ui::MonitorRect>& monitors) {
  // Full screen takes the shape of the chosen monitor, windowed mode that of the configured
  // window. 3440x1440 gives 2.389 and is used; 1366x768 gives 1.7786, a hair over 16:9 but under
  // the threshold, and yields 0.
  double width = 0, height = 0;
  if (QEL_FLAG(fullscreen)) {
    if (monitors.empty()) return 0;
    // The setting counts monitors from 1. Zero, a negative number or one past the end falls back
    // to the first monitor in the list.
    const std::int32_t monitor = QEL_FLAG(monitor);
    const qel::ui::MonitorRect& rect =
        monitor >= 1 && std::size_t(monitor) <= monitors.size() ? monitors[monitor - 1]
                                                                : monitors.front();
    width = rect.width;
    height = rect.height;
  } else {
    // Both sizes must have been changed from their defaults; one alone would be paired with a
    // default and give a shape nobody chose.
    if (!qel::cvar::HasNonDefaultValue("window_width") ||
        !qel::cvar::HasNonDefaultValue("window_height")) {
      return 0;
    }
    width = QEL_FLAG(window_width);
    height = QEL_FLAG(window_height);
  }
  // Guards the division and rejects empty or negative sizes.
  if (width < 1 || height < 1) return 0;
  const double aspect = width / height;
  return aspect > kUltrawideThreshold ? aspect : 0;
}

}  // namespace

fs::path GetDefaultUserDataRoot() { return qel::filesystem::GetUserFolder() / "sorvane"; }

void DisableActiveDiagnostics() {
  qel::cvar::SetFlagByName("trace_gpu_stream", "false");
  for (const char* name : {"vulkan_debug_log_frame_summaries_remaining",
                           "vulkan_debug_log_resolve_decisions_remaining",
                           "vulkan_debug_log_team_profile_background_candidates_remaining",
                           "vulkan_debug_log_team_profile_background_bindings_remaining",
                           "filesystem_debug_log_fe_asset_ops_remaining",
                           "filesystem_debug_log_team_profile_background_remaining"}) {
    qel::cvar::SetFlagByName(name, "0");
  }
}

// The data root is settled first, because the cache, settings and profile paths derive from it. In
// order of precedence: a portable.txt beside the program, a root given explicitly, the host's data
// folder, the default root. A given root equal to the default cannot be told from none and is
// replaced.
void SorvaneBaseApp::ConfigureEnvironment(qel::PathConfig& paths) {
  const fs::path app_root = GetAppRootFolder();
  const fs::path default_root = GetDefaultUserDataRoot();
  if (Exists(app_root / "portable.txt")) {
    paths.user_data_root = app_root;
  } else if (!paths.user_data_root.empty() && paths.user_data_root != default_root) {
    // Given explicitly: it stays.
  } else if (const fs::path app_data = AppDataFolder(); !app_data.empty()) {
    paths.user_data_root = app_data / "sorvane";
  } else {
    paths.user_data_root = default_root;
  }
  // Only an empty or default cache path follows the data root; a cache placed elsewhere is kept.
  if (paths.cache_path.empty() || paths.cache_path == default_root / "cache") {
    paths.cache_path = paths.user_data_root / "cache";
  }

  settings_path_ = paths.user_data_root / "settings.toml";
  profiles_path_ = GetUserProfilesPath(paths.user_data_root);
  legacy_config_path_ = paths.config_path;

  if (Exists(settings_path_)) {
    qel::cvar::LoadConfig(settings_path_.string());
  } else {
    // A first start: the resolution scale defaults to 2 unless the older
    // configuration file already chose one.
    const bool legacy_names_one =
        !legacy_config_path_.empty() && Exists(legacy_config_path_) &&
        !qel::cvar::ReadConfigTextKeys(
             legacy_config_path_.string(),
             {"resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y"})
             .empty();
    // A scale already changed from its default, under any of the three names, also wins over the
    // first-start value.
    if (!legacy_names_one && !qel::cvar::HasNonDefaultValue("resolution_scale") &&
        !qel::cvar::HasNonDefaultValue("draw_resolution_scale_x") &&
        !qel::cvar::HasNonDefaultValue("draw_resolution_scale_y")) {
      // The three are set together so that the overall scale and the two per-axis scales agree.
      for (const char* name :
           {"resolution_scale", "draw_resolution_scale_x", "draw_resolution_scale_y"}) {
        qel::cvar::SetFlagByName(name, "2");
      }
    }
  }
  // Must stay below the existence test above: a settings file created earlier would make a first
  // start look like a later one.
  qel::ui::EnsureSimpleSettingsConfig(settings_path_);
  SorvaneInitializeFieldOfViewOverride();
  // Read after the settings are loaded, so a saved choice takes effect in this same start.
  if (QEL_FLAG(sorvane_ultrawide)) ConfigureUltrawide();
  // Last, so that a diagnostic switched on by the loaded settings is still off when start-up goes
  // on.
  DisableActiveDiagnostics();
}

void SorvaneBaseApp::ConfigureUltrawide() {
  double aspect = 0;
  // A configured target at or below the threshold is ignored and detection is tried instead.
  if (qel::cvar::HasNonDefaultValue("sorvane_ultrawide_target_aspect") &&
      QEL_FLAG(sorvane_ultrawide_target_aspect) > kUltrawideThreshold) {
    aspect = QEL_FLAG(sorvane_ultrawide_target_aspect);
  } else {
    // A chosen resolution is the player's: nothing is detected over it.
    if (qel::cvar::HasNonDefaultValue("resolution")) return;
    aspect = DetectAspect(monitors_for_testing_ ? monitors_for_testing_()
                                                : qel::ui::EnumerateMonitors());
    // Returning here leaves the native output's aspect and the letterbox setting untouched.
    if (aspect == 0) return;
    // Written back so that other readers of the setting see the detected shape, to six decimals:
    // 3440x1440 is stored as 2.388889. A second call would then take it as a configured target.
    qel::cvar::SetFlagByName("sorvane_ultrawide_target_aspect", fmt::format("{:f}", aspect));
  }
  qel::graphics::SetNativeGuestOutputWideAspect(
      std::clamp(aspect, kMinimumWideAspect, kMaximumWideAspect));
  // A letterbox setting that already differs from its default is left alone.
  if (!qel::cvar::HasNonDefaultValue("present_letterbox")) {
    qel::cvar::SetFlagByName("present_letterbox", "true");
  }
}

void SorvaneBaseApp::ConfigureFonts(ImFontAtlas& atlas) {
  atlas.Clear();
  // This host's stand-ins for the fonts the game's overlays were made with.
  static constexpr const char* kTextFonts[] = {
      "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
  static constexpr const char* kJapaneseFont = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
  ImFont* font = nullptr;
  for (const char* path : kTextFonts) {
    // Checked first because ImGui by default asserts on a font file it cannot open.
    if (!Exists(path)) continue;
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 2;
    config.PixelSnapH = false;
    font = atlas.AddFontFromFileTTF(path, 16.0f, &config, atlas.GetGlyphRangesDefault());
    if (font) break;
  }
  // Some font must exist before the merge below, since merge mode adds glyphs to the font added
  // last.
  if (!font) atlas.AddFontDefault();
  if (Exists(kJapaneseFont)) {
    ImFontConfig config;
    // Merged glyphs only fill gaps: characters the text font already has keep their shapes.
    config.MergeMode = true;
    config.PixelSnapH = true;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.FontNo = 0;
    atlas.AddFontFromFileTTF(kJapaneseFont, 16.0f, &config, atlas.GetGlyphRangesJapanese());
  }
}

std::optional<qel::PathConfig> SorvaneBaseApp::OnFinalizePaths(const qel::PathConfig& paths,
                                                               ResumeCallback /*resume*/) {
  // Worked out again from the paths passed in, which may differ from those the environment step
  // saw.
  legacy_config_path_ = paths.config_path;
  settings_path_ = paths.user_data_root / "settings.toml";
  profiles_path_ = GetUserProfilesPath(paths.user_data_root);

  // Taken before the store is loaded and given its default profile, so it tells whether a file was
  // there at the start.
  const bool profiles_existed = Exists(profiles_path_);
  UserProfileStore store = LoadUserProfiles(profiles_path_);
  store.EnsureDefaultProfile("Player");
  if (const UserProfileEntry* selected = store.FindSelected()) {
    ApplySelectedUserProfile(*selected);
    // Follows the profile, so that applying the profile cannot overwrite what this sets.
    ApplyDemoPathSignedOutOverride();
  }
  std::error_code error;
  // The link itself is examined, not its target: a game folder that is a symbolic link does not
  // count as a directory here, and the new store is then not written.
  const fs::file_status game_status = fs::symlink_status(paths.game_data_root, error);
  if (!error && fs::is_directory(game_status) && !profiles_existed &&
      Exists(paths.config_path)) {
    // Writes the store once for a player who has a game folder and an older configuration file but
    // no profiles yet. Otherwise the default profile stays in memory and is made again at the next
    // start.
    SaveUserProfiles(profiles_path_, store);
  }

  qel::PathConfig result = paths;
  if (result.game_data_root.empty()) {
    std::error_code cwd_error;
    const fs::path current = fs::current_path(cwd_error) / "game";
    // The working directory's game folder is taken only if it holds the game's executable;
    // otherwise the folder beside the configuration file is used, even if it does not exist yet,
    // and the check below then starts the installer.
    if (!cwd_error && HasDefaultXex(current)) {
      result.game_data_root = current;
    } else {
      result.game_data_root = paths.config_path.parent_path() / "game";
    }
  }
  // Cleared only after the fallback above has used its parent folder; the member set at the top
  // keeps the old value.
  result.config_path.clear();

  if (!HasDefaultXex(result.game_data_root)) {
    QEL_LOG_INFO(qel::log::core(), "Game files not found at {}; launching qelglue ISO installer",
                 result.game_data_root.string());
    qel::PathConfig installed;
    if (!RunQelglueIsoInstallWizardBlocking(app_context(), window(), imgui_drawer(), result,
                                            installed)) {
      // A script that asked for the install must see that it failed; a
      // player who closed the wizard did not fail.
      if (IsoInstallIsUnattended()) set_start_up_failed();
      app_context().QuitFromUIThread();
      return std::nullopt;
    }
    // The installer's paths replace the earlier ones, so the title update check below looks in the
    // folder just installed.
    result = installed;
  }
  if (!IsTitleUpdateInstalled(result.game_data_root)) {
    QEL_LOG_INFO(qel::log::core(),
                 "Sorvane Title Update 3 not staged at {}; launching title update installer",
                 result.game_data_root.string());
    qel::PathConfig installed;
    if (!RunTitleUpdateInstallWizardBlocking(app_context(), window(), imgui_drawer(), result,
                                             installed)) {
      if (TitleUpdateInstallIsUnattended()) set_start_up_failed();
      app_context().QuitFromUIThread();
      return std::nullopt;
    }
    result = installed;
  }
  // Done last, when the game folder is final and no installer can still change it.
  ApplyGameIconFromGameData(result, window());
  return result;
}

}  // namespace sorvane
