// ELF images linked by the cross binutils, laid into a fresh guest memory.
// Every image is loaded from an exact-size copy, so that a read past its end
// is caught under the address sanitizer.

#include "qel/system/elf_module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/module.h"
#include "qel_test/exact_bytes.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/ppc_elf_builder.h"
#include "qel_test/temp_dir.h"

namespace {

namespace elf_field = qel::test::elf_field;
using qel::memory::HeapAllocationInfo;
using qel::runtime::ElfModule;
using qel::runtime::LoadRefusal;
using qel::runtime::LoadRefusalName;
using qel::test::ElfProgramHeaderField;
using qel::test::ElfRead16;
using qel::test::ElfRead32;
using qel::test::ElfWrite16;
using qel::test::ElfWrite32;
using qel::test::ExactBytes;
using qel::test::LogCapture;
using spdlog::level::err;

// Prefill commits its pages with this protection, and the layout test expects a loaded code page
// to report exactly this value too.
constexpr std::uint32_t kRW = qel::memory::kProtectRead | qel::memory::kProtectWrite;
constexpr std::uint32_t kReserveCommit = qel::memory::kAllocReserve | qel::memory::kAllocCommit;

// A code segment (two data words, then _start) and a data segment of 0x100
// file bytes followed by 0xF00 bytes of .bss; a note segment at 0xA0000000,
// outside the image heaps, that the loader must pass over.
constexpr const char* kStandardAssembly = R"(
  .section .text
  .long 0x11223344
  .long 0x55667788
  .globl _start
_start:
  li 3, 0
  blr
  .section .data
  .fill 0x40, 4, 0xA5A5A5A5
  .section .bss
  .space 0xF00
  .section .note.test, "a", @note
  .long 4
)";
// These sizes follow from the assembly above and must change with it: .fill writes 0x40 units of 4
// bytes, which is 0x100 file bytes, and the 0xF00 bytes of .bss bring the segment to 0x1000 bytes
// in memory.
constexpr std::uint32_t kDataFileSize = 0x100;
constexpr std::uint32_t kDataMemorySize = 0x1000;
// Two .long words of 4 bytes stand before _start in both assembly sources.
constexpr std::uint32_t kEntryOffset = 8;
// li r3, 0 and blr.
constexpr std::uint32_t kLoadZeroInstruction = 0x38600000;
// Sits at offset 0xC of the standard code segment, after li, but at offset 8 of the short code
// image, which has no li.
constexpr std::uint32_t kReturnInstruction = 0x4E800020;

// The order in PHDRS fixes the program header indices that tests patch: 0 is text, 1 is data, 2 is
// the note. Placing .bss in the data segment is what makes its memory size larger than its file
// size. The doubled braces are fmt escapes for single ones, and /DISCARD/ drops whatever other
// sections the tools add, so that no further segment content appears.
std::string StandardScript(std::uint32_t text_address, std::uint32_t data_address) {
  return fmt::format(R"(
ENTRY(_start)
PHDRS {{ text PT_LOAD; data PT_LOAD; note PT_NOTE; }}
SECTIONS {{
  . = 0x{:08X};
  .text : {{ *(.text) }} :text
  . = 0x{:08X};
  .data : {{ *(.data) }} :data
  .bss : {{ *(.bss) }} :data
  . = 0xA0000000;
  .note.test : {{ *(.note.test) }} :note
  /DISCARD/ : {{ *(*) }}
}}
)",
                     text_address, data_address);
}

// One loadable segment: the code of the standard image at `address`.
constexpr const char* kCodeAssembly = R"(
  .section .text
  .long 0x11223344
  .long 0x55667788
  .globl _start
_start:
  blr
)";

// Same layout with a single program header, so that base, size and entry of the loaded module
// depend on one address alone.
std::string CodeScript(std::uint32_t address) {
  return fmt::format(R"(
ENTRY(_start)
PHDRS {{ text PT_LOAD; }}
SECTIONS {{
  . = 0x{:08X};
  .text : {{ *(.text) }} :text
  /DISCARD/ : {{ *(*) }}
}}
)",
                     address);
}

