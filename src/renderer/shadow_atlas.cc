/*
 * Each call of RenderShadowAtlas first writes finished dumps to disk, then gathers casters into a
 * thread-local list, draws that list into three tiles side by side, and blurs the tiles through a
 * scratch texture. Gathering also appends bone palettes to the frame's region of the constant
 * ring, so it must come before the drawing that binds them. The world map is separate and
 * incremental: it keeps its content between calls and gains only new placements until the light
 * rows change. State flags in the shadow targets carry over between calls and decide which
 * transitions the next one issues.
 */
#include "renderer/shadow_atlas.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "capture/recording/char_lighting.h"
#include "capture/recording/recording_state.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/xenos.h"
#include "renderer/binding_layouts.h"
#include "renderer/gpu_state.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/scene_debug_mode.h"
#include "scene/body_query_link.h"
#include "scene/diagnostics/capture_triggers.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::xenos::PrimitiveType;

using qel::graphics::NativeGuestOutputRenderContext;

namespace {

constexpr std::uint32_t kParamConstants = kSceneParamConstants;
constexpr std::uint32_t kParamDiffuse = kSceneParamDiffuse;
constexpr std::uint32_t kParamBones = kSceneParamBones;
constexpr std::uint32_t kParamFrameBlock = kSceneParamCharacter;  // b2
// Upper limit for palette offsets within one frame's part of the constant ring.
constexpr std::uint32_t kRegionSize = 1u << 20;
constexpr std::uint32_t kWorldMapSize = 512;
constexpr std::uint32_t kDumpSlots = 4;

// `item` points into the scene's item vector, so an entry is valid only as long as that scene.
// `palette_offset` counts from the frame's upload base, not from the start of the ring.
struct ShadowCaster {
  const DrawItem* item = nullptr;
  std::uint32_t palette_offset = 0;
  std::uint8_t has_palette = 0;
  float world[16] = {};
  std::uint8_t alpha_tested = 0;
  std::uint32_t reserved = 0;
  nrhi::TextureView* texture_view = nullptr;
};

// The buffer stays mapped and is reused by later recordings. `submission` is the device's
// submission number when the copy was recorded; DrainDumps uses it to tell when the bytes can be
// read.
struct DumpSlot {
  nrhi::Buffer* buffer = nullptr;
  std::uint8_t* mapped = nullptr;
  // The tile size the buffer was made for and the copy was taken at.
  std::uint32_t tile = 0;
  std::uint64_t submission = 0;
};

// Slots from `read_index` up to `count` hold copies not yet written. Both only grow until
// DrainDumps resets them, and `done` blocks further captures until that reset.
struct DumpRing {
  DumpSlot slots[kDumpSlots];
  std::uint32_t count = 0;
  std::uint32_t read_index = 0;
  bool done = false;
};

// `rows` are the light rows the map's present content was drawn with, and `drawn` holds the keys
// of the placements in it. The two are replaced together with a clear of the map.
struct WorldMapState {
  float rows[12] = {};
  std::unordered_set<std::uint64_t> drawn;
  std::uint64_t frame_counter = 0;
};

// The dump readbacks and the world map, a renderer store; its reset destroys
// the readback buffers on the device that made them.
struct ShadowAtlasStore {
  DumpRing dump_ring;
  WorldMapState world_map;
  ~ShadowAtlasStore() {
    for (DumpSlot& slot : dump_ring.slots) {
      if (slot.buffer && GpuState().device) GpuState().device->DestroyBuffer(slot.buffer);
    }
  }
};

ShadowAtlasStore& Store() { return RendererStore<ShadowAtlasStore>(); }
// Per-frame scratch, refilled before each use.
thread_local std::vector<ShadowCaster> casters;
thread_local std::vector<float> palette_scratch;

// Two planes of 3T x T texels at 4 bytes each, raw then blurred. T = 256 gives 24 x 65536 =
// 1572864 bytes.
std::uint64_t DumpBytes(std::uint32_t tile) { return 24ull * tile * tile; }

// Writes finished copies in capture order and never waits for the GPU: the first unfinished slot
// ends the call, and a later frame continues from there.
void DrainDumps(nrhi::Device& device) {
  const bool collecting = GetRecordingState().active.load(std::memory_order_relaxed);
  // The ring restarts only when recording is off and each captured slot is written, so one
  // recording yields at most kDumpSlots files. The buffers stay in their slots for the next
  // recording.
  if (!collecting && Store().dump_ring.read_index == Store().dump_ring.count) {
    Store().dump_ring.count = 0;
    Store().dump_ring.read_index = 0;
    Store().dump_ring.done = false;
  }
  while (Store().dump_ring.read_index < Store().dump_ring.count) {
    DumpSlot& slot = Store().dump_ring.slots[Store().dump_ring.read_index];
    // The completed number must be past the recorded one: a copy recorded at 41 still waits at 41
    // and is written at 42.
    if (device.GetCompletedSubmission() <= slot.submission) return;
    const std::uint64_t bytes = DumpBytes(slot.tile);
    device.InvalidateBufferRange(slot.buffer, 0, bytes);
    const std::filesystem::path dir = GetSnapshotDir();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    const std::filesystem::path path =
        dir / ShadowAtlasDumpName(seconds, Store().dump_ring.read_index, slot.tile);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(slot.mapped), static_cast<std::streamsize>(bytes));
    // Closing flushes the buffered bytes and marks the stream failed if that does not work, so the
    // test below also catches errors that the write itself did not show.
    if (out) out.close();
    if (!out) {
      QEL_LOG_ERROR(qel::log::core(), "native-scene: shadow atlas dump {} could not be written",
                    path.string());
    } else {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: shadow atlas frame {} dumped (raw+blurred planes) -> {}",
                   Store().dump_ring.read_index, path.string());
    }
    // Advances after a failure too. Otherwise an unwritable directory would be retried every frame
    // and hold back the later slots.
    ++Store().dump_ring.read_index;
  }
}

