/*
 * Gives tests the paths of two SDK-like folders, taken from macros that the build must define for
 * compilation to succeed.
 */
#include "qel_test/spirv_sdk.h"

#if !defined(QEL_TEST_SPIRV_SDK) || !defined(QEL_TEST_SPIRV_SDK_WITHOUT_DIAGNOSTIC_DESTROY)
#error "QEL_TEST_SPIRV_SDK... name the SDK-like folders the test support builds"
#endif

namespace qel::test {

std::filesystem::path SpirvSdkFolder() { return QEL_TEST_SPIRV_SDK; }

std::filesystem::path SpirvSdkWithoutDiagnosticDestroyFolder() {
  return QEL_TEST_SPIRV_SDK_WITHOUT_DIAGNOSTIC_DESTROY;
}

}  // namespace qel::test
