// The Direct3D 12 deferred command list: the stream's layout, and its
// replay onto a recording command list.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel_test/fake_d3d12_command_list.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::DeferredCommandList;
using Command = DeferredCommandList::Command;

// Turns a plain number into a pointer that stands for a COM object. Nothing lives at such an
// address, so the value can be recorded, replayed and compared but must not be dereferenced; this
// works because the fake list stores the pointers it receives as integers. A value of 0 gives a
// null pointer.
template <typename T>
T* Fake(std::uintptr_t value) {
  return reinterpret_cast<T*>(value);
}

// The inverse of Fake, for comparing a pointer read back from a replayed struct with the number it
// was made from.
template <typename T>
std::uint64_t Address(T* pointer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Fixture that records into the command processor's own deferred list and replays into a fake list
// that logs the calls it receives. gtest builds a new fixture for each test, so no stream or log
// carries over from one test to the next.
class DeferredCommandListTest : public testing::Test {
 protected:
  DeferredCommandListTest()
      : system_(std::make_unique<graphics::d3d12::D3D12GraphicsSystem>()),
        processor_(std::make_unique<D3D12CommandProcessor>(system_.get(), nullptr)),
        list_(new FakeD3D12CommandList()) {}
  // The fake is a reference-counted COM-style object, so its reference is given back with Release
  // and it is not held in a unique_ptr.
  ~DeferredCommandListTest() override { list_->Release(); }

  // Reaches the list through the processor, so raw WriteCommand calls and the D3D helper methods
  // append to the same stream.
  DeferredCommandList& deferred() { return processor_->GetDeferredCommandList(); }
  // Replays and returns what the fake received.
  const std::vector<FakeD3D12Call>& Replay(bool with_list_1 = true) {
    // Without this the log would hold the calls of earlier replays too, and tests that replay one
    // stream several times would count them again.
    list_->ClearCalls();
    // The one fake serves as both the base list and list 1, so calls through either interface land
    // in one log in replay order. Passing null for the second stands for a runtime without that
    // interface.
    deferred().Execute(list_, with_list_1 ? list_ : nullptr);
    // The log is emptied by the next Replay, so a test that still needs the calls after replaying
    // again must copy them first.
    return list_->calls();
  }
  // Appends a command and returns its argument words inside the stream. Fill them before writing
  // another command, because the stream may grow and move. The default size fits arguments with no
  // trailing array; commands that carry one need their size passed explicitly.
  template <typename T>
  T* Write(Command command, std::size_t size = sizeof(T)) {
    return static_cast<T*>(deferred().WriteCommand(command, size));
  }
  // The pointer itself is the whole argument. A pipeline of 0 still records a command, which the
  // replay treats as having no pipeline.
  void SetPipeline(std::uintptr_t pipeline) {
    *Write<ID3D12PipelineState*>(Command::kSetPipelineState) = Fake<ID3D12PipelineState>(pipeline);
  }
  // Sets the vertex count alone; the other fields stay 0 because WriteCommand hands out zeroed
  // words. The count comes back as the first argument of the replayed call, so it also serves as a
  // label that tells draws apart.
  void Draw(std::uint32_t vertices) {
    Write<DeferredCommandList::DrawInstancedArguments>(Command::kDrawInstanced)
        ->vertex_count_per_instance = vertices;
  }

  // Declared before processor_, which keeps a raw pointer to it: members are built in this order
  // and destroyed in reverse, so the system outlives the processor.
  std::unique_ptr<graphics::d3d12::D3D12GraphicsSystem> system_;
  std::unique_ptr<D3D12CommandProcessor> processor_;
  // Owns one reference, released in the destructor.
  FakeD3D12CommandList* list_;
};

// Table-driven check of the stream format and the replay. Each case is recorded alone, its header
// word is compared with the expected encoding, its arguments are filled in, and the replayed call
// is compared by name, plain arguments and pointed-to data. A new command needs a case here and a
// new total in the counts of 42 below.
TEST_F(DeferredCommandListTest, EveryCommandReplaysWithItsArguments) {
  // Eight different values, so a swapped member or a wrong stride shows up in the comparison.
  const D3D12_RECT rects[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  // Starts from zero because the checks compare the full 48 bytes of the struct, including those
  // outside the union member in use.
  D3D12_TEXTURE_COPY_LOCATION destination = {};
  destination.pResource = Fake<ID3D12Resource>(0xD000);
  destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  destination.SubresourceIndex = 7;
  D3D12_TEXTURE_COPY_LOCATION source = {};
  source.pResource = Fake<ID3D12Resource>(0x5000);
  source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  source.PlacedFootprint.Offset = 512;
  source.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 256};
  // Two barriers of different types, so the replay has to carry the second entry of the trailing
  // array as well as the first.
  D3D12_RESOURCE_BARRIER barriers[2] = {};
  barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barriers[0].Transition = {Fake<ID3D12Resource>(0xB0), 3, D3D12_RESOURCE_STATE_COPY_DEST,
                            D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE};
  barriers[1].Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  barriers[1].UAV.pResource = Fake<ID3D12Resource>(0xB1);
  // The indirect pipeline command records the address of this variable, not its value, so it has
  // to stay alive until the replay has run.
  ID3D12PipelineState* slot = Fake<ID3D12PipelineState>(0x9900);

  // One command to record and what its replay must produce.
  struct Case {
    Command command;
    // The list method the fake should log. It can differ from the command's name: kCopyTexture
    // arrives as CopyTextureRegion, and kRSSetScissorRect as the plural RSSetScissorRects.
    const char* replayed_as;
    // Bytes handed to WriteCommand: the fixed struct plus any array that follows it, before
    // rounding up to whole words.
    std::size_t size;
    // Receives the pointer that WriteCommand returned and writes the arguments through it.
    std::function<void(void*)> fill;
    // Compared with the leading arguments of the call, so the list may be shorter than the call's
    // own. Values are widened to 64 bits with their sign: a base vertex of -4 is expected as
    // std::uint64_t(-4). An empty list compares nothing here and leaves the work to check.
    std::vector<std::uint64_t> args;  // of the replayed call, where they are plain values
    // May be null, in which case the name and args are the whole test.
    std::function<void(const FakeD3D12Call&)> check;  // what the pointers reached
  };
  // Pointer arguments are checked through the data the fake copied.
  const std::vector<Case> cases = {
      {Command::kClearDepthStencilView, "ClearDepthStencilView",
       sizeof(DeferredCommandList::ClearDepthStencilViewArguments) + 2 * sizeof(D3D12_RECT),
       [&](void* p) {
         // Variable-length commands keep their array directly behind the fixed struct, so a + 1 is
         // where it starts. The count in the struct, here 2, has to match what is copied there.
         auto* a = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(p);
         *a = {0x1234, D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL, 0.5f, 7, 2};
         std::memcpy(a + 1, rects, sizeof(rects));
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 0x1234u);
         // The depth flag is 1 and the stencil flag is 2, which combine to 3.
         EXPECT_EQ(call.args[1], 3u);
         // The log keeps arguments as integers, so a float argument has to be read back through
         // FloatArg.
         EXPECT_EQ(call.FloatArg(2), 0.5f);
         EXPECT_EQ(call.args[3], 7u);
         EXPECT_EQ(call.args[4], 2u);
         // Two rectangles of 16 bytes, 32 in total.
         ASSERT_EQ(call.data.size(), sizeof(rects));
         EXPECT_EQ(std::memcmp(call.data.data(), rects, sizeof(rects)), 0);
       }},
      {Command::kClearRenderTargetView, "ClearRenderTargetView",
       sizeof(DeferredCommandList::ClearRenderTargetViewArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(p) = {
             0x4321, {0.25f, 0.5f, 0.75f, 1.0f}, 0, 0};
       },
       {},
       [&](const FakeD3D12Call& call) {
         // args[1] is the colour pointer, whose address means nothing to the test; the colour is
         // checked through the copied data instead.
         EXPECT_EQ(call.args[0], 0x4321u);
         EXPECT_EQ(call.args[2], 0u);
         EXPECT_EQ(call.args[3], 0u) << "no rectangles: null";
         ASSERT_EQ(call.data.size(), 16u);
         // Byte 8 is the third float of the colour, the blue component.
         EXPECT_EQ(call.DataAt<float>(8), 0.75f);
       }},
      {Command::kClearUnorderedAccessViewUint, "ClearUnorderedAccessViewUint",
       sizeof(DeferredCommandList::ClearUnorderedAccessViewArguments) + sizeof(D3D12_RECT),
       [&](void* p) {
         auto* a = static_cast<DeferredCommandList::ClearUnorderedAccessViewArguments*>(p);
         *a = {0xAA00, 0xBB00, Fake<ID3D12Resource>(0xCC00), {1, 2, 3, 4}, 1, 0};
         // The struct's count is 1, so a single rectangle follows it.
         std::memcpy(a + 1, rects, sizeof(D3D12_RECT));
       },
       {0xAA00, 0xBB00, 0xCC00},
       [&](const FakeD3D12Call& call) {
         // args[3] is the pointer to the clear values and is left out. The rectangle count comes
         // after it.
         EXPECT_EQ(call.args[4], 1u);
         // The fake stores the four clear values first and the rectangle behind them, 16 + 16
         // bytes. Offset 12 is therefore the fourth value, 4, and offset 16 is the left edge of
         // the first rectangle, 1.
         ASSERT_EQ(call.data.size(), 16u + sizeof(D3D12_RECT));
         EXPECT_EQ(call.DataAt<std::uint32_t>(12), 4u);
         EXPECT_EQ(call.DataAt<std::int32_t>(16), 1);
       }},
      {Command::kClearUnorderedAccessViewFloat, "ClearUnorderedAccessViewFloat",
       sizeof(DeferredCommandList::ClearUnorderedAccessViewArguments),
       [&](void* p) {
         auto* a = static_cast<DeferredCommandList::ClearUnorderedAccessViewArguments*>(p);
         // The resource and the rectangle count are not set, so they keep the zeroes of the fresh
         // words; that is where the third expected argument, 0, comes from.
         a->gpu_handle = 1;
         a->cpu_handle = 2;
         const float values[4] = {1.5f, 0, 0, -2.0f};
         // The integer and float clears share one argument struct, so the floats are copied in as
         // raw bits. Assigning them to the members could convert the values.
         std::memcpy(a->values, values, 16);
       },
       {1, 2, 0},
       [&](const FakeD3D12Call& call) {
         ASSERT_EQ(call.data.size(), 16u);
         EXPECT_EQ(call.DataAt<float>(0), 1.5f);
         EXPECT_EQ(call.DataAt<float>(12), -2.0f);
       }},
      {Command::kCopyBufferRegion, "CopyBufferRegion",
       sizeof(DeferredCommandList::CopyBufferRegionArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::CopyBufferRegionArguments*>(p) = {
             Fake<ID3D12Resource>(0x10), 20, Fake<ID3D12Resource>(0x30), 40, 50};
       },
       {0x10, 20, 0x30, 40, 50},
       nullptr},
      {Command::kCopyResource, "CopyResource", sizeof(DeferredCommandList::CopyResourceArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::CopyResourceArguments*>(p) = {
             Fake<ID3D12Resource>(0x11), Fake<ID3D12Resource>(0x22)};
       },
       {0x11, 0x22},
       nullptr},
      {Command::kCopyTexture, "CopyTextureRegion", sizeof(DeferredCommandList::CopyTextureArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::CopyTextureArguments*>(p) = {destination, source};
       },
       {},
       [&](const FakeD3D12Call& call) {
         // This short form records no offsets, so the replay has to supply x, y and z as 0.
         // args[0] and args[4] are pointers to the two locations and are checked through the data.
         EXPECT_EQ(call.args[1], 0u);
         EXPECT_EQ(call.args[2], 0u);
         EXPECT_EQ(call.args[3], 0u);
         EXPECT_EQ(call.args[5], 0u) << "no box";
         // Two locations of 48 bytes, the destination first.
         ASSERT_EQ(call.data.size(), 96u);
         EXPECT_EQ(std::memcmp(call.data.data(), &destination, 48), 0);
         EXPECT_EQ(std::memcmp(call.data.data() + 48, &source, 48), 0);
       }},
      {Command::kCopyTextureRegion, "CopyTextureRegion",
       sizeof(DeferredCommandList::CopyTextureRegionArguments),
       [&](void* p) {
         auto* a = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(p);
         a->destination = destination;
         a->x = 1;
         a->y = 2;
         a->z = 3;
         a->source = source;
         a->box = {0, 0, 0, 4, 4, 1};
         // The box travels in the struct whether or not it is used; this flag decides if the
         // replay passes a pointer to it or null.
         a->has_box = 1;
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[1], 1u);
         EXPECT_EQ(call.args[2], 2u);
         EXPECT_EQ(call.args[3], 3u);
         ASSERT_EQ(call.data.size(), 96u + sizeof(D3D12_BOX));
         // The box follows the two locations, at byte 96. Its members run left, top, front, right,
         // bottom, back, so right is the first 4.
         EXPECT_EQ(call.DataAt<D3D12_BOX>(96).right, 4u);
       }},
      {Command::kDispatch, "Dispatch", sizeof(DeferredCommandList::DispatchArguments),
       [&](void* p) { *static_cast<DeferredCommandList::DispatchArguments*>(p) = {4, 5, 6}; },
       {4, 5, 6},
       nullptr},
      {Command::kDrawIndexedInstanced, "DrawIndexedInstanced",
       sizeof(DeferredCommandList::DrawIndexedInstancedArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::DrawIndexedInstancedArguments*>(p) = {6, 2, 3, -4, 5};
       },
       {6, 2, 3, std::uint64_t(-4), 5},
       nullptr},
      {Command::kDrawInstanced, "DrawInstanced", sizeof(DeferredCommandList::DrawInstancedArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::DrawInstancedArguments*>(p) = {3, 1, 9, 8};
       },
       {3, 1, 9, 8},
       nullptr},
      {Command::kBeginQuery, "BeginQuery", sizeof(DeferredCommandList::QueryArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::QueryArguments*>(p) = {Fake<ID3D12QueryHeap>(0x77),
                                                                   D3D12_QUERY_TYPE_OCCLUSION, 9};
       },
       {0x77, D3D12_QUERY_TYPE_OCCLUSION, 9},
       nullptr},
      {Command::kEndQuery, "EndQuery", sizeof(DeferredCommandList::QueryArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::QueryArguments*>(p) = {Fake<ID3D12QueryHeap>(0x78),
                                                                   D3D12_QUERY_TYPE_TIMESTAMP, 10};
       },
       {0x78, D3D12_QUERY_TYPE_TIMESTAMP, 10},
       nullptr},
      {Command::kResolveQueryData, "ResolveQueryData",
       sizeof(DeferredCommandList::ResolveQueryDataArguments),
       [&](void* p) {
         *static_cast<DeferredCommandList::ResolveQueryDataArguments*>(p) = {
             Fake<ID3D12QueryHeap>(0x79), D3D12_QUERY_TYPE_TIMESTAMP, 2, 3, 0,
             Fake<ID3D12Resource>(0x80), 64};
       },
       {0x79, D3D12_QUERY_TYPE_TIMESTAMP, 2, 3, 0x80, 64},
       nullptr},
      {Command::kIASetIndexBuffer, "IASetIndexBuffer", sizeof(D3D12_INDEX_BUFFER_VIEW),
       [&](void* p) {
         *static_cast<D3D12_INDEX_BUFFER_VIEW*>(p) = {0x10000, 96, DXGI_FORMAT_R16_UINT};
       },
       {},
       [&](const FakeD3D12Call& call) {
         // One view: an 8-byte address, a 4-byte size and a 4-byte format.
         ASSERT_EQ(call.data.size(), 16u);
         EXPECT_EQ(call.DataAt<D3D12_INDEX_BUFFER_VIEW>(0).BufferLocation, 0x10000u);
         EXPECT_EQ(call.DataAt<D3D12_INDEX_BUFFER_VIEW>(0).Format, DXGI_FORMAT_R16_UINT);
       }},
      {Command::kIASetPrimitiveTopology, "IASetPrimitiveTopology", sizeof(std::uint32_t),
       [&](void* p) { *static_cast<std::uint32_t*>(p) = D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP; },
       {D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP},
       nullptr},
      {Command::kIASetVertexBuffers, "IASetVertexBuffers",
       sizeof(DeferredCommandList::IASetVertexBuffersArguments) +
           2 * sizeof(D3D12_VERTEX_BUFFER_VIEW),
       [&](void* p) {
         // The struct holds the start slot, 1, and the number of views, 2; the views follow it.
         auto* a = static_cast<DeferredCommandList::IASetVertexBuffersArguments*>(p);
         *a = {1, 2};
         auto* views = reinterpret_cast<D3D12_VERTEX_BUFFER_VIEW*>(a + 1);
         views[0] = {0x100, 64, 16};
         views[1] = {0x200, 32, 8};
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 1u);
         EXPECT_EQ(call.args[1], 2u);
         ASSERT_EQ(call.data.size(), 32u);
         // Byte 16 is where the second view begins, which proves that the replay passed on more
         // than the first one.
         EXPECT_EQ(call.DataAt<D3D12_VERTEX_BUFFER_VIEW>(16).BufferLocation, 0x200u);
       }},
      {Command::kOMSetBlendFactor, "OMSetBlendFactor", 16,
       [&](void* p) {
         const float factor[4] = {0.1f, 0.2f, 0.3f, 0.4f};
         std::memcpy(p, factor, 16);
       },
       {},
       [&](const FakeD3D12Call& call) {
         ASSERT_EQ(call.data.size(), 16u);
         EXPECT_EQ(call.DataAt<float>(12), 0.4f);
       }},
      {Command::kOMSetRenderTargets, "OMSetRenderTargets",
       sizeof(DeferredCommandList::OMSetRenderTargetsArguments),
       [&](void* p) {
         // The struct has fixed room for the targets, and the count says how many entries are
         // meant. The depth view counts only when the depth_stencil flag is set.
         auto* a = static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(p);
         a->render_target_count = 2;
         a->depth_stencil = 1;
         a->render_targets[0] = 0xA1;
         a->render_targets[1] = 0xA2;
         a->depth_stencil_view = 0xDD;
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 2u);
         // A zero here tells D3D12 that the handles come as an array and not as one handle to a
         // contiguous range, so the two targets need not be neighbours in their heap.
         EXPECT_EQ(call.args[2], 0u);
         // Two target handles and the depth handle, 8 bytes apiece: the second target is at byte 8
         // and the depth view at byte 16.
         ASSERT_EQ(call.data.size(), 24u);
         EXPECT_EQ(call.DataAt<std::uint64_t>(8), 0xA2u);
         EXPECT_EQ(call.DataAt<std::uint64_t>(16), 0xDDu);
       }},
      {Command::kOMSetStencilRef, "OMSetStencilRef", sizeof(std::uint32_t),
       [&](void* p) { *static_cast<std::uint32_t*>(p) = 0x5A; },
       {0x5A},
       nullptr},
      {Command::kResourceBarrier, "ResourceBarrier",
       sizeof(DeferredCommandList::ResourceBarrierArguments) + sizeof(barriers),
       [&](void* p) {
         auto* a = static_cast<DeferredCommandList::ResourceBarrierArguments*>(p);
         // The count tells the replay how many barriers to read behind the struct.
         a->count = 2;
         std::memcpy(a + 1, barriers, sizeof(barriers));
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 2u);
         ASSERT_EQ(call.data.size(), sizeof(barriers));
         EXPECT_EQ(std::memcmp(call.data.data(), barriers, sizeof(barriers)), 0);
       }},
      {Command::kRSSetScissorRect, "RSSetScissorRects", sizeof(D3D12_RECT),
       [&](void* p) { *static_cast<D3D12_RECT*>(p) = rects[1]; },
       {},
       [&](const FakeD3D12Call& call) {
         // The stream holds a single bare rectangle, while the list method takes a count and an
         // array, so the replay has to pass a count of 1.
         EXPECT_EQ(call.args[0], 1u);
         ASSERT_EQ(call.data.size(), 16u);
         EXPECT_EQ(call.DataAt<D3D12_RECT>(0).bottom, 8);
       }},
      {Command::kRSSetViewport, "RSSetViewports", sizeof(D3D12_VIEWPORT),
       [&](void* p) { *static_cast<D3D12_VIEWPORT*>(p) = {1, 2, 3, 4, 0.25f, 0.75f}; },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 1u);
         // Six floats, with the maximum depth last.
         ASSERT_EQ(call.data.size(), 24u);
         EXPECT_EQ(call.DataAt<D3D12_VIEWPORT>(0).MaxDepth, 0.75f);
       }},
      {Command::kSetComputeRoot32BitConstants, "SetComputeRoot32BitConstants",
       sizeof(DeferredCommandList::Root32BitConstantsArguments) + 8,
       [&](void* p) {
         // The struct holds the root parameter, the number of values and the destination offset,
         // and the values follow it. With two values that makes 12 + 8 = 20 bytes, which occupy
         // three words and leave 4 spare bytes at the end.
         auto* a = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(p);
         *a = {3, 2, 1};
         const std::uint32_t values[2] = {11, 22};
         std::memcpy(a + 1, values, 8);
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 3u);
         EXPECT_EQ(call.args[1], 2u);
         // args[2] is the pointer to the values, so the destination offset is the fourth argument.
         EXPECT_EQ(call.args[3], 1u);
         ASSERT_EQ(call.data.size(), 8u) << "exactly the counted values";
         EXPECT_EQ(call.DataAt<std::uint32_t>(4), 22u);
       }},
      {Command::kSetGraphicsRoot32BitConstants, "SetGraphicsRoot32BitConstants",
       sizeof(DeferredCommandList::Root32BitConstantsArguments) + 4,
       [&](void* p) {
         // One value at destination offset 5: the offset must reach the call as it is and must not
         // shift where the value is read from.
         auto* a = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(p);
         *a = {1, 1, 5};
         const std::uint32_t value = 33;
         std::memcpy(a + 1, &value, 4);
       },
       {},
       [&](const FakeD3D12Call& call) {
         EXPECT_EQ(call.args[0], 1u);
         EXPECT_EQ(call.args[3], 5u);
         ASSERT_EQ(call.data.size(), 4u);
         EXPECT_EQ(call.DataAt<std::uint32_t>(0), 33u);
       }},
  };
  // These commands share one argument struct and differ in the method they replay as, so a loop
  // can build their cases.
  const std::pair<Command, const char*> root_addresses[] = {
      {Command::kSetComputeRootConstantBufferView, "SetComputeRootConstantBufferView"},
      {Command::kSetGraphicsRootConstantBufferView, "SetGraphicsRootConstantBufferView"},
      {Command::kSetComputeRootDescriptorTable, "SetComputeRootDescriptorTable"},
      {Command::kSetGraphicsRootDescriptorTable, "SetGraphicsRootDescriptorTable"},
      {Command::kSetComputeRootShaderResourceView, "SetComputeRootShaderResourceView"},
      {Command::kSetGraphicsRootShaderResourceView, "SetGraphicsRootShaderResourceView"},
      {Command::kSetComputeRootUnorderedAccessView, "SetComputeRootUnorderedAccessView"},
      {Command::kSetGraphicsRootUnorderedAccessView, "SetGraphicsRootUnorderedAccessView"},
  };
  std::vector<Case> all = cases;
  std::uint32_t parameter = 0;
  for (const auto& [command, name] : root_addresses) {
    ++parameter;
    // Makes the address unique to its command: the third entry uses parameter 3 and address
    // 0x300000. The fill lambda captures both by value because it runs after this iteration has
    // ended.
    const std::uint64_t address = 0x100000 * parameter;
    all.push_back({command, name, sizeof(DeferredCommandList::RootAddressArguments),
                   [parameter, address](void* p) {
                     *static_cast<DeferredCommandList::RootAddressArguments*>(p) = {parameter, 0,
                                                                                    address};
                   },
                   {parameter, address}, nullptr});
  }
  // The argument is the bare pointer, 8 bytes, with no struct around it.
  all.push_back({Command::kSetComputeRootSignature, "SetComputeRootSignature", 8,
                 [](void* p) { *static_cast<ID3D12RootSignature**>(p) = Fake<ID3D12RootSignature>(0x51); },
                 {0x51}, nullptr});
  all.push_back({Command::kSetGraphicsRootSignature, "SetGraphicsRootSignature", 8,
                 [](void* p) { *static_cast<ID3D12RootSignature**>(p) = Fake<ID3D12RootSignature>(0x52); },
                 {0x52}, nullptr});
  all.push_back({Command::kSetDescriptorHeaps, "SetDescriptorHeaps",
                 sizeof(DeferredCommandList::SetDescriptorHeapsArguments),
                 [](void* p) {
                   *static_cast<DeferredCommandList::SetDescriptorHeapsArguments*>(p) = {
                       Fake<ID3D12DescriptorHeap>(0x61), Fake<ID3D12DescriptorHeap>(0x62)};
                 },
                 {},
                 [](const FakeD3D12Call& call) {
                   EXPECT_EQ(call.args[0], 2u);
                   ASSERT_EQ(call.data.size(), 16u);
                   EXPECT_EQ(call.DataAt<std::uint64_t>(0), 0x61u) << "the view heap first";
                   EXPECT_EQ(call.DataAt<std::uint64_t>(8), 0x62u);
                 }});
  all.push_back({Command::kSetPipelineState, "SetPipelineState", 8,
                 [](void* p) { *static_cast<ID3D12PipelineState**>(p) = Fake<ID3D12PipelineState>(0x71); },
                 {0x71}, nullptr});
  // Records the address of slot, yet 0x9900, the pointer stored in it, is expected: the replay
  // reads through the recorded address and calls the ordinary SetPipelineState.
  all.push_back({Command::kSetPipelineStateIndirect, "SetPipelineState", 8,
                 [&slot](void* p) { *static_cast<ID3D12PipelineState* const**>(p) = &slot; },
                 {0x9900}, nullptr});
  // Two samples per pixel times two pixels gives four positions of two signed bytes, so 8 bytes
  // follow the struct.
  all.push_back({Command::kSetSamplePositions, "SetSamplePositions",
                 sizeof(DeferredCommandList::SetSamplePositionsArguments) + 4 * 2,
                 [](void* p) {
                   auto* a = static_cast<DeferredCommandList::SetSamplePositionsArguments*>(p);
                   *a = {2, 2};
                   const std::int8_t positions[8] = {-4, -4, 4, 4, -2, 2, 2, -2};
                   std::memcpy(a + 1, positions, 8);
                 },
                 {},
                 [](const FakeD3D12Call& call) {
                   EXPECT_EQ(call.args[0], 2u);
                   EXPECT_EQ(call.args[1], 2u);
                   ASSERT_EQ(call.data.size(), 8u);
                   // The last byte is the y of the fourth position; reading it as a signed -2
                   // shows that the full array arrived.
                   EXPECT_EQ(call.DataAt<std::int8_t>(7), -2);
                 }});
  for (const auto& [command, name] :
       {std::pair{Command::kBeginEvent, "BeginEvent"}, std::pair{Command::kSetMarker, "SetMarker"}}) {
    // A 4-byte length, then five characters and their terminator: 10 bytes, which take two words.
    all.push_back({command, name, 4 + 6,
                   [](void* p) {
                     auto* a = static_cast<DeferredCommandList::EventArguments*>(p);
                     // The recorded length leaves out the terminator, while the replayed size
                     // includes it, so 5 here becomes 6 there.
                     a->length = 5;
                     std::memcpy(a + 1, "frame", 6);
                   },
                   {},
                   [](const FakeD3D12Call& call) {
                     EXPECT_EQ(call.args[0], 1u) << "metadata: 8-bit text";
                     EXPECT_EQ(call.args[2], 6u) << "the text with its terminator";
                     ASSERT_EQ(call.data.size(), 6u);
                     EXPECT_EQ(std::memcmp(call.data.data(), "frame", 6), 0);
                   }});
  }
  // With size 0 there are no argument words behind the header, so the fill function must not write
  // anything.
  all.push_back({Command::kEndEvent, "EndEvent", 0, [](void*) {}, {}, nullptr});
  // Together with the loop over seen at the end, this proves that ids 0 to 41 have exactly one
  // case apiece: 42 cases that cover 42 ids leave no room for a duplicate.
  ASSERT_EQ(all.size(), 42u);

  std::vector<bool> seen(42);
  for (const Case& c : all) {
    const auto id = static_cast<std::uint32_t>(c.command);
    SCOPED_TRACE(testing::Message() << "command " << id << " " << c.replayed_as);
    seen[id] = true;
    // Leaves the command under test alone in the stream, so the number of replayed calls is known.
    deferred().Reset();
    // Draws and dispatches replay only with a pipeline.
    const bool needs_pipeline = c.command == Command::kDispatch ||
                                c.command == Command::kDrawInstanced ||
                                c.command == Command::kDrawIndexedInstanced;
    if (needs_pipeline) SetPipeline(0x1);
    // Taken after the optional pipeline command, which already occupies two words, so the header
    // of the command under test is the word at this index.
    const std::size_t before = deferred().stream().size();
    void* arguments = deferred().WriteCommand(c.command, c.size);
    // The header word, then (size + 7) / 8 zeroed words.
    ASSERT_EQ(deferred().stream().size() - before, 1 + (c.size + 7) / 8);
    // The low half of the header is the command id and the high half is the number of argument
    // words. A 10-byte marker rounds up to (10 + 7) / 8 = 2 words, so its header is the id with 2
    // in the upper 32 bits, and the stream grows by 3.
    EXPECT_EQ(deferred().stream()[before],
              std::uint64_t(id) | (std::uint64_t((c.size + 7) / 8) << 32));
    // The pointer is still good here because nothing has been written to the stream since
    // WriteCommand returned it.
    c.fill(arguments);
    const std::vector<FakeD3D12Call>& calls = Replay();
    // When a pipeline was recorded first, its call comes first and the one under test is last. The
    // assertion also keeps back() from being used on an empty log.
    ASSERT_EQ(calls.size(), needs_pipeline ? 2u : 1u);
    const FakeD3D12Call& call = calls.back();
    EXPECT_EQ(call.name, c.replayed_as);
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      // Stops the test before it could index past a call that logged fewer arguments than
      // expected.
      ASSERT_LT(i, call.args.size());
      EXPECT_EQ(call.args[i], c.args[i]) << "argument " << i;
    }
    // Calling an empty std::function throws, so a null check has to be skipped. An ASSERT that
    // fails inside the lambda leaves just the lambda, and the loop goes on to the next case.
    if (c.check) c.check(call);
  }
  for (std::uint32_t id = 0; id < 42; ++id) EXPECT_TRUE(seen[id]) << id;
}

