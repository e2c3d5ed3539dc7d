/*
 * Records the ambient-occlusion chain that runs after the scene draw, and hands its results to
 * later passes and to the next frames' culling. Within a frame the scene depth becomes a
 * linear-depth plane, which together with a luma plane feeds the occlusion estimate in plane A.
 * The estimate is blurred through plane B back into A, then multiplied into the output or left in
 * A for the HDR tone map. The linear depth can also be reduced to a coarse grid and copied to one
 * of two readback slots, which ConsumeOcclusionGrid picks up on a later frame. The draws count on
 * the planes starting in the render-target state, so whoever reads one must put it back.
 */
#include "renderer/native_scene_post.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/post_pass.h"
#include "renderer/post_pipelines.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using State = nrhi::ResourceState;

namespace {

// The ambient occlusion pass's pipelines, targets and grid slots, a renderer
// store.
struct SsaoStore {
  SsaoState ssao;  // "GPU Commands" only
};

SsaoStore& Store() { return RendererStore<SsaoStore>(); }

struct PixelEntry {
  const char* entry;
  // Whether the entry is built in its "HDR=1" variant in HDR mode.
  bool hdr_variant;
};
// Indexed by SsaoPipeline, so the rows must stay in that enum's order: the same index picks the
// entry point, the colour format and the pipeline that ApplySsaoPass draws with.
constexpr PixelEntry kEntries[kSsaoPipelineCount] = {
    {"ps_linearize", false}, {"ps_gtao", true},      {"ps_blur", false},
    {"ps_luma", true},       {"ps_composite", false}, {"ps_debug", false},
};

// Returns false so that a caller can log, set the sticky flag and leave in one statement;
// EnsureSsaoPipeline then gives up at its first check on later frames.
bool SetupFailed(const char* reason) {
  QEL_LOG_ERROR(qel::log::core(), "native-scene: ssao pipeline setup failed ({})", reason);
  Store().ssao.setup_failed = true;
  return false;
}

nrhi::Format TargetFormat(const NativeGuestOutputRenderContext& context) {
  return GpuState().hdr_mode ? static_cast<nrhi::Format>(GpuState().hdr_format)
                             : context.output->GetFormat();
}

// Reads the stored binding layout, so the layout has to exist before the first pipeline
// description is made.
nrhi::GraphicsPipelineDesc PostDesc(nrhi::Shader* vertex, nrhi::Shader* pixel,
                                    nrhi::Format format) {
  return FullScreenPipelineDesc(Store().ssao.layout, vertex, pixel, format);
}

// Clearing `built` matters as much as the destruction: if the rebuild that follows fails, the old
// key can no longer match and hand out destroyed pipelines.
void DropPipelines(nrhi::Device& device) {
  DestroyPostPipelines(device, Store().ssao.pipelines);
  Store().ssao.built = false;
}

// The sizes are zeroed with the planes, so nothing can take the old dimensions for those of a live
// target.
void DropTargets(nrhi::Device& device) {
  for (PostTarget* target : {&Store().ssao.linear_depth, &Store().ssao.plane_a,
                             &Store().ssao.plane_b, &Store().ssao.luma}) {
    DestroyPostTarget(device, *target);
  }
  Store().ssao.raster = {};
  Store().ssao.output = {};
}

bool EnsureTargets(nrhi::Device& device, PostSize output, PostSize raster) {
  // The sizes alone don't decide reuse: all four views must exist too. A change of raster size
  // alone, such as switching full resolution on, also remakes the linear-depth plane.
  if (Store().ssao.raster == raster && Store().ssao.output == output &&
      Store().ssao.linear_depth.view && Store().ssao.luma.view && Store().ssao.plane_a.view &&
      Store().ssao.plane_b.view) {
    return true;
  }
  DropTargets(device);
  if (!CreatePostTarget(device, output, nrhi::Format::R32_FLOAT, Store().ssao.linear_depth) ||
      !CreatePostTarget(device, raster, nrhi::Format::R8_UNORM, Store().ssao.plane_a) ||
      !CreatePostTarget(device, raster, nrhi::Format::R8_UNORM, Store().ssao.plane_b) ||
      !CreatePostTarget(device, raster, nrhi::Format::R8_UNORM, Store().ssao.luma)) {
    return false;
  }
  // The sizes are recorded only once all four targets exist, so a partly made set doesn't count as
  // a match.
  Store().ssao.raster = raster;
  Store().ssao.output = output;
  return true;
}

nrhi::TextureView* EnsureDepthView(nrhi::Device& device, nrhi::Texture* depth) {
  return EnsurePostDepthView(device, kSsaoDepthViewSlot, depth, Store().ssao.depth_view_target);
}

// Every caller's first texture is there.
void Target(nrhi::Cmd& cmd, nrhi::Texture* target, nrhi::Pipeline* pipeline,
            nrhi::TextureView* t0, nrhi::TextureView* t1) {
  // A null second view is passed by the draws that read one texture: linearize, luma, composite,
  // debug and the grid.
  DrawFullScreen(cmd, target, pipeline, {{kSsaoParamTexture0, t0}, {kSsaoParamTexture1, t1}});
}

// Failure here is milder than SetupFailed: only the grid is turned off, and the occlusion itself
// keeps drawing.
bool GridWarning(const char* what) {
  QEL_LOG_WARN(qel::log::core(),
               "native-scene: occlusion-grid {} creation failed - occluded-item attribution "
               "disabled",
               what);
  Store().ssao.grid_off = true;
  return false;
}

bool EnsureGrid(nrhi::Device& device) {
  if (Store().ssao.grid_off) return false;
  if (!Store().ssao.depth_max) {
    nrhi::Shader* vertex =
        CreateProgramShader(device, kPostVertexStage, "ssao.hlsl", "vs_main", nullptr);
    nrhi::Shader* pixel =
        CreateProgramShader(device, kPostPixelStage, "ssao.hlsl", "ps_depth_max", nullptr);
    if (vertex && pixel) {
      Store().ssao.depth_max =
          device.CreateGraphicsPipeline(PostDesc(vertex, pixel, nrhi::Format::R32_FLOAT));
    }
    // The shaders are needed only while the pipeline is created, so they are released whether or
    // not that worked, including when just one of the two compiled.
    if (vertex) device.DestroyShader(vertex);
    if (pixel) device.DestroyShader(pixel);
    if (!Store().ssao.depth_max) return GridWarning("PSO");
  }
  if (!Store().ssao.grid) {
    nrhi::TextureDesc desc;
    desc.width = kGridWidth;
    desc.height = kGridHeight;
    desc.format = nrhi::Format::R32_FLOAT;
    desc.usage = nrhi::TextureDesc::kUsageRenderTarget | nrhi::TextureDesc::kUsageCopySource;
    desc.initial_state = State::kRenderTarget;
    Store().ssao.grid = device.CreateTexture(desc);
    if (!Store().ssao.grid) return GridWarning("readback");
    for (GridSlot& slot : Store().ssao.slots) {
      nrhi::BufferDesc buffer;
      buffer.size = kGridReadbackBytes;
      buffer.memory = nrhi::MemoryKind::kReadback;
      slot.buffer = device.CreateBuffer(buffer);
      // The buffer stays mapped until DestroySsaoResources, and ConsumeOcclusionGrid reads through
      // this pointer. Testing `mapped` below covers a failed creation as well as a failed map.
      if (slot.buffer) slot.mapped = static_cast<const std::uint8_t*>(device.MapBuffer(slot.buffer));
      if (!slot.mapped) return GridWarning("readback");
    }
  }
  return true;
}

// Must run while the linear-depth plane is still in the shader-read state. It replaces the
// viewport and the first four root constants, so a draw placed after it would have to set its own.
void DrawGrid(nrhi::Device& device, nrhi::Cmd& cmd, const FrameScene& scene) {
  if (!EnsureGrid(device)) return;
  GridSlot& slot = Store().ssao.slots[Store().ssao.slot];
  // The GPU may still be copying into this slot: skip rather than wait.
  if (slot.ready.load(std::memory_order_acquire) &&
      slot.submission >= device.GetCompletedSubmission()) {
    return;
  }
  const float size[4] = {static_cast<float>(Store().ssao.output.width),
                         static_cast<float>(Store().ssao.output.height),
                         static_cast<float>(kGridWidth), static_cast<float>(kGridHeight)};
  cmd.SetRootConstants(kSsaoParamConstants, 4, size, 0);
  SetPostViewport(cmd, {kGridWidth, kGridHeight});
  Target(cmd, Store().ssao.grid, Store().ssao.depth_max, Store().ssao.linear_depth.view, nullptr);
  cmd.TransitionTexture(Store().ssao.grid, State::kRenderTarget, State::kCopySource);
  cmd.FlushBarriers();
  // Each row carries 160 floats, 640 bytes, in a pitch of 768; the reader has to step over the
  // remaining 128.
  cmd.CopyTextureToBuffer(slot.buffer, 0, kGridRowPitch, Store().ssao.grid, 0, kGridWidth,
                          kGridHeight);
  cmd.TransitionTexture(Store().ssao.grid, State::kCopySource, State::kRenderTarget);
  cmd.FlushBarriers();
  // The readback arrives frames later, when the camera may have moved, so the matrix and position
  // that the depths belong to travel with the slot.
  std::memcpy(slot.view_proj, scene.view_proj, sizeof(slot.view_proj));
  std::memcpy(slot.cam, scene.cam, sizeof(slot.cam));
  slot.submission = device.GetCurrentSubmission();
  // Pairs with the acquire loads of `ready`: a reader that sees true also sees the submission and
  // camera written above, so this store has to stay last.
  slot.ready.store(true, std::memory_order_release);
  Store().ssao.slot = 1 - Store().ssao.slot;
}

}  // namespace

