// The first start-up step: the configuration file, the folders, logging and
// the log capture.

#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/qel_app/qel_app.h"

QEL_DECLARE_STRING(game_data_root);
QEL_DECLARE_STRING(user_data_root);
QEL_DECLARE_STRING(update_data_root);
QEL_DECLARE_STRING(cache_path);
QEL_DECLARE_STRING(log_file);
QEL_DECLARE_STRING(log_level);
QEL_DECLARE_BOOL(log_verbose);

namespace qel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderKeys[] = {"game_data_root", "user_data_root", "update_data_root",
                                       "cache_path"};

// Whether the command line or the environment gave the setting, which then
// holds its value whatever the configuration file says.
bool GivenOutsideTheFile(std::string_view name) {
  for (const auto& [overridden, value] : cvar::GetCommandLineOverrides()) {
    if (overridden == name) return true;
  }
  std::string variable = "QEL_";
  for (char c : name) {
    variable.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return std::getenv(variable.c_str()) != nullptr;
}

// A folder: the file's key when it is a text, replaced by the setting when
// that is not empty. The settings loader turns any value into a setting's
// text, so a key of another type (ignored here) reaches the setting too:
// the setting counts then only when the command line or the environment
// gave it.
fs::path SettleFolder(std::string_view name, const std::string& setting,
                      const std::map<std::string, std::optional<std::string>>& keys) {
  const auto key = keys.find(std::string(name));
  const bool key_ignored = key != keys.end() && !key->second;
  if (!setting.empty() && !(key_ignored && !GivenOutsideTheFile(name))) return fs::path(setting);
  if (key != keys.end() && key->second) return fs::path(*key->second);
  return {};
}

bool HasMappingRows(const PPCImageInfo& image_info) {
  return image_info.func_mappings && image_info.func_mappings[0].guest != 0;
}

}  // namespace

bool QelApp::SetupEnvironment() {
  const fs::path app_root = GetAppRootFolder();
  const fs::path config_path = app_root / (name() + ".toml");
  std::error_code config_error;
  bool config_exists = fs::exists(config_path, config_error);
  if (config_error) config_exists = false;  // logged once logging has started
  // Only a file that loaded is reported as loaded; the loader has logged why
  // another did not.
  const bool config_loaded = config_exists && cvar::LoadConfig(config_path.string());
  const auto keys = config_exists
                        ? cvar::ReadConfigTextKeys(config_path.string(),
                                                   {std::begin(kFolderKeys), std::end(kFolderKeys)})
                        : std::map<std::string, std::optional<std::string>>();

  PathConfig paths;
  paths.game_data_root = SettleFolder("game_data_root", QEL_FLAG(game_data_root), keys);
  paths.user_data_root = SettleFolder("user_data_root", QEL_FLAG(user_data_root), keys);
  if (paths.user_data_root.empty()) paths.user_data_root = filesystem::GetUserFolder() / name();
  paths.update_data_root = SettleFolder("update_data_root", QEL_FLAG(update_data_root), keys);
  paths.cache_path = SettleFolder("cache_path", QEL_FLAG(cache_path), keys);
  if (paths.cache_path.empty()) paths.cache_path = paths.user_data_root / "cache";
  paths.config_path = config_path;
  ConfigureEnvironment(paths);

  game_data_root_ = paths.game_data_root;
  user_data_root_ = paths.user_data_root;
  update_data_root_ = paths.update_data_root;
  cache_path_ = paths.cache_path;
  config_path_ = paths.config_path;
  paths_ = paths;
  if (!cache_path_.empty()) {
    graphics::nrhi::SetShaderBytecodeCacheDirectory(
        (cache_path_ / "nrhi_shaders").string().c_str());
  }

  log_file_ = QEL_FLAG(log_file);
  std::string level = QEL_FLAG(log_level);
  if (QEL_FLAG(log_verbose) && level == "info") level = "trace";
  const auto category_levels = config_exists ? ParseCategoryLevelsFromConfig(config_path_)
                                             : std::map<std::string, std::string>();
  LogConfig log_config =
      BuildLogConfig(log_file_.empty() ? nullptr : log_file_.c_str(), level, category_levels);
  // This host's logs go to standard output as well as to the files.
  log_config.console = true;
  if (log_file_.empty()) {
    log_config.app_name = name();
    log_config.log_dir = (app_root / "logs").string();
  }
  InitLogging(log_config);
  RegisterLogLevelCallback();

  log_capture_ = std::make_shared<LogCaptureSink>();
  AddSink(log_capture_);
  OnLoggingInitialized();

  if (config_error) {
    QEL_LOG_ERROR(log::core(),
                  "Cannot tell whether the configuration file {} exists ({}); going on without it",
                  config_path_.string(), config_error.message());
  }
  if (config_loaded) {
    QEL_LOG_INFO(log::core(), "Loaded config: {}", config_path_.filename().string());
  }
  const std::string_view version = GetVersionString();
  if (version.empty()) {
    QEL_LOG_INFO(log::core(), "{} starting", name());
  } else {
    QEL_LOG_INFO(log::core(), "{} starting {}", name(), version);
  }
  if (!game_data_root_.empty()) {
    QEL_LOG_INFO(log::core(), "  Game directory: {}", game_data_root_.string());
  }
  if (!user_data_root_.empty()) {
    QEL_LOG_INFO(log::core(), "  User data:      {}", user_data_root_.string());
  }
  if (!update_data_root_.empty()) {
    QEL_LOG_INFO(log::core(), "  Update data:    {}", update_data_root_.string());
  }
  QEL_LOG_INFO(log::core(), "  Cache root:     {}", cache_path_.string());
  if (!HasMappingRows(image_config_.image_info)) {
    QEL_LOG_WARN(log::core(),
                 "No translated game code is linked into this build; the game cannot start.");
  }
  return true;
}

}  // namespace qel
