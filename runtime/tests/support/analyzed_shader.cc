/*
 * Builds a shader of the requested type from little-endian words and runs its ucode analysis
 * before returning it, so the caller owns an object already past that step.
 */
#include "qel_test/analyzed_shader.h"

#include <bit>

#include "qel/core/string_buffer.h"

namespace qel::test {

std::unique_ptr<graphics::Shader> MakeAnalyzedShader(const std::vector<std::uint32_t>& words,
                                                     graphics::xenos::ShaderType type) {
  auto shader = std::make_unique<graphics::Shader>(type, 0x5EED, words.data(), words.size(),
                                                   std::endian::little);
  string::StringBuffer buffer;
  shader->AnalyzeUcode(buffer);
  return shader;
}

}  // namespace qel::test