// With m23 equal to 1, clip w carries the view depth, which an orthographic matrix (0 there) does
// not give. Depth then comes out as m22 + m32 / z, so with m32 at 0 it would be the same at every
// distance and z could not be recovered.
bool PostProjectionUsable(const float (&proj)[16]) {
  return proj[11] == 1.0f && proj[0] != 0.0f && proj[5] != 0.0f && proj[14] != 0.0f;
}

// The two scales lose their sign, so a projection flipped in y with m11 = -1.7 gives 1.7. The
// depth terms keep theirs, because recovering view depth depends on it.
void PostProjectionRow(const float (&proj)[16], float (&row)[4]) {
  row[0] = std::fabs(proj[0]);
  row[1] = std::fabs(proj[5]);
  row[2] = proj[10];
  row[3] = proj[14];
}

// Zero is the neutral value: MakeSsaoConstants multiplies the intensity by 1 + 0.1 f, which is
// then 1. A strength of 2.0 is cut to 1.5 and gives 1.15.
float EnhancedLightingFactor() {
  if (!QEL_FLAG(sorvane_vr_enhanced_lighting)) return 0.0f;
  const double strength = QEL_FLAG(sorvane_vr_enhanced_lighting_strength);
  return static_cast<float>(std::clamp(strength, 0.0, 1.5));
}

