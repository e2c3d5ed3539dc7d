#pragma once

// Checks Direct3D shader containers with Debian's tools: vkd3d-compiler
// parses a container, verifies its checksum and converts it to SPIR-V, and
// spirv-val validates the result. Tests skip, with the message of
// MissingDxbcTools, only where the tools are not installed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel_test/host_process.h"

namespace qel::test {

// Empty when vkd3d-compiler and spirv-val are on PATH; otherwise names the
// missing tools and the script that installs them.
std::string MissingDxbcTools();

// vkd3d-compiler -x dxbc-tpf -b spirv-binary -o <spirv_path> <container>.
ProcessResult ConvertDxbcToSpirv(std::span<const uint32_t> container,
                                 const std::filesystem::path& spirv_path);

// Success when the container converts and the SPIR-V passes spirv-val; the
// failure message carries the tools' output.
::testing::AssertionResult DxbcConvertsToValidSpirv(std::span<const uint32_t> container);

// What libvkd3d-shader reads from a container, as a second reader beside the
// tests' own: the declared descriptors and the input signature.
struct DxbcScannedDescriptor {
  // 0 SRV, 1 UAV, 2 constant buffer, 3 sampler.
  uint32_t type = 0;
  uint32_t register_space = 0;
  uint32_t register_index = 0;
  // vkd3d's resource type (1 buffer, 8 2D array, ...) and data type.
  uint32_t resource_type = 0;
  uint32_t resource_data_type = 0;
  // UINT32_MAX for an unbounded range.
  uint32_t count = 0;
};
::testing::AssertionResult ScanDxbcDescriptors(std::span<const uint32_t> container,
                                               std::vector<DxbcScannedDescriptor>& descriptors);

struct DxbcScannedSignatureElement {
  std::string semantic_name;
  uint32_t semantic_index = 0;
  uint32_t sysval_semantic = 0;
  uint32_t component_type = 0;
  uint32_t register_index = 0;
  uint32_t mask = 0;
  uint32_t used_mask = 0;
};
::testing::AssertionResult ParseDxbcInputSignature(
    std::span<const uint32_t> container, std::vector<DxbcScannedSignatureElement>& elements);

}  // namespace qel::test

// Skips the calling test when the tools are missing.
#define QEL_SKIP_WITHOUT_DXBC_TOOLS()                                        \
  do {                                                                       \
    if (std::string qel_missing_ = ::qel::test::MissingDxbcTools();          \
        !qel_missing_.empty()) {                                             \
      GTEST_SKIP() << qel_missing_;                                          \
    }                                                                        \
  } while (0)
