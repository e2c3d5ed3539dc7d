#pragma once

// The logger side of the log categories: each row's logging-library logger,
// level changes and lookups. Log sites need only qel/core/logging.h; this
// header is for the start-up, the settings that change levels and the tests
// that attach sinks.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "qel/core/logging.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace qel {

struct LogCategoryEntry {
  std::string name;
  std::shared_ptr<spdlog::logger> logger;
  std::optional<LogCategoryId> parent;
  // The logging configuration gives this category a level of its own, so a
  // change of the global level leaves it alone.
  bool has_config_level = false;
};

std::optional<LogCategoryId> FindCategory(std::string_view name);
// Rows that exist at the call; rows never move, so the span stays readable.
std::span<const LogCategoryEntry> GetAllCategories();

// Starts early logging on first use. Null for an unknown id or a row without
// a logger. Lock-free: on every log site's path.
spdlog::logger* GetLoggerRaw(LogCategoryId id);
std::shared_ptr<spdlog::logger> GetLogger(LogCategoryId id);
std::shared_ptr<spdlog::logger> GetLogger();  // "core"

void SetCategoryLevel(LogCategoryId id, spdlog::level::level_enum level);
void SetAllLevels(spdlog::level::level_enum level);
// Sets the root, then its direct children that have no configured level.
void SetRootLevel(LogCategoryId id, spdlog::level::level_enum level);

std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text);
spdlog::level::level_enum ParseLogLevelOr(std::string_view text,
                                          spdlog::level::level_enum fallback);

constexpr spdlog::level::level_enum ToSpdlogLevel(LogLevel level) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}
constexpr LogLevel FromSpdlogLevel(spdlog::level::level_enum level) {
  return static_cast<LogLevel>(static_cast<int>(level));
}
static_assert(ToSpdlogLevel(LogLevel::trace) == spdlog::level::trace &&
              ToSpdlogLevel(LogLevel::warn) == spdlog::level::warn &&
              ToSpdlogLevel(LogLevel::err) == spdlog::level::err &&
              ToSpdlogLevel(LogLevel::off) == spdlog::level::off);

}  // namespace qel
