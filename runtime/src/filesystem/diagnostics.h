#pragma once

// Developer diagnostics of how the game touches particular assets: budgets of
// log lines for front-end asset and team-profile background files (opens and
// reads), and a CSV trace of every open of the focused world chunks of one
// in-game area. Nothing here changes the result of a file operation.
//
// Threads: any. The trace serialises on its own mutex (not the global
// critical region); the budgets are decremented without a lock, so two
// threads may both log when one unit remains.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qel::filesystem {

// The trace hook of every outcome of VirtualFileSystem::OpenFile.
void LogSorvaneVoskCenterStreamFileOpen(std::string_view stage, std::string_view path,
                                        std::string_view absolute_path, std::uint32_t status,
                                        std::uint32_t action, std::uint32_t access,
                                        std::uint32_t disposition);

// The open-side budget lines, after the entry's Open returned.
void LogFileOpenBudgets(std::string_view path, std::uint32_t access, std::uint32_t disposition,
                        std::uint32_t action, std::uint32_t status,
                        std::string_view absolute_path);
// The read-side budget lines of a host file read.
void LogFileReadBudgets(std::string_view absolute_path, std::uint64_t offset,
                        std::uint64_t requested, std::uint64_t read);

namespace internal {

// Text classification (front-end assets and the team-profile background test
// ASCII-lower-cased text; focused chunks are case-sensitive).
bool IsFrontEndAssetPath(std::string_view path);
bool IsTeamProfileBackgroundPath(std::string_view path);
bool IsFocusedWorldChunkPath(std::string_view path);

// The folder of the trace file: the per-user cache folder of the program, or
// empty when the host has none (the trace then goes to the current folder).
std::filesystem::path DiagnosticsTraceFolder();

// Closes the trace file and restarts its sequence, so that a test can point
// the next trace line at a folder of its own.
void ResetDiagnosticsTraceForTesting();

}  // namespace internal

}  // namespace qel::filesystem
