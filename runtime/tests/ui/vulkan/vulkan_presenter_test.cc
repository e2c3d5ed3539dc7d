#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "guest_output_bilinear_dither_fs.h"
#include "guest_output_bilinear_fs.h"
#include "guest_output_paint_vs.h"
#include "qel/ui/surface.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"
#include "qel_test/xvfb.h"

namespace {

using qel::test::VulkanStandIn;
using qel::ui::Surface;
using qel::ui::vulkan::UISamplers;
using qel::ui::vulkan::VulkanInstance;
using qel::ui::vulkan::VulkanPresenter;
using qel::ui::vulkan::VulkanProvider;

// The dithering matrix, as the presenters' shaders take it.
#define QEL_DITHER_ENTRY(m) m
// The macro gives each entry back unchanged, so the array holds the plain integers to compare the
// shader's scaled values with.
constexpr int kDitherMatrix[256] = {
#include "ui/presenter_dither_matrix.inc"
};
#undef QEL_DITHER_ENTRY

// For presenters in tests that do not look at GPU loss.
void IgnoreGpuLoss(bool, bool) {}

TEST(VulkanPresenterSurfaces, InstanceNeedsBothSurfaceExtensions) {
  struct Case {
    bool surface, xlib;
    std::uint32_t types;
  };
  // The Xlib extension builds on the general surface extension, so either one alone gives no
  // usable surface type.
  const Case cases[] = {
      {true, true, Surface::TypeBit(Surface::TypeIndex::kXlibWindow)},
      {true, false, 0},
      {false, true, 0},
      {false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.surface) + std::to_string(c.xlib));
    VulkanInstance::Extensions extensions;
    extensions.khr_surface = c.surface;
    extensions.khr_xlib_surface = c.xlib;
    EXPECT_EQ(VulkanPresenter::GetSurfaceTypesSupportedByInstance(extensions), c.types);
  }
}

