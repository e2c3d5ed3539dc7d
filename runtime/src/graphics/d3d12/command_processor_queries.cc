// Guest occlusion queries: each guest sample-count query maps onto one host
// occlusion query whose result is awaited at the guest's end event, scaled
// back to guest resolution and stored into the guest's block. Whenever a
// host query cannot answer (disabled, resources missing, mismatched begin
// and end, draws suppressed), the block gets the configured fake count, and
// any surprise in the guest's protocol turns host queries off for the
// context.

#include <algorithm>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// Serves two purposes: as a mask it strips the bits above the physical range from a guest address,
// and plus one it is the size of physical memory that the bounds check in the packet handler
// compares against.
constexpr std::uint32_t kPhysicalAddressMask = 0x1FFFFFFF;
// The guest's block: total, Z-fail, Z-pass and stencil-fail counts, each
// for A and B, as u32 in host order.
constexpr std::uint32_t kSampleCountBlockSize = 32;
// One 64-bit result per query slot, the size D3D12 resolves an occlusion query to. Slot i
// therefore lives at byte i * 8, and the mapping can be indexed directly as an array of u64.
constexpr std::uint64_t kReadbackSize =
    std::uint64_t(D3D12CommandProcessor::kOcclusionQueryCount) * sizeof(std::uint64_t);
// Stored big-endian by the guest into both Z-pass words, or both Z-fail
// words, to mark the event as a query's end.
constexpr std::uint8_t kSampleCountEndMarker[4] = {0xFF, 0xFF, 0xFE, 0xED};

// Builds the bytes by shifting, so the stored order does not depend on the host, and goes through
// memcpy, so the target needs no alignment.
void StoreLittleEndian32(std::uint8_t* target, std::uint32_t value) {
  const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8),
                                 std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
  std::memcpy(target, bytes, 4);
}

// Compares raw bytes, so the big-endian marker needs no swapping. Words 4 and 5 are Z-pass A and B
// (bytes 16 to 23), words 2 and 3 are Z-fail A and B (bytes 8 to 15). Both words of one pair must
// match; a single marked word still counts as a begin.
bool IsEndMarked(const std::uint8_t* block) {
  auto marked = [&](std::uint32_t word) {
    return std::memcmp(block + 4 * word, kSampleCountEndMarker, 4) == 0;
  };
  return (marked(4) && marked(5)) || (marked(2) && marked(3));
}

// Only appends to the deferred list, so the GPU sees the query once the submission is executed.
// Callers other than the submission-end hook open a submission first. Begin and end must name the
// same heap and index to form a pair.
void RecordQuery(DeferredCommandList& list, DeferredCommandList::Command command,
                 ID3D12QueryHeap* heap, std::uint32_t index) {
  auto* query = static_cast<DeferredCommandList::QueryArguments*>(
      list.WriteCommand(command, sizeof(DeferredCommandList::QueryArguments)));
  query->heap = heap;
  query->type = D3D12_QUERY_TYPE_OCCLUSION;
  query->index = index;
}

// Zeroes the block and, for an end event, stores `count` as total A and
// Z-pass A.
void FillFakeCount(std::uint8_t* block, std::uint32_t count) {
  // Has to be read before the memset, which wipes the marker it looks for.
  const bool is_end = IsEndMarked(block);
  std::memset(block, 0, kSampleCountBlockSize);
  if (!is_end) return;
  StoreLittleEndian32(block, count);
  StoreLittleEndian32(block + 16, count);
}

}  // namespace

