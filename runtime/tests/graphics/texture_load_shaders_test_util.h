#pragma once

// Running the Vulkan texture load shaders on lavapipe, and the C++ model of
// what one dispatch of a load shader writes.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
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

  // The run-time forms of the 32-bit copy: a uniform texel buffer source
  // (R32G32B32A32_UINT view), or an r32ui storage image destination of
  // `image_width` x `image_height` read back row by row into `dest`
  // (4 bytes per texel, rows tight; texels the module leaves keep `dest`).
  enum class Bindings { kBuffers, kTexelBufferSource, kStorageImageDest };
  bool RunVariant(std::span<const std::uint32_t> module, Bindings bindings,
                  const PlTextureLoadConstants& constants,
                  const std::vector<std::uint8_t>& source, std::vector<std::uint8_t>& dest,
                  std::uint32_t image_width, std::uint32_t image_height,
                  const std::uint32_t group_counts[3], std::string& error);

  // Lavapipe's own decoding of a block-compressed image: `blocks` copied
  // into a `width` x `height` image of `format`, each texel fetched by a
  // compute shader and written as RGBA8 (rounded from the unorm values)
  // into `texels`, rows tight.
  bool SampleCompressed(VkFormat format, const std::vector<std::uint8_t>& blocks,
                        std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint32_t>& texels, std::string& error);

  // Dispatches `group_counts` groups. False with the reason in `error` when
  // a Vulkan call fails.
  bool Run(std::span<const std::uint32_t> module, const PlTextureLoadConstants& constants,
           const std::vector<std::uint8_t>& source, std::vector<std::uint8_t>& dest,
           const std::uint32_t group_counts[3], std::string& error);

 private:
  TextureLoadRunner() = default;
  static constexpr std::uint32_t kBindingKinds = 4;
  bool Prepare(std::string& error);
  VkPipeline GetPipeline(std::span<const std::uint32_t> module, Bindings bindings);

  qel::test::VulkanTestDevice device_;
  // Set layouts of one storage buffer, one uniform texel buffer, one
  // storage image and one combined image sampler.
  VkDescriptorSetLayout set_layouts_[4] = {};
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layouts_[kBindingKinds] = {};
  // By the module's words and the bindings, never by where the words are:
  // a caller's buffer freed and another allocated at its address would
  // otherwise get the old module's pipeline.
  std::map<std::pair<std::vector<std::uint32_t>, Bindings>, VkPipeline> pipelines_;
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

// Compiles compute GLSL as the program does at run time (Vulkan 1.0,
// SPIR-V 1.0, default limits, includes refused).
bool CompileComputeGlsl(const char* text, std::vector<std::uint32_t>& spirv, std::string& error);

// IEEE half of a float, rounding to nearest even.
std::uint16_t FloatToHalf(float value);

}  // namespace qel::graphics::vulkan::test
