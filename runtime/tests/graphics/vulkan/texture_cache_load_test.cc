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

#include "../guest_texture_layout_reference.h"
#include "copy_words_spirv.h"
#include "fetch_texels_3d_spirv.h"
#include "fetch_texels_spirv.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/scaled_resolve_layout.h"
#include "qel_test/vulkan_stand_in.h"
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

// Addresses sit on 4 KiB boundaries because MakeKey stores them as page numbers. The base has
// 0x200000 bytes, 2 MiB, before the mips begin at 0x300000.
constexpr std::uint32_t kBaseAddress = 0x100000;
constexpr std::uint32_t kMipAddress = 0x300000;
constexpr std::uint32_t kCommittedBytes = 8 * 1024 * 1024;
// Exclusive end of guest physical memory, 512 MiB. A 4-byte texel at 0x1FFFFFFC is the last one
// that still fits.
constexpr std::uint32_t kGuestMemoryEnd = 0x20000000;

// Test-side description of a texture, turned into a cache key by MakeKey. The tests fill it by
// position, so the member order is part of its use: inserting or reordering a member silently
// changes what the rows below mean wherever the types still convert.
struct KeyDesc {
  TextureFormat format;
  std::uint32_t width;
  std::uint32_t height;
  DataDimension dimension = DataDimension::k2D;
  // Slices of a 3D texture, or layers of a 2D array. Mips halve it for 3D textures, but array
  // layers stay the same count at every level.
  std::uint32_t depth = 1;
  // Highest level, inclusive: 2 means levels 0, 1 and 2, and 0 means the base alone.
  std::uint32_t mip_max_level = 0;
  bool tiled = true;
  Endian endian = Endian::kNone;
  bool packed_mips = false;
  bool scaled = false;
  std::uint32_t base_address = kBaseAddress;
  // Ignored while mip_max_level is 0, since MakeKey then leaves the key's mip page alone.
  std::uint32_t mip_address = kMipAddress;
};

// Sizes go into the key minus one, so a width, height or depth of 0 would wrap and must not be
// passed. The low 12 bits of the addresses are dropped by the conversion to pages.
TextureCache::TextureKey MakeKey(const KeyDesc& desc) {
  TextureCache::TextureKey key;
  key.base_page = desc.base_address >> 12;
  key.dimension = std::uint32_t(desc.dimension);
  key.width_minus_1 = desc.width - 1;
  key.height_minus_1 = desc.height - 1;
  key.depth_or_array_size_minus_1 = desc.depth - 1;
  key.mip_max_level = desc.mip_max_level;
  if (desc.mip_max_level) key.mip_page = desc.mip_address >> 12;
  // Pitch in units of 32 texels, rounded up: a width of 10 gives 41 / 32 = 1, a row of 32 texels,
  // and a width of 40 gives 71 / 32 = 2, a row of 64.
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
  // Returns tightly packed rows of width_blocks blocks, whatever padding the guest rows have, so
  // that block (x, y) is found at (y * width_blocks + x) * bpb. For 3D textures it reads slice 0
  // and no other. It uses the CPU conversion library, while ExpectedFromGuestLayout addresses
  // texels through the test's own layout reference.
  const FormatInfo* info = FormatInfo::Get(desc.format);
  const std::uint32_t bpb = info->bytes_per_block();
  std::vector<std::uint8_t> blocks(std::size_t(width_blocks) * height_blocks * bpb);
  // Tiled 3D data interleaves slices, so the 2D untiling below cannot walk it. Each block is
  // addressed on its own instead, with z fixed at 0.
  if (desc.tiled && desc.dimension == DataDimension::k3D) {
    const std::uint32_t pitch_blocks = layout.row_pitch_bytes / bpb;
    // The count of trailing zeros is the base-2 logarithm only because bpb is a power of two here:
    // 4 bytes give 2.
    const std::uint32_t bpb_log2 = std::uint32_t(std::countr_zero(bpb));
    for (std::uint32_t y = 0; y < height_blocks; ++y) {
      for (std::uint32_t x = 0; x < width_blocks; ++x) {
        // The slice stride, in rows, takes part in the address even for slice 0, so it has to be
        // the layout's padded value and not the texture height.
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
    // The input pitch includes the guest padding and the output pitch does not, which is what
    // packs the rows.
    untile.input_pitch = layout.row_pitch_bytes / bpb;
    untile.output_pitch = width_blocks;
    untile.input_format_info = info;
    untile.output_format_info = info;
    untile.copy_callback = qel::graphics::texture_conversion::CopySwap{desc.endian};
    qel::graphics::texture_conversion::Untile(blocks.data(), level_data, &untile);
  } else {
    // Linear rows lie row_pitch_bytes apart in guest memory but are copied without their padding.
    // A whole row is swapped in one call, which works because it is a whole number of blocks.
    for (std::uint32_t y = 0; y < height_blocks; ++y) {
      qel::graphics::texture_conversion::CopySwapBlock(
          desc.endian, &blocks[std::size_t(y) * width_blocks * bpb],
          level_data + std::size_t(y) * layout.row_pitch_bytes, std::size_t(width_blocks) * bpb);
    }
  }
  return blocks;
}

// Assembles a little-endian value from single bytes, so neither alignment nor host byte order
// matters: the bytes 34 12 give 0x1234.
std::uint32_t Read16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
std::uint32_t Read32(const std::uint8_t* p) { return Read16(p) | (Read16(p + 2) << 16); }

// What texelFetch returns for a texel of a guest format through the
// identity view of its host format, from the guest texel's bytes.
std::array<float, 4> ExpectedTexel(TextureFormat format, const std::uint8_t* texel) {
  // Takes the texel after byte swapping. Components that the format lacks come out as 0 for green
  // and blue and 1 for alpha, as Vulkan fills them on a fetch. A byte of 51 in k_8 gives 51 / 255
  // = 0.2, so the result is {0.2, 0, 0, 1}.
  switch (format) {
    case TextureFormat::k_8:
      return {texel[0] / 255.0f, 0.0f, 0.0f, 1.0f};
    case TextureFormat::k_8_8_8_8:
      return {texel[0] / 255.0f, texel[1] / 255.0f, texel[2] / 255.0f, texel[3] / 255.0f};
    case TextureFormat::k_5_6_5: {
      // The value has no bits above 15, so the top field needs no mask: 0xF800 gives red 0, green
      // 0 and blue 31 / 31 = 1.
      const std::uint32_t v = Read16(texel);
      // Red in the low bits of the guest texel.
      return {(v & 31) / 31.0f, ((v >> 5) & 63) / 63.0f, (v >> 11) / 31.0f, 1.0f};
    }
    case TextureFormat::k_16_16_16_16:
      return {Read16(texel) / 65535.0f, Read16(texel + 2) / 65535.0f, Read16(texel + 4) / 65535.0f,
              Read16(texel + 6) / 65535.0f};
    case TextureFormat::k_10_11_11: {
      const std::uint32_t v = Read32(texel);
      // Red takes bits 0 to 10, green bits 11 to 21 and blue the upper 10 bits, so blue divides by
      // 1023 and the others by 2047. 0xFFC00000 is pure blue: its low 22 bits are clear and the
      // shift leaves 1023.
      return {(v & 0x7FF) / 2047.0f, ((v >> 11) & 0x7FF) / 2047.0f, (v >> 22) / 1023.0f, 1.0f};
    }
    default:
      // A format without a case fails the test but does not end it: the zeros returned let the
      // comparison go on. A new format in the load tests needs a case here.
      ADD_FAILURE() << "no reference for format " << int(format);
      return {};
  }
}

// The expected texels of one level and slice, row by row.
std::vector<std::array<float, 4>> ExpectedLevel(const std::vector<std::uint8_t>& blocks,
                                                TextureFormat format, std::uint32_t width,
                                                std::uint32_t height,
                                                std::uint32_t width_blocks) {
  // Holds for formats with one texel per block, since x and y index blocks directly. width_blocks
  // is the row stride of the given blocks and may exceed width; the blocks past width are skipped.
  const std::uint32_t bpb = BytesPerBlock(format);
  std::vector<std::array<float, 4>> texels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      texels.push_back(ExpectedTexel(format, &blocks[(std::size_t(y) * width_blocks + x) * bpb]));
    }
  }
  return texels;
}

