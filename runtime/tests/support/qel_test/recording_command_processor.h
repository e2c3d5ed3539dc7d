#pragma once

// The null backend with records, for tests of the graphics system, the
// command processor and PM4 execution over real guest memory:
// - RecordingCommandProcessor, derived from the null command processor,
//   records what the base hands the backend (draws, swaps, shader loads,
//   waits, batch ends, gamma hooks, coherency requests) and can be told to
//   fail its draws; it opens the base's protected operations to tests.
// - RecordingGraphicsSystem, the null graphics system making that command
//   processor.
// - GuestInterruptRoutine, a guest interrupt routine bound in the runtime's
//   function dispatcher that records each call.
//
// Threads: the records are written on the "GPU Commands" thread (and the
// VSync thread for interrupts) and read by the test thread: every record is
// locked, and readers get copies. RunOnWorker runs test code on the worker,
// where the base's worker-only operations belong.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/graphics/null/null_command_processor.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/system/ppc_context.h"

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::test {

class RecordingCommandProcessor : public graphics::null::NullCommandProcessor {
 public:
  struct Draw {
    graphics::xenos::PrimitiveType primitive_type;
    std::uint32_t index_count;
    // Empty for auto-indexed draws.
    std::optional<IndexBufferInfo> index_buffer;
    bool major_mode_explicit;
  };
  struct Swap {
    std::uint32_t frontbuffer_ptr;
    std::uint32_t width;
    std::uint32_t height;
    bool operator==(const Swap&) const = default;
  };
  struct ShaderLoad {
    graphics::xenos::ShaderType type;
    std::uint32_t guest_address;
    // The microcode as handed over (big-endian words, copied).
    std::vector<std::uint32_t> big_endian_ucode;
    graphics::Shader* shader;
  };

  using NullCommandProcessor::NullCommandProcessor;

  // Draws fail (IssueDraw returns false) while set.
  std::atomic<bool> fail_draws{false};

  std::vector<Draw> draws() const;
  std::vector<Swap> swaps() const;
  std::vector<ShaderLoad> shader_loads() const;
  int primary_buffer_ends() const;
  int waits_prepared() const;
  int waits_returned() const;
  int gamma_256_hooks() const;
  int gamma_pwl_hooks() const;
  int make_coherent_calls() const;
  // The title ids and blocking flags InitializeShaderStorage was given, and
  // whether it ran on the worker.
  struct ShaderStorageCall {
    std::uint32_t title_id;
    bool blocking;
    bool on_worker;
  };
  std::vector<ShaderStorageCall> shader_storage_calls() const;
  void ClearRecords();

  // Runs `function` on the worker and returns once it has run there.
  void RunOnWorker(const std::function<void()>& function);

  // The base's protected operations, for tests.
  using CommandProcessor::ExecutePrimaryBuffer;
  using CommandProcessor::GetReadbackResolveMode;
  using CommandProcessor::IsReadbackMemexportEnabled;
  using CommandProcessor::ReadRegisterValue;
  using CommandProcessor::WriteALURangeFromMem;
  using CommandProcessor::WriteALURangeFromRing;
  using CommandProcessor::WriteBoolRangeFromMem;
  using CommandProcessor::WriteBoolRangeFromRing;
  using CommandProcessor::WriteFetchRangeFromMem;
  using CommandProcessor::WriteFetchRangeFromRing;
  using CommandProcessor::WriteLoopRangeFromMem;
  using CommandProcessor::WriteLoopRangeFromRing;
  using CommandProcessor::WriteRegister;
  using CommandProcessor::WriteRegisterRangeFromRing;
  using CommandProcessor::WriteRegistersFromMem;
  using CommandProcessor::WriteREGISTERSRangeFromMem;
  using CommandProcessor::WriteREGISTERSRangeFromRing;
  using CommandProcessor::ExecuteIndirectBuffer;
  // Execution state the packets leave; read on the worker (RunOnWorker).
  graphics::Shader* active_vertex_shader() const { return active_vertex_shader_; }
  graphics::Shader* active_pixel_shader() const { return active_pixel_shader_; }
  const std::vector<std::uint32_t>& me_init_payload() const { return me_init_payload_; }
  std::uint64_t bin_mask() const { return bin_mask_; }
  std::uint64_t bin_select() const { return bin_select_; }
  void set_backend_memexport_setting_name(const char* name) {
    backend_memexport_setting_name_ = name;
  }

  void InitializeShaderStorage(const std::filesystem::path& storage_root, std::uint32_t title_id,
                               bool blocking) override;
  // Counted, then the base's.
  void MakeCoherent() override;

 protected:
  void IssueSwap(std::uint32_t frontbuffer_ptr, std::uint32_t frontbuffer_width,
                 std::uint32_t frontbuffer_height) override;
  graphics::Shader* LoadShader(graphics::xenos::ShaderType shader_type,
                               std::uint32_t guest_address, const std::uint32_t* host_address,
                               std::uint32_t dword_count) override;
  bool IssueDraw(graphics::xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                 IndexBufferInfo* index_buffer_info, bool major_mode_explicit) override;
  void PrepareForWait() override;
  void ReturnFromWait() override;
  void OnPrimaryBufferEnd() override;
  void OnGammaRamp256EntryTableValueWritten() override;
  void OnGammaRampPWLValueWritten() override;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<Draw> draws_;
  std::vector<Swap> swaps_;
  std::vector<ShaderLoad> shader_loads_;
  std::vector<ShaderStorageCall> shader_storage_calls_;
  int primary_buffer_ends_ = 0;
  int waits_prepared_ = 0;
  int waits_returned_ = 0;
  int gamma_256_hooks_ = 0;
  int gamma_pwl_hooks_ = 0;
  int make_coherent_calls_ = 0;
};

class RecordingGraphicsSystem : public graphics::null::NullGraphicsSystem {
 public:
  // Null before SetupGuestGpu.
  RecordingCommandProcessor* recording_command_processor() const;

  // The register window's handlers, as guest loads and stores reach them.
  using GraphicsSystem::ReadRegister;
  using GraphicsSystem::WriteRegister;

 protected:
  std::unique_ptr<graphics::CommandProcessor> CreateCommandProcessor() override;
};

// A guest interrupt routine at kAddress, in a function table of its own that
// the constructor adds to the dispatcher. One at a time; end it only after
// the graphics system that calls it has stopped.
class GuestInterruptRoutine {
 public:
  static constexpr std::uint32_t kCodeBase = 0x82F00000;
  static constexpr std::uint32_t kAddress = kCodeBase + 0x10;

  struct Call {
    std::uint32_t source;  // r3
    std::uint32_t data;    // r4
    // The guest CPU of the calling guest thread, and its name.
    std::uint32_t cpu;
    std::string thread_name;
  };

  explicit GuestInterruptRoutine(runtime::FunctionDispatcher* dispatcher);
  ~GuestInterruptRoutine();
  GuestInterruptRoutine(const GuestInterruptRoutine&) = delete;
  GuestInterruptRoutine& operator=(const GuestInterruptRoutine&) = delete;

  bool ok() const { return ok_; }
  std::vector<Call> calls() const;
  std::size_t count() const;

 private:
  static void Routine(PPCContext& ctx, std::uint8_t* base);

  bool ok_ = false;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace qel::test
