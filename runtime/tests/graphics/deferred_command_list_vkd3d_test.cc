// A deferred command stream replayed onto vkd3d's command list: what it
// draws is read back.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "native_rhi_d3d12_fixture.h"
#include "qel/graphics/dxbc.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_shaders.h"

namespace qel::test {
namespace {

using graphics::d3d12::DeferredCommandList;
using Command = DeferredCommandList::Command;
namespace dxbc = graphics::dxbc;

// Pixel shader: writes one colour to "SV_Target" 0.
DxbcShaderParts SolidColorPixelShader(float r, float g, float b, float a) {
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  // The position is listed in the input signature to match what the vertex stage hands over,
  // though the code below does not read it.
  parts.inputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  // The assembler writes into parts.code and parts.stat by reference, so parts has to outlive it
  // and is returned once the last instruction is in.
  dxbc::Assembler assembler(parts.code, parts.stat);
  // Declarations have to come before the instructions that use the register.
  assembler.OpDclOutput(dxbc::Dest::O(0));
  assembler.OpMov(dxbc::Dest::O(0), dxbc::Src::LF(r, g, b, a));
  assembler.OpRet();
  return parts;
}

using DeferredCommandListVkd3dTest = NativeRhiD3D12Test;

// Runs the deferred path end to end. It creates a target and a readback buffer, records a clear, a
// draw, a barrier and a copy into the processor's stream, lets EndSubmission replay them onto a
// real command list, and checks the pixels on the CPU.
TEST_F(DeferredCommandListVkd3dTest, AReplayedStreamDrawsItsTriangle) {
  ID3D12Device* device = d3d12_device_;
  // A 4x4 target and a readback buffer of rows of 256 bytes.
  D3D12_HEAP_PROPERTIES default_heap = {};
  default_heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC target_desc = {};
  target_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  target_desc.Width = 4;
  target_desc.Height = 4;
  target_desc.DepthOrArraySize = 1;
  target_desc.MipLevels = 1;
  target_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  target_desc.SampleDesc.Count = 1;
  // D3D12 requires this flag for a render target view and for the RENDER_TARGET state in which the
  // texture is created.
  target_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  ID3D12Resource* target = nullptr;
  ASSERT_EQ(device->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &target_desc,
                                            D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&target)),
            S_OK);
  D3D12_HEAP_PROPERTIES readback_heap = {};
  // Memory the CPU can read. D3D12 wants buffers in this heap created in the COPY_DEST state and
  // kept there, so the buffer needs no barrier before the copy.
  readback_heap.Type = D3D12_HEAP_TYPE_READBACK;
  D3D12_RESOURCE_DESC buffer_desc = {};
  buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  // Four rows of 256 bytes. A row of four texels needs just 16, but D3D12 demands a row pitch that
  // is a multiple of 256 when a texture is copied to a buffer.
  buffer_desc.Width = 256 * 4;
  buffer_desc.Height = 1;
  buffer_desc.DepthOrArraySize = 1;
  buffer_desc.MipLevels = 1;
  buffer_desc.SampleDesc.Count = 1;
  // D3D12 accepts no other layout for a buffer.
  buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ID3D12Resource* readback = nullptr;
  ASSERT_EQ(device->CreateCommittedResource(&readback_heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                            D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&readback)),
            S_OK);
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  ID3D12DescriptorHeap* rtv_heap = nullptr;
  ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                         reinterpret_cast<void**>(&rtv_heap)),
            S_OK);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
  // With no description given, the view takes its format from the texture.
  device->CreateRenderTargetView(target, nullptr, rtv);

  // The assembled full-screen triangle and a solid pixel shader.
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  // An empty root signature is enough because no resources are bound. No vertex buffer or input
  // layout is set either, so the vertex shader has to make the triangle's positions by itself.
  ID3D12RootSignature* root_signature = ui::d3d12::util::CreateRootSignature(
      *static_cast<const ui::d3d12::D3D12Provider*>(system_->provider()), root_desc);
  ASSERT_NE(root_signature, nullptr);
  // The pipeline description below points into these two vectors, so they must live until the
  // pipeline has been created.
  const std::vector<std::uint32_t> vs = BuildDxbcContainer(FullscreenTriangleVertexShader());
  const std::vector<std::uint32_t> ps =
      BuildDxbcContainer(SolidColorPixelShader(1.0f, 0.0f, 0.0f, 1.0f));
  D3D12_GRAPHICS_PIPELINE_STATE_DESC state = {};
  state.pRootSignature = root_signature;
  // The container is held in 32-bit words while the size is wanted in bytes, hence the factor of
  // 4.
  state.VS = {vs.data(), vs.size() * 4};
  state.PS = {ps.data(), ps.size() * 4};
  // The description starts out zeroed, and a write mask of 0 would throw away the shader's colour.
  state.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  // A mask of 0 would discard every sample, and the clear colour would be all that is left.
  state.SampleMask = 0xFFFFFFFFu;
  state.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  // Keeps the triangle visible whichever way its vertices wind.
  state.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  state.RasterizerState.DepthClipEnable = TRUE;
  state.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  state.NumRenderTargets = 1;
  // Has to match the format of the target that is bound when the draw runs.
  state.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  state.SampleDesc.Count = 1;
  ID3D12PipelineState* pipeline = nullptr;
  ASSERT_EQ(device->CreateGraphicsPipelineState(&state, __uuidof(ID3D12PipelineState),
                                                reinterpret_cast<void**>(&pipeline)),
            S_OK);

  // The stream: clear blue, then the triangle over the top-left 3x3 only,
  // so that the bottom-right corner keeps the clear colour.
  DeferredCommandList& list = processor_->GetDeferredCommandList();
  list.Reset();
  auto* clear = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
      list.WriteCommand(Command::kClearRenderTargetView,
                        sizeof(DeferredCommandList::ClearRenderTargetViewArguments)));
  clear->handle = rtv.ptr;
  // Red and green keep the zeroes of the fresh argument words, which makes this opaque blue.
  clear->color[2] = 1.0f;
  clear->color[3] = 1.0f;
  auto* targets = static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(
      list.WriteCommand(Command::kOMSetRenderTargets,
                        sizeof(DeferredCommandList::OMSetRenderTargetsArguments)));
  // The depth flag stays 0, so no depth view is bound.
  targets->render_target_count = 1;
  targets->render_targets[0] = rtv.ptr;
  list.D3DSetGraphicsRootSignature(root_signature);
  // Must come before the draw, because the replay drops draws that have no pipeline.
  list.D3DSetPipelineState(pipeline);
  *static_cast<D3D12_VIEWPORT*>(list.WriteCommand(Command::kRSSetViewport, 24)) = {0, 0, 3, 3,
                                                                                    0, 1};
  *static_cast<D3D12_RECT*>(list.WriteCommand(Command::kRSSetScissorRect, 16)) = {0, 0, 4, 4};
  *static_cast<std::uint32_t*>(list.WriteCommand(Command::kIASetPrimitiveTopology, 4)) =
      D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  *static_cast<DeferredCommandList::DrawInstancedArguments*>(
      list.WriteCommand(Command::kDrawInstanced, 16)) = {3, 1, 0, 0};
  // The texture has to leave the RENDER_TARGET state before it can be the source of a copy.
  processor_->PushTransitionBarrier(target, D3D12_RESOURCE_STATE_RENDER_TARGET,
                                    D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Writes the pushed barrier into the stream now. Left pending, it would not come ahead of the
  // copy recorded next.
  processor_->SubmitBarriers();
  // The offsets, the box flag and the subresource index stay 0, so the whole of the first
  // subresource is copied to the start of the buffer.
  auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      list.WriteCommand(Command::kCopyTextureRegion,
                        sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  copy->destination.pResource = readback;
  copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy->destination.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, 1, 256};
  copy->source.pResource = target;
  copy->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  ASSERT_TRUE(processor_->EndSubmission());

  void* mapping = nullptr;
  const D3D12_RANGE range = {0, 256 * 4};
  ASSERT_EQ(readback->Map(0, &range, &mapping), S_OK);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << ", " << y);
      std::uint32_t pixel;
      // Steps by the row pitch and not by the width: texel (2, 1) is at byte 256 + 8 = 264.
      std::memcpy(&pixel, static_cast<const std::uint8_t*>(mapping) + 256 * y + 4 * x, 4);
      // The viewport is 3 by 3 while the scissor allows 4 by 4, so the viewport sets the limit: 9
      // texels are covered, and the last column and bottom row, 7 texels, keep the clear colour.
      const bool inside = x < 3 && y < 3;
      // Red is the lowest byte of an R8G8B8A8 texel read as a little-endian word, so opaque red is
      // 0xFF0000FF and opaque blue is 0xFFFF0000.
      EXPECT_EQ(pixel, inside ? 0xFF0000FFu : 0xFFFF0000u);
    }
  }
  readback->Unmap(0, nullptr);
  pipeline->Release();
  root_signature->Release();
  rtv_heap->Release();
  readback->Release();
  target->Release();
}

}  // namespace
}  // namespace qel::test
