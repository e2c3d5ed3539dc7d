#pragma once

// The captured draw record: everything the scene assembly and the native
// renderer need to draw one of the game's mesh draws without reading the
// game again, and the key that joins it to the GPU draw that drew it.
//
// One record type serves the whole native path: the capture fills a
// DrawItem for every captured mesh draw (it calls it a CapturedItem), the
// scene assembly completes it and publishes it in the frame scene, and the
// renderer, the VR body and the diagnostics read it there. Its layout is
// fixed: the static assertions below pin the order and the width of every
// field, and new fields are added only together with their assertions.
//
// Values are in host byte order; guest addresses are 32-bit guest virtual
// addresses; byte fields that are flags hold 0 or 1. A value-initialised
// item (`DrawItem item;`) is the fresh item the capture starts from: `ctx`
// 0, `fade` -1, every other field zero or empty.
//
// Ownership and threads: a DrawItem is a plain value. The capture builds
// items on the guest render thread and hands them over under its capture
// mutex; once published in a frame scene an item is read-only, except that
// a prewarm decode worker may append one range to `draws` of an item it owns.
//
// Other names some readers use for these fields: `lw_flag` (an earlier
// 64-bit form) is `lw_identity`; `shadow_drawn` is `caster_ctx`;
// `diffuse_words`/`decal_words` are `diffuse_fetch`/`decal_fetch`;
// `env_fam` is `env_kind`; `dynobj_variant` is `dynobj_kind`; `water_kind`
// is `ocean_kind`; `water_exact` is `water_flowing`; `decal_mode` is
// `decal_tileable`; `camera_relative` is `sky`; `decode_now` is `quadlist`;
// `dyn_entity` is `published`; `mat_tint` is `palette_anchor`; `char_rows`
// is `char_lighting`; `char_tex` is `normal_tex`, `water_tex` is
// `normal2_tex`, `second_tex` is `alpha_tex`, `cube` is `env_tex`,
// `extra_tex` is `specular_tex`; `tan_off`/`tan_fmt` are
// `tangent_off`/`tangent_fmt`, `bin_off` is `binormal_off` and `tb_fmt` is
// `binormal_fmt`; `macro_overlay` is (`macro_uv_scale`, `macro_opacity`),
// `scroll_rate` is (`u_anim_speed`, `v_anim_speed`), `detail_scale` is
// `detail_normal_uv_scale` and `bounds` is (`bounds_min`, `bounds_max`).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace sorvane::native_scene {

// What to draw of an item's index data: one record of the game's draw-range
// table, in host order.
struct DrawRange {
  std::uint32_t prim = 0;         // guest primitive type: 4 triangle list, 6 triangle strip
  std::uint32_t base_vertex = 0;  // copied unchanged from the game's record
  std::uint32_t first_index = 0;  // copied unchanged from the game's record
  std::uint32_t index_count = 0;  // 1 <= index_count <= the item's ib_count
};
static_assert(sizeof(DrawRange) == 16);
static_assert(std::is_trivially_copyable_v<DrawRange>);

// The material classes an item's attribute text names, as stored in its
// class fields (`fam`, `env_kind`, `ocean_kind`, `dynobj_kind`). The fields
// stay bytes to keep the record's layout; these are their only values.

// `fam`: the character family.
enum CharacterFamily : std::uint8_t {
  kNotCharacter = 0,           // not "character.…"
  kCharacterDefault = 1,       // "character.default…" (but "character.default_hair")
  kCharacterOther = 2,         // any other "character.…"
  kCharacterVorozeRerev = 3,   // "character.vorozererev…" (but the two vehicle kinds)
  kCharacterHair = 4,          // "character.hair"
  kCharacterDefaultHair = 5,   // "character.default_hair"
  kCharacterVehicle = 6,       // "character.vorozererev_vehicles"
  kCharacterVehicleGlass = 7,  // "character.vorozererev_vehicles_glass"
};

