/*
 * Copies a DXBC container and clears the rasterizer-ordered flag from its UAV declarations,
 * without moving a token. The chunks are walked through the offset table, the shader programs and
 * the feature flags are edited in place in the copy, and the checksum is computed anew at the end.
 * Input that does not parse, or has no program chunk, gives an empty vector.
 */
#include <cstring>

#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/ordering_strip.h"

namespace qel::test {

namespace {

namespace dxbc = graphics::dxbc;

// The opcodes of the three UAV declarations, whose opcode token carries the
// rasterizer-ordered flag.
constexpr std::uint32_t kDclUavTyped = 156;
constexpr std::uint32_t kDclUavRaw = 157;
constexpr std::uint32_t kDclUavStructured = 158;
constexpr std::uint32_t kCustomData = 53;
// D3D_SHADER_FEATURE_ROVS of the SFI0 chunk.
constexpr std::uint32_t kShaderFeatureRovs = 1u << 12;
constexpr std::uint32_t kChunkSHDR = dxbc::MakeFourCC('S', 'H', 'D', 'R');

// Clears the flag in the program chunk's `words`; false when they do not
// parse.
bool ClearInProgram(std::uint32_t* words, std::size_t count) {
  // The version token, then the length of the program in tokens.
  if (count < 2 || words[1] < 2 || words[1] > count) return false;
  const std::size_t end = words[1];
  for (std::size_t i = 2; i < end;) {
    // The low 11 bits are the opcode and bits 24 to 30 the length in tokens: 0x0400009D is opcode
    // 157 with length 4.
    const std::uint32_t opcode = words[i] & 0x7FF;
    std::size_t length;
    if (opcode == kCustomData) {
      if (i + 1 >= end) return false;
      // Custom data can outgrow the 7-bit length field, which ends at 127, so its length has a
      // token of its own.
      length = words[i + 1];
    } else {
      length = (words[i] >> 24) & 0x7F;
    }
    // A length of zero would loop for ever, and one past the end would leave the program.
    if (!length || length > end - i) return false;
    if (opcode == kDclUavTyped || opcode == kDclUavRaw || opcode == kDclUavStructured) {
      words[i] &= ~dxbc::kUAVFlagRasterizerOrdered;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::vector<std::uint32_t> ClearDxbcRasterizerOrdered(std::span<const std::uint32_t> container) {
  const std::size_t size = container.size();
  if (size < dxbc::kContainerHeaderWords || container[0] != dxbc::kContainerFourCC ||
      container[6] != size * 4) {
    return {};
  }
  const std::uint32_t chunk_count = container[7];
  if (chunk_count > size - dxbc::kContainerHeaderWords) return {};
  std::vector<std::uint32_t> out(container.begin(), container.end());
  bool program_found = false;
  for (std::uint32_t c = 0; c < chunk_count; ++c) {
    const std::uint32_t offset = out[dxbc::kContainerHeaderWords + c];
    // Offsets are in bytes. An offset of 40 is word 10, and the chunk's FourCC and size in words
    // 10 and 11 need a container of at least 12 words. This also keeps the subtraction below from
    // wrapping.
    if (offset % 4 || offset / 4 + 2 > size) return {};
    const std::size_t at = offset / 4;
    const std::uint32_t fourcc = out[at];
    const std::uint32_t bytes = out[at + 1];
    if (bytes % 4 || bytes / 4 > size - at - 2) return {};
    std::uint32_t* data = out.data() + at + 2;
    if (fourcc == dxbc::kChunkSHEX || fourcc == kChunkSHDR) {
      if (!ClearInProgram(data, bytes / 4)) return {};
      program_found = true;
    } else if (fourcc == dxbc::kChunkSFI0 && bytes >= 4) {
      data[0] &= ~kShaderFeatureRovs;
    }
  }
  if (!program_found) return {};
  std::uint32_t checksum[4];
  graphics::CalculateDXBCChecksum(out.data(), out.size() * 4, checksum);
  // The checksum fills words 1 to 4, right after the FourCC, and has to follow the last edit.
  std::memcpy(out.data() + 1, checksum, sizeof(checksum));
  return out;
}

}  // namespace qel::test
