// Transient descriptor sets of one frame: 240 sets of three layouts taken
// from a LinkedTypeDescriptorSetAllocator with pages of 256 sampled images,
// 128 samplers and 128 sets (a frame needs two or three pages) and released
// with Reset, as the command processor does each frame. Against the same sets allocated from one
// pool made once, sized for exactly this frame, and released with
// vkResetDescriptorPool: what a renderer that knew its frame in advance would
// write. On lavapipe, in the Vulkan test environment (no validation layer).
//
// One iteration is one frame.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "qel/ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "qel/ui/vulkan/vulkan_device.h"
#include "qel/ui/vulkan/vulkan_instance.h"
#include "qel_bench/figure.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_objects.h"

namespace qel::bench {
namespace {

using ui::vulkan::LinkedTypeDescriptorSetAllocator;
using ui::vulkan::VulkanDevice;
using ui::vulkan::VulkanInstance;

constexpr std::uint32_t kSetsPerFrame = 240;
constexpr VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
constexpr VkDescriptorType kSampler = VK_DESCRIPTOR_TYPE_SAMPLER;

struct Layout {
  std::vector<VkDescriptorPoolSize> counts;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
};

// The device and the frame's layouts, made once.
struct Frame {
  std::unique_ptr<VulkanInstance> instance;
  std::unique_ptr<VulkanDevice> device;
  std::array<Layout, 3> layouts = {{{{{kImage, 1}}}, {{{kImage, 2}, {kSampler, 1}}},
                                    {{{kImage, 4}, {kSampler, 2}}}}};
  bool ready = false;

  Frame() {
    qel::test::VulkanEnvironment::Get();
    qel::test::VulkanTestDevice created = qel::test::CreateVulkanTestDevice(false, false, false,
                                                                            false);
    instance = std::move(created.instance);
    device = std::move(created.device);
    if (!device) return;
    for (Layout& layout : layouts) {
      layout.layout = qel::test::CreateDescriptorSetLayout(*device, layout.counts);
      if (!layout.layout) return;
    }
    ready = true;
  }

  ~Frame() {
    for (Layout& layout : layouts) {
      if (layout.layout) {
        device->functions().vkDestroyDescriptorSetLayout(device->device(), layout.layout, nullptr);
      }
    }
  }

  const Layout& LayoutOf(std::uint32_t set) const { return layouts[set % layouts.size()]; }
};

Frame& TheFrame() {
  static Frame frame;
  return frame;
}

void Ours(benchmark::State& state) {
  Frame& frame = TheFrame();
  if (!frame.ready) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const VkDescriptorPoolSize page_counts[] = {{kImage, 256}, {kSampler, 128}};
  LinkedTypeDescriptorSetAllocator allocator(frame.device.get(), page_counts, 2, 128);
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kSetsPerFrame; ++i) {
      const Layout& layout = frame.LayoutOf(i);
      VkDescriptorSet set = allocator.Allocate(layout.layout, layout.counts.data(),
                                               static_cast<std::uint32_t>(layout.counts.size()));
      if (!set) {
        state.SkipWithError("allocation failed");
        return;
      }
      benchmark::DoNotOptimize(set);
    }
    allocator.Reset();
  }
  state.SetItemsProcessed(state.iterations() * kSetsPerFrame);
}

void Baseline(benchmark::State& state) {
  Frame& frame = TheFrame();
  if (!frame.ready) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const VulkanDevice::Functions& dfn = frame.device->functions();
  VkDevice device = frame.device->device();
  VkDescriptorPoolSize sizes[] = {{kImage, 0}, {kSampler, 0}};
  for (std::uint32_t i = 0; i < kSetsPerFrame; ++i) {
    for (const VkDescriptorPoolSize& count : frame.LayoutOf(i).counts) {
      (count.type == kImage ? sizes[0] : sizes[1]).descriptorCount += count.descriptorCount;
    }
  }
  VkDescriptorPoolCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  info.maxSets = kSetsPerFrame;
  info.poolSizeCount = 2;
  info.pPoolSizes = sizes;
  VkDescriptorPool pool;
  if (dfn.vkCreateDescriptorPool(device, &info, nullptr, &pool) != VK_SUCCESS) {
    state.SkipWithError("no pool");
    return;
  }
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kSetsPerFrame; ++i) {
      VkDescriptorSetAllocateInfo allocate = {};
      allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      allocate.descriptorPool = pool;
      allocate.descriptorSetCount = 1;
      allocate.pSetLayouts = &frame.LayoutOf(i).layout;
      VkDescriptorSet set;
      if (dfn.vkAllocateDescriptorSets(device, &allocate, &set) != VK_SUCCESS) {
        state.SkipWithError("allocation failed");
        break;
      }
      benchmark::DoNotOptimize(set);
    }
    dfn.vkResetDescriptorPool(device, pool, 0);
  }
  dfn.vkDestroyDescriptorPool(device, pool, nullptr);
  state.SetItemsProcessed(state.iterations() * kSetsPerFrame);
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"transient descriptor sets", "transient_descriptor_sets", Measure::kTime, AtMost(1.5)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench
