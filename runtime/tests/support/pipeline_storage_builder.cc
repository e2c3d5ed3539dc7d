/*
 * Builds the bytes of a shader storage file and of a pipeline storage file in memory. Each
 * constructor writes the file header, every added record is appended behind its XXH3 hash, and
 * Build returns a copy, so a builder can go on growing afterwards. Records can be given a wrong
 * hash on purpose.
 */
#include "qel_test/pipeline_storage_builder.h"

#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel::test {

namespace {

void AppendBytes(std::vector<std::uint8_t>& bytes, const void* data, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
}

// Copies the value in host byte order: on a little-endian host 0x48534C50 becomes 50 4C 53 48,
// which reads "PLSH".
void AppendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  AppendBytes(bytes, &value, sizeof(value));
}

std::vector<std::uint32_t> GuestOrder(const std::vector<std::uint32_t>& host_words) {
  std::vector<std::uint32_t> words = host_words;
  for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

}  // namespace

ShaderStorageBuilder::ShaderStorageBuilder() {
  AppendU32(bytes_, 0x48534C50);  // "PLSH"
  AppendU32(bytes_, 0x19122020);
}

// Hashes the byte-swapped words, as AddRecord does, so the result equals the hash stored for the
// same input.
std::uint64_t ShaderStorageBuilder::Hash(const std::vector<std::uint32_t>& host_words) {
  const std::vector<std::uint32_t> words = GuestOrder(host_words);
  return XXH3_64bits(words.data(), words.size() * 4);
}

void ShaderStorageBuilder::AddRecord(bool pixel, const std::vector<std::uint32_t>& host_words,
                                     bool wrong_hash) {
  const std::vector<std::uint32_t> words = GuestOrder(host_words);
  std::uint64_t hash = XXH3_64bits(words.data(), words.size() * 4);
  // Flipping one bit guarantees a mismatch while the length and the words stay intact.
  if (wrong_hash) hash ^= 1;
  AppendBytes(bytes_, &hash, sizeof(hash));
  // The top bit marks a pixel shader and the rest is the length in words, not bytes: three words
  // of a pixel shader give 0x80000003.
  AppendU32(bytes_, std::uint32_t(words.size()) | (pixel ? 0x80000000u : 0));
  AppendBytes(bytes_, words.data(), words.size() * 4);
}

ShaderStorageBuilder& ShaderStorageBuilder::Add(bool pixel,
                                                const std::vector<std::uint32_t>& host_words) {
  AddRecord(pixel, host_words, false);
  return *this;
}

ShaderStorageBuilder& ShaderStorageBuilder::AddWithWrongHash(
    bool pixel, const std::vector<std::uint32_t>& host_words) {
  AddRecord(pixel, host_words, true);
  return *this;
}

std::vector<std::uint8_t> ShaderStorageBuilder::Build(const std::vector<std::uint8_t>& extra) const {
  std::vector<std::uint8_t> bytes = bytes_;
  // The extra bytes go in as they are, with no hash or length, so they can form a partial record
  // or plain junk.
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return bytes;
}

PipelineStorageBuilder::PipelineStorageBuilder(std::uint32_t render_path_tag,
                                               std::uint32_t version,
                                               std::size_t description_size)
    : description_size_(description_size) {
  AppendU32(bytes_, 0x53504C50);  // "PLPS"
  AppendU32(bytes_, render_path_tag);
  AppendU32(bytes_, version);
}

PipelineStorageBuilder& PipelineStorageBuilder::Add(std::span<const std::uint8_t> description,
                                                    bool wrong_hash) {
  // Neither the header nor the record stores a description's size, so one of another length would
  // shift every record after it. The process is aborted instead.
  if (description.size() != description_size_) {
    std::fprintf(stderr, "PipelineStorageBuilder: a %zu-byte description in a file of %zu\n",
                 description.size(), description_size_);
    std::abort();
  }
  std::uint64_t hash = XXH3_64bits(description.data(), description.size());
  if (wrong_hash) hash ^= 1;
  AppendBytes(bytes_, &hash, sizeof(hash));
  AppendBytes(bytes_, description.data(), description.size());
  return *this;
}

std::vector<std::uint8_t> PipelineStorageBuilder::Build(
    const std::vector<std::uint8_t>& extra) const {
  std::vector<std::uint8_t> bytes = bytes_;
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return bytes;
}

}  // namespace qel::test
