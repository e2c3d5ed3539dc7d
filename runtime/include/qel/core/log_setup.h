#pragma once

// Starting logging, its sinks and the per-launch log files.
//
// Early logging (debugger output only) starts at the first log call or with
// InitLoggingEarly; the full start (InitLogging) adds the console, the
// per-launch rotating file, extra sinks and per-category levels.
//
// Threads: the sink operations (AddSink, RemoveSink, ReplaceConsoleSink and
// the patterns) may run while other threads log: each category's sinks sit
// behind one lock that a logging thread holds while it writes, so once
// RemoveSink returns no thread writes to that sink any more. The starts and
// ShutdownLogging replace the loggers themselves: call them while no other
// thread logs.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "qel/core/logger.h"

namespace qel {

struct LogConfig {
  spdlog::level::level_enum level = spdlog::level::info;
  bool console = false;
  // Explicit log file path, used unchanged; not copied, so it must outlive
  // InitLogging.
  const char* log_file = nullptr;
  std::string console_pattern = "[%^%l%$] [%n] [t%t] %v";
  std::string file_pattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] [t%t] %v";
  spdlog::level::level_enum flush_level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum> category_levels;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::vector<spdlog::sink_ptr>> category_sinks;
  bool category_sinks_only = false;
  // Prefix and folder of the per-launch files "<app_name>_<NNN>.log".
  std::string app_name;
  std::string log_dir;
};

void InitLoggingEarly();
void InitLogging(const LogConfig& config);
void InitLogging(const char* log_file, spdlog::level::level_enum level);

LogConfig BuildLogConfig(const char* log_file, const std::string& level_text,
                         const std::map<std::string, std::string>& category_levels);
// The [log.levels] table of a configuration file; empty when absent or unreadable.
std::map<std::string, std::string> ParseCategoryLevelsFromConfig(
    const std::filesystem::path& path);

// Applies changes of the log_level setting to the root categories.
void RegisterLogLevelCallback();

void AddSink(spdlog::sink_ptr sink);
void AddSink(LogCategoryId id, spdlog::sink_ptr sink);
void RemoveSink(const spdlog::sink_ptr& sink);
void RemoveSink(LogCategoryId id, const spdlog::sink_ptr& sink);
void ReplaceConsoleSink(spdlog::sink_ptr sink);
void SetConsolePattern(const std::string& pattern);
void SetFilePattern(const std::string& pattern);

void FlushLogging();
void ShutdownLogging();

}  // namespace qel
