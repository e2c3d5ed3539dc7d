// The guest's GPU command stream executed to a frame end on the Direct3D 12
// backend, over vkd3d and lavapipe with the validation layer on: the input
// is a PM4 ring and the guest memory it points to (gpu_frame_input.h), run
// as one batch by D3D12CommandProcessor on its "GPU Commands" thread with
// its worker stopped (a WAIT_REG_MEM polls once) and its batch limits
// lowered, with the provider's presenter for the swaps; the frame is then closed and the GPU awaited.
// Resolves and memory exports are read back into guest memory.
//
// Checked guarantees: the batch returns its write index; the validation
// layer reports nothing; the device is not lost.
//
// Between inputs guest memory is emptied, the GPU's copy of it invalidated,
// the render state and constants zeroed, the loaded shaders forgotten and
// the caches cleared; the context is made anew once the shaders it keeps
// pile up.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "gpu_frame.h"
#include "gpu_frame_input.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/pipeline_cache.h"
#include "qel/core/cvar.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/presenter.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/vulkan_environment.h"

namespace {

using qel::fuzz::Require;

// Shaders kept before the context is made anew: each input brings its own,
// and the pipeline cache keeps every one with its pipelines.
constexpr std::size_t kMaxKeptShaders = 256;

// The command processor's own limits cut what an input may make it do, so
// that every input ends well within the per-input time limit.
constexpr qel::graphics::CommandProcessor::BatchLimits kBatchLimits = {
    .indirect_buffer_dwords = 1u << 20, .draws = 64, .draw_vertices = 1u << 18};

void SetSetting(const char* name, const char* value) {
  Require(qel::cvar::SetFlagByName(name, value), "a setting of the target is refused");
}

qel::test::D3D12BackendFixture* backend = nullptr;

void RequireNoValidationMessage() {
  const std::string messages = qel::test::VulkanEnvironment::Get().TakeValidationMessages();
  if (!messages.empty()) {
    std::fprintf(stderr, "The Vulkan validation layer reported:\n%s\n", messages.c_str());
    Require(false, "a validation message");
  }
}

qel::test::D3D12BackendCommandProcessor& Processor() { return backend->processor(); }

void SetUpContext() {
  backend->OnGpuThread([] {
    Require(Processor().SetupContext(), "the Direct3D 12 context cannot be set up");
  });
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
  qel::test::VulkanEnvironment::Get().EnableValidationForEveryInstance();
  SetSetting("d3d12_adapter", "-2");
  SetSetting("async_shader_compilation", "false");
  SetSetting("readback_resolve", "full");
  SetSetting("readback_memexport", "true");
  SetSetting("readback_memexport_fast", "false");
  std::unique_ptr<qel::ui::d3d12::D3D12Provider> provider = qel::ui::d3d12::D3D12Provider::Create();
  Require(provider != nullptr, "no Direct3D 12 provider over vkd3d");
  std::unique_ptr<qel::ui::Presenter> presenter = provider->CreatePresenter([](bool, bool) {});
  Require(presenter != nullptr, "no presenter");
  // Never destroyed: vkd3d's and the driver's threads may outlive the last
  // input.
  backend = new qel::test::D3D12BackendFixture(std::move(provider));
  Require(backend->ok(), "the Direct3D 12 backend cannot be set up");
  backend->system().HoldPresenter(std::move(presenter));
  qel::test::D3D12BackendCommandProcessor& processor = Processor();
  processor.Shutdown();
  Require(!processor.worker_running(), "the worker did not stop");
  processor.InitializeRingBuffer(qel::fuzz::kGpuFrameRingAddress,
                                 qel::fuzz::kGpuFrameRingSizeLog2);
  Require(processor.primary_buffer_size() == qel::fuzz::kGpuFrameRingBytes,
          "the ring was refused");
  backend->OnGpuThread([] { Processor().set_batch_limits(kBatchLimits); });
  RequireNoValidationMessage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::memory::Memory& memory = backend->runtime().memory();
  qel::fuzz::ClearGuestPhysicalMemory(memory);
  const std::uint32_t write_index = qel::fuzz::LoadGpuFrame(memory, data, size);
  bool set_up_again = false;
  backend->OnGpuThread([&] {
    qel::test::D3D12BackendCommandProcessor& processor = Processor();
    processor.InvalidateGpuMemory();
    qel::fuzz::ClearGuestRegisters(processor);
    processor.SetActiveShaders(nullptr, nullptr);
    Require(processor.ExecutePrimaryBuffer(0, write_index) == write_index,
            "a batch that did not return its write index");
    // The frame ends; the caches go with it, once the GPU is done.
    processor.ClearCaches();
    processor.EndSubmission(true);
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    set_up_again = processor.pipeline_cache()->shader_count() > kMaxKeptShaders;
    if (set_up_again) processor.ShutdownContext();
  });
  Require(backend->system().losses.empty(), "the device was lost");
  RequireNoValidationMessage();
  if (set_up_again) {
    SetUpContext();
    RequireNoValidationMessage();
  }
  return 0;
}