bool D3D12CommandProcessor::InitializeOcclusionQueryResources() {
  // Makes a repeated call start from nothing, and clears the availability flag so that each early
  // return below leaves host queries off.
  ShutdownOcclusionQueryResources();
  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  ID3D12Device* device = provider->GetDevice();
  D3D12_QUERY_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_QUERY_HEAP_TYPE_OCCLUSION;
  heap_desc.Count = kOcclusionQueryCount;
  if (FAILED(device->CreateQueryHeap(&heap_desc, __uuidof(ID3D12QueryHeap),
                                     reinterpret_cast<void**>(&occlusion_query_heap_))) ||
      !occlusion_query_heap_) {
    occlusion_query_heap_ = nullptr;
    QEL_LOG_WARN(log::gpu(),
                 "D3D12CommandProcessor: Failed to create occlusion query heap, using fake sample "
                 "counts");
    return false;
  }
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_READBACK;
  const D3D12_RESOURCE_DESC desc = ui::d3d12::util::BufferResourceDesc(kReadbackSize);
  if (FAILED(device->CreateCommittedResource(
          &heap, provider->GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_COPY_DEST,
          nullptr, __uuidof(ID3D12Resource),
          reinterpret_cast<void**>(&occlusion_query_readback_buffer_))) ||
      !occlusion_query_readback_buffer_) {
    // Nulled before the shutdown call, which releases whatever pointer is non-null; that call then
    // only has the heap to free.
    occlusion_query_readback_buffer_ = nullptr;
    QEL_LOG_WARN(log::gpu(),
                 "D3D12CommandProcessor: Failed to allocate occlusion query readback buffer, "
                 "using fake sample counts");
    ShutdownOcclusionQueryResources();
    return false;
  }
  // The range covers the whole buffer because any slot may be read. The mapping is kept until
  // shutdown, so reading a result needs no Map call of its own.
  const D3D12_RANGE read_range = {0, SIZE_T(kReadbackSize)};
  void* mapping = nullptr;
  if (FAILED(occlusion_query_readback_buffer_->Map(0, &read_range, &mapping)) || !mapping) {
    QEL_LOG_WARN(log::gpu(),
                 "D3D12CommandProcessor: Failed to map occlusion query readback buffer, using "
                 "fake sample counts");
    ShutdownOcclusionQueryResources();
    return false;
  }
  occlusion_query_readback_mapping_ = static_cast<const std::uint64_t*>(mapping);
  // Set last, once heap, buffer and mapping all exist.
  host_occlusion_queries_available_ = true;
  return true;
}

// Copes with partly built state, since initialization calls it after each kind of later failure:
// every pointer is tested before use. An open query is ended first, while its heap still exists,
// because a begin without an end is invalid in D3D12.
void D3D12CommandProcessor::ShutdownOcclusionQueryResources() {
  if (active_occlusion_query_ && occlusion_query_heap_) {
    const std::uint32_t index = active_occlusion_query_index_;
    // Cleared before the submission is closed, so that EndOcclusionQueryForSubmissionEnd would
    // find nothing active and could not record a second end for the same slot.
    ForgetActiveOcclusionQuery();
    if (BeginSubmission(true)) {
      RecordQuery(deferred_command_list_, DeferredCommandList::Command::kEndQuery,
                  occlusion_query_heap_, index);
      EndSubmission(false);
    }
  }
  ForgetActiveOcclusionQuery();
  occlusion_query_next_ = 0;
  host_occlusion_queries_available_ = false;
  if (occlusion_query_readback_buffer_) {
    // The mapping is set only after a successful Map, so it tells whether an Unmap is due.
    if (occlusion_query_readback_mapping_) occlusion_query_readback_buffer_->Unmap(0, nullptr);
    occlusion_query_readback_buffer_->Release();
  }
  occlusion_query_readback_buffer_ = nullptr;
  occlusion_query_readback_mapping_ = nullptr;
  if (occlusion_query_heap_) occlusion_query_heap_->Release();
  occlusion_query_heap_ = nullptr;
}

void D3D12CommandProcessor::ForgetActiveOcclusionQuery() {
  active_occlusion_query_ = false;
  active_occlusion_query_address_ = 0;
  active_occlusion_query_index_ = UINT32_MAX;
}

// Closes the host query inside the list that is still open, hence no BeginSubmission here. The
// count is not resolved. When the guest's end event arrives later, it finds no active query, which
// turns host queries off and yields the fake count.
void D3D12CommandProcessor::EndOcclusionQueryForSubmissionEnd() {
  if (!active_occlusion_query_) return;
  const std::uint32_t index = active_occlusion_query_index_;
  ForgetActiveOcclusionQuery();
  if (!occlusion_query_heap_) return;
  RecordQuery(deferred_command_list_, DeferredCommandList::Command::kEndQuery,
              occlusion_query_heap_, index);
}

// Ends an open query so that its begin is not left unpaired, then drops the availability flag. The
// heap and buffer stay allocated; initialization is what raises the flag again. From then on the
// packet handler passes events to the base class unless draws are suppressed.
void D3D12CommandProcessor::DisableHostOcclusionQueries() {
  if (active_occlusion_query_ && occlusion_query_heap_) {
    const std::uint32_t index = active_occlusion_query_index_;
    ForgetActiveOcclusionQuery();
    if (BeginSubmission(true)) {
      RecordQuery(deferred_command_list_, DeferredCommandList::Command::kEndQuery,
                  occlusion_query_heap_, index);
      EndSubmission(false);
    }
  } else {
    ForgetActiveOcclusionQuery();
  }
  occlusion_query_next_ = 0;
  host_occlusion_queries_available_ = false;
}

