// The draw path of PrimitiveProcessor: the host primitive and index buffer
// choice, the built-in index buffer and the per-frame conversion cache.

#include "qel/graphics/primitive_processor.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "graphics/shared_memory.h"
#include "qel/core/assert.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/trace_writer.h"
#include "qel/memory/address_layout.h"

// These three switches are ORed with missing host support in InitializeCommon, so setting one can
// add a conversion but clearing it can't remove one the host needs. They are read there and not
// per draw, so a later change has no effect until initialization runs again.
QEL_DEFINE_BOOL(force_convert_line_loops_to_strips, false, "GPU",
                "Force convert line loops to strips");
QEL_DEFINE_BOOL(force_convert_quad_lists_to_triangle_lists, false, "GPU",
                "Force convert quad lists to triangle lists");
QEL_DEFINE_BOOL(force_convert_triangle_fans_to_lists, false, "GPU",
                "Force convert triangle fans to lists");
// Read in every CacheTransaction. Draws with fewer indices than this are converted anew each time
// instead of being looked up and stored. With 0, a draw of at least one index is cached.
QEL_DEFINE_INT32(primitive_processor_cache_min_indices, 0, "GPU",
                 "Minimum indices for primitive processor cache")
    .range(0, 1000000);

namespace qel::graphics {

namespace {

using PrimitiveType = xenos::PrimitiveType;
using Endian = xenos::Endian;
using IndexFormat = xenos::IndexFormat;
using HostVertexShaderType = Shader::HostVertexShaderType;

constexpr std::uint32_t kPhysicalSize = memory::kPhysicalMemorySize;
// Marks the end of a bucket list, an empty free list and a built-in index buffer section that
// wasn't created. Zero can't serve, as it is a valid entry index and a valid byte offset.
constexpr std::size_t kNoEntry = SIZE_MAX;

// The 24 meaningful bits of a 32-bit index as they lie in the raw word of
// each guest byte order.
std::uint32_t Index24Mask(Endian endian) { return xenos::GpuSwap(0x00FFFFFF, endian); }

// Types whose primitives a reset index can separate.
bool IsResetApplicable(PrimitiveType type) {
  // List types fall to the default: their primitives have a fixed vertex count, so the register's
  // reset enable bit is ignored for them. Quad strips and polygons count as resettable here,
  // although Process rejects both before any index is looked at.
  switch (type) {
    case PrimitiveType::kLineStrip:
    case PrimitiveType::kTriangleFan:
    case PrimitiveType::kTriangleStrip:
    case PrimitiveType::kLineLoop:
    case PrimitiveType::kQuadStrip:
    case PrimitiveType::kPolygon:
      return true;
    default:
      return false;
  }
}

// Turns the run-time byte order into a template argument, so that the swap is fixed for the whole
// loop over the indices. A caller that wants the reset index replaced but the guest byte order
// kept passes kNone, whatever the real order is.
void ReplaceResetIndex32To24ByEndian(std::uint32_t* dest, const std::uint32_t* source,
                                     std::uint32_t count, std::uint32_t reset_index,
                                     std::uint32_t mask, Endian endian) {
  switch (endian) {
    case Endian::kNone:
      PrimitiveProcessor::ReplaceResetIndex32To24<Endian::kNone>(dest, source, count, reset_index,
                                                                 mask);
      break;
    case Endian::k8in16:
      PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k8in16>(dest, source, count, reset_index,
                                                                  mask);
      break;
    case Endian::k8in32:
      PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k8in32>(dest, source, count, reset_index,
                                                                  mask);
      break;
    case Endian::k16in32:
      PrimitiveProcessor::ReplaceResetIndex32To24<Endian::k16in32>(dest, source, count, reset_index,
                                                                   mask);
      break;
  }
}

// One index width covers source and destination, so conversion never widens. The ranges must have
// been built from the same source indices, and dest must have room for the sum of their host index
// counts.
template <typename Index, typename Transform>
void ConvertRanges(void* dest, const void* source, PrimitiveType type, const Transform& transform,
                   const std::vector<PrimitiveProcessor::SinglePrimitiveRange>& ranges) {
  PrimitiveProcessor::ConvertSinglePrimitiveRanges(
      static_cast<Index*>(dest), static_cast<const Index*>(source), type, transform, ranges.data(),
      ranges.data() + ranges.size());
}

}  // namespace

// Packs the lookup parameters into one integer: base in bits 0 to 31, count in 32 to 47, format in
// 48, byte order in 49 and 50, reset in 51, primitive type in 52 to 57, the 24-bit flag in 58.
// With 6 32-bit indices at 0x1000 and the other fields zero, the key is 0x0001000600001000. A new
// field needs bits of its own, or different conversions would share an entry.
PrimitiveProcessor::CacheKey::CacheKey(std::uint32_t base, std::uint32_t count, IndexFormat format,
                                       Endian endian, bool primitive_reset,
                                       PrimitiveType conversion_guest_primitive_type,
                                       bool convert_to_24bit) {
  key = std::uint64_t(base) | (std::uint64_t(count & 0xFFFF) << 32) |
        (std::uint64_t(format == IndexFormat::kInt32) << 48) |
        (std::uint64_t(std::uint32_t(endian) & 3) << 49) | (std::uint64_t(primitive_reset) << 51) |
        (std::uint64_t(std::uint32_t(conversion_guest_primitive_type) & 0x3F) << 52) |
        (std::uint64_t(convert_to_24bit) << 58);
}

std::size_t PrimitiveProcessor::CacheKey::Hasher::operator()(const CacheKey& cache_key) const {
  return std::hash<std::uint64_t>()(cache_key.key);
}

PrimitiveProcessor::PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                                       TraceWriter& trace_writer, SharedMemory& shared_memory)
    : register_file_(register_file),
      memory_(memory),
      trace_writer_(trace_writer),
      shared_memory_(shared_memory) {
  cache_map_.max_load_factor(1.0f);
  std::fill(std::begin(cache_bucket_heads_), std::end(cache_bucket_heads_), kNoEntry);
}

PrimitiveProcessor::~PrimitiveProcessor() { ShutdownCommon(); }

