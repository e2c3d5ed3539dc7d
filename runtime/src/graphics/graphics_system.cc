/*
 * Ties the host graphics objects to the guest's view of the GPU. Presentation, if wanted, is set
 * up first and creates the provider and presenter; guest setup then adds the command processor,
 * the mapped register window and the vblank thread. Guest register accesses arrive through static
 * thunks, and write pointer updates are passed on to the command processor. Teardown runs the
 * other way: threads stop first, then the presenter goes, then the provider.
 */
#include "qel/graphics/graphics_system.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "qel/core/byte_stream.h"
#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/nvidia_app_profile.h"
#include "qel/graphics/video_mode.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/video_mode.h"
#include "qel/system/xthread.h"
#include "qel/ui/graphics_provider.h"
#include "qel/ui/presenter.h"
#include "qel/ui/windowed_app_context.h"

QEL_DEFINE_STRING(trace_gpu_prefix, "", "GPU", "GPU trace file prefix")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(trace_gpu_stream, false, "GPU", "Enable GPU trace streaming")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_STRING(swap_post_effect, "none", "GPU", "Swap post effect: none, fxaa, fxaa_extreme")
    .allowed({"none", "fxaa", "fxaa_extreme"})
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(store_shaders, true, "GPU",
                "Store shaders persistently and load them when loading games to avoid runtime "
                "spikes and freezes when playing the game not for the first time.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(vblank_host_clock_pacing, false, "GPU",
                "Pace guest vblank from an absolute host-clock schedule instead of repeatedly "
                "polling the guest clock")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(vblank_precise_sleep_margin_us, 1000, "GPU",
                 "How early the vblank worker should wake before the target for precise wait")
    .range(0, 5000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(vblank_precise_spin_us, 150, "GPU",
                 "Final vblank wait window that should busy-spin for tighter pacing")
    .range(0, 1000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(vblank_no_vsync_use_present_limiter, false, "GPU",
                "Use the host present limiter FPS as the guest no-vsync vblank cadence")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::graphics {

namespace {

// The display size of the current video mode, each clamped to 4095.
std::pair<std::uint32_t, std::uint32_t> DisplaySize() {
  // Two numbers below 4096 fit the 16-bit halves that the viewport size register packs them into.
  system::X_VIDEO_MODE mode;
  QueryGuestVideoMode(mode);
  return {std::min<std::uint32_t>(mode.display_width, 4095),
          std::min<std::uint32_t>(mode.display_height, 4095)};
}

// Folds case and turns dashes into underscores before comparing, so "FXAA-Extreme" matches
// "fxaa_extreme". Unrecognised text gives no effect.
CommandProcessor::SwapPostEffect SwapPostEffectFromSetting() {
  std::string text = QEL_FLAG(swap_post_effect).get();
  for (char& c : text) {
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (text == "fxaa") return CommandProcessor::SwapPostEffect::kFxaa;
  if (text == "fxaa_extreme" || text == "extreme") {
    return CommandProcessor::SwapPostEffect::kFxaaExtreme;
  }
  return CommandProcessor::SwapPostEffect::kNone;
}

// Reads the setting on each call, so a changed prefix applies to the next trace that is started.
std::filesystem::path TraceFolder() { return std::filesystem::path(QEL_FLAG(trace_gpu_prefix).get()); }

}  // namespace

GraphicsSystem::GraphicsSystem() : vsync_clock_(std::make_unique<VsyncClock>()) {}

GraphicsSystem::~GraphicsSystem() {
  // The threads use this object; they go before any member does.
  StopThreads();
  // The presenter was created by the provider, so it is released first. After Shutdown both
  // pointers are already null and these resets do nothing.
  presenter_.reset();
  provider_.reset();
}

// Returns 0 on success, and also when a presenter already exists. It must come before
// SetupGuestGpu, which otherwise creates a provider without presentation that is refused here. If
// presenter creation fails, the provider is kept, so another call goes straight to that step.
std::uint32_t GraphicsSystem::SetupPresentation(ui::WindowedAppContext* app_context) {
  if (presenter_) return 0;
  if (!provider_) {
    ApplyNvidiaMaxPerformanceProfile();
    CreateProvider(true);
    if (!provider_) {
      QEL_LOG_ERROR(log::gpu(), "Unable to create graphics provider");
      return X_STATUS_UNSUCCESSFUL;
    }
    provider_for_presentation_ = true;
  } else if (!provider_for_presentation_) {
    QEL_LOG_ERROR(log::gpu(),
                  "SetupPresentation called after headless SetupGuestGpu; call order is reversed");
    return X_STATUS_UNSUCCESSFUL;
  }

  app_context_ = app_context;
  auto host_gpu_loss = [this](bool is_responsible, bool /*from_ui_thread*/) {
    OnHostGpuLossFromAnyThread(is_responsible);
  };
  if (app_context_) {
    // The lambda holds a reference to the local host_gpu_loss, which is valid because the call is
    // synchronous and this frame outlives it.
    app_context_->CallInUIThreadSynchronous(
        [this, &host_gpu_loss] { presenter_ = provider_->CreatePresenter(host_gpu_loss); });
  } else {
    presenter_ = provider_->CreatePresenter(host_gpu_loss);
  }
  if (!presenter_) {
    QEL_LOG_ERROR(log::gpu(), "Unable to create presenter");
    return X_STATUS_UNSUCCESSFUL;
  }
  return 0;
}

// Reuses the provider from SetupPresentation, or creates a headless one. The order matters: the
// command processor is initialised before the register window is mapped and the vblank thread
// starts, since both lead to it. A failure returns before either of those steps.
std::uint32_t GraphicsSystem::SetupGuestGpu(runtime::FunctionDispatcher* function_dispatcher,
                                            system::KernelState* kernel_state) {
  memory_ = function_dispatcher->memory();
  function_dispatcher_ = function_dispatcher;
  kernel_state_ = kernel_state;

  if (!provider_) {
    CreateProvider(false);
    provider_for_presentation_ = false;
    if (!provider_) {
      QEL_LOG_ERROR(log::gpu(), "Unable to create headless graphics provider");
      return X_STATUS_UNSUCCESSFUL;
    }
  }

  if (command_processor_) {
    command_processor_->Shutdown();
    command_processor_.reset();
  }
  command_processor_ = CreateCommandProcessor();
  if (!command_processor_ || !command_processor_->Initialize()) {
    QEL_LOG_ERROR(log::gpu(), "Unable to initialize command processor");
    return X_STATUS_UNSUCCESSFUL;
  }
  // The effect is read from the setting here and not again, which is why that setting needs a
  // restart.
  command_processor_->SetDesiredSwapPostEffect(SwapPostEffectFromSetting());

  // Passes this object as the context pointer, which the static thunks cast back to reach the
  // member functions.
  memory_->AddVirtualMappedRange(kRegisterWindowBase, kRegisterWindowMask, kRegisterWindowSize,
                                 this, &ReadRegisterThunk, &WriteRegisterThunk);

  // Raised before the thread is created, so the worker cannot start while the flag still says
  // stop.
  vsync_worker_running_.store(true);
  vsync_worker_thread_ = system::object_ref<system::XHostThread>(new system::XHostThread(
      kernel_state_, kThreadStackSize, 0, [this] { return VsyncWorkerMain(); }));
  vsync_worker_thread_->set_name("GPU VSync");
  vsync_worker_thread_->Create();

  if (QEL_FLAG(trace_gpu_stream).load()) BeginTracing();
  return 0;
}

// The presenter is released on the UI thread when there is a context, matching where it was
// created. The worker threads are stopped beforehand.
void GraphicsSystem::Shutdown() {
  shutting_down_.store(true);
  StopThreads();
  if (presenter_) {
    if (app_context_) {
      app_context_->CallInUIThreadSynchronous([this] { presenter_.reset(); });
    }
    // Without a context, or when the UI thread no longer takes work.
    presenter_.reset();
  }
  provider_.reset();
}

// Can be called repeatedly: each pointer is tested and left null afterwards, so the destructor can
// follow Shutdown. Setting shutting_down_ first makes new interrupt dispatches return early while
// the threads wind down.
void GraphicsSystem::StopThreads() {
  shutting_down_.store(true);
  if (command_processor_) {
    command_processor_->EndTracing();
    command_processor_->Shutdown();
  }
  // The VSync thread increments the command processor's frame counter: it is
  // joined before the command processor goes.
  if (vsync_worker_thread_) {
    vsync_worker_running_.store(false);
    if (thread::Thread* host = vsync_worker_thread_->thread()) thread::Wait(host, false);
    vsync_worker_thread_.reset();
  }
  command_processor_.reset();
}

// Ignored until SetupGuestGpu has created a command processor, as are the similar forwarding calls
// below.
void GraphicsSystem::InitializeRingBuffer(std::uint32_t ptr, std::uint32_t size_log2) {
  if (command_processor_) command_processor_->InitializeRingBuffer(ptr, size_log2);
}

void GraphicsSystem::EnableReadPointerWriteBack(std::uint32_t ptr,
                                                std::uint32_t block_size_log2) {
  if (command_processor_) command_processor_->EnableReadPointerWriteBack(ptr, block_size_log2);
}

// A callback of 0 turns dispatch off, because DispatchInterruptCallback returns early on it.
void GraphicsSystem::SetInterruptCallback(std::uint32_t callback, std::uint32_t user_data) {
  interrupt_callback_.store(callback);
  interrupt_callback_data_.store(user_data);
  QEL_LOG_INFO(log::gpu(), "SetInterruptCallback({:08X}, {:08X})", callback, user_data);
}

// Hands the work to the command processor through CallInThread instead of touching its caches from
// the calling thread.
void GraphicsSystem::ClearCaches() {
  if (command_processor_) {
    command_processor_->CallInThread([cp = command_processor_.get()] { cp->ClearCaches(); });
  }
}

void GraphicsSystem::InvalidateGpuMemory() {
  if (command_processor_) {
    command_processor_->CallInThread(
        [cp = command_processor_.get()] { cp->InvalidateGpuMemory(); });
  }
}

std::uint32_t GraphicsSystem::ReadRegister(std::uint32_t address) {
  // Turns a byte address into a 32-bit register index: low bits 0x3C00 shifted right by 2 give
  // 0x0F00, the first case below.
  const std::uint32_t r = (address & 0xFFFF) >> 2;
  switch (r) {
    case 0x0F00:
      return 0x08100748;
    case RB_BC_CONTROL:
      return 0x0000200E;
    case D1MODE_V_COUNTER:
      return DisplaySize().second;
    case D1MODE_VBLANK_VLINE_STATUS:
      return 1;
    case AVIVO_D1MODE_VIEWPORT_SIZE: {
      const auto [width, height] = DisplaySize();
      // Width goes in the high half and height in the low half: 1280 by 720 gives 0x050002D0.
      return (width << 16) | height;
    }
    default:
      // An unknown register is logged but still read from the register file, so the guest gets the
      // last value stored there.
      if (!RegisterFile::GetRegisterInfo(r)) {
        QEL_LOG_DEBUG(log::gpu(), "GPU: Read from unknown register ({:04X})", r);
      }
      return register_file_.u32(r);
  }
}

// Every write ends up in the register file, including those logged as unknown. Registers that
// ReadRegister answers with a computed or fixed value don't read back what was written.
void GraphicsSystem::WriteRegister(std::uint32_t address, std::uint32_t value) {
  const std::uint32_t r = (address & 0xFFFF) >> 2;
  switch (r) {
    case D1GRPH_PRIMARY_SURFACE_ADDRESS:
      break;
    case CP_RB_WPTR:
      if (command_processor_) command_processor_->UpdateWritePointer(value);
      break;
    default:
      QEL_LOG_WARN(log::gpu(), "Unknown GPU register {:04X} write: {:08X}", r, value);
      break;
  }
  register_file_.set_u32(r, value);
}

std::uint32_t GraphicsSystem::ReadRegisterThunk(void* /*ppc_context*/, void* graphics_system,
                                                std::uint32_t address) {
  return static_cast<GraphicsSystem*>(graphics_system)->ReadRegister(address);
}

void GraphicsSystem::WriteRegisterThunk(void* /*ppc_context*/, void* graphics_system,
                                        std::uint32_t address, std::uint32_t value) {
  static_cast<GraphicsSystem*>(graphics_system)->WriteRegister(address, value);
}

// Runs the guest's handler on the calling thread. The interrupt is dropped silently during
// shutdown, with no callback set, or when the caller is not an XThread, since the handler needs
// that thread's guest state.
void GraphicsSystem::DispatchInterruptCallback(std::uint32_t source, std::uint32_t cpu) {
  const std::uint32_t callback = interrupt_callback_.load();
  if (shutting_down_.load() || callback == 0) return;
  system::XThread* thread = system::XThread::GetCurrentThread();
  if (thread == nullptr) return;
  // A cpu of 0xFFFFFFFF means unspecified and is replaced by kVblankCpu; other values are narrowed
  // to 8 bits.
  thread->SetActiveCpu(static_cast<std::uint8_t>(cpu == 0xFFFFFFFF ? kVblankCpu : cpu));
  const std::uint64_t args[] = {source, interrupt_callback_data_.load()};
  function_dispatcher_->ExecuteInterrupt(thread->thread_state(), callback, args, 2);
}

// The counter advances even when the interrupt itself is dropped, so it keeps counting before the
// guest installs a callback.
void GraphicsSystem::MarkVblank() {
  if (command_processor_) command_processor_->increment_counter();
  DispatchInterruptCallback(kInterruptSourceVblank, kVblankCpu);
}

void GraphicsSystem::OnHostGpuLossFromAnyThread(bool /*is_responsible*/) {
  // The exchange returns the previous value, so if several threads report a loss at once, one sees
  // 0 and raises the error while the others return.
  if (host_gpu_lost_.exchange(1) != 0) return;
  FatalError("Graphics device lost (probably due to an internal error)");
}

void GraphicsSystem::BeginTracing() {
  if (command_processor_) command_processor_->BeginTracing(TraceFolder());
}

void GraphicsSystem::EndTracing() {
  if (command_processor_) command_processor_->EndTracing();
}

void GraphicsSystem::RequestFrameTrace() {
  if (command_processor_) command_processor_->RequestFrameTrace(TraceFolder());
}

// Does nothing when shader storage is disabled or no command processor exists. Otherwise the work
// goes to the command processor's thread, and a blocking call waits there for it to finish.
void GraphicsSystem::InitializeShaderStorage(const std::filesystem::path& storage_root,
                                             std::uint32_t title_id, bool blocking) {
  if (!QEL_FLAG(store_shaders).load() || !command_processor_) return;
  CommandProcessor* cp = command_processor_.get();
  if (!blocking) {
    // Copies the path, because this call returns without waiting and the caller's path may be gone
    // when the lambda runs.
    cp->CallInThread([cp, storage_root, title_id] {
      cp->InitializeShaderStorage(storage_root, title_id, false);
    });
    return;
  }
  // Called directly while paused, since waiting on the fence for work queued to a paused processor
  // could hang.
  if (cp->is_paused()) {
    cp->InitializeShaderStorage(storage_root, title_id, true);
    return;
  }
  thread::Fence fence;
  // References to the path and the fence are fine here: the wait below keeps this frame alive
  // until the lambda signals.
  cp->CallInThread([cp, &storage_root, title_id, &fence] {
    cp->InitializeShaderStorage(storage_root, title_id, true);
    fence.Signal();
  });
  fence.Wait();
}

void GraphicsSystem::Pause() {
  paused_ = true;
  if (command_processor_) command_processor_->Pause();
}

void GraphicsSystem::Resume() {
  paused_ = false;
  if (command_processor_) command_processor_->Resume();
}

// Writes the callback, then its user data, then the command processor's state. Restore reads in
// that same order, so the two must change together.
bool GraphicsSystem::Save(stream::ByteStream* stream) {
  stream->Write<std::uint32_t>(interrupt_callback_.load());
  stream->Write<std::uint32_t>(interrupt_callback_data_.load());
  return command_processor_ ? command_processor_->Save(stream) : true;
}

// Without a command processor just the two interrupt words are consumed, so one should be present
// here exactly when it was at save time, or later reads from the stream go out of step.
bool GraphicsSystem::Restore(stream::ByteStream* stream) {
  interrupt_callback_.store(stream->Read<std::uint32_t>());
  interrupt_callback_data_.store(stream->Read<std::uint32_t>());
  return command_processor_ ? command_processor_->Restore(stream) : true;
}

}  // namespace qel::graphics
