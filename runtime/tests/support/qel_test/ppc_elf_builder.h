#pragma once

// Big-endian 32-bit PowerPC ELF images for tests, assembled and linked by
// Debian's cross binutils (binutils-powerpc-linux-gnu: powerpc-linux-gnu-as
// and powerpc-linux-gnu-ld, installed by scripts/setup.sh). Tests call
// PpcElfToolsMissing first and skip with its text when it is not empty.
//
// Typical use:
//
//   qel::test::PpcElfSource source;
//   source.assembly = "  .globl _start\n_start:\n  blr\n";
//   source.linker_script = "ENTRY(_start)\nSECTIONS { . = 0x82000000; .text : { *(.text) } }\n";
//   qel::test::PpcElfBuild elf = qel::test::BuildPpcElf(dir.path(), "tiny", source);
//   ASSERT_TRUE(elf.ok) << elf.log;
//
// The ElfField constants say where the fields of the ELF32 header and of a
// program header lie, for tests that corrupt built images.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// Empty when both tools are on PATH; otherwise a sentence that names the
// missing tool and its package.
std::string PpcElfToolsMissing();

struct PpcElfSource {
  // GNU assembler text for big-endian 32-bit PowerPC.
  std::string assembly;
  // A linker script given to ld with -T; empty for ld's default layout.
  std::string linker_script;
  // Further ld options (-shared, -Ttext=..., ...).
  std::vector<std::string> linker_args;
};

struct PpcElfBuild {
  bool ok = false;
  // What the tools printed (why a step failed, or the linker's warnings).
  std::string log;
  // The linked image, "<folder>/<name>.elf", and its bytes.
  std::filesystem::path path;
  std::vector<std::uint8_t> bytes;
};

// Writes "<name>.s" (and "<name>.ld") into `folder`, assembles "<name>.o"
// and links "<name>.elf".
PpcElfBuild BuildPpcElf(const std::filesystem::path& folder, std::string_view name,
                        const PpcElfSource& source);

// Offsets of ELF32 fields (all big-endian in these images).
namespace elf_field {
inline constexpr std::size_t kType = 16;                 // u16 e_type
inline constexpr std::size_t kMachine = 18;              // u16 e_machine
inline constexpr std::size_t kEntry = 24;                // u32 e_entry
inline constexpr std::size_t kProgramHeaderOffset = 28;  // u32 e_phoff
inline constexpr std::size_t kHeaderSize = 40;           // u16 e_ehsize
inline constexpr std::size_t kProgramHeaderCount = 44;   // u16 e_phnum
// Within the i-th program header, at e_phoff + kProgramHeaderSize * i.
inline constexpr std::size_t kProgramHeaderSize = 32;
inline constexpr std::size_t kSegmentType = 0;         // u32 p_type
inline constexpr std::size_t kSegmentFileOffset = 4;   // u32 p_offset
inline constexpr std::size_t kSegmentAddress = 8;      // u32 p_vaddr
inline constexpr std::size_t kSegmentFileSize = 16;    // u32 p_filesz
inline constexpr std::size_t kSegmentMemorySize = 20;  // u32 p_memsz
inline constexpr std::size_t kSegmentAlignment = 28;   // u32 p_align
}  // namespace elf_field

// Big-endian reads and writes of built bytes; the field must lie inside.
std::uint32_t ElfRead32(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::uint16_t ElfRead16(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void ElfWrite32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
void ElfWrite16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value);
// Offset of the i-th program header's field `field` (elf_field::kSegment*).
std::size_t ElfProgramHeaderField(const std::vector<std::uint8_t>& bytes, std::size_t index,
                                  std::size_t field);

}  // namespace qel::test
