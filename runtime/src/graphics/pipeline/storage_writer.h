#pragma once

// The writer thread that a pipeline cache hands its storage records to:
// guest shaders for the shared shader file and the backend's pipeline
// description records, appended in queue order, and flushes done when the
// cache asks for them (at frame ends), so that no creation thread waits on
// the disk.
//
// Threads: Start and Stop on the thread that owns the storage files; the
// queue and flush calls from any thread. The writer takes only its own
// mutex, and the caller holds none of its own locks across Stop's wait on
// anything the writer needs.

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "graphics/pipeline/storage_format.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"

namespace qel::graphics::internal {

template <typename PipelineRecord>
class StorageWriter {
 public:
  StorageWriter() = default;
  StorageWriter(const StorageWriter&) = delete;
  StorageWriter& operator=(const StorageWriter&) = delete;
  ~StorageWriter() { Stop(); }

  // Starts the thread over the two open files (which stay the caller's, and
  // open until Stop returns); false when it could not start.
  bool Start(std::FILE* shader_file, std::FILE* pipeline_file, const char* thread_name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flush_shaders_ = false;
      flush_pipelines_ = false;
      stop_ = false;
    }
    thread::Thread::CreationParameters parameters;
    parameters.stack_size = kStackSize;
    thread_ = thread::Thread::Create(parameters, [this, shader_file, pipeline_file] {
      Run(shader_file, pipeline_file);
    });
    if (!thread_) return false;
    thread_->set_name(thread_name);
    return true;
  }

  // Ends the thread; records still queued are not written.
  void Stop() {
    if (!thread_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    condition_.notify_all();
    thread::Wait(thread_.get(), false);
    thread_.reset();
  }

  // Drops what is queued; after Stop, once nothing can queue any more.
  void ClearQueues() {
    std::lock_guard<std::mutex> lock(mutex_);
    shaders_.clear();
    pipelines_.clear();
  }

  void QueueShader(const Shader& shader) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shaders_.push_back(&shader);
    }
    condition_.notify_all();
  }

  void QueuePipeline(const PipelineRecord& record) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pipelines_.push_back(record);
    }
    condition_.notify_all();
  }

  // Whether the writer has taken everything queued for it.
  bool QueuesEmpty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shaders_.empty() && pipelines_.empty();
  }

  // Flushes a file once the records queued before the request are written.
  void RequestFlush(bool shaders, bool pipelines) {
    if (!shaders && !pipelines) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shaders) flush_shaders_ = true;
      if (pipelines) flush_pipelines_ = true;
    }
    condition_.notify_one();
  }

 private:
  static constexpr std::size_t kStackSize = 0x400000;

  void Run(std::FILE* shader_file, std::FILE* pipeline_file) {
    std::vector<std::uint32_t> swapped_words;
    swapped_words.reserve(0xFFFF);
    bool flush_shaders = false;
    bool flush_pipelines = false;
    while (true) {
      if (std::exchange(flush_shaders, false)) std::fflush(shader_file);
      if (std::exchange(flush_pipelines, false)) std::fflush(pipeline_file);

      const Shader* shader = nullptr;
      PipelineRecord pipeline_record;
      bool have_pipeline_record = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) return;
        if (!shaders_.empty()) {
          shader = shaders_.front();
          shaders_.pop_front();
        } else {
          flush_shaders = std::exchange(flush_shaders_, false);
        }
        if (!pipelines_.empty()) {
          pipeline_record = pipelines_.front();
          pipelines_.pop_front();
          have_pipeline_record = true;
        } else {
          flush_pipelines = std::exchange(flush_pipelines_, false);
        }
        if (!shader && !have_pipeline_record) {
          // A flush just taken is done now, not at the next wake.
          if (flush_shaders || flush_pipelines) continue;
          condition_.wait(lock);
          continue;
        }
      }

      if (shader) WriteShaderStorageRecord(shader_file, *shader, swapped_words);
      if (have_pipeline_record) {
        std::fwrite(&pipeline_record, 1, sizeof(pipeline_record), pipeline_file);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<const Shader*> shaders_;          // guarded by mutex_
  std::deque<PipelineRecord> pipelines_;       // guarded by mutex_
  bool flush_shaders_ = false;                 // guarded by mutex_
  bool flush_pipelines_ = false;               // guarded by mutex_
  bool stop_ = false;                          // guarded by mutex_
  std::unique_ptr<thread::Thread> thread_;
};

}  // namespace qel::graphics::internal
