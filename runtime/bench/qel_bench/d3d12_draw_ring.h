#pragma once

// The ring of the Direct3D 12 draw figures: 1,000 guest draws of one small
// triangle, each after a write of the vertex float constant its shader adds
// to the position, written with the PM4 builder into one guest runtime's
// memory, and executed by the Direct3D 12 command processor on vkd3d and
// lavapipe or by the null backend's. And the "d3d12 draw overhead"
// baseline: what the processor records for that ring, recorded by hand
// through Direct3D 12 with no PM4, no register file and no state checks.
//
// Used by the benchmarks (which keep their ring for the whole process: the
// guest runtime is process-wide) and by the test that holds the baseline to
// what the processor records. One thread (it stands in for "GPU
// Commands").

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/null/null_command_processor.h"

namespace qel::test {
class D3D12BackendGraphicsSystem;
class GuestRuntime;
}  // namespace qel::test

namespace qel::thread {
class Event;
}

namespace qel::bench {

class D3D12DrawRing {
 public:
  static constexpr std::uint32_t kDraws = 1000;

  // The processor on vkd3d's software adapter with the set-up stream and
  // one draw of the ring executed, submitted and awaited. `with_null` also
  // makes the null backend's processor, with the set-up executed.
  explicit D3D12DrawRing(bool with_null);
  ~D3D12DrawRing();
  D3D12DrawRing(const D3D12DrawRing&) = delete;
  D3D12DrawRing& operator=(const D3D12DrawRing&) = delete;

  bool ok() const { return ok_; }

  graphics::d3d12::D3D12CommandProcessor& processor();
  graphics::null::NullCommandProcessor* null_processor() { return null_.get(); }

  // Ours: the ring's packets through the processor, into its open
  // submission, not ended.
  void ExecuteRing();
  // The ring through the null backend.
  void ExecuteRingOnNull();
  // Ends the submission (a frame per ring, so that the constant uploads are
  // reclaimed; the deferred list is replayed), then waits for the GPU.
  bool EndSubmission();
  void AwaitGpu();

  // What the processor uploads, for the baseline: the bytes of each of its
  // five constant buffers as of now (by the root parameter that binds it),
  // and the vertex float constant of each draw of the ring.
  std::vector<std::uint8_t> ConstantBufferBytes(std::uint32_t root_parameter) const;
  std::vector<std::uint32_t> RingVertexConstants() const;

 private:
  class Processor;

  std::unique_ptr<test::GuestRuntime> runtime_;
  std::unique_ptr<test::D3D12BackendGraphicsSystem> system_;
  std::unique_ptr<Processor> processor_;
  std::unique_ptr<graphics::null::NullCommandProcessor> null_;
  std::uint32_t ring_dwords_ = 0;
  bool context_ = false;
  bool ok_ = false;
};

// The baseline, over the objects the processor made for the ring (found
// in what it recorded for its first ring): the render target, pipeline,
// viewport, scissor, blend factor, stencil reference, root signature,
// descriptor heaps, descriptor table and topology once, and the other four
// constant buffers once per ring; then per draw the vertex constants copied
// into a new 256-byte place of a mapped upload-heap buffer, that address
// set as the root constant-buffer view, and the draw. Its own command
// allocator, command list, fence and buffer, on the processor's device and
// queue.
class D3D12HandDrawnRing {
 public:
  // Null when the first ring does not have the expected shape or an object
  // cannot be made. `ring` must have recorded its first ring.
  static std::unique_ptr<D3D12HandDrawnRing> Create(D3D12DrawRing& ring);
  ~D3D12HandDrawnRing();
  D3D12HandDrawnRing(const D3D12HandDrawnRing&) = delete;
  D3D12HandDrawnRing& operator=(const D3D12HandDrawnRing&) = delete;

  // Records the ring into the command list (the device's, or a recorder).
  void Record(ID3D12GraphicsCommandList* list);
  // Resets the allocator and the list, records the ring, closes the list
  // and executes it; AwaitGpu waits for it.
  bool Submit();
  bool AwaitGpu();

 private:
  static constexpr std::uint32_t kRootConstantBuffers = 5;
  static constexpr std::uint32_t kRootVertexFloatConstants = 1;
  static constexpr std::uint64_t kConstantAlignment = 256;
  D3D12HandDrawnRing() = default;

  ID3D12CommandQueue* queue_ = nullptr;
  std::uint64_t render_targets_[8] = {};
  std::uint32_t render_target_count_ = 0;
  bool single_handle_ = false;
  bool has_depth_stencil_ = false;
  std::uint64_t depth_stencil_ = 0;
  ID3D12PipelineState* pipeline_ = nullptr;
  D3D12_VIEWPORT viewport_ = {};
  D3D12_RECT scissor_ = {};
  float blend_factor_[4] = {};
  std::uint32_t stencil_reference_ = 0;
  ID3D12RootSignature* root_signature_ = nullptr;
  ID3D12DescriptorHeap* heaps_[2] = {};
  std::uint32_t heap_count_ = 0;
  std::uint32_t table_parameter_ = 0;
  D3D12_GPU_DESCRIPTOR_HANDLE table_ = {};
  D3D12_PRIMITIVE_TOPOLOGY topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  // By root parameter: the bytes at the first draw; the vertex constants
  // of each draw.
  std::vector<std::uint8_t> buffer_contents_[kRootConstantBuffers];
  std::vector<std::uint32_t> vertex_constants_;
  ID3D12Resource* constant_buffer_ = nullptr;
  std::uint8_t* constant_mapping_ = nullptr;
  D3D12_GPU_VIRTUAL_ADDRESS constant_address_ = 0;
  ID3D12CommandAllocator* allocator_ = nullptr;
  ID3D12GraphicsCommandList* list_ = nullptr;
  ID3D12Fence* fence_ = nullptr;
  std::uint64_t fence_value_ = 0;
  std::unique_ptr<thread::Event> fence_event_;
};

}  // namespace qel::bench
