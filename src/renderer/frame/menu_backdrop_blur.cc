/*
 * Blurs the picture behind a menu by copying the output into a smaller target, running a
 * horizontal and a vertical Gaussian pass there and drawing the result back over the output. The
 * blur strength follows its target gradually, and that eased value persists between calls in the
 * renderer store. PostProcessGuestOutput is the path for emulated output: it ensures the
 * resources, then records the passes. ApplyMenuBackdropBlur also serves a caller whose output
 * rests as a render target, and it builds nothing itself, so missing resources mean no drawing.
 */
#include "renderer/frame/menu_backdrop_blur.h"

#include <algorithm>
#include <cmath>

#include "capture/hooks/scene_switch.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/render_scene.h"
#include "renderer/gpu_state.h"
#include "renderer/overlay/scene_overlays.h"
#include "renderer/pipeline_set.h"
#include "renderer/post_pipelines.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state_owner.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;
using State = nrhi::ResourceState;

namespace {

// Scene layout parameters: the root constants at b0, one texture at t0.
constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamTexture0 = kSceneParamDiffuse;

// The blur's pipelines and targets, a renderer store.
struct MenuBlurStore {
  MenuBlurState menu_blur;
};

MenuBlurStore& Store() { return RendererStore<MenuBlurStore>(); }

void BindTarget(nrhi::Cmd& cmd, nrhi::Texture* target, std::uint32_t width,
                std::uint32_t height) {
  cmd.SetRenderTargets(target, nullptr);
  cmd.SetViewport(
      {0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f});
  cmd.SetScissor({0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
}

// Needs the binding layout and the triangle-list topology already set on `cmd`. The eight
// constants are the texel step in x and y, sigma, radius and four ones.
void Fullscreen(nrhi::Cmd& cmd, nrhi::Pipeline* pipeline, nrhi::TextureView* source,
                const float (&constants)[8]) {
  cmd.SetPipeline(pipeline);
  cmd.SetTextureView(kParamTexture0, source);
  cmd.SetRootConstants(kParamConstants, 8, constants, 0);
  cmd.Draw(3, 0);
}

}  // namespace

// Exponential approach: after one time constant about 63% of the gap to the target is closed, and
// the result does not depend on how the elapsed time is split into frames.
void StepMenuBlurEase(MenuBlurState& state, double target, std::int64_t now_ns) {
  double dt = static_cast<double>(now_ns - state.last_ns) * 1e-9;
  // On the first call, or after a long pause, the elapsed time means nothing. With `dt` zero the
  // step below adds nothing, so the fade starts from zero instead of jumping.
  if (state.last_ns == 0 || dt > static_cast<double>(kMenuBlurRestartNs) * 1e-9) {
    state.eased = 0.0f;
    dt = 0.0;
  }
  state.last_ns = now_ns;
  state.eased += static_cast<float>((target - state.eased) *
                                    (1.0 - std::exp(-dt / kMenuBlurTimeConstant)));
}

MenuBlurKernel MenuBlurKernelFor(std::uint32_t output_height, float eased) {
  MenuBlurKernel kernel;
  // Sigma grows with the output height, so the blur looks alike at each resolution: eased 8 gives
  // 4 at 1080 lines and 8 at 2160. The floor keeps it above zero when eased is near zero.
  kernel.sigma = std::max(static_cast<float>(output_height) / 1080.0f * eased * 0.5f, 0.3f);
  // Three sigmas hold nearly all of a Gaussian's weight: sigma 4 asks for radius 12, before the
  // cap.
  kernel.radius = std::min(static_cast<std::uint32_t>(std::ceil(3.0f * kernel.sigma)),
                           kMenuBlurMaxRadius);
  return kernel;
}

bool EnsureEmulatedPostResources(const NativeGuestOutputRenderContext& context) {
  if (!context.device || !context.output || HasSceneFailure()) return false;
  GpuState().device = context.device;
  if (!EnsureRootSignature(context)) return false;
  if (!GpuState().pso_menu_gauss) {
    // The pipelines get a single build attempt. If it leaves the Gaussian pipeline null, later
    // calls stop here instead of building again each frame.
    if (Store().menu_blur.build_tried) return false;
    Store().menu_blur.build_tried = true;
    EnsureBlurPsos(context);
    if (!GpuState().pso_menu_gauss) return false;
  }
  EnsureBlurOutlineTargets(context);
  if (!GpuState().blur_outline.menu[0]) return false;
  return RefreshOutputView(context) != nullptr;
}

bool ApplyMenuBackdropBlur(const NativeGuestOutputRenderContext& context, nrhi::Cmd& cmd,
                           double target_sigma, bool emulated) {
  StepMenuBlurEase(Store().menu_blur, target_sigma, SceneClockNs());
  // Stays true while a faded-out menu's blur is still visible, and from the first frame of a
  // fade-in, when eased is still zero.
  const bool wanted = Store().menu_blur.eased > kMenuBlurVisible || target_sigma > 0.0;
  BlurOutlineTargets& blur = GpuState().blur_outline;
  nrhi::TextureView* output_view = OutputView();
  // Leaves before any command is recorded, so the output keeps its resource state. The ease has
  // already advanced.
  if (!(Store().menu_blur.eased > kMenuBlurVisible) || !GpuState().pso_menu_gauss ||
      !GpuState().pso_blit || !blur.menu[0] || !blur.menu[1] || !blur.menu_views[0] ||
      !blur.menu_views[1] || !output_view) {
    return wanted;
  }
  const MenuBlurKernel kernel = MenuBlurKernelFor(context.output_height, Store().menu_blur.eased);
  const float radius = static_cast<float>(kernel.radius);
  // The state the output is in on entry, and must be back in on return.
  const State rest = emulated ? State::kGuestOutput : State::kRenderTarget;
  const std::uint32_t half_w = blur.menu_width;
  const std::uint32_t half_h = blur.menu_height;

  cmd.SetBindingLayout(GpuState().scene_layout);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  cmd.TransitionTexture(context.output, rest, State::kPixelShaderRead);
  cmd.FlushBarriers();

  const float plain[8] = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  BindTarget(cmd, blur.menu[0], half_w, half_h);
  Fullscreen(cmd, GpuState().pso_blit, output_view, plain);
  cmd.TransitionTexture(blur.menu[0], State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();

  const float across[8] = {1.0f / static_cast<float>(half_w), 0.0f, kernel.sigma, radius,
                           1.0f, 1.0f, 1.0f, 1.0f};
  BindTarget(cmd, blur.menu[1], half_w, half_h);
  Fullscreen(cmd, GpuState().pso_menu_gauss, blur.menu_views[0], across);
  cmd.TransitionTexture(blur.menu[1], State::kRenderTarget, State::kPixelShaderRead);
  // The first target becomes writable again because the vertical pass overwrites the copy it held.
  cmd.TransitionTexture(blur.menu[0], State::kPixelShaderRead, State::kRenderTarget);
  cmd.FlushBarriers();

  const float down[8] = {0.0f, 1.0f / static_cast<float>(half_h), kernel.sigma, radius,
                         1.0f, 1.0f, 1.0f, 1.0f};
  BindTarget(cmd, blur.menu[0], half_w, half_h);
  Fullscreen(cmd, GpuState().pso_menu_gauss, blur.menu_views[1], down);
  cmd.TransitionTexture(blur.menu[0], State::kRenderTarget, State::kPixelShaderRead);
  cmd.TransitionTexture(context.output, State::kPixelShaderRead, State::kRenderTarget);
  cmd.FlushBarriers();

  BindTarget(cmd, context.output, context.output_width, context.output_height);
  Fullscreen(cmd, GpuState().pso_blit, blur.menu_views[0], plain);
  // Both menu targets go back to render-target state, which the next call assumes when it binds
  // them.
  cmd.TransitionTexture(blur.menu[0], State::kPixelShaderRead, State::kRenderTarget);
  cmd.TransitionTexture(blur.menu[1], State::kPixelShaderRead, State::kRenderTarget);
  if (emulated) cmd.TransitionTexture(context.output, State::kRenderTarget, rest);
  cmd.FlushBarriers();
  return wanted;
}

void PostProcessGuestOutput(const NativeGuestOutputRenderContext& context, void* /*user*/) {
  const double target = SettingsMenuBlurSigma();
  const bool ok = EnsureEmulatedPostResources(context);
  if (TakeBlurLogSlot()) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: emulated-post blur invoked (target={:.1f} ensured={} pso={} tex={} "
                 "srv={} failed={})",
                 target, ok, GpuState().pso_menu_gauss != nullptr,
                 GpuState().blur_outline.menu[0] != nullptr, OutputView() != nullptr,
                 HasSceneFailure());
  }
  if (ok && context.cmd) {
    // False means the target is zero and the fade has ended, so post-processing can be switched
    // off.
    if (!ApplyMenuBackdropBlur(context, *context.cmd, target, true)) {
      qel::graphics::RequestNativeGuestOutputPostProcess(false);
    }
    return;
  }
  // With a blur still wanted, a failed ensure leaves the request alone.
  if (!ok && target <= 0.0) qel::graphics::RequestNativeGuestOutputPostProcess(false);
}

MenuBlurState ReadMenuBlurState() { return Store().menu_blur; }

}  // namespace sorvane::native_scene
