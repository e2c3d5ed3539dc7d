// Logging start-up: early and full starts, sinks, per-launch log files, the
// "Log" settings and the level callback.

#include "qel/core/log_setup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "core/debugger_sink.h"
#include "core/logging_internal.h"
#include "core/toml_file.h"
#include "qel/core/cvar.h"

QEL_DEFINE_STRING(log_level, "info", "Log",
                  "Global log level: trace, debug, info, warn, error, critical, off")
    .allowed({"trace", "debug", "info", "warn", "error", "critical", "off"});
QEL_DEFINE_STRING(log_file, "", "Log", "Log file path (empty = auto sequential naming)");
QEL_DEFINE_BOOL(log_verbose, false, "Log", "Enable verbose logging (sets level to trace)")
    .debug_only();
QEL_DEFINE_BOOL(log_noisy, false, "Log", "Enable noisy/high-frequency log macros");
QEL_DEFINE_INT32(log_flush_interval, 0, "Log", "Periodic flush interval in seconds (0 = off)")
    .range(0, 60)
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
// Counted in units of 1048576 bytes, so the default of 5 rotates at 5242880 bytes.
QEL_DEFINE_INT32(log_max_file_size_mb, 5, "Log", "Max log file size in MB before rotation")
    .range(1, 100)
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_INT32(log_max_files, 20, "Log", "Max number of rotated log files to keep")
    .range(1, 100)
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_INT32(log_keep_sessions, 5, "Log",
                 "Number of launches to keep sequential log files for; older sessions are "
                 "deleted at startup so logs do not accumulate across launches")
    .range(1, 1000)
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel {

namespace internal {
bool LogNoisyEnabled() { return QEL_FLAG(log_noisy); }
}  // namespace internal

namespace {

namespace fs = std::filesystem;
using internal::Logging;
using internal::LoggingState;
using internal::CategorySinks;
using internal::GetCategorySinks;

// Rows without a logger are skipped, so `f` may use row.logger unchecked. The relaxed load relies
// on the caller holding s.mutex.
void ForEachLogger(LoggingState& s, const std::function<void(LogCategoryEntry&)>& f) {
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (s.rows[i].logger) f(s.rows[i]);
  }
}

// Makes the "core" category's logger the spdlog default, through which the start-up messages below
// are written. Without such a row the previous default stays.
void SetDefaultLogger(LoggingState& s) {
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    if (s.rows[i].name == "core" && s.rows[i].logger) {
      spdlog::set_default_logger(s.rows[i].logger);
      return;
    }
  }
}

// Parses the launch number after the prefix: the whole rest of the stem
// (a launch's base file) or a number followed by "." (a rotated copy).
struct LaunchFile {
  int number;
  bool base;
};
// "007" gives launch 7 as a base file, "007.2" gives launch 7 as a rotated copy, and "7b" or text
// without a leading number gives nothing, so unrelated files with the same prefix are left alone.
std::optional<LaunchFile> ParseLaunchNumber(std::string_view rest) {
  int number = 0;
  const char* begin = rest.data();
  const char* end = rest.data() + rest.size();
  auto [ptr, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  if (ptr == end) return LaunchFile{number, true};
  if (*ptr == '.') return LaunchFile{number, false};
  return std::nullopt;
}

// Chooses this launch's file in the log folder and deletes the files of
// launches beyond the keep count. Raises file-system errors.
fs::path PrepareLaunchFile(const LogConfig& config) {
  fs::path folder = config.log_dir.empty() ? fs::current_path() / "logs" : fs::path(config.log_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw fs::filesystem_error("create_directories", folder, ec);

  // The underscore is part of the prefix, so an app named "app" does not match "apple_001.log".
  const std::string prefix = config.app_name + "_";
  std::vector<std::pair<int, fs::path>> found;
  int highest = 0;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); ) {
      std::error_code status_ec;
      bool regular = it->is_regular_file(status_ec);
      // An entry may vanish between being listed and being queried; that one error is let through,
      // and the entry is then skipped as not regular.
      if (status_ec && status_ec != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("directory_entry::status", it->path(), status_ec);
      }
      if (regular) {
        std::string stem = it->path().stem().string();
        if (stem.size() >= prefix.size() && stem.compare(0, prefix.size(), prefix) == 0) {
          if (auto launch = ParseLaunchNumber(std::string_view(stem).substr(prefix.size()))) {
            found.emplace_back(launch->number, it->path());
            // Only base files set the next number. Rotated copies are still collected, so they are
            // deleted along with their launch.
            if (launch->base) highest = std::max(highest, launch->number);
          }
        }
      }
      it.increment(ec);
      if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder, ec);
    }
  }
  const int n = highest + 1;
  // The keep count includes the launch now starting. If the highest number is 12 and 5 are kept,
  // this launch is 13 and numbers up to 8 go, leaving 9 to 12 beside the new file.
  const int keep = QEL_FLAG(log_keep_sessions) < 2 ? 1 : QEL_FLAG(log_keep_sessions).load();
  for (const auto& [number, path] : found) {
    if (number <= n - keep) {
      std::error_code ignored;
      // A file that cannot be deleted, for example because another process holds it, does not stop
      // the start; a later launch tries again.
      fs::remove(path, ignored);
    }
  }
  // The number is padded to three digits, as in "app_013.log", and simply grows wider from 1000
  // on.
  return folder / fmt::format("{}_{:03d}.log", config.app_name, n);
}

