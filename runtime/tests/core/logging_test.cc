/*
 * Checks the logging front end: the category registry, the loggers behind the category ids, the
 * level rules and the sinks. Categories, loggers and settings are shared by the whole process, so
 * tests that need a known state call ShutdownLogging first and undo the settings they change. Most
 * tests log through the macros and count what a LogCapture received. The others read logger levels
 * or the category table directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <thread>

#include "qel/core/cvar.h"
#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel_test/log_capture.h"

namespace {

// Counts how often a Counted argument is turned into text, which tells a test whether a log call
// formatted its message at all. A plain int is enough because only the test's own thread logs such
// an argument.
int g_formatted = 0;
struct Counted {};

}  // namespace

// fmt's template cannot be specialised inside the unnamed namespace, so that namespace closes
// before this and opens again after it.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context& ctx) const {
    ++g_formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

TEST(LogCategories, RegistrationLooksNamesUp) {
  qel::LogCategoryId core = qel::log::core();
  // Registering a known name returns the existing id, so callers in different places can register
  // the same category without creating duplicates.
  EXPECT_EQ(qel::RegisterLogCategory("core"), core);
  EXPECT_EQ(qel::log::core(), core);
  qel::LogCategoryId upper = qel::RegisterLogCategory("CORE");
  EXPECT_NE(upper, core);  // byte for byte
  EXPECT_EQ(qel::FindCategory("CORE"), upper);
  EXPECT_FALSE(qel::FindCategory("nope").has_value());

  // The full name is the parent's name, a dot and the given name. Registering it again under the
  // same parent returns the same id.
  qel::LogCategoryId shaders = qel::RegisterLogSubcategory("shaders", qel::log::gpu());
  EXPECT_EQ(qel::GetAllCategories()[shaders].name, "gpu.shaders");
  EXPECT_EQ(qel::GetAllCategories()[shaders].parent, qel::log::gpu());
  EXPECT_EQ(qel::RegisterLogSubcategory("shaders", qel::log::gpu()), shaders);
}

TEST(LogCategories, OutOfRangeIdHasNoLogger) {
  EXPECT_EQ(qel::GetLoggerRaw(60000), nullptr);
  EXPECT_EQ(qel::GetLogger(60000), nullptr);
  // Reaches the macro with an id that has no logger, so the null result has to be handled inside
  // the macro.
  QEL_LOG_ERROR(60000, "never written {}", 1);  // must not crash
  EXPECT_NE(qel::GetLoggerRaw(qel::log::core()), nullptr);
  // With no argument GetLogger falls back to the core category.
  EXPECT_EQ(qel::GetLogger().get(), qel::GetLoggerRaw(qel::log::core()));
}

TEST(LogCategories, FirstLookupStartsEarlyLogging) {
  qel::ShutdownLogging();
  qel::LogCategoryId id = qel::RegisterLogCategory("early_probe");
  // Reads the table directly, which does not start logging, so the entry has no logger yet. The
  // lookup on the next line is what creates it.
  EXPECT_EQ(qel::GetAllCategories()[id].logger, nullptr);
  EXPECT_NE(qel::GetLoggerRaw(id), nullptr);
  EXPECT_EQ(qel::GetLoggerRaw(id)->level(), spdlog::level::info);
}

TEST(LogCategories, LevelIsTestedBeforeFormatting) {
  qel::test::LogCapture capture;
  // Set explicitly because an earlier test may have left another level on this shared category.
  qel::SetCategoryLevel(qel::log::sys(), spdlog::level::info);
  g_formatted = 0;
  QEL_LOG_DEBUG(qel::log::sys(), "value {}", Counted{});
  // The debug line is below info, so its argument must never reach the formatter; the cost of a
  // disabled log call depends on this.
  EXPECT_EQ(g_formatted, 0);
  QEL_LOG_INFO(qel::log::sys(), "value {}", Counted{});
  EXPECT_EQ(g_formatted, 1);
  EXPECT_EQ(capture.Count(spdlog::level::info, "value counted", "sys"), 1);
}

TEST(LogCategories, NoisySitesFollowTheSetting) {
  qel::test::LogCapture capture;
  QEL_LOG_NOISY(qel::log::cpu(), ::qel::LogLevel::info, "noisy {}", 1);
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_noisy", "true"));
  QEL_LOG_NOISY(qel::log::cpu(), ::qel::LogLevel::info, "noisy {}", 2);
  // Done before the checks so that the setting is back at its default whatever they report.
  qel::cvar::ResetToDefault("log_noisy");
  EXPECT_EQ(capture.Count("noisy 1"), 0);
  EXPECT_EQ(capture.Count("noisy 2"), 1);
}

TEST(LogCategories, EarlyLoggingWritesOnlyForADebugger) {
  // Early logging has only the debugger sink; with no tracer attached
  // (as under ctest) nothing reaches standard error.
  qel::ShutdownLogging();
  // Shutdown first, then the early start, so that no console or file sink from a previous full
  // start is left over.
  qel::InitLoggingEarly();
  ::testing::internal::CaptureStderr();
  QEL_LOG_ERROR(qel::log::core(), "nobody is listening");
  qel::FlushLogging();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The logger's one sink fans out to the real ones: only the debugger's,
  // and the buffer that keeps the lines for the full start.
  auto& sinks = qel::GetLoggerRaw(qel::log::core())->sinks();
  ASSERT_EQ(sinks.size(), 1u);
  // The cast gives null if the single sink is of another type, which the next check turns into a
  // failure before the pointer is used.
  auto fan_out = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sinks.front());
  ASSERT_NE(fan_out, nullptr);
  EXPECT_EQ(fan_out->sinks().size(), 2u);
}

TEST(LogCategories, SinksComeAndGoWhileOtherThreadsLog) {
  // Captures (on every category) and sinks of one category are added and
  // dropped, and patterns set, while a thread logs without pause; every line
  // logged while a capture lives reaches it (the thread sanitizer build shows
  // the sink lists are not raced on).
  std::atomic<bool> stop{false};
  // Raised after each line has been logged, so a higher count proves that the line has already
  // gone through the sinks.
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      QEL_LOG_INFO(qel::log::core(), "steady line");
      written.fetch_add(1);
    }
  });
  for (int round = 0; round < 50; ++round) {
    qel::test::LogCapture capture;
    auto category_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    qel::AddSink(qel::log::core(), category_sink);
    qel::SetConsolePattern("%v");
    // The first increment seen after this read may belong to a line logged before the capture was
    // attached. Waiting for three ensures that at least one line was logged entirely while the
    // capture was alive.
    int before = written.load();
    while (written.load() < before + 3) std::this_thread::yield();
    // Removed while the writer is still logging to the same category, which is the overlap this
    // test is after.
    qel::RemoveSink(qel::log::core(), category_sink);
    EXPECT_GE(capture.Count("steady line"), 1);
  }
  stop.store(true);
  writer.join();
}

TEST(LogLevels, ParseTable) {
  // Letter case is ignored and warn/warning and err/error are synonyms, but blanks are not
  // trimmed: " info" is no level.
  struct Case {
    const char* text;
    std::optional<spdlog::level::level_enum> level;
  } cases[] = {
      {"trace", spdlog::level::trace}, {"DEBUG", spdlog::level::debug},
      {"info", spdlog::level::info},   {"WARNING", spdlog::level::warn},
      {"warn", spdlog::level::warn},   {"err", spdlog::level::err},
      {"error", spdlog::level::err},   {"Critical", spdlog::level::critical},
      {"off", spdlog::level::off},     {" info", std::nullopt},
      {"", std::nullopt},              {"verbose", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qel::ParseLogLevel(c.text), c.level);
  }
  EXPECT_EQ(qel::ParseLogLevelOr("bogus", spdlog::level::critical), spdlog::level::critical);
}

TEST(LogLevels, RootLevelSkipsConfiguredChildrenAndGrandchildren) {
  qel::ShutdownLogging();
  qel::LogConfig config;
  // Uses the full dotted name of a category that is not registered yet; the level is remembered
  // and applied when the category appears.
  config.category_levels["apu.configured"] = spdlog::level::err;
  qel::InitLogging(config);
  qel::LogCategoryId child = qel::RegisterLogSubcategory("child", qel::log::apu());
  qel::LogCategoryId configured = qel::RegisterLogSubcategory("configured", qel::log::apu());
  qel::LogCategoryId grandchild = qel::RegisterLogSubcategory("grand", child);
  EXPECT_TRUE(qel::GetAllCategories()[configured].has_config_level);
  EXPECT_EQ(qel::GetLoggerRaw(configured)->level(), spdlog::level::err);

  // Reaches the root and its direct children. The configured child keeps err, and the grandchild
  // stays at the info level it started with.
  qel::SetRootLevel(qel::log::apu(), spdlog::level::trace);
  EXPECT_EQ(qel::GetLoggerRaw(qel::log::apu())->level(), spdlog::level::trace);
  EXPECT_EQ(qel::GetLoggerRaw(child)->level(), spdlog::level::trace);
  EXPECT_EQ(qel::GetLoggerRaw(configured)->level(), spdlog::level::err);
  EXPECT_EQ(qel::GetLoggerRaw(grandchild)->level(), spdlog::level::info);
  // Drops the loggers and the levels changed here so that they do not carry over into later tests.
  qel::ShutdownLogging();
}

TEST(LogLevels, LogLevelSettingLowersUnconfiguredRoots) {
  qel::ShutdownLogging();
  qel::LogConfig config;
  config.category_levels["fs"] = spdlog::level::warn;
  qel::InitLogging(config);
  qel::RegisterLogLevelCallback();
  // Registered before the setting changes, so the callback finds it and lowers it together with
  // its parent. fs has a configured level and stays at warn.
  qel::LogCategoryId child = qel::RegisterLogSubcategory("child", qel::log::krnl());
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_level", "debug"));
  EXPECT_EQ(qel::GetLoggerRaw(qel::log::krnl())->level(), spdlog::level::debug);
  EXPECT_EQ(qel::GetLoggerRaw(child)->level(), spdlog::level::debug);
  EXPECT_EQ(qel::GetLoggerRaw(qel::log::fs())->level(), spdlog::level::warn);
  EXPECT_FALSE(qel::cvar::SetFlagByName("log_level", "loud"));  // not an allowed value
  // Unregistered before the reset, so that going back to the default does not run the callback
  // again.
  qel::cvar::UnregisterChangeCallbacks("log_level");
  qel::cvar::ResetToDefault("log_level");
  qel::ShutdownLogging();
}

}  // namespace
