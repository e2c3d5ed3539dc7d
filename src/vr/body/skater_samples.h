#pragma once

// The local skater's rest-pose samples: weighted vertices of its body
// meshes, the distinct source bones they use, the board bones and one
// skeleton record per instance, built by BuildSamples when the
// local skater or its instance layout changes.
//
// Threads: the store is guarded by SampleMutex() (guest render threads).

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "vr/body/arm_chains.h"
#include "vr/body/body.h"
#include "vr/body/bone_remap.h"

namespace sorvane::vr::body_ik {

std::uint64_t ComputeInstanceLayoutKey(const std::uint8_t* membase, std::uint32_t instances,
                                       std::uint32_t count, std::uint32_t source_tables);

bool BuildSamples(const std::uint8_t* membase, std::uint32_t instances, std::uint32_t count,
                  std::uint32_t source_tables);

inline constexpr std::uint32_t kMaxSkinSamples = 1600;
inline constexpr std::uint32_t kMaxSamplesPerMesh = 192;
inline constexpr std::uint32_t kSkeletonBones = 96;
inline constexpr std::uint32_t kBoardParts = 7;

struct SkinSample {
  float position[3] = {};
  std::int16_t bone[4] = {-1, -1, -1, -1};
  std::uint8_t weight[4] = {};
};

struct SkeletonRecord {
  std::int16_t source[kSkeletonBones];
  std::uint8_t used[kSkeletonBones] = {};
  std::uint32_t max_used = 0;
  std::uint32_t used_count = 0;
  std::uint32_t bone_count = 0;
  SkeletonRecord() {
    for (std::int16_t& s : source) s = -1;
  }
};

// The bones of one board part mesh and the board part each slot stands for.
struct BoardMapping {
  std::uint32_t entity = 0;
  std::uint16_t source_palette_index[kMaxDrawSlots];
  std::uint8_t part[kMaxDrawSlots];
  std::uint32_t slot_count = 0;
  BoardMapping() {
    for (std::uint16_t& s : source_palette_index) s = 0xFFFF;
    for (std::uint8_t& p : part) p = 0xFF;
  }
};
// Keyed by the part's MeshContext address.
using BoardMappingMap = std::unordered_map<std::uint32_t, BoardMapping>;

// The shared skin of two bones over the samples (a < b, unclamped), built
// once per sample rebuild: only bones that influence one sample together
// share any.
struct SkinPairWeight {
  std::uint32_t key = 0;  // a << 16 | b
  std::uint32_t weight = 0;
};

// The body-role votes of the passes since the store was last emptied.
struct BodyRoleVotes {
  std::uint16_t votes[kBodyRoleSlots][kMaxSourceBones] = {};
  std::uint32_t vote_frames = 0;
  std::int32_t locked[kBodyRoleSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

struct SkaterSampleStore {
  std::uint64_t layout_key = 0;
  std::vector<SkinSample> samples;
  std::uint16_t source_bones[kMaxSourceBones] = {};
  std::uint32_t source_bone_count = 0;
  std::uint8_t board_bone[kMaxSourceBones] = {};
  std::vector<SkeletonRecord> skeletons;
  // The board meshes of the latest build, until the board ownership takes
  // them.
  BoardMappingMap boards;
  std::uint32_t excluded_meshes = 0;
  // Sorted by key; valid while pair_weight_samples equals samples.size().
  std::vector<SkinPairWeight> pair_weights;
  std::size_t pair_weight_samples = 0;
  bool pair_weights_ready = false;
  BodyRoleVotes role_votes;
};

// Guarded by SampleMutex().
SkaterSampleStore& SampleStore();
// Everything cleared but the layout key, and the pass's role-map log armed
// again.
void EmptySampleStore();

// The vertex of sample k of m over v vertices: k·(v − 1)/(m − 1), in 64
// bits (large buffers overflow 32).
std::uint32_t SampleVertexIndex(std::uint32_t k, std::uint32_t v, std::uint32_t m);

}  // namespace sorvane::vr::body_ik
