#include "qel/graphics/native_guest_output.h"

#include <atomic>
#include <string>

QEL_DEFINE_BOOL(native_render_suppress_emulated_draws, true, "GPU",
                "While the registered native guest-output renderer is actively replacing frames, "
                "skip emulated draw and resolve execution in the command processor (PM4 parsing, "
                "fences, queries and memexport draws still run). Menus/pause yield to the "
                "emulated path and execute normally.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(native_render_suppress_mode, 2, "GPU",
                 "Which emulated passes to suppress while the native guest-output renderer is "
                 "active. 0 = framebuffer-sized passes only (surface pitch >= 1280); the game's "
                 "whole postfx chain then still executes at 1152x640 x resolution scale EVERY "
                 "frame and paces the pipeline (~half the achievable frame rate). 1 = suppress "
                 "everything (perf probing; mid-gameplay lightmap page composition breaks). 2 = "
                 "suppress everything EXCEPT the memory-composition passes whose outputs the "
                 "native renderer samples from guest memory: lightmap page composition (pitch "
                 "1024) and small composite surfaces (pitch <= 512, CAS outfit pieces). "
                 "Menus/pause/loading always render fully (the native renderer yields there), so "
                 "shop/outfit composition is unaffected by any mode. 3 = portrait-window mode: "
                 "like 0 the sub-framebuffer RTT passes execute (one-shot frontend portrait "
                 "renders, census pitches 560-1200), but the 1152-wide main scene + postfx band "
                 "stays suppressed; that band is the whole-pipeline cost at scaled resolutions "
                 "and portraits never need it.")
    .range(0.0, 3.0)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(native_render_suppress_exempt_depth_only, true, "GPU",
                "Within the suppression-EXEMPT passes (see native_render_suppress_mode), also skip "
                "draws with no pixel shader (depth/stencil-only: shadow-map casters, "
                "z-prepasses). Their output feeds only the suppressed scene passes; the native "
                "renderer builds its own shadows, and on Vulkan this stream is the dominant "
                "remaining emulated GPU cost (2-12 ms/frame at 3x, the bimodal-FPS slow state). "
                "Disable if lightmap-page or CAS composition content regresses (a composition "
                "pass depth/stencil-testing against its own no-PS lay-down would need this off).")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::graphics {

namespace {

// Registered during start-up, before the GPU thread runs a frame, and read
// only on that thread afterwards: plain values.
NativeGuestOutputRenderer renderer = nullptr;
void* renderer_user = nullptr;
NativeGuestOutputPostProcessor post_processor = nullptr;
void* post_processor_user = nullptr;
NativeGuestOutputSubmissionCallback submission_callback = nullptr;

// Read on guest and UI threads (the ultrawide guard, diagnostics) while the
// GPU thread writes them; a value one frame old is fine, so relaxed order.
std::atomic<bool> active{false};
std::atomic<bool> post_process_requested{false};
std::atomic<double> wide_aspect{0.0};

// The widest output the backends allocate.
constexpr double kMaxWideWidth = 16384.0;

}  // namespace

void SetNativeGuestOutputRenderer(NativeGuestOutputRenderer function, void* user) {
  renderer_user = user;
  renderer = function;
}

bool HasNativeGuestOutputRenderer() { return renderer != nullptr; }

bool TryRenderNativeGuestOutput(const NativeGuestOutputRenderContext& context) {
  const bool drew = renderer != nullptr && renderer(context, renderer_user);
  active.store(drew, std::memory_order_relaxed);
  return drew;
}

bool IsNativeGuestOutputActive() { return active.load(std::memory_order_relaxed); }

void SetNativeGuestOutputPostProcessor(NativeGuestOutputPostProcessor function, void* user) {
  post_processor_user = user;
  post_processor = function;
}

bool HasNativeGuestOutputPostProcessor() { return post_processor != nullptr; }

void InvokeNativeGuestOutputPostProcessor(const NativeGuestOutputRenderContext& context) {
  if (post_processor != nullptr) {
    post_processor(context, post_processor_user);
  }
}

void RequestNativeGuestOutputPostProcess(bool requested) {
  post_process_requested.store(requested, std::memory_order_relaxed);
}

bool IsNativeGuestOutputPostProcessRequested() {
  return post_process_requested.load(std::memory_order_relaxed);
}

void SetNativeGuestOutputSubmissionCallback(NativeGuestOutputSubmissionCallback callback) {
  submission_callback = callback;
}

void InvokeNativeGuestOutputSubmissionCallback(const NativeGuestOutputRenderContext& context,
                                               bool submitted) {
  if (submission_callback != nullptr) {
    submission_callback(context, submitted);
  }
}

void SetNativeGuestOutputWideAspect(double aspect) {
  // Written so that NaN fails the test and stores 0.
  wide_aspect.store(aspect > 0.0 ? aspect : 0.0, std::memory_order_relaxed);
}

double GetNativeGuestOutputWideAspect() { return wide_aspect.load(std::memory_order_relaxed); }

bool ApplyNativeGuestOutputWideAspect(std::uint32_t& output_width, std::uint32_t output_height,
                                      std::uint32_t& display_width,
                                      std::uint32_t& display_height) {
  const double aspect = GetNativeGuestOutputWideAspect();
  // Only while the renderer actually draws: the frame after it declines
  // reverts to the guest's own size.
  if (!(aspect > 0.0) || output_height == 0 || output_width == 0 ||
      !HasNativeGuestOutputRenderer() || !IsNativeGuestOutputActive()) {
    return false;
  }
  double width = aspect * static_cast<double>(output_height) + 0.5;
  if (width < 1.0) {
    width = 1.0;
  } else if (width > kMaxWideWidth) {
    width = kMaxWideWidth;
  }
  // An even width.
  const std::uint32_t target = static_cast<std::uint32_t>(width) & ~std::uint32_t{1};
  // Only ever widened, never narrowed.
  if (target <= output_width) {
    return false;
  }
  output_width = target;
  display_width = target;
  display_height = output_height;
  return true;
}

bool ShouldSuppressEmulatedDraws() {
  return QEL_FLAG(native_render_suppress_emulated_draws) && IsNativeGuestOutputActive();
}

bool ShouldSuppressExemptDepthOnlyDraws() {
  return QEL_FLAG(native_render_suppress_exempt_depth_only);
}

bool ShouldSuppressPassAtPitch(std::uint32_t surface_pitch) {
  switch (QEL_FLAG(native_render_suppress_mode).load()) {
    case 0:
      return surface_pitch >= 1280;
    case 1:
      return true;
    case 3:
      // The 1152-wide main scene and post-effect band stays suppressed while
      // the smaller one-shot portrait passes run.
      return surface_pitch >= 1280 || surface_pitch == 1152;
    default:
      // Lightmap page composition (1024) and small composite surfaces
      // (<= 512) are sampled by the native renderer from guest memory.
      return surface_pitch > 512 && surface_pitch != 1024;
  }
}

}  // namespace qel::graphics

namespace qel::graphics::nrhi {

namespace {

// Function-local, so that it exists before any static initialiser sets it
// and is destroyed at process exit.
std::string& ShaderBytecodeCacheDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

void SetShaderBytecodeCacheDirectory(const char* path) {
  ShaderBytecodeCacheDirectory() = path ? path : "";
}

const char* GetShaderBytecodeCacheDirectory() { return ShaderBytecodeCacheDirectory().c_str(); }

}  // namespace qel::graphics::nrhi
