#pragma once

// The native renderer's pipeline set: the one shared binding layout, the
// pipeline families built from the program's shader texts, and the targets
// and buffers a frame uses, kept current by EnsurePipeline once per frame.
// A change of the output format, HDR mode, HDR format, MSAA sample count or
// showcase mode rebuilds the families; any failed build sets the sticky
// scene failure, after which every frame declines (the emulated output is
// shown) until ResetSceneFailure.
//
// Threads: the "GPU Commands" thread, inside the frame callback, except
// HasSceneFailure and ResetSceneFailure (any thread; the F5 switch clears
// the flag on the UI thread).

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// Builds or refreshes the set for this frame's context; true when the frame
// may be drawn. Fails at once, touching no device, while the sticky flag is
// set.
bool EnsurePipeline(const NativeGuestOutputRenderContext& context);

// Creates the shared binding layout once; whether it exists. A failure logs
// "native-scene: root signature creation failed" and sets the sticky flag.
bool EnsureRootSignature(const NativeGuestOutputRenderContext& context);

// The sticky scene failure.
bool HasSceneFailure();
// Set by a builder whose failure must stop further builds.
void SetSceneFailure();
// Clears the flag, with one info line; nothing (no line) when it is clear.
void ResetSceneFailure();

// The showcase sequence asks for its shader variants; the next
// EnsurePipeline rebuilds the families with them.
void SetShowcaseWanted(bool wanted);
bool IsShowcaseWanted();
// Whether the families were built with the showcase variants.
bool IsShowcaseActive();

// The sample count a `sorvane_native_render_scene_msaa` value asks for:
// 8 above 7, 4 above 3, 1 below 2, else 2.
std::uint32_t RequestedMsaaSamples(std::int32_t setting);

// The 2D view of the output texture made for the current one; null when
// its creation failed.
qel::graphics::nrhi::TextureView* OutputView();
// Remakes that view when the context's output is not the texture it was
// made for (the emulated output's post-processor); the view or null.
qel::graphics::nrhi::TextureView* RefreshOutputView(const NativeGuestOutputRenderContext& context);

// The photo-editor chain's pipelines: its builder fills them and sets
// `ready`; a sample-count change destroys them (rebuilt at the next use).
struct PhotoFxChain {
  static constexpr int kPipelineCount = 9;
  qel::graphics::nrhi::Pipeline* pipelines[kPipelineCount] = {};
  bool ready = false;
};
PhotoFxChain& PhotoFxChainState();

// The builders EnsurePipeline runs, in order: the seven families (stopping
// at the first false), then the targets (the blur and outline targets'
// result is ignored; the HDR pipeline only with HDR on).
using PipelineStep = bool (*)(const NativeGuestOutputRenderContext& context);
struct PipelineSteps {
  static constexpr int kFamilyCount = 7;
  PipelineStep families[kFamilyCount] = {};
  PipelineStep upload_rings = nullptr;
  PipelineStep shadow_resources = nullptr;
  PipelineStep blur_outline_targets = nullptr;
  PipelineStep fallback_textures = nullptr;
  PipelineStep output_sized_targets = nullptr;
  PipelineStep hdr_pipeline = nullptr;
};
const PipelineSteps& DefaultPipelineSteps();
// Replaces the builders (null: the defaults) for a test.
void SetPipelineStepsForTesting(const PipelineSteps* steps);

}  // namespace sorvane::native_scene
