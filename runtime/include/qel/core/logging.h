#pragma once

// Log categories and the log-site macros every area uses.
//
// A category is a row of one process-wide table: a name, its spdlog logger
// and an optional parent. Code keeps the category's id (from an accessor such
// as qel::log::core()) and fetches the logger at each log site; a disabled
// level costs one unlocked table read and one atomic compare.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace qel {

using LogCategoryId = std::uint16_t;

struct LogCategoryEntry {
  std::string name;
  std::shared_ptr<spdlog::logger> logger;
  std::optional<LogCategoryId> parent;
  // The logging configuration gives this category a level of its own, so a
  // change of the global level leaves it alone.
  bool has_config_level = false;
};

// Byte-exact lookup; registers a new row when the name is unknown.
LogCategoryId RegisterLogCategory(const char* name);
// Registers "<parent>.<name>".
LogCategoryId RegisterLogSubcategory(const char* name, LogCategoryId parent);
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

namespace log {
LogCategoryId core();
LogCategoryId fs();
LogCategoryId gpu();
LogCategoryId apu();
LogCategoryId sys();
LogCategoryId krnl();
LogCategoryId cpu();
}  // namespace log

namespace internal {
// Storage of the log_noisy setting, read by QEL_LOG_NOISY.
bool LogNoisyEnabled();
}  // namespace internal

}  // namespace qel

// QEL_LOG(category_id, level, fmt, args...): tests the level before formatting.
#define QEL_LOG(category, level, ...)                                               \
  do {                                                                              \
    if (::spdlog::logger* qel_log_logger_ = ::qel::GetLoggerRaw(category);          \
        qel_log_logger_ && qel_log_logger_->should_log(level)) {                    \
      qel_log_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, __func__}, level, \
                           __VA_ARGS__);                                            \
    }                                                                               \
  } while (false)

#define QEL_LOG_TRACE(category, ...) QEL_LOG(category, ::spdlog::level::trace, __VA_ARGS__)
#define QEL_LOG_DEBUG(category, ...) QEL_LOG(category, ::spdlog::level::debug, __VA_ARGS__)
#define QEL_LOG_INFO(category, ...) QEL_LOG(category, ::spdlog::level::info, __VA_ARGS__)
#define QEL_LOG_WARN(category, ...) QEL_LOG(category, ::spdlog::level::warn, __VA_ARGS__)
#define QEL_LOG_ERROR(category, ...) QEL_LOG(category, ::spdlog::level::err, __VA_ARGS__)
#define QEL_LOG_CRITICAL(category, ...) QEL_LOG(category, ::spdlog::level::critical, __VA_ARGS__)

// High-frequency sites: log only while the log_noisy setting is on.
#define QEL_LOG_NOISY(category, level, ...)                  \
  do {                                                       \
    if (::qel::internal::LogNoisyEnabled()) {                \
      QEL_LOG(category, level, __VA_ARGS__);                 \
    }                                                        \
  } while (false)