// Barriers come from callers' stacks, whose unused union bytes hold old
// stack contents: the stream keeps only the members, so equal barriers
// record equal words whatever those bytes held, and replay unchanged.
TEST_F(DeferredCommandListTest, BarriersRecordOnlyTheirMembers) {
  struct Case {
    const char* name;
    D3D12_RESOURCE_BARRIER_TYPE type;
  };
  const Case cases[] = {
      {"transition", D3D12_RESOURCE_BARRIER_TYPE_TRANSITION},
      {"aliasing", D3D12_RESOURCE_BARRIER_TYPE_ALIASING},
      {"unordered access", D3D12_RESOURCE_BARRIER_TYPE_UAV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> recorded[2];
    for (int garbage = 0; garbage < 2; ++garbage) {
      D3D12_RESOURCE_BARRIER barrier;
      // Fills the struct with a known pattern before the members are set. The union is 24 bytes,
      // of which a transition uses 20, an aliasing barrier 16 and an unordered access barrier 8;
      // the rest keeps the pattern and must not reach the stream.
      std::memset(&barrier, garbage ? 0xA5 : 0x00, sizeof(barrier));
      barrier.Type = c.type;
      barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
      switch (c.type) {
        case D3D12_RESOURCE_BARRIER_TYPE_TRANSITION:
          barrier.Transition.pResource = Fake<ID3D12Resource>(0x1000);
          barrier.Transition.Subresource = 3;
          barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
          barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
          break;
        case D3D12_RESOURCE_BARRIER_TYPE_ALIASING:
          barrier.Aliasing.pResourceBefore = Fake<ID3D12Resource>(0x2000);
          barrier.Aliasing.pResourceAfter = Fake<ID3D12Resource>(0x3000);
          break;
        // Of the three types in the table, the unordered access barrier is the one that gets here.
        default:
          barrier.UAV.pResource = Fake<ID3D12Resource>(0x4000);
          break;
      }
      deferred().Reset();
      // Goes through the recording method and not through WriteCommand with a memcpy, since
      // choosing which members to store is the work of this method.
      deferred().D3DResourceBarrier(1, &barrier);
      // Copied out because the next pass resets the same stream and writes over its words.
      recorded[garbage].assign(deferred().stream().begin(), deferred().stream().end());
    }
    // Compares whole words, the header and count included, so a single stray pattern byte makes
    // the two recordings differ.
    EXPECT_EQ(recorded[0], recorded[1]);
    // The last barrier recorded (over 0xA5 bytes) replays with its members.
    const std::vector<FakeD3D12Call>& calls = Replay();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "ResourceBarrier");
    ASSERT_EQ(calls[0].data.size(), sizeof(D3D12_RESOURCE_BARRIER));
    // The replayed struct is read through the union member that its type selects; what the other
    // bytes hold is not part of the contract.
    const auto replayed = calls[0].DataAt<D3D12_RESOURCE_BARRIER>(0);
    EXPECT_EQ(replayed.Type, c.type);
    switch (c.type) {
      case D3D12_RESOURCE_BARRIER_TYPE_TRANSITION:
        EXPECT_EQ(Address(replayed.Transition.pResource), 0x1000u);
        EXPECT_EQ(replayed.Transition.Subresource, 3u);
        EXPECT_EQ(replayed.Transition.StateBefore, D3D12_RESOURCE_STATE_COPY_DEST);
        EXPECT_EQ(replayed.Transition.StateAfter, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
        break;
      case D3D12_RESOURCE_BARRIER_TYPE_ALIASING:
        EXPECT_EQ(Address(replayed.Aliasing.pResourceBefore), 0x2000u);
        EXPECT_EQ(Address(replayed.Aliasing.pResourceAfter), 0x3000u);
        break;
      default:
        EXPECT_EQ(Address(replayed.UAV.pResource), 0x4000u);
        break;
    }
  }
}

// Covers lengths that do not fill a word, unknown ids, and null or zero arguments that change what
// the replay passes on. Several streams are built one after another, with a Reset between them.
TEST_F(DeferredCommandListTest, EdgeCasesOfTheReplay) {
  // EndEvent is the header alone; a marker of length 0 takes one word and
  // replays with size 1.
  deferred().WriteCommand(Command::kEndEvent, 0);
  EXPECT_EQ(deferred().stream().size(), 1u);
  static_cast<DeferredCommandList::EventArguments*>(
      deferred().WriteCommand(Command::kSetMarker, 4 + 1))
      ->length = 0;
  // The 5 bytes round up to one word, and with the marker's header the total goes from 1 to 3.
  EXPECT_EQ(deferred().stream().size(), 3u);
  // 20 bytes of root constants (two values) take 3 words.
  auto* constants = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
      deferred().WriteCommand(Command::kSetGraphicsRoot32BitConstants, 20));
  // 20 bytes round up to (20 + 7) / 8 = 3 words; with the header the total goes from 3 to 7.
  EXPECT_EQ(deferred().stream().size(), 7u);
  *constants = {0, 2, 0};
  // A copy and not a reference, because the replays further down clear the fake's log.
  std::vector<FakeD3D12Call> calls = Replay();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "EndEvent");
  EXPECT_EQ(calls[1].name, "SetMarker");
  EXPECT_EQ(calls[1].args[2], 1u);
  // The single byte is the terminator, which is already in place because the words start out
  // zeroed.
  EXPECT_EQ(calls[1].data.size(), 1u);
  // The replay goes by the count of two values. Going by the padded length, 24 bytes less the
  // 12-byte struct, would give 12.
  EXPECT_EQ(calls[2].data.size(), 8u);

  // Ids above 41 are skipped by their length.
  deferred().Reset();
  *static_cast<std::uint64_t*>(deferred().WriteCommand(static_cast<Command>(42), 16)) = 5;
  *static_cast<std::uint32_t*>(deferred().WriteCommand(static_cast<Command>(0xFFFF), 4)) = 0;
  *static_cast<std::uint32_t*>(deferred().WriteCommand(Command::kOMSetStencilRef, 4)) = 3;
  calls = Replay();
  // To reach the stencil command the replay has to step over 3 words and then 2. A wrong step
  // would take the stored 5 or 0 for a header.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "OMSetStencilRef");

  // Sample positions: skipped without list 1; a count of 0 resets them.
  deferred().Reset();
  *static_cast<DeferredCommandList::SetSamplePositionsArguments*>(
      deferred().WriteCommand(Command::kSetSamplePositions, 8)) = {0, 1};
  EXPECT_TRUE(Replay(false).empty());
  // Same stream as the line before, now with list 1 present, so the missing interface alone made
  // the difference.
  calls = Replay(true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[2], 0u) << "null positions";

  // Descriptor heaps: a null view heap sets the sampler heap alone; both
  // null set none.
  deferred().Reset();
  // The sampler heap moves up to the first place in the array, with a count of 1, so that no null
  // entry is passed to the list.
  deferred().D3DSetDescriptorHeaps(nullptr, Fake<ID3D12DescriptorHeap>(0x62));
  deferred().D3DSetDescriptorHeaps(nullptr, nullptr);
  calls = Replay();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0], 1u);
  EXPECT_EQ(calls[0].DataAt<std::uint64_t>(0), 0x62u);
  // The call is still made, with a count of 0, so two recorded commands give two replayed calls.
  EXPECT_EQ(calls[1].args[0], 0u);

  // An index buffer of format UNKNOWN unbinds.
  deferred().Reset();
  *static_cast<D3D12_INDEX_BUFFER_VIEW*>(deferred().WriteCommand(Command::kIASetIndexBuffer, 16)) =
      {0x1000, 64, DXGI_FORMAT_UNKNOWN};
  calls = Replay();
  ASSERT_EQ(calls.size(), 1u);
  // A null view pointer is passed, although the recorded view has an address and a size: the
  // format alone decides.
  EXPECT_EQ(calls[0].args[0], 0u);
}

