/*
 * Turns the profiles file into a UserProfileStore and back, and copies a chosen entry into the
 * runtime's settings. Loading is lenient: a bad file gives an empty store and an incomplete entry
 * is dropped, so callers handle an empty store and not an error. Saving writes the whole store as
 * new text, which means dropped entries and unknown keys do not survive a load followed by a save.
 * Ids and XUIDs of new profiles are computed from the gamertag, so the same name gives the same
 * user. No state is kept here between calls.
 */
#include "app/user_profiles.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"

namespace sorvane {

namespace fs = std::filesystem;

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character IsHexDigit has accepted; anything else falls through to the last line and
// gives a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The XUID text as the file may hold it: hexadecimal (with or without
// "0x") when it fits 64 bits, else the decimal value of its leading
// digits; 0 when neither gives a value.
std::uint64_t ParseXuidText(std::string_view text) {
  // `digits` loses the prefix while `text` keeps it for the decimal attempt. Thus "0x12G" fails as
  // hexadecimal, is read as decimal "0" up to the x, and gives 0.
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  if (!digits.empty()) {
    bool all_hex = true;
    std::uint64_t value = 0;
    bool fits = true;
    for (char c : digits) {
      if (!IsHexDigit(c)) {
        all_hex = false;
        break;
      }
      // Tested before the shift: a value using its top four bits would lose them to the next
      // digit. "10000000000000000", a 1 and sixteen zeros, fails here at its last digit and is
      // then read as decimal ten to the sixteenth. Leading zeros do no harm.
      if (value >> 60) fits = false;
      value = (value << 4) | std::uint64_t(HexValue(c));
    }
    // Hexadecimal wins whenever it is possible, so "123" means 0x123, which is 291, and not 123.
    if (all_hex && fits) return value;
  }
  std::uint64_t value = 0;
  std::size_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Checks that value * 10 + digit still fits before computing it. A decimal number too large
    // for 64 bits gives 0, not a wrapped value.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
    ++count;
  }
  return count ? value : 0;
}

// Accepts an XUID in whatever TOML type the file holds. Zero stands for "no usable value", and
// LoadUserProfiles drops an entry that has it.
std::uint64_t ReadXuid(const toml::node* node) {
  if (!node) return 0;
  if (const auto* text = node->as_string()) return ParseXuidText(text->get());
  // TOML integers are signed, so a negative one wraps to the upper half of the range: -1 becomes
  // sixteen F digits.
  if (const auto* integer = node->as_integer()) return std::uint64_t(integer->get());
  if (const auto* floating = node->as_floating_point()) {
    const double value = floating->get();
    // 2^63 is the first value past the signed 64-bit range.
    if (std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0) {
      return std::uint64_t(std::int64_t(value));
    }
    return 0;
  }
  if (const auto* boolean = node->as_boolean()) return boolean->get() ? 1 : 0;
  return 0;
}

// A missing key or a value of another type, such as the string "true", gives the fallback.
bool ReadFlag(const toml::node* node, bool fallback) {
  if (!node) return fallback;
  if (const auto* boolean = node->as_boolean()) return boolean->get();
  if (const auto* integer = node->as_integer()) return integer->get() != 0;
  return fallback;
}

std::string ReadText(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node && node->is_string()) return node->as_string()->get();
  return {};
}

std::string Serialize(const UserProfileStore& store) {
  std::string out = "selected_profile = " + QuoteTomlString(store.selected_id) + "\n\n";
  for (const UserProfileEntry& entry : store.entries) {
    out += "[[profiles]]\n";
    out += "id = " + QuoteTomlString(entry.id) + "\n";
    out += "gamertag = " + QuoteTomlString(entry.gamertag) + "\n";
    // Written as a string because a TOML integer is signed 64-bit, and XUIDs from
    // MakeUserProfileXuid have their top bit set. ParseXuidText reads the 16 digits back as the
    // same number.
    out += "xuid = " + QuoteTomlString(FormatXuid(entry.xuid)) + "\n";
    out += std::string("signed_in = ") + (entry.signed_in ? "true" : "false") + "\n";
    out += std::string("live_signed_in = ") + (entry.live_signed_in ? "true" : "false") + "\n\n";
  }
  return out;
}

