#pragma once

// The two persistent storage files of the Vulkan pipeline cache, read and
// checked without a device: the guest shaders a title used (".qsh") and the
// pipeline descriptions it created (".vk.qpso"). The files are meant to be
// shared between players, so everything in them is outside input: each
// reader stops at the first record that does not fit or does not match its
// hash, and sizes nothing beyond the bytes it was given.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graphics/vulkan/pipeline_cache.h"
#include "qel/graphics/xenos.h"

namespace qel::graphics {

struct ShaderStorageFileHeader {
  std::uint32_t magic;
  std::uint32_t version;
  static constexpr std::uint32_t kMagic = 0x48534C50;  // "PLSH"
  static constexpr std::uint32_t kVersion = 0x19122020;
};
static_assert(sizeof(ShaderStorageFileHeader) == 8);

struct PipelineStorageFileHeader {
  std::uint32_t magic;
  // 1 fragment-shader interlock, 0 host render targets.
  std::uint32_t render_path;
  std::uint32_t version;
  static constexpr std::uint32_t kMagic = 0x53504C50;  // "PLPS"
  static constexpr std::uint32_t kVersion = 0x28022620;
};
static_assert(sizeof(PipelineStorageFileHeader) == 12);

namespace vulkan::internal {

// A shader record: the 12-byte header, then the words in guest byte order.
inline constexpr std::size_t kShaderRecordHeaderSize = 12;
// Bits 0-30 of the record's second field; longer microcode is never stored.
inline constexpr std::uint32_t kShaderRecordMaxWordCount = 0x7FFFFFFF;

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

struct PipelineStorageContents {
  bool header_valid = false;
  // The records before the first one whose hash does not match.
  std::vector<PipelineStoredDescription> valid;
  // That record and every whole one after it.
  std::size_t corrupted_count = 0;
  // 12 + 68 x valid records, or 0 without a valid record.
  std::uint64_t kept_size = 0;
};

// render_path: 1 fragment-shader interlock, 0 host render targets; a header
// of the other path is foreign. A piece shorter than a record at the end is
// ignored.
PipelineStorageContents ParsePipelineStorage(std::span<const std::uint8_t> file,
                                             std::uint32_t render_path);

// Whether every enumerated field of a stored description holds a value the
// pipeline cache knows; a description outside them is never translated or
// created.
bool IsStoredDescriptionInValueSets(const PipelineDescription& description);

// The file names under the shareable folder.
std::string GetShaderStorageFileName(std::uint32_t title_id);
std::string GetPipelineStorageFileName(std::uint32_t title_id, bool fragment_shader_interlock);

// A fresh pipeline header as stored (little-endian).
std::vector<std::uint8_t> MakePipelineStorageHeader(std::uint32_t render_path);
std::vector<std::uint8_t> MakeShaderStorageHeader();
// A stored record: the hash of the description, then the description.
PipelineStoredDescription MakeStoredDescription(const PipelineDescription& description);

}  // namespace vulkan::internal

}  // namespace qel::graphics
