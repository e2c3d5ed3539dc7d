#pragma once

// The pipeline cache tests' way into its private state: the storage
// loader's LoadShader, the placeholder module the cache's setup makes, the
// processor count seam and the creation and destruction queues.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/shader.h"

namespace qel::graphics::vulkan {

class VulkanPipelineCacheTestAccess {
 public:
  static VulkanShader* LoadShaderWithHash(VulkanPipelineCache& cache, xenos::ShaderType type,
                                          const std::vector<std::uint32_t>& words,
                                          std::uint64_t hash) {
    return cache.LoadShader(type, words.data(), std::uint32_t(words.size()), hash);
  }

  static VkShaderModule& placeholder_pixel_shader(VulkanPipelineCache& cache) {
    return cache.placeholder_pixel_shader_;
  }
  static VkShaderModule depth_only_fragment_shader(const VulkanPipelineCache& cache) {
    return cache.depth_only_fragment_shader_;
  }
  static VkShaderModule depth_float24_fragment_shader(const VulkanPipelineCache& cache,
                                                      bool rounding) {
    return cache.depth_float24_fragment_shaders_[rounding ? 1 : 0];
  }
  static void SetLogicalProcessorCount(VulkanPipelineCache& cache, std::uint32_t (*count)()) {
    cache.logical_processor_count_ = count;
  }

  // Ends the creation threads but keeps them counted, so asynchronous
  // creation still applies and the queue is drained in priority order by
  // EndSubmission on the calling thread.
  static void EndCreationThreadsKeepingThem(VulkanPipelineCache& cache) {
    {
      std::lock_guard<std::mutex> lock(cache.creation_lock_);
      cache.creator_stop_from_index_ = 0;
    }
    cache.creation_condition_.notify_all();
    for (const auto& creation_thread : cache.creation_threads_) {
      thread::Wait(creation_thread.get(), false);
    }
    std::lock_guard<std::mutex> lock(cache.creation_lock_);
    cache.creator_stop_from_index_ = VulkanPipelineCache::kNoCreatorStop;
  }
  static std::size_t creation_queue_size(VulkanPipelineCache& cache) {
    std::lock_guard<std::mutex> lock(cache.creation_lock_);
    return cache.creation_queue_.size();
  }

  // Replaced placeholders: untagged ones first (submission 0), then the
  // tagged queue in order.
  static std::vector<std::pair<std::uint64_t, VkPipeline>> retired_pipelines(
      VulkanPipelineCache& cache) {
    std::lock_guard<std::mutex> lock(cache.pipelines_to_destroy_lock_);
    std::vector<std::pair<std::uint64_t, VkPipeline>> result;
    for (VkPipeline pipeline : cache.pipelines_to_tag_) result.emplace_back(0, pipeline);
    result.insert(result.end(), cache.pipelines_to_destroy_.begin(),
                  cache.pipelines_to_destroy_.end());
    return result;
  }
};

}  // namespace qel::graphics::vulkan
