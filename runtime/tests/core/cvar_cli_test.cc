/*
 * Tests how settings take values from the command line, the environment and a TOML file, and which
 * source wins. Init stores command line values at once and remembers them; LoadConfig applies the
 * file, then the remembered command line, then the environment, so the later source overrides the
 * earlier. The settings defined here live in a registry shared by the process, and both their
 * values and the remembered options outlast a single test. Log lines are captured to tell a
 * refused value from one that was never tried.
 */
#include <cctype>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

QEL_DEFINE_BOOL(cli_switch, false, "TestCli", "A switch");
QEL_DEFINE_BOOL(cli_on, true, "TestCli", "A switch that starts on");
QEL_DEFINE_INT32(cli_count, 1, "TestCli", "A count").range(0, 10);
QEL_DEFINE_INT32(cli_ranged, 1, "TestCli", "A ranged count").range(0, 10);
QEL_DEFINE_STRING(cli_name, "none", "TestCli", "A name");
QEL_DEFINE_STRING(cli_layered, "default", "TestCli", "Set by every source");
QEL_DEFINE_STRING(cli_file_only, "default", "TestCli", "Set by the file only");
QEL_DEFINE_INT32(cli_env_int, 0, "TestCli", "Set from the environment");
QEL_DEFINE_DOUBLE(cli_fov, 60, "TestCli", "A ranged double").range(40, 120);
// The minimum of 2 matters for the integer settings from here on: "1e999" is read as 1 up to the
// letter, which must fall below the range.
QEL_DEFINE_INT32(cli_i32, 5, "TestCli", "A ranged 32-bit count").range(2, 10);
QEL_DEFINE_INT64(cli_i64, 5, "TestCli", "A ranged 64-bit count").range(2, 10);
QEL_DEFINE_UINT32(cli_u32, 5, "TestCli", "A ranged unsigned 32-bit count").range(2, 10);
QEL_DEFINE_UINT64(cli_u64, 5, "TestCli", "A ranged unsigned 64-bit count").range(2, 10);

namespace {

// Calls Init with a made-up program name as argv[0] and returns the arguments it did not use. The
// pointers refer to the strings in args and program, which live until the call returns.
std::vector<std::string> RunInit(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = "SorvaneVR";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  return qel::cvar::Init(static_cast<int>(argv.size()), argv.data());
}

TEST(CvarCommandLine, OptionsSwitchesAndLeftovers) {
  // A switch takes no value, a "--no-" prefix turns one off, and other options take the next
  // argument whole, spaces included. An unknown option stays among the leftovers in its original
  // place.
  auto rest = RunInit({"game.iso", "--cli_switch", "--unknown-option", "--cli_name", "Sorvane Two",
                       "--no-cli_on", "--cli_count", "7", "second"});
  EXPECT_EQ(rest, (std::vector<std::string>{"game.iso", "--unknown-option", "second"}));
  EXPECT_TRUE(QEL_FLAG(cli_switch));
  EXPECT_FALSE(QEL_FLAG(cli_on));
  EXPECT_EQ(QEL_FLAG(cli_name).get(), "Sorvane Two");  // reaches parse unchanged
  EXPECT_EQ(QEL_FLAG(cli_count), 7);

  // Remembered for the configuration load, in the order the parser ran the
  // options' callbacks (their registration order).
  auto overrides = qel::cvar::GetCommandLineOverrides();
  // Only the last four entries are compared, since the list may also hold options from other Init
  // calls in the process.
  ASSERT_GE(overrides.size(), 4u);
  std::vector<std::pair<std::string, std::string>> last(overrides.end() - 4, overrides.end());
  EXPECT_EQ(last, (std::vector<std::pair<std::string, std::string>>{
                      {"cli_switch", "true"}, {"cli_on", "false"}, {"cli_count", "7"},
                      {"cli_name", "Sorvane Two"}}));
}

TEST(CvarCommandLine, OnlyPositionalsChangeNothing) {
  auto before = qel::cvar::ListModifiedFlags();
  auto rest = RunInit({"a", "--b", "c"});
  // The unknown option does not swallow "c" as its value; both come back.
  EXPECT_EQ(rest, (std::vector<std::string>{"a", "--b", "c"}));
  EXPECT_EQ(qel::cvar::ListModifiedFlags(), before);
}

TEST(CvarCommandLine, RangeIsCheckedOnlyWhenTheConfigReapplies) {
  // The command line stores through parse directly; the configuration load
  // re-applies it through SetFlagByName, which refuses the value and logs.
  RunInit({"--cli_ranged", "50"});
  EXPECT_EQ(QEL_FLAG(cli_ranged), 50);
  qel::test::TempDir dir;
  auto path = dir.WriteFile("x.toml", "cli_ranged = 3\n");
  qel::test::LogCapture capture;
  qel::cvar::LoadConfig(path.string());
  // The load first stores 3 from the file, then tries the remembered 50, which is over the maximum
  // of 10. The refusal leaves the file's value in place.
  EXPECT_EQ(QEL_FLAG(cli_ranged), 3);
  EXPECT_EQ(capture.Count("Flag 'cli_ranged': value 50 exceeds max (10)"), 1);
}

TEST(CvarEnvironment, OverridesAndCounts) {
  // The variable's name is QEL_ followed by the setting's name in capitals.
  qel::test::ScopedEnv good("QEL_CLI_ENV_INT", "42");
  qel::test::ScopedEnv bad("QEL_CLI_COUNT", "many");
  qel::test::LogCapture capture;
  qel::cvar::ApplyEnvironment();
  EXPECT_EQ(QEL_FLAG(cli_env_int), 42);
  EXPECT_EQ(capture.Count("Env: cli_env_int = 42 (from QEL_CLI_ENV_INT)"), 1);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "Env: failed to parse QEL_CLI_COUNT = many"), 1);
  // Only values that were stored are counted; the one that failed to parse is not.
  EXPECT_EQ(capture.Count("Applied 1 environment variable override(s)"), 1);
}

