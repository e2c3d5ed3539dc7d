/*
 * Turns the bytes of a pipeline storage file into typed descriptions and builds the header,
 * records and file names for writing one. The shared hashed-record parser does the checking, and
 * its counts are passed on unchanged. Passing the hash proves only that a record is intact, so
 * IsStoredDescriptionInValueSets is a separate test that the parser does not run.
 */
#include "graphics/vulkan/pipeline_storage_format.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <cstring>

namespace qel::graphics::vulkan::internal {

PipelineStorageContents ParsePipelineStorage(std::span<const std::uint8_t> file,
                                             std::uint32_t render_path) {
  const graphics::internal::HashedRecordContents records = graphics::internal::ParseHashedRecords(
      file, render_path, kPipelineStorageVersion, sizeof(PipelineStoredDescription));
  PipelineStorageContents contents;
  contents.header_valid = records.header_valid;
  contents.corrupted_count = records.corrupted_count;
  contents.kept_size = records.kept_size;
  contents.valid.resize(records.valid.size());
  for (std::size_t i = 0; i < records.valid.size(); ++i) {
    // The source is plain bytes with no promised alignment, so each record is copied into its
    // struct and not cast.
    std::memcpy(&contents.valid[i], records.valid[i].data(), sizeof(PipelineStoredDescription));
  }
  return contents;
}

bool IsStoredDescriptionInValueSets(const PipelineDescription& description) {
  const SpirvShaderTranslator::Modification vertex_modification(
      description.vertex_shader_modification);
  const std::uint32_t host_type = vertex_modification.vertex.host_vertex_shader_type;
  // Host types 0 to 6, 9 and 10 pass; 7, 8 and anything from 11 up are refused.
  if (host_type > 6 && host_type != 9 && host_type != 10) return false;
  if (description.polygon_mode == 3) return false;
  if (description.primitive_topology ==
      static_cast<std::uint32_t>(PipelinePrimitiveTopology::kTriangleFan)) {
    return false;
  }
  return true;
}

std::string GetShaderStorageFileName(std::uint32_t title_id) {
  return fmt::format("{:08X}.qsh", title_id);
}

std::string GetPipelineStorageFileName(std::uint32_t title_id, bool fragment_shader_interlock) {
  return fmt::format("{:08X}.{}.vk.qpso", title_id, fragment_shader_interlock ? "fsi" : "fbo");
}

std::vector<std::uint8_t> MakePipelineStorageHeader(std::uint32_t render_path) {
  return graphics::internal::MakePipelineStorageHeader(render_path, kPipelineStorageVersion);
}

PipelineStoredDescription MakeStoredDescription(const PipelineDescription& description) {
  PipelineStoredDescription record;
  // Hashes the raw bytes of the whole struct, any padding included, so all of them must be set
  // before the call.
  record.description_hash = XXH3_64bits(&description, sizeof(description));
  record.description = description;
  return record;
}

}  // namespace qel::graphics::vulkan::internal
