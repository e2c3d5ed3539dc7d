/*
 * Draws one scene item through the pass's command list and tallies what happened to it. An item
 * passes four stages: its mesh is found or decoded, its textures are chosen, its transform and
 * root constants are built, and its index ranges are submitted. A missing mesh, a held diffuse or
 * a VR rule ends it early with nothing drawn. The stages share SceneItemContext, whose decode
 * count, bound pipeline and draw count carry over from item to item, and this frame's slice of the
 * constant ring, which fills as items upload to it.
 */
#include "renderer/scene/scene_item_draw.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "capture/recording/char_lighting.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/xenos.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/hooks/vr_frame_link.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/mesh_index_bounds.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_material.h"
#include "renderer/scene/scene_item_words.h"
#include "renderer/scene/scene_ring.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

using qel::graphics::xenos::PrimitiveType;

namespace {

constexpr std::uint32_t kParamRootConstants = kSceneParamConstants;
constexpr std::uint32_t kParamDiffuse = kSceneParamDiffuse;
constexpr std::uint32_t kParamLightmap = kSceneParamLightmap;
constexpr std::uint32_t kParamBones = kSceneParamBones;
constexpr std::uint32_t kParamMacro = kSceneParamMacro;
constexpr std::uint32_t kParamDecalNormal = kSceneParamDecalNormal;
constexpr std::uint32_t kParamCubeShadow = kSceneParamCubeAtlas;
constexpr std::uint32_t kParamMaps = kSceneParamMaps;
constexpr std::uint32_t kParamCharacter = kSceneParamCharacter;
constexpr std::size_t kLoggedFailureKeys = 32;
// Counted from the first request: a diffuse first asked for in frame 100 hides its item in frames
// 100 to 119, and frame 120 draws it, white if need be.
constexpr std::uint64_t kFirstDiffuseHoldFrames = 20;
// Depth given to the sky in stereo, just under 1 so that rounding does not push it past the far
// plane.
constexpr float kFarPlaneDepth = 0.999999f;

// The draw counters and the meshes whose failures were logged, a renderer
// store.
struct SceneItemDrawStore {
  std::atomic<std::uint64_t> counters[static_cast<std::size_t>(ItemDrawCounter::kCount)] = {};
  std::unordered_set<std::uint32_t> logged_decode_failures;
  std::unordered_set<std::uint32_t> logged_clipped_meshes;
};

SceneItemDrawStore& Store() { return RendererStore<SceneItemDrawStore>(); }

std::unordered_set<std::uint32_t>& LoggedDecodeFailures() { return Store().logged_decode_failures; }

std::unordered_set<std::uint32_t>& LoggedClippedMeshes() { return Store().logged_clipped_meshes; }

// Once per mesh (the item is drawn every frame), for the first 32 meshes.
void WarnClippedSubDraws(const DrawItem& item, std::uint32_t clipped, std::uint32_t buffer_indices,
                         std::uint64_t worst_end) {
  // The size is tested before the insert, so a full set takes no further keys; insert reports
  // false for a mesh already logged.
  auto& logged = LoggedClippedMeshes();
  if (logged.size() >= kLoggedFailureKeys || !logged.insert(item.mesh).second) return;
  QEL_LOG_WARN(qel::log::core(),
               "native-scene: mesh {:08X} clipped {} sub-draws reading past its {} indices "
               "(up to index {}) ib {:08X}",
               item.mesh, clipped, buffer_indices, worst_end, item.ib_addr);
}

void Count(ItemDrawCounter which, std::uint64_t amount = 1) {
  ItemDrawCount(which).fetch_add(amount, std::memory_order_relaxed);
}

// Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends with the
// value stored or with one at least as large already there.
void RaiseMax(ItemDrawCounter which, std::uint64_t value) {
  std::atomic<std::uint64_t>& max = ItemDrawCount(which);
  std::uint64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Determinant of the upper-left 3x3, with the translation in words 12 to 14 left out. Its sign
// tells a mirrored transform: scaling x by -1 gives -1.
float Determinant3(const float (&m)[16]) {
  return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
         m[2] * (m[4] * m[9] - m[5] * m[8]);
}

void DeferMesh() {
  Count(ItemDrawCounter::kMeshesDeferred);
  FrameCount(FrameCounter::kMeshDeferred).fetch_add(1, std::memory_order_relaxed);
}

// The resident mesh to draw, decoding it now when the item may;
// null when the item is skipped this frame.
MeshEntry* ResidentMesh(SceneItemContext& ctx, const DrawItem& item, bool decode_inline,
                        bool no_requeue) {
  const bool decode_now = IsCaptureExcluded(item);
  auto found = ctx.gpu.mesh_store.find(item.mesh);
  MeshEntry* entry = found == ctx.gpu.mesh_store.end() ? nullptr : &found->second;
  // A retained item accepts a mesh only with its exact fingerprint and neither decodes nor queues
  // one; without a match it is skipped.
  if (item.retained) return entry && entry->fingerprint == item.fp ? entry : nullptr;
  // The stored mesh no longer matches the item. An item that decodes inline drops it and decodes
  // below; others keep drawing the old mesh and, unless no_requeue is set, ask for a new one
  // meanwhile. With the setting off the old mesh is used as it is.
  if (entry && entry->fingerprint != item.fp &&
      QEL_FLAG(sorvane_native_render_scene_mesh_revalidate)) {
    if (decode_now || decode_inline) {
      // The buffers are handed over before the erase, which destroys the entry naming them.
      RetireBuffer(ctx.gpu.device, entry->vertex_buffer);
      RetireBuffer(ctx.gpu.device, entry->index_buffer);
      ctx.gpu.mesh_store.erase(found);
      entry = nullptr;
    } else if (!no_requeue) {
      EnqueueMeshDecode(item.mesh);
    }
  }
  if (entry) return entry;
  if (!decode_now && !decode_inline) {
    EnqueueMeshDecode(item.mesh);
    DeferMesh();
    return nullptr;
  }
  // The budget binds capture-excluded items too. With a budget of 2, the third inline decode of a
  // frame is put off: the item is neither drawn nor queued, and its next draw tries again.
  if (ctx.mesh_decode_budget > 0 && ctx.inline_decodes >= ctx.mesh_decode_budget) {
    DeferMesh();
    return nullptr;
  }
  ++ctx.inline_decodes;
  const std::int64_t start = Now();
  MeshEntry decoded;
  const bool ok = GetResourceDecoders().decode_mesh(ctx.gpu.device, ctx.guest_memory, item, decoded,
                                                    nullptr, nullptr);
  // Clamped before the cast, since a negative difference would become a huge unsigned number.
  const std::uint64_t took = static_cast<std::uint64_t>(std::max<std::int64_t>(0, Now() - start));
  Count(ItemDrawCounter::kInlineDecodeNsSum, took);
  Count(ItemDrawCounter::kInlineDecodes);
  RaiseMax(ItemDrawCounter::kInlineDecodeNsMax, took);
  if (!ok) {
    // Buffers left by the failed decode are retired here, as no store entry will hold them. The
    // next draw of the item tries again.
    RetireBuffer(ctx.gpu.device, decoded.vertex_buffer);
    RetireBuffer(ctx.gpu.device, decoded.index_buffer);
    Count(ItemDrawCounter::kDecodeFailures);
    FrameCount(FrameCounter::kDecodeFail).fetch_add(1, std::memory_order_relaxed);
    auto& logged = LoggedDecodeFailures();
    if (logged.size() < kLoggedFailureKeys && logged.insert(item.mesh).second) {
      QEL_LOG_WARN(qel::log::core(),
                   "native-scene: DecodeMesh FAILED mesh={:08X} vb={:08X} fmt={} stride={}",
                   item.mesh, item.vb_addr, item.pos_fmt, item.stride);
    }
    return nullptr;
  }
  // Later draws compare this fingerprint with the item's to notice a changed mesh.
  decoded.fingerprint = item.fp;
  MeshEntry& placed = ctx.gpu.mesh_store[item.mesh];
  placed = std::move(decoded);
  return &placed;
}

// The opaque pipeline by culling need.
void ChooseOpaquePipeline(SceneItemContext& ctx, const DrawItem& item, const MeshEntry& entry,
                          bool skater_source) {
  const bool first_person = QEL_FLAG(sorvane_vr_first_person_body).load();
  // The player's own garments in first person do not count as faded below, so a fade does not keep
  // them from the opaque pipelines.
  const bool own_garment = ctx.vr_views.valid && item.ropa && skater_source && first_person;
  const bool character_fam = item.fam == kCharacterDefault || item.fam == kCharacterOther ||
                             item.fam == kCharacterVorozeRerev || item.fam == kCharacterVehicle;
  const bool faded_character = !own_garment && character_fam && ctx.debug_view == kSceneDebugOff &&
                               EffectiveItemFade(item) < 0.999f &&
                               QEL_FLAG(sorvane_native_render_scene_entity_fade);
  const bool lit_hair = (item.fam == kCharacterHair || item.fam == kCharacterDefaultHair) &&
                        item.char_lighting[14][1] > 0.0f;
  const bool reflective_trans = item.env_kind == kEnvironmentReflectiveTrans &&
                                ctx.debug_view == kSceneDebugOff && ctx.scene->shadow_rows_valid;
  // These items keep the pipeline already bound, as does every item when the culling pipeline does
  // not exist. current_pipeline is left alone too, so it must name what is really bound.
  if (!ctx.depth_test || item.transparent || item.water || lit_hair || reflective_trans ||
      faded_character || !ctx.gpu.pso_opaque_cull_back) {
    return;
  }
  const float det = Determinant3(item.world);
  const bool cullable =
      QEL_FLAG(sorvane_native_render_scene_backface_cull) && IsSheetFamily(item.env_kind);
  // A mirrored world (negative determinant) reverses the winding, and culling would then remove
  // the faces turned to the camera, so such items are drawn unculled. A mesh marked cull_back
  // needs only the sign; others also need the setting and a sheet family.
  const bool cull = entry.cull_back ? det >= 0.0f : cullable && det >= 0.0f;
  nrhi::Pipeline* pipeline = cull ? ctx.gpu.pso_opaque_cull_back : ctx.gpu.pso_opaque;
  if (pipeline != ctx.current_pipeline) {
    ctx.cmd->SetPipeline(pipeline);
    ctx.current_pipeline = pipeline;
  }
}

// The bones binding to the item's palette in the constant ring, or to
// offset 0.
void BindPalette(SceneItemContext& ctx, const DrawItem& item, const float* bones) {
  UploadRing& ring = ctx.gpu.constant_ring;
  const bool wants = item.skinned && !item.bones.empty();
  if (wants && ring.mapped) {
    // Rounded up to the next multiple of 256: with 300 bytes used, the palette starts at 512.
    const std::uint32_t off = (ctx.gpu.constant_ring_used + 255u) & ~255u;
    // The size comes from the item but the data from the VR hook, so `bones` must point to at
    // least item.bones.size() floats.
    const std::uint64_t size = item.bones.size() * sizeof(float);
    // Offsets count from this frame's slice; writing past its end would reach another frame's
    // data.
    if (off + size <= UploadRing::kSliceSize) {
      std::memcpy(ring.mapped + ctx.ring_slice_base + off, bones, size);
      ctx.gpu.constant_ring_used = off + static_cast<std::uint32_t>(size);
      ctx.cmd->SetShaderResourceBuffer(kParamBones, ring.buffer, ctx.ring_slice_base + off);
      return;
    }
  }
  if (ring.buffer) ctx.cmd->SetShaderResourceBuffer(kParamBones, ring.buffer, 0);
  if (wants) Count(ItemDrawCounter::kPalettesWithoutRoom);
}

void SetMatrix(float* words, const Matrix& m) { std::memcpy(words, m.m, sizeof(m.m)); }

// The character lighting rows into the constant ring, bound at binding 9;
// false (nothing bound) when the slice has no room.
bool UploadCharacterBlock(SceneItemContext& ctx, const DrawItem& item) {
  UploadRing& ring = ctx.gpu.constant_ring;
  if (!ring.mapped) return false;
  const std::uint32_t off = (ctx.gpu.constant_ring_used + 255u) & ~255u;
  // The whole 512-byte span must fit although 288 bytes are copied: 288 rounds up to 512 in the
  // ring's 256-byte steps, so the next upload starts aligned.
  if (off + kCharacterBlockSpan > UploadRing::kSliceSize) return false;
  static_assert(sizeof(item.char_lighting) == kCharacterBlockBytes);
  std::memcpy(ring.mapped + ctx.ring_slice_base + off, item.char_lighting, kCharacterBlockBytes);
  ctx.gpu.constant_ring_used = off + kCharacterBlockSpan;
  ctx.cmd->SetConstantBuffer(kParamCharacter, ring.buffer, ctx.ring_slice_base + off);
  Count(ItemDrawCounter::kCharacterBlocks);
  return true;
}

// An entry without a view counts as missing. With a null fallback the result can be null, so test
// it before binding.
nrhi::TextureView* ViewOr(const TextureEntry* entry, nrhi::TextureView* fallback) {
  return entry && entry->view ? entry->view : fallback;
}

}  // namespace

std::atomic<std::uint64_t>& ItemDrawCount(ItemDrawCounter which) {
  return Store().counters[static_cast<std::size_t>(which)];
}

void DebugMeshColor(std::uint32_t mesh, float rgb[3]) {
  // The low four bits are dropped, the product wraps at 32 bits, and its three low bytes become
  // the colour. Mesh 0x10 gives 0x9E3779B1: red 0xB1 / 255 = 0.69, green 0x79 / 255 = 0.47, blue
  // 0x37 / 255 = 0.22. Keys differing only in those four bits share a colour.
  const std::uint32_t h = (mesh >> 4) * 0x9E3779B1u;
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<float>((h >> (8 * i)) & 0xFF) / 255.0f;
}

bool IsReflectorItem(const DrawItem& item, float family_code, float overlay_w) {
  if (item.skinned) return false;
  if (item.water) return true;
  const bool family = item.env_kind == kEnvironmentReflective ||
                      item.env_kind == kEnvironmentReflectiveSimple ||
                      item.env_kind == kEnvironmentReflectiveTrans;
  // The thresholds sit between whole codes. FillMaterialConstants writes minus the family, so
  // below -4.5 rules out the 0 left when no branch applies; an overlay above 2.5 is code 3 or 4,
  // meaning an extra mask was served. A family 5 item showing a decal has 1 or 2 there and is not
  // recorded.
  return family && family_code < -4.5f && overlay_w > 2.5f;
}

// The stages run in a fixed order, as each needs an earlier result: culling reads the mesh entry,
// the constants read the chosen textures, and the reflector record needs the finished constants
// and views.
void DrawSceneItem(SceneItemContext& ctx, const DrawItem& item) {
  const std::int64_t t0 = ctx.perf_items ? Now() : 0;
  // Whether the item is the VR player's skater decides the VR hooks below.
  const VrItemHooks& vr_hooks = ctx.vr_item_hooks;
  const VrItemIdentity vr_id = vr_hooks.vr_identity_of(ctx, item);
  const bool skater_source = vr_id.skater_source;
  // The player's garments (or every garment, by setting) decode inline;
  // skinned, excluded and garment meshes are never queued again.
  const bool decode_inline =
      item.ropa && (skater_source || QEL_FLAG(sorvane_native_render_scene_ropa_inline));
  const bool no_requeue = item.skinned || IsCaptureExcluded(item) || item.ropa;
  // Mesh residency.
  MeshEntry* entry = ResidentMesh(ctx, item, decode_inline, no_requeue);
  if (!entry) return;
  entry->last_used_frame = ctx.frame_number;
  const std::int64_t t1 = ctx.perf_items ? Now() : 0;

  ChooseOpaquePipeline(ctx, item, *entry, skater_source);

  // Diffuse first (its hold), then the other material slots.
  bool pending = false;
  // Each serve call resets `pending`, so the diffuse's state is copied out for the hold below
  // before later slots overwrite it.
  bool diffuse_pending = false;
  const SlotServing serving{item.mesh, item.retained != 0, ctx.guest_memory, ctx.frame_number,
                            &pending};
  const SlotServer serve = [&](std::uint32_t object, std::uint32_t slot) {
    pending = false;
    const TextureEntry* served = ResolveSlotTexture(serving, object, slot);
    if (slot == 0) diffuse_pending = pending;
    return served;
  };
  const WordServer words = [&](const std::uint32_t(&w)[6], std::uint64_t site) {
    return ServeWordTexture(w, site, item.retained != 0, ctx.guest_memory, ctx.frame_number);
  };
  const CubeServer cube = [&](std::uint32_t key) -> const TextureEntry* {
    auto found = ctx.gpu.cube_store.find(key);
    // An unknown cube is queued unless the item is retained; a known but invalid one is not queued
    // again. In both cases null makes ChooseItemTextures keep the neutral cube.
    if (found == ctx.gpu.cube_store.end()) {
      if (!item.retained) EnqueueCubeDecode(key);
      return nullptr;
    }
    if (!found->second.valid) return nullptr;
    found->second.last_used_frame = ctx.frame_number;
    return &found->second;
  };
  const TextureEntry* diffuse = ServeItemDiffuse(item, serve, words);
  if (diffuse_pending && item.diffuse != 0 && !item.retained && diffuse == &ctx.gpu.white_texture) {
    // try_emplace keeps the frame already stored for the key, so the hold runs out instead of
    // restarting with each draw. Returning here, before any upload, a held item takes no ring
    // space.
    auto [first, inserted] = ctx.gpu.tex_first_request.try_emplace(item.diffuse, ctx.frame_number);
    (void)inserted;
    if (ctx.frame_number - first->second < kFirstDiffuseHoldFrames) {
      Count(ItemDrawCounter::kHeldForTexture);
      return;
    }
  }
  MaterialFrame material;
  material.scene = ctx.scene;
  material.debug_view = ctx.debug_view;
  material.output_height = ctx.output ? ctx.output->output_height : 0;
  material.frame_number = ctx.frame_number;
  material.shader_time = ctx.shader_time;
  material.baked_shade_valid = ctx.baked_shade != nullptr;
  material.guest_memory = ctx.guest_memory;
  const ItemTextures textures = ChooseItemTextures(material, item, diffuse, serve, words, cube);
  if (textures.flat_reflector) Count(ItemDrawCounter::kFlatReflectors);
  if ((item.env_kind == kEnvironmentReflective || item.env_kind == kEnvironmentReflectiveSimple) &&
      !textures.flat_reflector)
    Count(ItemDrawCounter::kReflectivePairs);
  SceneRingItem* const ring_row = SceneRingRow(item);
  if (ring_row) {
    const auto fp = [](const TextureEntry* served) -> std::uint64_t {
      return served && served->valid ? served->fingerprint : 0;
    };
    ring_row->fp_diffuse = fp(textures.diffuse);
    ring_row->fp_lightmap = fp(textures.lightmap);
    ring_row->fp_macro = fp(textures.macro);
    ring_row->fp_decal = fp(textures.decal);
  }
  const std::int64_t t2 = ctx.perf_items ? Now() : 0;

  // The world transform, as the VR hooks adjust it.
  const FrameScene& scene = *ctx.scene;
  // The matrices, each eye's world and the garment blend all start from this adjusted copy, not
  // from item.world.
  Matrix world;
  std::memcpy(world.m, item.world, sizeof(world.m));
  vr_hooks.adjust_vr_item_world(ctx, item, vr_id, world);
  if (item.sky) {
    // The dome follows the camera in x and z, while its height comes from the scene.
    world.m[12] += scene.cam[0];
    world.m[13] += scene.sky_height;
    world.m[14] += scene.cam[2];
  }
  Matrix view_proj;
  std::memcpy(view_proj.m, scene.view_proj, sizeof(view_proj.m));

  BindPalette(ctx, item, vr_hooks.adjust_vr_item_palette(ctx, item, vr_id));

  // Constants: the character block first (it gives the branch code).
  const bool character_block = ctx.debug_view == kSceneDebugOff && item.fam != kNotCharacter &&
                               item.char_lighting[14][1] > 0.0f && UploadCharacterBlock(ctx, item);
  // Zeroed because FillMaterialConstants leaves the words it has no value for untouched, some misc
  // words for instance.
  float constants[kItemConstantWords] = {};
  SetMatrix(constants + kItemWorldWord, world);
  SetMatrix(constants + kItemMvpWord, MulMatrix4x4(world, view_proj));
  FillMaterialConstants(material, item, textures, character_block, constants);
  // Comes after the fill so that the rules see the final tint, branch code and overlay; false
  // drops the item before anything is recorded or drawn.
  if (!vr_hooks.apply_vr_head_rules(ctx, item, vr_id, constants)) return;
  // -30, -31 and -32 are the exact water branches set by FillMaterialConstants; legacy water sets
  // none of them and is not counted.
  if (item.water && constants[kItemCamPosWord + 3] <= -30.0f &&
      constants[kItemCamPosWord + 3] >= -32.0f) {
    Count(ItemDrawCounter::kWaterDraws);
  }

  nrhi::TextureView* white = ctx.gpu.white_texture.view;
  nrhi::TextureView* const macro_view = ViewOr(textures.macro, white);
  // Flag 8 marks a dynamic object that uses the baked-shade map, which then takes the decal's
  // place in the pair.
  const bool baked = (textures.flags & 8) != 0 && textures.flags != 0 && ctx.baked_shade;
  nrhi::TextureView* first = baked ? ctx.baked_shade : ViewOr(textures.decal, white);
  nrhi::TextureView* const normal_view =
      textures.normal_ok ? ViewOr(textures.normal, white) : white;

  // Reflective items are recorded for the reflection pass.
  if (ctx.collect_reflectors && ctx.reflectors &&
      IsReflectorItem(item, constants[kItemCamPosWord + 3], constants[kItemOverlayWord + 3])) {
    ReflectorRecord& record = ctx.reflectors->emplace_back();
    std::memcpy(record.constants, constants, sizeof(record.constants));
    record.macro = macro_view;
    record.decal = first;
    record.normal = normal_view;
    record.mesh = item.mesh;
    record.fp = item.fp;
    // Kept by address, so the item must outlive every use of the reflector list.
    record.item = &item;
  }

  // Constants and textures.
  const std::int64_t t3 = ctx.perf_items ? Now() : 0;
  nrhi::Cmd& cmd = *ctx.cmd;
  cmd.SetRootConstants(kParamRootConstants, kItemConstantWords, constants, 0);
  if (nrhi::TextureView* view = ViewOr(textures.diffuse, white))
    cmd.SetTextureView(kParamDiffuse, view);
  if (nrhi::TextureView* view = ViewOr(textures.lightmap, white))
    cmd.SetTextureView(kParamLightmap, view);
  if (macro_view) cmd.SetTextureView(kParamMacro, macro_view);
  // Always the full pair: a table of one would leave t5 to whatever the
  // descriptor heap held there.
  if (first) cmd.SetTextureViewPair(kParamDecalNormal, first, normal_view);
  nrhi::TextureView* cube_view = ViewOr(textures.cube, nullptr);
  nrhi::TextureView* atlas_view = ctx.shadow_atlas ? ctx.shadow_atlas : white;
  if (cube_view && atlas_view) cmd.SetTextureViewPair(kParamCubeShadow, cube_view, atlas_view);
  // The three maps are bound together or not at all, with white filling the gaps.
  if (textures.flags != 0 || textures.water_detail_ok || textures.water_spec_ok) {
    nrhi::TextureView* const maps[3] = {ViewOr(textures.detail, white),
                                        ViewOr(textures.spec, white),
                                        ctx.static_sun ? ctx.static_sun : white};
    if (maps[0] && maps[1] && maps[2]) cmd.SetTextureViews(kParamMaps, maps, 3);
  }

  // A blended garment draws from the vertex ring, else the mesh's own buffer.
  const VertexBufferView& vb = entry->vertex_view;
  // When the hook does not blend the garment, the decoded buffer is bound with its own stride. The
  // index buffer is the mesh's in both cases, so blended vertices must keep the mesh's vertex
  // order.
  const GarmentVertices garment = vr_hooks.blend_garment(ctx, item, *entry, world, skater_source);
  if (garment.used) {
    cmd.SetVertexBuffer(ctx.gpu.vertex_ring.buffer, garment.offset, garment.bytes, kGarmentStride);
  } else {
    cmd.SetVertexBuffer(vb.buffer, vb.offset, vb.size, vb.stride);
  }
  const IndexBufferView& ib = entry->index_view;
  cmd.SetIndexBuffer(ib.buffer, ib.offset, ib.size);

  const VrFrameViews& vr = ctx.vr_views;
  const std::uint32_t output_height = ctx.output ? ctx.output->output_height : 0;
  // The devices enable no robust buffer access: an index fetched past the
  // buffer is undefined on a real GPU.
  const std::uint32_t buffer_indices = ib.size / 2;
  std::uint32_t clipped = 0;
  std::uint64_t worst_end = 0;
  for (const DrawRange& range : item.draws) {
    if (range.prim != static_cast<std::uint32_t>(PrimitiveType::kTriangleList) &&
        range.prim != static_cast<std::uint32_t>(PrimitiveType::kTriangleStrip)) {
      continue;
    }
    const std::uint32_t index_count = IndicesInsideBuffer(range, buffer_indices);
    if (index_count != range.index_count) {
      ++clipped;
      // Summed in 64 bits, as a 32-bit sum could wrap and hide the overrun. With 300 indices in
      // the buffer, a range of 90 starting at 240 ends at 330.
      worst_end = std::max(worst_end, std::uint64_t{range.first_index} + range.index_count);
    }
    if (index_count == 0) continue;
    if (range.prim == static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) {
      cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    } else {
      cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleStrip);
    }
    const auto base_vertex = static_cast<std::int32_t>(range.base_vertex);
    if (vr.valid) {
      for (std::uint32_t eye = 0; eye < 2; ++eye) {
        float eye_constants[kItemConstantWords];
        // Each eye starts from the shared constants, so nothing of one eye reaches the other or
        // the next range.
        std::memcpy(eye_constants, constants, sizeof(eye_constants));
        const float* eye_pos = eye == 0 ? vr.leftEyePosition : vr.rightEyePosition;
        Matrix eye_world = world;
        if (item.sky) {
          // `world` already carries the mono camera, so only the difference is added and the dome
          // centres on the eye: camera x 10 and eye x 10.5 add 0.5. The height stays common to
          // both eyes.
          eye_world.m[12] += eye_pos[0] - scene.cam[0];
          eye_world.m[14] += eye_pos[2] - scene.cam[2];
        }
        Matrix mvp = MulMatrix4x4(eye_world, eye == 0 ? vr.leftViewProj : vr.rightViewProj);
        // Vectors multiply from the left, so column 2 yields clip z and column 3 clip w. With z
        // set to 0.999999 w, every sky vertex lands at that depth after the divide, however large
        // the dome is.
        if (item.sky) {
          for (int row = 0; row < 4; ++row)
            mvp.m[row * 4 + 2] = kFarPlaneDepth * mvp.m[row * 4 + 3];
        }
        SetMatrix(eye_constants + kItemWorldWord, eye_world);
        SetMatrix(eye_constants + kItemMvpWord, mvp);
        // Three floats only: the fourth word holds the shading branch code and must survive.
        std::memcpy(eye_constants + kItemCamPosWord, eye_pos, 3 * sizeof(float));
        const float width = static_cast<float>(vr.eyeViewportWidth);
        nrhi::Viewport viewport;
        // The eyes lie side by side: at an eye width of 1000 the left covers 0 to 1000 and the
        // right 1000 to 2000. The scissor takes the same rectangle, so neither eye draws into the
        // other's half.
        viewport.x = width * static_cast<float>(eye);
        viewport.y = 0.0f;
        viewport.width = width;
        viewport.height = static_cast<float>(output_height);
        viewport.min_depth = 0.0f;
        viewport.max_depth = 1.0f;
        cmd.SetViewport(viewport);
        nrhi::ScissorRect scissor;
        scissor.left = static_cast<std::int32_t>(vr.eyeViewportWidth * eye);
        scissor.top = 0;
        scissor.right = static_cast<std::int32_t>(vr.eyeViewportWidth * (eye + 1));
        scissor.bottom = static_cast<std::int32_t>(output_height);
        cmd.SetScissor(scissor);
        cmd.SetRootConstants(kParamRootConstants, kItemConstantWords, eye_constants, 0);
        cmd.DrawIndexed(index_count, range.first_index, base_vertex);
      }
    } else {
      // Mono draws rely on the root constants set once before the loop.
      cmd.DrawIndexed(index_count, range.first_index, base_vertex);
    }
    ++ctx.draws_issued;
    if (ring_row && ring_row->drawn < 0xFFFF) ++ring_row->drawn;
  }
  if (clipped > 0) WarnClippedSubDraws(item, clipped, buffer_indices, worst_end);

