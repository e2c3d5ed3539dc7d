#pragma once

// The player's settings overlay: a controller-friendly menu over the game
// with the local profile (which profile, its gamertag, whether it is signed
// in), a fixed short list of settings, and Restart, Quit and Close.
//
// Rows, top to bottom: "Profile" (a list of the profiles), "Gamertag" (a
// text field), "Signed in" (a switch), "Apply profile"; one row per listed
// setting that the running program registers (a switch for a boolean, a
// choice for a setting with allowed values, a field for a number or a
// text); "Restart", "Quit", "Close". The mouse and keyboard work as in any
// ImGui window; a gamepad moves between rows with the D-pad (or the left
// stick), adjusts numbers with left and right, accepts with A and goes back
// with B. A changed setting is applied at once (SetFlagByName) and saved
// into the overlay's settings file; a refused value changes neither.
//
// The application owns the overlay; it is made hidden and shown with Show.
// Everything, the callbacks included, runs on the UI thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qel/ui/imgui_dialog.h"

namespace qel::ui {

struct SimpleProfileInfo {
  std::string id;
  std::string gamertag;
  bool signed_in = false;
};

struct SimpleProfileState {
  std::vector<SimpleProfileInfo> profiles;  // in the store's order
  std::int32_t selected_index = 0;
};

// One read of the controllers, in host byte order.
struct SimpleSettingsGamepad {
  bool connected = false;
  std::uint16_t buttons = 0;  // the console's gamepad button bits
  std::int16_t left_stick_x = 0;
  std::int16_t left_stick_y = 0;
};

// Creates the settings file with the overlay's settings (those the program
// registers) and their current values when no file is at that path; an
// existing file is left as it is.
void EnsureSimpleSettingsConfig(const std::filesystem::path& path);

class SimpleSettingsDialog : public ImGuiDialog {
 public:
  using ProfileStateFunction = std::function<SimpleProfileState()>;
  using ProfileApplyFunction =
      std::function<void(std::int32_t index, const std::string& gamertag, bool signed_in)>;
  using ActionFunction = std::function<void()>;
  using GamepadFunction = std::function<SimpleSettingsGamepad()>;

  // The gamepad buttons the overlay reads.
  static constexpr std::uint16_t kButtonDpadUp = 0x0001;
  static constexpr std::uint16_t kButtonDpadDown = 0x0002;
  static constexpr std::uint16_t kButtonDpadLeft = 0x0004;
  static constexpr std::uint16_t kButtonDpadRight = 0x0008;
  static constexpr std::uint16_t kButtonA = 0x1000;
  static constexpr std::uint16_t kButtonB = 0x2000;

  // Any function may be empty. Made hidden.
  SimpleSettingsDialog(ImGuiDrawer* imgui_drawer, std::filesystem::path settings_path,
                       ProfileStateFunction profile_state, ProfileApplyFunction profile_apply,
                       ActionFunction close, ActionFunction quit, ActionFunction restart,
                       GamepadFunction gamepad);
  ~SimpleSettingsDialog() override;

  // Shows the overlay with the profiles and the setting values read afresh.
  void Show();
  // When visible: hides it and calls the close function; else nothing.
  void Hide();
  // Closes an open list; at the top level hides as Hide does.
  void NavigateBack();

  bool visible() const { return visible_; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  enum class RowKind {
    kProfile,
    kGamertag,
    kSignedIn,
    kApplyProfile,
    kSetting,
    kRestart,
    kQuit,
    kClose,
  };
  enum class Editor { kSwitch, kChoice, kNumber, kText };
  struct SettingRow {
    std::string name;
    std::string label;
    Editor editor = Editor::kText;
    bool integer = false;  // a number without a fraction
    bool needs_restart = false;
    std::vector<std::string> choices;
    std::string value;  // the current value as text
    char edit[64] = {};
  };
  struct Row {
    RowKind kind;
    std::size_t setting = 0;  // index into settings_ for kSetting
  };

  void ReloadSettings();
  void SelectProfile(std::int32_t index);
  void ApplySetting(SettingRow& setting, const std::string& value);
  void HandleGamepad();
  void MoveFocus(int delta);
  void Accept(std::size_t row);
  void Adjust(std::size_t row, int direction);
  void OpenList(std::size_t row);
  // What a click on a list's button does: opens it, or closes it when open.
  void ToggleList(std::size_t row);
  std::size_t ListSize(std::size_t row) const;
  void ChooseFromList(std::size_t row, std::size_t item);

  void DrawRow(std::size_t row);
  void DrawList(std::size_t row);
  bool RowButton(std::size_t row, const std::string& text);

  std::filesystem::path settings_path_;
  ProfileStateFunction profile_state_;
  ProfileApplyFunction profile_apply_;
  ActionFunction close_;
  ActionFunction quit_;
  ActionFunction restart_;
  GamepadFunction gamepad_;

  bool visible_ = false;
  SimpleProfileState profile_state_value_;
  std::int32_t profile_index_ = 0;
  char gamertag_[16] = {};  // 15 characters, as the console allows
  bool signed_in_ = false;

  std::vector<SettingRow> settings_;
  std::vector<Row> rows_;
  std::size_t focused_row_ = 0;
  bool scroll_to_focus_ = false;
  // A press of A on a field gives it the keyboard in the next draw.
  bool focus_text_field_ = false;
  // The row whose list is open, or -1; the highlighted item in it.
  std::int32_t open_list_row_ = -1;
  std::size_t list_cursor_ = 0;
  std::uint16_t previous_buttons_ = 0;
  // The last refusal, shown under the rows until the next change.
  std::string message_;
};

}  // namespace qel::ui
