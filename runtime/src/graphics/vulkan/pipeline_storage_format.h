#pragma once

// The two persistent storage files of the Vulkan pipeline cache, read and
// checked without a device: the guest shaders a title used (".qsh", in the
// shared format) and the pipeline descriptions it created (".vk.qpso",
// 68-byte records). The files are meant to be shared between players, so
// everything in them is outside input: each reader stops at the first record
// that does not fit or does not match its hash, and sizes nothing beyond the
// bytes it was given.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graphics/pipeline/storage_format.h"
#include "graphics/vulkan/pipeline_cache.h"

namespace qel::graphics::vulkan::internal {

using graphics::internal::kShaderRecordHeaderSize;
using graphics::internal::kShaderRecordMaxWordCount;
using graphics::internal::MakeShaderStorageHeader;
using graphics::internal::ParseShaderStorage;
using graphics::internal::ShaderStorageContents;
using graphics::internal::StoredShader;

// The pipeline file's version; its render-path tag is 1 for the
// fragment-shader interlock path, 0 for host render targets.
inline constexpr std::uint32_t kPipelineStorageVersion = 0x28022620;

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
// A stored record: the hash of the description, then the description.
PipelineStoredDescription MakeStoredDescription(const PipelineDescription& description);

}  // namespace qel::graphics::vulkan::internal
