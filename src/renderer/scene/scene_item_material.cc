/*
 * Chooses the textures an item binds and turns its material into root-constant words 32 to 51. The
 * diffuse is served first, ChooseItemTextures settles the other slots through the caller's
 * callbacks, and FillMaterialConstants reads those choices with the scene's rows to write the
 * shading branch and its parameters. The order matters because several branches depend on which
 * textures were really served. A cache of averaged detail-texture tilts is kept from item to item.
 */
#include "renderer/scene/scene_item_material.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state_owner.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_decode.h"
#include "renderer/scene/scene_item_draw.h"

namespace sorvane::native_scene {

namespace {

// The same offsets as kItemTintWord to kItemMiscWord, through which DrawSceneItem reads some of
// these words back; both sets must change together.
constexpr std::uint32_t kTint = 32;
constexpr std::uint32_t kCamPos = 36;
constexpr std::uint32_t kMatTint = 40;
constexpr std::uint32_t kOverlay = 44;
constexpr std::uint32_t kMisc = 48;

// Detail texture -> its reflection fold, a renderer store.
struct FoldCacheStore {
  std::unordered_map<std::uint32_t, std::pair<float, float>> cache;
};

std::unordered_map<std::uint32_t, std::pair<float, float>>& FoldCache() {
  return RendererStore<FoldCacheStore>().cache;
}

// Null and the shared white fallback both mean that no real texture was served.
bool IsWhite(const TextureEntry* entry) { return !entry || entry == &GpuState().white_texture; }

bool ReflectiveFamily(std::uint8_t env) {
  return env == kEnvironmentReflective || env == kEnvironmentReflectiveSimple ||
         env == kEnvironmentReflectiveTrans;
}

// Heights up to 640 give 0 and each doubling adds 1: 1280 gives log2(2) = 1, 1080 gives
// log2(1.6875) = 0.75. The max also keeps a height of 0 out of the logarithm.
float LodBias(std::uint32_t output_height) {
  return std::log2(std::max(1.0f, static_cast<float>(output_height) / 640.0f));
}

bool WordsPresent(const std::uint32_t (&words)[6]) { return words[1] != 0; }

}  // namespace

const TextureEntry* ServeItemDiffuse(const DrawItem& item, const SlotServer& serve,
                                     const WordServer& words) {
  if (WordsPresent(item.diffuse_fetch)) {
    // Fetch words win over the slot's texture. The site key is twice the mesh for the diffuse and
    // one more for the decal, 0x80 and 0x81 for mesh 0x40; the 64-bit factor keeps the mesh's top
    // bit.
    if (const TextureEntry* found = words(item.diffuse_fetch, item.mesh * 2ull)) return found;
  }
  return serve(item.diffuse, 0);
}

ItemTextures ChooseItemTextures(const MaterialFrame& frame, const DrawItem& item,
                                const TextureEntry* diffuse, const SlotServer& serve,
                                const WordServer& words, const CubeServer& cube) {
  const FrameScene& scene = *frame.scene;
  const TextureEntry* white = &GpuState().white_texture;
  ItemTextures t;
  t.diffuse = diffuse;
  if (item.lightmap != 0 && QEL_FLAG(sorvane_native_render_scene_lightmaps)) {
    const TextureEntry* lm = serve(item.lightmap, 1);
    // Left unset when only white came back, so that tint.x reports no lightmap.
    if (!IsWhite(lm)) t.lightmap = lm;
  }
  t.macro = white;
  if (item.macro != 0 && QEL_FLAG(sorvane_native_render_scene_macro))
    t.macro = serve(item.macro, 2);
  // Water and these character families carry their normal map in the macro slot, replacing a macro
  // chosen above.
  if ((item.water || item.fam == kCharacterDefault || item.fam == kCharacterOther ||
       item.fam > kCharacterDefaultHair) &&
      item.normal_tex != 0)
    t.macro = serve(item.normal_tex, 3);
  // The neutral cube's address doubles as the sign for "no cube map", which FillMaterialConstants
  // tests.
  t.cube = &GpuState().neutral_cube;
  if ((item.water || item.fam >= kCharacterVehicle || ReflectiveFamily(item.env_kind)) &&
      item.env_tex != 0) {
    if (const TextureEntry* found = cube(item.env_tex)) t.cube = found;
  }
  // Several sources share this slot, from decal art to the character mask, and a later one that
  // applies replaces an earlier one, so the order of the blocks is their priority.
  t.decal = white;
  const bool decals = QEL_FLAG(sorvane_native_render_scene_decals).load();
  if (item.decal && item.decal_art != 0 && decals) t.decal = serve(item.decal_art, 4);
  if (item.decal && WordsPresent(item.decal_fetch) && decals) {
    if (const TextureEntry* found = words(item.decal_fetch, item.mesh * 2ull + 1)) t.decal = found;
  }
  if ((item.fam == kCharacterHair || item.fam == kCharacterDefaultHair || item.hair) &&
      item.alpha_tex != 0)
    t.decal = serve(item.alpha_tex, 5);
  // Extra texture: a mask map, or the sky's own texture.
  if (item.specular_tex != 0 && ((item.env_kind != kNotEnvironment &&
                                  item.env_kind != kEnvironmentAnimatedTree && !item.decal) ||
                                 item.water_flowing)) {
    const TextureEntry* extra = serve(item.specular_tex, 6);
    if (!IsWhite(extra)) {
      t.decal = extra;
      t.extra_ok = true;
    }
  }
  if (item.sky && item.specular_tex != 0) {
    const TextureEntry* sky = serve(item.specular_tex, 6);
    if (!IsWhite(sky)) {
      t.decal = sky;
      t.sky_ok = true;
    }
  }
  if ((item.fam == kCharacterDefault || item.fam == kCharacterOther) && !item.hair &&
      item.specular_tex != 0) {
    // Code 3 stands for a mask with content and 2 for one without; FillMaterialConstants writes it
    // to overlay.w over the decal or extra code.
    const TextureEntry* mask = serve(item.specular_tex, 6);
    if (HasContent(mask)) {
      t.decal = mask;
      t.char_mask = 3.0f;
    } else {
      t.char_mask = 2.0f;
    }
  }
  // Reflective pair: a mask and a normal map with content, else flat.
  if (item.env_kind == kEnvironmentReflective || item.env_kind == kEnvironmentReflectiveSimple) {
    // The bits tell why the pair stays flat: 1 no mask served, 2 no normal map named either, 4
    // mask without content, 8 only white for the normal map, 16 normal map not valid, 32 no
    // levels. A good mask with a valid normal map of zero levels gives 32.
    std::uint32_t code = 0;
    bool flat = true;
    if (!t.extra_ok) {
      code = item.normal_tex == 0 ? 3 : 1;
    } else {
      if (!HasContent(t.decal)) code |= 4;
      if (item.normal_tex != 0 && !(code & 4)) {
        const TextureEntry* normal = serve(item.normal_tex, 3);
        // Tested first because it also catches null, which the tests below would dereference.
        if (IsWhite(normal)) {
          code |= 8;
        } else {
          if (!normal->valid) code |= 16;
          if (normal->level_count == 0) code |= 32;
          if (code == 0) {
            flat = false;
            t.normal = normal;
            t.normal_ok = true;
          }
        }
      }
    }
    t.flat_reflector = flat;
    t.reflect_gate = flat ? code : 0;
  }
  const bool world_rows = scene.shadow_rows_valid;
  // The range test relies on the order of the environment kinds. In the flags a normal map gives
  // 1, normal and detail together 3, and specular adds 4, so all three give 7.
  if (item.env_kind >= kEnvironmentDefault && item.env_kind <= kEnvironmentDecalTileable &&
      !item.transparent && !item.water && frame.debug_view == kSceneDebugOff && world_rows &&
      QEL_FLAG(sorvane_native_render_scene_world_v2)) {
    t.flags = 0;
    if (item.normal_tex != 0) {
      const TextureEntry* normal = serve(item.normal_tex, 3);
      if (HasContent(normal)) {
        t.flags = 1;
        t.normal = normal;
        t.normal_ok = true;
      }
    }
    if (item.env_kind != kEnvironmentSimpleDefault && item.detail_tex != 0 &&
        item.detail_normal_uv_scale > 0.0f) {
      const TextureEntry* detail = serve(item.detail_tex, 7);
      if (HasContent(detail)) {
        t.flags = 3;
        t.detail = detail;
      }
    }
    // A decal item needs the decal slot for its art, so its specular texture goes to the maps
    // table instead of becoming the extra texture above.
    if (item.decal && item.specular_tex != 0) {
      const TextureEntry* spec = serve(item.specular_tex, 6);
      if (HasContent(spec)) {
        t.flags += 4;
        t.spec = spec;
      }
    }
  }
  if (item.dynobj_kind != kNotDynamicObject && frame.debug_view == kSceneDebugOff &&
      scene.dynobj_rows_valid && QEL_FLAG(sorvane_native_render_scene_dynobj_v2)) {
    if (item.normal_tex != 0) {
      const TextureEntry* normal = serve(item.normal_tex, 3);
      if (HasContent(normal)) {
        t.flags |= 1;
        t.normal = normal;
        t.normal_ok = true;
      }
    }
    if ((t.flags & 1) && item.detail_tex != 0 && item.detail_normal_uv_scale > 0.0f) {
      const TextureEntry* detail = serve(item.detail_tex, 7);
      if (HasContent(detail)) {
        t.flags |= 2;
        t.detail = detail;
      }
    }
    if (item.specular_tex != 0) {
      const TextureEntry* spec = serve(item.specular_tex, 6);
      if (HasContent(spec)) {
        t.flags |= 4;
        t.spec = spec;
      }
    }
    // The flags so far reach 7 at most, so adding 8 sets its own bit. DrawSceneItem then binds the
    // baked-shade map.
    if (frame.baked_shade_valid && scene.dynobj_shadow_valid) t.flags += 8;
  }
  if (item.ocean_kind == kOceanDefault && frame.debug_view == kSceneDebugOff && world_rows &&
      scene.ocean_valid) {
    // The ocean takes its second normal map as detail and its macro texture as specular. Without
    // the detail map its own branch, -31, is not used.
    const TextureEntry* detail = serve(item.normal2_tex, 7);
    if (item.normal2_tex != 0 && HasContent(detail)) {
      t.detail = detail;
      t.water_detail_ok = true;
    }
    const TextureEntry* spec = item.macro != 0 ? serve(item.macro, 6) : nullptr;
    if (HasContent(spec)) {
      t.spec = spec;
      t.water_spec_ok = true;
    }
  }
  return t;
}

// Packs two tilts into one float as thousandths, each shifted by 500, with y in the upper three
// digits: (0.012, -0.034) gives 512 + 1000 * 466 = 466512. Inputs are clamped to -0.5 to 0.499,
// and the largest result, 999999, is still exact in a float.
float PackNormalTilt(float x, float y) {
  const auto pack = [](float v) {
    const auto i = static_cast<std::int32_t>(std::lround(static_cast<double>(v) * 1000.0));
    return std::clamp(i, -500, 499) + 500;
  };
  return static_cast<float>(pack(x) + 1000 * pack(y));
}

// Averages red and green over one 4x4 block of the texture and maps them to -1 to 1. The result is
// cached per texture, also when a read failed and the settings' bias was taken, so a cached
// texture does not follow later changes of those settings.
void DetailFold(const std::uint8_t* guest_memory, std::uint32_t detail_tex, float tilt[2]) {
  auto& cache = FoldCache();
  if (auto found = cache.find(detail_tex); found != cache.end()) {
    tilt[0] = found->second.first;
    tilt[1] = found->second.second;
    return;
  }
  float pair[2] = {static_cast<float>(QEL_FLAG(sorvane_native_render_scene_refl_bias_x).load()),
                   static_cast<float>(QEL_FLAG(sorvane_native_render_scene_refl_bias_y).load())};
  const auto read = GetResourceDecoders().read_guest;
  std::uint8_t raw[24];
  if (read && read(guest_memory, detail_tex + 28, raw, sizeof(raw))) {
    std::uint32_t w[6];
    for (int i = 0; i < 6; ++i) {
      // The words are big-endian: bytes 00 00 00 12 make 18.
      w[i] = (std::uint32_t{raw[i * 4]} << 24) | (std::uint32_t{raw[i * 4 + 1]} << 16) |
             (std::uint32_t{raw[i * 4 + 2]} << 8) | raw[i * 4 + 3];
    }
    std::uint8_t block[8];
    // Other descriptors are turned away because the block is decoded as BC1. The mask strips the
    // low 12 bits of the word, the field just tested among them, to leave the address.
    if ((w[0] & 3) == 2 && (w[1] & 0x3F) == 18 &&
        read(guest_memory, (w[1] & 0x5FFFF000u) | 0xA0000000u, block, sizeof(block))) {
      // Swaps each 16-bit unit to the little-endian order of BC1 blocks.
      for (int i = 0; i < 8; i += 2) std::swap(block[i], block[i + 1]);
      std::uint8_t texels[64];
      DecodeBc1Block(block, texels);
      float red = 0.0f, green = 0.0f;
      for (int i = 0; i < 16; ++i) {
        red += texels[i * 4];
        green += texels[i * 4 + 1];
      }
      const float x = red / 16.0f / 255.0f * 2.0f - 1.0f;
      const float y = green / 16.0f / 255.0f * 2.0f - 1.0f;
      // Larger means are logged but not used: a red mean of 140 gives 140 / 255 * 2 - 1 = 0.098
      // and passes, while 141 gives 0.106 and leaves the settings' bias in place.
      if (std::fabs(x) < 0.1f && std::fabs(y) < 0.1f) {
        pair[0] = x;
        pair[1] = y;
      }
      QEL_LOG_INFO(qel::log::core(), "native-scene: detail fold tex={:08X} = ({:+.6f}, {:+.6f})",
                   detail_tex, x, y);
    }
  }
  cache[detail_tex] = {pair[0], pair[1]};
  tilt[0] = pair[0];
  tilt[1] = pair[1];
}

// Later blocks overwrite the branch, overlay and misc words of earlier ones, ending with the sky.
// Words without a value are left alone, so `c` must come in zeroed.
void FillMaterialConstants(const MaterialFrame& frame, const DrawItem& item, const ItemTextures& t,
                           bool character_block, float c[52]) {
  const FrameScene& scene = *frame.scene;
  const bool debug0 = frame.debug_view == kSceneDebugOff;
  const bool world_rows = scene.shadow_rows_valid;
  const bool macro_bound = !IsWhite(t.macro);
  const bool neutral_cube = t.cube == &GpuState().neutral_cube;
  // Tint.
  if (frame.debug_view >= kSceneDebugSolidColors && frame.debug_view <= kSceneDebugNoDepthTest) {
    DebugMeshColor(item.mesh, c + kTint);
    c[kTint + 3] = 1.0f;
  } else {
    c[kTint] = t.lightmap ? 1.0f : 0.0f;
    c[kTint + 1] = (item.skinned && !item.bones.empty()) || item.ropa ? 1.0f : 0.0f;
    c[kTint + 2] = item.sky ? 1.0f : 0.0f;
    c[kTint + 3] = item.split_masked && (GpuState().showcase_split[1] != 0.0f ||
                                         GpuState().showcase_split[2] != 0.0f)
                       ? -1.0f
                       : 0.0f;
  }
  // Camera position and the shading branch.
  std::memcpy(c + kCamPos, scene.cam, sizeof(scene.cam));
  // Selects the shading path and is read back by IsReflectorItem and the water count. Environment
  // family 5 gives -5 and dynamic object kind 2 gives -22; 0 stays when the scene rows a branch
  // needs are not valid.
  float& branch = c[kCamPos + 3];
  branch = 0.0f;
  if (debug0) {
    if (character_block) branch = item.char_lighting[14][1];
    if (item.env_kind != kNotEnvironment && world_rows && !item.water && !item.transparent &&
        (item.env_kind != kEnvironmentBacklitScroll || scene.scroll_valid)) {
      branch = -static_cast<float>(item.env_kind);
    }
    if (item.dynobj_kind != kNotDynamicObject && scene.dynobj_rows_valid)
      branch = -(20.0f + static_cast<float>(item.dynobj_kind));
  }
  std::memcpy(c + kMatTint, item.palette_anchor, sizeof(item.palette_anchor));
  // Overlay.
  float* overlay = c + kOverlay;
  overlay[0] = item.macro_uv_scale;
  overlay[1] = item.macro_opacity;
  overlay[2] = macro_bound ? 1.0f : 0.0f;
  const bool decal_on = item.fam < kCharacterHair && item.decal && !IsWhite(t.decal);
  // overlay.w is 1 for a decal, 2 for a tileable one, 3 for an extra texture, and 4 for an extra
  // with a normal map in a family past the decal ones.
  if (decal_on) {
    overlay[3] = item.decal_tileable ? 2.0f : 1.0f;
  } else if (t.extra_ok) {
    overlay[3] = t.normal_ok && item.env_kind > kEnvironmentDecalTileable ? 4.0f : 3.0f;
  } else {
    overlay[3] = 0.0f;
  }
  if (t.char_mask != 0.0f) overlay[3] = t.char_mask;
  float* misc = c + kMisc;
  if (item.fam == kCharacterDefault || item.fam == kCharacterOther)
    misc[1] = LodBias(frame.output_height);
  // Water.
  bool exact_water = false;
  bool legacy_water = false;
  if (item.water) {
    const bool water_ok =
        item.water_flowing && debug0 && world_rows && macro_bound && scene.water_valid;
    const auto exact_flowing = [&] {
      branch = -30.0f;
      overlay[0] = t.extra_ok ? 1.0f : 0.0f;
      overlay[1] = neutral_cube ? 0.0f : 1.0f;
      overlay[2] = 1.0f;
      exact_water = true;
    };
    // Each ocean kind prefers the flowing branch, -30, then its own: -32 for the reflection kind
    // and -31 for the default one. When neither applies, the water is drawn the legacy way.
    if (item.ocean_kind == kOceanReflection && debug0 && world_rows) {
      if (water_ok) {
        exact_flowing();
      } else if (scene.ocean_refl_valid) {
        branch = -32.0f;
        overlay[0] = overlay[1] = overlay[2] = 0.0f;
        exact_water = true;
      }
    } else if (item.ocean_kind == kOceanDefault && debug0 && world_rows) {
      if (water_ok) {
        exact_flowing();
      } else if (scene.ocean_valid && macro_bound && t.water_detail_ok) {
        branch = -31.0f;
        overlay[0] = 1.0f;
        overlay[1] = neutral_cube ? 0.0f : 1.0f;
        overlay[2] = t.water_spec_ok ? 1.0f : 0.0f;
        overlay[3] = item.macro_uv_scale;
        exact_water = true;
      }
    } else if (water_ok) {
      exact_flowing();
    }
    if (!exact_water) {
      legacy_water = true;
      // Legacy water gives the overlay words other meanings: x is the animation time, y whether a
      // cube map was found, and w is 1 without a diffuse.
      overlay[3] = item.diffuse != 0 ? 0.0f : 1.0f;
      overlay[1] = neutral_cube ? 0.0f : 1.0f;
      overlay[0] = frame.shader_time;
    }
  } else if (item.fam > kCharacterDefaultHair) {
    overlay[1] = neutral_cube ? 0.0f : 1.0f;
  }
  if (exact_water) {
    misc[0] = 2.0f;
    misc[1] = LodBias(frame.output_height);
    misc[2] = 0.0f;
    misc[3] = 0.0f;
  } else {
    misc[0] = item.transparent ? 1.0f : item.water ? 2.0f : 0.0f;
    if (!item.transparent && !item.water) {
      if (item.env_kind == kEnvironmentBacklitScroll && branch == -14.0f) {
        // Only the fraction is kept, so the offset stays small however long the scroll runs: speed
        // 0.25 times 10 is 2.5, giving 0.5. With floor, -2.5 also gives 0.5, so negative speeds
        // stay in range.
        const float u[2] = {item.u_anim_speed * scene.scroll_rows[0],
                            item.v_anim_speed * scene.scroll_rows[0]};
        misc[0] = u[0] - std::floor(u[0]);
        misc[1] = u[1] - std::floor(u[1]);
        misc[2] = scene.scroll_rows[1];
      } else if (t.flags == 0 && ReflectiveFamily(item.env_kind)) {
        misc[1] = LodBias(frame.output_height);
        misc[2] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_refl_mode).load());
        misc[3] = static_cast<float>(QEL_FLAG(sorvane_native_render_scene_refl_lod).load());
        if (debug0 && world_rows && item.env_kind != kEnvironmentReflectiveTrans) {
          // The settings' bias stands unless DetailFold replaces it. misc.x then carries the
          // packed tilt instead of the 0 written above.
          float tilt[2] = {
              static_cast<float>(QEL_FLAG(sorvane_native_render_scene_refl_bias_x).load()),
              static_cast<float>(QEL_FLAG(sorvane_native_render_scene_refl_bias_y).load())};
          if (QEL_FLAG(sorvane_native_render_scene_refl_bias_auto) && item.detail_tex != 0)
            DetailFold(frame.guest_memory, item.detail_tex, tilt);
          misc[0] = PackNormalTilt(tilt[0], tilt[1]);
        }
      } else if (t.flags != 0) {
        misc[2] = static_cast<float>(t.flags);
        misc[3] = item.detail_normal_uv_scale;
      }
    }
    if (item.transparent || legacy_water) {
      // Fog replaces the misc words set above, a character's LOD bias included, and the material
      // tint; misc.x keeps its code.
      misc[1] = scene.fog[0];
      misc[2] = scene.fog[1];
      misc[3] = scene.fog[2];
      std::memcpy(c + kMatTint, scene.fog + 4, 4 * sizeof(float));
    }
  }
  // The sky dome.
  if (debug0 && t.sky_ok && item.sky && scene.sky_valid) {
    // Comes last because it must win over what the blocks above wrote, the fog of a transparent
    // dome included.
    branch = -40.0f;
    c[kMatTint] = scene.sky_rows[0];
    c[kMatTint + 1] = scene.sky_rows[1];
    c[kMatTint + 2] = scene.sky_rows[2];
    c[kMatTint + 3] = scene.sky_rows[3];
    overlay[0] = scene.sky_rows[3];
    overlay[1] = scene.sky_rows[4];
    overlay[2] = overlay[3] = 0.0f;
    misc[1] = scene.sky_rows[5];
  }
}

}  // namespace sorvane::native_scene
