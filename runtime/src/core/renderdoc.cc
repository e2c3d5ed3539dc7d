#include "qel/core/renderdoc.h"

#include "qel/core/logging.h"

namespace qel::ui {

namespace {
// The debugger's capture library on this host. It injects itself into the
// process it captures, so it is looked for among the loaded libraries only:
// an installed but unattached debugger is never pulled in.
constexpr char kLibraryName[] = "librenderdoc.so";
// RENDERDOC_GetAPI(version, out API table) -> 1 on success.
using GetApiFunction = int (*)(int version, void** out_api);
}  // namespace

std::unique_ptr<RenderDocAPI> RenderDocAPI::CreateIfConnected() {
  std::unique_ptr<RenderDocAPI> renderdoc(new RenderDocAPI());
  if (!renderdoc->library_.LoadIfResident(kLibraryName)) {
    return nullptr;
  }
  auto get_api =
      reinterpret_cast<GetApiFunction>(renderdoc->library_.GetRawSymbol("RENDERDOC_GetAPI"));
  if (get_api && get_api(kApiVersion, &renderdoc->api_) != 0 && renderdoc->api_) {
    QEL_LOG_INFO(log::core(), "RenderDoc API initialized");
    return renderdoc;
  }
  renderdoc->library_.Close();
  return nullptr;
}

RenderDocAPI::~RenderDocAPI() { library_.Close(); }

}  // namespace qel::ui
