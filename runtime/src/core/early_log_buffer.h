#pragma once

// The lines logged before logging has started (while the category loggers
// write only to the debugger sink): the settings files are read then, and
// their errors must still reach the console and the log file. The full start
// takes them and writes them there in order, each at its level.

#include <cstddef>
#include <mutex>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>

namespace qel::internal {

class EarlyLogBuffer final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Enough for any start-up; a process that never starts logging (a tool, a
  // test) keeps no more than this.
  static constexpr std::size_t kMaxLines = 1024;

  struct Taken {
    std::vector<spdlog::details::log_msg_buffer> lines;  // oldest first
    std::size_t dropped = 0;  // lines past kMaxLines, not kept
  };
  // Empties the buffer.
  Taken Take();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Guarded by the base's mutex.
  std::vector<spdlog::details::log_msg_buffer> lines_;
  std::size_t dropped_ = 0;
};

}  // namespace qel::internal
