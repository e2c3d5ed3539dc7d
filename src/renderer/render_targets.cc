/*
 * Creates, resizes and releases the GPU resources held in GpuState(). Each builder compares the
 * values stored beside a resource with those wanted now, drops what no longer matches and creates
 * what is null, so an unchanged frame costs a few comparisons. A null pointer means "still to be
 * made", which is why the helpers clear pointers on release and undo half-made pairs. Failure
 * takes one of three routes: the sticky scene flag, dropping the effect's pipeline, or leaving
 * HDR. The blur and outline builder reads pipeline pointers, so the pipelines must be settled
 * before it runs.
 */
#include "renderer/render_targets.h"

#include <algorithm>
#include <cstring>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

// What the shadow textures clear to: the far depth in both moments.
constexpr float kShadowClear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
// Handed to the device as the target's creation-time clear colour; Direct3D 12 clears fastest when
// the pass clears to that same value.
constexpr float kMsaaClear[4] = {0.25f, 0.35f, 0.55f, 1.0f};
constexpr std::uint32_t kWorldMapSize = 512;
// The largest 2D texture every device we run on takes.
constexpr std::uint32_t kMax2DExtent = 16384;

// Covers the top mip only; the multisample view in EnsureOutputSizedTargets overrides the mip
// count.
nrhi::TextureViewDesc PlainView(std::uint32_t kind = nrhi::TextureViewDesc::kKind2D) {
  nrhi::TextureViewDesc desc;
  desc.kind = kind;
  desc.format = nrhi::Format::NONE;
  desc.first_mip = 0;
  desc.mip_count = 1;
  return desc;
}

// The texture starts in the render-target state, so a caller that tracks states must begin from
// there; the shadow builders reset their in_shader_read flags for this reason. A non-null `clear`
// must point at four floats.
nrhi::TextureDesc ColorTarget(std::uint32_t width, std::uint32_t height, nrhi::Format format,
                              std::uint32_t usage = nrhi::TextureDesc::kUsageRenderTarget,
                              const float* clear = nullptr) {
  nrhi::TextureDesc desc;
  desc.kind = nrhi::TextureDesc::kKind2D;
  desc.width = width;
  desc.height = height;
  desc.format = format;
  desc.usage = usage;
  desc.initial_state = nrhi::ResourceState::kRenderTarget;
  if (clear) std::copy(clear, clear + 4, desc.clear_color);
  return desc;
}

// Takes the pointer by reference and nulls it, so dropping twice is harmless and the builders see
// the resource as missing.
void Drop(nrhi::Device& device, nrhi::Texture*& texture) {
  if (texture) device.DestroyTexture(texture);
  texture = nullptr;
}
void Drop(nrhi::Device& device, nrhi::TextureView*& view) {
  if (view) device.DestroyTextureView(view);
  view = nullptr;
}
void Drop(nrhi::Device& device, nrhi::Pipeline*& pipeline) {
  if (pipeline) device.DestroyPipeline(pipeline);
  pipeline = nullptr;
}

// A texture and its plain view, or neither.
bool MakeWithView(nrhi::Device& device, const nrhi::TextureDesc& desc,
                  const nrhi::TextureViewDesc& view_desc, nrhi::Texture*& texture,
                  nrhi::TextureView*& view) {
  // Overwrites `texture` without releasing it, so the caller must have dropped the old one first.
  texture = device.CreateTexture(desc);
  if (!texture) return false;
  view = device.CreateTextureView(texture, view_desc);
  if (view) return true;
  // Without this a texture with no view would remain, and callers that test only the texture
  // pointer would take the pair as complete.
  Drop(device, texture);
  return false;
}

// An upload buffer of `size` bytes, made and mapped; null (and nothing
// kept) when either fails.
nrhi::Buffer* MakeMappedUpload(nrhi::Device& device, std::uint64_t size, std::uint32_t usage,
                               std::uint8_t*& mapped) {
  nrhi::BufferDesc desc;
  desc.size = size;
  desc.memory = nrhi::MemoryKind::kUpload;
  desc.usage = usage;
  nrhi::Buffer* buffer = device.CreateBuffer(desc);
  if (!buffer) return nullptr;
  // The mapping stays open on success; the rings and the frame constants keep the pointer, while
  // MakeFallback unmaps its staging buffer.
  mapped = static_cast<std::uint8_t*>(device.MapBuffer(buffer));
  if (mapped) return buffer;
  device.DestroyBuffer(buffer);
  return nullptr;
}

