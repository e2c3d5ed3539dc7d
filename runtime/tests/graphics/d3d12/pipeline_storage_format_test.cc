// The Direct3D 12 storage files read without a device: pipeline file
// headers of both paths, whole records, torn tails and hash mismatches,
// shader records cut short or reaching past the end, and the file names.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/d3d12/pipeline_storage_format.h"
#include "qel_test/pipeline_storage_builder.h"

namespace qel::test {
namespace {

namespace internal = graphics::d3d12::internal;
using graphics::d3d12::PipelineCache;
using Bytes = std::vector<std::uint8_t>;
using Description = PipelineStorageBuilder::D3D12Description;

// Feeds byte vectors from the test builders to the storage format functions and checks what they
// accept, so no file or device is involved. In the parsing tests a table row pairs an input with
// its expected results, and a loop parses the rows in turn. The expected sizes rest on the layout:
// a pipeline file is a 12-byte header with 72-byte records, a shader file an 8-byte header with
// records of 12 bytes plus four per word. The last test compares what the format code writes with
// the builder's bytes.
constexpr std::uint32_t kRov = PipelineStorageBuilder::kD3D12TagRov;
constexpr std::uint32_t kRtv = PipelineStorageBuilder::kD3D12TagRtv;

// The zeroing covers any padding too, so equal arguments give equal bytes, which the byte
// comparisons depend on. The vertex hash also serves as the label by which a parsed record is
// recognised.
Description MakeDescription(std::uint64_t vertex_hash) {
  PipelineCache::PipelineDescription description;
  std::memset(&description, 0, sizeof(description));
  description.vs_ucode_hash = vertex_hash;
  description.state.topology_or_tessellation = 2;
  Description bytes;
  std::memcpy(bytes.data(), &description, sizeof(description));
  return bytes;
}

TEST(D3D12StorageFormat, PipelineFileHeadersAndRecordCounts) {
  struct Row {
    const char* name;
    Bytes file;
    bool interlock;
    bool header_valid;
    std::vector<std::uint64_t> valid_hashes;
    // Records dropped over a bad hash: the bad one and the whole records after it. With the middle
    // of three wrong the count is 2, though the third is intact. A torn tail adds nothing.
    std::size_t corrupted;
    // Length up to which the file can be kept. It takes in the header only when a good record
    // follows: three records give 12 + 3 * 72 = 228, yet a valid header alone gives 0.
    std::uint64_t kept_size;
  };
  const Description a = MakeDescription(0xA), b = MakeDescription(0xB), c = MakeDescription(0xC);
  const Row rows[] = {
      {"missing file", {}, false, false, {}, 0, 0},
      {"header alone", PipelineStorageBuilder::D3D12(kRtv).Build(), false, true, {}, 0, 0},
      {"short header", Bytes(11, 0x50), false, false, {}, 0, 0},
      {"three records and a 10-byte tail",
       PipelineStorageBuilder::D3D12(kRtv).Add(a).Add(b).Add(c).Build(Bytes(10, 0xCD)), false,
       true, {0xA, 0xB, 0xC}, 0, 228},
      {"DXRO read on the host path", PipelineStorageBuilder::D3D12(kRov).Add(a).Build(), false,
       false, {}, 0, 0},
      {"DXRT read on the interlock path", PipelineStorageBuilder::D3D12(kRtv).Add(a).Build(), true,
       false, {}, 0, 0},
      {"DXRO read as such", PipelineStorageBuilder::D3D12(kRov).Add(a).Build(), true, true, {0xA},
       0, 12 + 72},
      {"the Vulkan version", PipelineStorageBuilder::D3D12(kRtv, 0x28022620).Add(a).Build(), false,
       false, {}, 0, 0},
      {"a Vulkan render-path tag", PipelineStorageBuilder::D3D12(0).Add(a).Build(), false, false,
       {}, 0, 0},
      {"wrong hash in the middle",
       PipelineStorageBuilder::D3D12(kRtv).Add(a).Add(b, true).Add(c).Build(), false, true, {0xA},
       2, 12 + 72},
      {"wrong hash first", PipelineStorageBuilder::D3D12(kRtv).Add(a, true).Add(b).Build(), false,
       true, {}, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The flag picks which render-path tag is accepted, so the same bytes can be valid for one
    // path and refused for the other.
    const internal::PipelineStorageContents contents =
        internal::ParsePipelineStorage(row.file, row.interlock);
    EXPECT_EQ(contents.header_valid, row.header_valid);
    std::vector<std::uint64_t> hashes;
    for (const internal::PipelineStoredDescription& record : contents.valid) {
      hashes.push_back(record.description.vs_ucode_hash);
    }
    EXPECT_EQ(hashes, row.valid_hashes);
    EXPECT_EQ(contents.corrupted_count, row.corrupted);
    EXPECT_EQ(contents.kept_size, row.kept_size);
  }
}

TEST(D3D12StorageFormat, ShaderRecordsEndBeforeTheFirstThatDoesNotFit) {
  const std::vector<std::uint32_t> first = {0x11223344, 0x55667788, 0x99AABBCC};
  const std::vector<std::uint32_t> second = {0x44444444, 0x12345678};
  const std::uint64_t header = 8;
  // 12 + 4 * 3 = 24 bytes, so a file cut after the first record keeps 8 + 24 = 32.
  const std::uint64_t first_size = 12 + 4 * first.size();
  const Bytes whole = ShaderStorageBuilder().Add(false, first).Add(true, second).Build();
  // A record header claiming the most words a record can name, with no
  // words after it.
  Bytes past_the_end(12, 0);
  // Four bytes a word make 0x1FFFFFFFC bytes, more than 32 bits hold. In 32-bit arithmetic the
  // record size, with its 12-byte header added, would wrap to 8 and seem to fit.
  const std::uint32_t all_words = 0x7FFFFFFF;
  std::memcpy(past_the_end.data() + 8, &all_words, 4);
  struct Row {
    const char* name;
    Bytes file;
    std::vector<std::uint32_t> word_counts;
    std::uint64_t good_size;
  };
  const Row rows[] = {
      {"two records", whole, {3, 2}, whole.size()},
      {"short last record", Bytes(whole.begin(), whole.end() - 1), {3}, header + first_size},
      {"short record header", ShaderStorageBuilder().Add(false, first).Build(Bytes(11, 0)), {3},
       header + first_size},
      {"word count past the end", ShaderStorageBuilder().Add(false, first).Build(past_the_end),
       {3}, header + first_size},
      {"wrong hash",
       ShaderStorageBuilder().Add(false, first).AddWithWrongHash(true, second).Add(true, second)
           .Build(),
       {3}, header + first_size},
      // Its hash is that of no bytes.
      {"zero dwords", ShaderStorageBuilder().Add(true, {}).Add(false, first).Build(), {0, 3},
       header + 12 + first_size},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The shaders' words point into row.file instead of owning a copy, so the file must outlive
    // the contents.
    const internal::ShaderStorageContents contents = internal::ParseShaderStorage(row.file);
    ASSERT_TRUE(contents.header_valid);
    std::vector<std::uint32_t> word_counts;
    for (const internal::StoredShader& shader : contents.shaders) {
      word_counts.push_back(shader.word_count());
      // Every record handed on lies inside the file.
      EXPECT_GE(shader.words.data(), row.file.data());
      EXPECT_LE(shader.words.data() + shader.words.size(), row.file.data() + row.file.size());
    }
    EXPECT_EQ(word_counts, row.word_counts);
    EXPECT_EQ(contents.good_size, row.good_size);
  }
}

TEST(D3D12StorageFormat, FileNamesAndFreshHeaders) {
  const std::string key = internal::GetShaderStorageKey(1, 1);
  EXPECT_EQ(key, "scale1x1");
  EXPECT_EQ(internal::GetShaderStorageKey(3, 2), "scale3x2");
  EXPECT_EQ(internal::GetShaderStorageFileName(0x12345678, key), "12345678.scale1x1.qsh");
  EXPECT_EQ(internal::GetPipelineStorageFileName(0x12345678, key, false),
            "12345678.scale1x1.rtv.d3d12.qpso");
  // A short title is padded with zeros to eight uppercase hex digits. The rtv or rov part keeps
  // the two paths' pipelines in separate files; shader file names have no such part.
  EXPECT_EQ(internal::GetPipelineStorageFileName(0xABC, "scale2x2", true),
            "00000ABC.scale2x2.rov.d3d12.qpso");
  EXPECT_EQ(internal::MakeShaderStorageHeader(), ShaderStorageBuilder().Build());
  EXPECT_EQ(internal::MakePipelineStorageHeader(false),
            PipelineStorageBuilder::D3D12(kRtv).Build());
  EXPECT_EQ(internal::MakePipelineStorageHeader(true),
            PipelineStorageBuilder::D3D12(kRov).Build());
  // A record the cache makes is what the builder writes, and reads back.
  const Description bytes = MakeDescription(0x77);
  PipelineCache::PipelineDescription description;
  std::memcpy(&description, bytes.data(), sizeof(description));
  // The struct's bytes are appended as they stand, so its memory layout is the file layout, and a
  // changed field or size changes the format.
  const internal::PipelineStoredDescription record = internal::MakeStoredDescription(description);
  Bytes file = PipelineStorageBuilder::D3D12(kRtv).Build();
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
  file.insert(file.end(), raw, raw + sizeof(record));
  EXPECT_EQ(file, PipelineStorageBuilder::D3D12(kRtv).Add(bytes).Build());
  EXPECT_EQ(internal::ParsePipelineStorage(file, false).valid.size(), 1u);
}

}  // namespace
}  // namespace qel::test