// Rounding up keeps the last odd column and row covered: 1921 x 1081 becomes 961 x 541. The floor
// of 1 takes effect only for a zero dimension, and the full-resolution branch does not apply it.
PostSize OcclusionRasterSize(PostSize output, bool full_resolution) {
  if (full_resolution) return output;
  return {std::max<std::uint32_t>(1, (output.width + 1) / 2),
          std::max<std::uint32_t>(1, (output.height + 1) / 2)};
}

// The raster must be nonzero on both axes, since its reciprocals are taken here.
SsaoConstants MakeSsaoConstants(const float (&proj)[16], PostSize raster) {
  SsaoConstants c;
  c.size[0] = static_cast<float>(raster.width);
  c.size[1] = static_cast<float>(raster.height);
  c.size[2] = 1.0f / static_cast<float>(raster.width);
  c.size[3] = 1.0f / static_cast<float>(raster.height);
  PostProjectionRow(proj, c.proj);
  const float f = EnhancedLightingFactor();
  c.p0[0] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_ssao_radius));
  c.p0[1] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_ssao_intensity)) *
            (1.0f + 0.1f * f);
  c.p0[2] = kSsaoFadeStart;
  c.p0[3] = kSsaoInvFadeRange;
  // The blur axis starts out horizontal. These two are floats 12 and 13 of the block, which
  // ApplySsaoPass overwrites between the two blur draws.
  c.p1[0] = 1.0f;
  c.p1[1] = 0.0f;
  c.p1[2] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_ssao_luma_protect));
  c.p1[3] = 0.0f;
  return c;
}

