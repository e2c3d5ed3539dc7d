#pragma once

// Render-instance registration and mesh prewarm requests. When the game
// adds a render instance to its scene, or hands a model to its scene-object
// function, the model's meshes are about to be drawn: each mesh's entry in
// the decode cache is dropped, so that its next capture decodes it afresh,
// and the mesh is queued for the renderer's prewarm workers (at most once
// per 300 renderer frames).
//
// Where the model pointer sits in the game's render instance
// (`tInstance::m_pRModel`) is found once, by probing +0x80 .. +0xBC, and
// kept for the life of the process. The guest memory base of the last
// registration is kept for the classifications that have no memory
// argument (front_end_screens.h).
//
// Threads: the guest thread that adds instances (the game's render thread)
// registers; the kept base and offset are atomics, read on any thread.
// QueueMeshPrewarm takes the decode-cache mutex and then the prewarm mutex,
// one after the other, never both. Every guest read is guarded.

#include <cstdint>

namespace sorvane::native_scene {

// The guest's add-render-instance call (r4 the instance): probes the
// model-pointer offset while none is kept (an instance without a model at
// any probed offset leaves it unprobed), then registers the instance's
// model. Instance 0 is ignored.
void OnAddRenderInstance(const std::uint8_t* base, std::uint32_t instance);

// The guest's scene-object call (r3 the model): registers a model.
void CaptureSceneObject(const std::uint8_t* base, std::uint32_t model);

// Whether `address` holds a render model: a mesh count (u16 at +0x32) of
// 1..512, a mesh table (at +0x24) at or above 0x10000, and a first mesh
// whose material (mesh +0x24, at or above 0x10000) has 1..64 parameters.
// False when any of these reads faults.
bool IsRenderModel(const std::uint8_t* base, std::uint32_t address);

// Queues the meshes of the first (at most) 512 entries of the model's mesh
// table (8 bytes each: the mesh, then a word that must be 0).
void RegisterModelMeshes(const std::uint8_t* base, std::uint32_t model);

// Drops the mesh's decode-cache entry, keeps `base`, and queues a
// registration request for the mesh unless it was queued fewer than 300
// renderer frames ago or the queue is full; a queued request wakes one
// waiting worker. Mesh 0 is ignored.
void QueueMeshPrewarm(const std::uint8_t* base, std::uint32_t mesh);

// The guest memory base of the last registration; null before the first.
const std::uint8_t* KeptGuestMemoryBase();

// The model-pointer offset inside a render instance; 0 until probed.
std::uint32_t ModelPointerOffset();

}  // namespace sorvane::native_scene
