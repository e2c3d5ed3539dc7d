/*
 * Shows captured log lines and command replies in one filtered list, and runs typed commands that
 * list, read or set configuration variables. Each frame, OnDraw first merges the sink's lines and
 * the console's replies into entries_, then draws the filters, the list and the input box. A
 * submitted command adds its replies to console_entries_, from where the next frame's merge picks
 * them up. The input callback walks the command history through the same position that
 * ExecuteCommand resets.
 */
#include "qel/ui/console_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "qel/core/cvar.h"

namespace qel::ui {

namespace {

// The index is the log level, so the order must match the level numbers; the filter's combo box
// and clamp both rely on it.
constexpr const char* kLevelNames[] = {"trace", "debug", "info", "warn", "error", "critical"};
constexpr std::int32_t kLevelInfo = 2;
constexpr std::int32_t kLevelWarn = 3;
constexpr std::string_view kConsoleCategory = "console";

// Level 2, info, and unknown levels share the default white.
ImVec4 LevelColor(std::int32_t level) {
  switch (level) {
    case 0:
      return {0.5f, 0.5f, 0.5f, 1.0f};
    case 1:
      return {0.4f, 0.9f, 0.9f, 1.0f};
    case 3:
      return {1.0f, 1.0f, 0.0f, 1.0f};
    case 4:
      return {1.0f, 0.4f, 0.4f, 1.0f};
    case 5:
      return {1.0f, 0.0f, 0.0f, 1.0f};
    default:
      return {1.0f, 1.0f, 1.0f, 1.0f};
  }
}

// Blanks are the space character only.
std::string_view TrimSpaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  // For two blanks, "a b" and one blank, first is 2 and last is 4, which gives a length of 3 and
  // keeps the inner blank.
  return text.substr(first, last - first + 1);
}

// A setting's value as the console may show it: masked when secret.
std::string ShownValue(std::string_view name, std::string_view value) {
  // A name without a registered setting has no secrecy information, and its text is returned as
  // given.
  if (const cvar::FlagEntry* entry = cvar::GetFlagInfo(name)) {
    return std::string(cvar::DisplayValue(*entry, value));
  }
  return std::string(value);
}

}  // namespace

ConsoleDialog::ConsoleDialog(ImGuiDrawer* imgui_drawer, std::shared_ptr<LogCaptureSink> sink)
    : ImGuiDialog(imgui_drawer), sink_(std::move(sink)) {}

ConsoleDialog::~ConsoleDialog() = default;

void ConsoleDialog::RebuildEntries() {
  // Without a sink the total equals the last one seen, so only the replies branch can add entries.
  const std::uint64_t total = sink_ ? sink_->total_captured() : last_seen_total_;
  if (total != last_seen_total_) {
    if (sink_) {
      sink_->CopyEntries(entries_);
    } else {
      entries_.clear();
    }
    // The merged list is rebuilt from the sink, so the replies must be added again; they stand
    // after the captured lines.
    entries_.insert(entries_.end(), console_entries_.begin(), console_entries_.end());
    last_seen_total_ = total;
    // Counts the replies already merged. If 3 were seen and there are now 5, the branch below
    // appends indexes 3 and 4 only.
    last_seen_replies_ = console_entries_.size();
    RefreshCategories();
  } else if (console_entries_.size() != last_seen_replies_) {
    // Replies show at once, not only with the next captured line.
    entries_.insert(entries_.end(),
                    console_entries_.begin() + static_cast<std::ptrdiff_t>(last_seen_replies_),
                    console_entries_.end());
    last_seen_replies_ = console_entries_.size();
  }
}

void ConsoleDialog::RefreshCategories() {
  for (const LogEntry& entry : entries_) {
    // The console's own category gets no checkbox, and IsShown lets it through without one.
    if (entry.category.empty() || entry.category == kConsoleCategory) continue;
    // A category the player has unticked keeps its state.
    if (categories_.insert(entry.category).second) category_enabled_.emplace(entry.category, true);
  }
}

void ConsoleDialog::SetLevelFilter(std::int32_t level) {
  // Keeps the filter a valid index into the level names: -1 becomes 0 and 9 becomes 5.
  level_filter_ = std::clamp(level, 0, static_cast<std::int32_t>(IM_ARRAYSIZE(kLevelNames)) - 1);
}

void ConsoleDialog::SetCategoryEnabled(const std::string& category, bool enabled) {
  auto it = category_enabled_.find(category);
  // A category not yet seen in the log is ignored, not created.
  if (it != category_enabled_.end()) it->second = enabled;
}

bool ConsoleDialog::IsShown(const LogEntry& entry) const {
  // The level test comes first and applies to console replies too: a filter of 3 hides info
  // replies, which have level 2.
  if (entry.level < level_filter_) return false;
  if (entry.category == kConsoleCategory) return true;
  auto it = category_enabled_.find(entry.category);
  return it != category_enabled_.end() && it->second;
}

