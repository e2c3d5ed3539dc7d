// The gamma application, FXAA and resolve downscale pipelines of the Vulkan
// command processor run on lavapipe over small known images with known
// ramps and samples; the results are read back and compared with C++ models
// of the lookups, of the filter and of the scaled layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "apply_gamma_vert.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/fxaa_model.h"
#include "qel_test/log_capture.h"
#include "qel_test/scaled_resolve_layout.h"
#include "vulkan_fixture.h"

namespace {

namespace util = qel::ui::vulkan::util;

// The using-declarations make the named creation methods callable from the tests, which need them
// to build the red/blue pipelines that setup leaves out.
class PipelineCommandProcessor : public qel::test::TestCommandProcessor {
 public:
  using TestCommandProcessor::TestCommandProcessor;
  using VulkanCommandProcessor::CreatePresentationShaderModule;
  using VulkanCommandProcessor::CreateSwapRedBlueFallbackComputePipelines;
  using VulkanCommandProcessor::CreateSwapRedBlueFallbackGraphicsPipelines;
};

// Half floats of values in [0, 1] and back.
std::uint16_t ToHalf(float value) {
  // Zero has no leading one bit, so moving its exponent to the half bias below would give -112
  // rather than an encoding of zero.
  if (value == 0.0f) return 0;
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // Moves the exponent from a bias of 127 to one of 15. For 0.75 the stored 126 becomes 14, and
  // with mantissa 0x200 the result is 0x3A00. Nonzero inputs must be at least 2^-14, the smallest
  // normal half.
  const std::int32_t exponent = std::int32_t((bits >> 23) & 0xFF) - 127 + 15;
  // Keeps the top 10 mantissa bits and drops the rest without rounding, so a value that is not
  // exact in a half comes out slightly low.
  const std::uint32_t mantissa = (bits >> 13) & 0x3FF;
  return std::uint16_t((std::uint32_t(exponent) << 10) | mantissa);
}
// The inverse for non-negative halves; the sign bit is not looked at. Normal values are (1024 +
// mantissa) * 2^(exponent - 25), so 0x3A00 gives 1536 / 2048 = 0.75, and exponent zero takes the
// subnormal form without the added 1024.
float FromHalf(std::uint16_t half) {
  const std::uint32_t exponent = (half >> 10) & 0x1F;
  const std::uint32_t mantissa = half & 0x3FF;
  if (exponent == 0) return std::ldexp(float(mantissa), -24);
  return std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
}

// Whether a unorm code of the given bits is what a round-to-nearest store of
// value gives; either neighbour counts where value sits on a rounding tie.
bool UnormMatches(float value, std::uint32_t bits, std::uint32_t code) {
  // Puts the value on the code scale, where 10 bits span 0 to 1023 and 2 bits span 0 to 3.
  const float scaled = std::clamp(value, 0.0f, 1.0f) * float((1u << bits) - 1);
  const float lower = std::floor(scaled);
  // A fraction within 0.01 of one half counts as a tie, because float error in the shader or here
  // could push it either way. At 10 bits 0.5 scales to 511.5, so both 511 and 512 pass.
  if (std::fabs(scaled - lower - 0.5f) < 0.01f) {
    return code == std::uint32_t(lower) || code == std::uint32_t(lower) + 1;
  }
  return code == std::uint32_t(std::lround(scaled));
}

// The same for a color attachment write: lavapipe stores narrower unorm
// attachments through a rounded 16-bit value whose low bits it drops, which
// may give the code below the nearest one.
bool AttachmentUnormMatches(float value, std::uint32_t bits, std::uint32_t code) {
  // For 0.2 at 10 bits this is 13107, which shifted right by 6 gives 204, while the nearest code
  // is 205 (204.6 rounded). Both are accepted.
  const auto wide = std::uint32_t(std::lround(std::clamp(value, 0.0f, 1.0f) * 65535.0f));
  return UnormMatches(value, bits, code) || code == wide >> (16 - bits);
}

// Takes the weights from the shared FXAA model, so the alpha expected of the gamma pipelines and
// the luma fed to FXAA agree.
float Luma(const std::array<float, 3>& rgb) { return qel::test::FxaaLuma(rgb); }

// How a pipeline under test runs.
enum class Kind { kGraphicsGamma, kComputeGamma, kFxaa };

// Plain handles with no destructor, so copies refer to the same Vulkan objects. The fixture's list
// decides when they are destroyed.
struct TestImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Gives the tests a command processor plus images and buffers with two lifetimes. Images from
// MakeImage stay alive until TearDown, while buffers from MakeBuffer last until ReleaseBuffers,
// which Run calls at its end and the downscale test calls after each case. Both are released only
// after the queue work using them has been waited for.
class PresentationPipelinesTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked before its system and device are used.
    if (HasFatalFailure()) return;
    // Creating the derived type here is what makes the cast in pipelines() valid.
    processor_ = std::make_unique<PipelineCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
  }
  void TearDown() override {
    // The processor is null when SetUp stopped early, and the base part still has to be torn down
    // then.
    if (processor_) {
      // Images must not be destroyed while submitted commands may still use them, so the wait
      // comes before the loop.
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      for (const TestImage& image : images_) DestroyImage(image);
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  PipelineCommandProcessor& pipelines() {
    return static_cast<PipelineCommandProcessor&>(*processor_);
  }

  TestImage MakeImage(VkFormat format, std::uint32_t width, std::uint32_t height,
                      VkImageUsageFlags usage) {
    TestImage result;
    result.format = format;
    result.width = width;
    result.height = height;
    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.extent = {width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    image_info.format = format;
    image_info.usage = usage;
    // Failures here are recorded without leaving the function, because one returning a value
    // cannot use the fatal assertions.
    EXPECT_TRUE(util::CreateDedicatedAllocationImage(
        &device(), image_info, util::MemoryPurpose::kDeviceLocal, result.image, result.memory));
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    view_info.image = result.image;
    view_info.format = format;
    EXPECT_EQ(device().functions().vkCreateImageView(device().device(), &view_info, nullptr,
                                                     &result.view),
              VK_SUCCESS);
    // Recorded even when a step above failed, so whatever was created is still destroyed; Vulkan's
    // destroy and free calls accept null handles.
    images_.push_back(result);
    return result;
  }
  void DestroyImage(const TestImage& image) {
    const auto& dfn = device().functions();
    // The view goes before the image it refers to, and the image before the memory bound to it.
    dfn.vkDestroyImageView(device().device(), image.view, nullptr);
    dfn.vkDestroyImage(device().device(), image.image, nullptr);
    dfn.vkFreeMemory(device().device(), image.memory, nullptr);
  }

  // A host-visible buffer; destroyed with the test's buffers.
  VkBuffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, util::MemoryPurpose purpose,
                      void** mapping) {
    Buffer buffer;
    // Besides the handles this stores the memory type and allocation size, which the later flush
    // and invalidate calls need.
    EXPECT_TRUE(util::CreateDedicatedAllocationBuffer(
        &device(), size, usage, purpose, buffer.buffer, buffer.memory, &buffer.type, &buffer.size));
    // The mapping stays in place for the buffer's whole life, so callers can write before a
    // submission and read after it through the same pointer.
    EXPECT_EQ(device().functions().vkMapMemory(device().device(), buffer.memory, 0, VK_WHOLE_SIZE,
                                               0, mapping),
              VK_SUCCESS);
    buffer.mapping = *mapping;
    // Growing the vector may move its elements, so a reference into it holds only until the next
    // MakeBuffer call.
    buffers_.push_back(buffer);
    return buffer.buffer;
  }
  // Call this after the GPU has finished with the buffers. It also invalidates every pointer
  // MakeBuffer handed out, so results must be copied out first.
  void ReleaseBuffers() {
    const auto& dfn = device().functions();
    for (const Buffer& buffer : buffers_) {
      dfn.vkUnmapMemory(device().device(), buffer.memory);
      dfn.vkDestroyBuffer(device().device(), buffer.buffer, nullptr);
      dfn.vkFreeMemory(device().device(), buffer.memory, nullptr);
    }
    buffers_.clear();
  }

  // Runs the pipeline from source into destination (a storage image for a
  // compute pipeline, a color attachment for a graphics one) and returns
  // the destination's bytes. The sets are the gamma ramp set then the
  // source and destination sets of frame slot 0, or the FXAA ones.
  std::vector<std::uint8_t> Run(Kind kind, VkPipeline pipeline, std::uint32_t ramp_set,
                                const TestImage& source, const std::vector<std::uint8_t>& texels,
                                const TestImage& destination, std::uint32_t texel_size_out) {
    const auto& dfn = device().functions();
    const VkDevice vk_device = device().device();
    void* staging_mapping;
    const VkBuffer staging = MakeBuffer(texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                        util::MemoryPurpose::kUpload, &staging_mapping);
    std::memcpy(staging_mapping, texels.data(), texels.size());
    // A reference is enough because its last use comes before the readback buffer is added to the
    // vector.
    const Buffer& staging_buffer = buffers_.back();
    // If the memory is not host-coherent, the texels written above reach the device only after a
    // flush.
    util::FlushMappedMemoryRange(&device(), staging_buffer.memory, staging_buffer.type, 0,
                                 staging_buffer.size);
    // Rows are tightly packed, so a 32 x 16 destination at 4 bytes per texel needs 2048 bytes.
    // Widening the first factor makes the whole product 64-bit.
    const VkDeviceSize readback_size =
        VkDeviceSize(destination.width) * destination.height * texel_size_out;
    void* readback_mapping;
    const VkBuffer readback = MakeBuffer(readback_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                         util::MemoryPurpose::kReadback, &readback_mapping);
    // Taken by value, unlike the staging one, since it is needed again after the submission.
    const Buffer readback_buffer = buffers_.back();

    // Descriptors.
    const VkDescriptorSet source_set = kind == Kind::kFxaa
                                           ? processor_->swap_fxaa_source_descriptor_set(0)
                                           : processor_->swap_source_descriptor_set(0);
    const VkDescriptorSet destination_set =
        kind == Kind::kFxaa ? processor_->swap_fxaa_destination_descriptor_set(0)
                            : processor_->swap_destination_descriptor_set(0);
    // The FXAA source is a combined image and sampler; the gamma source is a sampled image alone,
    // for which the sampler member is ignored.
    const VkDescriptorImageInfo source_info = {
        kind == Kind::kFxaa ? processor_->swap_fxaa_sampler() : VK_NULL_HANDLE, source.view,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorImageInfo destination_info = {VK_NULL_HANDLE, destination.view,
                                                    VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet writes[2] = {};
    writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[0].dstSet = source_set;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = kind == Kind::kFxaa ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                                   : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    writes[0].pImageInfo = &source_info;
    // Starts from the source write to keep the type tag and count, then replaces what differs for
    // the storage image.
    writes[1] = writes[0];
    writes[1].dstSet = destination_set;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[1].pImageInfo = &destination_info;
    // The graphics kind writes its output through the framebuffer, so only the source write is
    // passed and the second entry is ignored.
    dfn.vkUpdateDescriptorSets(vk_device, kind == Kind::kGraphicsGamma ? 1 : 2, writes, 0, nullptr);

    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (kind == Kind::kGraphicsGamma) {
      VkFramebufferCreateInfo framebuffer_info = {};
      framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
      framebuffer_info.renderPass = processor_->swap_apply_gamma_render_pass();
      framebuffer_info.attachmentCount = 1;
      framebuffer_info.pAttachments = &destination.view;
      framebuffer_info.width = destination.width;
      framebuffer_info.height = destination.height;
      framebuffer_info.layers = 1;
      EXPECT_EQ(dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer),
                VK_SUCCESS);
    }

    EXPECT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Images are new in each case and hold nothing worth keeping, so the undefined old layout may
    // discard their contents and there is no earlier access to wait for.
    processor_->PushImageMemoryBarrier(source.image, range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Pushed barriers are gathered first, so they have to be put into the command stream before
    // the copy that depends on them.
    processor_->SubmitBarriers(true);
    // Row length and image height stay zero, which tells Vulkan that the buffer rows are tightly
    // packed at the copy's extent.
    VkBufferImageCopy source_copy = {};
    source_copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    source_copy.imageExtent = {source.width, source.height, 1};
    commands.CmdVkCopyBufferToImage(staging, source.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                    &source_copy);
    const VkPipelineStageFlags use_stage = kind == Kind::kGraphicsGamma
                                               ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT
                                               : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // Makes the copied texels visible to the stage that reads them and moves the image to the
    // layout named in its descriptor.
    processor_->PushImageMemoryBarrier(
        source.image, range, VK_PIPELINE_STAGE_TRANSFER_BIT, use_stage,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // These three describe how the destination was last written, for the barrier before the
    // readback. They start with the compute values, and the graphics branch replaces them.
    VkImageLayout destination_layout = VK_IMAGE_LAYOUT_GENERAL;
    VkPipelineStageFlags written_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    VkAccessFlags written_access = VK_ACCESS_SHADER_WRITE_BIT;
    if (kind != Kind::kGraphicsGamma) {
      processor_->PushImageMemoryBarrier(
          destination.image, range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, VK_ACCESS_SHADER_WRITE_BIT,
          VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    }
    processor_->SubmitBarriers(true);

    const std::uint32_t size[2] = {destination.width, destination.height};
    if (kind == Kind::kGraphicsGamma) {
      // The render pass starts from an undefined layout and leaves the
      // image a color attachment.
      VkRenderPassBeginInfo begin_info = {};
      begin_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
      begin_info.renderPass = processor_->swap_apply_gamma_render_pass();
      begin_info.framebuffer = framebuffer;
      begin_info.renderArea.extent = {destination.width, destination.height};
      commands.CmdVkBeginRenderPass(&begin_info, VK_SUBPASS_CONTENTS_INLINE);
      // Viewport and scissor cover the whole destination, so every pixel is available for the
      // comparison.
      const VkViewport viewport = {0.0f, 0.0f, float(destination.width), float(destination.height),
                                   0.0f, 1.0f};
      commands.CmdVkSetViewport(0, 1, &viewport);
      const VkRect2D scissor = {{0, 0}, {destination.width, destination.height}};
      commands.CmdVkSetScissor(0, 1, &scissor);
      commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      // Set 0 is the ramp, where index 0 chooses the table and 1 the piecewise one, and set 1 is
      // the source. The compute layout adds the destination as set 2.
      const VkDescriptorSet sets[2] = {processor_->swap_gamma_ramp_descriptor_set(ramp_set),
                                       source_set};
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS,
                                       processor_->swap_apply_gamma_pipeline_layout(), 0, 2, sets,
                                       0, nullptr);
      // No vertex buffer is bound: the three vertices form one triangle whose positions come from
      // the vertex shader.
      commands.CmdVkDraw(3, 1, 0, 0);
      commands.CmdVkEndRenderPass();
      destination_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      written_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
      written_access = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    } else if (kind == Kind::kComputeGamma) {
      const VkPipelineLayout layout = processor_->swap_apply_gamma_compute_pipeline_layout();
      const VkDescriptorSet sets[3] = {processor_->swap_gamma_ramp_descriptor_set(ramp_set),
                                       source_set, destination_set};
      commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 3, sets, 0,
                                       nullptr);
      // The compute shader has no viewport or framebuffer to take its extent from, so the
      // destination size is pushed as two 32-bit values.
      commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(size), size);
      // Rounds up to whole groups of 16 x 8 pixels, so a partly filled group is still dispatched:
      // 256 x 1 needs 16 by 1 groups.
      commands.CmdVkDispatch((destination.width + 15) / 16, (destination.height + 7) / 8, 1);
    } else {
      const VkPipelineLayout layout = processor_->swap_fxaa_pipeline_layout();
      const VkDescriptorSet sets[2] = {source_set, destination_set};
      commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 2, sets, 0,
                                       nullptr);
      // The size comes first and its reciprocals follow, 1/32 and 1/16 for the 32 x 16 image, as
      // 16 contiguous bytes.
      struct {
        std::uint32_t size[2];
        float size_inv[2];
      } constants = {{size[0], size[1]}, {1.0f / float(size[0]), 1.0f / float(size[1])}};
      commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                  &constants);
      commands.CmdVkDispatch((destination.width + 15) / 16, (destination.height + 7) / 8, 1);
    }
    // Waits for whichever stage wrote the image, using the layout it was left in, so that the copy
    // reads finished pixels.
    processor_->PushImageMemoryBarrier(
        destination.image, range, written_stage, VK_PIPELINE_STAGE_TRANSFER_BIT, written_access,
        VK_ACCESS_TRANSFER_READ_BIT, destination_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    processor_->SubmitBarriers(true);
    VkBufferImageCopy readback_copy = {};
    readback_copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    readback_copy.imageExtent = {destination.width, destination.height, 1};
    commands.CmdVkCopyImageToBuffer(destination.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                    readback, 1, &readback_copy);
    // Makes the copy's writes available to host reads. The wait for the queue alone does not give
    // that guarantee.
    processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    // If the readback memory is not coherent, the host could otherwise read stale cached bytes.
    // This has to follow the wait, once the GPU writes are done.
    util::InvalidateMappedMemoryRange(&device(), readback_buffer.memory, readback_buffer.type, 0,
                                      readback_buffer.size);
    // Copied into a vector because ReleaseBuffers below unmaps the memory behind the pointer.
    std::vector<std::uint8_t> result(
        static_cast<const std::uint8_t*>(readback_mapping),
        static_cast<const std::uint8_t*>(readback_mapping) + readback_size);
    // Safe to destroy only now, since the submitted render pass used the framebuffer until the
    // wait returned.
    if (framebuffer != VK_NULL_HANDLE) dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr);
    ReleaseBuffers();
    return result;
  }

  // What is needed to flush, read and free one mapped allocation. Like the images it owns nothing
  // by itself, so copies are harmless.
  struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint32_t type = 0;
    VkDeviceSize size = 0;
    void* mapping = nullptr;
  };
  std::vector<Buffer> buffers_;
  std::vector<TestImage> images_;
};