// Each test links an image with Link, loads it through Load into the guest memory held here, and
// then reads that memory back with Read32, Read8 and PageState. A module receives the raw pointer
// from dispatcher(), which FreshGuest invalidates, so a test that calls FreshGuest has to build
// its module afterwards and let it go before the next call.
class ElfModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without the cross
    // tools no guest memory is set up and no test touches the empty optionals.
    if (std::string missing = qel::test::PpcElfToolsMissing(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(FreshGuest());
  }

  // A new guest address space with its own dispatcher, the old ones gone.
  bool FreshGuest() {
    // The dispatcher was built on a pointer into the guest's memory, so it is destroyed first.
    // Both are gone before the new guest is constructed, so the two address spaces never exist
    // side by side.
    dispatcher_.reset();
    guest_.reset();
    guest_.emplace();
    // On failure dispatcher_ stays empty and dispatcher() must not be called, which is why callers
    // wrap this function in ASSERT_TRUE.
    if (!guest_->ok()) return false;
    dispatcher_.emplace(&memory(), nullptr);
    return true;
  }

  // A failed build is reported with EXPECT, since ASSERT needs a function returning void. The test
  // goes on with whatever bytes came back, so callers assert that the result is not empty before
  // indexing into it.
  std::vector<std::uint8_t> Link(const std::string& name, const std::string& assembly,
                                 const std::string& script,
                                 std::vector<std::string> linker_args = {}) {
    qel::test::PpcElfSource source;
    source.assembly = assembly;
    source.linker_script = script;
    source.linker_args = std::move(linker_args);
    qel::test::PpcElfBuild build = qel::test::BuildPpcElf(dir_.path(), name, source);
    EXPECT_TRUE(build.ok) << build.log;
    return build.bytes;
  }

  // The two addresses are 0x10000 apart, so code and data fall into separate 64 KiB pages. The
  // loaded image spans 0x82000000 to 0x82011000.
  std::vector<std::uint8_t> StandardImage() {
    return Link("standard", kStandardAssembly, StandardScript(0x82000000, 0x82010000));
  }

  // The exact-size copy is destroyed on return, so what a test checks afterwards, the header copy
  // included, has to come from the module's own storage or from guest memory.
  LoadRefusal Load(ElfModule& module, const std::vector<std::uint8_t>& bytes) {
    ExactBytes exact(bytes);
    return module.Load("game", "game:\\game.elf", exact.data(), exact.size());
  }

  qel::memory::Memory& memory() { return guest_->memory(); }
  // Dereferences the optional without a check, so it is valid only after FreshGuest has succeeded.
  qel::runtime::FunctionDispatcher* dispatcher() { return &*dispatcher_; }
  std::uint32_t Read32(std::uint32_t address) { return guest_->Read32(address); }
  std::uint8_t Read8(std::uint32_t address) { return guest_->Read8(address); }

  // The page state (0 free, 1 reserved, 3 committed) at a guest address.
  std::uint32_t PageState(std::uint32_t address) {
    // An address that belongs to no heap is reported as free, so tests can compare it with
    // kPageStateFree like an unallocated page.
    qel::memory::BaseHeap* heap = memory().LookupHeap(address);
    if (!heap) return 0;
    HeapAllocationInfo info{};
    EXPECT_TRUE(heap->QueryRegionInfo(address, &info));
    return info.state;
  }

  // Commits [address, address + size) and fills it with `value`, so that a
  // test sees which bytes the loader wrote.
  void Prefill(std::uint32_t address, std::uint32_t size, std::uint8_t value) {
    // The caller passes a start on a page boundary, because the heap's page size is requested as
    // the alignment.
    qel::memory::BaseHeap* heap = memory().LookupHeap(address);
    ASSERT_NE(heap, nullptr);
    ASSERT_TRUE(heap->AllocFixed(address, size, heap->page_size(), kReserveCommit, kRW));
    memory().Fill(address, size, value);
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the guest memory it
  // points to, as in FreshGuest.
  qel::test::TempDir dir_;
  std::optional<qel::test::GuestMemory> guest_;
  std::optional<qel::runtime::FunctionDispatcher> dispatcher_;
};

TEST_F(ElfModuleTest, LaysLinkedSegmentsOutAtTheirAddresses) {
  std::vector<std::uint8_t> bytes = StandardImage();
  ASSERT_FALSE(bytes.empty());
  // Fills the whole 64 KiB page that will receive the data segment. A fresh page might already
  // read as zero, so only with 0xCC in place do the later checks show that the loader itself
  // cleared .bss and stopped at the segment's end.
  Prefill(0x82010000, 0x10000, 0xCC);

  ElfModule module(dispatcher(), nullptr);
  EXPECT_FALSE(module.is_executable());
  LogCapture log;
  ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
  // The data page was already committed by Prefill, and loading over it must not log an error.
  EXPECT_EQ(log.Count(err, "ELF:"), 0);

  EXPECT_TRUE(module.loaded());
  EXPECT_TRUE(module.is_executable());
  EXPECT_EQ(module.name(), "game");
  EXPECT_EQ(module.path(), "game:\\game.elf");
  EXPECT_EQ(module.entry_point(), 0x82000000u + kEntryOffset);
  EXPECT_EQ(module.base_address(), 0x82000000u);
  // The size runs from the lowest segment start to the highest segment end, gaps included:
  // 0x82011000 - 0x82000000 = 0x11000.
  EXPECT_EQ(module.image_size(), 0x10000u + kDataMemorySize);
  // 52 bytes is the size of an ELF32 header. The module must hold its own copy, since the loaded
  // bytes no longer exist here.
  std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + 52);
  EXPECT_EQ(std::vector<std::uint8_t>(module.header_copy().begin(), module.header_copy().end()),
            header);

  // Code segment: the file bytes, big-endian as linked.
  EXPECT_EQ(Read32(0x82000000), 0x11223344u);
  EXPECT_EQ(Read32(0x82000004), 0x55667788u);
  EXPECT_EQ(Read32(0x82000008), kLoadZeroInstruction);
  EXPECT_EQ(Read32(0x8200000C), kReturnInstruction);
  // Data segment: 0x100 file bytes, then zeros up to p_memsz; the bytes
  // after the segment keep what they held.
  for (std::uint32_t offset = 0; offset < kDataFileSize; offset += 4) {
    ASSERT_EQ(Read32(0x82010000 + offset), 0xA5A5A5A5u) << "offset " << offset;
  }
  // Goes byte by byte over offsets 0x100 to 0xFFF, so that a single byte left at 0xCC is found.
  // ASSERT ends the test at the first bad offset instead of logging thousands of failures.
  for (std::uint32_t offset = kDataFileSize; offset < kDataMemorySize; ++offset) {
    ASSERT_EQ(Read8(0x82010000 + offset), 0u) << "offset " << offset;
  }
  // The byte at 0x82011000 is the first one past p_memsz. Clearing up to the page end instead
  // would wipe it.
  EXPECT_EQ(Read8(0x82010000 + kDataMemorySize), 0xCC);

  EXPECT_EQ(PageState(0x82000000), qel::memory::kPageStateCommitted);
  std::uint32_t protect = 0;
  ASSERT_TRUE(memory().LookupHeap(0x82000000)->QueryProtect(0x82000000, &protect));
  // The code page is expected to be plain read and write, with no further protection bits set.
  EXPECT_EQ(protect, kRW);
  // The note segment is not laid out.
  EXPECT_EQ(PageState(0xA0000000), qel::memory::kPageStateFree);
}

