#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qel/ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "qel/ui/vulkan/single_layout_descriptor_set_pool.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_objects.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::StandInCall;
using qel::test::VulkanStandIn;
using qel::ui::vulkan::LinkedTypeDescriptorSetAllocator;
using qel::ui::vulkan::SingleLayoutDescriptorSetPool;
using qel::ui::vulkan::VulkanDevice;
using qel::ui::vulkan::VulkanInstance;

constexpr VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
constexpr VkDescriptorType kSampler = VK_DESCRIPTOR_TYPE_SAMPLER;
constexpr VkDescriptorType kBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;

std::string PoolName(std::uint64_t handle) {
  char text[32];
  std::snprintf(text, sizeof(text), "pool %llx", static_cast<unsigned long long>(handle));
  return text;
}

// Each step: the counts of one set, and where it must come from: a new pool
// created as described, or the page given a name when it was made.
struct Step {
  std::vector<VkDescriptorPoolSize> counts;
  const char* new_pool;  // the new pool's details, or null
  const char* page;      // the page's name: given to a new page, or expected
};

// A lavapipe device and descriptor set layouts of given counts.
class DescriptorSetPoolTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    qel::test::VulkanTestDevice created = qel::test::CreateVulkanTestDevice(false, false);
    ASSERT_NE(created.device, nullptr);
    instance_ = std::move(created.instance);
    device_ = std::move(created.device);
  }

  void TearDown() override {
    for (VkDescriptorSetLayout layout : layouts_) {
      device_->functions().vkDestroyDescriptorSetLayout(device_->device(), layout, nullptr);
    }
    device_.reset();
    instance_.reset();
    VulkanTest::TearDown();
  }

  VkDescriptorSetLayout Layout(const std::vector<VkDescriptorPoolSize>& counts) {
    VkDescriptorSetLayout layout = qel::test::CreateDescriptorSetLayout(*device_, counts);
    EXPECT_NE(layout, VK_NULL_HANDLE);
    layouts_.push_back(layout);
    return layout;
  }

  // The pool the last descriptor set came from, as recorded.
  std::string LastSetPool() const {
    std::vector<StandInCall> calls = stand_in_.Calls("vkAllocateDescriptorSets");
    if (calls.empty()) return {};
    const std::string& details = calls.back().details;
    return details.substr(0, details.find(" count"));
  }

  // Allocates the steps' sets and checks where each came from.
  void RunSteps(LinkedTypeDescriptorSetAllocator& allocator, const std::vector<Step>& steps) {
    std::map<std::string, std::string> pages;  // name -> "pool <handle>"
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::size_t pools_before = stand_in_.Calls("vkCreateDescriptorPool").size();
      VkDescriptorSet set = allocator.Allocate(Layout(step.counts), step.counts.data(),
                                               static_cast<std::uint32_t>(step.counts.size()));
      ASSERT_NE(set, VK_NULL_HANDLE);
      std::vector<StandInCall> pools = stand_in_.Calls("vkCreateDescriptorPool");
      if (step.new_pool) {
        ASSERT_EQ(pools.size(), pools_before + 1);
        EXPECT_EQ(pools.back().details, step.new_pool);
        EXPECT_EQ(LastSetPool(), PoolName(pools.back().handles_out[0]));
        if (step.page) pages[step.page] = LastSetPool();
      } else {
        EXPECT_EQ(pools.size(), pools_before);
        ASSERT_TRUE(pages.count(step.page)) << step.page;
        EXPECT_EQ(LastSetPool(), pages[step.page]);
      }
    }
  }

  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  std::unique_ptr<VulkanInstance> instance_;
  std::unique_ptr<VulkanDevice> device_;
  std::vector<VkDescriptorSetLayout> layouts_;
};

