// The Direct3D 12 native device's command list: it records into the
// command processor's deferred command list, binds texture tables from a
// cache of shader-visible descriptor ranges keyed by their views, uploads
// root constants that live in buffers to fresh slices of the constant pool,
// and queues its barriers and GPU timings through the processor.
//
// Everything here runs on the "GPU Commands" thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "graphics/d3d12/native_rhi_d3d12_device.h"
#include "qel/core/logging.h"

namespace qel::graphics::d3d12 {

namespace {

// A texture made without the target descriptor (no usage flag, or the
// allocator was exhausted) cannot be bound or cleared: its handle would
// point outside the heap.
bool HasTargetDescriptor(nrhi::Texture* texture, bool depth) {
  auto* ours = static_cast<NrTextureD3D12*>(texture);
  // Zero is a valid heap index, so the test is against negative values; a new texture starts with
  // both indices at -1.
  if ((depth ? ours->depth_stencil_index_ : ours->render_target_index_) >= 0) return true;
  QEL_LOG_ERROR(log::core(), "nrhi-d3d12: texture {}x{} has no {} descriptor", ours->desc_.width,
                ours->desc_.height, depth ? "depth-stencil" : "render-target");
  return false;
}

}  // namespace

// Asked of the command processor at every use, so this object keeps no reference to a list of its
// own.
DeferredCommandList& NrCmdD3D12::list() {
  return device_.command_processor_.GetDeferredCommandList();
}

// Shared by the commands whose argument is one root parameter index and one 64-bit value: constant
// buffer views, shader resource views and descriptor tables.
void NrCmdD3D12::WriteRootAddress(DeferredCommandList::Command command, std::uint32_t parameter,
                                  std::uint64_t address) {
  auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
      list().WriteCommand(command, sizeof(DeferredCommandList::RootAddressArguments)));
  arguments->parameter = parameter;
  arguments->address = address;
}

// Has to come before the root arguments of a frame: SetRootConstants takes its bounds from the
// layout stored here and refuses every write while there is none. A null layout changes nothing.
void NrCmdD3D12::SetBindingLayout(nrhi::BindingLayout* layout) {
  if (!layout) return;
  layout_ = static_cast<NrBindingLayoutD3D12*>(layout);
  // The tables bound later are offsets into this one heap, so it has to be the current one before
  // a table is set. No sampler heap is bound.
  list().D3DSetDescriptorHeaps(device_.shader_visible_view_heap_, nullptr);
  list().D3DSetGraphicsRootSignature(layout_->root_signature_);
  // Root arguments do not carry over to a different root signature. If the records stayed,
  // GetBinding would take a repeated view for already bound and skip a table that the new
  // signature still needs. Binding the same layout again only costs recording the tables anew,
  // since their descriptors remain in the cache.
  ForgetBoundTables();
}

// The state has to be built for the root signature that is bound when a draw is recorded; nothing
// here compares the two.
void NrCmdD3D12::SetPipeline(nrhi::Pipeline* pipeline) {
  // A null state records nothing: the previous one stays bound.
  if (!pipeline) return;
  auto* ours = static_cast<NrPipelineD3D12*>(pipeline);
  list().D3DSetPipelineState(ours->state_);
  // The reference is dynamic state that some layers leave unset in a new
  // command list. Recorded with each such pipeline: the submission may be
  // new, and nothing here tracks that.
  if (ours->uses_stencil_) {
    *static_cast<std::uint32_t*>(list().WriteCommand(DeferredCommandList::Command::kOMSetStencilRef,
                                                     sizeof(std::uint32_t))) = 0;
  }
}