// `env_kind`: the environment family.
enum EnvironmentFamily : std::uint8_t {
  kNotEnvironment = 0,
  kEnvironmentDefault = 1,           // "environment.default"
  kEnvironmentSimpleDefault = 2,     // "environmentsimple.default"
  kEnvironmentDecal = 3,             // "environment.decal"
  kEnvironmentDecalTileable = 4,     // "environment.decal_tileable…"
  kEnvironmentReflective = 5,        // "environment.reflective"
  kEnvironmentReflectiveSimple = 6,  // "environment.reflective_simple"
  kEnvironmentSimpleAlphaTest = 7,   // "environmentsimple.alphatest"
  kEnvironmentSimpleDiffuse = 8,     // "environmentsimple.diffuse"
  kEnvironmentTree = 9,              // "tree.default"
  kEnvironmentAnimatedTree = 10,     // "animated.tree"
  kEnvironmentProxyWorld = 11,       // "proxyworld.…"
  kEnvironmentIncandescent = 12,     // "incandescent.default"
  kEnvironmentReflectiveTrans = 13,  // "environment.reflective_trans"
  kEnvironmentBacklitScroll = 14,    // "incandescent.backlituvscroll"
};

// `ocean_kind`.
enum OceanKind : std::uint8_t {
  kNotOcean = 0,
  kOceanDefault = 1,     // "ocean.default"
  kOceanReflection = 2,  // "ocean.reflection"
};

// `dynobj_kind`.
enum DynamicObjectKind : std::uint8_t {
  kNotDynamicObject = 0,
  kDynamicObject = 1,           // "dynamicobject…"
  kDynamicObjectAlphaTest = 2,  // "dynamicobject.alphatest"
};

struct DrawItem {
  // --- Identity and the served state of the owner entity.
  std::uint32_t ctx = 0;          // MeshContext guest address; 0 for a synthesized item
  float fade = -1.0f;             // served opacity 0..1; negative: none served
  std::uint32_t lw_identity = 0;  // VorozeRerev identity of the owner entity; 0 at capture

  // --- Geometry: the mesh, its buffer objects and their data.
  std::uint32_t mesh = 0;      // mesh guest address
  std::uint32_t vb_obj = 0;    // vertex buffer object (mesh +0x34)
  std::uint32_t ib_obj = 0;    // index buffer object (mesh +0x30)
  std::uint32_t vb_addr = 0;   // vertex data address
  std::uint32_t ib_addr = 0;   // index data address
  std::uint32_t vb_bytes = 0;  // vertex data size, a multiple of `stride`
  std::uint32_t ib_count = 0;  // number of 16-bit indices

  // --- Material textures and values.
  std::uint32_t diffuse = 0;            // diffuse texture object
  std::uint32_t lightmap = 0;           // lightmap texture object
  std::uint32_t diffuse_fetch[6] = {};  // fetch constant to use for the diffuse texture when
                                        // the bound one differs; all 0: none
  std::uint32_t decal_fetch[6] = {};    // the same for the decal texture
  std::uint32_t macro = 0;              // macro overlay texture object
  float macro_uv_scale = 0.0f;          // macroOverlayUVScale (material default 1)
  float macro_opacity = 0.0f;           // macroOverlayOpacity (material default 1)
  float u_anim_speed = 0.0f;            // uAnimationSpeed
  float v_anim_speed = 0.0f;            // vAnimationSpeed

  // --- Vertex layout: byte offsets of the elements within a vertex, then
  // the marker, stride and format bytes. Formats are guest vertex fetch
  // format numbers (qel::graphics::xenos::VertexFormat: 57 three 32-bit
  // floats, 32 half floats, 26 normalized 16-bit integers, 16 packed
  // 10-11-11, 6 four unsigned bytes).
  std::uint16_t pos_off = 0;
  std::uint16_t tc0_off = 0;
  std::uint16_t tc1_off = 0;
  std::uint16_t bw_off = 0;  // blend weights; 0 = none
  std::uint16_t bi_off = 0;  // blend indices; 0 = none
  std::uint16_t normal_off = 0;
  std::uint16_t tangent_off = 0;
  std::uint16_t binormal_off = 0;
  std::uint8_t binormal_fmt = 0;  // 16 when a binormal of format 16 exists with a tangent
  std::uint8_t stride = 0;        // vertex stride in bytes
  std::uint8_t pos_fmt = 0;
  std::uint8_t tc0_fmt = 0;
  std::uint8_t tc1_fmt = 0;
  std::uint8_t normal_fmt = 0;  // 16 or 0

