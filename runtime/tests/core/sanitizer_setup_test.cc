// The sanitizer builds' test set-up: driver libraries stay resident.

#include <gtest/gtest.h>

#include "qel/core/dynamic_library.h"
#include "qel/core/sanitizer_build.h"
#include "qel/core/sanitizer_residency.h"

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

}  // namespace
