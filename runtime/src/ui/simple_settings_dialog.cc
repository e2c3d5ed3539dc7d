/*
 * Draws the overlay in which a player picks a profile and changes a short list of settings with
 * mouse, keyboard or gamepad. Show copies the profile state and the flags and builds rows_, a flat
 * list whose setting rows carry an index into settings_. Each frame OnDraw polls the gamepad first
 * and then draws the rows; both routes feed the same Accept, ChooseFromList and ApplySetting. They
 * also share focused_row_ and open_list_row_, which are indices into rows_. Hide ends drawing and
 * tells the owner through the close callback.
 */
#include "qel/ui/simple_settings_dialog.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/ui/imgui_drawer.h"
#include "ui/setting_edit.h"
#include "ui/simple_settings_list.h"

namespace qel::ui {

namespace {

constexpr float kWindowWidth = 560.0f;
constexpr float kWidgetColumn = 240.0f;
constexpr float kTitleSize = 28.0f;
// How far the left stick must lean to count as a D-pad press.
constexpr int kStickThreshold = 16384;
const ImVec4 kFocusColor(1.0f, 1.0f, 1.0f, 0.12f);
const ImVec4 kMessageColor(1.0f, 0.45f, 0.45f, 1.0f);
const ImVec4 kHintColor(0.6f, 0.6f, 0.6f, 1.0f);

bool IsNumber(cvar::FlagType type) {
  switch (type) {
    case cvar::FlagType::kInt32:
    case cvar::FlagType::kInt64:
    case cvar::FlagType::kUint32:
    case cvar::FlagType::kUint64:
    case cvar::FlagType::kDouble:
      return true;
    default:
      return false;
  }
}

// The buttons of one read, with the left stick counted as the D-pad.
std::uint16_t PadButtons(const SimpleSettingsGamepad& pad) {
  // A pad that drops out reads as nothing held, so a button still down when it returns counts as a
  // new press.
  if (!pad.connected) return 0;
  std::uint16_t buttons = pad.buttons;
  // Positive y is up. A diagonal lean can set two directions at once: x = 20000 with y = 20000
  // gives both Right and Up.
  if (pad.left_stick_y >= kStickThreshold) buttons |= SimpleSettingsDialog::kButtonDpadUp;
  if (pad.left_stick_y <= -kStickThreshold) buttons |= SimpleSettingsDialog::kButtonDpadDown;
  if (pad.left_stick_x <= -kStickThreshold) buttons |= SimpleSettingsDialog::kButtonDpadLeft;
  if (pad.left_stick_x >= kStickThreshold) buttons |= SimpleSettingsDialog::kButtonDpadRight;
  return buttons;
}

// Copies text into a fixed buffer, cut at a character boundary.
template <std::size_t N>
void CopyToBuffer(char (&buffer)[N], const std::string& text) {
  // text[size] is the first byte left out. If it is a UTF-8 continuation byte, the cut would split
  // a character, so the cut moves back to that character's first byte. With N = 5, "abc" plus a
  // two-byte character starts at size 4, finds the second byte there, steps to 3 and copies "abc".
  // Text that fits skips the loop.
  std::size_t size = std::min(text.size(), N - 1);
  while (size > 0 && size < text.size() &&
         (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
    --size;
  }
  std::memcpy(buffer, text.data(), size);
  buffer[size] = '\0';
}

}  // namespace

SimpleSettingsDialog::SimpleSettingsDialog(ImGuiDrawer* imgui_drawer,
                                           std::filesystem::path settings_path,
                                           ProfileStateFunction profile_state,
                                           ProfileApplyFunction profile_apply, ActionFunction close,
                                           ActionFunction quit, ActionFunction restart,
                                           GamepadFunction gamepad)
    : ImGuiDialog(imgui_drawer),
      settings_path_(std::move(settings_path)),
      profile_state_(std::move(profile_state)),
      profile_apply_(std::move(profile_apply)),
      close_(std::move(close)),
      quit_(std::move(quit)),
      restart_(std::move(restart)),
      gamepad_(std::move(gamepad)) {
  // Drawing stays off until Show, which is what fills rows_ and settings_.
  SetDrawActive(false);
}

SimpleSettingsDialog::~SimpleSettingsDialog() = default;

// Starts from fresh copies each time, so profile edits that were never applied are dropped. The
// order matters: SelectProfile reads the profile state fetched just before it, and the focus is
// clamped against the rows ReloadSettings has just built.
void SimpleSettingsDialog::Show() {
  profile_state_value_ = profile_state_ ? profile_state_() : SimpleProfileState();
  SelectProfile(profile_state_value_.selected_index);
  ReloadSettings();
  open_list_row_ = -1;
  message_.clear();
  // Keeps the focus from the last showing where it still fits. Seven rows are fixed, so size() - 1
  // cannot wrap.
  focused_row_ = std::min(focused_row_, rows_.size() - 1);
  // A button held while the overlay opens (the chord that opened it) must
  // not act in its first frame.
  previous_buttons_ = gamepad_ ? PadButtons(gamepad_()) : 0;
  visible_ = true;
  SetDrawActive(true);
}

void SimpleSettingsDialog::Hide() {
  if (!visible_) return;
  // Cleared before the callback runs, so a callback that calls Hide again returns at once instead
  // of recursing.
  visible_ = false;
  open_list_row_ = -1;
  SetDrawActive(false);
  if (close_) close_();
}

// Goes back one level at a time: an open list closes first, and only the next call hides the
// overlay.
void SimpleSettingsDialog::NavigateBack() {
  if (open_list_row_ >= 0) {
    open_list_row_ = -1;
    return;
  }
  Hide();
}

// Loads the profile's gamertag and sign-in state into the editable fields, replacing what was
// typed there. An index out of range goes to the nearest end: with three profiles, -1 becomes 0
// and 5 becomes 2. The empty case must leave early, since the clamp needs an upper bound of at
// least 0.
void SimpleSettingsDialog::SelectProfile(std::int32_t index) {
  const auto& profiles = profile_state_value_.profiles;
  if (profiles.empty()) {
    profile_index_ = 0;
    gamertag_[0] = '\0';
    signed_in_ = false;
    return;
  }
  profile_index_ =
      std::clamp<std::int32_t>(index, 0, static_cast<std::int32_t>(profiles.size()) - 1);
  const SimpleProfileInfo& profile = profiles[static_cast<std::size_t>(profile_index_)];
  CopyToBuffer(gamertag_, profile.gamertag);
  signed_in_ = profile.signed_in;
}

void SimpleSettingsDialog::ReloadSettings() {
  settings_.clear();
  for (const internal::SimpleSetting& listed : internal::SimpleSettingsList()) {
    const cvar::FlagEntry* entry = cvar::GetFlagInfo(listed.name);
    if (!entry) continue;
    SettingRow row;
    row.name = listed.name;
    row.label = listed.label;
    row.needs_restart = entry->lifecycle == cvar::Lifecycle::kRequiresRestart;
    // The order decides the editor: a number with a fixed set of allowed values becomes a choice,
    // not a number field. A flag that matches none of the three tests keeps the row's default
    // editor.
    if (entry->type == cvar::FlagType::kBool) {
      row.editor = Editor::kSwitch;
    } else if (!entry->constraints.allowed_values.empty()) {
      row.editor = Editor::kChoice;
      row.choices = entry->constraints.allowed_values;
    } else if (IsNumber(entry->type)) {
      row.editor = Editor::kNumber;
      row.integer = entry->type != cvar::FlagType::kDouble;
    }
    row.value = cvar::GetFlagByName(listed.name);
    // value is the last text read from the registry; edit is the copy the text field changes while
    // typing.
    CopyToBuffer(row.edit, row.value);
    settings_.push_back(std::move(row));
  }
  rows_ = {
      {RowKind::kProfile}, {RowKind::kGamertag}, {RowKind::kSignedIn}, {RowKind::kApplyProfile}};
  // The index ties the row to its entry in settings_. With all eight settings registered, rows_[4]
  // shows settings_[0] and the list ends at rows_[14].
  for (std::size_t i = 0; i < settings_.size(); ++i) rows_.push_back({RowKind::kSetting, i});
  rows_.insert(rows_.end(), {{RowKind::kRestart}, {RowKind::kQuit}, {RowKind::kClose}});
}

// An unchanged value neither reaches the registry nor rewrites the file. Otherwise the row takes
// the registry's own text after success, and after a refusal the field falls back to the old
// value: "abc" typed over "90" leaves a message and "90" again.
void SimpleSettingsDialog::ApplySetting(SettingRow& setting, const std::string& value) {
  if (value == setting.value) {
    CopyToBuffer(setting.edit, setting.value);
    return;
  }
  if (internal::ApplyAndSaveSetting(setting.name, value, settings_path_)) {
    setting.value = cvar::GetFlagByName(setting.name);
    message_.clear();
  } else {
    message_ = fmt::format("\"{}\" is not a valid value for {}.", value, setting.label);
  }
  CopyToBuffer(setting.edit, setting.value);
}

void SimpleSettingsDialog::HandleGamepad() {
  if (!gamepad_) return;
  const std::uint16_t buttons = PadButtons(gamepad_());
  // Keeps only buttons that went down since the last read, so a held button acts once and does not
  // repeat. If Down was held and A joins it, only A is left here.
  const std::uint16_t pressed = buttons & ~previous_buttons_;
  // Stored before the early return so that releases are recorded too; otherwise a second press of
  // the same button would go unnoticed.
  previous_buttons_ = buttons;
  if (!pressed) return;
  // An open list takes all gamepad input: the row focus stays put until the list closes.
  if (open_list_row_ >= 0) {
    const auto row = static_cast<std::size_t>(open_list_row_);
    const std::size_t size = ListSize(row);
    if ((pressed & kButtonDpadUp) && list_cursor_ > 0) --list_cursor_;
    // Written as cursor + 1 < size so that an empty list does not wrap, as size - 1 would.
    if ((pressed & kButtonDpadDown) && list_cursor_ + 1 < size) ++list_cursor_;
    if ((pressed & kButtonA) && list_cursor_ < size) {
      ChooseFromList(row, list_cursor_);
    } else if (pressed & kButtonB) {
      NavigateBack();
    }
    return;
  }
  // Moves come before A, so when both arrive in one read, A acts on the row just reached.
  if (pressed & kButtonDpadUp) MoveFocus(-1);
  if (pressed & kButtonDpadDown) MoveFocus(1);
  if (pressed & kButtonDpadLeft) Adjust(focused_row_, -1);
  if (pressed & kButtonDpadRight) Adjust(focused_row_, 1);
  if (pressed & kButtonA) {
    Accept(focused_row_);
  } else if (pressed & kButtonB) {
    NavigateBack();
  }
}

void SimpleSettingsDialog::MoveFocus(int delta) {
  const auto last = static_cast<std::int64_t>(rows_.size()) - 1;
  // Computed in signed numbers: one step up from row 0 gives -1, which clamps to 0, where an
  // unsigned index would wrap. The focus stops at both ends.
  focused_row_ = static_cast<std::size_t>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(focused_row_) + delta, 0, last));
  scroll_to_focus_ = true;
}

