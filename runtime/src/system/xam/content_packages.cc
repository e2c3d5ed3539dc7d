// Open content packages: mounting a package folder as a device with a link,
// and the table of packages open under root names.

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/string.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xfile.h"
#include "system/xam/content_files.h"

namespace qel::system::xam {

namespace fs = std::filesystem;

namespace {

// Shared by every content manager of the process; numbers are never reused.
std::atomic<std::uint32_t> package_counter{0};

// Root name "save" gives the link "save:". Mounting, lookup and unmounting all build the name
// here, so they agree on it.
std::string LinkName(std::string_view root_name) { return std::string(root_name) + ":"; }

}  // namespace

ContentPackage::ContentPackage(KernelState* kernel_state, std::string root_name,
                               const XCONTENT_AGGREGATE_DATA& data, fs::path package_path)
    : kernel_state_(kernel_state),
      root_name_(std::move(root_name)),
      device_path_(fmt::format("\\Device\\Content\\{}\\", ++package_counter)),
      package_path_(std::move(package_path)),
      data_(data) {
  filesystem::VirtualFileSystem* file_system = kernel_state_->file_system();
  auto device =
      std::make_unique<filesystem::HostPathDevice>(device_path_, package_path_, false);
  if (!device->Initialize()) return;
  device_registered_ = file_system->RegisterDevice(std::move(device));
  if (!device_registered_) return;
  // A root name that is already a link (the game's drives, another package,
  // a link of the guest's) is not taken over: that link would keep its
  // target, and unmounting would remove it.
  link_registered_ = file_system->RegisterOwnedSymbolicLink(LinkName(root_name_), device_path_);
  mounted_ = link_registered_;
}

// Undoes the mount in reverse order, so that the link is gone before its device. It reaches the
// file system through the kernel state, so both must outlive the package.
ContentPackage::~ContentPackage() {
  filesystem::VirtualFileSystem* file_system = kernel_state_->file_system();
  // Only the link this mount made; the guest may have replaced it meanwhile.
  if (link_registered_) {
    file_system->UnregisterOwnedSymbolicLink(LinkName(root_name_), device_path_);
  }
  if (device_registered_) file_system->UnregisterDevice(device_path_);
}

std::unique_ptr<ContentPackage> ContentManager::ResolvePackage(
    std::string_view root_name, std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) {
  const fs::path path = ResolvePackagePath(xuid, data);
  if (path.empty() || internal::Probe(path) != internal::PathState::kFolder) return nullptr;
  auto package = std::make_unique<ContentPackage>(kernel_state_, std::string(root_name), data, path);
  // A package the file system did not take would hold a root name nothing
  // can reach.
  if (!package->mounted()) return nullptr;
  return package;
}

// Enters the region itself, so callers need not hold it; the answer can be outdated once it
// returns.
bool ContentManager::IsRootNameOpen(std::string_view root_name) const {
  auto lock = thread::global_critical_region::AcquireDirect();
  return open_packages_.count(string::string_key_case::create_view(root_name)) != 0;
}

bool ContentManager::IsRootNameLinked(std::string_view root_name) const {
  return kernel_state_->file_system()->HasSymbolicLink(LinkName(root_name));
}

// Looks in the open table first, so the warning is logged only for links that belong to no open
// package. This is an early check; MountAndInsert decides again when it mounts.
bool ContentManager::IsRootNameTaken(std::string_view root_name) const {
  if (IsRootNameOpen(root_name)) return true;
  if (!IsRootNameLinked(root_name)) return false;
  QEL_LOG_WARN(log::sys(), "Content root name {} is already a link of the file system; not mounted",
               root_name);
  return true;
}

std::uint32_t ContentManager::MountAndInsert(std::string_view root_name, std::uint64_t xuid,
                                             const XCONTENT_AGGREGATE_DATA& data) {
  // Mounted before the region is entered; only the table is touched inside it.
  std::unique_ptr<ContentPackage> package = ResolvePackage(root_name, xuid, data);
  if (!package) {
    // A link that came meanwhile (another creator's, the guest's) refused it.
    return IsRootNameLinked(root_name) ? X_ERROR_ALREADY_EXISTS : X_ERROR_ACCESS_DENIED;
  }
  {
    auto lock = thread::global_critical_region::AcquireDirect();
    const auto key = string::string_key_case(std::string(root_name));
    // Tested before the package is moved. When the name is taken, `package` still owns the mount
    // and releases it as the function returns, after the lock's block has ended.
    if (!open_packages_.count(key)) {
      open_packages_.emplace(key, std::move(package));
      return X_ERROR_SUCCESS;
    }
  }
  // Another thread took the name meanwhile: this one unmounts again.
  return X_ERROR_ALREADY_EXISTS;
}

// Makes a new package folder and mounts it; a file or folder already at the path refuses the call.
// No header is written here, so until WriteContentHeaderFile adds one, ListContent describes the
// package from its path.
std::uint32_t ContentManager::CreateContent(std::string_view root_name, std::uint64_t xuid,
                                            const XCONTENT_AGGREGATE_DATA& data) {
  if (IsRootNameTaken(root_name)) return X_ERROR_ALREADY_EXISTS;
  const fs::path path = ResolvePackagePath(xuid, data);
  if (path.empty()) return X_ERROR_ACCESS_DENIED;
  switch (internal::Probe(path)) {
    case internal::PathState::kMissing:
      break;
    case internal::PathState::kError:
      return X_ERROR_ACCESS_DENIED;
    default:
      return X_ERROR_ALREADY_EXISTS;
  }
  std::error_code error;
  // create_directories returns false without an error when the folder is already there. Testing
  // the result as well refuses a caller whose folder was made by someone else after the probe.
  if (!fs::create_directories(path, error) || error) return X_ERROR_ACCESS_DENIED;
  return MountAndInsert(root_name, xuid, data);
}

// The counterpart of CreateContent: the folder must exist already. A plain file at the path counts
// as not found, while a host error is reported as access denied.
std::uint32_t ContentManager::OpenContent(std::string_view root_name, std::uint64_t xuid,
                                          const XCONTENT_AGGREGATE_DATA& data) {
  if (IsRootNameTaken(root_name)) return X_ERROR_ALREADY_EXISTS;
  const fs::path path = ResolvePackagePath(xuid, data);
  if (path.empty()) return X_ERROR_FILE_NOT_FOUND;
  switch (internal::Probe(path)) {
    case internal::PathState::kFolder:
      break;
    case internal::PathState::kError:
      return X_ERROR_ACCESS_DENIED;
    default:
      return X_ERROR_FILE_NOT_FOUND;
  }
  return MountAndInsert(root_name, xuid, data);
}

// Takes a package out of the table and closes its files, but leaves it mounted; it is unmounted
// when the caller destroys the result. The caller must hold the region, since the table changes
// here, and must not use `entry` afterwards.
std::unique_ptr<ContentPackage> ContentManager::DetachPackage(PackageTable::iterator entry) {
  // By the package's own device: its root name may lead elsewhere by now.
  CloseOpenedFilesOnDevice(entry->second->device_path());
  // Moved out before the erase, which would otherwise destroy the package and unmount it inside
  // the region.
  std::unique_ptr<ContentPackage> package = std::move(entry->second);
  open_packages_.erase(entry);
  return package;
}

std::uint32_t ContentManager::CloseContent(std::string_view root_name) {
  // Declared outside the block so that it outlives the lock.
  std::unique_ptr<ContentPackage> package;
  {
    auto lock = thread::global_critical_region::AcquireDirect();
    const auto it = open_packages_.find(string::string_key_case::create_view(root_name));
    if (it == open_packages_.end()) return X_ERROR_FILE_NOT_FOUND;
    package = DetachPackage(it);
  }
  // Unmounted outside the region.
  package.reset();
  return X_ERROR_SUCCESS;
}

// Follows the link as it stands now, which need not belong to a package in the table. Without such
// a link nothing happens.
void ContentManager::CloseOpenedFilesFromContent(std::string_view root_name) {
  std::string device_path;
  if (!kernel_state_->file_system()->FindSymbolicLink(LinkName(root_name), device_path)) return;
  CloseOpenedFilesOnDevice(device_path);
}

void ContentManager::CloseOpenedFilesOnDevice(std::string_view device_path) {
  // Holds a reference to each file, so that an object stays alive while its handle is released in
  // the loop.
  std::vector<object_ref<XObject>> files;
  kernel_state_->object_table()->GetObjectsByType(XObject::Type::File, files);
  for (const object_ref<XObject>& object : files) {
    // The cast relies on the query above, which asks for objects of type File only. A file without
    // an entry is skipped.
    const filesystem::Entry* entry = static_cast<XFile*>(object.get())->entry();
    // The guest's handles stop working; the files close with their last
    // reference.
    if (entry && string::utf8_starts_with(entry->absolute_path(), device_path)) {
      object->ReleaseHandle();
    }
  }
}

// Compares records with their own equality, not with the field-by-field match of
// FindOpenPackageByData.
bool ContentManager::IsContentOpen(const XCONTENT_AGGREGATE_DATA& data) const {
  auto lock = thread::global_critical_region::AcquireDirect();
  for (const auto& [name, package] : open_packages_) {
    if (package->data() == data) return true;
  }
  return false;
}

// Matches content type, file name and title, and ignores XUID, device and display name. Titles are
// resolved on both sides, so a record with the running-title marker finds a package opened under
// the explicit id of the same title. Call it with the region held, and keep holding it while the
// iterator is in use.
ContentManager::PackageTable::iterator ContentManager::FindOpenPackageByData(
    const XCONTENT_AGGREGATE_DATA& data) {
  const std::string file_name = data.data.file_name();
  const std::uint32_t title_id = ResolveTitle(data.title_id);
  for (auto it = open_packages_.begin(); it != open_packages_.end(); ++it) {
    const XCONTENT_AGGREGATE_DATA& open = it->second->data();
    if (open.data.content_type.raw == data.data.content_type.raw &&
        open.data.file_name() == file_name && ResolveTitle(open.title_id) == title_id) {
      return it;
    }
  }
  return open_packages_.end();
}

// Unmounts the first match only. As in CloseContent, the package leaves the table inside the
// region and is destroyed after it.
bool ContentManager::UnmountMatching(const XCONTENT_AGGREGATE_DATA& data) {
  std::unique_ptr<ContentPackage> package;
  {
    auto lock = thread::global_critical_region::AcquireDirect();
    const auto it = FindOpenPackageByData(data);
    if (it == open_packages_.end()) return false;
    package = DetachPackage(it);
  }
  package.reset();
  return true;
}

// The XUID plays no part, because the match does not look at it.
std::uint32_t ContentManager::UnmountContent(std::uint64_t /*xuid*/,
                                             const XCONTENT_AGGREGATE_DATA& data) {
  return UnmountMatching(data) ? X_ERROR_SUCCESS : X_ERROR_FILE_NOT_FOUND;
}

std::uint32_t ContentManager::UnmountAndDeleteContent(std::uint64_t xuid,
                                                      const XCONTENT_AGGREGATE_DATA& data) {
  // The result is ignored on purpose of the sequence: a package that is not open is deleted all
  // the same, and an open one has its files closed and its device removed before its folder goes.
  UnmountMatching(data);
  return RemovePackageFiles(xuid, data);
}

// Returns a path of its own, which stays valid after the package is closed; it is empty when no
// package is open under the name.
fs::path ContentManager::GetOpenPackagePath(std::string_view root_name) const {
  auto lock = thread::global_critical_region::AcquireDirect();
  const auto it = open_packages_.find(string::string_key_case::create_view(root_name));
  return it == open_packages_.end() ? fs::path() : it->second->package_path();
}

}  // namespace qel::system::xam
