#pragma once

// Decoding one of the game's meshes into a captured item: the vertex layout
// from its declaration, its vertex and index data, its bounding box, its
// material's textures and values, and the material class from the
// material's attribute text; and the content fingerprint with which the
// decode cache revalidates a decoded item.
//
// The mesh may be freed or half-written while it is decoded: the prewarm
// workers and the VR body decode meshes queued or sampled earlier. Every
// guest read, the mesh record's own fields included, is a guarded read; a
// fault fails the decode with its statistic, never a crash.
//
// Threads: any number at once (the guest render thread through the capture,
// the renderer's prewarm workers, the VR body pass). Shared state is only
// the capture statistics (atomic) and the texture handle map (its mutex,
// held for one lookup).

#include <cstdint>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// Fills `item`, a fresh item (`ctx` 0, `fade` -1, all else zero or empty),
// from the mesh at guest address `mesh`; the caller sets `ctx` afterwards.
// False when the mesh does not decode, counting a pointer-chain failure (a
// pointer below 0x10000 or a faulting read of the mesh, its declaration or
// its buffer objects), a decode failure (no stream-0 position, a zero
// stride, empty or misaligned buffers, a fingerprint that cannot be read) or
// a bounding-box failure (an axis 50000 or more wide); a declaration whose
// element count is not 1..32 fails without counting. The item's content is
// unspecified after a failure. An unusable material is no failure: the item
// keeps the reset material values.
bool DecodeMeshContext(const std::uint8_t* base, std::uint32_t mesh, CapturedItem& item);

// Sets `item.fp` to the 64-bit FNV-1a fingerprint of the item's buffer
// addresses and sizes and, when it has at least 8 vertex bytes and 4
// indices, of 16 evenly spaced 8-byte samples of its vertex and index data.
// False, `fp` unchanged, when a sample lies below 0x10000 or cannot be read.
bool ComputeItemFingerprint(const std::uint8_t* base, CapturedItem& item);

}  // namespace sorvane::native_scene