// The replay tracks whether a pipeline is set and drops draws and dispatches while there is none.
// The vertex and index counts label the commands, so the expected lists show which of them got
// through.
TEST_F(DeferredCommandListTest, DrawsWaitForAPipelineReadAtReplay) {
  // Null for the first replay and filled in before the second, while the stream stays as it is.
  ID3D12PipelineState* slot = nullptr;
  Draw(1);  // no pipeline yet
  // Dispatches are held back in the same way as draws.
  Write<DeferredCommandList::DispatchArguments>(Command::kDispatch)->groups_x = 1;
  SetPipeline(0x10);
  Draw(2);
  SetPipeline(0);  // null: recorded, suppresses what follows
  Draw(3);
  *Write<ID3D12PipelineState* const*>(Command::kSetPipelineStateIndirect) = &slot;
  // Depends on what slot holds when the stream is replayed, as does the indexed draw after it.
  Draw(4);
  Write<DeferredCommandList::DrawIndexedInstancedArguments>(Command::kDrawIndexedInstanced)
      ->index_count_per_instance = 5;
  // A directly recorded pipeline lifts the suppression again, whatever slot holds.
  SetPipeline(0x20);
  Draw(6);
  // Reduces a call to its name and first argument, printed in decimal: the count for a draw, the
  // pointer value for a pipeline, so 0x10 reads as 16.
  auto names_and_counts = [](const std::vector<FakeD3D12Call>& calls) {
    std::vector<std::string> out;
    for (const FakeD3D12Call& call : calls) {
      out.push_back(call.name + " " + std::to_string(call.args[0]));
    }
    return out;
  };
  // Neither the null pipeline nor the null slot produces a call of its own, and commands 1, 3, 4
  // and 5 are dropped.
  std::vector<std::string> expected = {"SetPipelineState 16", "DrawInstanced 2",
                                       "SetPipelineState 32", "DrawInstanced 6"};
  EXPECT_EQ(names_and_counts(Replay()), expected);

  // The slot is read at replay: a pipeline stored after recording is used.
  slot = Fake<ID3D12PipelineState>(0x30);
  // Slot's pipeline 0x30 shows up as 48 and lets commands 4 and 5 through. Draw 1 and the dispatch
  // stay dropped although the previous replay ended with a pipeline set, so each Execute starts
  // over with none.
  expected = {"SetPipelineState 16", "DrawInstanced 2", "SetPipelineState 48", "DrawInstanced 4",
              "DrawIndexedInstanced 5", "SetPipelineState 32", "DrawInstanced 6"};
  EXPECT_EQ(names_and_counts(Replay()), expected);
  // Execute does not empty the stream: a second replay is the same.
  EXPECT_EQ(names_and_counts(Replay()), expected);
}

