#include "qel_test/dxbc_tools.h"

#include <fstream>

#include "qel_test/temp_dir.h"

namespace qel::test {

namespace {

constexpr const char* kConverter = "vkd3d-compiler";
constexpr const char* kValidator = "spirv-val";

bool WriteWords(const std::filesystem::path& path, std::span<const uint32_t> words) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()),
            static_cast<std::streamsize>(words.size_bytes()));
  return bool(out);
}

}  // namespace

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

}  // namespace qel::test
