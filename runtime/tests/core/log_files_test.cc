/*
 * Checks where log lines end up on disk and how the logging settings are worked out. The fixture
 * gives each test an empty folder and stopped logging, so InitLogging performs a full start and
 * picks the file name from what the folder holds. Tests then compare the folder's file names or
 * read the log back after a flush. The LogConfigBuild tests need no running logger: they call the
 * functions that turn text, environment variables and a TOML file into levels.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "qel/core/cvar.h"
#include "qel/core/log_setup.h"
#include "qel/core/logging.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Logging and settings are global to the process, so the fixture stops logging before and after
// each test and also resets the settings, such as log_keep_sessions, that a test may have changed.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override { qel::ShutdownLogging(); }
  void TearDown() override {
    qel::ShutdownLogging();
    qel::cvar::testing::ResetAllForTesting();
  }

  // Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
  // The sort is by byte: uppercase comes before lowercase, and 007.1.log before 007.log.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sets a folder but no explicit file, which makes InitLogging choose a numbered name such as
  // Sorvane_001.log.
  qel::LogConfig LaunchConfig() const {
    qel::LogConfig config;
    config.app_name = "Sorvane";
    config.log_dir = dir_.path().string();
    return config;
  }

  qel::test::TempDir dir_;
};

TEST_F(LogFiles, FirstLaunchCreatesTheFolder) {
  qel::LogConfig config = LaunchConfig();
  // Neither `nested` nor `logs` exists yet, so both levels have to be created.
  config.log_dir = (dir_ / "nested" / "logs").string();
  qel::InitLogging(config);
  QEL_LOG_INFO(qel::log::core(), "hello {}", "file");
  // Lines may still sit in a buffer; without the flush the read below could miss them.
  qel::FlushLogging();
  std::string text = qel::test::TempDir::ReadFile(dir_ / "nested" / "logs" / "Sorvane_001.log");
  EXPECT_NE(text.find("[info] [core] [t"), std::string::npos) << text;
  EXPECT_NE(text.find("hello file"), std::string::npos);
}

TEST_F(LogFiles, OldLaunchesArePrunedAndTheNextNumberIsUsed) {
  // Ten earlier launches, each with a main file and a rotated copy that has to be kept or deleted
  // together with it.
  for (int n = 1; n <= 10; ++n) {
    dir_.WriteFile(fmt::format("Sorvane_{:03d}.log", n), "x");
    dir_.WriteFile(fmt::format("Sorvane_{:03d}.1.log", n), "rotated");
  }
  // These three do not match the app name followed by a plain number, so pruning must leave them
  // alone and they must not influence the next number.
  dir_.WriteFile("Sorvane_abc.log", "letters");
  dir_.WriteFile("Sorvane_12ab.log", "digits then letters");
  dir_.WriteFile("Other_001.log", "another app");
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_keep_sessions", "5"));
  qel::InitLogging(LaunchConfig());

  // The new launch is 11 and counts toward the 5 that are kept, so 7 to 11 stay and 1 to 6 go with
  // their rotated copies.
  std::vector<std::string> expected = {"Other_001.log", "Sorvane_007.1.log", "Sorvane_007.log",
                                       "Sorvane_008.1.log", "Sorvane_008.log", "Sorvane_009.1.log",
                                       "Sorvane_009.log", "Sorvane_010.1.log", "Sorvane_010.log",
                                       "Sorvane_011.log", "Sorvane_12ab.log", "Sorvane_abc.log"};
  EXPECT_EQ(Names(), expected);
}

TEST_F(LogFiles, RotatedCopiesDoNotRaiseTheNumber) {
  dir_.WriteFile("Sorvane_003.zzz.log", "rotated of 3");
  // Counts as launch 4 despite its extension, so the next launch is 5.
  dir_.WriteFile("Sorvane_004.txt", "launch 4, any extension");
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_keep_sessions", "1"));
  qel::InitLogging(LaunchConfig());
  // Launch 5; keep 1 deletes every earlier launch's files.
  EXPECT_EQ(Names(), std::vector<std::string>{"Sorvane_005.log"});
}

TEST_F(LogFiles, NumbersBeyond999PrintInFull) {
  // The three digits are a minimum width and not a limit: 1234 is read whole and followed by 1235.
  dir_.WriteFile("Sorvane_1234.log", "x");
  qel::InitLogging(LaunchConfig());
  EXPECT_TRUE(fs::exists(dir_ / "Sorvane_1235.log"));
}

TEST_F(LogFiles, ExplicitLogFileIsUsedAsGiven) {
  dir_.WriteFile("Sorvane_001.log", "kept");
  std::string path = (dir_ / "my.log").string();
  qel::LogConfig config = LaunchConfig();
  // The config stores only a pointer, so `path` has to outlive the InitLogging call.
  config.log_file = path.c_str();
  qel::InitLogging(config);
  QEL_LOG_WARN(qel::log::fs(), "explicit");
  qel::FlushLogging();
  // log_dir is still set, yet no Sorvane_002.log appears and the old file is not pruned: an
  // explicit file replaces the numbering altogether.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Sorvane_001.log", "my.log"}));
  EXPECT_NE(qel::test::TempDir::ReadFile(path).find("[warning] [fs]"), std::string::npos);
}

TEST_F(LogFiles, UnopenableLogFileOnlyCostsTheSink) {
  // A regular file cannot contain a folder, so creating `blocker/logs` fails whatever the
  // permissions are.
  auto blocker = dir_.WriteFile("blocker", "a file where a folder should be");
  qel::LogConfig config = LaunchConfig();
  config.log_dir = (blocker / "logs").string();
  EXPECT_NO_THROW(qel::InitLogging(config));
  QEL_LOG_INFO(qel::log::core(), "still logging");
  EXPECT_NE(qel::GetLoggerRaw(qel::log::core()), nullptr);

  std::string bad = (blocker / "x.log").string();
  // Needed before the second attempt: while logging runs, another InitLogging changes only levels
  // and would never try to open the bad path.
  qel::ShutdownLogging();
  qel::LogConfig explicit_config;
  explicit_config.log_file = bad.c_str();
  EXPECT_NO_THROW(qel::InitLogging(explicit_config));
}

TEST_F(LogFiles, SecondInitChangesOnlyLevels) {
  qel::InitLogging(LaunchConfig());
  qel::LogConfig second = LaunchConfig();
  second.app_name = "Elsewhere";
  // The general level becomes err while gpu gets its own, so the checks below can tell the two
  // apart.
  second.level = spdlog::level::err;
  second.category_levels["gpu"] = spdlog::level::debug;
  qel::InitLogging(second);
  EXPECT_EQ(qel::GetLoggerRaw(qel::log::core())->level(), spdlog::level::err);
  EXPECT_EQ(qel::GetLoggerRaw(qel::log::gpu())->level(), spdlog::level::debug);
  EXPECT_TRUE(qel::GetAllCategories()[qel::log::gpu()].has_config_level);
  // The second app name would have produced an Elsewhere_001.log; the first file stays the only
  // one.
  EXPECT_EQ(Names(), std::vector<std::string>{"Sorvane_001.log"});
}

TEST_F(LogFiles, ExtraSinksReachEveryLogger) {
  qel::test::LogCapture capture;
  qel::LogConfig config;
  qel::InitLogging(config);  // replaces loggers; AddSink must be applied again
  qel::test::LogCapture after;
  QEL_LOG_ERROR(qel::log::krnl(), "to the capture");
  // Exactly one match: a sink attached twice to the logger would count 2.
  EXPECT_EQ(after.Count(spdlog::level::err, "to the capture", "krnl"), 1);
}

// The settings files are read before logging starts: what is logged then
// reaches the console and the file once it starts, before anything later,
// each line once and at its level.
TEST_F(LogFiles, LinesBeforeTheStartReachTheConsoleAndTheFileInOrder) {
  qel::InitLoggingEarly();
  QEL_LOG_ERROR(qel::log::core(), "early error");
  QEL_LOG_WARN(qel::log::fs(), "early warning");
  // Early logging accepts info, but the config below asks for warn, so this line has to be
  // filtered out when the kept lines are written.
  QEL_LOG_INFO(qel::log::core(), "early info");
  qel::LogConfig config = LaunchConfig();
  config.level = spdlog::level::warn;
  config.console = true;
  ::testing::internal::CaptureStdout();
  // Writes the kept lines to the new sinks, so the stdout capture has to be in place before this
  // call.
  qel::InitLogging(config);
  QEL_LOG_ERROR(qel::log::core(), "after the start");
  qel::FlushLogging();
  const std::string console = ::testing::internal::GetCapturedStdout();
  const std::string file = qel::test::TempDir::ReadFile(dir_ / "Sorvane_001.log");
  for (const std::string* text : {&console, &file}) {
    SCOPED_TRACE(text == &console ? "console" : "file");
    const std::size_t error = text->find("early error");
    const std::size_t warning = text->find("early warning");
    const std::size_t after = text->find("after the start");
    ASSERT_NE(error, std::string::npos) << *text;
    ASSERT_NE(warning, std::string::npos) << *text;
    ASSERT_NE(after, std::string::npos) << *text;
    // Character positions in the text stand for the order of writing: the two early lines in their
    // own order, then the one logged after the start.
    EXPECT_LT(error, warning);
    EXPECT_LT(warning, after);
    // Searching from one past the first match finds only a second copy.
    EXPECT_EQ(text->find("early error", error + 1), std::string::npos) << *text;
    EXPECT_EQ(text->find("early info"), std::string::npos) << *text;  // below warn
  }
  EXPECT_NE(file.find("[error] [core]"), std::string::npos) << file;
  EXPECT_NE(file.find("[warning] [fs]"), std::string::npos) << file;

  // Kept once: a second start has nothing left to write.
  qel::InitLogging(config);
  qel::FlushLogging();
  const std::string again = qel::test::TempDir::ReadFile(dir_ / "Sorvane_001.log");
  EXPECT_EQ(again.find("early error", again.find("early error") + 1), std::string::npos);
}

// The text setting comes first, then QEL_LOG_LEVEL, then SPDLOG_LEVEL, then info. A value that is
// present but invalid ends the search with info and does not pass on to the next source.
TEST(LogConfigBuild, LevelPrecedence) {
  struct Case {
    const char* qel_env;
    const char* spdlog_env;
    const char* text;
    spdlog::level::level_enum expected;
  } cases[] = {
      {"debug", nullptr, "info", spdlog::level::info},
      {"debug", nullptr, "", spdlog::level::debug},
      {nullptr, "warn", "", spdlog::level::warn},
      {"debug", "warn", "", spdlog::level::debug},
      {"bogus", "warn", "", spdlog::level::info},  // an invalid QEL_LOG_LEVEL does not fall back
      {nullptr, nullptr, "trace", spdlog::level::trace},
      {nullptr, nullptr, "nonsense", spdlog::level::info},
  };
  for (const Case& c : cases) {
    // fmt refuses a null C string, so an absent variable is shown as a dash.
    SCOPED_TRACE(fmt::format("{}/{}/{}", c.qel_env ? c.qel_env : "-",
                             c.spdlog_env ? c.spdlog_env : "-", c.text));
    qel::test::ScopedEnv a("QEL_LOG_LEVEL", c.qel_env);
    qel::test::ScopedEnv b("SPDLOG_LEVEL", c.spdlog_env);
    EXPECT_EQ(qel::BuildLogConfig(nullptr, c.text, {}).level, c.expected);
  }
  // Only gpu survives: "loud" is no level name and the empty text sets nothing, and both entries
  // are left out without spoiling the valid one.
  auto config = qel::BuildLogConfig("x.log", "", {{"gpu", "debug"}, {"apu", "loud"}, {"fs", ""}});
  EXPECT_STREQ(config.log_file, "x.log");
  EXPECT_EQ(config.category_levels,
            (std::map<std::string, spdlog::level::level_enum>{{"gpu", spdlog::level::debug}}));
}

TEST(LogConfigBuild, CategoryLevelsFromTheConfigFile) {
  qel::test::TempDir dir;
  // A value that is not a string, here apu = 3, is skipped while the rest of the table is kept.
  auto good = dir.WriteFile("a.toml", "[log.levels]\ngpu = \"debug\"\napu = 3\n");
  EXPECT_EQ(qel::ParseCategoryLevelsFromConfig(good),
            (std::map<std::string, std::string>{{"gpu", "debug"}}));
  auto not_table = dir.WriteFile("b.toml", "[log]\nlevels = \"debug\"\n");
  EXPECT_TRUE(qel::ParseCategoryLevelsFromConfig(not_table).empty());
  // The missing bracket is a syntax error, which gives an empty map and no exception.
  auto malformed = dir.WriteFile("c.toml", "[log.levels\n");
  EXPECT_TRUE(qel::ParseCategoryLevelsFromConfig(malformed).empty());
  EXPECT_TRUE(qel::ParseCategoryLevelsFromConfig(dir / "missing.toml").empty());
  // Keys dotted deep enough to exhaust the TOML library's stack: refused.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a.";
  // The valid gpu entry comes first, yet the result is empty: the file is refused as a whole, not
  // read up to the deep key.
  auto too_deep = dir.WriteFile("d.toml", "[log.levels]\ngpu = \"debug\"\n" + deep + "a = 1\n");
  EXPECT_TRUE(qel::ParseCategoryLevelsFromConfig(too_deep).empty());
}

}  // namespace
