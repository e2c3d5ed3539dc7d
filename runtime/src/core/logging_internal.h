#pragma once

// State shared by the category table and the logging start-up.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/early_log_buffer.h"
#include "qel/core/log_setup.h"
#include "qel/core/logger.h"

#include <spdlog/sinks/dist_sink.h>

namespace qel::internal {

struct LoggingState {
  // Rows live in one fixed block so that a row never moves while lock-free
  // readers hold it; `row_count` rows are in use.
  static constexpr std::size_t kMaxCategories = 4096;

  std::mutex mutex;
  LogCategoryEntry* rows = nullptr;
  std::atomic<std::size_t> row_count{0};
  std::atomic<bool> early_started{false};
  std::atomic<bool> full_started{false};

  // Guarded by `mutex`.
  LogConfig config;
  spdlog::sink_ptr debugger_sink;
  // Between the early and the full start only: what the full start writes
  // to its console and file sinks.
  std::shared_ptr<EarlyLogBuffer> early_buffer;
  spdlog::sink_ptr console_sink;
  spdlog::sink_ptr file_sink;
  std::vector<spdlog::sink_ptr> extra_sinks;
};

LoggingState& Logging();

// Every category logger has this one sink, and the real sinks sit behind its
// lock: spdlog walks a logger's own sink list unlocked, so sinks added or
// removed there would race with threads that are logging.
using CategorySinks = spdlog::sinks::dist_sink_mt;
CategorySinks& GetCategorySinks(spdlog::logger& logger);

// Creates (and registers with spdlog) the logger of one category; `mutex` held.
std::shared_ptr<spdlog::logger> CreateCategoryLogger(LoggingState& s, const std::string& name);

}  // namespace qel::internal
