#include "core/debugger_sink.h"

#include <string>

#include "qel/core/debug.h"

namespace qel::internal {

void DebuggerSink::sink_it_(const spdlog::details::log_msg& msg) {
  auto now = std::chrono::steady_clock::now();
  if (now >= next_check_) {
    attached_ = debug::IsDebuggerAttached();
    next_check_ = now + kRecheckInterval;
  }
  if (!attached_) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string text(formatted.data(), formatted.size());
  debug::detail::DebugPrint(text.c_str());
}

}  // namespace qel::internal
