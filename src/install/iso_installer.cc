/*
 * Installs the game from a disc image: finds the game partition, walks its directory tree into a
 * flat list of files, copies each one under the game folder, and checks that default.xex has
 * arrived. The tree must be read before extraction, which uses the reader's entries, open stream
 * and measured size. InstallGameFromIso runs these steps in order for both the unattended path and
 * the wizard. Failures come back as false with a message in `error`.
 */
#include "install/iso_installer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "qel/core/logging.h"
#include "qel/ui/install_wizard_dialog.h"
#include "install/file_picker.h"
#include "install/install_paths.h"
#include "install/installer_pump.h"

namespace sorvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSectorSize = 2048;
constexpr std::uint64_t kDescriptorOffset = 0x10000;
constexpr char kMagic[] = "MICROSOFT*XBOX*MEDIA";
// The characters of kMagic without its terminating NUL, which the image does not have to hold.
constexpr std::uint64_t kMagicSize = 20;
// The fixed part of a directory node: left link (2 bytes), right link (2), start sector (4), size
// (4), attributes (1) and name length (1). The name follows directly.
constexpr std::uint64_t kNodeHeaderSize = 14;
constexpr std::uint8_t kDirectoryAttribute = 0x10;
constexpr std::uint32_t kMinRootSize = 13;
constexpr std::uint32_t kMaxRootSize = 33554432;
constexpr std::size_t kMaxNameLength = 240;
// The path text a walk may hold. A folder that contains itself makes paths
// grow with every visit, and the visit bound alone would let them take
// gigabytes; a real disc's paths are a tiny fraction of this.
constexpr std::uint64_t kMaxPathBytes = 64ull << 20;

// A directory node still to be read, at byte directory_offset + node_offset of the image. Siblings
// keep the same directory_offset and prefix and differ in node_offset only.
struct PendingNode {
  std::uint64_t directory_offset;
  std::uint32_t node_offset;
  // Shared by the nodes of one folder.
  std::shared_ptr<const std::string> prefix;
};

// Reads exactly `size` bytes at `offset`, never past the measured size.
bool ReadAt(IsoReader& reader, std::uint64_t offset, void* out, std::uint64_t size) {
  // Compared by subtraction, since offset + size could wrap. With an image of 100 bytes, offset 90
  // and size 20, 20 > 10 refuses the read.
  if (offset > reader.image_size || size > reader.image_size - offset) return false;
  // An earlier short read leaves the fail bit set, and every later seek would then fail.
  reader.stream.clear();
  reader.stream.seekg(static_cast<std::streamoff>(offset));
  if (!reader.stream) return false;
  reader.stream.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<std::uint64_t>(reader.stream.gcount()) == size;
}

// Starts at the highest byte: 34 12 with width 2 gives 0x1234. The width is at most 4, or the
// first bytes taken would be shifted out.
std::uint32_t LE(const std::uint8_t* bytes, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// An entry path that could leave the game folder or name something other
// than a file under it: empty, rooted, with a drive or stream colon, a NUL
// byte, or an empty, "." or ".." component ("/" and "\" both separate).
bool IsUnsafeEntryPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  if (path.find(':') != std::string::npos || path.find('\0') != std::string::npos) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find_first_of("/\\", start);
    // A trailing separator is caught here too: "Data/" yields "Data" and then an empty component.
    const std::string component =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty() || component == "." || component == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Turns the disc's backslashes into "/", so that each part becomes a folder instead of a character
// in a file name. The entry path must have passed IsUnsafeEntryPath.
fs::path DestinationOf(const fs::path& game_folder, const std::string& entry_path) {
  std::string relative = entry_path;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return game_folder / fs::path(relative);
}

// An empty function means that the desktop's file picker is used.
IsoImagePicker& PickerOverride() {
  static IsoImagePicker picker;
  return picker;
}

// What the wizard's completion and the pump share; written and read on the
// UI thread only.
struct InstallResult {
  // Polled by the pump; the completion sets it after the other two members.
  bool done = false;
  bool installed = false;
  qel::PathConfig paths;
};

}  // namespace

