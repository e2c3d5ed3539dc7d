/*
 * Turns Vulkan command calls into self-contained records that can be replayed later. A Cmd method
 * works out the size of its record, gets zeroed space from WriteCommand, fills a fixed argument
 * head and copies the caller's arrays behind it, so the caller may reuse those arrays at once.
 * Counts and presence flags in the head locate the arrays; no pointers into the stream are stored,
 * which lets its storage move as it grows. Vulkan objects are recorded as bare handles and must
 * stay alive until the replayed commands have run. Use runs in the order Reset, record, Execute,
 * and the assertions at the end pin the layouts that recording and replay share.
 */
#pragma once

// The one recorder of Vulkan commands of the GPU backend (and of the native
// rendering interface over it): while a submission is open, every command is
// appended to a flat stream of 64-bit words; when the submission ends, the
// stream is replayed in order onto a real command buffer. Recording needs no
// Vulkan command buffer, so one is only taken, begun, filled and ended at
// submission time, and a submission can be reset without touching Vulkan.
//
// Stream: per command a header word (low 32 bits the Command id, high 32 bits
// the argument size in words) and the arguments, laid out as the Args
// structures below with their variable arrays after them, zero-padded to a
// whole word. Arrays hold the platform's Vulkan structures whole, sType and
// pNext included, and are replayed in place.
//
// Owned by the VulkanCommandProcessor; "GPU Commands" thread only. Pointers
// from WriteCommand are valid until the next append.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "graphics/util/command_words.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

// Forward declaration is enough, as the recorder keeps no more than a reference to the processor.
class VulkanCommandProcessor;

// Commands enter the stream in two ways: through the Cmd methods, or through WriteCommand with an
// Args structure filled in by the caller. The second way is why the structures and the ids are
// public. The inline methods do not check Vulkan's own rules, such as what may be recorded inside
// a render pass; the caller has to keep them.
class DeferredCommandBuffer {
 public:
  // The numbers are written into the stream, so recording and replay must agree on them. A new
  // command needs an id here, a larger kCommandCount, an argument structure if it has arguments, a
  // recording method and its handling in the replay.
  enum class Command : std::uint32_t {
    kVkBeginRenderPass = 0,
    kVkBeginQuery = 1,
    kVkBindDescriptorSets = 2,
    kVkBindIndexBuffer = 3,
    kVkBindPipeline = 4,
    kVkBindVertexBuffers = 5,
    kVkClearAttachments = 6,
    kVkClearColorImage = 7,
    kVkClearDepthStencilImage = 8,
    kVkCopyBuffer = 9,
    kVkCopyBufferToImage = 10,
    kVkCopyImageToBuffer = 11,
    kVkCopyQueryPoolResults = 12,
    kVkDispatch = 13,
    kVkDraw = 14,
    kVkDrawIndexed = 15,
    kVkEndQuery = 16,
    kVkEndRenderPass = 17,
    // Dynamic rendering, which names its attachments directly instead of using render pass and
    // framebuffer objects. It has its own begin and end pair; an end must match the kind of begin
    // before it.
    kVkBeginRendering = 18,
    kVkEndRendering = 19,
    kVkPipelineBarrier = 20,
    kVkPushConstants = 21,
    kVkPushDescriptorSet = 22,
    kVkResetQueryPool = 23,
    kVkSetBlendConstants = 24,
    kVkSetDepthBias = 25,
    kVkSetScissor = 26,
    kVkSetStencilCompareMask = 27,
    kVkSetStencilReference = 28,
    kVkSetStencilWriteMask = 29,
    kVkSetViewport = 30,
    kVkWriteTimestamp = 31,
  };
  // One more than the highest id: kVkWriteTimestamp is 31, so 32. Valid ids are therefore those
  // below this value, and it has to grow with the enumeration.
  static constexpr std::uint32_t kCommandCount = 32;
  // A push of constant-buffer descriptors replays at most this many.
  static constexpr std::uint32_t kMaxPushedDescriptors = 8;

