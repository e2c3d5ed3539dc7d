/*
 * Draws a guest frame natively in one callback, RenderScene, which Install registers with the
 * graphics backend. The callback first asks the yield rules whether this frame is its own to draw,
 * then picks a scene, prepares the pipelines and records shadows, scene, post passes and overlays
 * in a fixed order. The steps pass their results through one Frame object, such as whether the
 * atlas was drawn and which state the output texture was left in. A false return before the first
 * shadow step leaves the frame undrawn. Counters and timings live in RenderSceneStore and outlast
 * the frame.
 */
#include "renderer/frame/render_scene.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "capture/hooks/scene_switch.h"
#include "capture/renderer_link.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/menu_backdrop_blur.h"
#include "renderer/frame/movie_yield.h"
#include "renderer/frame/photo_fx.h"
#include "renderer/frame/photo_grab.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/frame/yield_rules.h"
#include "renderer/frame_diagnostics.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/hooks/vr_frame_hooks.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/native_scene_post.h"
#include "renderer/native_scene_volumetric.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/overlay/radial_menu.h"
#include "renderer/overlay/scene_overlays.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/store_eviction.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/native_scene_ssr.h"
#include "renderer/scene/scene_pass.h"
#include "renderer/scene/scene_ring.h"
#include "renderer/scene_debug_mode.h"
#include "renderer/scene_queries.h"
#include "renderer/shader_table.h"
#include "renderer/shadow_atlas.h"
#include "renderer/static_sun_map.h"
#include "scene/debug/debug_presets.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

namespace {

// Timing buckets of the backend's GPU timestamps; 10 attributes to none.
enum Bucket : std::uint8_t {
  kBucketFrameStart = 0,
  kBucketShadowAtlas = 1,
  kBucketSunMap = 2,
  kBucketScene = 3,
  kBucketResolve = 4,  // set by the scene pass before its resolve
  kBucketAmbientOcclusion = 5,
  kBucketReflections = 6,
  kBucketVolumetric = 7,
  kBucketBloomToneMap = 8,
  kBucketOverlays = 9,
  kBucketNone = 10,
};

// Output wider than this ratio (16:9 plus a margin) squeezes the 2D overlay.
constexpr double kWideOutputRatio = 1.7955556;

// Sum, count and maximum are separate relaxed atomics, so a reader may see one of them updated
// before the others. That is enough for statistics but not for exact accounting.
struct AtomicTimeStat {
  std::atomic<std::uint64_t> sum_ns{0};
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> max_ns{0};

  void Add(std::int64_t elapsed_ns) {
    // A negative time is counted as 0 ns, since the cast to unsigned would otherwise turn it into
    // a huge sum and maximum.
    const std::uint64_t ns = elapsed_ns > 0 ? static_cast<std::uint64_t>(elapsed_ns) : 0;
    sum_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t seen = max_ns.load(std::memory_order_relaxed);
    // A failed exchange loads the present maximum into `seen`, so the loop ends as soon as another
    // thread has stored a value at least as large.
    while (ns > seen && !max_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
  }
  FrameTimeStat Read() const {
    return {sum_ns.load(std::memory_order_relaxed), count.load(std::memory_order_relaxed),
            max_ns.load(std::memory_order_relaxed)};
  }
  void Reset() {
    sum_ns.store(0, std::memory_order_relaxed);
    count.store(0, std::memory_order_relaxed);
    max_ns.store(0, std::memory_order_relaxed);
  }
};

// The frame counters and the pass timings, a renderer store.
struct RenderSceneStore {
  // Counts calls past the entry checks; the quality auto-cycle paces by it.
  std::uint64_t frame_counter = 0;  // "GPU Commands" only
  // Counts frames drawn to the end; a frame that returns false does not advance it. Its low three
  // bits choose the frame's ring slice.
  std::atomic<std::uint64_t> native_frame_counter{0};

