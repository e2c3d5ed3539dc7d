// The readback of GPU-written guest memory to the CPU: which resolves are
// read back (the mode, the forced length window, the throttled targeted
// resolve), synchronously or one use late through a key's two readback
// buffers, the downscale of resolution-scaled resolves first, memory-export
// readback, and the eviction of unused buffers.
//
// A readback buffer is read by the CPU, or released, only once the
// submission of its last GPU copy has completed: a buffer still being
// written is never read, and a replaced one goes to the release queue.

#include <algorithm>
#include <cstring>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/swap_root_signatures.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// The one resolve a title's menu screen reads back outside gameplay.
constexpr std::uint32_t kTargetedResolveAddress = 0x04911000;
// Both the address and this length must match exactly, so another resolve to the same address does
// not count as the targeted one.
constexpr std::uint32_t kTargetedResolveLength = 0x2D0000;
// Guest physical memory, and the shared-memory buffer mirroring it.
constexpr std::uint64_t kGuestPhysicalSize = 0x20000000;
// Counted from the last frame that used the entry, not from its creation.
constexpr std::uint32_t kEvictAfterFrames = 60;
// The limit applies to each map separately and counts entries, each of which may own two buffers.
constexpr std::size_t kMaxReadbackBuffers = 256;

// Below 1 MiB to 256 KiB, below 4 MiB to 1 MiB, else to 16 MiB.
std::uint64_t RoundReadbackSize(std::uint32_t size) {
  // A 300 KiB request becomes 512 KiB, 0x2D0000 bytes become 3 MiB and 5 MiB become 16 MiB. The
  // coarse steps let a slightly larger request reuse a buffer. The sum is taken in 64 bits so that
  // adding the alignment cannot wrap.
  std::uint64_t alignment;
  if (size < (1u << 20)) {
    alignment = 256 << 10;
  } else if (size < (4u << 20)) {
    alignment = 1 << 20;
  } else {
    alignment = 16 << 20;
  }
  return (std::uint64_t(size) + alignment - 1) & ~(alignment - 1);
}

// Returns null on failure and otherwise hands the caller the one reference. The heap flag allows
// contents that are not zeroed, so a buffer holds nothing meaningful until a copy or dispatch has
// written it.
ID3D12Resource* CreateBuffer(const ui::d3d12::D3D12Provider& provider, D3D12_HEAP_TYPE heap_type,
                             std::uint64_t size, D3D12_RESOURCE_STATES state,
                             D3D12_RESOURCE_FLAGS flags) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  const D3D12_RESOURCE_DESC desc = ui::d3d12::util::BufferResourceDesc(size, flags);
  ID3D12Resource* buffer = nullptr;
  if (FAILED(provider.GetDevice()->CreateCommittedResource(
          &heap, provider.GetHeapFlagCreateNotZeroed(), &desc, state, nullptr,
          __uuidof(ID3D12Resource), reinterpret_cast<void**>(&buffer)))) {
    return nullptr;
  }
  return buffer;
}

// The last guard before host memory: the whole range within guest physical
// memory, computed in 64 bits.
bool IsGuestPhysicalRange(std::uint64_t start, std::uint64_t length) {
  // The start is tested first so that the subtraction cannot go below zero. With a start of
  // 0x1FFFF000 a length of 0x1000 passes and 0x1001 fails.
  return start < kGuestPhysicalSize && length <= kGuestPhysicalSize - start;
}

}  // namespace

// An installed time source replaces the host clock, for both the targeted interval and the log
// window.
std::uint64_t D3D12CommandProcessor::QueryReadbackHostUptimeMillis() const {
  return readback_uptime_source_ ? readback_uptime_source_()
                                 : chrono::Clock::QueryHostUptimeMillis();
}

