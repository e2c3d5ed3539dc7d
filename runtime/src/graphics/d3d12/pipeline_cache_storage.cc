// Persistent shader and pipeline storage of the Direct3D 12 pipeline cache.
// When a title's storage opens, both files are read whole and checked by
// the device-free readers, cut after their last good record, their shaders
// loaded and translated on temporary "Shader Translation" threads and their
// pipelines created (on the creation threads, which this thread helps)
// before the first draw; while the title runs, the "D3D12 Storage writer"
// thread appends what is first used and flushes when a submission ends.

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "graphics/d3d12/pipeline_storage_format.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"

namespace qel::graphics::d3d12 {

namespace {

constexpr std::size_t kStorageThreadStackSize = 0x400000;

std::uint64_t MillisecondsSince(std::uint64_t start_ticks) {
  const std::uint64_t frequency = chrono::Clock::QueryHostTickFrequency();
  if (!frequency) return 0;
  return (chrono::Clock::QueryHostTickCount() - start_ticks) * 1000 / frequency;
}

// Stored (microcode hash, modification) pairs, ordered by hash, then
// modification.
using StoredTranslationSet = std::set<std::pair<std::uint64_t, std::uint64_t>>;

template <typename Interface>
void ReleaseAndNull(Interface*& object) {
  if (object) {
    object->Release();
    object = nullptr;
  }
}

}  // namespace

// Every shader handed over goes to one thread, which translates each stored
// modification of it with a translator of its own; the cache's own
// translator and its lock are not used, so a creation thread translating a
// queued shader never waits for these.
class PipelineCache::StoredShaderTranslator {
 public:
  StoredShaderTranslator(PipelineCache& cache, const StoredTranslationSet& translations)
      : cache_(cache), translations_(translations) {
    const std::uint32_t processors = cache_.logical_processor_count_();
    // The thread reading the file is the remaining one.
    max_thread_count_ = (processors ? processors : 6) - 1;
  }
  ~StoredShaderTranslator() { EndThreads(); }
  StoredShaderTranslator(const StoredShaderTranslator&) = delete;
  StoredShaderTranslator& operator=(const StoredShaderTranslator&) = delete;

  // Queues the shader, starting a thread when the work outgrows them. With
  // one processor nothing is translated.
  void Translate(D3D12Shader& shader) {
    ++handed_over_count_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t wanted =
          std::min<std::size_t>(max_thread_count_, busy_count_ + queue_.size() + 1);
      while (threads_.size() < wanted) {
        thread::Thread::CreationParameters parameters;
        parameters.stack_size = kStorageThreadStackSize;
        std::unique_ptr<thread::Thread> translation_thread =
            thread::Thread::Create(parameters, [this] { ThreadMain(); });
        if (!translation_thread) break;
        translation_thread->set_name("Shader Translation");
        threads_.push_back(std::move(translation_thread));
      }
      queue_.push_back(&shader);
    }
    condition_.notify_one();
  }

  // Ends the threads once the queue is empty, then destroys the failed
  // translations, and the shaders this load made that have no translation
  // left.
  void Finish(const std::unordered_set<const D3D12Shader*>& made_by_load) {
    EndThreads();
    std::lock_guard<std::mutex> lock(failed_mutex_);
    for (D3D12Shader::D3D12Translation* translation : failed_) {
      Shader& shader = translation->shader();
      const std::uint64_t hash = shader.ucode_data_hash();
      shader.DestroyTranslation(translation->modification());
      // A shader that was there before the load may be the command
      // processor's active one, so only the load's own go.
      if (shader.translations().empty() &&
          made_by_load.count(static_cast<const D3D12Shader*>(&shader))) {
        cache_.shaders_.erase(hash);
      }
    }
    failed_.clear();
  }

  std::size_t handed_over_count() const { return handed_over_count_; }

 private:
  void EndThreads() {
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    condition_.notify_all();
    for (const std::unique_ptr<thread::Thread>& translation_thread : threads_) {
      thread::Wait(translation_thread.get(), false);
    }
    threads_.clear();
  }

