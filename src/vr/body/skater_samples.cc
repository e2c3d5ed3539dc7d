/*
 * Turns the local skater's instances in guest memory into weighted vertex samples, bone remaps and
 * board part mappings. ComputeInstanceLayoutKey condenses the instance list and its bone tables
 * into one number that shows a changed layout. BuildSamples takes each draw slot through a
 * model-local bone to a source bone; body parts then give remaps and samples, board parts give
 * mappings. Samples collect in the shared SampleStore, while the maps stay local until the walk
 * ends and are published after it. BuildSamples appends, so a rebuild needs EmptySampleStore
 * first, with the store's layout key already set.
 */
#include "vr/body/skater_samples.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/mesh_decoder.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "vr/body/board_mappings.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/guest_pass.h"

namespace sorvane::vr::body_ik {

namespace {

using native_scene::IsGuestDataPointer;

constexpr std::uint32_t kMaxInstances = 64;
constexpr std::uint32_t kInstanceStride = 40;
constexpr std::uint32_t kInstanceContextKey = 4;
// Byte offsets from the model. The part array must be a guest pointer, while the bone name table
// may also be given as an offset from the model (see ResolveNameLocation).
constexpr std::uint32_t kModelParts = 36;
constexpr std::uint32_t kModelBoneNames = 40;
constexpr std::uint32_t kModelPartCount = 50;
constexpr std::uint32_t kModelBoneCount = 52;
constexpr std::uint32_t kMaxParts = 16;
// A model of 81 to 96 bones still counts bone by bone in the layout key, but BuildSamples skips
// it.
constexpr std::uint32_t kMaxSampleBones = 80;
constexpr std::uint32_t kMaxKeyBones = 96;
constexpr std::uint32_t kPartStride = 8;
constexpr std::uint32_t kContextSlotCount = 72;
constexpr std::uint32_t kContextSlots = 76;
constexpr std::uint32_t kGuestEnd = 0x84A10000u;
constexpr std::uint32_t kGuestFloor = 0x10000u;

// The index in this list is the number stored in BoardMapping::part, so the order matters. The
// comparison is case-sensitive, which is why "Right_Wheelback" has to keep its lower-case b.
constexpr std::string_view kBoardPartNames[kBoardParts] = {
    "Skateboard_Root", "Truck_Back",  "Left_WheelBack",  "Right_Wheelback",
    "Truck_Front",     "Left_WheelFront", "Right_WheelFront"};

// Reads a big-endian guest word. On failure *out keeps its old value, so callers set it beforehand
// or test the result.
bool Read32(const std::uint8_t* membase, std::uint32_t address, std::uint32_t* out) {
  std::uint8_t bytes[4];
  if (!native_scene::ReadGuestBytes(membase, address, bytes, 4)) return false;
  *out = qel::LoadBigEndian<std::uint32_t>(bytes);
  return true;
}

bool Read16(const std::uint8_t* membase, std::uint32_t address, std::uint16_t* out) {
  std::uint8_t bytes[2];
  if (!native_scene::ReadGuestBytes(membase, address, bytes, 2)) return false;
  *out = qel::LoadBigEndian<std::uint16_t>(bytes);
  return true;
}

// A name location: a guest address (no alignment needed) or an offset of
// 64..65535 from the model.
bool ResolveNameLocation(std::uint32_t model, std::uint32_t value, std::uint32_t* out) {
  if (value >= kGuestFloor && value < kGuestEnd) {
    *out = value;
    return true;
  }
  // Starts right below kGuestFloor, so no value fits both readings. With the model at 0x40001000,
  // the value 0x80 gives 0x40001080; values under 64, zero included, are refused.
  if (value >= 64 && value <= 65535) {
    const std::uint64_t address = std::uint64_t{model} + value;
    if (address >= kGuestEnd) return false;
    *out = static_cast<std::uint32_t>(address);
    return true;
  }
  return false;
}

// The terminator is compared too, so a longer guest name that merely begins with `name` does not
// match. Names of up to 31 characters fit the buffer.
bool NameEquals(const std::uint8_t* membase, std::uint32_t address, std::string_view name) {
  char bytes[32];
  const std::size_t size = name.size() + 1;
  if (size > sizeof(bytes) || std::uint64_t{address} + size > kGuestEnd) return false;
  if (!native_scene::ReadGuestBytes(membase, address, bytes, size)) return false;
  return std::memcmp(bytes, name.data(), name.size()) == 0 && bytes[name.size()] == '\0';
}

// The start board part when every bone name of the model names a board
// part in order; -1 for a body model.
int BoardStartPart(const std::uint8_t* membase, std::uint32_t model, std::uint32_t bone_count) {
  if (bone_count != 1 && bone_count != 6 && bone_count != 7) return -1;
  // A six-bone board has no root bone, so its bone 0 is part 1, "Truck_Back". One bone means the
  // root alone, seven the whole list.
  const std::uint32_t start = bone_count == 6 ? 1 : 0;
  std::uint32_t raw = 0;
  std::uint32_t table = 0;
  if (!Read32(membase, model + kModelBoneNames, &raw) || !ResolveNameLocation(model, raw, &table)) {
    return -1;
  }
  for (std::uint32_t j = 0; j < bone_count; ++j) {
    std::uint32_t entry = 0;
    std::uint32_t name = 0;
    // The sum is taken in 64 bits so that a table near the top of the address range cannot wrap
    // past the check. An entry given as an offset counts from the model, not from the table.
    if (std::uint64_t{table} + 4 * j + 4 > kGuestEnd || !Read32(membase, table + 4 * j, &entry) ||
        !ResolveNameLocation(model, entry, &name) ||
        !NameEquals(membase, name, kBoardPartNames[start + j])) {
      return -1;
    }
  }
  return static_cast<int>(start);
}

// Keeps the list free of duplicates. The array has no check of its own: callers pass only sources
// below kMaxSourceBones, so the distinct ones always fit.
void RegisterSource(SkaterSampleStore& store, std::uint16_t source) {
  for (std::uint32_t i = 0; i < store.source_bone_count; ++i) {
    if (store.source_bones[i] == source) return;
  }
  store.source_bones[store.source_bone_count++] = source;
}

// The vertex samples of one body part with its slot vector.
void SampleVertices(const std::uint8_t* membase, std::uint32_t context, const std::uint16_t* slots,
                    std::uint32_t slot_count, SkaterSampleStore& store) {
  std::uint32_t holder = 0;
  std::uint32_t mesh = 0;
  // Two hops lead from the part context to the mesh: context to holder, holder to mesh. Either one
  // failing leaves the part without samples.
  if (!Read32(membase, context, &holder) || !IsGuestDataPointer(holder) ||
      !Read32(membase, holder, &mesh) || !IsGuestDataPointer(mesh)) {
    return;
  }
  native_scene::CapturedItem item;
  if (!native_scene::DecodeMeshContext(membase, mesh, item)) return;
  if (item.stride == 0 || !item.skinned || item.vb_bytes < item.stride) return;
  if (item.ropa) {
    ++store.excluded_meshes;
    return;
  }
  const std::uint32_t v = item.vb_bytes / item.stride;
  const std::uint32_t m = std::min(v, kMaxSamplesPerMesh);
  for (std::uint32_t k = 0; k < m; ++k) {
    // The cap covers the whole store, not one mesh. If eight meshes each gave 192 samples (1536),
    // a ninth could add only 64 and later ones nothing.
    if (store.samples.size() >= kMaxSkinSamples) return;
    native_scene::VertexSample vertex;
    if (!native_scene::DecodeVertexPosition(membase, item, SampleVertexIndex(k, v, m), vertex) ||
        !vertex.valid) {
      continue;
    }
    SkinSample sample;
    sample.position[0] = vertex.x;
    sample.position[1] = vertex.y;
    sample.position[2] = vertex.z;
    bool any = false;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t blend = vertex.indices[i];
      // A dropped influence leaves bone -1 and weight 0 in its place. The remaining weights are
      // not rescaled, so their sum can be lower than in the mesh.
      if (vertex.weights[i] == 0 || blend >= slot_count || slots[blend] == kNoSlot) continue;
      sample.bone[i] = static_cast<std::int16_t>(slots[blend]);
      sample.weight[i] = vertex.weights[i];
      any = true;
    }
    if (any) store.samples.push_back(sample);
  }
}

}  // namespace

