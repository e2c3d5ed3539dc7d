// The content store's paths, header files, listing, thumbnails and deletion.
// Mounting and the open-package table are in content_packages.cc.

#include "qel/system/xam/content_manager.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "qel/core/filesystem.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/status.h"
#include "qel/core/utf8.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xam/user_profile.h"
#include "system/xam/content_files.h"

namespace qel::system::xam {

namespace fs = std::filesystem;


using internal::IdFolder;
using internal::PathState;
using internal::Probe;
using internal::XuidFolder;

namespace {

constexpr const char* kHeaders = "Headers";
constexpr const char* kThumbnail = "__thumbnail.png";
// Device id given to listed packages that have no readable header.
constexpr std::uint32_t kHardDriveDevice = 1;

// The XUID a package of this record lives under.
std::uint64_t PackageXuid(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) {
  // Marketplace packages lie under XUID 0 whoever asks. For other types the record's owner goes
  // before the caller's XUID.
  if (data.data.content_type == kContentTypeMarketplace) return 0;
  return data.has_owner() ? data.xuid() : xuid;
}

}  // namespace

ContentManager::ContentManager(KernelState* kernel_state, fs::path root_path)
    : kernel_state_(kernel_state), root_path_(std::move(root_path)) {}

ContentManager::~ContentManager() = default;

// Gives one content type a folder of its own outside root_path_. A second call for the same type
// replaces the folder, and packages under the earlier one are no longer found.
void ContentManager::SetContentTypeRoot(std::uint32_t content_type, fs::path folder) {
  type_roots_[content_type] = std::move(folder);
}

// Null means that the type has no folder of its own and lives under root_path_. Otherwise the
// pointer leads into type_roots_ and is meant for immediate use.
const fs::path* ContentManager::TypeRoot(std::uint32_t content_type) const {
  const auto it = type_roots_.find(content_type);
  return it == type_roots_.end() ? nullptr : &it->second;
}

// Replaces the running-title marker by the current title id, or by 0 without a kernel state; other
// ids pass unchanged.
std::uint32_t ContentManager::ResolveTitle(std::uint32_t title_id) const {
  if (title_id != XCONTENT_AGGREGATE_DATA::kRunningTitle) return title_id;
  return kernel_state_ ? kernel_state_->title_id() : 0;
}

// The folder whose entries are the packages. XUID 0, title 0x12345678 and type 5 give
// root/0000000000000000/12345678/00000005. A type with its own root has neither the title nor the
// type in its path, so there the title id makes no difference.
fs::path ContentManager::ResolvePackageRoot(std::uint64_t xuid, std::uint32_t content_type,
                                            std::uint32_t title_id) const {
  if (const fs::path* type_root = TypeRoot(content_type)) return *type_root / XuidFolder(xuid);
  return root_path_ / XuidFolder(xuid) / IdFolder(ResolveTitle(title_id)) /
         IdFolder(content_type);
}

fs::path ContentManager::ResolvePackagePath(std::uint64_t xuid,
                                            const XCONTENT_AGGREGATE_DATA& data) const {
  const std::string file_name = data.data.file_name();
  // The name may come from the guest, so it is checked before it joins a path. Callers take the
  // empty path as a refusal and must test for it before using the result.
  if (!internal::IsPlainName(file_name)) return {};
  return ResolvePackageRoot(PackageXuid(xuid, data), data.data.content_type, data.title_id) /
         to_path(file_name);
}

// Under the common root, "Headers" comes between title and type: package "save" of title
// 0x12345678 and type 5 has its header at root/XUID/12345678/Headers/00000005/save.header. A name
// that is not plain gives an empty path.
fs::path ContentManager::ResolvePackageHeaderPath(std::string_view file_name, std::uint64_t xuid,
                                                  std::uint32_t title_id,
                                                  std::uint32_t content_type) const {
  if (!internal::IsPlainName(file_name)) return {};
  // The same rule as in PackageXuid, repeated because callers pass their XUID here directly;
  // header and package must agree on it.
  if (content_type == kContentTypeMarketplace) xuid = 0;
  const fs::path header = to_path(std::string(file_name) + ".header");
  if (const fs::path* type_root = TypeRoot(content_type)) {
    return *type_root / XuidFolder(xuid) / kHeaders / header;
  }
  return root_path_ / XuidFolder(xuid) / IdFolder(ResolveTitle(title_id)) / kHeaders /
         IdFolder(content_type) / header;
}

// Here the title comes before the XUID, the reverse of the package paths. Without a user profile
// the XUID is 0.
fs::path ContentManager::ResolveGameUserContentPath() const {
  const std::uint64_t xuid =
      kernel_state_ && kernel_state_->user_profile() ? kernel_state_->user_profile()->xuid() : 0;
  return root_path_ / IdFolder(ResolveTitle(XCONTENT_AGGREGATE_DATA::kRunningTitle)) / "profile" /
         XuidFolder(xuid);
}

// Every failure, from a refused name to a short file, is reported as not found, and `out_data` is
// then left untouched. ListContent relies on this to fall back to a description made from the
// path.
std::uint32_t ContentManager::ReadContentHeaderFile(std::string_view file_name,
                                                    std::uint64_t xuid, std::uint32_t title_id,
                                                    std::uint32_t content_type,
                                                    XCONTENT_AGGREGATE_DATA& out_data) const {
  const fs::path path = ResolvePackageHeaderPath(file_name, xuid, title_id, content_type);
  if (path.empty() || Probe(path) != PathState::kFile) return X_ERROR_FILE_NOT_FOUND;
  std::FILE* file = filesystem::OpenFile(path, "rb");
  if (!file) return X_ERROR_FILE_NOT_FOUND;
  // A header holds at least the 328 bytes of the record; more are ignored.
  XCONTENT_AGGREGATE_DATA data;
  // Read in units of one byte, so the count can be compared with the record's size and a truncated
  // header is noticed.
  const bool whole = std::fread(&data, 1, sizeof(data), file) == sizeof(data);
  std::fclose(file);
  if (!whole) return X_ERROR_FILE_NOT_FOUND;
  out_data = data;
  return X_ERROR_SUCCESS;
}

// Takes the record by value, since title and XUID are filled in before it is stored; the caller's
// copy does not change.
std::uint32_t ContentManager::WriteContentHeaderFile(std::uint64_t xuid,
                                                     XCONTENT_AGGREGATE_DATA data) const {
  // The file must hold a real title id: a stored running-title marker would mean another title
  // whenever a different game reads it.
  data.title_id = ResolveTitle(data.title_id);
  // Filled in before the path is chosen, so the stored XUID and the folder come from the same
  // value.
  if (data.xuid() == XCONTENT_AGGREGATE_DATA::kNoXuid) data.set_xuid(xuid);
  const std::uint64_t path_xuid = data.has_owner() ? data.xuid() : xuid;
  const fs::path path = ResolvePackageHeaderPath(data.data.file_name(), path_xuid, data.title_id,
                                                 data.data.content_type);
  if (path.empty()) return X_ERROR_ACCESS_DENIED;
  // Written whole beside the old header and renamed over it: a failed write
  // leaves the old one.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&data);
  return internal::ReplaceFile(path, {bytes, sizeof(data)}) ? X_ERROR_SUCCESS
                                                            : X_ERROR_ACCESS_DENIED;
}

std::vector<XCONTENT_AGGREGATE_DATA> ContentManager::ListContent(std::uint32_t /*device_id*/,
                                                                 std::uint64_t xuid,
                                                                 std::uint32_t content_type,
                                                                 std::uint32_t title_id) const {
  title_id = ResolveTitle(title_id);
  std::vector<XCONTENT_AGGREGATE_DATA> result;
  std::error_code error;
  // A folder that is missing or cannot be opened sets `error`, which skips the loop and gives an
  // empty list.
  fs::directory_iterator it(ResolvePackageRoot(xuid, content_type, title_id), error);
  // The increment that takes an error code does not throw; a failure midway ends the loop and
  // keeps the records found so far.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // Kept apart from `error`, so that one entry whose type cannot be read is skipped without
    // ending the listing.
    std::error_code type_error;
    if (!it->is_directory(type_error) || type_error) continue;
    const std::string name = path_to_utf8(it->path().filename());
    if (!internal::IsPlainName(name)) continue;
    XCONTENT_AGGREGATE_DATA data;
    if (ReadContentHeaderFile(name, xuid, title_id, content_type, data) != X_ERROR_SUCCESS) {
      // A folder without its header is still a package: describe it from
      // its path.
      data = XCONTENT_AGGREGATE_DATA();
      data.data.device_id = kHardDriveDevice;
      data.data.content_type = content_type;
      data.data.set_file_name(name);
      data.data.set_display_name(string::to_utf16(name));
      data.set_xuid(xuid);
      data.title_id = title_id;
    }
    result.push_back(data);
  }
  return result;
}

