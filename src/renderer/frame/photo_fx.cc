/*
 * Runs the photo editor's effects over a finished frame: a chain of full-screen passes that reads
 * the output and depth, works through intermediate colour targets and writes the result back into
 * the output. RunPhotoFxChain drives it, first having EnsurePhotoFxPipeline build what is missing,
 * then sizing the output-sized targets, uploading the lookup table once and recording the passes
 * through PassRecorder. Each pass takes its constants from a block of a mapped ring, staged from
 * the captured scene. The resources live in one renderer store, and the intermediate targets rest
 * in the render-target state between runs, which the barriers of the next run rely on.
 */
#include "renderer/frame/photo_fx.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame_diagnostics.h"
#include "renderer/gpu_state.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/pipeline_set.h"
#include "renderer/post_pass.h"
#include "renderer/post_pipelines.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene/scene_pass.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using State = nrhi::ResourceState;

namespace {

constexpr std::uint32_t kParamBlock = kPhotoParamBlock;
constexpr std::uint32_t kParamTextures = kPhotoParamTextures;

// Indices into photo.full, the output-sized targets that EnsureFullTargets recreates when the
// output size changes.
constexpr int kT9 = 0, kT10 = 1, kT14 = 2;
// Indices into photo.fixed, whose sizes do not follow the output: the first two are half-size
// targets and the third is the accumulation target, in the order of the sizes array in
// EnsurePhotoFxPipeline.
constexpr int kT11 = 0, kT12 = 1, kT13 = 2;

struct PassShaders {
  const char* vertex;
  const char* pixel;
  // True for the passes that draw straight into the output, whose pipelines must carry its format;
  // the others draw into RGBA8 intermediates.
  bool output_format;
};
// A row's position is its index in the chain's pipelines, so the order here must agree with the
// kPfx constants used for drawing.
constexpr PassShaders kPasses[PhotoFxChain::kPipelineCount] = {
    {"vs_raw", "ps_depthpack", false},   {"vs_offset", "ps_visualfx", false},
    {"vs_offset", "ps_dof_down", false}, {"vs_offset", "ps_dof_mb", false},
    {"vs_offset", "ps_dof", false},      {"vs_raw", "ps_uber", false},
    {"vs_scaled", "ps_fisheye", true},   {"vs_raw", "ps_blit", false},
    {"vs_raw", "ps_pfx_debug", true},
};

// Rows 253 to 255 of the game shaders' literal tables, per effect pass.
constexpr float kLiterals[kPhotoFxPassCount][3][4] = {
    {{-0.2f, 1.0f, 1.41412354f, 2.0f},
     {0.0000151991853f, 0.99609381f, 0.00389099144f, 0.00392156886f},
     {0.2f, 0.3f, 0.5f, 1.0f}},
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0.000868055562f, 0.0015625f, 0.25f, 0.001f}},
    {{0, 0, 0, 0},
     {1.0f, 1.5f, 0.0001f, 0.00392156886f},
     {0.0000151991853f, 0.99609381f, 0.00389099144f, 0.0f}},
    {{0, 0, 0, 0}, {0, 0, 0, 0}, {0.1f, 0, 0, 0}},
    {{2.0f, 0.5f, -1.0f, 0.0f}, {0.015625f, 0.984375f, 0.96875f, -0.96875f}, {1.0f, 0, 0, 0}},
    {{0, 0, 0, 0}, {-1.0f, 0.5f, 0, 0}, {-0.5f, -0.888888896f, 1.0f, 1.77777779f}},
};

// The photo effects' pipelines and targets, a renderer store.
struct PhotoFxStore {
  PhotoFxResources photo;  // "GPU Commands" only
};

PhotoFxStore& Store() { return RendererStore<PhotoFxStore>(); }

// Makes a setup failure sticky: EnsurePhotoFxPipeline refuses at once while the flag is set, so
// the build is not retried and the error not logged every frame. DestroyPhotoFxResources replaces
// the whole record, flag included. It returns false so that callers can return its result
// directly.
bool Report(const char* reason) {
  QEL_LOG_ERROR(qel::log::core(), "native-scene: photo postfx pipeline setup failed ({})", reason);
  Store().photo.failed = true;
  return false;
}

