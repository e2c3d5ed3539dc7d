// The local user's identity, sign-in state and setting records.

#include "qel/system/xam/user_profile.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/system/kernel_state.h"

QEL_DEFINE_BOOL(user_profile_signed_in, true, "Kernel",
                "Whether user slot 0 starts with a local profile");
QEL_DEFINE_BOOL(user_live_signed_in, false, "Kernel",
                "Whether user slot 0 starts signed in to Xbox Live");
QEL_DEFINE_STRING(selected_user_profile, "player", "Kernel/Profile",
                  "Selected local Xbox profile id");
QEL_DEFINE_STRING(user_profile_name, "Player", "Kernel/Profile",
                  "Selected local Xbox profile gamertag");
QEL_DEFINE_STRING(user_profile_xuid, "B13E07DFF9AB6772", "Kernel/Profile",
                  "Selected local Xbox profile XUID");

namespace qel::system::xam {
namespace {

// Replaces a configured XUID that parses to 0, so the profile does not start with a zero id.
constexpr std::uint64_t kFallbackXuid = 0xB13EBABEBABEBABE;

std::unique_ptr<Setting> DefaultInt(std::uint32_t id, std::uint32_t value) {
  // The cast keeps the bit pattern: 0xFFFF0000 is held as -65536, and Int32Setting::Append casts
  // it back to the same 32 bits.
  return std::make_unique<Int32Setting>(id, static_cast<std::int32_t>(value));
}

}  // namespace

namespace internal {

// Tries the whole text as hexadecimal first, with or without 0x, so "10" gives 16. If a character
// is left over or the number exceeds 64 bits, it falls back to decimal: "12 abc" gives 12. Text
// that fits neither reading gives 0, which the constructor takes as no id.
std::uint64_t ParseProfileXuid(std::string_view text) {
  std::string_view hex = text;
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  std::uint64_t value = 0;
  if (!hex.empty()) {
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (error == std::errc() && end == hex.data() + hex.size()) return value;
  }
  // The leading decimal digits of the whole text; what follows is ignored.
  value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error == std::errc() && end != text.data()) return value;
  return 0;
}

}  // namespace internal

UserProfile::UserProfile() {
  xuid_ = internal::ParseProfileXuid(QEL_FLAG(user_profile_xuid).get());
  if (xuid_ == 0) xuid_ = kFallbackXuid;
  name_ = QEL_FLAG(user_profile_name).get();
  if (name_.empty()) name_ = "User";

  AddSetting(DefaultInt(0x10040002, 0));
  AddSetting(DefaultInt(0x10040003, 3));
  AddSetting(DefaultInt(0x10040004, 0));
  AddSetting(DefaultInt(0x10040005, 0));
  AddSetting(DefaultInt(0x10040006, 250));
  AddSetting(std::make_unique<FloatSetting>(0x5004000B, 0.0f));
  AddSetting(DefaultInt(0x1004000C, 0));
  AddSetting(DefaultInt(0x1004000D, 0));
  AddSetting(DefaultInt(0x1004000E, 100));
  AddSetting(std::make_unique<UnicodeSetting>(0x402C0011, u""));
  AddSetting(DefaultInt(0x10040012, 1));
  AddSetting(DefaultInt(0x10040013, 0));
  AddSetting(DefaultInt(0x10040015, 0));
  AddSetting(DefaultInt(0x10040018, 0));
  AddSetting(DefaultInt(0x1004001D, 0xFFFF0000));
  AddSetting(DefaultInt(0x1004001E, 0xFF00FF00));
  AddSetting(DefaultInt(0x10040022, 1));
  AddSetting(DefaultInt(0x10040023, 0));
  AddSetting(DefaultInt(0x10040024, 0));
  AddSetting(DefaultInt(0x10040026, 0));
  AddSetting(DefaultInt(0x10040027, 0));
  AddSetting(DefaultInt(0x10040028, 0));
  AddSetting(DefaultInt(0x10040029, 0));
  AddSetting(DefaultInt(0x10040038, 0));
  AddSetting(DefaultInt(0x10040039, 0));
  AddSetting(std::make_unique<UnicodeSetting>(0x4064000F, u"gamercard_picture_key"));
  // The title-specific records: their values come from their host files or
  // from the game.
  AddSetting(std::make_unique<BinarySetting>(0x63E83FFF));
  AddSetting(std::make_unique<BinarySetting>(0x63E83FFE));
  AddSetting(std::make_unique<BinarySetting>(0x63E83FFD));
}

UserProfile::~UserProfile() = default;

// A zero xuid or an empty name leaves the present one in place, so either can be changed alone.
void UserProfile::SetIdentity(std::uint64_t xuid, std::string name) {
  if (xuid != 0) xuid_ = xuid;
  if (!name.empty()) name_ = std::move(name);
}

bool UserProfile::is_signed_in() const { return QEL_FLAG(user_profile_signed_in); }

bool UserProfile::is_live_signed_in() const {
  // The Live flag counts only while the profile is signed in locally; signin_state() and type()
  // apply the same order.
  return QEL_FLAG(user_profile_signed_in) && QEL_FLAG(user_live_signed_in);
}

// 0 is signed out, 1 signed in locally, 2 signed in to Live.
std::uint32_t UserProfile::signin_state() const {
  if (!is_signed_in()) return 0;
  return QEL_FLAG(user_live_signed_in) ? 2 : 1;
}

// Same cases as signin_state(), but Live gives 3 instead of 2, so the two results are not
// interchangeable.
std::uint32_t UserProfile::type() const {
  if (!is_signed_in()) return 0;
  return QEL_FLAG(user_live_signed_in) ? 3 : 1;
}

std::uint32_t UserProfile::current_title_id() const {
  return kernel_state_ ? kernel_state_->title_id() : 0;
}

// settings_ owns the records and settings_by_id_ only points at them. A second record with the
// same id takes over the place of the first, which keeps the list order and leaves one record per
// id.
void UserProfile::AddSetting(std::unique_ptr<Setting> setting) {
  Setting* raw = setting.get();
  Setting*& slot = settings_by_id_[raw->setting_id];
  // A new id starts with a null slot, so previous is null and the record is appended. For a known
  // id the map already points at the new record before the old one is destroyed below.
  Setting* previous = std::exchange(slot, raw);
  // Only a record that holds a value is written, so registering an unset one does not overwrite
  // its host file.
  if (raw->is_set && IsTitleSpecificSetting(raw->setting_id)) SaveSetting(raw);
  if (previous) {
    auto it = std::find_if(settings_.begin(), settings_.end(),
                           [previous](const auto& s) { return s.get() == previous; });
    *it = std::move(setting);
  } else {
    settings_.push_back(std::move(setting));
  }
}

// Returns null for an unknown id. The pointer stays owned by the profile and is valid until
// AddSetting replaces that id.
Setting* UserProfile::GetSetting(std::uint32_t setting_id) {
  const auto it = settings_by_id_.find(setting_id);
  if (it == settings_by_id_.end()) return nullptr;
  Setting* setting = it->second;
  // Title-specific values are read on demand and again once the running title changes. The record
  // is returned even if no file could be read, so callers need to look at is_set.
  if (IsTitleSpecificSetting(setting_id) && setting->loaded_title_id != current_title_id()) {
    LoadSetting(setting);
  }
  return setting;
}

}  // namespace qel::system::xam