// Returns false so that a builder can set the sticky flag and leave in one statement.
bool Fail() {
  SetSceneFailure();
  return false;
}

// --- Shadow resources.

void DropAtlas(nrhi::Device& device, ShadowTargets& shadow) {
  // Views go before the textures they refer to. All six pointers may be null, so this also cleans
  // up an atlas that was only partly made.
  Drop(device, shadow.atlas_raw_view);
  Drop(device, shadow.atlas_scratch_view);
  Drop(device, shadow.atlas_blurred_view);
  Drop(device, shadow.atlas_raw);
  Drop(device, shadow.atlas_scratch);
  Drop(device, shadow.atlas_blurred);
}

void DropStaticMap(nrhi::Device& device, ShadowTargets& shadow) {
  Drop(device, shadow.static_map_view);
  Drop(device, shadow.static_map);
  // The cached contents go with the texture; a radius left standing would make a new, undrawn map
  // look already filled.
  shadow.static_cache_radius = 0.0f;
}

// Stops at the first failure and leaves the earlier textures in place; EnsureShadowResources then
// calls DropAtlas to release them. With a tile of 1024 each texture is 3072 by 1024, the three
// cascades side by side.
bool MakeAtlas(nrhi::Device& device, ShadowTargets& shadow, std::uint32_t tile) {
  const std::uint32_t copy_source = nrhi::TextureDesc::kUsageCopySource;
  const std::uint32_t target = nrhi::TextureDesc::kUsageRenderTarget;
  const auto desc = [&](std::uint32_t usage) {
    return ColorTarget(3 * tile, tile, nrhi::Format::RG16_UNORM, usage, kShadowClear);
  };
  return MakeWithView(device, desc(target | copy_source), PlainView(), shadow.atlas_raw,
                      shadow.atlas_raw_view) &&
         MakeWithView(device, desc(target), PlainView(), shadow.atlas_scratch,
                      shadow.atlas_scratch_view) &&
         MakeWithView(device, desc(target | copy_source), PlainView(), shadow.atlas_blurred,
                      shadow.atlas_blurred_view);
}

// Tries S, then halves while the device refuses and the refused size was
// above 1024; the map is 3 x size by size.
nrhi::Texture* MakeStaticMap(nrhi::Device& device, ShadowTargets& shadow) {
  // A request of 4096 tries 4096, 2048 and 1024, then gives up with null. The size is read back
  // from `static_actual_size` on each turn, so on success that field holds the size that was
  // really allocated.
  for (;;) {
    const std::uint32_t size = shadow.static_actual_size;
    nrhi::Texture* texture =
        device.CreateTexture(ColorTarget(3 * size, size, nrhi::Format::RG16_UNORM,
                                         nrhi::TextureDesc::kUsageRenderTarget, kShadowClear));
    if (texture || size < 1025) return texture;
    shadow.static_actual_size = size / 2;
    QEL_LOG_WARN(qel::log::core(),
                 "native-scene: static sun-shadow map allocation failed, retrying at {}x{}",
                 3 * shadow.static_actual_size, shadow.static_actual_size);
  }
}

// --- Fallback textures.