nrhi::TextureDesc ColorTarget(std::uint32_t width, std::uint32_t height) {
  nrhi::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = nrhi::Format::RGBA8_UNORM;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  // Matches the resting state: the first barrier RunPhotoFxChain records on a target names render
  // target as the old state.
  desc.initial_state = State::kRenderTarget;
  return desc;
}

nrhi::TextureView* MakeView(nrhi::Device& device, nrhi::Texture* texture, std::uint32_t kind) {
  nrhi::TextureViewDesc desc;
  desc.kind = kind;
  desc.mip_count = 1;
  return device.CreateTextureView(texture, desc);
}

// Takes the pointer by reference and nulls it, so dropping twice does nothing and the null checks
// in the build functions see the object as missing.
template <typename T, typename Destroy>
void Drop(T*& object, Destroy destroy) {
  if (object) destroy(object);
  object = nullptr;
}

// Views go before the textures they refer to. Zeroing the size along with the pointers keeps
// EnsureFullTargets from taking a half-built set for a current one.
void DropFullTargets(nrhi::Device& device) {
  for (int i = 0; i < 3; ++i) {
    Drop(Store().photo.full_views[i],
         [&](nrhi::TextureView* view) { device.DestroyTextureView(view); });
    Drop(Store().photo.full[i], [&](nrhi::Texture* texture) { device.DestroyTexture(texture); });
  }
  Store().photo.full_width = 0;
  Store().photo.full_height = 0;
}

// Builds the pipelines in table order and stops at the first failure with the failed flag set.
// Pipelines made before that stay in the chain until DestroyPhotoFxResources drops them, while
// chain.ready stays false.
bool BuildPipelines(nrhi::Device& device, const NativeGuestOutputRenderContext& context) {
  PhotoFxChain& chain = PhotoFxChainState();
  // No count is passed with the list, so the empty second entry marks its end.
  const nrhi::ShaderDefine msaa[] = {{"PFX_MSAA", "1"}, {}};
  for (int i = 0; i < PhotoFxChain::kPipelineCount; ++i) {
    const PassShaders& pass = kPasses[i];
    // Only the depth pack samples the scene's depth buffer, so it alone needs the multisampled
    // variant. The choice is fixed when the pipeline is built; later passes read the packed
    // single-sampled copy.
    const nrhi::ShaderDefine* macros =
        i == kPfxDepthPack && GpuState().msaa_samples > 1 ? msaa : nullptr;
    nrhi::Shader* vertex = CreateProgramShader(device, nrhi::ShaderDesc::kStageVertex,
                                               "photo_fx.hlsl", pass.vertex, macros);
    nrhi::Shader* pixel = CreateProgramShader(device, nrhi::ShaderDesc::kStagePixel,
                                              "photo_fx.hlsl", pass.pixel, macros);
    if (!vertex || !pixel) {
      // Either stage may have compiled while the other did not, so whichever exists is released
      // here.
      if (vertex) device.DestroyShader(vertex);
      if (pixel) device.DestroyShader(pixel);
      QEL_LOG_ERROR(qel::log::core(), "native-scene: photo postfx shader compile failed ({})",
                    pass.pixel);
      Store().photo.failed = true;
      return false;
    }
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = Store().photo.layout;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
    desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
    desc.depth_clip = true;
    desc.color_format = pass.output_format ? context.output->GetFormat() : nrhi::Format::RGBA8_UNORM;
    // The intermediates and the output are drawn single-sampled, whatever the scene's sample count
    // is.
    desc.sample_count = 1;
    if (chain.pipelines[i]) device.DestroyPipeline(chain.pipelines[i]);
    chain.pipelines[i] = device.CreateGraphicsPipeline(desc);
    // The shaders are needed only to create the pipeline, so they are released before its result
    // is checked, which covers the failure path too.
    device.DestroyShader(vertex);
    device.DestroyShader(pixel);
    if (!chain.pipelines[i]) return Report(pass.pixel);
  }
  return true;
}