// Hands out slots in a ring: after kOcclusionQueryCount - 1 the next index is 0. Reuse is harmless
// because only one query is active at a time and its result is read before the end event returns.
bool D3D12CommandProcessor::AcquireOcclusionQueryIndex(std::uint32_t& index_out) {
  index_out = occlusion_query_next_ < kOcclusionQueryCount ? occlusion_query_next_ : 0;
  occlusion_query_next_ = index_out + 1;
  return true;
}

// Divides by the number of host samples per guest sample, rounding to nearest. At 2x2 scaling the
// area is 4, so 10 samples give (10 + 2) / 4 = 3 and 9 give 11 / 4 = 2. An unscaled area of 1, or
// no texture cache, leaves the count as it is.
std::uint64_t D3D12CommandProcessor::NormalizeOcclusionSamples(std::uint64_t samples) const {
  if (!samples || !texture_cache_) return samples;
  const std::uint64_t area = std::uint64_t(texture_cache_->draw_resolution_scale_x()) *
                             texture_cache_->draw_resolution_scale_y();
  if (area < 2) return samples;
  return (samples + area / 2) / area;
}

void D3D12CommandProcessor::WriteGuestOcclusionResult(std::uint8_t* block, std::uint64_t samples) {
  if (!block) return;
  // Saturates instead of truncating: a count of 2^32 + 5 is stored as 0xFFFFFFFF, where a plain
  // cast would give 5.
  const auto value = std::uint32_t(std::min<std::uint64_t>(samples, UINT32_MAX));
  // Also removes the end marker, so the block does not read as an end event again unless the guest
  // marks it anew. The B words stay zero, so A plus B equals the count.
  std::memset(block, 0, kSampleCountBlockSize);
  StoreLittleEndian32(block, value);
  StoreLittleEndian32(block + 16, value);
}

// Returns false whenever no host query was started, which makes the caller fall back to the fake
// count. On success the guest's block is left untouched.
bool D3D12CommandProcessor::BeginGuestOcclusionQuery(std::uint32_t guest_address) {
  if (!QEL_FLAG(occlusion_query_enable).load() || !host_occlusion_queries_available_) {
    return false;
  }
  if (active_occlusion_query_) {
    QEL_LOG_WARN(log::gpu(),
                 "D3D12CommandProcessor: Occlusion query begin issued while another query is "
                 "active");
    DisableHostOcclusionQueries();
    return false;
  }
  std::uint32_t index;
  if (!AcquireOcclusionQueryIndex(index)) return false;
  if (!BeginSubmission(true)) return false;
  RecordQuery(deferred_command_list_, DeferredCommandList::Command::kBeginQuery,
              occlusion_query_heap_, index);
  // State is recorded only after the begin is in the list, so a failed BeginSubmission leaves no
  // query marked active. The address is what the end event is matched against.
  active_occlusion_query_address_ = guest_address;
  active_occlusion_query_index_ = index;
  active_occlusion_query_ = true;
  return true;
}

// Synchronous: ends the query, resolves it into its slot, submits, waits for the fence and only
// then reads the mapping. False at any step means the block was not written and the caller
// supplies the fake count.
bool D3D12CommandProcessor::EndGuestOcclusionQuery(std::uint32_t /*unused*/, std::uint8_t* block) {
  if (!QEL_FLAG(occlusion_query_enable).load() || !host_occlusion_queries_available_ ||
      !active_occlusion_query_ || !occlusion_query_heap_ || !occlusion_query_readback_buffer_) {
    return false;
  }
  // Copied first, because forgetting the query resets the index to UINT32_MAX.
  const std::uint32_t index = active_occlusion_query_index_;
  ForgetActiveOcclusionQuery();
  if (!BeginSubmission(true)) return false;
  RecordQuery(deferred_command_list_, DeferredCommandList::Command::kEndQuery,
              occlusion_query_heap_, index);
  auto* resolve = static_cast<DeferredCommandList::ResolveQueryDataArguments*>(
      deferred_command_list_.WriteCommand(DeferredCommandList::Command::kResolveQueryData,
                                          sizeof(DeferredCommandList::ResolveQueryDataArguments)));
  resolve->heap = occlusion_query_heap_;
  resolve->type = D3D12_QUERY_TYPE_OCCLUSION;
  resolve->start_index = index;
  resolve->count = 1;
  resolve->destination = occlusion_query_readback_buffer_;
  // Matches the array index used for reading: slot 3 is resolved to byte 24 and read back as
  // element 3.
  resolve->destination_offset = std::uint64_t(index) * sizeof(std::uint64_t);
  if (!EndSubmission(false)) return false;
  // The guest reads the block right after the event: the GPU is drained.
  const std::uint64_t current = GetCurrentSubmission();
  // Once the submission has ended, the current number belongs to the next one: if it is 8, the
  // work to wait for is 7. The zero case avoids wrapping to the largest u64.
  const std::uint64_t submitted = current ? current - 1 : 0;
  CheckSubmissionFence(submitted);
  // If the fence was still not reached, the slot may hold an older query's result, so it is not
  // read.
  if (GetCompletedSubmission() < submitted) return false;
  if (!occlusion_query_readback_mapping_) return false;
  WriteGuestOcclusionResult(block,
                            NormalizeOcclusionSamples(occlusion_query_readback_mapping_[index]));
  return true;
}

