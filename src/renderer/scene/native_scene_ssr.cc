/*
 * Adds screen-space reflections to the HDR scene in two stages per frame. DrawSsrGbuffer redraws
 * the recorded reflective items into a half-size G-buffer and sets a flag; ApplySsrPass later
 * consumes that flag, obtains a linear depth plane, marches reflections at half size and blends
 * them over the HDR plane at output size. Pipelines and targets are built on demand and kept in
 * one store, and a setup failure recorded there stops further attempts. Colour targets rest in the
 * render-target state between frames, so a path that moves one to shader read has to bring it
 * back.
 */
#include "renderer/scene/native_scene_ssr.h"

#include <algorithm>
#include <cmath>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/xenos.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/post_pass.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene/scene_item_order.h"
#include "renderer/scene/showcase.h"
#include "renderer/scene_debug_mode.h"
#include "renderer/scene_pipelines.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::xenos::PrimitiveType;

using Desc = nrhi::GraphicsPipelineDesc;
using State = nrhi::ResourceState;

namespace {

// The reflection pass's pipelines and targets, a renderer store.
struct SsrStore {
  SsrState ssr;
};

SsrStore& Store() { return RendererStore<SsrStore>(); }

// Returns false so that a caller can log, set the flag and leave in one statement. Nothing in this
// file clears the flag again, so one failure is logged once and not retried every frame.
bool SetupFailed(const char* reason) {
  QEL_LOG_ERROR(qel::log::core(), "native-scene: ssr pipeline setup failed ({})", reason);
  Store().ssr.setup_failed = true;
  return false;
}

// Clearing `built` forces the next EnsureSsrPipeline to build even when its three keys still
// match. The binding layout is kept for that rebuild.
void DropPipelines(nrhi::Device& device) {
  DestroyPostPipelines(device, Store().ssr.pipelines);
  Store().ssr.built = false;
}

// Also runs on a partly made set after a failed allocation, hence the null test. The null depth
// pointer alone makes EnsureSsrTargets remake everything. The linear depth plane is left alone
// because it follows the output size, not the half size.
void DropTargets(nrhi::Device& device) {
  if (Store().ssr.gbuffer_depth) device.DestroyTexture(Store().ssr.gbuffer_depth);
  Store().ssr.gbuffer_depth = nullptr;
  DestroyPostTarget(device, Store().ssr.gbuffer);
  DestroyPostTarget(device, Store().ssr.result);
  Store().ssr.half = {};
}

Desc PostDesc(nrhi::Shader* vertex, nrhi::Shader* pixel, nrhi::Format format) {
  return FullScreenPipelineDesc(Store().ssr.layout, vertex, pixel, format);
}

// The default format has to match the colour format of the G-buffer and march pipelines, which
// draw into targets made with it. Linear depth passes R32_FLOAT instead, as its pipeline does.
bool MakeColour(nrhi::Device& device, PostSize size, PostTarget& target,
                nrhi::Format format = nrhi::Format::RGBA16_FLOAT) {
  return CreatePostTarget(device, size, format, target);
}

nrhi::TextureView* EnsureDepthView(nrhi::Device& device, nrhi::Texture* depth) {
  return EnsurePostDepthView(device, kSsrDepthViewSlot, depth, Store().ssr.depth_view_target);
}

// The three views go to consecutive slots, and their meaning depends on the pipeline: linearize
// gets scene depth in the first only, march gets G-buffer, linear depth and scene colour,
// composite gets march result, G-buffer and linear depth.
void Draw(nrhi::Cmd& cmd, nrhi::Texture* target, int pipeline, nrhi::TextureView* t0,
          nrhi::TextureView* t1, nrhi::TextureView* t2) {
  DrawFullScreen(
      cmd, target, Store().ssr.pipelines[pipeline],
      {{kSsrParamTexture0, t0}, {kSsrParamTexture0 + 1, t1}, {kSsrParamTexture0 + 2, t2}});
}

// The G-buffer from shader read back to where it rests.
void GbufferToRenderTarget(nrhi::Cmd& cmd) {
  // DrawSsrGbuffer clears this texture without a transition of its own, so an early exit from
  // ApplySsrPass that skipped this would leave the next frame clearing a texture still in shader
  // read.
  cmd.TransitionTexture(Store().ssr.gbuffer.texture, State::kPixelShaderRead, State::kRenderTarget);
  cmd.FlushBarriers();
}

}  // namespace

