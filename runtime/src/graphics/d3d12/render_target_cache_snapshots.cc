// EDRAM snapshots of the Direct3D 12 render-target cache: the download a
// trace start makes of the whole EDRAM, and the restore a trace player asks
// for. Both use the guest's unscaled tile layout, so neither runs with a
// draw resolution scale.

#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/trace_writer.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

namespace qel::graphics::d3d12 {

namespace {

// A row of one tile: 80 samples of 32 bits.
constexpr std::uint32_t kTileRowBytes = RenderTargetCache::kEdramTileWidthSamples * 4;
// Tiles follow one another in a snapshot, each complete before the next, so tile n starts at n *
// kTileBytes.
constexpr std::uint32_t kTileBytes = kTileRowBytes * RenderTargetCache::kEdramTileHeightSamples;


}  // namespace

// First half of a trace download: records a copy of the whole EDRAM into a readback buffer and
// returns true if that copy was recorded. The contents can be read by
// InitializeTraceCompleteDownloads once the GPU has finished the submission, not earlier.
bool D3D12RenderTargetCache::InitializeTraceSubmitDownloads() {
  if (draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1 || !edram_buffer_) {
    return false;
  }
  // A buffer left from an earlier attempt is used again rather than created anew.
  if (!edram_snapshot_download_buffer_) {
    const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
    D3D12_HEAP_PROPERTIES heap = {};
    // Direct3D 12 requires resources in a readback heap to be created in the copy destination
    // state and to stay there, so no barrier is recorded for this buffer.
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    // For a buffer, the width is its size in bytes, and the height, depth, mip count, format and
    // layout must have exactly the values below.
    desc.Width = kEdramSizeBytes;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_UNKNOWN;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    if (FAILED(provider.GetDevice()->CreateCommittedResource(
            &heap, provider.GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_COPY_DEST,
            nullptr, __uuidof(ID3D12Resource),
            reinterpret_cast<void**>(&edram_snapshot_download_buffer_))) ||
        !edram_snapshot_download_buffer_) {
      // A null pointer makes the next trace start try again and the completion return without
      // mapping anything.
      edram_snapshot_download_buffer_ = nullptr;
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12RenderTargetCache: Failed to create a EDRAM snapshot download buffer");
      return false;
    }
  }
  // Host render targets hold the current contents; the buffer only what
  // was last dumped or resolved. The download buffer stays for the next
  // trace start when this fails.
  if (path_ == Path::kHostRenderTargets &&
      !DumpRenderTargets(0, kEdramTileCount, 1, kEdramTileCount)) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to dump host render targets for trace");
    return false;
  }
  // By now the EDRAM buffer is current on either path: on the host path the dump above covered all
  // tiles as one long row. The transition has to be submitted before the copy is recorded, as the
  // copy command does not submit barriers itself.
  TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
  command_processor_.SubmitBarriers();
  command_processor_.GetDeferredCommandList().D3DCopyBufferRegion(
      edram_snapshot_download_buffer_, 0, edram_buffer_, 0, kEdramSizeBytes);
  return true;
}

// Second half of the download. It maps the buffer, hands the contents to the trace writer while
// they are mapped, and releases the buffer even if mapping failed, so the next trace creates a new
// one.
void D3D12RenderTargetCache::InitializeTraceCompleteDownloads() {
  if (!edram_snapshot_download_buffer_) return;
  void* mapping = nullptr;
  const D3D12_RANGE read_range = {0, kEdramSizeBytes};
  if (FAILED(edram_snapshot_download_buffer_->Map(0, &read_range, &mapping)) || !mapping) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to map the EDRAM snapshot download buffer");
  } else {
    trace_writer_.WriteEdramSnapshot(mapping);
    // An empty range tells Direct3D 12 that the CPU wrote nothing to the mapped memory.
    const D3D12_RANGE written_range = {0, 0};
    edram_snapshot_download_buffer_->Unmap(0, &written_range);
  }
  edram_snapshot_download_buffer_->Release();
  edram_snapshot_download_buffer_ = nullptr;
}