// Fills `reader` for extraction: measured size, open stream and the list of files. Works in three
// steps: find the partition by its magic, read the root folder's place, then walk the nodes. After
// a failure the entries may hold part of the tree, so use them only when this returns true.
bool ReadIsoDirectoryTree(IsoReader& reader, const fs::path& image_path, std::string& error) {
  reader.image_path = image_path;
  reader.entries.clear();
  std::error_code fs_error;
  // A folder opens as a stream on this host but is no image.
  if (fs::is_directory(image_path, fs_error)) {
    error = "Unable to open the selected ISO.";
    return false;
  }
  // open fails on a stream that still holds a file, so a reused reader closes it first; the clear
  // removes the fail bit that close sets when nothing was open.
  reader.stream.close();
  reader.stream.clear();
  reader.stream.open(image_path, std::ios::binary);
  if (!reader.stream) {
    error = "Unable to open the selected ISO.";
    return false;
  }
  reader.stream.seekg(0, std::ios::end);
  const std::streamoff end = reader.stream.tellg();
  reader.stream.seekg(0, std::ios::beg);
  // tellg gives -1 on failure; converted to unsigned, that would become a huge size and disable
  // the bounds check in ReadAt.
  if (end < 0 || !reader.stream) {
    error = "Unable to open the selected ISO.";
    return false;
  }
  reader.image_size = static_cast<std::uint64_t>(end);

  bool found = false;
  std::uint64_t partition = 0;
  for (std::uint64_t offset : kIsoPartitionOffsets) {
    // Ends the search instead of skipping one offset, which relies on the offsets being in
    // ascending order: when one does not fit the image, no later one does.
    if (reader.image_size < offset + kDescriptorOffset + kMagicSize) break;
    char magic[kMagicSize];
    if (ReadAt(reader, offset + kDescriptorOffset, magic, kMagicSize) &&
        std::memcmp(magic, kMagic, kMagicSize) == 0) {
      found = true;
      partition = offset;
      break;
    }
  }
  if (!found) {
    error = "The selected file is not a recognized Xbox 360 game ISO.";
    return false;
  }

  std::uint8_t root[8];
  // 0x1C is 28: the 20 bytes of magic plus the 8 bytes of root sector and root size read here.
  if (reader.image_size < partition + kDescriptorOffset + 0x1C ||
      !ReadAt(reader, partition + kDescriptorOffset + kMagicSize, root, sizeof(root))) {
    error = "The ISO root directory could not be read.";
    return false;
  }
  const std::uint32_t root_sector = LE(root, 4);
  const std::uint32_t root_size = LE(root + 4, 4);
  if (root_size < kMinRootSize || root_size > kMaxRootSize) {
    error = "The ISO root directory is invalid.";
    return false;
  }

  std::vector<PendingNode> stack;
  // kSectorSize is 64-bit, so the product does not wrap: sector 0x200000 lies at 4 GiB, beyond 32
  // bits. Sectors count from the partition's start, hence the added offset.
  stack.push_back({root_sector * kSectorSize + partition, 0, std::make_shared<const std::string>()});
  std::uint64_t visited = 0;
  std::uint64_t path_bytes = 0;
  std::string name;
  // An explicit stack keeps a deep tree off the call stack. The last push is taken first: a
  // folder's contents come before its right sibling, and that one before the left.
  while (!stack.empty()) {
    PendingNode item = std::move(stack.back());
    stack.pop_back();
    // Also the only guard against cycles and nodes outside their folder.
    if (++visited > kIsoMaxVisitedNodes) {
      error = "The ISO directory tree is unexpectedly large.";
      return false;
    }
    const std::uint64_t header = item.directory_offset + item.node_offset;
    std::uint8_t node[kNodeHeaderSize];
    if (!ReadAt(reader, header, node, sizeof(node))) {
      error = "Failed to read an ISO directory entry.";
      return false;
    }
    const std::size_t name_length = node[13];
    // The smallest and largest lengths are checked before the name is read; an empty name would
    // give a path ending in its folder's slash.
    if (name_length == 0 || name_length > kMaxNameLength) {
      error = "The ISO contains an invalid directory entry name.";
      return false;
    }
    name.resize(name_length);
    if (!ReadAt(reader, header + kNodeHeaderSize, name.data(), name_length)) {
      error = "Failed to read an ISO directory entry name.";
      return false;
    }
    const std::uint32_t left = LE(node, 2);
    const std::uint32_t right = LE(node + 2, 2);
    const std::uint64_t start = LE(node + 4, 4) * kSectorSize + partition;
    const std::uint32_t size = LE(node + 8, 4);
    // Links count 4-byte units from the start of the folder, so a link of 5 means byte 20. Zero
    // means no child, since offset 0 is the folder's own first node.
    if (left != 0) stack.push_back({item.directory_offset, left * 4, item.prefix});
    if (right != 0) stack.push_back({item.directory_offset, right * 4, item.prefix});
    const bool is_directory = (node[12] & kDirectoryAttribute) != 0;
    // An empty folder has no nodes to read. Its siblings are already on the stack, so only the
    // folder itself is left out; it adds no entry, and extraction does not create it.
    if (is_directory && size == 0) continue;
    std::string full_path = *item.prefix + name;
    // Folder paths count as well as file paths; the extra byte covers the slash added to a
    // folder's prefix.
    path_bytes += full_path.size() + 1;
    if (path_bytes > kMaxPathBytes) {
      error = "The ISO directory tree is unexpectedly large.";
      return false;
    }
    if (!is_directory) {
      reader.entries.push_back({std::move(full_path), start, size});
    } else {
      stack.push_back({start, 0, std::make_shared<const std::string>(full_path + "/")});
    }
  }

  // The whole path is compared, so only a file at the top of the disc counts: "Default.xex"
  // matches, "Data/default.xex" does not.
  for (const IsoFileEntry& entry : reader.entries) {
    if (EqualsIgnoringAsciiCase(entry.path, "default.xex")) return true;
  }
  error = "The ISO does not contain default.xex.";
  return false;
}

