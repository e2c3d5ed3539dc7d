/*
 * Sets up logging for a fuzz process, aborts on a failed check and splits an input into bytes,
 * lines and a remainder. The reader's pointer and count move together, so their sum stays at the
 * input's end. Returned text points into the input buffer and lives no longer than it.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "qel/core/log_setup.h"
#include "qel/core/logging.h"

namespace qel::fuzz {

namespace {

class FormattingNullSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so formatter_ needs no further lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
  }
  void flush_() override {}
};

}  // namespace

void InitFuzzTarget() {
  // Every standard category gets its row (and logger) before the levels open.
  for (const LogCategoryId id : {log::core(), log::fs(), log::gpu(), log::apu(), log::sys(),
                                 log::krnl(), log::cpu()}) {
    GetLoggerRaw(id);
  }
  auto sink = std::make_shared<FormattingNullSink>();
  sink->set_level(spdlog::level::trace);
  AddSink(sink);
  SetAllLevels(spdlog::level::trace);
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

std::uint8_t InputReader::Byte() {
  if (size_ == 0) return 0;
  std::uint8_t value = *data_;
  ++data_;
  --size_;
  return value;
}

std::string_view InputReader::Line(char separator) {
  std::string_view rest = AsText(data_, size_);
  std::size_t end = rest.find(separator);
  std::string_view line = rest.substr(0, end);
  // With no separator, end + 1 would wrap to 0 and a loop until empty() would never finish.
  // "ab\ncd" gives end 2, consumes 3 and leaves "cd".
  std::size_t consumed = end == std::string_view::npos ? size_ : end + 1;
  data_ += consumed;
  size_ -= consumed;
  return line;
}

std::string_view InputReader::Rest() {
  std::string_view rest = AsText(data_, size_);
  data_ += size_;
  size_ = 0;
  return rest;
}

}  // namespace qel::fuzz