// Records the upload of a snapshot to where the current path keeps the EDRAM contents: the EDRAM
// buffer with the interlock, or one render target spanning the EDRAM otherwise. The snapshot is
// copied into upload memory here, so the caller may free it afterwards.
void D3D12RenderTargetCache::RestoreEdramSnapshot(const void* snapshot) {
  if (draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1) return;
  if (!snapshot) {
    QEL_LOG_ERROR(log::gpu(), "D3D12RenderTargetCache: No EDRAM snapshot to restore");
    return;
  }
  if (!edram_buffer_) return;
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  if (!edram_snapshot_restore_pool_) {
    // One page is one snapshot: every request starts a page.
    edram_snapshot_restore_pool_ =
        std::make_unique<ui::d3d12::D3D12UploadBufferPool>(provider, kEdramSizeBytes);
  }
  ID3D12Resource* upload_buffer = nullptr;
  std::size_t upload_offset = 0;
  // The current submission is passed so that the page is not reused while the GPU may still be
  // reading it. The returned pointer already includes the returned offset.
  std::uint8_t* upload = edram_snapshot_restore_pool_->Request(
      command_processor_.GetCurrentSubmission(), kEdramSizeBytes, 1, &upload_buffer,
      &upload_offset, nullptr);
  if (!upload) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to get a buffer for restoring a EDRAM snapshot");
    return;
  }
  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  if (path_ == Path::kPixelShaderInterlock) {
    // The buffer and the snapshot share the layout at scale 1.
    std::memcpy(upload, snapshot, kEdramSizeBytes);
    TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_DEST);
    command_processor_.SubmitBarriers();
    list.D3DCopyBufferRegion(edram_buffer_, 0, upload_buffer, upload_offset, kEdramSizeBytes);
    return;
  }

  auto* render_target = static_cast<D3D12RenderTarget*>(
      PrepareFullEdram1280xRenderTargetForSnapshotRestoration(
          xenos::ColorRenderTargetFormat::k_32_FLOAT));
  if (!render_target) return;
  D3D12_RESOURCE_DESC desc;
  render_target->resource()->GetDesc(&desc);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  UINT row_count;
  UINT64 row_size, total_size;
  // Asks the device how the texture must be laid out in a buffer. The base offset is 0 here; the
  // place within the upload buffer is added at the end.
  provider.GetDevice()->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &row_count, &row_size,
                                              &total_size);
  const std::uint32_t pitch_tiles = render_target->key().pitch_tiles_at_32bpp;
  const std::uint64_t row_pitch = footprint.Footprint.RowPitch;
  const std::uint32_t tile_rows = kEdramTileCount / pitch_tiles;
  // The page holds exactly one snapshot; a layout needing more (padded
  // rows) is not written past it.
  if (!pitch_tiles || total_size > kEdramSizeBytes ||
      row_count < tile_rows * kEdramTileHeightSamples ||
      row_pitch < std::uint64_t(pitch_tiles) * kTileRowBytes) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to get a buffer for restoring a EDRAM snapshot");
    return;
  }
  const auto* source = static_cast<const std::uint8_t*>(snapshot);
  // Turns consecutive tiles into rows of the whole texture. With a pitch of 16 tiles, i = 1, t = 2
  // and j = 3, the source is row 3 of tile 18, at 18 * kTileBytes + 3 * 320. It lands 2 * 320 =
  // 640 bytes into texture row kEdramTileHeightSamples + 3.
  for (std::uint32_t i = 0; i < tile_rows; ++i) {
    for (std::uint32_t t = 0; t < pitch_tiles; ++t) {
      for (std::uint32_t j = 0; j < kEdramTileHeightSamples; ++j) {
        std::memcpy(upload + footprint.Offset + (i * kEdramTileHeightSamples + j) * row_pitch +
                        t * kTileRowBytes,
                    source + (i * pitch_tiles + t) * kTileBytes + j * kTileRowBytes,
                    kTileRowBytes);
      }
    }
  }
  // SetResourceState stores the new state and returns the previous one, which the barrier needs as
  // its starting state.
  command_processor_.PushTransitionBarrier(
      render_target->resource(),
      render_target->SetResourceState(D3D12_RESOURCE_STATE_COPY_DEST),
      D3D12_RESOURCE_STATE_COPY_DEST);
  command_processor_.SubmitBarriers();
  auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
      list.WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                        sizeof(DeferredCommandList::CopyTextureRegionArguments)));
  copy->destination.pResource = render_target->resource();
  copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy->destination.SubresourceIndex = 0;
  copy->source.pResource = upload_buffer;
  copy->source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy->source.PlacedFootprint = footprint;
  // The CPU writes above were relative to the upload pointer, but the GPU counts from the start of
  // the buffer, so the offset of the allocation is added for the copy alone.
  copy->source.PlacedFootprint.Offset += upload_offset;
}

}  // namespace qel::graphics::d3d12
