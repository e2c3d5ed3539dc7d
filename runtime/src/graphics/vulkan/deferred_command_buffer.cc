/*
 * Records Vulkan commands into a stream of 64-bit words and later replays them, in the order
 * recorded, into a real command buffer. An entry is a header word, with the command id in its low
 * half and the argument size in words in its high half, followed by a fixed argument struct and
 * any arrays the command needs. Recording copies those arrays, so the caller's may go away at
 * once, but the Vulkan objects named by handles must live on until the replayed commands have
 * finished. Execute rebuilds the API structs with pointers into the stream and leaves the stream
 * as it was. The recorder and the replay must agree on each layout, as nothing in an entry
 * describes it.
 */
#include "graphics/vulkan/deferred_command_buffer.h"

#include <algorithm>

#include "graphics/vulkan/command_processor.h"

namespace qel::graphics::vulkan {

namespace {

// Gives a typed view of the data that lies offset bytes after head, without copying. The offset is
// in bytes, not in elements of T, and must land on an address aligned for T. When arrays follow
// one another, head is the previous array and offset its size in bytes.
template <typename T>
const T* After(const void* head, std::size_t offset) {
  return reinterpret_cast<const T*>(static_cast<const std::uint8_t*>(head) + offset);
}

}  // namespace

DeferredCommandBuffer::DeferredCommandBuffer(const VulkanCommandProcessor& command_processor,
                                             std::size_t initial_size_bytes)
    : command_processor_(command_processor) {
  // The size is given in bytes but the stream holds 8-byte words: 1048576 bytes reserve 131072
  // words. Only capacity is set aside, so the stream is still empty and replaying it does nothing.
  if (initial_size_bytes >= sizeof(std::uint64_t)) {
    command_stream_.reserve(initial_size_bytes / sizeof(std::uint64_t));
  }
}

DeferredCommandBuffer::~DeferredCommandBuffer() = default;

// Flattens the rendering info, whose attachments are reached through pointers, into one entry: the
// fixed fields, then the colour attachments, then depth, then stencil. Two colour attachments with
// depth and no stencil give three array entries, depth being the one at index 2. A pNext chain on
// the info is not recorded, and one on an attachment is kept only as a pointer.
void DeferredCommandBuffer::CmdVkBeginRendering(const VkRenderingInfo* rendering_info) {
  const std::uint32_t color_count = rendering_info->colorAttachmentCount;
  const bool has_depth = rendering_info->pDepthAttachment != nullptr;
  const bool has_stencil = rendering_info->pStencilAttachment != nullptr;
  const std::size_t attachment_count =
      std::size_t(color_count) + std::size_t(has_depth) + std::size_t(has_stencil);
  // The space is claimed in one piece for the struct and its arrays and filled before anything
  // else is recorded, since further recording may grow the stream and move it.
  auto* args = static_cast<ArgsVkBeginRendering*>(
      WriteCommand(Command::kVkBeginRendering,
                   kBeginRenderingAttachmentsOffset +
                       sizeof(VkRenderingAttachmentInfo) * attachment_count));
  args->flags = rendering_info->flags;
  args->render_area = rendering_info->renderArea;
  args->layer_count = rendering_info->layerCount;
  args->view_mask = rendering_info->viewMask;
  args->color_attachment_count = color_count;
  // The optional pointers become flags, because the addresses mean nothing at replay. The flags
  // also tell the replay how many entries follow the colour attachments.
  args->has_depth_attachment = has_depth ? 1 : 0;
  args->has_stencil_attachment = has_stencil ? 1 : 0;
  // The array starts at a shared constant and not right at the end of the struct; the replay uses
  // the same constant to find it.
  auto* attachments = reinterpret_cast<VkRenderingAttachmentInfo*>(
      reinterpret_cast<std::uint8_t*>(args) + kBeginRenderingAttachmentsOffset);
  // With no colour attachments the source pointer may be null, which memcpy does not allow even
  // for zero bytes.
  if (color_count) {
    std::memcpy(attachments, rendering_info->pColorAttachments,
                sizeof(VkRenderingAttachmentInfo) * color_count);
  }
  attachments += color_count;
  // The pointer advances only when depth is present, so without depth the stencil attachment
  // directly follows the colours. The replay steps through the array by the same rule.
  if (has_depth) *attachments++ = *rendering_info->pDepthAttachment;
  if (has_stencil) *attachments = *rendering_info->pStencilAttachment;
}

// Stores the masks and counts, then the memory, buffer and image barriers back to back. No offsets
// are stored: the replay works them out from the counts. With one memory and two buffer barriers
// on a 64-bit build, the image barriers start 24 + 2 * 56 = 136 bytes into the arrays.
void DeferredCommandBuffer::CmdVkPipelineBarrier(
    VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
    VkDependencyFlags dependency_flags, std::uint32_t memory_barrier_count,
    const VkMemoryBarrier* memory_barriers, std::uint32_t buffer_memory_barrier_count,
    const VkBufferMemoryBarrier* buffer_memory_barriers, std::uint32_t image_memory_barrier_count,
    const VkImageMemoryBarrier* image_memory_barriers) {
  // The counts are widened before multiplying, and the same byte sizes serve for the allocation,
  // the copies and the steps between the arrays, so these cannot drift apart.
  const std::size_t memory_bytes = sizeof(VkMemoryBarrier) * std::size_t(memory_barrier_count);
  const std::size_t buffer_bytes =
      sizeof(VkBufferMemoryBarrier) * std::size_t(buffer_memory_barrier_count);
  const std::size_t image_bytes =
      sizeof(VkImageMemoryBarrier) * std::size_t(image_memory_barrier_count);
  auto* args = static_cast<ArgsVkPipelineBarrier*>(
      WriteCommand(Command::kVkPipelineBarrier,
                   sizeof(ArgsVkPipelineBarrier) + memory_bytes + buffer_bytes + image_bytes));
  args->src_stage_mask = src_stage_mask;
  args->dst_stage_mask = dst_stage_mask;
  args->dependency_flags = dependency_flags;
  args->memory_barrier_count = memory_barrier_count;
  args->buffer_memory_barrier_count = buffer_memory_barrier_count;
  args->image_memory_barrier_count = image_memory_barrier_count;
  auto* arrays = reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkPipelineBarrier);
  // An empty array may come with a null pointer, so its copy is skipped; the step after it is then
  // zero bytes.
  if (memory_bytes) std::memcpy(arrays, memory_barriers, memory_bytes);
  arrays += memory_bytes;
  if (buffer_bytes) std::memcpy(arrays, buffer_memory_barriers, buffer_bytes);
  arrays += buffer_bytes;
  if (image_bytes) std::memcpy(arrays, image_memory_barriers, image_bytes);
}