  AtomicTimeStat frame_time;
  AtomicTimeStat shadow_time;
  AtomicTimeStat overlay_time;
  AtomicTimeStat post_time;
};

RenderSceneStore& Store() { return RendererStore<RenderSceneStore>(); }

// What the VR presentation decides for the frame.
struct VrFrame {
  bool stereo = false;
  float eye_width = 0.0f;
};

// What the steps of one frame share.
struct Frame {
  explicit Frame(const NativeGuestOutputRenderContext& frame_context) : context(frame_context) {}

  // A reference, so a Frame must not outlive the RenderScene call that made it.
  const NativeGuestOutputRenderContext& context;
  const std::uint8_t* base = nullptr;
  // The shared pointer keeps this scene alive until the frame ends, even if a newer one is
  // published meanwhile.
  std::shared_ptr<const FrameScene> scene;
  std::uint64_t native_frame = 0;
  bool warming = false;
  bool movie_native = false;
  bool photo_editor_native = false;
  bool settle_ran = false;
  VrFrame vr;
  VrPresentationResult presentation;
  // The output texture's state as the steps leave it.
  nrhi::ResourceState output_state = nrhi::ResourceState::kGuestOutput;
  std::int32_t debug_mode = 0;
  bool atlas_drawn = false;
  std::uint32_t shadow_draws = 0;
  float aspect = 1.0f;
  // Set by the scene pass at its spline step.
  std::int64_t post_start_ns = 0;
  std::uint32_t drawn_items = 0;
  std::uint32_t drawn_splines = 0;
  std::uint32_t drawn_2d = 0;
  // The ambient-occlusion chain drew this frame (its linear-depth plane
  // is then this frame's).
  bool ao_ran = false;
};

// --- The steps that the VR presentation, the passes and the statistics
// own, in the frame's terms.

// The VR step ran first: in VR the player's shadow follows the body posed
// for this frame, not the pose the game drew.
bool DrawShadowAtlas(Frame& frame) {
  ShadowBodyOptions body;
  body.vr_active = frame.vr.stereo ? 1 : 0;
  body.body_posed = frame.presentation.finalized ? 1 : 0;
  return RenderShadowAtlas(frame.context, *frame.scene,
                           GpuState().frame_slot * UploadRing::kSliceSize, frame.debug_mode, body,
                           &frame.shadow_draws);
}
void DrawStaticSunMap(Frame& frame) {
  RenderStaticSunMap(frame.context, *frame.scene, GpuState().frame_slot * UploadRing::kSliceSize,
                     frame.debug_mode, frame.native_frame);
}
// Sets only the extents; the origin and depth range stay at the defaults of the two types.
void FullOutputRect(const Frame& frame, nrhi::Viewport& viewport, nrhi::ScissorRect& scissor) {
  viewport.width = static_cast<float>(frame.context.output_width);
  viewport.height = static_cast<float>(frame.context.output_height);
  scissor.right = static_cast<std::int32_t>(frame.context.output_width);
  scissor.bottom = static_cast<std::int32_t>(frame.context.output_height);
}
// Its result goes into ao_ran, which reflections and volumetric light receive, so it has to run
// before both.
bool ApplyAmbientOcclusion(Frame& frame) {
  if (frame.vr.stereo || frame.warming || frame.debug_mode == kSceneDebugNoDepthTest ||
      !QEL_FLAG(sorvane_native_render_scene_ssao)) {
    return false;
  }
  nrhi::Viewport viewport;
  nrhi::ScissorRect scissor;
  FullOutputRect(frame, viewport, scissor);
  return ApplySsaoPass(frame.context, *frame.context.cmd, *frame.scene, viewport, scissor,
                       frame.output_state);
}
// After a post pass drew: the scene layout with the frame's constant
// buffers, for the layers drawn after it.
void RebindSceneLayout(Frame& frame) {
  nrhi::Cmd& cmd = *frame.context.cmd;
  nrhi::Viewport viewport;
  nrhi::ScissorRect scissor;
  FullOutputRect(frame, viewport, scissor);
  cmd.SetViewport(viewport);
  cmd.SetScissor(scissor);
  cmd.SetBindingLayout(GpuState().scene_layout);
  if (GpuState().shadow_targets.frame_constants) {
    cmd.SetConstantBuffer(kSceneParamFrameBlock, GpuState().shadow_targets.frame_constants,
                          std::uint64_t{GpuState().frame_slot} * kFrameConstantBlockSize);
  }
  if (GpuState().constant_ring.buffer) {
    cmd.SetConstantBuffer(kSceneParamUploadRegion, GpuState().constant_ring.buffer,
                          std::uint64_t{GpuState().frame_slot} * UploadRing::kSliceSize);
  }
}
// Only on a frame whose reflection G-buffer the scene pass drew.
bool CompositeReflections(Frame& frame) {
  nrhi::Viewport viewport;
  nrhi::ScissorRect scissor;
  FullOutputRect(frame, viewport, scissor);
  return ApplySsrPass(frame.context, *frame.context.cmd, *frame.scene, viewport, scissor,
                      frame.ao_ran);
}
// The one test for both volumetric light and tone mapping. The mode alone is not enough, as the
// plane, its view and the tone-map pipeline must exist too.
bool HdrPathActive() {
  return GpuState().hdr_mode && GpuState().hdr_plane && GpuState().hdr_plane_view &&
         HdrPassState().pipelines[kHdrToneMap];
}
// Skipped in stereo, on loading frames and in the debug mode without depth test. `atlas_drawn`
// goes into the inputs so that the pass knows whether this frame has a shadow atlas.
bool ApplyVolumetricLight(Frame& frame) {
  if (frame.vr.stereo || frame.warming || frame.debug_mode == kSceneDebugNoDepthTest ||
      !HdrPathActive()) {
    return false;
  }
  nrhi::Viewport viewport;
  nrhi::ScissorRect scissor;
  FullOutputRect(frame, viewport, scissor);
  return ApplyVolumetricPass(frame.context, *frame.context.cmd, *frame.scene,
                             VolumetricInputsOf(*frame.scene, frame.atlas_drawn), viewport,
                             scissor, frame.ao_ran, frame.native_frame);
}
// The HDR path's single tone-mapping draw into the output; a loading
// screen drawn natively has no bloom.
bool ApplyBloomAndToneMap(Frame& frame) {
  if (!HdrPathActive()) return false;
  nrhi::Viewport viewport;
  nrhi::ScissorRect scissor;
  FullOutputRect(frame, viewport, scissor);
  return ApplyHdrPost(frame.context, *frame.context.cmd, viewport, scissor, frame.warming,
                      frame.native_frame, frame.output_state);
}
// Shares its name with the chain's own function; the argument type decides, so the call below with
// a PhotoFxFrame reaches the chain and not this wrapper again.
void RunPhotoFxChain(Frame& frame) {
  PhotoFxFrame photo;
  photo.context = &frame.context;
  photo.scene = frame.scene.get();
  photo.native_frame = frame.native_frame;
  photo.vr = frame.vr.stereo;
  photo.scene_viewport.width = static_cast<float>(frame.context.output_width);
  photo.scene_viewport.height = static_cast<float>(frame.context.output_height);
  photo.scene_scissor.right = static_cast<std::int32_t>(frame.context.output_width);
  photo.scene_scissor.bottom = static_cast<std::int32_t>(frame.context.output_height);
  photo.output_state = frame.output_state;
  RunPhotoFxChain(photo);
  // The chain may leave the output in another state, and the next transition must start from the
  // true one.
  frame.output_state = photo.output_state;
}
// The overlay steps' view of the frame.
OverlayFrame OverlayStep(const Frame& frame) {
  OverlayFrame overlay;
  overlay.context = &frame.context;
  overlay.scene = frame.scene.get();
  overlay.native_frame = frame.native_frame;
  overlay.warming = frame.warming;
  overlay.movie_native = frame.movie_native;
  overlay.movie_start_frame = MovieStartFrame();
  overlay.vr_stereo = frame.vr.stereo;
  overlay.eye_width = frame.vr.eye_width;
  overlay.aspect = frame.aspect;
  overlay.output_state = frame.output_state;
  overlay.output_view = OutputView();
  return overlay;
}
void DrawScreenBlurOverlay(Frame& frame) {
  OverlayFrame overlay = OverlayStep(frame);
  // The namespace is written out to name the overlay module's function and not this wrapper of the
  // same name.
  native_scene::DrawScreenBlurOverlay(overlay);
  frame.output_state = overlay.output_state;
}
void Draw2dOverlay(Frame& frame) {
  OverlayFrame overlay = OverlayStep(frame);
  Draw2dOverlayPass(overlay);
  frame.output_state = overlay.output_state;
  // Added and not assigned, because the touch panel counts its draws into the same total.
  frame.drawn_2d += overlay.overlay_draws;
}
// The touch panel, in each eye through the VR views of the frame.
void DrawTouchPanel(Frame& frame) {
  OverlayFrame overlay = OverlayStep(frame);
  const VrFrameRecord& vr = frame.presentation.vr;
  overlay.views_valid = vr.views_valid;
  // The matrices are copied on every frame; `views_valid` tells the pass whether they may be used.
  for (int e = 0; e < 2; ++e) {
    std::memcpy(overlay.eye_view_proj[e], vr.eyes[e].view_proj.m,
                sizeof(overlay.eye_view_proj[e]));
  }
  DrawTouchPanelPass(overlay, frame.presentation.editor_ui_passes);
  frame.output_state = overlay.output_state;
  frame.drawn_2d += overlay.overlay_draws;
}
// The settings menu's backdrop blur over the native output; it runs every
// non-stereo frame so that its ease keeps time, and blurs from the render
// target state only while it may be visible.
void DrawSettingsMenuBlur(Frame& frame) {
  const double target = SettingsMenuBlurSigma();
  nrhi::Cmd& cmd = *frame.context.cmd;
  // The second test covers the fade-out: when the menu closes the target falls to 0 at once, but
  // the eased value is still above the visible limit for some frames and is still drawn.
  if (target > 0.0 || ReadMenuBlurState().eased > kMenuBlurVisible) {
    if (frame.output_state != nrhi::ResourceState::kRenderTarget) {
      cmd.TransitionTexture(frame.context.output, frame.output_state,
                            nrhi::ResourceState::kRenderTarget);
      frame.output_state = nrhi::ResourceState::kRenderTarget;
    }
  }
  ApplyMenuBackdropBlur(frame.context, cmd, target, false);
}

// The VR presentation step; the yield rules' answers join its input as
// they come.
VrFrame PresentVr(Frame& frame) {
  VrPresentationInput in;
  in.context = &frame.context;
  in.scene = frame.scene.get();
  in.base = frame.base;
  in.native_frame = frame.native_frame;
  in.warming = frame.warming;
  in.menu_frame = IsMenuOrLoadingFrame();
  in.takeover_pending = RendererWarmUp();
  in.settings_blur_armed = IsSettingsMenuBlurArmed();
  in.photo_flow_active = PhotoFlowActive();
  in.hdr_in_use = GpuState().hdr_mode;
  in.non_root_front_end_screen = HasNonRootFrontEndScreen(frame.base);
  frame.presentation = CurrentVrFrameHooks().present_vr_frame(in);
  // Passes on this frame's editor UI passes here; DrawTouchPanel uses the same value from the
  // stored result later.
  SetEnvironmentEditorUiPasses(frame.base, frame.presentation.editor_ui_passes);
  return {frame.presentation.vr.stereo, frame.presentation.vr.eye_width};
}

// Copies the frame's values into the pass's own structure, runs it, and copies back the output
// state, the draw counts and the time at which post-processing began.
void RunScenePass(Frame& frame) {
  ScenePassFrame pass;
  pass.context = &frame.context;
  pass.scene = frame.scene.get();
  pass.native_frame = frame.native_frame;
  pass.warming = frame.warming;
  pass.settle_ran = frame.settle_ran;
  pass.guest_memory = frame.base;
  pass.debug_mode = frame.debug_mode;
  pass.vr = frame.vr.stereo;
  pass.eye_width = frame.vr.eye_width;
  for (int e = 0; e < 2; ++e) {
    std::memcpy(pass.eye_view_proj[e], frame.presentation.vr.eyes[e].view_proj.m,
                sizeof(pass.eye_view_proj[e]));
    std::memcpy(pass.eye_position[e], frame.presentation.vr.eyes[e].position,
                sizeof(pass.eye_position[e]));
  }
  pass.has_camera_override = frame.presentation.vr.has_camera_override;
  pass.camera_override = frame.presentation.vr.camera_override;
  pass.atlas_drawn = frame.atlas_drawn;
  const VrPresentationResult& body = frame.presentation;
  pass.skater_found = body.found;
  pass.skater_on_foot = body.on_foot;
  pass.render_body_active = body.finalized;
  pass.wardrobe_ready = body.wardrobe_ready;
  pass.body_transform_valid = body.body_flags_valid;
  pass.body_transform = body.body_flags;
  pass.shoulder_offsets[0] = body.shoulder_offsets[0];
  pass.shoulder_offsets[1] = body.shoulder_offsets[1];
  pass.static_map = StaticSunMapResults();
  // Needs both a valid map and a view to sample it through; otherwise the pass is told that there
  // is no static map.
  pass.static_map_valid = pass.static_map.valid && GpuState().shadow_targets.static_map_view;
  RecordSceneRingFrame(*pass.scene, frame.native_frame, pass.atlas_drawn, 0,
                       pass.static_map_valid);
  pass.output_state = frame.output_state;
  RenderScenePass(pass);
  // From here the steps start from the state the scene pass left, which need not be the one it was
  // given.
  frame.output_state = pass.output_state;
  frame.post_start_ns = pass.post_start_ns;
  frame.drawn_items = pass.drawn_items;
  frame.drawn_splines = pass.drawn_splines;
}

// Keeps the decode workers' device, starts them once, commits their
// results and keeps the stores inside their budgets.
void UpkeepResources(Frame& frame) {
  SetPrewarmDevice(frame.context.device);
  EnsurePrewarmWorkers();
  PrewarmCommit(frame.context, frame.native_frame, frame.warming);
  UpdateFrameRateEstimate(frame.native_frame);
  EvictTexStore(frame.native_frame);
  EvictMeshStore(frame.native_frame);
  EvictCubeStore(frame.native_frame);
}

// Gives the horizontal squeeze that keeps 2D content in 16:9 proportions on a wide output. 3440 x
// 1440 gives 1.778 / 2.389 = 0.744; 1920 x 1080 and an empty size give 1.
float AspectFactor(double width, double height) {
  if (width <= 0.0 || height <= 0.0) return 1.0f;
  const double ratio = width / height;
  return ratio > kWideOutputRatio ? static_cast<float>((16.0 / 9.0) / ratio) : 1.0f;
}

// Marks the touch panel hidden, and the park editor's UI inactive, when the
// frame ends before their step.
class TouchPanelGuard {
 public:
  TouchPanelGuard() = default;
  ~TouchPanelGuard() {
    if (!armed_) return;
    MarkTouchPanelHidden();
    EndParkUiFrame(false);
  }
  TouchPanelGuard(const TouchPanelGuard&) = delete;
  TouchPanelGuard& operator=(const TouchPanelGuard&) = delete;
  void Disarm() { armed_ = false; }