TEST_F(ElfModuleTest, SegmentsInEitherImageHeapLoadAndOthersAreRefused) {
  // The accepted addresses include the first and the last 64 KiB of the ranges 0x80000000 to
  // 0x8FFFFFFF and 0x90000000 to 0x9FFFFFFF. 0x7FFF0000 and 0xA0000000 lie directly outside them,
  // so an off-by-one in the range check shows up here.
  struct Case {
    std::uint32_t address;
    bool accepted;
  } cases[] = {
      {0x80000000, true},  {0x82000000, true},  {0x8FFF0000, true},  {0x90000000, true},
      {0x9FFF0000, true},  {0x7FFF0000, false}, {0xA0000000, false}, {0x40000000, false},
      {0x00010000, false}, {0xC0000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:08X}", c.address));
    std::vector<std::uint8_t> bytes =
        Link(fmt::format("code_{:08X}", c.address), kCodeAssembly, CodeScript(c.address));
    ASSERT_FALSE(bytes.empty());
    // Makes sure the linker put the segment where the case wants it; otherwise the case would pass
    // or fail for a different address.
    ASSERT_EQ(ElfRead32(bytes, ElfProgramHeaderField(bytes, 0, elf_field::kSegmentAddress)),
              c.address);
    ElfModule module(dispatcher(), nullptr);
    // Taken before the load because a refused address need not start out free; the refused branch
    // compares against this value instead of against kPageStateFree.
    std::uint32_t state_before = PageState(c.address);
    LogCapture log;
    std::string refusal =
        fmt::format("ELF: Could not allocate memory for section @ address 0x{:08X}", c.address);
    if (c.accepted) {
      ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
      EXPECT_EQ(module.base_address(), c.address);
      // Two data words and blr, 4 bytes each, give 0xC. The size is that of the segment and is not
      // rounded up to a page.
      EXPECT_EQ(module.image_size(), 0xCu);
      EXPECT_EQ(module.entry_point(), c.address + 8);
      EXPECT_EQ(Read32(c.address), 0x11223344u);
      EXPECT_EQ(Read32(c.address + 8), kReturnInstruction);
      EXPECT_EQ(log.Count(err, "ELF:"), 0);
    } else {
      EXPECT_EQ(Load(module, bytes), LoadRefusal::kElfSegmentOutsideHeaps);
      EXPECT_FALSE(module.loaded());
      EXPECT_EQ(log.Count(err, refusal + " (segment outside the image heaps)", "loader"), 1);
      // The line counted above is the only ELF error, so the refusal is reported once and nothing
      // else complains.
      EXPECT_EQ(log.Count(err, "ELF:"), 1);
      // Nothing was allocated there (a physical window may show pages the
      // address space itself set up).
      EXPECT_EQ(PageState(c.address), state_before);
    }
  }
}

