// The vertex stage's declarations, entry code and exit code around the
// guest program.

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

void SpirvShaderTranslator::StartVertexOrTessEvalShaderBeforeMain() {}

void SpirvShaderTranslator::StartVertexOrTessEvalShaderInMain() {}

void SpirvShaderTranslator::CompleteVertexOrTessEvalShaderInMain() {}

}  // namespace qel::graphics