float SsrShowcaseVisibility(float side_value) {
  // The threshold sits half a step under 256, so what passes it rounds to a mask of at least 256:
  // 255.4 returns 1 here, while 255.5 becomes floor(256.0) = 256 and is tested as a mask.
  if (side_value < 255.5f) return 1.0f;
  const auto mask = static_cast<std::int64_t>(std::floor(side_value + 0.5f));
  return (mask & kShowcaseSsr) != 0 ? 1.0f : 0.0f;
}

SsrConstants MakeSsrConstants(const float (&proj)[16], const float (&view_proj)[16],
                              PostSize destination, bool showcase,
                              const float (&showcase_split)[3]) {
  SsrConstants c;
  const auto w = static_cast<float>(destination.width);
  const auto h = static_cast<float>(destination.height);
  c.size[0] = w;
  c.size[1] = h;
  // An empty destination yields a reciprocal of 0 instead of a division by zero.
  c.size[2] = w > 0.0f ? 1.0f / w : 0.0f;
  c.size[3] = h > 0.0f ? 1.0f / h : 0.0f;
  PostProjectionRow(proj, c.proj);
  const float ax = std::fabs(proj[0]);
  const float ay = std::fabs(proj[5]);
  // Dividing out the projection's scale leaves the view axes, with the sign of the scale kept: a
  // view term of 0.6 under a scale of -1.5 is stored as -0.9 and comes back as -0.6. The third
  // value is the clip w term, taken undivided. Only three rows are read, so translation stays out
  // and the rows suit directions, not positions.
  for (int i = 0; i < 3; ++i) {
    c.vrow[i][0] = ax != 0.0f ? view_proj[i * 4 + 0] / ax : 0.0f;
    c.vrow[i][1] = ay != 0.0f ? view_proj[i * 4 + 1] / ay : 0.0f;
    c.vrow[i][2] = view_proj[i * 4 + 3];
  }
  // Settings outside their range are pulled to the nearest limit, not rejected: 200 steps become
  // 64, and a thickness of 0 becomes 0.05.
  c.p0[0] = static_cast<float>(std::clamp(QEL_FLAG(sorvane_native_render_scene_ssr_steps).load(),
                                          8, 64));
  c.p0[1] = static_cast<float>(
      std::clamp(QEL_FLAG(sorvane_native_render_scene_ssr_thickness).load(), 0.05, 8.0));
  c.p0[2] = static_cast<float>(
      std::clamp(QEL_FLAG(sorvane_native_render_scene_ssr_intensity).load(), 0.0, 2.0));
  c.p0[3] =
      static_cast<float>(std::clamp(QEL_FLAG(sorvane_native_render_scene_ssr_debug).load(), 0, 4));
  c.p1[0] = kSsrMaxRayDistance;
  // The block starts zeroed, so without these ones both sides would be hidden whenever the
  // showcase is off.
  c.p2[1] = 1.0f;
  c.p2[2] = 1.0f;
  if (showcase) {
    c.p2[0] = showcase_split[0];
    c.p2[1] = SsrShowcaseVisibility(showcase_split[1]);
    c.p2[2] = SsrShowcaseVisibility(showcase_split[2]);
  }
  return c;
}

const SsrState& SsrPassState() { return Store().ssr; }

// For example 1920x1081 gives 960x541. The lower limit matters for a zero side, where (0 + 1) / 2
// is 0 and would ask for an empty texture.
PostSize SsrHalfSize(PostSize output) {
  return {std::max(1u, (output.width + 1) / 2), std::max(1u, (output.height + 1) / 2)};
}