// Writes count 32-bit values starting at value index first. Depending on the layout, they go
// straight into the root arguments or into a host copy that is uploaded as a constant buffer.
void NrCmdD3D12::SetRootConstants(std::uint32_t parameter, std::uint32_t count,
                                  const void* values, std::uint32_t first) {
  if (!count || !values) return;
  // Values past the parameter would land in other parameters' push
  // constants (or past the buffer): refuse them.
  if (!layout_ || parameter >= layout_->parameter_count_ ||
      layout_->parameters_[parameter].count < first ||
      layout_->parameters_[parameter].count - first < count ||
      (layout_->parameters_[parameter].kind != nrhi::BindingParamDesc::kKindConstants &&
       !layout_->parameters_[parameter].constants_in_buffer)) {
    QEL_LOG_ERROR(log::core(),
                  "nrhi-d3d12: root constants refused (parameter {}, {} values from {})",
                  parameter, count, first);
    return;
  }
  // The GPU sees a whole buffer, but a call may change only part of it. The host copy fills in the
  // rest: after a write of values 0-3 and then one of 4-5, the second upload still carries 0-3.
  if (layout_->parameters_[parameter].constants_in_buffer) {
    std::vector<std::uint32_t>& copy = layout_->constant_copies_[parameter];
    std::memcpy(copy.data() + first, values, sizeof(std::uint32_t) * std::size_t(count));
    // A fresh slice each time: the slices of earlier draws must keep their
    // values until the GPU has read them.
    const std::size_t size = sizeof(std::uint32_t) * copy.size();
    D3D12_GPU_VIRTUAL_ADDRESS address = 0;
    // The slice is stamped with the current submission, which keeps its page out of reuse until
    // that submission has completed. The alignment is the one Direct3D 12 demands of a constant
    // buffer address, 256 bytes, so even a copy of 20 values (80 bytes) starts on such a boundary.
    std::uint8_t* mapping = device_.constant_pool_->Request(
        device_.GetCurrentSubmission(), size, D3D12_CONSTANT_BUFFER_DATA_PLACEMENT_ALIGNMENT,
        nullptr, nullptr, &address);
    // Without a slice, the parameter keeps the address it had. The host copy has already taken the
    // new values, so the next call that succeeds uploads them too.
    if (!mapping) {
      QEL_LOG_ERROR(log::core(), "nrhi-d3d12: no upload space for {} root constants",
                    copy.size());
      return;
    }
    std::memcpy(mapping, copy.data(), size);
    WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootConstantBufferView, parameter,
                     address);
    return;
  }
  // The values follow the argument header directly in the command, so the size covers both: 4
  // values add 16 bytes. The caller's memory is free for reuse once this returns.
  auto* arguments = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kSetGraphicsRoot32BitConstants,
                          sizeof(DeferredCommandList::Root32BitConstantsArguments) +
                              sizeof(std::uint32_t) * std::uint64_t(count)));
  arguments->parameter = parameter;
  arguments->count = count;
  // Counted in 32-bit values, not bytes: first = 4 begins 16 bytes into the parameter.
  arguments->destination_offset = first;
  std::memcpy(arguments + 1, values, sizeof(std::uint32_t) * std::size_t(count));
}

// Points the parameter at a buffer the caller fills, bypassing the host copies of
// SetRootConstants. A root view takes only an address, so the offset has to keep it on a 256-byte
// boundary.
void NrCmdD3D12::SetConstantBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                   std::uint64_t offset) {
  if (!buffer) return;
  WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootConstantBufferView, parameter,
                   static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset);
}

// A root shader resource view has neither format nor size, so it suits raw and structured buffers,
// and the shader has to keep within the buffer by itself.
void NrCmdD3D12::SetShaderResourceBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                         std::uint64_t offset) {
  if (!buffer) return;
  WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootShaderResourceView, parameter,
                   static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset);
}

void NrCmdD3D12::SetTextureView(std::uint32_t parameter, nrhi::TextureView* view) {
  // A local array is enough, as GetBinding copies the pointers into its key.
  nrhi::TextureView* views[1] = {view};
  GetBinding(parameter, views, 1);
}

void NrCmdD3D12::SetTextureViewPair(std::uint32_t parameter, nrhi::TextureView* first,
                                    nrhi::TextureView* second) {
  nrhi::TextureView* views[2] = {first, second};
  GetBinding(parameter, views, 2);
}

void NrCmdD3D12::SetTextureViews(std::uint32_t parameter, nrhi::TextureView* const* views,
                                 std::uint32_t count) {
  // GetBinding fills a fixed array of kMaxTableViews entries without checking the count itself, so
  // longer lists have to stop here.
  if (count > kMaxTableViews || !views) return;
  GetBinding(parameter, views, count);
}

