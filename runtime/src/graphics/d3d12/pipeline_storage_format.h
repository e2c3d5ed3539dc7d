#pragma once

// The two persistent storage files of the Direct3D 12 pipeline cache, read
// and checked without a device: the guest shaders a title used (".qsh", in
// the shared format) and the pipeline descriptions it created
// (".d3d12.qpso", 72-byte records of a hash and the 64-byte description).
// Both names carry the storage key (the draw resolution scale), the
// pipeline file also the render-target path, so that files of other
// settings are never mixed. The files are outside input: see
// graphics/pipeline/storage_format.h.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/pipeline/storage_format.h"

namespace qel::graphics::d3d12::internal {

using graphics::internal::kShaderRecordHeaderSize;
using graphics::internal::kShaderRecordMaxWordCount;
using graphics::internal::MakeShaderStorageHeader;
using graphics::internal::ParseShaderStorage;
using graphics::internal::ShaderStorageContents;
using graphics::internal::StoredShader;

using PipelineStoredDescription = PipelineCache::PipelineStoredDescription;

inline constexpr std::uint32_t kPipelineStorageVersion = 0x26022620;
// The render-path tags of the pipeline file's header.
inline constexpr std::uint32_t kPipelineStorageTagRov = 0x4F525844;  // "DXRO"
inline constexpr std::uint32_t kPipelineStorageTagRtv = 0x54525844;  // "DXRT"

struct PipelineStorageContents {
  bool header_valid = false;
  // The records before the first one whose hash does not match.
  std::vector<PipelineStoredDescription> valid;
  // That record and every whole one after it.
  std::size_t corrupted_count = 0;
  // 12 + 72 x valid records, or 0 without a valid record.
  std::uint64_t kept_size = 0;
};

// A header of the other path's tag, another magic or another version is
// foreign. A piece shorter than a record at the end is ignored.
PipelineStorageContents ParsePipelineStorage(std::span<const std::uint8_t> file,
                                             bool pixel_shader_interlock);

// "scale{x}x{y}".
std::string GetShaderStorageKey(std::uint32_t draw_resolution_scale_x,
                                std::uint32_t draw_resolution_scale_y);
// The file names under the shareable folder: "{title:08X}.{key}.qsh" and
// "{title:08X}.{key}.{rov|rtv}.d3d12.qpso".
std::string GetShaderStorageFileName(std::uint32_t title_id, const std::string& key);
std::string GetPipelineStorageFileName(std::uint32_t title_id, const std::string& key,
                                       bool pixel_shader_interlock);

// A fresh pipeline header as stored (little-endian).
std::vector<std::uint8_t> MakePipelineStorageHeader(bool pixel_shader_interlock);
// A stored record: the hash of the description, then the description.
PipelineStoredDescription MakeStoredDescription(
    const PipelineCache::PipelineDescription& description);

}  // namespace qel::graphics::d3d12::internal