  // Fixed argument heads; variable arrays follow at the structure's size
  // rounded up to a word where noted.
  struct ArgsVkBeginRenderPass {
    VkRenderPass render_pass;
    VkFramebuffer framebuffer;
    VkRect2D render_area;
    // Gives the length of the array behind the head. The header word cannot replace it, because it
    // counts whole words of head and array together.
    std::uint32_t clear_value_count;
    VkSubpassContents contents;
    // VkClearValue[clear_value_count].
  };
  struct ArgsVkBeginQuery {
    VkQueryPool query_pool;
    std::uint32_t query;
    VkQueryControlFlags flags;
  };
  // The fields end at byte 28, but the 64-bit layout handle makes the structure 32 bytes, so the
  // sets start 8-byte aligned at 32. With two sets and three dynamic offsets the offsets start at
  // 32 + 16 = 48 and end at 60, which takes 8 words with 4 bytes of padding.
  struct ArgsVkBindDescriptorSets {
    VkPipelineBindPoint pipeline_bind_point;
    VkPipelineLayout layout;
    std::uint32_t first_set;
    std::uint32_t descriptor_set_count;
    std::uint32_t dynamic_offset_count;
    // VkDescriptorSet[descriptor_set_count], then
    // std::uint32_t[dynamic_offset_count].
  };
  struct ArgsVkBindIndexBuffer {
    VkBuffer buffer;
    VkDeviceSize offset;
    VkIndexType index_type;
  };
  struct ArgsVkBindPipeline {
    VkPipelineBindPoint pipeline_bind_point;
    VkPipeline pipeline;
  };
  // The head is exactly one word, so both arrays of 64-bit values stay aligned. With three
  // bindings the buffers start at byte 8 and the offsets at 8 + 24 = 32; the arguments end at 56,
  // or 7 words.
  struct ArgsVkBindVertexBuffers {
    std::uint32_t first_binding;
    std::uint32_t binding_count;
    // VkBuffer[binding_count], then VkDeviceSize[binding_count].
  };
  // Both element types are 24 bytes, so with one attachment and two rectangles the attachment is
  // at byte 8, the rectangles start at 32 and the arguments end at 80, or 10 words.
  struct ArgsVkClearAttachments {
    std::uint32_t attachment_count;
    std::uint32_t rect_count;
    // VkClearAttachment[attachment_count], then VkClearRect[rect_count].
  };
  // The colour starts at byte 12, directly after the layout, as its members are 32 bits wide. The
  // head is 32 bytes and a range 20, so one range ends at 52 and takes 7 words, the last 4 bytes
  // being padding.
  struct ArgsVkClearColorImage {
    VkImage image;
    VkImageLayout image_layout;
    VkClearColorValue color;
    std::uint32_t range_count;
    // VkImageSubresourceRange[range_count].
  };
  // Like the colour clear, but the clear value is 8 bytes instead of 16, which shortens the head
  // to 24. One range ends at byte 44 and takes 6 words.
  struct ArgsVkClearDepthStencilImage {
    VkImage image;
    VkImageLayout image_layout;
    VkClearDepthStencilValue depth_stencil;
    std::uint32_t range_count;
    // VkImageSubresourceRange[range_count].
  };
  // The head ends in 4 bytes of padding after the count, so that the 64-bit offsets and sizes of
  // the regions start aligned at byte 24. Two regions end at 24 + 48 = 72, or 9 words.
  struct ArgsVkCopyBuffer {
    VkBuffer src_buffer;
    VkBuffer dst_buffer;
    std::uint32_t region_count;
    // VkBufferCopy[region_count].
  };
  // Both handles come first, so the layout and the count share one word and the head is 24 bytes.
  // One 56-byte region brings the arguments to 80 bytes, or 10 words.
  struct ArgsVkCopyBufferToImage {
    VkBuffer src_buffer;
    VkImage dst_image;
    VkImageLayout dst_image_layout;
    std::uint32_t region_count;
    // VkBufferImageCopy[region_count].
  };
  // Not the mirror image of ArgsVkCopyBufferToImage: the layout sits between the two handles,
  // which leaves a gap before dst_buffer at byte 16 and makes the head 32 bytes. The regions
  // therefore start 8 bytes later than in the other direction.
  struct ArgsVkCopyImageToBuffer {
    VkImage src_image;
    VkImageLayout src_image_layout;
    VkBuffer dst_buffer;
    std::uint32_t region_count;
    // VkBufferImageCopy[region_count].
  };
  // A fixed record without arrays: the flags at byte 40 end at 44, and alignment rounds the
  // structure up to 48 bytes, or 6 words.
  struct ArgsVkCopyQueryPoolResults {
    VkQueryPool query_pool;
    std::uint32_t first_query;
    std::uint32_t query_count;
    VkBuffer dst_buffer;
    VkDeviceSize dst_offset;
    VkDeviceSize stride;
    VkQueryResultFlags flags;
  };
  struct ArgsVkDispatch {
    std::uint32_t group_count_x;
    std::uint32_t group_count_y;
    std::uint32_t group_count_z;
  };
  struct ArgsVkDraw {
    std::uint32_t vertex_count;
    std::uint32_t instance_count;
    std::uint32_t first_vertex;
    std::uint32_t first_instance;
  };
  struct ArgsVkDrawIndexed {
    std::uint32_t index_count;
    std::uint32_t instance_count;
    std::uint32_t first_index;
    // Signed, unlike the other draw arguments: it is added to the index values, and may move them
    // down as well as up.
    std::int32_t vertex_offset;
    std::uint32_t first_instance;
  };
  struct ArgsVkEndQuery {
    VkQueryPool query_pool;
    std::uint32_t query;
  };
  // The head has no 64-bit member, so its size is 36 bytes, not a multiple of 8. The attachments
  // hold pointers and handles that need 8-byte alignment, which is why they start at the rounded
  // offset of 40 and not at sizeof of this structure.
  struct ArgsVkBeginRendering {
    VkRenderingFlags flags;
    VkRect2D render_area;
    std::uint32_t layer_count;
    std::uint32_t view_mask;
    std::uint32_t color_attachment_count;
    // The two flags stand in for the pointers of VkRenderingInfo, which may be null. They also fix
    // positions: with two colour attachments and a depth attachment, depth is at 40 + 2 * 72 = 184
    // and the arguments end at 256. With stencil but no depth, stencil takes the place at 184.
    std::uint8_t has_depth_attachment;
    std::uint8_t has_stencil_attachment;
    // At byte 40: VkRenderingAttachmentInfo[color_attachment_count], then
    // the depth and the stencil attachment when present.
  };
  // The three arrays are packed without gaps, as the head and the barrier structures are all
  // multiples of 8 bytes. With one memory barrier, no buffer barrier and one image barrier, the
  // image barrier is at 24 + 24 = 48 and the arguments end at 120, or 15 words. A non-null pNext
  // in a barrier has to stay valid until the replay.
  struct ArgsVkPipelineBarrier {
    VkPipelineStageFlags src_stage_mask;
    VkPipelineStageFlags dst_stage_mask;
    VkDependencyFlags dependency_flags;
    std::uint32_t memory_barrier_count;
    std::uint32_t buffer_memory_barrier_count;
    std::uint32_t image_memory_barrier_count;
    // VkMemoryBarrier[], then VkBufferMemoryBarrier[], then
    // VkImageMemoryBarrier[].
  };
  struct ArgsVkPushConstants {
    VkPipelineLayout layout;
    VkShaderStageFlags stage_flags;
    std::uint32_t offset;
    // The exact byte count has to be kept, since the header rounds up to words. For 20 bytes of
    // constants the arguments are 24 + 20 = 44 bytes, stored as 6 words, and the last 4 bytes are
    // not constants.
    std::uint32_t size;
    // size bytes of values.
  };
  // The buffers take consecutive bindings from 0, so no binding numbers are stored. With the
  // maximum of 8 descriptors the arguments are 24 + 8 * 24 = 216 bytes, or 27 words.
  struct ArgsVkPushDescriptorSet {
    VkPipelineBindPoint pipeline_bind_point;
    VkPipelineLayout layout;
    std::uint32_t set;
    std::uint32_t buffer_count;
    // VkDescriptorBufferInfo[buffer_count], uniform buffers of bindings 0..
  };
  struct ArgsVkResetQueryPool {
    VkQueryPool query_pool;
    std::uint32_t first_query;
    std::uint32_t query_count;
  };
  struct ArgsVkSetBlendConstants {
    float blend_constants[4];
  };
  struct ArgsVkSetDepthBias {
    float depth_bias_constant_factor;
    float depth_bias_clamp;
    float depth_bias_slope_factor;
  };
  struct ArgsVkSetScissor {
    std::uint32_t first_scissor;
    std::uint32_t scissor_count;
    // VkRect2D[scissor_count].
  };
  // Shared by the compare mask, reference and write mask commands, whose arguments have the same
  // shape; the command id alone tells which of the three the value is.
  struct ArgsStencilMaskReference {
    VkStencilFaceFlags face_mask;
    std::uint32_t value;
  };
  struct ArgsVkSetViewport {
    std::uint32_t first_viewport;
    std::uint32_t viewport_count;
    // VkViewport[viewport_count].
  };
  // The stage is 4 bytes but the pool handle needs 8-byte alignment, so the pool is at byte 8 and
  // the query at 16. The structure takes 24 bytes, or 3 words.
  struct ArgsVkWriteTimestamp {
    VkPipelineStageFlagBits pipeline_stage;
    VkQueryPool query_pool;
    std::uint32_t query;
  };

