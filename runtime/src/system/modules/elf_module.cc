// ELF images for PowerPC, laid into the guest's image heaps.
//
// The image comes from a file the player supplies, so every offset and size
// read from it is compared in 64-bit arithmetic against the image length
// before it is used, and a segment is written only once its guest range is
// known to be committed and writable: a corrupt image ends in a failed load
// with one error line, never in a read past the image or a guest fault.

#include "qel/system/elf_module.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qel/core/bit_math.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"

namespace qel::runtime {

namespace {

constexpr std::uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

// ELF32 header fields (big-endian).
constexpr std::size_t kElfHeaderSize = 52;
constexpr std::size_t kOffsetType = 16;
constexpr std::size_t kOffsetMachine = 18;
constexpr std::size_t kOffsetEntry = 24;
constexpr std::size_t kOffsetProgramHeaderOffset = 28;
constexpr std::size_t kOffsetHeaderSize = 40;
// The entry size field at offset 42 is not read; the table is walked in steps of
// kProgramHeaderSize.
constexpr std::size_t kOffsetProgramHeaderCount = 44;

constexpr std::uint16_t kTypeExecutable = 2;
constexpr std::uint16_t kMachinePowerPc = 20;

// Program headers: 32 bytes each.
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::size_t kOffsetSegmentType = 0;
constexpr std::size_t kOffsetSegmentFileOffset = 4;
// This is the virtual address; the physical address at offset 12 is not used.
constexpr std::size_t kOffsetSegmentAddress = 8;
constexpr std::size_t kOffsetSegmentFileSize = 16;
constexpr std::size_t kOffsetSegmentMemorySize = 20;
constexpr std::size_t kOffsetSegmentAlignment = 28;

constexpr std::uint32_t kSegmentLoadable = 1;
// Loaded in the same way as a loadable segment.
constexpr std::uint32_t kSegmentDynamic = 2;

// Segments go into the two image heaps.
constexpr std::uint32_t kImageRangeFirst = 0x80000000;
// Inclusive: the last address at which a segment may start.
constexpr std::uint32_t kImageRangeLast = 0x9FFFFFFF;

// True when every byte of [address, address + size) lies in committed pages
// of `heap` that the host lets the loader write.
bool IsCommittedWritable(memory::BaseHeap& heap, std::uint32_t address, std::uint32_t size) {
  // In 32 bits, 0xFFFFF000 + 0x2000 would wrap to 0x1000 and pass the range check; here it gives
  // 0x100001000 and fails.
  std::uint64_t end = std::uint64_t{address} + size;
  std::uint64_t heap_end = std::uint64_t{heap.heap_base()} + heap.heap_size();
  if (address < heap.heap_base() || end > heap_end) {
    return false;
  }
  // The query takes the last byte, not the end, so size must not be 0.
  if (heap.QueryRangeAccess(address, static_cast<std::uint32_t>(end - 1)) !=
      memory::PageAccess::kReadWrite) {
    return false;
  }
  // Reserved pages carry a protection too: the state tells committed ones.
  std::uint64_t cursor = RoundDown<std::uint64_t>(address, heap.page_size());
  // Steps from region to region. With 0x1000-byte pages, address 0x82001234 and size 0x2000, the
  // cursor starts at 0x82001000, and a committed region of 0x3000 bytes takes it to 0x82004000,
  // past the end at 0x82003234. A region size of 0 is refused because the cursor would never
  // advance.
  while (cursor < end) {
    memory::HeapAllocationInfo info;
    if (!heap.QueryRegionInfo(static_cast<std::uint32_t>(cursor), &info) ||
        !(info.state & memory::kAllocCommit) || info.region_size == 0) {
      return false;
    }
    cursor += info.region_size;
  }
  return true;
}

}  // namespace

ElfModule::ElfModule(FunctionDispatcher* function_dispatcher,
                     system::KernelState* /*kernel_state*/)
    : Module(function_dispatcher) {}

ElfModule::~ElfModule() = default;

// Reads the entry point from the copied header, so it is false until Load has got as far as making
// that copy.
bool ElfModule::is_executable() const {
  if (header_copy_.size() < kOffsetEntry + 4) {
    return false;
  }
  return LoadBigEndian<std::uint32_t>(header_copy_.data() + kOffsetEntry) != 0;
}

// Only clears the flag: the header copy, the addresses and the segments in guest memory stay as
// they are.
bool ElfModule::Unload() {
  loaded_ = false;
  return true;
}

// Validates the whole header and the extent of the program header table first, then checks,
// allocates and fills one segment at a time. A refusal can therefore come after earlier segments
// have already been written.
LoadRefusal ElfModule::Load(std::string_view name, std::string_view path, const void* elf_addr,
                            std::size_t elf_length) {
  name_ = name;
  path_ = path;
  // The results of an earlier load are cleared first, so a refused image cannot be mistaken for
  // the previous one.
  loaded_ = false;
  header_copy_.clear();
  entry_point_ = 0;
  base_address_ = 0;
  image_size_ = 0;

  const auto* image = static_cast<const std::uint8_t*>(elf_addr);
  if (!image || elf_length < sizeof(kElfMagic) ||
      std::memcmp(image, kElfMagic, sizeof(kElfMagic)) != 0) {
    // Returned directly, without the message that the other refusals pass to Refuse.
    return LoadRefusal::kNotElf;
  }
  // Covers the fixed header fields read below, the last of which ends at byte 46.
  if (elf_length < kElfHeaderSize) {
    return Refuse(LoadRefusal::kElfHeaderShort,
                  "ELF: Image is too short for an ELF header ({} bytes)", elf_length);
  }

  // Neither reader checks bounds; the offset must already be known to lie inside the image.
  auto read16 = [image](std::size_t offset) {
    return LoadBigEndian<std::uint16_t>(image + offset);
  };
  auto read32 = [image](std::size_t offset) {
    return LoadBigEndian<std::uint32_t>(image + offset);
  };

  std::uint16_t type = read16(kOffsetType);
  if (type != kTypeExecutable) {
    return Refuse(LoadRefusal::kElfNotExecutable,
                  "ELF: Could not load ELF because it isn't executable!");
  }
  std::uint16_t machine = read16(kOffsetMachine);
  if (machine != kMachinePowerPc) {
    return Refuse(LoadRefusal::kElfNotPowerPc,
                  "ELF: Could not load ELF because target machine is not PPC! (target: {})",
                  machine);
  }
  std::uint32_t program_header_offset = read32(kOffsetProgramHeaderOffset);
  if (program_header_offset == 0) {
    return Refuse(LoadRefusal::kElfNoProgramHeader, "ELF: File doesn't have a program header!");
  }
  std::uint32_t entry = read32(kOffsetEntry);
  if (entry == 0) {
    return Refuse(LoadRefusal::kElfNoEntryPoint, "ELF: Executable has no entry point!");
  }
  std::uint16_t header_size = read16(kOffsetHeaderSize);
  // The upper limit also keeps the header copy below from reading past the image.
  if (header_size < kElfHeaderSize || header_size > elf_length) {
    return Refuse(LoadRefusal::kElfHeaderSize,
                  "ELF: Header size {} does not fit the image ({} bytes)", header_size, elf_length);
  }
  std::uint16_t program_header_count = read16(kOffsetProgramHeaderCount);
  // The sum needs 64 bits: offset 0xFFFFFFF0 with 2 entries ends at 0x100000030, which 32 bits
  // would cut down to 0x30.
  std::uint64_t program_header_end = std::uint64_t{program_header_offset} +
                                     std::uint64_t{program_header_count} * kProgramHeaderSize;
  // A count of 0 passes, and the load then succeeds with no segments, base address 0 and size 0.
  if (program_header_count != 0 && program_header_end > elf_length) {
    return Refuse(LoadRefusal::kElfProgramHeadersOutside,
                  "ELF: Program header table at 0x{:X} with {} entries runs past the end of the "
                  "image ({} bytes)",
                  program_header_offset, program_header_count, elf_length);
  }

  entry_point_ = entry;
  header_copy_.assign(image, image + header_size);

  memory::Memory* guest_memory = memory();
  std::uint32_t lowest = 0xFFFFFFFF;
  std::uint32_t highest = 0;
  for (std::uint32_t i = 0; i < program_header_count; ++i) {
    std::size_t header = program_header_offset + std::size_t{i} * kProgramHeaderSize;
    std::uint32_t segment_type = read32(header + kOffsetSegmentType);
    if (segment_type != kSegmentLoadable && segment_type != kSegmentDynamic) {
      continue;
    }
    std::uint32_t file_offset = read32(header + kOffsetSegmentFileOffset);
    std::uint32_t address = read32(header + kOffsetSegmentAddress);
    std::uint32_t file_size = read32(header + kOffsetSegmentFileSize);
    std::uint32_t memory_size = read32(header + kOffsetSegmentMemorySize);
    std::uint32_t alignment = read32(header + kOffsetSegmentAlignment);

    lowest = std::min(lowest, address);
    highest = std::max(highest, address + memory_size);

    // Tests only the start address; IsCommittedWritable checks the end against the heap later.
    if (address < kImageRangeFirst || address > kImageRangeLast) {
      return Refuse(LoadRefusal::kElfSegmentOutsideHeaps,
                    "ELF: Could not allocate memory for section @ address 0x{:08X}", address);
    }
    // The copy below writes file_size bytes into a range checked for memory_size bytes, so it must
    // not be the larger.
    if (file_size > memory_size) {
      return Refuse(LoadRefusal::kElfSegmentFileBytes,
                    "ELF: Segment @ 0x{:08X} has more file bytes (0x{:X}) than memory bytes "
                    "(0x{:X})",
                    address, file_size, memory_size);
    }
    // A segment with no file bytes may carry any offset, since nothing is read from it.
    if (file_size != 0 && std::uint64_t{file_offset} + file_size > elf_length) {
      return Refuse(LoadRefusal::kElfSegmentOutsideFile,
                    "ELF: Segment @ 0x{:08X} file bytes (offset 0x{:X}, 0x{:X} bytes) run past "
                    "the end of the image ({} bytes)",
                    address, file_offset, file_size, elf_length);
    }
    // ELF gives 0 and 1 the same meaning: no alignment.
    if (alignment == 0) {
      alignment = 1;
    }
    // 0x1000 has one bit set and passes; 0x1800 has two and is refused.
    if (!std::has_single_bit(alignment)) {
      return Refuse(LoadRefusal::kElfSegmentAlignment,
                    "ELF: Segment @ 0x{:08X} has an alignment that is not a power of two (0x{:X})",
                    address, alignment);
    }

    // Tested inside the loop, so an image without segments to load does not need guest memory.
    if (!guest_memory) {
      return Refuse(LoadRefusal::kElfNoGuestMemory,
                    "ELF: No guest memory to lay the segment @ 0x{:08X} into", address);
    }

    // The allocation covers whole alignment units: address 0x82001234 with 0x100 bytes and
    // alignment 0x1000 gives 0x82001000 to 0x82002000.
    std::uint32_t start = RoundDown(address, alignment);
    std::uint64_t end = RoundUp(std::uint64_t{address} + memory_size, alignment);
    memory::BaseHeap* start_heap = guest_memory->LookupHeap(start);
    // A failure here does not end the load; the commit check below decides whether the segment can
    // be written.
    if (!start_heap || end - start > 0xFFFFFFFF ||
        !start_heap->AllocFixed(start, static_cast<std::uint32_t>(end - start), alignment,
                                memory::kAllocReserve | memory::kAllocCommit,
                                memory::kProtectRead | memory::kProtectWrite)) {
      // An earlier segment that shares the pages may have committed them.
      QEL_LOG_ERROR(log::core(), "ELF: Could not allocate memory!");
    }

    // Nothing to write, and the range check cannot take an empty range.
    if (memory_size == 0) {
      continue;
    }
    memory::BaseHeap* heap = guest_memory->LookupHeap(address);
    if (!heap || !IsCommittedWritable(*heap, address, memory_size)) {
      return Refuse(LoadRefusal::kElfSegmentNotCommitted,
                    "ELF: Segment @ 0x{:08X} (0x{:X} bytes) does not lie in committed guest memory",
                    address, memory_size);
    }
    std::uint8_t* host = heap->TranslateRelative(address - heap->heap_base());
    // Clears the whole segment first, so memory beyond the file bytes reads as 0: with 0x200 file
    // bytes and 0x1000 memory bytes, the last 0xE00 stay zero.
    std::memset(host, 0, memory_size);
    if (file_size != 0) {
      std::memcpy(host, image + file_offset, file_size);
    }
  }

  // The span runs from the lowest segment start to the highest end, gaps included and without
  // alignment padding: 0x1000 bytes at 0x82000000 and 0x500 at 0x82010000 give base 0x82000000 and
  // size 0x10500.
  base_address_ = lowest == 0xFFFFFFFF ? 0 : lowest;
  image_size_ = highest < lowest ? 0 : highest - lowest;
  // Set only once every segment is in place.
  loaded_ = true;
  return LoadRefusal::kNone;
}

}  // namespace qel::runtime
