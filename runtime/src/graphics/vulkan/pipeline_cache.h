#pragma once

// The Vulkan pipeline cache's frame: the guest shaders by microcode hash (one
// SpirvShader per stage and hash, owned here) and the submission hooks.
// Translation, pipeline descriptions, creation threads and persistent
// storage are still to come.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "graphics/spirv/shader.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;

class VulkanPipelineCache {
 public:
  // A guest pipeline layout as the pipeline cache sees it; the command
  // processor owns them for the life of its context.
  class PipelineLayoutProvider {
   public:
    virtual ~PipelineLayoutProvider() = default;
    virtual VkPipelineLayout GetPipelineLayout() const = 0;
  };

  explicit VulkanPipelineCache(VulkanCommandProcessor& command_processor)
      : command_processor_(command_processor) {}
  ~VulkanPipelineCache();
  VulkanPipelineCache(const VulkanPipelineCache&) = delete;
  VulkanPipelineCache& operator=(const VulkanPipelineCache&) = delete;

  bool Initialize() { return true; }
  void Shutdown();
  void InitializeShaderStorage(const std::filesystem::path& /*storage_root*/,
                               std::uint32_t /*title_id*/, bool /*blocking*/) {}

  // The shader of the big-endian microcode; the same object for the same
  // stage and microcode.
  SpirvShader* LoadShader(xenos::ShaderType shader_type, const std::uint32_t* host_address,
                          std::uint32_t dword_count);

  bool IsCreatingPipelines() const { return false; }
  void EndSubmission() {}

 private:
  [[maybe_unused]] VulkanCommandProcessor& command_processor_;
  // By stage, then by microcode hash.
  std::unordered_map<std::uint64_t, std::unique_ptr<SpirvShader>> shaders_[2];
};

}  // namespace qel::graphics::vulkan
