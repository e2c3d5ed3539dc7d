/*
 * Walks the 32-bit guest address space from 0 upward, one heap region at a time, and streams the
 * committed, accessible ones to a binary file. The heaps supply each region's extent and state,
 * while the bytes come from the host mapping through a guarded read into one reused buffer. Each
 * region's header goes out before its bytes, so the copy must deliver exactly the length
 * announced. A failed stream stops the walk and is reported once, after closing.
 */
#include "scene/diagnostics/guest_memory_snapshot.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/draw_recording.h"
#include "qel/core/logging.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "scene/diagnostics/native_diagnostics.h"

namespace sorvane::native_scene {

namespace {

using internal::kMiB;
using internal::PutLittle;

// File offsets are host offsets from the guest memory base: the guest
// address, plus 0x1000 at and above 0xE0000000, as translated code
// addresses that window.
constexpr std::uint64_t kPhysicalMirror = 0xE0000000;
constexpr std::uint64_t kPhysicalMirrorShift = 0x1000;
// One past the last guest address, which needs 64 bits: a 32-bit cursor would wrap to 0 and never
// end the walk.
constexpr std::uint64_t kSpaceEnd = 0x100000000ull;
constexpr std::size_t kCopyChunk = 1 << 20;

std::uint64_t HostOffset(std::uint64_t guest) {
  return guest >= kPhysicalMirror ? guest + kPhysicalMirrorShift : guest;
}

}  // namespace

bool WriteGuestMemorySnapshot(const std::uint8_t* membase, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "native-render snapshot: cannot open {}", path.string());
    return false;
  }
  out.write("VNTGSNP1", 8);
  qel::memory::Memory* memory = RecordingMemory();
  std::uint64_t regions = 0, total = 0, unreadable = 0;
  std::vector<std::uint8_t> chunk(kCopyChunk);
  std::uint64_t at = 0;
  while (memory != nullptr && at < kSpaceEnd && out) {
    qel::memory::BaseHeap* heap = memory->LookupHeap(static_cast<std::uint32_t>(at));
    if (heap == nullptr) {
      // No heap: the I/O window, or the end of the space. Not committed.
      std::uint64_t next = kSpaceEnd;
      // Probes go from one 1 MiB boundary to the next: from 0x7FC12000 the first is 0x7FD00000. If
      // none finds a heap, `next` stays at the end and the walk finishes.
      for (std::uint64_t probe = (at | 0xFFFFF) + 1; probe < kSpaceEnd; probe += 0x100000) {
        if (memory->LookupHeap(static_cast<std::uint32_t>(probe))) {
          next = probe;
          break;
        }
      }
      at = next;
      continue;
    }
    qel::memory::HeapAllocationInfo info{};
    // A zero-sized region would leave `at` where it is and loop forever.
    if (!heap->QueryRegionInfo(static_cast<std::uint32_t>(at), &info) || info.region_size == 0) {
      break;
    }
    const std::uint64_t heap_end = std::uint64_t{heap->heap_base()} + heap->heap_size();
    const std::uint64_t length = std::min<std::uint64_t>(info.region_size, heap_end - at);
    // Inclusive, so a region ending at 0x100000000 still fits in 32 bits, as 0xFFFFFFFF.
    const std::uint32_t last = static_cast<std::uint32_t>(at + length - 1);
    if (info.state == qel::memory::kPageStateCommitted &&
        heap->QueryRangeAccess(static_cast<std::uint32_t>(at), last) !=
            qel::memory::PageAccess::kNoAccess) {
      std::string head;
      PutLittle(head, HostOffset(at));
      PutLittle(head, length);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      const std::uint8_t* source = membase + HostOffset(at);
      // A region of 0x250000 bytes takes three passes: two of 0x100000 and one of 0x50000.
      for (std::uint64_t done = 0; done < length && out; done += kCopyChunk) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, length - done));
        // Other guest threads keep running: a page freed meanwhile reads
        // as zeros rather than ending the process.
        if (!GuardedGuestRead(chunk.data(), source + done, n)) {
          // Zeroes the whole chunk, including any part already copied, and keeps the byte count
          // equal to the header's length.
          std::memset(chunk.data(), 0, n);
          ++unreadable;
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      }
      ++regions;
      total += length;
    }
    at += length;
  }
  {
    std::string tail;
    PutLittle(tail, ~std::uint64_t{0});
    PutLittle(tail, std::uint64_t{0});
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  // Closing flushes buffered bytes, so the check below also catches a write that fails only now.
  out.close();
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "native-render snapshot: write failed for {}", path.string());
    return false;
  }
  if (unreadable > 0) {
    QEL_LOG_WARN(qel::log::core(),
                 "native-render snapshot: {} chunks were freed while copied, written as zeros",
                 unreadable);
  }
  QEL_LOG_INFO(qel::log::core(), "native-render snapshot: {} regions, {} MiB -> {}", regions,
               total / kMiB, path.string());
  return true;
}

}  // namespace sorvane::native_scene