  // Where the attachments after the rendering head begin: the next word.
  static constexpr std::size_t kBeginRenderingAttachmentsOffset =
      (sizeof(ArgsVkBeginRendering) + 7) & ~std::size_t(7);

  // Reserves initial_size_bytes / 8 words when that is at least one.
  DeferredCommandBuffer(const VulkanCommandProcessor& command_processor,
                        std::size_t initial_size_bytes = 1024 * 1024);
  ~DeferredCommandBuffer();
  // Copying is deleted, and as no move operations are declared, moving is ruled out too. A
  // recorder stays in place together with its stream and its reference to the processor.
  DeferredCommandBuffer(const DeferredCommandBuffer&) = delete;
  DeferredCommandBuffer& operator=(const DeferredCommandBuffer&) = delete;

  // Empties the stream, keeping its capacity.
  void Reset() { command_stream_.clear(); }
  // True before the first command and after a Reset. Commands without arguments still add a header
  // word, so a stream holding just one of them is not empty.
  bool empty() const { return command_stream_.empty(); }
  // The stream as recorded.
  const CommandWords& words() const { return command_stream_; }
  // In 64-bit words, not bytes. Since Reset keeps the storage, this does not fall back between
  // submissions.
  std::size_t capacity_words() const { return command_stream_.capacity(); }

  // Appends a header and (argument_bytes + 7) / 8 zeroed words; the address
  // of the first argument word. The arguments start zeroed, so the padding
  // after them stays zero.
  void* WriteCommand(Command command, std::size_t argument_bytes) {
    // Rounds up to whole words: 12 bytes give 19 / 8 = 2 words, 16 bytes give 23 / 8 = 2, and 0
    // bytes give 0.
    const std::size_t argument_words = (argument_bytes + 7) / 8;
    // One extra word for the header. The append may move the storage, so argument pointers from
    // earlier commands are invalid from here on.
    std::uint64_t* header = command_stream_.Append(1 + argument_words);
    *header = std::uint64_t(command) | (std::uint64_t(argument_words) << 32);
    // With no arguments this is the position just past the new record and must not be read or
    // written. As an example of a full record, a draw has id 14 and 16 argument bytes, so its
    // header is 0x000000020000000E and two argument words follow.
    return header + 1;
  }

  // Replays the stream onto the command buffer through the owning
  // processor's device. Does not consume the stream.
  void Execute(VkCommandBuffer command_buffer) const;
  // The same through the given entry points (the device's, or a recorder's).
  void Execute(const ui::vulkan::VulkanDevice::Functions& functions,
               VkCommandBuffer command_buffer) const;