// True when the item is a dynamic caster candidate of the atlas.
// Items carrying the capture exclusion flag are drawn on their own.
bool IsAtlasCandidate(const DrawItem& item) {
  if (item.transparent || item.sky || IsCaptureExcluded(item)) return false;
  // A skinned item without bones does not qualify by its skinning, but may still by one of the
  // other kinds; it is then drawn without a palette.
  return (item.skinned == 1 && !item.bones.empty()) || item.dynobj_kind != kNotDynamicObject ||
         item.fam != kNotCharacter || item.ropa == 1;
}

// Static world geometry for the world-shadow map.
bool IsStaticWorldItem(const DrawItem& item) {
  // The map keeps what is drawn into it, so a moving item would leave its past placements behind.
  // Characters, garments and dynamic objects are therefore turned away here.
  return !item.transparent && !item.sky && !IsCaptureExcluded(item) && !item.water &&
         !item.skinned && !item.ropa && !item.fam && !item.dynobj_kind;
}

void BindMesh(nrhi::Cmd& cmd, const MeshEntry& mesh) {
  cmd.SetVertexBuffer(mesh.vertex_view.buffer, mesh.vertex_view.offset, mesh.vertex_view.size,
                      mesh.vertex_view.stride);
  cmd.SetIndexBuffer(mesh.index_view.buffer, mesh.index_view.offset, mesh.index_view.size);
}

// Returns the draws actually issued. Ranges that are neither triangle lists nor strips are skipped
// and not counted, so the result can be 0 for a non-empty list.
std::uint32_t IssueDraws(nrhi::Cmd& cmd, const std::vector<DrawRange>& draws) {
  std::uint32_t count = 0;
  for (const DrawRange& range : draws) {
    if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) {
      cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    } else if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleStrip)) {
      cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleStrip);
    } else {
      continue;
    }
    cmd.DrawIndexed(range.index_count, range.first_index,
                    static_cast<std::int32_t>(range.base_vertex));
    ++count;
  }
  return count;
}