SkaterSampleStore& SampleStore() { return BodyState::Record<SkaterSampleStore>(); }

// The pair weights and role votes go together with the samples and bones they were drawn from;
// kept, they would describe the previous skeleton.
void EmptySampleStore() {
  SkaterSampleStore& store = SampleStore();
  const std::uint64_t key = store.layout_key;
  store.samples.clear();
  store.source_bone_count = 0;
  std::memset(store.source_bones, 0, sizeof(store.source_bones));
  std::memset(store.board_bone, 0, sizeof(store.board_bone));
  store.skeletons.clear();
  store.boards.clear();
  store.excluded_meshes = 0;
  store.pair_weights.clear();
  store.pair_weight_samples = 0;
  store.pair_weights_ready = false;
  store.role_votes = BodyRoleVotes{};
  store.layout_key = key;
  GuestState().rx2_logged = false;
}

// Spreads the samples evenly and hits both ends: for v = 1000 and m = 192, k = 0 gives 0, k = 100
// gives 523 and k = 191 gives 999. The early return also keeps m − 1 from being a zero divisor.
std::uint32_t SampleVertexIndex(std::uint32_t k, std::uint32_t v, std::uint32_t m) {
  if (v <= 1 || m <= 1) return 0;
  return static_cast<std::uint32_t>(std::uint64_t{k} * (v - 1) / (m - 1));
}

