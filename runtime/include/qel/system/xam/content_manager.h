#pragma once

// The host content store: the guest's content packages (saved games,
// downloadable content) kept as host folders under one content root, with a
// header file per package holding its XCONTENT_AGGREGATE_DATA, and mounted
// into the virtual file system while the guest has them open.
//
// Layout, with XUIDs as 16 and titles and types as 8 upper-case hex digits
// (a type root R set by SetContentTypeRoot replaces the first three levels
// and the type):
//   package        root/XUID/title/type/name          R/XUID/name
//   header file    root/XUID/title/Headers/type/name.header
//                                                     R/XUID/Headers/name.header
//   thumbnail      package/__thumbnail.png
//   profile files  root/title/profile/XUID            (no type roots)
// Marketplace content (type 2) always lives under XUID 0. The program finds
// installed packages at these paths: they are a contract.
//
// A name enters a host path only as one plain component (IsPlainName):
// otherwise creating gives 5 and everything else 2 (false, an empty list),
// so nothing reaches outside the store. Host errors other than absence give
// 5 and never throw. Results: 0, 2 not found, 5 access denied, 183 exists.
//
// Ownership and threads: the kernel state creates one and destroys it with
// itself (open packages are not unmounted then). The open-package table is
// guarded by the global critical region; mounting happens outside it, and a
// second check settles two creators of one root name. The type roots are set
// during start-up, before guest code runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/core/status.h"
#include "qel/core/string_key.h"
#include "qel/system/xam/content_records.h"

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::filesystem {
struct StfsHeader;
}  // namespace qel::filesystem

namespace qel::system::xam {

// A package's display name in a language (1 to 12; any other reads
// language 1), empty when it has none there.
std::u16string ContentDisplayName(const filesystem::StfsHeader& header, std::uint32_t language);

// One package open under a root name: a writable host-folder device at
// \Device\Content\<n>\ and the link "<root name>:" to it. The package owns
// that link: it does not mount under a name that is already a link in any
// letter case, and unmounting removes its own link only. Numbers come from
// one process-wide counter and are never reused.
class ContentPackage {
 public:
  // Mounts the folder; mounted() tells whether the file system took it.
  ContentPackage(KernelState* kernel_state, std::string root_name,
                 const XCONTENT_AGGREGATE_DATA& data, std::filesystem::path package_path);
  // Unmounts: the link, then the device.
  ~ContentPackage();
  ContentPackage(const ContentPackage&) = delete;
  ContentPackage& operator=(const ContentPackage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& root_name() const { return root_name_; }
  const std::string& device_path() const { return device_path_; }
  const std::filesystem::path& package_path() const { return package_path_; }
  const XCONTENT_AGGREGATE_DATA& data() const { return data_; }

 private:
  KernelState* kernel_state_;
  std::string root_name_;
  std::string device_path_;
  std::filesystem::path package_path_;
  XCONTENT_AGGREGATE_DATA data_;
  bool mounted_ = false;
  bool device_registered_ = false;
  bool link_registered_ = false;
};

class ContentManager {
 public:
  using PackageTable =
      std::unordered_map<string::string_key_case, std::unique_ptr<ContentPackage>>;

  // `root_path` is the runtime's user-data folder (else its game-data
  // folder) made absolute; it stays fixed.
  ContentManager(KernelState* kernel_state, std::filesystem::path root_path);
  ~ContentManager();
  ContentManager(const ContentManager&) = delete;
  ContentManager& operator=(const ContentManager&) = delete;

  KernelState* kernel_state() const { return kernel_state_; }
  const std::filesystem::path& root_path() const { return root_path_; }

  void SetContentTypeRoot(std::uint32_t content_type, std::filesystem::path folder);

  // Installs a downloaded package file as shared marketplace content of the
  // running title (content_install.cc): its files go into the package
  // folder for XUID 0 and type 2, then its header file is written.
  // X_ERROR_SUCCESS; X_ERROR_FILE_NOT_FOUND for a missing file; X_ERROR_ACCESS_DENIED for a file
  // that is no readable package, an entry name that would leave the package folder, a symbolic link
  // at a target, or a failed read or write (no header then). For the program's start-up thread,
  // before the game runs.
  std::uint32_t InstallContent(const std::filesystem::path& package_file);