// Fixture of the load tests, on top of the processor, device and guest memory of its base. A
// typical test fills guest memory with FillGuest, loads the texture in a submission, moves it to a
// sampled layout with ToFetchable and compares Fetch's result with a CPU reference through
// ExpectTexels. Tests of the recorded commands use LoadAndRecord instead and decode what the load
// appended to the deferred command buffer.
class VulkanTextureLoadTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
  }
  void TearDown() override {
    // Goes first, while the processor still has its device to destroy the objects with. Fetch
    // waits for its own submissions, so the GPU has finished with these objects by now.
    DestroyFetcher();
    if (processor_) {
      // A fatal assertion leaves a test at once, possibly with its submission open. It is closed
      // here so that the wait below covers its work before the context is shut down.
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
    // The fetch objects belong to the old device and have to go before its processor; the next
    // Fetch builds them again on the new one. The processor is released before the system it was
    // constructed with, and the new system is placed over the same guest memory. Textures and
    // views obtained earlier must not be used after this call.
    DestroyFetcher();
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    {
      // Lives just for the creation of the provider; the scope restores the previous setting
      // before the processor is built.
      ScopedSetting validation("vulkan_validation_enabled", "true");
      ASSERT_TRUE(system_->MakeProvider());
    }
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
  }
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }
  // Equal descriptions make equal keys, which can bring back a texture that already exists. Tests
  // needing a fresh texture therefore vary a size or another key field.
  VulkanTexture* Texture(const KeyDesc& desc) {
    return static_cast<VulkanTexture*>(cache().FindOrCreateTexture(MakeKey(desc)));
  }
  // Random guest bytes over the texture's base and mips, as far as guest
  // memory goes.
  void FillGuest(const VulkanTexture& texture, std::uint32_t seed) {
    // A fixed seed gives the same bytes on every run. The writes go straight through a host
    // pointer, so the shared memory is told of them at the end; the tests that load a texture
    // twice depend on this, since the second load has to find the texture outdated.
    std::mt19937 random(seed);
    const std::pair<std::uint32_t, std::uint32_t> parts[] = {
        {texture.key().GetBaseAddress(), texture.GetGuestBaseSize()},
        {texture.key().GetMipAddress(), texture.GetGuestMipsSize()}};
    for (const auto& [address, size] : parts) {
      if (!size) continue;
      // Clips at the end of guest memory: 16384 bytes starting at 0x1FFFF000 leave 0x1000 to be
      // written. The address itself must not lie past the end, or the unsigned subtraction would
      // wrap.
      const std::uint32_t inside = std::min(size, kGuestMemoryEnd - address);
      std::uint8_t* bytes = memory_->TranslatePhysical(address);
      for (std::uint32_t i = 0; i < inside; ++i) bytes[i] = std::uint8_t(random());
      // As the CPU write watches would report the stores.
      processor_->shared_memory()->MemoryInvalidationCallback(address, inside, true);
    }
  }
  // Loads in an open submission and returns the commands recorded by it.
  qel::test::DecodedDeferredCommands LoadAndRecord(VulkanTexture& texture, bool& loaded) {
    // Leaves the submission open, so the caller has to flush the barriers and end it. The result
    // goes to `loaded` because the return value carries the commands, and a failed load may still
    // have recorded some.
    EXPECT_TRUE(processor_->BeginSubmission(true));
    // Beginning the submission, or earlier work in it, may already have filled part of the buffer.
    // Decoding starts from this index, so only the load's own words are counted.
    const std::size_t before = processor_->deferred_command_buffer().words().size();
    loaded = cache().LoadTextureData(texture);
    // Read after the load, since growing the buffer can move its storage. The start is kept as an
    // index for the same reason.
    const auto& words = processor_->deferred_command_buffer().words();
    return qel::test::DecodeDeferredCommands(
        std::span<const std::uint64_t>(words.data() + before, words.size() - before));
  }
  static std::vector<DeferredCommand> Of(const qel::test::DecodedDeferredCommands& decoded,
                                         Command id) {
    // Copies the matching commands in recorded order, which the tests use to pair the first push
    // with the first dispatch, or a region with its level.
    std::vector<DeferredCommand> result;
    for (const DeferredCommand& command : decoded.commands) {
      if (command.id == std::uint32_t(id)) result.push_back(command);
    }
    return result;
  }
  static std::vector<VkBufferImageCopy> CopyRegions(const DeferredCommand& copy) {
    // The payload is the fixed argument struct followed directly by region_count regions, so
    // region i starts at the struct's size plus i times the region's size.
    const auto args = copy.At<DeferredCommandBuffer::ArgsVkCopyBufferToImage>(0);
    std::vector<VkBufferImageCopy> regions(args.region_count);
    for (std::uint32_t i = 0; i < args.region_count; ++i) {
      regions[i] = copy.At<VkBufferImageCopy>(sizeof(DeferredCommandBuffer::ArgsVkCopyBufferToImage) +
                                              i * sizeof(VkBufferImageCopy));
    }
    return regions;
  }
  // The buffer barriers of the recorded barrier commands, in order.
  static std::vector<VkBufferMemoryBarrier> BufferBarriers(
      const qel::test::DecodedDeferredCommands& decoded) {
    std::vector<VkBufferMemoryBarrier> result;
    for (const DeferredCommand& barrier : Of(decoded, Command::kVkPipelineBarrier)) {
      const auto args = barrier.At<DeferredCommandBuffer::ArgsVkPipelineBarrier>(0);
      // The payload holds the global memory barriers before the buffer barriers, so their bytes
      // are skipped first. With two memory barriers the first buffer barrier begins two
      // VkMemoryBarrier sizes after the arguments.
      const std::size_t first = sizeof(args) + sizeof(VkMemoryBarrier) * args.memory_barrier_count;
      for (std::uint32_t i = 0; i < args.buffer_memory_barrier_count; ++i) {
        result.push_back(
            barrier.At<VkBufferMemoryBarrier>(first + i * sizeof(VkBufferMemoryBarrier)));
      }
    }
    return result;
  }
  // The buffer barriers that submitting the pending ones records.
  std::vector<VkBufferMemoryBarrier> SubmittedBufferBarriers() {
    // Flushes what is pending and decodes just the words this adds. With nothing pending the
    // result is empty, which is how the steps expecting no barrier are checked.
    const std::size_t before = processor_->deferred_command_buffer().words().size();
    processor_->SubmitBarriers(false);
    const auto& words = processor_->deferred_command_buffer().words();
    return BufferBarriers(qel::test::DecodeDeferredCommands(
        std::span<const std::uint64_t>(words.data() + before, words.size() - before)));
  }
  // The full 40-byte pushes, in order.
  static std::vector<PlTextureLoadConstants> FullPushes(
      const qel::test::DecodedDeferredCommands& decoded) {
    // Pushes that update part of the constants are left out. The 2D array case shows the
    // difference: its three layers take three dispatches but yield one entry here.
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

  // Fetches a level and layer of a 2D array view (or depth slice `layer`
  // of a 3D view) through the test shader in a submission of its own,
  // awaited.
  std::vector<std::array<float, 4>> Fetch(VkImageView view, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t level,
                                          std::uint32_t layer, bool is_3d = false) {
    // The view must already be in the shader-read-only layout, which ToFetchable arranges, and the
    // caller must have ended its own submission. width * height may not exceed the 128 * 128
    // texels that the output buffer holds. Texels come back row by row, four floats each. If the
    // pipelines cannot be built the result is empty, and ExpectTexels then fails on the size.
    const auto& vulkan_device = device();
    const auto& dfn = vulkan_device.functions();
    const VkDevice vk_device = vulkan_device.device();
    // Built at the first use after a start or Restart. The fatal assertions in MakeFetcher return
    // from that method alone, hence the second check before the pipeline is used.
    if (!fetch_pipeline_) MakeFetcher();
    std::vector<std::array<float, 4>> texels;
    if (!fetch_pipeline_) return texels;
    const VkPipeline pipeline = is_3d ? fetch_pipeline_3d_ : fetch_pipeline_;
    VkDescriptorSetAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    // The pool has room for a single set, so the set allocated here must be freed again before the
    // next call.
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
    // Binding 0 is the sampled image, its dstBinding left at the zero of the initializer, and
    // binding 1 the output buffer, matching the set layout from MakeFetcher.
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
    // Barriers are queued until submitted, so this has to come before the dispatch for the
    // dependency to lie ahead of the shader's writes.
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, fetch_pipeline_layout_, 0, 1,
                                     &set, 0, nullptr);
    // Four 32-bit integers, the 16 bytes that MakeFetcher's push constant range declares. For a 3D
    // view the last one selects the depth slice.
    const std::int32_t region[4] = {std::int32_t(width), std::int32_t(height), std::int32_t(level),
                                    std::int32_t(layer)};
    commands.CmdVkPushConstants(fetch_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                sizeof(region), region);
    // Rounds up to whole groups of 8 x 8 texels, so a 10 x 12 level takes 2 x 2 groups.
    commands.CmdVkDispatch((width + 7) / 8, (height + 7) / 8, 1);
    // Makes the shader's writes visible to the host. Waiting for completion alone does not do that
    // in Vulkan.
    processor_->PushBufferMemoryBarrier(fetch_output_, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    // Freed only after the wait, as a descriptor set must not be released while the GPU may still
    // read it.
    dfn.vkFreeDescriptorSets(vk_device, fetch_pool_, 1, &set);

    void* mapping;
    EXPECT_EQ(dfn.vkMapMemory(vk_device, fetch_output_memory_, 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    // Needed where the memory is not host-coherent: without it the CPU could read stale cache
    // lines. It must follow the map, which makes the range valid for invalidation.
    util::InvalidateMappedMemoryRange(&vulkan_device, fetch_output_memory_, fetch_output_type_, 0,
                                      fetch_output_size_);
    // The buffer may still hold texels of a larger, earlier fetch past this point, so exactly
    // width * height of them are copied.
    texels.resize(std::size_t(width) * height);
    std::memcpy(texels.data(), mapping, texels.size() * sizeof(texels[0]));
    dfn.vkUnmapMemory(vk_device, fetch_output_memory_);
    return texels;
  }
  // Makes the texture readable by the fetch shader.
  void ToFetchable(VulkanTexture& texture) {
    // Uses a submission of its own and does not wait: the following Fetch goes to the same queue
    // and is ordered after it by the barrier. The load leaves an image in a transfer or storage
    // usage, in which the descriptor's layout in Fetch would not match.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache().TransitionTextureUsage(texture, VulkanTexture::Usage::kSwapSampled);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
  }
  // The texels of a layer of a level, row by row, from the guest blocks
  // where the guest layout places them.
  std::vector<std::array<float, 4>> ExpectedFromGuestLayout(const TextureCache::TextureKey& key,
                                                            std::uint32_t level,
                                                            std::uint32_t layer,
                                                            std::uint32_t width,
                                                            std::uint32_t height) {
    // Looks up every texel's address through the layout reference, so tiling, mip placement and
    // packed tails are checked without the runtime's own untiling. x and y are passed as block
    // coordinates, so the format must have one texel per block.
    const std::uint32_t bpb = BytesPerBlock(key.GetFormat());
    std::vector<std::array<float, 4>> texels;
    // Room for the largest block, 16 bytes; bpb of them are filled.
    std::uint8_t block[16];
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        qel::graphics::texture_conversion::CopySwapBlock(
            Endian(key.endianness), block,
            memory_->TranslatePhysical(qel::test::GuestBlockAddress(key, level, layer, x, y)), bpb);
        texels.push_back(ExpectedTexel(key.GetFormat(), block));
      }
    }
    return texels;
  }
  void ExpectTexels(const std::vector<std::array<float, 4>>& actual,
                    const std::vector<std::array<float, 4>>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    // Limits the output of a wholly wrong image. The count is tested between texels, so with 7
    // mismatches behind it a texel with four wrong components brings the total to 11 at most.
    int mismatches = 0;
    // Index i is texel (i % width, i / width) of the level compared, which helps to place a
    // reported mismatch.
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

  // 262144 bytes: 128 x 128 texels of four 32-bit floats. A test fetching a larger image has to
  // raise this.
  static constexpr VkDeviceSize kFetchOutputSize = 128 * 128 * 16;
  // Builds everything Fetch reuses between calls. A failing assertion returns midway with some
  // handles set, and DestroyFetcher copes with that by checking each one.
  void MakeFetcher() {
    const auto& vulkan_device = device();
    const auto& dfn = vulkan_device.functions();
    const VkDevice vk_device = vulkan_device.device();
    // The memory type and the allocated size are kept because Fetch needs them to invalidate the
    // mapping.
    ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
        &vulkan_device, kFetchOutputSize, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
        util::MemoryPurpose::kReadback, fetch_output_, fetch_output_memory_, &fetch_output_type_,
        &fetch_output_size_));
    // texelFetch names its level and filters nothing, so the sampler's settings do not shape the
    // result. It exists because the shader binds a combined image sampler.
    VkSamplerCreateInfo sampler_info = {};
    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler_info.maxLod = 16.0f;
    ASSERT_EQ(dfn.vkCreateSampler(vk_device, &sampler_info, nullptr, &fetch_sampler_), VK_SUCCESS);
    VkDescriptorSetLayoutBinding bindings[2] = {};
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                   nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    // One set layout and one pipeline layout serve both the 2D array and the 3D pipeline, so Fetch
    // switches between them by choosing the pipeline alone.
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
    // Without this flag vkFreeDescriptorSets in Fetch would not be allowed, and the one-set pool
    // would be used up by the first fetch.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    ASSERT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &fetch_pool_), VK_SUCCESS);
    fetch_pipeline_ = util::CreateComputePipeline(&vulkan_device, fetch_pipeline_layout_,
                                                  fetch_texels_spirv, sizeof(fetch_texels_spirv));
    ASSERT_NE(fetch_pipeline_, VK_NULL_HANDLE);
    fetch_pipeline_3d_ =
        util::CreateComputePipeline(&vulkan_device, fetch_pipeline_layout_, fetch_texels_3d_spirv,
                                    sizeof(fetch_texels_3d_spirv));
    ASSERT_NE(fetch_pipeline_3d_, VK_NULL_HANDLE);
  }
  // Can be called repeatedly and after a partial MakeFetcher: null handles are skipped, and all
  // are reset at the end. The GPU must be done with the objects, which Fetch ensures by waiting.
  void DestroyFetcher() {
    // Before the first SetupContext, or after a failed one, there may be no device, and then
    // nothing can have been created either.
    if (!processor_ || !processor_->GetVulkanDevice()) return;
    const auto& dfn = device().functions();
    const VkDevice vk_device = device().device();
    if (fetch_pipeline_) dfn.vkDestroyPipeline(vk_device, fetch_pipeline_, nullptr);
    if (fetch_pipeline_3d_) dfn.vkDestroyPipeline(vk_device, fetch_pipeline_3d_, nullptr);
    if (fetch_pool_) dfn.vkDestroyDescriptorPool(vk_device, fetch_pool_, nullptr);
    if (fetch_pipeline_layout_) dfn.vkDestroyPipelineLayout(vk_device, fetch_pipeline_layout_, nullptr);
    if (fetch_set_layout_) dfn.vkDestroyDescriptorSetLayout(vk_device, fetch_set_layout_, nullptr);
    if (fetch_sampler_) dfn.vkDestroySampler(vk_device, fetch_sampler_, nullptr);
    if (fetch_output_) dfn.vkDestroyBuffer(vk_device, fetch_output_, nullptr);
    if (fetch_output_memory_) dfn.vkFreeMemory(vk_device, fetch_output_memory_, nullptr);
    // fetch_pipeline_ doubles as the sign that the fetcher exists. Left dangling after Restart, it
    // would make Fetch use a pipeline of the destroyed device.
    fetch_pipeline_ = VK_NULL_HANDLE;
    fetch_pipeline_3d_ = VK_NULL_HANDLE;
    fetch_pool_ = VK_NULL_HANDLE;
    fetch_pipeline_layout_ = VK_NULL_HANDLE;
    fetch_set_layout_ = VK_NULL_HANDLE;
    fetch_sampler_ = VK_NULL_HANDLE;
    fetch_output_ = VK_NULL_HANDLE;
    fetch_output_memory_ = VK_NULL_HANDLE;
  }

  // Owned by the fixture from MakeFetcher to DestroyFetcher, with null meaning not created.
  VkPipeline fetch_pipeline_ = VK_NULL_HANDLE;
  VkPipeline fetch_pipeline_3d_ = VK_NULL_HANDLE;
  VkPipelineLayout fetch_pipeline_layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout fetch_set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool fetch_pool_ = VK_NULL_HANDLE;
  VkSampler fetch_sampler_ = VK_NULL_HANDLE;
  VkBuffer fetch_output_ = VK_NULL_HANDLE;
  VkDeviceMemory fetch_output_memory_ = VK_NULL_HANDLE;
  std::uint32_t fetch_output_type_ = 0;
  VkDeviceSize fetch_output_size_ = 0;
};