const SsaoState& SsaoPassState() { return Store().ssao; }
// Drops the flag only. Plane A is still in the shader-read state at that point, and whoever
// consumed it must also return it to the render-target state before the next occlusion pass draws
// into it.
void ClearOcclusionPlaneReady() { Store().ssao.occlusion_plane_ready = false; }

bool EnsureSsaoPipeline(const NativeGuestOutputRenderContext& context) {
  if (Store().ssao.setup_failed) return false;
  nrhi::Device& device = *context.device;
  const nrhi::Format format = TargetFormat(context);
  const bool hdr = GpuState().hdr_mode;
  // A pipeline is tied to its target format and shader variant, so a change of sample count,
  // format or HDR mode rebuilds the whole set.
  if (Store().ssao.built && Store().ssao.key_samples == GpuState().msaa_samples &&
      Store().ssao.key_format == format && Store().ssao.key_hdr == hdr) {
    return true;
  }
  if (!Store().ssao.layout) {
    Store().ssao.layout = device.CreateBindingLayout(SsaoBindingLayoutDesc());
    if (!Store().ssao.layout) return SetupFailed("binding layout");
  }
  DropPipelines(device);

  // The empty last entry ends the list, as only a pointer is passed and no count.
  const nrhi::ShaderDefine msaa_define[] = {{"AO_MSAA", "1"}, {}};
  const nrhi::ShaderDefine hdr_define[] = {{"HDR", "1"}, {}};
  nrhi::Shader* vertex =
      CreateProgramShader(device, kPostVertexStage, "ssao.hlsl", "vs_main", nullptr);
  nrhi::Shader* pixels[kSsaoPipelineCount] = {};
  for (int i = 0; i < kSsaoPipelineCount; ++i) {
    const nrhi::ShaderDefine* defines = nullptr;
    // The two conditions never meet on one entry, because linearize has no HDR variant; the second
    // assignment therefore can't discard the multisample define.
    if (i == kSsaoLinearize && GpuState().msaa_samples >= 2) defines = msaa_define;
    if (kEntries[i].hdr_variant && hdr) defines = hdr_define;
    pixels[i] =
        CreateProgramShader(device, kPostPixelStage, "ssao.hlsl", kEntries[i].entry, defines);
  }
  // Each format has to match the texture the pipeline draws into: linear depth is R32_FLOAT, the
  // luma and occlusion planes are R8_UNORM, and composite and debug draw in the frame's target
  // format.
  const auto desc_of = [&](int i) {
    nrhi::Format color = nrhi::Format::R8_UNORM;
    if (i == kSsaoLinearize) color = nrhi::Format::R32_FLOAT;
    if (i == kSsaoComposite || i == kSsaoDebug) color = format;
    nrhi::GraphicsPipelineDesc desc = PostDesc(vertex, pixels[i], color);
    // Multiplies the target by the shader's alpha without reading the target as a texture: source
    // colour counts zero, so a multiplier of 0.6 over 0.5 leaves 0.3. The write mask keeps the
    // target's alpha untouched. The debug pipeline has no blending and replaces the picture.
    if (i == kSsaoComposite) {
      desc.blend_enable = true;
      desc.src_color_blend = nrhi::GraphicsPipelineDesc::kBlendZero;
      desc.dst_color_blend = nrhi::GraphicsPipelineDesc::kBlendSrcAlpha;
      desc.src_alpha_blend = nrhi::GraphicsPipelineDesc::kBlendZero;
      desc.dst_alpha_blend = nrhi::GraphicsPipelineDesc::kBlendOne;
      desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteRed |
                              nrhi::GraphicsPipelineDesc::kWriteGreen |
                              nrhi::GraphicsPipelineDesc::kWriteBlue;
    }
    return desc;
  };
  if (const char* failure =
          BuildPostPipelines(device, vertex, pixels, Store().ssao.pipelines, desc_of)) {
    return SetupFailed(failure);
  }

  // The key is stored only after the whole set was built, so the early return above can't accept a
  // partial one.
  Store().ssao.built = true;
  Store().ssao.key_samples = GpuState().msaa_samples;
  Store().ssao.key_format = format;
  Store().ssao.key_hdr = hdr;
  QEL_LOG_INFO(qel::log::core(), "native-scene: ssao pipeline created (MSAA x{}, {})",
               GpuState().msaa_samples, hdr ? "HDR" : "classic");
  return true;
}

