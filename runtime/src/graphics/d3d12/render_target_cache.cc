#include "graphics/d3d12/render_target_cache.h"

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

QEL_DEFINE_STRING(render_target_path_d3d12, "", "GPU/D3D12",
                  "D3D12 render target implementation path")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);

namespace qel::graphics::d3d12 {

namespace {

constexpr std::uint32_t kIntelVendorId = 0x8086;

}  // namespace

D3D12RenderTargetCache::D3D12RenderTargetCache(
    const RegisterFile& register_file, const memory::Memory& memory, TraceWriter& trace_writer,
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
    D3D12CommandProcessor& command_processor, bool bindless_resources_used)
    : RenderTargetCache(register_file, memory, &trace_writer, draw_resolution_scale_x,
                        draw_resolution_scale_y),
      command_processor_(command_processor),
      bindless_resources_used_(bindless_resources_used) {}

D3D12RenderTargetCache::~D3D12RenderTargetCache() { Shutdown(true); }

bool D3D12RenderTargetCache::Initialize() {
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  const std::string path = QEL_FLAG(render_target_path_d3d12).get();
  // Exact, case-sensitive texts; anything else is the automatic choice,
  // which takes the interlock path on the adapters whose host render
  // targets serve the guest's formats worst.
  if (path == "rtv") {
    path_ = Path::kHostRenderTargets;
  } else {
    path_ = path == "rov" || provider.GetAdapterVendorID() == kIntelVendorId
                ? Path::kPixelShaderInterlock
                : Path::kHostRenderTargets;
    if (path_ == Path::kPixelShaderInterlock && !provider.AreRasterizerOrderedViewsSupported()) {
      path_ = Path::kHostRenderTargets;
    }
  }
  InitializeCommon();
  initialized_ = true;
  return true;
}

void D3D12RenderTargetCache::Shutdown(bool from_destructor) {
  if (!initialized_) return;
  initialized_ = false;
  if (!from_destructor) ShutdownCommon();
}

void D3D12RenderTargetCache::CompletedSubmissionUpdated() {}

void D3D12RenderTargetCache::BeginSubmission() {}

bool D3D12RenderTargetCache::RestoreEdramSnapshot(const void* /*snapshot*/) {
  QEL_LOG_ERROR(log::gpu(), "D3D12 render target cache: No EDRAM buffer to restore a snapshot into");
  return false;
}

RenderTargetCache::RenderTarget* D3D12RenderTargetCache::CreateRenderTarget(RenderTargetKey /*key*/) {
  // Host render targets are not made yet; the base drops the draw.
  return nullptr;
}

bool D3D12RenderTargetCache::IsHostDepthEncodingDifferent(
    xenos::DepthRenderTargetFormat /*format*/) const {
  return false;
}

}  // namespace qel::graphics::d3d12
