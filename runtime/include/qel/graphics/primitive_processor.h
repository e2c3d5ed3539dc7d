#pragma once

// Guest primitive and index conversion for host draws.
//
// PrimitiveProcessor turns the primitive type and the vertex indices of one
// guest draw into what a host draw needs: a host primitive type, a host
// vertex count, the host vertex shader type and an index buffer (none, the
// guest's own buffer in shared memory, a host copy converted on the CPU, or
// a region of a built-in index buffer made once at start). It hides what
// hosts lack or do differently: triangle fans, line loops and quad lists
// (converted to lists and strips), point sprites and rectangle lists (drawn
// as strips expanded in the vertex shader), a primitive-reset index that may
// be any 24-bit value, 24-bit indices in the guest's byte order, and the
// tessellated types. Conversions are cached for the current frame and
// dropped when the guest writes their index memory.
//
// Ownership and threads: each backend derives from it, calls InitializeCommon
// from its own initialisation, Process for every draw and ClearPerFrameCache
// at the end of every frame on the GPU command thread, and ShutdownCommon at
// its shutdown. MemoryInvalidationCallback runs on whichever guest thread
// writes watched index memory. One plain mutex guards the cache; the scans
// and conversions run unlocked, and the processor never calls into guest
// memory while it holds the mutex.
//
// The static routines read and rewrite guest index streams on the CPU: scans
// for the primitive-reset index, its replacement by the host's restart value,
// conversion of triangle fans, line loops and quad lists into lists and
// strips, splitting a stream into single primitives at reset indices, and the
// transforms that mask indices to 24 bits and swap them from the guest's byte
// order. Sources are the raw words of guest memory read as host words; reset
// indices and masks are given in that raw byte order. Destinations never
// overlap sources. The routines are pure and callable from any thread; none
// allocates except the range list, which only grows. The scans and
// replacements work in 16-byte blocks after a scalar head that aligns the
// source; a destination requested with the source's address modulo 16 is
// then aligned too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/graphics/shader.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/xenos.h"
#include "qel/memory/xmemory.h"

namespace qel::graphics {

class RegisterFile;
class SharedMemory;
class TraceWriter;

class PrimitiveProcessor {
 public:
  // What the host draw binds as its index buffer.
  enum class ProcessedIndexBufferType : std::uint32_t {
    // No index buffer: draw host_draw_vertex_count vertices.
    kNone = 0,
    // The guest's buffer at guest_index_base in shared memory, in
    // host_index_format, swapped by host_shader_index_endian in the vertex
    // shader.
    kGuestDMA = 1,
    // A buffer from RequestHostConvertedIndexBufferForCurrentFrame, by
    // host_index_buffer_handle.
    kHostConverted = 2,
    // The built-in buffer at byte offset host_index_buffer_handle; the guest
    // draw has no index buffer.
    kHostBuiltinForAuto = 3,
    // The built-in buffer at byte offset host_index_buffer_handle; the vertex
    // shader also reads the guest's indices at guest_index_base.
    kHostBuiltinForDMA = 4,
  };

  struct ProcessingResult {
    xenos::PrimitiveType guest_primitive_type;
    xenos::PrimitiveType host_primitive_type;
    Shader::HostVertexShaderType host_vertex_shader_type;
    xenos::TessellationMode tessellation_mode;
    // Guest indices after the clamp to the buffer's index count.
    std::uint32_t guest_draw_vertex_count;
    std::uint32_t host_draw_vertex_count;
    // An auto-indexed line loop drawn as a strip: the host vertex that must
    // fetch guest vertex 0; else 0.
    std::uint32_t line_loop_closing_index;
    ProcessedIndexBufferType index_buffer_type;
    // Aligned to the index size; 0 without a guest index buffer.
    std::uint32_t guest_index_base;
    xenos::IndexFormat host_index_format;
    xenos::Endian host_shader_index_endian;
    // Restart value 0xFFFF for 16-bit and 0xFFFFFFFF for 32-bit indices.
    bool host_primitive_reset_enabled;
    // The built-in buffer offset or the converted buffer's handle; SIZE_MAX
    // otherwise.
    std::size_t host_index_buffer_handle;
  };

