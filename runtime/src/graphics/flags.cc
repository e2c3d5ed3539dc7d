/*
 * Defines GPU settings and answers whether debug markers should go into the command stream. The
 * marker answer is worked out on the first query and cached in an atomic, so a later change to the
 * setting has no effect until the cache is reset. Queries and the reset share one mutex, while a
 * settled answer is read without it.
 */
#include "qel/graphics/flags.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "qel/core/logging.h"
#include "qel/core/renderdoc.h"

QEL_DEFINE_BOOL(gpu_allow_invalid_fetch_constants, true, "GPU", "Allow invalid fetch constants");
QEL_DEFINE_BOOL(native_2x_msaa, true, "GPU", "Enable native 2x MSAA");
QEL_DEFINE_BOOL(depth_float24_round, false, "GPU", "Round float24 depth values");
QEL_DEFINE_BOOL(depth_float24_convert_in_pixel_shader, false, "GPU",
                "Convert float24 depth in pixel shader");
QEL_DEFINE_BOOL(depth_transfer_not_equal_test, true, "GPU",
                "Use not-equal test for depth transfer");
QEL_DEFINE_BOOL(gamma_render_target_as_unorm16, true, "GPU",
                "Use R16G16B16A16_UNORM for gamma render targets (more accurate than sRGB)");
QEL_DEFINE_STRING(dump_shaders, "", "GPU", "Path to dump shaders to");
QEL_DEFINE_BOOL(use_fuzzy_alpha_epsilon, false, "GPU",
                "Use approximate compare for alpha test values to prevent flickering on NVIDIA "
                "graphics cards");
QEL_DEFINE_BOOL(gpu_debug_markers, false, "GPU",
                "Insert debug markers into GPU command streams for tools like PIX and RenderDoc. "
                "Automatically enabled when RenderDoc is detected.");

namespace qel::graphics {

namespace {

// kUndecided marks an empty cache; the decision function returns one of the other two, so a stored
// result ends the slow path.
enum class MarkerDecision : int { kUndecided, kOff, kOn };

// The fast path is one atomic load; the mutex only serialises the first
// decision, so concurrent first callers log once and agree.
std::atomic<MarkerDecision> marker_decision{MarkerDecision::kUndecided};
std::mutex marker_decision_mutex;

// Runs with the mutex held. The setting is tested first, so when it is on, no RenderDoc connection
// is attempted.
MarkerDecision DecideDebugMarkers() {
  if (QEL_FLAG(gpu_debug_markers)) {
    QEL_LOG_INFO(log::core(), "GPU debug markers enabled via CVar");
    return MarkerDecision::kOn;
  }
  if (std::unique_ptr<ui::RenderDocAPI> renderdoc = ui::RenderDocAPI::CreateIfConnected()) {
    // Only the presence matters; the holder goes (and frees its library) here.
    QEL_LOG_INFO(log::core(), "GPU debug markers auto-enabled (RenderDoc detected)");
    return MarkerDecision::kOn;
  }
  return MarkerDecision::kOff;
}

}  // namespace

bool IsGpuDebugMarkersEnabled() {
  MarkerDecision decision = marker_decision.load(std::memory_order_acquire);
  if (decision == MarkerDecision::kUndecided) {
    std::lock_guard lock(marker_decision_mutex);
    // Another caller may have decided while this one waited for the lock, so the value is read
    // again; relaxed order is enough because the mutex already orders it.
    decision = marker_decision.load(std::memory_order_relaxed);
    if (decision == MarkerDecision::kUndecided) {
      decision = DecideDebugMarkers();
      marker_decision.store(decision, std::memory_order_release);
    }
  }
  return decision == MarkerDecision::kOn;
}

namespace testing {
// Takes the same mutex as the first decision, so a reset cannot land between that decision's check
// and its store.
void ResetGpuDebugMarkersDecision() {
  std::lock_guard lock(marker_decision_mutex);
  marker_decision.store(MarkerDecision::kUndecided, std::memory_order_release);
}
}  // namespace testing

}  // namespace qel::graphics
