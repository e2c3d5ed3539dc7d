#pragma once

// The pipeline cache's built-in geometry and tessellation shaders as pure
// functions of their keys and the device's features, so that every variant
// can be generated and checked without a device. VulkanPipelineCache
// (pipeline_cache_geometry_shaders.cc, pipeline_cache_tessellation_shaders.cc)
// makes and caches the modules; any thread may call these.

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/xenos.h"

namespace qel::graphics::vulkan::internal {

// The key's module words: a Geometry-model SPIR-V module of the features'
// version turning one point, rectangle or quad into a four-vertex strip.
// Empty for a key of kind 0.
std::vector<std::uint32_t> BuildGeometryShader(VulkanPipelineCache::GeometryShaderKey key,
                                               const SpirvShaderTranslator::Features& features);

// The GLSL text of the tessellation vertex shader (indexed or adaptive).
std::string TessellationVertexShaderSource(bool adaptive);
// The GLSL text of the tessellation control shader of a host vertex shader
// type and tessellation mode; empty when the combination is not drawn with
// host tessellation.
std::string TessellationControlShaderSource(Shader::HostVertexShaderType host_vertex_shader_type,
                                            xenos::TessellationMode tessellation_mode);

}  // namespace qel::graphics::vulkan::internal