// The return value is that of the resolve itself. A readback that fails or is skipped leaves it
// unchanged, and guest memory then keeps its earlier contents.
bool D3D12CommandProcessor::IssueCopy_ReadbackResolvePath(ReadbackResolveMode mode) {
  std::uint32_t address = 0, length = 0;
  const bool result =
      render_target_cache_->Resolve(*memory_, *shared_memory_, *texture_cache_, address, length);
  if (!result || !length || !memory_) return result;
  const bool scaled = texture_cache_->draw_resolution_scale_x() >= 2 ||
                      texture_cache_->draw_resolution_scale_y() >= 2;

  // Even with readback off, two exceptions can still copy to the CPU: the targeted resolve when it
  // is due, and a length inside the forced window.
  if (mode == ReadbackResolveMode::kNone) {
    bool targeted_due = false;
    if (!IsInGameplayContext() && scaled && address == kTargetedResolveAddress &&
        length == kTargetedResolveLength) {
      const std::int32_t interval = QEL_FLAG(native_render_targeted_readback_min_interval_ms);
      const std::uint64_t now = QueryReadbackHostUptimeMillis();
      // An interval of zero or less makes each match due, and a zero timestamp makes the first one
      // due at once. With an interval of 250 and a last readback at 1000, a match at 1200 is
      // skipped and one at 1250 is taken.
      if (interval <= 0 || !targeted_readback_last_ms_ ||
          now - targeted_readback_last_ms_ >= std::uint64_t(interval)) {
        targeted_due = true;
        // Zero means that no readback has happened yet, so a clock reading of 0 is stored as 1.
        targeted_readback_last_ms_ = std::max<std::uint64_t>(now, 1);
      }
    }
    const std::int32_t max_length = QEL_FLAG(native_render_force_resolve_readback_max_length);
    const std::int32_t min_length = QEL_FLAG(native_render_force_resolve_readback_min_length);
    // A maximum of zero or less turns the window off, and it is tested before the cast, which
    // would turn a negative flag into a huge length. With a minimum of 0x1000 and a maximum of
    // 0x10000, a length of 0x8000 is copied and 0x800 is not.
    const bool forced = max_length > 0 && length <= std::uint32_t(max_length) &&
                        (min_length <= 0 || length >= std::uint32_t(min_length));
    if (max_length > 0) {
      // Up to 8 lines a second; the rest counted when the next window
      // starts.
      const std::uint64_t now = QueryReadbackHostUptimeMillis();
      if (!readback_window_start_ms_ || now - readback_window_start_ms_ >= 1000) {
        // After a window of 20 resolves this reports 12, since the first 8 had their own lines.
        if (readback_window_count_ > 8) {
          QEL_LOG_INFO(log::core(), "readback-window: (+{} more resolves seen)",
                       readback_window_count_ - 8);
        }
        readback_window_start_ms_ = std::max<std::uint64_t>(now, 1);
        readback_window_count_ = 0;
      }
      if (++readback_window_count_ <= 8) {
        QEL_LOG_INFO(log::core(), "readback-window: resolve dest=0x{:08X} len=0x{:X}{}", address,
                     length, forced ? " -> CPU copy (kFull)" : " (above window cap - GPU only)");
      }
    }
    if (!targeted_due && !forced) return result;
    // Full mode waits for the copy made below, so the data reaches guest memory before this call
    // returns unless a step fails.
    mode = ReadbackResolveMode::kFull;
  }

  const ui::d3d12::D3D12Provider& provider = *GetD3D12Provider();
  // The address fills the high half and the length the low half, as in 0x04911000002D0000. The
  // same address resolved with another length therefore gets its own pair of buffers.
  const std::uint64_t key = std::uint64_t(address) << 32 | length;
  ReadbackBuffer& entry = readback_resolve_buffers_[key];
  entry.last_use_frame = frame_current_;
  // This use writes buffer i, and the other one may still hold the previous use. The index changes
  // only on the paths below that set it, so an early return makes the next use write the same
  // buffer.
  const std::uint32_t i = entry.write_index;
  const std::uint64_t rounded = RoundReadbackSize(length);
  if (entry.sizes[i] < rounded) {
    // The new buffer is created before the old one is touched, so a failure leaves the entry as it
    // was. Direct3D 12 requires buffers in a readback heap to stay in the copy destination state,
    // which is why no barrier for them appears here.
    ID3D12Resource* buffer = CreateBuffer(provider, D3D12_HEAP_TYPE_READBACK, rounded,
                                          D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE);
    if (!buffer) {
      QEL_LOG_ERROR(log::gpu(), "Failed to create a {} MB readback buffer", rounded >> 20);
      return result;
    }
    if (entry.buffers[i]) {
      if (entry.mappings[i]) entry.buffers[i]->Unmap(0, nullptr);
      // A copy into it may still be running.
      ReleaseWhenSubmissionCompleted(entry.buffers[i]);
      // This drops the entry's own reference, so the release queue must already have taken charge
      // of the buffer in the call before.
      entry.buffers[i]->Release();
    }
    entry.buffers[i] = buffer;
    entry.sizes[i] = std::uint32_t(rounded);
    entry.mappings[i] = nullptr;
    // Submission 0 and a written length of 0 mark a buffer without a usable copy. The checks on
    // buffer j rely on this to reject a buffer that was just replaced.
    entry.submissions[i] = 0;
    entry.written[i] = 0;
    // The mapping stays open for the life of the buffer, so later uses read through the stored
    // pointer without mapping again.
    const D3D12_RANGE read_range = {0, SIZE_T(rounded)};
    if (FAILED(buffer->Map(0, &read_range, &entry.mappings[i])) || !entry.mappings[i]) {
      QEL_LOG_ERROR(log::gpu(), "Failed to persistently map resolve readback buffer");
      entry.mappings[i] = nullptr;
    }
  }
  ID3D12Resource* buffer_i = entry.buffers[i];
  if (!buffer_i) return result;

  // A scaled resolve has its data in the texture cache's scaled buffers at more than guest size. A
  // compute pass first reduces it to the guest layout, and the result is then copied to the
  // readback buffer.
  if (scaled) {
    if (!resolve_downscale_creation_tried_) {
      // Set before the attempt, so a failure is logged once and not retried at each resolve.
      // ShutdownReadback clears it.
      resolve_downscale_creation_tried_ = true;
      resolve_downscale_root_signature_ = CreateResolveDownscaleRootSignature(provider);
      if (resolve_downscale_root_signature_) {
        resolve_downscale_pipeline_ = ui::d3d12::util::CreateComputePipeline(
            provider.GetDevice(), ui::d3d12::shaders::resolve_downscale_cs,
            sizeof(ui::d3d12::shaders::resolve_downscale_cs), resolve_downscale_root_signature_);
      }
      if (!resolve_downscale_pipeline_) {
        QEL_LOG_ERROR(log::gpu(),
                      "D3D12CommandProcessor: Failed to create the resolve downscale pipeline");
      }
    }
    // From here to the dispatch, a return leaves the submission and written length of buffer i
    // alone, because no copy into it has been recorded.
    if (!resolve_downscale_pipeline_ || !resolve_downscale_root_signature_) return result;
    // The destination format is the six-bit field starting at bit 7 of the register.
    const FormatInfo* format_info =
        FormatInfo::Get((register_file_->values()[RB_COPY_DEST_INFO] >> 7) & 0x3F);
    const std::uint32_t bpp = format_info ? format_info->bits_per_pixel : 0;
    // The shader is given the texel size as a power of two from 1 to 8 bytes, so other sizes, and
    // an unknown format, are not read back.
    if (bpp != 8 && bpp != 16 && bpp != 32 && bpp != 64) return result;
    const std::uint32_t bytes_log2 = bpp == 8 ? 0 : bpp == 16 ? 1 : bpp == 32 ? 2 : 3;
    // A tile is 1024 texels, so at 32 bits per texel it takes 4096 bytes and a length of 0x2D0000
    // gives 720 tiles. A length below one tile gives 0 and ends the readback.
    const std::uint32_t tile_count = length >> (bytes_log2 + 10);
    const std::uint64_t range_start = texture_cache_->scaled_resolve_current_range_start();
    const std::uint64_t range_length = texture_cache_->scaled_resolve_current_range_length();
    if (!tile_count || !range_length) return result;
    // All keys share this one intermediate buffer, and it only grows. Sharing works because each
    // use copies the result out and restores the buffer's state before the next one is recorded.
    if (resolve_downscale_buffer_size_ < rounded) {
      ID3D12Resource* downscale = CreateBuffer(provider, D3D12_HEAP_TYPE_DEFAULT, rounded,
                                               D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                               D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
      if (!downscale) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a {} MB resolve downscale buffer",
                      rounded >> 20);
        return result;
      }
      if (resolve_downscale_buffer_) {
        ReleaseWhenSubmissionCompleted(resolve_downscale_buffer_);
        resolve_downscale_buffer_->Release();
      }
      resolve_downscale_buffer_ = downscale;
      resolve_downscale_buffer_size_ = std::uint32_t(rounded);
    }
    const std::uint32_t gigabyte = std::uint32_t(range_start >> 30);
    // The buffer serving this gigabyte may begin at an earlier one, so its base comes from the
    // owner's index. A range at 0x48000000 owned by buffer 0 starts at offset 0x48000000 in it,
    // but at 0x08000000 if buffer 1 owns it.
    const std::uint32_t buffer_index = texture_cache_->scaled_resolve_gigabyte_owner(gigabyte);
    const D3D12TextureCache::ScaledResolveBuffer* source =
        texture_cache_->scaled_resolve_buffer(buffer_index);
    const std::uint64_t source_base = std::uint64_t(buffer_index) << 30;
    // The last test keeps the view offset, range start minus base, from wrapping.
    if (!source || !source->resource || range_start < source_base) return result;
    // The first handle of each pair is used to create the view and the second is bound to the root
    // signature. Index 0 is the source and index 1 the destination.
    DescriptorHandlePair descriptors[2];
    if (!RequestOneUseSingleViewDescriptors(2, descriptors)) return result;
    ID3D12Device* device = provider.GetDevice();
    // View sizes are rounded up to 16 bytes, so 0x2D0004 becomes 0x2D0010. On the destination this
    // stays inside the buffer, whose size is a multiple of at least 256 KiB.
    ui::d3d12::util::CreateBufferRawSRV(device, descriptors[0].first, source->resource,
                                        std::uint32_t((range_length + 15) & ~std::uint64_t(15)),
                                        range_start - source_base);
    ui::d3d12::util::CreateBufferRawUAV(device, descriptors[1].first, resolve_downscale_buffer_,
                                        (length + 15) & ~15u);
    // Earlier shader writes to the scaled buffer must finish before the downscale reads them. The
    // barrier and the transition are only queued until SubmitBarriers, which therefore has to come
    // before the dispatch.
    PushUAVBarrier(source->resource);
    texture_cache_->TransitionCurrentScaledResolveRange(
        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    SubmitBarriers();
    // This also forgets the cached guest pipeline, so the next draw cannot assume that its own
    // pipeline is still bound.
    SetExternalPipeline(resolve_downscale_pipeline_);
    *static_cast<ID3D12RootSignature**>(deferred_command_list_.WriteCommand(
        DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
        resolve_downscale_root_signature_;
    // The order of these five values is the layout the shader reads, so a change here needs the
    // same change there.
    const std::uint32_t constants[kResolveDownscaleRootConstantCount] = {
        texture_cache_->draw_resolution_scale_x(), texture_cache_->draw_resolution_scale_y(),
        bytes_log2, tile_count, QEL_FLAG(readback_resolve_half_pixel_offset) ? 1u : 0u};
    // The values travel in the command stream directly behind the argument header, so the command
    // is sized for both.
    auto* root_constants = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
        deferred_command_list_.WriteCommand(
            DeferredCommandList::Command::kSetComputeRoot32BitConstants,
            sizeof(DeferredCommandList::Root32BitConstantsArguments) + sizeof(constants)));
    root_constants->parameter = UINT(ResolveDownscaleRootParameter::kConstants);
    root_constants->count = kResolveDownscaleRootConstantCount;
    root_constants->destination_offset = 0;
    std::memcpy(root_constants + 1, constants, sizeof(constants));
    auto set_table = [&](ResolveDownscaleRootParameter parameter,
                         D3D12_GPU_DESCRIPTOR_HANDLE handle) {
      auto* table = static_cast<DeferredCommandList::RootAddressArguments*>(
          deferred_command_list_.WriteCommand(
              DeferredCommandList::Command::kSetComputeRootDescriptorTable,
              sizeof(DeferredCommandList::RootAddressArguments)));
      table->parameter = UINT(parameter);
      table->address = handle.ptr;
    };
    set_table(ResolveDownscaleRootParameter::kSource, descriptors[0].second);
    set_table(ResolveDownscaleRootParameter::kDestination, descriptors[1].second);
    auto* dispatch = static_cast<DeferredCommandList::DispatchArguments*>(
        deferred_command_list_.WriteCommand(DeferredCommandList::Command::kDispatch,
                                            sizeof(DeferredCommandList::DispatchArguments)));
    // One thread group is started per tile.
    dispatch->groups_x = tile_count;
    dispatch->groups_y = 1;
    dispatch->groups_z = 1;
    // The dispatch has to finish writing before the buffer becomes a copy source.
    PushUAVBarrier(resolve_downscale_buffer_);
    PushTransitionBarrier(resolve_downscale_buffer_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                          D3D12_RESOURCE_STATE_COPY_SOURCE);
    SubmitBarriers();
    // Only the guest length is copied, not the rounded size.
    deferred_command_list_.D3DCopyBufferRegion(buffer_i, 0, resolve_downscale_buffer_, 0, length);
    // Returns the buffer to the state it was created in, which the next downscale assumes without
    // checking. The scaled range is likewise made writable again for later resolves.
    PushTransitionBarrier(resolve_downscale_buffer_, D3D12_RESOURCE_STATE_COPY_SOURCE,
                          D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    texture_cache_->TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    SubmitBarriers();
  } else {
    // Without scaling, the guest address is directly the offset in the shared-memory buffer, so
    // the range is checked before the copy is recorded.
    if (!IsGuestPhysicalRange(address, length)) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12CommandProcessor: Resolve readback of 0x{:X} bytes at 0x{:08X} is "
                    "outside guest memory",
                    length, address);
      return result;
    }
    shared_memory_->TransitionToCopySourceState();
    SubmitBarriers();
    deferred_command_list_.D3DCopyBufferRegion(buffer_i, 0, shared_memory_->GetBuffer(), address,
                                               length);
  }
  // Ties the buffer to the submission that will carry the copy. The contents may be read only once
  // the completed submission has reached this number.
  entry.submissions[i] = GetCurrentSubmission();
  entry.written[i] = length;

  std::uint32_t source_index = i;
  // The two synchronous modes wait for the copy just recorded. The others look at the other buffer
  // first and wait only if it cannot serve.
  bool synchronous = mode == ReadbackResolveMode::kFull || mode == ReadbackResolveMode::kAuto;
  if (!synchronous) {
    const std::uint32_t j = 1 - i;
    // The first use of a key ends up here because buffer j has never been written, so it waits and
    // delivers current data. The same happens when j was replaced or holds too few bytes.
    if (!entry.buffers[j] || entry.sizes[j] < length || !entry.mappings[j] ||
        !entry.submissions[j] || entry.written[j] < length) {
      synchronous = true;
    } else if (mode == ReadbackResolveMode::kSome) {
      // In this mode guest memory is left untouched once buffer j holds a copy. The new copy is
      // still recorded and the buffers alternate.
      entry.write_index = j;
      return result;
    } else {
      // Buffer j holds the previous resolve of this key; its copy may still
      // be running.
      if (entry.submissions[j] > GetCompletedSubmission()) {
        CheckSubmissionFence(entry.submissions[j]);
      }
      // If the copy is still unfinished after the check, this use delivers nothing and the next
      // one writes buffer j.
      if (entry.submissions[j] > GetCompletedSubmission()) {
        entry.write_index = j;
        return result;
      }
      // If the first use wrote buffer 0 and waited, the second writes buffer 1 and delivers buffer
      // 0, so the CPU sees the first use's data.
      source_index = j;
    }
  }
  if (synchronous) {
    const std::uint64_t submission = GetCurrentSubmission();
    CheckSubmissionFence(submission);
    // If the submission did not complete, the mapping may hold old or partial data, so nothing is
    // copied and the index stays.
    if (GetCompletedSubmission() < submission) return result;
  }
  // Drops the upper address bits, so 0xA4911000 becomes 0x04911000. The range is checked again
  // because this is the address that is written in host memory.
  const std::uint32_t guest_address = address & 0x1FFFFFFF;
  if (entry.buffers[source_index] && entry.sizes[source_index] >= length &&
      entry.mappings[source_index]) {
    if (IsGuestPhysicalRange(guest_address, length)) {
      std::memcpy(memory_->TranslatePhysical(guest_address), entry.mappings[source_index], length);
    } else {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12CommandProcessor: Resolve readback of 0x{:X} bytes at 0x{:08X} is "
                    "outside guest memory",
                    length, guest_address);
    }
  }
  // The next use writes the other buffer, which leaves this one intact for a late read.
  entry.write_index = 1 - i;
  return result;
}