void SimpleSettingsDialog::Accept(std::size_t row) {
  switch (rows_[row].kind) {
    case RowKind::kProfile:
      OpenList(row);
      break;
    case RowKind::kGamertag:
      // A text field can take keyboard focus only while it is being drawn, so this leaves a
      // request that DrawRow fulfils when it reaches the focused row.
      focus_text_field_ = true;
      break;
    case RowKind::kSignedIn:
      signed_in_ = !signed_in_;
      break;
    case RowKind::kApplyProfile:
      // The one place where profile edits leave the dialog; choosing a profile, typing a gamertag
      // or switching sign-in changes only local fields until then.
      if (profile_apply_) profile_apply_(profile_index_, gamertag_, signed_in_);
      break;
    case RowKind::kSetting: {
      SettingRow& setting = settings_[rows_[row].setting];
      if (setting.editor == Editor::kSwitch) {
        ApplySetting(setting, cvar::ParseBool(setting.value) ? "false" : "true");
      } else if (setting.editor == Editor::kChoice) {
        OpenList(row);
      } else {
        focus_text_field_ = true;
      }
      break;
    }
    case RowKind::kRestart:
      if (restart_) restart_();
      break;
    case RowKind::kQuit:
      if (quit_) quit_();
      break;
    case RowKind::kClose:
      Hide();
      break;
  }
}

