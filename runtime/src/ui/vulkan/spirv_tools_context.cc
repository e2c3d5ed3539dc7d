/*
 * Loads the SPIRV-Tools shared library from the Vulkan SDK at run time and checks SPIR-V binaries
 * with it. Initialize resolves the entry points and creates a context, Validate uses both, and
 * Shutdown releases them. Initialize has to succeed before Validate can give a verdict; a failed
 * attempt leaves the object shut down.
 */
#include "qel/ui/vulkan/spirv_tools_context.h"

#include <cstdlib>
#include <filesystem>

#include "qel/core/logging.h"

namespace qel::ui::vulkan {

// The version is laid out as in a SPIR-V header, with the major number in bits 16 to 23 and the
// minor in bits 8 to 15. 0x10400, version 1.4, is not above 0x104FF but is above 0x103FF, so it
// takes SPV_ENV_VULKAN_1_1_SPIRV_1_4.
spv_target_env SpirvToolsContext::EnvironmentForVersion(std::uint32_t spirv_version) {
  if (spirv_version > 0x104FF) return SPV_ENV_VULKAN_1_2;
  if (spirv_version > 0x103FF) return SPV_ENV_VULKAN_1_1_SPIRV_1_4;
  if (spirv_version >= 0x10300) return SPV_ENV_VULKAN_1_1;
  return SPV_ENV_VULKAN_1_0;
}

bool SpirvToolsContext::Initialize(std::uint32_t spirv_version) {
  // Initialized again: the old context goes first, with its library.
  Shutdown();
  const char* sdk = std::getenv("VULKAN_SDK");
  if (!sdk) {
    QEL_LOG_ERROR(log::core(), "SPIRV-Tools: Failed to get the VULKAN_SDK environment variable");
    Shutdown();
    return false;
  }
  std::filesystem::path path = std::filesystem::path(sdk) / kLibraryPath;
  if (!library_.Load(path)) {
    QEL_LOG_ERROR(log::core(), "SPIRV-Tools: Failed to load {}", path.string());
    Shutdown();
    return false;
  }
  fn_spvContextCreate_ = library_.GetSymbol<decltype(&spvContextCreate)>("spvContextCreate");
  fn_spvContextDestroy_ = library_.GetSymbol<decltype(&spvContextDestroy)>("spvContextDestroy");
  fn_spvValidateBinary_ = library_.GetSymbol<decltype(&spvValidateBinary)>("spvValidateBinary");
  fn_spvDiagnosticDestroy_ =
      library_.GetSymbol<decltype(&spvDiagnosticDestroy)>("spvDiagnosticDestroy");
  if (!fn_spvContextCreate_ || !fn_spvContextDestroy_ || !fn_spvValidateBinary_ ||
      !fn_spvDiagnosticDestroy_) {
    QEL_LOG_ERROR(log::core(), "SPIRV-Tools: Failed to get library function pointers");
    Shutdown();
    return false;
  }
  context_ = fn_spvContextCreate_(EnvironmentForVersion(spirv_version));
  if (!context_) {
    QEL_LOG_ERROR(log::core(), "SPIRV-Tools: Failed to create a Vulkan 1.0 context");
    Shutdown();
    return false;
  }
  return true;
}

void SpirvToolsContext::Shutdown() {
  if (context_) {
    // The destroy function lives in the library, so this comes before the pointers are cleared and
    // the library is closed.
    fn_spvContextDestroy_(context_);
    context_ = nullptr;
  }
  fn_spvContextCreate_ = nullptr;
  fn_spvContextDestroy_ = nullptr;
  fn_spvValidateBinary_ = nullptr;
  fn_spvDiagnosticDestroy_ = nullptr;
  library_.Close();
}

// Without a context the result is SPV_UNSUPPORTED, which says nothing about the binary. word_count
// is in 32-bit words, not bytes, and error_out may be null.
spv_result_t SpirvToolsContext::Validate(const std::uint32_t* words, std::size_t word_count,
                                         std::string* error_out) const {
  if (error_out) error_out->clear();
  if (!context_) return SPV_UNSUPPORTED;
  spv_diagnostic diagnostic = nullptr;
  spv_result_t result = fn_spvValidateBinary_(context_, words, word_count, &diagnostic);
  if (diagnostic) {
    // Copied first, because the text belongs to the diagnostic destroyed next.
    if (error_out && diagnostic->error) *error_out = diagnostic->error;
    fn_spvDiagnosticDestroy_(diagnostic);
  }
  return result;
}

}  // namespace qel::ui::vulkan
