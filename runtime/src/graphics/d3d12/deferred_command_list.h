#pragma once

// The Direct3D 12 graphics command list calls of one submission, recorded
// into a flat stream of 8-byte words and replayed onto a real command list
// when the submission ends. Every writer of the backend (and the native
// rendering interface inside the backend's frame) records through it, so
// the real list is recorded in one burst, and a pipeline state still being
// built elsewhere is bound through the slot that will hold it and read only
// at replay.
//
// A record is a header word {u32 command, u32 argument word count n}
// followed by n argument words laid out per command (the offsets below are
// a contract between every writer and Execute). The stream holds raw
// pointers and handles, never references: every object named in it must
// stay alive until the submission executing it has completed.
//
// Owned by the command processor; used on the "GPU Commands" thread only.

#include <cstddef>
#include <cstdint>

#include "graphics/util/command_words.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class DeferredCommandList {
 public:
  enum class Command : std::uint32_t {
    kClearDepthStencilView = 0,
    kClearRenderTargetView = 1,
    kClearUnorderedAccessViewUint = 2,
    kClearUnorderedAccessViewFloat = 3,
    kCopyBufferRegion = 4,
    kCopyResource = 5,
    kCopyTexture = 6,
    kCopyTextureRegion = 7,
    kDispatch = 8,
    kDrawIndexedInstanced = 9,
    kDrawInstanced = 10,
    kBeginQuery = 11,
    kEndQuery = 12,
    kResolveQueryData = 13,
    kIASetIndexBuffer = 14,
    kIASetPrimitiveTopology = 15,
    kIASetVertexBuffers = 16,
    kOMSetBlendFactor = 17,
    kOMSetRenderTargets = 18,
    kOMSetStencilRef = 19,
    kResourceBarrier = 20,
    kRSSetScissorRect = 21,
    kRSSetViewport = 22,
    kSetComputeRoot32BitConstants = 23,
    kSetGraphicsRoot32BitConstants = 24,
    kSetComputeRootConstantBufferView = 25,
    kSetGraphicsRootConstantBufferView = 26,
    kSetComputeRootDescriptorTable = 27,
    kSetGraphicsRootDescriptorTable = 28,
    kSetComputeRootShaderResourceView = 29,
    kSetGraphicsRootShaderResourceView = 30,
    kSetComputeRootSignature = 31,
    kSetGraphicsRootSignature = 32,
    kSetComputeRootUnorderedAccessView = 33,
    kSetGraphicsRootUnorderedAccessView = 34,
    kSetDescriptorHeaps = 35,
    kSetPipelineState = 36,
    kSetPipelineStateIndirect = 37,
    kSetSamplePositions = 38,
    kBeginEvent = 39,
    kEndEvent = 40,
    kSetMarker = 41,
  };
  static constexpr std::uint32_t kLastCommand = 41;

  // Argument layouts of the commands whose fields are not plain Direct3D 12
  // structures.
  struct ClearDepthStencilViewArguments {
    std::uint64_t handle;
    std::uint32_t clear_flags;
    float depth;
    std::uint8_t stencil;
    std::uint32_t rect_count;
    // D3D12_RECT[rect_count] follow.
  };
  struct ClearRenderTargetViewArguments {
    std::uint64_t handle;
    float color[4];
    std::uint32_t rect_count;
    std::uint32_t padding;
    // D3D12_RECT[rect_count] follow.
  };
  struct ClearUnorderedAccessViewArguments {
    std::uint64_t gpu_handle;
    std::uint64_t cpu_handle;
    ID3D12Resource* resource;
    std::uint32_t values[4];  // f32 for the float clear
    std::uint32_t rect_count;
    std::uint32_t padding;
    // D3D12_RECT[rect_count] follow.
  };
  struct CopyBufferRegionArguments {
    ID3D12Resource* destination;
    std::uint64_t destination_offset;
    ID3D12Resource* source;
    std::uint64_t source_offset;
    std::uint64_t byte_count;
  };
  struct CopyResourceArguments {
    ID3D12Resource* destination;
    ID3D12Resource* source;
  };
  struct CopyTextureArguments {
    D3D12_TEXTURE_COPY_LOCATION destination;
    D3D12_TEXTURE_COPY_LOCATION source;
  };
  struct CopyTextureRegionArguments {
    D3D12_TEXTURE_COPY_LOCATION destination;
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t z;
    std::uint32_t padding;
    D3D12_TEXTURE_COPY_LOCATION source;
    D3D12_BOX box;
    std::uint8_t has_box;
  };
  struct DispatchArguments {
    std::uint32_t groups_x;
    std::uint32_t groups_y;
    std::uint32_t groups_z;
  };
  struct DrawIndexedInstancedArguments {
    std::uint32_t index_count_per_instance;
    std::uint32_t instance_count;
    std::uint32_t start_index;
    std::int32_t base_vertex;
    std::uint32_t start_instance;
  };
  struct DrawInstancedArguments {
    std::uint32_t vertex_count_per_instance;
    std::uint32_t instance_count;
    std::uint32_t start_vertex;
    std::uint32_t start_instance;
  };
  struct QueryArguments {
    ID3D12QueryHeap* heap;
    std::uint32_t type;
    std::uint32_t index;
  };
  struct ResolveQueryDataArguments {
    ID3D12QueryHeap* heap;
    std::uint32_t type;
    std::uint32_t start_index;
    std::uint32_t count;
    std::uint32_t padding;
    ID3D12Resource* destination;
    std::uint64_t destination_offset;
  };
  struct IASetVertexBuffersArguments {
    std::uint32_t start_slot;
    std::uint32_t view_count;
    // D3D12_VERTEX_BUFFER_VIEW[view_count] follow.
  };
  struct OMSetRenderTargetsArguments {
    std::uint8_t render_target_count;
    std::uint8_t single_handle_to_descriptor_range;
    std::uint8_t depth_stencil;
    std::uint8_t padding[5];
    std::uint64_t render_targets[8];
    std::uint64_t depth_stencil_view;
  };
  struct ResourceBarrierArguments {
    std::uint32_t count;
    std::uint32_t padding;
    // D3D12_RESOURCE_BARRIER[count] follow.
  };
  struct Root32BitConstantsArguments {
    std::uint32_t parameter;
    std::uint32_t count;
    std::uint32_t destination_offset;
    // u32[count] follow.
  };
  struct RootAddressArguments {
    std::uint32_t parameter;
    std::uint32_t padding;
    std::uint64_t address;  // GPU virtual address or GPU descriptor handle
  };
  struct SetDescriptorHeapsArguments {
    ID3D12DescriptorHeap* view_heap;
    ID3D12DescriptorHeap* sampler_heap;
  };
  struct SetSamplePositionsArguments {
    std::uint32_t samples_per_pixel;
    std::uint32_t pixel_count;
    // D3D12_SAMPLE_POSITION[samples_per_pixel * pixel_count] follow.
  };
  struct EventArguments {
    std::uint32_t length;  // without the terminator
    // char[length + 1] follow, zero-terminated.
  };

  // Reserves initial_size / 8 words when initial_size is at least 8.
  DeferredCommandList(D3D12CommandProcessor& command_processor, std::uint64_t initial_size);

  // Empties the stream, keeping its capacity.
  void Reset() { stream_.clear(); }

  // Appends a record and returns its zeroed argument space of
  // (argument_size + 7) / 8 words, valid until the next WriteCommand or
  // Reset.
  void* WriteCommand(Command command, std::uint64_t argument_size) {
    const std::size_t words = static_cast<std::size_t>((argument_size + 7) / 8);
    ++written_command_count_;
    std::uint64_t* header = stream_.Append(1 + words);
    *header = std::uint64_t(static_cast<std::uint32_t>(command)) | (std::uint64_t(words) << 32);
    return header + 1;
  }

  // Replays the whole stream in order onto the list (command_list_1 takes
  // the sample positions; they are skipped without it). The stream stays.
  void Execute(ID3D12GraphicsCommandList* command_list,
               ID3D12GraphicsCommandList1* command_list_1) const;

  const CommandWords& stream() const { return stream_; }
  // Every record ever written, Reset or not: equal counts at two moments
  // mean that nothing was recorded between them.
  std::uint64_t written_command_count() const { return written_command_count_; }
  std::size_t capacity_words() const { return stream_.capacity(); }
  D3D12CommandProcessor& command_processor() const { return command_processor_; }

  // Helpers for the common records.
  void D3DSetGraphicsRootSignature(ID3D12RootSignature* root_signature);
  void D3DSetDescriptorHeaps(ID3D12DescriptorHeap* view_heap, ID3D12DescriptorHeap* sampler_heap);
  void D3DSetPipelineState(ID3D12PipelineState* pipeline_state);
  void D3DResourceBarrier(std::uint32_t count, const D3D12_RESOURCE_BARRIER* barriers);
  void D3DCopyBufferRegion(ID3D12Resource* destination, std::uint64_t destination_offset,
                           ID3D12Resource* source, std::uint64_t source_offset,
                           std::uint64_t byte_count);

 private:
  D3D12CommandProcessor& command_processor_;
  CommandWords stream_;
  std::uint64_t written_command_count_ = 0;
};

