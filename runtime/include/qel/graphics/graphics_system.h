#pragma once

// The backend-independent owner of the emulated Xenos GPU, behind the
// runtime's IGraphicsSystem.
//
// It owns the host graphics provider and the presenter that shows the guest
// output, the GPU register file, the command processor that runs the guest's
// PM4 stream on the "GPU Commands" thread, and the "GPU VSync" thread that
// raises the guest's vertical-blank interrupts and paces its frames. It maps
// the GPU's 64 KiB register window into the guest's memory-mapped range and
// delivers GPU interrupts to the guest's graphics interrupt routine. A
// backend derives one graphics system from it and supplies its name, its
// provider and its command processor.
//
// Life: constructed by the application (or a test), SetupPresentation with a
// window (optional, first), SetupGuestGpu, then Shutdown: the command
// processor stops first, then the VSync thread is joined, then the command
// processor, presenter and provider go. Destroying a graphics system that was
// not shut down stops its threads first.
//
// Threads: set-up, shutdown, tracing and shader storage come from the
// set-up (UI) thread; register-window loads and stores and the video exports
// from any guest thread; interrupt dispatch from the "GPU Commands" and
// "GPU VSync" threads; device-loss reports from any thread. The register file
// is read and written without a lock, one aligned word per access. Guest
// interrupts run under the global critical region (ExecuteInterrupt).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qel/core/cvar.h"
#include "qel/graphics/register_file.h"
#include "qel/system/system_interfaces.h"
#include "qel/system/xobject.h"

// Settings of the graphics system ("GPU"): trace folder and streaming, the
// swap post effect (at the next start), persistent shader storage and the
// vertical-blank pacing, the latter read afresh in every VSync iteration.
QEL_DECLARE_STRING(trace_gpu_prefix);
QEL_DECLARE_BOOL(trace_gpu_stream);
QEL_DECLARE_STRING(swap_post_effect);
QEL_DECLARE_BOOL(store_shaders);
QEL_DECLARE_BOOL(vblank_host_clock_pacing);
QEL_DECLARE_INT32(vblank_precise_sleep_margin_us);
QEL_DECLARE_INT32(vblank_precise_spin_us);
QEL_DECLARE_BOOL(vblank_no_vsync_use_present_limiter);

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::stream {
class ByteStream;
}  // namespace qel::stream

namespace qel::system {
class XHostThread;
}  // namespace qel::system

namespace qel::ui {
class GraphicsProvider;
class Presenter;
}  // namespace qel::ui

namespace qel::graphics {

class CommandProcessor;

// The clocks and waits the "GPU VSync" thread paces by: the host's by
// default; tests put a clock of their own behind it.
class VsyncClock {
 public:
  virtual ~VsyncClock();
  virtual std::uint64_t guest_tick_frequency();
  virtual std::uint64_t QueryGuestTickCount();
  virtual std::uint64_t host_tick_frequency();
  virtual std::uint64_t QueryHostTickCount();
  virtual void Sleep(std::chrono::microseconds duration);
  virtual void Yield();
};

class GraphicsSystem : public system::IGraphicsSystem {
 public:
  // The register window in the guest's memory-mapped range.
  static constexpr std::uint32_t kRegisterWindowBase = 0x7FC80000;
  static constexpr std::uint32_t kRegisterWindowMask = 0xFFFF0000;
  static constexpr std::uint32_t kRegisterWindowSize = 0xFFFF;
  static constexpr std::uint32_t kThreadStackSize = 0x20000;
  // Interrupt sources the guest routine receives in r3.
  static constexpr std::uint32_t kInterruptSourceVblank = 0;
  static constexpr std::uint32_t kInterruptSourceCommandProcessor = 1;
  // The guest CPU of vertical blanks, and what an interrupt for CPU
  // 0xFFFFFFFF moves to.
  static constexpr std::uint32_t kVblankCpu = 2;

  ~GraphicsSystem() override;

  // Creates the provider (when still missing) and the presenter for the
  // window's context (on its UI thread), or without one on the calling
  // thread. 0, or 0xC0000001 with an error line.
  std::uint32_t SetupPresentation(ui::WindowedAppContext* app_context) override;
  // Creates the provider without presentation when still missing, the
  // command processor and its thread, maps the register window and starts
  // the VSync thread. 0, or 0xC0000001 with an error line.
  std::uint32_t SetupGuestGpu(runtime::FunctionDispatcher* function_dispatcher,
                              system::KernelState* kernel_state) override;
  bool has_presentation() const override { return presenter_ != nullptr; }
  void Shutdown() override;

  // The backend's display name.
  virtual std::string name() const = 0;