// Loads from guest memory sampled level by level and layer by layer equal
// the byte-swapped guest blocks where the guest layout places them, packed
// mip tails included.
TEST_F(VulkanTextureLoadTest, LoadedTexelsEqualTheGuestData) {
  ASSERT_TRUE(processor_->SetupContext());
  struct Row {
    std::string name;
    KeyDesc desc;
    // Below one step of the format's finest component, so a value off by one is still caught: a
    // step is about 1.5e-5 for 16 bits against 1e-6 here, and about 4.9e-4 for 11 bits against
    // 1e-4.
    float tolerance;
    // The guest layout's packed level, checked.
    std::uint32_t packed_level = texture_util::kNoPackedLevel;
  };
  // Together these cover tiled and linear data, arrays, mips, both 16-bit and 32-bit swaps, and a
  // width of 10 that fills neither a guest nor a host row.
  std::vector<Row> rows = {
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
  // The textures the Direct3D 12 load tests read too.
  for (const qel::test::PackedMipTailCase& packed : qel::test::kPackedMipTailCases) {
    // The last member of the description turns packed mips on, and the expected start of the tail
    // comes from the shared case.
    rows.push_back({packed.name,
                    {TextureFormat::k_8_8_8_8, packed.width, packed.height, packed.dimension,
                     packed.depth, packed.mip_max_level(), packed.tiled, Endian::k8in32, true},
                    1e-5f,
                    packed.packed_level});
  }
  const auto& dfn = device().functions();
  std::uint32_t seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VulkanTexture* texture = Texture(row.desc);
    ASSERT_NE(texture, nullptr);
    // Checked before loading, because a tail starting at another level would make the texel
    // comparison test something else than the row says.
    ASSERT_EQ(texture->guest_layout().packed_level, row.packed_level);
    // The rows share the same guest addresses, so a new seed per row keeps leftover data of the
    // previous row from passing as correct.
    FillGuest(*texture, seed++);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(cache().LoadTextureData(*texture));
    // The load ends with its copy into the image and leaves that usage in place, so the image has
    // to be transitioned before it is sampled.
    EXPECT_EQ(texture->usage(), VulkanTexture::Usage::kTransferDst);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ToFetchable(*texture);
    const bool is_3d = row.desc.dimension == DataDimension::k3D;
    // The identity swizzle keeps the components in the order ExpectedTexel returns them.
    VkImageView view = texture->GetView(false, VulkanTextureCache::kIdentityHostSwizzle);
    // Cube faces are sampled as the layers of a 2D array.
    VkImageView faces = VK_NULL_HANDLE;
    if (row.desc.dimension == DataDimension::kCube) {
      // The fetch shader takes array views, so a cube gets an extra view here. The fixed RGBA8
      // format fits because the cube rows can come only from the packed-tail cases, which are all
      // 8_8_8_8.
      VkImageViewCreateInfo view_info = {};
      view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
      view_info.image = texture->image();
      view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
      view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
      // All mip levels from 0 and the six faces as layers 0 to 5, so the loops below address a
      // face as they do an array layer.
      view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 6};
      ASSERT_EQ(dfn.vkCreateImageView(device().device(), &view_info, nullptr, &faces), VK_SUCCESS);
      view = faces;
    }
    ASSERT_NE(view, VK_NULL_HANDLE);
    for (std::uint32_t level = 0; level <= row.desc.mip_max_level; ++level) {
      // Each level halves the size, rounding down but not below 1: 64 x 48 becomes 32 x 24 and
      // then 16 x 12.
      const std::uint32_t width = std::max(row.desc.width >> level, 1u);
      const std::uint32_t height = std::max(row.desc.height >> level, 1u);
      // Mips of a 3D texture have fewer slices, while an array or cube keeps all its layers at
      // each level.
      const std::uint32_t layers = is_3d ? std::max(row.desc.depth >> level, 1u) : row.desc.depth;
      for (std::uint32_t layer = 0; layer < layers; ++layer) {
        SCOPED_TRACE("level " + std::to_string(level) + " layer " + std::to_string(layer));
        ExpectTexels(Fetch(view, width, height, level, layer, is_3d),
                     ExpectedFromGuestLayout(texture->key(), level, layer, width, height),
                     row.tolerance);
      }
    }
    // Only the cube view made above is the test's own to destroy; one from GetView is left to the
    // texture. Fetch has waited, so the view is no longer in use.
    if (faces) dfn.vkDestroyImageView(device().device(), faces, nullptr);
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
    // Bit 0 says tiled, the byte order starts at bit 2, and the x and y scales start at bits 4 and
    // 7. 0x90 is a scale of 1 x 1, that is 16 + 128. A tiled 8-in-32 texture therefore has 1 + 8 +
    // 144 = 0x99.
    std::uint32_t info;
    // Bytes of one padded row in the scratch buffer. The buffer row length states the same row in
    // texels, which is how Vulkan's copy wants it.
    std::uint32_t host_pitch;
    std::uint32_t region_count;
    // Of the first region, in texels.
    std::uint32_t buffer_row_length;
    VkExtent3D extent;
  };
  // DXT1 shows the padding: 20 texels are 5 blocks, padded to 8, which is 8 * 8 = 64 bytes or 32
  // texels per row. The copy's extent stays 20 x 20, so the padding does not reach the image. In
  // the first row 256 x 256 texels in 8 x 8 groups make 32 x 32 texels per group.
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
    // Guest memory is not filled, because this test looks at the recorded commands and not at
    // texels.
    const auto recorded = LoadAndRecord(*texture, loaded);
    ASSERT_TRUE(loaded);
    const auto dispatches = Of(recorded, Command::kVkDispatch);
    ASSERT_EQ(dispatches.size(), row.dispatches);
    const auto groups = dispatches[0].At<DeferredCommandBuffer::ArgsVkDispatch>(0);
    EXPECT_EQ(groups.group_count_x, row.groups[0]);
    EXPECT_EQ(groups.group_count_y, row.groups[1]);
    EXPECT_EQ(groups.group_count_z, row.groups[2]);
    const auto pushes = FullPushes(recorded);
    // One full push even for the three layers of the array.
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
    // All layers are copied by the one region, so the array row expects a layer count of 3 there,
    // while the extent's depth stays 1.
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
  // For 64 x 64 the 16 x 16 level starts the tail. Levels 2 and 3 thus share one stored level, on
  // which the counts below depend.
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
  // Four image levels come from three stored ones: level 3 has a copy region but no dispatch of
  // its own.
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
    // Dispatches run in level order here, so push number `level` belongs to that stored level.
    EXPECT_EQ(regions[level].bufferOffset, pushes[level].host_offset);
  }
  // Guards the comparison below against proving nothing: if both levels lay at (0, 0), ignoring
  // the placement would pass as well.
  bool offset_seen = false;
  for (std::uint32_t level = 2; level < 4; ++level) {
    SCOPED_TRACE(level);
    std::uint32_t x, y, z;
    ASSERT_TRUE(texture_util::GetPackedMipOffset(64, 64, 1, desc.format, level, &x, &y, &z));
    offset_seen |= x + y != 0;
    // With 4-byte texels, a place of x = 4, y = 2 in rows of 32 texels would lie (2 * 32 + 4) * 4
    // = 272 bytes into the level.
    EXPECT_EQ(regions[level].bufferOffset,
              pushes[2].host_offset + (VkDeviceSize(y) * regions[2].bufferRowLength + x) * 4);
  }
  EXPECT_TRUE(offset_seen);
  // Level 3 is smaller but has to step by level 2's rows, since it is cut out of that level's
  // block of host data.
  EXPECT_EQ(regions[3].bufferRowLength, regions[2].bufferRowLength);
  processor_->SubmitBarriers(true);
  ASSERT_TRUE(processor_->EndSubmission(false));
}

