/*
 * Checks SPIR-V validation through a library that is loaded at run time from the folder named by
 * VULKAN_SDK. Initialize has to succeed before Validate can judge a module; after a failure
 * Validate answers SPV_UNSUPPORTED. The version given to Initialize selects the Vulkan environment
 * whose rules apply.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "fill_words_spirv_1_0.h"
#include "fill_words_spirv_1_3.h"
#include "qel/core/dynamic_library.h"
#include "qel/ui/vulkan/spirv_tools_context.h"
#include "qel_test/log_capture.h"
#include "qel_test/spirv_sdk.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::ui::vulkan::SpirvToolsContext;

TEST(SpirvToolsContext, WithoutTheSdkValidationIsUnsupported) {
  qel::test::ScopedEnv no_sdk("VULKAN_SDK", nullptr);
  qel::test::LogCapture capture;
  SpirvToolsContext context;
  EXPECT_FALSE(context.Initialize(0x10000));
  EXPECT_EQ(capture.Count(spdlog::level::err,
                          "SPIRV-Tools: Failed to get the VULKAN_SDK environment variable", "core"),
            1);
  // Filled beforehand, so that the check below proves Validate clears the text even when it cannot
  // validate.
  std::string error = "left over";
  EXPECT_EQ(context.Validate(fill_words_spirv_1_0, std::size(fill_words_spirv_1_0), &error),
            SPV_UNSUPPORTED);
  EXPECT_EQ(error, "");
}

TEST(SpirvToolsContext, ValidatesWithTheSdkLibrary) {
  qel::test::ScopedEnv sdk("VULKAN_SDK", qel::test::SpirvSdkFolder().c_str());
  SpirvToolsContext context;
  ASSERT_TRUE(context.Initialize(0x10000));
  std::string error;
  EXPECT_EQ(context.Validate(fill_words_spirv_1_0, std::size(fill_words_spirv_1_0), &error),
            SPV_SUCCESS);
  EXPECT_EQ(error, "");
  // A module cut off in the middle of an instruction.
  std::vector<std::uint32_t> corrupted(fill_words_spirv_1_0,
                                       fill_words_spirv_1_0 + std::size(fill_words_spirv_1_0) - 1);
  // The first word of a SPIR-V instruction holds its length in the upper 16 bits, so this one
  // claims 65,535 words and runs far past the end of the module.
  corrupted.back() = 0xFFFF0000u;
  EXPECT_NE(context.Validate(corrupted.data(), corrupted.size(), &error), SPV_SUCCESS);
  EXPECT_FALSE(error.empty());
}

TEST(SpirvToolsContext, SpirvVersionChoosesTheEnvironment) {
  struct Case {
    std::uint32_t version;
    spv_target_env environment;
  };
  // A version is major and minor in the second and third bytes: 0x10300 is 1.3. Versions between
  // two steps take the lower environment, as 1.2 does with Vulkan 1.0.
  const Case cases[] = {
      {0x10000, SPV_ENV_VULKAN_1_0},           {0x10200, SPV_ENV_VULKAN_1_0},
      {0x10300, SPV_ENV_VULKAN_1_1},           {0x10400, SPV_ENV_VULKAN_1_1_SPIRV_1_4},
      {0x10500, SPV_ENV_VULKAN_1_2},           {0x10600, SPV_ENV_VULKAN_1_2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(SpirvToolsContext::EnvironmentForVersion(c.version), c.environment);
  }
  // The library is asked for that environment: a SPIR-V 1.3 module is too new
  // for Vulkan 1.0 and valid for Vulkan 1.1.
  qel::test::ScopedEnv sdk("VULKAN_SDK", qel::test::SpirvSdkFolder().c_str());
  SpirvToolsContext context;
  ASSERT_TRUE(context.Initialize(0x10000));
  EXPECT_NE(context.Validate(fill_words_spirv_1_3, std::size(fill_words_spirv_1_3), nullptr),
            SPV_SUCCESS);
  // Initializing the same context again replaces the environment, so the module refused a moment
  // ago now passes.
  ASSERT_TRUE(context.Initialize(0x10300));
  EXPECT_EQ(context.Validate(fill_words_spirv_1_3, std::size(fill_words_spirv_1_3), nullptr),
            SPV_SUCCESS);
}

TEST(SpirvToolsContext, LibraryFailuresLeaveItShutDown) {
  qel::test::TempDir empty_sdk;
  struct Case {
    const char* name;
    std::filesystem::path sdk;
    std::string message;
  };
  // The two cases fail at different depths: the first finds no file, the second loads a library
  // that lacks one function.
  const Case cases[] = {
      {"no library", empty_sdk.path(),
       "SPIRV-Tools: Failed to load " + (empty_sdk.path() / SpirvToolsContext::kLibraryPath).string()},
      {"no spvDiagnosticDestroy", qel::test::SpirvSdkWithoutDiagnosticDestroyFolder(),
       "SPIRV-Tools: Failed to get library function pointers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::ScopedEnv sdk("VULKAN_SDK", c.sdk.c_str());
    qel::test::LogCapture capture;
    SpirvToolsContext context;
    EXPECT_FALSE(context.Initialize(0x10000));
    EXPECT_EQ(capture.Count(spdlog::level::err, c.message, "core"), 1);
    EXPECT_EQ(context.Validate(fill_words_spirv_1_0, std::size(fill_words_spirv_1_0), nullptr),
              SPV_UNSUPPORTED);
    // Unloaded again.
    qel::platform::DynamicLibrary probe;
    // The second case did load the library, so a failed Initialize must also release it.
    EXPECT_FALSE(probe.LoadIfResident(c.sdk / SpirvToolsContext::kLibraryPath));
  }
}

}  // namespace
