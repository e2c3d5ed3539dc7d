// The presentation resources of the Vulkan command processor on lavapipe:
// what setup creates, that its shaders are valid SPIR-V, and that shutdown
// releases everything (the validation layer reports leaks at device end).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "apply_gamma_pwl_comp.h"
#include "apply_gamma_pwl_frag.h"
#include "apply_gamma_pwl_luma_comp.h"
#include "apply_gamma_pwl_luma_frag.h"
#include "apply_gamma_table_comp.h"
#include "apply_gamma_table_frag.h"
#include "apply_gamma_table_luma_comp.h"
#include "apply_gamma_table_luma_frag.h"
#include "apply_gamma_vert.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/spirv_check.h"
#include "qel_test/vulkan_stand_in.h"
#include "resolve_downscale_comp.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::VulkanCommandProcessor;
using PresentationResourcesTest = qel::test::VulkanCommandProcessorTest;

// Taking the array by reference keeps its length N in the type, which a pointer parameter would
// lose. The copy lets shaders of different lengths sit in one table of cases.
template <std::size_t N>
std::vector<std::uint32_t> Words(const std::uint32_t (&code)[N]) {
  return std::vector<std::uint32_t>(code, code + N);
}

// Needs no device, so it is a plain TEST without the fixture: the SPIR-V words and the FXAA source
// text are examined on the CPU alone.
TEST(PresentationShaders, EmbeddedAndRunTimeShadersAreValid) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {"vertex", Words(apply_gamma_vert)},
      {"table", Words(apply_gamma_table_frag)},
      {"PWL", Words(apply_gamma_pwl_frag)},
      {"table luma", Words(apply_gamma_table_luma_frag)},
      {"PWL luma", Words(apply_gamma_pwl_luma_frag)},
      {"table compute", Words(apply_gamma_table_comp)},
      {"PWL compute", Words(apply_gamma_pwl_comp)},
      {"table luma compute", Words(apply_gamma_table_luma_comp)},
      {"PWL luma compute", Words(apply_gamma_pwl_luma_comp)},
      {"resolve downscale", Words(resolve_downscale_comp)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the loop go on to the remaining shaders after an invalid one,
    // and the trace above names the shader that failed.
    EXPECT_EQ(qel::test::ValidateSpirv(c.words), "");
  }
  // The FXAA texts differ only in their constants.
  EXPECT_NE(VulkanCommandProcessor::GetFxaaSource(false),
            VulkanCommandProcessor::GetFxaaSource(true));
  // The inequality above would still hold if the two texts were swapped. These two searches tie
  // each flag value to its own constant: 12.0 for true and 8.0 for false.
  EXPECT_NE(VulkanCommandProcessor::GetFxaaSource(true).find("#define PL_FXAA_SPAN 12.0"),
            std::string::npos);
  EXPECT_NE(VulkanCommandProcessor::GetFxaaSource(false).find("#define PL_FXAA_SPAN 8.0"),
            std::string::npos);
}

