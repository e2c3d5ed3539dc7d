// Guest shaders as the game hands them to the Direct3D 12 backend: fuzzed
// microcode words and a fuzzed modification key translated to a Direct3D
// shader container, in both forms of the guest control flow and both
// binding layouts. Nothing may crash, and every translation the translator
// marks valid must convert to SPIR-V with libvkd3d-shader (in process) and
// pass SPIRV-Tools' validator.
//
// Input: dxbc_translator_input.h.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vkd3d_shader.h>

#include "dxbc_translator_input.h"
#include "fuzz_support.h"
#include "graphics/dxbc/shader.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/core/cvar.h"
#include "qel/core/string_buffer.h"
#include "qel_test/spirv_check.h"

namespace {

namespace graphics = qel::graphics;
using qel::fuzz::Require;

// The container converted as the backend's device would; empty when
// libvkd3d-shader refuses it.
std::vector<std::uint8_t> ToSpirv(const std::vector<std::uint8_t>& container,
                                  std::string& messages_out) {
  vkd3d_shader_compile_info info = {};
  info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
  info.source = {container.data(), container.size()};
  info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
  info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
  info.log_level = VKD3D_SHADER_LOG_WARNING;
  vkd3d_shader_code spirv = {};
  char* messages = nullptr;
  const int result = vkd3d_shader_compile(&info, &spirv, &messages);
  if (messages) {
    messages_out = messages;
    vkd3d_shader_free_messages(messages);
  }
  std::vector<std::uint8_t> bytes;
  if (result >= 0) {
    const auto* begin = static_cast<const std::uint8_t*>(spirv.code);
    bytes.assign(begin, begin + spirv.size);
  }
  vkd3d_shader_free_shader_code(&spirv);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qel::fuzz::kDxbcTranslatorHeaderBytes) {
    return 0;
  }
  std::uint64_t modification;
  std::memcpy(&modification, data, 8);
  const std::uint8_t mode = data[8];
  const std::size_t word_count =
      std::min((size - qel::fuzz::kDxbcTranslatorHeaderBytes) / 4,
               qel::fuzz::kDxbcTranslatorMaxWords);
  std::vector<std::uint32_t> words(word_count);
  if (word_count) {
    std::memcpy(words.data(), data + qel::fuzz::kDxbcTranslatorHeaderBytes, word_count * 4);
  }

  Require(qel::cvar::SetFlagByName("dxbc_switch",
                                   (mode & qel::fuzz::kDxbcIfChain) ? "false" : "true"),
          "the control flow form cannot be chosen");
  const bool pixel = (mode & qel::fuzz::kDxbcPixelShader) != 0;
  // The buffer of exactly the words: a read past them is an AddressSanitizer
  // report.
  graphics::DxbcShader shader(pixel ? graphics::xenos::ShaderType::kPixel
                                    : graphics::xenos::ShaderType::kVertex,
                              0x5A17, words.data(), words.size(), std::endian::little);
  qel::string::StringBuffer disassembly;
  shader.AnalyzeUcode(disassembly);
  graphics::DxbcShaderTranslator translator(qel::ui::GraphicsProvider::GpuVendorID::kAMD,
                                            (mode & qel::fuzz::kDxbcBindless) != 0, false,
                                            false, true, 1, 1);
  graphics::Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
  if (!translator.TranslateAnalyzedShader(*translation)) {
    return 0;
  }
  const std::vector<std::uint8_t>& container = translation->translated_binary();
  Require(!container.empty() && container.size() % 4 == 0,
          "a valid translation without a whole container");
  std::string messages;
  std::vector<std::uint8_t> spirv = ToSpirv(container, messages);
  if (spirv.empty()) {
    std::fprintf(stderr, "libvkd3d-shader refused a valid translation:\n%s\n", messages.c_str());
  }
  Require(!spirv.empty(), "a valid translation that libvkd3d-shader refuses");
  std::string validation = qel::test::ValidateSpirv(spirv);
  if (!validation.empty()) {
    std::fprintf(stderr, "SPIR-V of a valid translation fails validation:\n%s\n",
                 validation.c_str());
  }
  Require(validation.empty(), "a valid translation whose SPIR-V fails validation");
  return 0;
}
