#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "fill_words_spirv_1_0.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel/ui/vulkan/vulkan_submission_tracker.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_objects.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::StandInCall;
using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;
using qel::ui::vulkan::VulkanDevice;
using qel::ui::vulkan::VulkanInstance;
using qel::ui::vulkan::VulkanSubmissionTracker;
using qel::ui::vulkan::VulkanUploadBufferPool;
namespace util = qel::ui::vulkan::util;

class VulkanSubmissionTest : public qel::test::VulkanTest {
 protected:
  // The device was created from the instance and has to go before it.
  void TearDown() override {
    device_.reset();
    instance_.reset();
    VulkanTest::TearDown();
  }

  // The device on the first physical device (lavapipe unless stand-in
  // devices are set).
  void CreateDevice() {
    // Without this, assigning the new instance below would destroy the old one while its device
    // was still alive.
    device_.reset();
    qel::test::VulkanTestDevice created = qel::test::CreateVulkanTestDevice(false, false);
    ASSERT_NE(created.device, nullptr);
    instance_ = std::move(created.instance);
    device_ = std::move(created.device);
  }

  // A submission of nothing but the tracker's fence.
  void Submit(VulkanSubmissionTracker& tracker) {
    // The acquisition is an object with a scope: the tracker's number moves on when it ends, which
    // is at the end of this function. The queue, declared later, is released first.
    VulkanSubmissionTracker::FenceAcquisition acquisition =
        tracker.AcquireFenceToAdvanceSubmission();
    ASSERT_NE(acquisition.fence(), VK_NULL_HANDLE);
    // Vulkan wants calls on one queue serialized, so the acquisition is held across the submit.
    VulkanDevice::Queue::Acquisition queue =
        device_->AcquireQueue(device_->queue_family_graphics_compute(), 0);
    // A submit with no batches is valid and signals the fence once the work submitted earlier is
    // done.
    ASSERT_EQ(device_->functions().vkQueueSubmit(queue.queue, 0, nullptr, acquisition.fence()),
              VK_SUCCESS);
  }

  void WaitForDevice() {
    // Fetched by name through the instance. Waiting for idle makes sure that every submitted fence
    // has signalled, so that the following checks don't depend on timing.
    auto wait_idle = reinterpret_cast<PFN_vkDeviceWaitIdle>(
        instance_->functions().vkGetDeviceProcAddr(device_->device(), "vkDeviceWaitIdle"));
    ASSERT_EQ(wait_idle(device_->device()), VK_SUCCESS);
  }

  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<VulkanInstance> instance_;
  std::unique_ptr<VulkanDevice> device_;
};

TEST_F(VulkanSubmissionTest, TrackerNumbersSubmissions) {
  CreateDevice();
  VulkanSubmissionTracker tracker(device_.get());
  // Number 0 counts as completed from the start. Number 1 is the current submission, not yet
  // submitted, so waiting for it gives false at once without touching a fence.
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(0));
  EXPECT_FALSE(tracker.AwaitSubmissionCompletion(1));
  EXPECT_TRUE(stand_in_.Calls("vkWaitForFences").empty());

  Submit(tracker);
  Submit(tracker);
  // Completing 1 and 2 here is what frees their fences for the next three submissions.
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(2));
  Submit(tracker);
  Submit(tracker);
  Submit(tracker);
  // Numbers start at 1 and the current one is the next to be submitted, so five submissions lead
  // to 6.
  EXPECT_EQ(tracker.current_submission(), 6u);
  WaitForDevice();
  // 5 is seen signalled first: 4 is done, but the completed number is 5.
  EXPECT_FALSE(tracker.AwaitSubmissionCompletion(4));
  EXPECT_EQ(tracker.completed_submission(), 5u);
  // The result compares the completed number with the requested one: at 5 completed, asking for 5
  // gives true and asking for 4 gives false. A caller can't take false to mean that the submission
  // is still running.
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(5));
  // Fences of finished submissions were reset and used again rather than
  // made anew.
  EXPECT_LT(stand_in_.Calls("vkCreateFence").size(), 5u);
  // Each submission needs one unsignalled fence, which is either new or reset. Creations and
  // resets therefore add up to the five submissions, however they are divided.
  EXPECT_EQ(stand_in_.Calls("vkResetFences").size() + stand_in_.Calls("vkCreateFence").size(),
            5u);
}

