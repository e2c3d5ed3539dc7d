#include "core/early_log_buffer.h"

namespace qel::internal {

EarlyLogBuffer::Taken EarlyLogBuffer::Take() {
  std::lock_guard lock(mutex_);
  Taken taken{std::move(lines_), dropped_};
  lines_.clear();
  dropped_ = 0;
  return taken;
}

void EarlyLogBuffer::sink_it_(const spdlog::details::log_msg& msg) {
  if (lines_.size() >= kMaxLines) {
    ++dropped_;
    return;
  }
  lines_.emplace_back(msg);
}

}  // namespace qel::internal
