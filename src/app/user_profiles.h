#pragma once

// The local user profiles: who the console's one user is (id, gamertag,
// XUID, signed in, signed in online), kept in `profiles/profiles.toml`
// under the user data folder. The store is read afresh for every use and
// written back by start-up and the settings overlay; nothing keeps it in
// memory. Any thread, one use at a time per file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

struct UserProfileEntry {
  std::string id;
  std::string gamertag;
  std::uint64_t xuid = 0;
  bool signed_in = true;
  bool live_signed_in = false;

  bool operator==(const UserProfileEntry&) const = default;
};

struct UserProfileStore {
  std::string selected_id;
  std::vector<UserProfileEntry> entries;

  // With no entry: one made from the gamertag, selected. Otherwise nothing.
  void EnsureDefaultProfile(std::string_view gamertag);
  // The entry named by selected_id, else the first, else none.
  const UserProfileEntry* FindSelected() const;
};

// <user data root>/profiles/profiles.toml.
std::filesystem::path GetUserProfilesPath(const std::filesystem::path& user_data_root);

// A missing or unparsable file is an empty store; entries without id,
// gamertag or XUID are dropped.
UserProfileStore LoadUserProfiles(const std::filesystem::path& path);

// Writes the store through a temporary file renamed into place. An existing
// file that does not parse is kept beside it as "profiles.toml.bak" first.
// False when anything failed (the old file then stays as it was).
bool SaveUserProfiles(const std::filesystem::path& path, const UserProfileStore& store);

// A new, signed-in profile: the id from the gamertag ("Player" when
// empty), the XUID hashed from the id.
UserProfileEntry MakeDefaultUserProfile(std::string_view gamertag);

// The id a gamertag gives: lower-case letters and digits, runs of anything
// else as one '-', no trailing '-', "default" when nothing remains.
std::string MakeUserProfileId(std::string_view gamertag);

// 0xB13E000000000000 | (FNV-1a of the id, from 0x14650FB0739D0383) & 0x3FFFFFFFFFFF.
std::uint64_t MakeUserProfileXuid(std::string_view id);

// Exactly 16 upper-case hexadecimal digits.
std::string FormatXuid(std::uint64_t xuid);

// A TOML basic string, quotes included, with every character TOML requires
// escaped.
std::string QuoteTomlString(std::string_view text);

// Sets the runtime's five user-profile settings from the entry.
void ApplySelectedUserProfile(const UserProfileEntry& entry);

// The demo path boots signed out unless told to keep the profile.
void ApplyDemoPathSignedOutOverride();

}  // namespace sorvane