// Creates the 3D lookup texture and fills its upload buffer on the CPU. No command list is at hand
// here, so the copy to the texture is left to UploadPhotoFxLut, which expects the copy-destination
// state set below.
bool BuildLut(nrhi::Device& device) {
  nrhi::TextureDesc desc;
  desc.kind = nrhi::TextureDesc::kKind3D;
  desc.width = kPhotoLutSize;
  desc.height = kPhotoLutSize;
  desc.depth = kPhotoLutSize;
  desc.format = nrhi::Format::RGBA8_UNORM;
  desc.initial_state = State::kCopyDest;
  Store().photo.lut = device.CreateTexture(desc);
  if (!Store().photo.lut) return Report("LUT");
  nrhi::BufferDesc upload;
  upload.size = kPhotoLutBytes;
  upload.memory = nrhi::MemoryKind::kUpload;
  upload.usage = nrhi::BufferDesc::kUsageCopySource;
  Store().photo.lut_upload = device.CreateBuffer(upload);
  if (!Store().photo.lut_upload) return Report("LUT upload");
  auto* bytes = static_cast<std::uint8_t*>(device.MapBuffer(Store().photo.lut_upload));
  if (!bytes) return Report("LUT map");
  FillPhotoFxLut(bytes);
  device.UnmapBuffer(Store().photo.lut_upload);
  return true;
}

// The ring stays mapped from here until DestroyPhotoFxResources, so Draw can write constants
// straight through ring_mapped. If either the buffer or the mapping fails, the pointer stays null
// and the result is false.
bool BuildRing(nrhi::Device& device) {
  nrhi::BufferDesc desc;
  desc.size = kPhotoRingSize;
  desc.memory = nrhi::MemoryKind::kUpload;
  Store().photo.ring = device.CreateBuffer(desc);
  if (Store().photo.ring)
    Store().photo.ring_mapped = static_cast<std::uint8_t*>(device.MapBuffer(Store().photo.ring));
  return Store().photo.ring_mapped != nullptr;
}

// Needs the fixed targets and the lookup texture to exist already. Views that are present are
// kept.
bool BuildViews(nrhi::Device& device) {
  for (int i = 0; i < 3; ++i) {
    if (!Store().photo.fixed_views[i]) {
      Store().photo.fixed_views[i] =
          MakeView(device, Store().photo.fixed[i], nrhi::TextureViewDesc::kKind2D);
    }
    if (!Store().photo.fixed_views[i]) return false;
  }
  if (!Store().photo.lut_view)
    Store().photo.lut_view = MakeView(device, Store().photo.lut, nrhi::TextureViewDesc::kKind3D);
  return Store().photo.lut_view != nullptr;
}

// Turns a texel index into an 8-bit ramp value for a 32-texel axis. Texel centres are shifted and
// scaled so that the end texels hit the limits exactly: i = 0 gives 0 and i = 31 gives 0.96875 /
// 0.96875 = 1, so 255. In between, i = 16 gives 0.5 / 0.96875 = 0.516, which rounds to 132.
// Reversed, the same indices give 255, 0 and 123.
std::uint32_t LutChannel(std::uint32_t i, bool reversed) {
  const float position = reversed ? 0.984375f - (i + 0.5f) / 32.0f : (i + 0.5f) / 32.0f - 1.0f / 64.0f;
  float value = position / 0.96875f;
  value = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
  return static_cast<std::uint32_t>(value * 255.0f + 0.5f);
}

// The fetch words of a captured art reference: four words, then two more.
void ArtFetch(const float (&words)[4], std::uint64_t extra, std::uint32_t (&fetch)[6]) {
  // The words were captured as floats but are bit patterns, so the bits are carried over; a
  // numeric conversion would destroy them.
  for (int i = 0; i < 4; ++i) fetch[i] = std::bit_cast<std::uint32_t>(words[i]);
  // The low half comes first: an extra of 0x0000000200000001 gives fetch[4] = 1 and fetch[5] = 2.
  fetch[4] = static_cast<std::uint32_t>(extra);
  fetch[5] = static_cast<std::uint32_t>(extra >> 32);
}

// The art's view, or null when only the white fallback stands for it.
nrhi::TextureView* ResolveArt(const float (&words)[4], std::uint64_t extra) {
  std::uint32_t fetch[6];
  ArtFetch(words, extra, fetch);
  const TextureEntry* entry = Resolve2dTexture(fetch, true, false);
  if (!entry || entry == &GpuState().white_texture || !entry->valid || !entry->view) return nullptr;
  return entry->view;
}