// Tiles lie side by side from the left: index 2 at tile size 512 covers x from 1024 up to 1536.
// The scissor matches the viewport, so a draw cannot touch the neighbouring cascade.
void SetTile(nrhi::Cmd& cmd, std::uint32_t index, std::uint32_t tile) {
  nrhi::Viewport viewport;
  viewport.x = static_cast<float>(index * tile);
  viewport.width = static_cast<float>(tile);
  viewport.height = static_cast<float>(tile);
  cmd.SetViewport(viewport);
  const nrhi::ScissorRect scissor{static_cast<std::int32_t>(index * tile), 0,
                                  static_cast<std::int32_t>((index + 1) * tile),
                                  static_cast<std::int32_t>(tile)};
  cmd.SetScissor(scissor);
}

// Collects this frame's casters; false when the list stays empty.
void BuildCasterList(const FrameScene& scene, std::uint32_t upload_base,
                     const ShadowBodyOptions& body, bool* any_clip) {
  casters.clear();
  casters.reserve(scene.items.size());
  *any_clip = false;
  const bool entity_fade = QEL_FLAG(sorvane_native_render_scene_entity_fade);
  const bool parity = QEL_FLAG(sorvane_native_render_scene_shadow_caster_parity);
  const BodyQueryLink body_query = CurrentBodyQueryLink();
  const VrItemHooks vr_hooks = CurrentVrItemHooks();
  for (const DrawItem& item : scene.items) {
    if (!IsAtlasCandidate(item)) continue;
    if (item.fam != kNotCharacter) {
      // With the fade setting on, a character that has almost vanished casts no shadow. Items of
      // other kinds are not tested for fade.
      if (entity_fade && EffectiveItemFade(item) < 0.05f) continue;
      if (parity && !item.caster_ctx) continue;
    }
    // Tested before the palette is copied, so that a mesh which cannot be drawn takes no ring
    // space.
    if (GpuState().mesh_store.find(item.mesh) == GpuState().mesh_store.end()) continue;
    ShadowCaster caster;
    caster.item = &item;
    if (item.dynobj_kind == kDynamicObjectAlphaTest) {
      // The view may be null while the texture is not ready; DrawCasters then binds the white
      // texture in its place.
      caster.texture_view = LookupTextureView(item.diffuse);
      caster.alpha_tested = 1;
    }
    const bool own_skater =
        body.vr_active == 1 && item.ctx != 0 && body_query.is_skater_sample_source(item.ctx);
    if (item.skinned == 1 && !item.bones.empty()) {
      const float* source = item.bones.data();
      const std::size_t floats = item.bones.size();
      // The hook receives a writable palette, so it works on a scratch copy and the scene's own
      // bones stay as captured. A bone is 12 floats: 600 floats make 50 bones.
      if (own_skater && body.body_posed == 1) {
        palette_scratch.assign(item.bones.begin(), item.bones.end());
        // Palettes hold at most 512 bones; a larger count reaches the body
        // saturated, which it refuses the same way.
        vr_hooks.prepare_shadow_palette(
            item.ctx, item.mesh, palette_scratch.data(),
            static_cast<std::uint32_t>(
                std::min<std::size_t>(floats / 12, std::numeric_limits<std::uint32_t>::max())));
        source = palette_scratch.data();
      }
      const std::uint64_t length = floats * sizeof(float);
      // Rounds the fill cursor up to the next multiple of 256: 1000 becomes 1024, and 1024 stays.
      // The sum is 64-bit, so a large palette cannot wrap past the limit test below.
      const std::uint64_t offset = (std::uint64_t{GpuState().constant_ring_used} + 255) & ~255ull;
      // A caster whose palette does not fit is left out altogether instead of being drawn
      // unskinned. The cursor has not moved, so a smaller palette later in the list can still fit.
      if (offset + length > kRegionSize) continue;
      std::memcpy(GpuState().constant_ring.mapped + upload_base + offset, source, length);
      GpuState().constant_ring_used = static_cast<std::uint32_t>(offset + length);
      caster.palette_offset = static_cast<std::uint32_t>(offset);
      caster.has_palette = 1;
    }
    std::memcpy(caster.world, item.world, sizeof(caster.world));
    // Set only once the caster is certain to be listed, so that RenderShadowAtlas can skip the
    // clip pass when nothing needs it.
    if (caster.alpha_tested) *any_clip = true;
    casters.push_back(caster);
  }
}

