#include "qel/system/xam/user_profile.h"

namespace qel::system::xam {

UserProfile::UserProfile() = default;

UserProfile::~UserProfile() = default;

}  // namespace qel::system::xam