  void ThreadMain() {
    const std::unique_ptr<DxbcShaderTranslator> translator = cache_.CreateShaderTranslator();
    string::StringBuffer ucode_disasm_buffer;
    IDxbcConverter* dxbc_converter = nullptr;
    IDxcUtils* dxc_utils = nullptr;
    IDxcCompiler* dxc_compiler = nullptr;
    if (QEL_FLAG(d3d12_dxbc_disasm_dxilconv) && cache_.dxbc_converter_ && cache_.dxc_utils_ &&
        cache_.dxc_compiler_) {
      cache_.CreateDxcObjects(dxbc_converter, dxc_utils, dxc_compiler, false);
    }
    while (true) {
      D3D12Shader* shader;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.empty() && !shutdown_) condition_.wait(lock);
        if (queue_.empty()) break;
        shader = queue_.front();
        queue_.pop_front();
        ++busy_count_;
      }
      shader->AnalyzeUcode(ucode_disasm_buffer);
      const std::uint64_t hash = shader->ucode_data_hash();
      for (auto it = translations_.lower_bound({hash, 0});
           it != translations_.end() && it->first == hash; ++it) {
        auto* translation =
            static_cast<D3D12Shader::D3D12Translation*>(shader->GetOrCreateTranslation(it->second));
        if (!translation->is_translated() &&
            !cache_.TranslateAnalyzedShader(*translator, *translation, dxbc_converter, dxc_utils,
                                            dxc_compiler)) {
          std::lock_guard<std::mutex> lock(failed_mutex_);
          failed_.push_back(translation);
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_count_;
    }
    ReleaseAndNull(dxc_compiler);
    ReleaseAndNull(dxc_utils);
    ReleaseAndNull(dxbc_converter);
  }

  PipelineCache& cache_;
  const StoredTranslationSet& translations_;
  std::uint32_t max_thread_count_;
  std::size_t handed_over_count_ = 0;
  std::vector<std::unique_ptr<thread::Thread>> threads_;
  // Guards the queue, the busy count and the shutdown flag.
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<D3D12Shader*> queue_;
  std::size_t busy_count_ = 0;
  bool shutdown_ = false;
  std::mutex failed_mutex_;
  std::vector<D3D12Shader::D3D12Translation*> failed_;
};