// Asks for the folder only. A package without a header exists, while a header alone, a plain file
// of that name or a host error gives false.
bool ContentManager::ContentExists(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const {
  const fs::path path = ResolvePackagePath(xuid, data);
  return !path.empty() && Probe(path) == PathState::kFolder;
}

std::uint32_t ContentManager::GetContentThumbnail(std::uint64_t xuid,
                                                  const XCONTENT_AGGREGATE_DATA& data,
                                                  std::vector<std::uint8_t>& out_bytes) {
  // Held over the whole file access, as in SetContentThumbnail and DeleteContent, so that these
  // three do not overlap.
  auto lock = thread::global_critical_region::AcquireDirect();
  const fs::path path = ResolvePackagePath(xuid, data);
  if (path.empty()) return X_ERROR_FILE_NOT_FOUND;
  return internal::ReadWholeFile(path / kThumbnail, out_bytes) == internal::FileRead::kRead
             ? X_ERROR_SUCCESS
             : X_ERROR_FILE_NOT_FOUND;
}

std::uint32_t ContentManager::SetContentThumbnail(std::uint64_t xuid,
                                                  const XCONTENT_AGGREGATE_DATA& data,
                                                  const std::vector<std::uint8_t>& bytes) {
  auto lock = thread::global_critical_region::AcquireDirect();
  const fs::path path = ResolvePackagePath(xuid, data);
  if (path.empty()) return X_ERROR_FILE_NOT_FOUND;
  std::error_code error;
  // The result is not tested here. The probe below decides, and it accepts a folder that was there
  // before as well as one just made. Setting a thumbnail can thus create the package folder.
  fs::create_directories(path, error);
  if (Probe(path) != PathState::kFolder) return X_ERROR_FILE_NOT_FOUND;
  return internal::ReplaceFile(path / kThumbnail, bytes) ? X_ERROR_SUCCESS : X_ERROR_FILE_NOT_FOUND;
}

// Does not check whether the package is open: DeleteContent refuses open packages before it calls
// this, and UnmountAndDeleteContent unmounts first.
std::uint32_t ContentManager::RemovePackageFiles(std::uint64_t xuid,
                                                 const XCONTENT_AGGREGATE_DATA& data) {
  const fs::path path = ResolvePackagePath(xuid, data);
  // Without a plain name there is nothing of this store to remove.
  if (path.empty()) return X_ERROR_FILE_NOT_FOUND;
  std::error_code error;
  // Symbolic links inside are removed, never followed.
  const std::uintmax_t removed = fs::remove_all(path, error);
  // Must come before `removed` is used: on failure remove_all returns the largest value, which
  // would pass for a count above 0. Leaving here also keeps the header of a package whose folder
  // could not be removed.
  if (error) return X_ERROR_ACCESS_DENIED;
  const fs::path header =
      ResolvePackageHeaderPath(data.data.file_name(), data.has_owner() ? data.xuid() : xuid,
                               data.title_id, data.data.content_type);
  std::error_code header_error;
  // A missing header gives false without an error. Removing either the folder or the header is
  // enough for success; only when neither was there is the result not found.
  const bool header_removed = fs::remove(header, header_error);
  return removed > 0 || header_removed ? X_ERROR_SUCCESS : X_ERROR_FILE_NOT_FOUND;
}

std::uint32_t ContentManager::DeleteContent(std::uint64_t xuid,
                                            const XCONTENT_AGGREGATE_DATA& data) {
  // Held from the check to the end of the removal, so no package can enter the open table in
  // between. IsContentOpen enters the region again, which therefore has to be re-entrant.
  auto lock = thread::global_critical_region::AcquireDirect();
  if (IsContentOpen(data)) return X_ERROR_ACCESS_DENIED;
  return RemovePackageFiles(xuid, data);
}

}  // namespace qel::system::xam
