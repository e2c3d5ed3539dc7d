#pragma once

// What the two pipeline caches' persistent storage files have in common,
// read and written without a device. The guest shader file (".qsh") is the
// same for both backends, byte for byte: an 8-byte header, then records of
// a 12-byte header (the microcode's XXH3-64, the dword count in bits 0-30
// and the shader type in bit 31) and the microcode in guest byte order. A
// pipeline description file starts with a 12-byte header (magic, the
// backend's render-path tag, the backend's version) and holds fixed-size
// records, each the XXH3-64 of its description followed by the description;
// the tags, versions and record sizes stay with each backend.
//
// The files are meant to be shared between players, so everything in them
// is outside input: each reader stops at the first record that does not fit
// or does not match its hash, and sizes nothing beyond the bytes it was
// given.
//
// The readers and builders are pure functions; the file helpers touch only
// the stream they are given. Any thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "qel/graphics/shader.h"
#include "qel/graphics/xenos.h"

namespace qel::graphics {

struct ShaderStorageFileHeader {
  std::uint32_t magic;
  std::uint32_t version;
  static constexpr std::uint32_t kMagic = 0x48534C50;  // "PLSH"
  static constexpr std::uint32_t kVersion = 0x19122020;
};
static_assert(sizeof(ShaderStorageFileHeader) == 8);

// The version and the render-path tags are each backend's own.
struct PipelineStorageFileHeader {
  std::uint32_t magic;
  std::uint32_t render_path_tag;
  std::uint32_t version;
  static constexpr std::uint32_t kMagic = 0x53504C50;  // "PLPS"
};
static_assert(sizeof(PipelineStorageFileHeader) == 12);

namespace internal {

// A shader record: the 12-byte header, then the words in guest byte order.
inline constexpr std::size_t kShaderRecordHeaderSize = 12;
// Bits 0-30 of the record's second field; longer microcode is never stored.
inline constexpr std::uint32_t kShaderRecordMaxWordCount = 0x7FFFFFFF;
// The hash that leads every pipeline record.
inline constexpr std::size_t kPipelineRecordHashSize = 8;

struct StoredShader {
  std::uint64_t hash = 0;
  xenos::ShaderType type = xenos::ShaderType::kVertex;
  // The words as stored (guest byte order).
  std::span<const std::uint8_t> words;
  std::uint32_t word_count() const { return std::uint32_t(words.size() / 4); }
};

struct ShaderStorageContents {
  // False for an empty, short or foreign header: the file starts anew.
  bool header_valid = false;
  std::vector<StoredShader> shaders;
  // Bytes up to the end of the last good record (8 with none); the file is
  // cut there.
  std::uint64_t good_size = 0;
};

// Records in file order until a short header, words that reach past the end
// or a hash mismatch.
ShaderStorageContents ParseShaderStorage(std::span<const std::uint8_t> file);

struct HashedRecordContents {
  bool header_valid = false;
  // The whole records before the first one whose hash does not match, each
  // record_size bytes (the hash first).
  std::vector<std::span<const std::uint8_t>> valid;
  // That record and every whole one after it.
  std::size_t corrupted_count = 0;
  // 12 + record_size x valid records, or 0 without a valid record.
  std::uint64_t kept_size = 0;
};

// A pipeline description file of the given tag and version with records of
// record_size bytes (more than the 8-byte hash); a header of another magic,
// tag or version is foreign. A piece shorter than a record at the end is
// ignored.
HashedRecordContents ParseHashedRecords(std::span<const std::uint8_t> file,
                                        std::uint32_t render_path_tag, std::uint32_t version,
                                        std::size_t record_size);

// Fresh headers as stored (little-endian).
std::vector<std::uint8_t> MakeShaderStorageHeader();
std::vector<std::uint8_t> MakePipelineStorageHeader(std::uint32_t render_path_tag,
                                                    std::uint32_t version);

// The whole file from its start; empty when it cannot be read.
std::vector<std::uint8_t> ReadWholeStorageFile(std::FILE* file);
bool WriteStorageBytes(std::FILE* file, std::span<const std::uint8_t> bytes);
// Appends the shader's record: its microcode hash, dword count and type,
// then the words converted from the shader's host order to the guest's.
// swapped_words is scratch, kept by the caller between records. Write
// errors are not reported: a record cut short is cut off at the next load.
void WriteShaderStorageRecord(std::FILE* file, const Shader& shader,
                              std::vector<std::uint32_t>& swapped_words);

// How many pipeline creation threads a backend starts for its setting (0
// none, -1 automatic: three quarters of the processors, at least one, else
// at most the processors) and a processor count (0 unknown, taken as 6).
std::uint32_t GetPipelineCreationThreadCount(std::int32_t setting,
                                             std::uint32_t logical_processor_count);

}  // namespace internal

}  // namespace qel::graphics