void PipelineCache::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                            std::uint32_t title_id, bool /*blocking*/) {
  ShutdownShaderStorage();
  // Nothing may be translating while stored shaders are loaded and
  // translated: no queued pipeline keeps a pending translation past this.
  CompleteQueuedPipelineCreations();

  // Folder errors come back as codes: storage stays closed, the cache works
  // on without it, and nothing is thrown out of the GPU thread.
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

  const std::string key = internal::GetShaderStorageKey(
      render_target_cache_.draw_resolution_scale_x(), render_target_cache_.draw_resolution_scale_y());
  QEL_LOG_INFO(log::gpu(), "Using D3D12 shader storage key {} for title {:08X}", key, title_id);
  const bool interlock = IsPixelShaderInterlockPath();

  const std::filesystem::path pipeline_storage_path =
      folder / internal::GetPipelineStorageFileName(title_id, key, interlock);
  pipeline_storage_file_ = filesystem::OpenFile(pipeline_storage_path, "a+b");
  if (!pipeline_storage_file_) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to open the Direct3D 12 pipeline description storage file for writing, "
                  "persistent shader storage will be disabled: {}",
                  path_to_utf8(pipeline_storage_path));
    return;
  }
  pipeline_storage_file_flush_needed_ = false;
  const internal::PipelineStorageContents pipeline_contents = internal::ParsePipelineStorage(
      graphics::internal::ReadWholeStorageFile(pipeline_storage_file_), interlock);
  StoredTranslationSet stored_translations;
  for (const PipelineStoredDescription& record : pipeline_contents.valid) {
    // Copied out of the packed record.
    const PipelineDescription& description = record.description;
    stored_translations.emplace(description.vs_ucode_hash, description.vs_modification);
    if (description.ps_ucode_hash) {
      stored_translations.emplace(description.ps_ucode_hash, description.ps_modification);
    }
  }

  const std::filesystem::path shader_storage_path =
      folder / internal::GetShaderStorageFileName(title_id, key);
  std::FILE* shader_storage_file = filesystem::OpenFile(shader_storage_path, "a+b");
  if (!shader_storage_file) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to open the guest shader storage file for writing, persistent shader "
                  "storage will be disabled: {}",
                  path_to_utf8(shader_storage_path));
    std::fclose(pipeline_storage_file_);
    pipeline_storage_file_ = nullptr;
    return;
  }
  const std::uint64_t shader_storage_open_ticks = chrono::Clock::QueryHostTickCount();
  std::uint32_t storage_index;
  {
    std::lock_guard<std::mutex> lock(translation_mutex_);
    shader_storage_file_ = shader_storage_file;
    storage_index = ++shader_storage_index_;
  }
  shader_storage_file_flush_needed_.store(false, std::memory_order_relaxed);
  shader_storage_root_ = storage_root;
  shader_storage_title_id_ = title_id;

  {
    const std::vector<std::uint8_t> shader_bytes =
        graphics::internal::ReadWholeStorageFile(shader_storage_file);
    const internal::ShaderStorageContents shader_contents =
        internal::ParseShaderStorage(shader_bytes);
    if (shader_contents.header_valid) {
      StoredShaderTranslator translator(*this, stored_translations);
      std::unordered_set<const D3D12Shader*> made_by_load;
      std::vector<std::uint32_t> words;
      for (const internal::StoredShader& stored : shader_contents.shaders) {
        // Guest byte order, as LoadShader takes them; nothing is sized
        // beyond what the reader found in the file.
        words.resize(stored.word_count());
        if (!words.empty()) std::memcpy(words.data(), stored.words.data(), stored.words.size());
        const bool existed = shaders_.find(stored.hash) != shaders_.end();
        D3D12Shader* shader =
            LoadShader(stored.type, words.data(), stored.word_count(), stored.hash);
        if (!existed) made_by_load.insert(shader);
        bool hand_over;
        {
          std::lock_guard<std::mutex> lock(translation_mutex_);
          hand_over = shader->ucode_storage_index() != storage_index;
          if (hand_over) shader->set_ucode_storage_index(storage_index);
        }
        if (hand_over) translator.Translate(*shader);
      }
      translator.Finish(made_by_load);
      QEL_LOG_INFO(log::gpu(), "Translated {} shaders from the storage in {} milliseconds",
                   translator.handed_over_count(), MillisecondsSince(shader_storage_open_ticks));
      filesystem::TruncateStdioFile(shader_storage_file, shader_contents.good_size);
    } else {
      filesystem::TruncateStdioFile(shader_storage_file, 0);
      graphics::internal::WriteStorageBytes(shader_storage_file,
                                            internal::MakeShaderStorageHeader());
    }
  }

  if (pipeline_contents.valid.empty()) {
    filesystem::TruncateStdioFile(pipeline_storage_file_, 0);
    graphics::internal::WriteStorageBytes(pipeline_storage_file_,
                                          internal::MakePipelineStorageHeader(interlock));
  } else {
    CreateStoredPipelines(pipeline_contents.valid);
    filesystem::TruncateStdioFile(pipeline_storage_file_, pipeline_contents.kept_size);
  }

  if (!storage_writer_.Start(shader_storage_file, pipeline_storage_file_, "D3D12 Storage writer")) {
    // Nothing would be written: close rather than queue without end.
    QEL_LOG_ERROR(log::gpu(), "Failed to start the Direct3D 12 storage writer thread");
    ShutdownShaderStorage();
    return;
  }
}