// Binds the views as one descriptor table. It first compares them with what the parameter already
// has, then looks for a cached range, and only for a new combination allocates a range and copies
// descriptors. Order matters: (A, B) and (B, A) are different tables.
void NrCmdD3D12::GetBinding(std::uint32_t parameter, nrhi::TextureView* const* views,
                            std::uint32_t count) {
  if (parameter >= kMaxParams) return;
  BoundTable& bound = bound_tables_[parameter];
  // As zero counts end here, a record that ForgetBoundTables has reset to count 0 can never match
  // below.
  if (count == 0 || !views[0]) return;
  // Starts with all views null. The cache compares the whole array, so leftovers past the count
  // would make equal tables look different.
  TableKey key;
  key.count = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    key.views[i] = static_cast<NrTextureViewD3D12*>(views[i]);
  }
  if (count == bound.count &&
      std::equal(key.views.begin(), key.views.begin() + count, bound.views.begin())) {
    return;  // already bound
  }
  // The cache is keyed by views alone, not by parameter, so the same views bound to two parameters
  // share one range.
  auto found = device_.table_cache_.find(key);
  if (found == device_.table_cache_.end()) {
    std::uint32_t first;
    {
      // The lock covers only the allocator, which other threads may use; the cache belongs to this
      // thread.
      std::lock_guard lock(device_.mutex_);
      if (!device_.shader_visible_views_.AllocateRange(count, first)) {
        QEL_LOG_ERROR(log::core(), "nrhi-d3d12: shader-visible view heap exhausted");
        // Nothing has been recorded or remembered yet, so the parameter keeps its earlier table
        // and a later call with these views tries again.
        return;
      }
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!key.views[i]) continue;
      // Shaders read a table as consecutive descriptors, while the views' own descriptors lie
      // scattered over the staging heap. Each is copied to its position in the range: with first =
      // 100, view 1 goes to index 101.
      device_.device_->CopyDescriptorsSimple(
          1,
          device_.CpuHandle(device_.shader_visible_view_heap_, device_.view_increment_, first + i),
          device_.CpuHandle(device_.staging_view_heap_, device_.view_increment_,
                            key.views[i]->staging_index_),
          D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    }
    found = device_.table_cache_.emplace(key, TableRange{first, count}).first;
  }
  const D3D12_GPU_DESCRIPTOR_HANDLE start =
      device_.shader_visible_view_heap_->GetGPUDescriptorHandleForHeapStart();
  // The table's address is the heap start plus the range's index times the descriptor size: index
  // 100 with an increment of 32 is 3200 bytes in.
  WriteRootAddress(DeferredCommandList::Command::kSetGraphicsRootDescriptorTable, parameter,
                   start.ptr + std::uint64_t(found->second.first) * device_.view_increment_);
  // Remembered only after the command has been recorded, so the early return above never skips a
  // table that was not set.
  bound.views = key.views;
  bound.count = count;
}

void NrCmdD3D12::SetRenderTargets(nrhi::Texture* color, nrhi::Texture* depth) {
  // Both textures are checked before anything is written, so one missing descriptor leaves the
  // previous targets bound as a pair.
  if ((color && !HasTargetDescriptor(color, false)) ||
      (depth && !HasTargetDescriptor(depth, true))) {
    return;
  }
  auto* arguments = static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kOMSetRenderTargets,
                          sizeof(DeferredCommandList::OMSetRenderTargetsArguments)));
  if (color) {
    arguments->render_target_count = 1;
    arguments->render_targets[0] =
        device_.RenderTargetHandle(static_cast<NrTextureD3D12*>(color)->render_target_index_).ptr;
  }
  if (depth) {
    arguments->depth_stencil = 1;
    arguments->depth_stencil_view =
        device_.DepthStencilHandle(static_cast<NrTextureD3D12*>(depth)->depth_stencil_index_).ptr;
  }
}

// Works through the texture's own descriptor, so the target need not be bound, but it has to be in
// the render target state.
void NrCmdD3D12::ClearColor(nrhi::Texture* target, const float rgba[4]) {
  if (!target || !rgba || !HasTargetDescriptor(target, false)) return;
  auto* arguments = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kClearRenderTargetView,
                          sizeof(DeferredCommandList::ClearRenderTargetViewArguments)));
  arguments->handle =
      device_.RenderTargetHandle(static_cast<NrTextureD3D12*>(target)->render_target_index_).ptr;
  std::memcpy(arguments->color, rgba, sizeof(arguments->color));
}

void NrCmdD3D12::ClearDepth(nrhi::Texture* target, float depth) {
  if (!target || !HasTargetDescriptor(target, true)) return;
  auto* arguments = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                          sizeof(DeferredCommandList::ClearDepthStencilViewArguments)));
  arguments->handle =
      device_.DepthStencilHandle(static_cast<NrTextureD3D12*>(target)->depth_stencil_index_).ptr;
  // Clears depth alone; a stencil plane keeps its contents.
  arguments->clear_flags = D3D12_CLEAR_FLAG_DEPTH;
  arguments->depth = depth;
}

