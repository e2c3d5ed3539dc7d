// Graphics pipelines of the Vulkan pipeline cache: lookup by description,
// creation (at once, or as a discarding placeholder with the real pipeline
// queued), the creation threads, and retiring replaced placeholders once the
// GPU is done with them.

#include <xxhash.h>

#include <array>
#include <bit>
#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/command_processor.h"

// A draw's state becomes a PipelineDescription, which ConfigurePipeline looks up in pipelines_. On
// a miss, TryGetPipelineCreationArgumentsForDescription resolves shaders, layout and render pass,
// and EnsurePipelineCreated builds the Vulkan object from them. With creation threads running, the
// real build may go through creation_queue_ and later replace the entry's handle in place. Three
// locks divide the shared state: creation_lock_ for the queue and its counters,
// pipeline_state_lock_ for each entry's handle, layout and placeholder flag, and
// pipelines_to_destroy_lock_ for retired handles. EndSubmission closes the cycle by draining the
// queue, waiting for busy creators and destroying the retired handles whose submissions have
// completed.
QEL_DECLARE_INT32(vulkan_pipeline_creation_threads);

namespace qel::graphics::vulkan {

namespace {

// 4 MiB for each thread, on which the driver's vkCreateGraphicsPipelines runs.
constexpr std::size_t kCreationThreadStackSize = 0x400000;

// Render pass key bits as read in this file: 0-1 sample count, 2 depth present, 3-6 one bit per
// colour target, 7 depth format, then four bits of colour format per target from bit 8 up.
// Changing the key's layout means changing every shift here that reads it.
bool RenderPassKeyHasDepth(std::uint32_t key) { return (key >> 2) & 1; }
std::uint32_t RenderPassKeyColorMask(std::uint32_t key) { return (key >> 3) & 0xF; }

}  // namespace

namespace internal {

// Derives the attachment formats for dynamic rendering from the key alone, so that they agree with
// what the key would select as a render pass.
PipelineRenderingFormats GetPipelineRenderingFormats(
    std::uint32_t render_pass_key, const VulkanRenderTargetCache& render_target_cache) {
  PipelineRenderingFormats formats;
  const std::uint32_t color_mask = RenderPassKeyColorMask(render_pass_key);
  // Counts up to the highest used target, not the number of used ones, because shader outputs are
  // matched to attachments by index. A mask of 0b0101 gives 3: slots 0 and 2 are filled, slot 2
  // from key bits 16-19, and slot 1 keeps its default. An empty mask gives 0 and the loop does not
  // run.
  formats.color_count = std::uint32_t(std::bit_width(color_mask));
  for (std::uint32_t i = 0; i < formats.color_count; ++i) {
    if (!(color_mask & (1u << i))) continue;
    formats.color[i] = render_target_cache.GetColorVulkanFormat(
        xenos::ColorRenderTargetFormat((render_pass_key >> (8 + 4 * i)) & 0xF));
  }
  if (RenderPassKeyHasDepth(render_pass_key)) {
    formats.depth_stencil = render_target_cache.GetDepthVulkanFormat(
        xenos::DepthRenderTargetFormat((render_pass_key >> 7) & 1));
  }
  return formats;
}

}  // namespace internal

// A result of zero leaves creation_threads_ empty, which makes ConfigurePipeline build every
// pipeline on the calling thread.
std::uint32_t VulkanPipelineCache::GetCreationThreadCountForSetting() const {
  return internal::GetPipelineCreationThreadCount(QEL_FLAG(vulkan_pipeline_creation_threads),
                                                  logical_processor_count_());
}

void VulkanPipelineCache::StartCreationThreads() {
  {
    // The state is reset before the first thread exists, since CreationThread reads it as soon as
    // it starts.
    std::lock_guard<std::mutex> lock(creation_lock_);
    busy_creator_count_ = 0;
    storage_prewarm_active_ = false;
    creation_done_signal_pending_ = false;
    // This value has to compare greater than every thread index, or CreationThread would refuse
    // work and return.
    creator_stop_from_index_ = kNoCreatorStop;
  }
  // Created ahead of the threads because they are the ones that signal it.
  creation_done_event_ = thread::Event::CreateManualResetEvent(true);
  const std::uint32_t count = GetCreationThreadCountForSetting();
  for (std::uint32_t i = 0; i < count; ++i) {
    thread::Thread::CreationParameters parameters;
    parameters.stack_size = kCreationThreadStackSize;
    // The index is captured by value: each thread keeps its own number to compare with
    // creator_stop_from_index_, while the loop variable moves on.
    std::unique_ptr<thread::Thread> creation_thread =
        thread::Thread::Create(parameters, [this, i] { CreationThread(i); });
    if (!creation_thread) {
      // Fewer threads only make creation slower; Create has logged.
      break;
    }
    creation_thread->set_name("Vulkan Pipelines");
    creation_threads_.push_back(std::move(creation_thread));
  }
}

// Each thread finishes the pipeline it is building, then returns without taking another. Also
// works when no thread was ever started, in which case only the state is reset.
void VulkanPipelineCache::StopCreationThreads() {
  if (!creation_threads_.empty()) {
    {
      std::lock_guard<std::mutex> lock(creation_lock_);
      // Zero is not above any thread index, so it stops all of them. It is set under the lock so
      // that a thread cannot check the old value and then start waiting after the notification has
      // already passed.
      creator_stop_from_index_ = 0;
    }
    creation_condition_.notify_all();
    for (const std::unique_ptr<thread::Thread>& creation_thread : creation_threads_) {
      // All threads are joined before the queue, the counters and the event are torn down, as a
      // running creator touches each of them.
      thread::Wait(creation_thread.get(), false);
    }
    creation_threads_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(creation_lock_);
    // Requests nobody has taken are dropped. They hold raw pointers to entries of pipelines_, so
    // they must not outlive those entries.
    creation_queue_ = {};
    busy_creator_count_ = 0;
    storage_prewarm_active_ = false;
    creation_done_signal_pending_ = false;
    creator_stop_from_index_ = kNoCreatorStop;
  }
  creation_done_event_.reset();
}

// The lock is held except while building or waiting. Every pass checks for work first, then for a
// waiter to release, then for a stop, so a spurious wake-up only costs another round.
void VulkanPipelineCache::CreationThread(std::size_t thread_index) {
  std::unique_lock<std::mutex> lock(creation_lock_);
  while (true) {
    if (creator_stop_from_index_ > thread_index && !creation_queue_.empty()) {
      // Copied, because top() returns a reference into the queue that pop() invalidates.
      const PipelineCreationArguments arguments = creation_queue_.top();
      creation_queue_.pop();
      // Raised under the same lock as the pop, so no observer can see an empty queue and a zero
      // count while this request is still being built.
      ++busy_creator_count_;
      lock.unlock();
      // A null fragment module asks for the real pipeline rather than the placeholder.
      if (!EnsurePipelineCreated(arguments, VK_NULL_HANDLE)) {
        KeepPlaceholderAfterFailure(*arguments.pipeline);
      }
      lock.lock();
      --busy_creator_count_;
      // Goes back to the queue before looking at the signal below, so while the threads are not
      // stopping, the event is not set as long as requests are left.
      continue;
    }
    // The last creator to finish releases EndSubmission. With two busy, the first one sees a count
    // of 1 and goes to sleep, and the second sees 0 and sets the event.
    if (creation_done_signal_pending_ && !busy_creator_count_) {
      creation_done_signal_pending_ = false;
      creation_done_event_->Set();
    }
    // Tested after the signal so that a stopping thread still wakes a waiter before it leaves.
    if (creator_stop_from_index_ <= thread_index) return;
    creation_condition_.wait(lock);
  }
}

// Makes the placeholder permanent when the real build fails. With the flag cleared,
// EnsurePipelineCreated takes the entry as finished and does not try again, and draws go on using
// the placeholder. An entry with no pipeline is left as it is.
void VulkanPipelineCache::KeepPlaceholderAfterFailure(PipelineEntry& entry) {
  std::lock_guard<std::mutex> lock(pipeline_state_lock_);
  if (entry.second.pipeline != VK_NULL_HANDLE) entry.second.is_placeholder = false;
}

bool VulkanPipelineCache::IsCreatingPipelines() const {
  std::lock_guard<std::mutex> lock(creation_lock_);
  // With no threads the queue is never filled by ConfigurePipeline, so only the prewarm counts.
  if (creation_threads_.empty()) return storage_prewarm_active_;
  return storage_prewarm_active_ || !creation_queue_.empty() || busy_creator_count_ != 0;
}

// Queues a shader at most once per storage generation: the generation number stored in the shader
// marks it as already queued. A new generation no longer matches the mark, so the shader is queued
// again. The dirty flag makes the next EndSubmission request a flush.
void VulkanPipelineCache::QueueShaderForStorage(VulkanShader& shader) {
  if (!shader_storage_file_ || shader.ucode_storage_index() == shader_storage_generation_) {
    return;
  }
  shader.set_ucode_storage_index(shader_storage_generation_);
  shader_storage_dirty_ = true;
  storage_writer_.QueueShader(shader);
}

// Returns true only when both a pipeline and a layout are available, and clears the outputs first
// so that a failed call leaves no stale handles. The pipeline may be a placeholder. Callers that
// keep pipeline_handle_out can ask GetPipelineAndLayoutByHandle later and receive the real
// pipeline once it has been swapped in.
bool VulkanPipelineCache::ConfigurePipeline(
    VulkanShader::VulkanTranslation* vertex_shader, VulkanShader::VulkanTranslation* pixel_shader,
    const PrimitiveProcessor::ProcessingResult& primitive_processing_result,
    std::uint32_t normalized_depth_control, std::uint32_t normalized_color_mask,
    std::uint32_t render_pass_key, VkPipeline& pipeline_out,
    const PipelineLayoutProvider*& pipeline_layout_out, const void** pipeline_handle_out) {
  pipeline_out = VK_NULL_HANDLE;
  pipeline_layout_out = nullptr;
  if (pipeline_handle_out) *pipeline_handle_out = nullptr;
  if (!EnsureShadersTranslated(vertex_shader, pixel_shader)) return false;

  QueueShaderForStorage(static_cast<VulkanShader&>(vertex_shader->shader()));
  if (pixel_shader) QueueShaderForStorage(static_cast<VulkanShader&>(pixel_shader->shader()));

  PipelineDescription description;
  if (!GetCurrentStateDescriptionOrLast(vertex_shader, pixel_shader, primitive_processing_result,
                                        normalized_depth_control, normalized_color_mask,
                                        render_pass_key, description)) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanPipelineCache: GetCurrentStateDescription failed (guest_prim={}, "
                  "host_prim={}, host_vs_type={}, tess_mode={}, host_reset={}, "
                  "render_pass_key=0x{:08X})",
                  std::uint32_t(primitive_processing_result.guest_primitive_type),
                  std::uint32_t(primitive_processing_result.host_primitive_type),
                  std::uint32_t(primitive_processing_result.host_vertex_shader_type),
                  std::uint32_t(primitive_processing_result.tessellation_mode),
                  primitive_processing_result.host_primitive_reset_enabled ? 1 : 0,
                  render_pass_key);
    return false;
  }

