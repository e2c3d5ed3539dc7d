#include "tools/game_icon.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qel/core/logging.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"

namespace sorvane {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<std::uint8_t, 4> kEndChunkType = {'I', 'E', 'N', 'D'};
constexpr std::size_t kChunkCrcBytes = 4;
// The window-icon call gives up after this long, so a busy UI thread never
// holds the job.
constexpr std::chrono::milliseconds kWindowIconTimeout{2000};

struct IconJob {
  fs::path title_art;
  qel::ui::Window* window = nullptr;
  qel::ui::WindowedAppContext* context = nullptr;
};

// Set once the UI thread has applied the icon; shared because the job may
// stop waiting before the UI thread gets to it.
struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex
};

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  return bytes;
}

void SetWindowIcon(const IconJob& job, std::span<const std::uint8_t> picture) {
  auto png = std::make_shared<std::vector<std::uint8_t>>(picture.begin(), picture.end());
  auto completion = std::make_shared<Completion>();
  bool queued = job.context->CallInUIThreadDeferred([window = job.window, png, completion] {
    window->SetIcon(png->data(), png->size());
    std::lock_guard lock(completion->mutex);
    completion->done = true;
    completion->changed.notify_all();
  });
  if (!queued) return;  // the application is quitting
  std::unique_lock lock(completion->mutex);
  completion->changed.wait_for(lock, kWindowIconTimeout, [&] { return completion->done; });
}

void EnsureExeIconResource(const IconJob& job) {
  std::vector<std::uint8_t> bytes = ReadBytes(job.title_art);
  std::span<const std::uint8_t> picture = game_icon::FindTitleIcon(bytes);
  if (picture.empty()) {
    QEL_LOG_INFO(qel::log::core(), "win-icon: no title icon found in {}", job.title_art.string());
    return;
  }
  if (job.window) SetWindowIcon(job, picture);
  // The executable's own icon is a resource of a Windows executable; an ELF
  // file has none, and the desktop takes its icon from elsewhere.
  QEL_LOG_INFO(qel::log::core(),
               "win-icon: executable icon patch not supported on this host; skipping");
}

}  // namespace

namespace game_icon {

fs::path TitleArtPath(const fs::path& game_data_root) {
  fs::path direct = game_data_root / "nxeart";
  std::error_code error;
  if (fs::exists(direct, error)) return direct;
  return game_data_root / "game" / "nxeart";
}

std::span<const std::uint8_t> FindTitleIcon(std::span<const std::uint8_t> bytes) {
  auto start = std::search(bytes.begin(), bytes.end(), kPngSignature.begin(), kPngSignature.end());
  if (start == bytes.end()) return {};
  const std::size_t begin = static_cast<std::size_t>(start - bytes.begin());
  const std::size_t search_from = begin + kPngSignature.size();
  // "IEND" counts only where its CRC still fits in the data.
  const std::size_t tail = kEndChunkType.size() + kChunkCrcBytes;
  if (bytes.size() < search_from + tail) return {};
  auto limit = bytes.end() - static_cast<std::ptrdiff_t>(kChunkCrcBytes);
  auto end_type = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(search_from), limit,
                              kEndChunkType.begin(), kEndChunkType.end());
  if (end_type == limit) return {};
  const std::size_t end = static_cast<std::size_t>(end_type - bytes.begin()) + tail;
  return bytes.subspan(begin, end - begin);
}

}  // namespace game_icon

void ApplyGameIconFromGameData(const qel::PathConfig& paths, qel::ui::Window* window) {
  IconJob job;
  job.title_art = game_icon::TitleArtPath(paths.game_data_root);
  job.window = window;
  job.context = window ? &window->app_context() : nullptr;
  try {
    std::thread([job = std::move(job)] { EnsureExeIconResource(job); }).detach();
  } catch (const std::system_error& e) {
    QEL_LOG_WARN(qel::log::core(), "win-icon: the icon job did not start ({})", e.what());
  }
}

}  // namespace sorvane