// Relies on no usable QEL_ variable being set; those of the test above end with their ScopedEnv
// objects.
TEST(CvarEnvironment, NoSuccessNoCountLine) {
  qel::test::LogCapture capture;
  qel::cvar::ApplyEnvironment();
  EXPECT_EQ(capture.Count("environment variable override(s)"), 0);
}

TEST(CvarPrecedence, DefaultFileCommandLineEnvironment) {
  RunInit({"--cli_layered", "from-cli"});
  qel::test::ScopedEnv env("QEL_CLI_LAYERED", "from-env");
  qel::cvar::ApplyEnvironment();
  EXPECT_EQ(QEL_FLAG(cli_layered).get(), "from-env");

  qel::test::TempDir dir;
  auto path = dir.WriteFile("prec.toml",
                            "cli_layered = \"from-file\"\ncli_file_only = \"from-file\"\n");
  qel::cvar::LoadConfig(path.string());
  // The load goes through all three layers again, so the file's text is replaced by the command
  // line's and then by the environment's.
  EXPECT_EQ(QEL_FLAG(cli_layered).get(), "from-env");
  EXPECT_EQ(QEL_FLAG(cli_file_only).get(), "from-file");
  // A value from the file does not become the new default.
  EXPECT_EQ(qel::cvar::GetFlagInfo("cli_file_only")->default_value, "default");

  // Without the environment the command line wins over the file.
  {
    // A null value removes the variable for this block, even though the outer ScopedEnv had set
    // it.
    qel::test::ScopedEnv unset("QEL_CLI_LAYERED", nullptr);
    qel::cvar::LoadConfig(path.string());
  }
  // The value was "from-env" before this load, so it did not just stay: the file and then the
  // command line were stored over it.
  EXPECT_EQ(QEL_FLAG(cli_layered).get(), "from-cli");
}

