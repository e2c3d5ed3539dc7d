/*
 * Exercises the settings registry through flags that macros define at namespace scope, so they are
 * registered during static initialization, before the tests run. The tests change flags by name or
 * through QEL_FLAG, then compare stored values, listings and captured log lines. All of them share
 * one process-wide registry, so the CvarRegistry fixture resets it after each test, while the
 * CvarDefinitions tests have no fixture and reset it themselves. Definition order matters: the
 * duplicate must follow the first reg_frame_cap, and the modified-flags listing expects reg_Zeta
 * to be registered before reg_alpha.
 */
#include <gtest/gtest.h>

#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"

using qel::cvar::Lifecycle;

// Both bounds are inclusive: 24 and 240 are accepted, 23 and 241 refused.
QEL_DEFINE_INT32(reg_frame_cap, 60, "Test", "Frame cap").range(24, 240);
// Same default and range as reg_frame_cap, so only the type explains why "60abc" is accepted there
// and refused here.
QEL_DEFINE_DOUBLE(reg_scale, 60, "Test", "Scale").range(24, 240);
QEL_DEFINE_STRING(reg_mode, "a", "Test", "Mode").allowed({"a", "b"});
QEL_DEFINE_BOOL(reg_restart, false, "Test", "Needs restart").lifecycle(Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(reg_init_only, 1, "Test", "Init only").lifecycle(Lifecycle::kInitOnly);
QEL_DEFINE_STRING(reg_token, "", "Test", "A secret token").secret();
// 'Z' sorts before 'a' in a byte-wise comparison, while a case-blind sort would put reg_alpha
// first.
QEL_DEFINE_INT32(reg_Zeta, 0, "TestOrder", "Upper-case initial");
QEL_DEFINE_INT32(reg_alpha, 0, "TestOrder", "Lower-case initial");

// A second definition of an existing name: refused, and its modifiers must
// not reach the first entry.
namespace duplicate {
// The namespace gives this definition its own storage variable, so it compiles; the clash is on
// the name text alone. Its range and lifecycle differ from the first entry's, so a leaked modifier
// would show.
QEL_DEFINE_INT32(reg_frame_cap, 7, "Other", "Duplicate").range(0, 1).lifecycle(Lifecycle::kInitOnly);
}

namespace {

class CvarRegistry : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT, so changed values and a finalized state do not reach the next
  // test.
  void TearDown() override { qel::cvar::testing::ResetAllForTesting(); }
};

TEST_F(CvarRegistry, DuplicateKeepsFirstEntry) {
  const qel::cvar::FlagEntry* e = qel::cvar::GetFlagInfo("reg_frame_cap");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->category, "Test");
  EXPECT_EQ(e->default_value, "60");
  EXPECT_EQ(e->lifecycle, Lifecycle::kHotReload);
  EXPECT_EQ(*e->constraints.min, 24);
  EXPECT_EQ(*e->constraints.max, 240);
  EXPECT_EQ(QEL_FLAG(reg_frame_cap), 60);

  // The refused registration is reported once, at error level.
  qel::test::LogCapture capture;
  {
    // The namespace-scope duplicate was refused before any capture existed, so the refusal is
    // repeated here, where its log line can be counted.
    qel::cvar::FlagRegistrar again(qel::cvar::internal::MakeInt32Entry(
        "reg_frame_cap", "X", "X", &duplicate::FLAGS_reg_frame_cap_storage_));
    // An empty name marks a registrar that owns no entry.
    EXPECT_TRUE(again.name().empty());
  }
  EXPECT_EQ(capture.Count(spdlog::level::err,
                          "cvar: duplicate registration of 'reg_frame_cap'; second registration "
                          "ignored",
                          "core"),
            1);
  EXPECT_NE(qel::cvar::GetFlagInfo("reg_frame_cap"), nullptr);  // the refused one's destructor left it
}

