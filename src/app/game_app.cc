/*
 * Builds the application object and the description of the translated image it runs. The process
 * entry gets a creator function; calling it makes the image configuration and passes it through
 * the constructors to the application base. The install steps wrap free functions of the same
 * names and do nothing until the runtime exists, and two of them keep a flag so that finished work
 * is not repeated. Destruction stops the input worker before the dialogs go.
 */
#include "app/game_app.h"

#include <vector>

#include "qel/core/cvar.h"
#include "qel/system/runtime.h"
#include "qel/ui/simple_settings_dialog.h"
#include "qel/ui/windowed_app_context.h"
#include "scene/debug/native_debug_dialog.h"
#include "app/demo_path.h"
#include "app/content_overlays.h"
#include "app/image_mappings.h"

#ifndef SORVANE_VERSION
// Fallbacks for builds that define none of these. They must be string literals, because the texts
// below are joined at compile time; with the fallbacks the version reads
// "[v0.0.0-dev.unknown-unknown]".
#define SORVANE_VERSION "0.0.0"
#endif
#ifndef SORVANE_BUILD_CONFIGURATION
#define SORVANE_BUILD_CONFIGURATION "unknown"
#endif
#ifndef SORVANE_PLATFORM
#define SORVANE_PLATFORM "unknown"
#endif
#ifndef SORVANE_BUILD_TIME
#define SORVANE_BUILD_TIME "00000000_0000"
#endif

QEL_DEFINE_STRING(sorvane_dlc_root, "", "Sorvane", "Directory containing Sorvane DLC package files");
QEL_DEFINE_BOOL(sorvane_auto_install_dlc, true, "Sorvane",
                "Install DLC package files found in configured DLC folders");

namespace sorvane {

namespace {

constexpr char kVersionString[] = "[v" SORVANE_VERSION "-dev.unknown-" SORVANE_BUILD_CONFIGURATION "]";
constexpr char kBuildString[] = "build: sorvane-v" SORVANE_VERSION "-dev.unknown-" SORVANE_PLATFORM
                                "-" SORVANE_BUILD_CONFIGURATION "@" SORVANE_BUILD_TIME;

}  // namespace

qel::QelAppImageConfig MakeSorvaneImageConfig() {
  // Made once: the runtime reads the rows for the life of the process.
  static const std::vector<qel::PPCFuncMapping> rows = BuildImageMappings(TranslatedFuncMappings());
  qel::QelAppImageConfig config;
  config.image_info.code_base = kCodeBase;
  config.image_info.code_size = kCodeSize;
  config.image_info.image_base = kImageBase;
  config.image_info.image_size = kImageSize;
  // Passed without a count: the rows end with a zero entry.
  config.image_info.func_mappings = rows.data();
  config.init_qelcrt_heap = false;
  config.kernel_ready_hook = nullptr;
  return config;
}

SorvaneBaseApp::SorvaneBaseApp(qel::ui::WindowedAppContext& app_context,
                               const qel::QelAppImageConfig& image_config)
    : QelApp(app_context, "sorvane", image_config, "") {}

SorvaneBaseApp::~SorvaneBaseApp() {
  // Before the runtime and the logs go; a worker asleep notices within 100 ms.
  demo_path::StopGameplayInputWorker();
  render_mode_indicator_.reset();
  native_debug_dialog_.reset();
  settings_dialog_.reset();
}

void SorvaneBaseApp::RegisterArchiveAliases() {
  if (ArchiveAliasesDisabled()) return;
  // The flag is set only once the aliases are registered, so a call made before the runtime has a
  // file system can be repeated later.
  if (archive_aliases_registered_ || !runtime() || !runtime()->file_system()) return;
  sorvane::RegisterArchiveAliases(*runtime()->file_system());
  archive_aliases_registered_ = true;
}

void SorvaneBaseApp::InstallDlcPackages() {
  // Keeps no flag, so each call with a runtime runs the install again.
  if (runtime()) sorvane::InstallDlcPackages(*runtime(), GetAppRootFolder());
}

void SorvaneBaseApp::InstallRecipeOverlay() {
  if (recipe_overlay_installed_ || !runtime()) return;
  // Stores the result, so a failed install is tried again at the next call.
  recipe_overlay_installed_ = sorvane::InstallRecipeOverlay(*runtime(), paths().cache_path);
}

SorvanePureApp::SorvanePureApp(qel::ui::WindowedAppContext& app_context,
                               const qel::QelAppImageConfig& image_config)
    : SorvaneBaseApp(app_context, image_config) {}

// The view stays valid for the whole process, as it points into a constant array.
std::string_view SorvanePureApp::GetVersionString() const { return kVersionString; }

std::string_view SorvanePureApp::GetBuildString() const { return kBuildString; }

std::string SorvanePureApp::GetWindowTitle() const { return "Sorvane VR"; }

std::unique_ptr<qel::ui::WindowedApp> CreateSorvanePureApp(
    qel::ui::WindowedAppContext& app_context) {
  return std::make_unique<SorvanePureApp>(app_context, MakeSorvaneImageConfig());
}

}  // namespace sorvane

qel::ui::WindowedAppCreator qel::ui::GetWindowedAppCreator() {
  return &sorvane::CreateSorvanePureApp;
}
