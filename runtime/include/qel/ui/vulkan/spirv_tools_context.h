#pragma once

// Validation of SPIR-V modules with the SPIR-V tools library of an installed
// Vulkan SDK, loaded at run time from <VULKAN_SDK>/lib/libSPIRV-Tools-shared.so.
// Nothing requires it: without the SDK, Initialize fails with a log line and
// Validate reports the request as unsupported.
//
// Owned by whoever validates (the GPU backends' debugging paths); one thread
// at a time.

#include <cstddef>
#include <cstdint>
#include <string>

#include <spirv-tools/libspirv.h>

#include "qel/core/dynamic_library.h"

namespace qel::ui::vulkan {

class SpirvToolsContext {
 public:
  // The library inside the folder VULKAN_SDK names.
  static constexpr char kLibraryPath[] = "lib/libSPIRV-Tools-shared.so";

  SpirvToolsContext() = default;
  ~SpirvToolsContext() { Shutdown(); }
  SpirvToolsContext(const SpirvToolsContext&) = delete;
  SpirvToolsContext& operator=(const SpirvToolsContext&) = delete;

  // spirv_version as in a module header (0x10300 for SPIR-V 1.3) chooses
  // the Vulkan environment the modules are validated for. A context made
  // before is shut down first.
  bool Initialize(std::uint32_t spirv_version);
  // Safe at any time and more than once.
  void Shutdown();

  // The library's result (SPV_SUCCESS is 0). error_out, when given, is
  // cleared and then receives the diagnostic's text. Without a context:
  // SPV_UNSUPPORTED (1).
  spv_result_t Validate(const std::uint32_t* words, std::size_t word_count,
                        std::string* error_out) const;

  // The environment chosen for a SPIR-V version.
  static spv_target_env EnvironmentForVersion(std::uint32_t spirv_version);

 private:
  platform::DynamicLibrary library_;
  decltype(&spvContextCreate) fn_spvContextCreate_ = nullptr;
  decltype(&spvContextDestroy) fn_spvContextDestroy_ = nullptr;
  decltype(&spvValidateBinary) fn_spvValidateBinary_ = nullptr;
  decltype(&spvDiagnosticDestroy) fn_spvDiagnosticDestroy_ = nullptr;
  spv_context context_ = nullptr;
};

}  // namespace qel::ui::vulkan
