#pragma once

// The disc-image installer: the check of the game files, the reader of an
// Xbox 360 game-disc image (the GDFX file system of its game partition),
// the copy of the image's files into the game data folder, and the wizard
// that asks the player for the image (unattended through
// SORVANE_INSTALL_ISO).
//
// Threads: ReadIsoDirectoryTree, ExtractIsoFiles and InstallGameFromIso run
// on whichever thread installs (the wizard's worker, or the UI thread when
// unattended) and share nothing but the progress counters; the wizard
// functions run on the UI thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qel/ui/qel_app/path_config.h"

namespace qel::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace sorvane {

// One file of the image; folders get none.
struct IsoFileEntry {
  // The folders' names from the root down and the file's own, joined with
  // "/", byte for byte as the image holds them; no leading "/".
  std::string path;
  std::uint64_t offset = 0;  // of the data, from the start of the image file
  std::uint64_t size = 0;
};

// One installation attempt's view of an image; the image stays open for the
// copy that follows the walk.
struct IsoReader {
  std::filesystem::path image_path;
  std::ifstream stream;
  std::uint64_t image_size = 0;
  // In visiting order: a node, then its folder's contents, then its right
  // subtree, then its left one.
  std::vector<IsoFileEntry> entries;
};

// Where the game partition may start, probed in this order.
inline constexpr std::uint64_t kIsoPartitionOffsets[] = {0x0, 0xFB20, 0x20600, 0x2080000,
                                                         0xFD90000};
inline constexpr std::uint64_t kIsoCopyChunkSize = 4194304;
inline constexpr std::uint64_t kIsoMaxVisitedNodes = 500000;

// Opens the image and reads its whole tree. True when it is a game image
// with default.xex at its root; otherwise false with the player's message.
bool ReadIsoDirectoryTree(IsoReader& reader, const std::filesystem::path& image_path,
                          std::string& error);

// Copies every entry of a reader whose walk succeeded into `game_folder`,
// adding each chunk written to `done`. An entry whose path could leave the
// folder fails the copy before any of its bytes is written; files copied
// before a failure stay.
bool ExtractIsoFiles(IsoReader& reader, const std::filesystem::path& game_folder,
                     std::atomic<std::uint64_t>& done, std::string& error);

// Reads the image, stores the total of its files' sizes in `total`, copies
// them and checks that default.xex arrived.
bool InstallGameFromIso(const std::filesystem::path& image_path,
                        const std::filesystem::path& game_folder,
                        std::atomic<std::uint64_t>& done, std::atomic<std::uint64_t>& total,
                        std::string& error);

// True when <folder>/default.xex, in any ASCII case, is a regular file
// (links followed). A failed query counts as missing; errors other than
// "not there" are logged.
bool HasDefaultXex(const std::filesystem::path& folder);

// The picker of the image: zenity, or the test's picker. An empty path when
// the player cancelled or no picker could be shown.
std::filesystem::path PickIsoImage();
using IsoImagePicker = std::function<std::filesystem::path()>;
// Replaces the picker (tests); an empty function restores zenity.
void SetIsoImagePickerForTesting(IsoImagePicker picker);

// Creates the install wizard on `drawer` and returns at once; `on_installed`
// receives `paths` unchanged once the player starts the game.
void ShowQelglueIsoInstallWizard(qel::ui::ImGuiDrawer* drawer, qel::PathConfig paths,
                                 std::function<void(qel::PathConfig)> on_installed);

// Whether SORVANE_INSTALL_ISO asks for the unattended install: set and not empty.
// When that install fails, the blocking call below also says why on
// standard error. Any thread.
bool IsoInstallIsUnattended();

// Installs the game; true when installed, with the folders in `out_paths`.
// UI thread; blocks until the installation ends or the application quits.
bool RunQelglueIsoInstallWizardBlocking(qel::ui::WindowedAppContext& app_context,
                                        qel::ui::Window* window, qel::ui::ImGuiDrawer* drawer,
                                        qel::PathConfig paths, qel::PathConfig& out_paths);

}  // namespace sorvane