bool EnsureSsrPipeline(const NativeGuestOutputRenderContext& context) {
  // Tested before anything is created, so classic mode neither builds nor logs, and turning HDR on
  // later still finds the pass able to start.
  if (!GpuState().hdr_mode || Store().ssr.setup_failed) return false;
  nrhi::Device& device = *context.device;
  const auto format = static_cast<nrhi::Format>(GpuState().hdr_format);
  const bool showcase = IsShowcaseActive();
  // Each key is baked into a pipeline: the sample count selects the linearize shader variant, the
  // format is the composite's target format, and the showcase flag selects the composite variant.
  // A change in any of them rebuilds all four.
  if (Store().ssr.built && Store().ssr.key_samples == GpuState().msaa_samples &&
      Store().ssr.key_format == format && Store().ssr.key_showcase == showcase) {
    return true;
  }
  // Made once and reused by later rebuilds, since none of the keys affects it.
  if (!Store().ssr.layout) {
    Store().ssr.layout = device.CreateBindingLayout(SsrBindingLayoutDesc());
    if (!Store().ssr.layout) return SetupFailed("binding layout");
  }
  DropPipelines(device);

  // The empty last element ends the define list.
  const nrhi::ShaderDefine msaa[] = {{"SSR_MSAA", "1"}, {}};
  const nrhi::ShaderDefine showcase_define[] = {{"SHOWCASE", "1"}, {}};
  nrhi::Shader* shaders[6] = {
      CreateProgramShader(device, kPostVertexStage, "scene.hlsl", "vs_main", nullptr),
      CreateProgramShader(device, kPostPixelStage, "scene.hlsl", "ps_refl_gbuf", nullptr),
      CreateProgramShader(device, kPostVertexStage, "ssr.hlsl", "vs_main", nullptr),
      CreateProgramShader(device, kPostPixelStage, "ssr.hlsl", "ps_linearize",
                          GpuState().msaa_samples >= 2 ? msaa : nullptr),
      CreateProgramShader(device, kPostPixelStage, "ssr.hlsl", "ps_march", nullptr),
      CreateProgramShader(device, kPostPixelStage, "ssr.hlsl", "ps_composite",
                          showcase ? showcase_define : nullptr),
  };
  // Shared by the failure path and the normal one, so the shaders are released either way.
  const auto destroy_shaders = [&] { DestroyPostShaders(device, nullptr, shaders); };
  // A single missing shader fails the whole set; there is no partial mode that runs without one of
  // the stages.
  if (std::find(std::begin(shaders), std::end(shaders), nullptr) != std::end(shaders)) {
    destroy_shaders();
    return SetupFailed("shader compile");
  }

  // Uses the scene's own layout and vertex format, because DrawSsrGbuffer replays root constants
  // and texture views that were recorded for scene draws.
  Desc gbuffer;
  gbuffer.binding_layout = GpuState().scene_layout;
  gbuffer.vertex_shader = shaders[0];
  gbuffer.pixel_shader = shaders[1];
  gbuffer.input_elements = kSceneVertexElements;
  gbuffer.input_element_count = kSceneVertexElementCount;
  gbuffer.vertex_stride = kSceneVertexStride;
  gbuffer.color_write_mask = Desc::kWriteAll;
  gbuffer.depth_test = true;
  gbuffer.depth_write = true;
  // Works with the depth clear to 1.0: the nearest surface wins, and of two at equal depth the
  // first drawn stays.
  gbuffer.depth_compare = Desc::kCompareLess;
  gbuffer.cull_mode = Desc::kCullNone;
  gbuffer.depth_clip = true;
  gbuffer.color_format = nrhi::Format::RGBA16_FLOAT;
  gbuffer.depth_format = nrhi::Format::D32_FLOAT;
  // Single-sampled whatever the scene's MSAA setting, so the sample count key does not concern
  // this pipeline.
  gbuffer.sample_count = 1;
  Store().ssr.pipelines[kSsrGbuffer] = device.CreateGraphicsPipeline(gbuffer);
  Store().ssr.pipelines[kSsrLinearize] =
      device.CreateGraphicsPipeline(PostDesc(shaders[2], shaders[3], nrhi::Format::R32_FLOAT));
  Store().ssr.pipelines[kSsrMarch] =
      device.CreateGraphicsPipeline(PostDesc(shaders[2], shaders[4], nrhi::Format::RGBA16_FLOAT));
  Desc composite = PostDesc(shaders[2], shaders[5], format);
  // Colour becomes source × a + plane × (1 - a): a reflection of 4.0 with alpha 0.25 over a plane
  // value of 2.0 gives 2.5. The plane's alpha is preserved both by the zero/one factors and by the
  // write mask.
  composite.blend_enable = true;
  composite.src_color_blend = Desc::kBlendSrcAlpha;
  composite.dst_color_blend = Desc::kBlendInvSrcAlpha;
  composite.src_alpha_blend = Desc::kBlendZero;
  composite.dst_alpha_blend = Desc::kBlendOne;
  composite.color_write_mask = Desc::kWriteRed | Desc::kWriteGreen | Desc::kWriteBlue;
  Store().ssr.pipelines[kSsrComposite] = device.CreateGraphicsPipeline(composite);
  destroy_shaders();
  // One missing pipeline discards the others too, so `built` implies that all four exist.
  for (nrhi::Pipeline* pipeline : Store().ssr.pipelines) {
    if (pipeline) continue;
    DropPipelines(device);
    return SetupFailed("pso");
  }
  // The keys are stored only after complete success, so they describe the pipelines actually held.
  Store().ssr.built = true;
  Store().ssr.key_samples = GpuState().msaa_samples;
  Store().ssr.key_format = format;
  Store().ssr.key_showcase = showcase;
  QEL_LOG_INFO(qel::log::core(), "native-scene: ssr pipeline created (MSAA x{})",
               GpuState().msaa_samples);
  return true;
}