TEST_F(ElfModuleTest, HeaderChecksRefuseWithTheirLinesInOrder) {
  std::vector<std::uint8_t> standard = StandardImage();
  ASSERT_FALSE(standard.empty());
  std::vector<std::uint8_t> shared_object =
      Link("shared", kCodeAssembly, "", {"-shared", "-Ttext=0x82000000"});
  ASSERT_FALSE(shared_object.empty());
  // Confirms that the linker really produced type 3. The next case sets the same value by patching
  // a valid executable, where nothing but the type field is wrong.
  ASSERT_EQ(ElfRead16(shared_object, elf_field::kType), 3);

  // Works on a fresh copy of the valid image, so a case contains only its own damage and patches
  // do not add up.
  auto patched = [&](auto patch) {
    std::vector<std::uint8_t> bytes = standard;
    patch(bytes);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    LoadRefusal refusal;
    const char* line;
  } cases[] = {
      {"shared object from ld -shared", shared_object, LoadRefusal::kElfNotExecutable,
       "ELF: Could not load ELF because it isn't executable!"},
      {"type 3", patched([](auto& b) { ElfWrite16(b, elf_field::kType, 3); }),
       LoadRefusal::kElfNotExecutable, "ELF: Could not load ELF because it isn't executable!"},
      {"type checked before machine", patched([](auto& b) {
         // Two faults at once show the order of the checks: if the machine were tested first, the
         // result would be kElfNotPowerPc.
         ElfWrite16(b, elf_field::kType, 1);
         ElfWrite16(b, elf_field::kMachine, 3);
       }),
       LoadRefusal::kElfNotExecutable, "ELF: Could not load ELF because it isn't executable!"},
      {"machine 3", patched([](auto& b) { ElfWrite16(b, elf_field::kMachine, 3); }),
       LoadRefusal::kElfNotPowerPc,
       "ELF: Could not load ELF because target machine is not PPC! (target: 3)"},
      {"machine 21", patched([](auto& b) { ElfWrite16(b, elf_field::kMachine, 21); }),
       LoadRefusal::kElfNotPowerPc,
       "ELF: Could not load ELF because target machine is not PPC! (target: 21)"},
      {"no program header",
       patched([](auto& b) { ElfWrite32(b, elf_field::kProgramHeaderOffset, 0); }),
       LoadRefusal::kElfNoProgramHeader, "ELF: File doesn't have a program header!"},
      {"program header checked before entry", patched([](auto& b) {
         // Again two faults at once: testing the entry first would give kElfNoEntryPoint.
         ElfWrite32(b, elf_field::kProgramHeaderOffset, 0);
         ElfWrite32(b, elf_field::kEntry, 0);
       }),
       LoadRefusal::kElfNoProgramHeader, "ELF: File doesn't have a program header!"},
      {"no entry point", patched([](auto& b) { ElfWrite32(b, elf_field::kEntry, 0); }),
       LoadRefusal::kElfNoEntryPoint, "ELF: Executable has no entry point!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfModule module(dispatcher(), nullptr);
    LogCapture log;
    EXPECT_EQ(Load(module, c.bytes), c.refusal);
    EXPECT_FALSE(module.loaded());
    EXPECT_EQ(log.Count(err, c.line, "loader"), 1);
    // The refusal's name follows in parentheses, so the log and the returned value have to agree.
    EXPECT_EQ(log.Count(err, fmt::format("({})", LoadRefusalName(c.refusal)), "loader"), 1);
    // Exactly one line even for the cases with two faults, so the first failed check ends the
    // load.
    EXPECT_EQ(log.Count(err, "ELF:"), 1);
    // Header checks come before any segment is laid out. The cases share one address space, so a
    // page left behind by one of them would fail the later ones as well.
    EXPECT_EQ(PageState(0x82000000), qel::memory::kPageStateFree);
  }
}

TEST_F(ElfModuleTest, BytesWithoutTheMagicAreRefusedSilently) {
  std::vector<std::uint8_t> standard = StandardImage();
  ASSERT_FALSE(standard.empty());
  std::vector<std::uint8_t> wrong_magic = standard;
  // Changes only the last of the four magic bytes, from 'F' to 'G', so a comparison of the first
  // three would wrongly accept it. The three-byte case has a correct prefix but no fourth byte,
  // and reading one would run past the exact-size copy.
  wrong_magic[3] = 0x47;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"7F 45 4C 47", wrong_magic},
      {"three bytes of the magic", {0x7F, 'E', 'L'}},
      {"XEX2", {'X', 'E', 'X', '2', 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfModule module(dispatcher(), nullptr);
    LogCapture log;
    EXPECT_EQ(Load(module, c.bytes), LoadRefusal::kNotElf);
    EXPECT_FALSE(module.loaded());
    // Checks for no captured line at all, not just for no error: bytes that are not ELF are an
    // ordinary answer, unlike a damaged ELF image.
    EXPECT_TRUE(log.lines().empty());
  }
  ElfModule module(dispatcher(), nullptr);
  LogCapture log;
  // Calls the module directly to pass a null pointer with size 0, which the Load helper cannot do
  // because it goes through ExactBytes.
  EXPECT_EQ(module.Load("game", "game:\\game.elf", nullptr, 0), LoadRefusal::kNotElf);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ElfModuleTest, ImageWithoutProgramHeadersLoadsEmpty) {
  std::vector<std::uint8_t> bytes = StandardImage();
  ASSERT_FALSE(bytes.empty());
  // Only the entry count becomes 0; the table offset stays valid, so the check for a missing
  // program header, which looks at the offset, still passes.
  ElfWrite16(bytes, elf_field::kProgramHeaderCount, 0);
  ElfModule module(dispatcher(), nullptr);
  ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
  EXPECT_TRUE(module.loaded());
  EXPECT_TRUE(module.is_executable());
  // With no segment to take a lowest address or an end from, base and size are plain zeros, while
  // the entry point still comes from the header.
  EXPECT_EQ(module.base_address(), 0u);
  EXPECT_EQ(module.image_size(), 0u);
  EXPECT_EQ(module.entry_point(), 0x82000000u + kEntryOffset);
  EXPECT_EQ(PageState(0x82000000), qel::memory::kPageStateFree);
}

TEST_F(ElfModuleTest, OnlyLoadableAndDynamicSegmentsAreLaidOut) {
  std::vector<std::uint8_t> standard = StandardImage();
  ASSERT_FALSE(standard.empty());
  // The value is written into program header 0 alone. The data segment stays loadable, so there is
  // always something to lay out and the load succeeds in each case.
  struct Case {
    std::uint32_t code_segment_type;
    bool laid_out;
  } cases[] = {
      {1, true}, {2, true}, {0, false}, {3, false}, {4, false}, {0x6474E551, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("type 0x{:X}", c.code_segment_type));
    // Each case in its own address space, so that no case sees the pages of
    // another.
    ASSERT_TRUE(FreshGuest());
    std::vector<std::uint8_t> bytes = standard;
    ElfWrite32(bytes, ElfProgramHeaderField(bytes, 0, elf_field::kSegmentType),
               c.code_segment_type);
    ElfModule module(dispatcher(), nullptr);
    ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
    if (c.laid_out) {
      EXPECT_EQ(module.base_address(), 0x82000000u);
      // With the code segment the image spans 0x11000 bytes from 0x82000000; without it, 0x1000
      // bytes from 0x82010000.
      EXPECT_EQ(module.image_size(), 0x10000u + kDataMemorySize);
      EXPECT_EQ(Read32(0x82000000), 0x11223344u);
    } else {
      // Ignored segments count for neither the base nor the size.
      EXPECT_EQ(module.base_address(), 0x82010000u);
      EXPECT_EQ(module.image_size(), kDataMemorySize);
      EXPECT_EQ(PageState(0x82000000), qel::memory::kPageStateFree);
    }
    EXPECT_EQ(Read32(0x82010000), 0xA5A5A5A5u);
  }
}

TEST_F(ElfModuleTest, SegmentsSharingAPageKeepEachOthersBytes) {
  // The second segment starts 0x200 bytes into the first one's 64 KiB page.
  // With its alignment cut to 4 its own allocation is refused (its start is
  // no page boundary), which is logged; the first segment committed the page,
  // so the load goes on.
  std::vector<std::uint8_t> linked =
      Link("shared_page", kStandardAssembly, StandardScript(0x82000000, 0x82000200));
  ASSERT_FALSE(linked.empty());
  struct Case {
    const char* name;
    // Without a value the alignment stays as the linker wrote it.
    std::optional<std::uint32_t> data_alignment;
    int allocation_errors;
  } cases[] = {
      {"as linked", std::nullopt, 0},
      {"second allocation refused", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FreshGuest());
    std::vector<std::uint8_t> bytes = linked;
    if (c.data_alignment) {
      ElfWrite32(bytes, ElfProgramHeaderField(bytes, 1, elf_field::kSegmentAlignment),
                 *c.data_alignment);
    }
    ElfModule module(dispatcher(), nullptr);
    LogCapture log;
    ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
    // This line comes from the "core" logger and does not stop the load, unlike the refusals,
    // which are logged under "loader". What decides is whether the segment's pages are committed
    // in the end.
    EXPECT_EQ(log.Count(err, "ELF: Could not allocate memory!", "core"), c.allocation_errors);
    EXPECT_EQ(module.base_address(), 0x82000000u);
    // The second segment ends at 0x200 + 0x1000 = 0x1200 from the base.
    EXPECT_EQ(module.image_size(), 0x200u + kDataMemorySize);
    // Read after both segments are in place: neither the second allocation nor its zero fill may
    // disturb the first segment's words in the shared page.
    EXPECT_EQ(Read32(0x82000000), 0x11223344u);
    EXPECT_EQ(Read32(0x8200000C), kReturnInstruction);
    EXPECT_EQ(Read32(0x82000200), 0xA5A5A5A5u);
    EXPECT_EQ(Read32(0x82000200 + kDataFileSize), 0u);
  }
}

TEST_F(ElfModuleTest, CorruptImagesAreRefusedWithALine) {
  std::vector<std::uint8_t> standard = StandardImage();
  ASSERT_FALSE(standard.empty());
  const std::size_t length = standard.size();
  auto patched = [&](auto patch) {
    std::vector<std::uint8_t> bytes = standard;
    patch(bytes);
    return bytes;
  };
  // Fields of the data segment (program header 1).
  auto data = [&](std::size_t field) { return ElfProgramHeaderField(standard, 1, field); };
  // 40 bytes hold the magic but not the 52 bytes of an ELF32 header, so this image is recognised
  // as ELF and refused with a line instead of silently.
  std::vector<std::uint8_t> truncated_header(standard.begin(), standard.begin() + 40);
  std::vector<std::uint8_t> short_image(standard.begin(), standard.begin() + 100);
  // The header claims 256 bytes in an image of 100. The program headers are cut off too, since
  // three entries of 32 bytes from 0x34 end at 148, so the expected refusal also shows that the
  // header size is checked first.
  ElfWrite16(short_image, elf_field::kHeaderSize, 0x100);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    LoadRefusal refusal;
    std::string line;
  } cases[] = {
      {"header cut short", truncated_header, LoadRefusal::kElfHeaderShort,
       "ELF: Image is too short for an ELF header (40 bytes)"},
      {"header size below the ELF32 header",
       patched([](auto& b) { ElfWrite16(b, elf_field::kHeaderSize, 20); }),
       LoadRefusal::kElfHeaderSize,
       fmt::format("ELF: Header size 20 does not fit the image ({} bytes)", length)},
      {"header size past the image", short_image, LoadRefusal::kElfHeaderSize,
       "ELF: Header size 256 does not fit the image (100 bytes)"},
      {"program headers past the image",
       patched([](auto& b) { ElfWrite16(b, elf_field::kProgramHeaderCount, 0xFFFF); }),
       LoadRefusal::kElfProgramHeadersOutside,
       "ELF: Program header table at 0x34 with 65535 entries runs past the end"},
      {"program header table offset past the image", patched([&](auto& b) {
         // Only 16 bytes remain after this offset, less than a single 32-byte entry.
         ElfWrite32(b, elf_field::kProgramHeaderOffset, static_cast<std::uint32_t>(length - 16));
       }),
       LoadRefusal::kElfProgramHeadersOutside,
       fmt::format("ELF: Program header table at 0x{:X} with 3 entries runs past the end",
                   length - 16)},
      {"file bytes beyond the image",
       patched([&](auto& b) { ElfWrite32(b, data(elf_field::kSegmentFileOffset), 0xFFFFFFF0); }),
       LoadRefusal::kElfSegmentOutsideFile,
       "ELF: Segment @ 0x82010000 file bytes (offset 0xFFFFFFF0, 0x100 bytes) run past the end"},
      {"file size beyond the image", patched([&](auto& b) {
         ElfWrite32(b, data(elf_field::kSegmentFileSize), 0x800000);
         // The memory size grows with the file size, so the segment cannot be refused for having
         // more file bytes than memory bytes.
         ElfWrite32(b, data(elf_field::kSegmentMemorySize), 0x800000);
       }),
       LoadRefusal::kElfSegmentOutsideFile,
       "ELF: Segment @ 0x82010000 file bytes (offset 0x20000, 0x800000 bytes) run past the end"},
      {"more file bytes than memory bytes",
       patched([&](auto& b) { ElfWrite32(b, data(elf_field::kSegmentMemorySize), 0x80); }),
       LoadRefusal::kElfSegmentFileBytes,
       "ELF: Segment @ 0x82010000 has more file bytes (0x100) than memory bytes (0x80)"},
      {"alignment not a power of two",
       patched([&](auto& b) { ElfWrite32(b, data(elf_field::kSegmentAlignment), 3); }),
       LoadRefusal::kElfSegmentAlignment,
       "ELF: Segment @ 0x82010000 has an alignment that is not a power of two (0x3)"},
      {"segment running out of its heap",
       patched([&](auto& b) { ElfWrite32(b, data(elf_field::kSegmentMemorySize), 0x7FFFFFFF); }),
       LoadRefusal::kElfSegmentNotCommitted,
       "ELF: Segment @ 0x82010000 (0x7FFFFFFF bytes) does not lie in committed guest memory"},
      {"segment running past the image heaps", patched([&](auto& b) {
         // The start is still inside the image heaps, but the end at 0xA0001000 is 0x1000 bytes
         // past them, so a check of the start address alone is not enough.
         ElfWrite32(b, data(elf_field::kSegmentAddress), 0x9FFFF000);
         ElfWrite32(b, data(elf_field::kSegmentAlignment), 0x1000);
         ElfWrite32(b, data(elf_field::kSegmentMemorySize), 0x2000);
       }),
       LoadRefusal::kElfSegmentNotCommitted,
       "ELF: Segment @ 0x9FFFF000 (0x2000 bytes) does not lie in committed guest memory"},
      {"allocation refused and pages not committed", patched([&](auto& b) {
         // As in the shared page test, the start is no page boundary and the allocation is
         // refused. Here no other segment has committed the page, so the same failed allocation
         // now ends the load.
         ElfWrite32(b, data(elf_field::kSegmentAddress), 0x82030100);
         ElfWrite32(b, data(elf_field::kSegmentAlignment), 4);
       }),
       LoadRefusal::kElfSegmentNotCommitted,
       "ELF: Segment @ 0x82030100 (0x1000 bytes) does not lie in committed guest memory"},
  };
  // The "file size beyond the image" case spells out offset 0x20000 in its expected line; a linker
  // that placed the data elsewhere is caught here with a clear cause.
  ASSERT_EQ(ElfRead32(standard, data(elf_field::kSegmentFileOffset)), 0x20000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfModule module(dispatcher(), nullptr);
    LogCapture log;
    EXPECT_EQ(Load(module, c.bytes), c.refusal);
    EXPECT_FALSE(module.loaded());
    // The total number of ELF lines is not checked as it is for the header cases, because a
    // refused allocation logs a line of its own before the refusal.
    EXPECT_EQ(log.Count(err, c.line, "loader"), 1);
    EXPECT_EQ(log.Count(err, fmt::format("({})", LoadRefusalName(c.refusal)), "loader"), 1);
  }
}

