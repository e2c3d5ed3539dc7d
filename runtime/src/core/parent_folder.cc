#include "qel/core/parent_folder.h"

#include <system_error>

namespace qel::filesystem {

bool CreateParentFolder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) {
    return true;
  }
  std::error_code error;
  if (std::filesystem::exists(parent, error)) {
    return true;
  }
  if (error) {
    throw std::filesystem::filesystem_error("exists", parent, error);
  }
  bool created = std::filesystem::create_directories(parent, error);
  if (error) {
    throw std::filesystem::filesystem_error("create_directories", parent, error);
  }
  // Another writer may have created the folder between the two calls; it
  // exists either way, which is what the caller asked for.
  return created || std::filesystem::is_directory(parent, error);
}

}  // namespace qel::filesystem
