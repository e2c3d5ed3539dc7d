#pragma once

// The settings menu's backdrop blur: a separable Gaussian over a half-size
// copy of the output whose strength eases in while the menu is open and out
// after it closes. It runs at the end of a native frame and, when the
// emulated image was presented, as the guest output's post-processor
// (PostProcessGuestOutput, declared in render_scene.h), which drops the
// post-process request once the blur has eased out.
//
// Threads: the "GPU Commands" thread. The menu flag and the log budget are
// the capture's atomics.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

// The eased strength (1080-line pixels), the clock of the previous call
// (0 = none) and whether the post-processor already tried building the
// blur pipelines.
struct MenuBlurState {
  float eased = 0.0f;
  std::int64_t last_ns = 0;
  bool build_tried = false;
};

// A pause longer than this restarts the fade from 0; the ease's time
// constant; below this strength nothing is drawn.
inline constexpr std::int64_t kMenuBlurRestartNs = 250'000'000;
inline constexpr double kMenuBlurTimeConstant = 0.06;
inline constexpr float kMenuBlurVisible = 0.05f;
inline constexpr std::uint32_t kMenuBlurMaxRadius = 48;

// One easing step toward `target` at `now_ns`.
void StepMenuBlurEase(MenuBlurState& state, double target, std::int64_t now_ns);

// The Gaussian in half-size pixels for an output height and eased strength,
// and its tap radius (3 sigma, capped).
struct MenuBlurKernel {
  float sigma = 0.0f;
  std::uint32_t radius = 0;
};
MenuBlurKernel MenuBlurKernelFor(std::uint32_t output_height, float eased);

// True when the blur can run on this output: no sticky failure, the binding
// layout, the Gaussian pipeline (built at most once from here), the
// half-size intermediates and a view of the current output.
bool EnsureEmulatedPostResources(const qel::graphics::NativeGuestOutputRenderContext& context);

// Eases and, while visible, blurs the output in place. The output comes in
// its resting state (`emulated`) or as a render target (native) and leaves
// the same way. True while the blur is visible or wanted.
bool ApplyMenuBackdropBlur(const qel::graphics::NativeGuestOutputRenderContext& context,
                           qel::graphics::nrhi::Cmd& cmd, double target_sigma, bool emulated);

MenuBlurState ReadMenuBlurState();

}  // namespace sorvane::native_scene
