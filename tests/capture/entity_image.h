#pragma once

// Writers of the game's entities as the identity store and the serve paths
// read them: the BindConstants walk's word array and model-instance headers
// (with their MeshContext ranges and packed bone rows), the cloth slots,
// the world matrices and the opacity.

#include <cstdint>
#include <utility>
#include <vector>

#include "guest_image.h"

namespace sorvane::native_scene::test {

// MeshContexts are only compared, never read: they need no memory.
inline constexpr std::uint32_t kContextBase = 0x48000000;
inline constexpr std::uint32_t kMeshContextBytes = 80;

inline constexpr std::uint32_t kEntityBytes = 0x800;
inline constexpr std::uint32_t kEntityRows352 = 0x160;
inline constexpr std::uint32_t kEntityWorld = 0x1A0;
inline constexpr std::uint32_t kEntityOpacity = 0x1F0;
inline constexpr std::uint32_t kClothObjects = 0x410;
inline constexpr std::uint32_t kClothCount = 0x448;
inline constexpr std::uint32_t kClothGateWord = 0x780;
inline constexpr std::uint32_t kClothBuffers = 0x790;
inline constexpr std::uint32_t kInstanceHeaderBytes = 40;

// cModelInstance headers 40 bytes apart, each with its MeshContext range
// [first, end) and, optionally, its packed bone rows and bone count.
struct InstanceSpec {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  std::uint32_t matrices = 0;
  std::uint32_t bones = 0;
};
inline std::uint32_t WriteInstanceHeaders(GuestImage& image,
                                          const std::vector<InstanceSpec>& instances) {
  const std::uint32_t array =
      image.Alloc(kInstanceHeaderBytes * std::uint32_t(instances.size()), 8);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const std::uint32_t header = array + kInstanceHeaderBytes * std::uint32_t(i);
    image.Write32(header + 0x04, instances[i].first);
    image.Write32(header + 0x08, instances[i].end);
    image.Write32(header + 0x14, instances[i].matrices);
    image.Write32(header + 0x18, instances[i].bones);
  }
  return array;
}

// An instance of `contexts` MeshContexts starting at `first`.
inline InstanceSpec ContextRange(std::uint32_t first, std::uint32_t contexts) {
  return {first, first + kMeshContextBytes * contexts};
}

// An entity whose walk finds `count` instance headers at `array`, behind a
// word array of `words` words.
inline std::uint32_t WriteEntity(GuestImage& image, std::uint32_t vtable, std::uint32_t array,
                                 std::uint32_t count, std::uint32_t words = 0) {
  const std::uint32_t entity = image.Alloc(kEntityBytes + 4 * words, 16);
  image.Write32(entity, vtable);
  image.Write32(entity + 0x10, words);
  image.Write32(entity + 0x14 + 4 * words, count);
  image.Write32(entity + 0x20 + 4 * words, array);
  return entity;
}

inline void WriteClothState(GuestImage& image, std::uint32_t entity, std::uint8_t gate,
                            std::uint32_t count) {
  image.Write32(entity + kClothGateWord, 0xAA0000BBu | (std::uint32_t{gate} << 16));
  image.Write32(entity + kClothCount, count);
}

inline void WriteClothSlot(GuestImage& image, std::uint32_t entity, std::uint32_t slot,
                           std::uint32_t object, std::uint32_t buffer_a, std::uint32_t buffer_b) {
  image.Write32(entity + kClothObjects + 4 * slot, object);
  image.Write32(entity + kClothBuffers + 8 * slot, buffer_a);
  image.Write32(entity + kClothBuffers + 8 * slot + 4, buffer_b);
}

// A 4x4 of rows (axis, translation) and the last row (0, 0, 0, 1).
inline void WriteEntityWorld(GuestImage& image, std::uint32_t entity, const float (&rows)[12],
                             std::uint32_t offset = kEntityWorld) {
  for (int i = 0; i < 12; ++i) image.WriteFloat(entity + offset + 4 * i, rows[i]);
  const float last[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  for (int i = 0; i < 4; ++i) image.WriteFloat(entity + offset + 48 + 4 * i, last[i]);
}

}  // namespace sorvane::native_scene::test