// Fixes which guest primitives need converting and lays out one built-in index buffer for the
// conversions that don't depend on guest indices. The decisions must be in place before the first
// Process call, which reads both the flags and the section offsets. If nothing needs the buffer,
// initialization succeeds without creating one.
bool PrimitiveProcessor::InitializeCommon(bool full_32bit_vertex_indices_supported,
                                          bool triangle_fans_supported, bool line_loops_supported,
                                          bool quad_lists_supported,
                                          bool point_sprites_supported_without_vs_expansion,
                                          bool rectangle_lists_supported_without_vs_expansion) {
  full_32bit_vertex_indices_used_ = full_32bit_vertex_indices_supported;
  convert_triangle_fans_to_lists_ =
      !triangle_fans_supported || QEL_FLAG(force_convert_triangle_fans_to_lists);
  convert_line_loops_to_strips_ =
      !line_loops_supported || QEL_FLAG(force_convert_line_loops_to_strips);
  convert_quad_lists_to_triangle_lists_ =
      !quad_lists_supported || QEL_FLAG(force_convert_quad_lists_to_triangle_lists);
  expand_point_sprites_in_vs_ = !point_sprites_supported_without_vs_expansion;
  expand_rectangle_lists_in_vs_ = !rectangle_lists_supported_without_vs_expansion;

  std::size_t size = 0;
  builtin_ib_offset_vertex_expansion_ = kNoEntry;
  builtin_ib_offset_triangle_fans_as_lists_ = kNoEntry;
  builtin_ib_offset_quad_lists_as_triangle_lists_ = kNoEntry;
  std::uint32_t expansion_primitives = 0;
  if (expand_point_sprites_in_vs_ || expand_rectangle_lists_in_vs_) {
    // A point sprite takes one guest index and a rectangle three, so the same draw can need three
    // times as many expanded primitives for points. The larger count is therefore used whenever
    // points are expanded, and the rectangles share that section.
    expansion_primitives = expand_point_sprites_in_vs_ ? kBuiltinExpansionPrimitivesAll
                                                       : kBuiltinExpansionPrimitivesRectanglesOnly;
    // This section comes first because its indices are 32 bits wide: it starts at offset 0 and its
    // size is a multiple of 4. The 16-bit sections after it need only 2-byte alignment. Two
    // primitives would take 2 * 5 * 4 - 4 = 36 bytes, which is nine indices.
    builtin_ib_offset_vertex_expansion_ = size;
    // Four indices per primitive and a reset index between two.
    size += std::size_t(expansion_primitives) * 5 * sizeof(std::uint32_t) - sizeof(std::uint32_t);
  }
  if (convert_triangle_fans_to_lists_) {
    builtin_ib_offset_triangle_fans_as_lists_ = size;
    size += std::size_t(kBuiltinFanTriangles) * 3 * sizeof(std::uint16_t);
  }
  if (convert_quad_lists_to_triangle_lists_) {
    builtin_ib_offset_quad_lists_as_triangle_lists_ = size;
    size += std::size_t(kBuiltinQuads) * 6 * sizeof(std::uint16_t);
  }
  if (size == 0) {
    return true;
  }
  // The section offsets have to be final before this call, as the fill function reads them to find
  // where to write and which sections to skip.
  const bool created = InitializeBuiltinIndexBuffer(size, [this, expansion_primitives](void* data) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    if (builtin_ib_offset_vertex_expansion_ != kNoEntry) {
      auto* out = reinterpret_cast<std::uint32_t*>(bytes + builtin_ib_offset_vertex_expansion_);
      // Writes 0 1 2 3, a reset, 4 5 6 7, and so on. Dividing such an index by 4 gives the guest
      // primitive and the remainder gives the corner. The reset keeps neighbouring strips from
      // being joined.
      for (std::uint32_t i = 0; i < expansion_primitives; ++i) {
        if (i != 0) *out++ = 0xFFFFFFFF;
        for (std::uint32_t corner = 0; corner < 4; ++corner) *out++ = 4 * i + corner;
      }
    }
    if (builtin_ib_offset_triangle_fans_as_lists_ != kNoEntry) {
      auto* out =
          reinterpret_cast<std::uint16_t*>(bytes + builtin_ib_offset_triangle_fans_as_lists_);
      // The hub, vertex 0, goes last: the triangles are 1 2 0, then 2 3 0, then 3 4 0. Since
      // triangles are in fan order, a shorter fan draws from a prefix of the same data.
      for (std::uint32_t k = 1; k <= kBuiltinFanTriangles; ++k) {
        *out++ = std::uint16_t(k);
        *out++ = std::uint16_t(k + 1);
        *out++ = 0;
      }
    }
    if (builtin_ib_offset_quad_lists_as_triangle_lists_ != kNoEntry) {
      auto* out =
          reinterpret_cast<std::uint16_t*>(bytes + builtin_ib_offset_quad_lists_as_triangle_lists_);
      // Splits each quad along the diagonal between its corners 0 and 2. Quad 1 starts at vertex 4
      // and becomes 4 5 6 and 4 6 7. As with fans, a shorter draw uses a prefix.
      for (std::uint32_t q = 0; q < kBuiltinQuads; ++q) {
        const std::uint16_t first = std::uint16_t(4 * q);
        for (std::uint32_t corner : {0u, 1u, 2u, 0u, 2u, 3u})
          *out++ = std::uint16_t(first + corner);
      }
    }
  });
  if (!created) {
    ShutdownCommon();
    return false;
  }
  return true;
}

// The callback handle tells whether there is anything to undo. It is registered before the first
// result can be stored, so a null handle means an empty cache. That also makes a second call
// harmless, such as the destructor's after a failed initialization.
void PrimitiveProcessor::ShutdownCommon() {
  if (memory_invalidation_callback_handle_ == nullptr) {
    return;
  }
  {
    std::lock_guard lock(cache_mutex_);
    ClearCacheLocked();
    // The free list runs through cache_entries_, which is emptied below. A head left in place
    // would make a later store index past the end of the vector.
    cache_entry_first_free_ = kNoEntry;
  }
  // The mutex is released for this call. The invalidation callback runs under the global critical
  // region and then takes the mutex, so holding the mutex while entering guest memory code would
  // reverse that order and could deadlock.
  memory_.UnregisterPhysicalMemoryInvalidationCallback(memory_invalidation_callback_handle_);
  memory_invalidation_callback_handle_ = nullptr;
  // The entry storage goes last, once no callback can be walking it. Callbacks that came in
  // between found the bitmap and the map already empty.
  std::lock_guard lock(cache_mutex_);
  cache_entries_.clear();
  cache_entries_.shrink_to_fit();
}

// Cached results hold handles of converted index buffers that were requested for the current
// frame. They have to be dropped before those buffers are reused, or a later draw would take its
// indices from other data.
void PrimitiveProcessor::ClearPerFrameCache() {
  if (memory_invalidation_callback_handle_ == nullptr) {
    return;
  }
  std::lock_guard lock(cache_mutex_);
  ClearCacheLocked();
}