// Runs setup, shutdown, setup and shutdown on one processor. Reading the getters after the first
// shutdown shows that the handles are cleared as well as destroyed, and the second setup shows
// that nothing left over blocks a new start.
TEST_F(PresentationResourcesTest, SetupCreatesAndShutdownReleasesThem) {
  // Capturing starts before setup so that the count of "Failed" warnings further down covers the
  // whole of it.
  qel::test::LogCapture log;
  ASSERT_TRUE(processor_->SetupContext());
  // Lavapipe's one memory type is device-local and host-visible: three
  // mapped copies, two texel-buffer sets each, plus four image sets per
  // frame in flight.
  EXPECT_EQ(processor_->gamma_ramp_buffer_copies(), 3u);
  EXPECT_NE(processor_->gamma_ramp_buffer(), VK_NULL_HANDLE);
  EXPECT_NE(processor_->gamma_ramp_mapping(), nullptr);
  // The upload buffer belongs to the layout with a single device-local copy. With mapped copies
  // the CPU writes the ramp directly, so it stays null.
  EXPECT_EQ(processor_->gamma_ramp_upload_buffer(), VK_NULL_HANDLE);
  // Its allocation, kept for flushing the CPU's ramp writes.
  const auto& types = device().memory_types();
  // An ASSERT, because the index is used as a shift count just below, and shifting a 32-bit value
  // by 32 or more is undefined. The value that stands for no memory type, UINT32_MAX, is stopped
  // here too.
  ASSERT_LT(processor_->gamma_ramp_mapped_memory_type(), 32u);
  EXPECT_NE((types.device_local & types.host_visible) &
                (1u << processor_->gamma_ramp_mapped_memory_type()),
            0u);
  // One copy of the ramp data takes 2560 bytes, so three take 7680. The allocation may be larger
  // than the buffer because of the driver's size and alignment requirements, hence a lower bound
  // and not an exact size.
  EXPECT_GE(processor_->gamma_ramp_mapped_memory_size(), VkDeviceSize(7680));
  // Three ramp copies with two sets each give 6, and four image sets for each of three frames give
  // 12, together 18. Only the 6 ramp sets hold texel buffers.
  EXPECT_EQ(processor_->swap_descriptor_set_count(), 18u);
  EXPECT_EQ(processor_->swap_descriptor_texel_buffer_count(), 6u);
  EXPECT_NE(processor_->swap_apply_gamma_render_pass(), VK_NULL_HANDLE);
  const auto pipelines = processor_->swap_pipelines();
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(pipelines[i], VK_NULL_HANDLE);
  }
  EXPECT_NE(processor_->resolve_downscale_pipeline_layout(), VK_NULL_HANDLE);
  EXPECT_NE(processor_->resolve_downscale_pipeline(), VK_NULL_HANDLE);
  // Nothing optional failed.
  EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 0);
  processor_->ShutdownContext();
  // The getters are read while the processor object still exists; shutdown has to reset each
  // handle to null so that later code cannot take a destroyed one for a live one.
  EXPECT_EQ(processor_->resolve_downscale_pipeline_layout(), VK_NULL_HANDLE);
  EXPECT_EQ(processor_->resolve_downscale_pipeline(), VK_NULL_HANDLE);
  EXPECT_EQ(processor_->gamma_ramp_buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(processor_->swap_apply_gamma_render_pass(), VK_NULL_HANDLE);
  for (VkPipeline pipeline : processor_->swap_pipelines()) EXPECT_EQ(pipeline, VK_NULL_HANDLE);
  // A second setup makes them again.
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_NE(processor_->swap_pipelines()[0], VK_NULL_HANDLE);
  processor_->ShutdownContext();
}

}  // namespace