// An empty stream returns before the device is looked up.
void DeferredCommandBuffer::Execute(VkCommandBuffer command_buffer) const {
  if (command_stream_.empty()) return;
  Execute(command_processor_.GetVulkanDevice()->functions(), command_buffer);
}

// Walks the stream from header to header and issues one Vulkan call per known command. It tracks
// no state and checks no values, so the recorded order must already be valid for Vulkan, for
// instance a query reset before its write and an end after each begin. The stream must not change
// during the walk, because the pointers handed to Vulkan lead into it.
void DeferredCommandBuffer::Execute(const ui::vulkan::VulkanDevice::Functions& functions,
                                    VkCommandBuffer command_buffer) const {
  const std::uint64_t* stream = command_stream_.data();
  const std::size_t stream_size = command_stream_.size();
  std::size_t position = 0;
  while (position < stream_size) {
    // A header of 0x0000000300000007 means command 7 with three argument words, so the next header
    // lies four words further on.
    const std::uint64_t header = stream[position];
    const auto command = Command(std::uint32_t(header));
    const std::size_t argument_words = std::size_t(header >> 32);
    const void* arguments = stream + position + 1;
    // A header whose size runs past the end is a broken recording: stop
    // rather than read beyond the stream.
    if (argument_words > stream_size - position - 1) break;
    // Moves to the next header before the command is handled, so a skipped command still leaves
    // the walk in step. The arguments pointer was taken earlier and still refers to the current
    // entry.
    position += 1 + argument_words;

    switch (command) {
      case Command::kVkBeginRenderPass: {
        const auto& args = *static_cast<const ArgsVkBeginRenderPass*>(arguments);
        // The struct is rebuilt on the stack while its clear values stay in the stream. That is
        // enough, since Vulkan reads such parameters during the call itself.
        VkRenderPassBeginInfo begin_info = {};
        begin_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
        begin_info.renderPass = args.render_pass;
        begin_info.framebuffer = args.framebuffer;
        begin_info.renderArea = args.render_area;
        begin_info.clearValueCount = args.clear_value_count;
        begin_info.pClearValues =
            args.clear_value_count
                ? After<VkClearValue>(arguments, sizeof(ArgsVkBeginRenderPass))
                : nullptr;
        functions.vkCmdBeginRenderPass(command_buffer, &begin_info, args.contents);
      } break;
      case Command::kVkBeginQuery: {
        const auto& args = *static_cast<const ArgsVkBeginQuery*>(arguments);
        functions.vkCmdBeginQuery(command_buffer, args.query_pool, args.query, args.flags);
      } break;
      case Command::kVkBindDescriptorSets: {
        const auto& args = *static_cast<const ArgsVkBindDescriptorSets*>(arguments);
        // Two arrays follow the struct: the set handles, then the 32-bit dynamic offsets. With
        // 8-byte handles, three sets put the offsets 24 bytes after the first handle.
        const auto* sets = After<VkDescriptorSet>(arguments, sizeof(ArgsVkBindDescriptorSets));
        functions.vkCmdBindDescriptorSets(
            command_buffer, args.pipeline_bind_point, args.layout, args.first_set,
            args.descriptor_set_count, sets, args.dynamic_offset_count,
            args.dynamic_offset_count
                ? After<std::uint32_t>(sets, sizeof(VkDescriptorSet) * args.descriptor_set_count)
                : nullptr);
      } break;
      case Command::kVkBindIndexBuffer: {
        const auto& args = *static_cast<const ArgsVkBindIndexBuffer*>(arguments);
        functions.vkCmdBindIndexBuffer(command_buffer, args.buffer, args.offset, args.index_type);
      } break;
      case Command::kVkBindPipeline: {
        const auto& args = *static_cast<const ArgsVkBindPipeline*>(arguments);
        functions.vkCmdBindPipeline(command_buffer, args.pipeline_bind_point, args.pipeline);
      } break;
      case Command::kVkBindVertexBuffers: {
        const auto& args = *static_cast<const ArgsVkBindVertexBuffers*>(arguments);
        // The buffers and their offsets are parallel arrays of binding_count entries, the handles
        // first. For two bindings the offsets begin 16 bytes after the first handle.
        const auto* buffers = After<VkBuffer>(arguments, sizeof(ArgsVkBindVertexBuffers));
        functions.vkCmdBindVertexBuffers(
            command_buffer, args.first_binding, args.binding_count, buffers,
            After<VkDeviceSize>(buffers, sizeof(VkBuffer) * args.binding_count));
      } break;
      case Command::kVkClearAttachments: {
        const auto& args = *static_cast<const ArgsVkClearAttachments*>(arguments);
        const auto* attachments =
            After<VkClearAttachment>(arguments, sizeof(ArgsVkClearAttachments));
        // The rectangles follow the last attachment, so their position depends on
        // attachment_count.
        functions.vkCmdClearAttachments(
            command_buffer, args.attachment_count, attachments, args.rect_count,
            After<VkClearRect>(attachments, sizeof(VkClearAttachment) * args.attachment_count));
      } break;
      case Command::kVkClearColorImage: {
        const auto& args = *static_cast<const ArgsVkClearColorImage*>(arguments);
        // The colour lies inside the fixed struct and is passed by address, while the subresource
        // ranges form the array behind it.
        functions.vkCmdClearColorImage(
            command_buffer, args.image, args.image_layout, &args.color, args.range_count,
            After<VkImageSubresourceRange>(arguments, sizeof(ArgsVkClearColorImage)));
      } break;
      case Command::kVkClearDepthStencilImage: {
        const auto& args = *static_cast<const ArgsVkClearDepthStencilImage*>(arguments);
        functions.vkCmdClearDepthStencilImage(
            command_buffer, args.image, args.image_layout, &args.depth_stencil, args.range_count,
            After<VkImageSubresourceRange>(arguments, sizeof(ArgsVkClearDepthStencilImage)));
      } break;
      case Command::kVkCopyBuffer: {
        const auto& args = *static_cast<const ArgsVkCopyBuffer*>(arguments);
        functions.vkCmdCopyBuffer(command_buffer, args.src_buffer, args.dst_buffer,
                                  args.region_count,
                                  After<VkBufferCopy>(arguments, sizeof(ArgsVkCopyBuffer)));
      } break;
      case Command::kVkCopyBufferToImage: {
        const auto& args = *static_cast<const ArgsVkCopyBufferToImage*>(arguments);
        // The layout is passed on as recorded. The image must really be in it when the command
        // runs, which depends on barriers recorded earlier in the stream.
        functions.vkCmdCopyBufferToImage(
            command_buffer, args.src_buffer, args.dst_image, args.dst_image_layout,
            args.region_count,
            After<VkBufferImageCopy>(arguments, sizeof(ArgsVkCopyBufferToImage)));
      } break;
      case Command::kVkCopyImageToBuffer: {
        const auto& args = *static_cast<const ArgsVkCopyImageToBuffer*>(arguments);
        functions.vkCmdCopyImageToBuffer(
            command_buffer, args.src_image, args.src_image_layout, args.dst_buffer,
            args.region_count,
            After<VkBufferImageCopy>(arguments, sizeof(ArgsVkCopyImageToBuffer)));
      } break;
      case Command::kVkCopyQueryPoolResults: {
        const auto& args = *static_cast<const ArgsVkCopyQueryPoolResults*>(arguments);
        functions.vkCmdCopyQueryPoolResults(command_buffer, args.query_pool, args.first_query,
                                            args.query_count, args.dst_buffer, args.dst_offset,
                                            args.stride, args.flags);
      } break;
      case Command::kVkDispatch: {
        const auto& args = *static_cast<const ArgsVkDispatch*>(arguments);
        functions.vkCmdDispatch(command_buffer, args.group_count_x, args.group_count_y,
                                args.group_count_z);
      } break;
      case Command::kVkDraw: {
        const auto& args = *static_cast<const ArgsVkDraw*>(arguments);
        functions.vkCmdDraw(command_buffer, args.vertex_count, args.instance_count,
                            args.first_vertex, args.first_instance);
      } break;
      case Command::kVkDrawIndexed: {
        const auto& args = *static_cast<const ArgsVkDrawIndexed*>(arguments);
        functions.vkCmdDrawIndexed(command_buffer, args.index_count, args.instance_count,
                                   args.first_index, args.vertex_offset, args.first_instance);
      } break;
      case Command::kVkEndQuery: {
        const auto& args = *static_cast<const ArgsVkEndQuery*>(arguments);
        functions.vkCmdEndQuery(command_buffer, args.query_pool, args.query);
      } break;
      case Command::kVkEndRenderPass:
        // Carries no arguments; the header alone is the command.
        functions.vkCmdEndRenderPass(command_buffer);
        break;
      case Command::kVkBeginRendering: {
        const auto& args = *static_cast<const ArgsVkBeginRendering*>(arguments);
        // Must use the offset the recorder wrote with, not the size of the struct.
        const auto* attachments =
            After<VkRenderingAttachmentInfo>(arguments, kBeginRenderingAttachmentsOffset);
        VkRenderingInfo rendering_info = {};
        rendering_info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        rendering_info.flags = args.flags;
        rendering_info.renderArea = args.render_area;
        rendering_info.layerCount = args.layer_count;
        rendering_info.viewMask = args.view_mask;
        rendering_info.colorAttachmentCount = args.color_attachment_count;
        rendering_info.pColorAttachments = args.color_attachment_count ? attachments : nullptr;
        // Starts behind the colour attachments and moves on only past a depth attachment. With two
        // colours and only stencil, stencil is read from index 2; with both, depth is at 2 and
        // stencil at 3.
        const VkRenderingAttachmentInfo* next = attachments + args.color_attachment_count;
        // When the flag is zero the pointer stays null from the initialisation above, which tells
        // Vulkan that there is no such attachment.
        if (args.has_depth_attachment) rendering_info.pDepthAttachment = next++;
        if (args.has_stencil_attachment) rendering_info.pStencilAttachment = next;
        functions.vkCmdBeginRendering(command_buffer, &rendering_info);
      } break;
      case Command::kVkEndRendering:
        functions.vkCmdEndRendering(command_buffer);
        break;
      case Command::kVkPipelineBarrier: {
        const auto& args = *static_cast<const ArgsVkPipelineBarrier*>(arguments);
        const auto* memory_barriers =
            After<VkMemoryBarrier>(arguments, sizeof(ArgsVkPipelineBarrier));
        // Each array is located from the one before it, in the order CmdVkPipelineBarrier wrote
        // them. An empty array has zero size, so the next one starts at the same address; the call
        // below passes null for the empty one.
        const auto* buffer_barriers = After<VkBufferMemoryBarrier>(
            memory_barriers, sizeof(VkMemoryBarrier) * args.memory_barrier_count);
        const auto* image_barriers = After<VkImageMemoryBarrier>(
            buffer_barriers, sizeof(VkBufferMemoryBarrier) * args.buffer_memory_barrier_count);
        functions.vkCmdPipelineBarrier(
            command_buffer, args.src_stage_mask, args.dst_stage_mask, args.dependency_flags,
            args.memory_barrier_count, args.memory_barrier_count ? memory_barriers : nullptr,
            args.buffer_memory_barrier_count,
            args.buffer_memory_barrier_count ? buffer_barriers : nullptr,
            args.image_memory_barrier_count,
            args.image_memory_barrier_count ? image_barriers : nullptr);
      } break;
      case Command::kVkPushConstants: {
        const auto& args = *static_cast<const ArgsVkPushConstants*>(arguments);
        // args.size is the exact byte count. The header counts whole 8-byte words, so the length
        // of the data cannot be worked out from it.
        functions.vkCmdPushConstants(command_buffer, args.layout, args.stage_flags, args.offset,
                                     args.size,
                                     After<std::uint8_t>(arguments, sizeof(ArgsVkPushConstants)));
      } break;
      case Command::kVkPushDescriptorSet: {
        const auto& args = *static_cast<const ArgsVkPushDescriptorSet*>(arguments);
        // Only the buffer infos are stored; the descriptor writes around them are rebuilt here.
        // The position in the array is the binding number, so the third info goes to binding 2,
        // and gaps between bindings cannot be expressed.
        const auto* buffer_infos =
            After<VkDescriptorBufferInfo>(arguments, sizeof(ArgsVkPushDescriptorSet));
        VkWriteDescriptorSet writes[kMaxPushedDescriptors];
        // Bounds the loop to the fixed array on the stack; infos beyond the limit are not pushed.
        const std::uint32_t write_count = std::min(args.buffer_count, kMaxPushedDescriptors);
        for (std::uint32_t i = 0; i < write_count; ++i) {
          VkWriteDescriptorSet& write = writes[i];
          // The array starts uninitialised, so each write is zeroed first. This leaves pNext and
          // the image and texel view pointers null.
          write = {};
          write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
          // Vulkan ignores dstSet for pushed descriptors; the set number is given in the call
          // instead.
          write.dstSet = VK_NULL_HANDLE;
          write.dstBinding = i;
          write.dstArrayElement = 0;
          write.descriptorCount = 1;
          write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
          write.pBufferInfo = buffer_infos + i;
        }
        functions.vkCmdPushDescriptorSetKHR(command_buffer, args.pipeline_bind_point,
                                            args.layout, args.set, write_count, writes);
      } break;
      case Command::kVkResetQueryPool: {
        const auto& args = *static_cast<const ArgsVkResetQueryPool*>(arguments);
        // Takes effect at its place in the stream, so it has to be recorded ahead of the first
        // timestamp that reuses one of these queries.
        functions.vkCmdResetQueryPool(command_buffer, args.query_pool, args.first_query,
                                      args.query_count);
      } break;
      case Command::kVkSetBlendConstants: {
        const auto& args = *static_cast<const ArgsVkSetBlendConstants*>(arguments);
        functions.vkCmdSetBlendConstants(command_buffer, args.blend_constants);
      } break;
      case Command::kVkSetDepthBias: {
        const auto& args = *static_cast<const ArgsVkSetDepthBias*>(arguments);
        // Vulkan takes the clamp between the constant and the slope factor. All three are floats,
        // so a swap would compile without complaint.
        functions.vkCmdSetDepthBias(command_buffer, args.depth_bias_constant_factor,
                                    args.depth_bias_clamp, args.depth_bias_slope_factor);
      } break;
      case Command::kVkSetScissor: {
        const auto& args = *static_cast<const ArgsVkSetScissor*>(arguments);
        functions.vkCmdSetScissor(command_buffer, args.first_scissor, args.scissor_count,
                                  After<VkRect2D>(arguments, sizeof(ArgsVkSetScissor)));
      } break;
      case Command::kVkSetStencilCompareMask: {
        // The compare mask, reference and write mask commands share one argument struct, since
        // each is a face mask and a value. The command id alone tells them apart.
        const auto& args = *static_cast<const ArgsStencilMaskReference*>(arguments);
        functions.vkCmdSetStencilCompareMask(command_buffer, args.face_mask, args.value);
      } break;
      case Command::kVkSetStencilReference: {
        const auto& args = *static_cast<const ArgsStencilMaskReference*>(arguments);
        functions.vkCmdSetStencilReference(command_buffer, args.face_mask, args.value);
      } break;
      case Command::kVkSetStencilWriteMask: {
        const auto& args = *static_cast<const ArgsStencilMaskReference*>(arguments);
        functions.vkCmdSetStencilWriteMask(command_buffer, args.face_mask, args.value);
      } break;
      case Command::kVkSetViewport: {
        const auto& args = *static_cast<const ArgsVkSetViewport*>(arguments);
        // The viewports are stored behind the struct in the same way as the scissor rectangles
        // above; first_viewport selects the first one to replace.
        functions.vkCmdSetViewport(command_buffer, args.first_viewport, args.viewport_count,
                                   After<VkViewport>(arguments, sizeof(ArgsVkSetViewport)));
      } break;
      case Command::kVkWriteTimestamp: {
        const auto& args = *static_cast<const ArgsVkWriteTimestamp*>(arguments);
        // The query is an index into the whole pool. The timestamp code adds the frame's
        // base_query before recording, so nothing is added here.
        functions.vkCmdWriteTimestamp(command_buffer, args.pipeline_stage, args.query_pool,
                                      args.query);
      } break;
      default:
        // Ids the replay does not know are skipped.
        break;
    }
  }
}

}  // namespace qel::graphics::vulkan
