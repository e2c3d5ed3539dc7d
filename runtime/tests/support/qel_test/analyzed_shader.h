#pragma once

// A guest shader made from microcode words in host order (as the microcode
// builder's Program::Build gives them) and analysed, for the tests of the
// parts that read a shader's analysis or run its words.

#include <cstdint>
#include <memory>
#include <vector>

#include "qel/graphics/shader.h"

namespace qel::test {

std::unique_ptr<graphics::Shader> MakeAnalyzedShader(
    const std::vector<std::uint32_t>& words,
    graphics::xenos::ShaderType type = graphics::xenos::ShaderType::kVertex);

}  // namespace qel::test