namespace {

// The 256-entry table compute pipeline over an image of every 8-bit code,
// against the lookup done on the CPU.
TEST_F(PresentationResourcesTest, TableComputePipelineMatchesTheLookup) {
  ASSERT_TRUE(processor_->SetupContext());
  // Index 4 is the table compute pipeline without luma output; 5 is the PWL one, and 6 and 7 are
  // the table and PWL forms with luma.
  const VkPipeline pipeline = processor_->swap_pipelines()[4];
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  const auto& dfn = device().functions();
  const VkDevice vk_device = device().device();
  // One pixel for each 8-bit code. The width also has to stay a multiple of 16, because the
  // dispatch below divides it by 16 without rounding up.
  constexpr std::uint32_t kWidth = 256;
  namespace util = qel::ui::vulkan::util;

  // Source: red = code, green = 255 - code, blue = code * 37.
  std::vector<std::uint8_t> source(kWidth * 4);
  // The three channels carry different codes in nearly every pixel, so a shader that looked them
  // all up with one index would show. The blue product wraps at 256: pixel 7 gives 259, stored as
  // 3. As 37 is odd, blue still takes every code exactly once.
  for (std::uint32_t i = 0; i < kWidth; ++i) {
    source[i * 4 + 0] = std::uint8_t(i);
    source[i * 4 + 1] = std::uint8_t(255 - i);
    source[i * 4 + 2] = std::uint8_t(i * 37);
    source[i * 4 + 3] = 255;
  }
  // Ramp entries with distinct 10-bit channels.
  std::uint32_t ramp[256];
  // Entry 1 packs 4 in the low field, 1021 in the middle and 12 in the high one. The masks keep a
  // field from spilling into its neighbour: for entry 255 the high field would be 1282 and wraps
  // to 258. No value repeats within a field, so a wrong index always gives a wrong result.
  for (std::uint32_t i = 0; i < 256; ++i) {
    ramp[i] = ((i * 3 + 1) & 0x3FF) | (((1023 - i * 2) & 0x3FF) << 10) |
              (((i * 5 + 7) & 0x3FF) << 20);
  }
  // Written at the start of the mapping, which the shader reads through ramp descriptor set 0
  // bound below. It has to be in place before the work is submitted.
  std::memcpy(processor_->gamma_ramp_mapping(), ramp, sizeof(ramp));

  // Each buffer gets a memory allocation of its own, freed separately at the end. The memory type
  // and allocation size are kept for the flush and invalidate calls.
  VkBuffer staging, readback;
  VkDeviceMemory staging_memory, readback_memory;
  std::uint32_t staging_type, readback_type;
  VkDeviceSize staging_size, readback_size;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      &device(), source.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, util::MemoryPurpose::kUpload,
      staging, staging_memory, &staging_type, &staging_size));
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      &device(), kWidth * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, util::MemoryPurpose::kReadback,
      readback, readback_memory, &readback_type, &readback_size));
  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
            VK_SUCCESS);
  std::memcpy(mapping, source.data(), source.size());
  // Memory that is not host-coherent needs this flush before the GPU can see the CPU's writes. It
  // comes before the unmap because only mapped memory may be flushed.
  util::FlushMappedMemoryRange(&device(), staging_memory, staging_type, 0, staging_size);
  dfn.vkUnmapMemory(vk_device, staging_memory);

  // One description serves both images, which share the 256 by 1 extent and the single level and
  // layer; only the format and usage are changed between the two creations.
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.extent = {kWidth, 1, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage source_image, dest_image;
  VkDeviceMemory source_memory, dest_memory;
  ASSERT_TRUE(util::CreateDedicatedAllocationImage(&device(), image_info,
                                                   util::MemoryPurpose::kDeviceLocal,
                                                   source_image, source_memory));
  // The destination has 10 bits per color channel, so ramp values come back without rounding to 8
  // bits. Storage usage lets the compute shader write it, and transfer source usage lets it be
  // copied out for checking.
  image_info.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  image_info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  ASSERT_TRUE(util::CreateDedicatedAllocationImage(&device(), image_info,
                                                   util::MemoryPurpose::kDeviceLocal, dest_image,
                                                   dest_memory));
  // The component mapping stays zero, which is the identity swizzle in Vulkan. The views therefore
  // reorder no channels, and the exchange of red and blue expected below comes from the pipeline
  // itself.
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  view_info.image = source_image;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  VkImageView source_view, dest_view;
  ASSERT_EQ(dfn.vkCreateImageView(vk_device, &view_info, nullptr, &source_view), VK_SUCCESS);
  view_info.image = dest_image;
  view_info.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  ASSERT_EQ(dfn.vkCreateImageView(vk_device, &view_info, nullptr, &dest_view), VK_SUCCESS);

  // Neither descriptor type uses a sampler, so it is null. The layouts named here must be those
  // the images are in when the dispatch runs; the barriers recorded below bring them there.
  const VkDescriptorImageInfo source_info = {VK_NULL_HANDLE, source_view,
                                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo dest_info = {VK_NULL_HANDLE, dest_view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet writes[2] = {};
  writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  writes[0].dstSet = processor_->swap_source_descriptor_set(0);
  writes[0].descriptorCount = 1;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  writes[0].pImageInfo = &source_info;
  // The copy carries over the structure type, the count of one and the zero binding, leaving only
  // the set, the descriptor type and the image to replace.
  writes[1] = writes[0];
  writes[1].dstSet = processor_->swap_destination_descriptor_set(0);
  writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  writes[1].pImageInfo = &dest_info;
  // The sets are updated before any command that binds them is recorded, since changing an
  // ordinary descriptor set afterwards would invalidate the command buffer using it.
  dfn.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);

  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Commands are recorded into this deferred buffer in the order in which they must run. Barriers
  // go through the processor instead, and each group is submitted before the command that depends
  // on it.
  auto& commands = processor_->deferred_command_buffer();
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // Nothing has used the image yet, so there is no earlier access to wait for, and starting from
  // the undefined layout is allowed because its contents are about to be overwritten.
  processor_->PushImageMemoryBarrier(source_image, range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  processor_->SubmitBarriers(true);
  // The zero buffer offset, row length and image height mean tightly packed pixels from the start
  // of the buffer. Both formats take 4 bytes per pixel, so the same region also serves the copy
  // back from the destination.
  VkBufferImageCopy copy = {};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {kWidth, 1, 1};
  commands.CmdVkCopyBufferToImage(staging, source_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                  &copy);
  // Makes the copied pixels visible to the shader and moves the image to the layout its descriptor
  // names. Without it the dispatch could read the image before the copy has finished.
  processor_->PushImageMemoryBarrier(source_image, range, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // Storage images are written in the general layout. The old contents may be dropped, as the
  // dispatch writes all 256 pixels.
  processor_->PushImageMemoryBarrier(dest_image, range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0,
                                     VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_GENERAL);
  processor_->SubmitBarriers(true);
  const VkPipelineLayout layout = processor_->swap_apply_gamma_compute_pipeline_layout();
  // The position in the array is the set number in the pipeline layout: ramp at 0, source at 1,
  // destination at 2. Another order would bind sets of the wrong descriptor type.
  const VkDescriptorSet sets[3] = {processor_->swap_gamma_ramp_descriptor_set(0),
                                   processor_->swap_source_descriptor_set(0),
                                   processor_->swap_destination_descriptor_set(0)};
  commands.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 3, sets, 0,
                                   nullptr);
  // The shader is given the width and height in pixels as two 32-bit push constants at offset 0.
  const std::uint32_t size[2] = {kWidth, 1};
  commands.CmdVkPushConstants(layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(size), size);
  // Each group covers 16 pixels across, so 256 / 16 = 16 groups span the row, and one group is
  // enough for the height of 1.
  commands.CmdVkDispatch(kWidth / 16, 1, 1);
  // The copy must wait for the shader's writes and needs the image in the transfer source layout.
  processor_->PushImageMemoryBarrier(dest_image, range, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL,
                                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  processor_->SubmitBarriers(true);
  commands.CmdVkCopyImageToBuffer(dest_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1,
                                  &copy);
  // Waiting for the GPU to finish does not by itself make its writes visible to the CPU; this
  // barrier to the host stage does that for the readback buffer.
  processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                      VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_ACCESS_HOST_READ_BIT);
  processor_->SubmitBarriers(true);
  ASSERT_TRUE(processor_->EndSubmission(false));
  // The readback may be read only once the copy has completed. The wait also allows the images,
  // views and buffers to be destroyed at the end, since no pending work uses them any more.
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());

  ASSERT_EQ(dfn.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
            VK_SUCCESS);
  // On memory that is not host-coherent the CPU could otherwise read stale cached data. It has to
  // come after the GPU has finished and before the memcpy.
  util::InvalidateMappedMemoryRange(&device(), readback_memory, readback_type, 0, readback_size);
  std::vector<std::uint32_t> result(kWidth);
  std::memcpy(result.data(), mapping, kWidth * 4);
  dfn.vkUnmapMemory(vk_device, readback_memory);
  int mismatches = 0;
  for (std::uint32_t i = 0; i < kWidth; ++i) {
    // Red from the table's blue bits of the red code, green from green,
    // blue from the red bits of the blue code; alpha 1.
    const std::uint32_t expected = ((ramp[source[i * 4 + 0]] >> 20) & 0x3FF) |
                                   (((ramp[source[i * 4 + 1]] >> 10) & 0x3FF) << 10) |
                                   ((ramp[source[i * 4 + 2]] & 0x3FF) << 20) | (3u << 30);
    // Pixel 1 has red 1, green 254 and blue 37. The result takes 12 from the high field of entry 1
    // as red, 515 from the middle of entry 254 as green and 112 from the low field of entry 37 as
    // blue. Every mismatch is counted, but only the first four are printed.
    if (result[i] != expected && ++mismatches <= 4) {
      ADD_FAILURE() << "pixel " << i << ": " << std::hex << result[i] << " != " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);

  // Views go before the images they refer to, and images and buffers before the memory bound to
  // them.
  dfn.vkDestroyImageView(vk_device, source_view, nullptr);
  dfn.vkDestroyImageView(vk_device, dest_view, nullptr);
  dfn.vkDestroyImage(vk_device, source_image, nullptr);
  dfn.vkDestroyImage(vk_device, dest_image, nullptr);
  dfn.vkFreeMemory(vk_device, source_memory, nullptr);
  dfn.vkFreeMemory(vk_device, dest_memory, nullptr);
  dfn.vkDestroyBuffer(vk_device, staging, nullptr);
  dfn.vkDestroyBuffer(vk_device, readback, nullptr);
  dfn.vkFreeMemory(vk_device, staging_memory, nullptr);
  dfn.vkFreeMemory(vk_device, readback_memory, nullptr);
  processor_->ShutdownContext();
}

}  // namespace

namespace {

using qel::test::StandInCall;
using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;

// Setup on the stand-in loader's own devices, which do no work: memory
// types, features and failures a test chooses.
class PresentationStandInTest : public qel::test::VulkanTest {
 protected:
  // The processor holds a raw pointer to the system, so it is shut down and released first, and
  // the base class comes last. The pointer is null if no processor was made. Some tests shut the
  // context down themselves, so ShutdownContext has to accept a repeated call.
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // May be called repeatedly in one test; each call first takes down the previous processor and
  // system. The devices are set before the provider is made, so that the provider finds the new
  // one. The context is not set up here, which leaves tests room to note call counts and inject
  // failures first.
  void Start(const StandInPhysicalDevice& physical_device) {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<qel::test::TestCommandProcessor>(system_.get(), nullptr);
  }
  // The capable baseline that tests adjust, for example by replacing its memory types, before
  // handing it to Start.
  static StandInPhysicalDevice Device() {
    return StandInPhysicalDevice::Capable("Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  }
  // A device whose image views cannot swizzle components.
  static StandInPhysicalDevice PortabilityDevice() {
    // Only the extension is added. A test below asserts that this alone makes the device report
    // imageViewFormatSwizzle as false.
    StandInPhysicalDevice device = Device();
    device.extensions.push_back("VK_KHR_portability_subset");
    return device;
  }

  // Members are destroyed in reverse order, so the guest memory outlives the system that points to
  // it, and the system outlives the processor.
  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<qel::test::TestCommandProcessor> processor_;
};

TEST_F(PresentationStandInTest, RampLayoutFollowsTheMemoryTypes) {
  constexpr VkMemoryPropertyFlags kDeviceLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  constexpr VkMemoryPropertyFlags kHostVisible =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  struct Case {
    const char* name;
    std::vector<VkMemoryPropertyFlags> types;
    // Three mapped copies, else one copy fed from an upload buffer.
    bool mapped_copies;
    // The type of the mapped allocation.
    std::uint32_t mapped_type;
  };
  // In the second case both types would do, and type 1 wins because it is not cached. In the last,
  // type 1 is host-visible but not device-local, so it holds the upload buffer, and the ramp
  // itself cannot be mapped.
  const Case cases[] = {
      {"one type of every kind", {kDeviceLocal | kHostVisible | kCached}, true, 0},
      {"an uncached type preferred",
       {kDeviceLocal | kHostVisible | kCached, kDeviceLocal | kHostVisible},
       true,
       1},
      {"no device-local host-visible type", {kDeviceLocal, kHostVisible}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInPhysicalDevice device = Device();
    VkPhysicalDeviceMemoryProperties& memory = device.memory_properties;
    memory.memoryTypeCount = std::uint32_t(c.types.size());
    // The second field is the heap index, so all types share heap 0. Entries past memoryTypeCount
    // are not valid types and need no clearing.
    for (std::size_t i = 0; i < c.types.size(); ++i) memory.memoryTypes[i] = {c.types[i], 0};
    Start(device);
    // Taken after Start, so that the searches below cover only what setup itself creates.
    const std::size_t buffers_before = VulkanStandIn::Get().Calls("vkCreateBuffer").size();
    const std::size_t pools_before = VulkanStandIn::Get().Calls("vkCreateDescriptorPool").size();
    qel::test::LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::err, "gamma ramp"), 0);
    EXPECT_NE(processor_->gamma_ramp_buffer(), VK_NULL_HANDLE);
    EXPECT_EQ(processor_->gamma_ramp_mapped_memory_type(), c.mapped_type);
    EXPECT_GE(processor_->gamma_ramp_mapped_memory_size(), VkDeviceSize(7680));
    // Looks for one exact match among the calls from the given index on. Setup makes other buffers
    // too, so neither the position nor the total count is checked.
    auto called_since = [&](const char* name, std::size_t from, const std::string& details) {
      const std::vector<StandInCall> calls = VulkanStandIn::Get().Calls(name);
      for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i].details == details) return true;
      }
      return false;
    };
    // The three-copy buffer is always tried first.
    EXPECT_TRUE(called_since("vkCreateBuffer", buffers_before, "size 7680 usage 4"));
    // The recorded pool sizes are pairs of Vulkan descriptor type and count. In "4:6 2:3 1:3 3:6"
    // there are 6 uniform texel buffers, 3 sampled images, 3 combined image samplers and 6 storage
    // images, which add up to the 18 sets.
    if (c.mapped_copies) {
      EXPECT_EQ(processor_->gamma_ramp_buffer_copies(), 3u);
      EXPECT_NE(processor_->gamma_ramp_mapping(), nullptr);
      EXPECT_EQ(processor_->gamma_ramp_upload_buffer(), VK_NULL_HANDLE);
      EXPECT_EQ(processor_->swap_descriptor_set_count(), 18u);
      EXPECT_EQ(processor_->swap_descriptor_texel_buffer_count(), 6u);
      EXPECT_TRUE(called_since("vkCreateDescriptorPool", pools_before,
                               "maxSets 18 flags 0 sizes 4:6 2:3 1:3 3:6"));
    } else {
      EXPECT_EQ(processor_->gamma_ramp_buffer_copies(), 1u);
      EXPECT_EQ(processor_->gamma_ramp_mapping(), nullptr);
      EXPECT_NE(processor_->gamma_ramp_upload_buffer(), VK_NULL_HANDLE);
      EXPECT_NE(processor_->gamma_ramp_upload_mapping(), nullptr);
      // One ramp copy with two sets plus the same 12 image sets gives 14; only the texel buffer
      // count differs from the mapped layout.
      EXPECT_EQ(processor_->swap_descriptor_set_count(), 14u);
      EXPECT_EQ(processor_->swap_descriptor_texel_buffer_count(), 2u);
      // The one device-local copy and the upload buffer of three.
      EXPECT_TRUE(called_since("vkCreateBuffer", buffers_before, "size 2560 usage 6"));
      // Usage 1 is transfer source. The device-local copy's usage 6 is uniform texel buffer (4)
      // plus transfer destination (2), as it is filled by copying. The upload buffer still has
      // room for three ramps, 3 * 2560 = 7680 bytes.
      EXPECT_TRUE(called_since("vkCreateBuffer", buffers_before, "size 7680 usage 1"));
      EXPECT_TRUE(called_since("vkCreateDescriptorPool", pools_before,
                               "maxSets 14 flags 0 sizes 4:2 2:3 1:3 3:6"));
    }
    for (VkPipeline pipeline : processor_->swap_pipelines()) EXPECT_NE(pipeline, VK_NULL_HANDLE);
    processor_->ShutdownContext();
    // UINT32_MAX marks that there is no mapped allocation; 0 could not, being a valid type index.
    EXPECT_EQ(processor_->gamma_ramp_mapped_memory_type(), UINT32_MAX);
  }
}

