#pragma once

// The title update's download: one synchronous HTTPS (or HTTP) transfer of
// the content package from the address in sorvane_title_update_url into a
// private temporary file, checked and staged by VerifyTitleUpdatePackage,
// tried up to three times. An empty address means "not configured": the
// download fails at once. sorvane_title_update_ca_file adds a trust anchor
// (empty: the system's store); certificate and host checks are never off,
// and redirects (at most 10) may only lead to https.
//
// Threads: blocks the calling thread (the wizard's worker, or the UI thread
// in the unattended install), pauses included; the counters may be read
// from any thread meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sorvane {

inline constexpr int kTitleUpdateDownloadAttempts = 3;
// The Title Update 3 package's size, the progress bar's total until the
// server tells the length.
inline constexpr std::uint64_t kTitleUpdatePackageSize = 1773568;
inline constexpr std::uint64_t kMaxTitleUpdateDownloadSize = 268435456;
inline constexpr std::chrono::milliseconds kTitleUpdateRetryPause{2000};

inline constexpr std::string_view kTitleUpdateDownloadNotConfiguredMessage =
    "The title update download is not configured (set sorvane_title_update_url).";

// True when an attempt's package was verified and both payloads staged;
// otherwise the last attempt's message is in `error`. `received` counts the
// current attempt's body bytes; `total` is the expected length.
bool DownloadAndStageTitleUpdate(const std::filesystem::path& game_data_root,
                                 std::atomic<std::uint64_t>& received,
                                 std::atomic<std::uint64_t>& total, std::string& error);

// "Download failed (<stage>, error <code>). Check your internet connection."
// with the transfer library's result code.
void FormatDownloadError(std::string& error, std::string_view stage, int code);

// Where the temporary download is created: $XDG_CACHE_HOME/sorvane, else
// ~/.cache/sorvane, else the game data folder (when neither can be made).
std::filesystem::path TitleUpdateDownloadFolder(const std::filesystem::path& game_data_root);

// Replaces the pause between attempts (tests); empty restores the sleep.
using DownloadPause = std::function<void(std::chrono::milliseconds)>;
void SetTitleUpdateDownloadPauseForTesting(DownloadPause pause);

}  // namespace sorvane