bool D3D12CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer* reader,
                                                               std::uint32_t packet,
                                                               std::uint32_t count) {
  // Consumes the packet's single payload word. Each path that handles the event here must call it
  // exactly once, or the reader would be misplaced for the next packet.
  auto read_event = [&] {
    const std::uint32_t initiator =
        LoadBigEndian<std::uint32_t>(reader->buffer() + reader->read_offset());
    reader->AdvanceRead(4);
    WriteRegister(VGT_EVENT_INITIATOR, initiator & 0x3F);
  };
  // The block at RB_SAMPLE_COUNT_ADDR, null (an error line) when it would
  // cross the end of physical memory: nothing is written then.
  auto sample_count_block = [&]() -> std::uint8_t* {
    const std::uint32_t address = register_file_->u32(RB_SAMPLE_COUNT_ADDR) & kPhysicalAddressMask;
    // Summed in 64 bits so it cannot wrap. A block at 0x1FFFFFE0 ends exactly at 0x20000000 and
    // passes; one at 0x1FFFFFE4 is rejected.
    if (std::uint64_t(address) + kSampleCountBlockSize > std::uint64_t(kPhysicalAddressMask) + 1) {
      QEL_LOG_ERROR(log::gpu(),
                    "PM4_EVENT_WRITE_ZPD: 0x{:X} bytes at 0x{:08X} cross the end of physical "
                    "memory; packet dropped",
                    kSampleCountBlockSize, address);
      return nullptr;
    }
    return memory_->TranslatePhysical(address);
  };
  auto fake_fill = [&](std::uint8_t* block) {
    const std::int32_t fake = QEL_FLAG(query_occlusion_fake_sample_count).load();
    // A negative setting leaves the block exactly as the guest wrote it, marker included.
    if (block && fake >= 0) FillFakeCount(block, std::uint32_t(fake));
  };

  if (ShouldSuppressEmulatedDraws()) {
    // The guest's draws are not executed: no host count means anything.
    if (active_occlusion_query_) {
      const std::uint32_t index = active_occlusion_query_index_;
      ForgetActiveOcclusionQuery();
      if (occlusion_query_heap_ && BeginSubmission(true)) {
        RecordQuery(deferred_command_list_, DeferredCommandList::Command::kEndQuery,
                    occlusion_query_heap_, index);
        EndSubmission(false);
      }
    }
    read_event();
    if (memory_) {
      // Whatever its sign: the replaced frame has no count of its own.
      if (std::uint8_t* block = sample_count_block()) {
        FillFakeCount(block, std::uint32_t(QEL_FLAG(query_occlusion_fake_sample_count).load()));
      }
    }
    return true;
  }
  if (!QEL_FLAG(occlusion_query_enable).load() || !host_occlusion_queries_available_) {
    // Delegated before read_event runs, so the base class gets the reader with the payload still
    // unread.
    return CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(reader, packet, count);
  }
  read_event();
  if (!memory_) {
    DisableHostOcclusionQueries();
    return true;
  }
  std::uint8_t* block = sample_count_block();
  if (!block) {
    // Nothing to write into, and its query cannot be matched any more.
    DisableHostOcclusionQueries();
    return true;
  }
  // Kept unmasked, as is the address saved at begin, so the comparisons below are between like
  // values.
  const std::uint32_t address = register_file_->u32(RB_SAMPLE_COUNT_ADDR);
  bool answered;
  // The packet itself does not say begin or end; the guest's marker in the block decides.
  if (IsEndMarked(block)) {
    if (active_occlusion_query_ && active_occlusion_query_address_ == address) {
      answered = EndGuestOcclusionQuery(0, block);
    } else {
      DisableHostOcclusionQueries();
      answered = false;
    }
  } else if (active_occlusion_query_ && active_occlusion_query_address_ != address) {
    DisableHostOcclusionQueries();
    answered = false;
  } else {
    // Also reached by a second begin at the address of the active query, which
    // BeginGuestOcclusionQuery refuses, turning host queries off.
    answered = BeginGuestOcclusionQuery(address);
  }
  if (!answered) fake_fill(block);
  return true;
}

}  // namespace qel::graphics::d3d12