  // Unpacks the begin info instead of storing it, since its pClearValues pointer may be dead by
  // the time of the replay. The info's pNext chain is not recorded, so anything passed through it
  // is lost. Two clear values of 16 bytes make the arguments 40 + 32 = 72 bytes, or 9 words.
  void CmdVkBeginRenderPass(const VkRenderPassBeginInfo* begin_info, VkSubpassContents contents) {
    const std::size_t clear_values_bytes =
        sizeof(VkClearValue) * std::size_t(begin_info->clearValueCount);
    auto& args = *static_cast<ArgsVkBeginRenderPass*>(WriteCommand(
        Command::kVkBeginRenderPass, sizeof(ArgsVkBeginRenderPass) + clear_values_bytes));
    args.render_pass = begin_info->renderPass;
    args.framebuffer = begin_info->framebuffer;
    args.render_area = begin_info->renderArea;
    args.clear_value_count = begin_info->clearValueCount;
    args.contents = contents;
    // The copy is skipped for an empty array, because memcpy must not be given a null pointer even
    // for zero bytes. The other array copies here are guarded for the same reason, so a zero count
    // may come with a null array.
    if (clear_values_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(&args) + sizeof(ArgsVkBeginRenderPass),
                  begin_info->pClearValues, clear_values_bytes);
    }
  }

  // The handle and the two 32-bit values fill two words exactly. The query stays open in the
  // stream until CmdVkEndQuery is recorded with the same pool and index.
  void CmdVkBeginQuery(VkQueryPool query_pool, std::uint32_t query, VkQueryControlFlags flags) {
    auto& args = *static_cast<ArgsVkBeginQuery*>(
        WriteCommand(Command::kVkBeginQuery, sizeof(ArgsVkBeginQuery)));
    args.query_pool = query_pool;
    args.query = query;
    args.flags = flags;
  }

  // Records one or more consecutive sets starting at first_set. The dynamic offsets go after all
  // of the sets, in the order Vulkan takes them: by set, then by binding within the set.
  void CmdVkBindDescriptorSets(VkPipelineBindPoint pipeline_bind_point, VkPipelineLayout layout,
                               std::uint32_t first_set, std::uint32_t descriptor_set_count,
                               const VkDescriptorSet* descriptor_sets,
                               std::uint32_t dynamic_offset_count,
                               const std::uint32_t* dynamic_offsets) {
    const std::size_t sets_bytes = sizeof(VkDescriptorSet) * std::size_t(descriptor_set_count);
    const std::size_t offsets_bytes = sizeof(std::uint32_t) * std::size_t(dynamic_offset_count);
    auto* args = static_cast<ArgsVkBindDescriptorSets*>(
        WriteCommand(Command::kVkBindDescriptorSets,
                     sizeof(ArgsVkBindDescriptorSets) + sets_bytes + offsets_bytes));
    args->pipeline_bind_point = pipeline_bind_point;
    args->layout = layout;
    args->first_set = first_set;
    args->descriptor_set_count = descriptor_set_count;
    args->dynamic_offset_count = dynamic_offset_count;
    // Counted in bytes because two arrays of different element sizes follow. The sets go first, so
    // they keep their 8-byte alignment; the 4-byte offsets can start wherever the sets end.
    auto* arrays = reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkBindDescriptorSets);
    if (sets_bytes) std::memcpy(arrays, descriptor_sets, sets_bytes);
    if (offsets_bytes) std::memcpy(arrays + sets_bytes, dynamic_offsets, offsets_bytes);
  }

  // The same command for one set without dynamic offsets, stored without
  // the copies of variable length.
  void CmdVkBindDescriptorSet(VkPipelineBindPoint pipeline_bind_point, VkPipelineLayout layout,
                              std::uint32_t set_index, VkDescriptorSet descriptor_set) {
    // Uses the same command id and layout as the general method, so the replay needs no second
    // case. The size is always 32 + 8 = 40 bytes, or 5 words, and the copy below has a size known
    // when compiling.
    auto* args = static_cast<ArgsVkBindDescriptorSets*>(
        WriteCommand(Command::kVkBindDescriptorSets,
                     sizeof(ArgsVkBindDescriptorSets) + sizeof(VkDescriptorSet)));
    args->pipeline_bind_point = pipeline_bind_point;
    args->layout = layout;
    args->first_set = set_index;
    args->descriptor_set_count = 1;
    args->dynamic_offset_count = 0;
    std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkBindDescriptorSets),
                &descriptor_set, sizeof(descriptor_set));
  }

  // The structure is rounded up to 24 bytes by its 64-bit members, so this takes 3 argument words.
  // The offset is in bytes, not in indices.
  void CmdVkBindIndexBuffer(VkBuffer buffer, VkDeviceSize offset, VkIndexType index_type) {
    auto& args = *static_cast<ArgsVkBindIndexBuffer*>(
        WriteCommand(Command::kVkBindIndexBuffer, sizeof(ArgsVkBindIndexBuffer)));
    args.buffer = buffer;
    args.offset = offset;
    args.index_type = index_type;
  }

  void CmdVkBindPipeline(VkPipelineBindPoint pipeline_bind_point, VkPipeline pipeline) {
    auto& args = *static_cast<ArgsVkBindPipeline*>(
        WriteCommand(Command::kVkBindPipeline, sizeof(ArgsVkBindPipeline)));
    args.pipeline_bind_point = pipeline_bind_point;
    args.pipeline = pipeline;
  }

  // Buffer i goes to binding first_binding + i with offset i. One count covers both arrays, so
  // with a non-zero binding_count the offsets must be given too, even when they are all zero.
  void CmdVkBindVertexBuffers(std::uint32_t first_binding, std::uint32_t binding_count,
                              const VkBuffer* buffers, const VkDeviceSize* offsets) {
    const std::size_t buffers_bytes = sizeof(VkBuffer) * std::size_t(binding_count);
    const std::size_t offsets_bytes = sizeof(VkDeviceSize) * std::size_t(binding_count);
    auto* args = static_cast<ArgsVkBindVertexBuffers*>(
        WriteCommand(Command::kVkBindVertexBuffers,
                     sizeof(ArgsVkBindVertexBuffers) + buffers_bytes + offsets_bytes));
    args->first_binding = first_binding;
    args->binding_count = binding_count;
    auto* arrays = reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkBindVertexBuffers);
    if (binding_count) {
      std::memcpy(arrays, buffers, buffers_bytes);
      std::memcpy(arrays + buffers_bytes, offsets, offsets_bytes);
    }
  }

  // Reserves the record and hands out pointers to its two arrays, so the caller can build them in
  // place without a temporary copy. Fill them before recording anything else, because the next
  // append may move the stream. Elements left unwritten stay zeroed and are still replayed, as the
  // counts are already stored.
  void CmdClearAttachmentsEmplace(std::uint32_t attachment_count,
                                  VkClearAttachment*& attachments_out, std::uint32_t rect_count,
                                  VkClearRect*& rects_out) {
    const std::size_t attachments_bytes = sizeof(VkClearAttachment) * std::size_t(attachment_count);
    auto* args = static_cast<ArgsVkClearAttachments*>(
        WriteCommand(Command::kVkClearAttachments,
                     sizeof(ArgsVkClearAttachments) + attachments_bytes +
                         sizeof(VkClearRect) * std::size_t(rect_count)));
    args->attachment_count = attachment_count;
    args->rect_count = rect_count;
    auto* arrays = reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkClearAttachments);
    attachments_out = reinterpret_cast<VkClearAttachment*>(arrays);
    // The rectangles start where the attachments end. For a zero rect_count this points to the end
    // of the arguments and must not be written through.
    rects_out = reinterpret_cast<VkClearRect*>(arrays + attachments_bytes);
  }
  // Copying form for arrays that already exist. Both copies finish before another command can be
  // appended, so the two pointers into the stream are still valid when they are used.
  void CmdVkClearAttachments(std::uint32_t attachment_count, const VkClearAttachment* attachments,
                             std::uint32_t rect_count, const VkClearRect* rects) {
    VkClearAttachment* attachments_out;
    VkClearRect* rects_out;
    CmdClearAttachmentsEmplace(attachment_count, attachments_out, rect_count, rects_out);
    if (attachment_count) {
      std::memcpy(attachments_out, attachments, sizeof(VkClearAttachment) * attachment_count);
    }
    if (rect_count) std::memcpy(rects_out, rects, sizeof(VkClearRect) * rect_count);
  }

  // The ranges are copied but the image is kept as a handle. The clear runs at the replay, so
  // image_layout must be the layout the image will have at this point of the stream, not the one
  // it has during recording.
  void CmdVkClearColorImage(VkImage image, VkImageLayout image_layout,
                            const VkClearColorValue* color, std::uint32_t range_count,
                            const VkImageSubresourceRange* ranges) {
    const std::size_t ranges_bytes = sizeof(VkImageSubresourceRange) * std::size_t(range_count);
    auto* args = static_cast<ArgsVkClearColorImage*>(WriteCommand(
        Command::kVkClearColorImage, sizeof(ArgsVkClearColorImage) + ranges_bytes));
    args->image = image;
    args->image_layout = image_layout;
    // Copies the whole 16-byte union, so it does not matter whether the caller filled in the
    // float, signed or unsigned member.
    args->color = *color;
    args->range_count = range_count;
    if (ranges_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkClearColorImage), ranges,
                  ranges_bytes);
    }
  }

  // Takes both the depth and the stencil value; the aspect masks of the ranges decide which of
  // them is applied. The value is copied, so color and depth clears alike leave no pointer to the
  // caller's data.
  void CmdVkClearDepthStencilImage(VkImage image, VkImageLayout image_layout,
                                   const VkClearDepthStencilValue* depth_stencil,
                                   std::uint32_t range_count,
                                   const VkImageSubresourceRange* ranges) {
    const std::size_t ranges_bytes = sizeof(VkImageSubresourceRange) * std::size_t(range_count);
    auto* args = static_cast<ArgsVkClearDepthStencilImage*>(WriteCommand(
        Command::kVkClearDepthStencilImage, sizeof(ArgsVkClearDepthStencilImage) + ranges_bytes));
    args->image = image;
    args->image_layout = image_layout;
    args->depth_stencil = *depth_stencil;
    args->range_count = range_count;
    if (ranges_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkClearDepthStencilImage),
                  ranges, ranges_bytes);
    }
  }

  // Reserves a copy with region_count regions and returns the first one, to be filled in by the
  // caller before the next command is recorded. The count cannot be lowered through the returned
  // pointer, so it has to be known up front; regions left alone would be replayed with all their
  // fields zero.
  VkBufferCopy* CmdCopyBufferEmplace(VkBuffer src_buffer, VkBuffer dst_buffer,
                                     std::uint32_t region_count) {
    auto* args = static_cast<ArgsVkCopyBuffer*>(
        WriteCommand(Command::kVkCopyBuffer,
                     sizeof(ArgsVkCopyBuffer) + sizeof(VkBufferCopy) * std::size_t(region_count)));
    args->src_buffer = src_buffer;
    args->dst_buffer = dst_buffer;
    args->region_count = region_count;
    return reinterpret_cast<VkBufferCopy*>(reinterpret_cast<std::uint8_t*>(args) +
                                           sizeof(ArgsVkCopyBuffer));
  }
  // Copying form of CmdCopyBufferEmplace, for regions that already exist. The returned pointer is
  // used at once, before any further append.
  void CmdVkCopyBuffer(VkBuffer src_buffer, VkBuffer dst_buffer, std::uint32_t region_count,
                       const VkBufferCopy* regions) {
    VkBufferCopy* regions_out = CmdCopyBufferEmplace(src_buffer, dst_buffer, region_count);
    if (region_count) std::memcpy(regions_out, regions, sizeof(VkBufferCopy) * region_count);
  }

  // The regions describe the buffer side in bytes and texels and the image side in texels. As with
  // the clears, dst_image_layout has to hold when the copy is replayed, so a barrier that brings
  // the image into it belongs earlier in the stream.
  void CmdVkCopyBufferToImage(VkBuffer src_buffer, VkImage dst_image,
                              VkImageLayout dst_image_layout, std::uint32_t region_count,
                              const VkBufferImageCopy* regions) {
    const std::size_t regions_bytes = sizeof(VkBufferImageCopy) * std::size_t(region_count);
    auto* args = static_cast<ArgsVkCopyBufferToImage*>(WriteCommand(
        Command::kVkCopyBufferToImage, sizeof(ArgsVkCopyBufferToImage) + regions_bytes));
    args->src_buffer = src_buffer;
    args->dst_image = dst_image;
    args->dst_image_layout = dst_image_layout;
    args->region_count = region_count;
    if (regions_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkCopyBufferToImage),
                  regions, regions_bytes);
    }
  }

  // The opposite direction, with the image first. It has its own head and its own id, and the
  // regions must be placed after sizeof of this head, 32 bytes, and not after the 24 of the
  // upload.
  void CmdVkCopyImageToBuffer(VkImage src_image, VkImageLayout src_image_layout,
                              VkBuffer dst_buffer, std::uint32_t region_count,
                              const VkBufferImageCopy* regions) {
    const std::size_t regions_bytes = sizeof(VkBufferImageCopy) * std::size_t(region_count);
    auto* args = static_cast<ArgsVkCopyImageToBuffer*>(WriteCommand(
        Command::kVkCopyImageToBuffer, sizeof(ArgsVkCopyImageToBuffer) + regions_bytes));
    args->src_image = src_image;
    args->src_image_layout = src_image_layout;
    args->dst_buffer = dst_buffer;
    args->region_count = region_count;
    if (regions_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkCopyImageToBuffer),
                  regions, regions_bytes);
    }
  }

  // Has the GPU write the results to a buffer, so the values exist only once the replayed command
  // has run, not after this call. stride is the distance in bytes between the results of
  // successive queries.
  void CmdVkCopyQueryPoolResults(VkQueryPool query_pool, std::uint32_t first_query,
                                 std::uint32_t query_count, VkBuffer dst_buffer,
                                 VkDeviceSize dst_offset, VkDeviceSize stride,
                                 VkQueryResultFlags flags) {
    auto& args = *static_cast<ArgsVkCopyQueryPoolResults*>(
        WriteCommand(Command::kVkCopyQueryPoolResults, sizeof(ArgsVkCopyQueryPoolResults)));
    args.query_pool = query_pool;
    args.first_query = first_query;
    args.query_count = query_count;
    args.dst_buffer = dst_buffer;
    args.dst_offset = dst_offset;
    args.stride = stride;
    args.flags = flags;
  }

  // The counts are workgroups, not invocations. The 12 bytes of arguments take 2 words, with 4
  // bytes of zero padding.
  void CmdVkDispatch(std::uint32_t group_count_x, std::uint32_t group_count_y,
                     std::uint32_t group_count_z) {
    auto& args =
        *static_cast<ArgsVkDispatch*>(WriteCommand(Command::kVkDispatch, sizeof(ArgsVkDispatch)));
    args.group_count_x = group_count_x;
    args.group_count_y = group_count_y;
    args.group_count_z = group_count_z;
  }

  void CmdVkDraw(std::uint32_t vertex_count, std::uint32_t instance_count,
                 std::uint32_t first_vertex, std::uint32_t first_instance) {
    auto& args = *static_cast<ArgsVkDraw*>(WriteCommand(Command::kVkDraw, sizeof(ArgsVkDraw)));
    args.vertex_count = vertex_count;
    args.instance_count = instance_count;
    args.first_vertex = first_vertex;
    args.first_instance = first_instance;
  }

  // Five 32-bit values make 20 bytes, stored as 3 words. The draw uses the state as it stands at
  // this point of the stream, so the pipeline, index buffer and other bindings must be recorded
  // before it.
  void CmdVkDrawIndexed(std::uint32_t index_count, std::uint32_t instance_count,
                        std::uint32_t first_index, std::int32_t vertex_offset,
                        std::uint32_t first_instance) {
    auto& args = *static_cast<ArgsVkDrawIndexed*>(
        WriteCommand(Command::kVkDrawIndexed, sizeof(ArgsVkDrawIndexed)));
    args.index_count = index_count;
    args.instance_count = instance_count;
    args.first_index = first_index;
    args.vertex_offset = vertex_offset;
    args.first_instance = first_instance;
  }

  void CmdVkEndQuery(VkQueryPool query_pool, std::uint32_t query) {
    auto& args =
        *static_cast<ArgsVkEndQuery*>(WriteCommand(Command::kVkEndQuery, sizeof(ArgsVkEndQuery)));
    args.query_pool = query_pool;
    args.query = query;
  }

  // A lone header word: the id 17 with an argument size of 0. The pointer from WriteCommand is
  // dropped, as there is nothing to write.
  void CmdVkEndRenderPass() { WriteCommand(Command::kVkEndRenderPass, 0); }

  // The info's own pNext is not recorded; the attachments are, whole.
  void CmdVkBeginRendering(const VkRenderingInfo* rendering_info);

  // Like the end of a render pass, a single header word, here with the id 19. It closes what
  // CmdVkBeginRendering opened.
  void CmdVkEndRendering() { WriteCommand(Command::kVkEndRendering, 0); }

  // The barrier takes effect at its place in the stream: record it after the commands whose writes
  // it covers and before those that depend on them.
  void CmdVkPipelineBarrier(VkPipelineStageFlags src_stage_mask,
                            VkPipelineStageFlags dst_stage_mask,
                            VkDependencyFlags dependency_flags,
                            std::uint32_t memory_barrier_count,
                            const VkMemoryBarrier* memory_barriers,
                            std::uint32_t buffer_memory_barrier_count,
                            const VkBufferMemoryBarrier* buffer_memory_barriers,
                            std::uint32_t image_memory_barrier_count,
                            const VkImageMemoryBarrier* image_memory_barriers);

  // Copies the values into the stream, so the caller's memory may change right after the call.
  // offset and size are in bytes, and Vulkan requires both to be multiples of 4.
  void CmdVkPushConstants(VkPipelineLayout layout, VkShaderStageFlags stage_flags,
                          std::uint32_t offset, std::uint32_t size, const void* values) {
    // The size is not rounded here; WriteCommand rounds up to a whole word and leaves the rest
    // zero.
    auto* args = static_cast<ArgsVkPushConstants*>(
        WriteCommand(Command::kVkPushConstants, sizeof(ArgsVkPushConstants) + size));
    args->layout = layout;
    args->stage_flags = stage_flags;
    args->offset = offset;
    args->size = size;
    if (size) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkPushConstants), values,
                  size);
    }
  }

  // Uniform-buffer descriptors of bindings 0 .. buffer_count - 1.
  void CmdVkPushDescriptorSet(VkPipelineBindPoint pipeline_bind_point, VkPipelineLayout layout,
                              std::uint32_t set, std::uint32_t buffer_count,
                              const VkDescriptorBufferInfo* buffer_infos) {
    // Keep buffer_count within kMaxPushedDescriptors, the limit stated for the replay. The array
    // holds plain buffer, offset and range triples; the descriptor writes that Vulkan wants around
    // them are not stored in it.
    const std::size_t infos_bytes = sizeof(VkDescriptorBufferInfo) * std::size_t(buffer_count);
    auto* args = static_cast<ArgsVkPushDescriptorSet*>(WriteCommand(
        Command::kVkPushDescriptorSet, sizeof(ArgsVkPushDescriptorSet) + infos_bytes));
    args->pipeline_bind_point = pipeline_bind_point;
    args->layout = layout;
    args->set = set;
    args->buffer_count = buffer_count;
    if (infos_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkPushDescriptorSet),
                  buffer_infos, infos_bytes);
    }
  }

  // Queries have to be reset before they are used again, so this belongs earlier in the stream
  // than the begin or timestamp that reuses them.
  void CmdVkResetQueryPool(VkQueryPool query_pool, std::uint32_t first_query,
                           std::uint32_t query_count) {
    auto& args = *static_cast<ArgsVkResetQueryPool*>(
        WriteCommand(Command::kVkResetQueryPool, sizeof(ArgsVkResetQueryPool)));
    args.query_pool = query_pool;
    args.first_query = first_query;
    args.query_count = query_count;
  }

  void CmdVkSetBlendConstants(const float* blend_constants) {
    auto& args = *static_cast<ArgsVkSetBlendConstants*>(
        WriteCommand(Command::kVkSetBlendConstants, sizeof(ArgsVkSetBlendConstants)));
    // The destination is a true array member, so sizeof gives 16 bytes. The caller must supply
    // four floats; a null pointer is not accepted here.
    std::memcpy(args.blend_constants, blend_constants, sizeof(args.blend_constants));
  }

  // The order is constant factor, clamp, slope factor, as in vkCmdSetDepthBias. All three are
  // floats, so swapped arguments would compile without complaint.
  void CmdVkSetDepthBias(float depth_bias_constant_factor, float depth_bias_clamp,
                         float depth_bias_slope_factor) {
    auto& args = *static_cast<ArgsVkSetDepthBias*>(
        WriteCommand(Command::kVkSetDepthBias, sizeof(ArgsVkSetDepthBias)));
    args.depth_bias_constant_factor = depth_bias_constant_factor;
    args.depth_bias_clamp = depth_bias_clamp;
    args.depth_bias_slope_factor = depth_bias_slope_factor;
  }

  // Rectangle i goes to scissor first_scissor + i. One rectangle makes 8 + 16 = 24 bytes, or 3
  // argument words.
  void CmdVkSetScissor(std::uint32_t first_scissor, std::uint32_t scissor_count,
                       const VkRect2D* scissors) {
    const std::size_t scissors_bytes = sizeof(VkRect2D) * std::size_t(scissor_count);
    auto* args = static_cast<ArgsVkSetScissor*>(
        WriteCommand(Command::kVkSetScissor, sizeof(ArgsVkSetScissor) + scissors_bytes));
    args->first_scissor = first_scissor;
    args->scissor_count = scissor_count;
    if (scissors_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkSetScissor), scissors,
                  scissors_bytes);
    }
  }

  // The three stencil setters differ in nothing but the id they pass on. face_mask chooses the
  // front face, the back face or both, so different values per face take two commands.
  void CmdVkSetStencilCompareMask(VkStencilFaceFlags face_mask, std::uint32_t compare_mask) {
    SetStencilMaskReference(Command::kVkSetStencilCompareMask, face_mask, compare_mask);
  }
  void CmdVkSetStencilReference(VkStencilFaceFlags face_mask, std::uint32_t reference) {
    SetStencilMaskReference(Command::kVkSetStencilReference, face_mask, reference);
  }
  void CmdVkSetStencilWriteMask(VkStencilFaceFlags face_mask, std::uint32_t write_mask) {
    SetStencilMaskReference(Command::kVkSetStencilWriteMask, face_mask, write_mask);
  }

  // Same scheme as the scissors with 24-byte elements: one viewport makes 8 + 24 = 32 bytes, or 4
  // argument words.
  void CmdVkSetViewport(std::uint32_t first_viewport, std::uint32_t viewport_count,
                        const VkViewport* viewports) {
    const std::size_t viewports_bytes = sizeof(VkViewport) * std::size_t(viewport_count);
    auto* args = static_cast<ArgsVkSetViewport*>(
        WriteCommand(Command::kVkSetViewport, sizeof(ArgsVkSetViewport) + viewports_bytes));
    args->first_viewport = first_viewport;
    args->viewport_count = viewport_count;
    if (viewports_bytes) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(args) + sizeof(ArgsVkSetViewport), viewports,
                  viewports_bytes);
    }
  }

  // The time is taken when the GPU reaches this command in the replay, after earlier commands have
  // passed pipeline_stage. It does not measure when the command was recorded.
  void CmdVkWriteTimestamp(VkPipelineStageFlagBits pipeline_stage, VkQueryPool query_pool,
                           std::uint32_t query) {
    auto& args = *static_cast<ArgsVkWriteTimestamp*>(
        WriteCommand(Command::kVkWriteTimestamp, sizeof(ArgsVkWriteTimestamp)));
    args.pipeline_stage = pipeline_stage;
    args.query_pool = query_pool;
    args.query = query;
  }

 private:
  // Writes the shared head under the id it is given. Pass it one of the three stencil ids only, as
  // the replay reads the arguments according to the id.
  void SetStencilMaskReference(Command command, VkStencilFaceFlags face_mask,
                               std::uint32_t value) {
    auto& args = *static_cast<ArgsStencilMaskReference*>(
        WriteCommand(command, sizeof(ArgsStencilMaskReference)));
    args.face_mask = face_mask;
    args.value = value;
  }

  // Not owned; the processor must outlive this object, because the Execute overload without entry
  // points reaches the device through it.
  const VulkanCommandProcessor& command_processor_;
  // Holds records back to back, with no separate index or command count. A reader starts at word 0
  // and steps from a header at word i to the next at i + 1 + (header >> 32), so one wrong size
  // would throw off all that follows.
  CommandWords command_stream_;
};

