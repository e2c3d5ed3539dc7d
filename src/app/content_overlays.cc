/*
 * Prepares host folders and guest paths so that the game finds its archives' directories and its
 * downloadable content. The recipe overlay scans the archives for names, makes a host directory
 * for each, mounts that tree as a device and points guest paths into it. The package install
 * gathers the scan folders, walks them recursively and hands the content manager the packages that
 * pass the header checks and are not yet in the store. A folder or package that fails is passed
 * over and the rest go on.
 */
#include "app/content_overlays.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/devices/stfs_container_device.h"
#include "qel/filesystem/stfs_header.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xam/content_manager.h"

QEL_DECLARE_STRING(sorvane_dlc_root);
QEL_DECLARE_BOOL(sorvane_auto_install_dlc);

namespace sorvane {

namespace fs = std::filesystem;

namespace {

// Target of both archive aliases; the overlay's links below spell the same partition out in full.
constexpr std::string_view kGamePartition = "\\Device\\Harddisk0\\Partition1";
// A name starts right after the trailing slash, and the same prefix goes back in front of it when
// the overlay's directories are made.
constexpr std::string_view kRecipePrefix = "data/content/recipe/";
// A buffer of this size is allocated for each archive, so this bounds the memory used; a name that
// crosses the limit is taken only as far as it was read.
constexpr std::size_t kArchiveReadLimit = 8 * 1024 * 1024;
// Marketplace content: the XUID folder and the content type the store uses.
constexpr std::string_view kSharedXuidFolder = "0000000000000000";
// The content type below as an eight-digit folder name; the two must agree, or the
// already-installed check looks in the wrong place.
constexpr std::string_view kMarketplaceFolder = "00000002";
constexpr std::uint32_t kMarketplaceContentType = 2;

// Made on the host besides the recipe directories. The scene subdirectories need no link of their
// own, as they lie under the target of the data/scene link.
constexpr const char* kFixedOverlayDirectories[] = {
    "data/scene", "data/scene/anim", "data/scene/trickguide",
    "data/vorozererev/PluginDescriptor", "data/state/vorozerereventities/pedestrian/plugin"};

struct OverlayLink {
  const char* path;
  const char* target;
};
constexpr OverlayLink kOverlayLinks[] = {
    {"\\Device\\Harddisk0\\Partition1\\data\\content\\recipe",
     "sorvanebigdirs:\\data\\content\\recipe"},
    {"\\Device\\Harddisk0\\Partition1\\data\\scene", "sorvanebigdirs:\\data\\scene"},
    {"\\Device\\Harddisk0\\Partition1\\data\\vorozererev\\PluginDescriptor",
     "sorvanebigdirs:\\data\\vorozererev\\PluginDescriptor"},
    {"\\Device\\Harddisk0\\Partition1\\data\\state\\vorozerereventities\\pedestrian\\plugin",
     "sorvanebigdirs:\\data\\state\\vorozerereventities\\pedestrian\\plugin"},
};

// A slash is not accepted, so a name ends at the next path separator. The explicit ranges also
// turn away archive bytes above 0x7F, which may be negative in a char.
bool IsAliasCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

// A host error other than absence is logged: the steps go on as if the
// path were not there.
bool IsDirectory(const fs::path& path) {
  std::error_code error;
  const bool directory = fs::is_directory(path, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    QEL_LOG_WARN(qel::log::core(), "Cannot check {}: {}", path.string(), error.message());
  }
  return directory;
}

// A failed status query counts as no file, which makes the installer try the package again.
bool IsFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status) && !fs::is_directory(status);
}

// Resolves links and dot segments, so that one package reached by two routes gives one key. When
// that fails the plain absolute path serves instead.
std::string PackageKey(const fs::path& path) {
  std::error_code error;
  fs::path key = fs::weakly_canonical(path, error);
  if (error) key = fs::absolute(path, error);
  return key.string();
}

}  // namespace

std::string FormatTitleId(std::uint32_t title_id) { return fmt::format("{:08X}", title_id); }

void AddDlcScanFolder(std::vector<fs::path>& folders, const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  if (error) return;
  // A folder that does not exist cannot match by identity, so it is appended; the installer later
  // passes over whatever is not a directory.
  for (const fs::path& listed : folders) {
    std::error_code same_error;
    if (fs::equivalent(listed, absolute, same_error) && !same_error) return;
  }
  folders.push_back(absolute);
}

