// The player's settings overlay, driven by mouse, keyboard and a scripted
// gamepad and read back from the drawn text, and its settings file.

#include "qel/ui/simple_settings_dialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dialog_test_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/temp_dir.h"
#include "qel_test/toml_python.h"
#include "ui/simple_settings_list.h"

// Settings of the program and of its application base, which these tests do
// not link: stand-ins under their names. "fullscreen" is the runtime's own.
QEL_DEFINE_STRING(gpu_backend, "auto", "GPU", "Graphics API")
    .allowed({"auto", "d3d12", "vulkan"})
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_DOUBLE(sorvane_field_of_view, 70.0, "Sorvane", "Field of view").range(40.0, 120.0);
QEL_DEFINE_BOOL(sorvane_ultrawide, false, "Sorvane", "Ultrawide frustum");

namespace qel::ui_test {
namespace {

using Overlay = ui::SimpleSettingsDialog;
using Applied = std::tuple<std::int32_t, std::string, bool>;

constexpr const char* kStandIns[] = {"fullscreen", "gpu_backend", "sorvane_field_of_view",
                                     "sorvane_ultrawide"};

class SimpleSettingsTest : public DialogTest {
 protected:
  SimpleSettingsTest() {
    profiles_.profiles = {
        {"player", "Player", true}, {"p2", "Second", true}, {"p3", "Third", false}};
  }
  ~SimpleSettingsTest() override {
    overlay_.reset();
    for (const char* name : kStandIns) cvar::ResetToDefault(name);
  }

  Overlay& Open() {
    overlay_ = std::make_unique<Overlay>(
        drawer_.get(), settings_path_,
        [this] {
          ++state_calls_;
          return profiles_;
        },
        [this](std::int32_t index, const std::string& gamertag, bool signed_in) {
          applied_.emplace_back(index, gamertag, signed_in);
        },
        [this] { ++closes_; }, [this] { ++quits_; }, [this] { ++restarts_; },
        [this] { return pad_; });
    return *overlay_;
  }
  void ShowAndDraw() {
    overlay_->Show();
    Frame(2);  // the first frame sizes the window
  }
  // Presses and releases gamepad buttons, one frame each.
  void PadPress(std::uint16_t buttons) {
    pad_.buttons = buttons;
    Frame();
    pad_.buttons = 0;
    Frame();
  }

  test::TempDir dir_;
  const std::filesystem::path settings_path_ = dir_ / "settings.toml";
  ui::SimpleProfileState profiles_;
  ui::SimpleSettingsGamepad pad_{true, 0, 0, 0};
  std::unique_ptr<Overlay> overlay_;
  int state_calls_ = 0, closes_ = 0, quits_ = 0, restarts_ = 0;
  std::vector<Applied> applied_;
};

TEST_F(SimpleSettingsTest, ShowHideAndNavigateBack) {
  Overlay& overlay = Open();
  EXPECT_FALSE(overlay.visible());
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_EQ(state_calls_, 0);

  ShowAndDraw();
  EXPECT_TRUE(overlay.visible());
  EXPECT_EQ(state_calls_, 1);
  for (const char* text : {"Settings", "Profile", "Player", "Gamertag", "Signed in",
                           "Apply profile", "Fullscreen", "Graphics API", "(after restart)",
                           "Field of view", "70.000000", "Ultrawide", "Restart", "Quit", "Close"}) {
    EXPECT_TRUE(Shows(text)) << text;
  }
  // Not registered in this program.
  EXPECT_FALSE(Shows("Show FPS counter"));

  overlay.Hide();
  EXPECT_FALSE(overlay.visible());
  EXPECT_TRUE(drawer_->dialogs().empty());
  EXPECT_EQ(closes_, 1);
  overlay.Hide();
  EXPECT_EQ(closes_, 1);

  // Values are read afresh on each Show.
  ASSERT_TRUE(cvar::SetFlagByName("sorvane_field_of_view", "85"));
  ShowAndDraw();
  EXPECT_EQ(state_calls_, 2);
  EXPECT_TRUE(Shows("85.000000"));

  ASSERT_TRUE(Click("Player"));  // the profile row's list
  Frame();
  EXPECT_TRUE(Shows("Third"));
  overlay.NavigateBack();
  Frame();
  EXPECT_FALSE(Shows("Third"));
  EXPECT_TRUE(overlay.visible());
  EXPECT_EQ(closes_, 1);
  overlay.NavigateBack();
  EXPECT_FALSE(overlay.visible());
  EXPECT_EQ(closes_, 2);
}

TEST_F(SimpleSettingsTest, ProfileApplyQuitAndRestartByMouseAndKeyboard) {
  Open();
  ShowAndDraw();
  ASSERT_TRUE(Click("Player"));
  Frame();
  ASSERT_TRUE(Click("Second"));
  Frame();
  // The profile row and the gamertag field both show the chosen profile.
  ASSERT_EQ(capture_.Count("Second"), 2);
  ASSERT_TRUE(Click("Second", 1));
  TypeText("NewTag");
  ASSERT_TRUE(Click("On"));  // the first switch is "Signed in"
  Frame();
  ASSERT_TRUE(Click("Apply profile"));
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], Applied(1, "NewTag", false));

