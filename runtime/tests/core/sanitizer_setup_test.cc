// The sanitizer builds' test set-up: driver libraries stay resident, and the
// suppressions every test runs with cover outside libraries only.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "qel/core/dynamic_library.h"
#include "qel/core/sanitizer_build.h"
#include "qel/core/sanitizer_residency.h"
#include "qel_test/host_process.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::platform::DriverLibraryResidency;
using qel::platform::DynamicLibrary;

// A library loaded while a residency lives stays loaded after its last
// handle goes, in the sanitizer builds only.
TEST(SanitizerSetUp, LibrariesLoadedDuringAResidencyStayLoaded) {
  DynamicLibrary library;
  {
    DriverLibraryResidency residency;
    ASSERT_TRUE(library.Load(QEL_RESIDENT_TEST_LIBRARY_PATH)) << library.error();
  }
  ASSERT_TRUE(library.Close());
  DynamicLibrary probe;
#if defined(QEL_ADDRESS_SANITIZER) || defined(QEL_THREAD_SANITIZER)
  EXPECT_TRUE(probe.LoadIfResident(QEL_RESIDENT_TEST_LIBRARY_PATH));
#else
  EXPECT_FALSE(probe.LoadIfResident(QEL_RESIDENT_TEST_LIBRARY_PATH));
#endif
}

// Each entry names an outside library and follows the line that says why.
TEST(SanitizerSetUp, SuppressionsNameOnlyOutsideLibrariesEachWithAReason) {
  std::istringstream lines(qel::test::TempDir::ReadFile(QEL_SANITIZER_SUPPRESSIONS_FILE));
  const std::regex entry("(leak|race|deadlock|mutex|signal|thread|called_from_lib):lib[^/:*]+");
  std::string line;
  std::string previous;
  int entries = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') {
      SCOPED_TRACE(line);
      EXPECT_TRUE(std::regex_match(line, entry));
      EXPECT_TRUE(previous.starts_with("# ") || std::regex_match(previous, entry));
      ++entries;
    }
    previous = line;
  }
  EXPECT_GT(entries, 0);
}

// The suppressions every test runs with do not hide a leak in our own code:
// a child started from a test (inheriting the test's environment) that
// leaks fails with the leak sanitizer's report.
TEST(SanitizerSetUp, APlantedLeakInOurCodeStillFailsTheProcess) {
#if !defined(QEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "only the address sanitizer build checks for leaks";
#else
  const char* options = std::getenv("LSAN_OPTIONS");
  ASSERT_NE(options, nullptr) << "CTest gives every test LSAN_OPTIONS; run the test through it";
  EXPECT_NE(std::string(options).find("suppressions=" QEL_SANITIZER_SUPPRESSIONS_DIR),
            std::string::npos)
      << options;
  const qel::test::ProcessResult result = qel::test::RunProcess(QEL_PLANTED_LEAK_PATH, {});
  EXPECT_NE(result.output.find("planted"), std::string::npos) << result.output;
  EXPECT_NE(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("LeakSanitizer: detected memory leaks"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("PlantLeak"), std::string::npos) << result.output;
#endif
}

}  // namespace
