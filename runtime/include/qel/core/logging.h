#pragma once

// Log categories and the log-site macros every area uses.
//
// A category is a row of one process-wide table: a name, its logger and an
// optional parent. Code keeps the category's id (from an accessor such as
// qel::log::core()) and names it at each log site. A log site tests the level
// first (one lock-free table read and one atomic compare when disabled), then
// hands the format string and its type-erased arguments to one out-of-line
// function, so that no file including this header instantiates the logging
// library's templates. Format strings are still checked at compile time.
//
// This header includes only fmt/core.h; the logger side of the table (sinks,
// levels of the logging library, lookups) is qel/core/logger.h.

#include <fmt/core.h>

namespace qel {

using LogCategoryId = std::uint16_t;

// The same values as the logging library's levels.
enum class LogLevel : int { trace = 0, debug, info, warn, err, critical, off };

// Where a log line comes from.
struct LogSite {
  const char* file;
  int line;
  const char* function;
};

// Byte-exact lookup; registers a new row when the name is unknown.
LogCategoryId RegisterLogCategory(const char* name);
// Registers "<parent>.<name>".
LogCategoryId RegisterLogSubcategory(const char* name, LogCategoryId parent);

// Whether a line of `level` in `category` would be written. Starts early
// logging on first use; false for an unknown id. Lock-free.
bool ShouldLog(LogCategoryId category, LogLevel level);
// Formats and writes one line, level already tested by the caller.
void VLog(LogCategoryId category, LogLevel level, const LogSite& site, fmt::string_view format,
          fmt::format_args args);

template <typename... Args>
inline void Log(LogCategoryId category, LogLevel level, const LogSite& site,
                fmt::format_string<Args...> format, Args&&... args) {
  VLog(category, level, site, format, fmt::make_format_args(args...));
}

namespace log {
LogCategoryId core();
LogCategoryId fs();
LogCategoryId gpu();
LogCategoryId apu();
LogCategoryId sys();
LogCategoryId krnl();
LogCategoryId cpu();
// Refusals of the executable, patch and ELF readers.
LogCategoryId loader();
}  // namespace log

namespace internal {
// Storage of the log_noisy setting, read by QEL_LOG_NOISY.
bool LogNoisyEnabled();
}  // namespace internal

}  // namespace qel

// QEL_LOG(category_id, qel::LogLevel, fmt, args...): tests the level before
// formatting.
#define QEL_LOG(category, level, ...)                                                   \
  do {                                                                                  \
    const ::qel::LogCategoryId qel_log_category_ = (category);                          \
    const ::qel::LogLevel qel_log_level_ = (level);                                     \
    if (::qel::ShouldLog(qel_log_category_, qel_log_level_)) {                          \
      ::qel::Log(qel_log_category_, qel_log_level_,                                     \
                 ::qel::LogSite{__FILE__, __LINE__, static_cast<const char*>(__func__)}, \
                 __VA_ARGS__);                                                          \
    }                                                                                   \
  } while (false)

#define QEL_LOG_TRACE(category, ...) QEL_LOG(category, ::qel::LogLevel::trace, __VA_ARGS__)
#define QEL_LOG_DEBUG(category, ...) QEL_LOG(category, ::qel::LogLevel::debug, __VA_ARGS__)
#define QEL_LOG_INFO(category, ...) QEL_LOG(category, ::qel::LogLevel::info, __VA_ARGS__)
#define QEL_LOG_WARN(category, ...) QEL_LOG(category, ::qel::LogLevel::warn, __VA_ARGS__)
#define QEL_LOG_ERROR(category, ...) QEL_LOG(category, ::qel::LogLevel::err, __VA_ARGS__)
#define QEL_LOG_CRITICAL(category, ...) QEL_LOG(category, ::qel::LogLevel::critical, __VA_ARGS__)

// High-frequency sites: log only while the log_noisy setting is on.
#define QEL_LOG_NOISY(category, level, ...)   \
  do {                                        \
    if (::qel::internal::LogNoisyEnabled()) { \
      QEL_LOG(category, level, __VA_ARGS__);  \
    }                                         \
  } while (false)