TEST_F(DescriptorSetPoolTest, LinkedTypeAllocatorChoosesPools) {
  const VkDescriptorPoolSize page_counts[] = {{kImage, 8}, {kSampler, 4}};
  constexpr char kPage[] = "maxSets 4 flags 0 sizes 2:8 0:4";
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  const Sequence sequences[] = {
      {"sizes",
       {
           // Too large for a page.
           {{{kImage, 9}}, "maxSets 1 flags 0 sizes 2:9", nullptr},
           // It would exhaust a fresh page.
           {{{kImage, 8}}, "maxSets 1 flags 0 sizes 2:8", nullptr},
           // Opens a page, leaving {6, 3} and 3 sets.
           {{{kImage, 2}, {kSampler, 1}}, kPage, "A"},
           // Takes the last images of the page, which retires it.
           {{{kImage, 6}}, nullptr, "A"},
           {{{kImage, 1}}, kPage, "B"},
           // A type the pages lack.
           {{{kBuffer, 1}}, "maxSets 1 flags 0 sizes 7:1", nullptr},
       }},
      {"latest and filed pages",
       {
           {{{kImage, 2}, {kSampler, 1}}, kPage, "A"},
           // Does not fit A and would exhaust a fresh page: A stays latest.
           {{{kImage, 1}, {kSampler, 4}}, "maxSets 1 flags 0 sizes 2:1 0:4", nullptr},
           // Does not fit A: a new page B becomes latest ({1, 4}); A is
           // filed under 6.
           {{{kImage, 7}}, kPage, "B"},
           // From A, found under 6: A becomes latest ({2, 3}), B is filed
           // under 4, its most free descriptors (samplers).
           {{{kImage, 4}}, nullptr, "A"},
           // Takes A's last samplers, which retires it.
           {{{kImage, 1}, {kSampler, 3}}, nullptr, "A"},
           // Found under B's key 4 although B has one image left.
           {{{kSampler, 2}}, nullptr, "B"},
           // Takes B's last image.
           {{{kImage, 1}}, nullptr, "B"},
           {{{kImage, 1}}, kPage, "C"},
       }},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    stand_in_.Reset();
    {
      LinkedTypeDescriptorSetAllocator allocator(device_.get(), page_counts, 2, 4);
      RunSteps(allocator, sequence.steps);
      allocator.Reset();
      EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateDescriptorPool", "vkDestroyDescriptorPool"),
                std::vector<std::uint64_t>());
      // Usable again after a reset.
      const VkDescriptorPoolSize one_image[] = {{kImage, 1}};
      EXPECT_NE(allocator.Allocate(Layout({{kImage, 1}}), one_image, 1), VK_NULL_HANDLE);
    }
    EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateDescriptorPool", "vkDestroyDescriptorPool"),
              std::vector<std::uint64_t>());
  }
}

TEST_F(DescriptorSetPoolTest, SingleLayoutPoolIndicesAndRecycling) {
  const VkDescriptorPoolSize counts[] = {{kImage, 1}};
  VkDescriptorSetLayout layout = Layout({{kImage, 1}});
  {
    SingleLayoutDescriptorSetPool pool(device_.get(), 2, 1, counts, layout);
    EXPECT_EQ(pool.Allocate(), 0u);
    std::string first_pool = LastSetPool();
    EXPECT_EQ(pool.Allocate(), 1u);
    EXPECT_EQ(LastSetPool(), first_pool);
    EXPECT_EQ(pool.Allocate(), 2u);
    EXPECT_NE(LastSetPool(), first_pool);
    std::vector<StandInCall> pools = stand_in_.Calls("vkCreateDescriptorPool");
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].details, "maxSets 2 flags 0 sizes 2:2");
    VkDescriptorSet recycled = pool.GetSet(1);
    pool.Recycle(1);
    std::size_t allocations = stand_in_.Calls("vkAllocateDescriptorSets").size();
    EXPECT_EQ(pool.Allocate(), 1u);
    EXPECT_EQ(pool.GetSet(1), recycled);
    EXPECT_EQ(stand_in_.Calls("vkAllocateDescriptorSets").size(), allocations);
    EXPECT_EQ(pool.Allocate(), 3u);
  }
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateDescriptorPool", "vkDestroyDescriptorPool"),
            std::vector<std::uint64_t>());
}

TEST_F(DescriptorSetPoolTest, SingleLayoutPoolFailuresGiveNoStrangeIndex) {
  const VkDescriptorPoolSize counts[] = {{kImage, 1}};
  VkDescriptorSetLayout layout = Layout({{kImage, 1}});
  struct Case {
    const char* name;
    const char* call;
    std::uint32_t use;
    std::uint32_t failures;
  };
  const Case cases[] = {
      {"fresh pool gives no set", "vkAllocateDescriptorSets", 1, 1},
      {"used pool gives no set", "vkAllocateDescriptorSets", 2, 1},
      {"used and fresh pools give no set", "vkAllocateDescriptorSets", 2, 2},
      {"pool not made", "vkCreateDescriptorPool", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    stand_in_.InjectResult(c.call, c.use, VK_ERROR_OUT_OF_POOL_MEMORY, c.failures);
    {
      SingleLayoutDescriptorSetPool pool(device_.get(), 4, 1, counts, layout);
      std::set<std::size_t> indices;
      for (int i = 0; i < 3; ++i) {
        std::size_t index = pool.Allocate();
        if (index == SIZE_MAX) continue;
        EXPECT_TRUE(indices.insert(index).second) << index;
        // Every index names a set that was allocated.
        bool allocated = false;
        for (const StandInCall& call : stand_in_.Calls("vkAllocateDescriptorSets")) {
          allocated |= call.result == VK_SUCCESS &&
                       call.handles_out[0] == reinterpret_cast<std::uint64_t>(pool.GetSet(index));
        }
        EXPECT_TRUE(allocated) << index;
      }
      // Indices stay dense.
      std::size_t expected = 0;
      for (std::size_t index : indices) EXPECT_EQ(index, expected++);
    }
    EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateDescriptorPool", "vkDestroyDescriptorPool"),
              std::vector<std::uint64_t>());
  }
}

}  // namespace
