// Run-time GLSL compilation of the Vulkan command processor.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "qel_test/spirv_check.h"
#include "vulkan_fixture.h"

namespace {

using GlslCompileTest = qel::test::VulkanCommandProcessorTest;

// Besides the valid compute case, the two stage mask cases of FailuresReportWhy pass this text
// too. It has to stay valid GLSL, so that the mask alone is left to explain those failures.
constexpr const char* kComputeSource = R"(#version 450
layout(local_size_x = 16, local_size_y = 8) in;
layout(set = 0, binding = 0) buffer Words { uint words[]; };
void main() { words[gl_GlobalInvocationID.x] *= 3u; }
)";

TEST_F(GlslCompileTest, ValidTextsGiveValidSpirvForEachStage) {
  struct Case {
    VkShaderStageFlags stage;
    const char* source;
  };
  const Case cases[] = {
      {VK_SHADER_STAGE_COMPUTE_BIT, kComputeSource},
      {VK_SHADER_STAGE_VERTEX_BIT,
       "#version 450\nvoid main() { gl_Position = vec4(float(gl_VertexIndex), 0.0, 0.0, 1.0); "
       "}\n"},
      {VK_SHADER_STAGE_FRAGMENT_BIT,
       "#version 450\nlayout(location = 0) out vec4 c;\nvoid main() { c = gl_FragCoord; }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::vector<std::uint32_t> spirv;
    // The marker text shows that a successful compile leaves the caller's error string alone.
    // Starting from an empty string could not tell that apart from a compile that clears it.
    std::string error = "untouched";
    ASSERT_TRUE(processor_->CompileGlslToSpirv(c.stage, c.source, spirv, error)) << error;
    EXPECT_EQ(error, "untouched");
    // A SPIR-V module opens with a five-word header. This has to be an ASSERT, because words 0 and
    // 1 are indexed right after it.
    ASSERT_GE(spirv.size(), 5u);
    EXPECT_EQ(spirv[0], 0x07230203u);
    // SPIR-V 1.0, as a Vulkan 1.0 target asks.
    EXPECT_EQ(spirv[1], 0x00010000u);
    EXPECT_EQ(qel::test::ValidateSpirv(spirv), "");
  }
}

TEST_F(GlslCompileTest, FailuresReportWhy) {
  struct Case {
    const char* name;
    VkShaderStageFlags stage;
    const char* source;
    std::string error_prefix;
  };
  // The number in a mask message is the decimal value of the flags: vertex is 1 and fragment is
  // 16, so both together give 17.
  const Case cases[] = {
      {"task stage bit", 64, kComputeSource, "Unsupported Vulkan shader stage mask 64"},
      {"two stage bits", VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
       kComputeSource, "Unsupported Vulkan shader stage mask 17"},
      {"include", VK_SHADER_STAGE_COMPUTE_BIT,
       "#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"other.glsl\"\n"
       "layout(local_size_x = 1) in;\nvoid main() {}\n",
       "glslang shader parse failed: "},
      {"syntax", VK_SHADER_STAGE_FRAGMENT_BIT, "#version 450\nvoid main() { nonsense }\n",
       "glslang shader parse failed: "},
      // Parses, but a compute shader without an entry point does not link.
      {"no main", VK_SHADER_STAGE_COMPUTE_BIT,
       "#version 450\nlayout(local_size_x = 1) in;\nvoid helper() {}\n",
       "glslang program link failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> spirv;
    std::string error;
    EXPECT_FALSE(processor_->CompileGlslToSpirv(c.stage, c.source, spirv, error));
    EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << error;
    // A prefix that ends in a space introduces detail from glslang, so more text must follow it.
    // The stage mask prefixes end in a digit and need nothing after them.
    if (c.error_prefix.back() == ' ') {
      EXPECT_GT(error.size(), c.error_prefix.size());
    }
  }
}

}  // namespace