// A texture whose base or mips run past the end of guest memory loads what
// lies inside and zeros beyond, whatever the buffers the load passes
// through held before, on every load; its creation says so once.
TEST_F(VulkanTextureLoadTest, TexturesPastTheEndOfGuestMemoryReadZerosBeyondIt) {
  ASSERT_TRUE(processor_->SetupContext());
  struct Row {
    const char* name;
    KeyDesc desc;
  };
  // The linear row is the easiest to follow: 64 texels of 4 bytes make rows of 256 bytes, so the
  // last page holds 16 rows and the other 16 of the 32 lie beyond the end.
  const Row rows[] = {
      {"tiled base from the last page",
       {TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D, 1, 0, true, Endian::k8in32, false,
        false, kGuestMemoryEnd - 0x1000}},
      {"linear base from the last page",
       {TextureFormat::k_8_8_8_8, 64, 32, DataDimension::k2D, 1, 0, false, Endian::k8in32, false,
        false, kGuestMemoryEnd - 0x1000}},
      {"mips from two pages before the end, levels 3 and smaller wholly beyond",
       {TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D, 1, 6, true, Endian::k8in32, false,
        false, kBaseAddress, kGuestMemoryEnd - 0x2000}},
  };
  // Another load leaves its data in the scratch buffer.
  VulkanTexture* other = Texture({TextureFormat::k_8_8_8_8, 256, 256});
  ASSERT_NE(other, nullptr);
  // Random bytes, so that scratch data left over from this larger load would show up as nonzero
  // texels where zeros are expected.
  FillGuest(*other, 7);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(cache().LoadTextureData(*other));
  ASSERT_TRUE(processor_->EndSubmission(false));

  std::uint32_t seed = 11;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts before the texture is created, because that is when the warning is given, and covers
    // both loads of the row.
    LogCapture log;
    VulkanTexture* texture = Texture(row.desc);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->RunsPastGuestMemory());
    // The second load goes through buffers that the first has already used, and it must not repeat
    // the warning.
    for (std::uint32_t load = 0; load < 2; ++load) {
      SCOPED_TRACE("load " + std::to_string(load));
      FillGuest(*texture, seed++);
      // Shows that FillGuest's notification reached the texture. Without outdated data the second
      // load would have nothing to do.
      ASSERT_NE(texture->outdated_bits(), 0u);
      ASSERT_TRUE(processor_->BeginSubmission(true));
      ASSERT_TRUE(cache().LoadTextureData(*texture));
      ASSERT_TRUE(processor_->EndSubmission(false));
      EXPECT_TRUE(texture->data_loaded());
      ToFetchable(*texture);
      const VkImageView view = texture->GetView(false, VulkanTextureCache::kIdentityHostSwizzle);
      ASSERT_NE(view, VK_NULL_HANDLE);
      // Count the texels on both sides of the boundary, so that a layout change cannot turn a row
      // into one that lies wholly inside or wholly outside unnoticed.
      std::uint32_t inside = 0, beyond = 0;
      for (std::uint32_t level = 0; level <= row.desc.mip_max_level; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::uint32_t width = std::max(row.desc.width >> level, 1u);
        const std::uint32_t height = std::max(row.desc.height >> level, 1u);
        std::vector<std::array<float, 4>> expected;
        for (std::uint32_t y = 0; y < height; ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t address =
                qel::test::GuestBlockAddress(texture->key(), level, 0, x, y);
            // The texel counts as inside only when all 4 bytes are: 0x1FFFFFFC + 4 equals the end
            // and passes, while the next address does not.
            if (address + 4 > kGuestMemoryEnd) {
              // Alpha is 0 too: the raw bytes read as zero, and this format takes its alpha from
              // them.
              expected.push_back({0.0f, 0.0f, 0.0f, 0.0f});
              ++beyond;
              continue;
            }
            std::uint8_t block[4];
            qel::graphics::texture_conversion::CopySwapBlock(
                Endian::k8in32, block, memory_->TranslatePhysical(address), 4);
            expected.push_back(ExpectedTexel(TextureFormat::k_8_8_8_8, block));
            ++inside;
          }
        }
        ExpectTexels(Fetch(view, width, height, level, 0), expected, 1e-5f);
      }
      EXPECT_GT(inside, 0u);
      EXPECT_GT(beyond, 0u);
    }
    EXPECT_EQ(log.Count(spdlog::level::warn, "runs past the end of guest memory"), 1);
  }
}