// The lines kept before the full start, into the sinks it added: each line
// goes through its category's new logger's level and to every sink of that
// logger but the debugger's, which had it already.
void WriteEarlyLines(LoggingState& s, internal::EarlyLogBuffer::Taken taken) {
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (const spdlog::details::log_msg_buffer& line : taken.lines) {
    for (std::size_t i = 0; i < count; ++i) {
      const LogCategoryEntry& row = s.rows[i];
      if (!row.logger || row.name != std::string_view(line.logger_name.data(),
                                                      line.logger_name.size())) {
        continue;
      }
      // The row was found but its level refuses the line, so the search ends here instead of
      // trying further rows.
      if (!row.logger->should_log(line.level)) break;
      // `mutex` is held: no sink is added or removed meanwhile.
      for (const spdlog::sink_ptr& sink : GetCategorySinks(*row.logger).sinks()) {
        // The line is handed to the sinks directly instead of being logged again, so it keeps its
        // own time and the debugger's sink can be left out.
        if (sink != s.debugger_sink && sink->should_log(line.level)) sink->log(line);
      }
      break;
    }
  }
  if (taken.dropped > 0) {
    if (auto core = spdlog::default_logger_raw()) {
      core->warn("{} lines logged before logging started were not kept", taken.dropped);
    }
  }
}

}  // namespace

// Sets up debugger output and a buffer that holds lines until InitLogging can replay them. Does
// nothing once either start has happened.
void InitLoggingEarly() {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (s.early_started.load() || s.full_started.load()) return;
  s.debugger_sink = std::make_shared<internal::DebuggerSink>();
  s.debugger_sink->set_level(spdlog::level::trace);
  s.debugger_sink->set_pattern("[%l] [%n] %v");
  s.early_buffer = std::make_shared<internal::EarlyLogBuffer>();
  s.early_buffer->set_level(spdlog::level::trace);
  s.config.level = spdlog::level::info;
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    LogCategoryEntry& row = s.rows[i];
    // Loggers are made after the sinks and level are stored, because CreateCategoryLogger receives
    // nothing but the state and the name. Rows that already have a logger keep it.
    if (!row.name.empty() && !row.logger) row.logger = internal::CreateCategoryLogger(s, row.name);
  }
  SetDefaultLogger(s);
  s.early_started.store(true, std::memory_order_release);
}