TEST_F(PresentationStandInTest, LayoutsAndSamplerAreMadeAsTheShadersNeedThem) {
  Start(Device());
  ASSERT_TRUE(processor_->SetupContext());
  // Accepts only calls that succeeded, so a creation that was attempted and failed does not count
  // as made.
  auto made = [](const char* name, const std::string& details) {
    for (const StandInCall& call : VulkanStandIn::Get().Calls(name)) {
      if (call.details == details && call.result == VK_SUCCESS) return true;
    }
    return false;
  };
  const std::string fragment_compute =
      std::to_string(VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT);
  const std::string compute = std::to_string(VK_SHADER_STAGE_COMPUTE_BIT);
  struct Row {
    const char* call;
    std::string details;
  };
  const Row rows[] = {
      // Sampled image and ramp texel buffer for both kinds of pipeline.
      {"vkCreateDescriptorSetLayout", "bindings 0:2:1:" + fragment_compute + ":none"},
      {"vkCreateDescriptorSetLayout", "bindings 0:4:1:" + fragment_compute + ":none"},
      // The FXAA source and the storage destinations, compute only.
      {"vkCreateDescriptorSetLayout", "bindings 0:1:1:" + compute + ":none"},
      {"vkCreateDescriptorSetLayout", "bindings 0:3:1:" + compute + ":none"},
      // FXAA's source: linear within the level, clamped, an opaque black
      // border, no anisotropy or comparison.
      {"vkCreateSampler",
       "filter 1 1 mipmap 0 address 2 2 2 lodBias 0 anisotropy 0 compare 0 lod 0..0 border 2 "
       "unnormalized 0 flags 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.details);
    EXPECT_TRUE(made(row.call, row.details));
  }
}

// Sets up the same device with and without view swizzles. The fallback pipelines must exist
// exactly when swizzles are missing, while the ordinary pipelines exist in both cases.
TEST_F(PresentationStandInTest, RedBlueFallbacksOnlyWithoutImageViewSwizzles) {
  struct Case {
    const char* name;
    bool portability;
  };
  const Case cases[] = {{"swizzles", false}, {"no swizzles", true}};
  // Shader modules created by each setup, indexed like the cases, so that the difference at the
  // end is what the fallbacks add.
  std::uint32_t modules[2] = {};
  for (std::size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Start(c.portability ? PortabilityDevice() : Device());
    // Confirms the premise first: if the device did not report the intended swizzle support, the
    // checks below would prove nothing.
    ASSERT_EQ(processor_->GetVulkanDevice()->properties().imageViewFormatSwizzle, !c.portability);
    qel::test::LogCapture log;
    const std::uint32_t modules_before = VulkanStandIn::Get().Uses("vkCreateShaderModule");
    ASSERT_TRUE(processor_->SetupContext());
    modules[i] = VulkanStandIn::Get().Uses("vkCreateShaderModule") - modules_before;
    for (VkPipeline pipeline : processor_->swap_red_blue_fallback_pipelines()) {
      EXPECT_EQ(pipeline != VK_NULL_HANDLE, c.portability);
    }
    for (VkPipeline pipeline : processor_->swap_pipelines()) EXPECT_NE(pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 0);
    processor_->ShutdownContext();
    for (VkPipeline pipeline : processor_->swap_red_blue_fallback_pipelines()) {
      EXPECT_EQ(pipeline, VK_NULL_HANDLE);
    }
  }
  // The fallbacks' modules: two fragment shaders (with the embedded vertex
  // shader) and four compute shaders; none on the device with swizzles.
  EXPECT_EQ(modules[1] - modules[0], 6u);
}

// Each failure must cost one pipeline and one warning, with setup still succeeding and the other
// fallbacks and the ordinary pipelines intact.
TEST_F(PresentationStandInTest, FallbackBuildFailuresWarnAndSetupGoesOn) {
  // Each fallback's pipeline creation failing in turn: graphics table and
  // PWL, then the four compute forms.
  struct Row {
    const char* call;
    std::uint32_t nth;  // among the fallbacks' uses of the call
    // Index among the fallback pipelines: 0 and 1 are the graphics ones, 2 to 5 the compute ones.
    // The fourth compute creation is therefore index 2 + 4 - 1 = 5.
    std::size_t fallback;
    const char* warning;
  };
  const Row rows[] = {
      {"vkCreateGraphicsPipelines", 1, 0,
       "Failed to create swap gamma table red/blue fallback pipeline"},
      {"vkCreateGraphicsPipelines", 2, 1,
       "Failed to create swap gamma PWL red/blue fallback pipeline"},
      {"vkCreateShaderModule", 1, 0,
       "Failed to create swap gamma table red/blue fallback shader module"},
      {"vkCreateComputePipelines", 1, 2,
       "Failed to create swap gamma table compute red/blue fallback pipeline"},
      {"vkCreateComputePipelines", 4, 5,
       "Failed to create swap gamma PWL FXAA-luma compute red/blue fallback pipeline"},
  };
  // The subtractions below rest on setup's order: graphics fallbacks, the four embedded compute
  // pipelines, compute fallbacks, FXAA's two, then the resolve downscale. Three compute pipelines
  // thus follow the compute fallbacks, and 4 + 3 = 7 modules follow the graphics ones. A change to
  // that order has to be carried over here.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    // The uses of the call before the fallbacks: those of a setup on a
    // device with swizzles, which stops before them.
    Start(Device());
    std::uint32_t before = VulkanStandIn::Get().Uses(row.call);
    ASSERT_TRUE(processor_->SetupContext());
    std::uint32_t ahead = VulkanStandIn::Get().Uses(row.call) - before;
    if (std::string(row.call) == "vkCreateComputePipelines") {
      // FXAA's two and the resolve downscale come after the fallbacks.
      ahead -= 3;
    } else if (std::string(row.call) == "vkCreateShaderModule") {
      // So do the modules of the four embedded compute pipelines.
      ahead -= 7;
    }
    processor_->ShutdownContext();
    Start(PortabilityDevice());
    before = VulkanStandIn::Get().Uses(row.call);
    VulkanStandIn::Get().InjectResult(row.call, before + ahead + row.nth,
                                      VK_ERROR_OUT_OF_HOST_MEMORY);
    qel::test::LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::warn, row.warning, "gpu"), 1);
    // Exactly one warning in all, so the failure neither spreads to another pipeline nor is
    // reported twice.
    EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 1);
    const auto fallbacks = processor_->swap_red_blue_fallback_pipelines();
    for (std::size_t i = 0; i < fallbacks.size(); ++i) {
      SCOPED_TRACE(i);
      // Null exactly at the failed index. The row with the failing shader module also leaves index
      // 0 null, since a pipeline cannot be built without its module.
      EXPECT_EQ(fallbacks[i] == VK_NULL_HANDLE, i == row.fallback);
    }
    for (VkPipeline pipeline : processor_->swap_pipelines()) EXPECT_NE(pipeline, VK_NULL_HANDLE);
  }
}