// Every return of false comes before the first recorded command, so a skipped pass leaves all
// texture states and `output_state` as they were.
bool ApplySsaoPass(const NativeGuestOutputRenderContext& context, nrhi::Cmd& cmd,
                   const FrameScene& scene, const nrhi::Viewport& viewport,
                   const nrhi::ScissorRect& scissor, State& output_state) {
  if (!PostProjectionUsable(scene.proj) || !EnsureSsaoPipeline(context)) return false;
  nrhi::Device& device = *context.device;
  nrhi::Texture* depth = GpuState().output_targets.depth;
  if (!depth) return false;

  // The colour source: the HDR scene plane, else the output. The HDR
  // pipelines draw in the plane's format, so without the plane they have
  // nothing to draw into.
  if (GpuState().hdr_mode && (!GpuState().hdr_plane || !GpuState().hdr_plane_view)) return false;
  const bool hdr_source = GpuState().hdr_mode;
  nrhi::Texture* source = hdr_source ? GpuState().hdr_plane : context.output;
  nrhi::TextureView* source_view = hdr_source ? GpuState().hdr_plane_view : OutputView();
  if (!source_view) return false;

  // Raster, targets and the scene depth view.
  const PostSize output{context.output_width, context.output_height};
  const PostSize raster =
      OcclusionRasterSize(output, QEL_FLAG(sorvane_native_render_scene_ssao_full_res));
  // A target or view that can't be made sets the sticky flag as well, so the allocation isn't
  // attempted again each frame.
  if (!EnsureTargets(device, output, raster)) {
    Store().ssao.setup_failed = true;
    return false;
  }
  nrhi::TextureView* depth_view = EnsureDepthView(device, depth);
  if (!depth_view) {
    Store().ssao.setup_failed = true;
    return false;
  }

  // The occlusion constants at the raster size.
  SsaoConstants constants = MakeSsaoConstants(scene.proj, raster);
  cmd.SetBindingLayout(Store().ssao.layout);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  // Sets all 16 floats once; the draws below share them, and only the blur axis is replaced on the
  // way.
  cmd.SetRootConstants(kSsaoParamConstants, 16, &constants, 0);

  // Linearize at the output size.
  cmd.TransitionTexture(depth, State::kDepthWrite, State::kPixelShaderRead);
  cmd.FlushBarriers();
  Target(cmd, Store().ssao.linear_depth.texture, Store().ssao.pipelines[kSsaoLinearize], depth_view,
         nullptr);
  // Linearize is the only draw here that reads the scene depth, so it goes back to depth-write at
  // once. The flush further down issues this barrier together with the next two.
  cmd.TransitionTexture(depth, State::kPixelShaderRead, State::kDepthWrite);
  cmd.TransitionTexture(Store().ssao.linear_depth.texture, State::kRenderTarget,
                        State::kPixelShaderRead);
  // The HDR plane is expected in the render-target state, while the output arrives in whatever
  // state the caller tracked.
  const State source_state = hdr_source ? State::kRenderTarget : output_state;
  cmd.TransitionTexture(source, source_state, State::kPixelShaderRead);
  cmd.FlushBarriers();

  // Luma at the raster size.
  SetPostViewport(cmd, raster);
  Target(cmd, Store().ssao.luma.texture, Store().ssao.pipelines[kSsaoLuma], source_view, nullptr);
  cmd.TransitionTexture(Store().ssao.luma.texture, State::kRenderTarget, State::kPixelShaderRead);
  cmd.TransitionTexture(source, State::kPixelShaderRead, State::kRenderTarget);
  // Only the classic path moved the output itself; on the HDR path the caller's tracked state
  // still holds.
  if (!hdr_source) output_state = State::kRenderTarget;
  cmd.FlushBarriers();

  // Ambient occlusion into plane A.
  Target(cmd, Store().ssao.plane_a.texture, Store().ssao.pipelines[kSsaoGtao],
         Store().ssao.linear_depth.view, Store().ssao.luma.view);
  cmd.TransitionTexture(Store().ssao.plane_a.texture, State::kRenderTarget,
                        State::kPixelShaderRead);
  cmd.FlushBarriers();

  // The separable blur, horizontal into B then vertical into A.
  Target(cmd, Store().ssao.plane_b.texture, Store().ssao.pipelines[kSsaoBlur],
         Store().ssao.plane_a.view, Store().ssao.linear_depth.view);
  cmd.TransitionTexture(Store().ssao.plane_b.texture, State::kRenderTarget,
                        State::kPixelShaderRead);
  // A was the input of the horizontal blur and is the target of the vertical one, so both planes
  // swap roles before the second draw.
  cmd.TransitionTexture(Store().ssao.plane_a.texture, State::kPixelShaderRead,
                        State::kRenderTarget);
  cmd.FlushBarriers();
  const float vertical[2] = {0.0f, 1.0f};
  // Two floats at offset 12 turn the axis from (1, 0) to (0, 1); the luma protection at float 14
  // stays as set.
  cmd.SetRootConstants(kSsaoParamConstants, 2, vertical, 12);
  Target(cmd, Store().ssao.plane_a.texture, Store().ssao.pipelines[kSsaoBlur],
         Store().ssao.plane_b.view, Store().ssao.linear_depth.view);
  cmd.TransitionTexture(Store().ssao.plane_a.texture, State::kRenderTarget,
                        State::kPixelShaderRead);
  cmd.FlushBarriers();

  // The tone map applies A on the HDR path; the classic path
  // multiplies the output now.
  if (hdr_source) {
    // Plane A stays readable here on purpose: the flag tells the tone map to use it, and its
    // return to the render-target state falls to that pass.
    Store().ssao.occlusion_plane_ready = true;
  } else {
    // The raster viewport is still set from the luma draw. At half resolution the composite would
    // otherwise cover just 960 x 540 of a 1920 x 1080 output.
    cmd.SetViewport(viewport);
    cmd.SetScissor(scissor);
    const bool debug = QEL_FLAG(sorvane_native_render_scene_ssao_debug);
    Target(cmd, context.output, Store().ssao.pipelines[debug ? kSsaoDebug : kSsaoComposite],
           Store().ssao.plane_a.view, nullptr);
    cmd.TransitionTexture(Store().ssao.plane_a.texture, State::kPixelShaderRead,
                          State::kRenderTarget);
  }

  // Either setting is enough to need the grid. It is drawn here because the linear-depth plane
  // goes back to the render-target state right below.
  if (QEL_FLAG(sorvane_native_render_scene_perf_items) ||
      QEL_FLAG(sorvane_native_render_scene_occlusion_cull)) {
    DrawGrid(device, cmd, scene);
  }

  // Returns the remaining planes to the state that the next frame's first transitions name as
  // their starting point. Plane A is not among them, since both branches above settled it.
  cmd.TransitionTexture(Store().ssao.plane_b.texture, State::kPixelShaderRead,
                        State::kRenderTarget);
  cmd.TransitionTexture(Store().ssao.linear_depth.texture, State::kPixelShaderRead,
                        State::kRenderTarget);
  cmd.TransitionTexture(Store().ssao.luma.texture, State::kPixelShaderRead, State::kRenderTarget);
  cmd.FlushBarriers();
  return true;
}

