// The Vulkan texture cache's loading on lavapipe: guest texture data in
// guest memory loaded into host images and read back through texelFetch,
// against the CPU untiling and byte-order conversion; the recorded shape of
// loads (dispatches, load constants, copy regions); the resolution-scaled
// resolve buffer and its barriers; the 3D-as-2D wrapper.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fetch_texels_spirv.h"
#include "graphics/vulkan/texture_cache.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_stand_in.h"
#include "graphics/vulkan/shared_memory.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::FormatInfo;
using qel::graphics::TextureCache;
using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::PlTextureLoadConstants;
using qel::graphics::vulkan::VulkanTextureCache;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::Endian;
using qel::graphics::xenos::TextureFormat;
using qel::test::DeferredCommand;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::test::TestCommandProcessor;
using qel::test::TestGraphicsSystem;
using qel::test::VulkanStandIn;
using VulkanTexture = VulkanTextureCache::VulkanTexture;
using Command = DeferredCommandBuffer::Command;
namespace util = qel::ui::vulkan::util;
namespace texture_util = qel::graphics::texture_util;

constexpr std::uint32_t kBaseAddress = 0x100000;
constexpr std::uint32_t kMipAddress = 0x300000;
constexpr std::uint32_t kCommittedBytes = 8 * 1024 * 1024;

struct KeyDesc {
  TextureFormat format;
  std::uint32_t width;
  std::uint32_t height;
  DataDimension dimension = DataDimension::k2D;
  std::uint32_t depth = 1;
  std::uint32_t mip_max_level = 0;
  bool tiled = true;
  Endian endian = Endian::kNone;
  bool packed_mips = false;
  bool scaled = false;
};

TextureCache::TextureKey MakeKey(const KeyDesc& desc) {
  TextureCache::TextureKey key;
  key.base_page = kBaseAddress >> 12;
  key.dimension = std::uint32_t(desc.dimension);
  key.width_minus_1 = desc.width - 1;
  key.height_minus_1 = desc.height - 1;
  key.depth_or_array_size_minus_1 = desc.depth - 1;
  key.mip_max_level = desc.mip_max_level;
  if (desc.mip_max_level) key.mip_page = kMipAddress >> 12;
  key.pitch = (desc.width + 31) / 32;
  key.tiled = desc.tiled;
  key.packed_mips = desc.packed_mips;
  key.format = std::uint32_t(desc.format);
  key.endianness = std::uint32_t(desc.endian);
  key.scaled_resolve = desc.scaled;
  key.is_valid = 1;
  return key;
}

std::uint32_t BytesPerBlock(TextureFormat format) {
  return FormatInfo::Get(format)->bytes_per_block();
}

// The guest blocks of one level and slice in rows, byte order converted:
// the CPU reference of what the load shaders read.
std::vector<std::uint8_t> GuestLevelBlocks(const std::uint8_t* level_data, const KeyDesc& desc,
                                           const texture_util::TextureGuestLayout::Level& layout,
                                           std::uint32_t width_blocks,
                                           std::uint32_t height_blocks) {
  const FormatInfo* info = FormatInfo::Get(desc.format);
  const std::uint32_t bpb = info->bytes_per_block();
  std::vector<std::uint8_t> blocks(std::size_t(width_blocks) * height_blocks * bpb);
  if (desc.tiled && desc.dimension == DataDimension::k3D) {
    const std::uint32_t pitch_blocks = layout.row_pitch_bytes / bpb;
    const std::uint32_t bpb_log2 = std::uint32_t(std::countr_zero(bpb));
    for (std::uint32_t y = 0; y < height_blocks; ++y) {
      for (std::uint32_t x = 0; x < width_blocks; ++x) {
        const std::int32_t offset = texture_util::GetTiledOffset3D(
            std::int32_t(x), std::int32_t(y), 0, pitch_blocks, layout.slice_stride_rows, bpb_log2);
        qel::graphics::texture_conversion::CopySwapBlock(
            desc.endian, &blocks[(std::size_t(y) * width_blocks + x) * bpb], level_data + offset,
            bpb);
      }
    }
  } else if (desc.tiled) {
    qel::graphics::texture_conversion::UntileInfo untile = {};
    untile.width = width_blocks;
    untile.height = height_blocks;
    untile.input_pitch = layout.row_pitch_bytes / bpb;
    untile.output_pitch = width_blocks;
    untile.input_format_info = info;
    untile.output_format_info = info;
    untile.copy_callback = qel::graphics::texture_conversion::CopySwap{desc.endian};
    qel::graphics::texture_conversion::Untile(blocks.data(), level_data, &untile);
  } else {
    for (std::uint32_t y = 0; y < height_blocks; ++y) {
      qel::graphics::texture_conversion::CopySwapBlock(
          desc.endian, &blocks[std::size_t(y) * width_blocks * bpb],
          level_data + std::size_t(y) * layout.row_pitch_bytes, std::size_t(width_blocks) * bpb);
    }
  }
  return blocks;
}