// Uploads `faces` texels of `value` (one per layer, 512 bytes apart) into
// a new 1x1 texture of `texture_kind` and leaves it in the shader-read
// state.
bool MakeFallback(const NativeGuestOutputRenderContext& context, std::uint32_t texture_kind,
                  std::uint32_t view_kind, std::uint32_t faces, std::uint32_t value,
                  TextureEntry& entry) {
  nrhi::Device& device = *context.device;
  nrhi::TextureDesc desc;
  desc.kind = texture_kind;
  desc.width = desc.height = 1;
  desc.format = nrhi::Format::RGBA8_UNORM;
  // Starts as a copy destination because the first use is the upload below; the transition after
  // the copies must name this same state as its source.
  desc.initial_state = nrhi::ResourceState::kCopyDest;
  nrhi::Texture* texture = device.CreateTexture(desc);
  if (!texture) return false;
  // Direct3D 12 places texture copies at 512-byte offsets and pitches
  // rows at 256.
  constexpr std::uint32_t kFaceStride = 512;
  constexpr std::uint32_t kRowPitch = 256;
  // One face needs a single 256-byte row; six faces take 6 x 512 = 3072 bytes, which leaves each
  // face's row on a 512-byte offset.
  const std::uint64_t size = faces == 1 ? kRowPitch : std::uint64_t{kFaceStride} * faces;
  std::uint8_t* mapped = nullptr;
  nrhi::Buffer* staging =
      MakeMappedUpload(device, size, nrhi::BufferDesc::kUsageCopySource, mapped);
  if (!staging) {
    device.DestroyTexture(texture);
    return false;
  }
  for (std::uint32_t face = 0; face < faces; ++face) {
    // Writes one RGBA8 texel at the start of the face's slot; the rest of the row is padding that
    // the 1x1 copy does not read.
    std::memcpy(mapped + face * kFaceStride, &value, sizeof(value));
  }
  device.UnmapBuffer(staging);
  for (std::uint32_t face = 0; face < faces; ++face) {
    // Copies mip 0 of layer `face` from the offset the loop above wrote, so both loops must use
    // the same stride.
    context.cmd->CopyBufferToTexture(texture, 0, face, staging, face * kFaceStride, kRowPitch, 1, 1,
                                     1);
  }
  context.cmd->TransitionTexture(texture, nrhi::ResourceState::kCopyDest,
                                 nrhi::ResourceState::kPixelShaderRead);
  // Submits the transition into the command list now, so that later draws in this list can sample
  // the texture.
  context.cmd->FlushBarriers();
  // The copies are only recorded at this point, not executed. Releasing the buffer here relies on
  // the device deferring destruction until the GPU has finished with it.
  device.DestroyBuffer(staging);
  nrhi::TextureView* view = device.CreateTextureView(texture, PlainView(view_kind));
  if (!view) {
    device.DestroyTexture(texture);
    return false;
  }
  // The entry is filled only after every step has worked, so a failed attempt leaves the caller's
  // entry as it was.
  entry = TextureEntry{};
  entry.texture = texture;
  entry.view = view;
  entry.view_format = static_cast<std::uint32_t>(nrhi::Format::RGBA8_UNORM);
  entry.level_count = 1;
  entry.valid = 1;
  return true;
}

// --- Output-sized targets.

void DropDepth(nrhi::Device& device, OutputTargets& targets) {
  // The views were made from this depth texture, so they are released first and their slots nulled
  // for the post passes to fill again.
  for (nrhi::TextureView*& view : targets.post_depth_views) Drop(device, view);
  Drop(device, targets.depth);
}

void DropMsaaColor(nrhi::Device& device, OutputTargets& targets) {
  Drop(device, targets.msaa_color_view);
  Drop(device, targets.msaa_color);
  // Cleared together with the pointers, so the flag cannot outlive the view it vouches for.
  targets.msaa_color_valid = false;
}

// HDR off for good; the next frame builds the classic key, and forgetting
// the size makes it rebuild the targets too.
bool FallBackToClassic(OutputTargets& targets, const char* what) {
  QEL_LOG_WARN(qel::log::core(),
               "native-scene: {} creation failed, falling back to the classic tonemap path", what);
  GpuState().hdr_post_failed = true;
  // A zero size cannot match a real output size, so the early return in EnsureOutputSizedTargets
  // is not taken even though a depth target exists.
  targets.width = 0;
  targets.height = 0;
  return false;
}

// --- Blur and outline intermediates.

void DropPair(nrhi::Device& device, nrhi::Texture* (&textures)[2], nrhi::TextureView* (&views)[2]) {
  for (int i = 0; i < 2; ++i) {
    Drop(device, views[i]);
    Drop(device, textures[i]);
  }
}

