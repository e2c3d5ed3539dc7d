#pragma once

// The backend-independent executor of the guest's GPU command stream.
//
// The guest writes PM4 packets into a ring buffer in its physical memory and
// publishes a new write pointer through CP_RB_WPTR; the command processor's
// own guest-visible thread, "GPU Commands", waits for such updates, executes
// the packets between its read pointer and the new write pointer, writes the
// read pointer back into guest memory, and runs whatever other threads queue
// for it. Draws, copies (resolves), shader loads and swaps go to the virtual
// operations a backend implements, so all backend work runs on that thread.
//
// Ownership: the graphics system owns the command processor (created by the
// backend's CreateCommandProcessor) and the register file it writes.
//
// Threads: the set-up thread calls Initialize, Shutdown and EndTracing; guest
// threads call UpdateWritePointer (through the register window) and the ring
// set-up; any thread may call CallInThread, SetDesiredSwapPostEffect, Pause,
// Resume and the trace requests; everything else runs on the worker. The
// write index is the value shared with guest threads while packets run
// (atomic, followed by the event). The pending-function queue is locked only
// around its own operations, never while a function runs. Trace writes and
// the trace state are guarded by one lock, so EndTracing from another thread
// never closes the file under a write.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/graphics/registers.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/trace_writer.h"
#include "qel/graphics/ucode.h"
#include "qel/graphics/xenos.h"
#include "qel/system/xobject.h"

// Settings of the command processor and the backends' draw, copy and
// readback paths ("GPU"; draw_resolution_scaled_texture_offsets in
// "GPU/Shader"), all changeable at any time.
QEL_DECLARE_BOOL(vsync);
QEL_DECLARE_BOOL(clear_memory_page_state);
QEL_DECLARE_BOOL(draw_resolution_scaled_texture_offsets);
QEL_DECLARE_BOOL(occlusion_query_enable);
QEL_DECLARE_STRING(readback_resolve);
QEL_DECLARE_BOOL(readback_resolve_half_pixel_offset);
QEL_DECLARE_INT32(native_render_force_resolve_readback_max_length);
QEL_DECLARE_INT32(native_render_targeted_readback_min_interval_ms);
QEL_DECLARE_INT32(native_render_force_resolve_readback_min_length);
QEL_DECLARE_BOOL(readback_memexport);
QEL_DECLARE_BOOL(readback_memexport_fast);
QEL_DECLARE_INT32(query_occlusion_fake_sample_count);
QEL_DECLARE_BOOL(async_shader_compilation);

namespace qel::memory {
class Memory;
class RingBuffer;
}  // namespace qel::memory

namespace qel::stream {
class ByteStream;
}  // namespace qel::stream