// Steps a number by one: Right turns "1" into "2" and, for a double, 0.5 into 1.5. Other rows and
// text that does not parse are ignored. Limits are left to the registry, whose refusal
// ApplySetting reports.
void SimpleSettingsDialog::Adjust(std::size_t row, int direction) {
  if (rows_[row].kind != RowKind::kSetting) return;
  SettingRow& setting = settings_[rows_[row].setting];
  double value = 0.0;
  if (setting.editor != Editor::kNumber || !cvar::ParseDouble(setting.value, value)) return;
  value += direction;
  // An integer flag must be given text without a fraction or exponent, hence the rounding and the
  // separate formatting.
  ApplySetting(setting, setting.integer ? fmt::format("{}", std::llround(value))
                                        : cvar::FormatDouble(value));
}

// For profile and choice rows only. The cursor starts on the current entry, or on the first when
// the current value is not among the choices. As there is one open_list_row_, opening a list
// closes any other.
void SimpleSettingsDialog::OpenList(std::size_t row) {
  open_list_row_ = static_cast<std::int32_t>(row);
  list_cursor_ = 0;
  if (rows_[row].kind == RowKind::kProfile) {
    list_cursor_ = static_cast<std::size_t>(profile_index_);
  } else {
    const SettingRow& setting = settings_[rows_[row].setting];
    auto it = std::find(setting.choices.begin(), setting.choices.end(), setting.value);
    if (it != setting.choices.end()) list_cursor_ = std::size_t(it - setting.choices.begin());
  }
}