// The layouts other recorders (the native rendering interface) write
// directly: pinned here.
#define QEL_DCB_OFFSET(type, field, offset) \
  static_assert(offsetof(DeferredCommandBuffer::type, field) == (offset), #type "::" #field)
// If one of these assertions fails, a recorder that writes by fixed offsets would no longer match
// the replay. Change the structure and those recorders together, not just the number here.
QEL_DCB_OFFSET(ArgsVkBeginRenderPass, framebuffer, 8);
QEL_DCB_OFFSET(ArgsVkBeginRenderPass, render_area, 16);
QEL_DCB_OFFSET(ArgsVkBeginRenderPass, clear_value_count, 32);
QEL_DCB_OFFSET(ArgsVkBeginRenderPass, contents, 36);
// Fixes more than the size: the variable array starts right at sizeof of the head, so this is also
// the offset of the first clear value.
static_assert(sizeof(DeferredCommandBuffer::ArgsVkBeginRenderPass) == 40);
QEL_DCB_OFFSET(ArgsVkBeginQuery, query, 8);
QEL_DCB_OFFSET(ArgsVkBeginQuery, flags, 12);
QEL_DCB_OFFSET(ArgsVkBindDescriptorSets, layout, 8);
QEL_DCB_OFFSET(ArgsVkBindDescriptorSets, first_set, 16);
QEL_DCB_OFFSET(ArgsVkBindDescriptorSets, descriptor_set_count, 20);
QEL_DCB_OFFSET(ArgsVkBindDescriptorSets, dynamic_offset_count, 24);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkBindDescriptorSets) == 32);
QEL_DCB_OFFSET(ArgsVkBindIndexBuffer, offset, 8);
QEL_DCB_OFFSET(ArgsVkBindIndexBuffer, index_type, 16);
QEL_DCB_OFFSET(ArgsVkBindPipeline, pipeline, 8);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkBindVertexBuffers) == 8);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkClearAttachments) == 8);
// Element sizes matter as much as head sizes, since the second array begins after the whole first
// one.
static_assert(sizeof(VkClearAttachment) == 24 && sizeof(VkClearRect) == 24);
QEL_DCB_OFFSET(ArgsVkClearColorImage, image_layout, 8);
QEL_DCB_OFFSET(ArgsVkClearColorImage, color, 12);
QEL_DCB_OFFSET(ArgsVkClearColorImage, range_count, 28);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkClearColorImage) == 32);
// Not a multiple of 8, so an odd number of ranges leaves 4 bytes of padding in the last word: one
// range after the 32-byte colour head ends at 52 of 56 bytes.
static_assert(sizeof(VkImageSubresourceRange) == 20);
QEL_DCB_OFFSET(ArgsVkClearDepthStencilImage, depth_stencil, 12);
QEL_DCB_OFFSET(ArgsVkClearDepthStencilImage, range_count, 20);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkClearDepthStencilImage) == 24);
QEL_DCB_OFFSET(ArgsVkCopyBuffer, region_count, 16);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkCopyBuffer) == 24 && sizeof(VkBufferCopy) == 24);
QEL_DCB_OFFSET(ArgsVkCopyBufferToImage, dst_image_layout, 16);
QEL_DCB_OFFSET(ArgsVkCopyBufferToImage, region_count, 20);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkCopyBufferToImage) == 24);
static_assert(sizeof(VkBufferImageCopy) == 56);
QEL_DCB_OFFSET(ArgsVkCopyImageToBuffer, src_image_layout, 8);
QEL_DCB_OFFSET(ArgsVkCopyImageToBuffer, dst_buffer, 16);
QEL_DCB_OFFSET(ArgsVkCopyImageToBuffer, region_count, 24);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkCopyImageToBuffer) == 32);
QEL_DCB_OFFSET(ArgsVkCopyQueryPoolResults, first_query, 8);
QEL_DCB_OFFSET(ArgsVkCopyQueryPoolResults, query_count, 12);
QEL_DCB_OFFSET(ArgsVkCopyQueryPoolResults, dst_buffer, 16);
QEL_DCB_OFFSET(ArgsVkCopyQueryPoolResults, dst_offset, 24);
QEL_DCB_OFFSET(ArgsVkCopyQueryPoolResults, stride, 32);
QEL_DCB_OFFSET(ArgsVkCopyQueryPoolResults, flags, 40);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkDispatch) == 12);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkDraw) == 16);
QEL_DCB_OFFSET(ArgsVkDrawIndexed, vertex_offset, 12);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkDrawIndexed) == 20);
QEL_DCB_OFFSET(ArgsVkEndQuery, query, 8);
QEL_DCB_OFFSET(ArgsVkBeginRendering, render_area, 4);
QEL_DCB_OFFSET(ArgsVkBeginRendering, layer_count, 20);
QEL_DCB_OFFSET(ArgsVkBeginRendering, view_mask, 24);
QEL_DCB_OFFSET(ArgsVkBeginRendering, color_attachment_count, 28);
QEL_DCB_OFFSET(ArgsVkBeginRendering, has_depth_attachment, 32);
QEL_DCB_OFFSET(ArgsVkBeginRendering, has_stencil_attachment, 33);
// The fields end at byte 34 and the structure at 36; the rounded value is (36 + 7) & ~7 = 40.
static_assert(DeferredCommandBuffer::kBeginRenderingAttachmentsOffset == 40);
static_assert(sizeof(VkRenderingAttachmentInfo) == 72);
QEL_DCB_OFFSET(ArgsVkPipelineBarrier, dst_stage_mask, 4);
QEL_DCB_OFFSET(ArgsVkPipelineBarrier, dependency_flags, 8);
QEL_DCB_OFFSET(ArgsVkPipelineBarrier, memory_barrier_count, 12);
QEL_DCB_OFFSET(ArgsVkPipelineBarrier, buffer_memory_barrier_count, 16);
QEL_DCB_OFFSET(ArgsVkPipelineBarrier, image_memory_barrier_count, 20);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkPipelineBarrier) == 24);
// Each of these begins with sType and a pNext pointer, so the sizes hold only with 64-bit
// pointers. A 32-bit build would stop here.
static_assert(sizeof(VkMemoryBarrier) == 24 && sizeof(VkBufferMemoryBarrier) == 56 &&
              sizeof(VkImageMemoryBarrier) == 72);