  if (ctx.perf_items) {
    const std::int64_t t4 = Now();
    // Neighbouring stamps bound one stage, so both counter lists must keep the order mesh,
    // textures, constants, submit. Items that returned early add no sample.
    const std::int64_t stamps[5] = {t0, t1, t2, t3, t4};
    constexpr ItemDrawCounter kSums[4] = {
        ItemDrawCounter::kMeshStageNs, ItemDrawCounter::kTextureStageNs,
        ItemDrawCounter::kConstantsStageNs, ItemDrawCounter::kSubmitStageNs};
    constexpr ItemDrawCounter kMaxima[4] = {
        ItemDrawCounter::kMeshStageNsMax, ItemDrawCounter::kTextureStageNsMax,
        ItemDrawCounter::kConstantsStageNsMax, ItemDrawCounter::kSubmitStageNsMax};
    for (int stage = 0; stage < 4; ++stage) {
      const auto took =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, stamps[stage + 1] - stamps[stage]));
      Count(kSums[stage], took);
      RaiseMax(kMaxima[stage], took);
    }
    Count(ItemDrawCounter::kProfiledItems);
  }
}

void DrawSceneItemForPass(const DrawItem& item, void* user) {
  DrawSceneItem(*static_cast<SceneItemContext*>(user), item);
}

}  // namespace sorvane::native_scene