namespace qel::system {
class KernelState;
class XHostThread;
}  // namespace qel::system

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::graphics {

class GraphicsSystem;
class RegisterFile;
class Shader;
class TextureCache;

class CommandProcessor {
 public:
  enum class SwapPostEffect : std::uint32_t {
    kNone = 0,
    kFxaa = 1,
    kFxaaExtreme = 2,
  };

  enum class ReadbackResolveMode : std::uint32_t {
    kNone = 0,
    kFast = 1,
    kSome = 2,
    kFull = 3,
    kAuto = 4,
  };

  // What a draw packet hands IssueDraw about its index buffer.
  struct IndexBufferInfo {
    xenos::IndexFormat format = xenos::IndexFormat::kInt16;
    xenos::Endian endianness = xenos::Endian::kNone;
    std::uint32_t count = 0;
    // Aligned down to the index size.
    std::uint32_t guest_base = 0;
    std::uint64_t length = 0;
  };

  enum class TraceState : std::uint32_t {
    kDisabled = 0,
    kStreaming = 1,
    kSingleFrame = 2,
  };

  static constexpr std::uint32_t kThreadStackSize = 0x20000;
  static constexpr std::uint32_t kGammaRamp256EntryCount = 256;
  static constexpr std::uint32_t kGammaRampPWLEntryCount = 128;
  // CP_RB_WPTR written with this means no new work.
  static constexpr std::uint32_t kInvalidWritePointer = 0xBAADF00D;
  // The idle worker spins with yields this many times before it blocks.
  static constexpr std::uint32_t kIdleSpinCount = 501;
  // The GPU backends' constant buffers built from the shader constant
  // registers: a bit each while up to date.
  static constexpr std::uint32_t kSystemConstantsUpToDate = 1u << 0;
  static constexpr std::uint32_t kVertexFloatConstantsUpToDate = 1u << 1;
  static constexpr std::uint32_t kPixelFloatConstantsUpToDate = 1u << 2;
  static constexpr std::uint32_t kBoolLoopConstantsUpToDate = 1u << 3;
  static constexpr std::uint32_t kFetchConstantsUpToDate = 1u << 4;
  static constexpr std::uint32_t kAllConstantBuffersUpToDate = (1u << 5) - 1;
  // Vertex fetch constants whose vertex buffer residency is cached.
  static constexpr std::uint32_t kVertexBufferCount = 96;

  CommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  virtual ~CommandProcessor();
  CommandProcessor(const CommandProcessor&) = delete;
  CommandProcessor& operator=(const CommandProcessor&) = delete;

  // Fills the gamma ramps with the identity curves and starts "GPU
  // Commands". True once the thread has been started.
  virtual bool Initialize();
  // Ends any trace, resumes a paused worker, stops it and joins it.
  virtual void Shutdown();
  // Backends drop their caches; the base has none. Worker thread.
  virtual void ClearCaches();
  // Backends drop their GPU copies of guest memory. Worker thread.
  virtual void InvalidateGpuMemory();
  // Backends open their persistent shader and pipeline storage. Worker
  // thread, or the calling thread while the worker is paused.
  virtual void InitializeShaderStorage(const std::filesystem::path& storage_root,
                                       std::uint32_t title_id, bool blocking);

  // Trace requests; a request that conflicts with the trace state is
  // refused with an error line. Any thread.
  virtual void RequestFrameTrace(const std::filesystem::path& root_path);
  virtual void BeginTracing(const std::filesystem::path& root_path);
  virtual void EndTracing();

  // For trace playback (no player exists in the system).
  virtual void TracePlaybackWroteMemory(std::uint32_t base_ptr, std::uint32_t length) = 0;
  virtual void RestoreEdramSnapshot(const void* snapshot) = 0;

  // Runs `function` on the worker: at once when called from the worker with
  // nothing queued, otherwise queued in order, between batches.
  void CallInThread(std::function<void()> function);

  // The ring buffer and the write-back word, masked to 29 bits. A ring that
  // would pass 0x20000000 or a write-back word that would cross it is
  // refused with an error line (no batch runs, no write-back).
  void InitializeRingBuffer(std::uint32_t ptr, std::uint32_t size_log2);
  void EnableReadPointerWriteBack(std::uint32_t ptr, std::uint32_t block_size_log2);
  // From the guest thread that wrote CP_RB_WPTR; wakes the worker.
  void UpdateWritePointer(std::uint32_t value);

  void SetDesiredSwapPostEffect(SwapPostEffect swap_post_effect);
  SwapPostEffect desired_swap_post_effect() const { return desired_swap_post_effect_.load(); }
  // Read by the backend's swap on the worker.
  SwapPostEffect GetActualSwapPostEffect() const { return actual_swap_post_effect_.load(); }

  // Parks the worker between batches until Resume; a second Pause does
  // nothing. Called on the worker itself, the worker parks inside Pause.
  void Pause();
  void Resume();
  bool is_paused() const;

  // Six host-order words: ring address and size, read index, update
  // frequency, write-back address, write index.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);

  // Trace restores. Out-of-range runs are clipped with a warning; with
  // callbacks every value goes through WriteRegister.
  void RestoreRegisters(std::uint32_t first_register, const std::uint32_t* register_values,
                        std::uint32_t register_count, bool execute_callbacks);
  void RestoreGammaRamp(const reg::DC_LUT_30_COLOR* new_ramp_256_entry_table,
                        const reg::DC_LUT_PWL_DATA* new_ramp_pwl_rgb,
                        std::uint32_t new_ramp_rw_component);

  // Executes `count` dwords at guest address `ptr` as an indirect buffer,
  // without trace records: trace playback. Worker thread.
  void ExecutePacket(std::uint32_t ptr, std::uint32_t count);

  // What one batch (a run of the primary ring, or one ExecutePacket) may
  // do: the dwords of the indirect buffers it starts, counted as each
  // starts, and the draws it issues with their guest vertices. Once a
  // batch reaches a limit, every later indirect buffer, or draw, of it is
  // dropped, with one error line; the rest of the stream runs. Without
  // limits a stream of a few packets holds the worker for ever: indirect
  // buffers that run others over and over, or draws of millions of
  // vertices each. The defaults cut only the first. Worker thread.
  struct BatchLimits {
    std::uint64_t indirect_buffer_dwords = std::uint64_t(1) << 28;
    std::uint64_t draws = UINT64_MAX;
    std::uint64_t draw_vertices = UINT64_MAX;
  };
  void set_batch_limits(const BatchLimits& limits) {
    batch_limits_ = limits;
    draw_limits_set_ = limits.draws != UINT64_MAX || limits.draw_vertices != UINT64_MAX;
  }

  // Incremented at each vertical blank and each swap packet. Any thread.
  std::uint32_t counter() const { return counter_.load(); }
  void increment_counter() { counter_.fetch_add(1); }

  TraceState trace_state() const;
  bool worker_running() const { return worker_running_.load(); }
  std::uint32_t read_ptr_index() const { return read_ptr_index_.load(); }
  std::uint32_t write_ptr_index() const { return write_ptr_index_.load(); }
  std::uint32_t primary_buffer_ptr() const { return primary_buffer_ptr_.load(); }
  std::uint32_t primary_buffer_size() const { return primary_buffer_size_.load(); }
  std::uint32_t read_ptr_update_freq() const { return read_ptr_update_freq_.load(); }
  std::uint32_t read_ptr_writeback_ptr() const { return read_ptr_writeback_ptr_.load(); }
  const reg::DC_LUT_30_COLOR* gamma_ramp_256_entry_table() const {
    return gamma_ramp_256_entry_table_;
  }
  const reg::DC_LUT_PWL_DATA* gamma_ramp_pwl_rgb() const { return gamma_ramp_pwl_rgb_[0]; }
  std::uint32_t gamma_ramp_rw_component() const { return gamma_ramp_rw_component_; }

  // Vertex buffer residency, for the backends' draw paths: no vertex buffer
  // is known to be resident any more; vertex fetch constant `slot`
  // (ignored above 95); the constants from the smaller to the larger of the
  // two, clamped to 95. Worker thread.
  void InvalidateAllVertexBufferResidency();
  void InvalidateVertexBufferResidency(std::uint32_t slot);
  void InvalidateVertexBufferResidencyRange(std::uint32_t first, std::uint32_t last);
  bool IsVertexBufferResident(std::uint32_t slot) const {
    return slot < kVertexBufferCount && (vertex_buffers_resident_[slot >> 6] >> (slot & 63)) & 1;
  }
  // A set residency bit holds only while no page of the shared memory lost
  // its validity: the guest rewrites dynamic vertex buffers in place with
  // ordinary stores, without writing their fetch constants again. Given the
  // shared memory's page invalidation count, read before the draw requests
  // any range, every bit clears once the count moved since the last call,
  // so that each vertex buffer is requested again (at once where its pages
  // stayed valid). Worker thread.
  void ExpireVertexBufferResidency(std::uint64_t page_invalidation_count) {
    if (page_invalidation_count == vertex_buffers_resident_invalidation_count_) return;
    vertex_buffers_resident_invalidation_count_ = page_invalidation_count;
    vertex_buffers_resident_[0] = 0;
    vertex_buffers_resident_[1] = 0;
  }

 protected:
  // The backend presents the front buffer (guest physical address and size),
  // applying the actual swap post effect.
  virtual void IssueSwap(std::uint32_t frontbuffer_ptr, std::uint32_t frontbuffer_width,
                         std::uint32_t frontbuffer_height) = 0;
  // The backend's host context, first and last thing on the worker; backends
  // call these first.
  virtual bool SetupContext();
  virtual void ShutdownContext();

  // Register writes of the command stream, with their side effects:
  // SCRATCH_REG0-7 mirrored big-endian to SCRATCH_ADDR + 4 i when bit i of
  // SCRATCH_UMSK is set; COHER_STATUS_HOST marked pending (bit 31); the
  // gamma ramps' index and sequential or whole-entry writes. Numbers 0x5003
  // and above are kept as extended registers (a warning the first time).
  // Backends override it to watch registers of their own and call the base
  // first.
  virtual void WriteRegister(std::uint32_t index, std::uint32_t value);
  // Big-endian values, each through WriteRegister.
  virtual void WriteRegistersFromMem(std::uint32_t start_index, const std::uint32_t* base,
                                     std::uint32_t num_registers);
  // num_registers dwords from the reader, in at most two spans (the ring's
  // end and its start); consumes them.
  virtual void WriteRegisterRangeFromRing(memory::RingBuffer* ring, std::uint32_t base,
                                          std::uint32_t num_registers);
  // Hooks after an entry of the 256-entry or the PWL gamma ramp changed.
  virtual void OnGammaRamp256EntryTableValueWritten();
  virtual void OnGammaRampPWLValueWritten();
  // Completes a pending coherency request: COHER_STATUS_HOST becomes 0.
  virtual void MakeCoherent();

  // The same with the base of ALU (0x4000), fetch (0x4800), boolean
  // (0x4900), loop (0x4908) constants and of the registers (0x2000) added.
  void WriteALURangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                             std::uint32_t num_registers);
  void WriteFetchRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                               std::uint32_t num_registers);
  void WriteBoolRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                              std::uint32_t num_registers);
  void WriteLoopRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                              std::uint32_t num_registers);
  void WriteREGISTERSRangeFromRing(memory::RingBuffer* ring, std::uint32_t index,
                                   std::uint32_t num_registers);
  void WriteALURangeFromMem(std::uint32_t index, const std::uint32_t* base,
                            std::uint32_t num_registers);
  void WriteFetchRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                              std::uint32_t num_registers);
  void WriteBoolRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                             std::uint32_t num_registers);
  void WriteLoopRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                             std::uint32_t num_registers);
  void WriteREGISTERSRangeFromMem(std::uint32_t index, const std::uint32_t* base,
                                  std::uint32_t num_registers);

  // Called before the worker waits (idle, WAIT_REG_MEM) and after it.
  virtual void PrepareForWait();
  virtual void ReturnFromWait();
  // At the end of each primary-buffer batch.
  virtual void OnPrimaryBufferEnd();

  // The backend's shader for the microcode (big-endian dwords), or null.
  virtual Shader* LoadShader(xenos::ShaderType shader_type, std::uint32_t guest_address,
                             const std::uint32_t* host_address, std::uint32_t dword_count) = 0;
  // False when the backend failed to draw.
  virtual bool IssueDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                         IndexBufferInfo* index_buffer_info, bool major_mode_explicit) = 0;
  // A resolve; the backends call it from IssueDraw for the copy EDRAM mode.
  virtual bool IssueCopy() = 0;
  // The draw of a float-constant write followed at once by an auto-indexed
  // DRAW_INDX, while the backend keeps float_constant_draw_armed_ set: the
  // constants are in the register file and VGT_DRAW_INITIATOR is stored.
  // kNotTaken, with nothing done, when the backend cannot prove that only
  // float constants changed since its previous draw: the DRAW_INDX packet
  // then runs as always. The base never takes it.
  enum class FloatConstantDrawOutcome : std::uint8_t { kNotTaken, kDrawn, kFailed };
  virtual FloatConstantDrawOutcome IssueFloatConstantDraw();

  // Right after a trace file was opened, on the worker: the whole register
  // file (without callbacks) and the gamma ramps.
  virtual void InitializeTrace();

  // Packet execution (command_processor_packets.cc), all on the worker.
  //
  // Executes the ring between the read index and the write index; returns
  // the write index. Whatever follows a failed packet is abandoned.
  std::uint32_t ExecutePrimaryBuffer(std::uint32_t read_index, std::uint32_t write_index);
  // `count` dwords at guest address `ptr`; nests up to
  // kMaxIndirectBufferDepth deep, a deeper buffer fails with an error.
  void ExecuteIndirectBuffer(std::uint32_t ptr, std::uint32_t count);

  // One packet from the reader; false when the buffer must stop. Every
  // handler consumes at most the packet's own dwords, so a batch ends on a
  // packet boundary. Inline in the packet loop's file: the loop alone calls it.
  bool ExecutePacket(memory::RingBuffer* reader);
  bool ExecutePacketType0(memory::RingBuffer* reader, std::uint32_t packet);
  bool ExecutePacketType1(memory::RingBuffer* reader, std::uint32_t packet);
  bool ExecutePacketType2(memory::RingBuffer* reader, std::uint32_t packet);
  bool ExecutePacketType3(memory::RingBuffer* reader, std::uint32_t packet);
  // An unpredicated SET_CONSTANT (or else DRAW_INDX), ahead of the general
  // type-3 checks; inline in the packet loop's file.
  bool ExecuteHotPacketType3(memory::RingBuffer* reader, std::uint32_t packet,
                             bool set_constant);
  // A SET_CONSTANT of `count` body dwords wholly inside the float constants
  // and the auto-indexed DRAW_INDX right after it, executed together when
  // both lie in one span of the ring; false, with nothing read, otherwise.
  bool ExecuteFloatConstantDraw(memory::RingBuffer* reader, std::uint32_t count);

  // The type-3 opcodes, each given the header and its body dword count.
  bool ExecutePacketType3_ME_INIT(memory::RingBuffer* reader, std::uint32_t packet,
                                  std::uint32_t count);
  bool ExecutePacketType3_NOP(memory::RingBuffer* reader, std::uint32_t packet,
                              std::uint32_t count);
  bool ExecutePacketType3_INTERRUPT(memory::RingBuffer* reader, std::uint32_t packet,
                                    std::uint32_t count);
  bool ExecutePacketType3_PL_SWAP(memory::RingBuffer* reader, std::uint32_t packet,
                                  std::uint32_t count);
  bool ExecutePacketType3_INDIRECT_BUFFER(memory::RingBuffer* reader, std::uint32_t packet,
                                          std::uint32_t count);
  bool ExecutePacketType3_WAIT_REG_MEM(memory::RingBuffer* reader, std::uint32_t packet,
                                       std::uint32_t count);
  bool ExecutePacketType3_REG_RMW(memory::RingBuffer* reader, std::uint32_t packet,
                                  std::uint32_t count);
  bool ExecutePacketType3_REG_TO_MEM(memory::RingBuffer* reader, std::uint32_t packet,
                                     std::uint32_t count);
  bool ExecutePacketType3_MEM_WRITE(memory::RingBuffer* reader, std::uint32_t packet,
                                    std::uint32_t count);
  bool ExecutePacketType3_COND_WRITE(memory::RingBuffer* reader, std::uint32_t packet,
                                     std::uint32_t count);
  bool ExecutePacketType3_EVENT_WRITE(memory::RingBuffer* reader, std::uint32_t packet,
                                      std::uint32_t count);
  bool ExecutePacketType3_EVENT_WRITE_SHD(memory::RingBuffer* reader, std::uint32_t packet,
                                          std::uint32_t count);
  bool ExecutePacketType3_EVENT_WRITE_EXT(memory::RingBuffer* reader, std::uint32_t packet,
                                          std::uint32_t count);
  // The base writes the fake sample count into the guest's report; backends
  // with host occlusion queries override it and fall back to the base.
  virtual bool ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer* reader,
                                                  std::uint32_t packet, std::uint32_t count);
  bool ExecutePacketType3_DRAW_INDX(memory::RingBuffer* reader, std::uint32_t packet,
                                    std::uint32_t count);
  bool ExecutePacketType3_DRAW_INDX_2(memory::RingBuffer* reader, std::uint32_t packet,
                                      std::uint32_t count);
  bool ExecutePacketType3_SET_CONSTANT(memory::RingBuffer* reader, std::uint32_t packet,
                                       std::uint32_t count);
  bool ExecutePacketType3_SET_CONSTANT2(memory::RingBuffer* reader, std::uint32_t packet,
                                        std::uint32_t count);
  bool ExecutePacketType3_LOAD_ALU_CONSTANT(memory::RingBuffer* reader, std::uint32_t packet,
                                            std::uint32_t count);
  bool ExecutePacketType3_SET_SHADER_CONSTANTS(memory::RingBuffer* reader, std::uint32_t packet,
                                               std::uint32_t count);
  bool ExecutePacketType3_IM_LOAD(memory::RingBuffer* reader, std::uint32_t packet,
                                  std::uint32_t count);
  bool ExecutePacketType3_IM_LOAD_IMMEDIATE(memory::RingBuffer* reader, std::uint32_t packet,
                                            std::uint32_t count);
  bool ExecutePacketType3_INVALIDATE_STATE(memory::RingBuffer* reader, std::uint32_t packet,
                                           std::uint32_t count);
  bool ExecutePacketType3_VIZ_QUERY(memory::RingBuffer* reader, std::uint32_t packet,
                                    std::uint32_t count);
  // The draw of DRAW_INDX and DRAW_INDX_2 from the initiator on, with
  // `count_remaining` dwords of the packet left.
  bool ExecutePacketType3Draw(memory::RingBuffer* reader, std::uint32_t packet,
                              const char* opcode_name, std::uint32_t viz_query_condition,
                              std::uint32_t count_remaining);

  // Levels of indirect buffers below the primary ring. Each level can
  // multiply the work of the one above, so a self-calling stream must end
  // within a bounded number of packets.
  static constexpr std::uint32_t kMaxIndirectBufferDepth = 2;

  // Runs `write` on the trace writer under the trace lock, and only while a
  // trace file is open; free when none is.
  template <typename Write>
  void Trace(Write&& write) {
    if (!trace_open_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(trace_mutex_);
    if (trace_writer_.is_open()) write(trace_writer_);
  }

  // Number up to 0x5002: the register file; above: the extended registers
  // (0 when absent).
  std::uint32_t ReadRegisterValue(std::uint32_t index) const;

  // The guest's physical memory at a 29-bit address.
  std::uint8_t* TranslatePhysical(std::uint32_t guest_address) const;

  // For the backends' caches, which record their guest memory reads into
  // the trace from the worker (the writer does nothing while no file is
  // open).
  TraceWriter& trace_writer() { return trace_writer_; }

  // The readback policies of the backends.
  ReadbackResolveMode GetReadbackResolveMode(bool backend_default) const;
  bool IsReadbackMemexportEnabled(bool backend_setting_value) const;

  memory::Memory* memory_;
  system::KernelState* kernel_state_;
  GraphicsSystem* graphics_system_;
  RegisterFile* register_file_;

  std::vector<std::uint32_t> me_init_payload_;

  std::unordered_map<std::uint32_t, std::uint32_t> extended_registers_;

  // Packet predication: a predicated packet runs when select & mask != 0.
  std::uint64_t bin_select_ = 0xFFFFFFFFull;
  std::uint64_t bin_mask_ = 0xFFFFFFFFull;

  Shader* active_vertex_shader_ = nullptr;
  Shader* active_pixel_shader_ = nullptr;

  // The guest physical address of the type-3 packet being executed.
  std::uint32_t current_packet_address_ = 0;

  // The name of the backend's own memexport-readback setting, or null.
  const char* backend_memexport_setting_name_ = nullptr;

  reg::DC_LUT_30_COLOR gamma_ramp_256_entry_table_[kGammaRamp256EntryCount] = {};
  reg::DC_LUT_PWL_DATA gamma_ramp_pwl_rgb_[kGammaRampPWLEntryCount][3] = {};
  std::uint32_t gamma_ramp_rw_component_ = 0;

  // What the GPU backends' register writes keep in step with the shader
  // constants, for their draw paths (the null backend leaves it alone).
  // Call after the base's WriteRegister stored the value: while a frame is
  // open, a float constant the current shaders read makes its stage's
  // buffer stale; a fetch constant word makes the fetch buffer stale, takes
  // its texture fetch constant out of sync in `texture_cache` (may be null)
  // and drops its vertex fetch constant's residency; a bool or loop
  // constant makes theirs stale.
  void OnShaderConstantWritten(std::uint32_t index, TextureCache* texture_cache);
  // A run of big-endian values inside one of those ranges: copied into the
  // register file in one byte-swapping pass and reacted to as a whole,
  // testing the float constant maps a word at a time. False, with nothing
  // written, for a run that is not (the caller writes it register by
  // register instead, with the same reactions).
  bool WriteShaderConstantsFromMem(std::uint32_t start_index, const std::uint32_t* base,
                                   std::uint32_t num_registers, TextureCache* texture_cache);
  // Set by backends whose WriteRegister and WriteRegistersFromMem react to
  // float constants only as OnShaderConstantWritten does: a SET_CONSTANT
  // wholly inside the float constants is then copied from the ring straight
  // into the register file and marked as WriteShaderConstantsFromMem marks
  // it, without the virtual run write (the common per-draw packet).
  bool direct_float_constant_writes_ = false;
  // Set by a backend with direct float constant writes after a draw that it
  // can repeat through IssueFloatConstantDraw, cleared when it cannot; a
  // hint that spares the packet loop the look at the next packet.
  bool float_constant_draw_armed_ = false;

  struct VertexBufferRange {
    std::uint32_t address_dwords;
    std::uint32_t size_dwords;
  };
  // Opened and closed by the backends.
  bool frame_open_ = false;
  // The float constants the current shaders read (bit c of word c / 64),
  // filled by the draw paths and zeroed when a frame opens, and the
  // constant buffers that need no rebuilding.
  std::uint64_t current_float_constant_map_vertex_[4] = {};
  std::uint64_t current_float_constant_map_pixel_[4] = {};
  std::uint32_t current_constant_buffers_up_to_date_ = 0;
  // Per vertex fetch constant, the range last made resident (all ones:
  // none can match), and a bit per constant known resident.
  std::array<VertexBufferRange, kVertexBufferCount> vertex_buffers_resident_ranges_ = [] {
    std::array<VertexBufferRange, kVertexBufferCount> unset;
    unset.fill({UINT32_MAX, UINT32_MAX});
    return unset;
  }();
  std::uint64_t vertex_buffers_resident_[2] = {};
  // The shared memory's page invalidation count the bits were set under.
  std::uint64_t vertex_buffers_resident_invalidation_count_ = 0;

 private:
  int WorkerThreadMain();
  // Waits while the write index is invalid or equals the read index, until
  // new work, a queued function or the end of the worker.
  void WaitForWork(std::uint32_t read_index);
  void RunPendingFunctions();
  // Parks the worker until the pause begun at `pause_generation` ends.
  void ParkUntilResumed(std::uint64_t pause_generation);
  // The reactions to the registers first to last, all in one shader
  // constant range, having been written.
  void ShaderConstantsWritten(std::uint32_t first_index, std::uint32_t last_index,
                              TextureCache* texture_cache);
  // The float constants first to last written: the stages' buffers that
  // read one of them go stale.
  void FloatConstantsWritten(std::uint32_t first_index, std::uint32_t last_index);
  // A SET_CONSTANT's run of `num_registers` values from the ring into the
  // float constants from `first_index`; false, with nothing read, where the
  // run leaves them or wraps around the ring's end.
  bool WriteFloatConstantsFromRing(memory::RingBuffer* ring, std::uint32_t first_index,
                                   std::uint32_t num_registers);
  // The rarer parts of WriteRegister, out of its line.
  [[gnu::noinline]] void WriteExtendedRegister(std::uint32_t index, std::uint32_t value);
  [[gnu::noinline, gnu::cold]] void LogUnknownRegisterWrite(std::uint32_t index,
                                                            std::uint32_t value);
  [[gnu::noinline]] void WriteRegisterSideEffects(std::uint32_t index, std::uint32_t value);
  // Moves DC_LUT_RW_INDEX to the next entry within `entry_mask`.
  void AdvanceGammaRampIndex(std::uint32_t entry_mask);
  // Opens a trace file and records the initial state; the trace lock held.
  void OpenTrace(const std::filesystem::path& path);
  // The title id of the executable module, 0 without one.
  std::uint32_t TitleId() const;

  // Runs the reader's packets until one fails (logging `failure_message`)
  // or the reader reaches its write offset; true when none failed.
  bool ExecuteBuffer(memory::RingBuffer* reader, const char* failure_message);
  // The guest physical address of the reader's next dword.
  std::uint32_t ReaderAddress(const memory::RingBuffer& reader) const;
  // The guest physical address of the header the reader has just read.
  std::uint32_t HeaderAddress(const memory::RingBuffer& reader) const;
  // False, with an error line naming `what`, when [address, address +
  // length) does not lie below the end of physical memory.
  bool CheckPhysicalRange(const char* what, std::uint32_t address, std::uint64_t length) const;
  // The poll source of WAIT_REG_MEM and COND_WRITE.
  std::uint32_t ReadPollValue(std::uint32_t wait_info, std::uint32_t poll_address);
  // A 32-bit value stored in the endian mode of the address's low bits.
  void WriteGuestValue(std::uint32_t address, std::uint32_t value);
  // A packet-start trace record, clipped to physical memory.
  void TracePacketStart(std::uint32_t address, std::uint32_t count);
  // After a swap packet: the end of a single-frame trace or its start.
  void AdvanceFrameTrace();

  // Indirect buffers now executing; worker only.
  std::uint32_t indirect_buffer_depth_ = 0;

  // The limits and what the current batch used of them; worker only.
  BatchLimits batch_limits_;
  // Either draw limit below the unlimited default: draws are counted.
  bool draw_limits_set_ = false;
  struct BatchUse {
    std::uint64_t indirect_buffer_dwords = 0;
    std::uint64_t draws = 0;
    std::uint64_t draw_vertices = 0;
    bool indirect_buffers_cut = false;
    bool draws_cut = false;
  };
  BatchUse batch_use_;

  std::atomic<bool> worker_running_{true};
  system::object_ref<system::XHostThread> worker_thread_;

  std::mutex pending_mutex_;
  std::deque<std::function<void()>> pending_functions_;  // guarded by pending_mutex_
  std::atomic<bool> has_pending_functions_{false};

  std::atomic<std::uint32_t> counter_{0};

  // The ring set-up comes from guest threads, the worker reads it.
  std::atomic<std::uint32_t> primary_buffer_ptr_{0};
  std::atomic<std::uint32_t> primary_buffer_size_{0};
  std::atomic<std::uint32_t> read_ptr_index_{0};
  std::atomic<std::uint32_t> read_ptr_update_freq_{0};
  std::atomic<std::uint32_t> read_ptr_writeback_ptr_{0};
  std::unique_ptr<thread::Event> write_ptr_index_event_;
  std::atomic<std::uint32_t> write_ptr_index_{0};

  std::atomic<SwapPostEffect> desired_swap_post_effect_{SwapPostEffect::kNone};
  std::atomic<SwapPostEffect> actual_swap_post_effect_{SwapPostEffect::kNone};

  mutable std::mutex pause_mutex_;
  std::condition_variable pause_changed_;
  // Guarded by pause_mutex_.
  bool paused_ = false;
  std::uint64_t resume_count_ = 0;

  // Guards the trace writer, the trace state and the folders; recursive so
  // that InitializeTrace may write through Trace while a file is opened.
  mutable std::recursive_mutex trace_mutex_;
  TraceWriter trace_writer_;
  // Mirrors trace_writer_.is_open() for the lock-free test in Trace.
  std::atomic<bool> trace_open_{false};
  TraceState trace_state_ = TraceState::kDisabled;
  std::filesystem::path trace_stream_path_;
  std::filesystem::path trace_frame_path_;
};

}  // namespace qel::graphics