// Keeps the three targets while the size matches and otherwise replaces them all. A failure here
// is not sticky: everything is dropped and the next frame tries again.
bool EnsureFullTargets(nrhi::Device& device, std::uint32_t width, std::uint32_t height) {
  const bool present = Store().photo.full[0] && Store().photo.full[1] && Store().photo.full[2];
  if (present && Store().photo.full_width == width && Store().photo.full_height == height)
    return true;
  DropFullTargets(device);
  for (int i = 0; i < 3; ++i) {
    PostTarget target;
    CreatePostTarget(device, {width, height}, nrhi::Format::RGBA8_UNORM, target);
    // Stored before the check, so that DropFullTargets also releases a texture whose view could
    // not be made.
    Store().photo.full[i] = target.texture;
    Store().photo.full_views[i] = target.view;
    if (!Store().photo.full_views[i]) {
      DropFullTargets(device);
      return false;
    }
  }
  // Recorded only once all three targets exist, so the size never describes a partial set.
  Store().photo.full_width = width;
  Store().photo.full_height = height;
  return true;
}

// The slot and the remembered depth texture must be the same pair that DestroyPhotoFxResources
// hands to DestroyPostDepthView.
nrhi::TextureView* EnsureDepthView(nrhi::Device& device, nrhi::Texture* depth) {
  return EnsurePostDepthView(device, kPhotoDepthViewSlot, depth, Store().photo.depth_view_target);
}

// Records the chain's passes; each takes the next block of the frame.
class PassRecorder {
 public:
  // Keeps a reference to the frame, which must outlive the recorder. The debug flag is read once,
  // so the value staged in the blocks and the decision to draw the debug view agree within a run.
  PassRecorder(const PhotoFxFrame& frame, nrhi::TextureView* white)
      : frame_(frame), cmd_(*frame.context->cmd), white_(white),
        next_block_(PhotoFxFirstBlock(frame.native_frame)),
        debug_(static_cast<float>(QEL_FLAG(sorvane_native_render_scene_photo_native_debug))) {}

  // `views` lists (slot, view) pairs; the rest are white, slot 4 the table.
  void Draw(nrhi::Texture* target, int pipeline, int pass,
            std::initializer_list<std::pair<int, nrhi::TextureView*>> views,
            std::uint32_t width = 0, std::uint32_t height = 0) {
    // The constants carry the full output size even when a pass draws into a smaller target;
    // `width` and `height` only set the viewport, and 0 means the output's size.
    const std::uint32_t full_width = frame_.context->output_width;
    const std::uint32_t full_height = frame_.context->output_height;
    if (!width) width = full_width;
    if (!height) height = full_height;
    // Every draw needs its own block, because the GPU reads the ring after recording has moved on.
    // A run draws at most nine times, so it uses up to nine consecutive blocks from the frame's
    // first one.
    const std::uint64_t offset = std::uint64_t{next_block_++} * kPhotoBlockSize;
    std::uint8_t* block = Store().photo.ring_mapped + offset;
    // Clears what an earlier frame left, since StagePhotoFxBlock writes only parts of the block
    // and writes no effect rows for pass -1.
    std::memset(block, 0, kPhotoBlockSize);
    StagePhotoFxBlock(block, frame_.scene, pass, static_cast<float>(full_width),
                      static_cast<float>(full_height), debug_);

    cmd_.SetRenderTargets(target, nullptr);
    SetPostViewport(cmd_, {width, height});
    cmd_.SetBindingLayout(Store().photo.layout);
    cmd_.SetPipeline(PhotoFxChainState().pipelines[pipeline]);
    cmd_.SetConstantBuffer(kParamBlock, Store().photo.ring, offset);
    nrhi::TextureView* table[nrhi::Cmd::kMaxTextureViews];
    // Every slot gets a view, so a shader that samples a slot its pass did not list reads white.
    // The pass's own pairs are applied last and win over both defaults.
    for (nrhi::TextureView*& view : table) view = white_;
    table[4] = Store().photo.lut_view;
    for (const auto& [slot, view] : views) table[slot] = view;
    cmd_.SetTextureViews(kParamTextures, table, nrhi::Cmd::kMaxTextureViews);
    cmd_.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd_.Draw(3, 0);
  }

  float debug() const { return debug_; }