bool EnsureSsrTargets(const NativeGuestOutputRenderContext& context) {
  if (Store().ssr.setup_failed) return false;
  nrhi::Device& device = *context.device;
  const PostSize half = SsrHalfSize({context.output_width, context.output_height});
  if (half == Store().ssr.half && Store().ssr.gbuffer_depth && Store().ssr.gbuffer.view &&
      Store().ssr.result.view)
    return true;
  // Old targets go before new ones are made, which also clears the leftovers when only one of them
  // was missing.
  DropTargets(device);
  nrhi::TextureDesc depth;
  depth.width = half.width;
  depth.height = half.height;
  depth.format = nrhi::Format::D32_FLOAT;
  depth.usage = nrhi::TextureDesc::kUsageDepthStencil;
  // Created in the state in which it is cleared and drawn; it is never sampled here, so it needs
  // no transitions.
  depth.initial_state = State::kDepthWrite;
  depth.clear_depth = 1.0f;
  Store().ssr.gbuffer_depth = device.CreateTexture(depth);
  // Evaluation stops at the first failure, and DropTargets then releases whatever had been made
  // before it.
  if (!Store().ssr.gbuffer_depth || !MakeColour(device, half, Store().ssr.gbuffer) ||
      !MakeColour(device, half, Store().ssr.result)) {
    DropTargets(device);
    Store().ssr.setup_failed = true;
    return false;
  }
  Store().ssr.half = half;
  return true;
}

// Looks at the failed flag but not at `built`: the pipelines are first made in DrawSsrGbuffer,
// which needs records, so requiring them here would keep the pass from ever starting.
bool CollectReflectors(const SsrFrameGates& gates, const float (&proj)[16]) {
  return gates.hdr_active && !gates.vr_stereo && gates.depth_test &&
         gates.debug_view == kSceneDebugOff && !gates.loading_screen && !Store().ssr.setup_failed &&
         QEL_FLAG(sorvane_native_render_scene_ssr) && PostProjectionUsable(proj);
}

