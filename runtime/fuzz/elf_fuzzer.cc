// ELF executables for PowerPC as a player supplies them: the image laid into
// a real guest address space by the ELF loader. The input is the whole
// file; every input starts from empty image heaps, as the address space is
// built once and the heaps are emptied after each load.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/elf_module.h"
#include "qel/system/function_dispatcher.h"

namespace {

using qel::fuzz::Require;

constexpr std::uint32_t kImageHeaps[] = {0x80000000, 0x90000000};
constexpr std::uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

qel::memory::Memory* guest = nullptr;
qel::runtime::FunctionDispatcher* dispatcher = nullptr;

// Frees every region of the image heaps, dropping the pages' contents.
void EmptyImageHeaps() {
  for (std::uint32_t heap_base : kImageHeaps) {
    qel::memory::BaseHeap* heap = guest->LookupHeap(heap_base);
    const std::uint64_t end = std::uint64_t{heap->heap_base()} + heap->heap_size();
    std::uint64_t address = heap->heap_base();
    while (address < end) {
      qel::memory::HeapAllocationInfo info{};
      if (!heap->QueryRegionInfo(static_cast<std::uint32_t>(address), &info)) break;
      if (info.state == qel::memory::kPageStateFree) {
        address += std::max<std::uint32_t>(info.region_size, heap->page_size());
        continue;
      }
      heap->Decommit(info.allocation_base, info.allocation_size);
      heap->Release(info.allocation_base);
      address = std::uint64_t{info.allocation_base} +
                std::max<std::uint32_t>(info.allocation_size, heap->page_size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static std::unique_ptr<qel::memory::Memory> memory = std::make_unique<qel::memory::Memory>();
  Require(memory->Initialize(), "the guest address space cannot be built");
  guest = memory.get();
  static std::unique_ptr<qel::runtime::FunctionDispatcher> functions =
      std::make_unique<qel::runtime::FunctionDispatcher>(guest, nullptr);
  dispatcher = functions.get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    qel::runtime::ElfModule module(dispatcher, nullptr);
    const bool loaded =
        module.Load("game", "game:\\game.elf", data, size) == qel::runtime::LoadRefusal::kNone;
    Require(loaded == module.loaded(), "a load result and the module's state disagree");
    if (size < sizeof(kElfMagic) || std::memcmp(data, kElfMagic, sizeof(kElfMagic)) != 0) {
      Require(!loaded, "bytes without the ELF magic were loaded");
    }
    if (loaded) {
      Require(module.entry_point() != 0 && module.is_executable(),
              "an image without an entry point was loaded");
      Require(module.header_copy().size() <= size, "the header copy is longer than the image");
    }
    Require(module.Unload() && !module.loaded(), "an unloaded module still counts as loaded");
  }
  EmptyImageHeaps();
  return 0;
}