  virtual ~PrimitiveProcessor();
  PrimitiveProcessor(const PrimitiveProcessor&) = delete;
  PrimitiveProcessor& operator=(const PrimitiveProcessor&) = delete;

  // Prepares the current draw; false (logged) when it must be skipped. The
  // result is written only on success.
  bool Process(ProcessingResult& result_out);
  // Whether a result came from the registers alone: a draw without guest
  // indices (no index buffer, or the built-in one), for which Process reads
  // no guest memory and makes nothing, so that it gives the same result
  // again for the same registers.
  static bool IsResultFromRegistersAlone(const ProcessingResult& result) {
    return result.index_buffer_type == ProcessedIndexBufferType::kNone ||
           result.index_buffer_type == ProcessedIndexBufferType::kHostBuiltinForAuto;
  }

  // The guest wrote [start, start + length): cached conversions of that
  // memory are dropped. Returns the range it no longer needs watched, or
  // (0, 0xFFFFFFFF) when nothing was dropped.
  std::pair<std::uint32_t, std::uint32_t> MemoryInvalidationCallback(
      std::uint32_t physical_address_start, std::uint32_t length, bool exact_range);
  static std::pair<std::uint32_t, std::uint32_t> MemoryInvalidationCallbackThunk(
      void* context_ptr, std::uint32_t physical_address_start, std::uint32_t length,
      bool exact_range);

  // Built-in buffer layout: the parts present and their byte offsets
  // (SIZE_MAX for a part that is not needed).
  static constexpr std::uint32_t kBuiltinExpansionPrimitivesAll = 0xFFFF;
  static constexpr std::uint32_t kBuiltinExpansionPrimitivesRectanglesOnly = 0x5555;
  static constexpr std::uint32_t kBuiltinFanTriangles = 65533;
  static constexpr std::uint32_t kBuiltinQuads = 16383;
  std::size_t builtin_ib_offset_vertex_expansion() const {
    return builtin_ib_offset_vertex_expansion_;
  }
  std::size_t builtin_ib_offset_triangle_fans_as_lists() const {
    return builtin_ib_offset_triangle_fans_as_lists_;
  }
  std::size_t builtin_ib_offset_quad_lists_as_triangle_lists() const {
    return builtin_ib_offset_quad_lists_as_triangle_lists_;
  }
  bool full_32bit_vertex_indices_used() const { return full_32bit_vertex_indices_used_; }
  bool convert_triangle_fans_to_lists() const { return convert_triangle_fans_to_lists_; }
  bool convert_line_loops_to_strips() const { return convert_line_loops_to_strips_; }
  bool convert_quad_lists_to_triangle_lists() const {
    return convert_quad_lists_to_triangle_lists_;
  }
  bool expand_point_sprites_in_vs() const { return expand_point_sprites_in_vs_; }
  bool expand_rectangle_lists_in_vs() const { return expand_rectangle_lists_in_vs_; }

  // Index transforms: one stateless operation applied to every index a
  // conversion writes.
  struct PassthroughIndexTransform {
    std::uint16_t operator()(std::uint16_t index) const { return index; }
    std::uint32_t operator()(std::uint32_t index) const { return index; }
  };
  struct To24NonSwappingIndexTransform {
    std::uint32_t operator()(std::uint32_t index) const { return index & 0x00FFFFFF; }
  };
  struct To24Swapping8In16IndexTransform {
    std::uint32_t operator()(std::uint32_t index) const {
      return xenos::GpuSwap(index, xenos::Endian::k8in16) & 0x00FFFFFF;
    }
  };
  struct To24Swapping8In32IndexTransform {
    std::uint32_t operator()(std::uint32_t index) const {
      return xenos::GpuSwap(index, xenos::Endian::k8in32) & 0x00FFFFFF;
    }
  };
  struct To24Swapping16In32IndexTransform {
    std::uint32_t operator()(std::uint32_t index) const {
      return xenos::GpuSwap(index, xenos::Endian::k16in32) & 0x00FFFFFF;
    }
  };