bool MakePair(nrhi::Device& device, std::uint32_t width, std::uint32_t height, nrhi::Format format,
              std::uint32_t first_usage, nrhi::Texture* (&textures)[2],
              nrhi::TextureView* (&views)[2]) {
  // Only the first texture's usage varies: the popup pair adds copy-source to it, while the second
  // is a plain render target.
  const std::uint32_t usages[2] = {first_usage, nrhi::TextureDesc::kUsageRenderTarget};
  for (int i = 0; i < 2; ++i) {
    if (!MakeWithView(device, ColorTarget(width, height, format, usages[i]), PlainView(),
                      textures[i], views[i])) {
      // Releases the first texture too when the second fails. The pair is therefore all or
      // nothing, and callers can test element 0 alone.
      DropPair(device, textures, views);
      return false;
    }
  }
  return true;
}

// Keeps the popup pair in step with `pso_blur`: no pipeline means no pair, and a new output format
// means a new pair. Its size is fixed, so a change of output size alone does not rebuild it.
void EnsurePopupBlurPair(nrhi::Device& device, nrhi::Format output_format) {
  BlurOutlineTargets& blur = GpuState().blur_outline;
  const auto format = static_cast<std::uint32_t>(output_format);
  // The pair follows its pipeline and the output format it draws in.
  if (blur.popup[0] && (!GpuState().pso_blur || blur.popup_format != format)) {
    DropPair(device, blur.popup, blur.popup_views);
  }
  if (blur.popup[0] || !GpuState().pso_blur) return;
  if (MakePair(device, BlurOutlineTargets::kPopupWidth, BlurOutlineTargets::kPopupHeight,
               output_format,
               nrhi::TextureDesc::kUsageRenderTarget | nrhi::TextureDesc::kUsageCopySource,
               blur.popup, blur.popup_views)) {
    blur.popup_format = format;
    return;
  }
  QEL_LOG_ERROR(qel::log::core(), "native-scene: blur intermediate creation failed; blur disabled");
  // Dropping the pipeline is what switches the blur off. The next call finds no pipeline and
  // returns early, so the allocation is not retried and the error not logged again until the
  // pipeline is rebuilt.
  Drop(device, GpuState().pso_blur);
}

void EnsureMenuBlurPair(nrhi::Device& device, std::uint32_t width, std::uint32_t height,
                        nrhi::Format output_format) {
  BlurOutlineTargets& blur = GpuState().blur_outline;
  const auto format = static_cast<std::uint32_t>(output_format);
  // Halves round down but never reach zero, as a texture needs at least one texel: 1920x1080 gives
  // 960x540, and a width of 1 stays 1.
  const std::uint32_t half_width = std::max(1u, width / 2);
  const std::uint32_t half_height = std::max(1u, height / 2);
  if (!GpuState().pso_menu_gauss) {
    DropPair(device, blur.menu, blur.menu_views);
    return;
  }
  if (blur.menu[0] && blur.menu_width == half_width && blur.menu_height == half_height &&
      blur.menu_format == format) {
    return;
  }
  // Reached when the pair is missing or its size or format is stale. DropPair accepts null
  // pointers, so both cases share this path.
  DropPair(device, blur.menu, blur.menu_views);
  if (MakePair(device, half_width, half_height, output_format,
               nrhi::TextureDesc::kUsageRenderTarget, blur.menu, blur.menu_views)) {
    // The key is stored only on success and uses the halved size, which is what the check above
    // compares.
    blur.menu_width = half_width;
    blur.menu_height = half_height;
    blur.menu_format = format;
    return;
  }
  QEL_LOG_ERROR(qel::log::core(),
                "native-scene: menu blur intermediate creation failed; menu blur disabled");
  // As with the popup blur, losing the pipeline stops further attempts; the next call takes the
  // branch that drops the pair.
  Drop(device, GpuState().pso_menu_gauss);
}

