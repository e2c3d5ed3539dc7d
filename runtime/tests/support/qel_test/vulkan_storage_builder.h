#pragma once

// Builds the Vulkan pipeline cache's two storage files byte by byte, as the
// cache writes them, for the storage tests and the fuzz seeds: a shader file
// ("PLSH", version, records of hash, length and type, big-endian words) and
// a pipeline file ("PLPS", render path, version, 68-byte records of a hash
// and a 60-byte description). Each record's hash is computed unless a test
// asks for a wrong one.

#include <array>
#include <cstdint>
#include <vector>

namespace qel::test {

class VulkanShaderStorageBuilder {
 public:
  VulkanShaderStorageBuilder();
  // Words in host order; stored in the guest's (big-endian) order.
  VulkanShaderStorageBuilder& Add(bool pixel, const std::vector<std::uint32_t>& host_words);
  // A record whose stored hash does not match its words.
  VulkanShaderStorageBuilder& AddWithWrongHash(bool pixel,
                                               const std::vector<std::uint32_t>& host_words);
  // The raw bytes so far, then `extra` appended as is.
  std::vector<std::uint8_t> Build(const std::vector<std::uint8_t>& extra = {}) const;
  // Where the next record starts.
  std::size_t size() const { return bytes_.size(); }

  // The record's hash as the cache computes it (XXH3-64 of the big-endian
  // words).
  static std::uint64_t Hash(const std::vector<std::uint32_t>& host_words);

 private:
  void AddRecord(bool pixel, const std::vector<std::uint32_t>& host_words, bool wrong_hash);
  std::vector<std::uint8_t> bytes_;
};

class VulkanPipelineStorageBuilder {
 public:
  using Description = std::array<std::uint8_t, 60>;
  // render_path: 1 fragment-shader interlock, 0 host render targets.
  explicit VulkanPipelineStorageBuilder(std::uint32_t render_path,
                                        std::uint32_t version = kVersion);
  VulkanPipelineStorageBuilder& Add(const Description& description, bool wrong_hash = false);
  std::vector<std::uint8_t> Build(const std::vector<std::uint8_t>& extra = {}) const;

  static constexpr std::uint32_t kVersion = 0x28022620;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::test
