/*
 * Draws a window that lists registered flags by category and lets a changed value be typed in and
 * applied. ReadRegistry copies the flags into categories_, and OnDraw works on that copy,
 * rebuilding it when the number of registered flags changes. Enter in a field only notes the name
 * and text; Apply runs once drawing is over, passes them to the registry and the settings file,
 * and refreshes the one item it touched. The outcome stays in message_ and is shown beside the
 * filter from the next frame on.
 */
#include "qel/ui/settings_dialog.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <map>
#include <utility>

#include "qel/core/cvar.h"
#include "ui/setting_edit.h"

namespace qel::ui {

namespace {

constexpr float kValueColumn = 320.0f;
constexpr float kFieldColumn = 520.0f;
const ImVec4 kErrorColor(1.0f, 0.45f, 0.45f, 1.0f);
const ImVec4 kDoneColor(0.55f, 0.9f, 0.55f, 1.0f);

// Compares byte by byte, so "FPS" finds "show_fps_counter". The casts matter because tolower is
// undefined for a negative char.
bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// A text field over a std::string: ImGui writes into the string's own
// buffer and asks it to grow as the text does.
int ResizeCallback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    // The resize may have moved the string's storage, so ImGui must be given the new address
    // before it writes on.
    data->Buf = text->data();
  }
  return 0;
}

bool InputString(const char* id, const char* hint, std::string& text, ImGuiInputTextFlags flags) {
  // ImGui counts the terminator in the buffer size, while capacity() leaves it out; hence the
  // extra one.
  return ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                                  flags | ImGuiInputTextFlags_CallbackResize, ResizeCallback,
                                  &text);
}

std::string ShownValue(const cvar::FlagEntry& entry, const std::string& value) {
  return std::string(cvar::DisplayValue(entry, value));
}

}  // namespace

SettingsDialog::SettingsDialog(ImGuiDrawer* imgui_drawer, std::filesystem::path config_path)
    : ImGuiDialog(imgui_drawer), config_path_(std::move(config_path)) {
  ReadRegistry();
}

SettingsDialog::~SettingsDialog() = default;

// Rebuilds the whole copy, which drops text typed but not yet applied and ends the life of
// pointers from FindItem. The map puts categories in name order; items are sorted by name within
// each.
void SettingsDialog::ReadRegistry() {
  std::map<std::string, std::vector<Item>> by_category;
  const std::vector<std::string> names = cvar::ListFlags();
  // Counts names before any is skipped below, because OnDraw compares this with the full list;
  // counting only the kept items could force a rebuild every frame.
  registered_count_ = names.size();
  for (const std::string& name : names) {
    const cvar::FlagEntry* entry = cvar::GetFlagInfo(name);
    if (!entry) continue;
    Item item;
    item.name = name;
    item.description = entry->description;
    item.secret = entry->secret;
    // An action gets no edit field in OnDraw, only its name and shown value.
    item.editable = entry->type != cvar::FlagType::kAction;
    const std::string value = cvar::GetFlagByName(name);
    item.shown_value = ShownValue(*entry, value);
    // A secret is never put on screen, not even into its field.
    if (item.editable && !item.secret) item.edit = value;
    by_category[entry->category].push_back(std::move(item));
  }
  categories_.clear();
  for (auto& [category, items] : by_category) {
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.name < b.name; });
    categories_.push_back({category, std::move(items)});
  }
}

// The pointer holds until ReadRegistry next replaces categories_; null when the name is not
// listed.
SettingsDialog::Item* SettingsDialog::FindItem(const std::string& name) {
  for (Category& category : categories_) {
    for (Item& item : category.items) {
      if (item.name == name) return &item;
    }
  }
  return nullptr;
}

bool SettingsDialog::Apply(const std::string& name, const std::string& value) {
  const cvar::FlagEntry* entry = cvar::GetFlagInfo(name);
  // The message uses the same display form as the list, so it shows no more of a value than the
  // list would.
  const std::string shown = entry ? ShownValue(*entry, value) : value;
  const bool accepted = internal::ApplyAndSaveSetting(name, value, config_path_);
  if (accepted) {
    message_ = fmt::format("{} = {}", name, shown);
  } else {
    message_ = fmt::format("Refused: \"{}\" is not a valid value for {}.", shown, name);
  }
  message_is_error_ = !accepted;
  // Runs after a refusal too: the field then goes back to the value still in force, and a secret's
  // field is emptied either way.
  if (Item* item = FindItem(name); item && entry) {
    const std::string current = cvar::GetFlagByName(name);
    item->shown_value = ShownValue(*entry, current);
    item->edit = item->secret ? std::string() : current;
  }
  return accepted;
}

void SettingsDialog::OnDraw(ImGuiIO& /*io*/) {
  if (cvar::ListFlags().size() != registered_count_) ReadRegistry();

  ImGui::SetNextWindowPos(ImVec2(40.0f, 40.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(820.0f, 560.0f), ImGuiCond_FirstUseEver);
  if (!ImGui::Begin("Settings##browser", nullptr, ImGuiWindowFlags_NoCollapse)) {
    // ImGui wants End for each Begin, even when Begin reports a collapsed window.
    ImGui::End();
    return;
  }
  ImGui::SetNextItemWidth(280.0f);
  InputString("##filter", "type to filter", filter_, 0);
  if (!message_.empty()) {
    ImGui::SameLine();
    ImGui::TextColored(message_is_error_ ? kErrorColor : kDoneColor, "%s", message_.c_str());
  }
  ImGui::Separator();
  ImGui::BeginChild("##settings");
  std::string apply_name, apply_value;
  for (Category& category : categories_) {
    const bool filtering = !filter_.empty();
    // A category without a matching name is left out entirely, header included.
    if (filtering && std::none_of(category.items.begin(), category.items.end(), [&](const Item& i) {
          return ContainsIgnoringCase(i.name, filter_);
        })) {
      continue;
    }
    // Forces the header open each frame while a filter is typed, so matches are not hidden in a
    // closed category.
    if (filtering) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
    if (!ImGui::CollapsingHeader(category.name.empty() ? "(none)" : category.name.c_str())) {
      continue;
    }
    for (Item& item : category.items) {
      if (filtering && !ContainsIgnoringCase(item.name, filter_)) continue;
      // Every field is called "##edit"; the pushed name keeps their ImGui ids apart.
      ImGui::PushID(item.name.c_str());
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(item.name.c_str());
      if (ImGui::IsItemHovered() && !item.description.empty()) {
        ImGui::SetTooltip("%s", item.description.c_str());
      }
      ImGui::SameLine(kValueColumn);
      ImGui::TextUnformatted(item.shown_value.c_str());
      if (item.editable) {
        ImGui::SameLine(kFieldColumn);
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (InputString("##edit", "", item.edit,
                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll)) {
          // Copies, not references, since Apply overwrites item.edit while it is still using the
          // value.
          apply_name = item.name;
          apply_value = item.edit;
        }
      }
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  ImGui::End();
  // After the loop: applying rewrites the item the field belongs to.
  if (!apply_name.empty()) Apply(apply_name, apply_value);
}

}  // namespace qel::ui