TEST_F(VulkanSubmissionTest, AcquisitionsThatDidNotSignal) {
  CreateDevice();
  VulkanSubmissionTracker tracker(device_.get());
  {
    SCOPED_TRACE("dropped");
    VulkanSubmissionTracker::FenceAcquisition acquisition =
        tracker.AcquireFenceToAdvanceSubmission();
    // Nothing was submitted, so the number stays at 1 and the next acquisition takes it again.
    acquisition.SubmissionFailedOrDropped();
  }
  EXPECT_EQ(tracker.current_submission(), 1u);
  {
    SCOPED_TRACE("signal unused");
    VulkanSubmissionTracker::FenceAcquisition acquisition =
        tracker.AcquireFenceToAdvanceSubmission();
    // Here the submission counts although its fence won't signal, so the number moves on to 2.
    acquisition.MarkSignalUnused();
  }
  EXPECT_EQ(tracker.current_submission(), 2u);
  {
    SCOPED_TRACE("no fence made");
    // The first block created a fence and the second reset it, so the second reset and the second
    // creation both fall into this block. A failed reset leads to an attempt at a new fence; with
    // that failing too, the fence is null, but the submission still advances to 3.
    stand_in_.InjectResult("vkResetFences", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    stand_in_.InjectResult("vkCreateFence", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    VulkanSubmissionTracker::FenceAcquisition acquisition =
        tracker.AcquireFenceToAdvanceSubmission();
    EXPECT_EQ(acquisition.fence(), VK_NULL_HANDLE);
  }
  EXPECT_EQ(tracker.current_submission(), 3u);
  // The one fence made went back to the free set each time and serves the
  // next submission, which then covers the one without a fence.
  Submit(tracker);
  // One successful creation and the injected failure; the submission just made used the first
  // fence again.
  EXPECT_EQ(stand_in_.Calls("vkCreateFence").size(), 2u);
  EXPECT_TRUE(tracker.AwaitSubmissionCompletion(3));
  // The tracker is still in scope, so it must give up its fences explicitly before they are
  // counted.
  tracker.Shutdown();
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateFence", "vkDestroyFence"),
            std::vector<std::uint64_t>());
}

TEST_F(VulkanSubmissionTest, UploadPagesAreWholeAtoms) {
  qel::test::StandInRealDeviceOverrides overrides;
  // Overrides what lavapipe reports. It has to be set before CreateDevice for the device to see
  // it.
  overrides.non_coherent_atom_size = 256;
  stand_in_.SetRealDeviceOverrides(overrides);
  CreateDevice();
  struct Case {
    std::size_t requested;
    std::uint64_t page;
  };
  // Sizes are rounded up to whole atoms of 256 bytes: 1000 becomes 4 * 256 = 1024, 0 still becomes
  // one atom, and 256 stays as it is.
  for (const Case& c : {Case{1000, 1024}, Case{0, 256}, Case{256, 256}}) {
    SCOPED_TRACE(c.requested);
    VulkanUploadBufferPool pool(device_.get(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, c.requested);
    EXPECT_EQ(pool.page_size(), c.page);
    VkBuffer buffer = VK_NULL_HANDLE;
    // Starts at a wrong value, so the zero checked below must have been written by Request.
    VkDeviceSize offset = 1;
    // Asks for the entire page at once, and the memset below then touches every byte of the
    // mapping.
    std::uint8_t* mapping = pool.Request(1, c.page, 4, buffer, offset);
    ASSERT_NE(mapping, nullptr);
    EXPECT_NE(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(offset, 0u);
    std::memset(mapping, 0xAB, c.page);
    pool.FlushWrites();
  }
}

TEST_F(VulkanSubmissionTest, FirstPageGrowsToItsMemory) {
  struct Case {
    const char* name;
    VkDeviceSize alignment;
    std::uint64_t page;
  };
  // The requested 1000 bytes first become 1024 in atoms of 256. Memory handed out in steps of 4096
  // raises the page to 4096, while steps of 256 already fit 1024 and change nothing.
  const Case cases[] = {
      {"memory granularity above the page", 4096, 4096},
      {"memory of the page's size", 256, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    device.properties.limits.nonCoherentAtomSize = 256;
    device.buffer_memory_alignment = c.alignment;
    stand_in_.SetDevices({device});
    CreateDevice();
    {
      VulkanUploadBufferPool pool(device_.get(), VK_BUFFER_USAGE_INDEX_BUFFER_BIT, 1000);
      VkBuffer buffer;
      VkDeviceSize offset;
      ASSERT_NE(pool.Request(1, 16, 4, buffer, offset), nullptr);
      // Read only after the first request, since the page takes its final size when its buffer is
      // made. The next request, for the remaining c.page - 16 bytes, fits only if the pool uses
      // the grown size.
      EXPECT_EQ(pool.page_size(), c.page);
      EXPECT_EQ(pool.allocation_size(), c.page);
      // The whole page is usable.
      EXPECT_NE(pool.Request(2, c.page - 16, 1, buffer, offset), nullptr);
    }
    device_.reset();
  }
}

TEST_F(VulkanSubmissionTest, UploadPoolWithoutHostVisibleMemoryGivesUp) {
  // A single memory type that is device local and can't be mapped by the host, so no upload buffer
  // can live anywhere.
  VkPhysicalDeviceMemoryProperties memory = {};
  memory.memoryTypeCount = 1;
  memory.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  memory.memoryHeapCount = 1;
  memory.memoryHeaps[0].size = VkDeviceSize(1) << 30;
  qel::test::StandInRealDeviceOverrides overrides;
  overrides.memory_properties = memory;
  stand_in_.SetRealDeviceOverrides(overrides);
  CreateDevice();
  VulkanUploadBufferPool pool(device_.get(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, 4096);
  VkBuffer buffer;
  VkDeviceSize offset;
  // The first failure is remembered in memory_type(), so the later requests give null without
  // creating another buffer or logging the error again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pool.Request(1, 64, 4, buffer, offset), nullptr);
  }
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "No host-visible memory types can store an Vulkan upload buffer with "
                           "4096 bytes",
                           "core"),
            1);
  EXPECT_EQ(stand_in_.Calls("vkCreateBuffer").size(), 1u);
  EXPECT_EQ(pool.memory_type(), VulkanUploadBufferPool::kMemoryTypeUnavailable);
}

TEST_F(VulkanSubmissionTest, FlushCoversWholeAtoms) {
  StandInPhysicalDevice device =
      StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  device.properties.limits.nonCoherentAtomSize = 256;
  // Adds a second type that is host visible but not coherent, so writes to it need flushing. Type
  // 0 stays as Capable made it and is expected to be coherent.
  device.memory_properties.memoryTypeCount = 2;
  device.memory_properties.memoryTypes[1].propertyFlags =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  stand_in_.SetDevices({device});
  CreateDevice();
  const std::uint32_t kNonCoherent = 1;
  const std::uint32_t kCoherent = 0;
  // A made-up handle: nothing is allocated, and the checks only look at the offset and size of the
  // recorded flush.
  VkDeviceMemory memory = reinterpret_cast<VkDeviceMemory>(0x1234);
  struct Case {
    std::uint32_t type;
    VkDeviceSize offset, memory_size, length;
    const char* flushed;  // null: nothing
  };
  // Bytes 300 to 310 lie in the atom from 256 to 512, hence offset 256 and size 256. With only 400
  // bytes of memory the end is cut to 400, leaving 144. Vulkan allows a size that isn't a multiple
  // of the atom only if it reaches the end of the memory, as 1000 from 0 does here. A length of 0
  // or coherent memory needs no flush at all.
  const Case cases[] = {
      {kNonCoherent, 300, 1000, 10, "offset 256 size 256"},
      {kNonCoherent, 300, 400, 10, "offset 256 size 144"},
      {kNonCoherent, 300, 1000, VK_WHOLE_SIZE, "offset 256 size whole"},
      {kNonCoherent, 0, 1000, 1000, "offset 0 size 1000"},
      {kNonCoherent, 300, 1000, 0, nullptr},
      {kCoherent, 300, 1000, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length));
    // The recorded calls pile up over the cases, so each one is measured against the count before
    // it.
    std::size_t before = stand_in_.Calls("vkFlushMappedMemoryRanges").size();
    util::FlushMappedMemoryRange(device_.get(), memory, c.type, c.offset, c.memory_size,
                                 c.length);
    std::vector<StandInCall> flushes = stand_in_.Calls("vkFlushMappedMemoryRanges");
    if (!c.flushed) {
      EXPECT_EQ(flushes.size(), before);
      continue;
    }
    ASSERT_EQ(flushes.size(), before + 1);
    EXPECT_EQ(flushes.back().details, c.flushed);
  }
}

// Works on plain bit masks, so it needs neither a device nor the fixture.
TEST(VulkanUtil, MemoryTypeChoice) {
  // 0: device local; 1: host visible, coherent; 2: host visible, cached;
  // 3: device local and host visible.
  VulkanDevice::MemoryTypes types;
  // Bit n stands for memory type n: 0b1001 marks types 0 and 3.
  types.device_local = 0b1001;
  types.host_visible = 0b1110;
  types.host_coherent = 0b0010;
  types.host_cached = 0b0100;
  struct Case {
    std::uint32_t allowed;
    util::MemoryPurpose purpose;
    std::uint32_t chosen;
  };
  // The lowest suitable type wins. For upload with everything allowed, types 1, 2 and 3 are host
  // visible and the uncached type 1 is chosen; readback prefers the cached type 2. With 0b1010
  // readback has types 1 and 3, neither cached, and takes 1. UINT32_MAX means that nothing fits,
  // that no type was allowed, or that the purpose is none of the known ones.
  const Case cases[] = {
      {0b1111, util::MemoryPurpose::kDeviceLocal, 0},
      {0b0110, util::MemoryPurpose::kDeviceLocal, 1},  // none local: the lowest allowed
      {0b1111, util::MemoryPurpose::kUpload, 1},
      {0b0100, util::MemoryPurpose::kUpload, 2},  // only a cached one
      {0b1111, util::MemoryPurpose::kReadback, 2},
      {0b1010, util::MemoryPurpose::kReadback, 1},  // no cached one
      {0b0001, util::MemoryPurpose::kUpload, UINT32_MAX},
      {0b1111, static_cast<util::MemoryPurpose>(3), UINT32_MAX},
      {0, util::MemoryPurpose::kDeviceLocal, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.allowed) + " " + std::to_string(int(c.purpose)));
    EXPECT_EQ(util::ChooseMemoryType(types, c.allowed, c.purpose), c.chosen);
  }
}

