#include "qel/system/runtime.h"

#include <utility>

#include "qel/core/cvar.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/runtime_config.h"

// The application replaces its own folder choices with any of these that is
// not empty; the runtime itself receives its folders through its constructor.
QEL_DEFINE_STRING(game_data_root, "", "Runtime", "Override game data path");
QEL_DEFINE_STRING(user_data_root, "", "Runtime", "Override user data path");
QEL_DEFINE_STRING(update_data_root, "", "Runtime", "Override update data path");
QEL_DEFINE_STRING(cache_path, "", "Runtime", "Override shader cache path");

namespace qel {

Runtime* Runtime::instance_ = nullptr;

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root)
    : game_data_root_(std::move(game_data_root)),
      user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)),
      cache_root_(std::move(cache_root)) {
  if (user_data_root_.empty()) user_data_root_ = game_data_root_;
}

Runtime::~Runtime() {
  if (instance_ == this) instance_ = nullptr;
}

RuntimeConfig::RuntimeConfig(RuntimeConfig&& other) noexcept
    : graphics_system(std::move(other.graphics_system)),
      audio_factory(std::exchange(other.audio_factory, nullptr)),
      input_factory(std::exchange(other.input_factory, nullptr)),
      kernel_init(std::exchange(other.kernel_init, nullptr)),
      config_path(std::exchange(other.config_path, {})),
      tool_mode(other.tool_mode) {}

RuntimeConfig& RuntimeConfig::operator=(RuntimeConfig&& other) noexcept {
  if (this != &other) {
    graphics_system = std::move(other.graphics_system);
    audio_factory = std::exchange(other.audio_factory, nullptr);
    input_factory = std::exchange(other.input_factory, nullptr);
    kernel_init = std::exchange(other.kernel_init, nullptr);
    config_path = std::exchange(other.config_path, {});
    tool_mode = other.tool_mode;
  }
  return *this;
}

}  // namespace qel