// One buffer serves all synchronous export readbacks. It only grows, in 16 MiB steps, so 17 MiB
// takes 32 MiB. The processor keeps ownership, and a larger request may replace the buffer, so
// callers must not keep the pointer.
ID3D12Resource* D3D12CommandProcessor::RequestReadbackBuffer(std::uint32_t size) {
  if (!size) return nullptr;
  const std::uint64_t rounded =
      (std::uint64_t(size) + (16 << 20) - 1) & ~std::uint64_t((16 << 20) - 1);
  if (readback_buffer_ && readback_buffer_size_ >= rounded) return readback_buffer_;
  ID3D12Resource* buffer = CreateBuffer(*GetD3D12Provider(), D3D12_HEAP_TYPE_READBACK, rounded,
                                        D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE);
  if (!buffer) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create a {} MB readback buffer", rounded >> 20);
    return nullptr;
  }
  if (readback_buffer_) {
    ReleaseWhenSubmissionCompleted(readback_buffer_);
    readback_buffer_->Release();
  }
  readback_buffer_ = buffer;
  readback_buffer_size_ = std::uint32_t(rounded);
  return buffer;
}

// Packs the ranges one after another into the shared readback buffer, waits for the GPU and
// spreads them back out to guest memory. The total length must cover the sum of the range sizes,
// since it sizes the buffer. The result is true even when nothing could be read back.
bool D3D12CommandProcessor::IssueDraw_MemexportReadbackFullPath(
    const std::vector<draw_util::MemExportRange>& ranges, std::uint32_t total_length) {
  if (!total_length || ranges.empty() || !memory_) return true;
  ID3D12Resource* buffer = RequestReadbackBuffer(total_length);
  if (!buffer) return true;
  shared_memory_->TransitionToCopySourceState();
  SubmitBarriers();
  std::uint64_t offset = 0;
  for (const draw_util::MemExportRange& range : ranges) {
    // Widened before multiplying, so a base of 0x40000000 dwords becomes 0x100000000 and is
    // rejected instead of wrapping to 0.
    const std::uint64_t start = std::uint64_t(range.base_address_dwords) * 4;
    if (!IsGuestPhysicalRange(start, range.size_bytes)) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12CommandProcessor: Memory export readback of 0x{:X} bytes at 0x{:08X} "
                    "is outside guest memory",
                    range.size_bytes, start);
      // One bad range gives up the whole readback before any guest memory is written.
      return true;
    }
    deferred_command_list_.D3DCopyBufferRegion(buffer, offset, shared_memory_->GetBuffer(), start,
                                               range.size_bytes);
    // Ranges of 0x100 and 0x40 bytes land at offsets 0 and 0x100, for a total of 0x140.
    offset += range.size_bytes;
  }
  const std::uint64_t submission = GetCurrentSubmission();
  // The copies above belong to the current submission, so the buffer may be mapped for reading
  // only after this has completed.
  CheckSubmissionFence(submission);
  if (GetCompletedSubmission() < submission) return true;
  void* mapping = nullptr;
  const D3D12_RANGE read_range = {0, total_length};
  if (FAILED(buffer->Map(0, &read_range, &mapping)) || !mapping) return true;
  offset = 0;
  // Must visit the ranges in the same order as the recording loop, because the packed offsets are
  // not stored anywhere.
  for (const draw_util::MemExportRange& range : ranges) {
    const std::uint32_t start = (range.base_address_dwords * 4) & 0x1FFFFFFC;
    if (IsGuestPhysicalRange(start, range.size_bytes)) {
      std::memcpy(memory_->TranslatePhysical(start),
                  static_cast<const std::uint8_t*>(mapping) + offset, range.size_bytes);
    }
    // Advances even when a range is skipped, or the ranges after it would read the wrong bytes.
    offset += range.size_bytes;
  }
  // An empty range tells Direct3D that the CPU wrote nothing to the buffer.
  const D3D12_RANGE written_range = {0, 0};
  buffer->Unmap(0, &written_range);
  return true;
}