std::uint32_t Read16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
std::uint32_t Read32(const std::uint8_t* p) { return Read16(p) | (Read16(p + 2) << 16); }

// What texelFetch returns for a texel of a guest format through the
// identity view of its host format, from the guest texel's bytes.
std::array<float, 4> ExpectedTexel(TextureFormat format, const std::uint8_t* texel) {
  switch (format) {
    case TextureFormat::k_8:
      return {texel[0] / 255.0f, 0.0f, 0.0f, 1.0f};
    case TextureFormat::k_8_8_8_8:
      return {texel[0] / 255.0f, texel[1] / 255.0f, texel[2] / 255.0f, texel[3] / 255.0f};
    case TextureFormat::k_5_6_5: {
      const std::uint32_t v = Read16(texel);
      // Red in the low bits of the guest texel.
      return {(v & 31) / 31.0f, ((v >> 5) & 63) / 63.0f, (v >> 11) / 31.0f, 1.0f};
    }
    case TextureFormat::k_16_16_16_16:
      return {Read16(texel) / 65535.0f, Read16(texel + 2) / 65535.0f, Read16(texel + 4) / 65535.0f,
              Read16(texel + 6) / 65535.0f};
    case TextureFormat::k_10_11_11: {
      const std::uint32_t v = Read32(texel);
      return {(v & 0x7FF) / 2047.0f, ((v >> 11) & 0x7FF) / 2047.0f, (v >> 22) / 1023.0f, 1.0f};
    }
    default:
      ADD_FAILURE() << "no reference for format " << int(format);
      return {};
  }
}

// The expected texels of one level and slice, row by row.
std::vector<std::array<float, 4>> ExpectedLevel(const std::vector<std::uint8_t>& blocks,
                                                TextureFormat format, std::uint32_t width,
                                                std::uint32_t height,
                                                std::uint32_t width_blocks) {
  const std::uint32_t bpb = BytesPerBlock(format);
  std::vector<std::array<float, 4>> texels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      texels.push_back(ExpectedTexel(format, &blocks[(std::size_t(y) * width_blocks + x) * bpb]));
    }
  }
  return texels;
}

class VulkanTextureLoadTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
  }
  void TearDown() override {
    DestroyFetcher();
    if (processor_) {
      if (processor_->submission_open()) {
        processor_->SubmitBarriers(true);
        processor_->EndSubmission(false);
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  // A new processor over the device as the settings and overrides now say.
  void Restart() {
    DestroyFetcher();
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    {
      ScopedSetting validation("vulkan_validation_enabled", "true");
      ASSERT_TRUE(system_->MakeProvider());
    }
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
  }
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }
  VulkanTexture* Texture(const KeyDesc& desc) {
    return static_cast<VulkanTexture*>(cache().FindOrCreateTexture(MakeKey(desc)));
  }
  // Random guest bytes over the texture's base and mips.
  void FillGuest(const VulkanTexture& texture, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uint8_t* base = memory_->TranslatePhysical(kBaseAddress);
    for (std::uint32_t i = 0; i < texture.GetGuestBaseSize(); ++i) base[i] = std::uint8_t(random());
    std::uint8_t* mips = memory_->TranslatePhysical(kMipAddress);
    for (std::uint32_t i = 0; i < texture.GetGuestMipsSize(); ++i) mips[i] = std::uint8_t(random());
    // As the CPU write watches would report the stores.
    processor_->shared_memory()->MemoryInvalidationCallback(kBaseAddress,
                                                            texture.GetGuestBaseSize(), true);
    if (texture.GetGuestMipsSize()) {
      processor_->shared_memory()->MemoryInvalidationCallback(kMipAddress,
                                                              texture.GetGuestMipsSize(), true);
    }
  }
  // Loads in an open submission and returns the commands recorded by it.
  qel::test::DecodedDeferredCommands LoadAndRecord(VulkanTexture& texture, bool& loaded) {
    EXPECT_TRUE(processor_->BeginSubmission(true));
    const std::size_t before = processor_->deferred_command_buffer().words().size();
    loaded = cache().LoadTextureData(texture);
    const auto& words = processor_->deferred_command_buffer().words();
    return qel::test::DecodeDeferredCommands(
        std::span<const std::uint64_t>(words.data() + before, words.size() - before));
  }
  static std::vector<DeferredCommand> Of(const qel::test::DecodedDeferredCommands& decoded,
                                         Command id) {
    std::vector<DeferredCommand> result;
    for (const DeferredCommand& command : decoded.commands) {
      if (command.id == std::uint32_t(id)) result.push_back(command);
    }
    return result;
  }
  static std::vector<VkBufferImageCopy> CopyRegions(const DeferredCommand& copy) {
    const auto args = copy.At<DeferredCommandBuffer::ArgsVkCopyBufferToImage>(0);
    std::vector<VkBufferImageCopy> regions(args.region_count);
    for (std::uint32_t i = 0; i < args.region_count; ++i) {
      regions[i] = copy.At<VkBufferImageCopy>(sizeof(DeferredCommandBuffer::ArgsVkCopyBufferToImage) +
                                              i * sizeof(VkBufferImageCopy));
    }
    return regions;
  }
  // The full 40-byte pushes, in order.
  static std::vector<PlTextureLoadConstants> FullPushes(
      const qel::test::DecodedDeferredCommands& decoded) {
    std::vector<PlTextureLoadConstants> result;
    for (const DeferredCommand& push : Of(decoded, Command::kVkPushConstants)) {
      const auto args = push.At<DeferredCommandBuffer::ArgsVkPushConstants>(0);
      if (args.offset == 0 && args.size == sizeof(PlTextureLoadConstants)) {
        result.push_back(
            push.At<PlTextureLoadConstants>(sizeof(DeferredCommandBuffer::ArgsVkPushConstants)));
      }
    }
    return result;
  }

  // Fetches a level and layer of a view through the test shader in a
  // submission of its own, awaited.
  std::vector<std::array<float, 4>> Fetch(VkImageView view, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t level,
                                          std::uint32_t layer) {
    const auto& vulkan_device = device();
    const auto& dfn = vulkan_device.functions();
    const VkDevice vk_device = vulkan_device.device();
    if (!fetch_pipeline_) MakeFetcher();
    std::vector<std::array<float, 4>> texels;
    if (!fetch_pipeline_) return texels;
    VkDescriptorSetAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = fetch_pool_;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &fetch_set_layout_;
    VkDescriptorSet set;
    EXPECT_EQ(dfn.vkAllocateDescriptorSets(vk_device, &allocate_info, &set), VK_SUCCESS);
    const VkDescriptorImageInfo image_info = {fetch_sampler_, view,
                                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorBufferInfo buffer_info = {fetch_output_, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet writes[2] = {};
    for (VkWriteDescriptorSet& write : writes) {
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = set;
      write.descriptorCount = 1;
    }
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[0].pImageInfo = &image_info;
    writes[1].dstBinding = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);

    EXPECT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    // The output's previous host read and this write.
    processor_->PushBufferMemoryBarrier(fetch_output_, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_ACCESS_HOST_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(fetch_pipeline_);
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, fetch_pipeline_layout_, 0, 1,
                                     &set, 0, nullptr);
    const std::int32_t region[4] = {std::int32_t(width), std::int32_t(height), std::int32_t(level),
                                    std::int32_t(layer)};
    commands.CmdVkPushConstants(fetch_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                sizeof(region), region);
    commands.CmdVkDispatch((width + 7) / 8, (height + 7) / 8, 1);
    processor_->PushBufferMemoryBarrier(fetch_output_, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    dfn.vkFreeDescriptorSets(vk_device, fetch_pool_, 1, &set);

    void* mapping;
    EXPECT_EQ(dfn.vkMapMemory(vk_device, fetch_output_memory_, 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    util::InvalidateMappedMemoryRange(&vulkan_device, fetch_output_memory_, fetch_output_type_, 0,
                                      fetch_output_size_);
    texels.resize(std::size_t(width) * height);
    std::memcpy(texels.data(), mapping, texels.size() * sizeof(texels[0]));
    dfn.vkUnmapMemory(vk_device, fetch_output_memory_);
    return texels;
  }
  // Makes the texture readable by the fetch shader.
  void ToFetchable(VulkanTexture& texture) {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache().TransitionTextureUsage(texture, VulkanTexture::Usage::kSwapSampled);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
  }
  void ExpectTexels(const std::vector<std::array<float, 4>>& actual,
                    const std::vector<std::array<float, 4>>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < actual.size() && mismatches < 8; ++i) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        if (std::fabs(actual[i][c] - expected[i][c]) > tolerance) {
          ADD_FAILURE() << "texel " << i << " component " << c << ": " << actual[i][c]
                        << " instead of " << expected[i][c];
          ++mismatches;
        }
      }
    }
  }

  static constexpr VkDeviceSize kFetchOutputSize = 128 * 128 * 16;
  void MakeFetcher() {
    const auto& vulkan_device = device();
    const auto& dfn = vulkan_device.functions();
    const VkDevice vk_device = vulkan_device.device();
    ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
        &vulkan_device, kFetchOutputSize, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        util::MemoryPurpose::kReadback, fetch_output_, fetch_output_memory_, &fetch_output_type_,
        &fetch_output_size_));
    VkSamplerCreateInfo sampler_info = {};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.maxLod = 16.0f;
    ASSERT_EQ(dfn.vkCreateSampler(vk_device, &sampler_info, nullptr, &fetch_sampler_), VK_SUCCESS);
    VkDescriptorSetLayoutBinding bindings[2] = {};
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                   nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_layout_info = {};
    set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout_info.bindingCount = 2;
    set_layout_info.pBindings = bindings;
    ASSERT_EQ(dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr,
                                              &fetch_set_layout_),
              VK_SUCCESS);
    VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &fetch_set_layout_;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &fetch_pipeline_layout_),
              VK_SUCCESS);
    VkDescriptorPoolSize pool_sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    ASSERT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &fetch_pool_), VK_SUCCESS);
    fetch_pipeline_ = util::CreateComputePipeline(&vulkan_device, fetch_pipeline_layout_,
                                                  fetch_texels_spirv, sizeof(fetch_texels_spirv));
    ASSERT_NE(fetch_pipeline_, VK_NULL_HANDLE);
  }
  void DestroyFetcher() {
    if (!processor_ || !processor_->GetVulkanDevice()) return;
    const auto& dfn = device().functions();
    const VkDevice vk_device = device().device();
    if (fetch_pipeline_) dfn.vkDestroyPipeline(vk_device, fetch_pipeline_, nullptr);
    if (fetch_pool_) dfn.vkDestroyDescriptorPool(vk_device, fetch_pool_, nullptr);
    if (fetch_pipeline_layout_) dfn.vkDestroyPipelineLayout(vk_device, fetch_pipeline_layout_, nullptr);
    if (fetch_set_layout_) dfn.vkDestroyDescriptorSetLayout(vk_device, fetch_set_layout_, nullptr);
    if (fetch_sampler_) dfn.vkDestroySampler(vk_device, fetch_sampler_, nullptr);
    if (fetch_output_) dfn.vkDestroyBuffer(vk_device, fetch_output_, nullptr);
    if (fetch_output_memory_) dfn.vkFreeMemory(vk_device, fetch_output_memory_, nullptr);
    fetch_pipeline_ = VK_NULL_HANDLE;
    fetch_pool_ = VK_NULL_HANDLE;
    fetch_pipeline_layout_ = VK_NULL_HANDLE;
    fetch_set_layout_ = VK_NULL_HANDLE;
    fetch_sampler_ = VK_NULL_HANDLE;
    fetch_output_ = VK_NULL_HANDLE;
    fetch_output_memory_ = VK_NULL_HANDLE;
  }

  VkPipeline fetch_pipeline_ = VK_NULL_HANDLE;
  VkPipelineLayout fetch_pipeline_layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout fetch_set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool fetch_pool_ = VK_NULL_HANDLE;
  VkSampler fetch_sampler_ = VK_NULL_HANDLE;
  VkBuffer fetch_output_ = VK_NULL_HANDLE;
  VkDeviceMemory fetch_output_memory_ = VK_NULL_HANDLE;
  std::uint32_t fetch_output_type_ = 0;
  VkDeviceSize fetch_output_size_ = 0;
};

