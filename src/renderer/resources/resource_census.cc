/*
 * Fills the mesh, texture and cube stores ahead of drawing and measures what a scene still lacks.
 * WarmItemResources takes one draw item through its mesh, diffuse words, texture objects, decal
 * words and cube map; each step looks its key up in GpuState() and asks MayDecode before it
 * decodes, so one deadline and one pair of counters span the whole item. Present meshes and
 * textures can also be checked for changed content, retired and decoded again.
 * CountMissingSceneResources changes no store: it walks the scene once and uses sets to count
 * distinct keys.
 */
#include "renderer/resources/resource_census.h"

#include <atomic>
#include <cstring>
#include <unordered_set>

#include "capture/recording/char_lighting.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"
#include "scene/body_query_link.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

namespace {

// Spacing between content checks of one texture entry: hashed at frame 100, it is not hashed here
// again before frame 116.
constexpr std::uint64_t kRevalidateFrames = 16;
constexpr std::uint64_t kFailedRetryFrames = 120;

std::atomic<std::uint32_t> mesh_revalidate_lines{4};
std::atomic<std::uint32_t> texture_retire_lines{4};

// Takes one line from the budget, or returns false at 0. A failed exchange reloads `left`, so the
// loop ends either with a line taken or with the budget seen empty, and the unsigned counter
// cannot wrap below 0.
bool TakeLogBudget(std::atomic<std::uint32_t>& budget) {
  std::uint32_t left = budget.load(std::memory_order_relaxed);
  while (left > 0 && !budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left > 0;
}

// Every decode first asks the deadline: past it the decode is deferred.
bool MayDecode(std::int64_t deadline_ns, WarmCounters& counters) {
  if (!BeforeDeadline(deadline_ns)) {
    ++counters.deferred;
    return false;
  }
  ++counters.warmed;
  return true;
}

// Decodes the item's mesh if it is absent, or if its stored fingerprint differs from the item's
// while revalidation is on. Ropa items keep the entry they have whatever their fingerprint.
void WarmMesh(nrhi::Device* device, const std::uint8_t* base, std::uint64_t frame,
              const DrawItem& item, std::int64_t deadline_ns, WarmCounters& counters) {
  auto found = GpuState().mesh_store.find(item.mesh);
  if (found != GpuState().mesh_store.end()) {
    MeshEntry& entry = found->second;
    if (entry.fingerprint == item.fp || item.ropa ||
        !QEL_FLAG(sorvane_native_render_scene_mesh_revalidate)) {
      return;
    }
    // The deadline is asked before the old mesh is retired, so a late frame keeps the outdated
    // mesh in the store instead of having none.
    if (!BeforeDeadline(deadline_ns)) {
      ++counters.deferred;
      return;
    }
    if (TakeLogBudget(mesh_revalidate_lines)) {
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: settle mesh REVALIDATE mesh={:08X} fp {:016X}->{:016X}",
                    item.mesh, entry.fingerprint, item.fp);
    }
    RetireBuffer(device, entry.vertex_buffer);
    RetireBuffer(device, entry.index_buffer);
    GpuState().mesh_store.erase(found);
  }
  if (!MayDecode(deadline_ns, counters)) return;
  MeshEntry mesh;
  // A failed decode stores nothing, so the next call for this mesh tries again.
  if (!GetResourceDecoders().decode_mesh(device, base, item, mesh, nullptr, nullptr)) return;
  mesh.fingerprint = item.fp;
  mesh.last_used_frame = frame;
  GpuState().mesh_store[item.mesh] = std::move(mesh);
}

// Decodes from fetch words alone. The entry is stored whether or not the decode succeeded, and a
// stored key returns early, so these words are not decoded here a second time while the entry
// stays.
void WarmFetchWords(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                    std::uint64_t frame, const std::uint32_t words[6], std::int64_t deadline_ns,
                    WarmCounters& counters) {
  const std::uint64_t key = TextureKey(words);
  if (!key || GpuState().tex_store.count(key)) return;
  if (!MayDecode(deadline_ns, counters)) return;
  TextureEntry entry;
  GetResourceDecoders().decode_texture(context, base, words, 0, entry, nullptr);
  entry.last_used_frame = frame;
  GpuState().tex_store[key] = std::move(entry);
}

void WarmTextureObject(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                       std::uint64_t frame, std::uint32_t object, std::int64_t deadline_ns,
                       WarmCounters& counters) {
  if (!object) return;
  std::uint32_t words[6];
  if (ReadTextureWordsStable(base, object, words) != TextureWordsRead::kOk) return;
  const std::uint64_t key = TextureKey(words);
  if (!key) return;
  auto found = GpuState().tex_store.find(key);
  if (found != GpuState().tex_store.end()) {
    TextureEntry& entry = found->second;
    // Entries that failed to decode are left alone here, as are those whose next poll lies ahead.
    if (!entry.valid || frame < entry.next_poll_frame ||
        !QEL_FLAG(sorvane_native_render_scene_tex_revalidate)) {
      return;
    }
    if (!BeforeDeadline(deadline_ns)) {
      ++counters.deferred;
      return;
    }
    // Moved on before hashing, so that an unchanged texture, which returns two lines below, also
    // waits its 16 frames.
    entry.next_poll_frame = frame + kRevalidateFrames;
    const std::uint64_t fingerprint = FingerprintTexturePayload(base, entry);
    // A fingerprint of 0 is not taken as a change. An incomplete entry goes on to a new decode
    // even when its hash is equal, because its picture lacks data.
    if (!entry.incomplete && (fingerprint == 0 || fingerprint == entry.fingerprint)) return;
    if (TakeLogBudget(texture_retire_lines)) {
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: settle tex RETIRE ptr={:08X} key={:016X} incomplete={} fp "
                    "{:016X}->{:016X}",
                    object, key, entry.incomplete, entry.fingerprint, fingerprint);
    }
    ReleaseTextureEntry(context.device, entry);
    GpuState().tex_store.erase(found);
  }
  if (!MayDecode(deadline_ns, counters)) return;
  TextureEntry entry;
  GetResourceDecoders().decode_texture(context, base, words, 0, entry, nullptr);
  // A failed decode is stored as well, with its words and a retry frame 120 frames ahead, so the
  // failure is remembered under its key.
  if (!entry.valid) {
    std::memcpy(entry.words, words, sizeof(words));
    entry.retry_frame = frame + kFailedRetryFrames;
  }
  entry.last_used_frame = frame;
  GpuState().tex_store[key] = std::move(entry);
}