// Ramps with distinct values per channel and entry; the PWL one runs past
// the top of its range in its last segments, so clamping shows.
struct Ramps {
  // Three 10-bit values per entry; the gamma test takes red from bit 20, green from bit 10 and
  // blue from bit 0.
  std::uint32_t table[256];
  // Three consecutive segments, one per channel, for each of 128 steps. A segment has its base in
  // the low 16 bits and its rise over the step in the high 16.
  std::uint32_t pwl[128 * 3];
  std::uint32_t TableChannel(std::uint32_t entry, std::uint32_t shift) const {
    return (table[entry] >> shift) & 0x3FF;
  }
  float Pwl(std::uint32_t code, std::uint32_t channel) const {
    // The top 7 bits of the 10-bit code choose the segment and the low 3 bits the position inside
    // it, in eighths of the rise.
    const std::uint32_t segment = pwl[(code >> 3) * 3 + channel];
    // For code 13 in channel 0, segment 1 has base 512 and rise 513, so position 5 gives 512 +
    // 320.625 = 832.625, or about 0.0127 after scaling.
    const float value = float(segment & 0xFFFF) + float(code & 7) * float(segment >> 16) * 0.125f;
    // The scale reaches 1 at about 65472. Code 1023 in channel 0 gives 65478.125, just above that,
    // so the clamp takes effect.
    return std::clamp(value * 1.52737048e-05f, 0.0f, 1.0f);
  }
};