 private:
  const PhotoFxFrame& frame_;
  nrhi::Cmd& cmd_;
  nrhi::TextureView* white_;
  std::uint32_t next_block_;
  float debug_;
};

}  // namespace

const PhotoFxResources& PhotoFxState() { return Store().photo; }

// Red falls with y, green rises with x and blue rises with z. Slices follow each other at
// kPhotoLutSize rows of kPhotoLutRowPitch bytes, the layout the copy in UploadPhotoFxLut
// describes; the initial clear also covers any padding at the row ends.
void FillPhotoFxLut(std::uint8_t* bytes) {
  std::memset(bytes, 0, kPhotoLutBytes);
  for (std::uint32_t z = 0; z < kPhotoLutSize; ++z) {
    for (std::uint32_t y = 0; y < kPhotoLutSize; ++y) {
      std::uint8_t* row = bytes + z * kPhotoLutSize * kPhotoLutRowPitch + y * kPhotoLutRowPitch;
      for (std::uint32_t x = 0; x < kPhotoLutSize; ++x) {
        row[4 * x + 0] = static_cast<std::uint8_t>(LutChannel(y, true));
        row[4 * x + 1] = static_cast<std::uint8_t>(LutChannel(x, false));
        row[4 * x + 2] = static_cast<std::uint8_t>(LutChannel(z, false));
        row[4 * x + 3] = 255;
      }
    }
  }
}

// Fills a block that the caller has zeroed. A pass from 0 to kPhotoFxPassCount - 1 brings its
// captured pixel and vertex rows and its literals; any other, such as the -1 of the depth pack,
// blit and debug draws, or a null scene leaves those zero and gets just the output size and debug
// value. The literals start 48 bytes in, past three 16-byte rows.
void StagePhotoFxBlock(std::uint8_t* block, const FrameScene* scene, int pass, float width,
                       float height, float debug_view) {
  if (scene && pass >= 0 && pass < kPhotoFxPassCount) {
    std::memcpy(block, scene->photo_fx_ps[pass], sizeof(scene->photo_fx_ps[pass]));
    std::memcpy(block + kPhotoVertexRowsOffset, scene->photo_fx_vs[pass],
                sizeof(scene->photo_fx_vs[pass]));
    // Rows 250 to 252 stay zero.
    std::memcpy(block + kPhotoLiteralsOffset + 48, kLiterals[pass], sizeof(kLiterals[pass]));
  }
  std::memcpy(block + kPhotoWidthOffset, &width, 4);
  std::memcpy(block + kPhotoHeightOffset, &height, 4);
  std::memcpy(block + kPhotoDebugOffset, &debug_view, 4);
  // A sub-texel offset left in the captured vertex rows would shift every
  // tap; the game's own values this small stand for none.
  float* offset = reinterpret_cast<float*>(block + (pass == 5 ? 3872 : 3888));
  // Both components must be small for the pair to be cleared. An offset of one texel at 1280 x
  // 720, about (0.00078, 0.00139), is zeroed, while (0.01, 0.001) is kept whole.
  if (std::fabs(offset[0]) < 0.002f && std::fabs(offset[1]) < 0.004f) {
    offset[0] = 0.0f;
    offset[1] = 0.0f;
  }
}