// The first call builds the sinks, remakes the category loggers and replays the early lines. Later
// calls reach only the first branch, which applies levels and the flush level; their patterns,
// file and sinks change no existing sink.
void InitLogging(const LogConfig& config) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (s.full_started.load()) {
    s.config = config;
    ForEachLogger(s, [&s](LogCategoryEntry& row) {
      // A category's own level wins over the global one.
      auto level = s.config.category_levels.find(row.name);
      row.logger->set_level(level != s.config.category_levels.end() ? level->second
                                                                    : s.config.level);
      row.logger->flush_on(s.config.flush_level);
      // The mark makes the "log_level" callback pass this row by, so a change of the global level
      // does not undo a configured one.
      if (level != s.config.category_levels.end()) row.has_config_level = true;
    });
    return;
  }
  s.config = config;
  if (config.console) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::trace);
    console->set_pattern(config.console_pattern);
    s.console_sink = console;
  }

  // A log file that cannot be opened costs only that sink, never the program.
  std::string file_error;
  std::string file_path;
  try {
    // An explicit path wins over launch naming. An empty but non-null path also skips launch
    // naming and leaves logging without a file, as does having neither a path nor an app name.
    if (config.log_file) {
      file_path = config.log_file;
    } else if (!config.app_name.empty()) {
      file_path = PrepareLaunchFile(config).string();
    }
    if (!file_path.empty()) {
      // The final false means an existing file is continued, not rotated, when it is opened.
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          file_path, static_cast<std::size_t>(QEL_FLAG(log_max_file_size_mb)) * 1048576,
          static_cast<std::size_t>(QEL_FLAG(log_max_files)), false);
      file->set_level(spdlog::level::trace);
      file->set_pattern(config.file_pattern);
      s.file_sink = file;
    }
  } catch (const std::exception& error) {
    // Only remembered here, since the loggers that could report it are made further down.
    file_error = error.what();
  }

  s.extra_sinks = config.sinks;
  // Moving the buffer out empties the state's pointer before the new loggers are made. It is null
  // when there was no early start.
  const std::shared_ptr<internal::EarlyLogBuffer> early = std::move(s.early_buffer);
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < count; ++i) {
    LogCategoryEntry& row = s.rows[i];
    if (row.name.empty()) continue;
    // Frees the name in spdlog's registry, where names must be unique, before the logger is made
    // anew.
    if (row.logger) spdlog::drop(row.name);
    row.logger = internal::CreateCategoryLogger(s, row.name);
    if (s.config.category_levels.count(row.name)) row.has_config_level = true;
  }
  SetDefaultLogger(s);
  s.full_started.store(true, std::memory_order_release);
  // Replayed after the new loggers and the default logger are in place, as it needs both. The file
  // error below therefore follows the early lines.
  if (early) WriteEarlyLines(s, early->Take());
  if (QEL_FLAG(log_flush_interval) > 0) {
    spdlog::flush_every(std::chrono::seconds(QEL_FLAG(log_flush_interval).load()));
  }
  if (!file_error.empty()) {
    if (auto core = spdlog::default_logger_raw()) {
      // The path is still empty when choosing the launch file failed, so the configured folder is
      // named instead.
      core->error("Log file {} could not be opened, logging without it: {}",
                  file_path.empty() ? config.log_dir : file_path, file_error);
    }
  }
}

void InitLogging(const char* log_file, spdlog::level::level_enum level) {
  LogConfig config;
  config.log_file = log_file;
  config.level = level;
  InitLogging(config);
}

// The level is settled from weakest to strongest: info, then the environment, then `level_text`.
// With QEL_LOG_LEVEL=debug and a text of "warn" the result is warn. Text that ParseLogLevel does
// not recognise changes nothing. The config keeps the `log_file` pointer itself, so that text must
// live until InitLogging has read it.
LogConfig BuildLogConfig(const char* log_file, const std::string& level_text,
                         const std::map<std::string, std::string>& category_levels) {
  LogConfig config;
  config.log_file = log_file;
  config.level = spdlog::level::info;
  if (const char* env = std::getenv("QEL_LOG_LEVEL")) {
    if (auto level = ParseLogLevel(env)) config.level = *level;
  } else if (const char* spd = std::getenv("SPDLOG_LEVEL")) {
    if (auto level = ParseLogLevel(spd)) config.level = *level;
  }
  if (!level_text.empty()) {
    if (auto level = ParseLogLevel(level_text)) config.level = *level;
  }
  for (const auto& [name, text] : category_levels) {
    if (text.empty()) continue;
    if (auto level = ParseLogLevel(text)) config.category_levels[name] = *level;
  }
  return config;
}

// Reads the "levels" table inside "log": a line core = "debug" there yields the pair "core",
// "debug". The texts are not checked here; BuildLogConfig drops those it cannot parse.
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(const fs::path& path) {
  std::map<std::string, std::string> levels;
  toml::table root;
  try {
    root = qel::internal::ParseTomlFile(path);
  } catch (const toml::parse_error&) {
    // Missing, unreadable or malformed: the settings loader reports the same
    // file's failure.
    return levels;
  }
  const toml::table* log = root["log"].as_table();
  const toml::table* table = log ? (*log)["levels"].as_table() : nullptr;
  if (!table) return levels;
  for (const auto& [key, node] : *table) {
    // Values that are not strings, such as a number, are skipped without affecting the others.
    if (auto text = node.value_exact<std::string>()) levels[std::string(key.str())] = *text;
  }
  return levels;
}

