#pragma once

// HDR bloom and tone mapping: on the HDR path the materials write their
// pre-tone-map value into the HDR scene plane, and one pass here adds the
// bloom pyramid's energy, applies the occlusion multiplier, the shaft
// dimming and the haze handed over by the earlier passes, and the tone
// curve, into the guest output. It owns the HDR binding layout that the
// volumetric pass shares. A failed build turns HDR mode off for the process
// (`gpu_state.hdr_post_failed`); the classic path tone-maps in the materials.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/binding_layouts.h"
#include "renderer/native_scene_post.h"

namespace sorvane::native_scene {

// The views of `sorvane_native_render_scene_hdr_debug`, passed to the HDR
// shader as a float.
enum HdrDebugView : std::int32_t {
  kHdrDebugOff = 0,
  kHdrDebugBloom = 1,       // the bloom term only
  kHdrDebugRaw = 2,         // the raw pre-tonemap scene, clamped
  kHdrDebugAoPlane = 3,     // the fused SSAO multiplier plane
  kHdrDebugShaftPlane = 4,  // the sun-shaft plane only
  kHdrDebugHaze = 5,        // the directional haze term only
};

// One slice of the shadow-constant ring per frame index modulo 8.
inline constexpr std::uint64_t kHdrShadowSliceBytes = 768;

// Constant block C of hdr.hlsl.
struct HdrConstants {
  float size[4] = {};
  float src[4] = {};
  float p0[4] = {};
  float p1[4] = {};
  float vp[4] = {};
  float vs0[4] = {};
  float vs1[4] = {};
  float vs2[4] = {};
};
static_assert(sizeof(HdrConstants) == 128);

enum HdrPipeline : int {
  kHdrBloomExtract = 0,
  kHdrBloomDown = 1,
  kHdrBloomUp = 2,
  kHdrToneMap = 3,
  kHdrPipelineCount = 4,
};

inline constexpr int kBloomMaxLevels = 6;
// A level is made while the size it halves is at least this on both axes.
inline constexpr std::uint32_t kBloomMinSource = 15;

struct BloomLevel {
  PostTarget target;
  PostSize size;
};

struct HdrState {
  qel::graphics::nrhi::BindingLayout* layout = nullptr;
  qel::graphics::nrhi::Pipeline* pipelines[kHdrPipelineCount] = {};
  bool built = false;
  qel::graphics::nrhi::Format key_format = qel::graphics::nrhi::Format::NONE;
  bool key_showcase = false;

  BloomLevel levels[kBloomMaxLevels];
  int level_count = 0;
  PostSize chain_output;  // the output size the chain was made for

  HdrConstants constants;
};
const HdrState& HdrPassState();

// The sizes of the bloom chain of an output: level 0 a quarter of it, each
// next level half the one before, while the size halved is at least 15 on
// both axes, at most 6 levels. Returns the count.
int BloomChainSizes(PostSize output, PostSize (&sizes)[kBloomMaxLevels]);

// Builds or reuses the pipelines for the output format and the showcase
// flag; false when HDR mode is off or the HDR-failed flag is set. A failure
// logs its warning once, sets the flag and fails this frame.
bool EnsureHdrPipeline(const NativeGuestOutputRenderContext& context);

// Fills the first 16 floats of C from the settings (scaled by the
// enhanced-lighting factor) and the sizes and sets all 32 at b0.
void SetHdrPostConstants(qel::graphics::nrhi::Cmd& cmd, PostSize destination, PostSize source,
                         float intensity, float spread);

// Bloom, the handed-over planes and the tone curve into the output; the
// planes handed over return to the render-target state and their flags are
// cleared. `output_state` is the output's state, in and out (render target
// afterwards). False when the HDR path's objects are missing (nothing
// drawn).
bool ApplyHdrPost(const NativeGuestOutputRenderContext& context, qel::graphics::nrhi::Cmd& cmd,
                  const qel::graphics::nrhi::Viewport& viewport,
                  const qel::graphics::nrhi::ScissorRect& scissor, bool no_bloom,
                  std::uint64_t frame_index, qel::graphics::nrhi::ResourceState& output_state);

// Destroys what the pass made (tests, device loss).
void DestroyHdrResources(qel::graphics::nrhi::Device& device);

}  // namespace sorvane::native_scene