// Records this export into one buffer and delivers the previous one from the other if its copy has
// finished. Otherwise it falls back to the synchronous path, so the CPU waits only when no earlier
// data is ready.
bool D3D12CommandProcessor::IssueDraw_MemexportReadbackFastPath(
    const std::vector<draw_util::MemExportRange>& ranges, std::uint32_t total_length) {
  if (!total_length || ranges.empty() || !memory_) return true;
  const std::uint64_t key = std::uint64_t(ranges.front().base_address_dwords) << 32 | total_length;
  ReadbackBuffer& entry = readback_memexport_buffers_[key];
  entry.last_use_frame = frame_current_;
  const std::uint32_t i = entry.write_index;
  const std::uint64_t rounded = RoundReadbackSize(total_length);
  if (!entry.buffers[i] || !entry.mappings[i] || entry.sizes[i] < rounded) {
    ID3D12Resource* buffer = CreateBuffer(*GetD3D12Provider(), D3D12_HEAP_TYPE_READBACK, rounded,
                                          D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE);
    void* mapping = nullptr;
    const D3D12_RANGE read_range = {0, SIZE_T(rounded)};
    // Creation and mapping both succeed before the entry is changed. On failure the old buffers
    // stay in place and this export takes the synchronous path.
    if (!buffer || FAILED(buffer->Map(0, &read_range, &mapping)) || !mapping) {
      if (buffer) buffer->Release();
      return IssueDraw_MemexportReadbackFullPath(ranges, total_length);
    }
    if (entry.buffers[i]) {
      if (entry.mappings[i]) entry.buffers[i]->Unmap(0, nullptr);
      ReleaseWhenSubmissionCompleted(entry.buffers[i]);
      entry.buffers[i]->Release();
    }
    entry.buffers[i] = buffer;
    entry.mappings[i] = mapping;
    entry.sizes[i] = std::uint32_t(rounded);
    entry.submissions[i] = 0;
    entry.written[i] = 0;
  }
  shared_memory_->TransitionToCopySourceState();
  SubmitBarriers();
  std::uint64_t offset = 0;
  for (const draw_util::MemExportRange& range : ranges) {
    const std::uint64_t start = std::uint64_t(range.base_address_dwords) * 4;
    if (!IsGuestPhysicalRange(start, range.size_bytes)) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12CommandProcessor: Memory export readback of 0x{:X} bytes at 0x{:08X} "
                    "is outside guest memory",
                    range.size_bytes, start);
      return true;
    }
    deferred_command_list_.D3DCopyBufferRegion(
        entry.buffers[i], offset, shared_memory_->GetBuffer(), start, range.size_bytes);
    offset += range.size_bytes;
  }
  entry.submissions[i] = GetCurrentSubmission();
  entry.written[i] = total_length;
  // Submission 0 stands for no copy, so no particular one is asked for here. The call comes before
  // the completed submission is compared below.
  CheckSubmissionFence(0);
  const std::uint32_t j = 1 - i;
  // Buffer j must be mapped, hold at least this many bytes and have a finished copy. Its contents
  // are from the previous use of the key.
  if (entry.buffers[j] && entry.mappings[j] && entry.sizes[j] >= total_length &&
      entry.written[j] >= total_length && entry.submissions[j] &&
      entry.submissions[j] <= GetCompletedSubmission()) {
    offset = 0;
    for (const draw_util::MemExportRange& range : ranges) {
      const std::uint32_t start = (range.base_address_dwords * 4) & 0x1FFFFFFC;
      if (IsGuestPhysicalRange(start, range.size_bytes)) {
        std::memcpy(memory_->TranslatePhysical(start),
                    static_cast<const std::uint8_t*>(entry.mappings[j]) + offset, range.size_bytes);
      }
      offset += range.size_bytes;
    }
  } else {
    // This copies the ranges a second time, into the shared buffer, and waits. The copy in buffer
    // i is kept for the next use.
    IssueDraw_MemexportReadbackFullPath(ranges, total_length);
  }
  entry.write_index = j;
  return true;
}