// Brings the chain to ready, or returns false. Each resource is created only when missing, so a
// change of output format rebuilds the pipelines alone and keeps the layout, targets, table and
// ring. Calling it each frame is cheap once the format matches.
bool EnsurePhotoFxPipeline(const NativeGuestOutputRenderContext& context) {
  PhotoFxChain& chain = PhotoFxChainState();
  if (Store().photo.failed || !context.device || !context.output) return false;
  nrhi::Device& device = *context.device;
  if (chain.ready && Store().photo.pipeline_output_format == context.output->GetFormat())
    return true;
  if (chain.ready) {
    // A pipeline drawing into an output of another format is refused.
    for (nrhi::Pipeline*& pipeline : chain.pipelines) {
      Drop(pipeline, [&](nrhi::Pipeline* object) { device.DestroyPipeline(object); });
    }
    // Cleared before the rebuild, so a failure further down cannot leave the chain marked ready
    // with missing pipelines.
    chain.ready = false;
  }
  if (!Store().photo.layout) {
    Store().photo.layout = device.CreateBindingLayout(PhotoBindingLayoutDesc());
    if (!Store().photo.layout) return Report("root signature");
  }
  if (!BuildPipelines(device, context)) return false;
  Store().photo.pipeline_output_format = context.output->GetFormat();
  const nrhi::TextureDesc sizes[3] = {ColorTarget(kPhotoHalfWidth, kPhotoHalfHeight),
                                      ColorTarget(kPhotoHalfWidth, kPhotoHalfHeight),
                                      ColorTarget(kPhotoAccumWidth, kPhotoAccumHeight)};
  for (int i = 0; i < 3; ++i) {
    if (!Store().photo.fixed[i]) Store().photo.fixed[i] = device.CreateTexture(sizes[i]);
    if (!Store().photo.fixed[i]) return Report("intermediate target");
  }
  if (!Store().photo.lut && !BuildLut(device)) return false;
  if (!Store().photo.ring && !BuildRing(device)) return Report("constant ring");
  if (!Store().photo.views_made) {
    if (!BuildViews(device)) return Report("fixed-target views");
    Store().photo.views_made = true;
  }
  // Set last, after every resource above exists.
  chain.ready = true;
  QEL_LOG_INFO(qel::log::core(), "native-scene: photo postfx pipeline ready (9 passes, msaa={})",
               GpuState().msaa_samples);
  return true;
}

// Must run before the first pass that samples the table. Later calls record nothing, because the
// texture has left the copy-destination state that the barrier names. Returns false when the
// texture or its upload buffer is missing.
bool UploadPhotoFxLut(nrhi::Device& device, nrhi::Cmd& cmd) {
  if (!Store().photo.lut_uploaded && Store().photo.lut && Store().photo.lut_upload) {
    cmd.CopyBufferToTexture(Store().photo.lut, 0, 0, Store().photo.lut_upload, 0, kPhotoLutRowPitch,
                            kPhotoLutSize, kPhotoLutSize, kPhotoLutSize);
    cmd.TransitionTexture(Store().photo.lut, State::kCopyDest, State::kPixelShaderRead);
    // Destroys wait for the copy's submission.
    device.DestroyBuffer(Store().photo.lut_upload);
    Store().photo.lut_upload = nullptr;
    Store().photo.lut_uploaded = true;
  }
  return Store().photo.lut_uploaded;
}