// The mask needs both outline pipelines, one to draw it and one to composite its edge, so it is
// released as soon as either is gone.
void EnsureOutlineMask(nrhi::Device& device, std::uint32_t width, std::uint32_t height) {
  BlurOutlineTargets& blur = GpuState().blur_outline;
  const auto drop_mask = [&] {
    Drop(device, blur.outline_mask_view);
    Drop(device, blur.outline_mask);
    blur.outline_mask_valid = false;
  };
  if (!GpuState().pso_outline_mask || !GpuState().pso_outline_edge) {
    drop_mask();
    return;
  }
  if (blur.outline_mask && blur.outline_width == width && blur.outline_height == height) return;
  drop_mask();
  blur.outline_mask = device.CreateTexture(ColorTarget(width, height, nrhi::Format::R8_UNORM));
  if (!blur.outline_mask) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene: outline mask creation failed; outline disabled");
    // Dropping one of the two pipelines is enough, since the check at the top requires both.
    Drop(device, GpuState().pso_outline_edge);
    return;
  }
  blur.outline_width = width;
  blur.outline_height = height;
  blur.outline_mask_view = device.CreateTextureView(blur.outline_mask, PlainView());
  // True only when texture and view both exist.
  blur.outline_mask_valid = blur.outline_mask_view != nullptr;
}

}  // namespace

// In auto mode 720 rows give 512, 1080 rows give (1080 + 719) / 720 = 2 and so 1024, and 2160 rows
// give 1536. The lower bound of 1 keeps an output height of zero from producing an empty tile.
std::uint32_t ShadowTileSize(std::int32_t setting, std::uint32_t output_height) {
  if (setting >= 1) return static_cast<std::uint32_t>(setting);
  const std::uint32_t scale = std::max(1u, (output_height + 719) / 720);
  return scale >= 8 ? 4096 : 512 * scale;
}

std::uint32_t StaticShadowSize(std::int32_t setting) {
  // Clamping before the cast keeps a negative setting from turning into a huge unsigned size. A
  // setting of 8192 would need 24576 texels across, so it is halved to 4096, whose three tiles
  // take 12288.
  std::uint32_t size = static_cast<std::uint32_t>(std::clamp(setting, 1024, 8192));
  // Three tiles side by side must fit the 2D limit on every backend.
  while (3 * size > kMax2DExtent) size /= 2;
  return size;
}

bool EnsureUploadRings(const NativeGuestOutputRenderContext& context) {
  for (UploadRing* ring :
       {&GpuState().constant_ring, &GpuState().vertex_ring, &GpuState().overlay_ring}) {
    // Rings that already exist are skipped, so a call after a partial failure makes only the
    // missing ones.
    if (ring->buffer) continue;
    std::uint8_t* mapped = nullptr;
    nrhi::Buffer* buffer = MakeMappedUpload(*context.device, UploadRing::kSize,
                                            nrhi::BufferDesc::kUsageGeneral, mapped);
    if (!buffer) return Fail();
    // Buffer and mapping are stored together after both succeeded, so a ring with a buffer also
    // has its pointer.
    ring->buffer = buffer;
    ring->mapped = mapped;
  }
  return true;
}

