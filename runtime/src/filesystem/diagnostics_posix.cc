// Where the diagnostics trace goes on this host: the XDG cache folder, which
// stands in for the per-user application data folder of the Windows build.

#include <cstdlib>

#include "filesystem/diagnostics.h"

namespace qel::filesystem::internal {

std::filesystem::path DiagnosticsTraceFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    return std::filesystem::path(cache) / "sorvane";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".cache" / "sorvane";
  }
  return {};
}

}  // namespace qel::filesystem::internal
