#include "graphics/d3d12/pipeline_cache.h"

#include <xxhash.h>

#include <bit>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"

namespace qel::graphics::d3d12 {

PipelineCache::PipelineCache(D3D12CommandProcessor& command_processor,
                             const RegisterFile& register_file,
                             const D3D12RenderTargetCache& render_target_cache,
                             bool bindless_resources_used)
    : command_processor_(command_processor),
      register_file_(register_file),
      render_target_cache_(render_target_cache),
      bindless_resources_used_(bindless_resources_used) {}

PipelineCache::~PipelineCache() { Shutdown(); }

bool PipelineCache::Initialize() { return command_processor_.GetD3D12Provider() != nullptr; }

void PipelineCache::Shutdown() {
  shaders_.clear();
  shader_storage_root_.clear();
  shader_storage_title_id_ = 0;
}

void PipelineCache::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                            std::uint32_t title_id, bool /*blocking*/) {
  shader_storage_root_ = storage_root;
  shader_storage_title_id_ = title_id;
}

void PipelineCache::EndSubmission() {}

bool PipelineCache::IsCreatingPipelines() const { return false; }

DxbcShader* PipelineCache::LoadShader(xenos::ShaderType shader_type,
                                      const std::uint32_t* host_address,
                                      std::uint32_t dword_count) {
  return LoadShader(shader_type, host_address, dword_count,
                    XXH3_64bits(host_address, std::size_t{dword_count} * 4));
}

DxbcShader* PipelineCache::LoadShader(xenos::ShaderType shader_type,
                                      const std::uint32_t* host_address,
                                      std::uint32_t dword_count, std::uint64_t data_hash) {
  std::unique_ptr<DxbcShader>& shader = shaders_[data_hash];
  if (!shader) {
    shader = std::make_unique<DxbcShader>(shader_type, data_hash, host_address, dword_count,
                                          std::endian::big);
  }
  return shader.get();
}

}  // namespace qel::graphics::d3d12