QEL_DCB_OFFSET(ArgsVkPushConstants, stage_flags, 8);
QEL_DCB_OFFSET(ArgsVkPushConstants, offset, 12);
QEL_DCB_OFFSET(ArgsVkPushConstants, size, 16);
// The last field ends at byte 20, but the constants start at 24, after the padding at the end of
// the structure. A recorder that placed them straight after size would be 4 bytes off.
static_assert(sizeof(DeferredCommandBuffer::ArgsVkPushConstants) == 24);
QEL_DCB_OFFSET(ArgsVkPushDescriptorSet, layout, 8);
QEL_DCB_OFFSET(ArgsVkPushDescriptorSet, set, 16);
QEL_DCB_OFFSET(ArgsVkPushDescriptorSet, buffer_count, 20);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkPushDescriptorSet) == 24);
static_assert(sizeof(VkDescriptorBufferInfo) == 24);
QEL_DCB_OFFSET(ArgsVkResetQueryPool, first_query, 8);
QEL_DCB_OFFSET(ArgsVkResetQueryPool, query_count, 12);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkSetBlendConstants) == 16);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkSetDepthBias) == 12);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkSetScissor) == 8 && sizeof(VkRect2D) == 16);
static_assert(sizeof(DeferredCommandBuffer::ArgsStencilMaskReference) == 8);
static_assert(sizeof(DeferredCommandBuffer::ArgsVkSetViewport) == 8 && sizeof(VkViewport) == 24);
QEL_DCB_OFFSET(ArgsVkWriteTimestamp, query_pool, 8);
// The gap between the 4-byte stage and the pool at byte 8 is padding, as in the other heads that
// begin with a 32-bit field followed by a handle.
QEL_DCB_OFFSET(ArgsVkWriteTimestamp, query, 16);
#undef QEL_DCB_OFFSET

}  // namespace qel::graphics::vulkan
