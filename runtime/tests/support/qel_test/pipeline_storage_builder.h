#pragma once

// Builds the pipeline caches' two storage files byte by byte, as the caches
// write them, for the storage tests and the fuzz seeds of both backends: a
// shader file ("PLSH", version, records of hash, length and type,
// big-endian words), the same for both, and a pipeline file ("PLPS", the
// backend's render-path tag and version, records of a hash and a
// description of the backend's size). Each record's hash is computed unless
// a test asks for a wrong one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::test {

class ShaderStorageBuilder {
 public:
  ShaderStorageBuilder();
  // Words in host order; stored in the guest's (big-endian) order.
  ShaderStorageBuilder& Add(bool pixel, const std::vector<std::uint32_t>& host_words);
  // A record whose stored hash does not match its words.
  ShaderStorageBuilder& AddWithWrongHash(bool pixel, const std::vector<std::uint32_t>& host_words);
  // The raw bytes so far, then `extra` appended as is.
  std::vector<std::uint8_t> Build(const std::vector<std::uint8_t>& extra = {}) const;
  // Where the next record starts.
  std::size_t size() const { return bytes_.size(); }

  // The record's hash as the caches compute it (XXH3-64 of the big-endian
  // words).
  static std::uint64_t Hash(const std::vector<std::uint32_t>& host_words);

 private:
  void AddRecord(bool pixel, const std::vector<std::uint32_t>& host_words, bool wrong_hash);
  std::vector<std::uint8_t> bytes_;
};

class PipelineStorageBuilder {
 public:
  // The Vulkan file: tag 1 fragment-shader interlock, 0 host render
  // targets; 60-byte descriptions.
  static constexpr std::uint32_t kVulkanVersion = 0x28022620;
  static constexpr std::size_t kVulkanDescriptionSize = 60;
  using VulkanDescription = std::array<std::uint8_t, kVulkanDescriptionSize>;
  // The Direct3D 12 file: "DXRO" pixel-shader interlock, "DXRT" host render
  // targets; 64-byte descriptions.
  static constexpr std::uint32_t kD3D12Version = 0x26022620;
  static constexpr std::uint32_t kD3D12TagRov = 0x4F525844;
  static constexpr std::uint32_t kD3D12TagRtv = 0x54525844;
  static constexpr std::size_t kD3D12DescriptionSize = 64;
  using D3D12Description = std::array<std::uint8_t, kD3D12DescriptionSize>;

  PipelineStorageBuilder(std::uint32_t render_path_tag, std::uint32_t version,
                         std::size_t description_size);
  static PipelineStorageBuilder Vulkan(std::uint32_t render_path,
                                       std::uint32_t version = kVulkanVersion) {
    return PipelineStorageBuilder(render_path, version, kVulkanDescriptionSize);
  }
  static PipelineStorageBuilder D3D12(std::uint32_t tag, std::uint32_t version = kD3D12Version) {
    return PipelineStorageBuilder(tag, version, kD3D12DescriptionSize);
  }

  // A description of the size given at construction (the process ends on
  // any other: the test is wrong).
  PipelineStorageBuilder& Add(std::span<const std::uint8_t> description, bool wrong_hash = false);
  std::vector<std::uint8_t> Build(const std::vector<std::uint8_t>& extra = {}) const;

 private:
  std::size_t description_size_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::test