// Draws the casters of one kind, clipped or plain, into the tile the caller has set, and returns
// the number of draws. The caller must have bound the matching pipeline, as this only filters the
// list.
std::uint32_t DrawCasters(nrhi::Cmd& cmd, const FrameScene& scene, std::uint32_t upload_base,
                          std::uint32_t cascade, bool alpha_tested) {
  float sx = 1.0f, sy = 1.0f, ox = 0.0f, oy = 0.0f;
  // Cascade 0 uses the light rows unchanged. Cascades 1 and 2 take scale x, scale y, offset x and
  // offset y from their own row, while rows 0, 3 and 4 give the x, y and depth axes shared by all
  // three.
  if (cascade > 0) {
    const float* reg = scene.shadow_rows[cascade];
    sx = reg[0];
    sy = reg[1];
    ox = reg[2];
    oy = reg[3];
  }
  const float* X = scene.shadow_rows[0];
  const float* Y = scene.shadow_rows[3];
  const float* Z = scene.shadow_rows[4];
  std::uint32_t count = 0;
  for (const ShadowCaster& caster : casters) {
    if ((caster.alpha_tested != 0) != alpha_tested) continue;
    const auto mesh = GpuState().mesh_store.find(caster.item->mesh);
    if (mesh == GpuState().mesh_store.end()) continue;
    // Words 0 to 15 hold the world matrix, 16 to 31 its product with the light rows, and 33 the
    // palette switch; the rest stay zero.
    float words[52] = {};
    std::memcpy(words, caster.world, sizeof(caster.world));
    for (int i = 0; i < 4; ++i) {
      const float a = caster.world[4 * i], b = caster.world[4 * i + 1];
      const float c = caster.world[4 * i + 2], d = caster.world[4 * i + 3];
      // Scaling the light row and adding d times the offset equals scaling and shifting the
      // projected point: for d = 1, a scale of 0.5 and an offset of 0.25, x = 0.4 becomes 0.45. In
      // a matrix whose rows end in 0, 0, 0, 1 the offset enters through the last row alone.
      words[16 + 4 * i] = sx * (a * X[0] + b * X[1] + c * X[2] + d * X[3]) + d * ox;
      words[17 + 4 * i] = sy * (a * Y[0] + b * Y[1] + c * Y[2] + d * Y[3]) + d * oy;
      words[18 + 4 * i] = a * Z[0] + b * Z[1] + c * Z[2] + d * Z[3];
      words[19 + 4 * i] = d;
    }
    words[33] = caster.has_palette ? 1.0f : 0.0f;
    cmd.SetRootConstants(kParamConstants, 52, words, 0);
    // Bound for casters without a palette too; their offset is 0, which gives the start of the
    // frame's region, and word 33 is 0.
    cmd.SetShaderResourceBuffer(kParamBones, GpuState().constant_ring.buffer,
                                std::uint64_t{upload_base} + caster.palette_offset);
    if (caster.alpha_tested) {
      cmd.SetTextureView(kParamDiffuse,
                         caster.texture_view ? caster.texture_view : GpuState().white_texture.view);
    }
    BindMesh(cmd, mesh->second);
    count += IssueDraws(cmd, caster.item->draws);
  }
  return count;
}