// For clicks, where a second click on the same button closes the list. The gamepad needs no
// toggle, since an open list takes its A press before Accept can see it.
void SimpleSettingsDialog::ToggleList(std::size_t row) {
  if (open_list_row_ == static_cast<std::int32_t>(row)) {
    open_list_row_ = -1;
  } else {
    OpenList(row);
  }
}

std::size_t SimpleSettingsDialog::ListSize(std::size_t row) const {
  if (rows_[row].kind == RowKind::kProfile) return profile_state_value_.profiles.size();
  return settings_[rows_[row].setting].choices.size();
}

// The item must be below ListSize(row). A setting takes effect and is saved at once, while a
// profile is only loaded into the fields above Apply profile.
void SimpleSettingsDialog::ChooseFromList(std::size_t row, std::size_t item) {
  open_list_row_ = -1;
  if (rows_[row].kind == RowKind::kProfile) {
    SelectProfile(static_cast<std::int32_t>(item));
    return;
  }
  SettingRow& setting = settings_[rows_[row].setting];
  ApplySetting(setting, setting.choices[item]);
}

bool SimpleSettingsDialog::RowButton(std::size_t row, const std::string& text) {
  const bool pressed = ImGui::Button(text.c_str());
  // Asks about the item drawn last, so it must directly follow the button. It moves the gamepad
  // focus to the row the mouse or keyboard used.
  if (ImGui::IsItemActivated()) focused_row_ = row;
  return pressed;
}

void SimpleSettingsDialog::DrawList(std::size_t row) {
  ImGui::Indent(kWidgetColumn);
  const std::size_t size = ListSize(row);
  for (std::size_t item = 0; item < size; ++item) {
    const std::string& text = rows_[row].kind == RowKind::kProfile
                                  ? profile_state_value_.profiles[item].gamertag
                                  : settings_[rows_[row].setting].choices[item];
    // Ids by position keep entries with the same text, such as two equal gamertags, apart.
    ImGui::PushID(static_cast<int>(item));
    const bool chosen = ImGui::Selectable(text.c_str(), item == list_cursor_);
    ImGui::PopID();
    if (chosen) {
      ChooseFromList(row, item);
      // The choice has closed the list, so the remaining entries are not drawn.
      break;
    }
  }
  ImGui::Unindent(kWidgetColumn);
}