void D3D12CommandProcessor::EvictOldReadbackBuffers(ReadbackBufferMap& buffers) {
  if (buffers.empty()) return;
  // Clamped to 0 during the first 60 frames, where the subtraction would wrap and evict
  // everything. At frame 100 the limit is 40, so an entry last used in frame 39 goes and one from
  // frame 40 stays.
  const std::uint64_t oldest_kept =
      frame_current_ >= kEvictAfterFrames ? frame_current_ - kEvictAfterFrames : 0;
  for (auto it = buffers.begin(); it != buffers.end();) {
    ReadbackBuffer& entry = it->second;
    // Above the entry limit, age is ignored and entries go in map order until 256 remain. Of 260
    // entries the first four visited are dropped, even if they were used in this frame.
    if (buffers.size() <= kMaxReadbackBuffers && entry.last_use_frame >= oldest_kept) {
      ++it;
      continue;
    }
    for (std::uint32_t k = 0; k < 2; ++k) {
      if (!entry.buffers[k]) continue;
      if (entry.mappings[k]) entry.buffers[k]->Unmap(0, nullptr);
      // Its last copy may not have completed.
      ReleaseWhenSubmissionCompleted(entry.buffers[k]);
      entry.buffers[k]->Release();
    }
    entry = ReadbackBuffer();
    // Erasing returns the next entry, so the loop advances here without an increment.
    it = buffers.erase(it);
  }
}