void WarmCube(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
              std::uint64_t frame, const DrawItem& item, std::int64_t deadline_ns,
              WarmCounters& counters) {
  const std::uint8_t env = item.env_kind;
  if (!(item.water || item.fam > kCharacterDefaultHair || env == kEnvironmentReflective ||
        env == kEnvironmentReflectiveSimple || env == kEnvironmentReflectiveTrans))
    return;
  const std::uint32_t address = item.env_tex;
  if (!address || GpuState().cube_store.count(address)) return;
  if (!MayDecode(deadline_ns, counters)) return;
  TextureEntry entry;
  // A failed cube leaves a blank entry under its address. The count() test above then finds it,
  // which keeps a bad cube from being decoded again for each item that names it.
  if (!GetResourceDecoders().decode_cube(context, base, address, entry, nullptr)) {
    ReleaseTextureEntry(context.device, entry);
    entry = TextureEntry{};
  }
  entry.last_used_frame = frame;
  GpuState().cube_store[address] = std::move(entry);
}

// Packs the pair into 64 bits and scrambles it. The addition, the xor-shifts and the odd
// multiplications can all be undone, so different pairs give different values; the mixing matters
// because the results are XORed together.
std::uint64_t MixKey(std::uint32_t ctx, std::uint32_t mesh) {
  std::uint64_t x = ((static_cast<std::uint64_t>(ctx) << 32) | mesh) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool HasWords(const std::uint32_t words[6]) { return words[1] != 0; }

}  // namespace