TEST_F(ElfModuleTest, ZeroAlignmentMeansNoAlignment) {
  std::vector<std::uint8_t> bytes = StandardImage();
  ASSERT_FALSE(bytes.empty());
  // Zero is not a power of two, yet it is accepted, while the value 3 is refused; a power-of-two
  // check has to let zero through.
  ElfWrite32(bytes, ElfProgramHeaderField(bytes, 1, elf_field::kSegmentAlignment), 0);
  ElfModule module(dispatcher(), nullptr);
  ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
  EXPECT_EQ(Read32(0x82010000), 0xA5A5A5A5u);
  EXPECT_EQ(Read32(0x82010000 + kDataFileSize), 0u);
}

TEST_F(ElfModuleTest, UnloadKeepsThePages) {
  std::vector<std::uint8_t> bytes = StandardImage();
  ASSERT_FALSE(bytes.empty());
  ElfModule module(dispatcher(), nullptr);
  ASSERT_EQ(Load(module, bytes), LoadRefusal::kNone);
  // Unloading clears the loaded state only. The pages stay committed with their contents, so a
  // later load at the same address meets memory that is already in use.
  EXPECT_TRUE(module.Unload());
  EXPECT_FALSE(module.loaded());
  EXPECT_EQ(PageState(0x82000000), qel::memory::kPageStateCommitted);
  EXPECT_EQ(Read32(0x82000000), 0x11223344u);
}