// The caller must hold cache_mutex_. The bucket heads keep their old values, which does no harm
// because LinkCacheEntry ignores the head of a bucket whose bitmap bit is clear.
void PrimitiveProcessor::ClearCacheLocked() {
  for (const auto& [key, entry_index] : cache_map_) {
    // A free entry is in no bucket, so its first next link is reused to chain the free list.
    // Freeing entry 3 and then entry 5 gives the chain 5, 3, followed by whatever was free before.
    cache_entries_[entry_index].bucket_links[0][1] = cache_entry_first_free_;
    cache_entry_first_free_ = entry_index;
  }
  cache_map_.clear();
  std::fill(std::begin(cache_bucket_bitmap_), std::end(cache_bucket_bitmap_), 0);
  cache_bucket_summary_ = 0;
  // Conversions that were being computed belong to the old frame.
  ++cache_invalidation_generation_;
}

// An entry can lie in the lists of two adjacent buckets and has a pair of links for each. The
// bucket its base address falls in uses slot 0 and the following one slot 1. For an entry based in
// bucket 7 that runs into bucket 8, asking for bucket 8 yields slot 1. Direction 0 is the previous
// entry and 1 the next. The bucket must be one the entry touches, since any other would also map
// to slot 1.
std::size_t& PrimitiveProcessor::GetLink(std::size_t entry_index, std::uint32_t bucket,
                                         std::uint32_t direction) {
  CacheEntry& entry = cache_entries_[entry_index];
  const std::uint32_t slot = (entry.key.base() >> kCacheBucketSizeBytesLog2) == bucket ? 0 : 1;
  return entry.bucket_links[slot][direction];
}

// Puts the entry at the front of the list of each bucket its bytes touch. The key must be set
// beforehand, because the buckets and the link slots are both derived from it. The caller holds
// cache_mutex_.
void PrimitiveProcessor::LinkCacheEntry(std::size_t entry_index) {
  const CacheKey key = cache_entries_[entry_index].key;
  const std::uint32_t bucket_first = key.base() >> kCacheBucketSizeBytesLog2;
  // Taken from the last byte rather than the end address, so that indices ending exactly at a
  // bucket boundary aren't linked into the next bucket. The size must not be zero here, and keys
  // with a zero count are never stored.
  const std::uint32_t bucket_last =
      (key.base() + key.GetSizeBytes() - 1) >> kCacheBucketSizeBytesLog2;
  // A third bucket would share slot 1 with the second and overwrite its links, which would corrupt
  // both lists.
  QEL_ASSERT(bucket_last - bucket_first <= 1,
             "Cache entries only store list links within two buckets");
  for (std::uint32_t bucket = bucket_first; bucket <= bucket_last; ++bucket) {
    std::uint64_t& bitmap_word = cache_bucket_bitmap_[bucket >> 6];
    const std::uint64_t bucket_bit = std::uint64_t(1) << (bucket & 63);
    // The bitmap decides whether the stored head means anything. After ClearCacheLocked the heads
    // still name entries that are now free, and following one would tie the free list into this
    // bucket.
    const std::size_t head = (bitmap_word & bucket_bit) ? cache_bucket_heads_[bucket] : kNoEntry;
    GetLink(entry_index, bucket, 0) = kNoEntry;
    GetLink(entry_index, bucket, 1) = head;
    if (head != kNoEntry) {
      GetLink(head, bucket, 0) = entry_index;
    }
    cache_bucket_heads_[bucket] = entry_index;
    bitmap_word |= bucket_bit;
    // Two levels keep invalidation short. Bucket 130 is bit 2 of bitmap word 2, and bit 2 of the
    // summary says that word 2 is not zero.
    cache_bucket_summary_ |= std::uint32_t(1) << (bucket >> 6);
  }
}

// Undoes LinkCacheEntry in both buckets and clears the bitmap and summary bits that no longer have
// entries behind them. The entry's key must still be intact, and the map and the free list are
// left to the caller. Requires cache_mutex_.
void PrimitiveProcessor::UnlinkCacheEntry(std::size_t entry_index) {
  const CacheKey key = cache_entries_[entry_index].key;
  const std::uint32_t bucket_first = key.base() >> kCacheBucketSizeBytesLog2;
  const std::uint32_t bucket_last =
      (key.base() + key.GetSizeBytes() - 1) >> kCacheBucketSizeBytesLog2;
  for (std::uint32_t bucket = bucket_first; bucket <= bucket_last; ++bucket) {
    const std::size_t previous = GetLink(entry_index, bucket, 0);
    const std::size_t next = GetLink(entry_index, bucket, 1);
    if (previous != kNoEntry) {
      GetLink(previous, bucket, 1) = next;
    } else {
      cache_bucket_heads_[bucket] = next;
    }
    if (next != kNoEntry) {
      GetLink(next, bucket, 0) = previous;
    }
    // A set bitmap bit promises a non-empty list, and a set summary bit a non-zero word. Both
    // promises are restored here, before the mutex is released.
    if (cache_bucket_heads_[bucket] == kNoEntry) {
      std::uint64_t& bitmap_word = cache_bucket_bitmap_[bucket >> 6];
      bitmap_word &= ~(std::uint64_t(1) << (bucket & 63));
      if (bitmap_word == 0) {
        cache_bucket_summary_ &= ~(std::uint32_t(1) << (bucket >> 6));
      }
    }
  }
}

// Looks the key up at once and, on a miss, prepares for the result to be stored by the destructor.
// It must be constructed before the guest indices are read, so that a write during the conversion
// is noticed through the generation counter.
PrimitiveProcessor::CacheTransaction::CacheTransaction(PrimitiveProcessor& processor, CacheKey key)
    : processor_(processor), key_(key) {
  const std::int32_t min_indices = QEL_FLAG(primitive_processor_cache_min_indices);
  if (min_indices < 0 || key_.count() < std::uint32_t(min_indices)) {
    // The default key has a count of zero, which marks the transaction as uncached: no lookup here
    // and no store in the destructor. Callers need no separate path for small draws.
    key_ = CacheKey();
  }
  if (key_.count() == 0) {
    return;
  }
  {
    std::lock_guard lock(processor_.cache_mutex_);
    auto found = processor_.cache_map_.find(key_);
    if (found != processor_.cache_map_.end()) {
      // The result is taken while the mutex is held, since an invalidation may free the entry
      // right after it is released.
      result_ = processor_.cache_entries_[found->second].result;
      state_ = State::kFound;
      return;
    }
    // Remembered under the same lock as the failed lookup. An invalidation from here on changes
    // the counter, and the destructor then discards the result.
    generation_ = processor_.cache_invalidation_generation_;
  }
  // Outside the mutex: guest memory takes the global critical region, under
  // which it calls back into the processor.
  if (processor_.memory_invalidation_callback_handle_ == nullptr) {
    // Registered on the first miss rather than at initialization, so a processor that never caches
    // anything never receives callbacks.
    processor_.memory_invalidation_callback_handle_ =
        processor_.memory_.RegisterPhysicalMemoryInvalidationCallback(
            MemoryInvalidationCallbackThunk, &processor_);
  }
  // Has to come before the caller reads the indices. Were the range watched only when the result
  // is stored, a write between reading and storing would go unseen and leave an outdated entry.
  processor_.memory_.EnablePhysicalMemoryAccessCallbacks(key_.base(), key_.GetSizeBytes(), true,
                                                         false);
}

