#pragma once

// The Vulkan pipeline cache: the guest shaders by microcode hash (one
// VulkanShader per hash, owned here), their SPIR-V translations with one
// module each, the deduplicated texture binding layouts, and the per-draw
// modification keys of the vertex and pixel shaders. Pipeline descriptions,
// creation threads and persistent storage are still to come.
//
// Owned by the VulkanCommandProcessor; every operation runs on its "GPU
// Commands" thread. The shader map, the layout map and the translator have
// no lock: nothing else touches them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/shader.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

namespace internal {

// The modification keys as pure functions of the registers and the device's
// features, so that every register combination can be checked without a
// device. `edram_fragment_shader_interlock` is the render-target path.
std::uint64_t GetVertexShaderModification(const RegisterFile& regs,
                                          const SpirvShaderTranslator::Features& features,
                                          const SpirvShaderTranslator& translator,
                                          const Shader& shader,
                                          Shader::HostVertexShaderType host_vertex_shader_type,
                                          std::uint32_t interpolator_mask,
                                          bool ps_param_gen_used);
std::uint64_t GetPixelShaderModification(const RegisterFile& regs,
                                         const SpirvShaderTranslator& translator,
                                         const Shader& shader, std::uint32_t interpolator_mask,
                                         std::uint32_t param_gen_position,
                                         std::uint32_t normalized_depth_control,
                                         bool edram_fragment_shader_interlock);

}  // namespace internal

class VulkanPipelineCache {
 public:
  // A guest pipeline layout as the pipeline cache sees it; the command
  // processor owns them for the life of its context.
  class PipelineLayoutProvider {
   public:
    virtual ~PipelineLayoutProvider() = default;
    virtual VkPipelineLayout GetPipelineLayout() const = 0;
  };

  // Where one distinct texture binding layout sits in
  // texture_binding_layouts_.
  struct LayoutUID {
    std::uint64_t uid;
    std::uint64_t vector_span_offset;
    std::uint64_t vector_span_length;
  };

  explicit VulkanPipelineCache(VulkanCommandProcessor& command_processor)
      : command_processor_(command_processor) {}
  ~VulkanPipelineCache();
  VulkanPipelineCache(const VulkanPipelineCache&) = delete;
  VulkanPipelineCache& operator=(const VulkanPipelineCache&) = delete;

  // Creates the translator; false on a fatal failure.
  bool Initialize();
  // Releases every shader and the translator; Initialize may run again.
  void Shutdown();
  void InitializeShaderStorage(const std::filesystem::path& /*storage_root*/,
                               std::uint32_t /*title_id*/, bool /*blocking*/) {}

  // The shader of the big-endian microcode, found by its stage and XXH3-64
  // hash without comparing words: the same object for the same microcode.
  // The stage is part of the key: equal words loaded as a vertex and as a
  // pixel shader are two shaders, translated for their own stages.
  VulkanShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                           std::uint32_t dword_count);

  // Translates (once per modification) and makes the modules; false when a
  // translation is not valid, now or from an earlier attempt.
  bool EnsureShadersTranslated(VulkanShader::VulkanTranslation* vertex_shader,
                               VulkanShader::VulkanTranslation* pixel_shader);

  SpirvShaderTranslator::Modification GetCurrentVertexShaderModification(
      const Shader& shader, Shader::HostVertexShaderType host_vertex_shader_type,
      std::uint32_t interpolator_mask, bool ps_param_gen_used) const;
  SpirvShaderTranslator::Modification GetCurrentPixelShaderModification(
      const Shader& shader, std::uint32_t interpolator_mask, std::uint32_t param_gen_position,
      std::uint32_t normalized_depth_control) const;

  bool IsCreatingPipelines() const { return false; }
  void EndSubmission() {}

  // Null before Initialize.
  SpirvShaderTranslator* shader_translator() const { return shader_translator_.get(); }
  std::size_t shader_count() const { return shaders_[0].size() + shaders_[1].size(); }

 private:
  friend class VulkanPipelineCacheTestAccess;

  // With the hash already known (the storage loader's way in).
  VulkanShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                           std::uint32_t dword_count, std::uint64_t data_hash);
  bool TranslateAnalyzedShader(SpirvShaderTranslator& translator,
                               VulkanShader::VulkanTranslation& translation);
  bool IsFragmentShaderInterlockPath() const;

  VulkanCommandProcessor& command_processor_;

  string::StringBuffer ucode_disasm_buffer_;
  std::unique_ptr<SpirvShaderTranslator> shader_translator_;
  // What the translator was made for; clip and cull distances decide the
  // user clip planes of the vertex modification.
  std::unique_ptr<SpirvShaderTranslator::Features> translator_features_;
  // Every distinct texture binding layout once, back to back.
  std::vector<SpirvShader::TextureBinding> texture_binding_layouts_;
  // XXH3-64 of a layout's bytes to where it is; the key is already a hash.
  struct IdentityHasher {
    std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(key); }
  };
  std::unordered_multimap<std::uint64_t, LayoutUID, IdentityHasher> texture_binding_layout_map_;
  // By stage (vertex 0, pixel 1), then by microcode hash.
  std::unordered_map<std::uint64_t, std::unique_ptr<VulkanShader>> shaders_[2];
};

}  // namespace qel::graphics::vulkan
