// The demo path's gameplay input script: the parser's steps and refusals,
// and the worker's course on a test clock, its steps read back through
// XamInputGetState.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/demo_path.h"
#include "demo_path_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scripted_input_driver.h"

namespace sorvane::demo_path {
namespace {

using qel::test::Pad;

// Tests the gameplay input script in two halves: what the parser makes of a text, and what the
// worker does with the parsed steps. Parser rows compare the steps, reduced to token name and
// delay, or the warning. The worker runs on the test's own thread with a false clock: each sleep
// polls the pad as the game would, calls the test's hook and then moves the time on. Waits
// therefore take no real time and the expected times are exact. The presence context must read 1
// before the worker plays a step.
struct Expected {
  std::string token;
  std::int32_t delay_ms;
};

std::vector<Expected> StepsOf(const GameplayInputScript& script) {
  std::vector<Expected> steps;
  for (const GameplayInputStep& step : script.steps) {
    steps.push_back({std::string(step.token->name), step.delay_ms});
  }
  return steps;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.token == b.token && a.delay_ms == b.delay_ms;
}

// gtest finds this by argument-dependent lookup and prints a step as "rt:1500"; without it a
// failed comparison would show raw bytes.
void PrintTo(const Expected& step, std::ostream* os) {
  *os << step.token << ":" << step.delay_ms;
}

TEST(GameplayInputScript, ItemsBecomeStepsWithTheirDelays) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // An item without a delay takes the default of 600, and blank items are dropped. A delay is read
  // up to the first character that is not a digit, so "a:12ab" gives 12 and "x:1:2" gives 1. One
  // too large for 32 bits stops at the maximum.
  struct Row {
    const char* text;
    std::vector<Expected> steps;
  } rows[] = {
      {"start, a ,rt:1500", {{"start", 600}, {"a", 600}, {"rt", 1500}}},
      {"a,,b", {{"a", 600}, {"b", 600}}},
      {"\ta\t,  b ", {{"a", 600}, {"b", 600}}},
      {"a:12ab", {{"a", 12}}},
      {"a: 7,b:+3", {{"a", 7}, {"b", 3}}},
      {"x:1:2", {{"x", 1}}},
      {"y:99999999999999", {{"y", kMax}}},
      {"", {}},
      {",, ,\t,", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const GameplayInputScript script = ParseGameplayInputs(row.text, 600);
    EXPECT_EQ(script.warning, "");
    EXPECT_EQ(StepsOf(script), row.steps);
  }
  // Every token, with its buttons and triggers.
  struct Token {
    const char* name;
    std::uint16_t buttons;
    std::uint8_t left_trigger, right_trigger;
  } tokens[] = {
      {"a", 0x1000, 0, 0},     {"b", 0x2000, 0, 0},    {"x", 0x4000, 0, 0},
      {"y", 0x8000, 0, 0},     {"start", 0x0010, 0, 0}, {"back", 0x0020, 0, 0},
      {"lb", 0x0100, 0, 0},    {"rb", 0x0200, 0, 0},   {"lt", 0, 255, 0},
      {"rt", 0, 0, 255},       {"up", 0x0001, 0, 0},   {"down", 0x0002, 0, 0},
      {"left", 0x0004, 0, 0},  {"right", 0x0008, 0, 0}, {"l3", 0x0040, 0, 0},
      {"r3", 0x0080, 0, 0},
  };
  // Fails when a token is added to the program without a row here.
  ASSERT_EQ(GameplayInputTokens().size(), std::size(tokens));
  for (const Token& token : tokens) {
    SCOPED_TRACE(token.name);
    const GameplayInputScript script = ParseGameplayInputs(token.name, 50);
    ASSERT_EQ(script.steps.size(), 1u);
    EXPECT_EQ(script.steps[0].token->name, token.name);
    EXPECT_EQ(script.steps[0].token->buttons, token.buttons);
    EXPECT_EQ(script.steps[0].token->left_trigger, token.left_trigger);
    EXPECT_EQ(script.steps[0].token->right_trigger, token.right_trigger);
  }
  // A default below 1 still gives a delay.
  EXPECT_EQ(StepsOf(ParseGameplayInputs("b", 0)), (std::vector<Expected>{{"b", 1}}));
}

TEST(GameplayInputScript, ABadDelayOrAnUnknownTokenDisablesTheWholeScript) {
  // Names are matched with their case, and blanks are cut only at the ends of an item: "a :100"
  // leaves the token 'a ' with its blank. A bad delay is quoted with the whole item, an unknown
  // token by its name alone.
  struct Row {
    const char* text;
    const char* warning;
  } rows[] = {
      {"a:0", "bad delay in gameplay input token 'a:0'"},
      {"a:-5", "bad delay in gameplay input token 'a:-5'"},
      {"a, b:ms ,c", "bad delay in gameplay input token 'b:ms'"},
      {"b:", "bad delay in gameplay input token 'b:'"},
      // The delay is looked at before the token.
      {"zz:0", "bad delay in gameplay input token 'zz:0'"},
      {"a,A", "unknown gameplay input token 'A'"},
      {"Start", "unknown gameplay input token 'Start'"},
      {"a :100", "unknown gameplay input token 'a '"},
      {"a b", "unknown gameplay input token 'a b'"},
      {":5", "unknown gameplay input token ''"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const GameplayInputScript script = ParseGameplayInputs(row.text, 600);
    // The good items go too: "a, b:ms ,c" keeps neither a nor c.
    EXPECT_TRUE(script.steps.empty());
    EXPECT_EQ(script.warning,
              std::string("Sorvane demo path: ") + row.warning + " - sequence disabled");
  }
}

// The worker on a clock that moves only when it sleeps. At every sleep the
// test plays the game: it polls the pad through each step that has started.
class GameplayInputWorkerTest : public test::DemoPathTestBase {
 protected:
  // One step as the game saw it: the clock at the sleep in which it showed, the pad, and for how
  // many polls it lasted.
  struct Seen {
    std::int64_t at_ms;
    Pad pad;
    int polls;
    bool operator==(const Seen&) const = default;
  };

  WorkerClock Clock() {
    return {[this] { return now_ms_; },
            [this](std::int32_t ms) {
              sleeps_.push_back(ms);
              const Pad pad = Poll();
              // The poll above already used up one of the step's polls, hence the 1 +. PollsOf
              // reads on until the pad changes, so the step is over before the clock moves.
              if (pad != Pad{}) seen_.push_back({now_ms_, pad, 1 + PollsOf(pad)});
              // The hook sees the time at which the sleep begins. What it changes is noticed by
              // the worker only after the sleep.
              if (at_sleep_) at_sleep_(now_ms_);
              now_ms_ += ms;
            }};
  }
  // Returns when the worker has ended. A script with a warning fails here and starts no worker.
  void Run(const char* script, std::int32_t settle_ms) {
    const GameplayInputScript parsed = ParseGameplayInputs(script, 600);
    ASSERT_EQ(parsed.warning, "");
    GameplayInputWorker(parsed.steps, settle_ms, stop_, Clock());
  }
  std::int32_t LongestSleep() const {
    std::int32_t longest = 0;
    for (std::int32_t ms : sleeps_) longest = std::max(longest, ms);
    return longest;
  }

  std::int64_t now_ms_ = 0;
  std::vector<std::int32_t> sleeps_;
  std::vector<Seen> seen_;
  std::function<void(std::int64_t now_ms)> at_sleep_;
  std::atomic<bool> stop_{false};
  qel::test::LogCapture log_;
};

TEST_F(GameplayInputWorkerTest, StepsReachThePadInOrderAfterTheSettleTime) {
  SetPresence(1);
  Run("start, a ,rt:1500", 2500);
  // Buttons for 8 polls, a trigger for 16; each followed by its delay.
  EXPECT_EQ(seen_, (std::vector<Seen>{{2500, {.buttons = 0x0010}, 8},
                                      {3100, {.buttons = 0x1000}, 8},
                                      {3700, {.right_trigger = 255}, 16}}));
  // 2500 to settle, then 600 + 600 + 1500: the delay after the last step is waited out as well.
  EXPECT_EQ(now_ms_, 5200);
  // Long waits are cut into slices, which is what lets the worker notice the stop flag in time.
  EXPECT_LE(LongestSleep(), 100);
  EXPECT_TRUE(log_.Contains("Sorvane demo path: gameplay reached; injecting 3 inputs after 2500 "
                            "ms settle"));
  EXPECT_TRUE(log_.Contains("Sorvane demo path: injected gameplay input 3/3 'rt' (delay 1500 ms)"));
  EXPECT_EQ(log_.Count("Sorvane demo path: gameplay input sequence complete"), 1);
}

TEST_F(GameplayInputWorkerTest, TheSettleTimeStartsWhenGameplayIsReached) {
  at_sleep_ = [](std::int64_t now_ms) {
    // Set in the sleep from 700 to 800, so the settle time runs from 800 to 1800. The second step
    // follows 600 ms later, at 2400, and its own 50 ms end at 2450.
    if (now_ms == 700) SetPresence(1);
  };
  Run("b,lt:50", 1000);
  // Seen at the next check of the presence, 100 ms on.
  EXPECT_EQ(seen_, (std::vector<Seen>{{1800, {.buttons = 0x2000}, 8},
                                      {2400, {.left_trigger = 255}, 16}}));
  EXPECT_EQ(now_ms_, 2450);
  EXPECT_LE(LongestSleep(), 100);
}

TEST_F(GameplayInputWorkerTest, TheWorkerEndsWithin100MsOfTheStopFlag) {
  struct Row {
    const char* name;
    std::uint32_t presence;
    // Compared for equality with the start of a sleep, so it must be a time at which one begins.
    // In the last row x plays at 1500 and y at 2500, and a would be due at 3500.
    std::int64_t stop_at_ms;
    std::size_t steps_seen;
  } rows[] = {
      {"waiting for gameplay", 0, 1000, 0},
      {"settling", 1, 1200, 0},
      {"between steps", 1, 2800, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    now_ms_ = 0;
    seen_.clear();
    sleeps_.clear();
    log_.Clear();
    stop_.store(false);
    SetPresence(row.presence);
    // The hook holds references to this row, so each turn of the loop sets a new one.
    at_sleep_ = [&](std::int64_t now_ms) {
      if (now_ms == row.stop_at_ms) stop_.store(true);
    };
    Run("x:1000,y:1000,a", 1500);
    EXPECT_LE(now_ms_, row.stop_at_ms + 100);
    EXPECT_EQ(seen_.size(), row.steps_seen);
    EXPECT_FALSE(log_.Contains("gameplay input sequence complete"));
  }
}

}  // namespace
}  // namespace sorvane::demo_path