std::uint64_t ComputeInstanceLayoutKey(const std::uint8_t* membase, std::uint32_t instances,
                                       std::uint32_t count, std::uint32_t source_tables) {
  std::uint64_t h = 0x14650FB0739D0383ull;
  // Each step xors and then multiplies, so the order of the words counts as well as their values.
  auto mix = [&h](std::uint32_t value) { h = (h ^ value) * 0x100000001B3ull; };
  // The count goes in before it is clamped, so a change beyond 64 instances still changes the key.
  // Without guest memory it is the only input.
  mix(count);
  if (!membase) return h;
  const std::uint32_t n = std::min(count, kMaxInstances);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t model = 0;
    if (!Read32(membase, instances + kInstanceStride * i, &model) || !IsGuestDataPointer(model)) {
      // A failure is mixed in as a marker that holds the stage and the instance index, so an
      // instance that becomes readable later changes the key and the failing place matters.
      mix(0xBAD00000u | i);
      continue;
    }
    mix(model);
    std::uint16_t bones = 0;
    if (!Read16(membase, model + kModelBoneCount, &bones) || bones < 1 || bones > kMaxKeyBones) {
      mix(0xBAD10000u + i);
      continue;
    }
    mix(bones);
    std::uint32_t table = 0;
    if (!Read32(membase, source_tables + 4 * i, &table) || !IsGuestDataPointer(table)) {
      mix(0xBAD20000u + i);
      continue;
    }
    // The whole table under one guard; entry by entry where that faults,
    // so that the entries that can be read still count.
    std::uint8_t words[4 * kMaxKeyBones];
    if (native_scene::ReadGuestBytes(membase, table, words, 4 * std::size_t{bones})) {
      for (std::uint32_t j = 0; j < bones; ++j) {
        mix(qel::LoadBigEndian<std::uint32_t>(words + 4 * j));
      }
      continue;
    }
    for (std::uint32_t j = 0; j < bones; ++j) {
      std::uint32_t entry = 0;
      // The marker holds the place of an unreadable entry.
      mix(Read32(membase, table + 4 * j, &entry) ? entry : 0xFFFFFFFEu);
    }
  }
  return h;
}

