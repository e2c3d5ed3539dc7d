#pragma once

// A sink that writes to the debugger's output, and only while a debugger is
// attached (the host's debugger-output sink has no Linux form).

#include <chrono>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace qel::internal {

class DebuggerSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Whether a debugger is attached is read from the host at most this often.
  static constexpr std::chrono::milliseconds kRecheckInterval{500};
  std::chrono::steady_clock::time_point next_check_{};
  bool attached_ = false;
};

}  // namespace qel::internal