// Stores the result only if the caller supplied one. Callers that return early because no host
// buffer could be obtained leave nothing in the cache, so the next identical draw tries again.
PrimitiveProcessor::CacheTransaction::~CacheTransaction() {
  if (key_.count() == 0 || state_ != State::kStore) {
    return;
  }
  std::lock_guard lock(processor_.cache_mutex_);
  // A guest write since the lookup may have changed the data the result was
  // made from after it was read.
  if (generation_ != processor_.cache_invalidation_generation_) {
    return;
  }
  // Freed entries are taken before the vector grows. Lists and map refer to entries by index and
  // not by pointer, so growth that moves the storage doesn't break them.
  std::size_t entry_index = processor_.cache_entry_first_free_;
  if (entry_index != kNoEntry) {
    processor_.cache_entry_first_free_ = processor_.cache_entries_[entry_index].bucket_links[0][1];
  } else {
    entry_index = processor_.cache_entries_.size();
    processor_.cache_entries_.emplace_back();
  }
  CacheEntry& entry = processor_.cache_entries_[entry_index];
  // A recycled entry still carries its free list link and the links of its former buckets. It is
  // reset only after the next free index was read from it above.
  entry = CacheEntry();
  entry.key = key_;
  entry.result = result_;
  // The entry must have its key by now, since linking works out the buckets from it. The list and
  // the map are updated under one lock, so an invalidation finds the entry in both or in neither.
  processor_.LinkCacheEntry(entry_index);
  processor_.cache_map_.emplace(key_, entry_index);
}

std::pair<std::uint32_t, std::uint32_t> PrimitiveProcessor::MemoryInvalidationCallbackThunk(
    void* context_ptr, std::uint32_t physical_address_start, std::uint32_t length,
    bool exact_range) {
  return static_cast<PrimitiveProcessor*>(context_ptr)
      ->MemoryInvalidationCallback(physical_address_start, length, exact_range);
}

// Drops the cached results whose indices overlap the written range and returns a range as its
// start and length. It is entered with the global critical region held and takes cache_mutex_
// second, an order that other code using both has to follow.
std::pair<std::uint32_t, std::uint32_t> PrimitiveProcessor::MemoryInvalidationCallback(
    std::uint32_t physical_address_start, std::uint32_t length, bool exact_range) {
  if (length == 0 || physical_address_start >= kPhysicalSize) {
    return {0, 0xFFFFFFFF};
  }
  std::uint32_t start = physical_address_start;
  // Clamping the length first keeps the sum from overflowing or passing the end of physical
  // memory. The end is exclusive.
  std::uint32_t end = start + std::min(length, kPhysicalSize - start);
  if (!exact_range) {
    // When the caller accepts a wider range, it is extended to 256 KB boundaries, so that one
    // callback covers neighbouring writes too. A write of 0x1000 bytes at 0x50000 becomes 0x40000
    // to 0x80000: the start is rounded down, and 0x51000 + 0x3FFFF = 0x90FFF is cut to 0x80000.
    start &= 0x1FFC0000;
    end = (end + 0x3FFFF) & 0x7FFC0000;
  }
  bool removed_any = false;
  std::lock_guard lock(cache_mutex_);
  // Advances even if no entry is removed below. A conversion in progress isn't in the lists yet,
  // and this counter is what tells its transaction that the source may have changed.
  ++cache_invalidation_generation_;
  const std::uint32_t bucket_first = start >> kCacheBucketSizeBytesLog2;
  const std::uint32_t bucket_last = (end - 1) >> kCacheBucketSizeBytesLog2;
  // Iterates over a copy of the summary, as unlinking may clear bits of the member. The expression
  // summary & (summary - 1) removes the lowest set bit on each pass.
  for (std::uint32_t summary = cache_bucket_summary_; summary != 0; summary &= summary - 1) {
    const std::uint32_t word_index = std::uint32_t(std::countr_zero(summary));
    if ((word_index + 1) * 64 <= bucket_first || word_index * 64 > bucket_last) {
      continue;
    }
    for (std::uint64_t word = cache_bucket_bitmap_[word_index]; word != 0; word &= word - 1) {
      const std::uint32_t bucket = word_index * 64 + std::uint32_t(std::countr_zero(word));
      if (bucket < bucket_first || bucket > bucket_last) {
        continue;
      }
      // The bit may have been cleared by a removal from an earlier bucket.
      if (!(cache_bucket_bitmap_[word_index] & (std::uint64_t(1) << (bucket & 63)))) {
        continue;
      }
      std::size_t entry_index = cache_bucket_heads_[bucket];
      while (entry_index != kNoEntry) {
        // Read before the entry is freed, because freeing reuses the first next link for the free
        // list, and the walk would then wander into free entries.
        const std::size_t next = GetLink(entry_index, bucket, 1);
        const CacheKey key = cache_entries_[entry_index].key;
        const std::uint32_t entry_end = key.base() + key.GetSizeBytes();
        // Both ranges have exclusive ends, so entries that merely touch the written range are
        // kept: indices occupying 0x100 to 0x10C survive a write that starts at 0x10C. Sharing a
        // bucket is not enough to be removed.
        if (key.base() < end && entry_end > start) {
          cache_map_.erase(key);
          // Leaves both of the entry's buckets, so one reaching into the next bucket isn't met
          // again there. The key has to stay in the entry until this is done.
          UnlinkCacheEntry(entry_index);
          cache_entries_[entry_index].bucket_links[0][1] = cache_entry_first_free_;
          cache_entry_first_free_ = entry_index;
          removed_any = true;
        }
        entry_index = next;
      }
    }
  }
  // With no overlap the result is the widest range, not the one searched. The caller is thus not
  // confined to the 256 KB block that was just found to hold nothing.
  if (!removed_any) {
    return {0, 0xFFFFFFFF};
  }
  return {start, end - start};
}

