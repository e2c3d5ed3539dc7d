#pragma once

// Reads colour target 0 of the last draw back on vkd3d: its top-left
// side x side pixels, RGBA8 as the GPU holds them (0xAABBGGRR), copied in a
// submission of their own and waited for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"

namespace qel::test {

// On the processor's "GPU Commands" thread. Empty, with a failure added,
// when no colour target is bound or the copy cannot be made; the target's
// format goes to format_out.
inline std::vector<std::uint32_t> ReadBackColorTarget0(D3D12BackendCommandProcessor& processor,
                                                       std::uint32_t side,
                                                       DXGI_FORMAT* format_out = nullptr) {
  using graphics::d3d12::D3D12RenderTargetCache;
  using graphics::d3d12::DeferredCommandList;
  std::vector<std::uint32_t> pixels;
  const std::uint32_t row_pitch = side * 4;
  auto* target = static_cast<D3D12RenderTargetCache::D3D12RenderTarget*>(
      processor.render_target_cache()->last_update_render_targets()[1]);
  if (!target) {
    ADD_FAILURE() << "no colour target was bound";
    return pixels;
  }
  ID3D12Resource* readback =
      CreateD3D12Buffer(processor.GetD3D12Provider()->GetDevice(), D3D12_HEAP_TYPE_READBACK,
                        row_pitch * side, D3D12_RESOURCE_STATE_COPY_DEST);
  if (!readback) return pixels;
  if (!processor.BeginSubmission(true)) {
    ADD_FAILURE() << "no submission for the readback";
    readback->Release();
    return pixels;
  }
  const D3D12_RESOURCE_STATES old_state =
      target->SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE);
  processor.PushTransitionBarrier(target->resource(), old_state,
                                  D3D12_RESOURCE_STATE_COPY_SOURCE);
  processor.SubmitBarriers();
  D3D12_RESOURCE_DESC target_desc;
  target->resource()->GetDesc(&target_desc);
  if (format_out) *format_out = target_desc.Format;
  auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      processor.GetDeferredCommandList().WriteCommand(
          DeferredCommandList::Command::kCopyTextureRegion,
          sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  copy->destination.pResource = readback;
  copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy->destination.PlacedFootprint.Footprint.Format = target_desc.Format;
  copy->destination.PlacedFootprint.Footprint.Width = side;
  copy->destination.PlacedFootprint.Footprint.Height = side;
  copy->destination.PlacedFootprint.Footprint.Depth = 1;
  copy->destination.PlacedFootprint.Footprint.RowPitch = row_pitch;
  copy->source.pResource = target->resource();
  copy->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy->source.SubresourceIndex = 0;
  copy->box = {0, 0, 0, side, side, 1};
  copy->has_box = 1;
  if (processor.EndSubmission(false)) {
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    void* mapping = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    if (mapping) {
      pixels.resize(std::size_t(side) * side);
      std::memcpy(pixels.data(), mapping, pixels.size() * 4);
      readback->Unmap(0, nullptr);
    }
  } else {
    ADD_FAILURE() << "the readback submission failed";
  }
  readback->Release();
  return pixels;
}

}  // namespace qel::test
