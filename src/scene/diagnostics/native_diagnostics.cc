#include "scene/diagnostics/native_diagnostics.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <system_error>

#include "qel/core/logging.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

namespace fs = std::filesystem;

struct RootRecord {
  std::mutex mutex;
  fs::path for_testing;  // guarded by mutex
};
RootRecord& root_record() { return SceneState::Record<RootRecord>(); }

// Snapshots and signal files go where the player started the program from,
// not beside the program: a run from a build folder or an installed copy
// keeps its diagnostics with the session that made them.
fs::path DiagnosticsRoot() {
  {
    std::lock_guard lock(root_record().mutex);
    if (!root_record().for_testing.empty()) return root_record().for_testing;
  }
  std::error_code error;
  fs::path working = fs::current_path(error);
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "native-scene: the working folder cannot be resolved ({})",
                 error.message());
    return {};
  }
  return working;
}

fs::path UnderRoot(const fs::path& path) {
  return path.is_absolute() ? path : DiagnosticsRoot() / path;
}

long long SystemUnixSeconds() { return static_cast<long long>(std::time(nullptr)); }
struct WallClock {
  std::atomic<long long (*)()> unix_seconds{&SystemUnixSeconds};
};
WallClock& wall_clock() { return SceneState::Record<WallClock>(); }

}  // namespace

long long DiagnosticsUnixSeconds() {
  return wall_clock().unix_seconds.load(std::memory_order_relaxed)();
}

void SetWallClockForTesting(long long (*seconds)()) {
  wall_clock().unix_seconds.store(seconds ? seconds : &SystemUnixSeconds, std::memory_order_relaxed);
}

std::filesystem::path DiagnosticsPath(const std::filesystem::path& path) { return UnderRoot(path); }

void SetDiagnosticsRootForTesting(const fs::path& root) {
  std::lock_guard lock(root_record().mutex);
  root_record().for_testing = root;
}

}  // namespace sorvane::native_scene