// A first setup without failures finds how many compute pipelines come before the gamma ones; then
// each of the four is made to fail in a setup of its own.
TEST_F(PresentationStandInTest, FailingComputePipelinesWarnAndGraphicsRemain) {
  // In creation order: table, table with luma, PWL, PWL with luma; where
  // each is among swap_pipelines().
  struct Row {
    std::size_t index;
    const char* warning;
  };
  const Row rows[] = {
      {4,
       "Failed to create the 256-entry table gamma ramp application compute pipeline, keeping "
       "graphics fallback"},
      {6,
       "Failed to create the 256-entry table gamma ramp application compute pipeline with luma "
       "output"},
      {5, "Failed to create the PWL gamma ramp application compute pipeline"},
      {7, "Failed to create the PWL gamma ramp application compute pipeline with luma output"},
  };
  // The compute pipelines setup makes before the presentation's: those
  // before the gamma render pass.
  Start(Device());
  std::size_t ahead = 0;
  {
    const std::size_t calls_before = VulkanStandIn::Get().AllCalls().size();
    ASSERT_TRUE(processor_->SetupContext());
    const std::vector<StandInCall> calls = VulkanStandIn::Get().AllCalls();
    bool pass_seen = false;
    // Stops at the gamma render pass, which serves as the landmark: compute pipelines created
    // before it belong to other parts of setup, and the next four are the gamma ones.
    for (std::size_t i = calls_before; i < calls.size() && !pass_seen; ++i) {
      if (calls[i].name == "vkCreateRenderPass" &&
          calls[i].details == "attachments 64:1:2:0:2 subpasses 1 dependencies 2") {
        pass_seen = true;
      } else if (calls[i].name == "vkCreateComputePipelines") {
        ++ahead;
      }
    }
    // The gamma render pass: A2B10G10R10, contents not kept, from an
    // undefined layout to color attachment, with its two dependencies.
    ASSERT_TRUE(pass_seen);
  }
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.warning);
    Start(Device());
    VulkanStandIn& stand_in = VulkanStandIn::Get();
    // The row number is the creation order, not the pipeline index. For the PWL row r is 2, so the
    // third compute pipeline after the landmark fails, and index 5 must be the null one.
    stand_in.InjectResult("vkCreateComputePipelines",
                          stand_in.Uses("vkCreateComputePipelines") + std::uint32_t(ahead + r) + 1,
                          VK_ERROR_OUT_OF_HOST_MEMORY);
    qel::test::LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::warn, row.warning, "gpu"), 1);
    EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 1);
    const auto pipelines = processor_->swap_pipelines();
    for (std::size_t i = 0; i < pipelines.size(); ++i) {
      SCOPED_TRACE(i);
      // The remaining seven entries, including all the graphics pipelines at indices 0 to 3, must
      // still have been created.
      EXPECT_EQ(pipelines[i] == VK_NULL_HANDLE, i == row.index);
    }
  }
}