std::size_t PipelineCache::CreateStoredPipelines(
    const std::vector<PipelineStoredDescription>& records) {
  const std::uint64_t start_ticks = chrono::Clock::QueryHostTickCount();
  // A translation is usable once published valid; the storage translation
  // threads have been joined, and nothing else translates now.
  auto find_translation = [this](std::uint64_t hash,
                                 std::uint64_t modification) -> D3D12Shader::D3D12Translation* {
    auto found = shaders_.find(hash);
    if (found == shaders_.end()) return nullptr;
    auto* translation =
        static_cast<D3D12Shader::D3D12Translation*>(found->second->GetTranslation(modification));
    if (!translation || !translation->is_translation_published() || !translation->is_valid()) {
      return nullptr;
    }
    return translation;
  };
  std::size_t count = 0;
  for (const PipelineStoredDescription& record : records) {
    const PipelineDescription& description = record.description;
    bool known = false;
    auto [first, last] = pipelines_.equal_range(record.description_hash);
    for (auto it = first; it != last && !known; ++it) {
      known = !std::memcmp(&it->second->runtime_description.description, &description,
                           sizeof(description));
    }
    if (known) continue;
    D3D12Shader::D3D12Translation* vertex_translation =
        find_translation(description.vs_ucode_hash, description.vs_modification);
    if (!vertex_translation) continue;
    D3D12Shader::D3D12Translation* pixel_translation = nullptr;
    if (description.ps_ucode_hash) {
      pixel_translation = find_translation(description.ps_ucode_hash, description.ps_modification);
      if (!pixel_translation) continue;
    }
    const std::vector<std::uint32_t>* geometry_shader = nullptr;
    GeometryShaderKey geometry_shader_key;
    if (description.state.expansion_shader &&
        GetGeometryShaderKey(PipelineGeometryShader(description.state.expansion_shader),
                             DxbcShaderTranslator::Modification(description.vs_modification),
                             DxbcShaderTranslator::Modification(description.ps_modification),
                             geometry_shader_key)) {
      geometry_shader = &GetGeometryShader(geometry_shader_key);
    }
    const std::uint32_t host_vertex_shader_type = std::uint32_t(
        DxbcShaderTranslator::Modification(description.vs_modification).host_vertex_shader_type());
    const Shader& vertex_shader = vertex_translation->shader();
    const Shader* pixel_shader = pixel_translation ? &pixel_translation->shader() : nullptr;
    ID3D12RootSignature* root_signature = command_processor_.GetRootSignature(
        &static_cast<const DxbcShader&>(vertex_shader),
        pixel_shader ? &static_cast<const DxbcShader&>(*pixel_shader) : nullptr,
        host_vertex_shader_type >= 1 && host_vertex_shader_type <= 6);
    if (!root_signature) continue;

    auto pipeline = std::make_unique<Pipeline>();
    pipeline->root_signature = root_signature;
    pipeline->runtime_description = {root_signature, vertex_translation, pixel_translation,
                                     geometry_shader, description};
    std::uint32_t bound_targets = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (description.targets[i].bound) bound_targets |= 1u << i;
    }
    pipeline->creation_priority = GetCreationPriority(
        pixel_shader ? pixel_shader->writes_color_targets() : 0, bound_targets,
        pixel_shader ? pixel_shader->writes_depth() : bool(description.state.depth_write));
    Pipeline* made = pipeline.get();
    pipelines_.emplace(record.description_hash, std::move(pipeline));
    if (creation_threads_.empty()) {
      StorePipelineState(*made, CreateD3D12Pipeline(made->runtime_description));
    } else {
      QueuePipelineCreation(*made);
    }
    ++count;
  }
  // This thread creates too until the queue is empty; the threads may still
  // be finishing their last ones, which the next EndSubmission awaits.
  if (!creation_threads_.empty()) CreateQueuedPipelinesOnProcessorThread();
  QEL_LOG_INFO(log::gpu(),
               "Created {} graphics pipelines (not including reading the descriptions) from the "
               "storage in {} milliseconds",
               count, MillisecondsSince(start_ticks));
  return count;
}

void PipelineCache::ShutdownShaderStorage() {
  storage_writer_.Stop();
  // Closed to the creation threads first, so that none queues a shader
  // after the queues are emptied.
  std::FILE* shader_storage_file;
  {
    std::lock_guard<std::mutex> lock(translation_mutex_);
    shader_storage_file = std::exchange(shader_storage_file_, nullptr);
  }
  storage_writer_.ClearQueues();
  if (pipeline_storage_file_) {
    std::fclose(pipeline_storage_file_);
    pipeline_storage_file_ = nullptr;
  }
  pipeline_storage_file_flush_needed_ = false;
  if (shader_storage_file) std::fclose(shader_storage_file);
  shader_storage_file_flush_needed_.store(false, std::memory_order_relaxed);
  shader_storage_root_.clear();
  shader_storage_title_id_ = 0;
}

void PipelineCache::QueueShaderForStorageLocked(D3D12Shader& shader) {
  if (!shader_storage_file_ || shader.ucode_storage_index() == shader_storage_index_) return;
  shader.set_ucode_storage_index(shader_storage_index_);
  storage_writer_.QueueShader(shader);
  // After the push: a flush asked for because of it comes after it.
  shader_storage_file_flush_needed_.store(true, std::memory_order_release);
}

void PipelineCache::QueuePipelineForStorage(const PipelineStoredDescription& record) {
  if (!pipeline_storage_file_) return;
  storage_writer_.QueuePipeline(record);
  pipeline_storage_file_flush_needed_ = true;
}

void PipelineCache::RequestStorageFlushes() {
  const bool flush_shaders =
      shader_storage_file_flush_needed_.exchange(false, std::memory_order_acquire);
  const bool flush_pipelines = std::exchange(pipeline_storage_file_flush_needed_, false);
  storage_writer_.RequestFlush(flush_shaders, flush_pipelines);
}

}  // namespace qel::graphics::d3d12
