#pragma once

// The Direct3D 12 backend as its tests need it: a guest runtime (for the
// kernel state and guest memory), a graphics system holding the provider the
// test gives (one over vkd3d, or one from CreateFakeD3D12Provider), and the
// Direct3D 12 command processor with its context set up, used and shut down
// on a "GPU Commands" thread of the fixture's own. Losses of the GPU are
// recorded rather than ending the process.
//
// Threads: the test's thread makes and destroys the fixture and hands work
// to the "GPU Commands" thread with OnGpuThread, which returns once the work
// has run there; everything the processor owns is touched only by that
// work, and the hand-over orders it with the test's thread.
//
// Pipelines are made at once while the fixture lives (asynchronous shader
// compilation off), so that a draw is never skipped for a pipeline a
// creation thread has not made yet; a test of the asynchronous path turns
// the setting on itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {

class D3D12BackendGraphicsSystem : public graphics::d3d12::D3D12GraphicsSystem {
 public:
  void SetMemory(memory::Memory* memory) { memory_ = memory; }
  void HoldProvider(std::unique_ptr<ui::GraphicsProvider> provider) {
    provider_ = std::move(provider);
  }
  std::unique_ptr<ui::GraphicsProvider> TakeProvider() {
    // The presenter goes before the provider it was made by.
    presenter_.reset();
    return std::move(provider_);
  }
  void HoldPresenter(std::unique_ptr<ui::Presenter> presenter) {
    presenter_ = std::move(presenter);
  }
  void OnHostGpuLossFromAnyThread(bool is_responsible) override {
    losses.push_back(is_responsible);
  }
  // is_responsible of each loss reported, in order.
  std::vector<bool> losses;
};

// The processor with its submission and context calls open to the test.
class D3D12BackendCommandProcessor : public graphics::d3d12::D3D12CommandProcessor {
 public:
  D3D12BackendCommandProcessor(D3D12BackendGraphicsSystem* system,
                               system::KernelState* kernel_state)
      : D3D12CommandProcessor(system, kernel_state) {}
  using CommandProcessor::ExecutePrimaryBuffer;
  using D3D12CommandProcessor::BeginSubmission;
  using D3D12CommandProcessor::EndSubmission;
  using D3D12CommandProcessor::OnPrimaryBufferEnd;
  using D3D12CommandProcessor::SetupContext;
  using D3D12CommandProcessor::ShutdownContext;

  using D3D12CommandProcessor::IssueSwap;
  using D3D12CommandProcessor::IssueCopy;
  using D3D12CommandProcessor::readback_resolve_buffers_;
  using D3D12CommandProcessor::LoadShader;
  using D3D12CommandProcessor::OnGammaRamp256EntryTableValueWritten;
  using D3D12CommandProcessor::OnGammaRampPWLValueWritten;
  using D3D12CommandProcessor::WriteRegister;
  using D3D12CommandProcessor::WriteRegistersFromMem;
  using D3D12CommandProcessor::InitializeTrace;

  // As the draw path leaves them: the float constants its shaders read, the
  // constant buffers it built, the root parameters it bound and the gamma
  // ramps the swap uploaded.
  void SetFloatConstantMaps(const std::uint64_t (&vertex)[4], const std::uint64_t (&pixel)[4]) {
    std::copy(std::begin(vertex), std::end(vertex), current_float_constant_map_vertex_);
    std::copy(std::begin(pixel), std::end(pixel), current_float_constant_map_pixel_);
  }
  void SetConstantBuffersUpToDate(std::uint32_t bits) {
    current_constant_buffers_up_to_date_ = bits;
  }
  void SetRootParametersUpToDate(std::uint32_t bits) { current_graphics_root_up_to_date_ = bits; }
  void SetGammaRampsUpToDate() {
    gamma_ramp_256_entry_table_up_to_date_ = true;
    gamma_ramp_pwl_up_to_date_ = true;
  }

  // The swap's post effect, in place of the base's (which only its worker
  // thread sets).
  std::optional<SwapPostEffect> swap_post_effect;
  SwapPostEffect GetSwapPostEffect() const override {
    return swap_post_effect.value_or(D3D12CommandProcessor::GetSwapPostEffect());
  }
  using D3D12CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD;

  std::uint64_t closing_submission(std::uint64_t frame) const {
    return closed_frame_submissions_[frame % kQueueFrames];
  }
  std::size_t allocator_count() const {
    return command_allocator_writable_.size() + command_allocator_submitted_.size();
  }
  ID3D12GraphicsCommandList* command_list() const { return command_list_; }
  bool debug_markers_enabled() const { return debug_markers_enabled_; }
  // The resolved timestamps of the whole query heap, as the GPU wrote them.
  const std::uint64_t* gpu_timestamp_ticks() const { return gpu_timestamp_mapping_; }

