// The deferred command buffer: the words each command records and what the
// replay hands the Vulkan entry points, through a table of recording entry
// points in place of a device.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"

namespace {

using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::graphics::vulkan::VulkanGraphicsSystem;
using Functions = qel::ui::vulkan::VulkanDevice::Functions;
using Command = DeferredCommandBuffer::Command;

// One replayed call: its name and the values the test checks.
struct Replayed {
  // Entry point name without its vkCmd prefix, so a mismatch prints which call was replayed.
  std::string name;
  // Handles, enums, counts and float bit patterns, all widened to 64 bits so that one vector
  // comparison covers calls with quite different parameter lists.
  std::vector<std::uint64_t> values;
  bool operator==(const Replayed&) const = default;
};
// The log shared by the entry points and the tests. It has to be global: the entry points are
// plain function pointers made from lambdas without captures, so they have no other way to reach a
// test's state. Calls are appended in replay order, and a test clears the log before the Execute
// it wants to look at.
std::vector<Replayed> g_replayed;

// Turns a handle or a plain pointer into a number for the log. A null gives 0, which is how the
// expectations check for null pointers and null handles.
template <typename T>
std::uint64_t H(T handle) {
  return reinterpret_cast<std::uint64_t>(handle);
}
// The reverse of H. The result is a made-up handle that is only stored and compared, never
// dereferenced, so any distinct small number will do.
template <typename T>
T MakeHandle(std::uint64_t value) {
  return reinterpret_cast<T>(value);
}
// Gives the bit pattern of a float, zero-extended to 64 bits, so floats are compared exactly and
// can sit beside integers: 1.0f becomes 0x3F800000. The copy goes through memcpy because reading a
// float through an integer pointer would break the aliasing rules.
std::uint64_t F(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}
// A recognisable fake. The recording entry points compare it and do nothing else with it.
const VkCommandBuffer kCommandBuffer = MakeHandle<VkCommandBuffer>(0xCB);

// Common end of the recording entry points. The check is an EXPECT, so a wrong command buffer is
// reported by name and the call is still logged for the later comparison.
void Record(const char* name, VkCommandBuffer command_buffer, std::vector<std::uint64_t> values) {
  // Every replayed call goes to the command buffer given to Execute.
  EXPECT_EQ(command_buffer, kCommandBuffer) << name;
  g_replayed.push_back({name, std::move(values)});
}

// Builds the table passed to Execute in place of a device's. Each entry reads through its pointers
// during the call and keeps only numbers, because the arrays it is given may not outlive the call.
// For larger structures it samples a few fields, not all of them.
Functions RecordingFunctions() {
  Functions f;
  f.vkCmdBeginRenderPass = [](VkCommandBuffer cb, const VkRenderPassBeginInfo* info,
                              VkSubpassContents contents) {
    // Offset x and extent height are the first and last fields of the render area, so {{5, 6}, {7,
    // 8}} logs 5 and 8. The explicit cast on the offset is needed because braces reject an
    // implicit conversion from signed to unsigned.
    std::vector<std::uint64_t> v = {info->sType,
                                    H(info->pNext),
                                    H(info->renderPass),
                                    H(info->framebuffer),
                                    std::uint64_t(info->renderArea.offset.x),
                                    info->renderArea.extent.height,
                                    info->clearValueCount,
                                    contents};
    // One word for each clear value is enough to show that the array arrived whole and in order.
    for (std::uint32_t i = 0; i < info->clearValueCount; ++i) {
      v.push_back(info->pClearValues[i].color.uint32[0]);
    }
    // With no clear values the pointer itself is logged, so an expectation can insist on null and
    // not just on a count of zero.
    if (!info->clearValueCount) v.push_back(H(info->pClearValues));
    Record("BeginRenderPass", cb, v);
  };
  f.vkCmdBeginQuery = [](VkCommandBuffer cb, VkQueryPool pool, std::uint32_t query,
                         VkQueryControlFlags flags) {
    Record("BeginQuery", cb, {H(pool), query, flags});
  };
  f.vkCmdBindDescriptorSets = [](VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                                 VkPipelineLayout layout, std::uint32_t first_set,
                                 std::uint32_t set_count, const VkDescriptorSet* sets,
                                 std::uint32_t offset_count, const std::uint32_t* offsets) {
    // The sets come before the offset count, as in the parameter list. Two sets and one offset of
    // 256 log as 0, 0x70, 1, 2, 0x51, 0x52, 1, 256.
    std::vector<std::uint64_t> v = {bind_point, H(layout), first_set, set_count};
    for (std::uint32_t i = 0; i < set_count; ++i) v.push_back(H(sets[i]));
    v.push_back(offset_count);
    for (std::uint32_t i = 0; i < offset_count; ++i) v.push_back(offsets[i]);
    // As with the clear values, an empty offset array logs its pointer so that null can be told
    // from a leftover address.
    if (!offset_count) v.push_back(H(offsets));
    Record("BindDescriptorSets", cb, v);
  };
  f.vkCmdBindIndexBuffer = [](VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                              VkIndexType type) {
    Record("BindIndexBuffer", cb, {H(buffer), offset, std::uint64_t(type)});
  };
  f.vkCmdBindPipeline = [](VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                           VkPipeline pipeline) {
    Record("BindPipeline", cb, {bind_point, H(pipeline)});
  };
  f.vkCmdBindVertexBuffers = [](VkCommandBuffer cb, std::uint32_t first, std::uint32_t count,
                                const VkBuffer* buffers, const VkDeviceSize* offsets) {
    // Buffers and offsets arrive as two arrays but are logged in pairs, so an offset array read
    // from the wrong place shows up next to its buffer.
    std::vector<std::uint64_t> v = {first, count};
    for (std::uint32_t i = 0; i < count; ++i) {
      v.push_back(H(buffers[i]));
      v.push_back(offsets[i]);
    }
    Record("BindVertexBuffers", cb, v);
  };
  f.vkCmdClearAttachments = [](VkCommandBuffer cb, std::uint32_t attachment_count,
                               const VkClearAttachment* attachments, std::uint32_t rect_count,
                               const VkClearRect* rects) {
    // Both counts come first, then one field per attachment and one per rectangle. The two arrays
    // have different element sizes, so a wrong start for the second one would spoil the layer
    // counts.
    std::vector<std::uint64_t> v = {attachment_count, rect_count};
    for (std::uint32_t i = 0; i < attachment_count; ++i) v.push_back(attachments[i].colorAttachment);
    for (std::uint32_t i = 0; i < rect_count; ++i) v.push_back(rects[i].layerCount);
    Record("ClearAttachments", cb, v);
  };
  f.vkCmdClearColorImage = [](VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                              const VkClearColorValue* color, std::uint32_t range_count,
                              const VkImageSubresourceRange* ranges) {
    // The last of the four colour words is logged, since a colour copied short would lose that one
    // first. The first range is read without looking at the count, so a caller must pass at least
    // one.
    Record("ClearColorImage", cb,
           {H(image), std::uint64_t(layout), color->uint32[3], range_count, ranges[0].levelCount});
  };
  f.vkCmdClearDepthStencilImage = [](VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                     const VkClearDepthStencilValue* value,
                                     std::uint32_t range_count,
                                     const VkImageSubresourceRange* ranges) {
    // The depth goes through F, since a plain conversion to an integer would turn 0.5 into 0.
    Record("ClearDepthStencilImage", cb,
           {H(image), std::uint64_t(layout), F(value->depth), value->stencil, range_count,
            ranges[0].aspectMask});
  };
  f.vkCmdCopyBuffer = [](VkCommandBuffer cb, VkBuffer src, VkBuffer dst, std::uint32_t count,
                         const VkBufferCopy* regions) {
    Record("CopyBuffer", cb, {H(src), H(dst), count, regions[0].size});
  };
  f.vkCmdCopyBufferToImage = [](VkCommandBuffer cb, VkBuffer src, VkImage dst,
                                VkImageLayout layout, std::uint32_t count,
                                const VkBufferImageCopy* regions) {
    // The extent's depth is the last field of the 56-byte region, so it also shows that the region
    // was copied to its end.
    Record("CopyBufferToImage", cb,
           {H(src), H(dst), std::uint64_t(layout), count, regions[0].imageExtent.depth});
  };
  f.vkCmdCopyImageToBuffer = [](VkCommandBuffer cb, VkImage src, VkImageLayout layout,
                                VkBuffer dst, std::uint32_t count,
                                const VkBufferImageCopy* regions) {
    Record("CopyImageToBuffer", cb,
           {H(src), std::uint64_t(layout), H(dst), count, regions[0].bufferRowLength});
  };
  f.vkCmdCopyQueryPoolResults = [](VkCommandBuffer cb, VkQueryPool pool, std::uint32_t first,
                                   std::uint32_t count, VkBuffer dst, VkDeviceSize offset,
                                   VkDeviceSize stride, VkQueryResultFlags flags) {
    Record("CopyQueryPoolResults", cb, {H(pool), first, count, H(dst), offset, stride, flags});
  };
  f.vkCmdDispatch = [](VkCommandBuffer cb, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    Record("Dispatch", cb, {x, y, z});
  };
  f.vkCmdDraw = [](VkCommandBuffer cb, std::uint32_t vertices, std::uint32_t instances,
                   std::uint32_t first_vertex, std::uint32_t first_instance) {
    Record("Draw", cb, {vertices, instances, first_vertex, first_instance});
  };
  f.vkCmdDrawIndexed = [](VkCommandBuffer cb, std::uint32_t indices, std::uint32_t instances,
                          std::uint32_t first_index, std::int32_t vertex_offset,
                          std::uint32_t first_instance) {
    // The vertex offset is signed and is sign-extended before it becomes unsigned: -4 logs as
    // 0xFFFFFFFFFFFFFFFC, and the expected row is built by the same conversion.
    Record("DrawIndexed", cb,
           {indices, instances, first_index, std::uint64_t(std::int64_t(vertex_offset)),
            first_instance});
  };
  f.vkCmdEndQuery = [](VkCommandBuffer cb, VkQueryPool pool, std::uint32_t query) {
    Record("EndQuery", cb, {H(pool), query});
  };
  // With no parameters there is nothing to log but the name; the command buffer is still checked
  // in Record.
  f.vkCmdEndRenderPass = [](VkCommandBuffer cb) { Record("EndRenderPass", cb, {}); };
  f.vkCmdBeginRendering = [](VkCommandBuffer cb, const VkRenderingInfo* info) {
    // The stencil attachment is logged as a pointer, not as a view, because the test expects it to
    // be null after replay. The colour views follow in order and the depth view comes last.
    std::vector<std::uint64_t> v = {info->sType,      H(info->pNext),        info->flags,
                                    info->layerCount, info->viewMask,        info->colorAttachmentCount,
                                    H(info->pStencilAttachment)};
    for (std::uint32_t i = 0; i < info->colorAttachmentCount; ++i) {
      v.push_back(H(info->pColorAttachments[i].imageView));
    }
    // A missing depth attachment logs 0, the same value as an attachment with a null view.
    v.push_back(info->pDepthAttachment ? H(info->pDepthAttachment->imageView) : 0);
    Record("BeginRendering", cb, v);
  };
  f.vkCmdEndRendering = [](VkCommandBuffer cb) { Record("EndRendering", cb, {}); };
  f.vkCmdPipelineBarrier = [](VkCommandBuffer cb, VkPipelineStageFlags src,
                              VkPipelineStageFlags dst, VkDependencyFlags dependency,
                              std::uint32_t memory_count, const VkMemoryBarrier* memory,
                              std::uint32_t buffer_count, const VkBufferMemoryBarrier* buffers,
                              std::uint32_t image_count, const VkImageMemoryBarrier* images) {
    // The memory and buffer barrier arrays are logged by address and never read. For image-only
    // barriers both must be null, so a replay that passes a pointer with a count of zero fails the
    // comparison.
    std::vector<std::uint64_t> v = {src, dst, dependency, memory_count, buffer_count, image_count,
                                    H(memory), H(buffers)};
    for (std::uint32_t i = 0; i < image_count; ++i) v.push_back(H(images[i].image));
    Record("PipelineBarrier", cb, v);
  };
  f.vkCmdPushConstants = [](VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages,
                            std::uint32_t offset, std::uint32_t size, const void* values) {
    // Only the first word of the block is logged. It is copied out bytewise because the pointer is
    // untyped, and the size must be at least 4.
    std::uint32_t first;
    std::memcpy(&first, values, 4);
    Record("PushConstants", cb, {H(layout), stages, offset, size, first});
  };
  f.vkCmdPushDescriptorSetKHR = [](VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                                   VkPipelineLayout layout, std::uint32_t set,
                                   std::uint32_t count, const VkWriteDescriptorSet* writes) {
    std::vector<std::uint64_t> v = {bind_point, H(layout), set, count};
    for (std::uint32_t i = 0; i < count; ++i) {
      // The recording method takes only buffer infos, so these write structures are put together
      // by the replay. That is why the type, the null destination set, the binding and the
      // descriptor type are checked beside the buffer.
      const VkWriteDescriptorSet& w = writes[i];
      v.push_back(w.sType);
      v.push_back(H(w.dstSet));
      v.push_back(w.dstBinding);
      v.push_back(w.descriptorType);
      v.push_back(H(w.pBufferInfo->buffer));
    }
    Record("PushDescriptorSet", cb, v);
  };
  f.vkCmdResetQueryPool = [](VkCommandBuffer cb, VkQueryPool pool, std::uint32_t first,
                             std::uint32_t count) {
    Record("ResetQueryPool", cb, {H(pool), first, count});
  };
  f.vkCmdSetBlendConstants = [](VkCommandBuffer cb, const float constants[4]) {
    // First and last of the four constants, enough to notice a shifted or shortened copy.
    Record("SetBlendConstants", cb, {F(constants[0]), F(constants[3])});
  };
  f.vkCmdSetDepthBias = [](VkCommandBuffer cb, float constant, float clamp, float slope) {
    Record("SetDepthBias", cb, {F(constant), F(clamp), F(slope)});
  };
  f.vkCmdSetScissor = [](VkCommandBuffer cb, std::uint32_t first, std::uint32_t count,
                         const VkRect2D* scissors) {
    // The last scissor is logged, so with two of them the array must be intact up to its second
    // element. A count of zero would index before the array.
    Record("SetScissor", cb, {first, count, scissors[count - 1].extent.width});
  };
  f.vkCmdSetStencilCompareMask = [](VkCommandBuffer cb, VkStencilFaceFlags faces,
                                    std::uint32_t mask) {
    Record("SetStencilCompareMask", cb, {faces, mask});
  };
  f.vkCmdSetStencilReference = [](VkCommandBuffer cb, VkStencilFaceFlags faces,
                                  std::uint32_t reference) {
    Record("SetStencilReference", cb, {faces, reference});
  };
  f.vkCmdSetStencilWriteMask = [](VkCommandBuffer cb, VkStencilFaceFlags faces,
                                  std::uint32_t mask) {
    Record("SetStencilWriteMask", cb, {faces, mask});
  };
  f.vkCmdSetViewport = [](VkCommandBuffer cb, std::uint32_t first, std::uint32_t count,
                          const VkViewport* viewports) {
    // The maximum depth is the last of a viewport's six floats.
    Record("SetViewport", cb, {first, count, F(viewports[0].maxDepth)});
  };
  f.vkCmdWriteTimestamp = [](VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkQueryPool pool,
                             std::uint32_t query) {
    Record("WriteTimestamp", cb, {std::uint64_t(stage), H(pool), query});
  };
  return f;
}

// A processor to own the recorder; nothing of it is set up.
class DeferredCommandBufferTest : public testing::Test {
 protected:
  // The log is global, so without this a test would start with the calls replayed by the one
  // before it.
  void SetUp() override { g_replayed.clear(); }