  // Remembers the entry for the shortcut below and reads the handle and layout under one lock. A
  // creation thread may replace both at any time, and a new pipeline paired with the old layout
  // would not match.
  auto output = [&](PipelineEntry& entry) {
    last_pipeline_ = &entry;
    {
      std::lock_guard<std::mutex> lock(pipeline_state_lock_);
      pipeline_out = entry.second.pipeline;
      pipeline_layout_out = entry.second.pipeline_layout;
    }
    if (pipeline_handle_out) *pipeline_handle_out = &entry.second;
    return pipeline_out != VK_NULL_HANDLE && pipeline_layout_out != nullptr;
  };

  // Consecutive draws with the same description skip the map lookup. If the remembered entry has
  // no pipeline or layout, control falls through to the full path, which can still create it.
  if (last_pipeline_ && last_pipeline_->first == description) {
    VkPipeline pipeline;
    const PipelineLayoutProvider* layout;
    {
      std::lock_guard<std::mutex> lock(pipeline_state_lock_);
      pipeline = last_pipeline_->second.pipeline;
      layout = last_pipeline_->second.pipeline_layout;
    }
    if (pipeline != VK_NULL_HANDLE && layout) {
      pipeline_out = pipeline;
      pipeline_layout_out = layout;
      if (pipeline_handle_out) *pipeline_handle_out = &last_pipeline_->second;
      return true;
    }
  }