void ConsoleDialog::OnDraw(ImGuiIO& io) {
  RebuildEntries();

  const float width = io.DisplaySize.x;
  const float height = io.DisplaySize.y;
  // The window covers the bottom 45 percent: on a display 1000 high it starts at 550 and is 450
  // high. Setting this every frame makes it follow a resize.
  ImGui::SetNextWindowPos(ImVec2(0.0f, height - 0.45f * height), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(width, 0.45f * height), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.8f);
  if (!ImGui::Begin("Console##qel", nullptr,
                    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse)) {
    // ImGui requires End even when Begin returns false.
    ImGui::End();
    return;
  }

  ImGui::TextUnformatted("Level:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(80.0f);
  ImGui::Combo("##lvl", &level_filter_, kLevelNames, IM_ARRAYSIZE(kLevelNames));
  ImGui::SameLine();
  ImGui::TextUnformatted("Categories:");
  for (auto& [category, enabled] : category_enabled_) {
    ImGui::SameLine();
    // The checkbox writes straight into the map through the reference, so the list below already
    // uses the new choice in this frame.
    ImGui::Checkbox(category.c_str(), &enabled);
  }

  // Reserves room for the input row; the negative child height below means the remaining space
  // less this amount.
  const float footer_height = ImGui::GetFrameHeightWithSpacing() + 4.0f;
  ImGui::BeginChild("##log", ImVec2(0.0f, -footer_height), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  // Follows new lines while scrolled to the end (as of the last frame).
  const bool following = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 2.0f;
  for (const LogEntry& entry : entries_) {
    if (!IsShown(entry)) continue;
    ImGui::PushStyleColor(ImGuiCol_Text, LevelColor(entry.level));
    // The unformatted call with both ends given prints percent signs as they are and needs no
    // terminating zero.
    ImGui::TextUnformatted(entry.message.data(), entry.message.data() + entry.message.size());
    ImGui::PopStyleColor();
  }
  if (following || scroll_to_bottom_) {
    // The cursor now stands after the last line, and 1.0 aligns that point with the bottom of the
    // view.
    ImGui::SetScrollHereY(1.0f);
    scroll_to_bottom_ = false;
  }
  ImGui::EndChild();

  ImGui::Separator();
  ImGui::SetNextItemWidth(-1.0f);
  if (focus_input_) {
    // Offset 0 aims at the next widget, so this must stand directly before the input box.
    ImGui::SetKeyboardFocusHere(0);
    focus_input_ = false;
  }
  if (ImGui::InputText("##cmd", input_, kInputSize,
                       ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackHistory,
                       &ConsoleDialog::InputTextCallback, this) &&
      input_[0]) {
    // The text is copied before the buffer is cleared, since the command is run afterwards.
    const std::string command(input_);
    input_[0] = '\0';
    ExecuteCommand(command);
    // Offset -1 aims at the input box just drawn, which keeps the focus for the next command after
    // Enter.
    ImGui::SetKeyboardFocusHere(-1);
  }
  ImGui::End();
}

void ConsoleDialog::AddReply(std::int32_t level, std::string text) {
  console_entries_.push_back({level, std::string(kConsoleCategory), std::move(text)});
}

void ConsoleDialog::ExecuteCommand(std::string_view command_line) {
  const std::string_view command = TrimSpaces(command_line);
  if (command.empty()) return;

  // Only an immediate repeat is left out; the same command further back is stored again. At the
  // limit the oldest entry makes room.
  if (history_.empty() || history_.back() != command) {
    if (history_.size() >= kMaxHistory) history_.pop_front();
    history_.emplace_back(command);
  }
  // -1 means that no history entry is selected, so the next Up starts from the newest.
  history_pos_ = -1;

  if (command == "help" || command == "?") {
    std::vector<std::string> names = cvar::ListFlags();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string line = "  " + name;
      if (const cvar::FlagEntry* entry = cvar::GetFlagInfo(name)) {
        const std::string value = entry->format ? entry->format() : std::string();
        line += " = ";
        line += cvar::DisplayValue(*entry, value);
        line += "  (";
        line += entry->description;
        line += ")";
      }
      AddReply(kLevelInfo, std::move(line));
    }
    return;
  }

  if (const std::size_t space = command.find(' '); space != std::string_view::npos) {
    const std::string name(command.substr(0, space));
    std::string_view value = command.substr(space + 1);
    // Extra blanks before the value are dropped: "name   3" gives the value "3". The minimum
    // guards against the search finding nothing, which returns a position far past the end.
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (cvar::SetFlagByName(name, value)) {
      // The reply repeats the typed value, masked for a secret setting, and does not read the
      // setting back.
      AddReply(kLevelInfo, "[console] " + name + " = " + ShownValue(name, value));
    } else {
      // Unknown names and refused values (range, allowed values, start-up
      // only settings) get the same answer.
      AddReply(kLevelWarn, "[console] unknown cvar: " + name);
    }
    scroll_to_bottom_ = true;
    return;
  }

  const std::string value = cvar::GetFlagByName(command);
  // An empty value alone is ambiguous, because a known setting may be empty; only a name without
  // an entry is reported as unknown.
  if (value.empty() && !cvar::GetFlagInfo(command)) {
    AddReply(kLevelWarn, "[console] unknown cvar: " + std::string(command));
  } else {
    AddReply(kLevelInfo, "[console] " + std::string(command) + " = " + ShownValue(command, value));
  }
}

int ConsoleDialog::InputTextCallback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackHistory) return 0;
  auto* console = static_cast<ConsoleDialog*>(data->UserData);
  const std::int32_t count = static_cast<std::int32_t>(console->history_.size());
  const std::int32_t previous = console->history_pos_;
  std::int32_t& position = console->history_pos_;
  // With three commands, Up goes from -1 to 2, 1 and 0 and then stays at 0; Down from 0 goes to 1,
  // 2 and back to -1, which empties the box.
  if (data->EventKey == ImGuiKey_UpArrow) {
    if (position == -1) {
      if (count) position = count - 1;
    } else if (position > 0) {
      --position;
    }
  } else if (data->EventKey == ImGuiKey_DownArrow) {
    if (position != -1 && ++position >= count) position = -1;
  }
  // An unchanged position leaves the typed text alone, for example on Up with an empty history.
  if (position != previous) {
    const char* text = position >= 0 ? console->history_[position].c_str() : "";
    // During the callback ImGui owns the text being edited, so it is changed through the callback
    // data and not through input_.
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, text);
  }
  return 0;
}

}  // namespace qel::ui
