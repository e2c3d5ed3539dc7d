#pragma once

// The setting browser, for developers: every registered setting grouped by
// its category, with its value (secret values masked) and a field to type a
// new one. A value the setting's own checks accept (SetFlagByName) is
// applied and saved into the browser's configuration file; a refused one
// changes nothing, and the browser says so. A filter field narrows the list
// to the settings whose names hold its text.
//
// The application creates it on a key bind and deletes it to close it. UI
// thread (construction and destruction as ImGuiDialog).

#include <filesystem>
#include <string>
#include <vector>

#include "qel/ui/imgui_dialog.h"

namespace qel::ui {

class SettingsDialog : public ImGuiDialog {
 public:
  struct Item {
    std::string name;
    std::string description;
    std::string shown_value;  // masked when secret
    bool secret = false;
    bool editable = true;  // actions have no value to type
    std::string edit;      // the field's text
  };
  struct Category {
    std::string name;
    std::vector<Item> items;  // by name
  };

  SettingsDialog(ImGuiDrawer* imgui_drawer, std::filesystem::path config_path);
  ~SettingsDialog() override;

  // Observers: the categories by name, as last read from the registry, and
  // the browser's last message.
  const std::vector<Category>& categories() const { return categories_; }
  const std::string& message() const { return message_; }

  // What pressing Enter in a setting's field does; false when refused.
  bool Apply(const std::string& name, const std::string& value);

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  void ReadRegistry();
  Item* FindItem(const std::string& name);

  std::filesystem::path config_path_;
  std::vector<Category> categories_;
  std::size_t registered_count_ = 0;
  std::string filter_;
  std::string message_;
  bool message_is_error_ = false;
};

}  // namespace qel::ui