  std::uint8_t priority = 0;
  // A placeholder replaces the pixel shader, so draws without one are built at once. So are all
  // draws when there are no threads or no placeholder module.
  const bool async = QEL_FLAG(async_shader_compilation) && pixel_shader &&
                     !creation_threads_.empty() && placeholder_pixel_shader_ != VK_NULL_HANDLE;
  if (async) {
    // Reduces the four write-mask bits of each target to one bit per target. A mask of 0x0F0F
    // gives 0b0101, targets 0 and 2. If the shader writes only target 2, the intersection is
    // 0b0100 and the priority is 2.
    std::uint32_t color_targets_written = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if ((normalized_color_mask >> (4 * i)) & 0xF) color_targets_written |= 1u << i;
    }
    const std::uint32_t written =
        color_targets_written & pixel_shader->shader().writes_color_targets();
    // Target 0 gives 3, another colour target 2, depth alone 1, and no visible output keeps 0. The
    // value only matters for a request that goes to the queue.
    if (written & 1) {
      priority = 3;
    } else if (written) {
      priority = 2;
    } else if (pixel_shader->shader().writes_depth()) {
      priority = 1;
    }
  }

  // Counts map lookups only; draws served by the last-pipeline shortcut are not included.
  ++pipeline_lookup_count_;
  auto found = pipelines_.find(description);
  if (found != pipelines_.end()) {
    VkPipeline existing;
    {
      std::lock_guard<std::mutex> lock(pipeline_state_lock_);
      existing = found->second.pipeline;
    }
    if (existing == VK_NULL_HANDLE) {
      // A stored pipeline whose creation failed: made now, on this thread.
      PipelineCreationArguments arguments;
      // On failure the entry stays in the map with a null pipeline, so the next draw with this
      // description tries again. A newly added entry that fails is erased instead.
      if (!TryGetPipelineCreationArgumentsForDescription(description, &*found, arguments,
                                                         false) ||
          !EnsurePipelineCreated(arguments, VK_NULL_HANDLE)) {
        return false;
      }
    }
    // A placeholder is returned as it is: its real build was queued when the entry was added, so
    // nothing is queued a second time.
    return output(*found);
  }

  // Pointers to this entry are kept in last_pipeline_, in queued requests and in handles given to
  // callers. pipelines_ must therefore stay a container whose elements do not move when others are
  // added.
  PipelineEntry& entry = *pipelines_.emplace(description, Pipeline()).first;
  PipelineCreationArguments arguments;
  // The real arguments are resolved first, on this thread, even when a placeholder follows. A
  // missing shader is thus found before anything is queued, and the creation threads do not need
  // to search the shader maps.
  if (!TryGetPipelineCreationArgumentsForDescription(description, &entry, arguments, false)) {
    pipelines_.erase(description);
    return false;
  }
  bool created = false;
  if (async) {
    arguments.priority = priority;
    PipelineCreationArguments placeholder_arguments;
    // Resolved separately from the real arguments because the placeholder has no pixel shader
    // bindings and may need a different pipeline layout.
    if (TryGetPipelineCreationArgumentsForDescription(description, &entry, placeholder_arguments,
                                                      true)) {
      {
        std::lock_guard<std::mutex> lock(pipeline_state_lock_);
        entry.second.is_placeholder = true;
      }
      // The placeholder must be finished before the real request is queued. If both were built at
      // the same time, the placeholder could be stored last and overwrite the real pipeline.
      if (EnsurePipelineCreated(placeholder_arguments, placeholder_pixel_shader_)) {
        {
          std::lock_guard<std::mutex> lock(creation_lock_);
          creation_queue_.push(arguments);
        }
        // Notified after the lock is released, so the woken thread does not immediately block on
        // it.
        creation_condition_.notify_one();
        created = true;
      } else {
        std::lock_guard<std::mutex> lock(pipeline_state_lock_);
        // Without a placeholder the entry goes on to the immediate build below, as if asynchronous
        // creation were off.
        entry.second.is_placeholder = false;
      }
    }
  }
  if (!created) {
    if (!EnsurePipelineCreated(arguments, VK_NULL_HANDLE)) {
      // The remembered pointer must be dropped before the erase, or the next call would compare
      // against a destroyed entry.
      if (last_pipeline_ == &entry) last_pipeline_ = nullptr;
      pipelines_.erase(description);
      return false;
    }
    std::lock_guard<std::mutex> lock(pipeline_state_lock_);
    entry.second.is_placeholder = false;
  }

  // Reached only for new entries that have a pipeline, so each stored description is queued when
  // it is first added and failed ones are left out. The real pipeline may still be waiting in the
  // creation queue.
  if (pipeline_storage_file_) {
    pipeline_storage_dirty_ = true;
    PipelineStoredDescription record;
    // The hash covers the raw bytes of the whole structure, so equal states must also agree in any
    // unused bits, or they would be stored under different hashes.
    record.description_hash = XXH3_64bits(&description, sizeof(description));
    record.description = description;
    storage_writer_.QueuePipeline(record);
  }
  return output(entry);
}

// The handle is the address of the entry's Pipeline as given out by ConfigurePipeline, and it is
// valid until DestroyAllPipelines clears the map. All values are read under one lock, so the
// layout and the flag belong to the returned pipeline even if a creator is replacing it.
void VulkanPipelineCache::GetPipelineAndLayoutByHandle(
    const void* handle, VkPipeline& pipeline_out,
    const PipelineLayoutProvider*& pipeline_layout_out, bool* is_placeholder_out) const {
  if (!handle) {
    pipeline_out = VK_NULL_HANDLE;
    pipeline_layout_out = nullptr;
    if (is_placeholder_out) *is_placeholder_out = false;
    return;
  }
  const Pipeline& pipeline = *static_cast<const Pipeline*>(handle);
  std::lock_guard<std::mutex> lock(pipeline_state_lock_);
  pipeline_out = pipeline.pipeline;
  pipeline_layout_out = pipeline.pipeline_layout;
  if (is_placeholder_out) *is_placeholder_out = pipeline.is_placeholder;
}

