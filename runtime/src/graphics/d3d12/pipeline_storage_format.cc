/*
 * Converts the bytes of a pipeline storage file into typed records, and builds the file names, the
 * header and the records for writing. Header and hash checks are left to the shared record parser,
 * which gets the tag, version and record size from here. The parser call and the header writer
 * choose the tag from the same flag, so a file headed for one render path does not pass as the
 * other's.
 */
#include "graphics/d3d12/pipeline_storage_format.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <cstring>

namespace qel::graphics::d3d12::internal {

PipelineStorageContents ParsePipelineStorage(std::span<const std::uint8_t> file,
                                             bool pixel_shader_interlock) {
  const graphics::internal::HashedRecordContents records = graphics::internal::ParseHashedRecords(
      file, pixel_shader_interlock ? kPipelineStorageTagRov : kPipelineStorageTagRtv,
      kPipelineStorageVersion, sizeof(PipelineStoredDescription));
  PipelineStorageContents contents;
  contents.header_valid = records.header_valid;
  contents.corrupted_count = records.corrupted_count;
  contents.kept_size = records.kept_size;
  contents.valid.resize(records.valid.size());
  for (std::size_t i = 0; i < records.valid.size(); ++i) {
    // Copying the bytes avoids a typed read from file memory that may not be aligned for the
    // record.
    std::memcpy(&contents.valid[i], records.valid[i].data(), sizeof(PipelineStoredDescription));
  }
  return contents;
}

std::string GetShaderStorageKey(std::uint32_t draw_resolution_scale_x,
                                std::uint32_t draw_resolution_scale_y) {
  return fmt::format("scale{}x{}", draw_resolution_scale_x, draw_resolution_scale_y);
}

std::string GetShaderStorageFileName(std::uint32_t title_id, const std::string& key) {
  // Title 0x1234 with key "scale2x2" gives "00001234.scale2x2.qsh".
  return fmt::format("{:08X}.{}.qsh", title_id, key);
}

std::string GetPipelineStorageFileName(std::uint32_t title_id, const std::string& key,
                                       bool pixel_shader_interlock) {
  return fmt::format("{:08X}.{}.{}.d3d12.qpso", title_id, key,
                     pixel_shader_interlock ? "rov" : "rtv");
}

std::vector<std::uint8_t> MakePipelineStorageHeader(bool pixel_shader_interlock) {
  return graphics::internal::MakePipelineStorageHeader(
      pixel_shader_interlock ? kPipelineStorageTagRov : kPipelineStorageTagRtv,
      kPipelineStorageVersion);
}

PipelineStoredDescription MakeStoredDescription(
    const PipelineCache::PipelineDescription& description) {
  PipelineStoredDescription record;
  // The hash covers the raw object, so any padding bytes count as well as the fields.
  record.description_hash = XXH3_64bits(&description, sizeof(description));
  record.description = description;
  return record;
}

}  // namespace qel::graphics::d3d12::internal