// Copies the entries in list order and stops at the first failure, leaving the files written so
// far in place. `done` grows by the bytes copied over all files, so it can be measured against the
// sum of the entry sizes.
bool ExtractIsoFiles(IsoReader& reader, const fs::path& game_folder,
                     std::atomic<std::uint64_t>& done, std::string& error) {
  std::error_code fs_error;
  fs::create_directories(game_folder, fs_error);
  if (fs_error) {
    error = "Unable to create the game directory.";
    return false;
  }
  std::vector<char> buffer(kIsoCopyChunkSize, 0);
  for (const IsoFileEntry& entry : reader.entries) {
    if (IsUnsafeEntryPath(entry.path)) {
      error = "The ISO contains an unsafe file path.";
      return false;
    }
    const fs::path destination = DestinationOf(game_folder, entry.path);
    fs::create_directories(destination.parent_path(), fs_error);
    if (fs_error) {
      error = "Unable to create an install subdirectory.";
      return false;
    }
    // Truncation lets an install be repeated over an earlier one: a longer old file leaves no tail
    // behind.
    std::ofstream file(destination, std::ios::binary | std::ios::trunc);
    if (!file) {
      error = "Unable to create " + entry.path + ".";
      return false;
    }
    std::uint64_t position = entry.offset;
    std::uint64_t remaining = entry.size;
    // A file of size 0 skips the loop and is still created, empty.
    while (remaining != 0) {
      // The last round takes only what is left: a file 10 bytes longer than one chunk is copied in
      // two rounds, the second with n = 10.
      const std::uint64_t n = std::min(kIsoCopyChunkSize, remaining);
      if (!ReadAt(reader, position, buffer.data(), n)) {
        error = "Failed to read " + entry.path + " from the ISO.";
        return false;
      }
      file.write(buffer.data(), static_cast<std::streamsize>(n));
      // The stream buffers its writes; flushing brings a full disk to light here, before the bytes
      // are counted as done.
      file.flush();
      if (!file) {
        error = "Failed to write " + entry.path + ".";
        return false;
      }
      done.fetch_add(n);
      position += n;
      remaining -= n;
    }
    file.close();
    // Closing can fail as well, so the file counts as written only after this check.
    if (!file) {
      error = "Failed to write " + entry.path + ".";
      return false;
    }
  }
  return true;
}

// Stores `total` before the first byte is copied, so that a reader of both counters has the full
// amount from the start of the copy. `done` is only added to; the caller passes it in at zero.
bool InstallGameFromIso(const fs::path& image_path, const fs::path& game_folder,
                        std::atomic<std::uint64_t>& done, std::atomic<std::uint64_t>& total,
                        std::string& error) {
  IsoReader reader;
  if (!ReadIsoDirectoryTree(reader, image_path, error)) return false;
  std::uint64_t sum = 0;
  for (const IsoFileEntry& entry : reader.entries) sum += entry.size;
  total.store(sum);
  if (!ExtractIsoFiles(reader, game_folder, done, error)) return false;
  if (!HasDefaultXex(game_folder)) {
    error = "Installation completed, but default.xex was not found in the install directory.";
    return false;
  }
  return true;
}

// Accepts the name in any ASCII case. The status follows symbolic links, so a link to a regular
// file counts, while a folder of that name does not.
bool HasDefaultXex(const fs::path& folder) {
  const fs::path candidate = FindPathInAnyCase(folder, "default.xex");
  std::error_code error;
  const fs::file_status status = fs::status(candidate, error);
  if (error) {
    const int code = error.value();
    // The four errno values tested below mean that there is no such file, an ordinary answer that
    // is not logged. Others, such as a denied permission, are logged, and so is a code from
    // another category, whose numbers are not errno values. The result is false in each case.
    if (error.category() != std::generic_category() && error.category() != std::system_category()) {
      QEL_LOG_WARN(qel::log::core(), "Cannot check {}: {}", candidate.string(), error.message());
    } else if (code != ENOENT && code != ENOTDIR && code != ENAMETOOLONG && code != ELOOP) {
      QEL_LOG_WARN(qel::log::core(), "Cannot check {}: {}", candidate.string(), error.message());
    }
    return false;
  }
  return fs::is_regular_file(status);
}

