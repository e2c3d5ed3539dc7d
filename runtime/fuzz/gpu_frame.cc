#include "gpu_frame.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "gpu_frame_input.h"
#include "qel/core/memory.h"
#include "sparse_input.h"

// The leak checker's bounds for a thread's block of a loaded library's TLS
// (the driver's, the validation layer's) come from a guess this clang's
// runtime makes for old C libraries: a block 16 bytes past a page start is
// taken to follow a header of its size and start. Debian's C library writes
// no such header, and a block that lands there (the first of an allocator
// size class does) has the allocator's own chunk header read instead, a
// thread id and a stack id taken for an address, which the leak check then
// faults on, at an input's end or the process's, often enough in fork mode's
// many short processes. Those blocks need no tracking of their own: the
// thread's static TLS holds the table that points to them.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace qel::fuzz {

void ClearGuestPhysicalMemory(memory::Memory& memory) {
  std::uint8_t* base = memory.physical_membase();
  Require(memory::DeallocFixed(base, kGpuFrameMemoryEnd, memory::DeallocationType::kDecommit),
          "guest physical memory cannot be given back");
  Require(memory::AllocFixed(base, kGpuFrameMemoryEnd, memory::AllocationType::kCommit,
                             memory::PageAccess::kReadWrite) == base,
          "guest physical memory cannot be committed again");
}

void ClearGuestRegisters(graphics::CommandProcessor& processor) {
  // From the render state (0x2000) to the end of the constants (0x4FFF).
  constexpr std::uint32_t kFirst = 0x2000, kCount = 0x3000;
  static const std::vector<std::uint32_t> zeros(kCount, 0);
  processor.RestoreRegisters(kFirst, zeros.data(), kCount, true);
}

std::uint32_t LoadGpuFrame(memory::Memory& memory, const std::uint8_t* data, std::size_t size) {
  const SparseFiles files = DecodeSparseFiles({data, size}, kGpuFrameMemoryEnd);
  for (const SparseRun& run : files[kGpuFrameMemoryFile].runs) {
    // Runs end at kGpuFrameMemoryEnd at the latest.
    std::memcpy(memory.TranslatePhysical(std::uint32_t(run.offset)), run.bytes.data(),
                run.bytes.size());
  }
  constexpr std::uint64_t kRingLimit = kGpuFrameRingBytes - 4;
  std::uint8_t* ring = memory.TranslatePhysical(kGpuFrameRingAddress);
  std::memset(ring, 0, kGpuFrameRingBytes);
  const SparseFileImage& ring_file = files[kGpuFrameRingFile];
  for (const SparseRun& run : ring_file.runs) {
    if (run.offset >= kRingLimit) continue;
    const std::size_t kept =
        std::size_t(std::min<std::uint64_t>(run.bytes.size(), kRingLimit - run.offset));
    std::memcpy(ring + run.offset, run.bytes.data(), kept);
  }
  return std::uint32_t(std::min<std::uint64_t>(ring_file.size, kRingLimit) / 4);
}

}  // namespace qel::fuzz