// Fails first the layout and then the pipeline of the resolve downscale. In both cases setup
// succeeds and neither handle is kept, so a caller never finds a layout without its pipeline.
TEST_F(PresentationStandInTest, FailedResolveDownscaleLeavesBothNull) {
  // The uses of each call a whole setup makes, and the compute pipelines
  // made before the gamma render pass.
  Start(Device());
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  const std::uint32_t layouts_before = stand_in.Uses("vkCreatePipelineLayout");
  const std::uint32_t computes_before = stand_in.Uses("vkCreateComputePipelines");
  const std::size_t calls_before = stand_in.AllCalls().size();
  ASSERT_TRUE(processor_->SetupContext());
  // The downscale's layout and pipeline are the last of their kind that setup creates, so the
  // total for one setup is also the number of the use that has to fail.
  const std::uint32_t layouts = stand_in.Uses("vkCreatePipelineLayout") - layouts_before;
  const std::uint32_t computes = stand_in.Uses("vkCreateComputePipelines") - computes_before;
  std::uint32_t ahead = 0;
  const std::vector<StandInCall> calls = stand_in.AllCalls();
  // Counts the compute pipelines up to the gamma render pass, only to support the check below on
  // what follows it.
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    if (calls[i].name == "vkCreateRenderPass" &&
        calls[i].details == "attachments 64:1:2:0:2 subpasses 1 dependencies 2") {
      break;
    }
    if (calls[i].name == "vkCreateComputePipelines") ++ahead;
  }
  // After the pass: four gamma compute pipelines, two FXAA, the downscale.
  ASSERT_EQ(computes, ahead + 7);
  struct Row {
    const char* call;
    std::uint32_t use;  // within a setup
    const char* warning;
  };
  const Row rows[] = {
      {"vkCreatePipelineLayout", layouts,
       "Failed to create Vulkan resolve-downscale pipeline layout"},
      {"vkCreateComputePipelines", computes,
       "Failed to create Vulkan resolve-downscale readback pipeline"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    Start(Device());
    // The uses are read again after Start, so the number is relative to the setup about to run.
    stand_in.InjectResult(row.call, stand_in.Uses(row.call) + row.use, VK_ERROR_OUT_OF_HOST_MEMORY);
    qel::test::LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::warn, row.warning, "gpu"), 1);
    EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 1);
    // In the second row the layout was created successfully and must be given up again once the
    // pipeline fails.
    EXPECT_EQ(processor_->resolve_downscale_pipeline_layout(), VK_NULL_HANDLE);
    EXPECT_EQ(processor_->resolve_downscale_pipeline(), VK_NULL_HANDLE);
    for (VkPipeline pipeline : processor_->swap_pipelines()) EXPECT_NE(pipeline, VK_NULL_HANDLE);
  }
  // The layout of the failed pipeline was destroyed at once: after shutdown
  // no layout is left alive.
  processor_->ShutdownContext();
  // The last row is the one where the layout exists and the pipeline fails, so a layout forgotten
  // on that path would still be listed here.
  EXPECT_TRUE(
      stand_in.UndestroyedHandles("vkCreatePipelineLayout", "vkDestroyPipelineLayout").empty());
}

}  // namespace