// Turns hashes and packed state into the modules, layout and render pass needed for a build. The
// output is written only after every lookup has succeeded, so a failed call leaves
// creation_arguments untouched.
bool VulkanPipelineCache::TryGetPipelineCreationArgumentsForDescription(
    const PipelineDescription& description, PipelineEntry* pipeline,
    PipelineCreationArguments& creation_arguments, bool for_placeholder) {
  // Always returns false, so each check can log its reason and leave in a single statement.
  auto fail = [&](const char* reason) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanPipelineCache: TryGetPipelineCreationArgumentsForDescription failed: {} "
                  "(vs={:016X}, ps={:016X}, topo={}, geom={}, tess_mode={}, for_placeholder={}, "
                  "render_pass_key=0x{:08X})",
                  reason, std::uint64_t(description.vertex_shader_hash),
                  std::uint64_t(description.pixel_shader_hash),
                  std::uint32_t(description.primitive_topology),
                  std::uint32_t(description.geometry_shader),
                  std::uint32_t(description.tessellation_mode), for_placeholder ? 1 : 0,
                  description.render_pass_key);
    return false;
  };
  if (!pipeline) return fail("null_pipeline_storage");
  if (!ArePipelineRequirementsMet(description)) return fail("pipeline_requirements_not_met");

  // Copied out: a packed description's 64-bit fields may be unaligned.
  const std::uint64_t vertex_shader_hash = description.vertex_shader_hash;
  const std::uint64_t pixel_shader_hash = description.pixel_shader_hash;
  auto vertex_found = shaders_[0].find(vertex_shader_hash);
  if (vertex_found == shaders_[0].end()) return fail("vertex_shader_not_found");
  VulkanShader& vertex_shader = *vertex_found->second;
  auto* vertex_translation = static_cast<VulkanShader::VulkanTranslation*>(
      vertex_shader.GetTranslation(description.vertex_shader_modification));
  // A translation that was attempted but came out invalid is refused just like one that is
  // missing.
  if (!vertex_translation || !vertex_translation->is_translated() ||
      !vertex_translation->is_valid()) {
    return fail("vertex_shader_translation_missing_or_invalid");
  }

  VulkanShader* pixel_shader = nullptr;
  VulkanShader::VulkanTranslation* pixel_translation = nullptr;
  // A zero hash means a draw without a pixel shader, which is valid. For a placeholder the lookup
  // is skipped, so pixel_translation stays null and no pixel bindings are counted for the layout.
  if (pixel_shader_hash && !for_placeholder) {
    auto pixel_found = shaders_[1].find(pixel_shader_hash);
    if (pixel_found == shaders_[1].end()) return fail("pixel_shader_not_found");
    pixel_shader = pixel_found->second.get();
    pixel_translation = static_cast<VulkanShader::VulkanTranslation*>(
        pixel_shader->GetTranslation(description.pixel_shader_modification));
    if (!pixel_translation || !pixel_translation->is_translated() ||
        !pixel_translation->is_valid()) {
      return fail("pixel_shader_translation_missing_or_invalid");
    }
  }

  const SpirvShaderTranslator::Modification vertex_modification(
      description.vertex_shader_modification);
  const SpirvShaderTranslator::Modification pixel_modification(
      description.pixel_shader_modification);
  VkShaderModule tessellation_vertex_shader = VK_NULL_HANDLE;
  VkShaderModule tessellation_control_shader = VK_NULL_HANDLE;
  std::uint32_t patch_control_points = 0;
  const Shader::HostVertexShaderType host_vertex_shader_type =
      vertex_modification.host_vertex_shader_type();
  const std::uint32_t host_type_value = std::uint32_t(host_vertex_shader_type);
  // Host vertex shader types 1 to 6 are drawn with tessellation and need both built-in modules and
  // a patch size. Zero control points or a null module refuses the pipeline; other types leave all
  // three values empty.
  if (host_type_value >= 1 && host_type_value <= 6) {
    const auto tessellation_mode = xenos::TessellationMode(description.tessellation_mode);
    patch_control_points =
        GetTessellationPatchControlPointCount(host_vertex_shader_type, tessellation_mode);
    if (!patch_control_points) return fail("tessellation_patch_control_points_zero");
    tessellation_vertex_shader =
        GetTessellationVertexShader(tessellation_mode == xenos::TessellationMode::kAdaptive);
    if (tessellation_vertex_shader == VK_NULL_HANDLE) {
      return fail("tessellation_vertex_shader_unavailable");
    }
    tessellation_control_shader =
        GetTessellationControlShader(host_vertex_shader_type, tessellation_mode);
    if (tessellation_control_shader == VK_NULL_HANDLE) {
      return fail("tessellation_control_shader_unavailable");
    }
  }

  VkShaderModule geometry_shader = VK_NULL_HANDLE;
  GeometryShaderKey geometry_shader_key;
  // False means the draw needs no geometry shader and is not an error. Only a key whose module
  // cannot be obtained is a failure.
  if (GetGeometryShaderKey(PipelineGeometryShader(description.geometry_shader),
                           vertex_modification, pixel_modification, geometry_shader_key)) {
    geometry_shader = GetGeometryShader(geometry_shader_key);
    if (geometry_shader == VK_NULL_HANDLE) return fail("geometry_shader_unavailable");
  }

  VkRenderPass render_pass = VK_NULL_HANDLE;
  // Under dynamic rendering the render pass stays null, and EnsurePipelineCreated passes
  // attachment formats instead. Otherwise the interlock path uses one pass for all keys, and the
  // host render target path one chosen by the key.
  if (!command_processor_.UsesDynamicRendering()) {
    VulkanRenderTargetCache* render_target_cache = command_processor_.render_target_cache();
    if (render_target_cache) {
      if (IsFragmentShaderInterlockPath()) {
        render_pass = render_target_cache->fsi_render_pass();
      } else {
        VulkanRenderTargetCache::RenderPassKey key;
        key.key = description.render_pass_key;
        render_pass = render_target_cache->GetHostRenderTargetsRenderPass(key);
      }
    }
    if (render_pass == VK_NULL_HANDLE) return fail("render_pass_unavailable");
  }

  // The layout depends only on the texture and sampler counts of the two stages. A placeholder
  // counts zero for the pixel stage, which is why an entry's layout is replaced together with its
  // pipeline.
  const bool pixel_bindings = pixel_shader != nullptr;
  const PipelineLayoutProvider* pipeline_layout = command_processor_.GetPipelineLayout(
      pixel_bindings ? pixel_shader->GetTextureBindingsAfterTranslation().size() : 0,
      pixel_bindings ? pixel_shader->GetSamplerBindingsAfterTranslation().size() : 0,
      vertex_shader.GetTextureBindingsAfterTranslation().size(),
      vertex_shader.GetSamplerBindingsAfterTranslation().size());
  if (!pipeline_layout) return fail("pipeline_layout_unavailable");

  creation_arguments.pipeline = pipeline;
  creation_arguments.pipeline_layout = pipeline_layout;
  creation_arguments.vertex_shader = vertex_translation;
  creation_arguments.pixel_shader = pixel_translation;
  creation_arguments.tessellation_vertex_shader = tessellation_vertex_shader;
  creation_arguments.tessellation_control_shader = tessellation_control_shader;
  creation_arguments.patch_control_points = patch_control_points;
  creation_arguments.geometry_shader = geometry_shader;
  creation_arguments.render_pass = render_pass;
  return true;
}

