#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace qel::test {

struct CapturedLine {
  spdlog::level::level_enum level;
  std::string category;
  std::string message;
};

// Collects every log line of every category while it lives, with all levels
// opened to trace (restored to info afterwards).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Number of lines whose message contains `text`.
  int Count(std::string_view text) const;
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  // Lines at `level` whose message contains `text`, in `category` when given.
  int Count(spdlog::level::level_enum level, std::string_view text,
            std::string_view category = {}) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// A sink that records the source location of every line it receives, for
// tests of where a log site says it is; attach it to one category.
class LocationSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string file;
    int line;
    std::string function;
    std::string message;
  };
  std::vector<Line> Snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.source.filename ? msg.source.filename : "", msg.source.line,
                      msg.source.funcname ? msg.source.funcname : "",
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;  // guarded by base_sink's mutex_
};

}  // namespace qel::test
