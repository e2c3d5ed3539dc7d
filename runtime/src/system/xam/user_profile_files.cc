// The host files of the profile's title-specific settings: one file per
// setting, named by its id, in the profile's folder for the running title.

#include <fmt/format.h>

#include "system/xam/content_files.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/core/logging.h"
#include "qel/system/kernel_state.h"

namespace qel::system::xam {

void UserProfile::SaveSetting(Setting* setting) {
  if (!IsTitleSpecificSetting(setting->setting_id)) {
    QEL_LOG_WARN(log::sys(), "Attempting to save unsupported profile setting to disk");
    return;
  }
  if (!kernel_state_ || !kernel_state_->content_manager()) return;
  const std::vector<std::uint8_t> bytes = setting->Serialize();
  // Written whole beside the old file and renamed over it; a failure is
  // logged and leaves the old one.
  internal::ReplaceFile(kernel_state_->content_manager()->ResolveGameUserContentPath() /
                            fmt::format("{:08X}", setting->setting_id),
                        bytes);
}

void UserProfile::LoadSetting(Setting* setting) {
  if (!IsTitleSpecificSetting(setting->setting_id)) {
    QEL_LOG_WARN(log::sys(), "Attempting to load unsupported profile setting from disk");
    return;
  }
  if (!kernel_state_ || !kernel_state_->content_manager()) return;
  std::vector<std::uint8_t> bytes;
  // A missing file is tried again at the next request; one that cannot be
  // read whole is logged and leaves the record as it was.
  if (internal::ReadWholeFile(kernel_state_->content_manager()->ResolveGameUserContentPath() /
                                  fmt::format("{:08X}", setting->setting_id),
                              bytes) != internal::FileRead::kRead) {
    return;
  }
  setting->Deserialize(std::move(bytes));
  setting->loaded_title_id = current_title_id();
}

}  // namespace qel::system::xam
