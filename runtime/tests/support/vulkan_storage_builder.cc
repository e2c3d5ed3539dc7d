/*
 * Assembles byte images of two kinds of storage, one of shaders and one of pipeline descriptions.
 * The constructors write a header into bytes_, each added record begins with the XXH3 hash of its
 * payload, and Build returns what has gathered so far plus any extra bytes. Records keep the order
 * of the calls, and header fields, hashes and counts go out in the byte order of the host.
 */
#include "qel_test/vulkan_storage_builder.h"

#include <xxhash.h>

#include <cstring>

namespace qel::test {

namespace {

void AppendBytes(std::vector<std::uint8_t>& bytes, const void* data, std::size_t size) {
  const auto* begin = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
}

void AppendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  AppendBytes(bytes, &value, sizeof(value));
}

// The words are swapped before they are hashed and stored: 0x00000001 becomes 0x01000000.
std::vector<std::uint32_t> GuestOrder(const std::vector<std::uint32_t>& host_words) {
  std::vector<std::uint32_t> words = host_words;
  for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

}  // namespace

VulkanShaderStorageBuilder::VulkanShaderStorageBuilder() {
  AppendU32(bytes_, 0x48534C50);  // "PLSH"
  AppendU32(bytes_, 0x19122020);
}

// Equals the hash a correct record holds for these words, because AddRecord also hashes the
// swapped words.
std::uint64_t VulkanShaderStorageBuilder::Hash(const std::vector<std::uint32_t>& host_words) {
  const std::vector<std::uint32_t> words = GuestOrder(host_words);
  return XXH3_64bits(words.data(), words.size() * 4);
}

void VulkanShaderStorageBuilder::AddRecord(bool pixel,
                                           const std::vector<std::uint32_t>& host_words,
                                           bool wrong_hash) {
  const std::vector<std::uint32_t> words = GuestOrder(host_words);
  std::uint64_t hash = XXH3_64bits(words.data(), words.size() * 4);
  // Flipping one bit ensures a mismatch, whatever the payload hashes to.
  if (wrong_hash) hash ^= 1;
  AppendBytes(bytes_, &hash, sizeof(hash));
  // Counts words, not bytes, with bit 31 marking a pixel shader: three words give 0x80000003, or 3
  // otherwise.
  AppendU32(bytes_, std::uint32_t(words.size()) | (pixel ? 0x80000000u : 0));
  AppendBytes(bytes_, words.data(), words.size() * 4);
}

VulkanShaderStorageBuilder& VulkanShaderStorageBuilder::Add(
    bool pixel, const std::vector<std::uint32_t>& host_words) {
  AddRecord(pixel, host_words, false);
  return *this;
}

VulkanShaderStorageBuilder& VulkanShaderStorageBuilder::AddWithWrongHash(
    bool pixel, const std::vector<std::uint32_t>& host_words) {
  AddRecord(pixel, host_words, true);
  return *this;
}

std::vector<std::uint8_t> VulkanShaderStorageBuilder::Build(
    const std::vector<std::uint8_t>& extra) const {
  // Extra bytes go into a copy, so more records can be added afterwards.
  std::vector<std::uint8_t> bytes = bytes_;
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return bytes;
}

VulkanPipelineStorageBuilder::VulkanPipelineStorageBuilder(std::uint32_t render_path,
                                                           std::uint32_t version) {
  AppendU32(bytes_, 0x53504C50);  // "PLPS"
  AppendU32(bytes_, render_path);
  AppendU32(bytes_, version);
}

VulkanPipelineStorageBuilder& VulkanPipelineStorageBuilder::Add(const Description& description,
                                                                bool wrong_hash) {
  std::uint64_t hash = XXH3_64bits(description.data(), description.size());
  if (wrong_hash) hash ^= 1;
  AppendBytes(bytes_, &hash, sizeof(hash));
  // No length precedes the description, unlike a shader record's word count.
  AppendBytes(bytes_, description.data(), description.size());
  return *this;
}

std::vector<std::uint8_t> VulkanPipelineStorageBuilder::Build(
    const std::vector<std::uint8_t>& extra) const {
  std::vector<std::uint8_t> bytes = bytes_;
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  return bytes;
}

}  // namespace qel::test
