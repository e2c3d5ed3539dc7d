/*
 * Runs the HDR post chain: it shrinks the HDR plane into a series of bloom targets, adds them back
 * together and tone-maps plane and bloom into the output. EnsureHdrPipeline prepares the layout
 * and pipelines, without which ApplyHdrPost declines to draw; ApplyHdrPost records the passes and
 * resizes the bloom targets when the output changes. The passes share one constants record in the
 * store, updated and uploaded by SetHdrPostConstants before each draw. Occlusion, shafts and
 * linear depth come from other passes behind flags that ApplyHdrPost clears, so each counts for
 * one frame.
 */
#include "renderer/native_scene_hdr.h"

#include <algorithm>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/native_scene_volumetric.h"
#include "renderer/pipeline_set.h"
#include "renderer/post_pass.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using State = nrhi::ResourceState;

namespace {

// The HDR post chain's pipelines and targets, a renderer store.
struct HdrStore {
  HdrState hdr;  // "GPU Commands" only
};

HdrStore& Store() { return RendererStore<HdrStore>(); }

// Sets the flag that EnsureHdrPipeline tests first, so a failed setup is not retried, or logged
// again, on each frame while the flag stands. The constant false lets callers return the call
// directly.
bool SetupFailed(const char* reason) {
  QEL_LOG_WARN(qel::log::core(),
               "native-scene: HDR pipeline setup failed ({}), falling back to the classic "
               "tonemap path",
               reason);
  GpuState().hdr_post_failed = true;
  return false;
}

// Clearing built makes the next EnsureHdrPipeline rebuild whatever the key says. The binding
// layout is kept for that rebuild.
void DropPipelines(nrhi::Device& device) {
  DestroyPostPipelines(device, Store().hdr.pipelines);
  Store().hdr.built = false;
}

// Walks the whole array rather than level_count entries, and resets each slot so that no stale
// size or target outlives the chain.
void DropChain(nrhi::Device& device) {
  for (BloomLevel& level : Store().hdr.levels) {
    DestroyPostTarget(device, level.target);
    level = {};
  }
  Store().hdr.level_count = 0;
}

// Halves rounding up, so 135 gives 68 and an odd edge keeps its last pixel; a side never drops
// below 1.
PostSize HalfUp(PostSize s) {
  return {std::max<std::uint32_t>(1, (s.width + 1) / 2),
          std::max<std::uint32_t>(1, (s.height + 1) / 2)};
}

// Level 0 is a quarter of the output, because the size is halved once before the loop and again
// inside it: 1920 x 1080 gives 960 x 540, then levels of 480 x 270, 240 x 135 and so on, as far as
// the limits allow. The size test applies to the source of a level, not to the level itself.
void SizeChain(nrhi::Device& device, PostSize output) {
  DropChain(device);
  PostSize s = HalfUp(output);
  while (Store().hdr.level_count < kBloomMaxLevels && s.width >= kBloomMinSource &&
         s.height >= kBloomMinSource) {
    s = HalfUp(s);
    BloomLevel& level = Store().hdr.levels[Store().hdr.level_count];
    if (!CreatePostTarget(device, s, nrhi::Format::RGBA16_FLOAT, level.target)) {
      // A failed level ends the chain but keeps the larger ones already made; its slot is emptied
      // because level_count does not cover it.
      DestroyPostTarget(device, level.target);
      level = {};
      break;
    }
    level.size = s;
    ++Store().hdr.level_count;
  }
  // Recorded even when no level was made, so ApplyHdrPost does not try the allocation again each
  // frame at the same output size.
  Store().hdr.chain_output = output;
  if (Store().hdr.level_count == 0) {
    QEL_LOG_WARN(qel::log::core(), "native-scene: bloom chain allocation failed (bloom off)");
  }
}

}  // namespace

const HdrState& HdrPassState() { return Store().hdr; }

// Computes the sizes SizeChain would use, without a device. Both loops must change together; a
// failed allocation can still leave the real chain shorter than this count.
int BloomChainSizes(PostSize output, PostSize (&sizes)[kBloomMaxLevels]) {
  int count = 0;
  PostSize s = HalfUp(output);
  while (count < kBloomMaxLevels && s.width >= kBloomMinSource && s.height >= kBloomMinSource) {
    s = HalfUp(s);
    sizes[count++] = s;
  }
  return count;
}

