#pragma once

// The in-memory capture of the newest log lines, which the in-game console
// shows.
//
// The application makes one at start-up (shared ownership), gives it its
// line pattern and adds it to every logger (qel::AddSink); the console keeps
// a reference and only reads it. Each message is formatted with the sink's
// pattern into one complete line and kept in a ring of the last kCapacity
// lines, together with a running total of every line ever captured, which
// tells a reader whether anything changed since its last copy.
//
// Threads: loggers write from any thread; readers copy from any thread. One
// mutex of the sink guards the ring, its indices, the total and the
// formatter.

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel {

// One captured log line.
struct LogEntry {
  // spdlog's numbering: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 critical.
  std::int32_t level = 0;
  // The logger (log category) that wrote the line; "console" for the
  // console's own replies.
  std::string category;
  // The complete formatted line, without trailing line breaks.
  std::string message;
};

class LogCaptureSink final : public spdlog::sinks::sink {
 public:
  static constexpr std::size_t kCapacity = 2048;

  // Formats with spdlog's default pattern until set_pattern.
  LogCaptureSink();

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

  // Replaces `out` with copies of the kept lines, oldest first.
  void CopyEntries(std::vector<LogEntry>& out) const;
  // Lines captured since construction; never reset.
  std::uint64_t total_captured() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<LogEntry> ring_;  // kCapacity slots
  std::size_t next_write_ = 0;
  std::size_t count_ = 0;  // valid slots, at most kCapacity
  std::uint64_t total_ = 0;
};

}  // namespace qel