// Expects the depth buffer in the depth-write state and the output in frame.output_state. All
// early returns come before the first barrier on depth, the output or an intermediate, so a
// skipped run leaves those states as they were; a completed run leaves the output as a render
// target and updates frame.output_state.
void RunPhotoFxChain(PhotoFxFrame& frame) {
  if (frame.vr || !frame.scene || !frame.scene->photo_fx_live ||
      !QEL_FLAG(sorvane_native_render_scene_photo_native)) {
    return;
  }
  const NativeGuestOutputRenderContext& context = *frame.context;
  if (!EnsurePhotoFxPipeline(context)) return;
  nrhi::Device& device = *context.device;
  nrhi::Cmd& cmd = *context.cmd;
  nrhi::Texture* depth = GpuState().output_targets.depth;
  nrhi::TextureView* output_view = OutputView();
  nrhi::TextureView* white = GpuState().white_texture.view;
  if (!depth || !output_view || !white) return;

  // Output-sized targets.
  if (!EnsureFullTargets(device, context.output_width, context.output_height)) return;
  // The lookup table's one upload.
  if (!UploadPhotoFxLut(device, cmd)) return;
  nrhi::TextureView* depth_view = EnsureDepthView(device, depth);
  if (!depth_view) return;
  // The vignette and grain art.
  nrhi::TextureView* vignette =
      ResolveArt(frame.scene->photo_vignette, frame.scene->photo_vignette_extra);
  nrhi::TextureView* grain = ResolveArt(frame.scene->photo_grain, frame.scene->photo_grain_extra);

  // Selects what feeds the accumulation target: 1 copies the current output into it, 2 keeps the
  // previous run's uber result, and other values clear it to zero.
  const std::int32_t mode = QEL_FLAG(sorvane_native_render_scene_photo_native_accum);
  nrhi::Texture* const t9 = Store().photo.full[kT9];
  nrhi::Texture* const t10 = Store().photo.full[kT10];
  nrhi::Texture* const t14 = Store().photo.full[kT14];
  nrhi::Texture* const t11 = Store().photo.fixed[kT11];
  nrhi::Texture* const t12 = Store().photo.fixed[kT12];
  nrhi::Texture* const t13 = Store().photo.fixed[kT13];
  nrhi::TextureView* const v9 = Store().photo.full_views[kT9];
  nrhi::TextureView* const v10 = Store().photo.full_views[kT10];
  nrhi::TextureView* const v14 = Store().photo.full_views[kT14];
  nrhi::TextureView* const v11 = Store().photo.fixed_views[kT11];
  nrhi::TextureView* const v12 = Store().photo.fixed_views[kT12];
  nrhi::TextureView* const v13 = Store().photo.fixed_views[kT13];
  auto to_read = [&](nrhi::Texture* texture) {
    cmd.TransitionTexture(texture, State::kRenderTarget, State::kPixelShaderRead);
  };
  auto to_target = [&](nrhi::Texture* texture) {
    cmd.TransitionTexture(texture, State::kPixelShaderRead, State::kRenderTarget);
  };
  PassRecorder pass(frame, white);

  // 5.1 Depth pack.
  cmd.TransitionTexture(depth, State::kDepthWrite, State::kPixelShaderRead);
  // Barriers are flushed before each draw that depends on them, here so that depth is readable
  // when the pack pass samples it.
  cmd.FlushBarriers();
  pass.Draw(t14, kPfxDepthPack, -1, {{5, depth_view}});
  // Depth is needed for this one pass; the later ones read the packed copy in t14, so it returns
  // to its usual state at once.
  cmd.TransitionTexture(depth, State::kPixelShaderRead, State::kDepthWrite);
  to_read(t14);
  // The output is the source of the first effect and cannot be read while it is a render target.
  // Recording the new state in the frame keeps the caller's view of it true.
  if (frame.output_state != State::kPixelShaderRead) {
    cmd.TransitionTexture(context.output, frame.output_state, State::kPixelShaderRead);
    frame.output_state = State::kPixelShaderRead;
  }
  cmd.FlushBarriers();
  // 5.2 Accumulation input.
  if (mode == 1) {
    pass.Draw(t13, kPfxBlit, -1, {{0, output_view}}, kPhotoAccumWidth, kPhotoAccumHeight);
  } else if (mode != 2) {
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    cmd.ClearColor(t13, zero);
  }
  // In mode 2 nothing was drawn above, and this exposes the picture stored at the end of the
  // previous run.
  to_read(t13);
  cmd.FlushBarriers();
  // 5.3 to 5.7.
  pass.Draw(t9, kPfxVisualFx, 0, {{0, output_view}, {1, v14}, {3, v13}});
  // The first effect's result stays readable to the end, since the downsample, the uber pass and
  // the debug view all sample it.
  to_read(t9);
  cmd.FlushBarriers();
  pass.Draw(t11, kPfxDofDown, 1, {{0, v9}}, kPhotoHalfWidth, kPhotoHalfHeight);
  to_read(t11);
  cmd.FlushBarriers();
  pass.Draw(t12, kPfxDofMotionBlur, 2, {{0, v11}, {1, v14}}, kPhotoHalfWidth, kPhotoHalfHeight);
  to_read(t12);
  // t11 is used twice: the motion-blur pass has read the downsampled picture from it into t12, so
  // it can now become the target of the blur that reads t12. The uber pass then samples that
  // second result in slot 7.
  to_target(t11);
  cmd.FlushBarriers();
  pass.Draw(t11, kPfxDof, 3, {{0, v12}}, kPhotoHalfWidth, kPhotoHalfHeight);
  to_read(t11);
  cmd.FlushBarriers();
  pass.Draw(t10, kPfxUber, 4, {{0, v9}, {1, v14}, {6, grain ? grain : white}, {7, v11}});
  to_read(t10);
  // Possible only now that the last pass reading the output is recorded; the final pass samples
  // t10 instead.
  cmd.TransitionTexture(context.output, State::kPixelShaderRead, State::kRenderTarget);
  frame.output_state = State::kRenderTarget;
  cmd.FlushBarriers();
  // 5.8 Fisheye into the output, 5.9 the debug view over it.
  pass.Draw(context.output, kPfxFisheye, 5, {{0, v10}, {2, vignette ? vignette : white}});
  if (pass.debug() > 0.0f && PhotoFxChainState().pipelines[kPfxDebug]) {
    pass.Draw(context.output, kPfxDebug, -1, {{0, v9}, {1, v14}});
  }
  // 5.10 The next frame's accumulation input.
  if (mode == 2) {
    // Stored after the effects, from the uber result before the fisheye, so the distortion is not
    // fed back into the next frame.
    to_target(t13);
    cmd.FlushBarriers();
    pass.Draw(t13, kPfxBlit, -1, {{0, v10}}, kPhotoAccumWidth, kPhotoAccumHeight);
  }

  // Back to rest, and the scene's bindings again.
  for (nrhi::Texture* texture : {t9, t10, t11, t12, t14}) to_target(texture);
  // In mode 2 the target went back to the render-target state for the blit above, and a second
  // barrier would name a wrong old state.
  if (mode != 2) to_target(t13);
  cmd.FlushBarriers();
  // The passes replaced the render target, viewport, binding layout and constant buffers, so
  // whatever draws next needs the scene's own set again. No depth target is bound here.
  cmd.SetRenderTargets(context.output, nullptr);
  cmd.SetViewport(frame.scene_viewport);
  cmd.SetScissor(frame.scene_scissor);
  cmd.SetBindingLayout(GpuState().scene_layout);
  if (GpuState().shadow_targets.frame_constants) {
    cmd.SetConstantBuffer(kSceneParamFrameBlock, GpuState().shadow_targets.frame_constants,
                          std::uint64_t{GpuState().frame_slot} * kFrameConstantBlockSize);
  }
  if (GpuState().constant_ring.buffer) {
    cmd.SetConstantBuffer(kSceneParamUploadRegion, GpuState().constant_ring.buffer,
                          std::uint64_t{GpuState().frame_slot} * UploadRing::kSliceSize);
  }

  // Logged once per resource record, so it appears again after DestroyPhotoFxResources has reset
  // the store.
  if (!Store().photo.live_logged) {
    Store().photo.live_logged = true;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: photo editor postfx chain LIVE (native; accum mode {}, vignette "
                 "{}, grain {})",
                 mode, vignette ? "resolved" : "WHITE-fallback",
                 grain ? "resolved" : "WHITE-fallback");
  }
  MaybeLogPhotoFxRows(frame.native_frame, *frame.scene);
}