  // Paths; empty for a file name that is not a plain name.
  std::filesystem::path ResolvePackageRoot(std::uint64_t xuid, std::uint32_t content_type,
                                           std::uint32_t title_id) const;
  std::filesystem::path ResolvePackagePath(std::uint64_t xuid,
                                           const XCONTENT_AGGREGATE_DATA& data) const;
  std::filesystem::path ResolvePackageHeaderPath(std::string_view file_name, std::uint64_t xuid,
                                                 std::uint32_t title_id,
                                                 std::uint32_t content_type) const;
  // root/title/profile/XUID of the signed-in profile.
  std::filesystem::path ResolveGameUserContentPath() const;

  // One record per package folder, in the host's order; a folder without a
  // readable header is described from its path.
  std::vector<XCONTENT_AGGREGATE_DATA> ListContent(std::uint32_t device_id, std::uint64_t xuid,
                                                   std::uint32_t content_type,
                                                   std::uint32_t title_id) const;
  std::uint32_t ReadContentHeaderFile(std::string_view file_name, std::uint64_t xuid,
                                      std::uint32_t title_id, std::uint32_t content_type,
                                      XCONTENT_AGGREGATE_DATA& out_data) const;
  std::uint32_t WriteContentHeaderFile(std::uint64_t xuid, XCONTENT_AGGREGATE_DATA data) const;
  bool ContentExists(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data) const;

  // A mounted package over the existing folder, or null.
  std::unique_ptr<ContentPackage> ResolvePackage(std::string_view root_name, std::uint64_t xuid,
                                                 const XCONTENT_AGGREGATE_DATA& data);
  std::uint32_t CreateContent(std::string_view root_name, std::uint64_t xuid,
                              const XCONTENT_AGGREGATE_DATA& data);
  std::uint32_t OpenContent(std::string_view root_name, std::uint64_t xuid,
                            const XCONTENT_AGGREGATE_DATA& data);
  std::uint32_t CloseContent(std::string_view root_name);
  // Closes the entry's files and removes it; the caller holds the global
  // critical region and destroys the package after leaving it.
  std::unique_ptr<ContentPackage> DetachPackage(PackageTable::iterator entry);

  std::uint32_t GetContentThumbnail(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data,
                                    std::vector<std::uint8_t>& out_bytes);
  std::uint32_t SetContentThumbnail(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data,
                                    const std::vector<std::uint8_t>& bytes);
  std::uint32_t DeleteContent(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);

  // An open package's record equals `data` (operator==).
  bool IsContentOpen(const XCONTENT_AGGREGATE_DATA& data) const;
  // The first open package of the same type, file name and title (the
  // running title standing for 0xFFFFFFFF on either side), whatever its
  // device and XUID; the table's end when none.
  PackageTable::iterator FindOpenPackageByData(const XCONTENT_AGGREGATE_DATA& data);
  std::uint32_t UnmountContent(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);
  std::uint32_t UnmountAndDeleteContent(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);

  // Releases the guest handles of the files open on the package of a root
  // name; they close with their last reference.
  void CloseOpenedFilesFromContent(std::string_view root_name);
  // A package is open under the root name, or a link of the file system is
  // named "<root name>:" in some letter case (the game's drives, an open
  // package's link, one the guest made); the latter is logged. Content is
  // never mounted under such a name: creating and opening give 183.
  bool IsRootNameTaken(std::string_view root_name) const;
  // The folder of the package open under a root name; empty when none is.
  std::filesystem::path GetOpenPackagePath(std::string_view root_name) const;

 private:
  std::uint32_t ResolveTitle(std::uint32_t title_id) const;
  const std::filesystem::path* TypeRoot(std::uint32_t content_type) const;
  bool IsRootNameOpen(std::string_view root_name) const;
  bool IsRootNameLinked(std::string_view root_name) const;
  void CloseOpenedFilesOnDevice(std::string_view device_path);
  // Mounts and enters a package under the global critical region's second
  // check (CreateContent, OpenContent).
  std::uint32_t MountAndInsert(std::string_view root_name, std::uint64_t xuid,
                               const XCONTENT_AGGREGATE_DATA& data);
  // Removes the folder and the header file (DeleteContent's steps 2-4).
  std::uint32_t RemovePackageFiles(std::uint64_t xuid, const XCONTENT_AGGREGATE_DATA& data);
  // Unmounts the package that matches the record; false when none.
  bool UnmountMatching(const XCONTENT_AGGREGATE_DATA& data);

  KernelState* kernel_state_;  // not owned
  const std::filesystem::path root_path_;
  // Set during start-up only.
  std::unordered_map<std::uint32_t, std::filesystem::path> type_roots_;
  // Guarded by the global critical region.
  PackageTable open_packages_;
};

}  // namespace qel::system::xam
