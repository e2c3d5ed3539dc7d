#pragma once

// The prewarm queue: meshes the game is about to draw, which the native
// renderer's decode workers decode ahead of their first draw. The capture
// queues a mesh when the game registers the model that holds it
// (QueueMeshPrewarm, instance_registration.h); the renderer owns the
// workers, counts its frames in `renderer_frame`, and empties `stamps` when
// it yields the output for menus and loading screens. The record lives
// here, below the renderer, so that the capture needs neither the scene nor
// the renderer.
//
// Threads: `mutex` (the prewarm mutex) guards `registration_requests` and
// `stamps`; the renderer may guard queues of its own with it too, so that
// its workers wait on `wake` for all of them. It is never held while the
// decode-cache mutex or another lock of the capture is taken. Every queued
// request signals `wake` once (one waiter). `renderer_frame` is atomic.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// One unit of decode work. The capture queues mesh requests only; the other
// kinds are the renderer's own (a non-zero `mesh` is a mesh request, else a
// non-zero `cube` a cube request, else a non-zero `texture_key` a 2D
// texture request).
struct PrewarmRequest {
  std::uint32_t mesh = 0;          // mesh guest address
  std::uint16_t retries_left = 0;  // how often an unreadable mesh is put back
  std::uint32_t cube = 0;          // cube texture object
  std::uint64_t texture_key = 0;   // texture content key
  std::uint32_t fetch[6] = {};     // the texture's fetch constant, host order
  std::uint8_t is_cube = 0;
  std::uint8_t urgent = 0;         // 1 from the renderer's draw path, 0 from registration
  std::uint8_t decode_option = 0;  // handed to the texture decoder
};

using DecodeRequest = PrewarmRequest;

// A vertex snapshot for the decode workers: the item, its snapshot sequence
// and its vertex and index bytes, copied on the guest render thread.
struct ItemSnapshot {
  DrawItem item;
  std::uint64_t sequence = 0;
  std::vector<std::uint8_t> vertex_bytes;
  std::vector<std::uint8_t> index_bytes;  // big-endian 16-bit indices
};
// The scene assembly appends while the item queue holds at most this many.
inline constexpr std::size_t kMaxItemSnapshotsBeforeAppend = 31;

// A registration request: the mesh and its 60 retries.
inline constexpr std::uint16_t kRegistrationRetries = 60;
// Producers append while a queue holds at most this many requests.
inline constexpr std::size_t kMaxQueuedBeforeAppend = 65535;

struct PrewarmQueue {
  std::mutex mutex;  // the prewarm mutex
  std::condition_variable wake;
  // Registration requests in queueing order; the workers take the newest
  // (the back) first. Guarded by `mutex`.
  std::vector<PrewarmRequest> registration_requests;
  // Mesh address -> the renderer frame at which it was last queued. Guarded
  // by `mutex`.
  std::unordered_map<std::uint32_t, std::uint64_t> stamps;
  // The renderer's queues, guarded by `mutex` too: vertex snapshots (taken
  // oldest first) and the draw path's urgent requests (oldest first).
  std::deque<ItemSnapshot> item_queue;
  std::deque<PrewarmRequest> urgent_requests;
  // Keys queued by the draw path or being decoded, so that each is queued
  // once while in flight. Guarded by `mutex`.
  std::unordered_set<std::uint32_t> meshes_in_flight;
  std::unordered_set<std::uint32_t> cubes_in_flight;
  std::unordered_set<std::uint64_t> textures_in_flight;
  // Raised by the renderer once per rendered native frame.
  std::atomic<std::uint64_t> renderer_frame{0};
};

// The process's one queue; never destroyed.
PrewarmQueue& GetPrewarmQueue();

}  // namespace sorvane::native_scene
