// Guest shaders as the game hands them to the Vulkan backend: fuzzed
// microcode words and a modification key, analysed and translated into
// SPIR-V with every host feature and with none. Nothing may crash or read
// outside the words (the microcode lies in a buffer of exactly its size),
// and every translation the translator marks valid must pass the SPIR-V
// validator for its version.
//
// Input: spirv_translator_input.h.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "graphics/spirv/shader.h"
#include "graphics/spirv/shader_translator.h"
#include "qel/core/string_buffer.h"
#include "qel_test/spirv_check.h"
#include "spirv_translator_input.h"

namespace {

namespace graphics = qel::graphics;
using graphics::SpirvShaderTranslator;
using qel::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::fuzz;
  if (size < kSpirvHeaderBytes) {
    return 0;
  }
  const bool pixel = (data[0] & kSpirvPixel) != 0;
  std::uint64_t modification = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    modification |= std::uint64_t(data[1 + i]) << (8 * i);
  }
  std::size_t word_count = std::min((size - kSpirvHeaderBytes) / 4, kSpirvMaxUcodeWords);
  // Exactly the words, so that a read past them is reported.
  std::unique_ptr<std::uint32_t[]> words(new std::uint32_t[word_count ? word_count : 1]);
  std::memcpy(words.get(), data + kSpirvHeaderBytes, word_count * 4);

  for (bool all_features : {true, false}) {
    graphics::SpirvShader shader(pixel ? graphics::xenos::ShaderType::kPixel
                                       : graphics::xenos::ShaderType::kVertex,
                                 0x5EED, words.get(), word_count, std::endian::little);
    qel::string::StringBuffer buffer;
    shader.AnalyzeUcode(buffer);
    SpirvShaderTranslator translator(SpirvShaderTranslator::Features(all_features), true, true,
                                     false);
    graphics::Shader::Translation& translation = *shader.GetOrCreateTranslation(modification);
    if (!translator.TranslateAnalyzedShader(translation) || !translation.is_valid()) {
      continue;
    }
    const std::string messages = qel::test::ValidateSpirv(translation.translated_binary());
    if (!messages.empty()) {
      std::fprintf(stderr, "invalid module:\n%s\n", messages.c_str());
    }
    Require(messages.empty(), "a translation marked valid fails the SPIR-V validator");
  }
  return 0;
}
