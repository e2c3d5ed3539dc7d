// The Vulkan storage files read without a device: headers, whole records,
// torn tails, hash mismatches, word counts reaching past the end, and the
// value sets of stored descriptions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/vulkan/pipeline_storage_format.h"
#include "qel_test/pipeline_storage_builder.h"

namespace qel::test {
namespace {

namespace internal = graphics::vulkan::internal;
using graphics::vulkan::PipelineDescription;
using Bytes = std::vector<std::uint8_t>;
using Description = PipelineStorageBuilder::VulkanDescription;

// Copies a description into the raw byte form the storage builder takes, so records differ here
// only by the vertex hash and, where given, word_a. The vertex hash doubles as the record's
// identity in the tests below.
Description MakeDescription(std::uint64_t vertex_hash, std::uint32_t word_a = 3u << 2) {
  PipelineDescription description;
  // Clearing the whole object also clears any padding, which assignments to the fields would leave
  // indeterminate. The raw bytes end up in the files being compared, so they must be the same for
  // the same field values.
  std::memset(&description, 0, sizeof(description));
  description.vertex_shader_hash = vertex_hash;
  description.render_pass_key = 1u << 3;
  description.word_a = word_a;
  Description bytes;
  std::memcpy(bytes.data(), &description, sizeof(description));
  return bytes;
}

std::uint64_t StoredVertexHash(const graphics::vulkan::PipelineStoredDescription& record) {
  return record.description.vertex_shader_hash;
}

TEST(VulkanStorageFormat, PipelineFileHeadersAndRecordCounts) {
  struct Row {
    const char* name;
    Bytes file;
    std::uint32_t render_path;
    bool header_valid;
    std::vector<std::uint64_t> valid_hashes;
    // Counts the first record with a wrong hash and the whole records after it: with a, bad b, c
    // the valid list is {0xA} and this is 2. A partial record at the end is not counted.
    std::size_t corrupted;
    // Length of the part worth keeping: 12 header bytes plus 68 for each valid record, so three
    // records give 216 and the 10-byte tail is left out. It is 0 when no record is valid, even
    // behind a valid header.
    std::uint64_t kept_size;
  };
  const Description a = MakeDescription(0xA), b = MakeDescription(0xB), c = MakeDescription(0xC);
  const Row rows[] = {
      {"missing file", {}, 0, false, {}, 0, 0},
      {"header alone", PipelineStorageBuilder::Vulkan(0).Build(), 0, true, {}, 0, 0},
      {"short header", Bytes(11, 0x50), 0, false, {}, 0, 0},
      {"three records and a 10-byte tail",
       PipelineStorageBuilder::Vulkan(0).Add(a).Add(b).Add(c).Build(Bytes(10, 0xCD)), 0, true,
       {0xA, 0xB, 0xC}, 0, 12 + 68 * 3},
      {"other render path", PipelineStorageBuilder::Vulkan(1).Add(a).Build(), 0, false, {}, 0, 0},
      {"interlock path read as such", PipelineStorageBuilder::Vulkan(1).Add(a).Build(), 1, true,
       {0xA}, 0, 12 + 68},
      {"other version", PipelineStorageBuilder::Vulkan(0, 0x28022621).Add(a).Build(), 0, false,
       {}, 0, 0},
      {"wrong hash in the middle",
       PipelineStorageBuilder::Vulkan(0).Add(a).Add(b, true).Add(c).Build(), 0, true, {0xA}, 2,
       12 + 68},
      {"wrong hash first", PipelineStorageBuilder::Vulkan(0).Add(a, true).Add(b).Build(), 0, true,
       {}, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const internal::PipelineStorageContents contents =
        internal::ParsePipelineStorage(row.file, row.render_path);
    EXPECT_EQ(contents.header_valid, row.header_valid);
    std::vector<std::uint64_t> hashes;
    // Comparing the hashes in file order checks which records survived and their order, not just
    // how many.
    for (const auto& record : contents.valid) hashes.push_back(StoredVertexHash(record));
    EXPECT_EQ(hashes, row.valid_hashes);
    EXPECT_EQ(contents.corrupted_count, row.corrupted);
    EXPECT_EQ(contents.kept_size, row.kept_size);
  }
}

TEST(VulkanStorageFormat, ShaderFileRecordsEndAtTheFirstBadOne) {
  const std::vector<std::uint32_t> first = {0x11223344, 0x55667788, 0x99AABBCC};
  const std::vector<std::uint32_t> second = {0x44444444};
  const std::size_t header = 8;
  // Each record is a 12-byte header and 4 bytes per word, so the first takes 24 bytes and the
  // second 16. With the 8-byte file header the whole file is 48 bytes, and cutting one byte off
  // leaves a good size of 32.
  const std::size_t first_size = 12 + 4 * first.size();
  const std::size_t second_size = 12 + 4 * second.size();

  // A record header claiming more words than the file holds (the most a
  // record can name), after one good record.
  Bytes huge_count(12, 0);
  // Bit 31 is the shader type and the low 31 bits the word count. Four times that count does not
  // fit in 32 bits: it would wrap to 0xFFFFFFFC, and adding the 12 header bytes would wrap again
  // to 8, a size that seems to fit.
  const std::uint32_t all_words = 0x7FFFFFFF | 0x80000000u;
  // The count and type share the last four bytes of the 12-byte record header.
  std::memcpy(huge_count.data() + 8, &all_words, 4);

  struct Row {
    const char* name;
    Bytes file;
    bool header_valid;
    std::size_t shader_count;
    std::uint64_t good_size;
  };
  const Bytes whole = ShaderStorageBuilder().Add(false, first).Add(true, second).Build();
  // Parsing stops at the first bad record, so in the wrong-hash row the good record behind it is
  // not returned either. The header still counts as valid in such files.
  const Row rows[] = {
      {"missing file", {}, false, 0, 0},
      {"foreign magic", Bytes{'P', 'L', 'P', 'S', 0x20, 0x20, 0x12, 0x19}, false, 0, 0},
      {"header alone", ShaderStorageBuilder().Build(), true, 0, header},
      {"two records", whole, true, 2, header + first_size + second_size},
      {"short last record", Bytes(whole.begin(), whole.end() - 1), true, 1, header + first_size},
      {"short record header",
       ShaderStorageBuilder().Add(false, first).Build(Bytes(11, 0)), true, 1,
       header + first_size},
      {"word count past the end",
       ShaderStorageBuilder().Add(false, first).Build(huge_count), true, 1,
       header + first_size},
      {"wrong hash",
       ShaderStorageBuilder().Add(false, first).AddWithWrongHash(true, second).Add(true,
                                                                                        second)
           .Build(),
       true, 1, header + first_size},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const internal::ShaderStorageContents contents = internal::ParseShaderStorage(row.file);
    EXPECT_EQ(contents.header_valid, row.header_valid);
    EXPECT_EQ(contents.shaders.size(), row.shader_count);
    EXPECT_EQ(contents.good_size, row.good_size);
  }

  // The records as read: type from bit 31, the words in guest order, the
  // stored hash.
  const internal::ShaderStorageContents contents = internal::ParseShaderStorage(whole);
  // Fatal, because the lines below index the shaders.
  ASSERT_EQ(contents.shaders.size(), 2u);
  EXPECT_EQ(contents.shaders[0].type, graphics::xenos::ShaderType::kVertex);
  EXPECT_EQ(contents.shaders[1].type, graphics::xenos::ShaderType::kPixel);
  ASSERT_EQ(contents.shaders[0].word_count(), 3u);
  // The words are held as bytes, most significant first, so 0x11223344 starts with 0x11.
  EXPECT_EQ(contents.shaders[0].words[0], 0x11);
  EXPECT_EQ(contents.shaders[1].hash, ShaderStorageBuilder::Hash(second));
}

TEST(VulkanStorageFormat, DescriptionsOutsideTheirValueSetsAreRefused) {
  struct Row {
    const char* name;
    std::uint32_t host_vertex_shader_type;
    std::uint32_t polygon_mode;
    std::uint32_t topology;
    bool accepted;
  };
  // Every refused row differs from the accepted first row in a single field, so a refusal can be
  // put down to that field.
  const Row rows[] = {
      {"vertex", 0, 0, 3, true},
      {"quad domain", 6, 0, 7, true},
      {"memory export compute", 8, 0, 3, false},
      {"seven", 7, 0, 3, false},
      {"point list as strips", 9, 0, 4, true},
      {"rectangle list as strips", 10, 0, 4, true},
      {"eleven", 11, 0, 3, false},
      {"fifteen", 15, 0, 3, false},
      {"point polygons", 0, 2, 3, true},
      {"polygon mode 3", 0, 3, 3, false},
      {"triangle fan", 0, 0, 5, false},
      {"lines with adjacency", 0, 0, 6, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PipelineDescription description;
    // The remaining fields are zero in every row, leaving the three set below to decide the
    // result.
    std::memset(&description, 0, sizeof(description));
    // The type sits in the upper half of the 64-bit modification; the cast comes first because
    // shifting a 32-bit value by 32 is undefined.
    description.vertex_shader_modification = std::uint64_t(row.host_vertex_shader_type) << 32;
    description.polygon_mode = row.polygon_mode;
    description.primitive_topology = row.topology;
    EXPECT_EQ(internal::IsStoredDescriptionInValueSets(description), row.accepted);
  }
}

TEST(VulkanStorageFormat, FileNamesAndFreshHeaders) {
  // Titles are written as eight uppercase hex digits padded with zeros, and the flag of the
  // pipeline name picks between fbo and fsi.
  EXPECT_EQ(internal::GetShaderStorageFileName(0x4D5307E6), "4D5307E6.qsh");
  EXPECT_EQ(internal::GetPipelineStorageFileName(0xABC, false), "00000ABC.fbo.vk.qpso");
  EXPECT_EQ(internal::GetPipelineStorageFileName(0xABC, true), "00000ABC.fsi.vk.qpso");
  // The parsing tests feed on files from the builders, so these comparisons tie the builders'
  // headers to the ones the storage code itself makes.
  EXPECT_EQ(internal::MakeShaderStorageHeader(), ShaderStorageBuilder().Build());
  EXPECT_EQ(internal::MakePipelineStorageHeader(0), PipelineStorageBuilder::Vulkan(0).Build());
  EXPECT_EQ(internal::MakePipelineStorageHeader(1), PipelineStorageBuilder::Vulkan(1).Build());
  // A record the cache makes reads back as valid.
  const Description bytes = MakeDescription(0x77);
  PipelineDescription description;
  std::memcpy(&description, bytes.data(), sizeof(description));
  const auto record = internal::MakeStoredDescription(description);
  // Compares whole files byte for byte, so the record's size, field layout and stored hash must
  // all agree with the builder's.
  EXPECT_EQ(PipelineStorageBuilder::Vulkan(0).Add(bytes).Build(),
            [&] {
              Bytes file = PipelineStorageBuilder::Vulkan(0).Build();
              const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
              file.insert(file.end(), raw, raw + sizeof(record));
              return file;
            }());
}

}  // namespace
}  // namespace qel::test