bool ConsumeOcclusionGrid(nrhi::Device& device, std::uint64_t native_frame) {
  OcclusionGrid& grid = SceneOcclusionGrid();
  // The age counts from the frame the grid was taken on: one taken on frame 100 lasts through 340
  // and is dropped on 341. Adding to the old frame rather than subtracting avoids an unsigned
  // wrap.
  if (grid.valid && native_frame > grid.built_frame + kGridMaxAgeFrames) grid.valid = false;
  const std::uint64_t completed = device.GetCompletedSubmission();
  GridSlot* newest = nullptr;
  // Suppose slots 40 and 42 are both finished: 42 is taken now and 40 stays ready. On the next
  // call 40 is no newer than the consumed submission, so its flag is cleared and its data ignored.
  for (GridSlot& slot : Store().ssao.slots) {
    if (!slot.ready.load(std::memory_order_acquire) || slot.submission >= completed) continue;
    if (slot.submission <= Store().ssao.consumed_submission) {
      // Older than the grid already taken.
      slot.ready.store(false, std::memory_order_relaxed);
      continue;
    }
    if (!newest || slot.submission > newest->submission) newest = &slot;
  }
  if (!newest || !newest->mapped) return false;
  // Makes the GPU's writes visible to the CPU, so it has to come before the first read through the
  // mapping.
  device.InvalidateBufferRange(newest->buffer, 0, kGridReadbackBytes);
  for (std::uint32_t row = 0; row < kGridHeight; ++row) {
    // Packs the padded rows tightly: row 2 is read from byte 1536 and lands at cell 320.
    std::memcpy(&grid.cells[row * kGridWidth], newest->mapped + row * kGridRowPitch,
                kGridWidth * sizeof(float));
  }
  std::memcpy(grid.view_proj, newest->view_proj, sizeof(grid.view_proj));
  std::memcpy(grid.cam, newest->cam, sizeof(grid.cam));
  grid.valid = true;
  grid.built_frame = native_frame;
  // Remembered so that the other slot can't bring back older depths later; clearing `ready` then
  // stops this slot from being taken twice.
  Store().ssao.consumed_submission = newest->submission;
  newest->ready.store(false, std::memory_order_relaxed);
  return true;
}

