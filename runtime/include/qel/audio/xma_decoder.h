#pragma once

// The console's XMA decoder hardware: 320 contexts whose 64-byte records lie
// as one array in guest physical memory, the register window 0x7FEA0000-
// 0x7FEAFFFF (qel/audio/xma_register_file.h) through which the guest kicks,
// locks and clears contexts, and the "XMA Decoder" thread that keeps every
// enabled context decoding. A kick decodes at once on the kicking thread.
// FFmpeg's log output goes to the "apu" log from Setup on.
//
// The audio system owns the decoder and sets it up, pauses, resumes, shuts
// it down and destroys it; the kernel's XMA exports reach it through the
// audio system.
//
// Threads: the worker, guest threads at the window and in the exports, and
// the audio system's thread for Setup, Pause, Resume and Shutdown (one at a
// time). Each context has its own lock; the decoder takes none. Everything
// the worker and the window touch lives in one core record that outlives the
// decoder: the window stays registered with guest memory for good, and a
// worker Shutdown had to leave behind (stuck in a context's Work for more
// than 2 s) keeps its contexts.

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>

#include "qel/system/xobject.h"

namespace qel::runtime {
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::system {
class KernelState;
class XHostThread;
}  // namespace qel::system

namespace qel::audio {

class XmaFrameDecoder;

class XmaDecoder {
 public:
  // Makes each context's frame codec; empty: the real one.
  using CodecFactory = std::function<std::unique_ptr<XmaFrameDecoder>()>;

  explicit XmaDecoder(runtime::FunctionDispatcher* function_dispatcher,
                      CodecFactory codec_factory = {});
  ~XmaDecoder();
  XmaDecoder(const XmaDecoder&) = delete;
  XmaDecoder& operator=(const XmaDecoder&) = delete;

  // 0, or X_STATUS_NO_MEMORY when the context array cannot be allocated
  // (then nothing is registered or started).
  std::uint32_t Setup(system::KernelState* kernel_state);
  // Stops the worker (leaving it behind after 2 s) and frees the array;
  // nothing without a worker.
  void Shutdown();
  void Pause();
  void Resume();

  // The guest address of the lowest free context's record (now allocated),
  // or 0 when all 320 are taken.
  std::uint32_t AllocateContext();
  // For a record address of the array; any other address touches nothing.
  void ReleaseContext(std::uint32_t guest_ptr);
  // Whether the context is idle (waiting for it unless `poll`); false for an
  // address outside the array.
  bool BlockOnContext(std::uint32_t guest_ptr, bool poll);
  // The index of the record at `guest_ptr`, or -1 outside the array.
  std::int32_t GetContextId(std::uint32_t guest_ptr) const;

  // Register access by window address (low 16 bits), values in the guest's
  // byte order.
  std::uint32_t ReadRegister(std::uint32_t address);
  void WriteRegister(std::uint32_t address, std::uint32_t value);
  // A register's host-order value.
  std::uint32_t register_value(std::uint32_t index) const;

  bool paused() const;
  std::uint32_t context_array_first() const;

  // The window's callbacks (values in host byte order, as guest memory's
  // fault path gives them).
  static std::uint32_t MMIOReadRegisterThunk(void* ppc_context, void* core, std::uint32_t address);
  static void MMIOWriteRegisterThunk(void* ppc_context, void* core, std::uint32_t address,
                                     std::uint32_t value);

 private:
  struct Core;

  Core* core_;  // retired, not freed, by the destructor (see the header comment)
  runtime::FunctionDispatcher* function_dispatcher_;
  system::object_ref<system::XHostThread> worker_thread_;
};

// FFmpeg's log callback: panic to warning always, the rest with
// ffmpeg_verbose, as "ffmpeg: <text>" in "apu".
void av_log_callback(void* avcl, int level, const char* format, std::va_list args);

}  // namespace qel::audio