struct BlurRow {
  float taps;
  float w0, w1, w2;
};
// One row per cascade, with less blur for each further one. Counting w1 and w2 on both sides of
// the centre, the weights sum to about 1, as in 0.292082 + 2 x (0.233881 + 0.120078), which keeps
// the overall level. The last row has all its weight at the centre.
constexpr BlurRow kBlurTable[3] = {
    {2.0f, 0.292082f, 0.233881f, 0.120078f},
    {1.0f, 0.667243f, 0.166379f, 0.0f},
    {0.0f, 1.0f, 0.0f, 0.0f},
};

// Draws one three-vertex triangle per tile without a vertex buffer. The caller must have set the
// blur pipeline and triangle-list topology, and `source` must already be in the shader-read state
// and differ from `target`.
void BlurPass(nrhi::Cmd& cmd, nrhi::Texture* target, nrhi::TextureView* source, bool horizontal,
              std::uint32_t tile) {
  for (std::uint32_t j = 0; j < 3; ++j) {
    cmd.SetRenderTargets(target, nullptr);
    SetTile(cmd, j, tile);
    const BlurRow& row = kBlurTable[j];
    const float constants[12] = {horizontal ? 1.0f : 0.0f,
                                 horizontal ? 0.0f : 1.0f,
                                 row.taps,
                                 horizontal ? 1.0f : 0.0f,
                                 row.w0,
                                 row.w1,
                                 row.w2,
                                 0.0f,
                                 static_cast<float>(j * tile),
                                 static_cast<float>((j + 1) * tile - 1),
                                 static_cast<float>(tile - 1),
                                 0.0f};
    cmd.SetRootConstants(kParamConstants, 12, constants, 0);
    cmd.SetTextureView(kParamDiffuse, source);
    cmd.Draw(3, 0);
  }
}

// Expects both atlas textures in the shader-read state and returns them to it. It only records the
// copy; DrainDumps writes the file in a later call.
void CaptureDump(nrhi::Device& device, nrhi::Cmd& cmd, const ShadowTargets& targets) {
  if (!GetRecordingState().active.load(std::memory_order_relaxed)) return;
  if (Store().dump_ring.count >= kDumpSlots || Store().dump_ring.done) return;
  DumpSlot& slot = Store().dump_ring.slots[Store().dump_ring.count];
  const std::uint32_t tile = targets.tile_size;
  // A buffer made for another tile size would be overrun (or be short):
  // it is replaced before the copy.
  if (slot.buffer && slot.tile != tile) {
    device.DestroyBuffer(slot.buffer);
    slot.buffer = nullptr;
    slot.mapped = nullptr;
  }
  if (!slot.buffer) {
    nrhi::BufferDesc desc;
    desc.size = DumpBytes(tile);
    desc.memory = nrhi::MemoryKind::kReadback;
    slot.buffer = device.CreateBuffer(desc);
    slot.mapped = slot.buffer ? static_cast<std::uint8_t*>(device.MapBuffer(slot.buffer)) : nullptr;
    if (!slot.mapped) {
      if (slot.buffer) device.DestroyBuffer(slot.buffer);
      slot.buffer = nullptr;
      // A failed allocation or mapping ends capturing until the ring resets, so it is not tried
      // again every frame.
      Store().dump_ring.done = true;
      return;
    }
    slot.tile = tile;
  }
  using State = nrhi::ResourceState;
  cmd.TransitionTexture(targets.atlas_raw, State::kPixelShaderRead, State::kCopySource);
  cmd.TransitionTexture(targets.atlas_blurred, State::kPixelShaderRead, State::kCopySource);
  cmd.FlushBarriers();
  // A row of 3T texels at 4 bytes makes the pitch 12T, and the blurred plane follows at 12T². For
  // T = 256 the pitch is 3072 and the second plane starts at byte 786432.
  cmd.CopyTextureToBuffer(slot.buffer, 0, 12 * tile, targets.atlas_raw, 0, 3 * tile, tile);
  cmd.CopyTextureToBuffer(slot.buffer, 12ull * tile * tile, 12 * tile, targets.atlas_blurred, 0,
                          3 * tile, tile);
  cmd.TransitionTexture(targets.atlas_raw, State::kCopySource, State::kPixelShaderRead);
  cmd.TransitionTexture(targets.atlas_blurred, State::kCopySource, State::kPixelShaderRead);
  cmd.FlushBarriers();
  slot.submission = device.GetCurrentSubmission();
  if (++Store().dump_ring.count == kDumpSlots) Store().dump_ring.done = true;
}