// The old file, when it exists and does not parse, is kept beside it: the
// user's text is never silently replaced.
void KeepUnreadableFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return;
  try {
    // Parsed only to see whether it can be; a file that parses needs no copy.
    static_cast<void>(toml::parse_file(path.string()));
    return;
  } catch (const toml::parse_error&) {
  }
  const fs::path backup = fs::path(path).concat(".bak");
  // An earlier .bak is overwritten, so just the latest unreadable text is kept.
  fs::copy_file(path, backup, fs::copy_options::overwrite_existing, error);
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "Unreadable profiles file {} could not be kept as {}: {}",
                 path.string(), backup.string(), error.message());
  } else {
    QEL_LOG_WARN(qel::log::core(), "Unreadable profiles file {} kept as {}", path.string(),
                 backup.string());
  }
}

}  // namespace

void UserProfileStore::EnsureDefaultProfile(std::string_view gamertag) {
  if (!entries.empty()) return;
  UserProfileEntry entry = MakeDefaultUserProfile(gamertag);
  // Taken before the move below, which may leave entry.id empty.
  selected_id = entry.id;
  entries.push_back(std::move(entry));
}

// The pointer leads into `entries` and is no longer valid once the store is destroyed or the
// vector grows.
const UserProfileEntry* UserProfileStore::FindSelected() const {
  for (const UserProfileEntry& entry : entries) {
    if (entry.id == selected_id) return &entry;
  }
  return entries.empty() ? nullptr : &entries.front();
}

fs::path GetUserProfilesPath(const fs::path& user_data_root) {
  return user_data_root / "profiles" / "profiles.toml";
}

UserProfileStore LoadUserProfiles(const fs::path& path) {
  UserProfileStore store;
  std::error_code error;
  if (!fs::exists(path, error)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      QEL_LOG_WARN(qel::log::core(), "Cannot read the profiles file {}: {}", path.string(),
                   error.message());
    }
    return store;
  }
  toml::table root;
  try {
    root = toml::parse_file(path.string());
  } catch (const toml::parse_error&) {
    // The parse_error clause has to stand before the std::exception one, from which it derives. No
    // message here: SaveUserProfiles copies such a file and logs it before replacing it.
    return store;
  } catch (const std::exception& e) {
    // A folder or an unreadable file in its place.
    QEL_LOG_WARN(qel::log::core(), "Cannot read the profiles file {}: {}", path.string(), e.what());
    return store;
  }
  store.selected_id = ReadText(root, "selected_profile");
  const toml::array* profiles = root.get_as<toml::array>("profiles");
  if (!profiles) return store;
  for (const toml::node& element : *profiles) {
    const toml::table* table = element.as_table();
    if (!table) continue;
    UserProfileEntry entry;
    entry.id = ReadText(*table, "id");
    entry.gamertag = ReadText(*table, "gamertag");
    entry.signed_in = ReadFlag(table->get("signed_in"), true);
    entry.live_signed_in = ReadFlag(table->get("live_signed_in"), false);
    entry.xuid = ReadXuid(table->get("xuid"));
    // The dropped entry may be the one selected_id names. FindSelected then falls back to the
    // first that remains.
    if (entry.id.empty() || entry.gamertag.empty() || entry.xuid == 0) continue;
    store.entries.push_back(std::move(entry));
  }
  return store;
}

