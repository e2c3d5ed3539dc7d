/*
 * Turns PowerPC assembly into an ELF file with the GNU cross assembler and linker, reads the image
 * back, and gives tests big-endian access to its fields so they can inspect or alter it. A build
 * that fails is reported through the result's log, whereas a field outside the bytes throws
 * std::out_of_range.
 */
#include "qel_test/ppc_elf_builder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "qel_test/host_process.h"

namespace qel::test {

namespace {

constexpr const char* kAssembler = "powerpc-linux-gnu-as";
constexpr const char* kLinker = "powerpc-linux-gnu-ld";

bool WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers it.
  return static_cast<bool>(out);
}

void CheckField(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  // Comparing the remaining bytes avoids offset + width, which could wrap for a huge offset and
  // pass.
  if (offset > bytes.size() || bytes.size() - offset < width) {
    throw std::out_of_range("ELF field outside the built bytes");
  }
}

}  // namespace

// Empty when both tools are found; otherwise it names the first one missing, the assembler before
// the linker.
std::string PpcElfToolsMissing() {
  for (const char* tool : {kAssembler, kLinker}) {
    if (FindExecutable(tool).empty()) {
      return std::string(tool) +
             " is not installed (package binutils-powerpc-linux-gnu, see scripts/setup.sh)";
    }
  }
  return {};
}

// The source, object, script and image stay in the folder under the given name, so a second build
// with the same name overwrites them. Output of both tools gathers in the log, even when they
// succeed.
PpcElfBuild BuildPpcElf(const std::filesystem::path& folder, std::string_view name,
                        const PpcElfSource& source) {
  PpcElfBuild build;
  std::string stem(name);
  std::filesystem::path assembly = folder / (stem + ".s");
  std::filesystem::path object = folder / (stem + ".o");
  std::filesystem::path script = folder / (stem + ".ld");
  build.path = folder / (stem + ".elf");

  if (!WriteText(assembly, source.assembly)) {
    build.log = "could not write " + assembly.string();
    return build;
  }
  ProcessResult assembled =
      RunProcess(FindExecutable(kAssembler), {"-o", object.string(), assembly.string()});
  build.log += assembled.output;
  if (assembled.exit_code != 0) {
    return build;
  }

  std::vector<std::string> args = {"-o", build.path.string()};
  // Without a script of its own the source is linked with the linker's default layout.
  if (!source.linker_script.empty()) {
    if (!WriteText(script, source.linker_script)) {
      build.log += "could not write " + script.string();
      return build;
    }
    args.push_back("-T");
    args.push_back(script.string());
  }
  // Placed before the object because some ld options affect only the inputs that follow them.
  args.insert(args.end(), source.linker_args.begin(), source.linker_args.end());
  args.push_back(object.string());
  ProcessResult linked = RunProcess(FindExecutable(kLinker), args);
  build.log += linked.output;
  if (linked.exit_code != 0) {
    return build;
  }

  std::ifstream in(build.path, std::ios::binary);
  build.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reached only after both tools exited with 0; an image that cannot be opened or is empty still
  // counts as a failure.
  build.ok = !build.bytes.empty();
  if (!build.ok) {
    build.log += "could not read " + build.path.string();
  }
  return build;
}

std::uint32_t ElfRead32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  CheckField(bytes, offset, 4);
  // The bytes 12 34 56 78 read as 0x12345678 on any host. Widening to unsigned first keeps a top
  // byte of 0x80 or more out of a signed int's sign bit.
  return std::uint32_t{bytes[offset]} << 24 | std::uint32_t{bytes[offset + 1]} << 16 |
         std::uint32_t{bytes[offset + 2]} << 8 | bytes[offset + 3];
}

std::uint16_t ElfRead16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  CheckField(bytes, offset, 2);
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

void ElfWrite32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  CheckField(bytes, offset, 4);
  for (int i = 0; i < 4; ++i) {
    // The shifts run 24, 16, 8, 0, so the top byte lands first, mirroring ElfRead32.
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

void ElfWrite16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  CheckField(bytes, offset, 2);
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

// Gives an offset for the read and write functions, not a value. With the table at 52 and 32-byte
// entries, field 16 of header 1 is at 52 + 32 + 16 = 100. The index is not compared with the
// number of headers.
std::size_t ElfProgramHeaderField(const std::vector<std::uint8_t>& bytes, std::size_t index,
                                  std::size_t field) {
  return ElfRead32(bytes, elf_field::kProgramHeaderOffset) + index * elf_field::kProgramHeaderSize +
         field;
}

}  // namespace qel::test