// Builds the pipeline and stores it in the entry. A non-null placeholder_fragment_shader asks for
// a placeholder, null for the real pipeline. Runs on creation threads as well as the processor
// thread, and on failure the entry keeps what it had.
bool VulkanPipelineCache::EnsurePipelineCreated(
    const PipelineCreationArguments& creation_arguments,
    VkShaderModule placeholder_fragment_shader) {
  PipelineEntry& entry = *creation_arguments.pipeline;
  {
    std::lock_guard<std::mutex> lock(pipeline_state_lock_);
    // An existing pipeline is enough, except when the real one is wanted and the entry still holds
    // a placeholder. A placeholder request never replaces anything already there.
    if (entry.second.pipeline != VK_NULL_HANDLE &&
        !(placeholder_fragment_shader == VK_NULL_HANDLE && entry.second.is_placeholder)) {
      return true;
    }
  }
  // The description is the map key, which does not change while the entry exists, so it can be
  // read here without the lock.
  const PipelineDescription& description = entry.first;
  VulkanShader::VulkanTranslation& vertex_shader = *creation_arguments.vertex_shader;
  VulkanShader::VulkanTranslation* pixel_shader = creation_arguments.pixel_shader;
  if (pixel_shader) {
    QEL_LOG_DEBUG(log::gpu(), "Creating graphics pipeline state with VS {:016X}, PS {:016X}",
                  vertex_shader.shader().ucode_data_hash(),
                  pixel_shader->shader().ucode_data_hash());
  } else {
    QEL_LOG_DEBUG(log::gpu(), "Creating graphics pipeline state with VS {:016X}",
                  vertex_shader.shader().ucode_data_hash());
  }
  if (!ArePipelineRequirementsMet(description) || !vertex_shader.is_valid()) return false;

  const VulkanRenderTargetCache* render_target_cache = command_processor_.render_target_cache();
  const bool fragment_shader_interlock = IsFragmentShaderInterlockPath();
  const std::uint32_t render_pass_key = description.render_pass_key;
  const bool key_has_depth = RenderPassKeyHasDepth(render_pass_key);
  const std::uint32_t key_color_mask = RenderPassKeyColorMask(render_pass_key);
  // Word A bits 15-18: depth compare always with writes off.
  const bool depth_always_no_write = ((description.word_a >> 15) & 0xF) == 0xE;

  // Four is the most any path adds: vertex, control, evaluation and fragment for patches. The
  // other topologies use vertex, optional geometry and fragment.
  std::array<VkPipelineShaderStageCreateInfo, 4> stages;
  std::uint32_t stage_count = 0;
  auto add_stage = [&](VkShaderStageFlagBits stage, VkShaderModule module) {
    VkPipelineShaderStageCreateInfo& info = stages[stage_count++];
    info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage = stage;
    info.module = module;
    info.pName = "main";
  };
  const auto topology = PipelinePrimitiveTopology(description.primitive_topology);
  // For patches the translated vertex shader runs as the evaluation stage, behind the built-in
  // vertex and control shaders. A geometry shader is refused here because it would not fit this
  // arrangement or the stage array.
  if (topology == PipelinePrimitiveTopology::kPatchList) {
    if (creation_arguments.tessellation_vertex_shader == VK_NULL_HANDLE ||
        creation_arguments.tessellation_control_shader == VK_NULL_HANDLE ||
        vertex_shader.shader_module() == VK_NULL_HANDLE ||
        !creation_arguments.patch_control_points ||
        creation_arguments.geometry_shader != VK_NULL_HANDLE) {
      return false;
    }
    add_stage(VK_SHADER_STAGE_VERTEX_BIT, creation_arguments.tessellation_vertex_shader);
    add_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
              creation_arguments.tessellation_control_shader);
    add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, vertex_shader.shader_module());
  } else {
    if (vertex_shader.shader_module() == VK_NULL_HANDLE) return false;
    add_stage(VK_SHADER_STAGE_VERTEX_BIT, vertex_shader.shader_module());
    if (creation_arguments.geometry_shader != VK_NULL_HANDLE) {
      add_stage(VK_SHADER_STAGE_GEOMETRY_BIT, creation_arguments.geometry_shader);
    }
  }
  // The placeholder takes precedence over any pixel shader in the arguments.
  if (placeholder_fragment_shader != VK_NULL_HANDLE) {
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, placeholder_fragment_shader);
  } else if (pixel_shader) {
    if (!pixel_shader->is_valid() || pixel_shader->shader_module() == VK_NULL_HANDLE) {
      return false;
    }
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, pixel_shader->shader_module());
  } else if (fragment_shader_interlock) {
    // On the interlock path, fixed-function depth and stencil are left off below, so a draw
    // without a pixel shader still needs this fragment shader.
    if (depth_only_fragment_shader_ == VK_NULL_HANDLE) return false;
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, depth_only_fragment_shader_);
  } else if (render_target_cache && render_target_cache->depth_float24_convert_in_pixel_shader() &&
             key_has_depth && ((render_pass_key >> 7) & 1) && !depth_always_no_write) {
    // A draw without a pixel shader gets a depth conversion shader when the depth format bit is
    // set and the depth state can test or write. Index 1 is the rounding variant. In the remaining
    // case there is no fragment stage at all.
    const VkShaderModule module =
        depth_float24_fragment_shaders_[render_target_cache->depth_float24_round() ? 1 : 0];
    if (module == VK_NULL_HANDLE) return false;
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, module);
  }

  // Left empty: there are no vertex bindings or attributes, so shaders must obtain vertex data by
  // other means.
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;

  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // Stays true for points, lists and patches; only the two strip topologies clear it, for the
  // restart check below.
  bool list_topology = true;
  switch (topology) {
    case PipelinePrimitiveTopology::kPointList:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
      break;
    case PipelinePrimitiveTopology::kLineList:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
      break;
    case PipelinePrimitiveTopology::kLineStrip:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
      list_topology = false;
      break;
    case PipelinePrimitiveTopology::kTriangleList:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
      break;
    case PipelinePrimitiveTopology::kTriangleStrip:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
      list_topology = false;
      break;
    case PipelinePrimitiveTopology::kLineListWithAdjacency:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY;
      break;
    case PipelinePrimitiveTopology::kPatchList:
      input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
      break;
    default:
      return false;
  }
  input_assembly.primitiveRestartEnable = description.primitive_restart ? VK_TRUE : VK_FALSE;
  // Vulkan allows primitive restart on list topologies only with an extra feature enabled, so the
  // combination is refused here.
  if (input_assembly.primitiveRestartEnable && list_topology) return false;

  VkPipelineTessellationStateCreateInfo tessellation = {};
  tessellation.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
  tessellation.patchControlPoints = creation_arguments.patch_control_points;

  VkPipelineViewportStateCreateInfo viewport = {};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are given. The rectangles are dynamic state and must be set while recording,
  // before the draw.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.depthClampEnable = description.depth_clamp_enable ? VK_TRUE : VK_FALSE;
  rasterization.rasterizerDiscardEnable = description.rasterization_discard ? VK_TRUE : VK_FALSE;
  // The values 0 to 2 select fill, line and point; anything else refuses the pipeline.
  switch (description.polygon_mode) {
    case 0:
      rasterization.polygonMode = VK_POLYGON_MODE_FILL;
      break;
    case 1:
      rasterization.polygonMode = VK_POLYGON_MODE_LINE;
      break;
    case 2:
      rasterization.polygonMode = VK_POLYGON_MODE_POINT;
      break;
    default:
      return false;
  }
  // With both bits set, every triangle is culled, while points and lines are still drawn.
  rasterization.cullMode = (description.cull_front ? VK_CULL_MODE_FRONT_BIT : 0) |
                           (description.cull_back ? VK_CULL_MODE_BACK_BIT : 0);
  rasterization.frontFace = description.front_face_clockwise ? VK_FRONT_FACE_CLOCKWISE
                                                             : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  // Only switches the bias on. Its amounts are dynamic state, which is declared below for the same
  // non-interlock case.
  rasterization.depthBiasEnable = (!fragment_shader_interlock && key_has_depth) ? VK_TRUE : VK_FALSE;
  rasterization.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // One sample remains for discarded rasterization, and for draws with no attachments outside the
  // interlock path.
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Samples 0 and 3 of four stand in for two.
  const VkSampleMask two_of_four_samples = 0x9;
  // Masks the depth bit and the four colour bits together. A key of 0x0C gives 3, meaning depth
  // and colour target 0.
  const bool has_attachments = ((render_pass_key >> 2) & 0x1F) != 0;
  if (!description.rasterization_discard && (fragment_shader_interlock || has_attachments)) {
    switch (render_pass_key & 0x3) {
      case 1: {
        // Support for two samples is a separate capability with and without attachments, and the
        // interlock path relies on the latter.
        const bool native_2x =
            render_target_cache &&
            (fragment_shader_interlock ? render_target_cache->msaa_2x_no_attachments_supported()
                                       : render_target_cache->msaa_2x_attachments_supported());
        if (native_2x) {
          multisample.rasterizationSamples = VK_SAMPLE_COUNT_2_BIT;
        } else {
          multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
          // Of the mask 0b1001, samples 0 and 3 are covered and 1 and 2 are not. The pointer
          // refers to a local variable, which has to live until the create call, hence its
          // declaration outside the switch. Without attachments no mask is set and all four
          // samples stay enabled.
          if (has_attachments) multisample.pSampleMask = &two_of_four_samples;
        }
        break;
      }
      case 2:
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_4_BIT;
        break;
      default:
        break;
    }
  }
  if (description.sample_rate_shading &&
      multisample.rasterizationSamples != VK_SAMPLE_COUNT_1_BIT) {
    // A fraction of 1.0 asks for a separate shader invocation per sample. At one sample this would
    // change nothing, so it is left off.
    multisample.sampleShadingEnable = VK_TRUE;
    multisample.minSampleShading = 1.0f;
  }

  VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // On the interlock path the structure stays zeroed, which leaves the fixed-function depth and
  // stencil tests disabled.
  if (!fragment_shader_interlock) {
    // In that test 0xE is 0b1110: the low bit, write enable, is off and the upper three are 7,
    // VK_COMPARE_OP_ALWAYS. Disabling the depth test has the same effect, as Vulkan writes no
    // depth when the test is off.
    if (!depth_always_no_write) {
      depth_stencil.depthTestEnable = VK_TRUE;
      depth_stencil.depthWriteEnable = description.depth_write_enable ? VK_TRUE : VK_FALSE;
      depth_stencil.depthCompareOp = VkCompareOp(description.depth_compare_op);
    }
    // Only the operations are fixed here. The compare mask, write mask and reference are dynamic
    // state.
    if (description.stencil_test_enable) {
      depth_stencil.stencilTestEnable = VK_TRUE;
      depth_stencil.front.failOp = VkStencilOp(description.stencil_front_fail_op);
      depth_stencil.front.passOp = VkStencilOp(description.stencil_front_pass_op);
      depth_stencil.front.depthFailOp = VkStencilOp(description.stencil_front_depth_fail_op);
      depth_stencil.front.compareOp = VkCompareOp(description.stencil_front_compare_op);
      depth_stencil.back.failOp = VkStencilOp(description.stencil_back_fail_op);
      depth_stencil.back.passOp = VkStencilOp(description.stencil_back_pass_op);
      depth_stencil.back.depthFailOp = VkStencilOp(description.stencil_back_depth_fail_op);
      depth_stencil.back.compareOp = VkCompareOp(description.stencil_back_compare_op);
    }
  }

  // Has to give the same count as GetPipelineRenderingFormats, gaps included, because Vulkan
  // matches blend states to attachments by index.
  const std::uint32_t color_attachment_count =
      key_color_mask ? std::uint32_t(std::bit_width(key_color_mask)) : 0;
  std::array<VkPipelineColorBlendAttachmentState, 4> blend_attachments = {};
  VkPipelineColorBlendStateCreateInfo color_blend = {};
  color_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  if (!fragment_shader_interlock) {
    // The stored factors are Vulkan's own values, except that 15 stands for zero here. Cast
    // directly, 15 would be VK_BLEND_FACTOR_SRC1_COLOR, which needs dual-source blending.
    auto blend_factor = [](std::uint32_t factor) {
      return factor == 15 ? VK_BLEND_FACTOR_ZERO : VkBlendFactor(factor);
    };
    // The stored operations are numbered differently from Vulkan's, so a cast would be wrong: 2 is
    // minimum here but VK_BLEND_OP_REVERSE_SUBTRACT in Vulkan. Unlisted values become add.
    auto blend_op = [](std::uint32_t op) {
      switch (op) {
        case 1:
          return VK_BLEND_OP_SUBTRACT;
        case 2:
          return VK_BLEND_OP_MIN;
        case 3:
          return VK_BLEND_OP_MAX;
        case 4:
          return VK_BLEND_OP_REVERSE_SUBTRACT;
        default:
          return VK_BLEND_OP_ADD;
      }
    };
    for (std::uint32_t i = 0; i < color_attachment_count; ++i) {
      // A gap in the mask keeps its zeroed state, whose write mask of 0 writes nothing.
      if (!(key_color_mask & (1u << i))) continue;
      const PipelineRenderTarget target = description.render_targets[i];
      VkPipelineColorBlendAttachmentState& attachment = blend_attachments[i];
      // One, zero, add for colour and alpha: blending off.
      if ((target.value & 0x3FFFFF) != 0x801) {
        attachment.blendEnable = VK_TRUE;
        attachment.srcColorBlendFactor = blend_factor(target.src_color_blend_factor);
        attachment.dstColorBlendFactor = blend_factor(target.dst_color_blend_factor);
        attachment.colorBlendOp = blend_op(target.color_blend_op);
        attachment.srcAlphaBlendFactor = blend_factor(target.src_alpha_blend_factor);
        attachment.dstAlphaBlendFactor = blend_factor(target.dst_alpha_blend_factor);
        attachment.alphaBlendOp = blend_op(target.alpha_blend_op);
      }
      // Set with or without blending, since the write mask applies in both cases.
      attachment.colorWriteMask = target.color_write_mask;
    }
    color_blend.attachmentCount = color_attachment_count;
    color_blend.pAttachments = blend_attachments.data();
  }

  // Seven slots hold the two common states and the five that only the host render target path
  // uses. Each state listed here must be set on the command buffer before drawing, and its value
  // in the structures above is ignored.
  std::array<VkDynamicState, 7> dynamic_states;
  std::uint32_t dynamic_state_count = 0;
  dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_VIEWPORT;
  dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_SCISSOR;
  if (!fragment_shader_interlock) {
    dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_DEPTH_BIAS;
    dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_BLEND_CONSTANTS;
    dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK;
    dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_STENCIL_WRITE_MASK;
    dynamic_states[dynamic_state_count++] = VK_DYNAMIC_STATE_STENCIL_REFERENCE;
  }
  VkPipelineDynamicStateCreateInfo dynamic = {};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = dynamic_state_count;
  dynamic.pDynamicStates = dynamic_states.data();

  const bool dynamic_rendering = command_processor_.UsesDynamicRendering();
  // Declared outside the branch because create_info points at this data until the create call
  // returns.
  internal::PipelineRenderingFormats formats;
  VkPipelineRenderingCreateInfo rendering = {};
  rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  if (dynamic_rendering) {
    if (!render_target_cache) return false;
    formats = internal::GetPipelineRenderingFormats(render_pass_key, *render_target_cache);
    rendering.colorAttachmentCount = formats.color_count;
    rendering.pColorAttachmentFormats = formats.color;
    rendering.depthAttachmentFormat = formats.depth_stencil;
    // Depth and stencil share one combined format; Vulkan requires the two to be equal when both
    // are given.
    rendering.stencilAttachmentFormat = formats.depth_stencil;
  }

  if (!creation_arguments.pipeline_layout) return false;
  VkGraphicsPipelineCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  create_info.pNext = dynamic_rendering ? &rendering : nullptr;
  create_info.stageCount = stage_count;
  create_info.pStages = stages.data();
  create_info.pVertexInputState = &vertex_input;
  create_info.pInputAssemblyState = &input_assembly;
  create_info.pTessellationState =
      topology == PipelinePrimitiveTopology::kPatchList ? &tessellation : nullptr;
  create_info.pViewportState = &viewport;
  create_info.pRasterizationState = &rasterization;
  create_info.pMultisampleState = &multisample;
  create_info.pDepthStencilState = &depth_stencil;
  create_info.pColorBlendState = &color_blend;
  create_info.pDynamicState = &dynamic;
  create_info.layout = creation_arguments.pipeline_layout->GetPipelineLayout();
  // A null render pass tells Vulkan to take the attachment formats from the pNext chain.
  create_info.renderPass = dynamic_rendering ? VK_NULL_HANDLE : creation_arguments.render_pass;
  create_info.subpass = 0;
  create_info.basePipelineIndex = -1;

  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  VkPipeline pipeline = VK_NULL_HANDLE;
  // Called with none of the locks held, so several threads can build different pipelines at once
  // and draws can keep reading entries meanwhile.
  const VkResult result = vulkan_device->functions().vkCreateGraphicsPipelines(
      vulkan_device->device(), VK_NULL_HANDLE, 1, &create_info, nullptr, &pipeline);
  if (result != VK_SUCCESS) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanPipelineCache: vkCreateGraphicsPipelines failed (result={}, "
                  "vs={:016X}, ps={:016X}, topo={}, geom={}, tess_mode={}, patch_cp={}, "
                  "render_pass_key=0x{:08X}, dynamic_rendering={})",
                  std::int32_t(result), vertex_shader.shader().ucode_data_hash(),
                  pixel_shader ? pixel_shader->shader().ucode_data_hash() : 0,
                  std::uint32_t(description.primitive_topology),
                  std::uint32_t(description.geometry_shader),
                  std::uint32_t(description.tessellation_mode),
                  creation_arguments.patch_control_points, render_pass_key,
                  dynamic_rendering ? 1 : 0);
    // The entry has not been touched yet, so a placeholder stays usable. The callers decide
    // whether to keep it or to erase the entry.
    return false;
  }

  VkPipeline replaced_placeholder = VK_NULL_HANDLE;
  {
    // Pipeline, layout and flag change under one lock, so a reader sees either the complete old
    // set or the complete new one.
    std::lock_guard<std::mutex> lock(pipeline_state_lock_);
    const bool was_placeholder = entry.second.is_placeholder;
    const VkPipeline old_pipeline = std::exchange(entry.second.pipeline, pipeline);
    entry.second.pipeline_layout = creation_arguments.pipeline_layout;
    if (placeholder_fragment_shader != VK_NULL_HANDLE) {
      entry.second.is_placeholder = true;
    } else {
      entry.second.is_placeholder = false;
      // The old handle may still be in use by recorded or running GPU work, so it is handed on for
      // later destruction instead of being destroyed here.
      if (was_placeholder) replaced_placeholder = old_pipeline;
    }
  }
  if (replaced_placeholder != VK_NULL_HANDLE) {
    std::lock_guard<std::mutex> lock(pipelines_to_destroy_lock_);
    // Queued without a submission number, which ProcessDeferredPipelineDestructions adds on its
    // own thread. The state lock has been released by now, so the two locks are never nested.
    pipelines_to_tag_.push_back(replaced_placeholder);
  }
  return true;
}