 private:
  bool armed_ = true;
};

// One empty scene for all loading frames: the passes dereference the scene without a null check,
// and this gives them a valid one with nothing in it.
const std::shared_ptr<const FrameScene>& EmptyLoadingScene() {
  static const std::shared_ptr<const FrameScene> scene = std::make_shared<const FrameScene>();
  return scene;
}

}  // namespace

// Returns true only when the whole frame was recorded and the output is back in the guest output
// state. Each false return comes before the shadow and scene steps; the order of the checks
// matters, since later ones use what earlier ones set up.
bool RenderScene(const NativeGuestOutputRenderContext& context, void* /*user*/) {
  // Declared first and so destroyed last, after the 2D resolve has ended; it is armed even for the
  // very first return below.
  TouchPanelGuard touch_guard;
  if (!QEL_FLAG(sorvane_native_render_scene)) return false;
  if (context.api != NativeGuestOutputRenderContext::kApiD3D12 &&
      context.api != NativeGuestOutputRenderContext::kApiVulkan) {
    return false;
  }
  // The backend's frame always carries these; a context without them
  // cannot be drawn.
  if (!context.device || !context.cmd || !context.output) return false;

  sorvane::MaxQualityAutoCycle(++Store().frame_counter);
  Frame frame(context);
  frame.base = KeptGuestMemoryBase();
  // Runs before the yield checks, so that a photo flow can still end, and give its settings back,
  // on frames that are not drawn natively.
  if (frame.base) UpdatePhotoGrabWindow(PhotoClockNs());
  frame.native_frame = Store().native_frame_counter.load(std::memory_order_relaxed);
  // Comes before the null check of the base, so these rules run even while the guest memory is not
  // known.
  if (YieldForPresenceAndMenus(context, frame.base, frame.native_frame)) return false;
  if (!frame.base) return false;
  if (YieldForPhotoScreens(frame.base)) return false;
  frame.photo_editor_native = PhotoEditorDrawnNatively();

  const std::int64_t frame_start_ns = SteadyNanoseconds();
  NoteTouchMenuFrame(IsMenuOrLoadingFrame());
  frame.warming = DecideWarming(frame.base);
  // A loading frame draws the shared empty scene on purpose, while a published scene without items
  // is taken as nothing to draw and ends the frame.
  if (frame.warming) {
    frame.scene = EmptyLoadingScene();
  } else {
    frame.scene = GetPublishedFrameScene();
    if (!frame.scene || frame.scene->items.empty()) return false;
  }
  // Everything below uses pipelines and rings in GpuState, so this has to succeed first.
  if (!EnsurePipeline(context)) return false;

  frame.vr = PresentVr(frame);
  nrhi::Cmd& cmd = *context.cmd;
  cmd.FlushBarriers();
  // Asked after the VR step, so the presentation has already run on a frame that this rule then
  // yields.
  if (YieldForMovieRule(frame.native_frame)) return false;
  frame.movie_native = MovieDrawnNatively();
  ReleaseRetiredAndFlushCaches(context);

  // Eight slices take turns: native frame 13 uses slot 13 & 7 = 5, and frame 21 uses it again. The
  // used counts go back to zero because each frame fills its slice from the start.
  GpuState().frame_slot = static_cast<std::uint32_t>(frame.native_frame & 7);
  GpuState().constant_ring_used = 0;
  GpuState().vertex_ring_used = 0;
  GpuState().overlay_ring_used = 0;
  ReadTraceSettings();
  // Loading frames skip this step, so settle_ran stays false for them. A true answer ends the
  // frame before anything of the scene is drawn.
  if (!frame.warming &&
      TakeoverAndSettle(context, frame.base, *frame.scene, frame.native_frame,
                        QEL_FLAG(sorvane_native_render_scene_debug), frame.settle_ran)) {
    return false;
  }

  cmd.SetGpuTimestampBucket(kBucketFrameStart);
  if (!GpuState().native_render_logged) {
    GpuState().native_render_logged = true;
    QEL_LOG_INFO(qel::log::core(), "native-scene: rendering natively ({} items, {}x{})",
                 frame.scene->items.size(), context.output_width, context.output_height);
  }
  UpkeepResources(frame);
  Resolve2dFrame resolve;
  resolve.context = &context;
  resolve.base = frame.base;
  resolve.native_frame = frame.native_frame;
  resolve.menu_context = IsMenuOrLoadingFrame();
  // Set before the 2D resolve begins, so that texture requests in this frame are already served by
  // the right rule, gameplay or menu.
  SetTextureServingGameplay(!resolve.menu_context);
  resolve.traced_word1 = Traced2dWord();
  BeginResolve2dFrame(resolve);
  // Ends the 2D resolve however the function is left. It is declared after BeginResolve2dFrame, so
  // it never ends a resolve that was not begun, and it is destroyed before `resolve` and `frame`.
  struct ResolveFrameEnd {
    ~ResolveFrameEnd() { EndResolve2dFrame(); }
  } resolve_end;

  const std::int64_t shadow_start_ns = SteadyNanoseconds();
  frame.debug_mode = QEL_FLAG(sorvane_native_render_scene_debug);
  cmd.SetGpuTimestampBucket(kBucketShadowAtlas);
  // The shadow maps come before the scene pass, which is told whether the atlas was drawn this
  // frame and whether the sun map can be used.
  frame.atlas_drawn = DrawShadowAtlas(frame);
  cmd.SetGpuTimestampBucket(kBucketSunMap);
  DrawStaticSunMap(frame);
  Store().shadow_time.Add(SteadyNanoseconds() - shadow_start_ns);
  cmd.SetGpuTimestampBucket(kBucketScene);
  CheckShadowAlternation(*frame.scene, frame.atlas_drawn, frame.shadow_draws);

  ConsumeOcclusionGrid(*context.device, frame.native_frame);
  RunScenePass(frame);
  cmd.SetGpuTimestampBucket(kBucketAmbientOcclusion);
  // The post steps depend on this order: reflections and volumetric light need to know whether
  // ambient occlusion ran, and tone mapping comes last because it turns the finished HDR picture
  // into the output.
  frame.ao_ran = ApplyAmbientOcclusion(frame);
  cmd.SetGpuTimestampBucket(kBucketReflections);
  const bool reflections_ran = CompositeReflections(frame);
  cmd.SetGpuTimestampBucket(kBucketVolumetric);
  const bool volumetric_ran = ApplyVolumetricLight(frame);
  cmd.SetGpuTimestampBucket(kBucketBloomToneMap);
  const bool hdr_post_ran = ApplyBloomAndToneMap(frame);
  // Needed if even one of the four drew, since each may have left another layout bound for the
  // layers that follow.
  if (frame.ao_ran || reflections_ran || volumetric_ran || hdr_post_ran) RebindSceneLayout(frame);
  // Comes after tone mapping, so the chain works on the finished output, and before the grab, so
  // its effects are in the photo.
  if (frame.photo_editor_native) RunPhotoFxChain(frame);

  cmd.SetGpuTimestampBucket(kBucketOverlays);
  frame.aspect = AspectFactor(context.output_width, context.output_height);
  // Placed before the screen blur, the 2D overlay and the touch panel, so the picture handed to
  // the game contains none of them.
  GrabNativePhoto(context, frame.base, frame.output_state, PhotoClockNs());
  DrawScreenBlurOverlay(frame);
  // The border between the two timings: the grab and the screen blur count as post time, and what
  // follows counts as overlay time.
  const std::int64_t overlay_start_ns = SteadyNanoseconds();
  // In stereo the 2D layers are fitted to one eye. An output of 4000 x 2000 would give 0.889, but
  // an eye 2000 wide gives 1.
  if (frame.vr.stereo) frame.aspect = AspectFactor(frame.vr.eye_width, context.output_height);
  if (QEL_FLAG(sorvane_native_render_scene_2d)) Draw2dOverlay(frame);
  DrawTouchPanel(frame);
  // Only now has the panel had its step; disarming earlier would leave it marked as shown if the
  // frame ended in between.
  touch_guard.Disarm();
  if (!frame.vr.stereo) DrawSettingsMenuBlur(frame);

  // The backend gets the output back in the state in which the frame received it, whichever step
  // touched it last.
  if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
    cmd.TransitionTexture(context.output, frame.output_state, nrhi::ResourceState::kGuestOutput);
    frame.output_state = nrhi::ResourceState::kGuestOutput;
  }
  cmd.FlushBarriers();
  cmd.SetGpuTimestampBucket(kBucketNone);

