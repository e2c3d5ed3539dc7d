// The guest's GPU command stream executed to a frame end on the Vulkan
// backend, over lavapipe with the validation layer on: the input is a PM4
// ring and the guest memory it points to (gpu_frame_input.h), run as one
// batch by VulkanCommandProcessor on this thread with its worker stopped (a
// WAIT_REG_MEM polls once) and its batch limits lowered, with a headless
// presenter for the swaps; the frame is then closed and the GPU awaited. Resolves and memory exports are
// read back into guest memory, pipelines made before their draws.
//
// Checked guarantees: the batch returns its write index; the validation
// layer reports nothing; the device is not lost; the GPU finishes.
//
// Between inputs guest memory is emptied, the GPU's copy of it invalidated,
// the render state and constants zeroed, the loaded shaders forgotten and
// the caches cleared; the context is made anew once the shaders it keeps
// pile up.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "gpu_frame.h"
#include "gpu_frame_input.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "qel/core/cvar.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/ui/presenter.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/guest_memory.h"
#include "qel_test/vulkan_environment.h"

namespace {

namespace graphics = qel::graphics;
using qel::fuzz::Require;

// Shaders kept before the context is made anew: each input brings its own,
// and the pipeline cache keeps every one with its pipelines.
constexpr std::size_t kMaxKeptShaders = 256;

// The command processor's own limits cut what an input may make it do, so
// that every input ends well within the per-input time limit.
constexpr graphics::CommandProcessor::BatchLimits kBatchLimits = {
    .indirect_buffer_dwords = 1u << 20, .draws = 64, .draw_vertices = 1u << 18};

class FuzzGraphicsSystem : public graphics::vulkan::VulkanGraphicsSystem {
 public:
  explicit FuzzGraphicsSystem(qel::memory::Memory* memory) { memory_ = memory; }
  bool MakeProvider() {
    CreateProvider(false);
    return provider_ != nullptr;
  }
  void SetPresenter(std::unique_ptr<qel::ui::Presenter> presenter) {
    presenter_ = std::move(presenter);
  }
  void OnHostGpuLossFromAnyThread(bool /*is_responsible*/) override { ++losses; }
  std::atomic<int> losses{0};
};

class FuzzCommandProcessor : public graphics::vulkan::VulkanCommandProcessor {
 public:
  using VulkanCommandProcessor::VulkanCommandProcessor;
  using CommandProcessor::ExecutePrimaryBuffer;
  using VulkanCommandProcessor::SetupContext;
  using VulkanCommandProcessor::ShutdownContext;
  // No shader stays loaded from an earlier input.
  void ForgetShaders() {
    active_vertex_shader_ = nullptr;
    active_pixel_shader_ = nullptr;
  }
};

void IgnoreGpuLoss(bool, bool) {}

void SetSetting(const char* name, const char* value) {
  Require(qel::cvar::SetFlagByName(name, value), "a setting of the target is refused");
}

qel::test::GuestMemory* guest = nullptr;
FuzzGraphicsSystem* gpu = nullptr;
FuzzCommandProcessor* processor = nullptr;

void RequireNoValidationMessage() {
  const std::string messages = qel::test::VulkanEnvironment::Get().TakeValidationMessages();
  if (!messages.empty()) {
    std::fprintf(stderr, "The Vulkan validation layer reported:\n%s\n", messages.c_str());
    Require(false, "a validation message");
  }
}

}  // namespace

// The validation layer keeps blocks it never frees, and lavapipe a few of
// its shader compiler; objects the runtime leaves behind are still caught,
// by the validation layer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libVkLayer_khronos_validation.so\nleak:libvulkan_lvp.so\nleak:libLLVM\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  qel::test::VulkanEnvironment::Get();
  SetSetting("vulkan_validation_enabled", "true");
  SetSetting("async_shader_compilation", "false");
  SetSetting("readback_resolve", "full");
  SetSetting("readback_memexport", "true");
  SetSetting("readback_memexport_fast", "false");
  // Never destroyed: the driver's threads may outlive the last input.
  guest = new qel::test::GuestMemory();
  Require(guest->ok(), "guest memory cannot be set up");
  gpu = new FuzzGraphicsSystem(&guest->memory());
  Require(gpu->MakeProvider(), "no Vulkan provider on lavapipe");
  auto* provider = static_cast<qel::ui::vulkan::VulkanProvider*>(gpu->provider());
  static std::unique_ptr<qel::ui::vulkan::UISamplers> samplers =
      qel::ui::vulkan::UISamplers::Create(provider->vulkan_device());
  Require(samplers != nullptr, "no presenter samplers");
  gpu->SetPresenter(qel::ui::vulkan::VulkanPresenter::Create(
      IgnoreGpuLoss, provider->vulkan_device(), samplers.get()));
  Require(gpu->presenter() != nullptr, "no presenter");
  processor = new FuzzCommandProcessor(gpu, nullptr);
  // The input runs on this thread; a wait must not wait for a worker.
  processor->Shutdown();
  Require(!processor->worker_running(), "the worker did not stop");
  processor->InitializeRingBuffer(qel::fuzz::kGpuFrameRingAddress,
                                  qel::fuzz::kGpuFrameRingSizeLog2);
  Require(processor->primary_buffer_size() == qel::fuzz::kGpuFrameRingBytes,
          "the ring was refused");
  processor->set_batch_limits(kBatchLimits);
  Require(processor->SetupContext(), "the Vulkan context cannot be set up");
  RequireNoValidationMessage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::memory::Memory& memory = guest->memory();
  qel::fuzz::ClearGuestPhysicalMemory(memory);
  processor->InvalidateGpuMemory();
  qel::fuzz::ClearGuestRegisters(*processor);
  processor->ForgetShaders();
  const std::uint32_t write_index = qel::fuzz::LoadGpuFrame(memory, data, size);

  Require(processor->ExecutePrimaryBuffer(0, write_index) == write_index,
          "a batch that did not return its write index");
  // The frame ends; the caches go with it, once the GPU is done.
  processor->ClearCaches();
  processor->EndSubmission(true);
  Require(processor->AwaitAllQueueOperationsCompletion(), "the GPU did not finish");
  Require(gpu->losses.load() == 0, "the device was lost");
  RequireNoValidationMessage();

  if (processor->pipeline_cache()->shader_count() > kMaxKeptShaders) {
    processor->ShutdownContext();
    Require(processor->SetupContext(), "the Vulkan context cannot be set up again");
    RequireNoValidationMessage();
  }
  return 0;
}