  // --- Material classes, by the material's attribute name.
  std::uint8_t sky = 0;      // "sky.…": a camera-relative sky dome
  std::uint8_t skinned = 0;  // blend weights and indices both of format 6
  std::uint8_t hair = 0;     // "character.hair"
  std::uint8_t fam = kNotCharacter;  // a CharacterFamily

  // Character-lighting rows of this draw, zero until captured: light, key
  // colour, ambient, nine SH rows, two tint rows, the misc row (14: x output
  // alpha, y lighting family, above 0 once captured) and three more.
  float char_lighting[18][4] = {};

  std::uint32_t alpha_tex = 0;      // alpha texture object
  std::uint8_t decal = 0;           // "environment.decal…"
  std::uint8_t decal_tileable = 0;  // "environment.decal_tileable…"
  std::uint32_t decal_art = 0;      // decal texture object
  std::uint8_t transparent = 0;     // "environment.transparent…"
  std::uint8_t water = 0;           // "water.…" or "ocean.…"
  std::uint8_t water_flowing = 0;   // "water.flowing…"
  std::uint8_t ocean_kind = kNotOcean;  // an OceanKind
  std::uint32_t normal_tex = 0;     // normal texture object
  std::uint32_t normal2_tex = 0;    // second normal texture object
  std::uint32_t env_tex = 0;        // environment (cube) texture object
  std::uint8_t tangent_fmt = 0;     // 16 when a tangent of format 16 exists
  std::uint8_t ropa = 0;            // character garment "…_ropa" (CPU cloth)
  std::uint8_t alpha_layer = 0;     // "character.alpha"
  std::uint8_t caster_ctx = 0;      // the MeshContext was also drawn in a shadow pass

  // --- Garment shape generations: zero at capture, written and read only by
  // the scene assembly's dynamic-item interpolation and the renderer.
  std::uint64_t shape_gens[16] = {};
  float shape_weights[16] = {};
  std::int32_t shape_count = 0;  // 0..16

  std::uint8_t env_kind = kNotEnvironment;       // an EnvironmentFamily
  std::uint8_t dynobj_kind = kNotDynamicObject;  // a DynamicObjectKind
  std::uint32_t specular_tex = 0;       // specular (or noise) texture object
  std::uint32_t detail_tex = 0;         // detail texture object
  float detail_normal_uv_scale = 0.0f;  // detailNormalUVScale
  float palette_anchor[4] = {};         // hair tint: pixel constant c17 xyz and 1; zero at capture

  // --- State of the item's pose and its place in the frame.
  std::uint8_t pending = 0;  // waits for its world or palette from its GPU draw
  // Where the pose came from: 0 decoded only, 1 skinned state at the mesh
  // draw, 2 completed at draw completion, 11 palette serving; the assembly's
  // own: 3 skinned pose cache, 4 garment rescue, 6 last-good palette, 9
  // VorozeRerev gap fill, 10 VorozeRerev palette, 12 unskinned pose cache.
  std::uint8_t dbg_src = 0;
  std::uint8_t caster = 0;  // skinned state taken in the shadow pass
  // Synthesized from a quad-list draw: the capture exclusion flag. Read it
  // through IsCaptureExcluded, which says what it keeps the item out of.
  std::uint8_t quadlist = 0;
  std::uint8_t selected = 0;      // drawn with the selection outline
  std::uint8_t retained = 0;      // republished by retention, not drawn this frame
  std::uint8_t published = 0;     // in the frame's item list (a dynamic entity draw)
  std::uint8_t head_part = 0;     // a head part of the player's rider; 0 at capture
  std::uint8_t split_masked = 0;  // masked by the showcase split; 0 at capture

