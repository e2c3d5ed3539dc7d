/*
 * Drives the guest's GPU command ring from one worker thread. Initialize fills the gamma tables
 * and starts that thread, which sets up the context, then loops: queued functions first, then the
 * packets between the read and the write index, then a write-back of the read index for the guest
 * to poll. Other threads reach the worker through atomics, a wake event and a function queue under
 * its own mutex; pausing is built on that queue. Trace requests are recorded under a separate
 * mutex, and the worker opens the files at a batch or swap boundary. Several hooks have empty or
 * neutral bodies here.
 */
#include "qel/graphics/command_processor.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/fatal.h"
#include "qel/core/logging.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"

// While the worker polls in PM4_WAIT_REG_MEM, this flag decides whether a long wait interval
// sleeps or merely yields.
QEL_DEFINE_BOOL(vsync, false, "GPU", "Enable vertical sync");
QEL_DEFINE_BOOL(clear_memory_page_state, false, "GPU",
                "Refresh page-valid state from GPU-written memory at frame end. Disable for minor "
                "CPU overhead reduction, but may break memory coherency.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(draw_resolution_scaled_texture_offsets, true, "GPU/Shader",
                "Scale texture offsets with draw resolution");
QEL_DEFINE_BOOL(occlusion_query_enable, true, "GPU", "Enable host occlusion query handling")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// GetReadbackResolveMode compares these names as plain strings, so a new name needs a branch
// there; without one it gets the same answer as "none".
QEL_DEFINE_STRING(readback_resolve, "none", "GPU",
                  "Controls CPU readback of render-to-texture resolve results.\n"
                  " none: Disable readback (default)\n"
                  " fast: Read previous frame (delayed, copy every frame)\n"
                  " some: Read previous frame (delayed, copy on cache miss)\n"
                  " full: Immediate sync readback (accurate but stalls)\n"
                  " auto: Backend-specific adaptive policy")
    .allowed({"none", "fast", "some", "full", "auto"})
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(readback_resolve_half_pixel_offset, false, "GPU",
                "When draw resolution scaling is active, sample from the center of each scaled "
                "block during resolve readback downscale")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(native_render_force_resolve_readback_max_length, 0, "GPU",
                 "When above 0, resolves up to this unscaled byte length are read back "
                 "synchronously into guest memory even when readback_resolve is off and whatever "
                 "the game state; meant to be armed for a short time around game flows that read "
                 "resolved pixels on the CPU (the in-game photo capture); 0 disables")
    .range(0, 16777216)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(native_render_targeted_readback_min_interval_ms, 33, "GPU",
                 "Minimum interval in milliseconds between the targeted always-on resolve "
                 "readbacks of the non-gameplay preview target; each is a synchronous GPU drain "
                 "plus a CPU copy of several megabytes; skipped copies leave the previous "
                 "contents; 0 disables the throttle; does not affect the photo-capture window")
    .range(0, 1000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(native_render_force_resolve_readback_min_length, 0, "GPU",
                 "Lower bound companion to native_render_force_resolve_readback_max_length: when "
                 "above 0, resolves shorter than this skip the forced CPU copy (they still run on "
                 "the GPU); 0 disables")
    .range(0, 16777216)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(readback_memexport, false, "GPU",
                "Enable CPU readback of shader memexport writes for guest memory coherency (can "
                "reduce correctness issues, but may add GPU/CPU sync cost)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(readback_memexport_fast, true, "GPU",
                "Use fast double-buffered memexport readback when possible, with automatic "
                "fallback to full synchronous readback")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
// The lower bound of 1 keeps the answer written by PM4_EVENT_WRITE_ZPD from being zero samples,
// which would read as nothing visible.
QEL_DEFINE_INT32(query_occlusion_fake_sample_count, 1000, "GPU",
                 "Fake sample count for occlusion queries")
    .range(1, 100000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(async_shader_compilation, true, "GPU",
                "Compile shaders and create pipelines asynchronously in background threads. This "
                "reduces stutter but may cause brief visual artifacts while pipelines are being "
                "prepared.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::graphics {

namespace {

// Drops the top three address bits, so 0xA0001000 and 0x00001000 name the same physical byte.
constexpr std::uint32_t kPhysicalAddressMask = 0x1FFFFFFF;
// One past the last physical byte. It is 64 bits wide so that address plus size is compared
// without wrapping.
constexpr std::uint64_t kPhysicalMemoryEnd = 0x20000000;
// The longest single sleep in WaitForWork; what sets no event, such as a queued function, is
// noticed when it runs out.
constexpr auto kIdleWaitTimeout = std::chrono::milliseconds(5);

}  // namespace

// The graphics system is dereferenced here and must exist. The event starts unsignalled and resets
// itself after releasing a wait, so an old signal causes at most one extra check.
CommandProcessor::CommandProcessor(GraphicsSystem* graphics_system,
                                   system::KernelState* kernel_state)
    : memory_(graphics_system->memory()),
      kernel_state_(kernel_state),
      graphics_system_(graphics_system),
      register_file_(graphics_system->register_file()),
      write_ptr_index_event_(thread::Event::CreateAutoResetEvent(false)),
      trace_writer_(memory_ ? memory_->physical_membase() : nullptr) {}

CommandProcessor::~CommandProcessor() = default;

// The tables are filled before the worker exists, so it needs no lock to see them. The return does
// not wait for the context: SetupContext runs later on the worker, and its failure is fatal there
// rather than reported here.
bool CommandProcessor::Initialize() {
  // The identity curves: 10-bit codes spread over the 256 entries, and PWL
  // segments of equal slope ending in a flat last one.
  for (std::uint32_t i = 0; i < kGammaRamp256EntryCount; ++i) {
    // Integer division rounds down: entry 128 gives 513 and entry 255 gives exactly 1023, the
    // largest 10-bit code.
    const std::uint32_t k = i * 1023 / 255;
    // The whole word: the union's zero-initialisation leaves the unnamed
    // top bits (padding of the bit-fields) indeterminate.
    gamma_ramp_256_entry_table_[i].value = k | (k << 10) | (k << 20);
  }
  for (std::uint32_t i = 0; i < kGammaRampPWLEntryCount; ++i) {
    // The mask clears the low six bits. Entry 1 is 516, cut to 512, and entry 2 is 1032, cut to
    // 1024, so neighbouring bases there differ by the 0x200 used as delta.
    const std::uint32_t base = (i * 65535 / 127) & 0xFFC0;
    const std::uint32_t delta = i < kGammaRampPWLEntryCount - 1 ? 0x200 : 0;
    for (reg::DC_LUT_PWL_DATA& component : gamma_ramp_pwl_rgb_[i]) {
      // Base takes the low half of the word and delta the high half; entry 1 becomes 0x02000200.
      component.value = base | (delta << 16);
    }
  }

  // Must be set before the thread starts, since WorkerThreadMain leaves its loop as soon as it
  // reads false.
  worker_running_.store(true);
  worker_thread_ = system::object_ref<system::XHostThread>(new system::XHostThread(
      kernel_state_, kThreadStackSize, 0, [this] { return WorkerThreadMain(); }));
  worker_thread_->set_name("GPU Commands");
  worker_thread_->Create();
  return true;
}

// Clears the running flag before waking the worker, so that whichever wait it leaves, it finds the
// flag down. The thread is waited for before its reference is dropped, because it still uses this
// object's members. Calling this on the worker itself would make it wait for its own end.
void CommandProcessor::Shutdown() {
  EndTracing();
  worker_running_.store(false);
  // A parked worker is resumed first.
  Resume();
  // A worker asleep in WaitForWork waits on this event, not on the pause condition that Resume
  // signals; both are needed.
  if (write_ptr_index_event_) write_ptr_index_event_->Set();
  if (worker_thread_) {
    if (thread::Thread* host = worker_thread_->thread()) thread::Wait(host, false);
    worker_thread_.reset();
  }
}

void CommandProcessor::ClearCaches() {}

void CommandProcessor::InvalidateGpuMemory() {}

void CommandProcessor::InitializeShaderStorage(const std::filesystem::path& /*storage_root*/,
                                               std::uint32_t /*title_id*/, bool /*blocking*/) {}

// The context is set up, used and shut down on this one thread. The write index is sampled once
// per pass, so a batch has a fixed end even if the guest publishes more meanwhile; the next pass
// takes the rest.
int CommandProcessor::WorkerThreadMain() {
  if (!SetupContext()) FatalError("Unable to setup command processor internal state");
  while (worker_running_.load()) {
    RunPendingFunctions();
    // Checked again because the worker may have been parked inside a queued function while
    // Shutdown cleared the flag; no further batch should start then.
    if (!worker_running_.load()) break;
    const std::uint32_t read_index = read_ptr_index_.load();
    const std::uint32_t write_index = write_ptr_index_.load();
    // Equal indices mean an empty ring. The invalid value marks that there is no index to run to
    // and must not reach the buffer code.
    if (write_index == kInvalidWritePointer || write_index == read_index) {
      WaitForWork(read_index);
      continue;
    }
    if (primary_buffer_size_.load() != 0) {
      ExecutePrimaryBuffer(read_index, write_index);
    } else {
      // A write pointer published before a usable ring was set up.
      QEL_LOG_WARN(log::gpu(), "GPU commands up to {} skipped: no ring buffer", write_index);
    }
    // Advanced after a skipped or failed batch too; otherwise the loop would come back to the same
    // range without end.
    read_ptr_index_.store(write_index);
    // Address 0 means write-back is off. The word is byte-swapped for the big-endian guest, and
    // the release store keeps the batch's earlier memory writes ahead of the new index.
    if (const std::uint32_t writeback = read_ptr_writeback_ptr_.load()) {
      // Guest threads poll the word while the worker writes it: one store.
      __atomic_store_n(reinterpret_cast<std::uint32_t*>(TranslatePhysical(writeback)),
                       ByteSwap(write_index), __ATOMIC_RELEASE);
    }
  }
  ShutdownContext();
  return 0;
}

// Spins with yields for kIdleSpinCount rounds to catch quick follow-up work, then sleeps in short
// steps. It returns for new packets, queued functions or shutdown without saying which; the main
// loop reads the state again.
void CommandProcessor::WaitForWork(std::uint32_t read_index) {
  PrepareForWait();
  for (std::uint32_t i = 0;; ++i) {
    if (i >= kIdleSpinCount) {
      // The result is not examined: a signal and a timeout both lead to the checks below.
      thread::Wait(write_ptr_index_event_.get(), true, kIdleWaitTimeout);
    }
    thread::MaybeYield();
    const std::uint32_t write_index = write_ptr_index_.load();
    if (!worker_running_.load() || has_pending_functions_.load()) break;
    if (write_index != kInvalidWritePointer && write_index != read_index) break;
  }
  ReturnFromWait();
}

// Runs the queue in order, taking the lock anew for each entry. The function itself runs unlocked,
// so it may call CallInThread, and a parked pause does not block other threads from queuing.
// Entries added during the drain run in the same drain.
void CommandProcessor::RunPendingFunctions() {
  for (;;) {
    std::function<void()> function;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_functions_.empty()) {
        // Written under the same lock as the queue so the two agree; WaitForWork reads the flag
        // without taking the lock.
        has_pending_functions_.store(false);
        return;
      }
      function = std::move(pending_functions_.front());
      pending_functions_.pop_front();
      has_pending_functions_.store(!pending_functions_.empty());
    }
    function();
  }
}

// On the worker with an empty queue the function runs before this returns; otherwise it is queued
// and the caller does not wait. A worker call made while entries are waiting goes behind them,
// which keeps the order. Captured references therefore need a caller that waits, as Pause does.
void CommandProcessor::CallInThread(std::function<void()> function) {
  {
    std::lock_guard lock(pending_mutex_);
    const bool on_worker =
        worker_thread_ && system::XThread::IsInThread(worker_thread_.get());
    if (!on_worker || !pending_functions_.empty()) {
      pending_functions_.push_back(std::move(function));
      has_pending_functions_.store(true);
      return;
    }
  }
  // Runs after the lock is released, since the function may call back into CallInThread and the
  // mutex cannot be taken twice by one thread.
  function();
}

// The size is given as a power of two in 8-byte units: size_log2 12 makes 1 << 15, or 32768 bytes.
void CommandProcessor::InitializeRingBuffer(std::uint32_t ptr, std::uint32_t size_log2) {
  const std::uint32_t address = ptr & kPhysicalAddressMask;
  // The cap keeps the shift defined. Above 29 the size becomes 0 and is refused below; 29 itself
  // gives 4 GB and fails the range check.
  const std::uint64_t size = size_log2 <= 29 ? std::uint64_t{1} << (size_log2 + 3) : 0;
  read_ptr_index_.store(0);
  primary_buffer_ptr_.store(address);
  if (size == 0 || address + size > kPhysicalMemoryEnd) {
    // Packets past the end of physical memory would be read from whatever
    // lies beyond the view; no batch runs over such a ring.
    QEL_LOG_ERROR(log::gpu(),
                  "Ring buffer at 0x{:08X} (size_log2 {}) passes the end of physical memory; "
                  "no batch runs over it",
                  ptr, size_log2);
    // Zero is the mark WorkerThreadMain tests before it runs a batch.
    primary_buffer_size_.store(0);
    return;
  }
  primary_buffer_size_.store(static_cast<std::uint32_t>(size));
}

void CommandProcessor::EnableReadPointerWriteBack(std::uint32_t ptr,
                                                  std::uint32_t block_size_log2) {
  const std::uint32_t address = ptr & kPhysicalAddressMask;
  const std::uint64_t block = block_size_log2 < 64 ? std::uint64_t{1} << block_size_log2 : 0;
  read_ptr_update_freq_.store(static_cast<std::uint32_t>(block / 4));
  // The whole dword has to fit: 0x1FFFFFFC is the last address accepted. Address 0 passes as the
  // request to switch write-back off.
  if (address != 0 && address + std::uint64_t{4} > kPhysicalMemoryEnd) {
    QEL_LOG_ERROR(log::gpu(),
                  "Read pointer write-back at 0x{:08X} crosses the end of physical memory; "
                  "write-back disabled",
                  ptr);
    read_ptr_writeback_ptr_.store(0);
    return;
  }
  read_ptr_writeback_ptr_.store(address);
}

// The value is an index in dwords, not bytes. It is stored before the event is set, so a woken
// worker finds it.
void CommandProcessor::UpdateWritePointer(std::uint32_t value) {
  write_ptr_index_.store(value);
  write_ptr_index_event_->Set();
}

// The desired value changes at once, the actual one only on the worker, in order with other queued
// functions. Repeating the current wish queues nothing.
void CommandProcessor::SetDesiredSwapPostEffect(SwapPostEffect swap_post_effect) {
  if (desired_swap_post_effect_.exchange(swap_post_effect) == swap_post_effect) return;
  CallInThread([this, swap_post_effect] { actual_swap_post_effect_.store(swap_post_effect); });
}

// Queues a function that signals the fence and then parks the worker inside it, so when the first
// call returns, the worker has stopped taking packets until Resume. It needs a running worker,
// since nothing else signals the fence.
void CommandProcessor::Pause() {
  std::uint64_t pause_generation;
  {
    std::lock_guard lock(pause_mutex_);
    if (paused_) return;
    paused_ = true;
    // Taken under the same lock as the flag: a resume that comes before the worker parks already
    // changes the count, and the park ends immediately.
    pause_generation = resume_count_;
  }
  thread::Fence fence;
  // The fence may be captured by reference because Pause stays in its frame until it is signalled.
  // The generation is copied, since the parked function outlives that frame.
  CallInThread([this, &fence, pause_generation] {
    fence.Signal();
    ParkUntilResumed(pause_generation);
  });
  fence.Wait();
}

// Parks until the resume that ends this pause, counted rather than read from
// the paused flag: a resume and the next pause may both come before the
// worker wakes, and neither may be lost.
void CommandProcessor::ParkUntilResumed(std::uint64_t pause_generation) {
  std::unique_lock lock(pause_mutex_);
  // Example: a pause taken at count 4 is resumed, making 5, and a second pause sets the flag
  // again. The worker wakes, sees 5 instead of 4 and leaves; the second pause's own function then
  // parks it with 5.
  pause_changed_.wait(lock, [&] { return resume_count_ != pause_generation; });
}

// Without a pause this changes nothing, so the count rises once per pause.
void CommandProcessor::Resume() {
  {
    std::lock_guard lock(pause_mutex_);
    if (!paused_) return;
    paused_ = false;
    ++resume_count_;
  }
  pause_changed_.notify_all();
}

bool CommandProcessor::is_paused() const {
  std::lock_guard lock(pause_mutex_);
  return paused_;
}

// Six untagged dwords whose order Restore has to match. Each is loaded on its own, so they belong
// together only while the worker is not moving them, for instance while paused. Registers and
// gamma tables are not included.
bool CommandProcessor::Save(stream::ByteStream* stream) {
  stream->Write<std::uint32_t>(primary_buffer_ptr_.load());
  stream->Write<std::uint32_t>(primary_buffer_size_.load());
  stream->Write<std::uint32_t>(read_ptr_index_.load());
  stream->Write<std::uint32_t>(read_ptr_update_freq_.load());
  stream->Write<std::uint32_t>(read_ptr_writeback_ptr_.load());
  stream->Write<std::uint32_t>(write_ptr_index_.load());
  return true;
}

bool CommandProcessor::Restore(stream::ByteStream* stream) {
  primary_buffer_ptr_.store(stream->Read<std::uint32_t>());
  primary_buffer_size_.store(stream->Read<std::uint32_t>());
  read_ptr_index_.store(stream->Read<std::uint32_t>());
  read_ptr_update_freq_.store(stream->Read<std::uint32_t>());
  read_ptr_writeback_ptr_.store(stream->Read<std::uint32_t>());
  // The write index comes last because a new one is what sets the worker going; the ring it refers
  // to is in place by then.
  write_ptr_index_.exchange(stream->Read<std::uint32_t>());
  return true;
}

// With callbacks each value goes through WriteRegister and has its side effects; without them the
// values are copied straight into the register file, in host byte order.
void CommandProcessor::RestoreRegisters(std::uint32_t first_register,
                                        const std::uint32_t* register_values,
                                        std::uint32_t register_count, bool execute_callbacks) {
  constexpr std::uint32_t kCount = RegisterFile::kRegisterCount;
  // Written as a subtraction because first_register + register_count could wrap in 32 bits; the
  // left test keeps the subtraction from going below zero.
  if (first_register > kCount || register_count > kCount - first_register) {
    QEL_LOG_WARN(log::gpu(),
                 "CommandProcessor::RestoreRegisters out of bounds (0x{:X} registers starting "
                 "with 0x{:X}, while a total of 0x{:X} registers are stored)",
                 register_count, first_register, kCount);
    if (first_register > kCount) return;
    // Keeps the part that fits: four values starting at the last register become one.
    register_count = kCount - first_register;
  }
  if (execute_callbacks) {
    for (std::uint32_t i = 0; i < register_count; ++i) {
      WriteRegister(first_register + i, register_values[i]);
    }
  } else {
    std::copy_n(register_values, register_count, register_file_->values().data() + first_register);
  }
}

// The PWL table is copied as one run of three components per entry. Both notifications follow
// after all the data is in place.
void CommandProcessor::RestoreGammaRamp(const reg::DC_LUT_30_COLOR* new_ramp_256_entry_table,
                                        const reg::DC_LUT_PWL_DATA* new_ramp_pwl_rgb,
                                        std::uint32_t new_ramp_rw_component) {
  std::copy_n(new_ramp_256_entry_table, kGammaRamp256EntryCount, gamma_ramp_256_entry_table_);
  std::copy_n(new_ramp_pwl_rgb, kGammaRampPWLEntryCount * 3, gamma_ramp_pwl_rgb_[0]);
  gamma_ramp_rw_component_ = new_ramp_rw_component;
  OnGammaRamp256EntryTableValueWritten();
  OnGammaRampPWLValueWritten();
}

CommandProcessor::TraceState CommandProcessor::trace_state() const {
  std::lock_guard lock(trace_mutex_);
  return trace_state_;
}

// Only records the wish. The worker opens the file at the next swap and closes it at the swap
// after that, so the trace holds one whole frame.
void CommandProcessor::RequestFrameTrace(const std::filesystem::path& root_path) {
  std::lock_guard lock(trace_mutex_);
  if (trace_state_ == TraceState::kSingleFrame) {
    QEL_LOG_ERROR(log::gpu(), "Frame trace already pending; ignoring.");
    return;
  }
  if (trace_state_ == TraceState::kStreaming) {
    QEL_LOG_ERROR(log::gpu(), "Streaming trace; cannot also trace frame.");
    return;
  }
  trace_state_ = TraceState::kSingleFrame;
  trace_frame_path_ = root_path;
}

// Only records the wish; ExecutePrimaryBuffer opens the file at the start of the next batch.
void CommandProcessor::BeginTracing(const std::filesystem::path& root_path) {
  std::lock_guard lock(trace_mutex_);
  if (trace_state_ == TraceState::kSingleFrame) {
    QEL_LOG_ERROR(log::gpu(), "Frame trace pending; ignoring streaming request.");
    return;
  }
  if (trace_state_ == TraceState::kStreaming) {
    QEL_LOG_ERROR(log::gpu(), "Streaming already active; ignoring request.");
    return;
  }
  trace_state_ = TraceState::kStreaming;
  trace_stream_path_ = root_path;
}

void CommandProcessor::EndTracing() {
  std::lock_guard lock(trace_mutex_);
  if (!trace_writer_.is_open()) return;
  trace_state_ = TraceState::kDisabled;
  trace_writer_.Close();
  // Mirrors the writer's open state so the packet loop can test it without the mutex.
  trace_open_.store(false, std::memory_order_release);
}

// The caller must hold trace_mutex_; this function does not take it. A failed open leaves the
// request standing, so the next batch or swap tries again.
void CommandProcessor::OpenTrace(const std::filesystem::path& path) {
  if (!trace_writer_.Open(path, TitleId())) return;
  trace_open_.store(true, std::memory_order_release);
  InitializeTrace();
}

std::uint32_t CommandProcessor::TitleId() const {
  if (!kernel_state_) return 0;
  system::object_ref<system::UserModule> module = kernel_state_->GetExecutableModule();
  return module ? module->title_id() : 0;
}

// Recorded packets only change state step by step, so a trace that starts mid-stream needs every
// register and gamma entry as its starting point.
void CommandProcessor::InitializeTrace() {
  Trace([this](TraceWriter& writer) {
    writer.WriteRegisters(0, register_file_->values().data(), RegisterFile::kRegisterCount,
                          false);
    writer.WriteGammaRamp(gamma_ramp_256_entry_table_, gamma_ramp_pwl_rgb_[0],
                          gamma_ramp_rw_component_);
  });
}

bool CommandProcessor::SetupContext() { return true; }

void CommandProcessor::ShutdownContext() {
  // The backend's shaders go with its context: a draw after the context is
  // set up again has none until the stream loads them.
  active_vertex_shader_ = nullptr;
  active_pixel_shader_ = nullptr;
}

// A wait may be long; flushing first puts what was recorded so far into the file.
void CommandProcessor::PrepareForWait() {
  Trace([](TraceWriter& writer) { writer.Flush(); });
}

void CommandProcessor::ReturnFromWait() {}

void CommandProcessor::OnPrimaryBufferEnd() {}

// This answer makes ExecuteFloatConstantDraw leave the draw packet to the general path.
CommandProcessor::FloatConstantDrawOutcome CommandProcessor::IssueFloatConstantDraw() {
  return FloatConstantDrawOutcome::kNotTaken;
}

// Masks the start address only; a caller that touches more than a few bytes has to check the
// length.
std::uint8_t* CommandProcessor::TranslatePhysical(std::uint32_t guest_address) const {
  return memory_->TranslatePhysical(guest_address & kPhysicalAddressMask);
}

CommandProcessor::ReadbackResolveMode CommandProcessor::GetReadbackResolveMode(
    bool backend_default) const {
  const std::string mode = QEL_FLAG(readback_resolve).get();
  if (mode == "fast") return ReadbackResolveMode::kFast;
  if (mode == "some") return ReadbackResolveMode::kSome;
  if (mode == "full") return ReadbackResolveMode::kFull;
  if (mode == "auto") return ReadbackResolveMode::kAuto;
  // The backend's preference counts only while the flag still has its default value.
  return backend_default && !cvar::HasNonDefaultValue("readback_resolve")
             ? ReadbackResolveMode::kFast
             : ReadbackResolveMode::kNone;
}

// A backend setting that was changed from its default wins over the general flag, even when it
// says false.
bool CommandProcessor::IsReadbackMemexportEnabled(bool backend_setting_value) const {
  if (backend_memexport_setting_name_ &&
      cvar::HasNonDefaultValue(backend_memexport_setting_name_)) {
    return backend_setting_value;
  }
  return QEL_FLAG(readback_memexport).load();
}

}  // namespace qel::graphics