// Decides how the current draw is issued, in three steps: the host primitive and shader type, then
// the index source, then the copy into result_out. Every failure returns before that copy, so
// result_out is left untouched and the draw should be skipped.
bool PrimitiveProcessor::Process(ProcessingResult& result_out) {
  const RegisterFile& regs = register_file_;
  // One register describes the draw. The value 0x00060084, for example, means primitive type 4,
  // index source 2, 16-bit indices and 6 vertices. The count has 16 bits, so a draw has at most
  // 65535 indices, which also fits the count field of CacheKey.
  const std::uint32_t draw_initiator = regs[VGT_DRAW_INITIATOR];
  const auto guest_primitive_type = PrimitiveType(draw_initiator & 0x3F);
  // Source 0 reads an index buffer from guest memory and 2 numbers the vertices automatically. The
  // other values are rejected further down.
  const std::uint32_t source_select = (draw_initiator >> 6) & 3;
  const std::uint32_t major_mode = (draw_initiator >> 8) & 3;
  const IndexFormat guest_index_format =
      (draw_initiator >> 11) & 1 ? IndexFormat::kInt32 : IndexFormat::kInt16;
  std::uint32_t index_count = draw_initiator >> 16;
  const auto tessellation_mode = xenos::TessellationMode(regs[VGT_HOS_CNTL] & 3);
  const bool adaptive = tessellation_mode == xenos::TessellationMode::kAdaptive;
  const std::uint32_t guest_type_value = std::uint32_t(guest_primitive_type);

  // Host primitive and vertex shader type.
  PrimitiveType host_primitive_type = guest_primitive_type;
  HostVertexShaderType vertex_shader_type = HostVertexShaderType::kVertex;
  const bool tessellated =
      (major_mode != 0 || guest_type_value >= 16) && (regs[VGT_OUTPUT_PATH_CNTL] & 3) == 1;
  if (tessellated) {
    bool supported = true;
    switch (guest_primitive_type) {
      case PrimitiveType::kTriangleList:
        vertex_shader_type = HostVertexShaderType::kTriangleDomainCPIndexed;
        // Adaptive mode takes its edge factors from the index buffer, and only the patch types are
        // accepted with it. Triangle and quad lists use the indices to fetch control points
        // instead.
        supported = !adaptive;
        break;
      case PrimitiveType::kQuadList:
        vertex_shader_type = HostVertexShaderType::kQuadDomainCPIndexed;
        supported = !adaptive;
        break;
      case PrimitiveType::kTrianglePatch:
        vertex_shader_type = HostVertexShaderType::kTriangleDomainPatchIndexed;
        break;
      case PrimitiveType::kQuadPatch:
        vertex_shader_type = HostVertexShaderType::kQuadDomainPatchIndexed;
        break;
      default:
        supported = false;
        break;
    }
    if (!supported) {
      QEL_LOG_ERROR(log::gpu(),
                    "Primitive processor: Unsupported tessellation mode {} for primitive type "
                    "{}. Report the game to Pellin developers!",
                    std::uint32_t(tessellation_mode), guest_type_value);
      return false;
    }
  } else {
    // Where the host type ends up different from the guest type, the indices must be expanded or
    // converted below. Points and rectangles are expanded by the vertex shader, while fans, loops
    // and quads get new indices.
    switch (guest_primitive_type) {
      case PrimitiveType::kPointList:
        if (expand_point_sprites_in_vs_) {
          host_primitive_type = PrimitiveType::kTriangleStrip;
          vertex_shader_type = HostVertexShaderType::kPointListAsTriangleStrip;
        }
        break;
      case PrimitiveType::kLineList:
      case PrimitiveType::kLineStrip:
      case PrimitiveType::kTriangleList:
      case PrimitiveType::kTriangleStrip:
        break;
      case PrimitiveType::kTriangleFan:
        if (convert_triangle_fans_to_lists_) host_primitive_type = PrimitiveType::kTriangleList;
        break;
      case PrimitiveType::kRectangleList:
        if (expand_rectangle_lists_in_vs_) {
          host_primitive_type = PrimitiveType::kTriangleStrip;
          vertex_shader_type = HostVertexShaderType::kRectangleListAsTriangleStrip;
        }
        break;
      case PrimitiveType::kLineLoop:
        if (convert_line_loops_to_strips_) host_primitive_type = PrimitiveType::kLineStrip;
        break;
      case PrimitiveType::kQuadList:
        if (convert_quad_lists_to_triangle_lists_) {
          host_primitive_type = PrimitiveType::kTriangleList;
        }
        break;
      default:
        QEL_LOG_ERROR(log::gpu(),
                      "Primitive processor: Unsupported primitive type {}. Report the game to "
                      "Pellin developers!",
                      guest_type_value);
        return false;
    }
  }

  if (source_select == 0) {
    const std::uint32_t buffer_index_count = regs[VGT_DMA_SIZE] & 0xFFFFFF;
    if (buffer_index_count < index_count) {
      QEL_LOG_WARN(log::gpu(),
                   "Primitive processor: {} vertices attempted to be drawn with an index buffer "
                   "only containing {}. Should be fetching zero indices instead of overflowing "
                   "ones, but this is a rare situation, so not handled yet. Report the game to "
                   "Pellin developers!",
                   index_count, buffer_index_count);
      // Done before the size of the guest range is computed, so neither the bounds check nor a
      // conversion covers indices past the end of the guest buffer. The smaller count is also what
      // result_out reports.
      index_count = buffer_index_count;
    }
  }

  std::uint32_t guest_index_base = 0;
  std::uint32_t guest_index_size = 0;
  std::uint32_t line_loop_closing_index = 0;
  CachedResult result;
  result.host_draw_vertex_count = index_count;

  // The guest index buffer's byte order and range; false fails the draw.
  Endian guest_endian = Endian::kNone;
  // Shared by the two paths that use a guest index buffer: shader expansion and ordinary indexed
  // draws. The auto-indexed paths never call it, so base and size stay 0 for them.
  auto locate_guest_indices = [&]() {
    guest_endian = Endian(regs[VGT_DMA_SIZE] >> 30);
    if (guest_index_format == IndexFormat::kInt16 &&
        (guest_endian == Endian::k8in32 || guest_endian == Endian::k16in32)) {
      QEL_LOG_WARN(log::gpu(),
                   "Primitive processor: 32-bit endian swap mode {} is used for 16-bit indices. "
                   "This shouldn't normally be happening, but report the game to Pellin "
                   "developers for investigation of the intended behavior (ignore or actually "
                   "swap across adjacent indices)! Currently disabling the swap for 16-and-32 "
                   "and replacing 8-in-32 with 8-in-16.",
                   std::uint32_t(guest_endian));
      guest_endian = guest_endian == Endian::k8in32 ? Endian::k8in16 : Endian::kNone;
    }
    const std::uint32_t index_size_log2 = guest_index_format == IndexFormat::kInt32 ? 2 : 1;
    // Clears the address bits below the index size. An address of 0x1003 becomes 0x1000 for 32-bit
    // indices and 0x1002 for 16-bit ones.
    guest_index_base = regs[VGT_DMA_BASE] & ~((std::uint32_t(1) << index_size_log2) - 1);
    guest_index_size = index_count << index_size_log2;
    // Compares the size with the space left instead of adding it to the base, so the check can't
    // overflow. An empty buffer right at the end of memory passes.
    if (guest_index_base > kPhysicalSize || guest_index_size > kPhysicalSize - guest_index_base) {
      QEL_LOG_ERROR(log::gpu(),
                    "Primitive processor: Index buffer at 0x{:08X}, 0x{:X} bytes required, is out "
                    "of the physical memory bounds",
                    guest_index_base, guest_index_size);
      return false;
    }
    return true;
  };

  if (vertex_shader_type == HostVertexShaderType::kPointListAsTriangleStrip ||
      vertex_shader_type == HostVertexShaderType::kRectangleListAsTriangleStrip) {
    // The division drops the vertices of an incomplete rectangle: 7 indices give 2 rectangles.
    const std::uint32_t primitives =
        vertex_shader_type == HostVertexShaderType::kRectangleListAsTriangleStrip ? index_count / 3
                                                                                  : index_count;
    // Four corners per primitive plus a reset between two, matching the built-in buffer: 2
    // primitives draw 9 indices. Zero is handled apart because 5 * 0 - 1 would wrap around.
    result.host_draw_vertex_count = primitives ? 5 * primitives - 1 : 0;
    result.host_index_format = IndexFormat::kInt32;
    result.host_primitive_reset_enabled = true;
    result.host_index_buffer_handle = builtin_ib_offset_vertex_expansion_;
    if (source_select == 2) {
      result.index_buffer_type = ProcessedIndexBufferType::kHostBuiltinForAuto;
    } else if (source_select == 0) {
      // The host draws with the built-in indices, yet the guest ones are still needed to find the
      // vertices. Hence the guest range and byte order are determined here, and the range is
      // requested in shared memory below.
      if (!locate_guest_indices()) return false;
      result.index_buffer_type = ProcessedIndexBufferType::kHostBuiltinForDMA;
      result.host_shader_index_endian = guest_endian;
    } else {
      QEL_LOG_ERROR(log::gpu(),
                    "Primitive processor: Unsupported vertex index source {}. Report the game to "
                    "Pellin developers!",
                    source_select);
      return false;
    }
  } else if (source_select == 2) {
    if (tessellated && adaptive) {
      QEL_LOG_ERROR(log::gpu(),
                    "Primitive processor: Adaptive tessellation requires 32-bit floating-point "
                    "edge tessellation factors in the index buffer, but no index buffer is "
                    "provided by the guest.");
      return false;
    }
    if (host_primitive_type != guest_primitive_type) {
      switch (guest_primitive_type) {
        case PrimitiveType::kQuadList:
          result.host_draw_vertex_count = GetQuadListTriangleListIndexCount(index_count);
          result.index_buffer_type = ProcessedIndexBufferType::kHostBuiltinForAuto;
          result.host_index_buffer_handle = builtin_ib_offset_quad_lists_as_triangle_lists_;
          break;
        case PrimitiveType::kLineLoop:
          result.host_draw_vertex_count = GetLineLoopStripIndexCount(index_count);
          // The strip runs through vertices 0 to index_count - 1 and then needs vertex 0 again.
          // With automatic numbering that extra vertex has the number index_count, so it is passed
          // on as the one to be treated as 0. For a loop of 4 vertices it is 4. Below 2 vertices
          // there is nothing to close.
          line_loop_closing_index = index_count >= 2 ? index_count : 0;
          break;
        case PrimitiveType::kTriangleFan:
          result.host_draw_vertex_count = GetTriangleFanListIndexCount(index_count);
          result.index_buffer_type = ProcessedIndexBufferType::kHostBuiltinForAuto;
          result.host_index_buffer_handle = builtin_ib_offset_triangle_fans_as_lists_;
          break;
        default:
          break;
      }
    }
  } else if (source_select != 0) {
    QEL_LOG_ERROR(log::gpu(),
                  "Primitive processor: Unsupported vertex index source {}. Report the game to "
                  "Pellin developers!",
                  source_select);
    return false;
  } else {
    if (!locate_guest_indices()) return false;
    if (!ProcessGuestIndices(guest_primitive_type, host_primitive_type, vertex_shader_type,
                             tessellated && adaptive, guest_index_format, guest_endian,
                             guest_index_base, guest_index_size, index_count, result)) {
      return false;
    }
  }

  // In both cases the GPU reads the guest indices itself, so they must be present in shared
  // memory. A buffer converted on the CPU was read directly from guest memory and needs no
  // request.
  if (result.index_buffer_type == ProcessedIndexBufferType::kGuestDMA ||
      result.index_buffer_type == ProcessedIndexBufferType::kHostBuiltinForDMA) {
    if (!shared_memory_.RequestRange(guest_index_base, guest_index_size)) {
      QEL_LOG_ERROR(log::gpu(),
                    "PrimitiveProcessor: Failed to request index buffer 0x{:08X}, 0x{:X} bytes "
                    "needed, in the shared memory",
                    guest_index_base, guest_index_size);
      return false;
    }
  }

  result_out.guest_primitive_type = guest_primitive_type;
  result_out.host_primitive_type = host_primitive_type;
  result_out.host_vertex_shader_type = vertex_shader_type;
  result_out.tessellation_mode = tessellation_mode;
  result_out.guest_draw_vertex_count = index_count;
  result_out.host_draw_vertex_count = result.host_draw_vertex_count;
  result_out.line_loop_closing_index = line_loop_closing_index;
  result_out.index_buffer_type = result.index_buffer_type;
  result_out.guest_index_base = guest_index_base;
  result_out.host_index_format = result.host_index_format;
  result_out.host_shader_index_endian = result.host_shader_index_endian;
  result_out.host_primitive_reset_enabled = result.host_primitive_reset_enabled;
  result_out.host_index_buffer_handle = result.host_index_buffer_handle;
  return true;
}