bool DrawSsrGbuffer(const NativeGuestOutputRenderContext& context, nrhi::Cmd& cmd,
                    const FrameScene& scene, std::vector<ReflectorRecord>& records) {
  // Cleared before any early return, so ApplySsrPass cannot composite an earlier frame's G-buffer.
  Store().ssr.gbuffer_drawn = false;
  // The order matters: a frame without records creates nothing.
  if (records.empty() || !EnsureSsrPipeline(context) || !EnsureSsrTargets(context)) return false;
  const DrawOrderFrame order{&scene, false, 0};
  // Sorts the caller's vector in place; stability keeps records that compare equal in the order
  // they were recorded.
  std::stable_sort(records.begin(), records.end(),
                   [&](const ReflectorRecord& a, const ReflectorRecord& b) {
                     return ReflectorDrawBefore(order, *a.item, *b.item);
                   });
  const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  cmd.ClearColor(Store().ssr.gbuffer.texture, clear);
  cmd.ClearDepth(Store().ssr.gbuffer_depth, 1.0f);
  cmd.SetRenderTargets(Store().ssr.gbuffer.texture, Store().ssr.gbuffer_depth);
  SetPostViewport(cmd, Store().ssr.half);
  cmd.SetPipeline(Store().ssr.pipelines[kSsrGbuffer]);
  bool drawn = false;
  for (const ReflectorRecord& record : records) {
    const auto found = GpuState().mesh_store.find(record.mesh);
    // The mesh is looked up again instead of being held by the record. If its entry is gone or its
    // fingerprint has changed, the recorded constants no longer belong to that geometry and the
    // record is skipped.
    if (found == GpuState().mesh_store.end() || found->second.fingerprint != record.fp) continue;
    const MeshEntry& entry = found->second;
    cmd.SetRootConstants(kSceneParamConstants, kItemConstantWords, record.constants, 0);
    if (record.macro) cmd.SetTextureView(kSceneParamMacro, record.macro);
    // The pair is bound in one call, so both views have to be present.
    if (record.decal && record.normal) {
      cmd.SetTextureViewPair(kSceneParamDecalNormal, record.decal, record.normal);
    }
    const VertexBufferView& vb = entry.vertex_view;
    cmd.SetVertexBuffer(vb.buffer, vb.offset, vb.size, vb.stride);
    const IndexBufferView& ib = entry.index_view;
    cmd.SetIndexBuffer(ib.buffer, ib.offset, ib.size);
    for (const DrawRange& range : record.item->draws) {
      if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) {
        cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
      } else if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleStrip)) {
        cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleStrip);
      } else {
        // Primitive types other than triangle lists and strips are left out of the G-buffer, and
        // do not count as drawn.
        continue;
      }
      cmd.DrawIndexed(range.index_count, range.first_index,
                      static_cast<std::int32_t>(range.base_vertex));
      drawn = true;
    }
  }
  // Returns before the transition, so the G-buffer is still in its resting state and needs no
  // restoring.
  if (!drawn) return false;
  cmd.TransitionTexture(Store().ssr.gbuffer.texture, State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();
  Store().ssr.gbuffer_drawn = true;
  return true;
}

