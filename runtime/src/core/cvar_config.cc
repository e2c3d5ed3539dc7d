// The configuration file: loading a TOML file into the registry and writing
// settings back through a temporary file that replaces the target.

#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/toml_file.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

namespace qel::cvar {
namespace {

namespace fs = std::filesystem;

void ApplyTomlTable(const toml::table& table, const std::string& prefix) {
  for (const auto& [key, node] : table) {
    std::string name = prefix.empty() ? std::string(key.str())
                                      : prefix + "_" + std::string(key.str());
    if (const toml::table* sub = node.as_table()) {
      ApplyTomlTable(*sub, name);
      continue;
    }
    std::string text;
    if (auto b = node.value_exact<bool>()) {
      text = *b ? "true" : "false";
    } else if (auto i = node.value_exact<std::int64_t>()) {
      text = std::to_string(*i);
    } else if (auto d = node.value_exact<double>()) {
      text = FormatDouble(*d);
    } else if (auto s = node.value_exact<std::string>()) {
      text = *s;
    } else {
      QEL_LOG_WARN(log::core(), "Config: unsupported type for key '{}'", name);
      continue;
    }
    if (SetFlagByName(name, text)) {
      const FlagEntry* e = GetFlagInfo(name);
      QEL_LOG_DEBUG(log::core(), "Config: {} = {}", name, e ? DisplayValue(*e, text) : text);
    } else {
      QEL_LOG_WARN(log::core(), "Config: unknown cvar '{}'", name);
    }
  }
}

// Inserts an entry's value text into the table as its type is written; some
// texts write nothing (no digit, overflow, an action).
void InsertValue(toml::table& table, const FlagEntry& e, const std::string& value) {
  switch (e.type) {
    case FlagType::kBool:
      table.insert_or_assign(e.name, ParseBool(value));
      break;
    case FlagType::kInt32:
    case FlagType::kInt64:
      if (auto v = ParseSignedPrefix(value)) table.insert_or_assign(e.name, *v);
      break;
    case FlagType::kUint32:
    case FlagType::kUint64:
      if (auto v = ParseUnsignedPrefix(value)) {
        if (*v > static_cast<std::uint64_t>(INT64_MAX)) {
          table.insert_or_assign(e.name, value);
        } else {
          table.insert_or_assign(e.name, static_cast<std::int64_t>(*v));
        }
      }
      break;
    case FlagType::kDouble: {
      double d = 0.0;
      if (ParseDouble(value, d)) table.insert_or_assign(e.name, d);
      break;
    }
    case FlagType::kString:
      table.insert_or_assign(e.name, value);
      break;
    case FlagType::kAction:
      break;
  }
}

bool WriteConfigFile(const fs::path& path, const toml::table& table) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      QEL_LOG_ERROR(log::core(), "SaveConfig: failed to create {}: {}",
                    path.parent_path().string(), ec.message());
      return false;
    }
  }
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
      QEL_LOG_ERROR(log::core(), "SaveConfig: failed to open {}", temp.string());
      return false;
    }
    out << "# Auto-generated cvar configuration\n" << table << "\n";
    out.flush();
    if (!out) {
      QEL_LOG_ERROR(log::core(), "SaveConfig: failed to write {}", temp.string());
      out.close();
      std::error_code ignored;
      fs::remove(temp, ignored);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    fs::copy_file(temp, path, fs::copy_options::overwrite_existing, ec);
  }
  if (ec) {
    QEL_LOG_ERROR(log::core(), "SaveConfig: failed to replace {}: {}", path.string(),
                  ec.message());
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
  }
  std::error_code ignored;
  fs::remove(temp, ignored);  // left behind only after a cross-volume copy
  return true;
}

// Copies a configuration file that cannot be read to the first free name of
// "<path>.bak", "<path>.bak.1", "<path>.bak.2", ... so that rewriting it
// loses none of the user's text. Returns the copy's name, or empty when no
// copy could be made.
std::string KeepUnreadableFile(const std::string& path) {
  constexpr int kMaxNumberedCopies = 1000;
  for (int n = 0; n <= kMaxNumberedCopies; ++n) {
    const std::string candidate = n == 0 ? path + ".bak" : fmt::format("{}.bak.{}", path, n);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    // Never over an existing file: copy_file fails when the name was taken
    // meanwhile.
    if (fs::copy_file(path, candidate, fs::copy_options::none, ec)) return candidate;
    if (ec != std::errc::file_exists) {
      QEL_LOG_ERROR(log::core(), "SaveConfig: cannot keep a copy of {} as {}: {}", path,
                    candidate, ec.message());
      return {};
    }
  }
  QEL_LOG_ERROR(log::core(), "SaveConfig: every backup name of {} is taken", path);
  return {};
}

}  // namespace