// Chooses between leaving the indices in guest memory and making a host copy, in order: primitive
// conversion, 16-bit reset replacement, 32-bit reset replacement, 24-bit masking. Each copying
// path looks in the cache first and stores what it decided. On false, the contents of result must
// not be used.
bool PrimitiveProcessor::ProcessGuestIndices(PrimitiveType guest_primitive_type,
                                             PrimitiveType host_primitive_type,
                                             HostVertexShaderType vertex_shader_type,
                                             bool adaptive_tessellation, IndexFormat format,
                                             Endian endian, std::uint32_t base, std::uint32_t size,
                                             std::uint32_t count, CachedResult& result) {
  const RegisterFile& regs = register_file_;
  const bool is_32bit = format == IndexFormat::kInt32;

  bool reset = false;
  std::uint32_t reset_index_raw = 0;
  // In adaptive mode the index words are floating-point factors, so none of them may be taken for
  // a reset index.
  if (adaptive_tessellation) {
    if (!is_32bit) {
      QEL_LOG_ERROR(log::gpu(),
                    "Primitive processor: Adaptive tessellation requires 32-bit floating-point "
                    "edge tessellation factors in the index buffer, but 16-bit index buffer is "
                    "provided by the guest.");
      return false;
    }
  } else if ((regs[PA_SU_SC_MODE_CNTL] & (1u << 21)) && IsResetApplicable(guest_primitive_type)) {
    // The reset index is swapped into the guest byte order once, so that the scans can compare raw
    // words without swapping each one. For 16-bit indices swapped 8-in-16, the register value
    // 0x1234 becomes 0x3412.
    reset_index_raw = xenos::GpuSwap(regs[VGT_MULTI_PRIM_IB_RESET_INDX] & 0xFFFFFF, endian);
    // A 16-bit index can't equal a reset value with bits above 15. The swaps left for 16-bit
    // indices keep the two halves in place, so comparing the swapped value still answers this, and
    // reset is turned off for such a draw.
    reset = is_32bit || reset_index_raw < 0x10000;
  }
  // The top byte of a 32-bit guest index doesn't count, and its place in the raw word depends on
  // the swap: the mask is 0x00FFFFFF without one and 0xFFFFFF00 for 8-in-32.
  const std::uint32_t index_mask = is_32bit ? Index24Mask(endian) : 0xFFFF;
  const void* guest_data = memory_.TranslatePhysical(base);

  // Starts from the cheapest outcome, where the GPU reads the guest buffer directly. The paths
  // below change the fields that differ, so one that finds nothing to do can return this as it
  // stands.
  result.index_buffer_type = ProcessedIndexBufferType::kGuestDMA;
  result.host_index_format = format;
  result.host_shader_index_endian = endian;
  result.host_primitive_reset_enabled = reset;

  if (host_primitive_type != guest_primitive_type) {
    // Fans, loops and quads converted on the CPU, split at reset indices.
    trace_writer_.WriteMemoryRead(base, size);
    CacheTransaction transaction(
        *this, CacheKey(base, count, format, endian, reset, guest_primitive_type));
    if (const CachedResult* found = transaction.GetFoundResult()) {
      // Replaces the defaults set above as a whole, including the handle of the buffer converted
      // earlier in the frame. The indices are neither scanned nor copied again.
      result = *found;
      return true;
    }
    HostIndexCountRule count_rule;
    // The default stands for quad lists. Points and rectangles also change type, but Process sends
    // them to the built-in buffer and they never get here.
    switch (guest_primitive_type) {
      case PrimitiveType::kTriangleFan:
        count_rule = GetTriangleFanListIndexCount;
        break;
      case PrimitiveType::kLineLoop:
        count_rule = GetLineLoopStripIndexCount;
        break;
      default:
        count_rule = GetQuadListTriangleListIndexCount;
        break;
    }
    single_primitive_ranges_.clear();
    std::uint32_t host_count;
    // Reset being enabled doesn't mean that the index occurs in the buffer. Checking first lets
    // the common draw without it be treated as one primitive, without building a list of ranges.
    const bool reset_used =
        reset && (is_32bit ? IsResetUsed(static_cast<const std::uint32_t*>(guest_data), count,
                                         reset_index_raw, index_mask)
                           : IsResetUsed(static_cast<const std::uint16_t*>(guest_data), count,
                                         std::uint16_t(reset_index_raw)));
    if (reset_used) {
      host_count = is_32bit ? GetMultiPrimitiveHostIndexCountAndRanges(
                                  count_rule, static_cast<const std::uint32_t*>(guest_data), count,
                                  reset_index_raw, index_mask, single_primitive_ranges_)
                            : GetMultiPrimitiveHostIndexCountAndRanges(
                                  count_rule, static_cast<const std::uint16_t*>(guest_data), count,
                                  std::uint16_t(reset_index_raw), single_primitive_ranges_);
    } else {
      host_count = count_rule(count);
      // One range from index 0 over the whole source, so that both cases go through the same
      // conversion code.
      single_primitive_ranges_.push_back({0, count, host_count});
    }
    std::size_t handle;
    void* dest =
        RequestHostConvertedIndexBufferForCurrentFrame(format, host_count, false, base, handle);
    if (dest == nullptr) {
      return false;
    }
    result.index_buffer_type = ProcessedIndexBufferType::kHostConverted;
    result.host_draw_vertex_count = host_count;
    result.host_primitive_reset_enabled = false;
    result.host_index_buffer_handle = handle;
    // Indices stay in the guest byte order here and in the full 32-bit case: they are moved around
    // but not changed, and the shader swaps them through host_shader_index_endian as it would the
    // originals.
    if (!is_32bit) {
      ConvertRanges<std::uint16_t>(dest, guest_data, guest_primitive_type,
                                   PassthroughIndexTransform(), single_primitive_ranges_);
    } else if (full_32bit_vertex_indices_used_) {
      ConvertRanges<std::uint32_t>(dest, guest_data, guest_primitive_type,
                                   PassthroughIndexTransform(), single_primitive_ranges_);
    } else {
      // Without full 32-bit index support, the indices must be in host order with the top byte
      // cleared before the host reads them. The copy loop therefore swaps and masks as it goes.
      switch (endian) {
        case Endian::kNone:
          ConvertRanges<std::uint32_t>(dest, guest_data, guest_primitive_type,
                                       To24NonSwappingIndexTransform(), single_primitive_ranges_);
          break;
        case Endian::k8in16:
          ConvertRanges<std::uint32_t>(dest, guest_data, guest_primitive_type,
                                       To24Swapping8In16IndexTransform(), single_primitive_ranges_);
          break;
        case Endian::k8in32:
          ConvertRanges<std::uint32_t>(dest, guest_data, guest_primitive_type,
                                       To24Swapping8In32IndexTransform(), single_primitive_ranges_);
          break;
        case Endian::k16in32:
          ConvertRanges<std::uint32_t>(dest, guest_data, guest_primitive_type,
                                       To24Swapping16In32IndexTransform(),
                                       single_primitive_ranges_);
          break;
      }
      // The copy is already in host order, and a second swap in the shader would scramble it.
      result.host_shader_index_endian = Endian::kNone;
    }
    transaction.SetNewResult(result);
    return true;
  }

  if (reset && !is_32bit && reset_index_raw != 0xFFFF) {
    // The host's restart value is 0xFFFF: another reset index is replaced,
    // and the indices widen when 0xFFFF is also a real index.
    trace_writer_.WriteMemoryRead(base, size);
    // The primitive type is left at its default, which keeps this entry apart from a type
    // conversion of the same indices.
    CacheTransaction transaction(*this, CacheKey(base, count, format, endian, true));
    if (const CachedResult* found = transaction.GetFoundResult()) {
      result = *found;
      return true;
    }
    const auto* source = static_cast<const std::uint16_t*>(guest_data);
    bool reset_used, ffff_used;
    // One pass answers two questions: whether the guest's reset index occurs, and whether 0xFFFF
    // occurs as an ordinary index. Neither of them means that the guest buffer can be drawn as it
    // is.
    Get16BitResetIndexUsage(source, count, std::uint16_t(reset_index_raw), reset_used, ffff_used);
    if (reset_used) {
      const IndexFormat host_format = ffff_used ? IndexFormat::kInt32 : IndexFormat::kInt16;
      std::size_t handle;
      void* dest =
          RequestHostConvertedIndexBufferForCurrentFrame(host_format, count, true, base, handle);
      if (dest == nullptr) {
        return false;
      }
      if (ffff_used) {
        // Widening leaves each index's bytes in guest order in the low half, so the 8-in-16 swap
        // still works in the shader: 0x00003412 turns into 0x00001234. An ordinary 0xFFFF no
        // longer equals the 32-bit restart value.
        ReplaceResetIndex16To24(static_cast<std::uint32_t*>(dest), source, count,
                                std::uint16_t(reset_index_raw));
      } else {
        ReplaceResetIndex16To16(static_cast<std::uint16_t*>(dest), source, count,
                                std::uint16_t(reset_index_raw));
      }
      result.index_buffer_type = ProcessedIndexBufferType::kHostConverted;
      result.host_index_format = host_format;
      result.host_index_buffer_handle = handle;
    } else if (ffff_used) {
      // Without its reset index the draw needs no restart, and the host's
      // restart at a real index 0xFFFF would break the strip there.
      result.host_primitive_reset_enabled = false;
    }
    // Stored even when no copy was made, so that a repeated draw skips the scan as well.
    transaction.SetNewResult(result);
    return true;
  }

  if (reset && is_32bit) {
    trace_writer_.WriteMemoryRead(base, size);
    CacheTransaction transaction(*this, CacheKey(base, count, format, endian, true));
    if (const CachedResult* found = transaction.GetFoundResult()) {
      result = *found;
    } else {
      const auto* source = static_cast<const std::uint32_t*>(guest_data);
      // A 32-bit host restart compares the whole word with 0xFFFFFFFF, while the guest compares 24
      // bits. Even a reset index of 0xFFFFFF therefore has to be rewritten where it occurs, as
      // 0x00FFFFFF would not restart the strip.
      if (IsResetUsed(source, count, reset_index_raw, index_mask)) {
        std::size_t handle;
        void* dest = RequestHostConvertedIndexBufferForCurrentFrame(IndexFormat::kInt32, count,
                                                                    true, base, handle);
        if (dest == nullptr) {
          return false;
        }
        // With full 32-bit support the replaced copy keeps the guest byte order, since the shader
        // swaps it. Otherwise the copy is swapped to host order as well, and the shader's swap is
        // turned off just below.
        ReplaceResetIndex32To24ByEndian(static_cast<std::uint32_t*>(dest), source, count,
                                        reset_index_raw, index_mask,
                                        full_32bit_vertex_indices_used_ ? Endian::kNone : endian);
        if (!full_32bit_vertex_indices_used_) {
          result.host_shader_index_endian = Endian::kNone;
        }
        result.index_buffer_type = ProcessedIndexBufferType::kHostConverted;
        result.host_index_buffer_handle = handle;
      }
      transaction.SetNewResult(result);
    }
    // Indices left in guest memory may still need masking below.
    if (result.index_buffer_type != ProcessedIndexBufferType::kGuestDMA) {
      return true;
    }
  }

  if (is_32bit && result.index_buffer_type == ProcessedIndexBufferType::kGuestDMA &&
      vertex_shader_type != HostVertexShaderType::kVertex && !full_32bit_vertex_indices_used_) {
    // Tessellation reads the indices as they are: mask them to 24 bits.
    trace_writer_.WriteMemoryRead(base, size);
    CacheTransaction transaction(
        *this, CacheKey(base, count, format, endian, reset, PrimitiveType::kNone, true));
    if (const CachedResult* found = transaction.GetFoundResult()) {
      result = *found;
      return true;
    }
    std::size_t handle;
    void* dest = RequestHostConvertedIndexBufferForCurrentFrame(IndexFormat::kInt32, count, true,
                                                                base, handle);
    if (dest == nullptr) {
      return false;
    }
    const auto* source = static_cast<const std::uint32_t*>(guest_data);
    auto* dest32 = static_cast<std::uint32_t*>(dest);
    for (std::uint32_t i = 0; i < count; ++i) {
      dest32[i] = xenos::GpuSwap(source[i], endian) & 0x00FFFFFF;
    }
    result.index_buffer_type = ProcessedIndexBufferType::kHostConverted;
    result.host_shader_index_endian = Endian::kNone;
    result.host_index_buffer_handle = handle;
    transaction.SetNewResult(result);
  }
  return true;
}

}  // namespace qel::graphics