TEST(VulkanPresenterShaders, ModulesAreValidSpirv) {
  std::filesystem::path spirv_val = qel::test::FindExecutable("spirv-val");
  // A missing validator fails the test and does not skip it, so the modules cannot go unchecked
  // unnoticed.
  ASSERT_FALSE(spirv_val.empty());
  qel::test::TempDir folder;
  struct Module {
    const char* name;
    const std::uint32_t* words;
    // In bytes, not words, as the module is written to the file as raw bytes.
    std::size_t size;
  };
  const Module modules[] = {
      {"vertex", guest_output_paint_vs, sizeof(guest_output_paint_vs)},
      {"bilinear", guest_output_bilinear_fs, sizeof(guest_output_bilinear_fs)},
      {"bilinear dither", guest_output_bilinear_dither_fs,
       sizeof(guest_output_bilinear_dither_fs)},
  };
  for (const Module& module : modules) {
    SCOPED_TRACE(module.name);
    // Every module uses the same file name, which works because each is checked before the next is
    // written.
    std::filesystem::path file = folder.WriteFile(
        "module.spv", std::string(reinterpret_cast<const char*>(module.words), module.size));
    qel::test::ProcessResult result =
        qel::test::RunProcess(spirv_val, {"--target-env", "vulkan1.0", file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
}

// The dither effect's table as the module holds it: the float constants of
// its one 256-element constant array, in order.
std::vector<float> DitherTableOfTheModule() {
  const std::uint32_t* words = guest_output_bilinear_dither_fs;
  std::size_t count = std::size(guest_output_bilinear_dither_fs);
  // Result ids of one-word constants with their bits read as a float. Integer constants land here
  // too, but only ids named by the 256-element array are looked up.
  std::map<std::uint32_t, float> floats;
  std::vector<float> table;
  constexpr std::uint32_t kOpConstant = 43, kOpConstantComposite = 44;
  // A SPIR-V module starts with a header of five words. After it, the first word of each
  // instruction holds the length in words in its upper half and the opcode in its lower half.
  for (std::size_t i = 5; i < count;) {
    std::uint32_t length = words[i] >> 16, opcode = words[i] & 0xFFFF;
    // A length of zero would keep the loop at the same word for ever.
    if (!length) break;
    // Four words are the opcode word, the type id, the result id and a 32-bit value. Wider
    // constants are longer and are passed over.
    if (opcode == kOpConstant && length == 4) {
      float value;
      std::memcpy(&value, &words[i + 3], 4);
      floats[words[i + 2]] = value;
    } else if (opcode == kOpConstantComposite && length == 3 + 256) {
      // The element ids follow the opcode word, the type id and the result id, hence the offset of
      // 3. Constants are declared before they are used, so one pass is enough.
      for (std::uint32_t j = 0; j < 256; ++j) {
        auto it = floats.find(words[i + 3 + j]);
        // An element that is no one-word constant gives an empty table, which the caller's size
        // check turns into a failure.
        if (it == floats.end()) return {};
        table.push_back(it->second);
      }
    }
    i += length;
  }
  return table;
}

TEST(VulkanPresenterShaders, DitherTableIsAPermutationWithinHalfAStep) {
  std::set<int> entries(std::begin(kDitherMatrix), std::end(kDitherMatrix));
  // 256 distinct integers with 0 as the smallest and 255 as the largest must be every value from 0
  // to 255 once.
  EXPECT_EQ(entries.size(), 256u);
  EXPECT_EQ(*entries.begin(), 0);
  EXPECT_EQ(*entries.rbegin(), 255);
  std::vector<float> table = DitherTableOfTheModule();
  ASSERT_EQ(table.size(), 256u);
  for (std::size_t i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    // Entry 0 becomes -127.5 / 65280, about -0.001953, and entry 255 the same with a plus sign.
    // Both stay below half an 8-bit step, 0.5 / 255 or about 0.001961. The value is computed in
    // double and rounded to float once, so the comparison can be exact.
    EXPECT_EQ(table[i], static_cast<float>((kDitherMatrix[i] - 127.5) / 65280.0));
    EXPECT_LE(std::abs(table[i]), 0.5f / 255.0f);
  }
}

// Gives each test a provider with presentation and a running X server, but no window.
class VulkanPresenterTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    if (xvfb_.missing()) GTEST_SKIP() << xvfb_.error();
    ASSERT_TRUE(xvfb_.running()) << xvfb_.error();
    provider_ = VulkanProvider::Create(false, true);
    ASSERT_NE(provider_, nullptr);
    // Forgets the calls made while the provider was created, so that the counts and handles in the
    // tests come from presenters only.
    stand_in_.Reset();
  }

  void TearDown() override {
    provider_.reset();
    VulkanTest::TearDown();
  }

  qel::test::XvfbDisplay xvfb_;
  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<VulkanProvider> provider_;
};

TEST_F(VulkanPresenterTest, CreatedAndDestroyedOnLavapipe) {
  {
    std::unique_ptr<qel::ui::Presenter> presenter = provider_->CreatePresenter(IgnoreGpuLoss);
    ASSERT_NE(presenter, nullptr);
    EXPECT_EQ(presenter->GetSupportedSurfaceTypes(),
              Surface::TypeBit(Surface::TypeIndex::kXlibWindow));
    // One vertex module and one for each of the two painting effects.
    EXPECT_EQ(stand_in_.Calls("vkCreateShaderModule").size(), 3u);
    EXPECT_EQ(stand_in_.Calls("vkCreateSemaphore").size(), 3u);
  }
  // Never connected: nothing to wait for, no swap chain.
  EXPECT_TRUE(stand_in_.Calls("vkWaitForFences").empty());
  // The presenter is gone when the block above ends, so from here on each object it created must
  // have been destroyed.
  EXPECT_TRUE(stand_in_.Calls("vkDestroySwapchainKHR").empty());
  for (const char* kind : {"DescriptorSetLayout", "PipelineLayout", "ShaderModule", "RenderPass",
                           "Semaphore", "CommandPool", "DescriptorPool"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(stand_in_.UndestroyedHandles(std::string("vkCreate") + kind,
                                           std::string("vkDestroy") + kind),
              std::vector<std::uint64_t>());
  }
}

TEST_F(VulkanPresenterTest, DeviceWithoutSwapChainsHasNoSurfaceType) {
  std::unique_ptr<VulkanProvider> headless = VulkanProvider::Create(false, false);
  ASSERT_NE(headless, nullptr);
  // Create is called directly here and takes the samplers from outside. They are declared before
  // the presenter and so are destroyed after it.
  std::unique_ptr<UISamplers> samplers = UISamplers::Create(headless->vulkan_device());
  ASSERT_NE(samplers, nullptr);
  std::unique_ptr<VulkanPresenter> presenter =
      VulkanPresenter::Create(IgnoreGpuLoss, headless->vulkan_device(), samplers.get());
  ASSERT_NE(presenter, nullptr);
  EXPECT_EQ(presenter->GetSupportedSurfaceTypes(), 0u);
}

TEST_F(VulkanPresenterTest, FailedStepDestroysEveryEarlierObjectOnce) {
  struct Case {
    const char* call;
    // Which use of the call fails, counted from 1 after the reset. The third shader module, for
    // example, comes after the vertex shader and effect 0, so the message names effect 1.
    std::uint32_t use;
    const char* message;
  };
  const Case cases[] = {
      {"vkCreateDescriptorSetLayout", 1,
       "VulkanPresenter: Failed to create the guest output image descriptor set layout"},
      {"vkCreatePipelineLayout", 1,
       "VulkanPresenter: Failed to create a guest output presentation pipeline layout with 32 "
       "bytes of push constants"},
      {"vkCreateShaderModule", 1,
       "VulkanPresenter: Failed to create the guest output presentation vertex shader module"},
      {"vkCreateShaderModule", 3,
       "VulkanPresenter: Failed to create the guest output painting shader module for effect 1"},
      {"vkCreateRenderPass", 1,
       "VulkanPresenter: Failed to create the guest output intermediate image render pass"},
      {"vkCreateSemaphore", 1,
       "VulkanPresenter: Failed to create a swapchain image acquisition semaphore"},
      {"vkCreateCommandPool", 2,
       "VulkanPresenter: Failed to create a command pool for drawing to a swapchain"},
      {"vkAllocateCommandBuffers", 3,
       "VulkanPresenter: Failed to allocate a command buffer for drawing to a swapchain"},
      {"vkCreateDescriptorPool", 1,
       "VulkanPresenter: Failed to create the guest output painting descriptor pool"},
      {"vkAllocateDescriptorSets", 1,
       "VulkanPresenter: Failed to allocate the guest output painting descriptor sets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.use));
    // Starts the use counts again from zero, since every case counts from the first call of its
    // own presenter.
    stand_in_.Reset();
    capture_.Clear();
    stand_in_.InjectResult(c.call, c.use, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(provider_->CreatePresenter(IgnoreGpuLoss), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, c.message, "core"), 1);
    // The later the failing step, the more objects exist by then: when the second command pool
    // fails, the first one must still be destroyed. Command buffers and descriptor sets are not
    // listed, as they are freed with their pools.
    for (const char* kind : {"DescriptorSetLayout", "PipelineLayout", "ShaderModule",
                             "RenderPass", "Semaphore", "CommandPool", "DescriptorPool"}) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(stand_in_.UndestroyedHandles(std::string("vkCreate") + kind,
                                             std::string("vkDestroy") + kind),
                std::vector<std::uint64_t>());
    }
  }
}

}  // namespace