bool LoadConfig(const std::string& path) {
  // Nothing the file holds may end the program: every failure is one line in
  // the log and the settings keep what they had.
  try {
    std::error_code error;
    const bool exists = fs::exists(path, error);
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory && error != std::errc::filename_too_long) {
      QEL_LOG_ERROR(log::core(), "Cannot read config {}: {}", path, error.message());
      return false;
    }
    if (!exists) {
      QEL_LOG_DEBUG(log::core(), "Config file not found: {}", path);
      return false;
    }
    toml::table root;
    try {
      root = qel::internal::ParseTomlFile(path);
    } catch (const toml::parse_error& parse_error) {
      QEL_LOG_ERROR(log::core(), "Failed to parse config {}: {}", path,
                    qel::internal::DescribeParseError(parse_error));
      return false;
    }
    ApplyTomlTable(root, "");
    for (const auto& [name, value] : GetCommandLineOverrides()) SetFlagByName(name, value);
    ApplyEnvironment();
    QEL_LOG_INFO(log::core(), "Loaded config from {}", path);
    return true;
  } catch (const std::exception& failure) {
    QEL_LOG_ERROR(log::core(), "Failed to load config {}: {}", path, failure.what());
    return false;
  }
}

std::map<std::string, std::optional<std::string>> ReadConfigTextKeys(
    const std::string& path, const std::vector<std::string_view>& names) {
  std::map<std::string, std::optional<std::string>> keys;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return keys;
  toml::table root;
  try {
    root = qel::internal::ParseTomlFile(path);
  } catch (const toml::parse_error&) {
    // LoadConfig reports the same file's parse error.
    return keys;
  }
  for (std::string_view name : names) {
    const toml::node* node = root.get(name);
    if (!node) continue;
    std::optional<std::string> text;
    if (auto value = node->value_exact<std::string>()) text = *value;
    keys.emplace(std::string(name), std::move(text));
  }
  return keys;
}

namespace {
std::string Serialize(const std::string_view* category) {
  std::lock_guard lock(RegistryMutex());
  std::string text;
  for (const FlagEntry& e : GetRegistry()) {
    if (category && e.category != *category) continue;
    std::string value = e.format();
    if (value == e.default_value) continue;
    std::string_view shown = DisplayValue(e, value);
    if (e.type == FlagType::kString) {
      text += fmt::format("{} = \"{}\"\n", e.name, shown);
    } else {
      text += fmt::format("{} = {}\n", e.name, shown);
    }
  }
  return text;
}
}  // namespace

std::string SerializeToTOML() { return Serialize(nullptr); }
std::string SerializeToTOML(std::string_view category) { return Serialize(&category); }

void SaveConfig(const std::string& path) {
  try {
    toml::table table;
    {
      std::lock_guard lock(RegistryMutex());
      for (const FlagEntry& e : GetRegistry()) {
        std::string value = e.format();
        if (value != e.default_value) InsertValue(table, e, value);
      }
    }
    // The file is replaced, not read; but one that does not read as TOML is
    // the user's text all the same (a hand edit gone wrong), kept beside it
    // first, or the file is left alone. (Anything else than a file there
    // makes the replace fail.)
    std::error_code status_error;
    if (fs::is_regular_file(path, status_error)) {
      try {
        static_cast<void>(qel::internal::ParseTomlFile(path));
      } catch (const toml::parse_error& error) {
        const std::string kept = KeepUnreadableFile(path);
        if (kept.empty()) {
          QEL_LOG_ERROR(log::core(),
                        "SaveConfig: existing config {} is malformed ({}) and no copy of it "
                        "could be kept; not saved",
                        path, qel::internal::DescribeParseError(error));
          return;
        }
        QEL_LOG_WARN(log::core(),
                     "SaveConfig: existing config {} is malformed ({}); kept it as {} and "
                     "replacing it",
                     path, qel::internal::DescribeParseError(error), kept);
      }
    }
    if (WriteConfigFile(path, table)) QEL_LOG_INFO(log::core(), "Saved config to {}", path);
  } catch (const std::exception& error) {
    QEL_LOG_ERROR(log::core(), "SaveConfig: {}", error.what());
  }
}

void SaveConfigValues(const std::string& path, const std::vector<std::string_view>& names) {
  try {
    toml::table table;
    if (fs::exists(path)) {
      try {
        table = qel::internal::ParseTomlFile(path);
      } catch (const toml::parse_error& error) {
        // Only the named keys would survive the rewrite: the unreadable text
        // is kept beside it first, or the file is left alone.
        const std::string kept = KeepUnreadableFile(path);
        if (kept.empty()) {
          QEL_LOG_ERROR(log::core(),
                        "SaveConfigValues: existing config {} is malformed ({}) and no copy of "
                        "it could be kept; not saved",
                        path, qel::internal::DescribeParseError(error));
          return;
        }
        QEL_LOG_WARN(log::core(),
                     "SaveConfigValues: existing config {} is malformed ({}); kept it as {} and "
                     "rewriting it",
                     path, qel::internal::DescribeParseError(error), kept);
        table = toml::table();
      }
    }
    {
      std::lock_guard lock(RegistryMutex());
      for (std::string_view name : names) {
        const FlagEntry* e = GetFlagInfo(name);
        if (!e) {
          QEL_LOG_WARN(log::core(), "SaveConfigValues: unknown cvar '{}'", name);
          continue;
        }
        if (e->type == FlagType::kAction) continue;
        InsertValue(table, *e, e->format());
      }
    }
    if (WriteConfigFile(path, table)) QEL_LOG_INFO(log::core(), "Saved config to {}", path);
  } catch (const std::exception& error) {
    QEL_LOG_ERROR(log::core(), "SaveConfig: {}", error.what());
  }
}

void SaveConfigValues(const std::string& path, std::initializer_list<std::string_view> names) {
  SaveConfigValues(path, std::vector<std::string_view>(names));
}

}  // namespace qel::cvar
