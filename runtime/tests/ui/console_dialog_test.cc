// The console: the captured lines it shows, its filters, its commands typed
// into its command line, their replies and the command history.

#include "qel/ui/console_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "dialog_test_fixture.h"
#include "qel/core/cvar.h"
#include "qel/core/log_capture_sink.h"
#include "qel_test/imgui_text_capture.h"

QEL_DEFINE_INT32(console_test_level, 7, "Test", "A setting for the console tests").range(0, 100);
QEL_DEFINE_STRING(console_test_text, "", "Test", "An empty text setting");
QEL_DEFINE_STRING(console_test_token, "hunter2", "Test", "A secret token").secret();

namespace qel::ui_test {
namespace {

using qel::LogEntry;

class ConsoleTest : public DialogTest {
 protected:
  ConsoleTest() : sink_(std::make_shared<LogCaptureSink>()) {
    sink_->set_pattern("%v");
    for (const char* name : {"gpu", "apu", "core"}) {
      loggers_.push_back(std::make_shared<spdlog::logger>(name, sink_));
      loggers_.back()->set_level(spdlog::level::trace);
    }
  }
  ~ConsoleTest() override {
    console_.reset();
    cvar::ResetToDefault("console_test_level");
    cvar::ResetToDefault("console_test_text");
    cvar::ResetToDefault("console_test_token");
  }

  spdlog::logger& gpu() { return *loggers_[0]; }
  spdlog::logger& apu() { return *loggers_[1]; }

  void Open(bool with_sink = true) {
    console_ = std::make_unique<ui::ConsoleDialog>(drawer_.get(), with_sink ? sink_ : nullptr);
    Frame(3);  // the command line takes the keyboard
  }

  // Types a command line and presses Enter.
  void Run(const std::string& command) {
    TypeText(command);
    Press(0x0D);
    Frame();
  }

  // The replies at the end of the view.
  std::vector<LogEntry> Replies() const {
    std::vector<LogEntry> replies;
    for (const LogEntry& entry : console_->entries()) {
      if (entry.category == "console") replies.push_back(entry);
    }
    return replies;
  }
  std::string LastReply() const {
    std::vector<LogEntry> replies = Replies();
    return replies.empty() ? std::string() : replies.back().message;
  }

  std::shared_ptr<LogCaptureSink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
  std::unique_ptr<ui::ConsoleDialog> console_;
};

TEST_F(ConsoleTest, ShowsTheNewest2048CapturedLinesThenItsReplies) {
  for (int i = 0; i < 2100; ++i) gpu().info("line {}", i);
  Open();
  ASSERT_EQ(console_->entries().size(), 2048u);
  EXPECT_EQ(console_->entries().front().message, "line 52");
  EXPECT_EQ(console_->entries().back().message, "line 2099");

  Run("no_such_setting_here");
  ASSERT_EQ(console_->entries().size(), 2049u);
  const LogEntry& reply = console_->entries().back();
  EXPECT_EQ(reply.message, "[console] unknown cvar: no_such_setting_here");
  EXPECT_EQ(reply.category, "console");
  EXPECT_EQ(reply.level, 3);

  // New lines go before the replies; the oldest leave.
  apu().warn("after the reply");
  Frame();
  ASSERT_EQ(console_->entries().size(), 2049u);
  EXPECT_EQ(console_->entries()[0].message, "line 53");
  EXPECT_EQ(console_->entries()[2047].message, "after the reply");
  EXPECT_EQ(console_->entries()[2048].message, reply.message);
}

TEST_F(ConsoleTest, RepliesShowWithoutACapturedLineOrASink) {
  gpu().info("before");
  Open();
  Run("console_test_level");
  EXPECT_EQ(LastReply(), "[console] console_test_level = 7");

  console_.reset();
  Open(/*with_sink=*/false);
  EXPECT_TRUE(console_->entries().empty());
  Run("console_test_level");
  ASSERT_EQ(console_->entries().size(), 1u);
  EXPECT_EQ(console_->entries()[0].message, "[console] console_test_level = 7");
}

TEST_F(ConsoleTest, HelpAndQuestionMarkListEverySettingAndHelpIsUnknown) {
  Open();
  Run("help");
  const std::vector<LogEntry> help = Replies();
  std::vector<std::string> names = cvar::ListFlags();
  ASSERT_EQ(help.size(), names.size());
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < help.size(); ++i) {
    ASSERT_EQ(help[i].message.rfind("  " + names[i], 0), 0u) << help[i].message;
    EXPECT_EQ(help[i].level, 2);
  }
  auto line_of = [&](const std::string& name) {
    for (const LogEntry& entry : help) {
      if (entry.message.rfind("  " + name + " = ", 0) == 0) return entry.message;
    }
    return std::string();
  };
  EXPECT_EQ(line_of("console_test_level"),
            "  console_test_level = 7  (A setting for the console tests)");
  EXPECT_EQ(line_of("console_test_text"), "  console_test_text =   (An empty text setting)");