// The order matters: the world map and the static map are made only once the atlas exists, so the
// atlas is settled first. A failure returns at once and leaves the later resources for another
// call.
bool EnsureShadowResources(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  ShadowTargets& shadow = GpuState().shadow_targets;
  const std::int32_t tile_setting = QEL_FLAG(sorvane_native_render_scene_shadow_tile);
  const std::uint32_t tile = ShadowTileSize(tile_setting, context.output_height);

  // Only a changed tile size releases the atlas. Switching the shadow flag off prevents creation
  // but keeps an atlas that is already there.
  if (shadow.atlas_raw && tile != shadow.tile_size) DropAtlas(device, shadow);
  if (!shadow.atlas_raw && QEL_FLAG(sorvane_native_render_scene_shadows)) {
    shadow.tile_size = tile;
    if (!MakeAtlas(device, shadow, tile)) {
      DropAtlas(device, shadow);
      QEL_LOG_ERROR(qel::log::core(), "native-scene: shadow atlas creation failed");
      return Fail();
    }
    // New textures start in the render-target state, so the flag must say so or the next
    // transition would name the wrong source state.
    shadow.atlas_in_shader_read = false;
    QEL_LOG_INFO(qel::log::core(), "native-scene: shadow atlas created ({}x{} tiles{})", tile, tile,
                 tile_setting < 1 ? ", auto" : "");
  }

  if (!shadow.world_map && shadow.atlas_raw) {
    if (!MakeWithView(device,
                      ColorTarget(kWorldMapSize, kWorldMapSize, nrhi::Format::RG16_UNORM,
                                  nrhi::TextureDesc::kUsageRenderTarget, kShadowClear),
                      PlainView(), shadow.world_map, shadow.world_map_view)) {
      QEL_LOG_ERROR(qel::log::core(), "native-scene: world-shadow map creation failed");
      return Fail();
    }
    shadow.world_map_in_shader_read = false;
    // A new map holds nothing drawn yet, so it counts as not primed.
    shadow.world_map_primed = false;
  }

  const std::uint32_t size =
      StaticShadowSize(QEL_FLAG(sorvane_native_render_scene_shadow_static_size));
  // Compares with the requested size, not the actual one. If 4096 was asked for and the device
  // gave 2048, comparing the actual size would drop and remake the map every frame.
  if (shadow.static_map && size != shadow.static_requested_size) DropStaticMap(device, shadow);
  if (!shadow.static_map && shadow.atlas_raw &&
      QEL_FLAG(sorvane_native_render_scene_shadow_static_casters)) {
    shadow.static_requested_size = size;
    shadow.static_actual_size = size;
    shadow.static_map = MakeStaticMap(device, shadow);
    if (shadow.static_map) {
      shadow.static_map_view = device.CreateTextureView(shadow.static_map, PlainView());
      // A map without a view is released, so the single check below covers failure of either step.
      if (!shadow.static_map_view) Drop(device, shadow.static_map);
    }
    if (!shadow.static_map) {
      QEL_LOG_ERROR(qel::log::core(), "native-scene: static sun-shadow map creation failed");
      return Fail();
    }
    shadow.static_map_in_shader_read = false;
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: static sun-shadow map created ({}x{}, 3 cascades)",
                 3 * shadow.static_actual_size, shadow.static_actual_size);
  }

  // Made once at a fixed size and kept mapped; this step does not depend on the atlas or the
  // shadow flags.
  if (!shadow.frame_constants) {
    shadow.frame_constants =
        MakeMappedUpload(device, ShadowTargets::kFrameConstantsSize,
                         nrhi::BufferDesc::kUsageGeneral, shadow.frame_constants_mapped);
    if (!shadow.frame_constants) return Fail();
  }
  return true;
}

// Each texture has its own ready flag, so if the cube fails, the white texture is not uploaded
// again. A missing command list returns false without setting the sticky flag, so a later frame
// can still succeed.
bool EnsureFallbackTextures(const NativeGuestOutputRenderContext& context) {
  // The uploads are recorded into this frame's command list.
  if (!context.cmd) return false;
  if (!GpuState().white_texture_ready) {
    // All bytes 0xFF read as 1.0 in each channel.
    if (!MakeFallback(context, nrhi::TextureDesc::kKind2D, nrhi::TextureViewDesc::kKind2D, 1,
                      0xFFFFFFFFu, GpuState().white_texture)) {
      return Fail();
    }
    GpuState().white_texture_ready = true;
  }
  if (!GpuState().neutral_cube_ready) {
    // Six faces, each byte 0x80, which reads as 128 / 255, about 0.5, in all four channels. The
    // bytes are equal, so channel order does not matter.
    if (!MakeFallback(context, nrhi::TextureDesc::kKindCube, nrhi::TextureViewDesc::kKindCube, 6,
                      0x80808080u, GpuState().neutral_cube)) {
      return Fail();
    }
    GpuState().neutral_cube_ready = true;
  }
  return true;
}