std::set<std::string> CollectRecipeAliases(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::error_code status_error;
    if (!entry.is_regular_file(status_error) || entry.path().extension() != ".big") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    if (!file) continue;
    std::string bytes(kArchiveReadLimit, '\0');
    file.read(bytes.data(), std::streamsize(bytes.size()));
    // A file shorter than the buffer ends the read early, but gcount still tells how much came.
    // Cutting the string there keeps the zero padding out of the search.
    bytes.resize(std::size_t(file.gcount()));
    // With the 20-character prefix found at 100 and followed by "street-01/", the name runs from
    // 120 to 129 and the search goes on from 129. The set drops names that several archives
    // repeat.
    for (std::size_t at = bytes.find(kRecipePrefix); at != std::string::npos;
         at = bytes.find(kRecipePrefix, at)) {
      std::size_t end = at + kRecipePrefix.size();
      while (end < bytes.size() && IsAliasCharacter(bytes[end])) ++end;
      const std::size_t start = at + kRecipePrefix.size();
      if (end > start) names.insert(bytes.substr(start, end - start));
      at = end;
    }
  }
  return names;
}

bool CreateAliasDirectory(const fs::path& root, std::string_view alias) {
  fs::path path = root;
  std::size_t start = 0;
  // The bound includes the size so that the last part is handled: "a//b" gives "a", an empty part
  // that is skipped, then "b", and ends with start at 5. Skipping empty parts also keeps a leading
  // slash from making the path absolute.
  while (start <= alias.size()) {
    std::size_t end = alias.find('/', start);
    if (end == std::string_view::npos) end = alias.size();
    if (end > start) path /= std::string(alias.substr(start, end - start));
    start = end + 1;
  }
  std::error_code error;
  // The return value is false for a directory that was already there, so the error code alone
  // decides.
  fs::create_directories(path, error);
  return !error;
}

bool ArchiveAliasesDisabled() { return std::getenv("SORVANE_DISABLE_BIG_ALIASES") != nullptr; }

void RegisterArchiveAliases(qel::filesystem::VirtualFileSystem& file_system) {
  file_system.RegisterSymbolicLink("big:", kGamePartition);
  file_system.RegisterSymbolicLink("dlcbig:", kGamePartition);
}

void InstallDlcPackages(qel::Runtime& runtime, const fs::path& app_root) {
  qel::system::KernelState* kernel_state = runtime.kernel_state();
  if (!QEL_FLAG(sorvane_auto_install_dlc) || !kernel_state || !kernel_state->content_manager()) {
    return;
  }
  // Needed both to turn away other titles' packages and to build the store path, so nothing is
  // scanned without it.
  const std::uint32_t title_id = kernel_state->title_id();
  if (title_id == 0) {
    QEL_LOG_WARN(qel::log::core(), "Skipping Sorvane DLC install; title ID is not available");
    return;
  }
  const fs::path drop_folder = runtime.user_data_root() / "dlc";
  std::error_code error;
  fs::create_directories(drop_folder, error);
  // Only logged, since the other scan folders may still hold packages.
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "Could not create Sorvane DLC drop folder {}: {}",
                 drop_folder.string(), error.message());
  }
  std::vector<fs::path> folders;
  AddDlcScanFolder(folders, fs::path(QEL_FLAG(sorvane_dlc_root).get()));
  AddDlcScanFolder(folders, app_root / "dlc");
  AddDlcScanFolder(folders, runtime.game_data_root() / "dlc");
  AddDlcScanFolder(folders, drop_folder);

  // Where an installed package is looked for; title 0x12 gives the folder
  // 0000000000000000/00000012 under the user data.
  const fs::path title_folder =
      runtime.user_data_root() / kSharedXuidFolder / FormatTitleId(title_id);
  int installed = 0, skipped = 0;
  // One set for the whole scan, because one scan folder may lie inside another and the walk is
  // recursive.
  std::set<std::string> seen;
  for (const fs::path& folder : folders) {
    if (!IsDirectory(folder)) continue;
    std::error_code list_error;
    fs::recursive_directory_iterator it(folder, list_error);
    if (list_error) {
      QEL_LOG_WARN(qel::log::core(), "Could not scan Sorvane DLC folder {}: {}", folder.string(),
                   list_error.message());
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(list_error)) {
      if (list_error) {
        QEL_LOG_WARN(qel::log::core(), "Could not scan Sorvane DLC folder {}: {}",
                     folder.string(), list_error.message());
        break;
      }
      std::error_code status_error;
      if (!it->is_regular_file(status_error)) continue;
      const fs::path& path = it->path();
      if (!seen.insert(PackageKey(path)).second) continue;
      const std::string file_name = path.filename().string();
      const std::unique_ptr<qel::filesystem::StfsHeader> header =
          qel::filesystem::StfsContainerDevice::ReadPackageHeader(path);
      // No file extension is tested, so a stray text file in a scan folder ends here and counts as
      // skipped.
      if (!header) {
        QEL_LOG_WARN(qel::log::core(), "Skipping DLC candidate with invalid STFS header: {}",
                     path.string());
        ++skipped;
        continue;
      }
      if (header->content_type() != kMarketplaceContentType) {
        QEL_LOG_WARN(qel::log::core(), "Skipping non-DLC content package {} with type {:08X}",
                     file_name, header->content_type());
        ++skipped;
        continue;
      }
      // A header with title 0 names no title and is let through for whichever one is running.
      if (header->title_id() != 0 && header->title_id() != title_id) {
        QEL_LOG_WARN(qel::log::core(), "Skipping DLC package {} for title {:08X}; running title is {:08X}",
                     file_name, header->title_id(), title_id);
        ++skipped;
        continue;
      }
      const fs::path content = title_folder / kMarketplaceFolder / file_name;
      const fs::path header_file = title_folder / "Headers" / kMarketplaceFolder / (file_name + ".header");
      // Both halves must be there; if either the content directory or its header file is missing,
      // the package is installed again.
      if (IsDirectory(content) && IsFile(header_file)) {
        QEL_LOG_INFO(qel::log::core(), "DLC package already installed: {}", file_name);
        ++skipped;
        continue;
      }
      QEL_LOG_INFO(qel::log::core(), "Installing Sorvane DLC package: {}", path.string());
      // Zero is success; another result is logged in hexadecimal and the scan goes on.
      const std::uint32_t result = kernel_state->content_manager()->InstallContent(path);
      if (result != 0) {
        QEL_LOG_WARN(qel::log::core(), "Failed to install Sorvane DLC package {}: {:08X}",
                     file_name, result);
        ++skipped;
      } else {
        QEL_LOG_INFO(qel::log::core(), "Installed Sorvane DLC package: {}", file_name);
        ++installed;
      }
    }
  }
  // Packages already installed count as skipped, so the hint about the drop folder shows only when
  // no candidate turned up.
  if (installed + skipped > 0) {
    QEL_LOG_INFO(qel::log::core(), "Sorvane DLC scan complete: {} installed, {} skipped",
                 installed, skipped);
  } else {
    QEL_LOG_INFO(qel::log::core(),
                 "No Sorvane DLC packages found. Drop legally obtained DLC package files in {}",
                 drop_folder.string());
  }
}

