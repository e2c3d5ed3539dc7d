#pragma once

// The snapshot's dump of guest memory: every committed, readable region of
// the recording's guest memory, for offline tools that read guest records
// at their addresses. The file is "VNTGSNP1", then per region its host
// offset from the guest memory base (the guest address, plus 0x1000 at and
// above 0xE0000000) and its length, both 64-bit little-endian, and its
// bytes; a region of offset ~0 and length 0 ends it.
//
// Threads: the frame-end thread, while other guest threads keep running: a
// page freed during the copy is written as zeros, never a fault.

#include <cstdint>
#include <filesystem>

namespace sorvane::native_scene {

// Writes the dump of the guest memory at `membase` to `path` (replacing
// it); false, after an error line naming the file, when it cannot be opened
// or written. Without a recording memory only the magic and the terminator
// are written.
bool WriteGuestMemorySnapshot(const std::uint8_t* membase, const std::filesystem::path& path);

}  // namespace sorvane::native_scene
