// The Vulkan native device's command list and the caches behind it: render
// passes opened lazily at the first draw, clears folded into the next pass's
// load operation, root constants in a ring of uniform memory bound through
// dynamic offsets, and descriptor sets cached by their contents.
//
// Everything here runs on the thread that records native frames.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "qel/core/logging.h"

namespace qel::graphics::vulkan {

namespace {

// Each slice starts on a multiple of 256, the largest value Vulkan lets a device demand for
// minUniformBufferOffsetAlignment, so a slice offset can serve as a dynamic offset on any device.
constexpr std::uint32_t kSliceAlignment = 256;
// How many further ring regions one frame may move into once its own is full. With 3 hops a frame
// can fill four regions before draws are dropped.
constexpr std::uint32_t kMaxHops = 3;
// Buffer descriptors are written with offset 0 and a fixed range, and the dynamic offset given at
// bind time slides that window. This keeps offsets out of the cache key, so one set serves every
// offset into the same buffers.
constexpr std::uint32_t kUniformRange = 16384;
constexpr std::uint32_t kStorageRange = 65536;

// What a barrier needs to know about one side of a transition: the image layout, the stages that
// touch the image, and the kind of access they make.
struct StateInfo {
  VkImageLayout layout;
  VkPipelineStageFlags stages;
  VkAccessFlags access;
};

// Maps an abstract resource state to its Vulkan layout, stages and access. TransitionTexture uses
// it for both sides of a barrier, so the entries must agree with the layouts that MoveTexture
// callers and the descriptor writes use.
StateInfo InfoOf(nrhi::ResourceState state) {
  switch (state) {
    case nrhi::ResourceState::kRenderTarget:
      return {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
              VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case nrhi::ResourceState::kDepthWrite:
      return {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
              VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                  VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
              VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                  VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    // Both states are sampled in the fragment shader only. The layout matches the one LookUpTable
    // writes into its image descriptors.
    case nrhi::ResourceState::kPixelShaderRead:
    case nrhi::ResourceState::kGuestOutput:
      return {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT};
    case nrhi::ResourceState::kCopySource:
      return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_TRANSFER_READ_BIT};
    case nrhi::ResourceState::kCopyDest:
      return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_TRANSFER_WRITE_BIT};
    // Same layout as a pixel shader read, but the vertex stage waits as well.
    case nrhi::ResourceState::kGenericRead:
      return {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT};
    // A state without an entry gets the general layout and waits on all commands. Its access mask
    // is empty, so such a barrier orders the work and changes the layout but names no memory
    // access.
    default:
      return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0};
  }
}

// Covers every mip and layer, because a texture carries a single tracked layout. A barrier on part
// of the image would make that one value wrong for the rest.
VkImageSubresourceRange WholeRange(const NrTextureVulkan& texture) {
  return {texture.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
}

// A missing texture and a sample count of 0 both count as 1, since Vulkan has no zero-sample
// attachment.
std::uint32_t SampleCountOf(const NrTextureVulkan* texture) {
  return texture ? std::max<std::uint32_t>(texture->desc.sample_count, 1) : 1;
}

// Texels per row of a copy: the pitch in blocks, times the block width.
std::uint32_t RowLength(const NrTextureVulkan& texture, std::uint32_t row_pitch) {
  // Vulkan wants the row length in texels, not bytes. A pitch of 1024 with 4-byte texels gives
  // 256; with 16-byte compressed blocks it gives 64 blocks, and at 4 texels a block again 256.
  std::uint32_t blocks = row_pitch / NativeFormatBlockBytes(texture.desc.format);
  return NativeFormatIsBlockCompressed(texture.desc.format) ? blocks * 4 : blocks;
}

// Shared by the whole process, so a draw without targets is logged once rather than on each such
// draw.
std::atomic<bool> no_targets_reported{false};

}  // namespace

// The command list.

void NrCmdVulkan::SetBindingLayout(nrhi::BindingLayout* layout) {
  layout_ = static_cast<NrBindingLayoutVulkan*>(layout);
  std::fill(std::begin(root_constants_), std::end(root_constants_), 0u);
  root_constants_dirty_ = true;
  // A negative offset means no slice has been written for the current constants; the next draw
  // that needs them allocates one.
  root_constant_offset_ = -1;
  std::fill(std::begin(set0_buffers_), std::end(set0_buffers_), nullptr);
  std::fill(std::begin(set0_offsets_), std::end(set0_offsets_), 0u);
  set0_dirty_ = true;
  for (auto& table : tables_) std::fill(std::begin(table), std::end(table), nullptr);
  std::uint32_t tables = layout_ ? layout_->table_count : 0;
  for (std::uint32_t i = 0; i < nrhi::BindingLayoutDesc::kMaxParams; ++i) {
    // Only tables the new layout has are marked. They start dirty even though they are empty, so
    // that the first draw binds sets filled with the white texture.
    table_dirty_[i] = i < tables;
  }
}

void NrCmdVulkan::SetPipeline(nrhi::Pipeline* pipeline) {
  // Nothing is bound yet: the Vulkan pipeline also depends on the topology, which may still change
  // before the draw.
  pipeline_ = static_cast<NrPipelineVulkan*>(pipeline);
}

// Updates a CPU copy of the constants; words outside the given range keep their values. The next
// draw copies the whole block into a fresh ring slice, so draws already recorded go on reading
// their own.
void NrCmdVulkan::SetRootConstants(std::uint32_t, std::uint32_t count, const void* values,
                                   std::uint32_t first) {
  // The whole call goes when it does not fit, as one block serves every
  // parameter.
  if (!values || first > kRootConstantCount || count > kRootConstantCount - first) return;
  std::memcpy(root_constants_ + first, values, std::size_t(count) * 4);
  root_constants_dirty_ = true;
}

// Shared path for constant and shader resource buffers. It only latches the buffer and offset, and
// the next draw looks up and binds the set. Without a layout, or with a parameter outside it, the
// call has no effect.
void NrCmdVulkan::SetBuffer(std::uint32_t parameter, nrhi::Buffer* buffer, std::uint64_t offset) {
  if (!layout_ || parameter >= layout_->param_count) return;
  const NrBindingLayoutVulkan::Param& param = layout_->params[parameter];
  // Only buffer parameters have a set-0 binding to store into.
  if (param.kind > nrhi::BindingParamDesc::kKindShaderResourceBuffer) return;
  set0_buffers_[param.set0_binding] = static_cast<NrBufferVulkan*>(buffer);
  // Vulkan takes dynamic offsets as 32-bit values, so the offset must fit in 32 bits as well as
  // meet the device's alignment for the buffer type.
  set0_offsets_[param.set0_binding] = static_cast<std::uint32_t>(offset);
  set0_dirty_ = true;
}

void NrCmdVulkan::SetConstantBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                    std::uint64_t offset) {
  SetBuffer(parameter, buffer, offset);
}