  // One primitive of a stream split at reset indices.
  struct SinglePrimitiveRange {
    // In indices from the start of the stream.
    std::uint32_t guest_offset;
    std::uint32_t guest_index_count;
    std::uint32_t host_index_count;
    bool operator==(const SinglePrimitiveRange&) const = default;
  };
  // Host indices of one primitive of `guest_index_count` indices.
  using HostIndexCountRule = std::uint32_t (*)(std::uint32_t guest_index_count);

  static constexpr std::uint32_t GetTriangleFanListIndexCount(std::uint32_t count) {
    return count < 3 ? 0 : 3 * count - 6;
  }
  static constexpr std::uint32_t GetLineLoopStripIndexCount(std::uint32_t count) {
    return count < 2 ? 0 : count + 1;
  }
  static constexpr std::uint32_t GetQuadListTriangleListIndexCount(std::uint32_t count) {
    return (count / 4) * 6;
  }

  // Whether some index equals the reset index (32-bit: index & mask).
  // Stops at the first match.
  static bool IsResetUsed(const std::uint16_t* source, std::uint32_t count,
                          std::uint16_t reset_index);
  static bool IsResetUsed(const std::uint32_t* source, std::uint32_t count,
                          std::uint32_t reset_index, std::uint32_t mask);
  // Whether the reset index occurs and, for a reset index other than
  // 0xFFFF, whether 0xFFFF occurs as a real index (always false for 0xFFFF).
  static void Get16BitResetIndexUsage(const std::uint16_t* source, std::uint32_t count,
                                      std::uint16_t reset_index, bool& is_reset_index_used,
                                      bool& is_ffff_used_as_vertex_index);

  // The reset index becomes 0xFFFF; other indices are copied.
  static void ReplaceResetIndex16To16(std::uint16_t* dest, const std::uint16_t* source,
                                      std::uint32_t count, std::uint16_t reset_index);
  // The reset index becomes 0xFFFFFFFF; other indices are zero-extended.
  static void ReplaceResetIndex16To24(std::uint32_t* dest, const std::uint16_t* source,
                                      std::uint32_t count, std::uint16_t reset_index);
  // With m = index & mask: 0xFFFFFFFF when m equals the reset index, else m
  // swapped by the endian mode.
  template <xenos::Endian kEndian>
  static void ReplaceResetIndex32To24(std::uint32_t* dest, const std::uint32_t* source,
                                      std::uint32_t count, std::uint32_t reset_index,
                                      std::uint32_t mask);

  // Single-primitive conversions; `count` source indices. Fans of fewer than
  // 3 and loops of fewer than 2 write nothing; indices after the last whole
  // quad are ignored.
  template <typename Index, typename Transform>
  static void TriangleFanToList(Index* dest, const Index* source, std::uint32_t count,
                                const Transform& transform);
  template <typename Index, typename Transform>
  static void LineLoopToStrip(Index* dest, const Index* source, std::uint32_t count,
                              const Transform& transform);
  template <typename Index, typename Transform>
  static void QuadListToTriangleList(Index* dest, const Index* source, std::uint32_t count,
                                     const Transform& transform);

  // Splits the stream at reset indices and appends each segment whose host
  // count (by the rule) is not 0 to `ranges`; returns the total host count.
  static std::uint32_t GetMultiPrimitiveHostIndexCountAndRanges(
      HostIndexCountRule host_index_count_rule, const std::uint16_t* source, std::uint32_t count,
      std::uint16_t reset_index, std::vector<SinglePrimitiveRange>& ranges);
  static std::uint32_t GetMultiPrimitiveHostIndexCountAndRanges(
      HostIndexCountRule host_index_count_rule, const std::uint32_t* source, std::uint32_t count,
      std::uint32_t reset_index, std::uint32_t mask, std::vector<SinglePrimitiveRange>& ranges);