  const std::int64_t end_ns = SteadyNanoseconds();
  Store().overlay_time.Add(end_ns - overlay_start_ns);
  Store().post_time.Add(overlay_start_ns - frame.post_start_ns);
  Store().frame_time.Add(end_ns - frame_start_ns);

  // Advanced only at the end, so all steps of this frame saw the same number and the same ring
  // slot.
  Store().native_frame_counter.fetch_add(1, std::memory_order_relaxed);
  MaybeDumpSceneRing();
  FrameStatsInput stats;
  // The number of frames finished so far, with this one included: the first frame has number 0 and
  // reports 1.
  stats.native_frame = frame.native_frame + 1;
  stats.drawn_items = frame.drawn_items;
  stats.drawn_splines = frame.drawn_splines;
  stats.drawn_2d = frame.drawn_2d;
  stats.atlas_drawn = frame.atlas_drawn;
  stats.shadow_draws = frame.shadow_draws;
  LogFrameStats(*frame.scene, stats);
  return true;
}

// The shader table is installed before the two callbacks are registered, so that it is in place
// when they are first called. Both get a null user pointer, which RenderScene ignores.
void Install() {
  shader_table::Install(&NativeShaderTable());
  qel::graphics::SetNativeGuestOutputRenderer(&RenderScene, nullptr);
  qel::graphics::SetNativeGuestOutputPostProcessor(&PostProcessGuestOutput, nullptr);
  QEL_LOG_INFO(qel::log::core(), "native-scene: guest output renderer registered (scene {})",
               QEL_FLAG(sorvane_native_render_scene) ? "on" : "off");
}

// Gives the capture side function pointers through which it calls the renderer. Install is only
// handed over here, not run.
void InstallRendererLink() {
  RendererLink link;
  link.install = &Install;
  link.get_native_covered_draws = &GetNativeCoveredDraws;
  link.add_suppressed_emulated_draws = &AddSuppressedEmulatedDraws;
  link.has_scene_failure = &HasSceneFailure;
  link.reset_scene_failure = &ResetSceneFailure;
  link.photo_mode_active_reason = &PhotoModeActiveReason;
  link.is_park_editor_ui_latched = &IsParkEditorUiLatched;
  RegisterRendererLink(link);
}

// How many native frames have been finished, which is also the number that the next or current one
// carries.
std::uint64_t NativeFrameCounter() {
  return Store().native_frame_counter.load(std::memory_order_relaxed);
}

FrameTimeStat FrameTimeStatistic() { return Store().frame_time.Read(); }
FrameTimeStat ShadowTimeStatistic() { return Store().shadow_time.Read(); }
FrameTimeStat OverlayTimeStatistic() { return Store().overlay_time.Read(); }
FrameTimeStat PostTimeStatistic() { return Store().post_time.Read(); }

}  // namespace sorvane::native_scene