TEST_F(ElfModuleTest, AnswersAsALoadedImageThroughTheModuleInterface) {
  std::vector<std::uint8_t> bytes = StandardImage();
  ASSERT_FALSE(bytes.empty());
  ElfModule elf(dispatcher(), nullptr);
  // The queries below go through the base class reference, as code that knows only Module would
  // make them. Loading uses elf, because the Load helper takes an ElfModule.
  qel::runtime::Module& module = elf;
  EXPECT_EQ(module.memory(), &memory());
  EXPECT_EQ(module.function_dispatcher(), dispatcher());
  EXPECT_FALSE(module.is_executable());
  ASSERT_EQ(Load(elf, bytes), LoadRefusal::kNone);

  EXPECT_EQ(module.name(), "game");
  EXPECT_TRUE(module.is_executable());
  EXPECT_EQ(module.entry_point(), 0x82000000u + kEntryOffset);
  EXPECT_EQ(module.base_address(), 0x82000000u);
  EXPECT_EQ(module.image_size(), 0x10000u + kDataMemorySize);
  // Section headers are not read: every address counts as the module's, and
  // the lists and directories stay empty.
  for (std::uint32_t address : {0x82000000u, 0x10000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(module.ContainsAddress(address));
    EXPECT_EQ(module.FindSectionByAddress(address), nullptr);
  }
  EXPECT_TRUE(module.binary_sections().empty());
  EXPECT_TRUE(module.binary_symbols().empty());
  EXPECT_EQ(module.export_table_address(), 0u);
  EXPECT_EQ(module.exception_directory_address(), 0u);
}

TEST_F(ElfModuleTest, WithoutADispatcherOnlyAnImageWithoutSegmentsLoads) {
  std::vector<std::uint8_t> bytes = StandardImage();
  ASSERT_FALSE(bytes.empty());
  {
    ElfModule module(nullptr, nullptr);
    // With no dispatcher there is no memory to hand out, and asking for it gives null.
    EXPECT_EQ(module.memory(), nullptr);
    LogCapture log;
    // The header passes its checks, and the load stops at the first segment that needs memory,
    // which is why the line names 0x82000000.
    EXPECT_EQ(Load(module, bytes), LoadRefusal::kElfNoGuestMemory);
    EXPECT_FALSE(module.loaded());
    EXPECT_EQ(log.Count(err, "ELF: No guest memory to lay the segment @ 0x82000000 into", "loader"),
              1);
  }
  // The same image with its entry count set to 0 has nothing to lay out, so the missing memory no
  // longer matters.
  ElfWrite16(bytes, elf_field::kProgramHeaderCount, 0);
  ElfModule module(nullptr, nullptr);
  EXPECT_EQ(Load(module, bytes), LoadRefusal::kNone);
  EXPECT_EQ(module.image_size(), 0u);
}

}  // namespace
