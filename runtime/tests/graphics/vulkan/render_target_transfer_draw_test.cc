// Ownership transfers drawn on lavapipe: a source render target whose
// texels an upload wrote is drawn into a destination with the transfer
// pipeline of the pair, and the destination is read back through an EDRAM
// dump and compared with the CPU EDRAM model of the source's words.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/edram_model.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "depth_texels_spirv.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::RenderTargetCache;
using qel::graphics::vulkan::TransferKind;
using qel::graphics::vulkan::TransferPipelineKey;
using qel::graphics::vulkan::TransferShaderKey;
using qel::graphics::vulkan::VulkanRenderTargetCache;
using qel::graphics::xenos::MsaaSamples;
using Usage = VulkanRenderTargetCache::EdramBufferUsage;
using qel::test::ScopedSetting;

constexpr std::uint32_t kBase = 300;

// The host depth a transfer writes for the 24 guest bits `e` in a depth
// format: float24 halved, unorm24 as e / 0xFFFFFF by (e + e * 2^-24) * 2^-24,
// one float higher where d * 16777215 falls below e (the sum ties to even
// at powers of two), so that rounding and truncating hosts both store e.
float HostDepthOf(std::uint32_t format, std::uint32_t e) {
  if (format == std::uint32_t(qel::graphics::xenos::DepthRenderTargetFormat::kD24FS8)) {
    return qel::graphics::xenos::Float20e4To32(e) * 0.5f;
  }
  const float ef = float(e);
  const float sum = ef + ef * (1.0f / 16777216.0f);
  const float d = sum * (1.0f / 16777216.0f);
  return double(d) * 16777215.0 < double(e) ? std::nextafter(d, 2.0f) : d;
}
// The 24-bit code a host storing a float depth in unorm24 writes: by
// rounding d * 16777215 to nearest, or by truncating it; both are allowed.
std::uint32_t Unorm24Stored(float depth, bool truncating) {
  const double scaled = double(depth) * 16777215.0;  // Exact: 24 x 24 bits.
  return std::uint32_t(truncating ? std::floor(scaled) : std::nearbyint(scaled));
}
// The 24 guest bits of a host depth in a depth format.
std::uint32_t GuestDepthOf(std::uint32_t format, float host, bool round) {
  if (format == std::uint32_t(qel::graphics::xenos::DepthRenderTargetFormat::kD24FS8)) {
    return qel::graphics::xenos::Float32To20e4(host * 2.0f, round);
  }
  return std::uint32_t(std::nearbyint(host * 16777215.0f));
}

// Every 24-bit code: the transfers' host depth (the shaders' single-
// precision steps, and the C++ form the clears use, bit for bit) is stored
// as the code by a host that rounds and by one that truncates, and reads
// back as the code with roundEven(d * 16777215) in single precision.
TEST(VulkanTransferHostDepth, EveryUnorm24CodeLandsOnItUnderEitherConversion) {
  std::uint32_t wrong = 0;
  for (std::uint32_t e = 0; e < (1u << 24); ++e) {
    const float d = HostDepthOf(0, e);
    const bool lands = std::bit_cast<std::uint32_t>(qel::graphics::vulkan::Unorm24ToHostDepth(e)) ==
                           std::bit_cast<std::uint32_t>(d) &&
                       Unorm24Stored(d, false) == e && Unorm24Stored(d, true) == e &&
                       GuestDepthOf(0, d, false) == e;
    if (!lands && wrong++ < 6) {
      ADD_FAILURE() << fmt::format(
          "code 0x{:06X}: {:a} (C++ {:a}), stored 0x{:06X} rounded, 0x{:06X} truncated, read "
          "0x{:06X}",
          e, d, qel::graphics::vulkan::Unorm24ToHostDepth(e), Unorm24Stored(d, false),
          Unorm24Stored(d, true), GuestDepthOf(0, d, false));
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(HostDepthOf(0, 0xFFFFFF), 1.0f);
  EXPECT_EQ(HostDepthOf(0, 0), 0.0f);
}

// A host-visible buffer, mapped for its whole life.
struct MappedBuffer {
  const qel::ui::vulkan::VulkanDevice* device = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t type = 0;
  VkDeviceSize allocation = 0;
  std::uint8_t* mapping = nullptr;

  bool Create(const qel::ui::vulkan::VulkanDevice& vulkan_device, VkDeviceSize bytes,
              VkBufferUsageFlags usage) {
    device = &vulkan_device;
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, bytes, usage, qel::ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory,
            &type, &allocation)) {
      return false;
    }
    void* pointer = nullptr;
    if (device->functions().vkMapMemory(device->device(), memory, 0, VK_WHOLE_SIZE, 0,
                                        &pointer) != VK_SUCCESS) {
      return false;
    }
    mapping = static_cast<std::uint8_t*>(pointer);
    return true;
  }
  void Flush() const {
    qel::ui::vulkan::util::FlushMappedMemoryRange(device, memory, type, 0, allocation);
  }
  void Invalidate() const {
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(device, memory, type, 0, allocation);
  }
  ~MappedBuffer() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (mapping) dfn.vkUnmapMemory(device->device(), memory);
    if (buffer != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dfn.vkFreeMemory(device->device(), memory, nullptr);
  }
};

class VulkanRenderTargetTransferDrawTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Depth in D32_SFLOAT_S8_UINT: the driver's float to 24-bit unorm
    // conversion of fragment depth may round either way, a 32-bit float
    // keeps the guest depth exactly.
    qel::test::StandInRealDeviceOverrides overrides;
    if (HideUnorm24Depth()) overrides.optimal_tiling_features[VK_FORMAT_D24_UNORM_S8_UINT] = 0;
    qel::test::VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  void TearDown() override {
    if (depth_texels_pipeline_ != VK_NULL_HANDLE) {
      device().functions().vkDestroyPipeline(device().device(), depth_texels_pipeline_, nullptr);
    }
    if (processor_) processor_->ShutdownContext();
    qel::test::VulkanStandIn::Get().SetRealDeviceOverrides({});
    VulkanCommandProcessorTest::TearDown();
  }
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }
  virtual bool HideUnorm24Depth() const { return true; }

  // Uploads one tile of 80 x 16 texels (of 4 or 8 bytes: texels.size() /
  // 1280 words each) into a 1x colour target and leaves it ready for
  // fragment-shader reads.
  void UploadTile(VulkanRenderTargetCache::VulkanRenderTarget& target,
                  const std::vector<std::uint32_t>& texels, MappedBuffer& staging) {
    ASSERT_TRUE(staging.Create(device(), texels.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    std::memcpy(staging.mapping, texels.data(), texels.size() * 4);
    staging.Flush();
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    processor_->PushImageMemoryBarrier(target.image(), range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    processor_->SubmitBarriers(true);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {80, 16, 1};
    processor_->deferred_command_buffer().CmdVkCopyBufferToImage(
        staging.buffer, target.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    processor_->PushImageMemoryBarrier(
        target.image(), range, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    target.SetUsage(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // Clears the destination to zero and draws the transfer from `source`
  // over its first tile.
  void DrawTransfer(VulkanRenderTargetCache::VulkanRenderTarget& source,
                    VulkanRenderTargetCache::VulkanRenderTarget& dest, TransferShaderKey shader,
                    std::uint32_t address, MappedBuffer& vertices,
                    std::uint32_t stencil_mask = 0, bool clear = true,
                    VkDescriptorSet host_depth_set = VK_NULL_HANDLE,
                    std::uint32_t host_depth_address = 0) {
    const RenderTargetCache::RenderTargetKey key = dest.key();
    VulkanRenderTargetCache::RenderPassKey pass_key;
    pass_key.msaa_samples = key.msaa_samples;
    const RenderTargetCache::RenderTarget* targets[5] = {};
    if (key.is_depth) {
      pass_key.depth_and_color_used = 1;
      pass_key.depth_format = key.resource_format;
      targets[0] = &dest;
    } else {
      pass_key.depth_and_color_used = 2;
      pass_key.set_color_format(
          0, qel::graphics::xenos::ColorRenderTargetFormat(key.resource_format));
      pass_key.color_rts_use_transfer_formats = 1;
      targets[1] = &dest;
    }
    const VkPipeline* pipelines = cache().GetTransferPipelines({pass_key.key, shader});
    ASSERT_NE(pipelines, nullptr);
    const VkRenderPass pass = cache().GetHostRenderTargetsRenderPass(pass_key);
    ASSERT_NE(pass, VkRenderPass(VK_NULL_HANDLE));
    const VulkanRenderTargetCache::Framebuffer* framebuffer =
        cache().GetHostRenderTargetsFramebuffer(pass_key, key.pitch_tiles_at_32bpp, targets);
    ASSERT_NE(framebuffer, nullptr);
    const VkImageAspectFlags aspect =
        key.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                     : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
    const VkPipelineStageFlags stage =
        key.is_depth ? VkPipelineStageFlags(VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                            VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT)
                     : VkPipelineStageFlags(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    const VkAccessFlags access =
        key.is_depth ? VkAccessFlags(VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)
                     : VkAccessFlags(VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
                                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    const VkImageLayout layout = key.is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                              : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    processor_->PushImageMemoryBarrier(dest.image(), {aspect, 0, 1, 0, 1},
                                       VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, stage, 0, access,
                                       VK_IMAGE_LAYOUT_UNDEFINED, layout);
    dest.SetUsage(stage, access, layout);
    processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
        pass, framebuffer, key.is_depth ? dest.view_depth_stencil() : dest.view_color_transfer(),
        key.is_depth);
    auto& commands = processor_->deferred_command_buffer();
    VkClearAttachment clear_attachment = {};
    clear_attachment.aspectMask = aspect;
    VkClearRect rect = {};
    rect.layerCount = 1;
    rect.rect.extent = framebuffer->host_extent;
    if (clear) commands.CmdVkClearAttachments(1, &clear_attachment, 1, &rect);

    // Two triangles over the whole target, in normalized coordinates.
    const float corners[12] = {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1};
    ASSERT_TRUE(vertices.Create(device(), sizeof(corners), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
    std::memcpy(vertices.mapping, corners, sizeof(corners));
    vertices.Flush();
    const auto& kind =
        qel::graphics::vulkan::kTransferKindInfos[shader.kind];
    const VkPipelineLayout pipeline_layout = cache().transfer_pipeline_layout(kind.layout);
    processor_->BindExternalGraphicsPipeline(pipelines[0]);
    const VkExtent2D extent = framebuffer->host_extent;
    const VkViewport viewport = {0, 0, float(extent.width), float(extent.height), 0, 1};
    commands.CmdVkSetViewport(0, 1, &viewport);
    const bool dest_64bpp = !key.is_depth && (key.resource_format == 5 ||
                                              key.resource_format == 7 ||
                                              key.resource_format == 15);
    const std::uint32_t tile_width =
        80u >> ((dest_64bpp ? 1 : 0) + (key.msaa_samples == 2 ? 1 : 0));
    const std::uint32_t tile_height = 16u >> (key.msaa_samples ? 1 : 0);
    const VkRect2D scissor = {{0, 0}, {tile_width, tile_height}};
    commands.CmdVkSetScissor(0, 1, &scissor);
    // Host depth (an image or the EDRAM buffer) takes set 0 and the first
    // push-constant dword where the layout has it.
    const bool with_host_depth =
        (qel::graphics::vulkan::kTransferLayoutInfos[std::uint32_t(kind.layout)]
             .used_push_constant_dwords &
         qel::graphics::vulkan::kTransferUsedPushConstantDwordHostDepthAddress) != 0;
    const VkDescriptorSet sets[2] = {host_depth_set, source.GetDescriptorSetTransferSource()};
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0,
                                     with_host_depth ? 2 : 1, with_host_depth ? sets : sets + 1,
                                     0, nullptr);
    if (with_host_depth) {
      const std::uint32_t constants[2] = {host_depth_address, address};
      commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                  sizeof(constants), constants);
    } else {
      commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4, &address);
    }
    if (kind.output == qel::graphics::vulkan::TransferOutputKind::kStencilBit) {
      commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 4, 4,
                                  &stencil_mask);
      commands.CmdVkSetStencilWriteMask(VK_STENCIL_FACE_FRONT_AND_BACK, stencil_mask);
    }
    const VkDeviceSize offset = 0;
    commands.CmdVkBindVertexBuffers(0, 1, &vertices.buffer, &offset);
    commands.CmdVkDraw(6, 1, 0, 0);
    processor_->SubmitBarriers(true);
  }

  // Uploads one tile of depths and stencils into a 1x depth target (32-bit
  // float depth on this fixture) and leaves it ready for fragment-shader
  // reads.
  void UploadDepthTile(VulkanRenderTargetCache::VulkanRenderTarget& target,
                       const std::vector<float>& depths, const std::vector<std::uint8_t>& stencils,
                       MappedBuffer& staging) {
    ASSERT_TRUE(staging.Create(device(), depths.size() * 4 + stencils.size(),
                               VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    std::memcpy(staging.mapping, depths.data(), depths.size() * 4);
    std::memcpy(staging.mapping + depths.size() * 4, stencils.data(), stencils.size());
    staging.Flush();
    const VkImageSubresourceRange range = {
        VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    processor_->PushImageMemoryBarrier(target.image(), range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    processor_->SubmitBarriers(true);
    VkBufferImageCopy regions[2] = {};
    regions[0].imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    regions[0].imageExtent = {80, 16, 1};
    regions[1] = regions[0];
    regions[1].bufferOffset = depths.size() * 4;
    regions[1].imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    processor_->deferred_command_buffer().CmdVkCopyBufferToImage(
        staging.buffer, target.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, regions);
    processor_->PushImageMemoryBarrier(
        target.image(), range, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    target.SetUsage(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // Leaves a drawn target ready for fragment-shader reads.
  void MakeReadable(VulkanRenderTargetCache::VulkanRenderTarget& target) {
    processor_->PushImageMemoryBarrier(
        target.image(), {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}, target.current_stage_mask(),
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, target.current_access_mask(),
        VK_ACCESS_SHADER_READ_BIT, target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    target.SetUsage(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // Reads the depth of the first tile of a 1x depth target (32-bit floats
  // on this fixture) back into `readback`, through a compute shader (depth
  // targets are not copy sources) writing tile 0 of the EDRAM buffer.
  void DownloadDepthTile(VulkanRenderTargetCache::VulkanRenderTarget& target,
                         MappedBuffer& readback) {
    const VkPipelineLayout layout = cache().dump_pipeline_layout(true);
    if (depth_texels_pipeline_ == VK_NULL_HANDLE) {
      depth_texels_pipeline_ = qel::ui::vulkan::util::CreateComputePipeline(
          &device(), layout, depth_texels_spirv, sizeof(depth_texels_spirv));
    }
    ASSERT_NE(depth_texels_pipeline_, VkPipeline(VK_NULL_HANDLE));
    processor_->PushImageMemoryBarrier(
        target.image(), {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1},
        target.current_stage_mask(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        target.current_access_mask(), VK_ACCESS_SHADER_READ_BIT, target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    target.SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    cache().UseEdramBuffer(Usage::kComputeShaderWrite);
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(depth_texels_pipeline_);
    const VkDescriptorSet sets[] = {cache().edram_storage_buffer_descriptor_set(),
                                    target.GetDescriptorSetTransferSource()};
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0,
                                     nullptr);
    commands.CmdVkDispatch(2, 1, 1);
    cache().MarkEdramBufferModified(
        VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    ASSERT_TRUE(readback.Create(device(), 80 * 16 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    cache().UseEdramBuffer(Usage::kTransferRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, 80 * 16 * 4};
    commands.CmdVkCopyBuffer(cache().edram_buffer(), readback.buffer, 1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
  }
  VkPipeline depth_texels_pipeline_ = VK_NULL_HANDLE;

  // Dumps the destination's first tile into the EDRAM buffer and reads the
  // whole buffer back.
  void DumpAndDownload(VulkanRenderTargetCache::VulkanRenderTarget& target,
                       MappedBuffer& readback) {
    const RenderTargetCache::RenderTargetKey key = target.key();
    const VulkanRenderTargetCache::DumpPipelineKey dump_key(key);
    const VkPipeline pipeline = cache().GetDumpPipeline(dump_key);
    ASSERT_NE(pipeline, VkPipeline(VK_NULL_HANDLE));
    processor_->PushImageMemoryBarrier(
        target.image(),
        {key.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                      : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
         0, 1, 0, 1},
        target.current_stage_mask(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        target.current_access_mask(), VK_ACCESS_SHADER_READ_BIT, target.current_layout(),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    target.SetUsage(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    cache().UseEdramBuffer(Usage::kComputeShaderWrite);
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    const VkPipelineLayout layout = cache().dump_pipeline_layout(key.is_depth);
    const VkDescriptorSet sets[] = {cache().edram_storage_buffer_descriptor_set(),
                                    target.GetDescriptorSetTransferSource()};
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0,
                                     nullptr);
    const bool is_64bpp = dump_key.is_64bpp();
    const std::uint32_t constants[2] = {1u | (is_64bpp ? 2u : 1u) << 10, kBase | kBase << 12};
    commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                constants);
    commands.CmdVkDispatch(is_64bpp ? 1 : 2, 1, 1);
    cache().MarkEdramBufferModified(
        VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    ASSERT_TRUE(readback.Create(device(), cache().edram_buffer_size(),
                                VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    cache().UseEdramBuffer(Usage::kTransferRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, cache().edram_buffer_size()};
    commands.CmdVkCopyBuffer(cache().edram_buffer(), readback.buffer, 1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
  }
};

TEST_F(VulkanRenderTargetTransferDrawTest, DestinationsHoldTheSourceWords) {
  struct Row {
    const char* name;
    TransferKind kind;
    std::uint32_t source_format;
    std::uint32_t dest_format;
    MsaaSamples dest_samples;
    bool dest_is_depth;
    // The destination bits the transfer writes (stencil needs export).
    std::uint32_t compared_bits;
    // Stencil-bit passes: the bit.
    std::uint32_t stencil_bit = 0;
  };
  const Row rows[] = {
      {"32-bit into 64-bit: pixels 2px and 2px + 1", TransferKind::kColorIntoColor, 14, 15,
       MsaaSamples::k1X, false, 0xFFFFFFFF},
      {"1x into 4x: samples of 2x2 source pixels", TransferKind::kColorIntoColor, 14, 14,
       MsaaSamples::k4X, false, 0xFFFFFFFF},
      {"8888 into 8888", TransferKind::kColorIntoColor, 0, 0, MsaaSamples::k1X, false,
       0xFFFFFFFF},
      // The stencil from the source's low byte through the exported
      // stencil reference, read back from the stencil plane by the dump.
      {"colour into D24S8: swapped tile halves", TransferKind::kColorIntoDepth, 0, 0,
       MsaaSamples::k1X, true, 0xFFFFFFFF},
      {"colour into D24FS8: the 20e4 bits kept", TransferKind::kColorIntoDepth, 0, 1,
       MsaaSamples::k1X, true, 0xFFFFFFFF},
      {"8888 into linear 8888_GAMMA: bytes 0 and 255 kept", TransferKind::kColorIntoColor, 0, 1,
       MsaaSamples::k1X, false, 0xFFFFFFFF},
      {"stencil bit 0 from red", TransferKind::kColorIntoStencilBit, 0, 0, MsaaSamples::k1X, true,
       0xFFFFFFFF, 0},
      {"stencil bit 5 from red", TransferKind::kColorIntoStencilBit, 0, 0, MsaaSamples::k1X, true,
       0xFFFFFFFF, 5},
  };
  // Lavapipe exports the stencil reference: depth destinations get the
  // source's stencil, not a separate bit pass.
  ASSERT_TRUE(device().extensions().ext_shader_stencil_export);
  std::uint32_t seed = 700;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetCache::RenderTargetKey source_key;
    source_key.base_tiles = kBase;
    source_key.pitch_tiles_at_32bpp = 1;
    source_key.resource_format = row.source_format;
    RenderTargetCache::RenderTargetKey dest_key;
    dest_key.base_tiles = kBase;
    dest_key.pitch_tiles_at_32bpp = 1;
    dest_key.msaa_samples = std::uint32_t(row.dest_samples);
    dest_key.is_depth = row.dest_is_depth;
    dest_key.resource_format = row.dest_format;
    std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
        cache().CreateRenderTarget(source_key));
    std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(
        cache().CreateRenderTarget(dest_key));
    ASSERT_NE(source_owned, nullptr);
    ASSERT_NE(dest_owned, nullptr);
    auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);
    auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);

    // Source texels: finite floats for k_32_FLOAT, any bytes otherwise.
    std::mt19937 random(seed++);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    std::vector<std::uint32_t> texels(80 * 16);
    for (std::uint32_t& texel : texels) {
      if (row.source_format == 14) {
        texel = std::bit_cast<std::uint32_t>(value(random));
      } else {
        texel = random();
      }
    }

    if (row.dest_format == 1 && !row.dest_is_depth) {
      // Through linear 16-bit storage only the ends of the curve are exact.
      for (std::uint32_t& texel : texels) {
        std::uint32_t bytes = 0;
        for (std::uint32_t i = 0; i < 4; ++i) bytes |= ((texel >> i) & 1) * (0xFFu << (8 * i));
        texel = bytes;
      }
    } else if (row.source_format == 0) {
      // Guest depth 0x123456 (stencil 0x78) and the largest, 0xFFFFFF.
      texels[0] = 0x12345678;
      texels[41] = 0xFFFFFF78;
    }

    TransferShaderKey shader;
    shader.kind = std::uint32_t(row.kind);
    shader.source_format = row.source_format;
    shader.dest_format = row.dest_format;
    shader.dest_samples = std::uint32_t(row.dest_samples);
    const bool dest_64bpp = !row.dest_is_depth && row.dest_format == 15;
    const std::uint32_t address = (dest_64bpp ? 2u : 1u) | 1u << 10;

    MappedBuffer staging, vertices, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadTile(source, texels, staging);
    const bool stencil_pass = row.kind == TransferKind::kColorIntoStencilBit;
    DrawTransfer(source, dest, shader, address, vertices, 1u << row.stencil_bit);
    DumpAndDownload(dest, readback);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();

    // The model: the source's words at their EDRAM addresses.
    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 80; ++x) {
        const std::uint32_t address_words =
            qel::test::EdramSampleAddress(x, y, false, kBase, 1, false, 1, 1);
        std::uint32_t expected = texels[y * 80 + x];
        // Depth keeps the guest depth in bits 8-31 exactly, through either
        // host encoding, and the stencil its low byte.
        if (stencil_pass) {
          // Depth stays cleared; the stencil bit is set where red has it.
          expected &= 1u << row.stencil_bit;
        }
        const std::uint32_t got = result[address_words] & row.compared_bits;
        if (got != expected && mismatches++ < 6) {
          ADD_FAILURE() << fmt::format("sample ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y, got,
                                       expected);
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    source_owned.reset();
    dest_owned.reset();
    cache().ClearCache();
  }
}

// The PWL gamma encode of linear k_8_8_8_8_GAMMA storage (16-bit unorm on
// this host) into k_8_8_8_8, against a single-precision reference of the
// curve's steps.
float PwlEncode(float v) {
  float scale, offset;
  if (v >= 512.0f / 1023.0f) {
    scale = 127.875f;
    offset = 128.0f / 255.0f;
  } else if (v >= 128.0f / 1023.0f) {
    scale = 255.75f;
    offset = 64.0f / 255.0f;
  } else if (v >= 64.0f / 1023.0f) {
    scale = 511.5f;
    offset = 32.0f / 255.0f;
  } else {
    scale = 1023.0f;
    offset = 0.0f;
  }
  return std::trunc(v * scale) * (1.0f / 255.0f) + offset;
}

TEST_F(VulkanRenderTargetTransferDrawTest, GammaStorageIsEncodedIntoTheGuestBytes) {
  ASSERT_TRUE(cache().gamma_render_target_as_unorm16());
  RenderTargetCache::RenderTargetKey source_key;
  source_key.base_tiles = kBase;
  source_key.pitch_tiles_at_32bpp = 1;
  source_key.resource_format = 1;
  RenderTargetCache::RenderTargetKey dest_key = source_key;
  dest_key.resource_format = 0;
  std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
      cache().CreateRenderTarget(source_key));
  std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(cache().CreateRenderTarget(dest_key));
  ASSERT_NE(source_owned, nullptr);
  ASSERT_NE(dest_owned, nullptr);
  auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);
  auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);

  // Linear codes: the ends, the segment starts, and random ones.
  auto code = [](float v) { return std::uint16_t(std::nearbyint(v * 65535.0f)); };
  const std::uint16_t fixed[] = {0, 65535, code(64.0f / 1023), code(128.0f / 1023),
                                 code(512.0f / 1023)};
  std::mt19937 random(77);
  std::vector<std::uint16_t> components(80 * 16 * 4);
  for (std::size_t i = 0; i < components.size(); ++i) {
    components[i] = i < 4 * 8 ? fixed[(i / 4 + i) % 5] : std::uint16_t(random());
  }
  std::vector<std::uint32_t> texels(components.size() / 2);
  std::memcpy(texels.data(), components.data(), components.size() * 2);

  TransferShaderKey shader;
  shader.kind = std::uint32_t(TransferKind::kColorIntoColor);
  shader.source_format = 1;
  shader.dest_format = 0;
  MappedBuffer staging, vertices, readback;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  UploadTile(source, texels, staging);
  DrawTransfer(source, dest, shader, 1u | 1u << 10, vertices);
  DumpAndDownload(dest, readback);
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  readback.Invalidate();

  const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
  std::size_t mismatches = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      const std::uint16_t* c = &components[(y * 80 + x) * 4];
      std::uint32_t expected = 0;
      for (std::uint32_t i = 0; i < 4; ++i) {
        float v = float(c[i]) / 65535.0f;
        // The stored linear value is encoded from one unorm16 step higher.
        if (i < 3) v = PwlEncode(std::min(v + 1.0f / 65535.0f, 1.0f));
        expected |= std::uint32_t(v * 255.0f + 0.5f) << (8 * i);
      }
      const std::uint32_t got =
          result[qel::test::EdramSampleAddress(x, y, false, kBase, 1, false, 1, 1)];
      if (got != expected && mismatches++ < 6) {
        ADD_FAILURE() << fmt::format("pixel ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y, got,
                                     expected);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The documented points: 0 and 1 kept, 64/1023 to 64/255, 512/1023 to
  // 192/255.
  EXPECT_EQ(std::uint32_t(PwlEncode(float(fixed[2]) / 65535.0f) * 255.0f + 0.5f), 64u);
  EXPECT_EQ(std::uint32_t(PwlEncode(float(fixed[4]) / 65535.0f) * 255.0f + 0.5f), 192u);
  source_owned.reset();
  dest_owned.reset();
}

// Every 8-bit code stored in linear k_8_8_8_8_GAMMA storage (16-bit unorm
// on this host) as the nearest unorm16 to its point on the curve, which is
// what a transfer from k_8_8_8_8 or a guest draw leaves, comes back as that
// code through every path that encodes the storage: a colour transfer into
// k_8_8_8_8, the guest word into k_32_FLOAT, depth and stencil bits, and a
// dump; and k_8_8_8_8 codes through a transfer into the gamma storage and a
// dump. The float product of a code's own point can land just under the
// code, which the truncating encode would lower by one.
TEST_F(VulkanRenderTargetTransferDrawTest, GammaStorageOfEveryCodeGivesTheCodeBack) {
  ASSERT_TRUE(cache().gamma_render_target_as_unorm16());
  struct Row {
    const char* name;
    // Dumped without a transfer when false.
    bool transfer;
    TransferKind kind;
    std::uint32_t source_format;
    std::uint32_t dest_format;
    bool dest_is_depth;
  };
  const Row rows[] = {
      {"gamma storage dumped", false, TransferKind::kColorIntoColor, 1, 1, false},
      {"into k_8_8_8_8", true, TransferKind::kColorIntoColor, 1, 0, false},
      {"into k_32_FLOAT as the guest word", true, TransferKind::kColorIntoColor, 1, 14, false},
      {"into D24S8 depth", true, TransferKind::kColorIntoDepth, 1, 0, true},
      {"stencil bit 0 from red", true, TransferKind::kColorIntoStencilBit, 1, 0, true},
      {"k_8_8_8_8 into gamma storage, dumped", true, TransferKind::kColorIntoColor, 0, 1, false},
  };
  std::mt19937 random(4242);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetCache::RenderTargetKey source_key;
    source_key.base_tiles = kBase;
    source_key.pitch_tiles_at_32bpp = 1;
    source_key.resource_format = row.source_format;
    RenderTargetCache::RenderTargetKey dest_key = source_key;
    dest_key.is_depth = row.dest_is_depth;
    dest_key.resource_format = row.dest_format;
    std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
        cache().CreateRenderTarget(source_key));
    std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(
        row.transfer ? cache().CreateRenderTarget(dest_key) : nullptr);
    ASSERT_NE(source_owned, nullptr);
    ASSERT_TRUE(!row.transfer || dest_owned);
    auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);

    // Per pixel, red, green and blue take every code over the tile; alpha
    // any code below 0x7F (unorm16 code * 257 is exact; below 0x7F keeps
    // k_32_FLOAT words off the NaN patterns).
    std::vector<std::uint32_t> words(80 * 16);
    std::vector<std::uint32_t> texels;
    for (std::uint32_t index = 0; index < 80 * 16; ++index) {
      std::uint32_t word = (std::uint32_t(random()) % 0x7F) << 24;
      for (std::uint32_t i = 0; i < 3; ++i) {
        word |= ((index * (2 * i + 1) + 85 * i) & 0xFF) << (8 * i);
      }
      words[index] = word;
      if (row.source_format == 0) {
        texels.push_back(word);
        continue;
      }
      std::uint16_t texel[4];
      for (std::uint32_t i = 0; i < 3; ++i) {
        const float linear =
            qel::graphics::xenos::PWLGammaToLinear(float((word >> (8 * i)) & 0xFF) / 255.0f);
        texel[i] = std::uint16_t(std::lround(linear * 65535.0f));
      }
      texel[3] = std::uint16_t((word >> 24) * 257);
      std::uint32_t pair[2];
      std::memcpy(pair, texel, sizeof(texel));
      texels.insert(texels.end(), pair, pair + 2);
    }

    TransferShaderKey shader;
    shader.kind = std::uint32_t(row.kind);
    shader.source_format = row.source_format;
    shader.dest_format = row.dest_format;
    MappedBuffer staging, vertices, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadTile(source, texels, staging);
    const bool stencil_pass = row.kind == TransferKind::kColorIntoStencilBit;
    if (row.transfer) {
      auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);
      DrawTransfer(source, dest, shader, 1u | 1u << 10, vertices, 1);
      DumpAndDownload(dest, readback);
    } else {
      DumpAndDownload(source, readback);
    }
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();

    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 80; ++x) {
        std::uint32_t expected = words[y * 80 + x];
        std::uint32_t compared = 0xFFFFFFFF;
        if (stencil_pass) {
          // Depth stays cleared; stencil bit 0 is set where red has it.
          expected &= 1;
        } else if (row.dest_is_depth) {
          // Green, blue and alpha are the depth; the stencil needs export.
          compared = 0xFFFFFF00;
          expected &= compared;
        }
        const std::uint32_t got =
            result[qel::test::EdramSampleAddress(x, y, false, kBase, 1, false, 1, 1)] &
            compared;
        if (got != expected && mismatches++ < 6) {
          ADD_FAILURE() << fmt::format("pixel ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y, got,
                                       expected);
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    source_owned.reset();
    dest_owned.reset();
    cache().ClearCache();
  }
}

// A 4x target filled by a transfer from 1x words gives them back to a 1x
// target: each 1x pixel reads sample (px & 1) | (py & 1) << 1 of 4x pixel
// (px / 2, py / 2). The 1x-into-4x half is checked on its own above.
TEST_F(VulkanRenderTargetTransferDrawTest, FourSamplesIntoOneGiveTheWordsBack) {
  RenderTargetCache::RenderTargetKey one_key;
  one_key.base_tiles = kBase;
  one_key.pitch_tiles_at_32bpp = 1;
  one_key.resource_format = 14;
  RenderTargetCache::RenderTargetKey four_key = one_key;
  four_key.msaa_samples = std::uint32_t(MsaaSamples::k4X);
  std::unique_ptr<RenderTargetCache::RenderTarget> first_owned(cache().CreateRenderTarget(one_key));
  std::unique_ptr<RenderTargetCache::RenderTarget> four_owned(cache().CreateRenderTarget(four_key));
  std::unique_ptr<RenderTargetCache::RenderTarget> last_owned(cache().CreateRenderTarget(one_key));
  ASSERT_NE(first_owned, nullptr);
  ASSERT_NE(four_owned, nullptr);
  ASSERT_NE(last_owned, nullptr);
  auto& first = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*first_owned);
  auto& four = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*four_owned);
  auto& last = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*last_owned);

  std::mt19937 random(91);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::vector<std::uint32_t> texels(80 * 16);
  for (std::uint32_t& texel : texels) texel = std::bit_cast<std::uint32_t>(value(random));

  TransferShaderKey up;
  up.kind = std::uint32_t(TransferKind::kColorIntoColor);
  up.source_format = 14;
  up.dest_format = 14;
  up.dest_samples = std::uint32_t(MsaaSamples::k4X);
  TransferShaderKey down = up;
  down.source_samples = std::uint32_t(MsaaSamples::k4X);
  down.dest_samples = std::uint32_t(MsaaSamples::k1X);
  const std::uint32_t address = 1u | 1u << 10;
  MappedBuffer staging, vertices_up, vertices_down, readback;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  UploadTile(first, texels, staging);
  DrawTransfer(first, four, up, address, vertices_up);
  MakeReadable(four);
  DrawTransfer(four, last, down, address, vertices_down);
  DumpAndDownload(last, readback);
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  readback.Invalidate();
  const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
  std::size_t mismatches = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      const std::uint32_t got =
          result[qel::test::EdramSampleAddress(x, y, false, kBase, 1, false, 1, 1)];
      if (got != texels[y * 80 + x] && mismatches++ < 6) {
        ADD_FAILURE() << fmt::format("pixel ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y, got,
                                     texels[y * 80 + x]);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(VulkanRenderTargetTransferDrawTest, DepthSourcesGiveTheirGuestWords) {
  struct Row {
    const char* name;
    TransferKind kind;
    std::uint32_t source_format;
    std::uint32_t dest_format;
    bool dest_is_depth;
    std::uint32_t stencil_bit;
  };
  const Row rows[] = {
      {"D24S8 into k_32_FLOAT: swapped halves", TransferKind::kDepthIntoColor, 0, 14, false, 0},
      {"D24FS8 into k_32_FLOAT: swapped halves", TransferKind::kDepthIntoColor, 1, 14, false, 0},
      {"D24S8 into D24S8: depth kept", TransferKind::kDepthIntoDepth, 0, 0, true, 0},
      {"D24S8 into D24FS8: the bits as 20e4", TransferKind::kDepthIntoDepth, 0, 1, true, 0},
      {"D24FS8 into D24S8: the bits as unorm", TransferKind::kDepthIntoDepth, 1, 0, true, 0},
      {"D24FS8 into D24FS8: depth kept", TransferKind::kDepthIntoDepth, 1, 1, true, 0},
      {"stencil bit 3", TransferKind::kDepthIntoStencilBit, 0, 0, true, 3},
      {"stencil bit 7", TransferKind::kDepthIntoStencilBit, 0, 0, true, 7},
  };
  std::uint32_t seed = 900;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetCache::RenderTargetKey source_key;
    source_key.base_tiles = kBase;
    source_key.pitch_tiles_at_32bpp = 1;
    source_key.is_depth = 1;
    source_key.resource_format = row.source_format;
    RenderTargetCache::RenderTargetKey dest_key = source_key;
    dest_key.is_depth = row.dest_is_depth;
    dest_key.resource_format = row.dest_format;
    std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
        cache().CreateRenderTarget(source_key));
    std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(
        cache().CreateRenderTarget(dest_key));
    ASSERT_NE(source_owned, nullptr);
    ASSERT_NE(dest_owned, nullptr);
    auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);
    auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);

    // Host depths of guest depths, so the guest words are known exactly.
    std::mt19937 random(seed++);
    std::vector<float> depths(80 * 16);
    std::vector<std::uint8_t> stencils(80 * 16);
    std::vector<std::uint32_t> model(qel::test::kEdramModelDwords, 0);
    for (std::uint32_t y = 0; y < 16; ++y) {
      for (std::uint32_t x = 0; x < 80; ++x) {
        const std::uint32_t e = random() & 0xFFFFFF;
        const std::uint32_t i = y * 80 + x;
        depths[i] = HostDepthOf(row.source_format, e);
        stencils[i] = std::uint8_t(random());
        ASSERT_EQ(GuestDepthOf(row.source_format, depths[i], cache().depth_float24_round()), e);
        std::uint32_t word = e << 8 | stencils[i];
        if (row.kind == TransferKind::kDepthIntoStencilBit) {
          word = stencils[i] & (1u << row.stencil_bit);
        }
        model[qel::test::EdramSampleAddress(x, y, false, kBase, 1, true, 1, 1)] = word;
      }
    }

    TransferShaderKey shader;
    shader.kind = std::uint32_t(row.kind);
    shader.source_format = row.source_format;
    shader.dest_format = row.dest_format;
    MappedBuffer staging, vertices, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    UploadDepthTile(source, depths, stencils, staging);
    DrawTransfer(source, dest, shader, 1u | 1u << 10, vertices, 1u << row.stencil_bit);
    DumpAndDownload(dest, readback);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();

    const auto* result = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::uint32_t i = kBase * 1280; i < (kBase + 1) * 1280; ++i) {
      const std::uint32_t got = result[i];
      if (got != model[i] && mismatches++ < 6) {
        ADD_FAILURE() << fmt::format("dword {} (column {}): 0x{:08X}, expected 0x{:08X}",
                                     i - kBase * 1280, i % 80, got, model[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    source_owned.reset();
    dest_owned.reset();
    cache().ClearCache();
  }
}

// Guest depths into D24S8 (32-bit float host depth on this fixture): the
// host depth of every 24-bit value converts back to that value, the edges
// and odd values below 2^23 (which a plain e * 2^-24 lowers by one)
// included, read back from the depth image and through a dump.
TEST_F(VulkanRenderTargetTransferDrawTest, UnormDepthRoundTripsEveryEdgeValue) {
  RenderTargetCache::RenderTargetKey source_key;
  source_key.base_tiles = kBase;
  source_key.pitch_tiles_at_32bpp = 1;
  RenderTargetCache::RenderTargetKey dest_key = source_key;
  dest_key.is_depth = 1;
  std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
      cache().CreateRenderTarget(source_key));
  std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(cache().CreateRenderTarget(dest_key));
  ASSERT_NE(source_owned, nullptr);
  ASSERT_NE(dest_owned, nullptr);
  auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);
  auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);

  const std::uint32_t edges[] = {0,        1,        2,        3,        5,        0x101,
                                 0x3FFFFF, 0x400000, 0x400001, 0x555555, 0x7FFFFD, 0x7FFFFF,
                                 0x800000, 0x800001, 0xAAAAAB, 0xFFFFFD, 0xFFFFFE, 0xFFFFFF};
  // The edges first, every power of two (where the sum ties), then random
  // odd values below 2^23 and anything.
  std::mt19937 random(1234);
  std::vector<std::uint32_t> depths(80 * 16);
  for (std::size_t i = 0; i < depths.size(); ++i) {
    if (i < std::size(edges)) {
      depths[i] = edges[i];
    } else if (i < std::size(edges) + 24) {
      depths[i] = 1u << (i - std::size(edges));
    } else if (i % 2) {
      depths[i] = (random() & 0x7FFFFF) | 1;
    } else {
      depths[i] = random() & 0xFFFFFF;
    }
  }
  // k_8_8_8_8 texels holding the words; colour into depth swaps the tile
  // halves, so host pixel x takes source pixel (x + 40) % 80.
  std::vector<std::uint32_t> texels(80 * 16);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      texels[y * 80 + (x + 40) % 80] = depths[y * 80 + x] << 8 | (x & 0xFF);
    }
  }
  TransferShaderKey shader;
  shader.kind = std::uint32_t(TransferKind::kColorIntoDepth);
  MappedBuffer staging, vertices, depth_readback, readback;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  UploadTile(source, texels, staging);
  DrawTransfer(source, dest, shader, 1u | 1u << 10, vertices);
  DownloadDepthTile(dest, depth_readback);
  DumpAndDownload(dest, readback);
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  depth_readback.Invalidate();
  readback.Invalidate();

  const auto* host = reinterpret_cast<const float*>(depth_readback.mapping);
  const auto* dumped = reinterpret_cast<const std::uint32_t*>(readback.mapping);
  std::size_t mismatches = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      const std::uint32_t e = depths[y * 80 + x];
      const float h = host[y * 80 + x];
      const std::uint32_t word = dumped[qel::test::EdramSampleAddress(
          (x + 40) % 80, y, false, kBase, 1, false, 1, 1)];
      // The float is what a unorm24 attachment would take: it must give e
      // to a host that rounds and to one that truncates.
      if ((std::bit_cast<std::uint32_t>(h) != std::bit_cast<std::uint32_t>(HostDepthOf(0, e)) ||
           GuestDepthOf(0, h, false) != e || Unorm24Stored(h, false) != e ||
           Unorm24Stored(h, true) != e || word >> 8 != e) &&
          mismatches++ < 6) {
        ADD_FAILURE() << fmt::format(
            "pixel ({}, {}): guest depth 0x{:06X}, host depth {:a} (converts to 0x{:06X}, "
            "stored as 0x{:06X} rounded, 0x{:06X} truncated), dumped 0x{:06X}",
            x, y, e, h, GuestDepthOf(0, h, false), Unorm24Stored(h, false),
            Unorm24Stored(h, true), word >> 8);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Transfers with host depth (kinds 6-9: from a host depth image or from the
// host depth the EDRAM buffer stored) keep the host depth exactly where it
// converts to the guest depth and write the guest depth's own host depth
// elsewhere; read back from the depth image, where kept and replaced values
// differ.
TEST_F(VulkanRenderTargetTransferDrawTest, HostDepthIsKeptOnlyWhereItGivesTheGuestDepth) {
  struct Row {
    const char* name;
    TransferKind kind;
    bool source_is_color;
    std::uint32_t source_format;
    std::uint32_t dest_format;
    bool host_depth_in_buffer;
  };
  const Row rows[] = {
      {"colour, host depth image, into D24S8", TransferKind::kColorWithHostDepthIntoDepth, true,
       0, 0, false},
      {"colour, host depth image, into D24FS8", TransferKind::kColorWithHostDepthIntoDepth, true,
       0, 1, false},
      {"D24FS8, host depth image, into D24S8", TransferKind::kDepthWithHostDepthIntoDepth, false,
       1, 0, false},
      {"D24S8, host depth image, into D24FS8", TransferKind::kDepthWithHostDepthIntoDepth, false,
       0, 1, false},
      {"colour, stored host depth, into D24S8", TransferKind::kColorWithHostDepthCopyIntoDepth,
       true, 0, 0, true},
      {"colour, stored host depth, into D24FS8", TransferKind::kColorWithHostDepthCopyIntoDepth,
       true, 0, 1, true},
      {"D24FS8, stored host depth, into D24S8", TransferKind::kDepthWithHostDepthCopyIntoDepth,
       false, 1, 0, true},
      {"D24S8, stored host depth, into D24FS8", TransferKind::kDepthWithHostDepthCopyIntoDepth,
       false, 0, 1, true},
  };
  const bool round = cache().depth_float24_round();
  // The host depth store writes a target's depth as if its base were tile 0;
  // the tile offset of `host_depth_address` (0 when the destination reads
  // its own stored depth) moves the reads, here to tile 500.
  constexpr std::uint32_t kHostDepthTile = 500;
  std::uint32_t seed = 1700;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetCache::RenderTargetKey source_key;
    source_key.base_tiles = kBase;
    source_key.pitch_tiles_at_32bpp = 1;
    source_key.is_depth = !row.source_is_color;
    source_key.resource_format = row.source_format;
    RenderTargetCache::RenderTargetKey dest_key = source_key;
    dest_key.is_depth = 1;
    dest_key.resource_format = row.dest_format;
    std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
        cache().CreateRenderTarget(source_key));
    std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(
        cache().CreateRenderTarget(dest_key));
    std::unique_ptr<RenderTargetCache::RenderTarget> host_owned(
        cache().CreateRenderTarget(dest_key));
    ASSERT_NE(source_owned, nullptr);
    ASSERT_NE(dest_owned, nullptr);
    ASSERT_NE(host_owned, nullptr);
    auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);
    auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);
    auto& host_target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*host_owned);

    // Per host pixel: the guest bits, and a host depth that gives them
    // (the exact one, or a neighbouring float in the same code), or one
    // that gives another code.
    std::mt19937 random(seed++);
    std::vector<std::uint32_t> guest(80 * 16);
    std::vector<float> host_depths(80 * 16), expected(80 * 16);
    std::size_t kept_distinct = 0, replaced = 0;
    for (std::size_t i = 0; i < guest.size(); ++i) {
      // Away from the ends, so both neighbours exist in both formats.
      const std::uint32_t e = 0x1000 + random() % 0xFFD000;
      guest[i] = e;
      const float exact = HostDepthOf(row.dest_format, e);
      float h = exact;
      switch (i % 3) {
        case 0:
          for (float neighbour : {std::nextafter(exact, 1.0f), std::nextafter(exact, 0.0f)}) {
            if (GuestDepthOf(row.dest_format, neighbour, round) == e) {
              h = neighbour;
              break;
            }
          }
          break;
        case 1:
          break;
        default:
          h = HostDepthOf(row.dest_format, e + 1 + (random() & 1) * 0x100);
          break;
      }
      host_depths[i] = h;
      const bool kept = GuestDepthOf(row.dest_format, h, round) == e;
      expected[i] = kept ? h : exact;
      kept_distinct += kept && h != exact;
      replaced += !kept;
    }
    // The rows must tell kept values from replaced ones.
    ASSERT_GT(kept_distinct, 100u);
    ASSERT_GT(replaced, 100u);

    MappedBuffer source_staging, host_staging, vertices, readback;
    ASSERT_TRUE(processor_->BeginSubmission(true));
    if (row.source_is_color) {
      // k_8_8_8_8 words; colour into depth swaps the tile halves.
      std::vector<std::uint32_t> texels(80 * 16);
      for (std::uint32_t y = 0; y < 16; ++y) {
        for (std::uint32_t x = 0; x < 80; ++x) {
          texels[y * 80 + (x + 40) % 80] = guest[y * 80 + x] << 8 | std::uint8_t(random());
        }
      }
      UploadTile(source, texels, source_staging);
    } else {
      std::vector<float> depths(80 * 16);
      std::vector<std::uint8_t> stencils(80 * 16);
      for (std::size_t i = 0; i < depths.size(); ++i) {
        depths[i] = HostDepthOf(row.source_format, guest[i]);
        ASSERT_EQ(GuestDepthOf(row.source_format, depths[i], round), guest[i]);
        stencils[i] = std::uint8_t(random());
      }
      UploadDepthTile(source, depths, stencils, source_staging);
    }
    VkDescriptorSet host_depth_set;
    std::uint32_t host_depth_address = 1u | 1u << 10;
    if (row.host_depth_in_buffer) {
      // The host depth store's layout: one float per sample, 80 x 16 per
      // tile, the columns unswapped.
      ASSERT_TRUE(host_staging.Create(device(), host_depths.size() * 4,
                                      VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
      std::memcpy(host_staging.mapping, host_depths.data(), host_depths.size() * 4);
      host_staging.Flush();
      cache().UseEdramBuffer(Usage::kTransferWrite);
      processor_->SubmitBarriers(true);
      const VkBufferCopy region = {0, VkDeviceSize(kHostDepthTile) * 1280 * 4,
                                   host_depths.size() * 4};
      processor_->deferred_command_buffer().CmdVkCopyBuffer(host_staging.buffer,
                                                            cache().edram_buffer(), 1, &region);
      cache().UseEdramBuffer(Usage::kFragmentShaderRead);
      host_depth_set = cache().edram_storage_buffer_descriptor_set();
      host_depth_address |= kHostDepthTile << 20;
    } else {
      UploadDepthTile(host_target, host_depths, std::vector<std::uint8_t>(80 * 16, 0),
                      host_staging);
      host_depth_set = host_target.GetDescriptorSetTransferSource();
    }
    TransferShaderKey shader;
    shader.kind = std::uint32_t(row.kind);
    shader.source_format = row.source_format;
    shader.dest_format = row.dest_format;
    DrawTransfer(source, dest, shader, 1u | 1u << 10, vertices, 0, true, host_depth_set,
                 host_depth_address);
    DownloadDepthTile(dest, readback);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();

    const auto* result = reinterpret_cast<const float*>(readback.mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (std::bit_cast<std::uint32_t>(result[i]) != std::bit_cast<std::uint32_t>(expected[i]) &&
          mismatches++ < 6) {
        ADD_FAILURE() << fmt::format(
            "pixel ({}, {}): {:a}, expected {:a} (guest 0x{:06X}, host {:a} gives 0x{:06X})",
            i % 80, i / 80, result[i], expected[i], guest[i], host_depths[i],
            GuestDepthOf(row.dest_format, host_depths[i], round));
      }
    }
    EXPECT_EQ(mismatches, 0u);
    source_owned.reset();
    dest_owned.reset();
    host_owned.reset();
    cache().ClearCache();
  }
}

}  // namespace

namespace {

// The same draws with kD24S8 in the device's own D24_UNORM_S8_UINT.
class VulkanRenderTargetTransferDrawUnorm24Test : public VulkanRenderTargetTransferDrawTest {
 protected:
  bool HideUnorm24Depth() const override { return false; }
};

// The two ways a host may sample unorm24 code c as a float: the nearest
// float to c / 0xFFFFFF, or the single-precision product
// float(c) * float(1 / 0xFFFFFF), which is up to 2^-23 relative above it.
float Unorm24SampledNearest(std::uint32_t code) { return float(double(code) / 16777215.0); }
float Unorm24SampledAsSingleProduct(std::uint32_t code) {
  const volatile float scale = 1.0f / 16777215.0f;
  return float(code) * scale;
}

// Guest depths through a colour-into-depth transfer into a real unorm24
// attachment: the depth read back from the image is, for every pixel, the
// sampled form of exactly the code written (the two sampling forms tell
// codes apart, so a code stored one off matches neither). The way back out
// of the image, d * 16777215 rounded by the dump, follows the sampling:
// with the single product it comes back one higher for part of the codes.
TEST_F(VulkanRenderTargetTransferDrawUnorm24Test, UnormDepthCodesAreStoredExactly) {
  if (!cache().depth_unorm24_supported()) {
    GTEST_SKIP() << "the device has no D24_UNORM_S8_UINT attachments";
  }
  RenderTargetCache::RenderTargetKey source_key;
  source_key.base_tiles = kBase;
  source_key.pitch_tiles_at_32bpp = 1;
  RenderTargetCache::RenderTargetKey dest_key = source_key;
  dest_key.is_depth = 1;
  std::unique_ptr<RenderTargetCache::RenderTarget> source_owned(
      cache().CreateRenderTarget(source_key));
  std::unique_ptr<RenderTargetCache::RenderTarget> dest_owned(cache().CreateRenderTarget(dest_key));
  ASSERT_NE(source_owned, nullptr);
  ASSERT_NE(dest_owned, nullptr);
  auto& source = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*source_owned);
  auto& dest = static_cast<VulkanRenderTargetCache::VulkanRenderTarget&>(*dest_owned);

  // The ends and every power of two, then random codes.
  std::mt19937 random(2424);
  std::vector<std::uint32_t> depths(80 * 16);
  for (std::size_t i = 0; i < depths.size(); ++i) {
    if (i < 24) {
      depths[i] = 1u << i;
    } else if (i < 26) {
      depths[i] = i == 24 ? 0 : 0xFFFFFF;
    } else {
      depths[i] = random() & 0xFFFFFF;
    }
  }
  std::vector<std::uint32_t> texels(80 * 16);
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      texels[y * 80 + (x + 40) % 80] = depths[y * 80 + x] << 8 | (x & 0xFF);
    }
  }
  TransferShaderKey shader;
  shader.kind = std::uint32_t(TransferKind::kColorIntoDepth);
  MappedBuffer staging, vertices, depth_readback, readback;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  UploadTile(source, texels, staging);
  DrawTransfer(source, dest, shader, 1u | 1u << 10, vertices);
  DownloadDepthTile(dest, depth_readback);
  DumpAndDownload(dest, readback);
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  depth_readback.Invalidate();
  readback.Invalidate();

  const auto* host = reinterpret_cast<const std::uint32_t*>(depth_readback.mapping);
  const auto* dumped = reinterpret_cast<const std::uint32_t*>(readback.mapping);
  using Sampling = float (*)(std::uint32_t);
  const Sampling samplings[] = {Unorm24SampledNearest, Unorm24SampledAsSingleProduct};
  std::size_t matching[2] = {}, distinct = 0;
  for (std::size_t i = 0; i < depths.size(); ++i) {
    for (std::size_t s = 0; s < 2; ++s) {
      matching[s] += host[i] == std::bit_cast<std::uint32_t>(samplings[s](depths[i]));
    }
    distinct += Unorm24SampledNearest(depths[i]) != Unorm24SampledAsSingleProduct(depths[i]);
  }
  // The rows must tell the two samplings apart, or the check shows nothing.
  ASSERT_GT(distinct, 100u);
  const bool nearest = matching[0] == depths.size();
  EXPECT_TRUE(nearest || matching[1] == depths.size())
      << matching[0] << " pixels as the nearest float, " << matching[1]
      << " as the single product, of " << depths.size();
  const Sampling sampling = nearest ? samplings[0] : samplings[1];
  std::size_t mismatches = 0, raised = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      const std::uint32_t e = depths[y * 80 + x];
      const std::uint32_t back = GuestDepthOf(0, sampling(e), false);
      raised += back != e;
      const std::uint32_t word = dumped[qel::test::EdramSampleAddress(
          (x + 40) % 80, y, false, kBase, 1, false, 1, 1)];
      if (word >> 8 != back && mismatches++ < 6) {
        ADD_FAILURE() << fmt::format("pixel ({}, {}): code 0x{:06X} dumped as 0x{:06X}, "
                                     "expected 0x{:06X}",
                                     x, y, e, word >> 8, back);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Recorded with the results: how many codes this host's sampling raises.
  RecordProperty("unorm24_sampling", nearest ? "nearest float" : "single product");
  RecordProperty("codes_raised_by_sampling", int(raised));
}

}  // namespace