// Applies a changed "log_level" to the root categories that have no configured level of their own.
// Unrecognised text leaves the levels as they are.
void RegisterLogLevelCallback() {
  cvar::RegisterChangeCallback("log_level", [](std::string_view, std::string_view value) {
    auto level = ParseLogLevel(value);
    if (!level) return;
    LoggingState& s = Logging();
    std::size_t count = s.row_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      const LogCategoryEntry& row = s.rows[i];
      if (!row.parent && row.logger && !row.has_config_level) {
        SetRootLevel(static_cast<LogCategoryId>(i), *level);
      }
    }
  });
}

void AddSink(spdlog::sink_ptr sink) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  s.extra_sinks.push_back(sink);
  ForEachLogger(s, [&sink](LogCategoryEntry& row) { GetCategorySinks(*row.logger).add_sink(sink); });
}

// Reaches this one category's logger and is not recorded in extra_sinks. An unknown id, or a
// category without a logger, is ignored.
void AddSink(LogCategoryId id, spdlog::sink_ptr sink) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (id >= s.row_count.load(std::memory_order_relaxed) || !s.rows[id].logger) return;
  GetCategorySinks(*s.rows[id].logger).add_sink(std::move(sink));
}

// Sinks are matched by pointer, so the caller must pass the same object it added.
void RemoveSink(const spdlog::sink_ptr& sink) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  std::erase(s.extra_sinks, sink);
  ForEachLogger(s, [&sink](LogCategoryEntry& row) { GetCategorySinks(*row.logger).remove_sink(sink); });
}

void RemoveSink(LogCategoryId id, const spdlog::sink_ptr& sink) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (id >= s.row_count.load(std::memory_order_relaxed) || !s.rows[id].logger) return;
  GetCategorySinks(*s.rows[id].logger).remove_sink(sink);
}

// Swaps the console sink in each logger, or just removes it when `sink` is null.
void ReplaceConsoleSink(spdlog::sink_ptr sink) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  ForEachLogger(s, [&s, &sink](LogCategoryEntry& row) {
    CategorySinks& sinks = GetCategorySinks(*row.logger);
    if (s.console_sink) sinks.remove_sink(s.console_sink);
    if (sink) sinks.add_sink(sink);
  });
  // Assigned last, because the loop above still needs the old sink to remove it and the new one to
  // add it.
  s.console_sink = std::move(sink);
}

// Has no effect while there is no console sink; the pattern is not kept for a later one.
void SetConsolePattern(const std::string& pattern) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (s.console_sink) s.console_sink->set_pattern(pattern);
}

void SetFilePattern(const std::string& pattern) {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (s.file_sink) s.file_sink->set_pattern(pattern);
}

void FlushLogging() {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (!s.early_started.load() && !s.full_started.load()) return;
  ForEachLogger(s, [](LogCategoryEntry& row) { row.logger->flush(); });
}

// Flushes while the loggers still exist, then lets spdlog drop its own references and stop the
// periodic flush. Clearing both flags at the end lets a later InitLogging run as a full start
// again.
void ShutdownLogging() {
  LoggingState& s = Logging();
  std::lock_guard lock(s.mutex);
  if (!s.early_started.load() && !s.full_started.load()) return;
  ForEachLogger(s, [](LogCategoryEntry& row) { row.logger->flush(); });
  spdlog::shutdown();
  std::size_t count = s.row_count.load(std::memory_order_relaxed);
  // The count drops to zero before the rows are cleared, so a reader that loads it afterwards
  // visits none of them. The old count was saved first for the loop.
  s.row_count.store(0, std::memory_order_release);
  for (std::size_t i = 0; i < count; ++i) s.rows[i] = LogCategoryEntry();
  s.console_sink.reset();
  s.file_sink.reset();
  s.debugger_sink.reset();
  s.early_buffer.reset();
  s.extra_sinks.clear();
  s.early_started.store(false);
  s.full_started.store(false);
}

}  // namespace qel
