/*
 * Turns storage file bytes into lists of shader and pipeline records, and builds the headers and
 * shader records that go back out. Loading runs from ReadWholeStorageFile into one of the two
 * parsers, whose results hold spans into the caller's buffer instead of copies, so that buffer has
 * to outlive them. Both parsers give up at the first bad record and report how many bytes before
 * it are worth keeping. Writing appends at the stream's current position, and no state is kept
 * between calls.
 */
#include "graphics/pipeline/storage_format.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "qel/core/filesystem.h"
#include "qel/core/memory.h"

namespace qel::graphics::internal {

namespace {

// The files are little-endian, as is every host this builds for.
static_assert(std::endian::native == std::endian::little);

// Does no bounds check: callers make sure that four bytes are there.
std::uint32_t ReadU32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// Copied with memcpy because the hashes need not be aligned: after one shader record without
// words, the next hash starts at byte 20.
std::uint64_t ReadU64(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

void AppendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  const std::size_t offset = bytes.size();
  bytes.resize(offset + sizeof(value));
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

}  // namespace

ShaderStorageContents ParseShaderStorage(std::span<const std::uint8_t> file) {
  ShaderStorageContents contents;
  if (file.size() < sizeof(ShaderStorageFileHeader) ||
      ReadU32(file.data()) != ShaderStorageFileHeader::kMagic ||
      ReadU32(file.data() + 4) != ShaderStorageFileHeader::kVersion) {
    return contents;
  }
  contents.header_valid = true;
  std::uint64_t offset = sizeof(ShaderStorageFileHeader);
  // The offset never passes the file size, as the checks before each advance see to, so the
  // unsigned subtraction cannot wrap.
  while (file.size() - offset >= kShaderRecordHeaderSize) {
    const std::uint8_t* record = file.data() + offset;
    const std::uint64_t hash = ReadU64(record);
    const std::uint32_t length_and_type = ReadU32(record + 8);
    // Widened before the multiplication, since the largest word count times 4 does not fit 32
    // bits. A field of 0x80000003 is a pixel shader of 3 words, or 12 bytes; as the first record,
    // at byte 8, it puts the next one at 32.
    const std::uint64_t word_bytes = std::uint64_t(length_and_type & kShaderRecordMaxWordCount) * 4;
    // Words reaching past the end are a short read: the load ends before
    // anything is sized for them.
    if (file.size() - offset - kShaderRecordHeaderSize < word_bytes) break;
    const std::span<const std::uint8_t> words =
        file.subspan(std::size_t(offset + kShaderRecordHeaderSize), std::size_t(word_bytes));
    if (XXH3_64bits(words.data(), words.size()) != hash) break;
    StoredShader& shader = contents.shaders.emplace_back();
    shader.hash = hash;
    shader.type = (length_and_type >> 31) ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex;
    shader.words = words;
    offset += kShaderRecordHeaderSize + word_bytes;
  }
  contents.good_size = offset;
  return contents;
}

HashedRecordContents ParseHashedRecords(std::span<const std::uint8_t> file,
                                        std::uint32_t render_path_tag, std::uint32_t version,
                                        std::size_t record_size) {
  HashedRecordContents contents;
  // Tested first because record_size is a divisor below, and because the hashed length,
  // record_size less the hash, would wrap if it were smaller.
  if (record_size <= kPipelineRecordHashSize ||
      file.size() < sizeof(PipelineStorageFileHeader) ||
      ReadU32(file.data()) != PipelineStorageFileHeader::kMagic ||
      ReadU32(file.data() + 4) != render_path_tag || ReadU32(file.data() + 8) != version) {
    return contents;
  }
  contents.header_valid = true;
  const std::span<const std::uint8_t> records = file.subspan(sizeof(PipelineStorageFileHeader));
  const std::size_t record_count = records.size() / record_size;
  contents.valid.reserve(record_count);
  for (std::size_t i = 0; i < record_count; ++i) {
    const std::span<const std::uint8_t> record = records.subspan(i * record_size, record_size);
    if (XXH3_64bits(record.data() + kPipelineRecordHashSize,
                    record_size - kPipelineRecordHashSize) != ReadU64(record.data())) {
      // With 10 whole records and the first mismatch at index 7, 7 are valid and 3 are counted
      // here, without the last two being hashed.
      contents.corrupted_count = record_count - i;
      break;
    }
    contents.valid.push_back(record);
  }
  if (!contents.valid.empty()) {
    contents.kept_size = sizeof(PipelineStorageFileHeader) +
                         std::uint64_t(contents.valid.size()) * record_size;
  }
  return contents;
}

std::vector<std::uint8_t> MakeShaderStorageHeader() {
  std::vector<std::uint8_t> bytes;
  AppendU32(bytes, ShaderStorageFileHeader::kMagic);
  AppendU32(bytes, ShaderStorageFileHeader::kVersion);
  return bytes;
}

std::vector<std::uint8_t> MakePipelineStorageHeader(std::uint32_t render_path_tag,
                                                    std::uint32_t version) {
  std::vector<std::uint8_t> bytes;
  AppendU32(bytes, PipelineStorageFileHeader::kMagic);
  AppendU32(bytes, render_path_tag);
  AppendU32(bytes, version);
  return bytes;
}

std::vector<std::uint8_t> ReadWholeStorageFile(std::FILE* file) {
  std::vector<std::uint8_t> bytes;
  if (!filesystem::Seek(file, 0, SEEK_END)) return bytes;
  const std::int64_t size = filesystem::Tell(file);
  if (size <= 0 || !filesystem::Seek(file, 0, SEEK_SET)) return bytes;
  bytes.resize(std::size_t(size));
  // Shrinks to what was really read, so a short read leaves no zero bytes at the end for a parser
  // to take as data.
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  return bytes;
}

bool WriteStorageBytes(std::FILE* file, std::span<const std::uint8_t> bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

void WriteShaderStorageRecord(std::FILE* file, const Shader& shader,
                              std::vector<std::uint32_t>& swapped_words) {
  const std::uint32_t word_count =
      std::uint32_t(std::min<std::size_t>(shader.ucode_dword_count(), kShaderRecordMaxWordCount));
  std::uint8_t record_header[kShaderRecordHeaderSize];
  const std::uint64_t hash = shader.ucode_data_hash();
  const std::uint32_t length_and_type =
      word_count | (shader.type() == xenos::ShaderType::kPixel ? 0x80000000u : 0);
  // The field order and the type bit have to match what ParseShaderStorage takes apart.
  std::memcpy(record_header, &hash, sizeof(hash));
  std::memcpy(record_header + 8, &length_and_type, sizeof(length_and_type));
  std::fwrite(record_header, 1, sizeof(record_header), file);
  if (!word_count) return;
  // Sized before the alignment test, since growing may move the buffer.
  swapped_words.resize(word_count);
  const std::uint32_t* source = shader.ucode_dwords();
  // The aligned copy needs both pointers on a 32-byte boundary, which a vector does not promise.
  if (!(reinterpret_cast<std::uintptr_t>(source) & 31) &&
      !(reinterpret_cast<std::uintptr_t>(swapped_words.data()) & 31)) {
    memory::copy_and_swap_32_aligned(swapped_words.data(), source, word_count);
  } else {
    memory::copy_and_swap_32_unaligned(swapped_words.data(), source, word_count);
  }
  std::fwrite(swapped_words.data(), 4, word_count, file);
}

// With 8 processors, automatic gives 6 threads and a setting of 16 gives 8. With 1 processor, 3 /
// 4 would round down to 0, hence the separate case. Every negative setting counts as automatic.
std::uint32_t GetPipelineCreationThreadCount(std::int32_t setting,
                                             std::uint32_t logical_processor_count) {
  const std::uint32_t processors = logical_processor_count ? logical_processor_count : 6;
  if (setting == 0) return 0;
  if (setting > 0) return std::min(std::uint32_t(setting), processors);
  return 3 * processors >= 4 ? 3 * processors / 4 : 1;
}

}  // namespace qel::graphics::internal