  // From the kernel's video exports, on the calling guest thread. The ring
  // buffer's size is the base-2 logarithm of 8-byte units, the write-back
  // block's the base-2 logarithm of bytes.
  virtual void InitializeRingBuffer(std::uint32_t ptr, std::uint32_t size_log2);
  virtual void EnableReadPointerWriteBack(std::uint32_t ptr, std::uint32_t block_size_log2);
  virtual void SetInterruptCallback(std::uint32_t callback, std::uint32_t user_data);
  // Queued on the command processor's thread.
  virtual void ClearCaches();
  virtual void InvalidateGpuMemory();

  // Runs the guest interrupt routine on the calling thread (a guest thread
  // object), moved to guest CPU `cpu` (kVblankCpu for 0xFFFFFFFF), with r3 =
  // source and r4 = the routine's data word. Nothing once shutting down or
  // without a routine.
  void DispatchInterruptCallback(std::uint32_t source, std::uint32_t cpu);
  // The first report ends the process ("Graphics device lost (probably due
  // to an internal error)"); later ones do nothing. Any thread. Virtual so
  // that tests of a backend's loss handling can observe it.
  virtual void OnHostGpuLossFromAnyThread(bool is_responsible);

  // Trace requests, written into the folder of the setting trace_gpu_prefix.
  void BeginTracing();
  void EndTracing();
  void RequestFrameTrace();

  // Opens the persistent shader storage for the title when store_shaders is
  // on: blocking waits until the command processor has done it.
  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking);

  // The command processor's worker stops at its next batch and waits.
  void Pause();
  void Resume();
  bool is_paused() const { return paused_; }

  // The interrupt routine and its data, then the command processor's state.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);

  // The clock the VSync thread paces by; set before SetupGuestGpu.
  void set_vsync_clock(std::unique_ptr<VsyncClock> clock) { vsync_clock_ = std::move(clock); }

  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  system::KernelState* kernel_state() const { return kernel_state_; }
  ui::WindowedAppContext* app_context() const { return app_context_; }
  ui::GraphicsProvider* provider() const { return provider_.get(); }
  ui::Presenter* presenter() const { return presenter_.get(); }
  RegisterFile* register_file() { return &register_file_; }
  CommandProcessor* command_processor() const { return command_processor_.get(); }
  std::uint32_t interrupt_callback() const { return interrupt_callback_.load(); }
  std::uint32_t interrupt_callback_data() const { return interrupt_callback_data_.load(); }

 protected:
  GraphicsSystem();

  // Creates the backend's provider into provider_, leaving it null on
  // failure; `with_presentation` tells whether a presenter will be made.
  virtual void CreateProvider(bool with_presentation) = 0;
  // The backend's command processor over this system and the kernel state.
  virtual std::unique_ptr<CommandProcessor> CreateCommandProcessor() = 0;

  // The register window: register (address & 0xFFFF) >> 2.
  std::uint32_t ReadRegister(std::uint32_t address);
  void WriteRegister(std::uint32_t address, std::uint32_t value);
  static std::uint32_t ReadRegisterThunk(void* ppc_context, void* graphics_system,
                                         std::uint32_t address);
  static void WriteRegisterThunk(void* ppc_context, void* graphics_system,
                                 std::uint32_t address, std::uint32_t value);

  // One vertical blank: the frame counter, then the interrupt on guest CPU 2.
  void MarkVblank();

  memory::Memory* memory_ = nullptr;
  runtime::FunctionDispatcher* function_dispatcher_ = nullptr;
  system::KernelState* kernel_state_ = nullptr;
  ui::WindowedAppContext* app_context_ = nullptr;
  std::unique_ptr<ui::GraphicsProvider> provider_;
  // The provider was created by SetupPresentation, not by a headless
  // SetupGuestGpu.
  bool provider_for_presentation_ = false;

  // Set by a guest thread, read by the interrupting threads.
  std::atomic<std::uint32_t> interrupt_callback_{0};
  std::atomic<std::uint32_t> interrupt_callback_data_{0};
  // Set first thing in Shutdown; no interrupt reaches the guest afterwards.
  std::atomic<bool> shutting_down_{false};

  std::atomic<bool> vsync_worker_running_{false};
  system::object_ref<system::XHostThread> vsync_worker_thread_;

  RegisterFile register_file_;
  std::unique_ptr<CommandProcessor> command_processor_;
  bool paused_ = false;
  std::unique_ptr<ui::Presenter> presenter_;
  std::atomic<std::uint32_t> host_gpu_lost_{0};

 private:
  // The "GPU VSync" thread's body.
  int VsyncWorkerMain();
  // Stops and releases the command processor's worker and the VSync
  // thread, in that order, then the command processor itself.
  void StopThreads();

  std::unique_ptr<VsyncClock> vsync_clock_;
};

}  // namespace qel::graphics
