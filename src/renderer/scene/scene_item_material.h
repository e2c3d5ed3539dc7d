#pragma once

// The material inputs of one scene item: which served texture goes into
// which slot of the scene shader, and the tint, camera-position code,
// material tint, overlay and misc words of its root constants. The item
// drawer serves through a seam so that the choice can be driven without
// the texture store.
//
// Threads: the "GPU Commands" thread only (the detail-fold cache is used
// without a lock).

#include <cstdint>
#include <functional>

#include "renderer/resource_stores.h"
#include "renderer/scene_debug_mode.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// What the choice and the constants read of the frame.
struct MaterialFrame {
  const FrameScene* scene = nullptr;
  std::int32_t debug_view = 0;
  std::uint32_t output_height = 0;
  std::uint64_t frame_number = 0;
  // Seconds within the current hour (legacy water's animation).
  float shader_time = 0.0f;
  // The shadow block's baked-shade map exists and is valid.
  bool baked_shade_valid = false;
  const std::uint8_t* guest_memory = nullptr;
};

// Serves a guest texture object for a slot (0 diffuse, 1 lightmap, 2
// macro, 3 normal, 4 decal, 5 second, 6 extra, 7 detail); never null,
// white when nothing is ready.
using SlotServer = std::function<const TextureEntry*(std::uint32_t object, std::uint32_t slot)>;
// Serves an item's captured fetch words at a site; null when nothing is
// ready there.
using WordServer =
    std::function<const TextureEntry*(const std::uint32_t (&words)[6], std::uint64_t site)>;
// The environment cube of a guest cube key; null when none is ready.
using CubeServer = std::function<const TextureEntry*(std::uint32_t cube)>;

struct ItemTextures {
  const TextureEntry* diffuse = nullptr;
  const TextureEntry* lightmap = nullptr;  // null: none bound (white)
  const TextureEntry* macro = nullptr;
  const TextureEntry* decal = nullptr;
  const TextureEntry* cube = nullptr;
  const TextureEntry* normal = nullptr;  // set with normal_ok
  const TextureEntry* detail = nullptr;
  const TextureEntry* spec = nullptr;
  bool extra_ok = false;
  bool normal_ok = false;
  bool sky_ok = false;
  bool water_detail_ok = false;
  bool water_spec_ok = false;
  float char_mask = 0.0f;
  // Material-map flags: 1 normal, 2 detail, 4 spec/mask, 8 baked shade.
  std::uint32_t flags = 0;
  // Reflection gate code of a flat reflector (0: a reflective pair or none).
  std::uint32_t reflect_gate = 0;
  bool flat_reflector = false;
};

// True when a served entry holds content.
inline bool HasContent(const TextureEntry* entry) {
  return entry && entry->valid && entry->level_count != 0;
}

// The diffuse slot: the item's captured diffuse words when present and
// ready, else its diffuse object.
const TextureEntry* ServeItemDiffuse(const DrawItem& item, const SlotServer& serve,
                                     const WordServer& words);

// Every other slot, given the served diffuse.
ItemTextures ChooseItemTextures(const MaterialFrame& frame, const DrawItem& item,
                                const TextureEntry* diffuse, const SlotServer& serve,
                                const WordServer& words, const CubeServer& cube);

// Words 32 to 51 (tint, cam_pos, mat_tint, overlay, misc) into
// `constants`; cam_pos.xyz is the scene camera. `character_block` says the
// character rows were uploaded (gives cam_pos.w the family).
void FillMaterialConstants(const MaterialFrame& frame, const DrawItem& item,
                           const ItemTextures& textures, bool character_block, float constants[52]);

// The packed normal tilt: (ix + 500) + 1000 (iy + 500) with i the nearest
// thousandths, each clamped to -500..499.
float PackNormalTilt(float x, float y);

// The tilt of a reflective material from its detail texture's first BC1
// block, cached per object; the two refl_bias settings when it cannot be
// read or is not small.
void DetailFold(const std::uint8_t* guest_memory, std::uint32_t detail_tex, float tilt[2]);

}  // namespace sorvane::native_scene
