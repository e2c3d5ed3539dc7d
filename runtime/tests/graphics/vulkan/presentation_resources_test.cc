// The presentation resources of the Vulkan command processor on lavapipe:
// what setup creates, that its shaders are valid SPIR-V, and that shutdown
// releases everything (the validation layer reports leaks at device end).

#include <gtest/gtest.h>

#include <cstdint>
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
#include "qel_test/log_capture.h"
#include "qel_test/spirv_check.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::VulkanCommandProcessor;
using PresentationResourcesTest = qel::test::VulkanCommandProcessorTest;

template <std::size_t N>
std::vector<std::uint32_t> Words(const std::uint32_t (&code)[N]) {
  return std::vector<std::uint32_t>(code, code + N);
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel::test::ValidateSpirv(c.words), "");
  }
  // The FXAA texts differ only in their constants.
  EXPECT_NE(VulkanCommandProcessor::GetFxaaSource(false),
            VulkanCommandProcessor::GetFxaaSource(true));
  EXPECT_NE(VulkanCommandProcessor::GetFxaaSource(true).find("#define PL_FXAA_SPAN 12.0"),
            std::string::npos);
  EXPECT_NE(VulkanCommandProcessor::GetFxaaSource(false).find("#define PL_FXAA_SPAN 8.0"),
            std::string::npos);
}

TEST_F(PresentationResourcesTest, SetupCreatesAndShutdownReleasesThem) {
  qel::test::LogCapture log;
  ASSERT_TRUE(processor_->SetupContext());
  // Lavapipe's one memory type is device-local and host-visible: three
  // mapped copies, two texel-buffer sets each, plus four image sets per
  // frame in flight.
  EXPECT_EQ(processor_->gamma_ramp_buffer_copies(), 3u);
  EXPECT_NE(processor_->gamma_ramp_buffer(), VK_NULL_HANDLE);
  EXPECT_NE(processor_->gamma_ramp_mapping(), nullptr);
  EXPECT_EQ(processor_->gamma_ramp_upload_buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(processor_->swap_descriptor_set_count(), 18u);
  EXPECT_EQ(processor_->swap_descriptor_texel_buffer_count(), 6u);
  EXPECT_NE(processor_->swap_apply_gamma_render_pass(), VK_NULL_HANDLE);
  const auto pipelines = processor_->swap_pipelines();
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(pipelines[i], VK_NULL_HANDLE);
  }
  // Nothing optional failed.
  EXPECT_EQ(log.Count(spdlog::level::warn, "Failed"), 0);
  processor_->ShutdownContext();
  EXPECT_EQ(processor_->gamma_ramp_buffer(), VK_NULL_HANDLE);
  EXPECT_EQ(processor_->swap_apply_gamma_render_pass(), VK_NULL_HANDLE);
  for (VkPipeline pipeline : processor_->swap_pipelines()) EXPECT_EQ(pipeline, VK_NULL_HANDLE);
  // A second setup makes them again.
  ASSERT_TRUE(processor_->SetupContext());
  EXPECT_NE(processor_->swap_pipelines()[0], VK_NULL_HANDLE);
  processor_->ShutdownContext();
}

}  // namespace