void NrCmdVulkan::SetShaderResourceBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                          std::uint64_t offset) {
  SetBuffer(parameter, buffer, offset);
}

void NrCmdVulkan::SetTextureView(std::uint32_t parameter, nrhi::TextureView* view) {
  SetTextureViews(parameter, &view, 1);
}

void NrCmdVulkan::SetTextureViewPair(std::uint32_t parameter, nrhi::TextureView* first,
                                     nrhi::TextureView* second) {
  nrhi::TextureView* views[2] = {first, second};
  SetTextureViews(parameter, views, 2);
}

// Replaces the whole table of a texture parameter. Slots past the given count become null and
// later read the white texture: with 4 slots and 2 views, slots 2 and 3 are emptied. A null array
// empties them all.
void NrCmdVulkan::SetTextureViews(std::uint32_t parameter, nrhi::TextureView* const* views,
                                  std::uint32_t count) {
  if (!layout_ || parameter >= layout_->param_count) return;
  const NrBindingLayoutVulkan::Param& param = layout_->params[parameter];
  if (param.kind != nrhi::BindingParamDesc::kKindTextureTable) return;
  std::uint32_t slots = std::min(param.texture_count, nrhi::Cmd::kMaxTextureViews);
  NrTextureViewVulkan** table = tables_[param.table_ordinal];
  bool changed = false;
  for (std::uint32_t i = 0; i < slots; ++i) {
    auto* view = views && i < count ? static_cast<NrTextureViewVulkan*>(views[i]) : nullptr;
    if (table[i] != view) {
      table[i] = view;
      changed = true;
    }
  }
  // Setting the same views again leaves the flag as it was, which spares the next draw a table
  // lookup and a bind.
  if (changed) table_dirty_[param.table_ordinal] = true;
}

// Latches the targets and ends the open pass, even when the targets stay the same. The next draw
// opens a pass on them, so clears issued in between can become its load operation.
void NrCmdVulkan::SetRenderTargets(nrhi::Texture* color, nrhi::Texture* depth) {
  CloseRenderPass();
  color_target_ = static_cast<NrTextureVulkan*>(color);
  depth_target_ = static_cast<NrTextureVulkan*>(depth);
}

void NrCmdVulkan::ClearColor(nrhi::Texture* target, const float rgba[4]) {
  auto* texture = static_cast<NrTextureVulkan*>(target);
  if (!texture || !rgba) return;
  // With the target's pass already open it is too late for a load operation, so the clear is
  // recorded in place and keeps its order among the draws. In the other case it is queued until a
  // pass opens on the texture or some other use forces it out.
  if (render_pass_open_ && texture == color_target_) {
    VkClearAttachment attachment = {};
    attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    attachment.colorAttachment = 0;
    std::memcpy(attachment.clearValue.color.float32, rgba, sizeof(float) * 4);
    VkClearRect rect = {{{0, 0}, {texture->desc.width, texture->desc.height}}, 0, 1};
    device_->processor()->CmdVkClearAttachments(1, &attachment, 1, &rect);
    return;
  }
  device_->QueuePendingClear(texture, rgba, nullptr);
}

// Depth counterpart of ClearColor, with the same choice between clearing inside the open pass and
// queueing.
void NrCmdVulkan::ClearDepth(nrhi::Texture* target, float depth) {
  auto* texture = static_cast<NrTextureVulkan*>(target);
  if (!texture) return;
  if (render_pass_open_ && texture == depth_target_) {
    VkClearAttachment attachment = {};
    attachment.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    attachment.clearValue.depthStencil = {depth, 0};
    VkClearRect rect = {{{0, 0}, {texture->desc.width, texture->desc.height}}, 0, 1};
    device_->processor()->CmdVkClearAttachments(1, &attachment, 1, &rect);
    return;
  }
  device_->QueuePendingClear(texture, nullptr, &depth);
}