// Releases everything directly instead of through the release queue, so the GPU must have finished
// all work using these objects before this is called.
void D3D12CommandProcessor::ShutdownReadback() {
  for (ReadbackBufferMap* map : {&readback_resolve_buffers_, &readback_memexport_buffers_}) {
    for (auto& [key, entry] : *map) {
      for (std::uint32_t k = 0; k < 2; ++k) {
        if (!entry.buffers[k]) continue;
        if (entry.mappings[k]) entry.buffers[k]->Unmap(0, nullptr);
        entry.buffers[k]->Release();
      }
    }
    map->clear();
  }
  for (ID3D12Resource** buffer : {&readback_buffer_, &resolve_downscale_buffer_}) {
    if (*buffer) (*buffer)->Release();
    *buffer = nullptr;
  }
  readback_buffer_size_ = 0;
  resolve_downscale_buffer_size_ = 0;
  if (resolve_downscale_pipeline_) resolve_downscale_pipeline_->Release();
  resolve_downscale_pipeline_ = nullptr;
  if (resolve_downscale_root_signature_) resolve_downscale_root_signature_->Release();
  resolve_downscale_root_signature_ = nullptr;
  // Lets the downscale pipeline be created again if readback is used after a shutdown.
  resolve_downscale_creation_tried_ = false;
  // Zero timestamps mean not started, so the next log window opens afresh and the next targeted
  // resolve is due at once.
  readback_window_start_ms_ = 0;
  readback_window_count_ = 0;
  targeted_readback_last_ms_ = 0;
}

}  // namespace qel::graphics::d3d12