// Loads from guest memory read back level by level and layer by layer equal
// the untiled, byte-swapped guest data.
TEST_F(VulkanTextureLoadTest, LoadedTexelsEqualTheGuestData) {
  ASSERT_TRUE(processor_->SetupContext());
  struct Row {
    const char* name;
    KeyDesc desc;
    float tolerance;
  };
  const Row rows[] = {
      {"8_8_8_8 tiled with mips",
       {TextureFormat::k_8_8_8_8, 64, 48, DataDimension::k2D, 1, 2, true, Endian::k8in32},
       1e-5f},
      {"8_8_8_8 linear array",
       {TextureFormat::k_8_8_8_8, 40, 24, DataDimension::k2D, 2, 0, false, Endian::k8in32},
       1e-5f},
      {"8 tiled, 10 texels wide", {TextureFormat::k_8, 10, 12}, 1e-5f},
      {"5_6_5 tiled with mips",
       {TextureFormat::k_5_6_5, 32, 32, DataDimension::k2D, 1, 1, true, Endian::k8in16},
       1e-5f},
      {"16_16_16_16 tiled array",
       {TextureFormat::k_16_16_16_16, 16, 20, DataDimension::k2D, 3, 0, true, Endian::k8in16},
       1e-6f},
      {"10_11_11 linear",
       {TextureFormat::k_10_11_11, 24, 8, DataDimension::k2D, 1, 0, false, Endian::k8in32},
       1e-4f},
  };
  std::uint32_t seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VulkanTexture* texture = Texture(row.desc);
    ASSERT_NE(texture, nullptr);
    FillGuest(*texture, seed++);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(cache().LoadTextureData(*texture));
    EXPECT_EQ(texture->usage(), VulkanTexture::Usage::kTransferDst);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ToFetchable(*texture);
    const VkImageView view = texture->GetView(false, VulkanTextureCache::kIdentityHostSwizzle);
    ASSERT_NE(view, VK_NULL_HANDLE);
    const texture_util::TextureGuestLayout& layout = texture->guest_layout();
    for (std::uint32_t level = 0; level <= row.desc.mip_max_level; ++level) {
      const std::uint32_t width = std::max(row.desc.width >> level, 1u);
      const std::uint32_t height = std::max(row.desc.height >> level, 1u);
      const auto& level_layout = level ? layout.mips[level] : layout.base;
      const std::uint8_t* level_data =
          level ? memory_->TranslatePhysical(kMipAddress + layout.mip_offsets[level])
                : memory_->TranslatePhysical(kBaseAddress);
      for (std::uint32_t layer = 0; layer < row.desc.depth; ++layer) {
        SCOPED_TRACE("level " + std::to_string(level) + " layer " + std::to_string(layer));
        const std::vector<std::uint8_t> blocks =
            GuestLevelBlocks(level_data + std::size_t(layer) * level_layout.array_stride_bytes,
                             row.desc, level_layout, width, height);
        ExpectTexels(Fetch(view, width, height, level, layer),
                     ExpectedLevel(blocks, row.desc.format, width, height, width),
                     row.tolerance);
      }
    }
  }
}