bool InstallRecipeOverlay(qel::Runtime& runtime, const fs::path& cache_path) {
  qel::filesystem::VirtualFileSystem* file_system = runtime.file_system();
  if (!file_system) return false;
  const fs::path content_root = runtime.game_data_root() / "data" / "content";
  if (!IsDirectory(content_root)) {
    QEL_LOG_WARN(qel::log::core(), "Skipping Sorvane recipe VFS overlay; content root not found: {}",
                 content_root.string());
    return false;
  }
  const std::set<std::string> names = CollectRecipeAliases(content_root);
  // Without a single recipe name the fixed directories are not mounted either.
  if (names.empty()) {
    QEL_LOG_WARN(qel::log::core(), "Skipping Sorvane recipe VFS overlay; no recipe aliases found in {}",
                 content_root.string());
    return false;
  }
  // Nothing here clears this tree, so directories from an earlier run stay in the overlay.
  const fs::path overlay = cache_path / "vfs_big_directory_aliases";
  std::error_code error;
  fs::create_directories(overlay, error);
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "Skipping Sorvane BIG-directory VFS overlay; failed to create {}: {}",
                 overlay.string(), error.message());
    return false;
  }
  int count = 0;
  for (const std::string& name : names) {
    // The name "street-01" becomes data/content/recipe/street-01 under the overlay. One failure
    // only lowers the count; the overlay is given up when not one directory could be made.
    if (CreateAliasDirectory(overlay, std::string(kRecipePrefix) + name)) ++count;
  }
  for (const char* directory : kFixedOverlayDirectories) {
    if (CreateAliasDirectory(overlay, directory)) ++count;
  }
  if (count == 0) {
    QEL_LOG_WARN(qel::log::core(),
                 "Skipping Sorvane BIG-directory VFS overlay; failed to create alias directories in {}",
                 overlay.string());
    return false;
  }
  // The mount name must stay the same as the prefix of the link targets above.
  auto device = std::make_unique<qel::filesystem::HostPathDevice>("sorvanebigdirs:", overlay, true);
  if (!device->Initialize()) {
    QEL_LOG_WARN(qel::log::core(),
                 "Skipping Sorvane BIG-directory VFS overlay; failed to initialize host device for {}",
                 overlay.string());
    return false;
  }
  // Ownership passes to the file system. The links come only after the device has initialized, so
  // a failed mount leaves the game's own paths as they were.
  file_system->RegisterDevice(std::move(device));
  for (const OverlayLink& link : kOverlayLinks) {
    file_system->RegisterSymbolicLink(link.path, link.target);
  }
  QEL_LOG_INFO(qel::log::core(), "Installed Sorvane BIG-directory VFS overlay with {} aliases from {}",
               count, content_root.string());
  return true;
}

}  // namespace sorvane