// Range and allowed-value refusals each log a warning, whereas unparsable text and an unknown name
// are refused without one. "23" reads as a number and then fails against the minimum of 24; "abc"
// yields no number at all.
TEST_F(CvarRegistry, SetFlagByNameChecksInOrder) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
    const char* message;  // expected warning, or null for none
  } cases[] = {
      {"reg_frame_cap", "24", true, nullptr},
      {"reg_frame_cap", "240", true, nullptr},
      {"reg_frame_cap", "23", false, "Flag 'reg_frame_cap': value 23 below min (24)"},
      {"reg_frame_cap", "241", false, "Flag 'reg_frame_cap': value 241 exceeds max (240)"},
      {"reg_frame_cap", "60abc", true, nullptr},
      {"reg_frame_cap", "abc", false, nullptr},
      {"reg_scale", "60abc", false, nullptr},
      {"reg_scale", "24.5", true, nullptr},
      {"reg_mode", "A", false, "Flag 'reg_mode': 'A' not in allowed values"},
      {"reg_mode", "b", true, nullptr},
      {"reg_unknown", "1", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    qel::test::LogCapture capture;
    // Accepted rows leave their value in place for later rows, so a refusal is compared with the
    // value just before it, not with the default.
    std::string before = qel::cvar::GetFlagByName(c.name);
    EXPECT_EQ(qel::cvar::SetFlagByName(c.name, c.value), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(qel::cvar::GetFlagByName(c.name), before);
    }
    int warnings = 0;
    // Adds 1 for each line at warn level. Lines at other levels are not counted, so a null message
    // promises only the absence of warnings.
    for (const auto& line : capture.lines()) warnings += line.level == spdlog::level::warn;
    if (c.message) {
      EXPECT_EQ(capture.Count(spdlog::level::warn, c.message, "core"), 1);
    } else {
      EXPECT_EQ(warnings, 0);
    }
  }
  // The table shows only that "60abc" is accepted; this shows that the leading digits are what
  // gets stored.
  qel::cvar::SetFlagByName("reg_frame_cap", "60abc");
  EXPECT_EQ(QEL_FLAG(reg_frame_cap), 60);
}

// Caches of values derived from settings rely on this: a store of any kind,
// through any path, moves the revision; a refused value does not.
TEST_F(CvarRegistry, EveryStoreMovesTheSettingsRevision) {
  std::uint64_t revision = qel::cvar::SettingsRevision();
  // Compares with the last revision seen and then adopts the current one, so each call answers
  // only for the step since the previous call. It must be called once after every step, or a later
  // check would pick up an earlier store. It tests for a difference, not for growth.
  auto moved = [&revision] {
    const std::uint64_t now = qel::cvar::SettingsRevision();
    const bool result = now != revision;
    revision = now;
    return result;
  };
  QEL_FLAG(reg_alpha) = 5;
  EXPECT_TRUE(moved()) << "scalar assignment";
  QEL_FLAG(reg_alpha).store(5);
  EXPECT_TRUE(moved()) << "a store of the same value";
  QEL_FLAG(reg_mode) = std::string_view("b");
  EXPECT_TRUE(moved()) << "text assignment";
  EXPECT_TRUE(qel::cvar::SetFlagByName("reg_scale", "30"));
  EXPECT_TRUE(moved()) << "by name";
  EXPECT_FALSE(qel::cvar::SetFlagByName("reg_frame_cap", "23"));
  EXPECT_FALSE(moved()) << "a refused value";
  qel::cvar::testing::ResetAllForTesting();
  EXPECT_TRUE(moved()) << "reset to defaults";
}

