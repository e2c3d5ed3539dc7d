#include "qel_test/log_capture.h"

#include "qel/core/log_setup.h"
#include "qel/core/logging.h"

namespace qel::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> Snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLine> lines_;  // guarded by base_sink's mutex_
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(spdlog::level::trace);
  GetLoggerRaw(log::core());  // starts early logging, so every row has a logger
  // The levels open only for rows that exist: register the standard
  // categories first, or one first used during the capture keeps its default.
  for (const LogCategoryId id :
       {log::fs(), log::gpu(), log::apu(), log::sys(), log::krnl(), log::cpu()}) {
    GetLoggerRaw(id);
  }
  AddSink(sink_);
  SetAllLevels(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  RemoveSink(sink_);
  SetAllLevels(spdlog::level::info);
}

std::vector<CapturedLine> LogCapture::lines() const { return sink_->Snapshot(); }

int LogCapture::Count(std::string_view text) const {
  int n = 0;
  for (const auto& line : sink_->Snapshot()) {
    if (line.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

int LogCapture::Count(spdlog::level::level_enum level, std::string_view text,
                      std::string_view category) const {
  int n = 0;
  for (const auto& line : sink_->Snapshot()) {
    if (line.level == level && line.message.find(text) != std::string::npos &&
        (category.empty() || line.category == category)) {
      ++n;
    }
  }
  return n;
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace qel::test
