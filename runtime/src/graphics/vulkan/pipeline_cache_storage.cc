// Persistent shader and pipeline storage of the Vulkan pipeline cache: the
// files are opened, checked and cut after their last good record, their
// shaders loaded and translated and their pipelines created (in parallel)
// when a title's storage opens; while the title runs, a writer thread
// appends what is first used and flushes when a submission ends.

#include <atomic>
#include <cstring>
#include <set>
#include <system_error>
#include <tuple>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/pipeline_storage_format.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"

QEL_DECLARE_INT32(vulkan_pipeline_creation_threads);

namespace qel::graphics::vulkan {

namespace {

// 4 MiB of stack for each worker thread that creates stored pipelines; when the work runs on the
// calling thread, that thread's own stack is used.
constexpr std::size_t kStorageThreadStackSize = 0x400000;

}  // namespace

// On return either both files are open and the writer runs, or both are closed. The steps depend
// on one another: shaders are loaded before they can be translated, translated before pipelines
// are built from them, and both files are cut before the writer may append. The pipeline workers
// are waited for, so the call lasts until the stored pipelines are done, whatever the third
// argument says.
void VulkanPipelineCache::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                                  std::uint32_t title_id, bool /*blocking*/) {
  // Ends the previous title's writer and closes its files before the file members below are
  // overwritten.
  ShutdownShaderStorage();
  {
    std::lock_guard<std::mutex> lock(creation_lock_);
    storage_prewarm_active_ = false;
  }

  // Folder errors come back as codes: storage stays closed, the cache works
  // on without it.
  const std::filesystem::path folder = storage_root / "shaders" / "shareable";
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    error.clear();
    if (!std::filesystem::create_directories(folder, error) || error) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create the shareable shader storage directory, persistent shader "
                    "storage will be disabled: {}",
                    path_to_utf8(folder));
      return;
    }
  }

  // The render path enters both the pipeline file's name and its header value (1 with interlock, 0
  // without), so the two paths keep separate pipeline files. The shader file further down is named
  // by title alone and serves both.
  const bool fragment_shader_interlock = IsFragmentShaderInterlockPath();
  const std::uint32_t render_path = fragment_shader_interlock ? 1 : 0;
  const std::filesystem::path pipeline_storage_path =
      folder / internal::GetPipelineStorageFileName(title_id, fragment_shader_interlock);
  // Mode a+b creates a missing file, lets an existing one be read and puts each write at the end,
  // so after the cut new records follow the last good one.
  pipeline_storage_file_ = filesystem::OpenFile(pipeline_storage_path, "a+b");
  if (!pipeline_storage_file_) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to open the Vulkan pipeline description storage file for writing, "
                  "persistent shader storage will be disabled: {}",
                  path_to_utf8(pipeline_storage_path));
    return;
  }
  pipeline_storage_dirty_ = false;

  const internal::PipelineStorageContents pipeline_contents =
      internal::ParsePipelineStorage(graphics::internal::ReadWholeStorageFile(pipeline_storage_file_), render_path);
  std::vector<PipelineDescription> kept_descriptions;
  kept_descriptions.reserve(pipeline_contents.valid.size());
  std::size_t unsupported_count = 0;
  // Stage (0 vertex, 1 pixel), microcode hash, modification.
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> needed_translations;
  for (const PipelineStoredDescription& record : pipeline_contents.valid) {
    const PipelineDescription& description = record.description;
    // The value sets are checked first, so the requirements test sees only descriptions that
    // passed. One that fails either check is skipped for this run and adds no shaders to the
    // translation list.
    if (!internal::IsStoredDescriptionInValueSets(description) ||
        !ArePipelineRequirementsMet(description)) {
      ++unsupported_count;
      continue;
    }
    kept_descriptions.push_back(description);
    // Copied out: the packed record's 64-bit fields may be unaligned.
    needed_translations.emplace(std::uint64_t(description.vertex_shader_hash),
                                std::uint64_t(description.vertex_shader_modification), 0);
    // A zero pixel shader hash stands for a pipeline without a pixel shader. The set folds
    // repeats: ten pipelines sharing one vertex shader and modification need one translation.
    if (description.pixel_shader_hash) {
      needed_translations.emplace(std::uint64_t(description.pixel_shader_hash),
                                  std::uint64_t(description.pixel_shader_modification), 1);
    }
  }
  if (unsupported_count || pipeline_contents.corrupted_count) {
    QEL_LOG_INFO(log::gpu(),
                 "VulkanPipelineCache: Pipeline storage filtering kept {} descriptions (skipped "
                 "{} unsupported, {} corrupted)",
                 kept_descriptions.size(), unsupported_count, pipeline_contents.corrupted_count);
  }

  const std::filesystem::path shader_storage_path =
      folder / internal::GetShaderStorageFileName(title_id);
  shader_storage_file_ = filesystem::OpenFile(shader_storage_path, "a+b");
  if (!shader_storage_file_) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to open the guest shader storage file for writing, persistent shader "
                  "storage will be disabled: {}",
                  path_to_utf8(shader_storage_path));
    // The two files are used together or not at all, so the pipeline file opened above is closed
    // again.
    std::fclose(pipeline_storage_file_);
    pipeline_storage_file_ = nullptr;
    return;
  }
  // Each opening gets a new number, which marks the shaders loaded from the file; marks from an
  // earlier opening no longer match it.
  ++shader_storage_generation_;
  shader_storage_dirty_ = false;
  {
    const std::vector<std::uint8_t> shader_bytes = graphics::internal::ReadWholeStorageFile(shader_storage_file_);
    const internal::ShaderStorageContents shader_contents =
        internal::ParseShaderStorage(shader_bytes);
    if (shader_contents.header_valid) {
      std::vector<std::uint32_t> words;
      for (const internal::StoredShader& stored : shader_contents.shaders) {
        words.resize(stored.word_count());
        // Copied into 32-bit words because a byte buffer promises no such alignment. This relies
        // on four stored bytes per counted word, as the buffer is reused from shader to shader.
        if (!words.empty()) std::memcpy(words.data(), stored.words.data(), stored.words.size());
        VulkanShader* shader =
            LoadShader(stored.type, words.data(), stored.word_count(), stored.hash);
        shader->set_ucode_storage_index(shader_storage_generation_);
      }
      // Drops whatever follows the last good record, since records appended behind a torn one
      // could not be reached by reading from the start.
      filesystem::TruncateStdioFile(shader_storage_file_, shader_contents.good_size);
    } else {
      filesystem::TruncateStdioFile(shader_storage_file_, 0);
      graphics::internal::WriteStorageBytes(shader_storage_file_, internal::MakeShaderStorageHeader());
    }
  }

  // Translations on this thread, in hash order.
  for (const auto& [hash, modification, stage] : needed_translations) {
    auto found = shaders_[stage].find(hash);
    if (found == shaders_[stage].end()) continue;
    VulkanShader& shader = *found->second;
    shader.AnalyzeUcode(ucode_disasm_buffer_);
    bool is_new = false;
    auto* translation = static_cast<VulkanShader::VulkanTranslation*>(
        shader.GetOrCreateTranslation(modification, &is_new));
    // A translation that fails is removed only if this loop created it; one that was there before
    // stays with its shader.
    if (!translation->is_translated() &&
        !TranslateAnalyzedShader(*shader_translator_, *translation) && is_new) {
      shader.DestroyTranslation(modification);
    }
  }

  std::vector<PipelineCreationArguments> creation_arguments;
  for (const PipelineDescription& description : kept_descriptions) {
    // Covers pipelines the cache already holds as well as a description stored twice: the second
    // copy finds the entry made for the first.
    if (pipelines_.find(description) != pipelines_.end()) continue;
    PipelineEntry& entry = *pipelines_.emplace(description, Pipeline()).first;
    PipelineCreationArguments arguments;
    if (!TryGetPipelineCreationArgumentsForDescription(description, &entry, arguments, false)) {
      // Without arguments nothing would ever fill the entry, so it is taken out and the
      // description counts as unknown again.
      pipelines_.erase(description);
      continue;
    }
    creation_arguments.push_back(arguments);
  }

  if (!creation_arguments.empty()) {
    {
      std::lock_guard<std::mutex> lock(creation_lock_);
      storage_prewarm_active_ = true;
    }
    // Without creation threads the stored pipelines are still made, here.
    const std::int32_t setting = QEL_FLAG(vulkan_pipeline_creation_threads);
    std::size_t worker_count =
        setting == 0 ? 1
                     : internal::GetPipelineCreationThreadCount(setting, logical_processor_count_());
    // No more workers than pipelines, and at least one: with 8 threads allowed and 3 pipelines, 3
    // are started.
    worker_count = std::max<std::size_t>(1, std::min(worker_count, creation_arguments.size()));
    std::atomic<std::size_t> next_index{0};
    std::atomic<std::size_t> created_count{0};
    auto work = [&] {
      while (true) {
        // Hands each index to one worker. With 3 pipelines and 2 workers, indices 0, 1 and 2 are
        // worked on, then each worker draws 3 or 4 and returns.
        const std::size_t index = next_index.fetch_add(1, std::memory_order_relaxed);
        if (index >= creation_arguments.size()) return;
        if (EnsurePipelineCreated(creation_arguments[index], VK_NULL_HANDLE)) {
          created_count.fetch_add(1, std::memory_order_relaxed);
        }
      }
    };
    if (worker_count == 1) {
      work();
    } else {
      std::vector<std::unique_ptr<thread::Thread>> workers;
      for (std::size_t i = 0; i < worker_count; ++i) {
        thread::Thread::CreationParameters parameters;
        parameters.stack_size = kStorageThreadStackSize;
        std::unique_ptr<thread::Thread> worker = thread::Thread::Create(parameters, work);
        if (!worker) break;
        worker->set_name("Vulkan Pipelines");
        workers.push_back(std::move(worker));
      }
      // With no worker started the work is still done, here.
      if (workers.empty()) work();
      // The workers use this function's locals by reference, so they must end before those go out
      // of scope.
      for (const std::unique_ptr<thread::Thread>& worker : workers) {
        thread::Wait(worker.get(), false);
      }
    }
    QEL_LOG_INFO(log::gpu(), "Created {} graphics pipelines from Vulkan storage ({} requested)",
                 created_count.load(), creation_arguments.size());
    {
      std::lock_guard<std::mutex> lock(creation_lock_);
      storage_prewarm_active_ = false;
    }
  }

  // The cut goes by the parsed size, not by kept_descriptions, so a record is not removed for
  // being unsupported on this device. A size of zero means nothing was usable, and the file starts
  // over with a fresh header.
  if (pipeline_contents.kept_size) {
    filesystem::TruncateStdioFile(pipeline_storage_file_, pipeline_contents.kept_size);
  } else {
    filesystem::TruncateStdioFile(pipeline_storage_file_, 0);
    graphics::internal::WriteStorageBytes(pipeline_storage_file_, internal::MakePipelineStorageHeader(render_path));
  }

  shader_storage_root_ = storage_root;
  shader_storage_title_id_ = title_id;
  // Started last, because until here this function itself reads, cuts and writes the same two
  // files.
  if (!storage_writer_.Start(shader_storage_file_, pipeline_storage_file_,
                             "Vulkan Storage writer")) {
    // Nothing would be written: close rather than queue without end.
    QEL_LOG_ERROR(log::gpu(), "VulkanPipelineCache: Failed to start the storage writer thread");
    ShutdownShaderStorage();
    return;
  }
}

// The order matters: the writer holds both file pointers, so it is stopped before they are closed,
// and what is still queued after that is dropped. The null checks allow calls with storage closed,
// as at the start of every initialization.
void VulkanPipelineCache::ShutdownShaderStorage() {
  storage_writer_.Stop();
  storage_writer_.ClearQueues();
  if (pipeline_storage_file_) {
    std::fclose(pipeline_storage_file_);
    pipeline_storage_file_ = nullptr;
  }
  pipeline_storage_dirty_ = false;
  if (shader_storage_file_) {
    std::fclose(shader_storage_file_);
    shader_storage_file_ = nullptr;
  }
  shader_storage_dirty_ = false;
  shader_storage_root_.clear();
  shader_storage_title_id_ = 0;
}

}  // namespace qel::graphics::vulkan