void NrCmdD3D12::SetViewport(const nrhi::Viewport& viewport) {
  auto* arguments = static_cast<D3D12_VIEWPORT*>(
      list().WriteCommand(DeferredCommandList::Command::kRSSetViewport, sizeof(D3D12_VIEWPORT)));
  arguments->TopLeftX = viewport.x;
  arguments->TopLeftY = viewport.y;
  arguments->Width = viewport.width;
  arguments->Height = viewport.height;
  arguments->MinDepth = viewport.min_depth;
  arguments->MaxDepth = viewport.max_depth;
}

// The rectangle is given by its edges, with right and bottom exclusive: left 10 and right 110
// cover 100 pixels. Direct3D 12 always applies the scissor, so a new command list needs one before
// it draws.
void NrCmdD3D12::SetScissor(const nrhi::ScissorRect& rect) {
  auto* arguments = static_cast<D3D12_RECT*>(
      list().WriteCommand(DeferredCommandList::Command::kRSSetScissorRect, sizeof(D3D12_RECT)));
  arguments->left = rect.left;
  arguments->top = rect.top;
  arguments->right = rect.right;
  arguments->bottom = rect.bottom;
}

void NrCmdD3D12::SetVertexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size,
                                 std::uint32_t stride) {
  if (!buffer) return;
  // The command can carry several views after its header; room is made for exactly one, in slot 0.
  auto* arguments = static_cast<DeferredCommandList::IASetVertexBuffersArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kIASetVertexBuffers,
                          sizeof(DeferredCommandList::IASetVertexBuffersArguments) +
                              sizeof(D3D12_VERTEX_BUFFER_VIEW)));
  arguments->start_slot = 0;
  arguments->view_count = 1;
  auto* view = reinterpret_cast<D3D12_VERTEX_BUFFER_VIEW*>(arguments + 1);
  view->BufferLocation = static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset;
  // The size is in bytes from the offset on: 4800 bytes with a stride of 24 hold 200 vertices.
  view->SizeInBytes = size;
  view->StrideInBytes = stride;
}

void NrCmdD3D12::SetIndexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size) {
  if (!buffer) return;
  auto* view = static_cast<D3D12_INDEX_BUFFER_VIEW*>(list().WriteCommand(
      DeferredCommandList::Command::kIASetIndexBuffer, sizeof(D3D12_INDEX_BUFFER_VIEW)));
  view->BufferLocation = static_cast<NrBufferD3D12*>(buffer)->gpu_address_ + offset;
  view->SizeInBytes = size;
  // Indices are always 16 bits wide, so a size of 600 bytes holds 300 of them.
  view->Format = DXGI_FORMAT_R16_UINT;
}

// Any value other than the strip constant selects a triangle list.
void NrCmdD3D12::SetPrimitiveTopology(std::uint32_t topology) {
  auto* arguments = static_cast<std::uint32_t*>(list().WriteCommand(
      DeferredCommandList::Command::kIASetPrimitiveTopology, sizeof(std::uint32_t)));
  *arguments = topology == kTopologyTriangleStrip ? D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP
                                                  : D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
}

void NrCmdD3D12::Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) {
  auto* arguments = static_cast<DeferredCommandList::DrawInstancedArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kDrawInstanced,
                          sizeof(DeferredCommandList::DrawInstancedArguments)));
  arguments->vertex_count_per_instance = vertex_count;
  arguments->instance_count = 1;
  arguments->start_vertex = first_vertex;
  arguments->start_instance = 0;
}

// The base vertex is added to each index after it is read: indices 0, 1, 2 with base 100 fetch
// vertices 100 to 102. The first index counts indices, so 6 starts 12 bytes into the bound index
// buffer.
void NrCmdD3D12::DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                             std::int32_t base_vertex) {
  auto* arguments = static_cast<DeferredCommandList::DrawIndexedInstancedArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kDrawIndexedInstanced,
                          sizeof(DeferredCommandList::DrawIndexedInstancedArguments)));
  arguments->index_count_per_instance = index_count;
  arguments->instance_count = 1;
  arguments->start_index = first_index;
  arguments->base_vertex = base_vertex;
  arguments->start_instance = 0;
}