// A texture whose host data or guest data would not fit one storage buffer
// binding of the device (lavapipe: 128 MiB) is not loaded, with an error,
// rather than bound past the device's limit.
TEST_F(VulkanTextureLoadTest, TexturesLargerThanAStorageBufferAreNotLoaded) {
  ASSERT_TRUE(processor_->SetupContext());
  // The precondition below makes the test meaningful: on a device with larger bindings the texture
  // would fit and the load would be right to succeed.
  const std::uint32_t max_range = device().properties().maxStorageBufferRange;
  // 8192 x 8192 x 4 bytes: 256 MiB of guest and of host data.
  ASSERT_LT(max_range, 0x10000000u);
  // The base at 16 MiB keeps all 256 MiB inside guest memory, ending at 0x11000000, so the storage
  // limit is the only thing that stands in the way.
  VulkanTexture* texture = Texture({TextureFormat::k_8_8_8_8, 8192, 8192, DataDimension::k2D, 1,
                                    0, false, Endian::k8in32, false, false, 0x1000000});
  ASSERT_NE(texture, nullptr);
  LogCapture log;
  // Starts as true so that the false checked below has to come from the load.
  bool loaded = true;
  // The submission stays open; TearDown closes it.
  LoadAndRecord(*texture, loaded);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "passes the device's " + std::to_string(max_range) + "-byte storage buffers"),
            1);
  EXPECT_FALSE(texture->data_loaded());
}

// Without normalized RGBA16 the 10:11:11 and 11:11:10 formats widen to
// 16-bit normalized values and convert those to half floats in a second
// pass over the scratch buffer; the texels still equal the guest's.
TEST_F(VulkanTextureLoadTest, FloatFallbackRunsTwoPassesOncePerSignednessLogged) {
  // Reduces what the device reports for this one format to plain sampling. The assertion after
  // Restart confirms that the unsigned host format becomes half float as well.
  qel::test::StandInRealDeviceOverrides overrides;
  overrides.optimal_tiling_features = {
      {VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}};
  // Set before Restart, since the new cache chooses its host formats from the device as it is
  // reported then.
  VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
  Restart();
  ASSERT_EQ(cache().GetHostFormatPair(MakeKey({TextureFormat::k_10_11_11, 8, 8}))
                .format_unsigned.format,
            VK_FORMAT_R16G16B16A16_SFLOAT);
  // One capture spans all rows, because the point is that the second texture of a signedness adds
  // no further line.
  LogCapture log;
  const std::string name = FormatInfo::Get(TextureFormat::k_10_11_11)->name;
  struct Row {
    bool is_signed;
    std::uint32_t width;
  };
  // Two textures of each signedness: one log line each.
  const Row rows[] = {{false, 24}, {false, 16}, {true, 24}, {true, 16}};
  std::uint32_t seed = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.is_signed ? "signed " : "unsigned ") +
                 std::to_string(row.width));
    KeyDesc desc = {TextureFormat::k_10_11_11, row.width, 8, DataDimension::k2D, 1, 0, false,
                    Endian::k8in32};
    TextureCache::TextureKey key = MakeKey(desc);
    // Makes the key of the signed texture differ from the unsigned one of the same size, so all
    // four rows get textures of their own.
    key.signed_separate = row.is_signed;
    auto* texture = static_cast<VulkanTexture*>(cache().FindOrCreateTexture(key));
    ASSERT_NE(texture, nullptr);
    FillGuest(*texture, seed++);
    bool loaded = false;
    const auto recorded = LoadAndRecord(*texture, loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(Of(recorded, Command::kVkDispatch).size(), 2u);
    const auto pushes = FullPushes(recorded);
    // One push per pass. The second has neither the tiled bit nor a byte swap, since the first
    // pass has already dealt with both.
    ASSERT_EQ(pushes.size(), 2u);
    // The second pass reads and writes the first pass's rows in place.
    EXPECT_EQ(pushes[1].info, 0x90u);
    // The second pass takes the first one's host offset as its source, so an offset into the
    // scratch buffer stands in the field that otherwise addresses guest data.
    EXPECT_EQ(pushes[1].guest_offset, pushes[0].host_offset);
    EXPECT_EQ(pushes[1].guest_pitch_aligned, pushes[0].host_pitch);
    EXPECT_EQ(pushes[1].host_pitch, pushes[0].host_pitch);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ToFetchable(*texture);
    const VkImageView view =
        texture->GetView(row.is_signed, VulkanTextureCache::kIdentityHostSwizzle);
    ASSERT_NE(view, VK_NULL_HANDLE);
    const std::vector<std::uint8_t> blocks =
        GuestLevelBlocks(memory_->TranslatePhysical(kBaseAddress), desc,
                         texture->guest_layout().base, row.width, 8);
    std::vector<std::array<float, 4>> expected;
    for (std::uint32_t i = 0; i < row.width * 8; ++i) {
      const std::uint32_t v = Read32(&blocks[i * 4]);
      if (!row.is_signed) {
        expected.push_back(ExpectedTexel(TextureFormat::k_10_11_11, &blocks[i * 4]));
        continue;
      }
      // Moves the n bits to the top of the word and shifts them back arithmetically to extend the
      // sign. For 11 bits 0x7FF becomes -1, and 0x400 becomes -1024, whose quotient of -1024 /
      // 1023 the clamp brings to -1. The divisor is 1023 for 11 bits and 511 for 10.
      auto snorm = [](std::uint32_t bits, std::uint32_t n) {
        const std::int32_t value = std::int32_t(bits << (32 - n)) >> (32 - n);
        return std::max(float(value) / float((1 << (n - 1)) - 1), -1.0f);
      };
      expected.push_back({snorm(v & 0x7FF, 11), snorm((v >> 11) & 0x7FF, 11), snorm(v >> 22, 10),
                          1.0f});
    }
    // Wider than in the direct loads, because the values pass through 16-bit normalized and then
    // half-float rounding. Just below 1 a half float moves in steps of about 0.0005.
    ExpectTexels(Fetch(view, row.width, 8, 0, 0), expected, 2e-3f);
  }
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: Using two-pass float fallback for format " + name +
                          " (unsigned)",
                      "gpu"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: Using two-pass float fallback for format " + name +
                          " (signed)",
                      "gpu"),
            1);
}

// The scaled resolve buffer holds each 16-byte group of the guest texture
// as scale x times scale y groups, as resolves write it; fills the
// texture's range with the texel bytes given per scaled texel (row-major,
// scale x * width wide, 2^bpb_log2 bytes a texel).
void FillScaledBase(TestCommandProcessor& processor, VulkanTextureCache& cache,
                    const VulkanTexture& texture, const std::uint8_t* texels,
                    std::uint32_t bpb_log2) {
  // Works in two stages: the CPU arranges the texels in a byte array as the scaled buffer stores
  // them, then a compute shader copies that array from a staging buffer into the texture's range.
  // It opens, ends and awaits its own submission, so none may be open in the caller, and the
  // buffer holds the data once it returns.
  const auto& vulkan_device = *processor.GetVulkanDevice();
  const auto& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  const std::uint32_t sx = cache.draw_resolution_scale_x(), sy = cache.draw_resolution_scale_y();
  const TextureCache::TextureKey& key = texture.key();
  const std::uint32_t scaled_width = key.GetWidth() * sx;
  const std::uint32_t pitch_blocks = texture.guest_layout().base.row_pitch_bytes >> bpb_log2;
  const std::uint32_t texel_bytes = 1u << bpb_log2;
  std::uint64_t offset, length;
  // Yields the position in the scaled buffer, not in guest memory. The length is the guest size
  // times both scales, rounded up to 16 bytes, so it divides evenly into 32-bit words below.
  ASSERT_TRUE(cache.GetScaledResolveRange(key.GetBaseAddress(), texture.GetGuestBaseSize(), 4,
                                          offset, length));
  // Starts zeroed, so places that no texel maps to, such as row padding, are written as zeros.
  std::vector<std::uint8_t> bytes(length);
  // Gives the unscaled guest offset of a texel; ScaledResolveTexelAddress combines it with the
  // scales to place the scaled texel.
  auto tiled = [&](std::uint32_t x, std::uint32_t y) {
    return std::uint32_t(texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y),
                                                        pitch_blocks, bpb_log2));
  };
  // Runs over scaled coordinates: a 32 x 32 texture at 2 x 2 visits 64 x 64 texels, each with its
  // own value.
  for (std::uint32_t y = 0; y < key.GetHeight() * sy; ++y) {
    for (std::uint32_t x = 0; x < scaled_width; ++x) {
      const std::uint64_t address =
          qel::test::ScaledResolveTexelAddress(x, y, sx, sy, bpb_log2, tiled);
      // Keeps the copy within the byte array if the layout reference and the cache's range should
      // disagree.
      ASSERT_LE(address + texel_bytes, length);
      std::memcpy(&bytes[address], &texels[(std::size_t(y) * scaled_width + x) * texel_bytes],
                  texel_bytes);
    }
  }
  // Written by a compute shader, as resolves write it.
  VkBuffer staging;
  VkDeviceMemory staging_memory;
  std::uint32_t staging_type;
  VkDeviceSize staging_size;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      &vulkan_device, length, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, util::MemoryPurpose::kUpload,
      staging, staging_memory, &staging_type, &staging_size));
  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  std::memcpy(mapping, bytes.data(), bytes.size());
  // Flushed before unmapping, since on memory that is not host-coherent the shader might otherwise
  // not see the bytes.
  util::FlushMappedMemoryRange(&vulkan_device, staging_memory, staging_type, 0, staging_size);
  dfn.vkUnmapMemory(vk_device, staging_memory);
  VkDescriptorSetLayoutBinding bindings[2] = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Binding 0 is the staging source and binding 1 the range in the scaled buffer, in the order
    // of buffer_infos further down.
    bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  }
  VkDescriptorSetLayoutCreateInfo set_layout_info = {};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = 2;
  set_layout_info.pBindings = bindings;
  VkDescriptorSetLayout set_layout;
  ASSERT_EQ(dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr, &set_layout),
            VK_SUCCESS);
  const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_range;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  const VkPipeline pipeline = util::CreateComputePipeline(
      &vulkan_device, pipeline_layout, copy_words_spirv, sizeof(copy_words_spirv));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // No flag for freeing single sets: the one set goes away with the pool at the end.
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  VkDescriptorPool pool;
  ASSERT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate_info.descriptorPool = pool;
  allocate_info.descriptorSetCount = 1;
  allocate_info.pSetLayouts = &set_layout;
  VkDescriptorSet set;
  ASSERT_EQ(dfn.vkAllocateDescriptorSets(vk_device, &allocate_info, &set), VK_SUCCESS);
  // The destination is bound from `offset` on, so the shader's word 0 is the texture's first byte
  // and the shader needs no knowledge of the buffer's layout.
  const VkDescriptorBufferInfo buffer_infos[2] = {{staging, 0, length},
                                                  {cache.scaled_resolve_buffer(), offset, length}};
  VkWriteDescriptorSet writes[2] = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffer_infos[i];
  }
  dfn.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);

  ASSERT_TRUE(processor.BeginSubmission(true));
  processor.PushBufferMemoryBarrier(staging, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_HOST_BIT,
                                    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_HOST_WRITE_BIT,
                                    VK_ACCESS_SHADER_READ_BIT);
  // Queues the barrier ahead of the write and marks the range as written. The following load
  // relies on that mark to wait for this data before reading it.
  cache.UseScaledResolveBufferForWrite(offset, length);
  processor.SubmitBarriers(true);
  processor.BindExternalComputePipeline(pipeline);
  auto& commands = processor.deferred_command_buffer();
  commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0,
                                   nullptr);
  const std::uint32_t count = std::uint32_t(length / 4);
  commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
  // Groups of 64 words, rounded up: 4096 words make 64 groups, and one more word would make 65.
  commands.CmdVkDispatch((count + 63) / 64, 1, 1);
  ASSERT_TRUE(processor.EndSubmission(false));
  // The pipeline, descriptors and staging buffer are destroyed right after this, so the GPU has to
  // be finished with them.
  ASSERT_TRUE(processor.AwaitAllQueueOperationsCompletion());
  dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);
  dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
  dfn.vkDestroyBuffer(vk_device, staging, nullptr);
  dfn.vkFreeMemory(vk_device, staging_memory, nullptr);
}

