// The console's in-memory log capture: formatting, the ring of the newest
// lines and the running total.

#include "qel/core/log_capture_sink.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/log_setup.h"
#include "qel/core/logging.h"

namespace {

using qel::LogCaptureSink;
using qel::LogEntry;

// A logger of its own that writes only into the sink.
struct CaptureLogger {
  explicit CaptureLogger(const char* name = "probe")
      : sink(std::make_shared<LogCaptureSink>()),
        logger(std::make_shared<spdlog::logger>(name, sink)) {
    // A new spdlog logger starts at info, which would drop the trace and debug lines before they
    // reach the sink.
    logger->set_level(spdlog::level::trace);
    // Reduces each entry to the bare message so tests can compare text exactly; a test that needs
    // more sets its own pattern afterwards.
    sink->set_pattern("%v");
  }
  std::vector<LogEntry> Entries() const {
    std::vector<LogEntry> out;
    sink->CopyEntries(out);
    return out;
  }

  // Shared with the logger, so a test can query the sink directly while the logger writes into it.
  std::shared_ptr<LogCaptureSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

TEST(LogCaptureSink, KeepsLevelCategoryAndTheLineFormattedByItsPattern) {
  CaptureLogger capture("gpu");
  capture.sink->set_pattern("[%l] [%n] %v");
  struct Case {
    spdlog::level::level_enum level;
    // Entries store the level as a number that matches spdlog's own order, from 0 for trace to 5
    // for critical.
    std::int32_t expected_level;
    const char* expected_message;
  } cases[] = {
      {spdlog::level::trace, 0, "[trace] [gpu] line 0"},
      {spdlog::level::debug, 1, "[debug] [gpu] line 1"},
      {spdlog::level::info, 2, "[info] [gpu] line 2"},
      {spdlog::level::warn, 3, "[warning] [gpu] line 3"},
      {spdlog::level::err, 4, "[error] [gpu] line 4"},
      {spdlog::level::critical, 5, "[critical] [gpu] line 5"},
  };
  int n = 0;
  for (const Case& c : cases) capture.logger->log(c.level, "line {}", n++);
  std::vector<LogEntry> entries = capture.Entries();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(cases[i].expected_message);
    EXPECT_EQ(entries[i].level, cases[i].expected_level);
    EXPECT_EQ(entries[i].category, "gpu");
    EXPECT_EQ(entries[i].message, cases[i].expected_message);
  }
  EXPECT_EQ(capture.sink->total_captured(), std::size(cases));
}

TEST(LogCaptureSink, DropsTrailingLineBreaksOnly) {
  CaptureLogger capture;
  // The whole run of \r and \n at the end goes, here \r\n\n, while the break between the two words
  // stays. A line made of nothing but breaks is kept as an empty entry, not skipped.
  capture.logger->info("two\r\nlines\r\n\n");
  capture.logger->info("\n");
  capture.logger->info("inner\rkept\r");
  std::vector<LogEntry> entries = capture.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "two\r\nlines");
  EXPECT_EQ(entries[1].message, "");
  EXPECT_EQ(entries[2].message, "inner\rkept");
}

TEST(LogCaptureSink, DefaultPatternEndsWithTheMessage) {
  auto sink = std::make_shared<LogCaptureSink>();
  // No pattern is set, so this shows the sink's own default.
  spdlog::logger logger("defaulted", sink);
  logger.warn("payload {}", 7);
  std::vector<LogEntry> entries;
  sink->CopyEntries(entries);
  ASSERT_EQ(entries.size(), 1u);
  // Searches for a part of the line because the default pattern may put other text in front of the
  // logger name.
  EXPECT_NE(entries[0].message.find("[defaulted] [warning] payload 7"), std::string::npos)
      << entries[0].message;
  EXPECT_NE(entries[0].message.back(), '\n');
}

TEST(LogCaptureSink, RingKeepsTheNewestLinesOldestFirst) {
  constexpr std::size_t kCapacity = LogCaptureSink::kCapacity;
  // Covers an empty ring, one line, both sides of the point where it fills, and a ring that has
  // wrapped more than once.
  struct Case {
    std::size_t written;
  } cases[] = {{0}, {1}, {kCapacity - 1}, {kCapacity}, {kCapacity + 1}, {2 * kCapacity + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    CaptureLogger capture;
    for (std::size_t i = 0; i < c.written; ++i) capture.logger->info("{}", i);
    // A leftover entry shows that CopyEntries replaces the vector's contents and does not append;
    // with nothing written the result must be empty.
    std::vector<LogEntry> entries{{1, "stale", "replaced"}};
    capture.sink->CopyEntries(entries);
    const std::size_t kept = std::min(c.written, kCapacity);
    ASSERT_EQ(entries.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      // With written = 2 * kCapacity + 5 the kept lines start at number kCapacity + 5, the oldest
      // survivor, and end at 2 * kCapacity + 4.
      ASSERT_EQ(entries[i].message, std::to_string(c.written - kept + i)) << i;
    }
    // The total also counts lines the ring has already dropped, so it can exceed the number of
    // entries.
    EXPECT_EQ(capture.sink->total_captured(), c.written);
  }
}

TEST(LogCaptureSink, CapturesLinesOfEveryCategoryOnceAdded) {
  auto sink = std::make_shared<LogCaptureSink>();
  sink->set_pattern("%n|%v");
  // Looking up a logger starts early logging if nothing has started it yet, so the sink joins
  // running loggers.
  qel::GetLoggerRaw(qel::log::core());
  qel::AddSink(sink);
  QEL_LOG_WARN(qel::log::fs(), "from fs {}", 1);
  QEL_LOG_ERROR(qel::log::gpu(), "from gpu {}", 2);
  qel::RemoveSink(sink);
  // Logged after the sink is removed, so it must not appear: the size check below expects two
  // entries, not three.
  QEL_LOG_ERROR(qel::log::gpu(), "after removal");
  std::vector<LogEntry> entries;
  sink->CopyEntries(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].category, "fs");
  EXPECT_EQ(entries[0].message, "fs|from fs 1");
  EXPECT_EQ(entries[0].level, 3);
  EXPECT_EQ(entries[1].category, "gpu");
  EXPECT_EQ(entries[1].message, "gpu|from gpu 2");
}

TEST(LogCaptureSink, ConcurrentWritersAreAllCounted) {
  CaptureLogger capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread is already running.
    threads.emplace_back([&capture, t] {
      for (int i = 0; i < kLines; ++i) capture.logger->info("t{} {}", t, i);
    });
  }
  std::vector<LogEntry> copy;
  for (int i = 0; i < 50; ++i) {
    capture.sink->CopyEntries(copy);
    // The writers are still running, so the number of lines is not known yet; the capacity is the
    // one bound that holds at any moment.
    EXPECT_LE(copy.size(), LogCaptureSink::kCapacity);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(capture.sink->total_captured(), std::uint64_t{kThreads * kLines});
  // 4 * 1500 = 6000 lines have to fill the ring. If kCapacity grows beyond that, kLines must grow
  // too.
  EXPECT_EQ(capture.Entries().size(), LogCaptureSink::kCapacity);
}

}  // namespace
