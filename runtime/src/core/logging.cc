// Log categories: the table of named categories, their loggers and levels.

#include <algorithm>
#include <cctype>

#include "core/logging_internal.h"
#include "qel/core/fatal.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace qel {
namespace internal {

// Keeps a table of named log categories in one process-wide state and gives the rows their own
// spdlog loggers. Registration appends a row under the mutex, then publishes the new row count;
// the logging and level functions read that count and take no lock. A message goes from VLog
// through GetLoggerRaw, which runs the early start if neither start has happened, to the row's
// logger and its CategorySinks. Category ids are row indexes.
LoggingState& Logging() {
  // Never destroyed: loggers are looked up during static destruction too.
  static LoggingState* state = [] {
    auto* s = new LoggingState();
    s->rows = new LogCategoryEntry[LoggingState::kMaxCategories];
    return s;
  }();
  return *state;
}

// Only for loggers built by CreateCategoryLogger: the cast is unchecked and relies on the first
// sink being a CategorySinks.
CategorySinks& GetCategorySinks(spdlog::logger& logger) {
  return static_cast<CategorySinks&>(*logger.sinks().front());
}

std::shared_ptr<spdlog::logger> CreateCategoryLogger(LoggingState& s, const std::string& name) {
  std::vector<spdlog::sink_ptr> sinks;
  auto own = s.config.category_sinks.find(name);
  // Only a category with sinks of its own can lose the shared ones. With category_sinks_only set
  // and sinks configured for "gpu" alone, "gpu" writes just to those, while "fs" still gets the
  // shared sinks.
  if (own == s.config.category_sinks.end() || !s.config.category_sinks_only) {
    // The conversion to sink_ptr gives the braced list below a single element type, without which
    // it would not compile.
    const spdlog::sink_ptr early = s.early_buffer;
    for (const auto& slot : {s.debugger_sink, early, s.console_sink, s.file_sink}) {
      if (slot) sinks.push_back(slot);
    }
    sinks.insert(sinks.end(), s.extra_sinks.begin(), s.extra_sinks.end());
  }
  if (own != s.config.category_sinks.end()) {
    sinks.insert(sinks.end(), own->second.begin(), own->second.end());
  }
  auto logger =
      std::make_shared<spdlog::logger>(name, std::make_shared<CategorySinks>(std::move(sinks)));
  auto level = s.config.category_levels.find(name);
  // Levels are looked up by the full name: "gpu.shader" needs its own entry, and without one it
  // takes the general level, not that of "gpu".
  logger->set_level(level != s.config.category_levels.end() ? level->second : s.config.level);
  logger->flush_on(s.config.flush_level);
  // register_logger throws if the name is taken, so an earlier logger of this name is dropped
  // first. Dropping an unknown name does nothing.
  spdlog::drop(name);
  spdlog::register_logger(logger);
  return logger;
}

namespace {

// The caller holds the mutex. A name that is already in the table returns its existing id, and the
// parent passed this time is ignored.
LogCategoryId AppendRow(LoggingState& s, std::string name, std::optional<LogCategoryId> parent) {
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (s.rows[i].name == name) return static_cast<LogCategoryId>(i);
  }
  // Tested after the search, so a full table still resolves names it already has.
  if (count >= LoggingState::kMaxCategories) FatalError("Too many log categories");
  LogCategoryEntry& row = s.rows[count];
  row.name = std::move(name);
  row.parent = parent;
  row.has_config_level = false;
  // Before either start the logger stays null, which is why readers of a row test it.
  if (s.early_started.load() || s.full_started.load()) {
    row.logger = CreateCategoryLogger(s, row.name);
    // Remembers that the level was configured by name, so that SetRootLevel leaves this row alone.
    row.has_config_level = s.config.category_levels.count(row.name) != 0;
  }
  // Must come last: the release store pairs with the acquire loads of the lock-free readers, so
  // whoever sees the new count also sees a finished row.
  s.row_count.store(count + 1, std::memory_order_release);
  return static_cast<LogCategoryId>(count);
}

}  // namespace

}  // namespace internal

using internal::Logging;
using internal::LoggingState;

LogCategoryId RegisterLogCategory(const char* name) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  return internal::AppendRow(s, name, std::nullopt);
}

LogCategoryId RegisterLogSubcategory(const char* name, LogCategoryId parent) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  // Parent "gpu" and name "shader" register as "gpu.shader". The bound check keeps an unknown
  // parent id from reading past the rows in use.
  std::string parent_name =
      parent < s.row_count.load(std::memory_order_relaxed) ? s.rows[parent].name : std::string();
  return internal::AppendRow(s, parent_name + "." + name, parent);
}

std::optional<LogCategoryId> FindCategory(std::string_view name) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (s.rows[i].name == name) return static_cast<LogCategoryId>(i);
  }
  return std::nullopt;
}

// A snapshot without the lock: rows registered later are not in the span, but it stays usable
// because the block does not move.
std::span<const LogCategoryEntry> GetAllCategories() {
  LoggingState& s = Logging();
  return {s.rows, s.row_count.load(std::memory_order_acquire)};
}

