#pragma once

// The title-update installer: the check of Title Update 3's two payloads,
// the reader of a file the player supplies (the whole STFS content package
// or one payload on its own) and the staging of verified payloads into the
// game data folder; and the wizard that installs them (unattended through
// SORVANE_INSTALL_TU).
//
// The payloads are recognised by size and SHA-256 digest. The digests are
// the settings sorvane_title_update_sha256_default_xexp and
// sorvane_title_update_sha256_zkwebkit_xexp; while either is not 64
// hexadecimal characters the title update is "not configured": nothing
// counts as installed and every check fails with kNotConfiguredMessage.
//
// Threads: the functions keep no state between calls (but for the one
// not-configured warning) and may run on the UI thread or a wizard's worker;
// two stagings must not overlap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ui/qel_app/path_config.h"

namespace qel::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace sorvane {

// One payload of the title update. `name` and `relative_path` (components
// joined by "/", relative to the game data folder) are the same text.
struct TitleUpdatePayload {
  std::string name;
  std::string relative_path;
  std::uint64_t size = 0;
  // 64 lower-case hexadecimal characters; empty when not configured.
  std::string expected_sha256;
};

inline constexpr std::uint64_t kTitleUpdateDefaultXexpSize = 1701888;
inline constexpr std::uint64_t kTitleUpdateWebkitXexpSize = 4096;
// The largest file the installer reads into memory.
inline constexpr std::uint64_t kMaxTitleUpdateFileSize = 268435456;

inline constexpr std::string_view kTitleUpdateNotConfiguredMessage =
    "Title update verification is not configured (set sorvane_title_update_sha256_default_xexp "
    "and sorvane_title_update_sha256_zkwebkit_xexp).";

// The two payloads, in the order they are always processed, with the
// configured digests (lower-cased).
std::vector<TitleUpdatePayload> TitleUpdatePayloads();
// Both digests are 64 hexadecimal characters.
bool IsTitleUpdateConfigured();

// True when both payloads are regular files (links followed) of the right
// size and digest under the game data folder. Not configured: false, with
// one warning per start.
bool IsTitleUpdateInstalled(const std::filesystem::path& game_data_root);

// Reads a whole file of at most kMaxTitleUpdateFileSize bytes; on failure
// sets the player's message.
bool ReadWholeFile(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes,
                   std::string& error);

// Checks a content package or a single payload and stages every payload it
// verifies. True when a package's two payloads were staged, or a single
// payload's staging completed the installation. On failure sets the
// player's message; payloads staged before the failure stay.
bool VerifyTitleUpdatePackage(const std::filesystem::path& file,
                              const std::filesystem::path& game_data_root, std::string& error);

// The file the player chooses in the wizard (the desktop's picker); empty
// when cancelled. UI thread.
std::filesystem::path PickTitleUpdateFile();
// Replaces the picker (tests); empty restores it.
using TitleUpdatePicker = std::function<std::filesystem::path()>;
void SetTitleUpdatePickerForTesting(TitleUpdatePicker picker);

// Creates the title-update wizard in the drawer and returns at once. After
// an installation, "Start Game" calls `on_installed` once, on the UI thread,
// with `paths` unchanged.
void ShowTitleUpdateInstallWizard(qel::ui::ImGuiDrawer* drawer, qel::PathConfig paths,
                                  std::function<void(qel::PathConfig)> on_installed);

// Whether SORVANE_INSTALL_TU asks for the unattended install: set and not empty.
// When that install fails, the blocking call below also says why on
// standard error. Any thread.
bool TitleUpdateInstallIsUnattended();

// Installs Title Update 3: unattended when SORVANE_INSTALL_TU is set and
// not empty (a package or payload file, or exactly "download"), else
// through the wizard in a modal pump until "Start Game" or the application
// quits. True when installed; `out_paths` is written only then. UI thread.
bool RunTitleUpdateInstallWizardBlocking(qel::ui::WindowedAppContext& app_context,
                                         qel::ui::Window* window, qel::ui::ImGuiDrawer* drawer,
                                         qel::PathConfig paths, qel::PathConfig& out_paths);

}  // namespace sorvane