  // What the caches are made over, for tests that make their own.
  const graphics::RegisterFile& register_file() const { return *register_file_; }
  memory::Memory& guest_memory() const { return *memory_; }
  graphics::TraceWriter& trace_writer() { return CommandProcessor::trace_writer(); }
  // Replaces a cache made by the set-up with the test's own (the pipeline
  // cache, which refers to the render-target cache, is made anew with it).
  void ReplaceTextureCache(std::unique_ptr<graphics::d3d12::D3D12TextureCache> cache) {
    texture_cache_ = std::move(cache);
  }
  void ReplaceRenderTargetCache(std::unique_ptr<graphics::d3d12::D3D12RenderTargetCache> cache) {
    pipeline_cache_.reset();
    render_target_cache_->Shutdown();
    render_target_cache_ = std::move(cache);
    pipeline_cache_ = std::make_unique<graphics::d3d12::PipelineCache>(
        *this, *register_file_, *render_target_cache_, bindless_resources_used_);
    PublishWindowTitleState();
  }
  // As the draw path does once a vertex buffer is resident.
  void MarkVertexBufferResident(std::uint32_t slot, std::uint32_t address_dwords,
                                std::uint32_t size_dwords) {
    vertex_buffers_resident_[slot >> 6] |= std::uint64_t(1) << (slot & 63);
    vertex_buffers_resident_ranges_[slot] = {address_dwords, size_dwords};
  }
  bool VertexBufferRangeIsUnset(std::uint32_t slot) const {
    return vertex_buffers_resident_ranges_[slot].address_dwords == UINT32_MAX &&
           vertex_buffers_resident_ranges_[slot].size_dwords == UINT32_MAX;
  }

  // A draw packet's entry, with the shaders the base would have made
  // current, and the host uptime the draw path's log window sees (the real
  // one while unset).
  using D3D12CommandProcessor::IssueDraw;
  void SetActiveShaders(graphics::Shader* vertex_shader, graphics::Shader* pixel_shader) {
    active_vertex_shader_ = vertex_shader;
    active_pixel_shader_ = pixel_shader;
  }
  std::optional<std::uint64_t> draw_host_uptime_millis;
  std::uint64_t QueryDrawHostUptimeMillis() const override {
    return draw_host_uptime_millis ? *draw_host_uptime_millis
                                   : D3D12CommandProcessor::QueryDrawHostUptimeMillis();
  }
};

// A named host thread running the work handed to it, one piece at a time.
class GpuCommandsThread {
 public:
  GpuCommandsThread() {
    thread_ = thread::Thread::Create({}, [this] {
      thread::set_current_thread_name("GPU Commands");
      Loop();
    });
    if (thread_) thread_->set_name("GPU Commands");
  }
  ~GpuCommandsThread() {
    if (!thread_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread::Wait(thread_.get(), false);
  }
  GpuCommandsThread(const GpuCommandsThread&) = delete;
  GpuCommandsThread& operator=(const GpuCommandsThread&) = delete;

  bool ok() const { return bool(thread_); }
  // Runs `work` there and returns once it has run; false without a thread.
  bool Run(std::function<void()> work) {
    if (!thread_) return false;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back([&] {
        work();
        std::lock_guard<std::mutex> done_lock(mutex_);
        done = true;
        done_.notify_all();
      });
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return done; });
    return true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::unique_ptr<thread::Thread> thread_;
  // Guards queue_ and stopping_, and each piece's done flag.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
};

class D3D12BackendFixture {
 public:
  // Sets the context up on the "GPU Commands" thread; ok() says whether that
  // worked.
  explicit D3D12BackendFixture(std::unique_ptr<ui::d3d12::D3D12Provider> provider) {
    system_.HoldProvider(std::move(provider));
    if (!runtime_.ok()) return;
    system_.SetMemory(&runtime_.memory());
    processor_ = std::make_unique<D3D12BackendCommandProcessor>(&system_, runtime_.kernel_state());
    gpu_thread_.Run([this] { ok_ = processor_->SetupContext(); });
  }
  ~D3D12BackendFixture() { Shutdown(); }
  D3D12BackendFixture(const D3D12BackendFixture&) = delete;
  D3D12BackendFixture& operator=(const D3D12BackendFixture&) = delete;

  bool ok() const { return ok_; }
  GuestRuntime& runtime() { return runtime_; }
  D3D12BackendGraphicsSystem& system() { return system_; }
  D3D12BackendCommandProcessor& processor() { return *processor_; }

  // Runs `work` on the "GPU Commands" thread, where the processor lives, and
  // returns once it has run.
  void OnGpuThread(const std::function<void()>& work) {
    if (!gpu_thread_.Run(work)) ADD_FAILURE() << "no GPU Commands thread";
  }

  // Shuts the context down (awaiting the GPU) on the "GPU Commands" thread
  // and destroys the processor; the provider goes back to the caller.
  std::unique_ptr<ui::d3d12::D3D12Provider> Shutdown() {
    if (processor_) {
      gpu_thread_.Run([this] {
        if (ok_) processor_->ShutdownContext();
        processor_.reset();
      });
      ok_ = false;
    }
    return std::unique_ptr<ui::d3d12::D3D12Provider>(
        static_cast<ui::d3d12::D3D12Provider*>(system_.TakeProvider().release()));
  }

 private:
  // First in, last out: it outlives the processor.
  ScopedSetting synchronous_pipelines_{"async_shader_compilation", "false"};
  GuestRuntime runtime_;
  D3D12BackendGraphicsSystem system_;
  std::unique_ptr<D3D12BackendCommandProcessor> processor_;
  bool ok_ = false;
  GpuCommandsThread gpu_thread_;
};

}  // namespace qel::test