// Releases views before their textures and unmaps the ring before destroying it, then resets the
// record so that the next EnsurePhotoFxPipeline builds from nothing, even after an earlier
// failure.
void DestroyPhotoFxResources(nrhi::Device& device) {
  PhotoFxChain& chain = PhotoFxChainState();
  for (nrhi::Pipeline*& pipeline : chain.pipelines) {
    Drop(pipeline, [&](nrhi::Pipeline* object) { device.DestroyPipeline(object); });
  }
  chain.ready = false;
  DropFullTargets(device);
  for (int i = 0; i < 3; ++i) {
    Drop(Store().photo.fixed_views[i],
         [&](nrhi::TextureView* view) { device.DestroyTextureView(view); });
    Drop(Store().photo.fixed[i], [&](nrhi::Texture* texture) { device.DestroyTexture(texture); });
  }
  Drop(Store().photo.lut_view, [&](nrhi::TextureView* view) { device.DestroyTextureView(view); });
  Drop(Store().photo.lut, [&](nrhi::Texture* texture) { device.DestroyTexture(texture); });
  Drop(Store().photo.lut_upload, [&](nrhi::Buffer* buffer) { device.DestroyBuffer(buffer); });
  if (Store().photo.ring) device.UnmapBuffer(Store().photo.ring);
  Drop(Store().photo.ring, [&](nrhi::Buffer* buffer) { device.DestroyBuffer(buffer); });
  DestroyPostDepthView(device, kPhotoDepthViewSlot, Store().photo.depth_view_target);
  // Binding layouts live as long as the device.
  nrhi::BindingLayout* layout = Store().photo.layout;
  // Assigning a fresh record clears the flags, sizes and the mapped pointer together; the layout
  // is carried across so that it is reused and not created a second time.
  Store().photo = PhotoFxResources{};
  Store().photo.layout = layout;
}

}  // namespace sorvane::native_scene
