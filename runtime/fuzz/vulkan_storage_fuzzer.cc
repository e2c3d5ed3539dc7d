// The Vulkan pipeline cache's persistent storage files: a shader file and a
// pipeline file read and checked as the cache does when a title's storage
// opens. Every record handed on lies inside its file, matches its hash, and
// the sizes the files are cut to never exceed them.

#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "graphics/vulkan/pipeline_storage_format.h"
#include "vulkan_storage_input.h"

namespace {

namespace internal = qel::graphics::vulkan::internal;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qel::fuzz::kStorageHeaderBytes) return 0;
  const std::uint32_t render_path = (data[0] & qel::fuzz::kStorageInterlockPath) ? 1 : 0;
  std::uint32_t shader_size;
  std::memcpy(&shader_size, data + 1, sizeof(shader_size));
  const std::span<const std::uint8_t> rest(data + qel::fuzz::kStorageHeaderBytes,
                                           size - qel::fuzz::kStorageHeaderBytes);
  const std::size_t split = std::min<std::size_t>(shader_size, rest.size());
  const std::span<const std::uint8_t> shader_file = rest.first(split);
  const std::span<const std::uint8_t> pipeline_file = rest.subspan(split);

  const internal::ShaderStorageContents shaders = internal::ParseShaderStorage(shader_file);
  if (!shaders.header_valid) {
    Check(shaders.shaders.empty());
  } else {
    Check(shaders.good_size >= 8 && shaders.good_size <= shader_file.size());
    std::uint64_t end = 8;
    for (const internal::StoredShader& shader : shaders.shaders) {
      // Each record follows the previous one and lies inside the file.
      Check(shader.words.data() == shader_file.data() + end + internal::kShaderRecordHeaderSize);
      Check(shader.words.size() % 4 == 0);
      end += internal::kShaderRecordHeaderSize + shader.words.size();
      Check(end <= shader_file.size());
      Check(XXH3_64bits(shader.words.data(), shader.words.size()) == shader.hash);
    }
    Check(end == shaders.good_size);
  }

  const internal::PipelineStorageContents pipelines =
      internal::ParsePipelineStorage(pipeline_file, render_path);
  if (!pipelines.header_valid) {
    Check(pipelines.valid.empty() && pipelines.kept_size == 0);
  } else {
    const std::size_t whole_records =
        (pipeline_file.size() - 12) / sizeof(qel::graphics::vulkan::PipelineStoredDescription);
    Check(pipelines.valid.size() + pipelines.corrupted_count == whole_records);
    Check(pipelines.kept_size <= pipeline_file.size());
    Check(pipelines.kept_size ==
          (pipelines.valid.empty() ? 0 : 12 + pipelines.valid.size() * 68));
    for (const qel::graphics::vulkan::PipelineStoredDescription& record : pipelines.valid) {
      Check(XXH3_64bits(&record.description, sizeof(record.description)) ==
            record.description_hash);
      // The value-set check reads every field without faulting.
      const bool in_value_sets = internal::IsStoredDescriptionInValueSets(record.description);
      Check(!in_value_sets || record.description.polygon_mode != 3);
    }
  }
  return 0;
}