// The viewport starts at the bottom edge and has a negative height. With y 0 and height 720,
// Vulkan gets y 720 and height -720, which turns its downward clip-space Y around.
void NrCmdVulkan::SetViewport(const nrhi::Viewport& viewport) {
  // Flipped, so the same values give the same image as on Direct3D 12.
  VkViewport flipped = {viewport.x,      viewport.y + viewport.height, viewport.width,
                        -viewport.height, viewport.min_depth,          viewport.max_depth};
  device_->processor()->CmdVkSetViewport(flipped);
}

void NrCmdVulkan::SetScissor(const nrhi::ScissorRect& rect) {
  // Vulkan refuses negative offsets: the part left of or above the target is
  // cut off instead.
  std::int64_t left = std::max<std::int32_t>(rect.left, 0);
  std::int64_t top = std::max<std::int32_t>(rect.top, 0);
  std::int64_t width = std::max<std::int64_t>(std::int64_t(rect.right) - left, 0);
  std::int64_t height = std::max<std::int64_t>(std::int64_t(rect.bottom) - top, 0);
  VkRect2D scissor = {{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
                      {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}};
  device_->processor()->CmdVkSetScissor(scissor);
}

// The Vulkan bind call takes just a buffer and an offset, so the two unnamed arguments go unused.
// A null buffer leaves the previous binding in place.
void NrCmdVulkan::SetVertexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t,
                                  std::uint32_t) {
  if (!buffer) return;
  VkBuffer vk_buffer = static_cast<NrBufferVulkan*>(buffer)->buffer;
  VkDeviceSize vk_offset = offset;
  device_->processor()->CmdVkBindVertexBuffers(0, 1, &vk_buffer, &vk_offset);
}

void NrCmdVulkan::SetIndexBuffer(nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t) {
  if (!buffer) return;
  // Indices are read as 16-bit whatever the caller passes in the unnamed last argument.
  device_->processor()->CmdVkBindIndexBuffer(static_cast<NrBufferVulkan*>(buffer)->buffer, offset,
                                            VK_INDEX_TYPE_UINT16);
}

// Only latched: it picks between the strip and list pipelines at the next draw.
void NrCmdVulkan::SetPrimitiveTopology(std::uint32_t topology) { topology_ = topology; }

// All state set so far reaches the command buffer through EnsureRenderPassOpen. When that returns
// false the draw is left out, with nothing reported to the caller.
void NrCmdVulkan::Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) {
  if (EnsureRenderPassOpen()) device_->processor()->CmdVkDraw(vertex_count, 1, first_vertex, 0);
}

void NrCmdVulkan::DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                              std::int32_t base_vertex) {
  if (EnsureRenderPassOpen()) {
    device_->processor()->CmdVkDrawIndexed(index_count, 1, first_index, base_vertex, 0);
  }
}

// Moves a texture to a layout based on the layout it is tracked in, for callers that don't know
// what used it last. The barrier is queued, so it must be followed by SubmitBarriers before the
// command that relies on it, and outside a render pass.
void NrCmdVulkan::MoveTexture(NrTextureVulkan* texture, VkImageLayout layout,
                              VkPipelineStageFlags dst_stages, VkAccessFlags dst_access) {
  // A texture already in the wanted layout gets no barrier at all, so this call orders nothing
  // between two uses in the same layout.
  if (texture->layout == layout) return;
  bool undefined = texture->layout == VK_IMAGE_LAYOUT_UNDEFINED;
  // The earlier use is unknown, so the barrier waits for all commands and all memory writes. From
  // the undefined layout there are no contents to keep, and it waits for nothing.
  device_->processor()->PushImageMemoryBarrier(
      texture->image, WholeRange(*texture),
      undefined ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
      dst_stages, undefined ? VkAccessFlags(0) : VkAccessFlags(VK_ACCESS_MEMORY_WRITE_BIT), dst_access, texture->layout, layout,
      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, true);
  // The tracked layout changes when the barrier is queued, not when it runs. Barriers must
  // therefore reach the command buffer in the order they were pushed.
  texture->layout = layout;
}