// The recorded shape of loads: dispatch groups, load constants, host row
// pitches and copy regions.
TEST_F(VulkanTextureLoadTest, LoadsRecordDispatchesAndCopiesOfTheHostLayout) {
  ASSERT_TRUE(processor_->SetupContext());
  // Lavapipe has no 4:2:2 formats: the texture expands to RGBA8.
  ASSERT_EQ(cache()
                .GetHostFormatPair(MakeKey({TextureFormat::k_Cr_Y1_Cb_Y0_REP, 64, 8}))
                .format_unsigned.load_shader,
            TextureCache::kLoadGBGR8ToRGB8);
  struct Row {
    const char* name;
    KeyDesc desc;
    std::uint32_t dispatches;
    // Of the first dispatch.
    std::uint32_t groups[3];
    std::uint32_t info;
    std::uint32_t host_pitch;
    std::uint32_t region_count;
    // Of the first region, in texels.
    std::uint32_t buffer_row_length;
    VkExtent3D extent;
  };
  const Row rows[] = {
      {"256x256 8_8_8_8 tiled",
       {TextureFormat::k_8_8_8_8, 256, 256, DataDimension::k2D, 1, 0, true, Endian::k8in32},
       1, {8, 8, 1}, 1 | (2 << 2) | 0x90, 1024, 1, 256, {256, 256, 1}},
      {"8 linear, 10 texels wide padded to 16",
       {TextureFormat::k_8, 10, 6, DataDimension::k2D, 1, 0, false},
       1, {1, 1, 1}, 0x90, 16, 1, 16, {10, 6, 1}},
      {"DXT1 rows pad to 4 blocks",
       {TextureFormat::k_DXT1, 20, 20, DataDimension::k2D, 1, 0, true, Endian::k8in16},
       1, {1, 1, 1}, 1 | (1 << 2) | 0x90, 8 * 8, 1, 32, {20, 20, 1}},
      {"Cr_Y1_Cb_Y0_REP 64 wide expands to RGBA8",
       {TextureFormat::k_Cr_Y1_Cb_Y0_REP, 64, 8, DataDimension::k2D, 1, 0, true, Endian::k8in32},
       1, {1, 1, 1}, 1 | (2 << 2) | 0x90, 256, 1, 64, {64, 8, 1}},
      {"2D array: one dispatch per layer",
       {TextureFormat::k_8_8_8_8, 32, 32, DataDimension::k2D, 3, 0, true, Endian::kNone},
       3, {1, 1, 1}, 1 | 0x90, 128, 1, 32, {32, 32, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VulkanTexture* texture = Texture(row.desc);
    ASSERT_NE(texture, nullptr);
    bool loaded = false;
    const auto recorded = LoadAndRecord(*texture, loaded);
    ASSERT_TRUE(loaded);
    const auto dispatches = Of(recorded, Command::kVkDispatch);
    ASSERT_EQ(dispatches.size(), row.dispatches);
    const auto groups = dispatches[0].At<DeferredCommandBuffer::ArgsVkDispatch>(0);
    EXPECT_EQ(groups.group_count_x, row.groups[0]);
    EXPECT_EQ(groups.group_count_y, row.groups[1]);
    EXPECT_EQ(groups.group_count_z, row.groups[2]);
    const auto pushes = FullPushes(recorded);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].info, row.info);
    EXPECT_EQ(pushes[0].host_pitch, row.host_pitch);
    EXPECT_EQ(pushes[0].guest_offset, 0u);
    EXPECT_EQ(pushes[0].host_offset, 0u);
    const auto copies = Of(recorded, Command::kVkCopyBufferToImage);
    ASSERT_EQ(copies.size(), 1u);
    const auto regions = CopyRegions(copies[0]);
    ASSERT_EQ(regions.size(), row.region_count);
    EXPECT_EQ(regions[0].bufferRowLength, row.buffer_row_length);
    EXPECT_EQ(regions[0].imageExtent.width, row.extent.width);
    EXPECT_EQ(regions[0].imageExtent.height, row.extent.height);
    EXPECT_EQ(regions[0].imageExtent.depth, row.extent.depth);
    EXPECT_EQ(regions[0].imageSubresource.layerCount, row.desc.depth);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
  }
}