TEST_F(CvarRegistry, ValidatorRunsAfterAllowedValues) {
  // The entry borrows reg_alpha's storage, so setting reg_even also changes what reg_alpha holds.
  qel::cvar::FlagEntry entry = qel::cvar::internal::MakeInt32Entry(
      "reg_even", "Test", "Even", &FLAGS_reg_alpha_storage_);
  // The validator sees the text, not the parsed number, and needs at least one character for
  // back(). For "4" the remainder is 0 and it accepts; for "5" it is 1 and it refuses. It must be
  // set before the entry is moved into the registrar.
  entry.constraints.validator = [](std::string_view v) { return (v.back() - '0') % 2 == 0; };
  qel::cvar::FlagRegistrar registrar(std::move(entry));
  qel::test::LogCapture capture;
  EXPECT_TRUE(qel::cvar::SetFlagByName("reg_even", "4"));
  EXPECT_FALSE(qel::cvar::SetFlagByName("reg_even", "5"));
  EXPECT_EQ(capture.Count("Flag 'reg_even': custom validation failed for '5'"), 1);
}

TEST_F(CvarRegistry, RequiresRestartRecordedOnce) {
  EXPECT_TRUE(qel::cvar::SetFlagByName("reg_restart", "true"));
  // The second change returns the flag to its default, yet the name stays pending, and is listed
  // once rather than twice.
  EXPECT_TRUE(qel::cvar::SetFlagByName("reg_restart", "false"));
  EXPECT_EQ(qel::cvar::GetPendingRestartFlags(), std::vector<std::string>{"reg_restart"});
  qel::cvar::ClearPendingRestartFlags();
  EXPECT_FALSE(qel::cvar::SetFlagByName("reg_frame_cap", "1"));  // refused: records nothing
  EXPECT_TRUE(qel::cvar::GetPendingRestartFlags().empty());
}

TEST_F(CvarRegistry, InitOnlyAfterFinalize) {
  EXPECT_TRUE(qel::cvar::SetFlagByName("reg_init_only", "2"));
  qel::cvar::FinalizeInit();
  EXPECT_TRUE(qel::cvar::IsFinalized());
  qel::test::LogCapture capture;
  EXPECT_FALSE(qel::cvar::SetFlagByName("reg_init_only", "3"));
  EXPECT_EQ(capture.Count("Cannot modify init-only flag 'reg_init_only' after initialization"), 1);
  {
    // The override lifts the init-only rule for the length of this block, so 4 is stored although
    // the registry is still finalized.
    qel::cvar::testing::ScopedLifecycleOverride allow;
    EXPECT_TRUE(qel::cvar::SetFlagByName("reg_init_only", "4"));
  }
  EXPECT_EQ(QEL_FLAG(reg_init_only), 4);
  // The reset reaches an init-only flag even after finalization, and it ends the finalized state
  // too.
  qel::cvar::testing::ResetAllForTesting();
  EXPECT_FALSE(qel::cvar::IsFinalized());
  EXPECT_EQ(QEL_FLAG(reg_init_only), 1);
}

TEST_F(CvarRegistry, ChangeCallbacksMayReenterTheRegistry) {
  std::vector<std::string> seen;
  // If callbacks ran under a non-recursive registry lock, the nested read and change below would
  // deadlock.
  qel::cvar::RegisterChangeCallback("reg_alpha", [&seen](std::string_view name, std::string_view value) {
    seen.push_back(std::string(name) + "=" + std::string(value));
    // Reads and changes of other settings from inside the callback.
    seen.push_back(qel::cvar::GetFlagByName("reg_frame_cap"));
    qel::cvar::SetFlagByName("reg_Zeta", value);
  });
  qel::cvar::RegisterChangeCallback("reg_alpha", [&seen](std::string_view, std::string_view) {
    seen.push_back("second");
  });
  EXPECT_TRUE(qel::cvar::SetFlagByName("reg_alpha", "9"));
  // Callbacks run in the order they were registered, and the first one finishes its nested calls
  // before the second starts.
  EXPECT_EQ(seen, (std::vector<std::string>{"reg_alpha=9", "60", "second"}));
  EXPECT_EQ(QEL_FLAG(reg_Zeta), 9);

  // A reset calls no callback.
  seen.clear();
  qel::cvar::ResetToDefault("reg_alpha");
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(qel::cvar::HasNonDefaultValue("reg_alpha"));
  // Both callbacks refer to the local vector, so they must not outlive this test.
  qel::cvar::UnregisterChangeCallbacks("reg_alpha");
  qel::cvar::SetFlagByName("reg_alpha", "1");
  EXPECT_TRUE(seen.empty());
}