bool BuildSamples(const std::uint8_t* membase, std::uint32_t instances, std::uint32_t count,
                  std::uint32_t source_tables) {
  // From here on the store is filled in place; only excluded_meshes is reset, and samples, source
  // bones and skeletons add to what is there.
  if (!membase) return false;
  HeadSlotMaskMap masks;
  BoneRemapMap remaps;
  SampleSourceSet sources;
  BoardMappingMap boards;
  SkaterSampleStore& store = SampleStore();
  store.excluded_meshes = 0;

  const std::uint32_t n = std::min(count, kMaxInstances);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t instance = instances + kInstanceStride * i;
    std::uint32_t model = 0, table = 0, parts = 0;
    std::uint16_t part_count = 0, bone_count = 0;
    if (!Read32(membase, instance, &model) || !IsGuestDataPointer(model) ||
        !Read32(membase, source_tables + 4 * i, &table) || !IsGuestDataPointer(table) ||
        !Read32(membase, model + kModelParts, &parts) || !IsGuestDataPointer(parts) ||
        !Read16(membase, model + kModelPartCount, &part_count) || part_count < 1 ||
        part_count > kMaxParts || !Read16(membase, model + kModelBoneCount, &bone_count) ||
        bone_count < 1 || bone_count > kMaxSampleBones) {
      continue;
    }
    std::uint32_t key = 0;
    const bool key_valid =
        Read32(membase, instance + kInstanceContextKey, &key) && IsGuestDataPointer(key);
    if (key_valid) sources.insert(key);
    const int board_start = BoardStartPart(membase, model, bone_count);

    SkeletonRecord skeleton;
    skeleton.bone_count = bone_count;
    // `local` must be below kSkeletonBones, which both callers ensure. A bone seen again is
    // counted once in used_count.
    auto use = [&skeleton](std::uint32_t local, std::uint16_t source) {
      if (!skeleton.used[local]) ++skeleton.used_count;
      skeleton.used[local] = 1;
      skeleton.source[local] = static_cast<std::int16_t>(source);
      skeleton.max_used = std::max(skeleton.max_used, local);
    };
    // Takes in every readable bone of the model, including those that no part draws with.
    for (std::uint32_t j = 0; j < std::min<std::uint32_t>(bone_count, kSkeletonBones); ++j) {
      std::uint32_t source = 0;
      if (!Read32(membase, table + 4 * j, &source) || source >= kMaxSourceBones) continue;
      RegisterSource(store, static_cast<std::uint16_t>(source));
      use(j, static_cast<std::uint16_t>(source));
    }

    for (std::uint32_t t = 0; t < part_count; ++t) {
      std::uint32_t context = 0, slot_count = 0, slot_array = 0;
      if (!Read32(membase, parts + kPartStride * t, &context) || !IsGuestDataPointer(context) ||
          !Read32(membase, context + kContextSlotCount, &slot_count) || slot_count < 1 ||
          slot_count > kMaxDrawSlots || !Read32(membase, context + kContextSlots, &slot_array) ||
          !IsGuestDataPointer(slot_array)) {
        continue;
      }
      std::uint16_t slots[kMaxDrawSlots];
      std::uint16_t locals[kMaxDrawSlots];
      // Marks which locals were really read; an entry of `locals` has no value where its flag is
      // false.
      bool local_read[kMaxDrawSlots] = {};
      for (std::uint32_t j = 0; j < slot_count; ++j) {
        slots[j] = kNoSlot;
        std::uint32_t source = 0;
        local_read[j] = Read16(membase, slot_array + 2 * j, &locals[j]);
        // Two lookups: the slot names a model-local bone, and the instance's table names its
        // source bone. If slot 3 holds 12 and table entry 12 holds 40, slots[3] becomes 40, and a
        // vertex with blend index 3 is weighted to source bone 40.
        if (!local_read[j] || !Read32(membase, table + 4u * locals[j], &source) ||
            source >= kMaxSourceBones) {
          continue;
        }
        slots[j] = static_cast<std::uint16_t>(source);
        RegisterSource(store, slots[j]);
        if (locals[j] < kSkeletonBones) use(locals[j], slots[j]);
      }
      if (board_start < 0) {
        BoneRemap remap;
        HeadSlotMask mask;
        const std::uint32_t mapped = BuildPartRemap(slots, slot_count, &remap, &mask);
        // Remaps are keyed by entity and context, so they need a valid key; the vertex samples
        // below are taken without one.
        if (key_valid) {
          const std::uint64_t draw = RemapKey(key & ~3u, context & ~3u);
          if (mask.has_head) masks[draw] = mask;
          if (mapped > 0) remaps[draw] = remap;
        }
        SampleVertices(membase, context, slots, slot_count, store);
      } else {
        BoardMapping mapping;
        mapping.entity = key;
        mapping.slot_count = slot_count;
        std::uint32_t filled = 0;
        // All or nothing: one slot that cannot be resolved ends the loop early, and the mapping is
        // then not stored. In a six-bone board, local bone 0 becomes part 0 + 1 = 1.
        for (; filled < slot_count; ++filled) {
          if (!local_read[filled] || locals[filled] >= bone_count || slots[filled] == kNoSlot) {
            break;
          }
          mapping.source_palette_index[filled] = slots[filled];
          store.board_bone[slots[filled]] = 1;
          mapping.part[filled] = static_cast<std::uint8_t>(locals[filled] + board_start);
        }
        if (filled == slot_count) boards[context] = mapping;
      }
    }
    // The seven bones of a full board are not enough on their own to make a skeleton record.
    if (skeleton.used_count > 7) store.skeletons.push_back(skeleton);
  }

  // Publishing happens even when the result below is false. The board mappings go out under
  // store.layout_key as it stands, since this function never writes it.
  PublishSampleMaps(masks, remaps, sources);
  store.boards = std::move(boards);
  PublishBoardMappings(GuestState().local_skater, store.layout_key, store.boards);
  if (store.excluded_meshes != 0) {
    QEL_LOG_INFO(qel::log::core(),
                 "VRWARDROBE_ANATOMY excluded_ropa_meshes={} samples={} used_bones={}",
                 store.excluded_meshes, store.samples.size(), store.source_bone_count);
  }
  // Enough data means at least 6 distinct source bones and 24 samples; 5 bones fail however many
  // samples there are.
  return store.source_bone_count > 5 && store.samples.size() > 23;
}

}  // namespace sorvane::vr::body_ik