void NrCmdVulkan::CopyBufferToTexture(nrhi::Texture* destination, std::uint32_t mip,
                                      std::uint32_t array_slice, nrhi::Buffer* source,
                                      std::uint64_t source_offset, std::uint32_t row_pitch,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint32_t depth) {
  auto* texture = static_cast<NrTextureVulkan*>(destination);
  auto* buffer = static_cast<NrBufferVulkan*>(source);
  if (!texture || !buffer) return;
  ScopedPhaseTimer timer(device_->phase_stats(), FramePhase::kCopies);
  // A clear still pending must land before the copy, not over it later.
  if (texture->clear_pending) device_->FlushPendingClear(texture);
  // Vulkan allows neither copies nor this kind of layout change inside a render pass. The next
  // draw opens a new one.
  CloseRenderPass();
  MoveTexture(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_TRANSFER_WRITE_BIT);
  device_->processor()->SubmitBarriers(true);
  VkBufferImageCopy region = {};
  region.bufferOffset = source_offset;
  // The row length may exceed the copied width, which is how padding at the end of each source row
  // is skipped.
  region.bufferRowLength = RowLength(*texture, row_pitch);
  region.bufferImageHeight = height;
  region.imageSubresource = {texture->aspect, mip, array_slice, 1};
  // The copy must stay inside the mip level. A 256-wide texture at mip 9 shifts to 0 and is raised
  // to 1, and a width rounded up to a 4-texel block on a mip 2 texels wide is cut to 2.
  region.imageExtent = {std::min(std::max(texture->desc.width >> mip, 1u), width),
                        std::min(std::max(texture->desc.height >> mip, 1u), height),
                        std::max(depth, 1u)};
  device_->processor()->CmdVkCopyBufferToImage(buffer->buffer, texture->image,
                                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

void NrCmdVulkan::CopyTextureToBuffer(nrhi::Buffer* destination, std::uint64_t destination_offset,
                                      std::uint32_t row_pitch, nrhi::Texture* source,
                                      std::uint32_t mip, std::uint32_t width,
                                      std::uint32_t height) {
  auto* texture = static_cast<NrTextureVulkan*>(source);
  auto* buffer = static_cast<NrBufferVulkan*>(destination);
  if (!texture || !buffer) return;
  ScopedPhaseTimer timer(device_->phase_stats(), FramePhase::kCopies);
  // The copy reads what the texture holds once its pending clear is done.
  if (texture->clear_pending) device_->FlushPendingClear(texture);
  CloseRenderPass();
  MoveTexture(texture, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_TRANSFER_READ_BIT);
  device_->processor()->SubmitBarriers(true);
  VkBufferImageCopy region = {};
  region.bufferOffset = destination_offset;
  region.bufferRowLength = RowLength(*texture, row_pitch);
  region.bufferImageHeight = height;
  // Reads layer 0 only, and the extent is used as given: the caller must keep it within the mip
  // level.
  region.imageSubresource = {texture->aspect, mip, 0, 1};
  region.imageExtent = {width, height, 1};
  device_->processor()->CmdVkCopyImageToBuffer(texture->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                              buffer->buffer, 1, &region);
  // Makes the copied bytes visible to CPU reads. The CPU must still wait for the GPU to finish
  // before it maps the result. The size is computed in 64 bits, so a large pitch times height does
  // not wrap.
  device_->processor()->PushBufferMemoryBarrier(
      buffer->buffer, destination_offset, VkDeviceSize(row_pitch) * height,
      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
      VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, true);
}

// Queues a barrier between two states named by the caller. The stages and access to wait for come
// from the caller's state, but the old layout comes from the texture's tracked value, which is
// what Vulkan must be told.
void NrCmdVulkan::TransitionTexture(nrhi::Texture* texture_base, nrhi::ResourceState before,
                                    nrhi::ResourceState after) {
  auto* texture = static_cast<NrTextureVulkan*>(texture_base);
  if (!texture) return;
  StateInfo from = InfoOf(before);
  // A move to an attachment state leaves the clear pending, because the next pass can still take
  // it as its load operation. Any other state means the contents are about to be read or
  // overwritten, so the clear has to run now.
  if (after != nrhi::ResourceState::kRenderTarget && after != nrhi::ResourceState::kDepthWrite &&
      texture->clear_pending) {
    device_->FlushPendingClear(texture);
    // The clear pass just wrote the texture as an attachment, whatever the
    // caller believed it held before.
    from = InfoOf((texture->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? nrhi::ResourceState::kDepthWrite
                                                                : nrhi::ResourceState::kRenderTarget);
  }
  StateInfo to = InfoOf(after);
  // A texture in the undefined layout has no contents to preserve, so the caller's before state is
  // ignored and nothing is waited for.
  bool undefined = texture->layout == VK_IMAGE_LAYOUT_UNDEFINED;
  device_->processor()->PushImageMemoryBarrier(
      texture->image, WholeRange(*texture),
      undefined ? VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT) : from.stages, to.stages,
      undefined ? 0 : from.access, to.access, texture->layout, to.layout, VK_QUEUE_FAMILY_IGNORED,
      VK_QUEUE_FAMILY_IGNORED, true);
  texture->layout = to.layout;
}

void NrCmdVulkan::FlushBarriers() {
  ScopedPhaseTimer timer(device_->phase_stats(), FramePhase::kFlush);
  // Barriers may have been queued while a pass was open; they can only be recorded once it has
  // ended.
  CloseRenderPass();
  device_->processor()->SubmitBarriers(true);
}

void NrCmdVulkan::SetGpuTimestampBucket(std::uint8_t bucket) {
  // Buckets 0 to 10 map to draw buckets 17 to 27, and any higher value is counted as native.
  device_->processor()->BeginGpuTimestampedDraw(
      bucket <= 10 ? static_cast<perf::DrawBucket>(bucket + 17u) : perf::DrawBucket::kNative);
}

// Does nothing when no pass is open, so callers need not check first. Bindings survive the end of
// a pass, which is why no dirty flag is raised here.
void NrCmdVulkan::CloseRenderPass() {
  if (!render_pass_open_) return;
  device_->processor()->CmdVkEndRenderPass();
  render_pass_open_ = false;
}

// Drops the latched pointers to a texture so that a later draw cannot reach it through them.
void NrCmdVulkan::ForgetTarget(const NrTextureVulkan* texture) {
  if (color_target_ == texture) color_target_ = nullptr;
  if (depth_target_ == texture) depth_target_ = nullptr;
}

void NrCmdVulkan::ForgetPipeline(const NrPipelineVulkan* pipeline) {
  if (pipeline_ == pipeline) pipeline_ = nullptr;
}

// Returns the list to a blank state, so a frame must set its layout, pipeline and targets before
// it draws. The bound pipeline is forgotten too, since a new command buffer inherits no bindings
// and the first draw has to bind again.
void NrCmdVulkan::ResetFrameState() {
  layout_ = nullptr;
  pipeline_ = nullptr;
  bound_pipeline_ = VK_NULL_HANDLE;
  topology_ = 0;
  std::fill(std::begin(root_constants_), std::end(root_constants_), 0u);
  root_constants_dirty_ = true;
  root_constant_offset_ = -1;
  std::fill(std::begin(set0_buffers_), std::end(set0_buffers_), nullptr);
  std::fill(std::begin(set0_offsets_), std::end(set0_offsets_), 0u);
  set0_dirty_ = true;
  bound_set0_ = VK_NULL_HANDLE;
  for (auto& table : tables_) std::fill(std::begin(table), std::end(table), nullptr);
  std::fill(std::begin(table_dirty_), std::end(table_dirty_), false);
  color_target_ = nullptr;
  depth_target_ = nullptr;
  if (render_pass_open_) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: render pass leaked across frames (state dropped)");
    render_pass_open_ = false;
  }
}

// Brings the command buffer up to date with the latched state, in order: render pass, pipeline,
// root constants, set 0, then texture tables. Each step is skipped when nothing changed. Returns
// false when the draw must not be recorded; a pass opened by then stays open for the next draw.
bool NrCmdVulkan::EnsureRenderPassOpen() {
  if (!layout_ || !pipeline_) return false;
  NativeRhiVulkanProcessor* processor = device_->processor();
  if (!render_pass_open_) {
    ScopedPhaseTimer timer(device_->phase_stats(), FramePhase::kPassOpen);
    if (!color_target_ && !depth_target_) {
      if (!no_targets_reported.exchange(true)) {
        QEL_LOG_ERROR(log::core(), "nrhi-vulkan: draw with no render targets latched");
      }
      return false;
    }
    if (color_target_) {
      MoveTexture(color_target_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    }
    if (depth_target_) {
      MoveTexture(depth_target_, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                  VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                      VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                  VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    }
    // Also records barriers queued earlier by TransitionTexture. It has to happen before the pass
    // begins, as layouts cannot be changed like this within it.
    processor->SubmitBarriers(true);
    // The clear flags become part of the render pass request, so a pending clear costs no pass of
    // its own here.
    bool clear_color = color_target_ && color_target_->clear_pending;
    bool clear_depth = depth_target_ && depth_target_->clear_pending;
    VkRenderPass render_pass = device_->GetRenderPass(
        color_target_ ? color_target_->format : VK_FORMAT_UNDEFINED,
        depth_target_ ? depth_target_->format : VK_FORMAT_UNDEFINED,
        SampleCountOf(color_target_ ? color_target_ : depth_target_), clear_color, clear_depth);
    VkImageView color_view = color_target_ ? device_->GetAttachmentView(color_target_) : nullptr;
    VkImageView depth_view = depth_target_ ? device_->GetAttachmentView(depth_target_) : nullptr;
    // The color target sets the size when there is one. Vulkan requires the depth target to be at
    // least as large as the framebuffer.
    const NrTextureVulkan* sized = color_target_ ? color_target_ : depth_target_;
    if (!render_pass || (color_target_ && !color_view) || (depth_target_ && !depth_view)) {
      return false;
    }
    VkFramebuffer framebuffer = device_->GetFramebuffer(render_pass, color_view, depth_view,
                                                        sized->desc.width, sized->desc.height);
    if (!framebuffer) return false;
    // Clear values are matched to attachments by index, so each target present gets an entry
    // whether or not it is cleared. With both, color is 0 and depth is 1; depth alone is 0.
    VkClearValue clear_values[2] = {};
    std::uint32_t clear_count = 0;
    if (color_target_) {
      std::memcpy(clear_values[clear_count++].color.float32, color_target_->clear_color,
                  sizeof(float) * 4);
    }
    if (depth_target_) clear_values[clear_count++].depthStencil = {depth_target_->clear_depth, 0};
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = render_pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {sized->desc.width, sized->desc.height}};
    begin.clearValueCount = clear_count;
    begin.pClearValues = clear_values;
    processor->CmdVkBeginRenderPass(begin);
    // The clears are marked done only once the pass has begun. If a view, pass or framebuffer
    // could not be made above, they stay pending for a later attempt.
    for (NrTextureVulkan* target : {color_target_, depth_target_}) {
      if (target && target->clear_pending) {
        target->clear_pending = false;
        device_->pending_clears_.erase(std::remove(device_->pending_clears_.begin(),
                                                   device_->pending_clears_.end(), target),
                                       device_->pending_clears_.end());
      }
    }
    render_pass_open_ = true;
  }

  // The strip topology takes the strip pipeline and any other value takes the list one.
  VkPipeline wanted = topology_ == nrhi::Cmd::kTopologyTriangleStrip ? pipeline_->strip_pipeline
                                                                      : pipeline_->list_pipeline;
  if (wanted != bound_pipeline_) {
    processor->CmdVkBindPipeline(wanted);
    bound_pipeline_ = wanted;
  }

  bool has_constants = layout_->root_constant_param >= 0;
  // Unchanged constants keep their slice from draw to draw; only a change or a missing slice uses
  // up ring space.
  if (has_constants && (root_constants_dirty_ || root_constant_offset_ < 0)) {
    std::int64_t offset =
        device_->AllocateConstantSlice(layout_->root_constant_bytes, root_constants_);
    if (offset < 0) {
      // No place for the constants the draw would read: dropped, not drawn
      // with another draw's values.
      ++dropped_draws_;
      return false;
    }
    root_constant_offset_ = static_cast<std::int32_t>(offset);
    root_constants_dirty_ = false;
    // The new slice has a new dynamic offset, and that can only be passed by binding set 0 again,
    // even though the descriptor set itself is usually the same.
    set0_dirty_ = true;
  }

  if (set0_dirty_ && layout_->set0_buffer_count) {
    // Without the ring an empty binding would have no buffer at all.
    if (!device_->ring_buffer()) {
      for (std::uint32_t i = 0; i < layout_->set0_buffer_count; ++i) {
        if (!set0_buffers_[i]) {
          ++dropped_draws_;
          return false;
        }
      }
    }
    VkDescriptorSet set = device_->LookUpSet0(*layout_, set0_buffers_);
    if (set) {
      // Vulkan reads dynamic offsets in order of binding number, one for each dynamic buffer. The
      // array is therefore filled by set-0 binding and not by parameter number.
      std::uint32_t offsets[nrhi::BindingLayoutDesc::kMaxParams] = {};
      for (std::uint32_t i = 0; i < layout_->param_count; ++i) {
        const NrBindingLayoutVulkan::Param& param = layout_->params[i];
        if (param.kind > nrhi::BindingParamDesc::kKindShaderResourceBuffer) continue;
        offsets[param.set0_binding] =
            static_cast<std::int32_t>(i) == layout_->root_constant_param
                ? static_cast<std::uint32_t>(std::max(root_constant_offset_, 0))
                : set0_offsets_[param.set0_binding];
      }
      processor->CmdVkBindDescriptorSets(layout_->pipeline_layout, 0, 1, &set,
                                         layout_->set0_buffer_count, offsets);
      bound_set0_ = set;
      // Cleared only after a bind, so a failed lookup is tried again at the next draw.
      set0_dirty_ = false;
    }
  } else if (set0_dirty_ && layout_->set0_layout) {
    // Samplers only: the set has no dynamic offsets.
    VkDescriptorSet set = device_->LookUpSet0(*layout_, set0_buffers_);
    if (set) {
      processor->CmdVkBindDescriptorSets(layout_->pipeline_layout, 0, 1, &set, 0, nullptr);
      bound_set0_ = set;
      set0_dirty_ = false;
    }
  }

  // Each texture table has a descriptor set of its own, so changing one table rebinds neither set
  // 0 nor the other tables.
  for (std::uint32_t i = 0; i < layout_->param_count; ++i) {
    const NrBindingLayoutVulkan::Param& param = layout_->params[i];
    if (param.kind != nrhi::BindingParamDesc::kKindTextureTable ||
        !table_dirty_[param.table_ordinal]) {
      continue;
    }
    VkDescriptorSet set = device_->LookUpTable(*layout_, i, tables_[param.table_ordinal]);
    if (!set) continue;
    processor->CmdVkBindDescriptorSets(layout_->pipeline_layout, param.set, 1, &set, 0, nullptr);
    table_dirty_[param.table_ordinal] = false;
  }
  return true;
}

// The device's caches.

VkImageView NrDeviceVulkan::GetAttachmentView(NrTextureVulkan* texture) {
  if (texture->attachment_view) return texture->attachment_view;
  VkImageViewCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = texture->image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = texture->format;
  // Mip 0 and layer 0 only: a framebuffer attachment must be a single mip level, and the passes
  // here draw to one layer.
  info.subresourceRange = {texture->aspect, 0, 1, 0, 1};
  if (vulkan_device_->functions().vkCreateImageView(vulkan_device_->device(), &info, nullptr,
                                                    &texture->attachment_view) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: attachment view creation failed");
    texture->attachment_view = VK_NULL_HANDLE;
  }
  return texture->attachment_view;
}

VkFramebuffer NrDeviceVulkan::GetFramebuffer(VkRenderPass render_pass, VkImageView color,
                                             VkImageView depth, std::uint32_t width,
                                             std::uint32_t height) {
  // The render pass is not part of the key. The views already fix the formats and sample counts,
  // so passes on the same views differ only in load operations, and Vulkan lets compatible passes
  // like these share a framebuffer.
  FramebufferKey key{color, depth, width, height};
  auto found = framebuffers_.find(key);
  if (found != framebuffers_.end()) return found->second;
  VkImageView attachments[2];
  std::uint32_t count = 0;
  // Color before depth, the same order in which the clear values are filled.
  if (color) attachments[count++] = color;
  if (depth) attachments[count++] = depth;
  VkFramebufferCreateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = render_pass;
  info.attachmentCount = count;
  info.pAttachments = attachments;
  info.width = width;
  info.height = height;
  info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (vulkan_device_->functions().vkCreateFramebuffer(vulkan_device_->device(), &info, nullptr,
                                                      &framebuffer) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: framebuffer creation failed");
    return VK_NULL_HANDLE;
  }
  framebuffers_.emplace(key, framebuffer);
  return framebuffer;
}

// Takes a set from the newest pool and adds a pool when that one cannot supply it. Older pools are
// not tried again. The result records its pool along with the set, because Vulkan needs the pool
// to free a set.
bool NrDeviceVulkan::AllocateDescriptorSet(VkDescriptorSetLayout layout, CachedSet& allocated) {
  VkDevice device = vulkan_device_->device();
  const ui::vulkan::VulkanDevice::Functions& f = vulkan_device_->functions();
  VkDescriptorSetAllocateInfo info = {};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  if (!descriptor_pools_.empty()) {
    info.descriptorPool = descriptor_pools_.back();
    if (f.vkAllocateDescriptorSets(device, &info, &allocated.set) == VK_SUCCESS) {
      allocated.pool = info.descriptorPool;
      return true;
    }
  }
  // Each type has a budget shared by all sets in the pool, so a pool can run out of one descriptor
  // type well before it reaches its set limit.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 4096},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 1024},
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16384},
      {VK_DESCRIPTOR_TYPE_SAMPLER, 2048},
  };
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Lets sets be freed one by one; without the flag Vulkan only allows resetting the whole pool.
  pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool_info.maxSets = 4096;
  pool_info.poolSizeCount = 4;
  pool_info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (f.vkCreateDescriptorPool(device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: descriptor pool creation failed");
    return false;
  }
  descriptor_pools_.push_back(pool);
  info.descriptorPool = pool;
  if (f.vkAllocateDescriptorSets(device, &info, &allocated.set) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: descriptor set allocation failed");
    allocated.set = VK_NULL_HANDLE;
    return false;
  }
  allocated.pool = pool;
  return true;
}

// Returns the set for this layout and these buffers, building it on a miss. A cached set is
// written once and not updated afterwards, so command buffers that already use it stay valid.
// Offsets are left out because they are dynamic.
VkDescriptorSet NrDeviceVulkan::LookUpSet0(const NrBindingLayoutVulkan& layout,
                                           NrBufferVulkan* const* buffers) {
  Set0Key key;
  key.layout = &layout;
  for (std::uint32_t i = 0; i < layout.set0_buffer_count; ++i) {
    // An empty binding points at the ring buffer. This serves both the root constants, which live
    // there, and parameters the caller left unset.
    key.buffers.push_back(buffers[i] ? buffers[i]->buffer : ring_buffer_);
  }
  auto found = set0_sets_.find(key);
  if (found != set0_sets_.end()) return found->second.set;
  ScopedPhaseTimer timer(phase_stats_, FramePhase::kSet0Miss);
  CachedSet allocated;
  if (!layout.set0_layout || !AllocateDescriptorSet(layout.set0_layout, allocated)) {
    return VK_NULL_HANDLE;
  }
  // Sized up front because the writes below hold pointers into it; growing it in the loop would
  // leave them dangling.
  std::vector<VkDescriptorBufferInfo> infos(layout.set0_buffer_count);
  std::vector<VkWriteDescriptorSet> writes;
  for (std::uint32_t i = 0; i < layout.param_count; ++i) {
    const NrBindingLayoutVulkan::Param& param = layout.params[i];
    if (param.kind > nrhi::BindingParamDesc::kKindShaderResourceBuffer) continue;
    bool storage = param.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    VkDescriptorBufferInfo& info = infos[param.set0_binding];
    info.buffer = key.buffers[param.set0_binding];
    info.offset = 0;
    info.range = storage ? kStorageRange : kUniformRange;
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = allocated.set;
    write.dstBinding = param.set0_binding;
    write.descriptorCount = 1;
    write.descriptorType = static_cast<VkDescriptorType>(param.descriptor_type);
    write.pBufferInfo = &info;
    writes.push_back(write);
  }
  if (!writes.empty()) {
    vulkan_device_->functions().vkUpdateDescriptorSets(
        vulkan_device_->device(), static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
        nullptr);
  }
  // The key is moved into the cache, so its buffers must not be read after this line.
  set0_sets_.emplace(std::move(key), allocated);
  return allocated.set;
}

// Same scheme as LookUpSet0 for one texture table. The key is the set layout and the views in slot
// order, so the same views in another order make another set.
VkDescriptorSet NrDeviceVulkan::LookUpTable(const NrBindingLayoutVulkan& layout,
                                            std::uint32_t param_index,
                                            NrTextureViewVulkan* const* views) {
  const NrBindingLayoutVulkan::Param& param = layout.params[param_index];
  VkDescriptorSetLayout set_layout = layout.table_layouts[param.table_ordinal];
  TableKey key;
  // Keyed by the Vulkan set layout and not the binding layout, so parameters that share a set
  // layout can share cached sets.
  key.layout = set_layout;
  std::uint32_t slots = std::min(param.texture_count, nrhi::Cmd::kMaxTextureViews);
  key.views.assign(views, views + slots);
  auto found = table_sets_.find(key);
  if (found != table_sets_.end()) return found->second.set;
  ScopedPhaseTimer timer(phase_stats_, FramePhase::kTableMiss);
  // An empty slot reads the white texture; without one there is nothing
  // valid to write.
  for (const NrTextureViewVulkan* view : key.views) {
    if (!view && !white_view_) return VK_NULL_HANDLE;
  }
  CachedSet allocated;
  if (!set_layout || !AllocateDescriptorSet(set_layout, allocated)) return VK_NULL_HANDLE;
  std::vector<VkDescriptorImageInfo> infos(slots);
  std::vector<VkWriteDescriptorSet> writes;
  for (std::uint32_t i = 0; i < slots; ++i) {
    infos[i].imageView = key.views[i] ? key.views[i]->view : white_view_;
    // Nothing is transitioned here: a sampled texture must already be in this layout when the draw
    // runs, which is up to the caller's TransitionTexture calls.
    infos[i].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = allocated.set;
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = &infos[i];
    writes.push_back(write);
  }
  if (!writes.empty()) {
    vulkan_device_->functions().vkUpdateDescriptorSets(
        vulkan_device_->device(), static_cast<std::uint32_t>(writes.size()), writes.data(), 0,
        nullptr);
  }
  table_sets_.emplace(std::move(key), allocated);
  return allocated.set;
}

// Copies the constants into the mapped ring and returns their byte offset in the buffer, or -1
// when there is no ring or no room left this frame. A slice is not given back within a frame,
// since recorded draws read it when the GPU runs them.
std::int64_t NrDeviceVulkan::AllocateConstantSlice(std::uint32_t bytes, const void* constants) {
  ScopedPhaseTimer timer(phase_stats_, FramePhase::kConst);
  if (!ring_mapped_) return -1;
  std::uint32_t size = std::max<std::uint32_t>(bytes, 4);
  // Rounds up to whole slices: 64 bytes take 256 and 300 take 512. A size of 0 is raised to 4
  // first and so takes 256 as well.
  std::uint32_t aligned = (size + kSliceAlignment - 1) / kSliceAlignment * kSliceAlignment;
  // An exact fit still goes into the current region. A slice is never split across two regions.
  if (ring_used_ + aligned > kRingRegionBytes) {
    if (ring_hops_ >= kMaxHops) {
      // Restarting the region would overwrite constants that draws already
      // recorded in this frame still read: the draw goes instead.
      ++ring_overflows_;
      if (!ring_exhausted_reported_) {
        ring_exhausted_reported_ = true;
        QEL_LOG_ERROR(log::core(),
                      "nrhi-vulkan: root-constant ring exhausted past every overflow region ({} "
                      "bytes/frame), wrapping - constants may glitch this session",
                      4 * kRingRegionBytes);
      }
      return -1;
    }
    // Regions frame + 3 to frame + 5 belong to frames long completed.
    ring_region_base_ = static_cast<std::uint32_t>(((frame_counter_ + ring_hops_ + 3) % 8) *
                                                   kRingRegionBytes);
    ++ring_hops_;
    ++ring_overflows_;
    ring_used_ = 0;
    // Logs the first overflow, and later ones only when the running count is a multiple of 1024,
    // so a scene that overflows each frame does not flood the log.
    if (ring_overflows_ == 1 || ring_overflows_ % 1024 == 0) {
      QEL_LOG_INFO(log::core(),
                   "nrhi-vulkan: root-constant region overflow (> {} bytes this frame), "
                   "continuing in idle region (hop {}/{}, n={})",
                   kRingRegionBytes, ring_hops_, kMaxHops, ring_overflows_);
    }
  }
  std::uint32_t offset = ring_region_base_ + ring_used_;
  std::memcpy(static_cast<std::uint8_t*>(ring_mapped_) + offset, constants, size);
  ring_used_ += aligned;
  ring_frame_bytes_ += aligned;
  return offset;
}

// Stores the clear on the texture and lists it once. A second clear before the first has run
// replaces the value, so the last one wins. The flag and the list must change together: the flag
// tells whether an entry exists.
void NrDeviceVulkan::QueuePendingClear(NrTextureVulkan* texture, const float* color,
                                       const float* depth) {
  if (color) std::memcpy(texture->clear_color, color, sizeof(float) * 4);
  if (depth) texture->clear_depth = *depth;
  if (!texture->clear_pending) {
    texture->clear_pending = true;
    pending_clears_.push_back(texture);
  }
}

// Runs a pending clear at once, for uses that can't fold it into a pass. The open pass is ended
// first, because render passes cannot be nested. The next draw has to open its pass again.
void NrDeviceVulkan::FlushPendingClear(NrTextureVulkan* texture) {
  cmd_.CloseRenderPass();
  RunClearPass(texture);
  pending_clears_.erase(std::remove(pending_clears_.begin(), pending_clears_.end(), texture),
                        pending_clears_.end());
}

// Clears through an empty render pass: the load operation does the work and no draw is recorded.
// It leaves the texture in an attachment layout, so a caller that wants another use must move it
// afterwards.
void NrDeviceVulkan::RunClearPass(NrTextureVulkan* texture) {
  bool depth = texture->aspect & VK_IMAGE_ASPECT_DEPTH_BIT;
  texture->clear_pending = false;
  if (depth) {
    cmd_.MoveTexture(texture, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                         VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
  } else {
    cmd_.MoveTexture(texture, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  }
  // The layout change must be recorded before the pass.
  processor_->SubmitBarriers(true);
  // The texture is the pass's only attachment, in the color or depth slot by its aspect, and the
  // unused slot is passed as undefined. That is also why a single clear value is enough below.
  VkRenderPass render_pass =
      GetRenderPass(depth ? VK_FORMAT_UNDEFINED : texture->format,
                    depth ? texture->format : VK_FORMAT_UNDEFINED, SampleCountOf(texture),
                    !depth, depth);
  VkImageView view = GetAttachmentView(texture);
  if (!render_pass || !view) return;
  VkFramebuffer framebuffer =
      GetFramebuffer(render_pass, depth ? VK_NULL_HANDLE : view, depth ? view : VK_NULL_HANDLE,
                     texture->desc.width, texture->desc.height);
  if (!framebuffer) return;
  VkClearValue clear = {};
  if (depth) {
    clear.depthStencil = {texture->clear_depth, 0};
  } else {
    std::memcpy(clear.color.float32, texture->clear_color, sizeof(float) * 4);
  }
  VkRenderPassBeginInfo begin = {};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = render_pass;
  begin.framebuffer = framebuffer;
  begin.renderArea = {{0, 0}, {texture->desc.width, texture->desc.height}};
  begin.clearValueCount = 1;
  begin.pClearValues = &clear;
  processor_->CmdVkBeginRenderPass(begin);
  processor_->CmdVkEndRenderPass();
}

}  // namespace qel::graphics::vulkan