bool SaveUserProfiles(const fs::path& path, const UserProfileStore& store) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    QEL_LOG_ERROR(qel::log::core(), "Cannot create the profiles folder {}: {}",
                  path.parent_path().string(), error.message());
    return false;
  }
  // Must run before the rename, while the old text is still at `path`.
  KeepUnreadableFile(path);
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the old file in a single step.
  const fs::path temporary = fs::path(path).concat(".tmp");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) {
      QEL_LOG_ERROR(qel::log::core(), "Cannot write the profiles file {}", temporary.string());
      return false;
    }
    const std::string text = Serialize(store);
    file.write(text.data(), std::streamsize(text.size()));
    // Pushes buffered text out now, so that a full disk shows up in the check below and not after
    // the old file has been replaced. The block then closes the file before the rename.
    file.flush();
    if (!file) {
      QEL_LOG_ERROR(qel::log::core(), "Cannot write the profiles file {}", temporary.string());
      file.close();
      fs::remove(temporary, error);
      return false;
    }
  }
  fs::rename(temporary, path, error);
  if (error) {
    QEL_LOG_ERROR(qel::log::core(), "Cannot replace the profiles file {}: {}", path.string(),
                  error.message());
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
  }
  return true;
}

// "Ab  C!" becomes "ab-c": the two spaces give one '-', and the one from '!' is cut off at the
// end. Bytes outside ASCII count as separators too.
std::string MakeUserProfileId(std::string_view gamertag) {
  std::string id;
  bool in_separator = false;
  for (char c : gamertag) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id.push_back(c);
      in_separator = false;
    } else if (!in_separator) {
      id.push_back('-');
      in_separator = true;
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? "default" : id;
}

std::uint64_t MakeUserProfileXuid(std::string_view id) {
  std::uint64_t hash = 0x14650FB0739D0383ull;
  for (char c : id) {
    // The cast keeps bytes above 0x7F from being sign-extended and so changing the upper bits of
    // the hash.
    hash ^= std::uint8_t(c);
    hash *= 0x100000001B3ull;
  }
  // The hash keeps its low 46 bits and the constant fills the top 16, so the result is never zero
  // and always passes the check in LoadUserProfiles.
  return 0xB13E000000000000ull | (hash & 0x3FFFFFFFFFFFull);
}

UserProfileEntry MakeDefaultUserProfile(std::string_view gamertag) {
  UserProfileEntry entry;
  entry.gamertag = gamertag.empty() ? "Player" : std::string(gamertag);
  entry.id = MakeUserProfileId(entry.gamertag);
  entry.xuid = MakeUserProfileXuid(entry.id);
  entry.signed_in = true;
  entry.live_signed_in = false;
  return entry;
}

// Padded with zeros: 0x1F gives "000000000000001F".
std::string FormatXuid(std::uint64_t xuid) { return fmt::format("{:016X}", xuid); }

std::string QuoteTomlString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (std::uint8_t(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", std::uint8_t(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

void ApplySelectedUserProfile(const UserProfileEntry& entry) {
  qel::cvar::SetFlagByName("selected_user_profile", entry.id);
  qel::cvar::SetFlagByName("user_profile_name", entry.gamertag);
  qel::cvar::SetFlagByName("user_profile_xuid", FormatXuid(entry.xuid));
  qel::cvar::SetFlagByName("user_profile_signed_in", entry.signed_in ? "true" : "false");
  qel::cvar::SetFlagByName("user_live_signed_in",
                           entry.live_signed_in && entry.signed_in ? "true" : "false");
}

// Changes the settings only, not the stored profile. Call it after ApplySelectedUserProfile, which
// sets the same two flags from the entry.
void ApplyDemoPathSignedOutOverride() {
  const bool demo = qel::cvar::Query<bool>("sorvane_demo_path") ||
                    qel::cvar::Query<bool>("sorvane_demo_path_probe");
  if (!demo || qel::cvar::Query<bool>("sorvane_demo_path_signed_in")) return;
  qel::cvar::SetFlagByName("user_profile_signed_in", "false");
  qel::cvar::SetFlagByName("user_live_signed_in", "false");
}

}  // namespace sorvane