bool ApplySsrPass(const NativeGuestOutputRenderContext& context, nrhi::Cmd& cmd,
                  const FrameScene& scene, const nrhi::Viewport& viewport,
                  const nrhi::ScissorRect& scissor, bool ao_ran) {
  if (!Store().ssr.gbuffer_drawn) return false;
  // Consumed at once, so one G-buffer is composited at most once even if this function is called
  // again.
  Store().ssr.gbuffer_drawn = false;
  nrhi::Device& device = *context.device;
  nrhi::Texture* plane = GpuState().hdr_plane;
  nrhi::TextureView* plane_view = GpuState().hdr_plane_view;
  if (!plane || !plane_view || !Store().ssr.built || !Store().ssr.result.view) {
    GbufferToRenderTarget(cmd);
    return false;
  }

  // The occlusion pass's plane when it ran at this size.
  const PostSize output{context.output_width, context.output_height};
  const SsaoState& ssao = SsaoPassState();
  // A size match is required because the plane has to cover the same output that the composite
  // draws.
  const bool reuse =
      ao_ran && ssao.output == output && ssao.linear_depth.texture && ssao.linear_depth.view;
  nrhi::Texture* depth = GpuState().output_targets.depth;
  nrhi::TextureView* depth_view = nullptr;
  if (!reuse) {
    if (!depth) {
      GbufferToRenderTarget(cmd);
      return false;
    }
    // Remade only when the output size changes or the plane is missing. The size is recorded after
    // success, so a failed attempt never looks current.
    if (!(Store().ssr.linear_size == output) || !Store().ssr.linear_depth.view) {
      DestroyPostTarget(device, Store().ssr.linear_depth);
      Store().ssr.linear_size = {};
      if (!MakeColour(device, output, Store().ssr.linear_depth, nrhi::Format::R32_FLOAT)) {
        DestroyPostTarget(device, Store().ssr.linear_depth);
        Store().ssr.setup_failed = true;
        GbufferToRenderTarget(cmd);
        return false;
      }
      Store().ssr.linear_size = output;
    }
    depth_view = EnsureDepthView(device, depth);
    if (!depth_view) {
      Store().ssr.setup_failed = true;
      GbufferToRenderTarget(cmd);
      return false;
    }
  }
  // Either plane is expected in the render-target state at this point, which lets the transitions
  // below treat both alike.
  const PostTarget linear = reuse ? ssao.linear_depth : Store().ssr.linear_depth;

  // The march constants from this frame's camera.
  SsrConstants c = MakeSsrConstants(scene.proj, scene.view_proj, Store().ssr.half,
                                    IsShowcaseActive(), GpuState().showcase_split);
  cmd.SetBindingLayout(Store().ssr.layout);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  // 32 words are the 128 bytes of SsrConstants, the size fixed by the static_assert in the header.
  cmd.SetRootConstants(kSsrParamConstants, 32, &c, 0);

  if (!reuse) {
    cmd.TransitionTexture(depth, State::kDepthWrite, State::kPixelShaderRead);
    cmd.FlushBarriers();
    cmd.SetViewport(viewport);
    cmd.SetScissor(scissor);
    Draw(cmd, linear.texture, kSsrLinearize, depth_view, nullptr, nullptr);
    // No flush of its own: the depth's return to depth write goes out with the two transitions
    // that follow.
    cmd.TransitionTexture(depth, State::kPixelShaderRead, State::kDepthWrite);
  }

  cmd.TransitionTexture(linear.texture, State::kRenderTarget, State::kPixelShaderRead);
  // The march samples the scene colour, so the plane must be readable now and a render target
  // again before the composite draws into it.
  cmd.TransitionTexture(plane, State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();

  // March at half size.
  SetPostViewport(cmd, Store().ssr.half);
  Draw(cmd, Store().ssr.result.texture, kSsrMarch, Store().ssr.gbuffer.view, linear.view,
       plane_view);
  cmd.TransitionTexture(Store().ssr.result.texture, State::kRenderTarget, State::kPixelShaderRead);
  cmd.TransitionTexture(plane, State::kPixelShaderRead, State::kRenderTarget);
  cmd.FlushBarriers();

  // Composite over the plane at the output size.
  const float size[4] = {static_cast<float>(output.width), static_cast<float>(output.height),
                         1.0f / static_cast<float>(output.width),
                         1.0f / static_cast<float>(output.height)};
  // Replaces only the first four words, the size vector, with the output size. The other 28 words
  // keep the values uploaded for the march, so the composite still sees the same projection,
  // settings and showcase split.
  cmd.SetRootConstants(kSsrParamConstants, 4, size, 0);
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  Draw(cmd, plane, kSsrComposite, Store().ssr.result.view, Store().ssr.gbuffer.view, linear.view);

  // Returns the three sampled planes to their resting state; next frame's clears, draws and
  // transitions start from it.
  cmd.TransitionTexture(Store().ssr.result.texture, State::kPixelShaderRead, State::kRenderTarget);
  cmd.TransitionTexture(linear.texture, State::kPixelShaderRead, State::kRenderTarget);
  cmd.TransitionTexture(Store().ssr.gbuffer.texture, State::kPixelShaderRead, State::kRenderTarget);
  cmd.FlushBarriers();
  return true;
}

// The drawn flag is cleared as well, so a later ApplySsrPass leaves at its first test and does not
// reach for destroyed targets. The setup-failed flag keeps its value.
void DestroySsrResources(nrhi::Device& device) {
  DropPipelines(device);
  DropTargets(device);
  DestroyPostTarget(device, Store().ssr.linear_depth);
  Store().ssr.linear_size = {};
  DestroyPostDepthView(device, kSsrDepthViewSlot, Store().ssr.depth_view_target);
  Store().ssr.gbuffer_drawn = false;
}

}  // namespace sorvane::native_scene