// Lets the processor thread share the work instead of only waiting for it. It does not raise
// busy_creator_count_: that counts the builds EndSubmission must wait for, and this thread's own
// builds are finished when the function returns.
void VulkanPipelineCache::CreateQueuedPipelinesOnProcessorThread() {
  std::unique_lock<std::mutex> lock(creation_lock_);
  while (!creation_queue_.empty()) {
    const PipelineCreationArguments arguments = creation_queue_.top();
    creation_queue_.pop();
    lock.unlock();
    if (!EnsurePipelineCreated(arguments, VK_NULL_HANDLE)) {
      KeepPlaceholderAfterFailure(*arguments.pipeline);
    }
    lock.lock();
  }
}

// Unless a prewarm is active, the queue is emptied and running builds are finished before this
// returns, so placeholders do not wait for their real pipelines beyond the end of the submission.
void VulkanPipelineCache::EndSubmission() {
  if (shader_storage_dirty_ || pipeline_storage_dirty_) {
    storage_writer_.RequestFlush(shader_storage_dirty_, pipeline_storage_dirty_);
    shader_storage_dirty_ = false;
    pipeline_storage_dirty_ = false;
  }

  if (!creation_threads_.empty()) {
    bool prewarm_active;
    {
      std::lock_guard<std::mutex> lock(creation_lock_);
      prewarm_active = storage_prewarm_active_;
    }
    if (prewarm_active) {
      // During a prewarm the submission is not held up: a creator is woken and its work goes on in
      // the background.
      creation_condition_.notify_one();
    } else {
      CreateQueuedPipelinesOnProcessorThread();
      bool await_creators = false;
      {
        std::lock_guard<std::mutex> lock(creation_lock_);
        // The event is reset and the request for a signal raised while the lock is held. A creator
        // needs the same lock to lower the count, so it cannot finish in between and leave the
        // wait without a signal. With no busy creators there is nothing to wait for.
        if (busy_creator_count_) {
          creation_done_event_->Reset();
          creation_done_signal_pending_ = true;
          await_creators = true;
        }
      }
      if (await_creators) {
        creation_condition_.notify_one();
        thread::Wait(creation_done_event_.get(), false);
      }
    }
  }

  // Comes last so that placeholders replaced during the wait above are tagged with this
  // submission.
  ProcessDeferredPipelineDestructions(false);
}

