// Render-target ownership transfers and resolve clears on host render
// targets: when a destination takes over EDRAM tiles another host render
// target holds, transfer pixel shaders read the old owner and write the same
// guest bits in the destination's host encoding. Host depth that a depth
// destination is about to overwrite with its own transfers is stored into
// the EDRAM buffer first, so that a transfer comparing against it reads the
// copy. Resolve clears of host render targets are done here too, right after
// each destination's transfers.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/graphics/draw_bucket.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

namespace qel::graphics::d3d12 {

namespace {

using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

// The cast is unchecked, so each render target that reaches this code must have been created as a
// D3D12RenderTarget. A null pointer stays null, which the draw loop relies on when a transfer has
// no host depth source.
D3D12RenderTarget* AsD3D12(RenderTargetCache::RenderTarget* render_target) {
  return static_cast<D3D12RenderTarget*>(render_target);
}

// Stands for "no index assigned yet" in the temporary SRV, stencil SRV and sort indices kept in
// the render targets. Those indices outlive a call, so each use resets them to this value first
// and then assigns on first sight.
constexpr std::uint32_t kNone = D3D12RenderTarget::kNoTemporaryIndex;
// The transfer viewport: one clip-space unit spans 8192 host pixels, so
// the corners of guest pixels are exact binary fractions.
constexpr std::uint32_t kTransferViewportSize = 16384;

// The pitch of a render target in tile columns of its own samples.
std::uint32_t PitchTilesOfSamples(RenderTargetCache::RenderTargetKey key) {
  // The key counts the pitch at 32 bits per pixel, and a 64bpp sample takes twice the space, so
  // the pitch doubles: 80 becomes 160 for a 64bpp target and stays 80 for a 32bpp one.
  return std::uint32_t(key.pitch_tiles_at_32bpp) << (key.is_64bpp() ? 1 : 0);
}

// Where the other target's samples lie relative to the destination.
std::uint32_t TransferAddressConstant(RenderTargetCache::RenderTargetKey dest,
                                      RenderTargetCache::RenderTargetKey other) {
  // Bits 0 to 9 hold the destination pitch, 10 to 19 the other pitch and 20 to 31 the base
  // difference modulo 4096. With a 32bpp destination of pitch 80 at base 0 and a 64bpp source of
  // pitch 80 at base 16, the fields are 80, 160 and 4080, which gives 0xFF028050. A destination
  // below its source thus wraps around instead of going negative.
  return (PitchTilesOfSamples(dest) & 0x3FF) | ((PitchTilesOfSamples(other) & 0x3FF) << 10) |
         (((std::uint32_t(dest.base_tiles) - std::uint32_t(other.base_tiles)) & 0xFFF) << 20);
}

// The word as a float when the float converts back to the same word.
bool WordAsExactFloat(std::uint32_t word, float& float_out) {
  // The conversion rounds to 24 significant bits. 0x3F800000 is 127 * 2^23 and survives, while
  // 0x01000001 (16777217) rounds to 16777216 and is refused below. 0xFFFFFFFF rounds up to 2^32,
  // which the range check must catch first because converting it back to 32 bits is undefined.
  const float as_float = float(word);
  // 2^32 and above do not convert back at all.
  if (as_float >= 4294967296.0f) return false;
  // Written even when the comparison below fails, so the caller may use the float only after a
  // true result.
  float_out = as_float;
  return std::uint32_t(as_float) == word;
}

// Scales guest pixels to host pixels. The right and bottom edges are exclusive, as D3D12
// rectangles expect: x 80 and width 40 at scale 2 give left 160 and right 240.
D3D12_RECT ScaledRect(const RenderTargetCache::Transfer::Rectangle& rectangle,
                      std::uint32_t scale_x, std::uint32_t scale_y) {
  D3D12_RECT rect;
  rect.left = LONG(rectangle.x_pixels * scale_x);
  rect.top = LONG(rectangle.y_pixels * scale_y);
  rect.right = LONG((rectangle.x_pixels + rectangle.width_pixels) * scale_x);
  rect.bottom = LONG((rectangle.y_pixels + rectangle.height_pixels) * scale_y);
  return rect;
}

}  // namespace

// Orders by shader key, then by source, then by first tile, so that draws able to share a pipeline
// and bindings become neighbours and the grouping loop can merge them. The sources' temporary sort
// indices must be assigned before sorting. They number the sources in order of first use, so the
// order does not depend on pointer values.
bool D3D12RenderTargetCache::TransferInvocation::operator<(const TransferInvocation& other) const {
  if (shader_key.key != other.shader_key.key) return shader_key.key < other.shader_key.key;
  const std::uint32_t sort_index = AsD3D12(transfer.source)->temporary_sort_index();
  const std::uint32_t other_sort_index = AsD3D12(other.transfer.source)->temporary_sort_index();
  if (sort_index != other_sort_index) return sort_index < other_sort_index;
  return transfer.start_tiles < other.transfer.start_tiles;
}

// Splits the guest clear value into the floats that ClearRenderTargetView takes. The result is
// true when such a clear reproduces the value. It is false when a 32-bit word would be altered by
// the trip through a float, and the caller then draws the words instead of using color_out.
bool D3D12RenderTargetCache::GetResolveClearColor(xenos::ColorRenderTargetFormat format,
                                                  std::uint64_t value,
                                                  bool gamma_render_target_as_unorm16,
                                                  float (&color_out)[4]) {
  using xenos::ColorRenderTargetFormat;
  // Channels that the format lacks stay zero, for instance green, blue and alpha of k_32_FLOAT.
  std::fill(std::begin(color_out), std::end(color_out), 0.0f);
  const auto low = std::uint32_t(value);
  const auto high = std::uint32_t(value >> 32);
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Red is in the lowest byte and alpha in the highest: 0xFF000080 gives red 128/255, about
        // 0.502, green and blue 0, and alpha 1.
        color_out[i] = float((low >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
      }
      // Only a 16-bit host target holds linear values; an 8-bit one keeps
      // the gamma-encoded bytes as they are.
      if (format == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && gamma_render_target_as_unorm16) {
        // Only the three colour channels go through the gamma curve; alpha keeps its linear value.
        for (std::uint32_t i = 0; i < 3; ++i) color_out[i] = xenos::PWLGammaToLinear(color_out[i]);
      }
      return true;
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      for (std::uint32_t i = 0; i < 3; ++i) {
        // Three 10-bit fields from the lowest bit up, then two bits of alpha. 0xC00003FF gives red
        // 1, green and blue 0, and alpha 3/3 = 1.
        color_out[i] = float((low >> (10 * i)) & 0x3FF) * (1.0f / 1023.0f);
      }
      color_out[3] = float(low >> 30) * (1.0f / 3.0f);
      return true;
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (std::uint32_t i = 0; i < 3; ++i) {
        // The colour fields are 10-bit floats and need decoding rather than a division. The two
        // alpha bits remain a normalized integer, with the steps 0, 1/3, 2/3 and 1.
        color_out[i] = xenos::Float7e3To32((low >> (10 * i)) & 0x3FF);
      }
      color_out[3] = float(low >> 30) * (1.0f / 3.0f);
      return true;
    // The transfer views of the 16-bit formats are unsigned integers: the
    // fields are cleared as the numbers they are.
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      // Every integer up to 65535 is exact in a float, so these formats never need the drawn
      // clear, even when the guest bits are themselves half floats.
      color_out[0] = float(low & 0xFFFF);
      color_out[1] = float(low >> 16);
      return true;
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      // The shift is done on the 64-bit value, since blue and alpha lie in its upper word: channel
      // 2 is bits 32 to 47.
      for (std::uint32_t i = 0; i < 4; ++i) color_out[i] = float((value >> (16 * i)) & 0xFFFF);
      return true;
    case ColorRenderTargetFormat::k_32_FLOAT:
      // The word goes in as a number, not as a float's bit pattern. The integer view turns the
      // float back into an integer, so the bits of 1.0, 0x3F800000, are cleared as the number
      // 1065353216.
      return WordAsExactFloat(low, color_out[0]);
    case ColorRenderTargetFormat::k_32_32_FLOAT: {
      // One clear call sets both channels, so a single word that does not convert back is enough
      // to send the whole clear to the drawn path.
      const bool low_exact = WordAsExactFloat(low, color_out[0]);
      const bool high_exact = WordAsExactFloat(high, color_out[1]);
      return low_exact && high_exact;
    }
    default:
      return true;
  }
}

float D3D12RenderTargetCache::GetResolveClearDepth(xenos::DepthRenderTargetFormat format,
                                                   std::uint64_t value) {
  // Depth is in the upper 24 bits of the low word and stencil in the lowest 8, which the caller
  // takes separately. 0xFFFFFF80 is depth 0xFFFFFF, host depth 1.0 for the unorm format, with
  // stencil 0x80.
  const std::uint32_t depth24 = std::uint32_t(value) >> 8;
  if (format == xenos::DepthRenderTargetFormat::kD24FS8) {
    // Float24 host depth is kept in [0, 0.5].
    return xenos::Float20e4To32(depth24) * 0.5f;
  }
  // The transfers' host depth: 0xFFFFFF is exactly 1, and the code comes
  // back whichever way the host converts ((e + (e >> 23)) * 2^-24 reads odd
  // codes from 2^22 to 2^23 back one low in single precision, and loses
  // every code below 2^23 where the host truncates).
  return Unorm24ToHostDepth(depth24);
}

// Works in a fixed order: store the host depth that would be overwritten, queue the barriers,
// gather the descriptors, then handle each slot's transfers followed by its clear. Slots may read
// one another's targets, so the slot order matters and the barrier rules below depend on it. The
// array of transfer lists must have an entry for each slot with a target, though the list may be
// empty.
void D3D12RenderTargetCache::PerformTransfersAndResolveClears(
    std::uint32_t render_target_count, RenderTarget* const* render_targets,
    const std::vector<Transfer>* render_target_transfers,
    const std::uint64_t* render_target_resolve_clear_values,
    const Transfer::Rectangle* resolve_clear_rectangle) {
  // A clear needs both the values and the rectangle; with either pointer null only transfers are
  // done.
  const bool resolve_clear_needed = render_target_resolve_clear_values && resolve_clear_rectangle;
  // Used by each later loop over the destinations, so that barriers, descriptors and draws agree
  // on which slots take part. A null target has no work, and during a resolve clear a target
  // without transfers still counts.
  auto slot_needs_work = [&](std::uint32_t i) {
    return render_targets[i] && (!render_target_transfers[i].empty() || resolve_clear_needed);
  };
  bool work_needed = resolve_clear_needed;
  for (std::uint32_t i = 0; !work_needed && i < render_target_count; ++i) {
    work_needed = slot_needs_work(i);
  }
  // Most draws transfer nothing: they take none of the set-up below.
  if (!work_needed) return;
  const std::uint32_t timestamp_slot =
      command_processor_.BeginGpuTimestampedDraw(std::uint32_t(perf::DrawBucket::kRtTransfer));
  // Every return below closes the pair.
  struct TimestampEnd {
    D3D12CommandProcessor& command_processor;
    std::uint32_t slot;
    ~TimestampEnd() { command_processor.EndGpuTimestampedDraw(slot); }
  } timestamp_end{command_processor_, timestamp_slot};
  if (!render_target_count || path_ != Path::kHostRenderTargets) return;

  const std::uint32_t scale_x = draw_resolution_scale_x();
  const std::uint32_t scale_y = draw_resolution_scale_y();
  D3D12_RECT clear_rect_scaled = {};
  if (resolve_clear_needed) {
    clear_rect_scaled = ScaledRect(*resolve_clear_rectangle, scale_x, scale_y);
  }
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  DeferredCommandList& list = command_processor_.GetDeferredCommandList();

  // Queues a barrier from the state SetResourceState returns to the new one. State changes have to
  // go through here, or the state recorded in the render target would no longer match the command
  // list. The barrier must still be submitted before the draw, dispatch or clear that depends on
  // it.
  auto transition = [&](D3D12RenderTarget& render_target, D3D12_RESOURCE_STATES state) {
    command_processor_.PushTransitionBarrier(render_target.resource(),
                                             render_target.SetResourceState(state), state);
  };
  auto attachment_state = [](const D3D12RenderTarget& render_target) {
    return render_target.key().is_depth ? D3D12_RESOURCE_STATE_DEPTH_WRITE
                                        : D3D12_RESOURCE_STATE_RENDER_TARGET;
  };
  // The constants lie directly behind the argument structure in the same command, so the
  // allocation must include them and their count must match what is copied.
  auto set_root_constants = [&](DeferredCommandList::Command command, std::uint32_t parameter,
                                std::uint32_t offset, std::uint32_t count,
                                const std::uint32_t* values) {
    auto* arguments = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
        list.WriteCommand(command, sizeof(DeferredCommandList::Root32BitConstantsArguments) +
                                       sizeof(std::uint32_t) * count));
    arguments->parameter = parameter;
    arguments->count = count;
    arguments->destination_offset = offset;
    std::copy(values, values + count, reinterpret_cast<std::uint32_t*>(arguments + 1));
  };
  auto set_root_table = [&](DeferredCommandList::Command command, std::uint32_t parameter,
                            D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
        list.WriteCommand(command, sizeof(DeferredCommandList::RootAddressArguments)));
    arguments->parameter = parameter;
    arguments->address = handle.ptr;
  };
  // Binds the destination as the only attachment and marks the remembered render target bindings
  // as no longer valid, since they do not describe this binding. A color target uses its separate
  // transfer view when it has one, because the shaders write the guest bits through that view's
  // format. The arguments start zeroed, so a depth destination has no color attachment.
  auto bind_alone = [&](const D3D12RenderTarget& dest) {
    are_current_command_list_render_targets_valid_ = false;
    DeferredCommandList::OMSetRenderTargetsArguments arguments = {};
    if (dest.key().is_depth) {
      arguments.depth_stencil = 1;
      arguments.depth_stencil_view = dest.descriptor_draw().GetHandle().ptr;
    } else {
      arguments.render_target_count = 1;
      arguments.render_targets[0] =
          (dest.descriptor_transfer_separate().empty() ? dest.descriptor_draw()
                                                       : dest.descriptor_transfer_separate())
              .GetHandle()
              .ptr;
    }
    *static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(list.WriteCommand(
        DeferredCommandList::Command::kOMSetRenderTargets, sizeof(arguments))) = arguments;
  };
  auto edram_view = [&](EdramBufferDescriptorIndex index) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = edram_buffer_descriptor_heap_start_;
    handle.ptr += SIZE_T(std::uint32_t(index)) * provider.GetViewDescriptorSize();
    return handle;
  };

  // 1. The host depth of the first depth destination that its own
  // transfers overwrite goes into the EDRAM buffer. Transfers from
  // host_depth_stored_first on (in the list of host_depth_store_slot) find
  // it there; one whose descriptors could not be had is transferred
  // without the host depth, as it was not stored.
  Transfer::Rectangle rectangles[Transfer::kMaxRectanglesWithCutout];
  // These three values tell the later steps which stored host depth may be read. The initial slot
  // and index match no transfer, so if nothing gets stored, no transfer tries to read the copy.
  bool host_depth_store_set_up = false;
  std::uint32_t host_depth_store_slot = UINT32_MAX;
  std::size_t host_depth_stored_first = SIZE_MAX;
  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!render_targets[i] || !render_targets[i]->key().is_depth) continue;
    D3D12RenderTarget& depth_target = *AsD3D12(render_targets[i]);
    const RenderTargetKey depth_key = depth_target.key();
    const auto depth_samples = xenos::MsaaSamples(depth_key.msaa_samples);
    // Without a pipeline for this sample count the loop below does not run. The first stored index
    // then keeps its maximum, and host_depth_of drops the destination's own host depth.
    ID3D12PipelineState* store_pipeline = host_depth_store_pipeline(depth_key.msaa_samples);
    host_depth_store_slot = i;
    const std::vector<Transfer>& transfers = render_target_transfers[i];
    for (std::size_t t = 0; t < transfers.size() && store_pipeline; ++t) {
      const Transfer& transfer = transfers[t];
      // Only host depth that lives in the destination itself is at risk of being overwritten. Host
      // depth held by another target is read directly from that target's texture.
      if (transfer.host_depth_source != &depth_target) continue;
      if (!host_depth_store_set_up) {
        D3D12CommandProcessor::DescriptorHandlePair descriptors[2];
        // The depth SRV takes one descriptor. The EDRAM UAV needs a second one only without
        // bindless resources, where it is written into the heap here.
        if (!command_processor_.RequestOneUseSingleViewDescriptors(bindless_resources_used_ ? 1 : 2,
                                                                   descriptors)) {
          // The next matching transfer tries again. Transfers passed over this way lie before
          // host_depth_stored_first, which is set at the first success, and are therefore drawn
          // without host depth.
          continue;
        }
        *static_cast<ID3D12RootSignature**>(list.WriteCommand(
            DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
            host_depth_store_root_signature_;
        D3D12CommandProcessor::DescriptorHandlePair edram_uav;
        if (bindless_resources_used_) {
          edram_uav = command_processor_.GetEdramUintPow2BindlessUAVHandlePair(4);
        } else {
          WriteEdramUintPow2UAVDescriptor(descriptors[1].first, 4);
          edram_uav = descriptors[1];
        }
        set_root_table(DeferredCommandList::Command::kSetComputeRootDescriptorTable, 2,
                       edram_uav.second);
        device->CopyDescriptorsSimple(1, descriptors[0].first,
                                      depth_target.descriptor_srv().GetHandle(),
                                      D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
        set_root_table(DeferredCommandList::Command::kSetComputeRootDescriptorTable, 1,
                       descriptors[0].second);
        // Packs the pitch into bits 0 to 9, the scales into 10 to 12 and 13 to 15, and native 2x
        // MSAA support into bit 16. Pitch 80 at scale 1x1 with 2x support gives 0x12450.
        const std::uint32_t render_target_constant =
            (std::uint32_t(depth_key.pitch_tiles_at_32bpp) & 0x3FF) | ((scale_x & 0x7) << 10) |
            ((scale_y & 0x7) << 13) | (msaa_2x_supported_ ? 1u << 16 : 0u);
        // Goes to offset 1 of the root constants and holds for the whole store. Offset 0 is
        // rewritten for each rectangle in the loop below, so the two must stay separate.
        set_root_constants(DeferredCommandList::Command::kSetComputeRoot32BitConstants, 0, 1, 1,
                           &render_target_constant);
        TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
        transition(depth_target, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
        command_processor_.SetExternalPipeline(store_pipeline);
        host_depth_store_set_up = true;
        // Set-up happens once and cannot fail afterwards, so each matching transfer from this
        // index on has its host depth in the buffer. That is why a single index is enough to
        // describe what was stored.
        host_depth_stored_first = t;
      }
      // Takes the same tile range and the same cutout rectangle as the transfer draws, so the
      // stored area matches the area those draws will cover. The shared rectangles array is sized
      // for the largest number of pieces a range can give with a cutout.
      const std::uint32_t rectangle_count =
          Transfer::GetRangeRectangles(transfer.start_tiles, transfer.end_tiles,
                                       depth_key.base_tiles, depth_key.pitch_tiles_at_32bpp,
                                       depth_samples, false, rectangles, resolve_clear_rectangle);
      for (std::uint32_t r = 0; r < rectangle_count; ++r) {
        HostDepthStoreRectangleConstant rectangle_constant;
        std::uint32_t group_count_x = 0, group_count_y = 0;
        GetHostDepthStoreRectangleInfo(rectangles[r], depth_samples, rectangle_constant,
                                       group_count_x, group_count_y);
        set_root_constants(DeferredCommandList::Command::kSetComputeRoot32BitConstants, 0, 0, 1,
                           &rectangle_constant.constant);
        // The buffer must be writable and the depth texture readable before the dispatch, and the
        // transitions queued during set-up take effect only once submitted.
        command_processor_.SubmitBarriers();
        *static_cast<DeferredCommandList::DispatchArguments*>(list.WriteCommand(
            DeferredCommandList::Command::kDispatch,
            sizeof(DeferredCommandList::DispatchArguments))) = {group_count_x, group_count_y, 1};
        MarkEdramBufferModified(EdramBufferModificationStatus::kAsUnordered);
      }
    }
    // Only the first depth destination is examined.
    break;
  }
  // Decides which host depth a transfer really uses: none for a color destination, another
  // target's as given, and the destination's own only if it was stored in the buffer. Descriptors
  // and shader keys both rely on this answer, so a transfer whose copy is absent falls back to a
  // mode without host depth.
  auto host_depth_of = [&](std::uint32_t slot, std::size_t transfer_index) -> RenderTarget* {
    const Transfer& transfer = render_target_transfers[slot][transfer_index];
    // Only depth destinations compare with host depth.
    if (!render_targets[slot]->key().is_depth) return nullptr;
    if (transfer.host_depth_source != render_targets[slot]) return transfer.host_depth_source;
    return slot == host_depth_store_slot && transfer_index >= host_depth_stored_first
               ? transfer.host_depth_source
               : nullptr;
  };

  // 2. The barriers of all destinations, submitted with the first work. A
  // source that an earlier slot writes, and a destination that an earlier
  // slot reads, are transitioned in their own turn instead.
  auto written_by_earlier_slot = [&](const RenderTarget* render_target, std::uint32_t slot) {
    for (std::uint32_t k = 0; k < slot; ++k) {
      if (render_targets[k] == render_target && !render_target_transfers[k].empty()) return true;
    }
    return false;
  };
  auto read_by_earlier_slot = [&](const RenderTarget* render_target, std::uint32_t slot) {
    for (std::uint32_t k = 0; k < slot; ++k) {
      if (!render_targets[k]) continue;
      for (const Transfer& transfer : render_target_transfers[k]) {
        if (transfer.source == render_target || transfer.host_depth_source == render_target) {
          return true;
        }
      }
    }
    return false;
  };
  for (std::uint32_t j = 0; j < render_target_count; ++j) {
    if (!slot_needs_work(j)) continue;
    D3D12RenderTarget& dest = *AsD3D12(render_targets[j]);
    for (const Transfer& transfer : render_target_transfers[j]) {
      if (!written_by_earlier_slot(transfer.source, j)) {
        transition(*AsD3D12(transfer.source), D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      }
      if (transfer.host_depth_source && transfer.host_depth_source != &dest &&
          !written_by_earlier_slot(transfer.host_depth_source, j)) {
        transition(*AsD3D12(transfer.host_depth_source),
                   D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      }
    }
    if (!read_by_earlier_slot(&dest, j)) transition(dest, attachment_state(dest));
  }
  // The stores are finished, so the buffer changes from compute output to something the pixel
  // shaders can read.
  if (host_depth_store_set_up) TransitionEdramBuffer(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);

  // 3. Every view the transfers read, once each, from one request.
  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!slot_needs_work(i)) continue;
    for (const Transfer& transfer : render_target_transfers[i]) {
      for (RenderTarget* read : {transfer.source, transfer.host_depth_source}) {
        if (!read) continue;
        // All indices are cleared in a separate loop before any is assigned. Several transfers and
        // slots may read the same target, and clearing during assignment would lose the index and
        // request its view twice.
        AsD3D12(read)->set_temporary_srv_index(kNone);
        AsD3D12(read)->set_temporary_stencil_srv_index(kNone);
      }
    }
  }
  // The position in this list is also the index into the one-use descriptors copied from it below,
  // so the order must not change once indices are handed out. The list and the descriptor vector
  // are members, which lets their storage be reused between calls.
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE>& handles = transfer_descriptors_cpu_;
  handles.clear();
  if (host_depth_store_set_up && !bindless_resources_used_) {
    // Index 0: the stored host depth.
    handles.push_back(edram_view(EdramBufferDescriptorIndex::kR32UintSRV));
  }
  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!slot_needs_work(i)) continue;
    const std::vector<Transfer>& transfers = render_target_transfers[i];
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      D3D12RenderTarget& source = *AsD3D12(transfers[t].source);
      if (source.temporary_srv_index() == kNone) {
        source.set_temporary_srv_index(std::uint32_t(handles.size()));
        handles.push_back(source.descriptor_srv().GetHandle());
      }
      // Only a depth source needs a second view, as D3D12 exposes the stencil plane through a view
      // of its own. A host depth source is read for its depth alone and gets no stencil view.
      if (source.key().is_depth && source.temporary_stencil_srv_index() == kNone) {
        source.set_temporary_stencil_srv_index(std::uint32_t(handles.size()));
        handles.push_back(source.descriptor_srv_stencil().GetHandle());
      }
      // The destination's own host depth gets no texture view here: it is bound as an attachment
      // during the draw and is read from the EDRAM buffer instead.
      RenderTarget* host_depth = host_depth_of(i, t);
      if (host_depth && host_depth != render_targets[i] &&
          AsD3D12(host_depth)->temporary_srv_index() == kNone) {
        AsD3D12(host_depth)->set_temporary_srv_index(std::uint32_t(handles.size()));
        handles.push_back(AsD3D12(host_depth)->descriptor_srv().GetHandle());
      }
    }
  }
  std::vector<D3D12CommandProcessor::DescriptorHandlePair>& descriptors =
      transfer_descriptors_one_use_;
  descriptors.resize(handles.size());
  if (!command_processor_.RequestOneUseSingleViewDescriptors(std::uint32_t(handles.size()),
                                                             descriptors.data())) {
    return;
  }
  for (std::size_t d = 0; d < handles.size(); ++d) {
    device->CopyDescriptorsSimple(1, descriptors[d].first, handles[d],
                                  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  // Without bindless resources the stored host depth was put first in the list, hence descriptor
  // 0. If nothing was stored the handle stays null, and no shader key asks for it, because
  // host_depth_of then never returns the destination.
  const D3D12_GPU_DESCRIPTOR_HANDLE host_depth_store_srv =
      bindless_resources_used_
          ? command_processor_
                .GetSystemBindlessViewHandlePair(
                    D3D12CommandProcessor::SystemBindlessView::kEdramR32UintSRV)
                .second
          : (host_depth_store_set_up ? descriptors[0].second : D3D12_GPU_DESCRIPTOR_HANDLE{});

  // What the transfer draws have bound, across all destinations.
  constexpr std::uint32_t kNoRootSignature = UINT32_MAX;
  // The host depth SRV read from the EDRAM buffer.
  constexpr std::uint32_t kHostDepthFromEdram = UINT32_MAX - 1;
  // Bindings are remembered across groups and destinations to leave out repeated commands. The
  // bits in bound_parameters say which of the values below are valid for the current root
  // signature; the values alone prove nothing, as an address constant of 0 is legitimate.
  std::uint32_t bound_root_signature = kNoRootSignature;
  std::uint32_t bound_parameters = 0;
  std::uint32_t bound_color_srv = kNone, bound_depth_srv = kNone, bound_stencil_srv = kNone;
  std::uint32_t bound_host_depth_srv = kNone;
  std::uint32_t bound_address = 0, bound_host_depth_address = 0;
  bool viewport_set = false;
  // Clip space is two units wide over 16384 host pixels, so a guest pixel spans scale / 8192. At
  // scale 1 guest x 80 lands at 80 / 8192 - 1 = -0.990234375, which a float holds exactly.
  const float ndc_per_pixel_x = float(scale_x * 2) / float(kTransferViewportSize);
  const float ndc_per_pixel_y = float(scale_y * 2) / float(kTransferViewportSize);

  // 4. Each destination in turn: its transfers, then its clear.
  for (std::uint32_t i = 0; i < render_target_count; ++i) {
    if (!slot_needs_work(i)) continue;
    D3D12RenderTarget& dest = *AsD3D12(render_targets[i]);
    const std::vector<Transfer>& transfers = render_target_transfers[i];
    const RenderTargetKey dest_key = dest.key();
    const auto dest_samples = xenos::MsaaSamples(dest_key.msaa_samples);
    // It may have been read by an earlier slot meanwhile.
    transition(dest, attachment_state(dest));
    // Remembers whether this destination is already the bound attachment, so that a clear drawn
    // after the transfers does not bind it a second time, while one without transfers still does.
    bool bound_alone = false;

    if (!transfers.empty()) {
      bind_alone(dest);
      bound_alone = true;
      // The stencil bits are written with the replace operation. A reference of all ones supplies
      // a one for whichever single bit the current pipeline writes.
      if (dest_key.is_depth && !stencil_reference_output_) {
        command_processor_.SetStencilReference(0xFF);
      }
      const std::uint32_t dest_pitch_tiles = PitchTilesOfSamples(dest_key);
      const bool dest_is_64bpp = dest_key.is_64bpp();
      // Called with a null output it only counts, and later calls fill in the rectangles. Both use
      // the same arguments, which keeps the counted sizes of the vertex buffer and clear list
      // equal to what is written into them. Pitch and base are the destination's, as the draws
      // cover destination samples.
      auto range_rectangles = [&](const Transfer& transfer, Transfer::Rectangle* out) {
        return Transfer::GetRangeRectangles(transfer.start_tiles, transfer.end_tiles,
                                            dest_key.base_tiles, dest_pitch_tiles, dest_samples,
                                            dest_is_64bpp, out, resolve_clear_rectangle);
      };

      // Without a shader stencil reference, stencil is written bit by bit
      // in a pass of its own.
      const bool stencil_bit_pass = dest_key.is_depth && !stencil_reference_output_;
      std::vector<TransferInvocation>& invocations = current_transfer_invocations_;
      invocations.clear();
      std::uint32_t stencil_clear_rectangle_count = 0;
      // The first pass queues color or depth, the second queues the same transfers again for
      // stencil. Both end up in one list and are sorted together, so each shader key must carry a
      // mode that tells them apart.
      for (std::uint32_t pass = 0; pass < (stencil_bit_pass ? 2u : 1u); ++pass) {
        for (std::size_t t = 0; t < transfers.size(); ++t) {
          AsD3D12(transfers[t].source)->set_temporary_sort_index(kNone);
          if (transfers[t].host_depth_source) {
            AsD3D12(transfers[t].host_depth_source)->set_temporary_sort_index(kNone);
          }
        }
        // Numbering starts afresh in each pass, after the indices of all targets involved were
        // reset. The sort runs after the last pass and sees that pass's numbers, which cover every
        // source because both passes walk the same transfers.
        std::uint32_t next_sort_index = 0;
        for (std::size_t t = 0; t < transfers.size(); ++t) {
          const Transfer& transfer = transfers[t];
          D3D12RenderTarget& source = *AsD3D12(transfer.source);
          // Stencil bits are taken from the source without any comparison with host depth, so the
          // second pass never asks for it.
          RenderTarget* host_depth = pass ? nullptr : host_depth_of(i, t);
          if (host_depth && AsD3D12(host_depth)->temporary_sort_index() == kNone) {
            AsD3D12(host_depth)->set_temporary_sort_index(next_sort_index++);
          }
          if (source.temporary_sort_index() == kNone) {
            source.set_temporary_sort_index(next_sort_index++);
          }
          const RenderTargetKey source_key = source.key();
          TransferShaderKey key;
          key.dest_msaa_samples = dest_key.msaa_samples;
          key.dest_format = dest_key.resource_format;
          key.source_msaa_samples = source_key.msaa_samples;
          key.source_format = source_key.resource_format;
          // When the host depth is the destination's own, the shader reads the buffer copy. The
          // key then records only the flag and leaves the sample count 0, as it does with no host
          // depth at all, so equivalent shaders do not get different keys.
          const bool host_depth_is_dest = host_depth == &dest;
          key.host_depth_msaa_samples =
              host_depth && !host_depth_is_dest ? host_depth->key().msaa_samples : 0;
          key.host_depth_is_dest_copy = host_depth_is_dest;
          TransferMode mode;
          if (pass) {
            mode = source_key.is_depth ? TransferMode::kDepthToStencilBit
                                       : TransferMode::kColorToStencilBit;
          } else if (!dest_key.is_depth) {
            mode = source_key.is_depth ? TransferMode::kDepthToColor : TransferMode::kColorToColor;
          } else if (host_depth) {
            mode = source_key.is_depth ? TransferMode::kDepthHostDepthToDepth
                                       : TransferMode::kColorHostDepthToDepth;
          } else {
            mode = source_key.is_depth ? TransferMode::kDepthToDepth : TransferMode::kColorToDepth;
          }
          key.mode = std::uint32_t(mode);
          TransferInvocation& invocation = invocations.emplace_back();
          invocation.transfer = transfer;
          // Replaces the requested host depth with the one that can really be read. Grouping and
          // binding below look only at the invocation, so they must not see a source whose copy
          // was never stored.
          invocation.transfer.host_depth_source = host_depth;
          invocation.shader_key = key;
          if (pass) stencil_clear_rectangle_count += range_rectangles(transfer, nullptr);
        }
      }
      std::sort(invocations.begin(), invocations.end());

      // The bit draws can only set bits, never clear them, so the old stencil has to be zeroed
      // first over exactly the area they will cover. The count is nonzero only when the stencil
      // pass ran.
      if (stencil_clear_rectangle_count) {
        // The stencil bits are drawn with replace into zeros.
        std::vector<D3D12_RECT> clear_rects;
        clear_rects.reserve(stencil_clear_rectangle_count);
        for (const Transfer& transfer : transfers) {
          const std::uint32_t count = range_rectangles(transfer, rectangles);
          for (std::uint32_t r = 0; r < count; ++r) {
            clear_rects.push_back(ScaledRect(rectangles[r], scale_x, scale_y));
          }
        }
        command_processor_.SubmitBarriers();
        auto* clear = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
            list.WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                              sizeof(DeferredCommandList::ClearDepthStencilViewArguments) +
                                  sizeof(D3D12_RECT) * clear_rects.size()));
        clear->handle = dest.descriptor_draw().GetHandle().ptr;
        // Only stencil is cleared; with this flag the depth value is ignored. Depth outside the
        // transferred samples and the host depth already in the texture stay as they are.
        clear->clear_flags = D3D12_CLEAR_FLAG_STENCIL;
        clear->depth = 0.0f;
        clear->stencil = 0;
        clear->rect_count = std::uint32_t(clear_rects.size());
        std::copy(clear_rects.begin(), clear_rects.end(), reinterpret_cast<D3D12_RECT*>(clear + 1));
      }

      // The viewport is shared by all transfer draws and set once. Only a drawn resolve clear
      // replaces it, and that clears the flag again.
      if (!viewport_set) {
        const D3D12_VIEWPORT viewport = {
            0.0f, 0.0f, float(kTransferViewportSize), float(kTransferViewportSize), 0.0f, 1.0f};
        command_processor_.SetViewport(viewport);
        const D3D12_RECT scissor = {0, 0, LONG(kTransferViewportSize), LONG(kTransferViewportSize)};
        command_processor_.SetScissorRect(scissor);
        viewport_set = true;
      }

      // Takes runs of neighbouring invocations that agree in shader key, source and host depth,
      // and draws each run with one vertex buffer. Host depth is not part of the sort order, so
      // equal ones may end up in separate runs; that costs a draw but not correctness.
      for (std::size_t group_begin = 0; group_begin < invocations.size();) {
        const TransferInvocation& first = invocations[group_begin];
        std::size_t group_end = group_begin + 1;
        while (group_end < invocations.size() &&
               invocations[group_end].shader_key == first.shader_key &&
               invocations[group_end].transfer.source == first.transfer.source &&
               invocations[group_end].transfer.host_depth_source ==
                   first.transfer.host_depth_source) {
          ++group_end;
        }
        // The loop position moves to the next group before any of the continue statements below. A
        // group skipped for lack of rectangles, vertex memory or pipelines therefore cannot be
        // visited again and stall the loop.
        const std::size_t begin = group_begin;
        group_begin = group_end;

        std::uint32_t rectangle_count = 0;
        for (std::size_t j = begin; j < group_end; ++j) {
          rectangle_count += range_rectangles(invocations[j].transfer, nullptr);
        }
        // The cutout of the resolve clear can remove a whole range, since those samples are about
        // to be overwritten anyway. An empty group must not reach the vertex request with a size
        // of 0.
        if (!rectangle_count) continue;
        const TransferShaderKey key = first.shader_key;
        const TransferModeInfo& mode_info = kTransferModes[key.mode];
        const std::uint32_t root_signature_index = stencil_reference_output_
                                                       ? mode_info.root_signature_with_stencil_ref
                                                       : mode_info.root_signature_no_stencil_ref;
        const std::uint32_t used = kTransferUsedRootParameters[root_signature_index];
        D3D12RenderTarget& source = *AsD3D12(first.transfer.source);
        // Repeated for each group, because a source that was the destination of an earlier slot
        // was skipped in the barrier step and is still in its attachment state here.
        transition(source, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        D3D12RenderTarget* host_depth = AsD3D12(first.transfer.host_depth_source);
        if (key.host_depth_is_dest_copy) {
          TransitionEdramBuffer(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        } else if (host_depth) {
          transition(*host_depth, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        }

        // Each rectangle is two triangles, six vertices of two floats, or 48 bytes. A group of
        // three rectangles asks for 144 bytes.
        const std::size_t vertex_bytes = std::size_t(rectangle_count) * 6 * 2 * sizeof(float);
        D3D12_GPU_VIRTUAL_ADDRESS vertex_address = 0;
        auto* vertices = reinterpret_cast<float*>(
            transfer_vertex_buffer_pool_
                ? transfer_vertex_buffer_pool_->Request(command_processor_.GetCurrentSubmission(),
                                                        vertex_bytes, sizeof(float), nullptr,
                                                        nullptr, &vertex_address)
                : nullptr);
        if (!vertices) continue;
        for (std::size_t j = begin; j < group_end; ++j) {
          const std::uint32_t count = range_rectangles(invocations[j].transfer, rectangles);
          for (std::uint32_t r = 0; r < count; ++r) {
            const Transfer::Rectangle& rectangle = rectangles[r];
            // Guest y grows downwards and clip-space y upwards, so y is subtracted from 1 while x
            // is added to -1. The resolution scale is already contained in the per-pixel factors.
            const float x0 = float(rectangle.x_pixels) * ndc_per_pixel_x - 1.0f;
            const float y0 = 1.0f - float(rectangle.y_pixels) * ndc_per_pixel_y;
            const float x1 = x0 + float(rectangle.width_pixels) * ndc_per_pixel_x;
            const float y1 = y0 - float(rectangle.height_pixels) * ndc_per_pixel_y;
            // The two triangles share the diagonal from the top right to the bottom left corner
            // with identical coordinates, so the rasterizer covers each sample of the rectangle
            // once, without a gap or an overlap. Both run clockwise on screen.
            const float corners[12] = {x0, y0, x1, y0, x0, y1, x0, y1, x1, y0, x1, y1};
            std::copy(std::begin(corners), std::end(corners), vertices);
            vertices += 12;
          }
        }
        command_processor_.SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        {
          auto* arguments = static_cast<DeferredCommandList::IASetVertexBuffersArguments*>(
              list.WriteCommand(DeferredCommandList::Command::kIASetVertexBuffers,
                                sizeof(DeferredCommandList::IASetVertexBuffersArguments) +
                                    sizeof(D3D12_VERTEX_BUFFER_VIEW)));
          arguments->start_slot = 0;
          arguments->view_count = 1;
          auto* view = reinterpret_cast<D3D12_VERTEX_BUFFER_VIEW*>(arguments + 1);
          view->BufferLocation = vertex_address;
          view->SizeInBytes = UINT(vertex_bytes);
          view->StrideInBytes = 2 * sizeof(float);
        }
        // Asked for before anything is bound, so a group without pipelines leaves the remembered
        // bindings untouched. The result points to eight pipelines, one for each bit, in the
        // stencil mode; the other modes use only the first.
        ID3D12PipelineState* const* pipelines = GetOrCreateTransferPipelines(key);
        if (!pipelines) continue;

        // In D3D12 a change of graphics root signature makes the earlier root arguments invalid,
        // so all parameters are marked as unbound and are set again when needed.
        if (root_signature_index != bound_root_signature) {
          bound_root_signature = root_signature_index;
          bound_parameters = 0;
          command_processor_.SetExternalGraphicsRootSignature(
              transfer_root_signatures_[root_signature_index]);
        }
        // A signature contains only the parameters it uses, in bit order, so the index is the
        // number of used bits below this one. With a mask of 0x1C the depth SRV (0x04) is
        // parameter 0, the stencil SRV (0x08) 1 and the address constant (0x10) 2.
        auto parameter_index = [&](std::uint32_t bit) {
          return std::uint32_t(std::popcount(used & (bit - 1)));
        };
        // True when the signature has the parameter and its value is unset or different. It
        // records the new value at once, so the caller must issue the binding command after each
        // true result.
        auto needs_binding = [&](std::uint32_t bit, std::uint32_t& bound_value,
                                 std::uint32_t value) {
          if (!(used & bit)) return false;
          if ((bound_parameters & bit) && bound_value == value) return false;
          bound_value = value;
          bound_parameters |= bit;
          return true;
        };
        if (host_depth) {
          const std::uint32_t host_depth_address =
              TransferAddressConstant(dest_key, host_depth->key());
          if (needs_binding(kTransferUsedHostDepthAddressConstant, bound_host_depth_address,
                            host_depth_address)) {
            set_root_constants(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants,
                               parameter_index(kTransferUsedHostDepthAddressConstant), 0, 1,
                               &host_depth_address);
          }
          // The buffer copy has no index among the texture views, so a reserved value represents
          // it. This lets the comparison tell a change from the buffer to a texture, or back, from
          // an unchanged binding.
          const std::uint32_t host_depth_srv =
              key.host_depth_is_dest_copy ? kHostDepthFromEdram : host_depth->temporary_srv_index();
          if (needs_binding(kTransferUsedHostDepthSRV, bound_host_depth_srv, host_depth_srv)) {
            set_root_table(DeferredCommandList::Command::kSetGraphicsRootDescriptorTable,
                           parameter_index(kTransferUsedHostDepthSRV),
                           host_depth_srv == kHostDepthFromEdram
                               ? host_depth_store_srv
                               : descriptors[host_depth_srv].second);
          }
        }
        const std::uint32_t address = TransferAddressConstant(dest_key, source.key());
        if (needs_binding(kTransferUsedAddressConstant, bound_address, address)) {
          set_root_constants(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants,
                             parameter_index(kTransferUsedAddressConstant), 0, 1, &address);
        }
        if (needs_binding(kTransferUsedStencilSRV, bound_stencil_srv,
                          source.temporary_stencil_srv_index())) {
          set_root_table(DeferredCommandList::Command::kSetGraphicsRootDescriptorTable,
                         parameter_index(kTransferUsedStencilSRV),
                         descriptors[source.temporary_stencil_srv_index()].second);
        }
        if (needs_binding(kTransferUsedDepthSRV, bound_depth_srv, source.temporary_srv_index())) {
          set_root_table(DeferredCommandList::Command::kSetGraphicsRootDescriptorTable,
                         parameter_index(kTransferUsedDepthSRV),
                         descriptors[source.temporary_srv_index()].second);
        }
        // Color and depth sources share the same temporary SRV index but go to different root
        // parameters. The mask of the signature makes at most the relevant calls take effect, so
        // the source's kind need not be tested here.
        if (needs_binding(kTransferUsedColorSRV, bound_color_srv, source.temporary_srv_index())) {
          set_root_table(DeferredCommandList::Command::kSetGraphicsRootDescriptorTable,
                         parameter_index(kTransferUsedColorSRV),
                         descriptors[source.temporary_srv_index()].second);
        }
        // Has to come after all transitions of this group and before its draws, so that the source
        // is readable and the destination writable.
        command_processor_.SubmitBarriers();

        auto draw = [&] {
          *static_cast<DeferredCommandList::DrawInstancedArguments*>(
              list.WriteCommand(DeferredCommandList::Command::kDrawInstanced,
                                sizeof(DeferredCommandList::DrawInstancedArguments))) = {
              rectangle_count * 6, 1, 0, 0};
        };
        if (mode_info.output == TransferOutput::kStencilBit) {
          // The shader gets one bit of the source stencil at a time and discards the samples where
          // it is zero; the matching pipeline writes a one for the rest. A stencil of 0x05
          // survives draws 0 and 2 only, which leaves 0x05 on top of the zeros. The mask changes
          // with every draw, so it is set without the check for repeated values.
          for (std::uint32_t b = 0; b < 8; ++b) {
            const std::uint32_t stencil_mask = 1u << b;
            set_root_constants(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants,
                               parameter_index(kTransferUsedStencilMaskConstant), 0, 1,
                               &stencil_mask);
            command_processor_.SetExternalPipeline(pipelines[b]);
            draw();
          }
        } else {
          command_processor_.SetExternalPipeline(pipelines[0]);
          draw();
        }
      }
    }

    // The clear follows the transfers of the same destination, and later slots have yet to be
    // processed. The loop goes on to them whichever way the clear is done.
    if (!resolve_clear_needed) continue;
    // 5. The resolve clear of this destination.
    const std::uint64_t clear_value = render_target_resolve_clear_values[i];
    // Depth and stencil are always cleared together, from the two parts of one guest word: the
    // upper 24 bits of the low word become depth, the lowest 8 stencil.
    if (dest_key.is_depth) {
      transition(dest, D3D12_RESOURCE_STATE_DEPTH_WRITE);
      command_processor_.SubmitBarriers();
      auto* clear =
          static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(list.WriteCommand(
              DeferredCommandList::Command::kClearDepthStencilView,
              sizeof(DeferredCommandList::ClearDepthStencilViewArguments) + sizeof(D3D12_RECT)));
      clear->handle = dest.descriptor_draw().GetHandle().ptr;
      clear->clear_flags = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
      clear->depth = GetResolveClearDepth(xenos::DepthRenderTargetFormat(dest_key.resource_format),
                                          clear_value);
      clear->stencil = std::uint8_t(clear_value & 0xFF);
      clear->rect_count = 1;
      *reinterpret_cast<D3D12_RECT*>(clear + 1) = clear_rect_scaled;
      continue;
    }
    const auto color_format = xenos::ColorRenderTargetFormat(dest_key.resource_format);
    float color[4];
    const bool exact =
        GetResolveClearColor(color_format, clear_value, gamma_render_target_as_unorm16_, color);
    // The clear must use the same view as the transfers. GetResolveClearColor gives integers for
    // the 16-bit and 32-bit formats, which only an unsigned integer view stores as the intended
    // bits.
    const Descriptor& rtv = dest.descriptor_transfer_separate().empty()
                                ? dest.descriptor_draw()
                                : dest.descriptor_transfer_separate();
    transition(dest, D3D12_RESOURCE_STATE_RENDER_TARGET);
    if (exact) {
      command_processor_.SubmitBarriers();
      auto* clear =
          static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(list.WriteCommand(
              DeferredCommandList::Command::kClearRenderTargetView,
              sizeof(DeferredCommandList::ClearRenderTargetViewArguments) + sizeof(D3D12_RECT)));
      clear->handle = rtv.GetHandle().ptr;
      std::copy(std::begin(color), std::end(color), clear->color);
      clear->rect_count = 1;
      *reinterpret_cast<D3D12_RECT*>(clear + 1) = clear_rect_scaled;
      continue;
    }
    // A word a float cannot hold: drawn through the integer view, bit for
    // bit.
    const std::uint32_t format_index =
        color_format == xenos::ColorRenderTargetFormat::k_32_32_FLOAT ? 1 : 0;
    ID3D12PipelineState* clear_pipeline =
        uint32_rtv_clear_pipeline(format_index, std::min(std::uint32_t(dest_key.msaa_samples), 2u));
    if (!clear_pipeline) continue;
    // Without transfers nothing in this call has bound the destination yet, and the draw would go
    // to whatever was bound before.
    if (!bound_alone) bind_alone(dest);
    are_current_command_list_render_targets_valid_ = false;
    // The viewport covers exactly the scaled clear rectangle and the scissor cuts off anything
    // beyond it, so the vertices need not know the rectangle.
    const D3D12_VIEWPORT viewport = {float(clear_rect_scaled.left),
                                     float(clear_rect_scaled.top),
                                     float(clear_rect_scaled.right - clear_rect_scaled.left),
                                     float(clear_rect_scaled.bottom - clear_rect_scaled.top),
                                     0.0f,
                                     1.0f};
    command_processor_.SetViewport(viewport);
    command_processor_.SetScissorRect(clear_rect_scaled);
    command_processor_.SetExternalGraphicsRootSignature(uint32_rtv_clear_root_signature_);
    // The transfers that follow bind their root signature and all of its
    // parameters again.
    bound_root_signature = kNoRootSignature;
    bound_parameters = 0;
    // Low word first, matching the red and green channels. Both are passed for either format, as
    // the root signature takes two constants.
    const std::uint32_t words[2] = {std::uint32_t(clear_value), std::uint32_t(clear_value >> 32)};
    set_root_constants(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants, 0, 0, 2,
                       words);
    command_processor_.SetExternalPipeline(clear_pipeline);
    command_processor_.SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Submitted late because the transition to a render target is still queued at this point when
    // the clear is drawn.
    command_processor_.SubmitBarriers();
    *static_cast<DeferredCommandList::DrawInstancedArguments*>(
        list.WriteCommand(DeferredCommandList::Command::kDrawInstanced,
                          sizeof(DeferredCommandList::DrawInstancedArguments))) = {3, 1, 0, 0};
    // Later transfer draws set their own viewport again.
    viewport_set = false;
  }
}

}  // namespace qel::graphics::d3d12
