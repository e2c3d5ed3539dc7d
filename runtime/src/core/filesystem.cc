// The folders derived from the executable's path.

#include "qel/core/filesystem.h"

namespace qel::filesystem {

std::filesystem::path GetAppRootFolder() { return GetExecutableFolder(); }

}  // namespace qel::filesystem