// Pointers are nulled as they are released, so a repeated call finds nothing to free and the next
// pass makes the objects again. The sticky flags are not reset, so a pass or grid that turned
// itself off stays off. Pass `with_layout` when the device itself goes away; otherwise
// EnsureSsaoPipeline would keep using a layout that belonged to the old one.
void DestroySsaoResources(nrhi::Device& device, bool with_layout) {
  DropPipelines(device);
  DropTargets(device);
  if (Store().ssao.depth_max) device.DestroyPipeline(Store().ssao.depth_max);
  Store().ssao.depth_max = nullptr;
  if (Store().ssao.grid) device.DestroyTexture(Store().ssao.grid);
  Store().ssao.grid = nullptr;
  for (GridSlot& slot : Store().ssao.slots) {
    // The mapping is released before the buffer that backs it.
    if (slot.mapped) device.UnmapBuffer(slot.buffer);
    if (slot.buffer) device.DestroyBuffer(slot.buffer);
    slot.buffer = nullptr;
    slot.mapped = nullptr;
    slot.ready.store(false, std::memory_order_relaxed);
  }
  DestroyPostDepthView(device, kSsaoDepthViewSlot, Store().ssao.depth_view_target);
  // Binding layouts have no destroy call: they live as long as the device.
  if (with_layout) Store().ssao.layout = nullptr;
}

}  // namespace sorvane::native_scene