// Redraws the map from empty when the light rows change and otherwise only adds placements it does
// not hold yet, which keeps the cost low for a world that is mostly the same.
void UpdateWorldShadowMap(nrhi::Cmd& cmd, const FrameScene& scene, std::uint32_t upload_base) {
  ShadowTargets& targets = GpuState().shadow_targets;
  const float* rows = &scene.dynobj_shadow_rows[0][0];
  bool changed = true;
  if (targets.world_map_primed) {
    changed = false;
    for (int i = 0; i < 12; ++i) {
      const float old = Store().world_map.rows[i];
      // The tolerance is 0.0001 of the old value, with 1 as the least base: 0.02 for 200, but
      // 0.0001 for 0.5. The old rows are those of the last clear, not of the last frame, so slow
      // drift adds up until it triggers a redraw.
      if (std::fabs(rows[i] - old) > std::max(std::fabs(old), 1.0f) * 0.0001f) changed = true;
    }
  }
  ++Store().world_map.frame_counter;
  // With unchanged rows, only every fourth call looks for new meshes, so a streamed-in mesh may
  // appear in the map a few calls late.
  if (!changed && Store().world_map.frame_counter % 4 != 0) return;
  using State = nrhi::ResourceState;
  if (targets.world_map_in_shader_read) {
    cmd.TransitionTexture(targets.world_map, State::kPixelShaderRead, State::kRenderTarget);
    cmd.FlushBarriers();
    targets.world_map_in_shader_read = false;
  }
  if (changed) {
    const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    cmd.ClearColor(targets.world_map, clear);
    std::memcpy(Store().world_map.rows, rows, sizeof(Store().world_map.rows));
    // The keys must go with the cleared content; a key left behind would keep its mesh out of the
    // redrawn map.
    Store().world_map.drawn.clear();
    if (!targets.world_map_primed) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: world-shadow map primed (dynobj c5/c6/c7 rows)");
      targets.world_map_primed = true;
    }
  }
  cmd.SetRenderTargets(targets.world_map, nullptr);
  cmd.SetBindingLayout(GpuState().scene_layout);
  cmd.SetPipeline(GpuState().shadow.caster);
  cmd.SetConstantBuffer(kParamFrameBlock, GpuState().constant_ring.buffer, upload_base);
  nrhi::Viewport viewport;
  viewport.width = static_cast<float>(kWorldMapSize);
  viewport.height = static_cast<float>(kWorldMapSize);
  cmd.SetViewport(viewport);
  cmd.SetScissor(
      {0, 0, static_cast<std::int32_t>(kWorldMapSize), static_cast<std::int32_t>(kWorldMapSize)});
  const float* c5 = scene.dynobj_shadow_rows[0];
  const float* c6 = scene.dynobj_shadow_rows[1];
  const float* c7 = scene.dynobj_shadow_rows[2];
  for (const DrawItem& item : scene.items) {
    if (!IsStaticWorldItem(item)) continue;
    const auto mesh = GpuState().mesh_store.find(item.mesh);
    if (mesh == GpuState().mesh_store.end()) continue;
    // The key is recorded only after the mesh was found, so a mesh not loaded yet gets another try
    // later. The fingerprint and matrix are part of the key, so changed mesh data or a new
    // placement is drawn again.
    if (!Store()
             .world_map.drawn
             .insert(WorldShadowDrawKey(item.mesh, mesh->second.fingerprint, item.world))
             .second) {
      continue;
    }
    float words[52] = {};
    std::memcpy(words, item.world, sizeof(item.world));
    for (int i = 0; i < 4; ++i) {
      const float* r = &item.world[4 * i];
      // The same product as in DrawCasters without cascade scale and offset. Word 33 stays 0, so
      // these draws use no palette.
      words[16 + 4 * i] = r[0] * c5[0] + r[1] * c5[1] + r[2] * c5[2] + r[3] * c5[3];
      words[17 + 4 * i] = r[0] * c6[0] + r[1] * c6[1] + r[2] * c6[2] + r[3] * c6[3];
      words[18 + 4 * i] = r[0] * c7[0] + r[1] * c7[1] + r[2] * c7[2] + r[3] * c7[3];
      words[19 + 4 * i] = r[3];
    }
    cmd.SetRootConstants(kParamConstants, 52, words, 0);
    cmd.SetShaderResourceBuffer(kParamBones, GpuState().constant_ring.buffer, upload_base);
    BindMesh(cmd, mesh->second);
    IssueDraws(cmd, item.draws);
  }
  cmd.TransitionTexture(targets.world_map, State::kRenderTarget, State::kPixelShaderRead);
  cmd.FlushBarriers();
  targets.world_map_in_shader_read = true;
}

}  // namespace

