#pragma once

// Guest mesh decoding: the vertex and index data of one captured draw turned
// into two upload-memory buffers in the one native vertex layout (fourteen
// 32-bit slots, 56 bytes), filling the MeshEntry the mesh store keeps under
// the draw's mesh key.
//
// Output vertex slots: 0-2 position, 3-4 texture coordinate 0, 5-6 texture
// coordinate 1, 7 blend weights or a packed tangent frame, 8 blend indices,
// 9-11 normal, 12-13 the second pair of texture coordinate 0.
//
// Guest data is big-endian; every element is read only when it lies wholly
// inside the vertex stride (one that does not reads as absent), and a draw
// asking for more than 64 MiB of vertex or index data is refused before
// anything is read or allocated. A sub-draw's triangles that name a vertex
// outside the vertex buffer are dropped (one warning per decode), and a
// mesh whose sub-draws cannot be kept inside it is refused, since the
// native devices fetch vertices without bounds checks.
//
// Threads: re-entrant. The render thread and the prewarm workers decode at
// the same time; each thread keeps its own scratch, the retired-buffer pool
// and the skinned samples have their own locks, and the entry stays the
// caller's until it inserts it.

#include <cstdint>

#include "capture/draw_item.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

inline constexpr std::uint32_t kMeshVertexStride = 56;
inline constexpr std::uint32_t kMeshVertexSlots = 14;
// The material families whose meshes are single-sided sheets: a two-sided
// copy may be made of them, and they may be backface-culled.
bool IsSheetFamily(std::uint8_t env_kind);

// The most vertex bytes (guest or native) or index bytes one decode takes.
inline constexpr std::uint64_t kMaxMeshDecodeBytes = 64ull << 20;

// Handedness tags of a packed tangent frame (bits 24-31 of slot 7).
inline constexpr std::uint32_t kTangentTagPositive = 0xC8;
inline constexpr std::uint32_t kTangentTagNegative = 0x64;

// Fills `entry` from the item's guest data at `base`, or from the given
// bytes: `vertex_bytes` (item.vb_bytes of them) in place of reading
// item.vb_addr, `index_bytes` (item.ib_count big-endian 16-bit indices) in
// place of reading item.ib_addr. True when the entry holds usable buffers;
// on false its buffers are null and nothing was inserted anywhere.
bool DecodeMesh(qel::graphics::nrhi::Device* device, const std::uint8_t* base, const DrawItem& item,
                MeshEntry& entry, const std::uint8_t* vertex_bytes,
                const std::uint8_t* index_bytes);

// The first two components of the texture-coordinate element at `offset`
// of the vertex at `vertex` (`stride` bytes): formats 25 and 26 as signed
// 16-bit / 32767, 31 and 32 as halves, 37 and 38 as floats; any other
// format, or an element passing the stride, reads (0, 0).
void ReadTexcoord2(const std::uint8_t* vertex, std::uint32_t stride, std::uint8_t format,
                   std::uint16_t offset, float out[2]);

// IEEE 754 binary16 to float, exactly (signed zero, denormals, infinities
// and NaN payloads kept).
float HalfToFloat(std::uint16_t half);

// A packed 11:11:10 direction word: x in bits 0-10 and y in 11-21 (11-bit
// signed, / 1023), z in bits 22-31 (10-bit signed, / 511).
void UnpackDirection16(std::uint32_t word, float out[3]);

// A unit direction packed into slot 7: each component (c * 0.5 + 0.5) * 255
// rounded half away from zero into bits 0-7, 8-15 and 16-23; `tag` in bits
// 24-31.
std::uint32_t PackTangentFrame(const float direction[3], std::uint32_t tag);

}  // namespace sorvane::native_scene