// The stream is meant to be reused without allocating again, so Reset may drop the contents but
// not the storage.
TEST_F(DeferredCommandListTest, ResetKeepsTheReservedMegabyte) {
  EXPECT_GE(deferred().capacity_words(), 0x100000u / 8);
  // A draw takes a header and two argument words, so this writes 3000 words, well inside the
  // reserved 131072.
  for (int i = 0; i < 1000; ++i) Draw(3);
  const std::uint64_t* data = deferred().stream().data();
  deferred().Reset();
  EXPECT_TRUE(deferred().stream().empty());
  EXPECT_GE(deferred().capacity_words(), 0x100000u / 8);
  Draw(3);
  // The same address as before the Reset shows that the old storage is in use again.
  EXPECT_EQ(deferred().stream().data(), data) << "no new allocation";
  EXPECT_TRUE(Replay().empty()) << "no pipeline";
  // A small initial size reserves what it says; below 8 bytes nothing.
  DeferredCommandList small(*processor_, 64);
  // The size is given in bytes, so 64 makes 8 words. The comparison is not exact because a
  // reservation may be rounded up.
  EXPECT_GE(small.capacity_words(), 8u);
  DeferredCommandList none(*processor_, 7);
  // 7 / 8 is 0 in integer division, so nothing is reserved at all.
  EXPECT_EQ(none.capacity_words(), 0u);
}

}  // namespace
}  // namespace qel::test
