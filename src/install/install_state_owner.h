#pragma once

// The installers' one owner of their process-wide records, made on first
// use and kept at one address until exit. Included only by the folder's own
// sources. Every member is atomic: the warning latch is read and set on the
// UI thread and the installer's worker.

#include <atomic>

namespace sorvane {

struct InstallState {
  // The title update's not-configured warning was given this session.
  std::atomic<bool> title_update_warned{false};
};

InstallState& GetInstallState();

}  // namespace sorvane