void RefillWarmLogBudgets() {
  mesh_revalidate_lines.store(4, std::memory_order_relaxed);
  texture_retire_lines.store(4, std::memory_order_relaxed);
}

void WarmItemResources(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                       std::uint64_t native_frame, const DrawItem& item, std::int64_t deadline_ns,
                       WarmCounters& counters) {
  if (item.mesh) WarmMesh(context.device, base, native_frame, item, deadline_ns, counters);
  if (HasWords(item.diffuse_fetch)) {
    WarmFetchWords(context, base, native_frame, item.diffuse_fetch, deadline_ns, counters);
  }
  // The decal's fetch words follow its texture object.
  bool decal_words =
      item.decal == 1 && QEL_FLAG(sorvane_native_render_scene_decals) && HasWords(item.decal_fetch);
  // The decal's words are warmed right after its own texture object, and the flag is then cleared
  // so that they are handled once. The check after the loop covers a decal object that is not
  // among the item's objects.
  for (std::uint32_t object : ItemTextureObjects(item)) {
    WarmTextureObject(context, base, native_frame, object, deadline_ns, counters);
    if (decal_words && object == item.decal_art) {
      WarmFetchWords(context, base, native_frame, item.decal_fetch, deadline_ns, counters);
      decal_words = false;
    }
  }
  if (decal_words) {
    WarmFetchWords(context, base, native_frame, item.decal_fetch, deadline_ns, counters);
  }
  WarmCube(context, base, native_frame, item, deadline_ns, counters);
}

// Compares the scene with the stores without decoding. An item that shares a mesh or texture with
// an earlier one adds nothing for it, so ten items with one missing mesh give miss_mesh = 1.
SceneResourceCensus CountMissingSceneResources(const FrameScene& scene, const std::uint8_t* base) {
  SceneResourceCensus census;
  const BodyQueryLink link = CurrentBodyQueryLink();
  std::unordered_set<std::uint32_t> meshes;
  std::unordered_set<std::uint32_t> local_meshes;
  std::unordered_set<std::uint64_t> textures;
  for (const DrawItem& item : scene.items) {
    bool local = false;
    if (item.ctx != 0 && link.is_skater_sample_source(item.ctx) &&
        !link.has_board_mapping(item.ctx, item.mesh)) {
      local = item.skinned || item.ropa || item.hair;
    }
    const bool missing = item.mesh != 0 && !GpuState().mesh_store.count(item.mesh);
    // insert() has to run before `missing` is tested, so that the mesh is marked as seen in both
    // cases.
    if (item.mesh != 0 && meshes.insert(item.mesh).second && missing) ++census.miss_mesh;
    // A local mesh enters the hash once, for the first local item that draws it. Without the set a
    // mesh drawn twice would XOR its key out again. XOR also makes the hash independent of item
    // order.
    if (item.mesh != 0 && local && local_meshes.insert(item.mesh).second) {
      ++census.local_mesh;
      if (missing) ++census.local_miss;
      const std::uint64_t mixed = MixKey(item.ctx, item.mesh);
      census.local_hash ^= mixed;
      if (item.skinned == 1 && !item.ropa && !item.hair &&
          link.is_skater_body_palette(item.ctx, item.mesh)) {
        ++census.board_meshes;
        if (missing) ++census.board_miss;
        census.board_hash ^= mixed;
        if (EffectiveItemFade(item) >= 0.8f) ++census.board_visible;
      }
    }
    std::uint32_t words[6];
    // Words carried by the item win over the texture object, which is read from guest memory only
    // when they are absent.
    if (HasWords(item.diffuse_fetch)) {
      std::memcpy(words, item.diffuse_fetch, sizeof(words));
    } else if (!item.diffuse ||
               ReadTextureWordsStable(base, item.diffuse, words) != TextureWordsRead::kOk) {
      // Skips just the texture count; the mesh counts above are already made for this item.
      continue;
    }
    const std::uint64_t key = TextureKey(words);
    if (!key) continue;
    if (textures.insert(key).second && !GpuState().tex_store.count(key)) ++census.miss_tex;
  }
  return census;
}

}  // namespace sorvane::native_scene