nrhi::TextureView* LookupTextureView(std::uint32_t guest_address) {
  if (guest_address == 0) return nullptr;
  const auto found = GpuState().tex_store.find(guest_address);
  if (found == GpuState().tex_store.end() || !found->second.valid) return nullptr;
  return found->second.view;
}

std::string ShadowAtlasDumpName(std::int64_t seconds, std::uint32_t slot, std::uint32_t tile) {
  // Seconds 1000, slot 2 and tile 512 give "shadow_atlas_1000_f2_1536x512_rg16.bin". The slot
  // number keeps apart dumps written within the same second.
  return "shadow_atlas_" + std::to_string(seconds) + "_f" + std::to_string(slot) + "_" +
         std::to_string(3 * tile) + "x" + std::to_string(tile) + "_rg16.bin";
}

std::uint64_t WorldShadowDrawKey(std::uint32_t mesh, std::uint64_t fingerprint,
                                 const float (&world)[16]) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h = (std::uint64_t{mesh} ^ fingerprint ^ 0x14650fb0739d0383ull) * kPrime;
  unsigned char bytes[sizeof(world)];
  // Hashes the bit patterns of the floats, so 0.0 and -0.0 give different keys. The products wrap
  // modulo 2^64, which unsigned arithmetic defines.
  std::memcpy(bytes, world, sizeof(bytes));
  for (unsigned char byte : bytes) h = (h ^ byte) * kPrime;
  return h;
}

