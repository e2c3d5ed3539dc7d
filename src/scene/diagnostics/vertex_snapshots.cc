/*
 * Copies the vertex and index bytes of changed skinned items and garments out of guest memory and
 * passes them to the prewarm queue. SnapshotVertices filters the items, compares a key for the
 * mesh, copies the bytes, may run garments through delay queues, and then moves the results into
 * the shared queue under its mutex. Keys, sequence numbers and delay queues last between calls and
 * are discarded when the capture's reset count changes; the working list is thread-local and
 * reused.
 */
#include "scene/diagnostics/vertex_snapshots.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "capture/stores/prewarm_queue.h"
#include "qel/core/cvar.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

// Limits are checked before an insert and clear the whole map. After the key map is cleared,
// unchanged meshes are snapshotted once more.
constexpr std::size_t kMaxKeys = 4096;
constexpr std::size_t kMaxGarmentMeshes = 256;

struct State {
  std::unordered_map<std::uint32_t, std::uint64_t> keys;              // mesh -> last key
  std::unordered_map<std::uint32_t, std::uint64_t> garment_sequence;  // mesh -> sequence
  std::unordered_map<std::uint32_t, std::deque<ItemSnapshot>> delay;  // mesh -> held back
  std::uint64_t sequence = 0;
  std::uint64_t resets_seen = 0;
};
struct SnapshotRecords {
  State state;
};
SnapshotRecords& records() { return SceneState::Record<SnapshotRecords>(); }
thread_local std::vector<ItemSnapshot> snapshots;

}  // namespace

void SnapshotVertices(const std::uint8_t* base, const std::vector<DrawItem>& items) {
  if (const std::uint64_t resets = CaptureResetCount(); resets != records().state.resets_seen) {
    ResetVertexSnapshots();
    // Stored after the reset, which keeps the old count; otherwise the next call would reset
    // again.
    records().state.resets_seen = resets;
  }
  snapshots.clear();
  if (snapshots.capacity() < 64) snapshots.reserve(64);
  const bool inline_garments = QEL_FLAG(sorvane_native_render_scene_ropa_inline);
  for (const DrawItem& item : items) {
    if ((!item.skinned && !item.ropa) || IsCaptureExcluded(item) || item.ib_addr == 0) continue;
    std::uint64_t key = item.fp;
    if (item.ropa) {
      if (inline_garments || item.dbg_src == 4) continue;
      // Flips the lowest bit for a garment with bones, so the same fp with and without a palette
      // counts as a change: 0x10 becomes 0x11.
      key ^= item.skinned && !item.bones.empty() ? 1 : 0;
    }
    if (const auto it = records().state.keys.find(item.mesh); it != records().state.keys.end() && it->second == key) {
      continue;
    }
    ItemSnapshot record;
    record.item = item;
    record.sequence = ++records().state.sequence;
    record.vertex_bytes.resize(item.vb_bytes);
    // Two bytes for an index, so 36 indices need 72 bytes.
    record.index_bytes.resize(std::size_t(item.ib_count) * 2);
    // The key is stored only after both reads succeed, so a failed item is tried again on the next
    // call.
    if (!ReadGuestBytes(base, item.vb_addr, record.vertex_bytes.data(), item.vb_bytes) ||
        !ReadGuestBytes(base, item.ib_addr, record.index_bytes.data(),
                        record.index_bytes.size())) {
      continue;
    }
    if (records().state.keys.size() > kMaxKeys) records().state.keys.clear();
    records().state.keys[item.mesh] = key;
    if (item.ropa) {
      if (records().state.garment_sequence.size() > kMaxGarmentMeshes) records().state.garment_sequence.clear();
      records().state.garment_sequence[item.mesh] = record.sequence;
    }
    snapshots.push_back(std::move(record));
  }
  const int delay = std::clamp(int(QEL_FLAG(sorvane_native_render_scene_ropa_delay)), 0, 4);
  if (delay > 0) {
    if (records().state.delay.size() > kMaxGarmentMeshes) records().state.delay.clear();
    std::vector<ItemSnapshot> output;
    for (ItemSnapshot& record : snapshots) {
      if (!record.item.ropa) {
        output.push_back(std::move(record));
        continue;
      }
      std::deque<ItemSnapshot>& queue = records().state.delay[record.item.mesh];
      queue.push_back(std::move(record));
    }
    // Every held-back queue releases its oldest once it holds more than the
    // delay, so a garment's snapshot leaves `delay` frames after it was taken.
    for (auto& [mesh, queue] : records().state.delay) {
      // A loop, because lowering the setting can leave several too many: four held with a delay of
      // 2 releases two at once.
      while (queue.size() > std::size_t(delay)) {
        output.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    snapshots = std::move(output);
  } else {
    // Switching the delay off discards what was still held back.
    records().state.delay.clear();
  }
  if (snapshots.empty()) return;
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard lock(queue.mutex);
    for (ItemSnapshot& record : snapshots) {
      if (queue.item_queue.size() > kMaxItemSnapshotsBeforeAppend) break;
      queue.item_queue.push_back(std::move(record));
    }
  }
  // Notified after the lock is released, so a woken worker does not run straight into a held
  // mutex.
  queue.wake.notify_all();
  snapshots.clear();
}

void ResetVertexSnapshots() {
  // Carried over the wipe so that a direct call does not make the next SnapshotVertices see a
  // reset it has already handled.
  const std::uint64_t resets = records().state.resets_seen;
  records().state = State{};
  records().state.resets_seen = resets;
}

}  // namespace sorvane::native_scene
