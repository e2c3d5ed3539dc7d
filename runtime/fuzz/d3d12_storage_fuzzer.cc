// The Direct3D 12 pipeline cache's persistent storage files: a shader file
// and a pipeline file of either render-target path, read and checked as the
// cache does when a title's storage opens, without a device. Every record
// handed on lies inside its file and matches its hash, and the sizes the
// files are cut to never exceed them.

#include <xxhash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "graphics/d3d12/pipeline_storage_format.h"
#include "vulkan_storage_input.h"

namespace {

namespace internal = qel::graphics::d3d12::internal;
using qel::fuzz::Require;

void CheckShaderFile(std::span<const std::uint8_t> file) {
  const internal::ShaderStorageContents contents = internal::ParseShaderStorage(file);
  if (!contents.header_valid) {
    Require(contents.shaders.empty(), "shaders read from a foreign header");
    return;
  }
  Require(contents.good_size >= 8 && contents.good_size <= file.size(),
          "shader file cut outside itself");
  std::uint64_t end = 8;
  for (const internal::StoredShader& shader : contents.shaders) {
    // Each record follows the previous one and lies inside the file.
    Require(shader.words.data() == file.data() + end + internal::kShaderRecordHeaderSize,
            "shader record out of order");
    Require(shader.words.size() % 4 == 0, "shader record of part of a word");
    end += internal::kShaderRecordHeaderSize + shader.words.size();
    Require(end <= file.size(), "shader record past the end");
    Require(XXH3_64bits(shader.words.data(), shader.words.size()) == shader.hash,
            "shader record of another hash");
  }
  Require(end == contents.good_size, "shader file not cut after its last record");
}

void CheckPipelineFile(std::span<const std::uint8_t> file, bool interlock) {
  const internal::PipelineStorageContents contents =
      internal::ParsePipelineStorage(file, interlock);
  if (!contents.header_valid) {
    Require(contents.valid.empty() && contents.kept_size == 0,
            "pipelines read from a foreign header");
    return;
  }
  constexpr std::size_t kRecordSize = sizeof(internal::PipelineStoredDescription);
  const std::size_t whole_records = (file.size() - 12) / kRecordSize;
  Require(contents.valid.size() + contents.corrupted_count == whole_records,
          "pipeline records lost or invented");
  Require(contents.kept_size <= file.size(), "pipeline file cut outside itself");
  Require(contents.kept_size ==
              (contents.valid.empty() ? 0 : 12 + contents.valid.size() * kRecordSize),
          "pipeline file not cut after its last good record");
  for (std::size_t i = 0; i < contents.valid.size(); ++i) {
    const internal::PipelineStoredDescription& record = contents.valid[i];
    Require(XXH3_64bits(&record.description, sizeof(record.description)) ==
                record.description_hash,
            "pipeline record of another hash");
    Require(!std::memcmp(&record, file.data() + 12 + i * kRecordSize, kRecordSize),
            "pipeline record not as stored");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qel::fuzz::kStorageHeaderBytes) return 0;
  const bool interlock = data[0] & qel::fuzz::kStorageInterlockPath;
  std::uint32_t shader_size;
  std::memcpy(&shader_size, data + 1, sizeof(shader_size));
  const std::span<const std::uint8_t> rest(data + qel::fuzz::kStorageHeaderBytes,
                                           size - qel::fuzz::kStorageHeaderBytes);
  const std::size_t split = std::min<std::size_t>(shader_size, rest.size());
  CheckShaderFile(rest.first(split));
  CheckPipelineFile(rest.subspan(split), interlock);
  return 0;
}
