#pragma once

// The capture side of a draw recording (recording_state.h): the record of
// every recorded GPU draw, the copies of the guest buffers that the records
// and the captured items refer to, and the limits that keep a recording
// bounded. A buffer is copied only when every page of it is committed and
// readable, which the runtime's page tables tell; a buffer that is not is
// skipped (or, for a draw's own buffers, copied as its largest readable
// power-of-two prefix).
//
// Threads: the game's render thread, under the recording mutex.

#include <cstdint>

#include "capture/draw_item.h"

namespace qel::memory {
class Memory;
}

namespace sorvane::native_scene {

// Copies the data of the guest surface object `object` (its address word
// at +24, its size word at `size_offset`: 32 for a viewport slot's object,
// 28 for the pass target) once per recorded frame; the buffer-list index,
// or -1 when the object, its address or size is unusable, the recording's
// byte limit is reached or a page of the data is not committed and
// readable. The caller holds the recording mutex.
inline constexpr std::uint32_t kViewportSizeWord = 32;
inline constexpr std::uint32_t kPassTargetSizeWord = 28;
std::int32_t RecordSurfaceBuffer(const std::uint8_t* base, std::uint32_t object,
                                 std::uint32_t size_offset);

// While a recording is active and the vertex-constant bank is known:
// records the draw just completed (kind, r4..r7, the pass mask) when the
// recording's frame and draw filters and limits let it, with its surfaces,
// paired surfaces or pending range.
void RecordDrawIfActive(const std::uint8_t* base, std::uint32_t kind, std::uint32_t a1,
                        std::uint32_t a2, std::uint32_t a3, std::uint32_t a4,
                        std::uint32_t pass_mask);

// While a recording is active: copies an item's vertex and index data once
// per recording (up to 1 MiB of vertex data).
void RecordItemBuffersIfActive(const std::uint8_t* base, const CapturedItem& item);

// Whether every page of guest [address, address + size) is committed and
// readable in `memory`'s page tables; false for an empty range, a range
// across heaps or outside them.
bool GuestRangeReadable(qel::memory::Memory& memory, std::uint32_t address, std::uint32_t size);

// The memory whose page tables the recording asks: the running kernel's by
// default (null without one); a test's while set (null restores the
// default).
qel::memory::Memory* RecordingMemory();
void SetRecordingMemoryForTesting(qel::memory::Memory* memory);

}  // namespace sorvane::native_scene