  // Converts each range by the single-primitive conversion of the guest type
  // (quad list, line loop, triangle fan), writing the ranges one after the
  // other; other types write nothing.
  template <typename Index, typename Transform>
  static void ConvertSinglePrimitiveRanges(Index* dest, const Index* source,
                                           xenos::PrimitiveType source_primitive_type,
                                           const Transform& transform,
                                           const SinglePrimitiveRange* ranges_begin,
                                           const SinglePrimitiveRange* ranges_end);

 protected:
  PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                     TraceWriter& trace_writer, SharedMemory& shared_memory);

  // Decides the conversions from the host's capabilities and the force
  // settings and builds the built-in index buffer if any part is needed.
  // False when the backend cannot make the buffer.
  bool InitializeCommon(bool full_32bit_vertex_indices_supported, bool triangle_fans_supported,
                        bool line_loops_supported, bool quad_lists_supported,
                        bool point_sprites_supported_without_vs_expansion,
                        bool rectangle_lists_supported_without_vs_expansion);
  void ShutdownCommon();
  // Empties the conversion cache; its host buffers live only for the frame.
  void ClearPerFrameCache();

  // The backend creates a host index buffer of size_bytes and calls
  // fill_callback once with CPU-writable memory of that size, whose contents
  // become the buffer's. False on any failure.
  virtual bool InitializeBuiltinIndexBuffer(std::size_t size_bytes,
                                            std::function<void(void*)> fill_callback) = 0;
  // CPU-writable memory for index_count indices of the format (aligned to
  // the index size) valid until the end of the frame, and the handle the
  // backend binds it by; null on failure. With coalign_for_simd the address
  // modulo 16 equals coalignment_original_address modulo 16.
  virtual void* RequestHostConvertedIndexBufferForCurrentFrame(
      xenos::IndexFormat format, std::uint32_t index_count, bool coalign_for_simd,
      std::uint32_t coalignment_original_address, std::size_t& backend_handle_out) = 0;

 private:
  // A cached conversion's identity: one 64-bit value.
  struct CacheKey {
    // Bits 0-31 base, 32-47 count (0 = inactive), 48 32-bit indices, 49-50
    // endian, 51 reset taken into account, 52-57 the guest primitive type of
    // a primitive conversion, 58 the 24-bit masking conversion.
    std::uint64_t key = 0;

    CacheKey() = default;
    CacheKey(std::uint32_t base, std::uint32_t count, xenos::IndexFormat format,
             xenos::Endian endian, bool primitive_reset,
             xenos::PrimitiveType conversion_guest_primitive_type = xenos::PrimitiveType::kNone,
             bool convert_to_24bit = false);
    std::uint32_t base() const { return std::uint32_t(key); }
    std::uint32_t count() const { return std::uint32_t(key >> 32) & 0xFFFF; }
    bool is_32bit() const { return ((key >> 48) & 1) != 0; }
    // Bytes of guest memory the key covers.
    std::uint32_t GetSizeBytes() const { return count() << (is_32bit() ? 2 : 1); }
    bool operator==(const CacheKey& other) const { return key == other.key; }
    struct Hasher {
      std::size_t operator()(const CacheKey& key) const;
    };
  };

  // The cached part of a ProcessingResult.
  struct CachedResult {
    std::uint32_t host_draw_vertex_count = 0;
    ProcessedIndexBufferType index_buffer_type = ProcessedIndexBufferType::kNone;
    xenos::IndexFormat host_index_format = xenos::IndexFormat::kInt16;
    xenos::Endian host_shader_index_endian = xenos::Endian::kNone;
    bool host_primitive_reset_enabled = false;
    std::size_t host_index_buffer_handle = SIZE_MAX;
  };

  static constexpr std::uint32_t kCacheBucketSizeBytesLog2 = 18;
  static constexpr std::uint32_t kCacheBucketCount = std::uint32_t(1) << (29 - 18);

