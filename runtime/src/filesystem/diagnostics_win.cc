// Where the diagnostics trace goes on Windows: "<APPDATA>\sorvane\cache".

#include <cstdlib>

#include "filesystem/diagnostics.h"

namespace qel::filesystem::internal {

std::filesystem::path DiagnosticsTraceFolder() {
  if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) {
    return std::filesystem::path(appdata) / L"sorvane" / L"cache";
  }
  return {};
}

}  // namespace qel::filesystem::internal