// A scaled 2 x 2 texture loads from the scaled resolve buffer through the
// buffer path, and with storage-image loads on, written directly into a
// storage-capable image with no copy; the texels equal the scaled data.
TEST_F(VulkanTextureLoadTest, ScaledLoadsReadTheScaledResolveBuffer) {
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  // The scale is taken up when the cache is created, so the settings need a new processor. They
  // have to outlive it as well, hence their place at the top of the test.
  Restart();
  ASSERT_TRUE(cache().IsDrawResolutionScaled());
  ASSERT_NE(cache().scaled_resolve_buffer(), VK_NULL_HANDLE);
  // 4 bytes of scaled data for each of the 2^29 bytes of guest memory: 2 GiB at 2 x 2.
  EXPECT_EQ(cache().scaled_resolve_buffer_size(), VkDeviceSize(4) << 29);
  struct Row {
    const char* name;
    bool storage_image_loads;
    bool texel_buffer_loads;
    std::uint32_t width;
    std::uint32_t height;
    VulkanTexture::Usage usage;
    std::size_t copies;
  };
  // The sizes differ on purpose. With equal ones the rows would share a key and could get the
  // texture that an earlier row had already loaded in another way.
  const Row rows[] = {
      {"buffer path", false, false, 32, 32, VulkanTexture::Usage::kTransferDst, 1},
      {"storage image", true, false, 32, 16, VulkanTexture::Usage::kStorageWrite, 0},
      {"texel buffer source", false, true, 64, 16, VulkanTexture::Usage::kTransferDst, 1},
  };
  // Spans all rows, so a pipeline built again by a later row would show in the counts at the end.
  LogCapture log;
  std::mt19937 random(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Changed per row without a Restart, so these two settings take effect at the load itself.
    ScopedSetting storage("vulkan_storage_image_texture_loads",
                          row.storage_image_loads ? "true" : "false");
    ScopedSetting texel_buffer("vulkan_texel_buffer_texture_loads",
                               row.texel_buffer_loads ? "true" : "false");
    KeyDesc desc = {TextureFormat::k_8_8_8_8, row.width, row.height};
    desc.scaled = true;
    VulkanTexture* texture = Texture(desc);
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(texture->key().scaled_resolve, 1u);
    // Holds in all rows, including those that use the buffer path, so the setting and not the
    // image decides which way is taken.
    ASSERT_TRUE(texture->storage_capable());
    std::vector<std::uint32_t> texels(std::size_t(row.width) * 2 * row.height * 2);
    for (std::uint32_t& texel : texels) texel = std::uint32_t(random());
    FillScaledBase(*processor_, cache(), *texture,
                   reinterpret_cast<const std::uint8_t*>(texels.data()), 2);
    bool loaded = false;
    const auto recorded = LoadAndRecord(*texture, loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(texture->usage(), row.usage);
    EXPECT_EQ(Of(recorded, Command::kVkCopyBufferToImage).size(), row.copies);
    // The texel-buffer source is a view of the texture's scaled range.
    EXPECT_EQ(cache().load_source_texel_binding_count(), row.texel_buffer_loads ? 1u : 0u);
    const auto pushes = FullPushes(recorded);
    ASSERT_EQ(pushes.size(), 1u);
    // Scale 2 x 2, tiled, no swap.
    EXPECT_EQ(pushes[0].info, 1u | (2u << 4) | (2u << 7));
    // Block counts are in scaled texels: a width of 32 at scale 2 is pushed as 64.
    EXPECT_EQ(pushes[0].size_blocks[0], row.width * 2);
    EXPECT_EQ(pushes[0].size_blocks[1], row.height * 2);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ToFetchable(*texture);
    const VkImageView view = texture->GetView(false, VulkanTextureCache::kIdentityHostSwizzle);
    ASSERT_NE(view, VK_NULL_HANDLE);
    std::vector<std::array<float, 4>> expected;
    for (std::uint32_t texel : texels) {
      std::uint8_t bytes[4];
      // Takes the bytes in the order they have in memory, the same order in which FillScaledBase
      // copied them, so no swap is involved.
      std::memcpy(bytes, &texel, 4);
      expected.push_back(ExpectedTexel(TextureFormat::k_8_8_8_8, bytes));
    }
    ExpectTexels(Fetch(view, row.width * 2, row.height * 2, 0, 0), expected, 1e-5f);
  }
  // Each run-time variant was built once.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: Storage-image load pipeline created (index 2)", "gpu"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: Texel-buffer load pipeline created (index 2)", "gpu"),
            1);
}

// At 8 bits per texel a guest group holds runs of 8 texels from two rows,
// and each run's scaled texels keep their own bytes of the scaled groups:
// the loader reads every host texel from the byte a resolve gives it.
TEST_F(VulkanTextureLoadTest, ScaledEightBitLoadsReadEveryHostTexelsOwnByte) {
  struct Row {
    const char* scale_x;
    const char* scale_y;
    std::uint32_t width, height;
  };
  // Two of the rows scale a single axis, so exchanging x and y in the address or in the shader
  // constants cannot cancel out.
  const Row rows[] = {{"2", "2", 64, 32}, {"2", "1", 32, 64}, {"1", "2", 32, 32}};
  std::mt19937 random(11);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.scale_x) + " x " + row.scale_y);
    ScopedSetting scale_x("draw_resolution_scale_x", row.scale_x);
    ScopedSetting scale_y("draw_resolution_scale_y", row.scale_y);
    // Storage-image loads are off, so the 8-bit data goes through the buffer path.
    ScopedSetting storage("vulkan_storage_image_texture_loads", "false");
    Restart();
    ASSERT_TRUE(cache().IsDrawResolutionScaled());
    const std::uint32_t sx = cache().draw_resolution_scale_x();
    const std::uint32_t sy = cache().draw_resolution_scale_y();
    KeyDesc desc = {TextureFormat::k_8, row.width, row.height};
    desc.scaled = true;
    VulkanTexture* texture = Texture(desc);
    ASSERT_NE(texture, nullptr);
    ASSERT_EQ(texture->key().scaled_resolve, 1u);
    std::vector<std::uint8_t> texels(std::size_t(row.width) * sx * row.height * sy);
    for (std::uint8_t& texel : texels) texel = std::uint8_t(random());
    // The last argument is the logarithm of the texel size, 0 for one byte.
    FillScaledBase(*processor_, cache(), *texture, texels.data(), 0);
    bool loaded = false;
    const auto recorded = LoadAndRecord(*texture, loaded);
    ASSERT_TRUE(loaded);
    const auto pushes = FullPushes(recorded);
    ASSERT_EQ(pushes.size(), 1u);
    // Scale 2 x 1 gives 1 + 32 + 128 = 0xA1, and scale 1 x 2 gives 1 + 16 + 256 = 0x111.
    EXPECT_EQ(pushes[0].info, 1u | (sx << 4) | (sy << 7));
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ToFetchable(*texture);
    const VkImageView view = texture->GetView(false, VulkanTextureCache::kIdentityHostSwizzle);
    ASSERT_NE(view, VK_NULL_HANDLE);
    std::vector<std::array<float, 4>> expected;
    for (const std::uint8_t& texel : texels) {
      expected.push_back(ExpectedTexel(TextureFormat::k_8, &texel));
    }
    ExpectTexels(Fetch(view, row.width * sx, row.height * sy, 0, 0), expected, 1e-5f);
  }
}

