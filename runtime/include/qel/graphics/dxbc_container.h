#pragma once

// Direct3D shader containers ("DXBC"): the header with its checksum, the chunk
// offset table, chunks, and the text and signature records chunks share.
//
// The shader translator writes each translation's container with it, and the
// Direct3D 12 backend the containers of the shaders it generates itself. All
// values are little-endian 32-bit words, which is the host's word order.
//
// Threads: a ContainerWriter is used by one thread, the one that owns the
// word vector.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
         (uint32_t(uint8_t(d)) << 24);
}

constexpr uint32_t kContainerFourCC = MakeFourCC('D', 'X', 'B', 'C');
constexpr uint32_t kChunkRDEF = MakeFourCC('R', 'D', 'E', 'F');
constexpr uint32_t kChunkISGN = MakeFourCC('I', 'S', 'G', 'N');
constexpr uint32_t kChunkPCSG = MakeFourCC('P', 'C', 'S', 'G');
constexpr uint32_t kChunkOSGN = MakeFourCC('O', 'S', 'G', 'N');
constexpr uint32_t kChunkOSG5 = MakeFourCC('O', 'S', 'G', '5');
constexpr uint32_t kChunkSHEX = MakeFourCC('S', 'H', 'E', 'X');
constexpr uint32_t kChunkSFI0 = MakeFourCC('S', 'F', 'I', '0');
constexpr uint32_t kChunkSTAT = MakeFourCC('S', 'T', 'A', 'T');

// Words before the chunk offset table: magic, 4 checksum words, 1, total
// size, chunk count.
constexpr uint32_t kContainerHeaderWords = 8;

// Program types of the SHEX version token.
enum class ProgramType : uint32_t {
  kPixel = 0,
  kVertex = 1,
  kGeometry = 2,
  kHull = 3,
  kDomain = 4,
  kCompute = 5,
};

// The first token of a SHEX chunk: program type in bits 16-31, major version
// in bits 4-7, minor in bits 0-3.
constexpr uint32_t VersionToken(ProgramType type, uint32_t major = 5, uint32_t minor = 1) {
  return (static_cast<uint32_t>(type) << 16) | ((major & 0xF) << 4) | (minor & 0xF);
}

// Lays out a container in a word vector: construct (the vector is emptied and
// the header and offset table reserved), then for each of the `chunk_count`
// chunks BeginChunk, append the chunk's data to the vector, EndChunk; then
// Finish, which fills the header and the checksum. Using it out of that order
// is a programming error and ends the process.
class ContainerWriter {
 public:
  ContainerWriter(std::vector<uint32_t>& words, uint32_t chunk_count);
  ContainerWriter(const ContainerWriter&) = delete;
  ContainerWriter& operator=(const ContainerWriter&) = delete;

  std::vector<uint32_t>& words() const { return words_; }

  void BeginChunk(uint32_t fourcc);
  // Bytes from the start of the open chunk's data to the end of the vector:
  // the offset the next appended record will have inside the chunk.
  uint32_t chunk_offset() const;
  void EndChunk();
  void Finish();

 private:
  std::vector<uint32_t>& words_;
  uint32_t chunk_count_;
  uint32_t chunks_written_ = 0;
  // Word position of the open chunk's header, or kNoChunk.
  static constexpr size_t kNoChunk = SIZE_MAX;
  size_t open_chunk_ = kNoChunk;
};

// Appends a text record: the bytes, a zero byte, then 0xAB up to the next
// word. Returns the number of words appended.
uint32_t AppendString(std::vector<uint32_t>& words, std::string_view text);

// Appends the 37 statistics counters (a STAT chunk's data).
void AppendStatistics(std::vector<uint32_t>& words, const Statistics& statistics);

// System values as signatures name them.
enum class SignatureSystemValue : uint32_t {
  kUndefined = 0,
  kPosition = 1,
  kClipDistance = 2,
  kCullDistance = 3,
  kRenderTargetArrayIndex = 4,
  kViewportArrayIndex = 5,
  kVertexID = 6,
  kPrimitiveID = 7,
  kInstanceID = 8,
  kIsFrontFace = 9,
  kSampleIndex = 10,
  kFinalQuadEdgeTessFactor = 11,
  kFinalQuadInsideTessFactor = 12,
  kFinalTriEdgeTessFactor = 13,
  kFinalTriInsideTessFactor = 14,
};

enum class SignatureComponentType : uint32_t {
  kUnknown = 0,
  kUInt32 = 1,
  kSInt32 = 2,
  kFloat32 = 3,
};

// The register of a signature element that has none (depth, coverage).
constexpr uint32_t kSignatureNoRegister = UINT32_MAX;

struct SignatureElement {
  std::string_view semantic_name;
  uint32_t semantic_index = 0;
  SignatureSystemValue system_value = SignatureSystemValue::kUndefined;
  SignatureComponentType component_type = SignatureComponentType::kFloat32;
  uint32_t register_index = 0;
  uint8_t mask = 0;
  // Inputs: the components always read; outputs: the components never
  // written.
  uint8_t read_write_mask = 0;
  // Only in the OSG5 form.
  uint32_t stream = 0;
};

enum class SignatureFormat {
  // ISGN, OSGN, PCSG: 24-byte elements.
  kBasic,
  // OSG5: 28-byte elements that start with the stream.
  kWithStream,
};

// Appends a signature chunk's data: {element count, 8}, the elements, then
// each distinct semantic name once (elements of one name share its record).
void WriteSignature(std::vector<uint32_t>& words, std::span<const SignatureElement> elements,
                    SignatureFormat format = SignatureFormat::kBasic);

}  // namespace qel::graphics::dxbc