void SimpleSettingsDialog::DrawRow(std::size_t row) {
  // Rows reuse ids such as "##value" and button texts such as "On"; the row number keeps them
  // distinct.
  ImGui::PushID(static_cast<int>(row));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  if (row == focused_row_) {
    // Added to the draw list before the row's widgets, so it lies behind them.
    ImGui::GetWindowDrawList()->AddRectFilled(
        ImVec2(start.x - 4.0f, start.y - 2.0f),
        ImVec2(start.x + ImGui::GetContentRegionAvail().x + 4.0f,
               start.y + ImGui::GetFrameHeight() + 2.0f),
        ImGui::GetColorU32(kFocusColor));
    if (scroll_to_focus_) {
      // Scrolls to the current cursor position, so it has to run while this row is being drawn.
      // The flag is cleared to leave the player free to scroll afterwards.
      ImGui::SetScrollHereY();
      scroll_to_focus_ = false;
    }
  }
  const auto label = [](const char* text) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::SameLine(kWidgetColumn);
  };
  const auto text_field = [this, row](const char* id, char* buffer, std::size_t size,
                                      ImGuiInputTextFlags flags) {
    if (focus_text_field_ && row == focused_row_) {
      // Applies to the next widget, so it must come right before the InputText.
      ImGui::SetKeyboardFocusHere();
      focus_text_field_ = false;
    }
    ImGui::SetNextItemWidth(-FLT_MIN);
    const bool entered =
        ImGui::InputText(id, buffer, size, flags | ImGuiInputTextFlags_AutoSelectAll);
    if (ImGui::IsItemActivated()) focused_row_ = row;
    // True on Enter, and also when the field is left after a change, so a value typed and then
    // clicked away from still counts.
    return entered || ImGui::IsItemDeactivatedAfterEdit();
  };
  switch (rows_[row].kind) {
    case RowKind::kProfile: {
      label("Profile");
      const auto& profiles = profile_state_value_.profiles;
      const std::string current = profiles.empty()
                                      ? std::string("(none)")
                                      : profiles[static_cast<std::size_t>(profile_index_)].gamertag;
      if (RowButton(row, current)) ToggleList(row);
      break;
    }
    case RowKind::kGamertag:
      label("Gamertag");
      // The result is not needed: the field edits gamertag_ itself, which waits there for Apply
      // profile.
      text_field("##gamertag", gamertag_, sizeof(gamertag_), 0);
      break;
    case RowKind::kSignedIn:
      label("Signed in");
      if (RowButton(row, signed_in_ ? "On" : "Off")) Accept(row);
      break;
    case RowKind::kSetting: {
      SettingRow& setting = settings_[rows_[row].setting];
      label(setting.label.c_str());
      switch (setting.editor) {
        case Editor::kSwitch:
          if (RowButton(row, cvar::ParseBool(setting.value) ? "On" : "Off")) Accept(row);
          break;
        case Editor::kChoice:
          if (RowButton(row, setting.value)) ToggleList(row);
          break;
        case Editor::kNumber:
        case Editor::kText: {
          const ImGuiInputTextFlags flags =
              ImGuiInputTextFlags_EnterReturnsTrue |
              (setting.editor == Editor::kNumber ? ImGuiInputTextFlags_CharsScientific : 0);
          // Should leaving the field report the same text again after Enter, ApplySetting finds it
          // equal to the current value and does nothing. The character filter only limits typing;
          // the registry still judges the number.
          if (text_field("##value", setting.edit, sizeof(setting.edit), flags)) {
            ApplySetting(setting, setting.edit);
          }
          break;
        }
      }
      if (setting.needs_restart) {
        ImGui::SameLine();
        ImGui::TextColored(kHintColor, "(after restart)");
      }
      break;
    }
    case RowKind::kApplyProfile:
    case RowKind::kRestart:
    case RowKind::kQuit:
    case RowKind::kClose: {
      static constexpr const char* kTexts[] = {"Apply profile", "Restart", "Quit", "Close"};
      const RowKind kind = rows_[row].kind;
      const char* text = kind == RowKind::kApplyProfile ? kTexts[0]
                         : kind == RowKind::kRestart    ? kTexts[1]
                         : kind == RowKind::kQuit       ? kTexts[2]
                                                        : kTexts[3];
      const bool pressed = ImGui::Button(text, ImVec2(-FLT_MIN, 0.0f));
      if (ImGui::IsItemActivated()) focused_row_ = row;
      if (pressed) Accept(row);
      break;
    }
  }
  // The row's action may have closed its list or opened another.
  if (open_list_row_ == static_cast<std::int32_t>(row)) DrawList(row);
  ImGui::PopID();
}

void SimpleSettingsDialog::OnDraw(ImGuiIO& io) {
  HandleGamepad();
  // Checked after the gamepad, because B or the Close row may just have hidden the overlay.
  if (!visible_) return;

  // Hung from a fixed top edge, so that rows stay put while a list opens
  // below one of them.
  const float top = io.DisplaySize.y * 0.08f;
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, top), ImGuiCond_Always,
                          ImVec2(0.5f, 0.0f));
  // The width is fixed and the height follows the rows, up to an equal margin at top and bottom:
  // at a display height of 1080 the top is 86.4 and the limit 907.2. Beyond that the window
  // scrolls.
  ImGui::SetNextWindowSizeConstraints(ImVec2(kWindowWidth, 0.0f),
                                      ImVec2(kWindowWidth, io.DisplaySize.y - 2.0f * top));
  ImGui::Begin("##simple_settings", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  imgui_drawer()->PushFont(imgui_drawer()->ui_bold_font(), kTitleSize);
  ImGui::TextUnformatted("Settings");
  imgui_drawer()->PopFont();
  ImGui::Separator();
  // Rows may hide the overlay (Close): stop drawing rows then.
  for (std::size_t row = 0; row < rows_.size() && visible_; ++row) {
    DrawRow(row);
    // The profile, the settings and the actions stand apart.
    const RowKind kind = rows_[row].kind;
    const bool section_ends =
        kind == RowKind::kApplyProfile ||
        (kind == RowKind::kSetting && rows_[row + 1].kind != RowKind::kSetting);
    if (section_ends) ImGui::Separator();
  }
  if (!message_.empty()) {
    // Zero wraps at the window's edge, so a long refused value does not run out of view.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextColored(kMessageColor, "%s", message_.c_str());
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
}

}  // namespace qel::ui
