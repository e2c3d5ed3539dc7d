// Installing a downloaded package file into the content store: the package
// is mounted privately (never registered with the file system), every entry
// is extracted into the package folder, and the header file that makes the
// package visible to the game is written last, only after every file was
// copied whole.

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qel/core/filesystem.h"
#include "qel/core/status.h"
#include "qel/core/utf8.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/stfs_header.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/content_manager.h"

namespace qel::system::xam {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferSize = 0x400000;
constexpr std::uint32_t kHardDiskDevice = 1;
constexpr std::uint32_t kAccessRead = 1;
constexpr std::uint32_t kInstallLanguage = 1;

// A name that stays one path component inside the package folder.
bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Every entry below the root, checked before anything is extracted.
bool TreeHasSafeNames(const filesystem::Entry& root) {
  std::deque<const filesystem::Entry*> queue{&root};
  while (!queue.empty()) {
    const filesystem::Entry* entry = queue.front();
    queue.pop_front();
    for (const auto& child : entry->children()) {
      if (!IsSafeEntryName(child->name())) return false;
      queue.push_back(child.get());
    }
  }
  return true;
}

// An existing symbolic link is never written through.
bool IsSymlink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

struct HostFileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};

// Copies one container file to `target` whole; false on a failed read, a
// read that ends before the entry's size, or a failed or short write.
bool ExtractFile(filesystem::Entry& entry, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  filesystem::File* source = nullptr;
  if (entry.Open(kAccessRead, &source) != 0 || !source) return false;
  struct SourceCloser {
    filesystem::File* file;
    ~SourceCloser() { file->Destroy(); }
  } source_closer{source};
  if (IsSymlink(target)) return false;
  std::unique_ptr<std::FILE, HostFileCloser> host(qel::filesystem::OpenFile(target, "wb"));
  if (!host) return false;
  std::vector<std::uint8_t> buffer(kCopyBufferSize, 0);
  std::uint64_t remaining = entry.size();
  std::uint64_t offset = 0;
  while (remaining != 0) {
    const std::size_t chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyBufferSize));
    std::size_t read = 0;
    if (source->ReadSync(std::span(buffer.data(), chunk), static_cast<std::size_t>(offset),
                         &read) != 0 ||
        read == 0 || read > chunk) {
      return false;
    }
    if (std::fwrite(buffer.data(), 1, read, host.get()) != read) return false;
    offset += read;
    remaining -= read;
  }
  return std::fclose(host.release()) == 0;
}

}  // namespace

std::u16string ContentDisplayName(const filesystem::StfsHeader& header, std::uint32_t language) {
  const int index = language >= 1 && language <= 12 ? static_cast<int>(language) : 1;
  return header.display_name(index);
}

std::uint32_t ContentManager::InstallContent(const fs::path& package_file) {
  std::error_code error;
  if (!fs::exists(package_file, error)) return X_ERROR_FILE_NOT_FOUND;

  filesystem::StfsContainerDevice device("", package_file);
  if (!device.Initialize()) return X_ERROR_ACCESS_DENIED;

  XCONTENT_AGGREGATE_DATA record;
  record.data.device_id = kHardDiskDevice;
  record.data.content_type = kContentTypeMarketplace;
  const std::u16string display_name = ContentDisplayName(device.header(), kInstallLanguage);
  const std::string file_name = path_to_utf8(package_file.filename());
  record.data.set_display_name(display_name.empty() ? string::to_utf16_lossy(file_name)
                                                    : display_name);
  record.data.set_file_name(file_name);
  record.set_xuid(0);
  record.title_id = kernel_state_ ? kernel_state_->title_id() : 0;

  filesystem::Entry* root = device.ResolvePath("");
  if (!root || !TreeHasSafeNames(*root)) return X_ERROR_ACCESS_DENIED;
  const fs::path package_folder = ResolvePackagePath(0, record);
  if (package_folder.empty() || IsSymlink(package_folder)) return X_ERROR_ACCESS_DENIED;
  fs::create_directories(package_folder, error);
  if (error) return X_ERROR_ACCESS_DENIED;

  // Breadth first; each target is the package folder and the entry's names,
  // one checked component each.
  std::deque<std::pair<filesystem::Entry*, fs::path>> queue;
  queue.emplace_back(root, package_folder);
  while (!queue.empty()) {
    auto [entry, target] = std::move(queue.front());
    queue.pop_front();
    for (const auto& child : entry->children()) {
      queue.emplace_back(child.get(), target / to_path(child->name()));
    }
    if (entry == root) continue;
    if (IsSymlink(target)) return X_ERROR_ACCESS_DENIED;
    if (entry->is_directory()) {
      fs::create_directories(target, error);
      if (error) return X_ERROR_ACCESS_DENIED;
    } else if (!ExtractFile(*entry, target)) {
      return X_ERROR_ACCESS_DENIED;
    }
  }
  return WriteContentHeaderFile(0, record);
}

}  // namespace qel::system::xam
