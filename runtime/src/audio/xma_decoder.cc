/*
 * Connects the guest's XMA register window to a fixed set of decoding contexts and to a worker
 * thread that serves them. Setup allocates the guest context array, maps the window, prepares the
 * contexts and then starts the worker. Register accesses end in Core::Read and Core::Write, where
 * a kick decodes on the calling thread, while WorkerMain goes round the contexts by itself. The
 * state they share sits in a Core, to which the window and the worker hold a raw pointer, so it
 * outlives the XmaDecoder. Pause and Resume shake hands with the worker through two fences, and
 * Shutdown has to stop it before the guest array is freed.
 */
#include "qel/audio/xma_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include <xmmintrin.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "audio/xma_context.h"
#include "qel/audio/xma_context_data.h"
#include "qel/audio/xma_register_file.h"
#include "qel/core/bit_map.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/xthread.h"

QEL_DEFINE_BOOL(ffmpeg_verbose, false, "Audio", "Verbose FFmpeg output (debug and above)")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace qel::audio {

namespace {

constexpr std::uint32_t kContextArrayBytes = kXmaContextCount * kXmaContextBytes;
constexpr std::uint32_t kWorkerStackSize = 0x20000;
// Longest sleep after a pass without work. A kick does not set the wake event, so this also bounds
// how late the worker looks at the contexts again.
constexpr std::chrono::milliseconds kIdleWait{2};
constexpr std::chrono::milliseconds kWorkerStopTimeout{2000};
// Round to nearest, every exception masked, no flush-to-zero or
// denormals-are-zero; the status flags (bits 0-5) are kept.
constexpr unsigned kKickMxcsr = 0x1F80;
constexpr unsigned kMxcsrStatusFlags = 0x3F;

// Turns a byte address into the index of a 32-bit register within the 64 KB window: 0x7FEA1940 >>
// 2 is 0x1FFA8650, and the mask leaves 0x650.
std::uint32_t RegisterIndex(std::uint32_t address) { return (address >> 2) & 0x3FFF; }

}  // namespace

// State used by the decoder, the mapped window and the worker alike. The destructor hands it to
// RetiredCores instead of deleting it, because the window's callbacks still receive this pointer
// afterwards.
struct XmaDecoder::Core {
  memory::Memory* memory = nullptr;
  XmaRegisterFile registers;
  std::vector<std::unique_ptr<XmaContext>> contexts;
  bit::BitMap free_contexts;
  // Set before the worker is created and cleared to stop it. Still true in the destructor, it
  // means that Shutdown was not run after Setup.
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  // Contexts destroyed with the decoder: the window only keeps registers.
  std::atomic<bool> retired{false};
  // Shutdown left the worker behind; it may still be inside a Work.
  std::atomic<bool> abandoned{false};
  // Cuts the idle wait short for a pause or a stop.
  std::unique_ptr<thread::Event> wake_event = thread::Event::CreateAutoResetEvent(false);
  // The worker signals this one once it is between passes; Pause waits for it. The worker then
  // waits on resume_fence.
  thread::Fence pause_ack_fence;
  thread::Fence resume_fence;
  // Guest address range of the context array, last byte included. A first address of 0 means there
  // is no array.
  std::uint32_t context_array_first = 0;
  std::uint32_t context_array_last = 0;

  // Any address inside a record gives that record's index, as records are 64 bytes: first + 0x85
  // gives 2. Without an array, or outside it, the result is -1.
  std::int32_t ContextId(std::uint32_t guest_ptr) const {
    if (context_array_first == 0 || guest_ptr < context_array_first ||
        guest_ptr > context_array_last) {
      return -1;
    }
    return static_cast<std::int32_t>((guest_ptr - context_array_first) >> 6);
  }
  // Null for an index past the last context and once the contexts are retired, so late register
  // writes through the window find nothing to act on.
  XmaContext* Context(std::uint32_t index) {
    return !retired.load() && index < contexts.size() ? contexts[index].get() : nullptr;
  }
  std::uint32_t Read(std::uint32_t index);
  void Write(std::uint32_t index, std::uint32_t value);
  void WorkerMain();
};

namespace {

// Cores live for the process: the window keeps pointing at them. Kept
// reachable so that leak checkers do not report them.
std::mutex retired_cores_mutex;
// Callers hold retired_cores_mutex. The vector is never deleted, so static destruction at exit
// does not drop the pointers either.
std::vector<void*>& RetiredCores() {
  static auto* cores = new std::vector<void*>;
  return *cores;
}

}  // namespace

void av_log_callback(void* /*avcl*/, int level, const char* format, std::va_list args) {
  // FFmpeg's levels grow with verbosity, so this drops info and below before any formatting is
  // done. The flag is read for each message, which lets a hot reload take effect at once.
  if (level > AV_LOG_WARNING && !QEL_FLAG(ffmpeg_verbose).load()) return;
  char text[1024];
  // Longer messages are cut to 1023 characters and a terminator.
  std::vsnprintf(text, sizeof(text), format, args);
  LogLevel target = LogLevel::debug;
  // Panic and fatal are errors too, not debug lines hidden by default.
  if (level <= AV_LOG_ERROR) {
    target = LogLevel::err;
  } else if (level == AV_LOG_WARNING) {
    target = LogLevel::warn;
  } else if (level == AV_LOG_INFO) {
    target = LogLevel::info;
  }
  QEL_LOG(log::apu(), target, "ffmpeg: {}", text);
}

XmaDecoder::XmaDecoder(runtime::FunctionDispatcher* function_dispatcher,
                       CodecFactory codec_factory)
    : core_(new Core), function_dispatcher_(function_dispatcher) {
  core_->memory = function_dispatcher->memory();
  core_->contexts.reserve(kXmaContextCount);
  for (std::uint32_t i = 0; i < kXmaContextCount; ++i) {
    core_->contexts.push_back(codec_factory ? std::make_unique<XmaContext>(codec_factory)
                                            : std::make_unique<XmaContext>());
  }
}

XmaDecoder::~XmaDecoder() {
  worker_thread_.reset();
  // A worker still there (left behind, or never shut down) keeps everything
  // and stops at its next look at the flag; otherwise only the window's
  // registers stay.
  const bool worker_alive = core_->running.exchange(false) || core_->abandoned.load();
  if (worker_alive) {
    core_->wake_event->Set();
    // A paused worker sits in resume_fence and would not see the cleared running flag until it is
    // signalled.
    if (core_->paused.exchange(false)) core_->resume_fence.Signal();
  } else {
    // Set before the contexts go, since Context() tests it before it touches the vector's entries.
    core_->retired.store(true);
    for (auto it = core_->contexts.rbegin(); it != core_->contexts.rend(); ++it) it->reset();
  }
  std::lock_guard lock(retired_cores_mutex);
  RetiredCores().push_back(core_);
}

std::uint32_t XmaDecoder::Setup(system::KernelState* kernel_state) {
  av_log_set_callback(&av_log_callback);
  memory::Memory* memory = core_->memory;

  // The array first: a window or a worker must never point at a decoder
  // without contexts, nor a record lie at address 0.
  const std::uint32_t array =
      memory->SystemHeapAlloc(kContextArrayBytes, 256, memory::kSystemHeapPhysical);
  if (array == 0) {
    QEL_LOG_ERROR(log::apu(), "XMA: no guest memory for the context array");
    return qel::X_STATUS_NO_MEMORY;
  }
  core_->context_array_first = array;
  core_->context_array_last = array + kContextArrayBytes - 1;
  // The register holds the physical address, while ContextId and the contexts work with the
  // address the heap returned.
  core_->registers[XmaRegister::ContextArrayAddress] = memory->GetPhysicalAddress(array);

  // The window gets the Core and not `this`, because the mapping stays in place after the decoder
  // is destroyed.
  if (memory->AddVirtualMappedRange(kXmaRegisterWindowBase, 0xFFFF0000, 0xFFFF, core_,
                                    &MMIOReadRegisterThunk, &MMIOWriteRegisterThunk)) {
    QEL_LOG_DEBUG(log::apu(), "XMA: Registered MMIO handlers at 0x7FEA0000-0x7FEAFFFF");
  }

  for (std::uint32_t i = 0; i < kXmaContextCount; ++i) {
    core_->contexts[i]->Setup(i, memory, array + i * kXmaContextBytes);
  }
  core_->registers[XmaRegister::NextContextIndex] = 1;
  core_->free_contexts.Resize(kXmaContextCount);

  // Must come before the thread starts: WorkerMain tests the flag first and would return at once.
  core_->running.exchange(true);
  worker_thread_ = system::object_ref<system::XHostThread>(
      new system::XHostThread(kernel_state, kWorkerStackSize, 0, [core = core_]() {
        core->WorkerMain();
        return 0;
      }));
  worker_thread_->set_name("XMA Decoder");
  worker_thread_->Create();
  if (thread::Thread* host = worker_thread_->thread()) host->set_priority(thread::kPriorityAboveNormal);
  return 0;
}

// Gives each context one Work call per pass and sleeps only after a pass in which none had work.
// The running flag is tested before each context, so a stop waits for one Work call at most and
// not for a whole pass.
void XmaDecoder::Core::WorkerMain() {
  while (running.load()) {
    bool worked = false;
    for (std::uint32_t i = 0; i < kXmaContextCount && running.load(); ++i) {
      XmaContext& context = *contexts[i];
      if (context.Work()) {
        context.completion_event()->Set();
        worked = true;
      }
    }
    // Pausing happens between passes only, so no context is inside a worker's Work call once Pause
    // has returned.
    if (paused.load()) {
      pause_ack_fence.Signal();
      resume_fence.Wait();
    }
    if (!worked) thread::Wait(wake_event.get(), false, kIdleWait);
  }
}

// Does nothing without a worker, so a second call is harmless. The running flag is cleared before
// the wake-up and the resume signal; a worker released earlier could find it still true and start
// another pass.
void XmaDecoder::Shutdown() {
  if (!worker_thread_) return;
  core_->running.exchange(false);
  core_->wake_event->Set();
  if (core_->paused.exchange(false)) core_->resume_fence.Signal();
  thread::Thread* host = worker_thread_->thread();
  if (host && thread::Wait(host, false, kWorkerStopTimeout) != thread::WaitResult::kSuccess) {
    QEL_LOG_WARN(log::apu(), "XMA: Worker thread did not exit within 2s, abandoning");
    // It may still be inside a context's Work: the contexts and their array
    // stay as they are.
    core_->abandoned.store(true);
    worker_thread_.reset();
    return;
  }
  worker_thread_.reset();
  // Freed only after the worker has exited, as its contexts work on records in this array. Zeroing
  // the bounds then makes ContextId return -1 and AllocateContext return 0.
  if (core_->context_array_first != 0) core_->memory->SystemHeapFree(core_->context_array_first);
  core_->context_array_first = 0;
  core_->context_array_last = 0;
}

// Blocks until the worker has finished its current pass. Without a worker nobody would signal the
// acknowledgement, hence the early return.
void XmaDecoder::Pause() {
  if (!worker_thread_ || core_->paused.load()) return;
  // Set before the wake-up, or the worker could wake, see no pause and go back to sleep.
  core_->paused.exchange(true);
  core_->wake_event->Set();
  core_->pause_ack_fence.Wait();
}

void XmaDecoder::Resume() {
  // The exchange lets only the call that ends the pause signal the fence; a spare signal could
  // release a later pause early.
  if (!core_->paused.exchange(false)) return;
  core_->resume_fence.Signal();
}

bool XmaDecoder::paused() const { return core_->paused.load(); }

std::uint32_t XmaDecoder::context_array_first() const { return core_->context_array_first; }

// Returns the guest address of the lowest free context's record, or 0 when there is no array or no
// free context.
std::uint32_t XmaDecoder::AllocateContext() {
  if (core_->context_array_first == 0) return 0;
  const std::uint64_t index = core_->free_contexts.Acquire();
  if (index >= kXmaContextCount) return 0;
  XmaContext& context = *core_->contexts[index];
  context.set_is_allocated(true);
  return context.guest_ptr();
}

void XmaDecoder::ReleaseContext(std::uint32_t guest_ptr) {
  const std::int32_t id = GetContextId(guest_ptr);
  if (id < 0) return;
  // The context is reset before its bit is freed. In the other order another thread could acquire
  // it in between and have its new context released.
  core_->contexts[static_cast<std::uint32_t>(id)]->Release();
  core_->free_contexts.Release(static_cast<std::uint64_t>(id));
}

bool XmaDecoder::BlockOnContext(std::uint32_t guest_ptr, bool poll) {
  const std::int32_t id = GetContextId(guest_ptr);
  if (id < 0) return false;
  return core_->contexts[static_cast<std::uint32_t>(id)]->Block(poll);
}

std::int32_t XmaDecoder::GetContextId(std::uint32_t guest_ptr) const {
  return core_->ContextId(guest_ptr);
}

// Plain look at the stored value, without the index rotation that Read performs.
std::uint32_t XmaDecoder::register_value(std::uint32_t index) const {
  return core_->registers[index];
}

// This pair swaps bytes around the access, unlike the MMIO thunks, which pass values through
// unchanged: WriteRegister with 0x01000000 stores 1.
std::uint32_t XmaDecoder::ReadRegister(std::uint32_t address) {
  return ByteSwap(core_->Read(RegisterIndex(address)));
}

void XmaDecoder::WriteRegister(std::uint32_t address, std::uint32_t value) {
  core_->Write(RegisterIndex(address), ByteSwap(value));
}

std::uint32_t XmaDecoder::MMIOReadRegisterThunk(void* /*ppc_context*/, void* core,
                                                std::uint32_t address) {
  return static_cast<Core*>(core)->Read(RegisterIndex(address));
}

void XmaDecoder::MMIOWriteRegisterThunk(void* /*ppc_context*/, void* core, std::uint32_t address,
                                        std::uint32_t value) {
  static_cast<Core*>(core)->Write(RegisterIndex(address), value);
}

std::uint32_t XmaDecoder::Core::Read(std::uint32_t index) {
  // Reading this register moves the rotation on by one. Setup leaves the next index at 1, so the
  // first read gives 1 and the second 2; after the last context it wraps to 0.
  if (index == XmaRegister::CurrentContextIndex) {
    const std::uint32_t next = registers[XmaRegister::NextContextIndex];
    registers[XmaRegister::CurrentContextIndex] = next;
    registers[XmaRegister::NextContextIndex] = (next + 1) % kXmaContextCount;
  } else if (index != XmaRegister::ContextArrayAddress) {
    if (const XmaRegisterInfo* info = XmaRegisterFile::GetRegisterInfo(index)) {
      QEL_LOG_DEBUG(log::apu(), "XMA: Read from unhandled register ({:04X}, {})", index,
                    info->name);
    } else {
      QEL_LOG_DEBUG(log::apu(), "XMA: Read from unknown register ({:04X})", index);
    }
  }
  return registers[index];
}

// Stores the value first, whatever the register. In the kick, lock and clear groups each set bit
// then selects a context, and the action runs before the write returns.
void XmaDecoder::Core::Write(std::uint32_t index, std::uint32_t value) {
  registers[index] = value;
  auto for_each_context = [&](std::uint32_t group, auto&& action) {
    // Each register of a group covers 32 contexts: value 0x5 in the group's second register gives
    // base 32 and selects contexts 32 and 34. The loop ends once no higher bit is set.
    const std::uint32_t base = (index - group) * 32;
    for (std::uint32_t bit = 0; bit < 32 && (value >> bit) != 0; ++bit) {
      if ((value >> bit) & 1) {
        if (XmaContext* context = Context(base + bit)) action(*context);
      }
    }
  };
  auto in_group = [&](std::uint32_t group) {
    return index >= group && index < group + XmaRegister::kGroupSize;
  };
  if (in_group(XmaRegister::Context0Kick)) {
    if (value == 0) return;
    // The guest thread may run with a control state of its own.
    const unsigned saved = _mm_getcsr();
    _mm_setcsr((saved & kMxcsrStatusFlags) | kKickMxcsr);
    for_each_context(XmaRegister::Context0Kick, [](XmaContext& context) {
      context.Enable();
      // Decodes on the calling thread instead of waiting for the worker's next pass. Block is
      // called only when Work reports nothing done on an allocated context.
      if (!context.Work() && context.is_allocated()) context.Block(false);
    });
    // Gives the caller its rounding, mask and denormal settings back, but keeps the exception
    // flags as they stand after decoding.
    _mm_setcsr((_mm_getcsr() & kMxcsrStatusFlags) | (saved & ~kMxcsrStatusFlags));
  } else if (in_group(XmaRegister::Context0Lock)) {
    if (value == 0) return;
    for_each_context(XmaRegister::Context0Lock, [](XmaContext& context) {
      context.Disable();
      context.Block(false);
    });
  } else if (in_group(XmaRegister::Context0Clear)) {
    if (value == 0) return;
    for_each_context(XmaRegister::Context0Clear, [](XmaContext& context) { context.Clear(); });
  } else if (const XmaRegisterInfo* info = XmaRegisterFile::GetRegisterInfo(index)) {
    QEL_LOG_DEBUG(log::apu(), "XMA: Write to unhandled register ({:04X}, {}): {:08X}", index,
                  info->name, value);
  } else {
    QEL_LOG_DEBUG(log::apu(), "XMA: Write to unknown register ({:04X}): {:08X}", index, value);
  }
}

}  // namespace qel::audio
