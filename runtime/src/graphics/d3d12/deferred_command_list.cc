/*
 * Records Direct3D 12 calls as word-aligned records in one stream and later replays them, in
 * order, onto a real command list. The recording helpers reserve a record through WriteCommand and
 * fill its arguments in place; Execute reads each header, views the argument words through the
 * same layout and issues the matching call. Writer and replay therefore have to agree on each
 * layout, since nothing in a record describes its types. During replay the pipeline last set
 * decides whether draws and dispatches are issued or dropped.
 */
#include "graphics/d3d12/deferred_command_list.h"

#include <algorithm>
#include <cstring>

namespace qel::graphics::d3d12 {

namespace {

// Views the argument words in place as T, without a copy or a size check: the caller has to name
// the type that the command's writer used. The reference points into the stream, so it lasts no
// longer than the stream's storage stays put.
template <typename T>
const T& Arguments(const std::uint64_t* words) {
  return *reinterpret_cast<const T*>(words);
}

// Trailing arrays start right after their fixed part.
template <typename Element, typename Fixed>
const Element* Trailing(const std::uint64_t* words) {
  // The offset is in bytes and is not rounded up to a word. Root constants have a 12-byte fixed
  // part, so their values begin in the middle of the second argument word; event text begins at
  // byte 4 of the first. Writers have to place trailing data the same way.
  return reinterpret_cast<const Element*>(reinterpret_cast<const std::uint8_t*>(words) +
                                          sizeof(Fixed));
}

// Event texts are zero-terminated 8-bit text.
constexpr UINT kEventMetadataAnsi = 1;

}  // namespace

DeferredCommandList::DeferredCommandList(D3D12CommandProcessor& command_processor,
                                         std::uint64_t initial_size)
    : command_processor_(command_processor) {
  // Converts bytes to words, so 4096 bytes reserve 512 words. The stream still starts empty.
  if (initial_size >= sizeof(std::uint64_t)) {
    stream_.reserve(static_cast<std::size_t>(initial_size / sizeof(std::uint64_t)));
  }
}

// The argument is the pointer itself, one word, with no reference taken on the object. As in the
// other helpers, the space is filled before anything else is recorded, because the next
// WriteCommand ends the validity of the returned pointer.
void DeferredCommandList::D3DSetGraphicsRootSignature(ID3D12RootSignature* root_signature) {
  auto* arguments = static_cast<ID3D12RootSignature**>(
      WriteCommand(Command::kSetGraphicsRootSignature, sizeof(ID3D12RootSignature*)));
  *arguments = root_signature;
}

// Both heaps travel in one record because SetDescriptorHeaps replaces the whole set of bound
// heaps. Either may be null; replay leaves it out.
void DeferredCommandList::D3DSetDescriptorHeaps(ID3D12DescriptorHeap* view_heap,
                                                ID3D12DescriptorHeap* sampler_heap) {
  auto* arguments = static_cast<SetDescriptorHeapsArguments*>(
      WriteCommand(Command::kSetDescriptorHeaps, sizeof(SetDescriptorHeapsArguments)));
  arguments->view_heap = view_heap;
  arguments->sampler_heap = sampler_heap;
}

// A null pipeline is a valid record: at replay it makes the draws and dispatches after it be
// skipped until another pipeline is set.
void DeferredCommandList::D3DSetPipelineState(ID3D12PipelineState* pipeline_state) {
  auto* arguments = static_cast<ID3D12PipelineState**>(
      WriteCommand(Command::kSetPipelineState, sizeof(ID3D12PipelineState*)));
  *arguments = pipeline_state;
}

// Takes 40 bytes of arguments, so 5 words plus the header.
void DeferredCommandList::D3DCopyBufferRegion(ID3D12Resource* destination,
                                              std::uint64_t destination_offset,
                                              ID3D12Resource* source, std::uint64_t source_offset,
                                              std::uint64_t byte_count) {
  auto* arguments = static_cast<CopyBufferRegionArguments*>(
      WriteCommand(Command::kCopyBufferRegion, sizeof(CopyBufferRegionArguments)));
  arguments->destination = destination;
  arguments->destination_offset = destination_offset;
  arguments->source = source;
  arguments->source_offset = source_offset;
  arguments->byte_count = byte_count;
}

void DeferredCommandList::D3DResourceBarrier(std::uint32_t count,
                                             const D3D12_RESOURCE_BARRIER* barriers) {
  // An empty batch leaves no record and does not raise the written command count.
  if (!count) return;
  // Two barriers need 8 + 2 * 32 = 72 bytes, so 9 argument words after the header.
  auto* arguments = static_cast<ResourceBarrierArguments*>(
      WriteCommand(Command::kResourceBarrier,
                   sizeof(ResourceBarrierArguments) + sizeof(D3D12_RESOURCE_BARRIER) * count));
  arguments->count = count;
  // Callers build barriers on their stacks, where the bytes that the active
  // member of the union (and its own tail padding) leaves unused hold
  // whatever was there before. Streams are compared and replayed word for
  // word, so each barrier is recorded member by member over zeros.
  auto* recorded = reinterpret_cast<std::uint8_t*>(arguments + 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER& source = barriers[i];
    D3D12_RESOURCE_BARRIER clean;
    // Clears the raw bytes, which covers padding and the part of the union that the chosen member
    // does not reach.
    std::memset(&clean, 0, sizeof(clean));
    clean.Type = source.Type;
    clean.Flags = source.Flags;
    switch (source.Type) {
      case D3D12_RESOURCE_BARRIER_TYPE_TRANSITION:
        clean.Transition.pResource = source.Transition.pResource;
        clean.Transition.Subresource = source.Transition.Subresource;
        clean.Transition.StateBefore = source.Transition.StateBefore;
        clean.Transition.StateAfter = source.Transition.StateAfter;
        break;
      case D3D12_RESOURCE_BARRIER_TYPE_ALIASING:
        clean.Aliasing.pResourceBefore = source.Aliasing.pResourceBefore;
        clean.Aliasing.pResourceAfter = source.Aliasing.pResourceAfter;
        break;
      case D3D12_RESOURCE_BARRIER_TYPE_UAV:
        clean.UAV.pResource = source.UAV.pResource;
        break;
      default:
        // A type this list does not know: passed on as given.
        std::memcpy(&clean, &source, sizeof(clean));
        break;
    }
    // Array elements are placed by byte offset behind the 8-byte fixed part, barrier i at 8 + 32 *
    // i.
    std::memcpy(recorded + sizeof(clean) * i, &clean, sizeof(clean));
  }
}

// Walks the stream from header to header and leaves it unchanged, so the same stream can be
// replayed again until Reset. The pipeline state tracked here starts as null on each call: a
// pipeline bound to the list beforehand does not count, and the stream has to set its own before
// its first draw or dispatch.
void DeferredCommandList::Execute(ID3D12GraphicsCommandList* list,
                                  ID3D12GraphicsCommandList1* list_1) const {
  const std::uint64_t* word = stream_.data();
  const std::uint64_t* const end = word + stream_.size();
  // Draws and dispatches need a pipeline: one still being built (a null
  // slot) suppresses them until a real one is set.
  ID3D12PipelineState* current_pipeline = nullptr;
  while (word < end) {
    // The low half of the header is the command and the high half the argument word count. A
    // dispatch has 12 argument bytes, rounded up to 2 words, so its header is 0x0000000200000008.
    const auto command = static_cast<std::uint32_t>(*word);
    const auto count = static_cast<std::size_t>(*word >> 32);
    const std::uint64_t* args = word + 1;
    // Compares with the words that remain instead of forming args + count, which could lie beyond
    // the end of the stream for a bad count.
    if (static_cast<std::size_t>(end - args) < count) break;  // a torn record: stop
    switch (static_cast<Command>(command)) {
      case Command::kClearDepthStencilView: {
        const auto& a = Arguments<ClearDepthStencilViewArguments>(args);
        // With no rectangles the pointer is null and the whole view is cleared; the same holds for
        // the other clears.
        list->ClearDepthStencilView(
            D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(a.handle)},
            static_cast<D3D12_CLEAR_FLAGS>(a.clear_flags), a.depth, a.stencil, a.rect_count,
            a.rect_count ? Trailing<D3D12_RECT, ClearDepthStencilViewArguments>(args) : nullptr);
        break;
      }
      case Command::kClearRenderTargetView: {
        const auto& a = Arguments<ClearRenderTargetViewArguments>(args);
        list->ClearRenderTargetView(
            D3D12_CPU_DESCRIPTOR_HANDLE{static_cast<SIZE_T>(a.handle)}, a.color, a.rect_count,
            a.rect_count ? Trailing<D3D12_RECT, ClearRenderTargetViewArguments>(args) : nullptr);
        break;
      }
      case Command::kClearUnorderedAccessViewUint:
      case Command::kClearUnorderedAccessViewFloat: {
        const auto& a = Arguments<ClearUnorderedAccessViewArguments>(args);
        const D3D12_RECT* rects =
            a.rect_count ? Trailing<D3D12_RECT, ClearUnorderedAccessViewArguments>(args)
                         : nullptr;
        const D3D12_GPU_DESCRIPTOR_HANDLE gpu{a.gpu_handle};
        const D3D12_CPU_DESCRIPTOR_HANDLE cpu{static_cast<SIZE_T>(a.cpu_handle)};
        if (static_cast<Command>(command) == Command::kClearUnorderedAccessViewUint) {
          list->ClearUnorderedAccessViewUint(gpu, cpu, a.resource, a.values, a.rect_count, rects);
        } else {
          // The float clear shares the integer layout, so its values are stored as bit patterns.
          // Copying the bytes keeps them, where a numeric cast would turn 0x3F800000 into
          // 1065353216.0 instead of 1.0.
          float values[4];
          std::memcpy(values, a.values, sizeof(values));
          list->ClearUnorderedAccessViewFloat(gpu, cpu, a.resource, values, a.rect_count, rects);
        }
        break;
      }
      case Command::kCopyBufferRegion: {
        const auto& a = Arguments<CopyBufferRegionArguments>(args);
        list->CopyBufferRegion(a.destination, a.destination_offset, a.source, a.source_offset,
                               a.byte_count);
        break;
      }
      case Command::kCopyResource: {
        const auto& a = Arguments<CopyResourceArguments>(args);
        list->CopyResource(a.destination, a.source);
        break;
      }
      case Command::kCopyTexture: {
        const auto& a = Arguments<CopyTextureArguments>(args);
        // Copies the whole source subresource to the destination's origin; offsets and a box need
        // the region form below.
        list->CopyTextureRegion(&a.destination, 0, 0, 0, &a.source, nullptr);
        break;
      }
      case Command::kCopyTextureRegion: {
        const auto& a = Arguments<CopyTextureRegionArguments>(args);
        // The flag separates "no box" from a box of zeros: null copies the whole source, whereas
        // an empty box would copy nothing.
        list->CopyTextureRegion(&a.destination, a.x, a.y, a.z, &a.source,
                                a.has_box ? &a.box : nullptr);
        break;
      }
      case Command::kDispatch: {
        // Just the dispatch is dropped. Barriers, copies, clears and root arguments around it are
        // still replayed, so the list's other state stays in step with the stream.
        if (!current_pipeline) break;
        const auto& a = Arguments<DispatchArguments>(args);
        list->Dispatch(a.groups_x, a.groups_y, a.groups_z);
        break;
      }
      case Command::kDrawIndexedInstanced: {
        if (!current_pipeline) break;
        const auto& a = Arguments<DrawIndexedInstancedArguments>(args);
        list->DrawIndexedInstanced(a.index_count_per_instance, a.instance_count, a.start_index,
                                   a.base_vertex, a.start_instance);
        break;
      }
      case Command::kDrawInstanced: {
        if (!current_pipeline) break;
        const auto& a = Arguments<DrawInstancedArguments>(args);
        list->DrawInstanced(a.vertex_count_per_instance, a.instance_count, a.start_vertex,
                            a.start_instance);
        break;
      }
      case Command::kBeginQuery: {
        const auto& a = Arguments<QueryArguments>(args);
        list->BeginQuery(a.heap, static_cast<D3D12_QUERY_TYPE>(a.type), a.index);
        break;
      }
      case Command::kEndQuery: {
        const auto& a = Arguments<QueryArguments>(args);
        list->EndQuery(a.heap, static_cast<D3D12_QUERY_TYPE>(a.type), a.index);
        break;
      }
      case Command::kResolveQueryData: {
        const auto& a = Arguments<ResolveQueryDataArguments>(args);
        list->ResolveQueryData(a.heap, static_cast<D3D12_QUERY_TYPE>(a.type), a.start_index,
                               a.count, a.destination, a.destination_offset);
        break;
      }
      case Command::kIASetIndexBuffer: {
        const auto& a = Arguments<D3D12_INDEX_BUFFER_VIEW>(args);
        // An unknown format marks the record as an unbind, which the API expresses as a null view.
        list->IASetIndexBuffer(a.Format != DXGI_FORMAT_UNKNOWN ? &a : nullptr);
        break;
      }
      // A single 32-bit value fills the low half of its argument word, with no structure of its
      // own.
      case Command::kIASetPrimitiveTopology:
        list->IASetPrimitiveTopology(
            static_cast<D3D12_PRIMITIVE_TOPOLOGY>(Arguments<std::uint32_t>(args)));
        break;
      case Command::kIASetVertexBuffers: {
        const auto& a = Arguments<IASetVertexBuffersArguments>(args);
        list->IASetVertexBuffers(
            a.start_slot, a.view_count,
            Trailing<D3D12_VERTEX_BUFFER_VIEW, IASetVertexBuffersArguments>(args));
        break;
      }
      case Command::kOMSetBlendFactor:
        // The arguments are four bare floats, 16 bytes in 2 words.
        list->OMSetBlendFactor(reinterpret_cast<const float*>(args));
        break;
      case Command::kOMSetRenderTargets: {
        const auto& a = Arguments<OMSetRenderTargetsArguments>(args);
        // The record has room for all eight handles whatever the count, so each is copied, but the
        // call is told of the first render_target_count alone. When the single-handle flag is set,
        // the API reads just the first one, as the start of a contiguous descriptor range.
        D3D12_CPU_DESCRIPTOR_HANDLE targets[8];
        for (std::uint32_t i = 0; i < 8; ++i) {
          targets[i].ptr = static_cast<SIZE_T>(a.render_targets[i]);
        }
        const D3D12_CPU_DESCRIPTOR_HANDLE depth{static_cast<SIZE_T>(a.depth_stencil_view)};
        // Depth is optional by its own flag and not by a zero handle; without it the null pointer
        // unbinds the depth buffer.
        list->OMSetRenderTargets(a.render_target_count, a.render_target_count ? targets : nullptr,
                                 a.single_handle_to_descriptor_range ? TRUE : FALSE,
                                 a.depth_stencil ? &depth : nullptr);
        break;
      }
      case Command::kOMSetStencilRef:
        list->OMSetStencilRef(Arguments<std::uint32_t>(args));
        break;
      case Command::kResourceBarrier: {
        const auto& a = Arguments<ResourceBarrierArguments>(args);
        // The barriers were recorded in the API's own layout, so the array goes to the call
        // straight from the stream.
        list->ResourceBarrier(a.count,
                              Trailing<D3D12_RESOURCE_BARRIER, ResourceBarrierArguments>(args));
        break;
      }
      case Command::kRSSetScissorRect:
        list->RSSetScissorRects(1, &Arguments<D3D12_RECT>(args));
        break;
      case Command::kRSSetViewport:
        list->RSSetViewports(1, &Arguments<D3D12_VIEWPORT>(args));
        break;
      // Both the count and the destination offset are in 32-bit values, not bytes: count 4 at
      // offset 2 sets constants 2 to 5 of the parameter.
      case Command::kSetComputeRoot32BitConstants:
      case Command::kSetGraphicsRoot32BitConstants: {
        const auto& a = Arguments<Root32BitConstantsArguments>(args);
        const void* values = Trailing<std::uint32_t, Root32BitConstantsArguments>(args);
        if (static_cast<Command>(command) == Command::kSetComputeRoot32BitConstants) {
          list->SetComputeRoot32BitConstants(a.parameter, a.count, values, a.destination_offset);
        } else {
          list->SetGraphicsRoot32BitConstants(a.parameter, a.count, values, a.destination_offset);
        }
        break;
      }
      case Command::kSetComputeRootConstantBufferView: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetComputeRootConstantBufferView(a.parameter, a.address);
        break;
      }
      case Command::kSetGraphicsRootConstantBufferView: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetGraphicsRootConstantBufferView(a.parameter, a.address);
        break;
      }
      case Command::kSetComputeRootDescriptorTable: {
        const auto& a = Arguments<RootAddressArguments>(args);
        // The same 64-bit field that holds a GPU virtual address for root views is a descriptor
        // handle here; the command alone tells which.
        list->SetComputeRootDescriptorTable(a.parameter, D3D12_GPU_DESCRIPTOR_HANDLE{a.address});
        break;
      }
      case Command::kSetGraphicsRootDescriptorTable: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetGraphicsRootDescriptorTable(a.parameter, D3D12_GPU_DESCRIPTOR_HANDLE{a.address});
        break;
      }
      case Command::kSetComputeRootShaderResourceView: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetComputeRootShaderResourceView(a.parameter, a.address);
        break;
      }
      case Command::kSetGraphicsRootShaderResourceView: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetGraphicsRootShaderResourceView(a.parameter, a.address);
        break;
      }
      // The argument word holds the pointer itself, so it is read as a pointer value and not as a
      // structure. Binding a different root signature invalidates the root arguments set before
      // it, which is one reason that the records have to be replayed in order.
      case Command::kSetComputeRootSignature:
        list->SetComputeRootSignature(Arguments<ID3D12RootSignature*>(args));
        break;
      case Command::kSetGraphicsRootSignature:
        list->SetGraphicsRootSignature(Arguments<ID3D12RootSignature*>(args));
        break;
      case Command::kSetComputeRootUnorderedAccessView: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetComputeRootUnorderedAccessView(a.parameter, a.address);
        break;
      }
      case Command::kSetGraphicsRootUnorderedAccessView: {
        const auto& a = Arguments<RootAddressArguments>(args);
        list->SetGraphicsRootUnorderedAccessView(a.parameter, a.address);
        break;
      }
      case Command::kSetDescriptorHeaps: {
        const auto& a = Arguments<SetDescriptorHeapsArguments>(args);
        // Packs the heaps that are present to the front, since the API takes a dense array: with
        // just a sampler heap, it lands in heaps[0] and the count is 1.
        ID3D12DescriptorHeap* heaps[2];
        UINT heap_count = 0;
        if (a.view_heap) heaps[heap_count++] = a.view_heap;
        if (a.sampler_heap) heaps[heap_count++] = a.sampler_heap;
        list->SetDescriptorHeaps(heap_count, heaps);
        break;
      }
      case Command::kSetPipelineState:
        // Null is remembered but not passed on. The real list then still has the previous pipeline
        // bound, and the checks before draws and dispatches keep them from running with it.
        current_pipeline = Arguments<ID3D12PipelineState*>(args);
        if (current_pipeline) list->SetPipelineState(current_pipeline);
        break;
      case Command::kSetPipelineStateIndirect:
        // The slot may have been filled after recording: read it now.
        current_pipeline = *Arguments<ID3D12PipelineState* const*>(args);
        if (current_pipeline) list->SetPipelineState(current_pipeline);
        break;
      case Command::kSetSamplePositions: {
        // Sample positions need the newer list interface; without it the record is passed over.
        if (!list_1) break;
        const auto& a = Arguments<SetSamplePositionsArguments>(args);
        // The array holds samples_per_pixel * pixel_count entries, so a zero in either means there
        // is none to point at. A call with both zero restores the default positions. The cast is
        // needed because the API takes a non-const pointer.
        const bool any = a.samples_per_pixel && a.pixel_count;
        list_1->SetSamplePositions(
            a.samples_per_pixel, a.pixel_count,
            any ? const_cast<D3D12_SAMPLE_POSITION*>(
                      Trailing<D3D12_SAMPLE_POSITION, SetSamplePositionsArguments>(args))
                : nullptr);
        break;
      }
      case Command::kBeginEvent:
      case Command::kSetMarker: {
        const auto& a = Arguments<EventArguments>(args);
        const void* text = Trailing<char, EventArguments>(args);
        if (static_cast<Command>(command) == Command::kBeginEvent) {
          // The size includes the terminator, which the recorded length leaves out: a text of 4
          // characters is passed as 5 bytes.
          list->BeginEvent(kEventMetadataAnsi, text, a.length + 1);
        } else {
          list->SetMarker(kEventMetadataAnsi, text, a.length + 1);
        }
        break;
      }
      case Command::kEndEvent:
        list->EndEvent();
        break;
      default:
        // Unknown commands are skipped by their word count.
        break;
    }
    // Advances by the header's count and not by what the case read, so padding and skipped draws
    // cannot shift the next header. A record without arguments moves on by the header word alone.
    word = args + count;
  }
}

}  // namespace qel::graphics::d3d12