// Scaled loads the direct image write cannot serve fall back to the buffer
// path, each reason logged, at most 8 lines per run.
TEST_F(VulkanTextureLoadTest, StorageImageFallbacksAreLoggedAtMostEightTimes) {
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  ScopedSetting storage("vulkan_storage_image_texture_loads", "true");
  Restart();
  // Begins after Restart and covers all ten loads, of which the last two must add no line.
  LogCapture log;
  // Widths from 32 to 320 give ten different keys, so each round creates and loads a new texture.
  for (std::uint32_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // With mips: not only the base level.
    KeyDesc desc = {TextureFormat::k_8_8_8_8, 32 + 32 * i, 32, DataDimension::k2D, 1, 1};
    desc.scaled = true;
    VulkanTexture* texture = Texture(desc);
    ASSERT_NE(texture, nullptr);
    // Rules out the image itself as the reason for the fallback, leaving the second mip level.
    ASSERT_TRUE(texture->storage_capable());
    bool loaded = false;
    const auto recorded = LoadAndRecord(*texture, loaded);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(texture->usage(), VulkanTexture::Usage::kTransferDst);
    EXPECT_EQ(Of(recorded, Command::kVkCopyBufferToImage).size(), 1u);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
  }
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: storage-image load fallback (levels): load_shader=2, "
                      "storage_capable=true, levels=0..1",
                      "gpu"),
            8);
  // The countdown reaches 0 on the eighth line, so this text appears exactly once.
  EXPECT_EQ(log.Count("levels=0..1, packed=-1, array=1, 0 more logs"), 1);
}

// Guest ranges in the scaled resolve buffer and the barriers between
// resolve writes and reads.
TEST_F(VulkanTextureLoadTest, ScaledResolveRangesAndBarriers) {
  {
    SCOPED_TRACE("unscaled");
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    Restart();
    ASSERT_FALSE(cache().IsDrawResolutionScaled());
    // Preset to nonzero values. At 1 x 1 no range exists and no buffer is made, so both calls
    // report failure.
    std::uint64_t offset = 1, length = 1;
    EXPECT_FALSE(cache().GetScaledResolveRange(0x100000, 0x1000, 12, offset, length));
    EXPECT_FALSE(cache().EnsureScaledResolveMemoryCommitted(0x100000, 0x1000, 12));
    EXPECT_EQ(cache().scaled_resolve_buffer(), VK_NULL_HANDLE);
  }
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  Restart();
  // Lavapipe has no sparse residency: one dedicated buffer.
  EXPECT_FALSE(cache().scaled_resolve_buffer_sparse());
  EXPECT_EQ(cache().scaled_resolve_page_size_log2(), -1);
  struct Range {
    std::uint32_t start, length, alignment_log2;
    bool ok;
    std::uint64_t offset, scaled_length;
  };
  // The scaled range is rounded after scaling, not before: 0x10 guest bytes become 0x40, which
  // alignment to 2^12 raises to 0x1000 and alignment to 2^4 leaves as it is. An empty range
  // succeeds with offset and length 0 wherever it starts. The last row ends exactly at the end of
  // memory and is still valid.
  const Range ranges[] = {
      {0x100000, 0x1000, 12, true, 0x400000, 0x4000},
      {0x100000, 0x10, 12, true, 0x400000, 0x1000},
      {0x100000, 0x10, 4, true, 0x400000, 0x40},
      {0x1234, 0, 12, true, 0, 0},
      // Crossing the end of guest physical memory.
      {0x20000000 - 0x1000, 0x2000, 12, false, 0, 0},
      {0x20000000, 0x1, 0, false, 0, 0},
      {0x20000000 - 0x1000, 0x1000, 12, true, (VkDeviceSize(4) << 29) - 0x4000, 0x4000},
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(range.start);
    // Preset to a value that no row expects, so results left unset would be noticed.
    std::uint64_t offset = 7, length = 7;
    ASSERT_EQ(cache().GetScaledResolveRange(range.start, range.length, range.alignment_log2,
                                            offset, length),
              range.ok);
    // Accepts and refuses the same ranges as the lookup, also without sparse pages to bind.
    EXPECT_EQ(cache().EnsureScaledResolveMemoryCommitted(range.start, range.length,
                                                         range.alignment_log2),
              range.ok);
    // Offset and length are compared for valid ranges only; after a refusal they carry no meaning.
    if (!range.ok) continue;
    EXPECT_EQ(offset, range.offset);
    EXPECT_EQ(length, range.scaled_length);
  }

  // The steps need an open submission to record into, but nothing is dispatched: the barriers
  // alone are examined.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // What the submission's start queued is not the buffer's.
  processor_->SubmitBarriers(true);
  const VkBuffer buffer = cache().scaled_resolve_buffer();
  constexpr VkAccessFlags kRead = VK_ACCESS_SHADER_READ_BIT;
  constexpr VkAccessFlags kReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  struct Step {
    const char* name;
    // With this on, a write gets a barrier only if it overlaps the pending writes. With it off,
    // each further write gets one.
    bool overlap_only;
    bool is_write;
    std::uint64_t offset, length;
    // The barrier expected, none when count is 0.
    std::size_t count;
    std::uint64_t barrier_offset, barrier_size;
    VkAccessFlags src_access, dst_access;
  };
  // The steps build on each other and cannot be reordered. Writes at 0 and 0x2000 widen the
  // pending range to 0 through 0x3000, so the overlapping write at 0x800 and the read after it
  // both name all 0x3000 bytes. Later, writes at 0x10000 and 0x20000 give the hull 0x10000 to
  // 0x21000, a size of 0x11000, gap included.
  const Step steps[] = {
      {"read with nothing written", true, false, 0, 0, 0, 0, 0, 0, 0},
      {"first write: whole buffer after reads", true, true, 0, 0x1000, 1, 0, VK_WHOLE_SIZE, kRead,
       kReadWrite},
      {"disjoint write, overlap only", true, true, 0x2000, 0x1000, 0, 0, 0, 0, 0},
      {"overlapping write", true, true, 0x800, 0x100, 1, 0, 0x3000, kReadWrite, kReadWrite},
      {"read of the pending range", true, false, 0, 0, 1, 0, 0x3000, kReadWrite, kRead},
      {"first write after the read", false, true, 0x10000, 0x1000, 1, 0, VK_WHOLE_SIZE, kRead,
       kReadWrite},
      {"disjoint write, every write", false, true, 0x20000, 0x1000, 1, 0x10000, 0x1000,
       kReadWrite, kReadWrite},
      {"read of the hull", false, false, 0, 0, 1, 0x10000, 0x11000, kReadWrite, kRead},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ScopedSetting overlap("vulkan_scaled_resolve_write_barrier_overlap_only",
                          step.overlap_only ? "true" : "false");
    if (step.is_write) {
      cache().UseScaledResolveBufferForWrite(step.offset, step.length);
      EXPECT_TRUE(cache().scaled_resolve_written());
    } else {
      cache().UseScaledResolveBufferForRead();
      // A read settles the pending writes: the range is emptied, so the next write starts anew
      // with a whole-buffer barrier after reads.
      EXPECT_FALSE(cache().scaled_resolve_written());
      EXPECT_EQ(cache().scaled_resolve_pending_range().second, 0u);
    }
    // Flushed at every step, so that a barrier left over cannot be counted for the next one.
    const auto barriers = SubmittedBufferBarriers();
    ASSERT_EQ(barriers.size(), step.count);
    if (!step.count) continue;
    EXPECT_EQ(barriers[0].buffer, buffer);
    EXPECT_EQ(barriers[0].offset, step.barrier_offset);
    EXPECT_EQ(barriers[0].size, step.barrier_size);
    EXPECT_EQ(barriers[0].srcAccessMask, step.src_access);
    EXPECT_EQ(barriers[0].dstAccessMask, step.dst_access);
  }
  ASSERT_TRUE(processor_->EndSubmission(false));
}