  std::vector<float> bones;  // bone palette: 12 floats a bone, 3 rows of 4
                             // (translation in floats 3, 7, 11)
  std::uint64_t fp = 0;      // fingerprint of the vertex and index data
  float world[16] = {};      // world matrix, row-major, translation in 12..14
  float bounds_min[3] = {};  // mesh bounding box
  float bounds_max[3] = {};
  std::vector<DrawRange> draws;  // what to draw of the index data

  // True when the item's bounding box, placed by its world matrix (rows 0
  // to 2 the axes, row 3 the translation), lies wholly outside the frustum
  // of `view_proj` with side margin `margin`: BoxInFrustum of its eight
  // corners. Static, so that the record's layout stays as pinned below.
  static bool InFrustum(const DrawItem& item, const float (&view_proj)[16], float margin);
};

// The capture's name for the same record.
using CapturedItem = DrawItem;

static_assert(std::is_standard_layout_v<DrawItem>);
// The fixed block, in declaration order.
static_assert(offsetof(DrawItem, ctx) == 0);
static_assert(offsetof(DrawItem, fade) == 4);
static_assert(offsetof(DrawItem, lw_identity) == 8);
static_assert(offsetof(DrawItem, mesh) == 12);
static_assert(offsetof(DrawItem, vb_obj) == 16);
static_assert(offsetof(DrawItem, ib_obj) == 20);
static_assert(offsetof(DrawItem, vb_addr) == 24);
static_assert(offsetof(DrawItem, ib_addr) == 28);
static_assert(offsetof(DrawItem, vb_bytes) == 32);
static_assert(offsetof(DrawItem, ib_count) == 36);
static_assert(offsetof(DrawItem, diffuse) == 40);
static_assert(offsetof(DrawItem, lightmap) == 44);
static_assert(offsetof(DrawItem, diffuse_fetch) == 48);
static_assert(offsetof(DrawItem, decal_fetch) == 72);
static_assert(offsetof(DrawItem, macro) == 96);
static_assert(offsetof(DrawItem, macro_uv_scale) == 100);
static_assert(offsetof(DrawItem, macro_opacity) == 104);
static_assert(offsetof(DrawItem, u_anim_speed) == 108);
static_assert(offsetof(DrawItem, v_anim_speed) == 112);
static_assert(offsetof(DrawItem, pos_off) == 116);
static_assert(offsetof(DrawItem, tc0_off) == 118);
static_assert(offsetof(DrawItem, tc1_off) == 120);
static_assert(offsetof(DrawItem, bw_off) == 122);
static_assert(offsetof(DrawItem, bi_off) == 124);
static_assert(offsetof(DrawItem, normal_off) == 126);
static_assert(offsetof(DrawItem, tangent_off) == 128);
static_assert(offsetof(DrawItem, binormal_off) == 130);
static_assert(offsetof(DrawItem, binormal_fmt) == 132);
static_assert(offsetof(DrawItem, stride) == 133);
static_assert(offsetof(DrawItem, pos_fmt) == 134);
static_assert(offsetof(DrawItem, tc0_fmt) == 135);
static_assert(offsetof(DrawItem, tc1_fmt) == 136);
static_assert(offsetof(DrawItem, normal_fmt) == 137);
static_assert(offsetof(DrawItem, sky) == 138);
static_assert(offsetof(DrawItem, skinned) == 139);
static_assert(offsetof(DrawItem, hair) == 140);
static_assert(offsetof(DrawItem, fam) == 141);
static_assert(offsetof(DrawItem, char_lighting) == 144);
static_assert(sizeof(DrawItem::char_lighting) == 288);
static_assert(offsetof(DrawItem, alpha_tex) == 432);
static_assert(offsetof(DrawItem, decal) == 436);
static_assert(offsetof(DrawItem, decal_tileable) == 437);
static_assert(offsetof(DrawItem, decal_art) == 440);
static_assert(offsetof(DrawItem, transparent) == 444);
static_assert(offsetof(DrawItem, water) == 445);
static_assert(offsetof(DrawItem, water_flowing) == 446);
static_assert(offsetof(DrawItem, ocean_kind) == 447);
static_assert(offsetof(DrawItem, normal_tex) == 448);
static_assert(offsetof(DrawItem, normal2_tex) == 452);
static_assert(offsetof(DrawItem, env_tex) == 456);
static_assert(offsetof(DrawItem, tangent_fmt) == 460);
static_assert(offsetof(DrawItem, ropa) == 461);
static_assert(offsetof(DrawItem, alpha_layer) == 462);
static_assert(offsetof(DrawItem, caster_ctx) == 463);
static_assert(offsetof(DrawItem, shape_gens) == 464);
static_assert(offsetof(DrawItem, shape_weights) == 592);
static_assert(offsetof(DrawItem, shape_count) == 656);
// The shape block: 16 generations, 16 weights and their count.
static_assert(offsetof(DrawItem, shape_count) + sizeof(std::int32_t) -
                  offsetof(DrawItem, shape_gens) ==
              196);
