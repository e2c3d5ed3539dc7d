// The setting browser: what it lists, what it shows, and its edits.

#include "qel/ui/settings_dialog.h"

#include <gtest/gtest.h>

#include <string>

#include "dialog_test_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/temp_dir.h"
#include "qel_test/toml_python.h"

// The default 3 and the range 0 to 10 serve the edit test, where 7 is accepted and 99 refused.
// Both settings share the prefix "browser_test", so one filter text finds them.
QEL_DEFINE_INT32(browser_test_level, 3, "Test/Browser", "A level").range(0, 10);
QEL_DEFINE_STRING(browser_test_token, "s3cret", "Test/Browser", "A token").secret();

namespace qel::ui_test {
namespace {

class SettingsBrowserTest : public DialogTest {
 protected:
  ~SettingsBrowserTest() override {
    // The dialog goes first, so none is open while the settings return to their defaults. Without
    // the resets, an edited value would carry over into later tests.
    browser_.reset();
    cvar::ResetToDefault("browser_test_level");
    cvar::ResetToDefault("browser_test_token");
  }
  ui::SettingsDialog& Open() {
    browser_ = std::make_unique<ui::SettingsDialog>(drawer_.get(), config_path_);
    Frame(2);
    return *browser_;
  }
  void Filter(std::string_view text) {
    EXPECT_TRUE(Click("type to filter"));  // the empty field's hint
    TypeText(text);
    Frame();
  }

  test::TempDir dir_;
  // Members are initialised in the order of declaration, so dir_ has to stay above this path.
  const std::filesystem::path config_path_ = dir_ / "app.toml";
  std::unique_ptr<ui::SettingsDialog> browser_;
};

TEST_F(SettingsBrowserTest, EverySettingUnderItsCategoryWithSecretsMasked) {
  ui::SettingsDialog& browser = Open();
  int listed = 0;
  for (const std::string& name : cvar::ListFlags()) {
    SCOPED_TRACE(name);
    const cvar::FlagEntry* entry = cvar::GetFlagInfo(name);
    ASSERT_NE(entry, nullptr);
    // Counting the matches catches a setting listed twice as well as one left out.
    int found = 0;
    for (const auto& category : browser.categories()) {
      for (const auto& item : category.items) {
        if (item.name != name) continue;
        ++found;
        EXPECT_EQ(category.name, entry->category);
        EXPECT_EQ(item.shown_value, cvar::DisplayValue(*entry, cvar::GetFlagByName(name)));
      }
    }
    EXPECT_EQ(found, 1);
    ++listed;
  }
  // Guards against an empty list, with which the loop above would check nothing and pass.
  EXPECT_GT(listed, 2);

  Filter("browser_test");
  for (const char* text :
       {"Test/Browser", "browser_test_level", "browser_test_token", "********"}) {
    EXPECT_TRUE(Shows(text)) << text;
  }
  EXPECT_FALSE(Shows("s3cret"));
  EXPECT_FALSE(Shows("fullscreen"));
}

TEST_F(SettingsBrowserTest, AcceptedValuesAreAppliedAndSavedRefusedOnesSaySo) {
  Open();
  Filter("browser_test_level");
  ASSERT_EQ(capture_.Count("3"), 2);  // the value, then its field
  // Matches are counted from zero, so 1 is the second "3", the edit field.
  ASSERT_TRUE(Click("3", 1));
  TypeText("7");
  Press(0x0D);
  EXPECT_EQ(QEL_FLAG(browser_test_level).load(), 7);
  // Only the edited setting is in the file; the token, still at its default, is not written.
  EXPECT_EQ(test::ReadTomlWithPython(config_path_), "browser_test_level=7\n");
  EXPECT_TRUE(Shows("browser_test_level = 7"));

  // The raw bytes are kept to show that a refused value leaves the file as it was.
  const std::string saved = test::TempDir::ReadFile(config_path_);
  ASSERT_TRUE(Click("7", capture_.Count("7") - 1));  // the field comes last
  TypeText("99");
  Press(0x0D);
  Frame();
  EXPECT_EQ(QEL_FLAG(browser_test_level).load(), 7);
  EXPECT_EQ(test::TempDir::ReadFile(config_path_), saved);
  EXPECT_TRUE(Shows("Refused: \"99\" is not a valid value for browser_test_level."));
}

}  // namespace
}  // namespace qel::ui_test
