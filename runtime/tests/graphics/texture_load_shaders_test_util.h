#pragma once

// Running the Vulkan texture load shaders on lavapipe, and the C++ model of
// what one dispatch of a load shader writes.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "qel_test/vulkan_objects.h"

namespace qel::graphics::vulkan::test {

// One guest-to-host conversion of the load shader interface: the module
// reads `source` at set 1 and writes into `dest` (its bytes kept where the
// module writes nothing) at set 0.
class TextureLoadRunner {
 public:
  // Null, with a test failure, when lavapipe cannot be opened.
  static std::unique_ptr<TextureLoadRunner> Create();
  ~TextureLoadRunner();
  TextureLoadRunner(const TextureLoadRunner&) = delete;
  TextureLoadRunner& operator=(const TextureLoadRunner&) = delete;

  // Dispatches `group_counts` groups. False with the reason in `error` when
  // a Vulkan call fails.
  bool Run(std::span<const std::uint32_t> module, const PlTextureLoadConstants& constants,
           const std::vector<std::uint8_t>& source, std::vector<std::uint8_t>& dest,
           const std::uint32_t group_counts[3], std::string& error);

 private:
  TextureLoadRunner() = default;
  bool Prepare(std::string& error);
  VkPipeline GetPipeline(std::span<const std::uint32_t> module);

  qel::test::VulkanTestDevice device_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  std::map<const std::uint32_t*, VkPipeline> pipelines_;
};

// Guest bytes per block (log2) of a load shader's source format.
std::uint32_t GuestBlockBytesLog2(TextureCache::LoadShaderIndex index);
// Whether the shader decompresses 4 x 4 blocks into texel rows.
bool IsBlockDecompressor(TextureCache::LoadShaderIndex index);

// Thread groups of a dispatch over the constants' size.
void TextureLoadGroupCounts(TextureCache::LoadShaderIndex index,
                            const PlTextureLoadConstants& constants, std::uint32_t counts[3]);

// What the load shader writes into `dest` for `source`: every invocation of
// the dispatch addresses each of its blocks on its own (guest tiled offsets
// of the runtime's texture_util), swaps and converts it. False (and a test
// failure) when a read or a write falls outside the buffers.
bool ModelTextureLoad(TextureCache::LoadShaderIndex index, TextureLoadShaderVariant variant,
                      const PlTextureLoadConstants& constants,
                      const std::vector<std::uint8_t>& source, std::vector<std::uint8_t>& dest);

// IEEE half of a float, rounding to nearest even.
std::uint16_t FloatToHalf(float value);

}  // namespace qel::graphics::vulkan::test