bool EnsureHdrPipeline(const NativeGuestOutputRenderContext& context) {
  if (!GpuState().hdr_mode || GpuState().hdr_post_failed) return false;
  nrhi::Device& device = *context.device;
  const nrhi::Format format = context.output->GetFormat();
  const bool showcase = IsShowcaseActive();
  // The tone map pipeline depends on both keys: the output format is its target format, and the
  // showcase state selects its shader variant.
  if (Store().hdr.built && Store().hdr.key_format == format && Store().hdr.key_showcase == showcase)
    return true;
  if (!Store().hdr.layout) {
    Store().hdr.layout = device.CreateBindingLayout(HdrBindingLayoutDesc());
    if (!Store().hdr.layout) return SetupFailed("binding layout");
  }
  // The old set goes before the new one is built, so it cannot be used with a key it no longer
  // matches.
  DropPipelines(device);

  const nrhi::ShaderDefine first_define[] = {{"BLOOM_FIRST", "1"}, {}};
  const nrhi::ShaderDefine showcase_define[] = {{"SHOWCASE", "1"}, {}};
  nrhi::Shader* vertex =
      CreateProgramShader(device, kPostVertexStage, "hdr.hlsl", "vs_main", nullptr);
  // The order must follow the HdrPipeline values, since desc_of and the draws index by them:
  // extraction, downsample, upsample, tone map.
  nrhi::Shader* pixels[kHdrPipelineCount] = {
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_bloom_down", first_define),
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_bloom_down", nullptr),
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_bloom_up", nullptr),
      CreateProgramShader(device, kPostPixelStage, "hdr.hlsl", "ps_tonemap",
                          showcase ? showcase_define : nullptr),
  };
  const auto desc_of = [&](int i) {
    nrhi::GraphicsPipelineDesc desc =
        FullScreenPipelineDesc(Store().hdr.layout, vertex, pixels[i],
                               i == kHdrToneMap ? format : nrhi::Format::RGBA16_FLOAT);
    // One plus one blending keeps what the level already holds: 0.25 drawn over 0.5 leaves 0.75.
    if (i == kHdrBloomUp) {
      desc.blend_enable = true;
      desc.src_color_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
      desc.dst_color_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
      desc.src_alpha_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
      desc.dst_alpha_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
    }
    return desc;
  };
  // A null result means success; otherwise it is the reason text for the log.
  if (const char* failure =
          BuildPostPipelines(device, vertex, pixels, Store().hdr.pipelines, desc_of)) {
    return SetupFailed(failure);
  }
  Store().hdr.built = true;
  Store().hdr.key_format = format;
  Store().hdr.key_showcase = showcase;
  QEL_LOG_INFO(qel::log::core(), "native-scene: HDR post pipeline created");
  return true;
}

// Rewrites only the size, source and parameter rows, so the volumetric rows that ApplyHdrPost put
// in the same record survive every call and are uploaded again with each pass.
void SetHdrPostConstants(nrhi::Cmd& cmd, PostSize destination, PostSize source, float intensity,
                         float spread) {
  HdrConstants& c = Store().hdr.constants;
  PostSizeRow(c.size, destination);
  PostSizeRow(c.src, source);
  const float f = EnhancedLightingFactor();
  const std::int32_t setting = QEL_FLAG(sorvane_native_render_scene_hdr_debug);
  float debug = static_cast<float>(setting);
  // An explicit HDR debug setting wins; the occlusion view is chosen only when that is off and the
  // plane was produced this frame.
  if (setting == kHdrDebugOff && SsaoPassState().occlusion_plane_ready &&
      QEL_FLAG(sorvane_native_render_scene_ssao_debug)) {
    debug = static_cast<float>(kHdrDebugAoPlane);
  }
  // The lighting factor lowers the threshold and raises knee and intensity. At f = 1 a threshold
  // of 1.0 becomes 0.93, a knee of 0.5 becomes 0.775 and an intensity of 0.5 becomes 1.1.
  c.p0[0] = std::max(
      0.0f, static_cast<float>(QEL_FLAG(sorvane_native_render_scene_bloom_threshold)) - 0.07f * f);
  c.p0[1] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_bloom_knee)) *
            (1.0f + 0.55f * f);
  c.p0[2] = intensity * (1.0f + 1.2f * f);
  c.p0[3] = debug;
  c.p1[0] = spread;
  c.p1[1] = c.p1[2] = c.p1[3] = 0.0f;
  cmd.SetRootConstants(kHdrParamConstants, 32, &c, 0);
}