Ramps MakeRamps() {
  Ramps ramps;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The top channel passes 1023 from entry 204 on, where 1027 wraps to 3. The masks keep each
    // channel inside its own 10 bits; the other two stay in range for all 256 entries.
    ramps.table[i] =
        ((i * 3 + 1) & 0x3FF) | (((1023 - i * 2) & 0x3FF) << 10) | (((i * 5 + 7) & 0x3FF) << 20);
  }
  for (std::uint32_t i = 0; i < 128; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // The largest base is 127 * 512 + 74 = 65098, which fits in 16 bits and so does not reach
      // into the rise stored above it.
      const std::uint32_t base = i * 512 + c * 37;
      // Rises lie between 500 and 523, close to the 512 between bases, so neighbouring segments
      // nearly join while each still differs from a plain straight line.
      const std::uint32_t delta = 500 + (i * 13 + c * 7) % 24;
      ramps.pwl[i * 3 + c] = base | (delta << 16);
    }
  }
  return ramps;
}

// One pipeline and the model choices that describe it. The flags must agree with what the pipeline
// at that index does, because they decide the source format, the ramp, the output format and the
// expected values.
struct GammaCase {
  const char* name;
  Kind kind;
  bool pwl;
  bool luma;
  bool red_blue;
  // Where the pipeline is among swap_pipelines() or, for red/blue ones,
  // swap_red_blue_fallback_pipelines().
  std::size_t index;
};