static_assert(sizeof(D3D12_TEXTURE_COPY_LOCATION) == 48);
static_assert(sizeof(D3D12_RESOURCE_BARRIER) == 32);
static_assert(sizeof(D3D12_VERTEX_BUFFER_VIEW) == 16);
static_assert(sizeof(D3D12_INDEX_BUFFER_VIEW) == 16);
static_assert(sizeof(D3D12_VIEWPORT) == 24);
static_assert(sizeof(D3D12_RECT) == 16);
static_assert(sizeof(D3D12_BOX) == 24);
static_assert(offsetof(DeferredCommandList::ClearDepthStencilViewArguments, clear_flags) == 8);
static_assert(offsetof(DeferredCommandList::ClearDepthStencilViewArguments, depth) == 12);
static_assert(offsetof(DeferredCommandList::ClearDepthStencilViewArguments, stencil) == 16);
static_assert(offsetof(DeferredCommandList::ClearDepthStencilViewArguments, rect_count) == 20);
static_assert(sizeof(DeferredCommandList::ClearDepthStencilViewArguments) == 24);
static_assert(offsetof(DeferredCommandList::ClearRenderTargetViewArguments, color) == 8);
static_assert(offsetof(DeferredCommandList::ClearRenderTargetViewArguments, rect_count) == 24);
static_assert(sizeof(DeferredCommandList::ClearRenderTargetViewArguments) == 32);
static_assert(offsetof(DeferredCommandList::ClearUnorderedAccessViewArguments, resource) == 16);
static_assert(offsetof(DeferredCommandList::ClearUnorderedAccessViewArguments, values) == 24);
static_assert(offsetof(DeferredCommandList::ClearUnorderedAccessViewArguments, rect_count) == 40);
static_assert(sizeof(DeferredCommandList::ClearUnorderedAccessViewArguments) == 48);
static_assert(sizeof(DeferredCommandList::CopyBufferRegionArguments) == 40);
static_assert(sizeof(DeferredCommandList::CopyResourceArguments) == 16);
static_assert(sizeof(DeferredCommandList::CopyTextureArguments) == 96);
static_assert(offsetof(DeferredCommandList::CopyTextureRegionArguments, x) == 48);
static_assert(offsetof(DeferredCommandList::CopyTextureRegionArguments, z) == 56);
static_assert(offsetof(DeferredCommandList::CopyTextureRegionArguments, source) == 64);
static_assert(offsetof(DeferredCommandList::CopyTextureRegionArguments, box) == 112);
static_assert(offsetof(DeferredCommandList::CopyTextureRegionArguments, has_box) == 136);
static_assert(sizeof(DeferredCommandList::DrawIndexedInstancedArguments) == 20);
static_assert(sizeof(DeferredCommandList::DrawInstancedArguments) == 16);
static_assert(offsetof(DeferredCommandList::QueryArguments, index) == 12);
static_assert(sizeof(DeferredCommandList::QueryArguments) == 16);
static_assert(offsetof(DeferredCommandList::ResolveQueryDataArguments, count) == 16);
static_assert(offsetof(DeferredCommandList::ResolveQueryDataArguments, destination) == 24);
static_assert(sizeof(DeferredCommandList::ResolveQueryDataArguments) == 40);
static_assert(sizeof(DeferredCommandList::IASetVertexBuffersArguments) == 8);
static_assert(offsetof(DeferredCommandList::OMSetRenderTargetsArguments, render_targets) == 8);
static_assert(offsetof(DeferredCommandList::OMSetRenderTargetsArguments, depth_stencil_view) ==
              72);
static_assert(sizeof(DeferredCommandList::OMSetRenderTargetsArguments) == 80);
static_assert(sizeof(DeferredCommandList::ResourceBarrierArguments) == 8);
static_assert(sizeof(DeferredCommandList::Root32BitConstantsArguments) == 12);
static_assert(offsetof(DeferredCommandList::RootAddressArguments, address) == 8);
static_assert(sizeof(DeferredCommandList::SetDescriptorHeapsArguments) == 16);
static_assert(sizeof(DeferredCommandList::SetSamplePositionsArguments) == 8);
static_assert(sizeof(DeferredCommandList::EventArguments) == 4);

}  // namespace qel::graphics::d3d12