// With force set, completion is ignored and everything is destroyed, so the GPU must already have
// finished with these pipelines.
void VulkanPipelineCache::ProcessDeferredPipelineDestructions(bool force) {
  const std::uint64_t completed = command_processor_.GetCompletedSubmission();
  const std::uint64_t current = command_processor_.GetCurrentSubmission();
  // Handles are gathered under the lock and destroyed after it is released, so creators adding
  // replaced placeholders are not blocked by the driver.
  std::vector<VkPipeline> to_destroy;
  {
    std::lock_guard<std::mutex> lock(pipelines_to_destroy_lock_);
    // Tagged here, on the command processor's thread: the open (or next)
    // submission is the latest that can have drawn with them.
    for (VkPipeline pipeline : pipelines_to_tag_) pipelines_to_destroy_.emplace_back(current, pipeline);
    pipelines_to_tag_.clear();
    // Tags are appended in submission order, so checking the front is enough. A placeholder tagged
    // 12 while 10 is the last completed submission stays queued until 12 completes.
    while (!pipelines_to_destroy_.empty() &&
           (force || pipelines_to_destroy_.front().first <= completed)) {
      to_destroy.push_back(pipelines_to_destroy_.front().second);
      pipelines_to_destroy_.pop_front();
    }
  }
  if (to_destroy.empty()) return;
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  for (VkPipeline pipeline : to_destroy) {
    if (pipeline != VK_NULL_HANDLE) {
      vulkan_device->functions().vkDestroyPipeline(vulkan_device->device(), pipeline, nullptr);
    }
  }
}

// The GPU must be idle and no creator may be working on an entry. Handles given out by
// ConfigurePipeline are invalid afterwards.
void VulkanPipelineCache::DestroyAllPipelines() {
  ProcessDeferredPipelineDestructions(true);
  // Cleared because it points into pipelines_, which is emptied below.
  last_pipeline_ = nullptr;
  last_state_description_valid_ = false;
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  for (auto& [description, pipeline] : pipelines_) {
    if (pipeline.pipeline != VK_NULL_HANDLE && vulkan_device) {
      vulkan_device->functions().vkDestroyPipeline(vulkan_device->device(), pipeline.pipeline,
                                                   nullptr);
    }
  }
  pipelines_.clear();
}

}  // namespace qel::graphics::vulkan