// Returns a borrowed pointer and leaves the reference count alone. Null means an id outside the
// table or a row without a logger.
spdlog::logger* GetLoggerRaw(LogCategoryId id) {
  LoggingState& s = Logging();
  if (!s.early_started.load(std::memory_order_acquire) &&
      !s.full_started.load(std::memory_order_acquire)) {
    InitLoggingEarly();
  }
  if (id >= s.row_count.load(std::memory_order_acquire)) return nullptr;
  return s.rows[id].logger.get();
}

bool ShouldLog(LogCategoryId category, LogLevel level) {
  spdlog::logger* logger = GetLoggerRaw(category);
  return logger && logger->should_log(ToSpdlogLevel(level));
}

// The level is tested only inside the logger, after the text has been formatted, so a caller that
// wants to save that work asks ShouldLog first.
void VLog(LogCategoryId category, LogLevel level, const LogSite& site, fmt::string_view format,
          fmt::format_args args) {
  spdlog::logger* logger = GetLoggerRaw(category);
  if (!logger) return;
  fmt::memory_buffer text;
  try {
    fmt::vformat_to(fmt::appender(text), format, args);
  } catch (const std::exception& error) {
    // Checked at compile time, so only a run-time width or precision can get
    // here: keep the line, say why its arguments are missing.
    text.clear();
    // The format string is passed as an argument here, so its own braces are printed rather than
    // parsed a second time.
    fmt::format_to(fmt::appender(text), "{} [format error: {}]", format, error.what());
  }
  // A plain string view selects the overload that takes the text as it is; braces that came from
  // the arguments are not treated as placeholders.
  logger->log(spdlog::source_loc{site.file, site.line, site.function}, ToSpdlogLevel(level),
              spdlog::string_view_t(text.data(), text.size()));
}

std::shared_ptr<spdlog::logger> GetLogger(LogCategoryId id) {
  LoggingState& s = Logging();
  // This call also does the bounds check and the early start, so the row may be indexed
  // afterwards.
  if (!GetLoggerRaw(id)) return nullptr;
  return s.rows[id].logger;
}

std::shared_ptr<spdlog::logger> GetLogger() { return GetLogger(log::core()); }

// Does not start logging: an unknown id, or a row whose logger does not exist yet, is silently
// left unchanged.
void SetCategoryLevel(LogCategoryId id, spdlog::level::level_enum level) {
  LoggingState& s = Logging();
  if (id >= s.row_count.load(std::memory_order_acquire)) return;
  if (auto& logger = s.rows[id].logger) logger->set_level(level);
}

void SetAllLevels(spdlog::level::level_enum level) {
  LoggingState& s = Logging();
  std::size_t count = s.row_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto& logger = s.rows[i].logger) logger->set_level(level);
  }
}

// Reaches the category and its direct children only. For "gpu", "gpu.shader" follows unless its
// level was configured, but a child of "gpu.shader" keeps its level. The category itself changes
// even if it was configured.
void SetRootLevel(LogCategoryId id, spdlog::level::level_enum level) {
  LoggingState& s = Logging();
  std::size_t count = s.row_count.load(std::memory_order_acquire);
  if (id >= count) return;
  if (auto& logger = s.rows[id].logger) logger->set_level(level);
  for (std::size_t i = 0; i < count; ++i) {
    const LogCategoryEntry& row = s.rows[i];
    if (row.parent == id && !row.has_config_level && row.logger) row.logger->set_level(level);
  }
}

std::optional<spdlog::level::level_enum> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : kLevels) {
    // The whole text must match: "WARN" and "Warning" both give warn, but " info" with its leading
    // space gives nullopt.
    if (lower == name) return level;
  }
  return std::nullopt;
}

spdlog::level::level_enum ParseLogLevelOr(std::string_view text,
                                          spdlog::level::level_enum fallback) {
  return ParseLogLevel(text).value_or(fallback);
}

namespace log {
// Registered on first call, so it works from static initialisers in any order; later calls return
// the stored id without taking the mutex. The functions below work the same way.
LogCategoryId core() {
  static const LogCategoryId id = RegisterLogCategory("core");
  return id;
}
LogCategoryId fs() {
  static const LogCategoryId id = RegisterLogCategory("fs");
  return id;
}
LogCategoryId gpu() {
  static const LogCategoryId id = RegisterLogCategory("gpu");
  return id;
}
LogCategoryId apu() {
  static const LogCategoryId id = RegisterLogCategory("apu");
  return id;
}
LogCategoryId sys() {
  static const LogCategoryId id = RegisterLogCategory("sys");
  return id;
}
LogCategoryId krnl() {
  static const LogCategoryId id = RegisterLogCategory("krnl");
  return id;
}
LogCategoryId cpu() {
  static const LogCategoryId id = RegisterLogCategory("cpu");
  return id;
}
LogCategoryId loader() {
  static const LogCategoryId id = RegisterLogCategory("loader");
  return id;
}
}  // namespace log

}  // namespace qel
