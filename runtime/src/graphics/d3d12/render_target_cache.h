#pragma once

// The Direct3D 12 side of the render-target cache. The base tracks which
// guest render target owns which part of EDRAM; this class decides once, in
// Initialize, whether guest render targets become host render targets or
// are written into an EDRAM buffer by rasterizer-ordered pixel shaders, and
// takes the command processor's lifecycle calls. The EDRAM buffer, the host
// render targets and the snapshot restore are not made yet: until they are,
// no render target is created and a snapshot cannot be restored.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only.

#include <cstdint>

#include "graphics/pipeline/render_target/cache.h"
#include "qel/core/cvar.h"

QEL_DECLARE_STRING(render_target_path_d3d12);

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class D3D12RenderTargetCache : public RenderTargetCache {
 public:
  // The largest host render target side.
  static constexpr std::uint32_t kMaxRenderTargetSize = 16384;

  D3D12RenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                         TraceWriter& trace_writer, std::uint32_t draw_resolution_scale_x,
                         std::uint32_t draw_resolution_scale_y,
                         D3D12CommandProcessor& command_processor, bool bindless_resources_used);
  ~D3D12RenderTargetCache() override;

  // Chooses the path; false after an error line, with everything released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  Path GetPath() const override { return path_; }
  bool bindless_resources_used() const { return bindless_resources_used_; }

  void CompletedSubmissionUpdated();
  void BeginSubmission();
  // False (logged) while there is no EDRAM buffer to write it into.
  bool RestoreEdramSnapshot(const void* snapshot);

 protected:
  bool IsGammaFormatHostStorageSeparate() const override { return false; }
  std::uint32_t GetMaxRenderTargetWidth() const override { return kMaxRenderTargetSize; }
  std::uint32_t GetMaxRenderTargetHeight() const override { return kMaxRenderTargetSize; }
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override;
  bool IsHostDepthEncodingDifferent(xenos::DepthRenderTargetFormat format) const override;

 private:
  D3D12CommandProcessor& command_processor_;
  bool bindless_resources_used_;
  Path path_ = Path::kHostRenderTargets;
  bool initialized_ = false;
};

}  // namespace qel::graphics::d3d12
