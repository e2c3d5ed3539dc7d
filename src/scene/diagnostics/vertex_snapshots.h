#pragma once

// The vertex snapshots of the frame scene assembly: for every skinned item
// and garment free of the capture exclusion flag (those the renderer
// decodes itself) whose payload changed since its mesh was last snapshotted,
// the item with copies of its vertex and index bytes, handed to the
// renderer's decode workers through the prewarm queue's item queue (at most
// 32 wait there; later ones are dropped). Garment snapshots can be held
// back a few frames (`sorvane_native_render_scene_ropa_delay`).
//
// Threads: the guest render thread; the item queue is guarded by the
// prewarm mutex, whose condition variable wakes the workers.

#include <cstdint>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// Snapshots the frame's items and queues them, once per built scene.
void SnapshotVertices(const std::uint8_t* base, const std::vector<DrawItem>& items);

// The key map, sequence maps and delay queues back to empty (the capture
// reset and tests).
void ResetVertexSnapshots();

}  // namespace sorvane::native_scene
