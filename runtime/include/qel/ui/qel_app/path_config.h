#pragma once

// The folders an application settles at start-up, passed by value between
// the start-up steps, the title's own path checks and the installers.

#include <filesystem>

namespace qel {

struct PathConfig {
  std::filesystem::path game_data_root;    // the game's files ("game:")
  std::filesystem::path user_data_root;    // saves, profiles, settings
  std::filesystem::path update_data_root;  // title-update files; may be empty
  std::filesystem::path cache_path;        // shader and pipeline caches
  std::filesystem::path config_path;       // the application's configuration file
};

}  // namespace qel
