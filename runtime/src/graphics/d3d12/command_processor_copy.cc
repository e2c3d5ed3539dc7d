// The guest copy packet on Direct3D 12: a resolve through the render-target
// cache, timed in the "Copy" bucket when nothing is read back, otherwise
// followed by the readback decision of command_processor_readback.cc.

#include <cstdint>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/system/kernel_state.h"

namespace qel::graphics::d3d12 {

namespace {

constexpr std::uint32_t kGameplayContext = 0x8001;

}  // namespace

bool D3D12CommandProcessor::IsInGameplayContext() const {
  if (!kernel_state_) return false;
  const std::optional<std::uint32_t> value = kernel_state_->GetUserContext(0, kGameplayContext);
  return value && *value == 1;
}

bool D3D12CommandProcessor::IssueCopy() {
  if (!BeginSubmission(true)) return false;
  if (!render_target_cache_ || !shared_memory_ || !texture_cache_) {
    QEL_LOG_ERROR(log::gpu(), "D3D12CommandProcessor: Resolve without the caches");
    return false;
  }
  const ReadbackResolveMode mode = GetReadbackResolveMode(QEL_FLAG(d3d12_readback_resolve));
  const bool unscaled = texture_cache_->draw_resolution_scale_x() == 1 &&
                        texture_cache_->draw_resolution_scale_y() == 1;
  if (mode == ReadbackResolveMode::kNone &&
      QEL_FLAG(native_render_force_resolve_readback_max_length) <= 0 &&
      (IsInGameplayContext() || unscaled)) {
    // Nothing can be read back: the resolve alone, timed.
    const std::uint32_t slot = BeginGpuTimestampedDraw(std::uint32_t(perf::DrawBucket::kCopy));
    std::uint32_t written_address = 0, written_length = 0;
    const bool result = render_target_cache_->Resolve(*memory_, *shared_memory_, *texture_cache_,
                                                      written_address, written_length);
    EndGpuTimestampedDraw(slot);
    return result;
  }
  return IssueCopy_ReadbackResolvePath(mode);
}

}  // namespace qel::graphics::d3d12
