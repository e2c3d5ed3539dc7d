#pragma once

// The native guest heap as the program sees it: its settings and the call
// that gives it its first segment at start-up.
//
// Settings (global scope, category "crt", fixed once start-up has finished):
//   qelcrt_heap_enable   recorded only: the heap serves its callers whether it
//                        is on or off
//   qelcrt_heap_size_mb  size of the first segment in MiB (1 to 2048)
//
// The program calls InitHeap(QEL_FLAG(qelcrt_heap_size_mb), memory) once,
// after the runtime is set up and before the game's executable is loaded, so
// the first segment always takes its share of guest address space.

#include <cstdint>

#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(qelcrt_heap_enable);
QEL_DECLARE_UINT32(qelcrt_heap_size_mb);

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::kernel::crt {

// Sets the process-wide heap up over `memory` (not owned; it must outlive
// every later heap call) with a first segment of size_mb MiB taken from the
// top of the guest's 4 KiB-page heap. False, with an error line in "krnl",
// when memory is null, the size cannot be expressed in 32 bits, or the guest
// has no free range that large. A second call starts over with a new first
// segment; blocks of the earlier segments become unknown to the heap.
bool InitHeap(std::uint32_t size_mb, memory::Memory* memory);

}  // namespace qel::kernel::crt
