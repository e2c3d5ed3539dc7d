#pragma once

// The Direct3D 12 pipeline cache: the guest shaders by microcode hash and,
// later, their translations, pipeline states and persistent storage. This
// class holds what the command processor drives through its lifecycle:
// set-up and shut-down, the end of each submission (when queued pipeline
// creations must be complete), the title's shader storage and the shader
// lookup. Translation, pipeline creation and the storage files are not made
// yet: until they are, nothing is created in the background and storage
// holds nothing.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "graphics/dxbc/shader.h"
#include "qel/graphics/xenos.h"

namespace qel::graphics {
class RegisterFile;
}  // namespace qel::graphics

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;
class D3D12RenderTargetCache;

class PipelineCache {
 public:
  PipelineCache(D3D12CommandProcessor& command_processor, const RegisterFile& register_file,
                const D3D12RenderTargetCache& render_target_cache, bool bindless_resources_used);
  ~PipelineCache();
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  bool Initialize();
  void Shutdown();

  // Opens the title's shader and pipeline storage under the root.
  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking);
  // Completes the pipeline creations queued so far, so that the slots the
  // submission's commands name hold their final states.
  void EndSubmission();
  // Whether pipeline states are being created in the background.
  bool IsCreatingPipelines() const;

  // The shader of this microcode (guest byte order), made on first use and
  // found by its XXH3 hash afterwards.
  DxbcShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                         std::uint32_t dword_count);

  bool bindless_resources_used() const { return bindless_resources_used_; }
  const RegisterFile& register_file() const { return register_file_; }
  const D3D12RenderTargetCache& render_target_cache() const { return render_target_cache_; }
  std::size_t shader_count() const { return shaders_.size(); }
  // The storage the latest InitializeShaderStorage opened (empty for none).
  const std::filesystem::path& shader_storage_root() const { return shader_storage_root_; }
  std::uint32_t shader_storage_title_id() const { return shader_storage_title_id_; }

 private:
  DxbcShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                         std::uint32_t dword_count, std::uint64_t data_hash);

  D3D12CommandProcessor& command_processor_;
  const RegisterFile& register_file_;
  const D3D12RenderTargetCache& render_target_cache_;
  bool bindless_resources_used_;
  // Two blobs with one hash share the shader.
  std::unordered_map<std::uint64_t, std::unique_ptr<DxbcShader>> shaders_;
  std::filesystem::path shader_storage_root_;
  std::uint32_t shader_storage_title_id_ = 0;
};

}  // namespace qel::graphics::d3d12
