#pragma once

// The one local user the runtime presents to the game, in user slot 0: its
// identity (XUID and gamertag), its sign-in state and its profile setting
// records.
//
// The sign-in answers read the settings user_profile_signed_in and
// user_live_signed_in at each call. Title-specific records are kept in host
// files, one per setting, per title and per user, under the content store's
// root: written when such a record is added set, read the first time the
// record is asked for under a title (user_profile_files.cc).
//
// Ownership: the kernel state constructs one while it is itself constructed,
// keeps it, and sets itself as the owner right after construction. The
// profile takes no lock: guest threads call it through the exports, the
// program's start-up code once.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/system/xam/profile_settings.h"

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::system::xam {

class UserProfile {
 public:
  // The identity from user_profile_xuid and user_profile_name, and the
  // default records.
  UserProfile();
  ~UserProfile();
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  // The owning kernel state (for the title id and the content store); null
  // until the owner sets it.
  KernelState* kernel_state() const { return kernel_state_; }
  void set_kernel_state(KernelState* kernel_state) { kernel_state_ = kernel_state; }

  std::uint64_t xuid() const { return xuid_; }
  const std::string& name() const { return name_; }
  // The program's selected profile; an XUID of 0 or an empty name keeps
  // the current one.
  void SetIdentity(std::uint64_t xuid, std::string name);

  bool is_signed_in() const;
  bool is_live_signed_in() const;
  // 0 signed out, 1 signed in locally, 2 signed in to Live.
  std::uint32_t signin_state() const;
  // 0 signed out, 1 local, 3 Live (a mask of XUID kinds).
  std::uint32_t type() const;

  // Inserts the record, or replaces the one of its id in place; a set
  // title-specific record is saved to its host file.
  void AddSetting(std::unique_ptr<Setting> setting);
  // The record of an id, or null; a title-specific record is loaded from its
  // host file first unless it was loaded for the running title.
  Setting* GetSetting(std::uint32_t setting_id);
  // Every record, in the order added.
  const std::vector<std::unique_ptr<Setting>>& settings() const { return settings_; }

 private:
  // Host files of title-specific records (user_profile_files.cc).
  void SaveSetting(Setting* setting);
  void LoadSetting(Setting* setting);
  std::uint32_t current_title_id() const;

  std::uint64_t xuid_ = 0;
  std::string name_;
  std::vector<std::unique_ptr<Setting>> settings_;
  std::unordered_map<std::uint32_t, Setting*> settings_by_id_;  // into settings_
  KernelState* kernel_state_ = nullptr;  // not owned
};

namespace internal {
// The XUID a user_profile_xuid text gives: hexadecimal (with or without
// "0x"), else its leading decimal digits, else 0.
std::uint64_t ParseProfileXuid(std::string_view text);
}  // namespace internal

}  // namespace qel::system::xam