bool EnsureOutputSizedTargets(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  OutputTargets& targets = GpuState().output_targets;
  const std::uint32_t width = context.output_width;
  const std::uint32_t height = context.output_height;
  const bool hdr = GpuState().hdr_mode;
  // Forced to 0 while HDR is off, so a change of the configured HDR format does not rebuild
  // targets that do not use it.
  const std::uint32_t hdr_format = hdr ? GpuState().hdr_format : 0;
  const std::uint32_t samples = GpuState().msaa_samples;
  const nrhi::Format output_format = context.output->GetFormat();
  const auto output_format_key = static_cast<std::uint32_t>(output_format);
  // The depth target exists in every configuration, so its pointer stands for "already built"; the
  // other fields are the key the targets were made for.
  if (targets.depth && targets.width == width && targets.height == height && targets.hdr == hdr &&
      targets.hdr_format == hdr_format && targets.samples == samples &&
      targets.output_format == output_format_key) {
    return true;
  }

  // Dropped before the new one is made, so a failed creation leaves a null depth and the check
  // above cannot pass.
  DropDepth(device, targets);
  nrhi::TextureDesc depth;
  depth.kind = nrhi::TextureDesc::kKind2D;
  depth.width = width;
  depth.height = height;
  depth.sample_count = samples;
  depth.format = nrhi::Format::D32_FLOAT;
  depth.usage = nrhi::TextureDesc::kUsageDepthStencil;
  depth.initial_state = nrhi::ResourceState::kDepthWrite;
  depth.clear_depth = 1.0f;
  targets.depth = device.CreateTexture(depth);
  if (!targets.depth) return Fail();
  targets.width = width;
  targets.height = height;

  DropMsaaColor(device, targets);
  if (samples >= 2) {
    // The multisampled target takes the format the scene is drawn in: the HDR format in HDR mode,
    // otherwise the output's own.
    const nrhi::Format scene_format = hdr ? static_cast<nrhi::Format>(hdr_format) : output_format;
    nrhi::TextureDesc color =
        ColorTarget(width, height, scene_format, nrhi::TextureDesc::kUsageRenderTarget, kMsaaClear);
    color.sample_count = samples;
    targets.msaa_color = device.CreateTexture(color);
    if (!targets.msaa_color) {
      // Without HDR there is no simpler path left, so the failure is sticky; with HDR the classic
      // path is still open.
      if (!hdr) return Fail();
      return FallBackToClassic(targets, "HDR MSAA color target");
    }
    nrhi::TextureViewDesc view = PlainView(nrhi::TextureViewDesc::kKind2DMultisample);
    view.mip_count = nrhi::TextureViewDesc::kAllMips;
    targets.msaa_color_view = device.CreateTextureView(targets.msaa_color, view);
    targets.msaa_color_valid = targets.msaa_color_view != nullptr;
  }

  // Runs with HDR off as well, so leaving HDR mode releases the old plane.
  Drop(device, GpuState().hdr_plane_view);
  Drop(device, GpuState().hdr_plane);
  if (hdr &&
      !MakeWithView(device, ColorTarget(width, height, static_cast<nrhi::Format>(hdr_format)),
                    PlainView(), GpuState().hdr_plane, GpuState().hdr_plane_view)) {
    return FallBackToClassic(targets, "HDR scene plane");
  }
  // Reached only when no step above returned early. Width and height were stored earlier, and
  // FallBackToClassic relies on zeroing them to force the rebuild.
  targets.hdr = hdr;
  targets.hdr_format = hdr_format;
  targets.samples = samples;
  targets.output_format = output_format_key;
  return true;
}

// Each helper settles its own failure by dropping a pipeline or clearing a flag, so one effect
// failing does not stop the others from being built.
bool EnsureBlurOutlineTargets(const NativeGuestOutputRenderContext& context) {
  nrhi::Device& device = *context.device;
  const nrhi::Format output_format = context.output->GetFormat();
  EnsurePopupBlurPair(device, output_format);
  EnsureMenuBlurPair(device, context.output_width, context.output_height, output_format);
  EnsureOutlineMask(device, context.output_width, context.output_height);
  return true;
}

}  // namespace sorvane::native_scene
