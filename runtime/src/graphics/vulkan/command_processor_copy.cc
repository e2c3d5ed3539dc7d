// The guest copy packet: a resolve through the render-target cache, then
// the readback the mode asks for, or the resolve alone.

#include <cstdint>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

namespace {

// Counts a diagnostic setting down; true when a line may be logged.
bool TakeResolveDecisionLine() {
  // The remaining count lives in the setting's own storage, so each line logged lowers the value
  // the setting shows, and at zero or below nothing is written. Starting from 2, two calls return
  // true and the third returns false.
  auto& remaining = FLAGS_vulkan_debug_log_resolve_decisions_remaining_storage_();
  if (remaining.load() <= 0) return false;
  remaining = remaining.load() - 1;
  return true;
}

}  // namespace

// Returns false when no submission can be opened, a cache is absent or the resolve fails. After a
// successful resolve the paths differ: one passes the written range to ReadbackResolvedRange, the
// other only records it with DebugRecordResolve.
bool VulkanCommandProcessor::IssueCopy() {
  if (!BeginSubmission(true)) return false;
  if (!render_target_cache_ || !shared_memory_ || !texture_cache_) {
    QEL_LOG_ERROR(log::gpu(), "VulkanCommandProcessor: Resolve without the caches");
    return false;
  }

  const bool scaled = texture_cache_->IsDrawResolutionScaled();
  // Outputs of Resolve. The zeros give the log line below defined values even where a failed
  // resolve leaves them alone.
  std::uint32_t written_address = 0, written_length = 0;
  draw_util::ResolveInfo resolve_info = {};
  const bool result =
      render_target_cache_->Resolve(*memory_, *shared_memory_, *texture_cache_, written_address,
                                    written_length, false, &resolve_info);
  if (IsResolveReadbackPathNeeded()) {
    if (!result) {
      // Readback mode spends a diagnostic line on failures only; the resolve-only path spends one
      // on every copy while the count lasts.
      if (TakeResolveDecisionLine()) {
        QEL_LOG_WARN(log::gpu(),
                     "Vulkan resolve diagnostic: frame={}, mode=readback, path=readback, "
                     "result=false",
                     GetCurrentFrame());
      }
      return false;
    }
    ReadbackResolvedRange(written_address, written_length, scaled, &resolve_info);
    return true;
  }
  if (TakeResolveDecisionLine()) {
    QEL_LOG_WARN(log::gpu(),
                 "Vulkan resolve diagnostic: frame={}, mode={}, path=resolve-only, result={}, "
                 "address={:08X}, length={:X}, scaled={}",
                 GetCurrentFrame(), "none", result, written_address, written_length, scaled);
  }
  if (!result) return false;
  DebugRecordResolve(written_address, written_length, scaled);
  return true;
}

}  // namespace qel::graphics::vulkan
