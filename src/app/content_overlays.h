#pragma once

// How the guest sees the game's files on this host, and the player's
// downloadable content, set up once the runtime exists and before the game
// runs: the archive aliases "big:" and "dlcbig:", the packages found in the
// drop folders installed into the content store, and the read-only overlay
// of the directories the game's archives name. UI thread, at start-up.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qel {
class Runtime;
}  // namespace qel

namespace qel::filesystem {
class VirtualFileSystem;
}  // namespace qel::filesystem

namespace sorvane {

// Eight upper-case hexadecimal digits.
std::string FormatTitleId(std::uint32_t title_id);

// Appends a folder to the DLC scan list unless it is empty, cannot be made
// absolute, or is (by file identity) a folder already listed.
void AddDlcScanFolder(std::vector<std::filesystem::path>& folders,
                      const std::filesystem::path& folder);

// The names the folder's ".big" archives give after "data/content/recipe/"
// (each archive's first 8 MiB), sorted.
std::set<std::string> CollectRecipeAliases(const std::filesystem::path& folder);

// Makes root/<alias parts> with its parents; true when it exists afterwards.
bool CreateAliasDirectory(const std::filesystem::path& root, std::string_view alias);

// SORVANE_DISABLE_BIG_ALIASES is in the environment, whatever its value.
bool ArchiveAliasesDisabled();

// "big:" and "dlcbig:" name the game partition.
void RegisterArchiveAliases(qel::filesystem::VirtualFileSystem& file_system);

// Installs the packages of `sorvane_dlc_root`, <app root>/dlc, <game>/dlc and
// <user data>/dlc (the drop folder) for the running title.
void InstallDlcPackages(qel::Runtime& runtime, const std::filesystem::path& app_root);

// Mounts "sorvanebigdirs:" over <cache>/vfs_big_directory_aliases with the
// archives' directories and links the game's paths to it; false (with a
// warning) when there is nothing to overlay or it cannot be made.
bool InstallRecipeOverlay(qel::Runtime& runtime, const std::filesystem::path& cache_path);

}  // namespace sorvane