// Texts that are no finite number, from each source of a value: a setting
// with bounds keeps its previous value. NaN is in no range (every comparison
// with it is false), so it must not slip past the bounds; an integer setting
// has no digit in them, except "1e999", read as 1 and so below its minimum.
TEST(CvarRanges, NoNumberOrInfinityPassesTheBoundsFromAnySource) {
  enum class Source { kSetFlagByName, kFile, kCommandLine, kEnvironment };
  struct Case {
    const char* name;
    const char* text;
    // Null marks texts in which an integer parser finds no digit. They fail before the range
    // check, so no range message is expected.
    const char* refusal;  // the range message's end, or null for none
    // What the command line and the environment store: they check no range
    // but the double's, so an integer prefix in range or not is taken.
    const char* unvalidated;
  } cases[] = {
      {"cli_fov", "nan", "below min (40)", "60.000000"},
      {"cli_fov", "-nan", "below min (40)", "60.000000"},
      {"cli_fov", "NAN", "below min (40)", "60.000000"},
      {"cli_fov", "inf", "exceeds max (120)", "60.000000"},
      {"cli_fov", "-inf", "below min (40)", "60.000000"},
      {"cli_fov", "1e999", "exceeds max (120)", "60.000000"},
      {"cli_i32", "nan", nullptr, "5"},
      {"cli_i32", "inf", nullptr, "5"},
      {"cli_i32", "1e999", "below min (2)", "1"},
      {"cli_i64", "-nan", nullptr, "5"},
      {"cli_i64", "1e999", "below min (2)", "1"},
      {"cli_u32", "nan", nullptr, "5"},
      {"cli_u32", "1e999", "below min (2)", "1"},
      {"cli_u64", "inf", nullptr, "5"},
      {"cli_u64", "1e999", "below min (2)", "1"},
  };
  const Source sources[] = {Source::kSetFlagByName, Source::kFile, Source::kCommandLine,
                            Source::kEnvironment};
  qel::test::TempDir dir;
  for (const Case& c : cases) {
    for (Source source : sources) {
      SCOPED_TRACE(fmt::format("{} = {} from source {}", c.name, c.text, static_cast<int>(source)));
      // Needed for each source, not only for each case: the command line and environment runs may
      // leave an integer at 1, which would spoil the comparison with the previous value.
      qel::cvar::ResetToDefault(c.name);
      const std::string before = qel::cvar::GetFlagByName(c.name);
      // Setting by name and loading a file must leave the value alone; the other two sources
      // replace this expectation below.
      std::string expected = before;
      qel::test::LogCapture capture;
      switch (source) {
        case Source::kSetFlagByName:
          EXPECT_FALSE(qel::cvar::SetFlagByName(c.name, c.text));
          break;
        case Source::kFile: {
          // TOML spells these without quotes, except a float it cannot hold.
          const std::string value = std::string(c.text) == "1e999"
                                        ? fmt::format("\"{}\"", c.text)
                                        : std::string(c.text) == "NAN" ? "nan" : c.text;
          // TOML knows only the lowercase nan, so "NAN" is written that way. 1e999 goes in as a
          // quoted string and reaches the setting as text.
          const auto path = dir.WriteFile("ranges.toml", fmt::format("{} = {}\n", c.name, value));
          qel::cvar::LoadConfig(path.string());
          break;
        }
        case Source::kCommandLine:
          RunInit({std::string("--") + c.name, c.text});
          // For "1e999" on an integer setting this is "1", stored although it is below the
          // minimum. For the double it is the default, because that parser refuses the text
          // itself.
          expected = c.unvalidated;
          break;
        case Source::kEnvironment: {
          std::string variable = std::string("QEL_") + c.name;
          // Turns QEL_cli_i32 into QEL_CLI_I32, the form the environment lookup uses.
          for (char& ch : variable) ch = static_cast<char>(std::toupper(ch));
          // The variable exists only within this case block, so it cannot reach the next source;
          // the value it stored in the setting remains for the check below.
          qel::test::ScopedEnv env(variable.c_str(), c.text);
          qel::cvar::ApplyEnvironment();
          expected = c.unvalidated;
          break;
        }
      }
      EXPECT_EQ(qel::cvar::GetFlagByName(c.name), expected);
      // Where the integer prefix is stored, expected differs from before and there is no refusal
      // to look for.
      if (c.refusal && expected == before) {
        int refusals = 0;
        for (const qel::test::CapturedLine& line : capture.lines()) {
          if (line.level == spdlog::level::warn &&
              line.message.find(fmt::format("Flag '{}': value ", c.name)) == 0 &&
              line.message.find(c.refusal) != std::string::npos) {
            ++refusals;
          }
        }
        // More than one is possible: the file load also tries command line values remembered from
        // earlier rows for the same setting, and these may be refused with the same text.
        EXPECT_GE(refusals, 1);
      }
    }
  }
  // Leaves the settings at their defaults for whatever runs next in the process, as the last
  // source may have stored an integer outside its range.
  for (const Case& c : cases) qel::cvar::ResetToDefault(c.name);
}

}  // namespace
