/*
 * Keeps the latest kCapacity log lines in memory, in a ring of reused slots. Each message passed
 * to log is formatted, stripped of its line ending and written over the slot at next_write_, while
 * CopyEntries hands the stored lines back oldest first. One mutex guards the ring, its counters
 * and the formatter, so logging, copying and pattern changes may come from different threads.
 */
#include "qel/core/log_capture_sink.h"

#include <spdlog/pattern_formatter.h>

#include <string_view>
#include <utility>

namespace qel {

LogCaptureSink::LogCaptureSink()
    : formatter_(std::make_unique<spdlog::pattern_formatter>()), ring_(kCapacity) {}

void LogCaptureSink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mutex_);
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string_view line(formatted.data(), formatted.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  LogEntry& entry = ring_[next_write_];
  entry.level = static_cast<std::int32_t>(msg.level);
  entry.category.assign(msg.logger_name.data(), msg.logger_name.size());
  entry.message.assign(line);
  next_write_ = (next_write_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
  ++total_;
}

void LogCaptureSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void LogCaptureSink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(sink_formatter);
}

void LogCaptureSink::CopyEntries(std::vector<LogEntry>& out) const {
  std::lock_guard lock(mutex_);
  out.clear();
  out.reserve(count_);
  // Until the ring is full its lines start at slot 0; afterwards the oldest
  // is the one written over next.
  const std::size_t first = count_ < kCapacity ? 0 : next_write_;
  // With a capacity of 4, six logged lines leave next_write_ at 2, so slots 2, 3, 0 and 1 are
  // copied.
  for (std::size_t i = 0; i < count_; ++i) {
    out.push_back(ring_[(first + i) % kCapacity]);
  }
}

std::uint64_t LogCaptureSink::total_captured() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace qel
