#pragma once

// Folders laid out as a Vulkan SDK's (lib/libSPIRV-Tools-shared.so), for
// VULKAN_SDK in tests of the SPIR-V tools context. Built with the test
// support; the program never ships them.

#include <filesystem>

namespace qel::test {

std::filesystem::path SpirvSdkFolder();
// Its library lacks spvDiagnosticDestroy.
std::filesystem::path SpirvSdkWithoutDiagnosticDestroyFolder();

}  // namespace qel::test
