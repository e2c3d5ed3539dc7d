// Recompiled shared modules on Linux: the dynamic loader's own message for
// a missing library.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "qel/core/dynamic_library.h"
#include "qel/core/filesystem.h"
#include "qel/system/shared_library.h"
#include "qel_test/log_capture.h"
#include "qel_test/test_modules.h"

namespace {

using qel::system::SharedLibrary;

TEST(SharedLibrary, MissingLibraryLogsItsFullPathAndTheHostMessage) {
  struct Case {
    const char* name;
    std::string expected_file;
  } cases[] = {
      {"qel_test_no_such_module", "qel_test_no_such_module.so"},
      // The suffix is always added.
      {"qel_test_recompiled_module.so", "qel_test_recompiled_module.so.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedLibrary library;
    // The capture has to exist before Load runs, since the message is logged during that call.
    qel::test::LogCapture capture;
    EXPECT_FALSE(library.Load(c.name));
    EXPECT_FALSE(library.is_loaded());
    // The match stops where the host's own text begins, so it covers the folder, the file name
    // with its added suffix and the quoting, but not the loader's wording.
    std::string expected = "Failed to load shared library '" +
                           (qel::filesystem::GetExecutableFolder() / c.expected_file).string() +
                           "': ";
    // Asserted rather than expected: with no matching line, the loop below would skip everything
    // and check nothing.
    ASSERT_EQ(capture.Count(spdlog::level::err, expected, "sys"), 1);
    for (const auto& line : capture.lines()) {
      if (line.message.find(expected) == std::string::npos) continue;
      std::string text = line.message.substr(line.message.find(expected) + expected.size());
      EXPECT_NE(text.find("No such file"), std::string::npos) << text;
      // The host's text must end without a line break or blank of its own.
      EXPECT_NE(text.back(), '\n');
      EXPECT_NE(text.back(), ' ');
    }
  }
}

}  // namespace
