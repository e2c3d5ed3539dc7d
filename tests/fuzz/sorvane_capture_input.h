#pragma once

// The input of sorvane_capture_fuzzer: a header saying which capture
// operations run on which guest addresses, then the bytes of an arena of
// guest memory. The arena is 16 pages at 0x40000000 of which every fourth
// page (3, 7, 11, 15) is never committed; input bytes that fall on those
// holes are dropped. Outside the arena nothing of the guest space is
// committed, so that a read anywhere else faults.
//
// Header (big-endian): operations (1 byte), then the mesh, model, instance
// and shader addresses, a texture handle (8 bytes) and its object, the
// renderer frame number, the entity, MeshContext and garment vertex buffer,
// the vertex- and pixel-constant blocks, the published camera position
// (three floats), then one byte each: the candidate palette register, the
// item's class override, the cloth slot, the entity's class kind and the
// setting switches (4 bytes each unless said).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel_test/guest_address_space.h"

namespace sorvane::fuzz {

inline constexpr std::uint32_t kArenaBase = 0x40000000;
inline constexpr std::uint32_t kArenaPageBytes = 0x1000;
inline constexpr std::uint32_t kArenaPages = 16;
inline constexpr std::uint32_t kArenaBytes = kArenaPages * kArenaPageBytes;

constexpr bool IsArenaHole(std::uint32_t page) { return page % 4 == 3; }

enum CaptureOperation : std::uint8_t {
  kDecodeMesh = 1,       // DecodeMeshContext on the mesh
  kRegisterModel = 2,    // IsRenderModel, CaptureSceneObject and RegisterModelMeshes
  kAddInstance = 4,      // OnAddRenderInstance on the instance
  kClassifyShader = 8,   // every shader-name test on the shader
  kBindWalk = 16,        // the identity store's feeding operations on the entity
  kServe = 32,           // the entity serve paths and observers on the MeshContext
  kSkinnedState = 64,    // CaptureSkinnedState and the lighting capture on the mesh's item
  kPalettes = 128,       // the palette snapshots of entity, instance and model, and a serve
};

// The item's class override: fam in bits 0-2, then ropa, hair and the alpha
// layer, applied when bit 7 is set.
enum ItemClassBits : std::uint8_t {
  kItemFamilyMask = 7,
  kItemRopa = 8,
  kItemHair = 16,
  kItemAlphaLayer = 32,
  kItemOverride = 128,
};

// Settings switched for one input (their defaults otherwise).
enum SettingBits : std::uint8_t {
  kIdentityLogOn = 1,
  kRopaWorldPrimaryOff = 2,
  kRopaWorldOff = 4,
  kFadeServeOff = 8,
  kQuadListsOn = 16,
  // Not a setting: the operations byte is full, so the mesh-draw capture
  // (ReadMeshContext, CaptureMeshDraw and CaptureQuadListDraw) runs on
  // this bit.
  kMeshCaptureOn = 32,
  // Not a setting either: the dead-descriptor clean-up on the descriptor
  // list at the instance address.
  kDescriptorCleanupOn = 64,
  // Not a setting either: the frame scene assembly over events read from
  // the arena's start, with a 2D and a spline record made of arena bytes.
  kSceneAssemblyOn = 128,
};

struct CaptureFuzzHeader {
  std::uint8_t operations = 0;
  std::uint32_t mesh = 0;
  std::uint32_t model = 0;
  std::uint32_t instance = 0;
  std::uint32_t shader = 0;
  std::uint64_t handle = 0;
  std::uint32_t handle_object = 0;  // 0: no pair recorded
  std::uint32_t renderer_frame = 0;
  std::uint32_t entity = 0;
  std::uint32_t context = 0;
  std::uint32_t vertex_buffer = 0;  // 0: the item's own
  std::uint32_t vs = 0;
  std::uint32_t ps = 0;
  float camera[3] = {};
  std::uint8_t palette_base = 0;
  std::uint8_t item_class = 0;
  std::uint8_t slot = 0;
  std::uint8_t class_kind = 0;
  std::uint8_t settings = 0;
};
inline constexpr std::size_t kCaptureHeaderBytes = 1 + 4 * 4 + 8 + 4 + 4 + 5 * 4 + 3 * 4 + 5;

// False for an input shorter than the header; `arena` gets the rest (at
// most kArenaBytes).
inline bool ParseCaptureFuzzInput(std::span<const std::uint8_t> input, CaptureFuzzHeader& header,
                                  std::span<const std::uint8_t>& arena) {
  if (input.size() < kCaptureHeaderBytes) return false;
  const std::uint8_t* p = input.data();
  header.operations = p[0];
  header.mesh = qel::LoadBigEndian<std::uint32_t>(p + 1);
  header.model = qel::LoadBigEndian<std::uint32_t>(p + 5);
  header.instance = qel::LoadBigEndian<std::uint32_t>(p + 9);
  header.shader = qel::LoadBigEndian<std::uint32_t>(p + 13);
  header.handle = qel::LoadBigEndian<std::uint64_t>(p + 17);
  header.handle_object = qel::LoadBigEndian<std::uint32_t>(p + 25);
  header.renderer_frame = qel::LoadBigEndian<std::uint32_t>(p + 29);
  header.entity = qel::LoadBigEndian<std::uint32_t>(p + 33);
  header.context = qel::LoadBigEndian<std::uint32_t>(p + 37);
  header.vertex_buffer = qel::LoadBigEndian<std::uint32_t>(p + 41);
  header.vs = qel::LoadBigEndian<std::uint32_t>(p + 45);
  header.ps = qel::LoadBigEndian<std::uint32_t>(p + 49);
  for (int i = 0; i < 3; ++i) header.camera[i] = qel::LoadBigEndian<float>(p + 53 + 4 * i);
  header.palette_base = p[65];
  header.item_class = p[66];
  header.slot = p[67];
  header.class_kind = p[68];
  header.settings = p[69];
  arena = input.subspan(kCaptureHeaderBytes);
  if (arena.size() > kArenaBytes) arena = arena.first(kArenaBytes);
  return true;
}

inline std::vector<std::uint8_t> EncodeCaptureFuzzInput(const CaptureFuzzHeader& header,
                                                         std::span<const std::uint8_t> arena) {
  std::vector<std::uint8_t> out(kCaptureHeaderBytes + arena.size());
  std::uint8_t* p = out.data();
  p[0] = header.operations;
  qel::StoreBigEndian<std::uint32_t>(p + 1, header.mesh);
  qel::StoreBigEndian<std::uint32_t>(p + 5, header.model);
  qel::StoreBigEndian<std::uint32_t>(p + 9, header.instance);
  qel::StoreBigEndian<std::uint32_t>(p + 13, header.shader);
  qel::StoreBigEndian<std::uint64_t>(p + 17, header.handle);
  qel::StoreBigEndian<std::uint32_t>(p + 25, header.handle_object);
  qel::StoreBigEndian<std::uint32_t>(p + 29, header.renderer_frame);
  qel::StoreBigEndian<std::uint32_t>(p + 33, header.entity);
  qel::StoreBigEndian<std::uint32_t>(p + 37, header.context);
  qel::StoreBigEndian<std::uint32_t>(p + 41, header.vertex_buffer);
  qel::StoreBigEndian<std::uint32_t>(p + 45, header.vs);
  qel::StoreBigEndian<std::uint32_t>(p + 49, header.ps);
  for (int i = 0; i < 3; ++i) qel::StoreBigEndian<float>(p + 53 + 4 * i, header.camera[i]);
  p[65] = header.palette_base;
  p[66] = header.item_class;
  p[67] = header.slot;
  p[68] = header.class_kind;
  p[69] = header.settings;
  if (!arena.empty()) std::memcpy(p + kCaptureHeaderBytes, arena.data(), arena.size());
  return out;
}

// Commits the arena's pages but its holes (once per address space).
inline void CommitArena(qel::test::GuestAddressSpace& space) {
  for (std::uint32_t page = 0; page < kArenaPages; ++page) {
    if (!IsArenaHole(page)) space.Commit(kArenaBase + page * kArenaPageBytes, kArenaPageBytes);
  }
}

// Zeroes the committed pages and copies `arena` over them.
inline void LoadArena(qel::test::GuestAddressSpace& space, std::span<const std::uint8_t> arena) {
  for (std::uint32_t page = 0; page < kArenaPages; ++page) {
    if (IsArenaHole(page)) continue;
    std::uint8_t* host = space.at(kArenaBase + page * kArenaPageBytes);
    std::memset(host, 0, kArenaPageBytes);
    const std::size_t begin = std::size_t{page} * kArenaPageBytes;
    if (begin < arena.size()) {
      std::memcpy(host, arena.data() + begin,
                  std::min<std::size_t>(kArenaPageBytes, arena.size() - begin));
    }
  }
}

}  // namespace sorvane::fuzz