// A packed mip tail is stored once: the levels inside it are copied from
// their place within the packed level.
TEST_F(VulkanTextureLoadTest, PackedLevelsCopyFromInsideThePackedLevel) {
  ASSERT_TRUE(processor_->SetupContext());
  const KeyDesc desc = {TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D, 1, 3, true,
                        Endian::k8in32, true};
  VulkanTexture* texture = Texture(desc);
  ASSERT_NE(texture, nullptr);
  ASSERT_EQ(texture->guest_layout().packed_level, 2u);
  bool loaded = false;
  const auto recorded = LoadAndRecord(*texture, loaded);
  ASSERT_TRUE(loaded);
  // Stored levels 0 to 2.
  EXPECT_EQ(Of(recorded, Command::kVkDispatch).size(), 3u);
  const auto pushes = FullPushes(recorded);
  ASSERT_EQ(pushes.size(), 3u);
  const auto copies = Of(recorded, Command::kVkCopyBufferToImage);
  ASSERT_EQ(copies.size(), 1u);
  const auto regions = CopyRegions(copies[0]);
  ASSERT_EQ(regions.size(), 4u);
  for (std::uint32_t level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(regions[level].imageSubresource.mipLevel, level);
    EXPECT_EQ(regions[level].imageExtent.width, 64u >> level);
    EXPECT_EQ(regions[level].imageExtent.height, 64u >> level);
  }
  // Levels 0 and 1 start at their stored level's host offset, the levels
  // of the tail at their place within level 2: rows of level 2's length,
  // 4 bytes per texel.
  for (std::uint32_t level = 0; level < 2; ++level) {
    EXPECT_EQ(regions[level].bufferOffset, pushes[level].host_offset);
  }
  bool offset_seen = false;
  for (std::uint32_t level = 2; level < 4; ++level) {
    SCOPED_TRACE(level);
    std::uint32_t x, y, z;
    ASSERT_TRUE(texture_util::GetPackedMipOffset(64, 64, 1, desc.format, level, &x, &y, &z));
    offset_seen |= x + y != 0;
    EXPECT_EQ(regions[level].bufferOffset,
              pushes[2].host_offset + (VkDeviceSize(y) * regions[2].bufferRowLength + x) * 4);
  }
  EXPECT_TRUE(offset_seen);
  EXPECT_EQ(regions[3].bufferRowLength, regions[2].bufferRowLength);
  processor_->SubmitBarriers(true);
  ASSERT_TRUE(processor_->EndSubmission(false));
}

}  // namespace
