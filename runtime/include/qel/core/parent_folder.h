#pragma once

// Makes sure the folder a host file is about to be written into exists.

#include <filesystem>

namespace qel::filesystem {

// True when the path has no parent, the parent exists, or the parent (and
// every missing folder above it) was created. A query failure other than
// absence throws std::filesystem::filesystem_error for "exists", a creation
// failure for "create_directories", each with the parent's path.
bool CreateParentFolder(const std::filesystem::path& path);

}  // namespace qel::filesystem
