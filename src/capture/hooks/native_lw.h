#pragma once

// The VorozeRerev palette store: per MeshContext of the game's ambient
// population (pedestrians and traffic vehicles), the owning entity, its fade
// and its own packed bone palette, snapshotted right after each entity's
// tick.
//
// The hook of the entity's tick calls SnapshotEntity; the scene assembly
// asks LookupEntity for owner and fade and CopyPalette for the palette,
// which replaces palettes the capture could only guess from the caster
// banks; the renderer's frame statistics read GetStats.
//
// Guest reads: every field goes through the guarded read and every address
// read out of game data through IsGuestDataPointer; a failed read or bound
// ends the snapshot, or skips an instance or its palette, silently. All of a
// snapshot's reads happen before the store's lock is taken.
//
// Threads: every operation is thread-safe. One mutex guards the table; the
// snapshot rate meter is atomics only.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane::native_lw {

// One store entry, keyed by the MeshContext's guest address.
struct LwEntitySnapshot {
  float fade = 0.0f;
  std::uint32_t entity = 0;
  std::int64_t refreshed = 0;     // ms, last snapshot that covered this MeshContext
  std::uint32_t bone_count = 0;   // 0 while no palette has been stored
  std::int64_t palette_time = 0;  // ms, last snapshot that stored a palette
  std::vector<float> palette;     // 12 floats a bone
};

// After the game's tick of a VorozeRerev entity, on the thread that ticked
// it.
void SnapshotEntity(const std::uint8_t* base, std::uint32_t entity);

// True when the MeshContext's entry was refreshed at most 500 ms ago,
// writing the outputs that are given.
bool LookupEntity(std::uint32_t context, float* fade = nullptr, std::uint32_t* entity = nullptr);

// Copies the MeshContext's palette when it was stored at most 100 ms ago and
// fits `capacity` floats; the bone count copied, 0 for none.
std::uint32_t CopyPalette(std::uint32_t context, float* destination, std::size_t capacity);

// The number of entries (read under the lock, only when asked) and the
// snapshots of the last full second.
void GetStats(std::size_t* entries, std::uint32_t* snapshots_last_second);

// Milliseconds of the capture clock (capture_stats.h, with its seam): the
// time base of every stamp of the store.
std::int64_t NowMs();

// --- Tests.

bool LwEntryForTesting(std::uint32_t context, LwEntitySnapshot& entry);

}  // namespace sorvane::native_lw
