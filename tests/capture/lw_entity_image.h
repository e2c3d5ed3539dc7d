#pragma once

// Writers of VorozeRerev entities as the palette store and the palette
// serving read them: model-instance headers with their MeshContext ranges,
// mesh sets of pieces and packed bone rows.

#include <cstdint>
#include <vector>

#include "entity_image.h"
#include "guest_image.h"

namespace sorvane::native_scene::test {

inline constexpr std::uint32_t kLwFade = 0x210;

// One model instance: `contexts` MeshContexts from `first`, and a mesh set
// of pieces with these bone counts (none: the header's mesh set is 0).
struct LwInstance {
  std::uint32_t first = 0;
  std::uint32_t contexts = 1;
  std::vector<std::uint32_t> piece_bones;
  std::uint32_t bound = 0x1000;
  std::uint32_t piece_count = 0;  // 0: the number of pieces
};

// The value of float i (0-11) of bone b of the instance whose rows were
// written with `seed`.
inline float LwRowValue(std::uint32_t seed, std::uint32_t bone, std::uint32_t i) {
  return float(seed) * 1000.0f + float(bone) + 0.0625f * float(i);
}

// A mesh set at its own address; returns it.
inline std::uint32_t WriteMeshSet(GuestImage& image, const std::vector<std::uint32_t>& piece_bones,
                                  std::uint32_t bound, std::uint32_t piece_count) {
  const std::uint32_t mesh_set = image.Alloc(0x40);
  const std::uint32_t list = image.Alloc(4 * std::uint32_t(piece_bones.size()) + 4, 4);
  for (std::size_t k = 0; k < piece_bones.size(); ++k) {
    const std::uint32_t piece = image.Alloc(0x50);
    image.Write32(piece + 0x48, piece_bones[k]);
    image.Write32(list + 4 * std::uint32_t(k), piece);
  }
  image.Write32(mesh_set + 0x24, list);
  image.Write16(mesh_set + 0x32,
                std::uint16_t(piece_count != 0 ? piece_count : piece_bones.size()));
  image.Write32(mesh_set + 0x34, bound);
  return mesh_set;
}

// Packed rows of `bones` bones with the values of LwRowValue(seed, ...).
inline std::uint32_t WritePackedRows(GuestImage& image, std::uint32_t bones, std::uint32_t seed) {
  const std::uint32_t rows = image.Alloc(48 * bones + 4);
  for (std::uint32_t b = 0; b < bones; ++b) {
    for (std::uint32_t i = 0; i < 12; ++i) image.WriteFloat(rows + 48 * b + 4 * i, LwRowValue(seed, b, i));
  }
  return rows;
}

// An entity with these instances; instance i's rows use seed i + 1. The
// instance array's address goes to `array_out` when given.
inline std::uint32_t WriteLwEntity(GuestImage& image, float fade,
                                   const std::vector<LwInstance>& instances,
                                   std::uint32_t words = 0, std::uint32_t* array_out = nullptr) {
  std::vector<InstanceSpec> specs;
  for (const LwInstance& instance : instances) {
    specs.push_back({instance.first, instance.first + kMeshContextBytes * instance.contexts});
  }
  const std::uint32_t array = WriteInstanceHeaders(image, specs);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const LwInstance& instance = instances[i];
    if (instance.piece_bones.empty()) continue;
    std::uint32_t total = 0;
    for (std::uint32_t bones : instance.piece_bones) total += bones;
    const std::uint32_t header = array + kInstanceHeaderBytes * std::uint32_t(i);
    image.Write32(header + 0x00, WriteMeshSet(image, instance.piece_bones, instance.bound,
                                              instance.piece_count));
    image.Write32(header + 0x14, WritePackedRows(image, total, std::uint32_t(i) + 1));
    image.Write32(header + 0x18, total);
  }
  const std::uint32_t entity = WriteEntity(image, 0x82001240, array,
                                           std::uint32_t(instances.size()), words);
  image.WriteFloat(entity + kLwFade, fade);
  if (array_out != nullptr) *array_out = array;
  return entity;
}

}  // namespace sorvane::native_scene::test