  // The order of these three members matters. The processor is given the address of the graphics
  // system and the buffer is given the processor, so each must be constructed before the next;
  // destruction then runs the other way round.
  VulkanGraphicsSystem graphics_system_;
  VulkanCommandProcessor command_processor_{&graphics_system_, nullptr};
  // The size is in bytes: 4096 bytes are 512 words of 8 bytes.
  DeferredCommandBuffer buffer_{command_processor_, 4096};
};

// The initial size is given in bytes while the capacity is counted in 8-byte words, and a part of
// a word is dropped.
TEST_F(DeferredCommandBufferTest, ReservesTheInitialSize) {
  // At least and not exactly, since the storage may reserve more than it was asked for.
  EXPECT_GE(buffer_.capacity_words(), 512u);
  // 7 / 8 rounds down to 0 words, so the buffer starts with no storage at all, which must be a
  // valid state.
  DeferredCommandBuffer small(command_processor_, 7);
  EXPECT_EQ(small.capacity_words(), 0u);
  EXPECT_TRUE(small.empty());
  // The processor's own: 1 MiB.
  EXPECT_GE(command_processor_.deferred_command_buffer().capacity_words(), 131072u);
}

// Runs each command through the same steps from a table: record it alone, check the stream length
// and the header word, replay it, compare the logged call. The commands are then recorded again
// into a second buffer and replayed as one stream, which shows that the replay steps correctly
// from one command to the next.
TEST_F(DeferredCommandBufferTest, EveryCommandRecordsItsWordsAndReplaysItsCall) {
  // The inputs below use values that differ from their neighbours where the log samples them, so a
  // field read from the wrong offset is unlikely to match by chance.
  const VkClearValue clear_values[2] = {{.color = {.uint32 = {7, 0, 0, 0}}},
                                        {.color = {.uint32 = {9, 0, 0, 0}}}};
  const VkDescriptorSet sets[2] = {MakeHandle<VkDescriptorSet>(0x51), MakeHandle<VkDescriptorSet>(0x52)};
  const std::uint32_t dynamic_offsets[1] = {256};
  const VkBuffer vertex_buffers[2] = {MakeHandle<VkBuffer>(0xB1), MakeHandle<VkBuffer>(0xB2)};
  const VkDeviceSize vertex_offsets[2] = {16, 32};
  VkClearAttachment clear_attachments[1] = {};
  clear_attachments[0].colorAttachment = 3;
  VkClearRect clear_rects[2] = {};
  clear_rects[0].layerCount = 1;
  clear_rects[1].layerCount = 2;
  const VkClearColorValue clear_color = {.uint32 = {1, 2, 3, 4}};
  // Five mip levels: the level count is the field logged for this range.
  VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 5, 0, 1};
  const VkClearDepthStencilValue depth_stencil = {0.5f, 17};
  VkImageSubresourceRange depth_range = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  const VkBufferCopy buffer_copy = {0, 64, 4096};
  VkBufferImageCopy image_copy = {};
  image_copy.bufferRowLength = 128;
  image_copy.imageExtent = {4, 4, 1};
  // Two colours and a depth attachment of 72 bytes each follow a fixed part of 40 bytes: 40 + 3 *
  // 72 = 256 bytes, the 32 words expected in the begin rendering row.
  VkRenderingAttachmentInfo colors[2] = {};
  colors[0].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  colors[0].imageView = MakeHandle<VkImageView>(0xC0);
  colors[1] = colors[0];
  colors[1].imageView = MakeHandle<VkImageView>(0xC1);
  VkRenderingAttachmentInfo depth = colors[0];
  depth.imageView = MakeHandle<VkImageView>(0xD0);
  VkRenderingInfo rendering = {};
  rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  rendering.layerCount = 1;
  rendering.viewMask = 0;
  rendering.colorAttachmentCount = 2;
  rendering.pColorAttachments = colors;
  rendering.pDepthAttachment = &depth;
  VkImageMemoryBarrier image_barrier = {};
  image_barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  image_barrier.image = MakeHandle<VkImage>(0x1A);
  const std::uint32_t push_values[3] = {0xABCD, 2, 3};
  // Ten buffers, two more than the eight the replay is expected to push. Their handles run from
  // 0x100 to 0x109, so the handle tells which element was used.
  VkDescriptorBufferInfo push_buffers[10];
  for (std::uint32_t i = 0; i < 10; ++i) {
    push_buffers[i] = {MakeHandle<VkBuffer>(0x100 + i), 0, 256};
  }
  const float blend[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  const VkRect2D scissors[2] = {{{0, 0}, {10, 10}}, {{0, 0}, {20, 20}}};
  const VkViewport viewport = {0, 0, 64, 32, 0.0f, 1.0f};
  const VkRenderPassBeginInfo begin_render_pass = {
      VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, MakeHandle<VkRenderPass>(0xE1),
      MakeHandle<VkFramebuffer>(0xF1), {{5, 6}, {7, 8}}, 2, clear_values};

  const VkQueryPool pool = MakeHandle<VkQueryPool>(0x90);
  const VkPipelineLayout layout = MakeHandle<VkPipelineLayout>(0x70);
  // One command of the table: how to record it and what must come out.
  struct Row {
    const char* name;
    // Takes the buffer as a parameter because each row is recorded twice, once into the fixture's
    // buffer and once into the combined stream.
    std::function<void(DeferredCommandBuffer&)> record;
    Command id;
    // Length of the arguments in 8-byte words, without the header. The sums in the rows are in
    // bytes, and where these do not fill whole words the + 7 before the division rounds up.
    std::size_t argument_words;
    // The expected call. For the descriptor push it is a placeholder that the loop replaces.
    Replayed replayed;
  };
  // Marks the zeros in the expected values that stand for a null pointer or a null handle.
  const std::uint64_t kNull = 0;
  const Row rows[] = {
      {"0 begin render pass", [&](auto& b) { b.CmdVkBeginRenderPass(&begin_render_pass, VK_SUBPASS_CONTENTS_INLINE); },
       Command::kVkBeginRenderPass, (40 + 32) / 8,
       {"BeginRenderPass", {43, kNull, 0xE1, 0xF1, 5, 8, 2, 0, 7, 9}}},
      {"1 begin query", [&](auto& b) { b.CmdVkBeginQuery(pool, 3, VK_QUERY_CONTROL_PRECISE_BIT); },
       Command::kVkBeginQuery, 2, {"BeginQuery", {0x90, 3, 1}}},
      {"2 bind descriptor sets", [&](auto& b) {
         // 32 fixed bytes, two 8-byte sets and one 4-byte offset make 52 bytes, which round up to
         // 7 words.
         b.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 2, sets, 1, dynamic_offsets);
       },
       Command::kVkBindDescriptorSets, (32 + 16 + 4 + 7) / 8,
       {"BindDescriptorSets", {0, 0x70, 1, 2, 0x51, 0x52, 1, 256}}},
      {"3 bind index buffer", [&](auto& b) { b.CmdVkBindIndexBuffer(vertex_buffers[0], 48, VK_INDEX_TYPE_UINT32); },
       Command::kVkBindIndexBuffer, 3, {"BindIndexBuffer", {0xB1, 48, 1}}},
      {"4 bind pipeline", [&](auto& b) {
         b.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_COMPUTE, MakeHandle<VkPipeline>(0x77));
       },
       Command::kVkBindPipeline, 2, {"BindPipeline", {1, 0x77}}},
      {"5 bind vertex buffers", [&](auto& b) { b.CmdVkBindVertexBuffers(2, 2, vertex_buffers, vertex_offsets); },
       Command::kVkBindVertexBuffers, 1 + 2 + 2, {"BindVertexBuffers", {2, 2, 0xB1, 16, 0xB2, 32}}},
      {"6 clear attachments", [&](auto& b) { b.CmdVkClearAttachments(1, clear_attachments, 2, clear_rects); },
       Command::kVkClearAttachments, (8 + 24 + 48) / 8, {"ClearAttachments", {1, 2, 3, 1, 2}}},
      {"7 clear color image", [&](auto& b) {
         // 32 fixed bytes and one 20-byte range make 52 bytes, again 7 words.
         b.CmdVkClearColorImage(MakeHandle<VkImage>(0x1A), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear_color, 1, &range);
       },
       Command::kVkClearColorImage, (32 + 20 + 7) / 8, {"ClearColorImage", {0x1A, 7, 4, 1, 5}}},
      {"8 clear depth stencil image", [&](auto& b) {
         // 24 fixed bytes and one 20-byte range make 44 bytes, which round up to 6 words.
         b.CmdVkClearDepthStencilImage(MakeHandle<VkImage>(0x1B), VK_IMAGE_LAYOUT_GENERAL, &depth_stencil, 1, &depth_range);
       },
       Command::kVkClearDepthStencilImage, (24 + 20 + 7) / 8,
       {"ClearDepthStencilImage", {0x1B, 1, F(0.5f), 17, 1, 2}}},
      {"9 copy buffer (48 bytes)", [&](auto& b) { b.CmdVkCopyBuffer(vertex_buffers[0], vertex_buffers[1], 1, &buffer_copy); },
       Command::kVkCopyBuffer, 6, {"CopyBuffer", {0xB1, 0xB2, 1, 4096}}},
      {"10 copy buffer to image", [&](auto& b) {
         // 80 bytes of arguments: 24 fixed and one region of 56.
         b.CmdVkCopyBufferToImage(vertex_buffers[0], MakeHandle<VkImage>(0x1A), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &image_copy);
       },
       Command::kVkCopyBufferToImage, 10, {"CopyBufferToImage", {0xB1, 0x1A, 7, 1, 1}}},
      {"11 copy image to buffer", [&](auto& b) {
         // One word more than the copy in the other direction: 32 fixed bytes before the same
         // 56-byte region.
         b.CmdVkCopyImageToBuffer(MakeHandle<VkImage>(0x1A), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, vertex_buffers[1], 1, &image_copy);
       },
       Command::kVkCopyImageToBuffer, 11, {"CopyImageToBuffer", {0x1A, 6, 0xB2, 1, 128}}},
      {"12 copy query pool results", [&](auto& b) {
         // The values take 44 bytes, so the 6 words include 4 bytes of padding.
         b.CmdVkCopyQueryPoolResults(pool, 4, 5, vertex_buffers[0], 64, 8, VK_QUERY_RESULT_64_BIT);
       },
       Command::kVkCopyQueryPoolResults, 6, {"CopyQueryPoolResults", {0x90, 4, 5, 0xB1, 64, 8, 1}}},
      {"13 dispatch", [&](auto& b) { b.CmdVkDispatch(4, 5, 6); }, Command::kVkDispatch, 2,
       {"Dispatch", {4, 5, 6}}},
      {"14 draw", [&](auto& b) { b.CmdVkDraw(3, 1, 10, 2); }, Command::kVkDraw, 2,
       {"Draw", {3, 1, 10, 2}}},
      {"15 draw indexed", [&](auto& b) { b.CmdVkDrawIndexed(6, 2, 1, -4, 3); }, Command::kVkDrawIndexed, 3,
       {"DrawIndexed", {6, 2, 1, std::uint64_t(std::int64_t(-4)), 3}}},
      {"16 end query", [&](auto& b) { b.CmdVkEndQuery(pool, 3); }, Command::kVkEndQuery, 2,
       {"EndQuery", {0x90, 3}}},
      {"17 end render pass: one word", [&](auto& b) { b.CmdVkEndRenderPass(); },
       Command::kVkEndRenderPass, 0, {"EndRenderPass", {}}},
      {"18 begin rendering: 2 colours and depth, 256 bytes", [&](auto& b) { b.CmdVkBeginRendering(&rendering); },
       Command::kVkBeginRendering, 32,
       {"BeginRendering", {VK_STRUCTURE_TYPE_RENDERING_INFO, kNull, 0, 1, 0, 2, kNull, 0xC0, 0xC1, 0xD0}}},
      {"19 end rendering: one word", [&](auto& b) { b.CmdVkEndRendering(); },
       Command::kVkEndRendering, 0, {"EndRendering", {}}},
      {"20 pipeline barrier, images only", [&](auto& b) {
         // 3 words of fixed arguments and 9 for one image barrier of 72 bytes. The memory and
         // buffer barriers are absent and add nothing.
         b.CmdVkPipelineBarrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                                0, nullptr, 0, nullptr, 1, &image_barrier);
       },
       Command::kVkPipelineBarrier, 3 + 9,
       {"PipelineBarrier", {0x1000, 0x80, 0, 0, 0, 1, kNull, kNull, 0x1A}}},
      {"21 push constants", [&](auto& b) { b.CmdVkPushConstants(layout, VK_SHADER_STAGE_FRAGMENT_BIT, 4, 12, push_values); },
       Command::kVkPushConstants, (24 + 12 + 7) / 8, {"PushConstants", {0x70, 0x10, 4, 12, 0xABCD}}},
      {"22 push of 10 descriptors replays 8", [&](auto& b) {
         // The stream holds all ten buffer infos, 10 * 24 = 240 bytes after the fixed 24, or 33
         // words. The limit of eight shows only in the replayed call.
         b.CmdVkPushDescriptorSet(VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 10, push_buffers);
       },
       Command::kVkPushDescriptorSet, (24 + 240) / 8, {"PushDescriptorSet", {}}},
      {"23 reset query pool", [&](auto& b) { b.CmdVkResetQueryPool(pool, 0, 8); }, Command::kVkResetQueryPool,
       2, {"ResetQueryPool", {0x90, 0, 8}}},
      {"24 blend constants", [&](auto& b) { b.CmdVkSetBlendConstants(blend); },
       Command::kVkSetBlendConstants, 2, {"SetBlendConstants", {F(0.25f), F(1.0f)}}},
      {"25 depth bias: 12 bytes in 2 words", [&](auto& b) { b.CmdVkSetDepthBias(1.5f, 2.5f, 3.5f); },
       Command::kVkSetDepthBias, 2, {"SetDepthBias", {F(1.5f), F(2.5f), F(3.5f)}}},
      {"26 scissor", [&](auto& b) { b.CmdVkSetScissor(0, 2, scissors); }, Command::kVkSetScissor,
       (8 + 32) / 8, {"SetScissor", {0, 2, 20}}},
      {"27 stencil compare mask", [&](auto& b) { b.CmdVkSetStencilCompareMask(VK_STENCIL_FACE_FRONT_BIT, 0x0F); },
       Command::kVkSetStencilCompareMask, 1, {"SetStencilCompareMask", {1, 0x0F}}},
      {"28 stencil reference", [&](auto& b) { b.CmdVkSetStencilReference(VK_STENCIL_FACE_BACK_BIT, 0x80); },
       Command::kVkSetStencilReference, 1, {"SetStencilReference", {2, 0x80}}},
      {"29 stencil write mask", [&](auto& b) { b.CmdVkSetStencilWriteMask(VK_STENCIL_FACE_FRONT_AND_BACK, 0xF0); },
       Command::kVkSetStencilWriteMask, 1, {"SetStencilWriteMask", {3, 0xF0}}},
      {"30 one viewport: 32 bytes", [&](auto& b) { b.CmdVkSetViewport(0, 1, &viewport); },
       Command::kVkSetViewport, 4, {"SetViewport", {0, 1, F(1.0f)}}},
      {"31 write timestamp", [&](auto& b) { b.CmdVkWriteTimestamp(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 6); },
       Command::kVkWriteTimestamp, 3, {"WriteTimestamp", {0x2000, 0x90, 6}}},
  };
  // A command added without a row fails here. Only the number of rows is compared, so a row
  // repeated in place of another would pass this line.
  ASSERT_EQ(std::size(rows), DeferredCommandBuffer::kCommandCount);

  // The push of ten descriptors: eight writes, binding i from buffer i.
  Replayed push_expected = {"PushDescriptorSet", {0, 0x70, 1, 8}};
  for (std::uint64_t i = 0; i < 8; ++i) {
    // Five values for each write, in the order the entry point logs them, so the whole call comes
    // to 4 + 8 * 5 = 44 values.
    push_expected.values.insert(push_expected.values.end(),
                                {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, kNull, i,
                                 VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 0x100 + i});
  }

  const Functions functions = RecordingFunctions();
  std::vector<Replayed> expected_all;
  // Starts from zero bytes, so recording into it must grow the storage while keeping the commands
  // already written.
  DeferredCommandBuffer all(command_processor_, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts this row's header at word 0, where the checks below look for it.
    buffer_.Reset();
    row.record(buffer_);
    const auto& words = buffer_.words();
    // Stops the test on a wrong length, since the next line reads word 0 and would be out of range
    // on an empty stream.
    ASSERT_EQ(words.size(), 1 + row.argument_words);
    // The header holds the command id in its low 32 bits and the number of argument words, itself
    // not counted, in its high 32 bits. An indexed draw has 3 argument words, so its header is its
    // id plus 3 << 32.
    EXPECT_EQ(words[0], std::uint64_t(row.id) | (std::uint64_t(row.argument_words) << 32));
    g_replayed.clear();
    buffer_.Execute(functions, kCommandBuffer);
    const Replayed& expected = row.id == Command::kVkPushDescriptorSet ? push_expected : row.replayed;
    // Exactly one call for each command; it also has to hold before the first log entry is read.
    ASSERT_EQ(g_replayed.size(), 1u);
    EXPECT_EQ(g_replayed[0], expected);
    // Replay does not consume the stream.
    EXPECT_EQ(buffer_.words().size(), 1 + row.argument_words);
    // The same row goes into the combined stream, and its expected call is kept in the same order.
    row.record(all);
    expected_all.push_back(expected);
  }

  // All of them in one stream replay in recording order.
  g_replayed.clear();
  all.Execute(functions, kCommandBuffer);
  EXPECT_EQ(g_replayed, expected_all);
}