  Run("?");
  const std::vector<LogEntry> both = Replies();
  ASSERT_EQ(both.size(), 2 * help.size());
  for (std::size_t i = 0; i < help.size(); ++i) {
    EXPECT_EQ(both[help.size() + i].message, help[i].message);
  }

  Run("Help");
  EXPECT_EQ(LastReply(), "[console] unknown cvar: Help");
}

TEST_F(ConsoleTest, SetAndQueryRepliesFollowTheSetting) {
  Open();
  struct Case {
    const char* command;
    const char* reply;
    std::int32_t level;
    std::int32_t value_after;
  } cases[] = {
      {"console_test_level 42", "[console] console_test_level = 42", 2, 42},
      {"  console_test_level  ", "[console] console_test_level = 42", 2, 42},
      {"console_test_level     17", "[console] console_test_level = 17", 2, 17},
      {"console_test_level 500", "[console] unknown cvar: console_test_level", 3, 17},
      {"console_test_level banana", "[console] unknown cvar: console_test_level", 3, 17},
      {"no_such_setting_x 1", "[console] unknown cvar: no_such_setting_x", 3, 17},
      {"no_such_setting_x", "[console] unknown cvar: no_such_setting_x", 3, 17},
      {"console_test_text", "[console] console_test_text = ", 2, 17},
      {"console_test_text two  words", "[console] console_test_text = two  words", 2, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Run(c.command);
    std::vector<LogEntry> replies = Replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().message, c.reply);
    EXPECT_EQ(replies.back().level, c.level);
    EXPECT_EQ(QEL_FLAG(console_test_level).load(), c.value_after);
    EXPECT_STREQ(console_->input().data(), "");  // the command line is cleared
  }
  EXPECT_EQ(QEL_FLAG(console_test_text).get(), "two  words");
  EXPECT_EQ(console_->history()[1], "console_test_level");  // stored without the blanks
}

TEST_F(ConsoleTest, SecretSettingsAreMaskedInTheListingAndTheReplies) {
  Open();
  Run("help");
  Run("console_test_token");
  Run("console_test_token sw0rdfish");
  EXPECT_EQ(QEL_FLAG(console_test_token).get(), "sw0rdfish");
  Run("console_test_token");

  const std::string masked(cvar::kMaskedValue);
  std::vector<std::string> token_lines;
  for (const LogEntry& entry : Replies()) {
    EXPECT_EQ(entry.message.find("hunter2"), std::string::npos) << entry.message;
    EXPECT_EQ(entry.message.find("sw0rdfish"), std::string::npos) << entry.message;
    if (entry.message.find("console_test_token") != std::string::npos) {
      token_lines.push_back(entry.message);
    }
  }
  EXPECT_EQ(token_lines, (std::vector<std::string>{
                             "  console_test_token = " + masked + "  (A secret token)",
                             "[console] console_test_token = " + masked,
                             "[console] console_test_token = " + masked,
                             "[console] console_test_token = " + masked,
                         }));
}

TEST_F(ConsoleTest, HistoryKeeps32CommandsWithoutRepeatingTheLast) {
  Open();
  Run("first_command");
  Run("first_command");
  Run("  first_command ");
  ASSERT_EQ(console_->history().size(), 1u);
  for (int i = 1; i <= 32; ++i) Run("command_" + std::to_string(i));
  ASSERT_EQ(console_->history().size(), 32u);
  EXPECT_EQ(console_->history().front(), "command_1");
  EXPECT_EQ(console_->history().back(), "command_32");
  Run("command_5");  // not the newest: stored again
  EXPECT_EQ(console_->history().back(), "command_5");
  EXPECT_EQ(console_->history().front(), "command_2");
}

TEST_F(ConsoleTest, UpAndDownWalkTheHistory) {
  Open();
  TypeText("draft");
  Press(0x26);  // Up with an empty history
  EXPECT_STREQ(console_->input().data(), "draft");
  Press(0x08);
  Press(0x08);
  Press(0x08);
  Press(0x08);
  Press(0x08);
  ASSERT_STREQ(console_->input().data(), "");

  Run("older");
  Run("newer");
  struct Step {
    ui::VirtualKey key;
    const char* expected;
  } steps[] = {
      {0x26, "newer"}, {0x26, "older"}, {0x26, "older"},  // stays at the oldest
      {0x28, "newer"}, {0x28, ""},      {0x28, ""},       // browsing ended
      {0x26, "newer"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expected);
    Press(step.key);
    EXPECT_STREQ(console_->input().data(), step.expected);
  }
  Press(0x0D);  // runs the recalled command
  EXPECT_EQ(LastReply(), "[console] unknown cvar: newer");
}

TEST_F(ConsoleTest, FiltersChooseTheLinesShown) {
  sink_->set_pattern("%n:%v");
  gpu().trace("gpu trace");
  gpu().error("gpu error");
  apu().info("apu info");
  auto nameless = std::make_shared<spdlog::logger>("", sink_);
  nameless->error("nameless error");
  Open();
  Run("console_test_level");  // an info reply
  Run("no_such_setting_y");   // a warn reply
  test::ImGuiTextCapture capture(*drawer_);
  Frame(2);

  EXPECT_EQ(console_->category_enabled(),
            (std::map<std::string, bool>{{"apu", true}, {"gpu", true}}));
  EXPECT_TRUE(capture.Contains("gpu:gpu trace")) << capture.last_frame();
  EXPECT_TRUE(capture.Contains("apu:apu info"));
  EXPECT_FALSE(capture.Contains("nameless error"));  // no category: never shown
  // Check boxes in alphabetical order.
  EXPECT_TRUE(std::regex_search(capture.last_frame(), std::regex("Categories: +apu +gpu")))
      << capture.last_frame();

  console_->SetCategoryEnabled("gpu", false);
  console_->SetCategoryEnabled("apu", false);
  Frame();
  EXPECT_FALSE(capture.Contains("gpu:"));
  EXPECT_FALSE(capture.Contains("apu:"));
  EXPECT_TRUE(capture.Contains("[console] console_test_level = 7"));
  EXPECT_TRUE(capture.Contains("[console] unknown cvar: no_such_setting_y"));

  console_->SetCategoryEnabled("gpu", true);
  console_->SetLevelFilter(4);  // error
  Frame();
  EXPECT_TRUE(capture.Contains("error"));
  EXPECT_TRUE(capture.Contains("gpu:gpu error"));
  EXPECT_FALSE(capture.Contains("gpu trace"));
  EXPECT_FALSE(capture.Contains("[console]"));  // info and warn replies

  // An unticked category keeps its state when its lines leave the ring.
  console_->SetLevelFilter(0);
  for (std::size_t i = 0; i < LogCaptureSink::kCapacity; ++i) gpu().info("{}", i);
  Frame();
  EXPECT_EQ(console_->category_enabled(),
            (std::map<std::string, bool>{{"apu", false}, {"gpu", true}}));
}

TEST_F(ConsoleTest, CoversTheLowerPartOfTheWindow) {
  Open();
  drawer_->GetIO();
  ImGuiWindow* window = ImGui::FindWindowByName("Console##qel");
  ASSERT_NE(window, nullptr);
  EXPECT_FLOAT_EQ(window->Pos.x, 0.0f);
  EXPECT_FLOAT_EQ(window->Pos.y, std::floor(720.0f - 0.45f * 720.0f));
  EXPECT_FLOAT_EQ(window->Size.x, 1280.0f);
  EXPECT_FLOAT_EQ(window->Size.y, std::floor(0.45f * 720.0f));
  EXPECT_TRUE(console_->WantsContinuousRepaint());
  EXPECT_TRUE(io().WantTextInput);  // the command line has the keyboard
}

}  // namespace
}  // namespace qel::ui_test
