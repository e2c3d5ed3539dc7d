#pragma once

// The in-game log console: a panel over the lower part of the window with
// the newest captured log lines of the whole process, filtered by level and
// by category, and a command line that lists, reads and changes settings.
//
// Commands: "help" or "?" lists every setting with its value and
// description; "<name>" answers the setting's value; "<name> <value>" sets
// it. Replies are lines of the category "console", shown after the
// captured lines and never written to the log. Values of settings marked
// secret are masked in the listing and in every reply.
//
// The application creates the console when the player opens it and deletes
// it when closed; filters, history and replies live as long as the object.
// It reads the log capture (shared) and keeps copies of its own. UI thread
// (construction and destruction as ImGuiDialog).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/log_capture_sink.h"
#include "qel/ui/imgui_dialog.h"

struct ImGuiInputTextCallbackData;

namespace qel::ui {

class ConsoleDialog : public ImGuiDialog {
 public:
  static constexpr std::size_t kInputSize = 512;  // 511 characters and the zero
  static constexpr std::size_t kMaxHistory = 32;

  // The sink may be null: the view then shows only the replies.
  ConsoleDialog(ImGuiDrawer* imgui_drawer, std::shared_ptr<LogCaptureSink> sink);
  ~ConsoleDialog() override;

  // Observers: the lines of the view (captured lines oldest first, then the
  // replies), the command history (oldest first), the command line's text,
  // the lowest level shown and the per-category check boxes.
  const std::vector<LogEntry>& entries() const { return entries_; }
  const std::deque<std::string>& history() const { return history_; }
  std::string_view input() const { return input_; }
  std::int32_t level_filter() const { return level_filter_; }
  const std::map<std::string, bool>& category_enabled() const { return category_enabled_; }

  // What the level list and the category check boxes set: the lowest level
  // shown (0 trace to 5 critical), and whether a category seen so far is
  // shown (unknown categories are ignored).
  void SetLevelFilter(std::int32_t level);
  void SetCategoryEnabled(const std::string& category, bool enabled);

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  void RebuildEntries();
  void RefreshCategories();
  void ExecuteCommand(std::string_view command);
  void AddReply(std::int32_t level, std::string text);
  bool IsShown(const LogEntry& entry) const;
  static int InputTextCallback(ImGuiInputTextCallbackData* data);

  bool focus_input_ = true;
  bool scroll_to_bottom_ = true;
  std::uint64_t last_seen_total_ = 0;
  // The number of replies the view holds.
  std::size_t last_seen_replies_ = 0;
  std::shared_ptr<LogCaptureSink> sink_;
  std::vector<LogEntry> entries_;
  std::vector<LogEntry> console_entries_;  // every reply so far
  std::int32_t level_filter_ = 0;
  std::set<std::string> categories_;
  std::map<std::string, bool> category_enabled_;
  char input_[kInputSize] = {};
  std::deque<std::string> history_;
  std::int32_t history_pos_ = -1;
};

}  // namespace qel::ui
