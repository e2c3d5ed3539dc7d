#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel/core/filesystem.h"
#include "qel/core/renderdoc.h"
#include "qel_test/fake_renderdoc.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"

namespace {

using qel::ui::RenderDocAPI;

// Lines at info level or above: the library loader notes a failed probe at
// debug level, which is not a message of the detection itself.
int Messages(const qel::test::LogCapture& capture) {
  int count = 0;
  for (const qel::test::CapturedLine& line : capture.lines()) {
    count += line.level >= spdlog::level::info;
  }
  return count;
}

TEST(RenderDocDetection, AbsentDebuggerGivesNullSilently) {
  qel::test::LogCapture capture;
  EXPECT_EQ(RenderDocAPI::CreateIfConnected(), nullptr);
  EXPECT_EQ(Messages(capture), 0);
}

TEST(RenderDocDetection, InjectedDebuggerGivesItsApi) {
  qel::test::LogCapture capture;
  {
    qel::test::FakeRenderDoc renderdoc;
    ASSERT_TRUE(renderdoc.loaded());
    std::unique_ptr<RenderDocAPI> api = RenderDocAPI::CreateIfConnected();
    ASSERT_NE(api, nullptr);
    EXPECT_NE(api->api(), nullptr);
    EXPECT_EQ(renderdoc.calls(), 1);
    EXPECT_EQ(renderdoc.last_version(), RenderDocAPI::kApiVersion);
    EXPECT_EQ(capture.Count(spdlog::level::info, "RenderDoc API initialized", "core"), 1);
  }
  // Holder and stand-in are gone: the holder kept no reference of its own, so
  // the library has left the process.
  EXPECT_EQ(RenderDocAPI::CreateIfConnected(), nullptr);
}

TEST(RenderDocDetection, RefusedVersionGivesNullAndReleasesTheLibrary) {
  qel::test::LogCapture capture;
  {
    qel::test::FakeRenderDoc renderdoc;
    ASSERT_TRUE(renderdoc.loaded());
    renderdoc.set_result(0);
    EXPECT_EQ(RenderDocAPI::CreateIfConnected(), nullptr);
    EXPECT_EQ(renderdoc.calls(), 1);
    renderdoc.set_result(1);
  }
  EXPECT_EQ(Messages(capture), 0);
  EXPECT_EQ(RenderDocAPI::CreateIfConnected(), nullptr);
}

TEST(RenderDocDetection, LibraryWithoutTheEntryPointGivesNull) {
  qel::test::LogCapture capture;
  qel::test::FakeRenderDoc renderdoc(qel::test::FakeRenderDoc::Source::kWithoutEntry);
  ASSERT_TRUE(renderdoc.loaded());
  EXPECT_EQ(RenderDocAPI::CreateIfConnected(), nullptr);
  EXPECT_EQ(Messages(capture), 0);
}

TEST(RenderDocDetection, InstalledButNotInjectedDebuggerIsNeverLoaded) {
  // The stand-in is put on the library search path of a child run of this
  // test program, which then runs the case below.
  std::filesystem::path env = qel::test::FindExecutable("env");
  ASSERT_FALSE(env.empty());
  qel::test::ProcessResult result = qel::test::RunProcess(
      env, {"LD_LIBRARY_PATH=" + qel::test::FakeRenderDoc::library_folder().string(),
            qel::filesystem::GetExecutablePath().string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=RenderDocDetectionChild.DISABLED_InstalledDebuggerIsNotLoaded"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Run only by the test above, with the stand-in on the library search path.
TEST(RenderDocDetectionChild, DISABLED_InstalledDebuggerIsNotLoaded) {
  EXPECT_EQ(RenderDocAPI::CreateIfConnected(), nullptr);
  // The library could have been found by name: the search path holds it.
  qel::test::FakeRenderDoc renderdoc(qel::test::FakeRenderDoc::Source::kLibrarySearch);
  ASSERT_TRUE(renderdoc.loaded());
  EXPECT_EQ(renderdoc.calls(), 0);
}

}  // namespace
