// The geometry shaders that expand points, rectangles and quads into
// triangle strips. Their generator is not written yet: it gives no code,
// and pipelines that would need it are refused when created.

#include "graphics/d3d12/pipeline_cache.h"

namespace qel::graphics::d3d12 {

void PipelineCache::CreateDxbcGeometryShader(GeometryShaderKey /*key*/,
                                             std::vector<std::uint32_t>& code_out) {
  code_out.clear();
}

}  // namespace qel::graphics::d3d12