fs::path PickIsoImage() {
  if (const IsoImagePicker& picker = PickerOverride()) return picker();
  const FilePickerResult result =
      PickFileWithZenity("Select Sorvane Xbox 360 ISO", {{"Xbox 360 ISO (*.iso)", "*.iso"},
                                                         {"All files (*.*)", "*"}});
  if (result.outcome == FilePickerOutcome::kUnavailable) {
    QEL_LOG_WARN(qel::log::core(),
                 "No file picker is available (install zenity), or set SORVANE_INSTALL_ISO to "
                 "the disc image to install it without one");
  }
  // Cancelled, failed and unavailable all come back as an empty path.
  return result.outcome == FilePickerOutcome::kChosen ? result.path : fs::path();
}

void SetIsoImagePickerForTesting(IsoImagePicker picker) { PickerOverride() = std::move(picker); }

void ShowQelglueIsoInstallWizard(qel::ui::ImGuiDrawer* drawer, qel::PathConfig paths,
                                 std::function<void(qel::PathConfig)> on_installed) {
  // Copied out first, because the completion closure below moves `paths` away while the dialog's
  // other arguments still need the folder.
  const fs::path game_folder = paths.game_data_root;
  // Owns itself: the drawer deletes it once it has closed.
  new qel::ui::InstallWizardDialog(
      drawer, "Setup", "Game Files",
      "Sorvane game files were not found. Select your Xbox 360 ISO to install them.",
      game_folder.string(), [] { return PickIsoImage(); },
      [game_folder](const fs::path& source, std::atomic<std::uint64_t>& done,
                    std::atomic<std::uint64_t>& total, std::string& error) {
        return InstallGameFromIso(source, game_folder, done, total, error);
      },
      [paths = std::move(paths), on_installed = std::move(on_installed)]() mutable {
        // Moves the captured paths out, so the completion is good for one call.
        if (on_installed) on_installed(std::move(paths));
      });
}

// A variable that is set but empty counts as not set, the same test as in the blocking call below.
bool IsoInstallIsUnattended() {
  const char* unattended = std::getenv("SORVANE_INSTALL_ISO");
  return unattended && *unattended;
}

// Returns true only after a complete install, and writes `out_paths` only then. The unattended
// branch comes first and needs neither window nor drawer; it installs on the calling thread and
// never falls back to the wizard when it fails.
bool RunQelglueIsoInstallWizardBlocking(qel::ui::WindowedAppContext& app_context,
                                        qel::ui::Window* window, qel::ui::ImGuiDrawer* drawer,
                                        qel::PathConfig paths, qel::PathConfig& out_paths) {
  // Shared with the completion closure, which the dialog may still hold after a quit has ended the
  // pump and this function has returned.
  auto result = std::make_shared<InstallResult>();
  const char* unattended = std::getenv("SORVANE_INSTALL_ISO");
  if (unattended && *unattended) {
    QEL_LOG_INFO(qel::log::core(), "Installing Sorvane game files from SORVANE_INSTALL_ISO={}",
                 unattended);
    // Nothing displays these two counters here; the installer requires them.
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::string error;
    if (InstallGameFromIso(fs::path(unattended), paths.game_data_root, done, total, error)) {
      out_paths = paths;
      QEL_LOG_INFO(qel::log::core(), "Automated ISO installation completed successfully");
      return true;
    }
    QEL_LOG_ERROR(qel::log::core(), "Automated ISO installation failed: {}", error);
    // The log goes to standard output: a script reads the reason here.
    std::fprintf(stderr, "Automated ISO installation failed: %s\n", error.c_str());
    std::fflush(stderr);
    return false;
  }

  if (!drawer) {
    QEL_LOG_ERROR(qel::log::core(),
                  "The ISO installer has no window to show its wizard in; set "
                  "SORVANE_INSTALL_ISO to install without one");
    return false;
  }
  ShowQelglueIsoInstallWizard(drawer, paths, [result](qel::PathConfig installed) {
    result->paths = std::move(installed);
    result->installed = true;
    result->done = true;
  });
  QEL_LOG_INFO(qel::log::core(), "Entering qelglue ISO installer pump");
  // Also returns when the context quits, so `installed`, not the end of the pump, decides the
  // outcome.
  RunInstallerPump(app_context, window, [&result] { return result->done; });
  if (result->installed) {
    out_paths = result->paths;
    QEL_LOG_INFO(qel::log::core(), "Leaving qelglue ISO installer pump after successful installation");
    return true;
  }
  QEL_LOG_INFO(qel::log::core(), "Leaving qelglue ISO installer pump without installation");
  return false;
}

}  // namespace sorvane