static_assert(offsetof(DrawItem, env_kind) == 660);
static_assert(offsetof(DrawItem, dynobj_kind) == 661);
static_assert(offsetof(DrawItem, specular_tex) == 664);
static_assert(offsetof(DrawItem, detail_tex) == 668);
static_assert(offsetof(DrawItem, detail_normal_uv_scale) == 672);
static_assert(offsetof(DrawItem, palette_anchor) == 676);
static_assert(offsetof(DrawItem, pending) == 692);
static_assert(offsetof(DrawItem, dbg_src) == 693);
static_assert(offsetof(DrawItem, caster) == 694);
static_assert(offsetof(DrawItem, quadlist) == 695);
static_assert(offsetof(DrawItem, selected) == 696);
static_assert(offsetof(DrawItem, retained) == 697);
static_assert(offsetof(DrawItem, published) == 698);
static_assert(offsetof(DrawItem, head_part) == 699);
static_assert(offsetof(DrawItem, split_masked) == 700);
// The owned and trailing members.
static_assert(offsetof(DrawItem, bones) == 704);
static_assert(offsetof(DrawItem, fp) == 728);
static_assert(offsetof(DrawItem, world) == 736);
static_assert(offsetof(DrawItem, bounds_min) == 800);
static_assert(offsetof(DrawItem, bounds_max) == 812);
static_assert(offsetof(DrawItem, draws) == 824);
static_assert(sizeof(DrawItem) == 848);

// True when the box of eight world-space corners lies wholly outside one
// plane of the frustum of `view_proj` (row-vector convention: clip = corner
// x M): all eight with x < -k w, or all with x > k w, y < -k w, y > k w,
// z < 0 or z > w, every comparison strict; the margin k widens the four side
// planes only. A box that straddles planes without lying wholly outside one
// of them is visible (false).
bool BoxInFrustum(const float (&corners)[8][3], const float (&view_proj)[16], float margin);

// The capture exclusion flag, the one test of it for the scene and the
// renderer. An item synthesized from a quad-list draw lives for the frame it
// was drawn in: it is kept out of the vertex snapshots, static retention, the
// synthetic-pan union and the unskinned pose cache, and the renderer decodes
// a missing or changed mesh of it at once instead of queueing it for the
// decode workers.
constexpr bool IsCaptureExcluded(const DrawItem& item) { return item.quadlist != 0; }

// The key that joins an item to its GPU draw: the stream-0 vertex buffer
// object in the low 32 bits, the index buffer object in the high 32 bits.
using DrawKey = std::uint64_t;

constexpr DrawKey MakeDrawKey(std::uint32_t vertex_buffer_object,
                              std::uint32_t index_buffer_object) {
  return (DrawKey{index_buffer_object} << 32) | vertex_buffer_object;
}

// An item's key: (vb_obj, ib_obj).
constexpr DrawKey ItemDrawKey(const DrawItem& item) {
  return MakeDrawKey(item.vb_obj, item.ib_obj);
}

}  // namespace sorvane::native_scene
