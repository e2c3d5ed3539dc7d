/*
 * Keeps the renderer's pipelines and targets in step with the frame's output texture and settings.
 * EnsurePipeline drives it: it works out the wanted key, compares it with the one held in the GPU
 * state, rebuilds the families when they differ, then runs the target steps and refreshes the
 * output view. Builders are reached through a table of function pointers that a test can swap. The
 * key goes into the GPU state before they run, because builders such as the resolve one read the
 * mode, format and sample count there.
 */
#include "renderer/pipeline_set.h"

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/overlay_pipelines.h"
#include "renderer/post_pipelines.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shadow_pipelines.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

// The braces fill PipelineSteps by position, so this order has to match its fields. A failing
// family leaves those after it unbuilt for the new key.
constexpr PipelineSteps kDefaultSteps = {
    {EnsureScenePsoFamily, EnsureResolvePso, EnsureBlurPsos, EnsureOutlineEdgePso, Ensure2dPso,
     EnsureSplinePsos, EnsureShadowPsos},
    EnsureUploadRings,
    EnsureShadowResources,
    EnsureBlurOutlineTargets,
    EnsureFallbackTextures,
    EnsureOutputSizedTargets,
    EnsureHdrPipeline,
};

// "GPU Commands" thread only, like gpu_state.
struct PipelineSetState {
  const PipelineSteps* steps = &kDefaultSteps;
  // Every family was built for the key in gpu_state.
  bool families_built = false;
  bool showcase_wanted = false;
  // The mode of the latest build attempt. EnsurePipeline compares it with showcase_wanted
  // separately, since the showcase mode is not part of WantedKey.
  bool showcase_active = false;
  nrhi::TextureView* output_view = nullptr;
  // Compared by pointer with the context's output. It is recorded even when the view could not be
  // made, so a failure is not retried until the output changes.
  nrhi::Texture* output_view_texture = nullptr;
  bool output_view_valid = false;
  PhotoFxChain photo_fx;
};
// The pipeline families' key, the steps that build them and the output view, a
// renderer store.
struct PipelineSetStore {
  PipelineSetState set_state;
};

PipelineSetStore& Store() { return RendererStore<PipelineSetStore>(); }

// The key the frame wants.
struct WantedKey {
  bool hdr = false;
  std::uint32_t hdr_format = 0;
  std::uint32_t output_format = 0;
  std::uint32_t samples = 1;
};

WantedKey WorkOutKey(const NativeGuestOutputRenderContext& context) {
  WantedKey key;
  // A failure recorded in hdr_post_failed overrides the setting, so the key falls back to classic
  // mode.
  key.hdr = QEL_FLAG(sorvane_native_render_scene_hdr) && !GpuState().hdr_post_failed;
  const nrhi::Format hdr_format = QEL_FLAG(sorvane_native_render_scene_hdr_packed)
                                      ? nrhi::Format::R11G11B10_FLOAT
                                      : nrhi::Format::RGBA16_FLOAT;
  key.hdr_format = static_cast<std::uint32_t>(hdr_format);
  const nrhi::Format output_format = context.output->GetFormat();
  key.output_format = static_cast<std::uint32_t>(output_format);
  // The sample count is asked for the format the scene is drawn in: the HDR format with HDR on,
  // else the output's. The key holds the device's answer, not the requested count.
  const nrhi::Format scene_format = key.hdr ? hdr_format : output_format;
  key.samples = context.device->GetSupportedSampleCount(
      scene_format, RequestedMsaaSamples(QEL_FLAG(sorvane_native_render_scene_msaa)));
  return key;
}

// The HDR format counts only with HDR on, so switching between R11G11B10 and RGBA16 in classic
// mode rebuilds nothing.
bool BuiltKeyEquals(const WantedKey& key) {
  return GpuState().pipeline_output_format == key.output_format && GpuState().hdr_mode == key.hdr &&
         (!key.hdr || GpuState().hdr_format == key.hdr_format) &&
         GpuState().msaa_samples == key.samples;
}

void DropPhotoFxChain(nrhi::Device& device) {
  PhotoFxChain& chain = Store().set_state.photo_fx;
  for (nrhi::Pipeline*& pipeline : chain.pipelines) {
    device.DestroyPipeline(pipeline);
    pipeline = nullptr;
  }
  chain.ready = false;
}

bool BuildFamilies(const NativeGuestOutputRenderContext& context, const WantedKey& key) {
  GpuState().hdr_mode = key.hdr;
  GpuState().hdr_format = key.hdr_format;
  GpuState().msaa_samples = key.samples;
  Store().set_state.showcase_active = Store().set_state.showcase_wanted;
  // Cleared before the first builder runs, because most of the new key is already stored. After a
  // failure halfway, a matching key must not pass for a finished build.
  Store().set_state.families_built = false;
  for (PipelineStep family : Store().set_state.steps->families) {
    if (family(context)) continue;
    if (Store().set_state.showcase_active) {
      // A showcase that cannot build its variants switches itself off.
      Store().set_state.showcase_active = false;
      // The request is dropped as well, or the next build after a reset would try the same
      // variants again.
      Store().set_state.showcase_wanted = false;
      QEL_FLAG(sorvane_native_render_scene_showcase).store(false);
    }
    return false;
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene: pipelines created (MSAA x{}, {}{})", key.samples,
               key.hdr ? "HDR" : "classic",
               Store().set_state.showcase_active ? ", showcase variants" : "");
  GpuState().pipeline_output_format = key.output_format;
  Store().set_state.families_built = true;
  return true;
}