// Fills a buffer with a compute shader and reads it on the host, going through memory choice,
// pipeline creation, submission and the fence wait.
TEST_F(VulkanSubmissionTest, ComputePipelineFillsAReadbackBuffer) {
  CreateDevice();
  const VulkanDevice::Functions& dfn = device_->functions();
  const VkDevice device = device_->device();
  constexpr std::uint32_t kWords = 256;
  constexpr std::uint32_t kBase = 1000;
  VkBuffer buffer;
  VkDeviceMemory memory;
  std::uint32_t memory_type;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      device_.get(), kWords * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      util::MemoryPurpose::kReadback, buffer, memory, &memory_type));
  // A readback buffer has to be mappable, or vkMapMemory below would not be allowed.
  EXPECT_TRUE((device_->memory_types().host_visible >> memory_type) & 1);

  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  {
    VkDescriptorSetLayoutBinding binding = {};
    binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = 1;
    info.pBindings = &binding;
    ASSERT_EQ(dfn.vkCreateDescriptorSetLayout(device, &info, nullptr, &set_layout), VK_SUCCESS);
  }
  // Four bytes, for the one 32-bit base value pushed before the dispatch.
  VkPushConstantRange push = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  VkPipeline pipeline = util::CreateComputePipeline(
      device_.get(), pipeline_layout, fill_words_spirv_1_0, sizeof(fill_words_spirv_1_0));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  // The module was only needed to make the pipeline.
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateShaderModule", "vkDestroyShaderModule"),
            std::vector<std::uint64_t>());

  VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  VkDescriptorPool descriptor_pool;
  ASSERT_EQ(dfn.vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = descriptor_pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout;
  VkDescriptorSet set;
  ASSERT_EQ(dfn.vkAllocateDescriptorSets(device, &set_info, &set), VK_SUCCESS);
  VkDescriptorBufferInfo buffer_info = {buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet write = {};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &buffer_info;
  dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  VkCommandPoolCreateInfo command_pool_info = {};
  command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  command_pool_info.queueFamilyIndex = device_->queue_family_graphics_compute();
  VkCommandPool command_pool;
  ASSERT_EQ(dfn.vkCreateCommandPool(device, &command_pool_info, nullptr, &command_pool),
            VK_SUCCESS);
  VkCommandBufferAllocateInfo command_buffer_info = {};
  command_buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command_buffer_info.commandPool = command_pool;
  command_buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_buffer_info.commandBufferCount = 1;
  VkCommandBuffer command_buffer;
  ASSERT_EQ(dfn.vkAllocateCommandBuffers(device, &command_buffer_info, &command_buffer),
            VK_SUCCESS);
  VkCommandBufferBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  dfn.vkBeginCommandBuffer(command_buffer, &begin);
  dfn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  dfn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0,
                              1, &set, 0, nullptr);
  dfn.vkCmdPushConstants(command_buffer, pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4,
                         &kBase);
  // 256 / 64 = 4 groups, so each has 64 words to fill.
  dfn.vkCmdDispatch(command_buffer, kWords / 64, 1, 1);
  // The shader's writes reach the host's reads.
  VkMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  // Waiting for the fence shows that the work is finished, but doesn't make shader writes visible
  // to the host; that takes this barrier.
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  ASSERT_EQ(dfn.vkEndCommandBuffer(command_buffer), VK_SUCCESS);

  VulkanSubmissionTracker tracker(device_.get());
  {
    // The inner scope ends both acquisitions before the wait. The tracker counts this as
    // submission 1 only once the fence acquisition is over.
    VulkanSubmissionTracker::FenceAcquisition fence = tracker.AcquireFenceToAdvanceSubmission();
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    VulkanDevice::Queue::Acquisition queue =
        device_->AcquireQueue(device_->queue_family_graphics_compute(), 0);
    ASSERT_EQ(dfn.vkQueueSubmit(queue.queue, 1, &submit, fence.fence()), VK_SUCCESS);
  }
  ASSERT_TRUE(tracker.AwaitSubmissionCompletion(1));

  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  // Readback prefers cached memory, which may not be coherent. Invalidating after the wait and
  // before the first read keeps the host from seeing stale cache contents.
  VkMappedMemoryRange range = {};
  range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
  range.memory = memory;
  range.size = VK_WHOLE_SIZE;
  dfn.vkInvalidateMappedMemoryRanges(device, 1, &range);
  const auto* words = static_cast<const std::uint32_t*>(mapping);
  // Each word must be the pushed base plus three times its index: 1000, 1003 and so on up to 1000
  // + 3 * 255 = 1765. The loop stops at the first wrong word.
  for (std::uint32_t i = 0; i < kWords; ++i) {
    ASSERT_EQ(words[i], kBase + 3 * i) << i;
  }
  dfn.vkUnmapMemory(device, memory);

  // Submission 1 has completed, so nothing below is still in use by the device. The command buffer
  // and the descriptor set go with their pools and need no calls of their own.
  tracker.Shutdown();
  dfn.vkDestroyCommandPool(device, command_pool, nullptr);
  dfn.vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
  dfn.vkDestroyPipeline(device, pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  dfn.vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  dfn.vkDestroyBuffer(device, buffer, nullptr);
  dfn.vkFreeMemory(device, memory, nullptr);
}

}  // namespace