  Frame();
  ASSERT_TRUE(Click("Quit"));
  Frame();
  ASSERT_TRUE(Click("Restart"));
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(applied_.size(), 1u);
}

TEST_F(SimpleSettingsTest, GamepadMovesAcceptsAndGoesBack) {
  Overlay& overlay = Open();
  ShowAndDraw();
  // A on the first row opens its list; B closes only the list.
  PadPress(Overlay::kButtonA);
  EXPECT_TRUE(Shows("Third"));
  PadPress(Overlay::kButtonB);
  EXPECT_FALSE(Shows("Third"));
  EXPECT_TRUE(overlay.visible());
  // Again, and choose the second profile.
  PadPress(Overlay::kButtonA);
  PadPress(Overlay::kButtonDpadDown);
  PadPress(Overlay::kButtonA);
  EXPECT_FALSE(Shows("Third"));
  // Down twice reaches the third row, "Signed in": A switches it off.
  PadPress(Overlay::kButtonDpadDown);
  PadPress(Overlay::kButtonDpadDown);
  PadPress(Overlay::kButtonA);
  PadPress(Overlay::kButtonDpadDown);
  PadPress(Overlay::kButtonA);
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], Applied(1, "Second", false));
  // A disconnected pad does nothing.
  pad_.connected = false;
  PadPress(Overlay::kButtonB);
  EXPECT_TRUE(overlay.visible());
  pad_.connected = true;
  PadPress(Overlay::kButtonB);
  EXPECT_FALSE(overlay.visible());
  EXPECT_EQ(closes_, 1);
}

TEST_F(SimpleSettingsTest, EditsAreAppliedAndSavedAndRefusalsChangeNothing) {
  Open();
  ShowAndDraw();
  // A number typed into its field.
  ASSERT_TRUE(Click("70.000000"));
  TypeText("90");
  Press(0x0D);
  EXPECT_EQ(QEL_FLAG(sorvane_field_of_view).load(), 90.0);
  // A switch and a choice.
  ASSERT_TRUE(Click("Off"));  // Ultrawide (Signed in and Fullscreen are on)
  Frame();
  ASSERT_TRUE(Click("auto"));
  Frame();
  ASSERT_TRUE(Click("vulkan"));
  Frame();
  EXPECT_TRUE(QEL_FLAG(sorvane_ultrawide).load());
  EXPECT_EQ(QEL_FLAG(gpu_backend).get(), "vulkan");
  const std::string saved = test::TempDir::ReadFile(settings_path_);
  EXPECT_EQ(test::ReadTomlWithPython(settings_path_),
            "gpu_backend='vulkan'\nsorvane_field_of_view=90.0\nsorvane_ultrawide=True\n");

  // Out of the setting's range.
  ASSERT_TRUE(Click("90.000000"));
  TypeText("500");
  Press(0x0D);
  Frame();
  EXPECT_EQ(QEL_FLAG(sorvane_field_of_view).load(), 90.0);
  EXPECT_EQ(test::TempDir::ReadFile(settings_path_), saved);
  EXPECT_TRUE(Shows("\"500\" is not a valid value for Field of view."));
  EXPECT_TRUE(Shows("90.000000"));
}

TEST_F(SimpleSettingsTest, EnsureConfigWritesTheListOnlyWhenTheFileIsMissing) {
  // Every listed setting this program registers, and nothing else.
  std::set<std::string> expected_keys;
  for (const auto& listed : ui::internal::SimpleSettingsList()) {
    if (cvar::GetFlagInfo(listed.name)) expected_keys.insert(listed.name);
  }
  ASSERT_TRUE(cvar::SetFlagByName("sorvane_field_of_view", "64"));
  ui::EnsureSimpleSettingsConfig(settings_path_);
  std::istringstream lines(test::ReadTomlWithPython(settings_path_));
  std::set<std::string> keys;
  std::vector<std::string> values;
  for (std::string line; std::getline(lines, line);) {
    keys.insert(line.substr(0, line.find('=')));
    values.push_back(line);
  }
  EXPECT_EQ(keys, expected_keys);
  for (const char* line : {"fullscreen=True", "gpu_backend='auto'", "sorvane_field_of_view=64.0",
                           "sorvane_ultrawide=False"}) {
    EXPECT_NE(std::find(values.begin(), values.end(), line), values.end()) << line;
  }

  // The file holds what the settings were: loading it brings them back.
  ASSERT_TRUE(cvar::SetFlagByName("sorvane_field_of_view", "100"));
  ASSERT_TRUE(cvar::SetFlagByName("sorvane_ultrawide", "true"));
  cvar::LoadConfig(settings_path_.string());
  EXPECT_EQ(QEL_FLAG(sorvane_field_of_view).load(), 64.0);
  EXPECT_FALSE(QEL_FLAG(sorvane_ultrawide).load());

  // An existing file keeps its bytes.
  const std::filesystem::path kept = dir_.WriteFile("kept.toml", "# mine\nsorvane_ultrawide = 1\n");
  ui::EnsureSimpleSettingsConfig(kept);
  EXPECT_EQ(test::TempDir::ReadFile(kept), "# mine\nsorvane_ultrawide = 1\n");
}

}  // namespace
}  // namespace qel::ui_test
