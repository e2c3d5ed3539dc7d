/*
 * Checks DXBC shader containers in two ways: by running command-line tools and by calling the
 * vkd3d-shader library in process. The conversion check writes the words to a temporary file, has
 * vkd3d-compiler turn them into SPIR-V and hands the result to spirv-val; a failing step ends the
 * check and its output becomes the failure text. The descriptor scan and the signature parse need
 * no files: they refill a vector of the caller's from structures that the library allocates and
 * that are released before success is returned.
 */
#include "qel_test/dxbc_tools.h"

#include <fstream>

#include <vkd3d_shader.h>

#include "qel_test/temp_dir.h"

namespace qel::test {

namespace {

constexpr const char* kConverter = "vkd3d-compiler";
constexpr const char* kValidator = "spirv-val";

// Stores the words in host byte order and replaces an existing file. A failed open leaves the
// stream in a failed state, so the result covers both opening and writing.
bool WriteWords(const std::filesystem::path& path, std::span<const uint32_t> words) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()),
            static_cast<std::streamsize>(words.size_bytes()));
  return bool(out);
}

}  // namespace

// An empty result means both tools were found. With both absent the text starts "vkd3d-compiler
// and spirv-val not found on PATH".
std::string MissingDxbcTools() {
  std::string missing;
  for (const char* tool : {kConverter, kValidator}) {
    if (FindExecutable(tool).empty()) {
      missing += missing.empty() ? "" : " and ";
      missing += tool;
    }
  }
  if (missing.empty()) {
    return {};
  }
  return missing + " not found on PATH (scripts/setup.sh installs them); shader check skipped";
}

ProcessResult ConvertDxbcToSpirv(std::span<const uint32_t> container,
                                 const std::filesystem::path& spirv_path) {
  TempDir dir;
  std::filesystem::path input = dir / "shader.dxbc";
  if (!WriteWords(input, container)) {
    // Nonzero like a tool's failing exit code, so callers need no separate check for the write
    // error.
    return {-1, "could not write " + input.string()};
  }
  return RunProcess(FindExecutable(kConverter), {"-x", "dxbc-tpf", "-b", "spirv-binary", "-o",
                                                 spirv_path.string(), input.string()});
}

::testing::AssertionResult DxbcConvertsToValidSpirv(std::span<const uint32_t> container) {
  TempDir dir;
  std::filesystem::path spirv = dir / "shader.spv";
  ProcessResult converted = ConvertDxbcToSpirv(container, spirv);
  if (converted.exit_code != 0) {
    return ::testing::AssertionFailure()
           << kConverter << " exited with " << converted.exit_code << ":\n"
           << converted.output;
  }
  // A zero exit code alone is not taken as proof of output. The existence test has to come first,
  // because file_size throws for a missing file.
  if (!std::filesystem::exists(spirv) || std::filesystem::file_size(spirv) == 0) {
    return ::testing::AssertionFailure() << kConverter << " wrote no SPIR-V:\n"
                                         << converted.output;
  }
  ProcessResult validated = RunProcess(FindExecutable(kValidator), {spirv.string()});
  if (validated.exit_code != 0) {
    return ::testing::AssertionFailure()
           << kValidator << " exited with " << validated.exit_code << ":\n"
           << validated.output;
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Copies the text before the library's buffer is freed; null messages become an empty string.
std::string TakeMessages(char* messages) {
  std::string text = messages ? messages : "";
  vkd3d_shader_free_messages(messages);
  return text;
}

// A borrowed view whose size is in bytes, not words. The container must outlive its use.
vkd3d_shader_code CodeOf(std::span<const uint32_t> container) {
  return {container.data(), container.size_bytes()};
}

}  // namespace

::testing::AssertionResult ScanDxbcDescriptors(std::span<const uint32_t> container,
                                               std::vector<DxbcScannedDescriptor>& descriptors) {
  // Cleared up front, so a failed scan leaves no stale entries.
  descriptors.clear();
  vkd3d_shader_scan_descriptor_info scan = {};
  scan.type = VKD3D_SHADER_STRUCTURE_TYPE_SCAN_DESCRIPTOR_INFO;
  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  // Chaining the structure here is what makes the scan report descriptors; its type tag must be
  // set for the library to recognise it.
  info.next = &scan;
  info.source = CodeOf(container);
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
  info.log_level = VKD3D_SHADER_LOG_WARNING;
  char* messages = nullptr;
  int result = vkd3d_shader_scan(&info, &messages);
  std::string text = TakeMessages(messages);
  if (result < 0) {
    return ::testing::AssertionFailure() << "vkd3d_shader_scan returned " << result << ":\n"
                                         << text;
  }
  for (unsigned i = 0; i < scan.descriptor_count; ++i) {
    const vkd3d_shader_descriptor_info& d = scan.descriptors[i];
    descriptors.push_back({uint32_t(d.type), d.register_space, d.register_index,
                           uint32_t(d.resource_type), uint32_t(d.resource_data_type), d.count});
  }
  // The descriptor array belongs to the library, so this has to follow the loop that copies from
  // it.
  vkd3d_shader_free_scan_descriptor_info(&scan);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ParseDxbcInputSignature(
    std::span<const uint32_t> container, std::vector<DxbcScannedSignatureElement>& elements) {
  elements.clear();
  vkd3d_shader_code code = CodeOf(container);
  vkd3d_shader_signature signature = {};
  char* messages = nullptr;
  int result = vkd3d_shader_parse_input_signature(&code, &signature, &messages);
  std::string text = TakeMessages(messages);
  if (result < 0) {
    return ::testing::AssertionFailure() << "vkd3d_shader_parse_input_signature returned "
                                         << result << ":\n"
                                         << text;
  }
  for (unsigned i = 0; i < signature.element_count; ++i) {
    const vkd3d_shader_signature_element& e = signature.elements[i];
    elements.push_back({e.semantic_name ? e.semantic_name : "", e.semantic_index,
                        uint32_t(e.sysval_semantic), uint32_t(e.component_type),
                        e.register_index, e.mask, e.used_mask});
  }
  // The loop reads elements out of this signature, so it can be released no earlier than here.
  vkd3d_shader_free_shader_signature(&signature);
  return ::testing::AssertionSuccess();
}

}  // namespace qel::test