TEST_F(CvarRegistry, ListingsOrder) {
  EXPECT_EQ(qel::cvar::ListFlagsByCategory("TestOrder"),
            (std::vector<std::string>{"reg_Zeta", "reg_alpha"}));
  auto all = qel::cvar::ListFlags();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  auto restart = qel::cvar::ListFlagsByLifecycle(Lifecycle::kRequiresRestart);
  // Searches rather than comparing the whole list, so other flags with this lifecycle do not
  // matter.
  EXPECT_NE(std::find(restart.begin(), restart.end(), "reg_restart"), restart.end());

  // Modified flags keep registration order, not name order.
  qel::cvar::SetFlagByName("reg_alpha", "1");
  // Changed in the order reg_alpha, reg_Zeta, reg_frame_cap, which is neither registration order
  // nor name order, so the expected list fits registration order only. The exact comparison also
  // needs every other flag to be at its default.
  qel::cvar::SetFlagByName("reg_Zeta", "1");
  qel::cvar::SetFlagByName("reg_frame_cap", "30");
  EXPECT_EQ(qel::cvar::ListModifiedFlags(),
            (std::vector<std::string>{"reg_frame_cap", "reg_Zeta", "reg_alpha"}));
}

TEST_F(CvarRegistry, UnregisterInTheMiddleKeepsLaterEntries) {
  auto make = [](const char* name) {
    return qel::cvar::internal::MakeInt32Entry(name, "TestMid", "x", &FLAGS_reg_alpha_storage_);
  };
  qel::cvar::FlagRegistrar first(make("reg_mid_1"));
  // The flag is built in a temporary and moved to the heap so that it can be destroyed before its
  // neighbours. The moved-from temporary dies at the end of this statement and must not unregister
  // the entry.
  auto middle = std::make_unique<qel::cvar::FlagRegistrar>(
      std::move(qel::cvar::FlagRegistrar(make("reg_mid_2")).lifecycle(Lifecycle::kRequiresRestart)));
  qel::cvar::FlagRegistrar last(make("reg_mid_3"));
  bool called = false;
  qel::cvar::RegisterChangeCallback("reg_mid_2", [&called](auto, auto) { called = true; });
  qel::cvar::SetFlagByName("reg_mid_2", "5");
  // Proves the callback was attached; without this, the final check could pass for the wrong
  // reason.
  ASSERT_TRUE(called);
  // Destroying the registrar removes the entry together with its pending-restart record and its
  // callbacks. The entries on either side must still be found under their own names.
  middle.reset();
  EXPECT_EQ(qel::cvar::GetFlagInfo("reg_mid_2"), nullptr);
  EXPECT_EQ(qel::cvar::GetFlagInfo("reg_mid_3")->name, "reg_mid_3");
  EXPECT_EQ(qel::cvar::GetFlagInfo("reg_mid_1")->name, "reg_mid_1");
  EXPECT_TRUE(qel::cvar::GetPendingRestartFlags().empty());
  // Re-registering the name finds no stale callback.
  called = false;
  qel::cvar::FlagRegistrar again(make("reg_mid_2"));
  qel::cvar::SetFlagByName("reg_mid_2", "6");
  EXPECT_FALSE(called);
}

TEST_F(CvarRegistry, SecretValuesAreMaskedInLogs) {
  qel::test::LogCapture capture;
  ASSERT_TRUE(qel::cvar::SetFlagByName("reg_token", "hunter2"));
  EXPECT_EQ(QEL_FLAG(reg_token).get(), "hunter2");
  EXPECT_EQ(qel::cvar::SerializeToTOML("Test").find("hunter2"), std::string::npos);
  // Eight asterisks stand for a seven-character value, so the mask does not follow the value's
  // length.
  EXPECT_NE(qel::cvar::SerializeToTOML("Test").find("reg_token = \"********\""), std::string::npos);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("hunter2"), std::string::npos);
}