// Every gamma pipeline over an image of every source code: every 8-bit
// code for the table (its lookup index), every 10-bit code for PWL.
TEST_F(PresentationPipelinesTest, GammaPipelinesMatchTheLookupModel) {
  // On lavapipe setup leaves the red/blue forms out; made here to run them.
  for (VkPipeline pipeline : processor_->swap_red_blue_fallback_pipelines()) {
    // The creation calls below fill these slots, so they have to be empty beforehand.
    ASSERT_EQ(pipeline, VK_NULL_HANDLE);
  }
  {
    qel::test::LogCapture log;
    const VkShaderModule vertex_module =
        pipelines().CreatePresentationShaderModule(apply_gamma_vert, sizeof(apply_gamma_vert));
    ASSERT_NE(vertex_module, VK_NULL_HANDLE);
    pipelines().CreateSwapRedBlueFallbackGraphicsPipelines(vertex_module);
    // A shader module is no longer needed once the pipelines using it exist.
    device().functions().vkDestroyShaderModule(device().device(), vertex_module, nullptr);
    pipelines().CreateSwapRedBlueFallbackComputePipelines();
    // The creation calls return nothing that is checked here, so a failure would show up as a
    // warning in the captured log.
    EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 0);
  }
  const Ramps ramps = MakeRamps();
  // Both ramps live in one mapped buffer: the table takes the first 1024 bytes, 256 entries of 4,
  // and the piecewise segments start right after it. They are written once, before any case is
  // submitted.
  std::memcpy(processor_->gamma_ramp_mapping(), ramps.table, sizeof(ramps.table));
  std::memcpy(static_cast<std::uint8_t*>(processor_->gamma_ramp_mapping()) + 1024, ramps.pwl,
              sizeof(ramps.pwl));

  const GammaCase cases[] = {
      {"graphics table", Kind::kGraphicsGamma, false, false, false, 0},
      {"graphics PWL", Kind::kGraphicsGamma, true, false, false, 1},
      {"graphics table luma", Kind::kGraphicsGamma, false, true, false, 2},
      {"graphics PWL luma", Kind::kGraphicsGamma, true, true, false, 3},
      {"compute table", Kind::kComputeGamma, false, false, false, 4},
      {"compute PWL", Kind::kComputeGamma, true, false, false, 5},
      {"compute table luma", Kind::kComputeGamma, false, true, false, 6},
      {"compute PWL luma", Kind::kComputeGamma, true, true, false, 7},
      {"graphics table red/blue", Kind::kGraphicsGamma, false, false, true, 0},
      {"graphics PWL red/blue", Kind::kGraphicsGamma, true, false, true, 1},
      {"compute table red/blue", Kind::kComputeGamma, false, false, true, 2},
      {"compute PWL red/blue", Kind::kComputeGamma, true, false, true, 3},
      {"compute table luma red/blue", Kind::kComputeGamma, false, true, true, 4},
      {"compute PWL luma red/blue", Kind::kComputeGamma, true, true, true, 5},
  };
  for (const GammaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const VkPipeline pipeline = c.red_blue ? processor_->swap_red_blue_fallback_pipelines()[c.index]
                                           : processor_->swap_pipelines()[c.index];
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    // Source codes per pixel: red rising, green falling, blue scattered.
    const std::uint32_t width = c.pwl ? 1024 : 256;
    // The width is a power of two, so this serves both as the highest code and as a bit mask.
    const std::uint32_t code_max = width - 1;
    std::vector<std::array<std::uint32_t, 3>> codes(width);
    std::vector<std::uint8_t> texels(width * 4);
    for (std::uint32_t i = 0; i < width; ++i) {
      // The multiplier 37 is odd, so the masked product still hits every blue code exactly once.
      // With 256 codes, pixel 0 gets {0, 255, 11} and pixel 1 gets {1, 254, 48}.
      codes[i] = {i, code_max - i, (i * 37 + 11) & code_max};
      std::uint32_t texel;
      // Red is in the lowest bits in both packings and alpha is at its maximum, so the two formats
      // differ only in channel width.
      if (c.pwl) {
        texel = codes[i][0] | (codes[i][1] << 10) | (codes[i][2] << 20) | (3u << 30);
      } else {
        texel = codes[i][0] | (codes[i][1] << 8) | (codes[i][2] << 16) | (0xFFu << 24);
      }
      std::memcpy(&texels[i * 4], &texel, 4);
    }
    const TestImage source =
        MakeImage(c.pwl ? VK_FORMAT_A2B10G10R10_UNORM_PACK32 : VK_FORMAT_R8G8B8A8_UNORM, width, 1,
                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // The compute luma forms write half floats, which lets the luma in alpha be checked far more
    // finely than the 2-bit alpha of the packed format would allow.
    const bool half_output = c.luma && c.kind == Kind::kComputeGamma;
    const TestImage destination = MakeImage(
        half_output ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_A2B10G10R10_UNORM_PACK32, width, 1,
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
            (c.kind == Kind::kGraphicsGamma ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                                            : VK_IMAGE_USAGE_STORAGE_BIT));
    const std::vector<std::uint8_t> result =
        Run(c.kind, pipeline, c.pwl ? 1 : 0, source, texels, destination, half_output ? 8 : 4);
    ASSERT_EQ(result.size(), width * (half_output ? 8u : 4u));
    int mismatches = 0;
    for (std::uint32_t i = 0; i < width; ++i) {
      // The red/blue forms look the source's blue up for red and its red
      // for blue.
      std::array<std::uint32_t, 3> s = codes[i];
      // Swapping the codes rather than the results matters, since each channel has its own ramp:
      // the source's blue is looked up in the red ramp.
      if (c.red_blue) std::swap(s[0], s[2]);
      std::array<float, 3> expected;
      if (c.pwl) {
        for (std::uint32_t channel = 0; channel < 3; ++channel) {
          expected[channel] = ramps.Pwl(s[channel], channel);
        }
      } else {
        // For pixel 0 of a plain table case, entry 0 gives red 7, entry 255 gives green 513 and
        // entry 11 gives blue 34, each out of 1023.
        expected = {float(ramps.TableChannel(s[0], 20)) / 1023.0f,
                    float(ramps.TableChannel(s[1], 10)) / 1023.0f,
                    float(ramps.TableChannel(s[2], 0)) / 1023.0f};
      }
      // Luma is taken from the colours after the ramp, not from the source. Forms without luma
      // must write full alpha.
      const float alpha = c.luma ? Luma(expected) : 1.0f;
      bool match = true;
      if (half_output) {
        std::uint16_t halves[4];
        std::memcpy(halves, &result[i * 8], 8);
        for (std::uint32_t channel = 0; channel < 4; ++channel) {
          const float want = channel < 3 ? expected[channel] : alpha;
          // Between 0.5 and 1 neighbouring halves are 1/2048 apart, so the tolerance is two steps
          // there.
          match = match && std::fabs(FromHalf(halves[channel]) - want) <= 1.0f / 1024.0f;
        }
      } else {
        std::uint32_t texel;
        std::memcpy(&texel, &result[i * 4], 4);
        // Attachment stores may land one code low on this driver, so only the graphics cases get
        // the looser check.
        const auto matches = c.kind == Kind::kGraphicsGamma ? AttachmentUnormMatches : UnormMatches;
        for (std::uint32_t channel = 0; channel < 3; ++channel) {
          match = match && matches(expected[channel], 10, (texel >> (channel * 10)) & 0x3FF);
        }
        match = match && matches(alpha, 2, texel >> 30);
      }
      // The counter is raised for every mismatch, but only the first four are printed, which keeps
      // a broken pipeline from flooding the log.
      if (!match && ++mismatches <= 4) {
        std::uint32_t got[2];
        std::memcpy(got, &result[i * (half_output ? 8 : 4)], half_output ? 8 : 4);
        ADD_FAILURE() << "pixel " << i << ": " << std::hex << got[0] << std::dec << " expected "
                      << expected[0] << " " << expected[1] << " " << expected[2] << " " << alpha;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(PresentationPipelinesTest, FxaaKeepsFlatImagesAndMatchesTheModelAcrossEdges) {
  constexpr std::uint32_t kWidth = 32, kHeight = 16;
  // Colours in 1/64 steps, exact in half floats; luma stored as a half.
  const std::array<float, 3> light = {56.0f / 64, 60.0f / 64, 48.0f / 64};
  const std::array<float, 3> dark = {8.0f / 64, 4.0f / 64, 16.0f / 64};
  // A faint edge: 0.08 of luma apart at about 0.5, which only the extreme
  // strength's lower thresholds take for an edge.
  const std::array<float, 3> faint_light = {33.0f / 64, 33.0f / 64, 33.0f / 64};
  const std::array<float, 3> faint_dark = {28.0f / 64, 28.0f / 64, 28.0f / 64};
  using Pattern = std::function<std::array<float, 3>(std::uint32_t, std::uint32_t)>;
  const Pattern flat = [&](std::uint32_t, std::uint32_t) { return light; };
  // The edge moves with the row: light starts at x = 3 in row 0 and at x = 26 in row 15. It
  // therefore crosses every row inside the 32-pixel width.
  const Pattern diagonal = [&](std::uint32_t x, std::uint32_t y) {
    return x * 2 > y * 3 + 5 ? light : dark;
  };
  const Pattern faint = [&](std::uint32_t x, std::uint32_t y) {
    return x * 2 > y * 3 + 5 ? faint_light : faint_dark;
  };
  struct Case {
    const char* name;
    bool extreme;
    // Points at one of the pattern objects above, which outlive the table.
    const Pattern* pattern;
    // Whether any pixel must differ from its source.
    bool filtered;
  };
  const Case cases[] = {
      {"flat", false, &flat, false},
      {"flat, extreme", true, &flat, false},
      {"diagonal edge", false, &diagonal, true},
      {"diagonal edge, extreme", true, &diagonal, true},
      {"faint edge", false, &faint, false},
      {"faint edge, extreme", true, &faint, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The FXAA pipelines follow the eight gamma ones in the same list.
    const VkPipeline pipeline = processor_->swap_pipelines()[c.extreme ? 9 : 8];
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    std::vector<std::array<float, 4>> image(kWidth * kHeight);
    std::vector<std::uint8_t> texels(kWidth * kHeight * 8);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::array<float, 3> rgb = (*c.pattern)(x, y);
        const std::uint16_t luma = ToHalf(Luma(rgb));
        const std::uint16_t halves[4] = {ToHalf(rgb[0]), ToHalf(rgb[1]), ToHalf(rgb[2]), luma};
        // The model gets the luma after its trip through a half, so it starts from the same
        // truncated value that the shader samples.
        image[y * kWidth + x] = {rgb[0], rgb[1], rgb[2], FromHalf(luma)};
        std::memcpy(&texels[(y * kWidth + x) * 8], halves, 8);
      }
    }
    const qel::test::FxaaModel model = qel::test::FxaaModel::ForStrength(kWidth, kHeight, image,
                                                                         c.extreme);
    const TestImage source =
        MakeImage(VK_FORMAT_R16G16B16A16_SFLOAT, kWidth, kHeight,
                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    const TestImage destination =
        MakeImage(VK_FORMAT_A2B10G10R10_UNORM_PACK32, kWidth, kHeight,
                  VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    const std::vector<std::uint8_t> result =
        Run(Kind::kFxaa, pipeline, 0, source, texels, destination, 4);
    ASSERT_EQ(result.size(), kWidth * kHeight * 4u);
    int mismatches = 0, changed = 0;
    int worst = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint32_t texel;
        std::memcpy(&texel, &result[(y * kWidth + x) * 4], 4);
        const std::array<float, 3> expected = model.Filter(x, y);
        const std::array<float, 4>& original = image[y * kWidth + x];
        // The output must be opaque, whatever luma the source carried in alpha.
        bool match = (texel >> 30) == 3;
        bool same_as_source = true;
        for (std::uint32_t channel = 0; channel < 3; ++channel) {
          const int got = int((texel >> (channel * 10)) & 0x3FF);
          // Filtering weights are fixed point in the sampler: a code or two.
          const int want = int(std::lround(std::clamp(expected[channel], 0.0f, 1.0f) * 1023.0f));
          worst = std::max(worst, std::abs(got - want));
          match = match && std::abs(got - want) <= 2;
          // Held against the source with no two-code allowance, so a pixel counts as unchanged
          // only if each channel is the plain rounding of its source value.
          same_as_source =
              same_as_source && UnormMatches(original[channel], 10, std::uint32_t(got));
        }
        changed += same_as_source ? 0 : 1;
        if (!match && ++mismatches <= 4) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << texel << std::dec
                        << " expected " << expected[0] << " " << expected[1] << " " << expected[2];
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << "largest difference " << worst;
    // Guards against a pass that merely copies its input on the edge images, and demands exact
    // copies where no edge should be found. The tolerance against the model could hide small
    // changes there.
    if (c.filtered) {
      EXPECT_GT(changed, 0);
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

// The downscale of scaled resolves: scaled samples of a tiled texture laid
// out as resolves write them (the shared model of the scaled layout; at 8
// bits per pixel a 16-byte unit holds runs of 8 pixels of two rows),
// reduced to each pixel's first or centre sample in guest layout.
TEST_F(PresentationPipelinesTest, ResolveDownscaleTakesEachPixelsSampleInGuestLayout) {
  const VkPipeline pipeline = processor_->resolve_downscale_pipeline();
  const VkPipelineLayout layout = processor_->resolve_downscale_pipeline_layout();
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  ASSERT_NE(layout, VK_NULL_HANDLE);
  struct Case {
    const char* name;
    std::uint32_t scale_x, scale_y, pixel_size_log2;
    bool half_pixel;
  };
  const Case cases[] = {
      {"32 bpp, 2 x 2", 2, 2, 2, false},        {"32 bpp, 2 x 2, centre", 2, 2, 2, true},
      {"8 bpp, 3 x 2", 3, 2, 0, false},         {"8 bpp, 2 x 3, centre", 2, 3, 0, true},
      {"16 bpp, 3 x 3", 3, 3, 1, false},        {"16 bpp, 2 x 1, centre", 2, 1, 1, true},
      {"64 bpp, 1 x 3, centre", 1, 3, 3, true}, {"64 bpp, 3 x 1", 3, 1, 3, false},
  };
  constexpr std::uint32_t kTileCount = 2;
  // The range starts inside the bound buffer, as when the binding's offset
  // is rounded down to the storage-buffer alignment.
  constexpr std::uint32_t kSourceOffset = 256;
  // Each case lays out scaled samples, works out the guest bytes on the CPU, runs the shader once
  // and compares the whole destination.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t bytes = 1u << c.pixel_size_log2;
    // A tile is 1024 pixels, so two tiles at 32 bits per pixel take 8192 bytes.
    const std::uint32_t guest_length = kTileCount << (c.pixel_size_log2 + 10);
    // The range as the start of a tiled texture 32 pixels wide; its pixels
    // past the range are left out.
    constexpr std::uint32_t kTextureWidth = 32;
    // The 32 x 128 area holds 4096 pixels, twice the 2048 of the range. Tiled order does not
    // follow rows, so the extra rows are walked too and pixels addressed beyond the range are
    // skipped.
    const std::uint32_t height = 64 * kTileCount;
    auto tiled = [&](std::uint32_t x, std::uint32_t y) {
      return std::uint32_t(qel::graphics::texture_util::GetTiledOffset2D(
          std::int32_t(x), std::int32_t(y), kTextureWidth, c.pixel_size_log2));
    };
    // A sample's bytes: from its pixel and its place in the pixel's block.
    auto sample = [&](std::uint32_t pixel, std::uint32_t x, std::uint32_t y, std::uint32_t k) {
      // Since 7 * 256 is a multiple of 256, the first term alone would repeat every 256 pixels in
      // a byte. The last term shifts each such block by 5, so data taken from the wrong block
      // shows.
      return std::uint8_t(pixel * 7 + x * 31 + y * 67 + k * 13 + 1 + (pixel >> 8) * 5);
    };
    // The filler also covers the 256 bytes before the range, so a shader that ignored the source
    // offset would read 0xEE there.
    std::vector<std::uint8_t> scaled(kSourceOffset + guest_length * c.scale_x * c.scale_y, 0xEE);
    std::vector<bool> host_taken((scaled.size() - kSourceOffset) / bytes, false);
    for (std::uint32_t y = 0; y < height * c.scale_y; ++y) {
      for (std::uint32_t x = 0; x < kTextureWidth * c.scale_x; ++x) {
        // The tiled offset is in bytes, so shifting by the pixel size turns it into a pixel index
        // in guest order. Dividing the coordinates by the scale finds the guest pixel to which a
        // sample belongs.
        const std::uint32_t pixel = tiled(x / c.scale_x, y / c.scale_y) >> c.pixel_size_log2;
        if (pixel >= guest_length / bytes) continue;
        const std::uint64_t at = qel::test::ScaledResolveTexelAddress(
            x, y, c.scale_x, c.scale_y, c.pixel_size_log2, tiled);
        // The bound is checked before the flag is read, and the flag then shows that no two
        // samples share an address.
        ASSERT_LT(at / bytes, host_taken.size());
        ASSERT_FALSE(host_taken[at / bytes]) << "host texel " << x << "," << y;
        host_taken[at / bytes] = true;
        for (std::uint32_t k = 0; k < bytes; ++k) {
          scaled[kSourceOffset + at + k] = sample(pixel, x % c.scale_x, y % c.scale_y, k);
        }
      }
    }
    // Every sample of the range has its own place.
    ASSERT_EQ(std::count(host_taken.begin(), host_taken.end(), true),
              std::ptrdiff_t(host_taken.size()));
    std::vector<std::uint8_t> expected(guest_length);
    // Integer halves: a scale of 2 or 3 picks sample 1 and a scale of 1 picks sample 0. The
    // centred 1 x 3 case therefore takes (0, 1).
    const std::uint32_t pick_x = c.half_pixel ? c.scale_x / 2 : 0;
    const std::uint32_t pick_y = c.half_pixel ? c.scale_y / 2 : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < kTextureWidth; ++x) {
        const std::uint32_t pixel = tiled(x, y) >> c.pixel_size_log2;
        if (pixel >= guest_length / bytes) continue;
        for (std::uint32_t k = 0; k < bytes; ++k) {
          // Written at the pixel's tiled index, not at y * width + x, because the result has to
          // stay in guest order.
          expected[pixel * bytes + k] = sample(pixel, pick_x, pick_y, k);
        }
      }
    }

    void* source_mapping;
    const VkBuffer source = MakeBuffer(scaled.size(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                       util::MemoryPurpose::kUpload, &source_mapping);
    std::memcpy(source_mapping, scaled.data(), scaled.size());
    // The last buffer is still the source here; the next MakeBuffer call changes what back()
    // refers to.
    util::FlushMappedMemoryRange(&device(), buffers_.back().memory, buffers_.back().type, 0,
                                 buffers_.back().size);
    void* dest_mapping;
    // One more tile's room, which a group past the tile count must leave
    // alone.
    const std::uint32_t dest_length = guest_length + (1u << (c.pixel_size_log2 + 10));
    const VkBuffer dest = MakeBuffer(dest_length, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                     util::MemoryPurpose::kReadback, &dest_mapping);
    const Buffer dest_buffer = buffers_.back();
    // Filled by the host and flushed before the submission, so bytes the shader leaves alone keep
    // a known value.
    std::memset(dest_mapping, 0xA5, dest_length);
    util::FlushMappedMemoryRange(&device(), dest_buffer.memory, dest_buffer.type, 0,
                                 dest_buffer.size);
    // The added tile is expected to keep the fill, so a write past the range fails the comparison.
    expected.resize(dest_length, 0xA5);

    ASSERT_TRUE(processor_->BeginSubmission(true));
    const VkDescriptorSet set = processor_->AllocateSingleTransientDescriptor(
        qel::graphics::vulkan::VulkanCommandProcessor::SingleTransientDescriptorLayout::
            kStorageBufferPairCompute);
    ASSERT_NE(set, VK_NULL_HANDLE);
    // A single write covers two consecutive descriptors starting at binding 0, the source first
    // and the destination second.
    const VkDescriptorBufferInfo buffer_infos[2] = {{source, 0, VK_WHOLE_SIZE},
                                                    {dest, 0, dest_length}};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.descriptorCount = 2;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = buffer_infos;
    device().functions().vkUpdateDescriptorSets(device().device(), 1, &write, 0, nullptr);
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0,
                                     nullptr);
    // Six 32-bit values whose order is part of the shader's interface: both scales, the pixel
    // size, the tile count, the source offset and the centre flag.
    const std::uint32_t constants[6] = {c.scale_x,  c.scale_y,     c.pixel_size_log2,
                                        kTileCount, kSourceOffset, c.half_pixel ? 1u : 0u};
    commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(constants),
                                constants);
    // Dispatches one group more than there are tiles, which exercises the shader's own check
    // against the tile count.
    commands.CmdVkDispatch(kTileCount + 1, 1, 1);
    // Makes the shader's writes available to the host. Nothing similar is needed before the
    // dispatch, since host writes flushed before a submission are visible to it.
    processor_->PushBufferMemoryBarrier(
        dest, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
        VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    util::InvalidateMappedMemoryRange(&device(), dest_buffer.memory, dest_buffer.type, 0,
                                      dest_buffer.size);
    const std::vector<std::uint8_t> result(
        static_cast<const std::uint8_t*>(dest_mapping),
        static_cast<const std::uint8_t*>(dest_mapping) + dest_length);
    std::size_t first_difference = 0;
    // Stops at the first wrong byte or at the end, so a failure reports the offset at which the
    // outputs part, which is easier to trace to a tile than a bare mismatch.
    while (first_difference < dest_length &&
           result[first_difference] == expected[first_difference]) {
      ++first_difference;
    }
    EXPECT_EQ(first_difference, dest_length) << "first wrong byte";
    ReleaseBuffers();
  }
}

}  // namespace