// Checks byte positions inside the stream that the replay comparison alone would not pin down:
// padding, where an array starts, and the presence flags.
TEST_F(DeferredCommandBufferTest, LayoutDetails) {
  // Depth bias: the four bytes after the three floats are zero, even over
  // a dirty reused stream.
  buffer_.CmdVkSetViewport(0, 1, std::array<VkViewport, 1>{{{-1, -1, -1, -1, -1, -1}}}.data());
  // The viewport left -1 in both halves of the word that the depth bias will pad, so if the
  // storage is reused, padding that was not cleared would show as non-zero.
  buffer_.Reset();
  buffer_.CmdVkSetDepthBias(1.0f, 2.0f, 3.0f);
  // One header and two argument words. The first holds the floats 1 and 2; the second holds the
  // third float in its low half and the padding in its high half.
  ASSERT_EQ(buffer_.words().size(), 3u);
  EXPECT_EQ(buffer_.words()[2] >> 32, 0u);
  EXPECT_EQ(std::uint32_t(buffer_.words()[2]), F(3.0f));

  // Image-only barriers: the image array starts at argument byte 24.
  buffer_.Reset();
  VkImageMemoryBarrier image_barrier = {};
  image_barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  image_barrier.image = MakeHandle<VkImage>(0x1234);
  buffer_.CmdVkPipelineBarrier(1, 2, 0, 0, nullptr, 0, nullptr, 1, &image_barrier);
  // Skips the header word. The pointer is into the stream's own storage, so it must be fetched
  // again after further recording, which may move that storage.
  const auto* arguments = reinterpret_cast<const std::uint8_t*>(buffer_.words().data() + 1);
  VkImageMemoryBarrier stored;
  // Copied out because the array is known here only as a byte offset, not as an object of the
  // barrier type.
  std::memcpy(&stored, arguments + 24, sizeof(stored));
  EXPECT_EQ(stored.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  EXPECT_EQ(stored.image, image_barrier.image);

  // Begin rendering: the presence bytes, the stencil pointer null.
  buffer_.Reset();
  VkRenderingAttachmentInfo attachment = {};
  attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  VkRenderingInfo rendering = {};
  rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  // Without colours the depth attachment is the only one stored, which keeps the expected size
  // simple.
  rendering.colorAttachmentCount = 0;
  rendering.pDepthAttachment = &attachment;
  buffer_.CmdVkBeginRendering(&rendering);
  arguments = reinterpret_cast<const std::uint8_t*>(buffer_.words().data() + 1);
  // 40 fixed bytes and one attachment of 72 make 112 bytes, or 14 words.
  EXPECT_EQ(buffer_.words()[0] >> 32, (40u + 72u) / 8);
  // Byte 32 says that a depth attachment is present, byte 33 that a stencil attachment is. Only
  // depth was given, so they are 1 and 0.
  EXPECT_EQ(arguments[32], 1);
  EXPECT_EQ(arguments[33], 0);
}

// Covers how the replay walks the stream when it meets an empty stream, ids it does not know and a
// size that does not fit.
TEST_F(DeferredCommandBufferTest, UnknownIdsAreSkippedAndAnEmptyStreamTouchesNothing) {
  // No entry point at all: an empty stream calls none.
  const Functions none;
  // Must come before anything is recorded, as the table has no entry points set by this test.
  buffer_.Execute(none, kCommandBuffer);

  const Functions functions = RecordingFunctions();
  // Known commands stand on both sides of the unknown ones. The draw at the end is replayed only
  // if the replay moved past each unknown command by exactly its size.
  buffer_.CmdVkDispatch(1, 1, 1);
  // 32 equals the number of commands in the table above. WriteCommand takes the argument size in
  // bytes and returns the space for the arguments, which the caller fills in.
  auto* unknown = static_cast<std::uint32_t*>(buffer_.WriteCommand(Command(32), 12));
  // Gives the skipped arguments a value that is no known id, so they cannot pass for a valid
  // header.
  unknown[0] = 0xFFFFFFFF;
  // An unknown command without arguments: the replay has only the header to step over.
  buffer_.WriteCommand(Command(0xFFFF), 0);
  buffer_.CmdVkDraw(3, 1, 0, 0);
  g_replayed.clear();
  buffer_.Execute(functions, kCommandBuffer);
  const std::vector<Replayed> expected = {{"Dispatch", {1, 1, 1}}, {"Draw", {3, 1, 0, 0}}};
  EXPECT_EQ(g_replayed, expected);

  // A header whose size runs past the stream ends the replay there.
  buffer_.Reset();
  buffer_.CmdVkDispatch(2, 2, 2);
  // Overwrites the header in place. The id stays valid and only the size is wrong, claiming 100
  // argument words in a stream that holds 2 after the header, so the size check alone must stop
  // the replay.
  const_cast<std::uint64_t&>(buffer_.words()[0]) = std::uint64_t(Command::kVkDispatch) |
                                                    (std::uint64_t(100) << 32);
  g_replayed.clear();
  buffer_.Execute(functions, kCommandBuffer);
  // The damaged command itself must not be replayed either, although its real arguments are still
  // in the stream.
  EXPECT_TRUE(g_replayed.empty());
}

}  // namespace