// A 3D texture sampled by 2D fetches: its wrapper holds slice 0, follows
// reloads of the texture and gives each signedness and swizzle its own
// view.
TEST_F(VulkanTextureLoadTest, ThreeDimensionalTexturesWrapSliceZeroAs2D) {
  ASSERT_TRUE(processor_->SetupContext());
  // Four slices, of which the wrapper needs the first; GuestLevelBlocks likewise reads slice 0 of
  // a 3D texture.
  const KeyDesc desc = {TextureFormat::k_8_8_8_8, 32, 16, DataDimension::k3D, 4, 0, true,
                        Endian::k8in32};
  VulkanTexture* texture = Texture(desc);
  ASSERT_NE(texture, nullptr);
  {
    SCOPED_TRACE("setting off");
    // Checked before anything has made a wrapper, since the second expectation needs there to be
    // none.
    ScopedSetting off("gpu_3d_to_2d_texture", "false");
    EXPECT_EQ(texture->GetOrCreate3DAs2DImageView(false, VulkanTextureCache::kIdentityHostSwizzle),
              VK_NULL_HANDLE);
    EXPECT_EQ(texture->wrapper_3d_as_2d(), nullptr);
  }
  // Three bits per component name its source: x from 2, y from 1, z from 0 and w from 3, so red
  // and blue trade places.
  const std::uint32_t kBgra = 2 | (1 << 3) | (0 << 6) | (3 << 9);
  for (std::uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after a reload" : "first load");
    // Another seed in the second round, so a wrapper still holding the old slice would fail the
    // comparison.
    FillGuest(*texture, 40 + round);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(cache().LoadTextureData(*texture));
    // Asked for again after the reload and in the same submission. This call is what brings the
    // new slice into the wrapper.
    const VkImageView view =
        texture->GetOrCreate3DAs2DImageView(false, VulkanTextureCache::kIdentityHostSwizzle);
    ASSERT_NE(view, VK_NULL_HANDLE);
    ASSERT_NE(texture->wrapper_3d_as_2d(), nullptr);
    EXPECT_EQ(texture->GetOrCreate3DAs2DImageView(false, VulkanTextureCache::kIdentityHostSwizzle),
              view);
    const VkImageView swizzled = texture->GetOrCreate3DAs2DImageView(false, kBgra);
    ASSERT_NE(swizzled, VK_NULL_HANDLE);
    EXPECT_NE(swizzled, view);
    const VkImageView signed_view =
        texture->GetOrCreate3DAs2DImageView(true, VulkanTextureCache::kIdentityHostSwizzle);
    ASSERT_NE(signed_view, VK_NULL_HANDLE);
    EXPECT_NE(signed_view, view);
    // Still 3 in the second round: the reload reuses the views and does not add new ones.
    EXPECT_EQ(texture->wrapper_3d_as_2d_view_count(), 3u);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // The wrapper is an image with a usage of its own, so it is the one to transition before
    // Fetch, not the 3D texture.
    cache().TransitionTextureUsage(*texture->wrapper_3d_as_2d(),
                                   VulkanTexture::Usage::kSwapSampled);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));

    const std::vector<std::uint8_t> blocks =
        GuestLevelBlocks(memory_->TranslatePhysical(kBaseAddress), desc,
                         texture->guest_layout().base, desc.width, desc.height);
    // The width is passed as the block stride too, as GuestLevelBlocks packed the rows and a block
    // is one texel.
    const auto expected = ExpectedLevel(blocks, desc.format, desc.width, desc.height, desc.width);
    ExpectTexels(Fetch(view, desc.width, desc.height, 0, 0), expected, 1e-5f);
    std::vector<std::array<float, 4>> expected_bgra;
    for (const auto& texel : expected) {
      // The same texels with red and blue exchanged, as kBgra asks.
      expected_bgra.push_back({texel[2], texel[1], texel[0], texel[3]});
    }
    ExpectTexels(Fetch(swizzled, desc.width, desc.height, 0, 0), expected_bgra, 1e-5f);
  }
}


// The scaled resolve buffer on a device with sparse residency: pages of at
// least 4 MiB, at most 1024 of them, each bound once at its first use, and
// a bit for every page however many there are.
class VulkanScaledResolveSparseTest : public qel::test::VulkanTest {
 protected:
  void TearDown() override {
    Stop();
    VulkanTest::TearDown();
  }
  // Harmless when nothing is running, so both Start and TearDown can call it. The processor goes
  // before the system it was built on.
  void Stop() {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
  }
  void Start(const char* scale) {
    Stop();
    qel::test::StandInPhysicalDevice device = qel::test::StandInPhysicalDevice::Capable(
        "Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // Both features and the queue flag are set, so binding memory page by page has the device
    // support it needs.
    device.features.sparseBinding = VK_TRUE;
    device.features.sparseResidencyBuffer = VK_TRUE;
    device.queue_families[0].queueFlags |= VK_QUEUE_SPARSE_BINDING_BIT;
    VulkanStandIn::Get().SetDevices({device});
    // The old settings restore theirs before the new ones take effect.
    scale_x_.reset();
    scale_y_.reset();
    scale_x_ = std::make_unique<ScopedSetting>("draw_resolution_scale_x", scale);
    scale_y_ = std::make_unique<ScopedSetting>("draw_resolution_scale_y", scale);
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
  }
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }

  // Members are destroyed in reverse order, so guest memory, declared first, outlives the system
  // and the processor that use it.
  qel::test::GuestMemory memory_;
  std::unique_ptr<ScopedSetting> scale_x_, scale_y_;
  std::unique_ptr<TestGraphicsSystem> system_;
  std::unique_ptr<TestCommandProcessor> processor_;
};

TEST_F(VulkanScaledResolveSparseTest, PagesAreBoundOnceAtFirstUse) {
  struct Row {
    const char* scale;
    // Logarithm of the page size: it starts at 22, 4 MiB, and grows until at most 1024 pages cover
    // the buffer. For 12.5 GiB that would take 3200 pages of 4 MiB or 1600 of 8 MiB, so 16 MiB is
    // the first size that fits.
    std::int32_t page_size_log2;
    // 64 pages to a word, rounded up: 512 pages take 8 words, and 800 pages take 13.
    std::size_t bitmap_words;
    // Guest ranges committed in order, and the allocations after each.
    struct Commit {
      std::uint32_t start, length;
      // Running total, not the number added by this commit: it stays put when all the pages
      // touched are already bound.
      std::size_t allocations;
    } commits[4];
  };
  // At scale 2 guest address 0x100000 lands at 0x400000, the start of page 1, so the later
  // 0x200000 bytes from 0 touch pages 0 and 1 and add nothing. At scale 5, 25 bytes per guest
  // byte, the last guest page lies in page 799. The final 1 MiB becomes 25 MiB and touches pages
  // 798 and 799, of which only 798 is new.
  const Row rows[] = {
      // 2 GiB: 4 MiB pages, 512 of them.
      {"2", 22, 8,
       {{0, 0x400, 1}, {0, 0x400, 1}, {0x100000, 0x1000, 2}, {0x0, 0x200000, 2}}},
      // 12.5 GiB: 16 MiB pages, 800 of them, the last word only partly used.
      {"5", 24, 13,
       {{0x1FFFF000, 0x1000, 1}, {0x1FFFF000, 0x1000, 1}, {0, 0x400, 2}, {0x1FF00000, 0x100000, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scale);
    Start(row.scale);
    ASSERT_TRUE(cache().scaled_resolve_buffer_sparse());
    EXPECT_EQ(cache().scaled_resolve_page_size_log2(), row.page_size_log2);
    EXPECT_EQ(cache().scaled_resolve_page_bitmap_words(), row.bitmap_words);
    // Creating the buffer binds no memory; the first allocation comes with the first commit.
    EXPECT_EQ(cache().scaled_resolve_allocation_count(), 0u);
    for (const Row::Commit& commit : row.commits) {
      SCOPED_TRACE(commit.start);
      EXPECT_TRUE(cache().EnsureScaledResolveMemoryCommitted(commit.start, commit.length, 12));
      EXPECT_EQ(cache().scaled_resolve_allocation_count(), commit.allocations);
    }
  }
}

TEST_F(VulkanScaledResolveSparseTest, AFailedPageAllocationIsLoggedAndReported) {
  Start("2");
  // Aims at the very next allocation by counting from the calls made so far, so the allocations
  // during Start do not matter.
  VulkanStandIn::Get().InjectResult("vkAllocateMemory", VulkanStandIn::Get().Uses("vkAllocateMemory") + 1,
                                    VK_ERROR_OUT_OF_DEVICE_MEMORY);
  LogCapture log;
  EXPECT_FALSE(cache().EnsureScaledResolveMemoryCommitted(0x100000, 0x1000, 12));
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "VulkanTextureCache: Failed to allocate sparse memory for the scaled resolve "
                      "buffer",
                      "gpu"),
            1);
  // The failed page is not counted, which agrees with the retry below being allowed to bind it.
  EXPECT_EQ(cache().scaled_resolve_allocation_count(), 0u);
  // Not marked bound: the next use tries again.
  EXPECT_TRUE(cache().EnsureScaledResolveMemoryCommitted(0x100000, 0x1000, 12));
  EXPECT_EQ(cache().scaled_resolve_allocation_count(), 1u);
}

// A scale whose scaled resolve buffer the device cannot allocate without
// sparse residency reduces every cache to 1 x 1, said once.
TEST_F(VulkanTextureLoadTest, UnallocatableScaleFallsBackToOneByOne) {
  struct Row {
    const char* x;
    const char* y;
    bool scaled;
  };
  // Lavapipe: one 2 GiB heap.
  const Row rows[] = {{"3", "2", false}, {"2", "2", true}, {"1", "2", true}};
  // The buffer takes 512 MB times both scales: 3 x 2 needs 3072 MB and exceeds the 2 GiB heap,
  // while 2 x 2 needs 2048 MB and 1 x 2 needs 1024 MB.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.x) + "x" + row.y);
    ScopedSetting scale_x("draw_resolution_scale_x", row.x);
    ScopedSetting scale_y("draw_resolution_scale_y", row.y);
    // Begins before Restart, because the warning comes while the new processor is being set up.
    LogCapture log;
    Restart();
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Vulkan draw resolution scale 3x2 needs a 3072 MB scaled resolve buffer "
                        "the device cannot allocate, reducing to 1x1",
                        "gpu"),
              row.scaled ? 0 : 1);
    // Matches the end of the message alone, so a fallback naming another scale or size would be
    // counted too.
    EXPECT_EQ(log.Count(spdlog::level::warn, "cannot allocate, reducing to 1x1", "gpu"),
              row.scaled ? 0 : 1);
    EXPECT_EQ(cache().IsDrawResolutionScaled(), row.scaled);
    EXPECT_EQ(cache().scaled_resolve_buffer() != VK_NULL_HANDLE, row.scaled);
    // The render target cache has to follow the fallback: with the two caches at different scales,
    // resolves would not match the layout that texture loads expect.
    EXPECT_EQ(processor_->render_target_cache()->draw_resolution_scale_x(),
              row.scaled ? std::uint32_t(std::stoi(row.x)) : 1u);
  }
}

}  // namespace