bool RenderShadowAtlas(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                       std::uint32_t upload_base, std::int32_t debug_mode,
                       const ShadowBodyOptions& body, std::uint32_t* draw_count) {
  if (draw_count) *draw_count = 0;
  if (!context.device || !context.cmd) return false;
  nrhi::Device& device = *context.device;
  nrhi::Cmd& cmd = *context.cmd;
  // Runs before the drawing conditions are tested, so that earlier captures still reach the disk
  // when shadows are switched off.
  DrainDumps(device);

  ShadowTargets& targets = GpuState().shadow_targets;
  const bool shadows = QEL_FLAG(sorvane_native_render_scene_shadows);
  // Requires the whole region to lie inside the ring; the palette copy then needs to check only
  // its offset against the region size.
  const bool ring = GpuState().constant_ring.buffer && GpuState().constant_ring.mapped &&
                    upload_base <= UploadRing::kSize - kRegionSize;
  bool drawn = false;
  std::uint32_t draws = 0;
  const bool gate =
      shadows && debug_mode == kSceneDebugOff && scene.shadow_rows_valid && targets.atlas_raw &&
      targets.atlas_scratch && targets.atlas_blurred && targets.atlas_raw_view &&
      targets.atlas_scratch_view && targets.atlas_blurred_view && GpuState().shadow.caster &&
      GpuState().shadow.caster_clip && GpuState().shadow.blur && ring && targets.tile_size > 0;
  bool any_clip = false;
  if (gate) BuildCasterList(scene, upload_base, body, &any_clip);
  // Without casters the atlas is neither cleared nor transitioned. It keeps its old content, and
  // the false result tells the caller not to sample it.
  if (gate && !casters.empty()) {
    using State = nrhi::ResourceState;
    const std::uint32_t tile = targets.tile_size;
    // The flag is false until the first completed pass, in which case the textures are used as
    // render targets without a transition.
    if (targets.atlas_in_shader_read) {
      for (nrhi::Texture* texture :
           {targets.atlas_raw, targets.atlas_scratch, targets.atlas_blurred})
        cmd.TransitionTexture(texture, State::kPixelShaderRead, State::kRenderTarget);
      cmd.FlushBarriers();
      targets.atlas_in_shader_read = false;
    }
    const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    cmd.ClearColor(targets.atlas_raw, clear);
    cmd.SetRenderTargets(targets.atlas_raw, nullptr);
    cmd.SetBindingLayout(GpuState().scene_layout);
    cmd.SetPipeline(GpuState().shadow.caster);
    cmd.SetConstantBuffer(kParamFrameBlock, GpuState().constant_ring.buffer, upload_base);
    for (std::uint32_t k = 0; k < 3; ++k) {
      SetTile(cmd, k, tile);
      // Set again for each tile because the clip pass of the tile before may have left its own
      // pipeline bound.
      cmd.SetPipeline(GpuState().shadow.caster);
      draws += DrawCasters(cmd, scene, upload_base, k, false);
      if (any_clip) {
        cmd.SetPipeline(GpuState().shadow.caster_clip);
        draws += DrawCasters(cmd, scene, upload_base, k, true);
      }
    }

    cmd.TransitionTexture(targets.atlas_raw, State::kRenderTarget, State::kPixelShaderRead);
    cmd.FlushBarriers();
    cmd.SetPipeline(GpuState().shadow.blur);
    cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    // The horizontal pass reads the raw atlas and the vertical pass reads the scratch result, each
    // after a transition, since a texture cannot be sampled while it is the render target.
    BlurPass(cmd, targets.atlas_scratch, targets.atlas_raw_view, true, tile);
    cmd.TransitionTexture(targets.atlas_scratch, State::kRenderTarget, State::kPixelShaderRead);
    cmd.FlushBarriers();
    BlurPass(cmd, targets.atlas_blurred, targets.atlas_scratch_view, false, tile);
    cmd.TransitionTexture(targets.atlas_blurred, State::kRenderTarget, State::kPixelShaderRead);
    cmd.FlushBarriers();
    targets.atlas_in_shader_read = true;
    // The list can be non-empty and still issue nothing, for example when all its ranges have
    // other primitive types, so the draws decide the result.
    drawn = draws > 0;
    CaptureDump(device, cmd, targets);
  }

  // Does not depend on the atlas: the map is also extended in a frame without casters. It binds
  // its own layout, pipeline and constants, so it needs no state from the passes above.
  if (debug_mode == kSceneDebugOff && targets.world_map && GpuState().shadow.caster && ring &&
      scene.dynobj_shadow_valid && shadows && QEL_FLAG(sorvane_native_render_scene_dynobj_v2)) {
    UpdateWorldShadowMap(cmd, scene, upload_base);
  }
  if (draw_count) *draw_count = draws;
  return drawn;
}

}  // namespace sorvane::native_scene