// Runs on each frame that gets this far, even when no family was rebuilt. A required step that
// fails ends the sequence and the frame is not drawn.
bool EnsureTargets(const NativeGuestOutputRenderContext& context) {
  const PipelineSteps& steps = *Store().set_state.steps;
  if (!steps.upload_rings(context) || !steps.shadow_resources(context)) return false;
  // Its failure only turns optional effects off.
  steps.blur_outline_targets(context);
  if (!steps.fallback_textures(context) || !steps.output_sized_targets(context)) return false;
  return !GpuState().hdr_mode || steps.hdr_pipeline(context);
}

void EnsureOutputView(const NativeGuestOutputRenderContext& context) {
  if (context.output == Store().set_state.output_view_texture) return;
  context.device->DestroyTextureView(Store().set_state.output_view);
  nrhi::TextureViewDesc desc;
  desc.kind = nrhi::TextureViewDesc::kKind2D;
  desc.format = nrhi::Format::NONE;
  desc.first_mip = 0;
  desc.mip_count = 1;
  Store().set_state.output_view = context.device->CreateTextureView(context.output, desc);
  Store().set_state.output_view_valid = Store().set_state.output_view != nullptr;
  Store().set_state.output_view_texture = context.output;
}

}  // namespace

// Rounds down to 1, 2, 4 or 8: a setting of 6 gives 4, 3 gives 2, 16 gives 8, and 0 or a negative
// value gives 1.
std::uint32_t RequestedMsaaSamples(std::int32_t setting) {
  if (setting > 7) return 8;
  if (setting > 3) return 4;
  if (setting < 2) return 1;
  return 2;
}

bool EnsureRootSignature(const NativeGuestOutputRenderContext& context) {
  if (GpuState().scene_layout) return true;
  GpuState().scene_layout = context.device->CreateBindingLayout(SceneBindingLayoutDesc());
  if (GpuState().scene_layout) return true;
  QEL_LOG_ERROR(qel::log::core(), "native-scene: root signature creation failed");
  SetSceneFailure();
  return false;
}

bool EnsurePipeline(const NativeGuestOutputRenderContext& context) {
  if (HasSceneFailure()) return false;
  // A context without a device or output texture cannot be drawn into; it
  // is no build failure.
  if (!context.device || !context.output) return false;
  GpuState().device = context.device;
  // The layout has to exist before the families are built, since their pipeline descriptions, as
  // in FullscreenDesc, take it from the GPU state.
  if (!EnsureRootSignature(context)) return false;

  const WantedKey key = WorkOutKey(context);
  const bool key_current = Store().set_state.families_built && BuiltKeyEquals(key);
  if (!key_current || Store().set_state.showcase_wanted != Store().set_state.showcase_active) {
    // This test has to come before BuildFamilies, which overwrites the stored sample count;
    // afterwards the two would be equal and the old chain would stay.
    if (key.samples != GpuState().msaa_samples && Store().set_state.photo_fx.ready) {
      DropPhotoFxChain(*context.device);
    }
    if (!BuildFamilies(context, key)) return false;
  }
  if (!EnsureTargets(context)) return false;
  EnsureOutputView(context);
  return true;
}

// Relaxed order is enough here: the flag is a lone yes or no and publishes no other data to the
// reading thread.
bool HasSceneFailure() { return GpuState().scene_failed.load(std::memory_order_relaxed); }

void SetSceneFailure() { GpuState().scene_failed.store(true, std::memory_order_relaxed); }

void ResetSceneFailure() {
  // The exchange reads and clears in one step, so of two threads resetting at once only one sees
  // true and logs.
  if (!GpuState().scene_failed.exchange(false, std::memory_order_relaxed)) return;
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: sticky pipeline failure cleared; the next frame retries the full "
               "pipeline build");
}

void SetShowcaseWanted(bool wanted) { Store().set_state.showcase_wanted = wanted; }
bool IsShowcaseWanted() { return Store().set_state.showcase_wanted; }
bool IsShowcaseActive() { return Store().set_state.showcase_active; }

nrhi::TextureView* OutputView() {
  return Store().set_state.output_view_valid ? Store().set_state.output_view : nullptr;
}

nrhi::TextureView* RefreshOutputView(const NativeGuestOutputRenderContext& context) {
  EnsureOutputView(context);
  return OutputView();
}

PhotoFxChain& PhotoFxChainState() { return Store().set_state.photo_fx; }

const PipelineSteps& DefaultPipelineSteps() { return kDefaultSteps; }

// Only the pointer is kept, so the table must outlive its use. Swapping it does not clear
// families_built; families already built for the current key are not rebuilt.
void SetPipelineStepsForTesting(const PipelineSteps* steps) {
  Store().set_state.steps = steps ? steps : &kDefaultSteps;
}

}  // namespace sorvane::native_scene