void NrCmdD3D12::CopyBufferToTexture(nrhi::Texture* destination, std::uint32_t mip,
                                     std::uint32_t array_slice, nrhi::Buffer* source,
                                     std::uint64_t source_offset, std::uint32_t row_pitch,
                                     std::uint32_t width, std::uint32_t height,
                                     std::uint32_t depth) {
  // The copy does not submit queued barriers, so the transition to the copy state has to be
  // flushed before this call.
  if (!destination || !source) return;
  auto* texture = static_cast<NrTextureD3D12*>(destination);
  auto* arguments = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                          sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  arguments->destination.pResource = texture->resource_;
  arguments->destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  // Subresources run through all mips of one slice before the next slice: mip 2 of slice 3 in a
  // texture with 10 mips is 2 + 3 * 10 = 32.
  arguments->destination.SubresourceIndex = mip + array_slice * texture->desc_.mip_count;
  arguments->source.pResource = static_cast<NrBufferD3D12*>(source)->resource_;
  arguments->source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  arguments->source.PlacedFootprint.Offset = source_offset;
  arguments->source.PlacedFootprint.Footprint.Format = texture->dxgi_format_;
  arguments->source.PlacedFootprint.Footprint.Width = width;
  arguments->source.PlacedFootprint.Footprint.Height = height;
  arguments->source.PlacedFootprint.Footprint.Depth = depth;
  // The pitch is the distance in bytes between rows in the buffer and has to be a multiple of 256:
  // 100 texels of 4 bytes fill 400 bytes, so their rows lie 512 apart.
  arguments->source.PlacedFootprint.Footprint.RowPitch = row_pitch;
}

void NrCmdD3D12::CopyTextureToBuffer(nrhi::Buffer* destination, std::uint64_t destination_offset,
                                     std::uint32_t row_pitch, nrhi::Texture* source,
                                     std::uint32_t mip, std::uint32_t width,
                                     std::uint32_t height) {
  if (!destination || !source) return;
  auto* texture = static_cast<NrTextureD3D12*>(source);
  auto* arguments = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      list().WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                          sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  arguments->destination.pResource = static_cast<NrBufferD3D12*>(destination)->resource_;
  arguments->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  arguments->destination.PlacedFootprint.Offset = destination_offset;
  // The buffer has no format of its own; using the texture's makes the copy a plain transfer
  // without conversion.
  arguments->destination.PlacedFootprint.Footprint.Format = texture->dxgi_format_;
  arguments->destination.PlacedFootprint.Footprint.Width = width;
  arguments->destination.PlacedFootprint.Footprint.Height = height;
  arguments->destination.PlacedFootprint.Footprint.Depth = 1;
  arguments->destination.PlacedFootprint.Footprint.RowPitch = row_pitch;
  arguments->source.pResource = texture->resource_;
  arguments->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  // Reads from the first array slice, where the mip is the subresource index. It has to be below
  // the mip count, as a larger number would name a mip of the next slice.
  arguments->source.SubresourceIndex = mip;
}

void NrCmdD3D12::TransitionTexture(nrhi::Texture* texture, nrhi::ResourceState before,
                                   nrhi::ResourceState after) {
  if (!texture) return;
  // Only queues the barrier. It covers every mip and slice, so the whole texture has to be in the
  // before state.
  device_.command_processor_.PushTransitionBarrier(
      static_cast<NrTextureD3D12*>(texture)->resource_,
      ToD3D12State(before, device_.output_state_), ToD3D12State(after, device_.output_state_),
      D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES);
}

// Has to be called between a transition and the first command that relies on it, since draws,
// clears and copies do not submit the queue.
void NrCmdD3D12::FlushBarriers() { device_.command_processor_.SubmitBarriers(); }

// At most one timing is open at a time, so choosing a bucket first ends the previous one.
void NrCmdD3D12::SetGpuTimestampBucket(std::uint8_t bucket) {
  D3D12CommandProcessor& processor = device_.command_processor_;
  if (open_timing_slot_ != -1) {
    processor.EndGpuTimestampedDraw(static_cast<std::uint32_t>(open_timing_slot_));
    open_timing_slot_ = -1;
  }
  // 10 only ends the timing; 0-9 are the native buckets, the rest general.
  if (bucket == 10) return;
  // Buckets 0-9 become 17-26, and 11 upwards all share 16: bucket 3 gives 20, bucket 12 gives 16.
  const std::uint32_t processor_bucket = bucket < 10 ? bucket + 17u : 16u;
  open_timing_slot_ = static_cast<std::int32_t>(processor.BeginGpuTimestampedDraw(processor_bucket));
}

}  // namespace qel::graphics::d3d12