  struct CacheEntry {
    // Per bucket slot (0: the base's bucket, 1: the next), the previous and
    // next entry of that bucket's list; SIZE_MAX = none. A free entry keeps
    // the next free entry in bucket_links[0][1].
    std::size_t bucket_links[2][2];
    CacheKey key;
    CachedResult result;
  };

  // The lookup (constructor) and the store (destructor) of one cached
  // result.
  class CacheTransaction {
   public:
    enum class State { kNone, kStore, kFound };
    CacheTransaction(PrimitiveProcessor& processor, CacheKey key);
    ~CacheTransaction();
    CacheTransaction(const CacheTransaction&) = delete;
    CacheTransaction& operator=(const CacheTransaction&) = delete;
    // The cached result when found.
    const CachedResult* GetFoundResult() const {
      return state_ == State::kFound ? &result_ : nullptr;
    }
    void SetNewResult(const CachedResult& result) {
      result_ = result;
      state_ = State::kStore;
    }

   private:
    PrimitiveProcessor& processor_;
    CacheKey key_;
    CachedResult result_;
    State state_ = State::kNone;
    // The invalidation generation at the lookup: a guest write since then
    // keeps the result out of the cache.
    std::uint64_t generation_ = 0;
  };

  // The index-buffer paths of Process (conversion, reset replacement,
  // 24-bit masking) over `count` guest indices at `base`; false fails the
  // draw.
  bool ProcessGuestIndices(xenos::PrimitiveType guest_primitive_type,
                           xenos::PrimitiveType host_primitive_type,
                           Shader::HostVertexShaderType vertex_shader_type,
                           bool adaptive_tessellation, xenos::IndexFormat format,
                           xenos::Endian endian, std::uint32_t base, std::uint32_t size,
                           std::uint32_t count, CachedResult& result);

  std::size_t& GetLink(std::size_t entry_index, std::uint32_t bucket, std::uint32_t direction);
  void LinkCacheEntry(std::size_t entry_index);
  void UnlinkCacheEntry(std::size_t entry_index);
  void ClearCacheLocked();

  const RegisterFile& register_file_;
  memory::Memory& memory_;
  TraceWriter& trace_writer_;
  SharedMemory& shared_memory_;

  bool full_32bit_vertex_indices_used_ = false;
  bool convert_triangle_fans_to_lists_ = false;
  bool convert_line_loops_to_strips_ = false;
  bool convert_quad_lists_to_triangle_lists_ = false;
  bool expand_point_sprites_in_vs_ = false;
  bool expand_rectangle_lists_in_vs_ = false;

  std::size_t builtin_ib_offset_vertex_expansion_ = SIZE_MAX;
  std::size_t builtin_ib_offset_triangle_fans_as_lists_ = SIZE_MAX;
  std::size_t builtin_ib_offset_quad_lists_as_triangle_lists_ = SIZE_MAX;

  // Reused by every draw.
  std::vector<SinglePrimitiveRange> single_primitive_ranges_;

  // The conversion cache, all guarded by cache_mutex_.
  std::mutex cache_mutex_;
  std::vector<CacheEntry> cache_entries_;
  std::size_t cache_entry_first_free_ = SIZE_MAX;
  std::unordered_map<CacheKey, std::size_t, CacheKey::Hasher> cache_map_;
  // The head entry of each 256 KB bucket, valid while its bit is set.
  std::size_t cache_bucket_heads_[kCacheBucketCount];
  std::uint64_t cache_bucket_bitmap_[kCacheBucketCount / 64] = {};
  // Bit i set while word i of the bitmap is not zero.
  std::uint32_t cache_bucket_summary_ = 0;
  std::uint64_t cache_invalidation_generation_ = 0;

  // Registered at the first cache miss, until ShutdownCommon. Written on the
  // GPU command thread only.
  memory::Memory::InvalidationCallbackHandle memory_invalidation_callback_handle_ = nullptr;
};

}  // namespace qel::graphics