TEST(CvarDefinitions, TextRulesPerType) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* formatted;  // the value afterwards
  } cases[] = {
      {"def_bool", "yes", true, "true"},
      {"def_bool", "Yes", true, "false"},
      {"def_bool", "on", true, "false"},
      {"def_bool", "1", true, "true"},
      {"def_int", "-2147483648", true, "-2147483648"},
      {"def_int", "2147483648", false, "-2147483648"},
      {"def_int", "-", false, "-2147483648"},
      {"def_int", "12abc", true, "12"},
      {"def_uint", "-1", false, "0"},
      {"def_uint", "+1", false, "0"},
      {"def_uint", "4294967295", true, "4294967295"},
      {"def_uint", "4294967296", false, "4294967295"},
      {"def_double", "1.5", true, "1.500000"},
      {"def_double", "1.5 ", false, "1.500000"},
      {"def_double", "0.5", true, "0.500000"},
      {"def_text", "any thing", true, "any thing"},
  };
  // Calls parse directly, and rows build on each other: a refused row must show the value left by
  // the row before it. So "2147483648", one above the int32 maximum, still formats as -2147483648.
  // Unrecognized bool text such as "on" is not refused but stored as false.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- '" + c.text + "'");
    const qel::cvar::FlagEntry* e = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parse(c.text), c.ok);
    EXPECT_EQ(e->format(), c.formatted);
  }
  qel::cvar::ResetAllToDefaults();
  // The default is kept as formatted text, with six decimals for a double, and the parses above do
  // not alter it.
  EXPECT_EQ(qel::cvar::GetFlagInfo("def_double")->default_value, "60.000000");
  EXPECT_EQ(qel::cvar::GetFlagInfo("def_bool")->default_value, "false");
}

TEST(CvarDefinitions, QueryConversions) {
  qel::cvar::SetFlagByName("def_text", "2.5x");
  // Query takes the leading number from "2.5x", while ParseDouble refuses the same text because of
  // the trailing letter.
  EXPECT_EQ(qel::cvar::Query<double>("def_text"), 2.5);
  double out = 0;
  EXPECT_FALSE(qel::cvar::ParseDouble("2.5x", out));
  // A value other than zero shows that a failed parse leaves the output untouched.
  out = 7;
  EXPECT_FALSE(qel::cvar::ParseDouble("", out));
  EXPECT_EQ(out, 7);
  // An unknown name yields the type's zero value, so the result alone cannot tell it from a
  // setting that holds 0.
  EXPECT_EQ(qel::cvar::Query<int>("no_such_setting"), 0);
  EXPECT_EQ(qel::cvar::Query<std::string>("no_such_setting"), "");
  qel::cvar::SetFlagByName("def_text", "99999999999");
  EXPECT_EQ(qel::cvar::Query<int>("def_text"), 0);  // overflows int
  EXPECT_EQ(qel::cvar::Query<long long>("def_text"), 99999999999LL);
  qel::cvar::SetFlagByName("def_text", "-5");
  // A negative number gives 0 instead of wrapping round to 4294967291.
  EXPECT_EQ(qel::cvar::Query<unsigned int>("def_text"), 0u);
  EXPECT_EQ(qel::cvar::Query<int>("def_text"), -5);
  qel::cvar::SetFlagByName("def_text", "yes");
  EXPECT_TRUE(qel::cvar::Query<bool>("def_text"));
  qel::cvar::ResetAllToDefaults();
}

}  // namespace

// These can stand below the tests because the tests reach them only by name at run time.
QEL_DEFINE_BOOL(def_bool, false, "TestDefs", "bool");
QEL_DEFINE_INT32(def_int, 0, "TestDefs", "int");
QEL_DEFINE_UINT32(def_uint, 0, "TestDefs", "uint");
QEL_DEFINE_DOUBLE(def_double, 60, "TestDefs", "double");
QEL_DEFINE_STRING(def_text, "", "TestDefs", "text");
