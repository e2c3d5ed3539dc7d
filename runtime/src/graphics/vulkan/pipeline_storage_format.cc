#include "graphics/vulkan/pipeline_storage_format.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <bit>
#include <cstring>

namespace qel::graphics::vulkan::internal {

namespace {

// The files are little-endian, as is every host this builds for.
static_assert(std::endian::native == std::endian::little);

std::uint32_t ReadU32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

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
  while (file.size() - offset >= kShaderRecordHeaderSize) {
    const std::uint8_t* record = file.data() + offset;
    const std::uint64_t hash = ReadU64(record);
    const std::uint32_t length_and_type = ReadU32(record + 8);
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

PipelineStorageContents ParsePipelineStorage(std::span<const std::uint8_t> file,
                                             std::uint32_t render_path) {
  PipelineStorageContents contents;
  if (file.size() < sizeof(PipelineStorageFileHeader) ||
      ReadU32(file.data()) != PipelineStorageFileHeader::kMagic ||
      ReadU32(file.data() + 4) != render_path ||
      ReadU32(file.data() + 8) != PipelineStorageFileHeader::kVersion) {
    return contents;
  }
  contents.header_valid = true;
  const std::size_t record_count =
      (file.size() - sizeof(PipelineStorageFileHeader)) / sizeof(PipelineStoredDescription);
  contents.valid.reserve(record_count);
  for (std::size_t i = 0; i < record_count; ++i) {
    PipelineStoredDescription record;
    std::memcpy(&record,
                file.data() + sizeof(PipelineStorageFileHeader) +
                    i * sizeof(PipelineStoredDescription),
                sizeof(record));
    if (XXH3_64bits(&record.description, sizeof(record.description)) != record.description_hash) {
      contents.corrupted_count = record_count - i;
      break;
    }
    contents.valid.push_back(record);
  }
  if (!contents.valid.empty()) {
    contents.kept_size = sizeof(PipelineStorageFileHeader) +
                         std::uint64_t(contents.valid.size()) * sizeof(PipelineStoredDescription);
  }
  return contents;
}

bool IsStoredDescriptionInValueSets(const PipelineDescription& description) {
  const SpirvShaderTranslator::Modification vertex_modification(
      description.vertex_shader_modification);
  const std::uint32_t host_type = vertex_modification.vertex.host_vertex_shader_type;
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
  std::vector<std::uint8_t> bytes;
  AppendU32(bytes, PipelineStorageFileHeader::kMagic);
  AppendU32(bytes, render_path);
  AppendU32(bytes, PipelineStorageFileHeader::kVersion);
  return bytes;
}

std::vector<std::uint8_t> MakeShaderStorageHeader() {
  std::vector<std::uint8_t> bytes;
  AppendU32(bytes, ShaderStorageFileHeader::kMagic);
  AppendU32(bytes, ShaderStorageFileHeader::kVersion);
  return bytes;
}

PipelineStoredDescription MakeStoredDescription(const PipelineDescription& description) {
  PipelineStoredDescription record;
  record.description_hash = XXH3_64bits(&description, sizeof(description));
  record.description = description;
  return record;
}

}  // namespace qel::graphics::vulkan::internal