// Expects the HDR plane in the render target state and returns it to that state. A false return
// comes before any command is recorded, leaving output_state unchanged; on success output_state is
// kRenderTarget.
bool ApplyHdrPost(const NativeGuestOutputRenderContext& context, nrhi::Cmd& cmd,
                  const nrhi::Viewport& viewport, const nrhi::ScissorRect& scissor, bool no_bloom,
                  std::uint64_t frame_index, State& output_state) {
  nrhi::TextureView* white = GpuState().white_texture.view;
  if (!GpuState().hdr_plane || !GpuState().hdr_plane_view || !Store().hdr.pipelines[kHdrToneMap] ||
      !white) {
    return false;
  }
  nrhi::Device& device = *context.device;
  const PostSize output{context.output_width, context.output_height};

  // The chain follows the output's size; bloom needs its levels and its three
  // pipelines.
  if (!(Store().hdr.chain_output == output) ||
      (Store().hdr.level_count > 0 && !Store().hdr.levels[0].target.texture)) {
    SizeChain(device, output);
  }
  const bool bloom = QEL_FLAG(sorvane_native_render_scene_bloom) && !no_bloom &&
                     Store().hdr.level_count > 0 && Store().hdr.pipelines[kHdrBloomExtract] &&
                     Store().hdr.pipelines[kHdrBloomDown] && Store().hdr.pipelines[kHdrBloomUp];

  // The HDR layout, the frame's shadow-constant slice, the plane to be read.
  cmd.SetBindingLayout(Store().hdr.layout);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  if (nrhi::Buffer* ring = GpuState().shadow_targets.frame_constants) {
    // Eight slices are used in turn, so frame 10 binds slice 2; the writer of the ring must use
    // the same index.
    cmd.SetConstantBuffer(kHdrParamShadowConstants, ring, (frame_index % 8) * kHdrShadowSliceBytes);
  }
  cmd.TransitionTexture(GpuState().hdr_plane, State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();
  // Reset first, so that a frame without valid volumetric rows uploads zeros instead of the
  // previous frame's rows.
  Store().hdr.constants = HdrConstants{};
  VolumetricHandover& vol = VolumetricPassHandover();
  if (vol.rows_valid) {
    std::copy_n(vol.rows.vp, 4, Store().hdr.constants.vp);
    std::copy_n(vol.rows.vs0, 4, Store().hdr.constants.vs0);
    std::copy_n(vol.rows.vs1, 4, Store().hdr.constants.vs1);
    std::copy_n(vol.rows.vs2, 4, Store().hdr.constants.vs2);
  }

  const auto draw = [&](nrhi::Texture* target, HdrPipeline pipeline, nrhi::TextureView* t0) {
    DrawFullScreen(cmd, target, Store().hdr.pipelines[pipeline], {{kHdrParamTexture0, t0}});
  };

  if (bloom) {
    // Downsample; the extraction reads the full plane with a spread of 2
    // so that its footprint covers the whole 4 x 4 source block.
    for (int i = 0; i < Store().hdr.level_count; ++i) {
      BloomLevel& level = Store().hdr.levels[i];
      const PostSize source = i == 0 ? output : Store().hdr.levels[i - 1].size;
      SetHdrPostConstants(cmd, level.size, source, 0.0f, i == 0 ? 2.0f : 1.0f);
      SetPostViewport(cmd, level.size);
      draw(level.target.texture, i == 0 ? kHdrBloomExtract : kHdrBloomDown,
           i == 0 ? GpuState().hdr_plane_view : Store().hdr.levels[i - 1].target.view);
      // The next level, or the tone map, samples this target, so it must leave the render target
      // state before that draw.
      cmd.TransitionTexture(level.target.texture, State::kRenderTarget, State::kPixelShaderRead);
      cmd.FlushBarriers();
    }
    // Upsample, adding each level onto the next larger one.
    for (int j = Store().hdr.level_count - 2; j >= 0; --j) {
      BloomLevel& level = Store().hdr.levels[j];
      // The level still holds its own downsampled image, which the additive draw builds on. With
      // four levels j runs 2, 1, 0 and the smallest is only read; with one level nothing is added
      // and level 0 goes straight to the tone map.
      cmd.TransitionTexture(level.target.texture, State::kPixelShaderRead, State::kRenderTarget);
      cmd.FlushBarriers();
      SetHdrPostConstants(cmd, level.size, Store().hdr.levels[j + 1].size, 0.0f, 1.0f);
      SetPostViewport(cmd, level.size);
      draw(level.target.texture, kHdrBloomUp, Store().hdr.levels[j + 1].target.view);
      cmd.TransitionTexture(level.target.texture, State::kRenderTarget, State::kPixelShaderRead);
      cmd.FlushBarriers();
    }
  }

  // The tone map; every missing input is the white view, neutral with
  // its strength row at 0.
  if (output_state != State::kRenderTarget) {
    cmd.TransitionTexture(context.output, output_state, State::kRenderTarget);
    output_state = State::kRenderTarget;
  }
  cmd.FlushBarriers();
  SetHdrPostConstants(
      cmd, output, output,
      bloom ? static_cast<float>(QEL_FLAG(sorvane_native_render_scene_bloom_intensity)) : 0.0f,
      1.0f);
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  const SsaoState& ssao = SsaoPassState();
  // The flag alone is not enough: a missing view also falls back to white, so the slot is never
  // bound to null.
  const bool occlusion = ssao.occlusion_plane_ready && ssao.plane_a.view;
  const bool shafts = vol.shafts_ran && vol.shaft_plane.view;
  const bool linear_depth = vol.linear_depth_valid && vol.linear_depth.view;
  DrawFullScreen(cmd, context.output, Store().hdr.pipelines[kHdrToneMap],
                 {{kHdrParamTexture0, GpuState().hdr_plane_view},
                  {kHdrParamTexture0 + 1, bloom ? Store().hdr.levels[0].target.view : white},
                  {kHdrParamTexture0 + 2, occlusion ? ssao.plane_a.view : white},
                  {kHdrParamTexture0 + 3, shafts ? vol.shaft_plane.view : white},
                  {kHdrParamTexture0 + 4, linear_depth ? vol.linear_depth.view : white}});

  // The planes go back to the states the next frame starts from.
  cmd.TransitionTexture(GpuState().hdr_plane, State::kPixelShaderRead, State::kRenderTarget);
  // The flag also tells that the plane was left readable, so the transition back is recorded only
  // under it. Clearing it means the occlusion pass must run again before its plane is used.
  if (ssao.occlusion_plane_ready) {
    if (ssao.plane_a.texture) {
      cmd.TransitionTexture(ssao.plane_a.texture, State::kPixelShaderRead, State::kRenderTarget);
    }
    ClearOcclusionPlaneReady();
  }
  if (vol.shafts_ran) {
    if (vol.shaft_plane.texture) {
      cmd.TransitionTexture(vol.shaft_plane.texture, State::kPixelShaderRead,
                            State::kRenderTarget);
    }
    vol.shafts_ran = false;
  }
  if (vol.linear_depth_valid) {
    if (vol.linear_depth.texture) {
      cmd.TransitionTexture(vol.linear_depth.texture, State::kPixelShaderRead,
                            State::kRenderTarget);
    }
    // The linear depth entry is emptied along with its flag, whereas the shaft plane stays in the
    // handover for reuse.
    vol.linear_depth = {};
    vol.linear_depth_valid = false;
  }
  vol.rows_valid = false;
  // Only a bloom run left the levels readable; otherwise they were not touched and need no
  // transition.
  if (bloom) {
    for (int i = 0; i < Store().hdr.level_count; ++i) {
      cmd.TransitionTexture(Store().hdr.levels[i].target.texture, State::kPixelShaderRead,
                            State::kRenderTarget);
    }
  }
  cmd.FlushBarriers();
  return true;
}

void DestroyHdrResources(nrhi::Device& device) {
  DropPipelines(device);
  DropChain(device);
  // Forgetting the size makes the next ApplyHdrPost build the chain again, even at the same output
  // size.
  Store().hdr.chain_output = {};
}

}  // namespace sorvane::native_scene
